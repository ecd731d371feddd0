// The GUID partition table step of the map reader.

#include "containers/Container.h"
#include "containers/DataCache.h"
#include "partitions/ByteText.h"
#include "partitions/DiskPartitions.h"
#include "partitions/GUID.h"
#include "partitions/Layouts.h"
#include "partitions/MapUnits.h"

bool DiskPartitions::readGPT() {
  using namespace Layouts::GPT;
  // The map type and parts are reset first, so a header that fails any check below leaves a GPT
  // map with no partitions.
  partType = MapGPT;
  mParts.clear();
  mActivePartIdx = -1;

  // The header is block 1 of the container. Its size is checked before any field is read.
  DataCacheRef header = readInside(1, 1);
  if (!header || header->Size() < ExpectedHeaderSize) return false;
  header->LittleEndian = true;
  if (!ByteText::TextEqualsAt(*header, Signature, "EFI PART")) return false;
  if (header->UInt32Value(HeaderSize) != ExpectedHeaderSize || header->UInt32Value(Revision) != ExpectedRevision)
    return false;

  const int64_t blockSize = cont->BlockSize();
  const uint64_t arrayLBA = header->UInt64Value(EntryArrayLBA);
  const auto count = static_cast<int32_t>(header->UInt32Value(EntryCount));
  const uint32_t entrySize = header->UInt32Value(EntrySize);
  if (count <= 0) return true;  // an empty table
  // Bounded before anything is read: entries too small to hold their fields, a table
  // larger than any real one, or one outside the container mean a damaged header.
  if (entrySize < MinEntrySize || blockSize <= 0) return false;
  // For example, 128 entries of 128 bytes make 16384 bytes. With 512-byte blocks the rounding-up
  // division below gives 32 blocks.
  const uint64_t arrayBytes = uint64_t(uint32_t(count)) * entrySize;
  if (arrayBytes > uint64_t(MaxGPTArrayBytes)) return false;
  const int64_t blocks = static_cast<int64_t>((arrayBytes + uint64_t(blockSize) - 1) / uint64_t(blockSize));
  const int64_t containerBlocks = cont->BlockCount();
  // The bound is written as arrayLBA > containerBlocks - blocks so that arrayLBA + blocks is never
  // formed. With 1000 container blocks and 32 array blocks, arrayLBA may be at most 968.
  if (arrayLBA >= uint64_t(containerBlocks) || int64_t(arrayLBA) > containerBlocks - blocks) return false;

  DataCacheRef entries = readInside(static_cast<int64_t>(arrayLBA), blocks);
  if (!entries || entries->Size() < arrayBytes) return false;
  entries->LittleEndian = true;

  static const std::string kFree(16, '\0');
  for (int32_t j = 0; j < count; ++j) {
    const size_t e = size_t(j) * entrySize;
    // An all-zero type GUID marks an unused slot. Skipped slots make no entry, so indices in
    // mParts need not match slot numbers.
    if (entries->View(e + EntryTypeGUID, 16) == kFree) continue;

    std::string name = entries->StringValue(e + EntryName, EntryNameSize);
    while (!name.empty() && name.back() == '\0') name.pop_back();
    if (name.size() % 2 != 0) name.push_back('\0');

    const uint64_t first = entries->UInt64Value(e + EntryFirstLBA);
    const uint64_t last = entries->UInt64Value(e + EntryLastLBA);
    // The LBAs count container blocks, and ToUnits rescales them to MapUnit bytes with saturation.
    // The last LBA is inclusive, hence the +1: first 2048 and last 4095, with 512-byte blocks and
    // 512-byte units, give length 2048.
    const int64_t start = MapUnits::ToUnits(MapUnits::Int128(first), blockSize, MapUnit);
    const int64_t length = MapUnits::ToUnits(MapUnits::Int128(last) - MapUnits::Int128(first) + 1, blockSize, MapUnit);
    // Only the first MinEntrySize bytes of the entry are kept as its map data, even when entrySize
    // is larger.
    auto map = std::make_shared<MemoryBlock>(entries->Data() + e, MinEntrySize);
    auto part = std::make_shared<PartitionDesc>(cont, start, length, ByteText::Utf16LEToUtf8(name), MapUnit, map);
    part->gptAttr = entries->UInt64Value(e + EntryAttributes);
    part->gptUniqueID = std::make_shared<GUID>(MemoryBlock(entries->Data() + e + EntryUniqueGUID, 16));
    part->gptTypeID = std::make_shared<GUID>(MemoryBlock(entries->Data() + e + EntryTypeGUID, 16));
    mParts.push_back(part);
  }
  return true;
}
