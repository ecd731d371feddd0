/*
 * Builds the buffers that container reads fill. The main constructor sizes the bytes from the
 * container's block size and records the block range together with its disk extents. SetStartBlock
 * recomputes those extents whenever the buffer is relabelled. CloneData and FromMemoryBlock copy
 * bytes into buffers made with the size-only constructor, and FromMemoryBlock's copy has no
 * container.
 */
#include "containers/DataCache.h"

#include <cstdio>
#include <cstring>

#include "framework/RuntimeException.h"

namespace {

// A buffer is a 32-bit byte count: refuse what cannot be one before allocating.
size_t bufferSize(const ContainerRef& cont, int32_t count) {
  if (!cont) throw NilObjectException("DataCache without a container");
  int64_t size = cont->BlockSize() * static_cast<int64_t>(count);
  // Refuses a negative count or a size beyond INT32_MAX, e.g. 5000000 blocks of 512 bytes.
  if (count < 0 || size < 0 || size > INT32_MAX) throw OutOfBoundsException("read of " + std::to_string(count) + " blocks");
  return static_cast<size_t>(size);
}

}  // namespace

DataCache::DataCache(ContainerRef c, int64_t blk, int32_t count) : MemoryBlock(bufferSize(c, count)) {
  LittleEndian = true;
  cont = std::move(c);
  blkStart = blk;
  blkCount = count;
  // The extents are fixed here and change only through SetStartBlock.
  physExtents = cont->PhysExtents(blk, count, false);
}

int64_t DataCache::BlockOffset() const {
  if (!cont) throw NilObjectException("buffer without a container");
  return blkStart * cont->BlockSize();
}

void DataCache::SetStartBlock(int64_t blk) {
  blkStart = blk;
  if (!cont) throw NilObjectException("buffer without a container");
  physExtents = cont->PhysExtents(blk, blkCount, false);
}

std::shared_ptr<DataCache> DataCache::CloneData() const {
  auto copy = std::make_shared<DataCache>(SizeOnly{}, Size());
  copy->LittleEndian = LittleEndian;
  copy->cont = cont;
  copy->blkStart = blkStart;
  copy->blkCount = blkCount;
  copy->physExtents = physExtents;
  if (Size() > 0) std::memcpy(copy->Data(), Data(), Size());
  return copy;
}

std::string DataCache::Key() const {
  char text[32];
  // The object's address in hexadecimal, distinct for each live buffer.
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  return text;
}

std::weak_ptr<DataCache> DataCache::WeakRef() {
  return std::static_pointer_cast<DataCache>(weak_from_this().lock());
}

std::shared_ptr<DataCache> DataCache::FromMemoryBlock(const MemoryBlock& mb) {
  auto copy = std::make_shared<DataCache>(SizeOnly{}, mb.Size());
  if (mb.Size() > 0) std::memcpy(copy->Data(), mb.Data(), mb.Size());
  // The copy has no container and a block count of 1, whatever its size.
  copy->blkCount = 1;
  return copy;
}
