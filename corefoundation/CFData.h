#pragma once
// Data: runs of bytes carried between MemoryBlock and Core Foundation. Every
// copy in either direction is a new, independent block of bytes.

#include "corefoundation/CFType.h"
#include "framework/MemoryBlock.h"

namespace CoreFoundation {

class CFData : public CFType, public CFPropertyList {
 public:
  CFData(const void* ref, bool hasOwnership) : CFType(ref, hasOwnership, ClassID()) {}
  // Copies the block's bytes; a nil block gives a wrapper without reference.
  explicit CFData(const MemoryBlockRef& block);

  const void* Reference() const override { return CFType::Reference(); }
  // A new block with a copy of all bytes; size 0 without reference. Never nil.
  MemoryBlockRef Data() const;
  int32_t Length() const;

  static uint32_t ClassID();

 protected:
  CFData() = default;
  uint32_t EventClassID() const override { return ClassID(); }
  Variant EventVariantValue() const override { return Variant(Data()); }
};

// Growable data. Its operations check their range and refuse (OutOfBounds-
// Exception) one outside the current bytes, so no caller can reach past it.
class CFMutableData : public CFData {
 public:
  CFMutableData(const void* ref, bool hasOwnership) : CFData(ref, hasOwnership) {}
  CFMutableData();
  // A growable copy of the source; nil or empty source: empty data.
  explicit CFMutableData(const std::shared_ptr<CFData>& source);
  // Growable data holding a copy of the block's bytes.
  explicit CFMutableData(const MemoryBlockRef& block);

  void Append(const void* bytes, int32_t count);
  void Append(const std::string& text);  // the text's bytes, unconverted
  void Delete(int32_t location, int32_t length);
  void Replace(int32_t location, int32_t length, const void* bytes, int32_t count);

 private:
  void CheckRange(int32_t location, int32_t length) const;
};

using CFDataPtr = std::shared_ptr<CFData>;
using CFMutableDataPtr = std::shared_ptr<CFMutableData>;

}  // namespace CoreFoundation
