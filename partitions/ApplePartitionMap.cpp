// The Apple Partition Map steps of the map reader. The map is laid out in
// 512-byte units whatever the container's block size.

#include "containers/BlockPartition.h"
#include "containers/Container.h"
#include "containers/DataCache.h"
#include "partitions/ByteText.h"
#include "partitions/DiskPartitions.h"
#include "partitions/Layouts.h"
#include "platform/system/SystemLog.h"

// Detects and reads an Apple Partition Map whose entries lie one per 512-byte map unit from unit 1
// on. lookForAPMAtBlock1 only sets partType. It does so when block 1 is big-endian with signature
// "PM", a zero reserved field, a first block of 1 and the type "Apple_Partition_Map", both texts
// compared without letter case. readAPM then walks the entries, taking the entry count from the
// first one, and appends one PartitionDesc per readable entry to mParts. It reads through cont,
// which it may first replace with a 512-byte view.
void DiskPartitions::lookForAPMAtBlock1() {
  using namespace Layouts::APM;
  DataCacheRef block = readInside(1, 1);
  if (!block || block->Size() < Type) return;
  block->LittleEndian = false;
  if (ByteText::TextEqualsAt(*block, Signature, "PM") && block->UInt16Value(Reserved) == 0 &&
      block->UInt32Value(FirstBlock) == 1 &&
      ByteText::TextEquals(ByteText::ZeroTerminated(*block, Type, block->Size()), "Apple_Partition_Map"))
    partType = MapAPM;
}

void DiskPartitions::readAPM() {
  using namespace Layouts::APM;
  const int64_t blockSize = cont->BlockSize();
  if (blockSize <= 0) return;
  // Entry n is read at container block n × multiplier: with 256-byte blocks the multiplier is 2,
  // so entry 3 is block 6; with 512-byte blocks it is 1.
  int64_t multiplier = int64_t(Unit) / blockSize;
  // A block size that does not divide Unit fails here, e.g. 2048 (multiplier 0) or 384 (multiplier
  // 1, and 384 ≠ 512).
  if (multiplier * blockSize != int64_t(Unit)) {
    // Blocks larger than a map entry: read the map through a 512-byte view, for good.
    cont = std::make_shared<BlockPartition>(cont, 0, cont->BlockCount() * blockSize, int32_t(Unit));
    // Every PartitionDesc created below, and any later user of cont, gets the 512-byte view.
    multiplier = 1;
  }
  // While count is -1 the loop condition is -multiplier, so the loop ends at once if block 1 could
  // not be read.
  int32_t count = -1;
  int64_t blockNumber = 0;
  // Reads entries 1 to count: with count 3 and multiplier 1 it reads blocks 1, 2 and 3, then 3 < 3
  // fails. An entry that is null or shorter than Type is skipped but still counted.
  do {
    blockNumber += multiplier;
    DataCacheRef entry = readInside(blockNumber, 1);
    if (entry && entry->Size() >= Type) {
      entry->LittleEndian = false;
      if (count == -1) {
        // A first block that is no map entry at all gives no partitions.
        if (!ByteText::TextEqualsAt(*entry, Signature, "PM")) break;
        count = entry->Int32Value(MapEntries);
        if (count > MaxEntries) {
          SystemLog::Log(SystemLog::LevelWarning, "Disk '" + cont->LocalName() +
                                                      "' appears to have too many partition map entries: " +
                                                      std::to_string(count));
          count = MaxEntries;
        }
      }
      // Start and length are scaled by the same multiplier as the read position.
      int64_t start = int64_t(entry->UInt32Value(FirstBlock)) * multiplier;
      int64_t length = int64_t(entry->UInt32Value(BlockCount)) * multiplier;
      std::string type = ByteText::ZeroTerminated(*entry, Type, entry->Size());
      mParts.push_back(std::make_shared<PartitionDesc>(cont, start, length, type, MapUnit, entry));
      // The entry for the map itself sets the capacity only when it begins at unit 1; otherwise
      // mMapCapacity keeps its previous value.
      if (ByteText::TextEqualsAt(*entry, Type, "Apple_partition_map")) {
        int32_t mapStart = entry->Int32Value(FirstBlock);
        if (mapStart == 1) {
          mMapCapacity = entry->Int32Value(BlockCount);
        } else {
          SystemLog::Log(SystemLog::LevelWarning, "Partition map of disk '" + cont->LocalName() +
                                                      "' does not start at blk 1 but at " + std::to_string(mapStart));
        }
      }
    }
  } while (blockNumber < int64_t(count) * multiplier);
}
