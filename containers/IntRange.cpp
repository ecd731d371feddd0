/*
 * Range tests built on the saturating EndOffset, so ends near the int64 limits never wrap around.
 */
#include "containers/IntRange.h"

bool IntRange::Contains(int32_t pos) const {
  int64_t p = pos;
  return pLength > 0 && pOffset <= p && p < EndOffset();
}

bool IntRange::Encloses(const IntRange& r) const {
  return r.pLength > 0 && pOffset <= r.pOffset && r.EndOffset() <= EndOffset();
}

bool IntRange::Intersects(const IntRange& r) const {
  // Equal offsets intersect only if both ranges are non-empty; otherwise the later range must
  // start before the earlier one ends.
  if (pOffset == r.pOffset) return pLength > 0 && r.pLength > 0;
  if (pOffset < r.pOffset) return r.pOffset < EndOffset();
  return pOffset < r.EndOffset();
}

int32_t IntRange::Operator_Compare(const IntRange& r) const {
  if (pOffset < r.pOffset) return -1;
  if (pOffset > r.pOffset) return 1;
  if (pLength == r.pLength) return 0;
  return pLength > r.pLength ? 1 : -1;
}

std::string IntRange::ComparableKey() const { return std::to_string(pOffset) + std::to_string(pLength); }
