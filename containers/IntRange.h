#pragma once
// One range of signed 64-bit positions: an offset and a length, end exclusive.
// Immutable; the length is stored as given, so 0 and negative lengths exist.

#include <cstdint>
#include <string>

class IntRange {
 public:
  IntRange(int64_t offset, int64_t length) : pOffset(offset), pLength(length) {}

  int64_t Offset() const { return pOffset; }
  int64_t Length() const { return pLength; }
  // Saturates instead of overflowing: ranges may come from damaged disks.
  int64_t EndOffset() const {
    int64_t end;
    if (__builtin_add_overflow(pOffset, pLength, &end)) return pLength > 0 ? INT64_MAX : INT64_MIN;
    return end;
  }

  // The position is a 32-bit value widened with its sign.
  bool Contains(int32_t pos) const;
  // An empty r is enclosed by nothing; this range's own length is not tested.
  bool Encloses(const IntRange& r) const;
  bool Intersects(const IntRange& r) const;
  // Orders by offset, then by length (shorter first): -1, 0 or 1.
  int32_t Operator_Compare(const IntRange& r) const;
  // Offset's decimal digits directly followed by the length's.
  std::string ComparableKey() const;

  bool operator==(const IntRange& r) const { return pOffset == r.pOffset && pLength == r.pLength; }

 private:
  int64_t pOffset;
  int64_t pLength;
};
