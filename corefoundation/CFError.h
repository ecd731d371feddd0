#pragma once
// Core Foundation errors: code, domain and the composed description.

#include "corefoundation/CFType.h"

namespace CoreFoundation {

class CFError : public CFType {
 public:
  CFError(const void* ref, bool hasOwnership) : CFType(ref, hasOwnership, ClassID()) {}

  int32_t Code() const;
  // The error's own description; through a CFType the general one applies.
  std::string Description() const;
  std::string Domain() const;

  static uint32_t ClassID();

 protected:
  uint32_t EventClassID() const override { return ClassID(); }
};

using CFErrorPtr = std::shared_ptr<CFError>;

}  // namespace CoreFoundation
