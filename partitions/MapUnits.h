#pragma once
// Conversion of a map's sector numbers into 512-byte map units, saturating
// instead of overflowing: a value that cannot be a position ends up past the
// container's end, where the partition entry marks it.

#include <cstdint>
#include <limits>

namespace MapUnits {

__extension__ typedef __int128 Int128;

inline int64_t Saturate(Int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// count sectors of bytesPerSector bytes, in units of unit bytes.
inline int64_t ToUnits(Int128 count, int64_t bytesPerSector, int64_t unit = 512) {
  return Saturate(count * bytesPerSector / unit);
}

}  // namespace MapUnits
