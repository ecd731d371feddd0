#pragma once
// The buffer that every container read returns: the bytes of a run of blocks
// together with where they came from (container, first block, count and the
// disk byte extents of those blocks). Starts little-endian and zero-filled.
// Holds its container, so the container chain lives as long as the buffer.

#include <cstdint>
#include <memory>
#include <string>

#include "containers/Container.h"
#include "containers/ExtentsCollection.h"
#include "framework/MemoryBlock.h"

class DataCache : public MemoryBlock {
  struct SizeOnly {};

 public:
  // The read buffer of count blocks from block blk of cont; reads nothing.
  DataCache(ContainerRef cont, int64_t blk, int32_t count);
  // Used by CloneData and FromMemoryBlock only (the tag is private).
  DataCache(SizeOnly, size_t size) : MemoryBlock(size) {}

  int64_t BlockNumber() const { return blkStart; }
  int32_t BlockCount() const { return blkCount; }
  ContainerRef Container() const { return cont; }
  ExtentsCollectionRef PhysExtents() const { return physExtents; }
  // Byte offset of the first byte within the container, not on the disk.
  int64_t BlockOffset() const;
  // Relabels the buffer as starting at blk; the bytes are not touched.
  void SetStartBlock(int64_t blk);
  // Copy of the bytes with the same label; the extents are shared.
  std::shared_ptr<DataCache> CloneData() const;
  std::string Key() const;
  std::weak_ptr<DataCache> WeakRef();

  static std::shared_ptr<DataCache> FromMemoryBlock(const MemoryBlock& mb);

 private:
  ContainerRef cont;
  int64_t blkStart = 0;
  int32_t blkCount = 0;
  ExtentsCollectionRef physExtents;
};
