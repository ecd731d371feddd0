#pragma once
// Dictionaries of Core Foundation objects, with the standard key and value
// callbacks looked up by name.

#include <vector>

#include "corefoundation/CFType.h"

namespace CoreFoundation {

class CFDictionary : public CFType, public CFPropertyList {
 public:
  CFDictionary(const void* ref, bool hasOwnership) : CFType(ref, hasOwnership, ClassID()) {}
  // keys(i) maps to values(i). OutOfBoundsException when the lengths differ,
  // NilObjectException for a nil key or value (or one without reference).
  CFDictionary(const std::vector<CFTypePtr>& keys, const std::vector<CFTypePtr>& values);
  // An immutable copy; nil (or a wrapper without reference) gives none.
  explicit CFDictionary(const std::shared_ptr<CFDictionary>& dictionary);

  const void* Reference() const override { return CFType::Reference(); }
  int32_t Count() const;
  bool HasKey(const CFTypePtr& key) const;
  bool HasValue(const CFTypePtr& value) const;
  std::vector<CFTypePtr> Keys() const;
  CFTypePtr Lookup(const CFTypePtr& key, const CFTypePtr& defaultValue) const;
  CFTypePtr Value(const CFTypePtr& key) const;

  static uint32_t ClassID();

 protected:
  CFDictionary() = default;
  uint32_t EventClassID() const override { return ClassID(); }
  Variant EventVariantValue() const override;
  static const void* DefaultCallbacks(const char* name);
};

class CFMutableDictionary : public CFDictionary {
 public:
  CFMutableDictionary(const void* ref, bool hasOwnership) : CFDictionary(ref, hasOwnership) {}
  CFMutableDictionary();
  // A mutable copy; nil (or a wrapper without reference) gives none.
  explicit CFMutableDictionary(const std::shared_ptr<CFDictionary>& dictionary);

  // Does nothing without reference or for a nil key or value.
  void SetValue(const CFTypePtr& key, const CFTypePtr& value);
  void Remove(const CFTypePtr& key);
  void Clear();
};

using CFDictionaryPtr = std::shared_ptr<CFDictionary>;
using CFMutableDictionaryPtr = std::shared_ptr<CFMutableDictionary>;

}  // namespace CoreFoundation
