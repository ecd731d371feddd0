/*
 * Serves reads from a byte vector held in memory and refuses any request outside it.
 */
#include "partitions/tests/MemoryDisk.h"

#include <cstring>

bool MemoryDisk::ReadData(int64_t position, int32_t count, MemoryBlock* buffer, int32_t offset, bool) {
  if (!buffer || position < 0 || count < 0 || offset < 0) return false;
  auto size = static_cast<int64_t>(mBytes.size());
  // Comparing count with size - position avoids the overflow that position + count could cause.
  if (position > size || count > size - position) return false;
  if (static_cast<size_t>(offset) + static_cast<size_t>(count) > buffer->Size()) return false;
  if (count > 0) std::memcpy(buffer->Data() + offset, mBytes.data() + position, static_cast<size_t>(count));
  return true;
}
