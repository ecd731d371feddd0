#pragma once
// Maps a child container's byte space onto its parent's bytes, one extent at a time.

#include <cstdint>
#include <memory>

class ContainerMapping {
 public:
  virtual ~ContainerMapping() = default;

  // Parent offset of the child's first byte.
  virtual int64_t FirstExtentOffset() = 0;
  // Maps the child range (offset, length) to the parent range that starts at
  // offset's parent position and ends no later than its extent's end. The
  // inputs are taken before the outputs are written, so a caller may pass the
  // same variables for both. False when no extent holds offset.
  virtual bool GetExtent(int64_t offset, int64_t length, int64_t& mappedOffset, int64_t& mappedLength,
                         int64_t& extentStart) = 0;
  virtual bool HasSingleExtent() = 0;
  virtual bool IsEqualTo(const ContainerMapping& other) = 0;
  virtual int64_t TotalLength() = 0;
};

using ContainerMappingRef = std::shared_ptr<ContainerMapping>;
