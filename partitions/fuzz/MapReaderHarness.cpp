/*
 * Reads the partition map of an in-memory disk made from the input and, only when that read
 * succeeds, runs the description, each entry's probe and gap, and any file-system object's queries
 * over the same bytes.
 */
#include "partitions/fuzz/MapReaderHarness.h"

#include <memory>
#include <vector>

#include "containers/Container.h"
#include "partitions/DiskPartitions.h"
#include "partitions/FileSystem.h"
#include "partitions/tests/MemoryDisk.h"

namespace MapReaderHarness {

void RunOne(const uint8_t* data, size_t size) {
  if (size < 1) return;
  static const int64_t kBlockSizes[] = {512, 512, 2048, 4096};
  // Two of the four choices are 512, so half the inputs use that size.
  int64_t blockSize = kBlockSizes[data[0] & 3];
  std::vector<uint8_t> bytes(data + 1, data + size);
  auto disk = std::make_shared<MemoryDisk>(std::move(bytes), blockSize);
  auto cont = std::make_shared<Container>(disk, blockSize, false);
  DiskPartitions map(cont);
  if (!map.Read()) return;
  map.Description();
  for (int32_t i = 0; i <= map.PartsUbound(); ++i) {
    PartitionDescRef part = map.Parts(i);
    part->FSInfo();
    map.GapBlocks(i);
    if (auto fs = part->GetFS()) {
      fs->Info();
      fs->VolumeSizeInBlocks();
    }
  }
}

}  // namespace MapReaderHarness
