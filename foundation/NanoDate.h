#pragma once
// A date made from a count of nanoseconds since 1970-01-01 00:00:00 UTC.
// The nanoseconds are kept, so dates that differ by less than a second
// still sort apart.

#include <cstdint>

#include "framework/Date.h"

class NanoDate : public Date {
 public:
  explicit NanoDate(uint64_t ns);

  int64_t ns = 0;  // the count it was made from (its bits; see Nanoseconds)

  // The count it was made from, exact (TotalSeconds keeps about a microsecond).
  uint64_t Nanoseconds() const { return static_cast<uint64_t>(ns); }
  // Orders by the exact count.
  int CompareNanoseconds(const NanoDate& other) const {
    return Nanoseconds() < other.Nanoseconds() ? -1 : Nanoseconds() > other.Nanoseconds() ? 1 : 0;
  }
};
