#pragma once
// Arrays of Core Foundation objects. Every array made here retains its
// elements through the standard callbacks, looked up by name.

#include <string>
#include <vector>

#include "corefoundation/CFType.h"

namespace CoreFoundation {

class CFArray : public CFType, public CFPropertyList {
 public:
  CFArray(const void* ref, bool hasOwnership) : CFType(ref, hasOwnership, ClassID()) {}
  // An immutable array of the values' references, in order. NilObjectException
  // for a nil element or one that holds no reference.
  explicit CFArray(const std::vector<CFTypePtr>& values);
  explicit CFArray(const std::vector<std::string>& values);

  const void* Reference() const override { return CFType::Reference(); }
  int32_t Count() const;
  // The element, not retained. OutOfBoundsException outside 0..Count-1; NULL
  // for any index when the wrapper holds no reference.
  const void* Value(int32_t index) const;
  CFTypePtr CFValue(int32_t index) const;
  // The element retained once for the caller; TypeMismatchException when it
  // is no string.
  const void* CFStringRefValue(int32_t index) const;
  std::vector<std::string> StringValues() const;
  std::shared_ptr<CFArray> Clone() const;

  static uint32_t ClassID();

 protected:
  CFArray() = default;
  virtual const void* DefaultCallbacks() const;
  uint32_t EventClassID() const override { return ClassID(); }
  Variant EventVariantValue() const override;

  // Raises when the callbacks cannot be found: without them the elements
  // would not be retained.
  const void* RequiredCallbacks() const;
};

class CFMutableArray : public CFArray {
 public:
  CFMutableArray(const void* ref, bool hasOwnership) : CFArray(ref, hasOwnership) {}
  explicit CFMutableArray(int32_t capacity);

  // NilObjectException for a nil value (or one without reference).
  void Append(const CFTypePtr& value);
  // Replaces an element; OutOfBoundsException outside 0..Count-1 (never
  // appends), then NilObjectException for a nil value.
  void SetValue(int32_t index, const CFTypePtr& value);
};

using CFArrayPtr = std::shared_ptr<CFArray>;
using CFMutableArrayPtr = std::shared_ptr<CFMutableArray>;

}  // namespace CoreFoundation
