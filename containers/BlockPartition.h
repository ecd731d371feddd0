#pragma once
// One contiguous byte window of a parent container, with a block size of its own.

#include "containers/Container.h"

class BlockPartition : public Container {
 public:
  BlockPartition(ContainerRef parent, int64_t offset, int64_t length, int32_t blockSize);

  // The disk's long name and the window's first and last block.
  std::string LocalName() override;
  // The disk's short name and, unless the window starts at 0, its offset.
  std::string LocalShortName() override;

  int64_t BytesOffset() const { return bytesOffset; }
  int64_t BytesLength() const { return bytesLength; }

 private:
  int64_t bytesLength;
  int64_t bytesOffset;
};
