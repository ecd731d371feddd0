#pragma once
// An ordered set of non-overlapping extents (start, length) in the caller's
// unit, sorted by start, touching extents merged. Laid end to end they form
// a logical space, so the collection also maps a logical offset to a position
// in the underlying space.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "containers/IntRange.h"

class ExtentsCollection {
 public:
  ExtentsCollection() = default;
  // One extent, stored as given without checks.
  ExtentsCollection(int64_t start, int64_t length);
  // From the text form "start:length,start:length,..." with each number
  // multiplied by unit; sorted and merged afterwards, overlaps refused.
  // (A named maker: a constructor would take ExtentsCollection(0, n) for text.)
  static ExtentsCollection FromText(const std::string& text, int32_t unit);

  // Adds an extent; ordered input is appended or merged in constant time,
  // anything else re-sorts. Negative values and overlaps fail an assertion.
  void Add(int64_t start, int64_t length);
  void Add(const IntRange& r) { Add(r.Offset(), r.Length()); }

  int32_t Count() const { return static_cast<int32_t>(start.size()); }
  int64_t TotalLength() const { return mTotalLength; }
  // End of the last extent in the underlying space; 0 when empty.
  int64_t MappedLength() const;
  // Counts from 1; an index outside 1...Count raises OutOfBoundsException.
  IntRange ExtentAtIdx(int32_t idx) const;

  // Underlying position of a logical offset and what remains of its extent.
  std::optional<IntRange> AtOffset(int64_t logical) const;
  // The whole extent holding a logical offset and the offset within it;
  // false (out-parameters untouched) past the end.
  bool FindExtentAtOffset(int64_t logical, IntRange& extent, int64_t& offsetInExtent) const;

  bool IntersectsWith(const IntRange& r) const;
  bool OverlapWith(const ExtentsCollection& other) const;
  bool IsContiguous() const { return start.size() == 1; }
  // Same extents in the same order; collections of different sizes differ.
  bool IsEqualTo(const ExtentsCollection& other) const;
  // "[first-last,first,...]" in units; cut stops after the first with ", …".
  std::string Description(int32_t unit, bool all, bool cut) const;

 private:
  void reSortAndCalcTotal();

  std::vector<int64_t> length;
  std::vector<int64_t> start;
  int64_t mTotalLength = 0;
};

using ExtentsCollectionRef = std::shared_ptr<ExtentsCollection>;
