#pragma once
// Base of the framework's reference-counted objects (held through std::shared_ptr).
// A Variant carries objects by this base.

#include <memory>

class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object() = default;
};

using ObjectRef = std::shared_ptr<Object>;
