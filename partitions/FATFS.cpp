/*
 * Reads FAT16 and FAT32 volumes to report their size and list the blocks their clusters use, and
 * marks end-of-chain entries in an in-memory FAT from the directory tree. The constructor runs
 * open, which classifies the boot sector through ProbeBlock0 and derives blocks per sector.
 * AddUsedBlocks first calls readVolumeProperties, which fills the geometry fields and loads mFAT.
 * readDir, the FAT accessors and updateFATFromDirEntries rely on those fields; setClusterInFAT
 * changes only mFAT.
 */
#include "partitions/FATFS.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "containers/Container.h"
#include "containers/DataCache.h"
#include "containers/ExtentsCollection.h"
#include "foundation/Exceptions.h"
#include "foundation/Globals.h"
#include "partitions/ByteText.h"
#include "partitions/Layouts.h"

namespace {

int32_t ClampToInt32(int64_t v) {
  // Out-of-range values become 0, not the nearest limit: 3,000,000,000 gives 0.
  return (v < 0 || v > std::numeric_limits<int32_t>::max()) ? 0 : static_cast<int32_t>(v);
}

// A directory in FAT holds at most 65536 entries of 32 bytes.
constexpr int64_t kMaxDirBytes = 65536 * 32;
constexpr int kMaxDirDepth = 256;

}  // namespace

FATFS::FATFS(std::shared_ptr<Container> c, std::shared_ptr<DataCache> block0, PartitionDesc* part)
    : FileSystem(std::move(c), std::move(block0), part) {
  valid = open();
}

bool FATFS::ProbeBlock0(const MemoryBlock* blk0, int32_t& subType, std::string& volName) {
  using namespace Layouts::FAT;
  if (!blk0 || blk0->Size() == 0) return false;
  subType = 0;
  const MemoryBlock& b = *blk0;
  // 55 AA is required before the type texts are read; FAT12 and FAT16 share one type field, FAT32
  // has its own.
  if (b.Size() >= BootSignature + 2 && b.Data()[BootSignature] == 0x55 && b.Data()[BootSignature + 1] == 0xAA) {
    if (ByteText::TextEqualsAt(b, TypeText16, "FAT12   ")) subType = 12;
    else if (ByteText::TextEqualsAt(b, TypeText16, "FAT16   ")) subType = 16;
    else if (ByteText::TextEqualsAt(b, TypeText32, "FAT32   ")) subType = 32;
    else if (ByteText::TextEqualsAt(b, ExFATName, "EXFAT")) subType = SubExFAT;
  }
  if (subType == 0) return false;
  // exFAT is accepted without extended signature or label.
  if (subType == SubExFAT) {
    volName.clear();
    return true;
  }
  size_t sigAt = subType == 32 ? ExtBootSig32 : ExtBootSig16;
  size_t labelAt = subType == 32 ? Label32 : Label16;
  uint8_t sig = b.Data()[sigAt];
  if (sig != 0x28 && sig != 0x29) return false;
  volName = ByteText::TrimBlanks(b.View(labelAt, LabelSize));
  return true;
}

bool FATFS::open() {
  using namespace Layouts::FAT;
  // FAT12 passes the probe but is rejected here, so valid is false for it.
  if (!ProbeBlock0(blk0.get(), mFatType, mVolName) || mFatType == 12) return false;
  mSectorSize = blk0->UInt16Value(BytesPerSector);
  int64_t blockSize = cont ? cont->BlockSize() : 0;
  // 4096-byte sectors on 512-byte blocks give 8; a sector smaller than a block gives 0, zeroing
  // every size derived from it.
  mBlocksPerSector = blockSize > 0 ? static_cast<int32_t>(mSectorSize / blockSize) : 0;
  return true;
}

void FATFS::readVolumeProperties() {
  using namespace Layouts::FAT;
  if (!blk0) return;
  const MemoryBlock& b = *blk0;
  int64_t fatSectors = b.UInt16Value(FatSectors16);
  // A zero 16-bit FAT size defers to the 32-bit field.
  if (fatSectors == 0) fatSectors = b.UInt32Value(FatSectors32);
  mFatSectors = ClampToInt32(fatSectors);
  mFatStartSector = b.UInt16Value(ReservedSectors);
  mFatCount = b.UInt8Value(FatCount);
  // 512 root entries × 32 bytes / 512-byte sectors = 32 sectors; FAT32 stores 0 entries, giving 0.
  mDirSectors = mSectorSize > 0 ? static_cast<int32_t>(int64_t(b.UInt16Value(RootEntries)) * 32 / mSectorSize) : 0;
  mBlocksPerCluster = ClampToInt32(int64_t(b.UInt8Value(SectorsPerCluster)) * mBlocksPerSector);
  if (mFatType == 32) mRootDirCluster = ClampToInt32(b.UInt32Value(RootCluster32));
  mBytesPerCluster = ClampToInt32(int64_t(mBlocksPerCluster) * (cont ? cont->BlockSize() : 0));
  mFAT = readFAT();
  // Chosen so cluster n starts at mClusterStartBlk + n × mBlocksPerCluster. FAT32 example: 1 block
  // per sector, 32 reserved, 1000 sectors per FAT and 2 FATs give 2032; root cluster 2 with 8
  // blocks per cluster subtracts 16, so cluster 2 lands on block 2032.
  int64_t start = int64_t(mBlocksPerSector) * (int64_t(mFatStartSector) + int64_t(mFatSectors) * mFatCount) -
                  int64_t(mRootDirCluster) * mBlocksPerCluster;
  mClusterStartBlk = static_cast<uint64_t>(start);
}

int64_t FATFS::fatCopyBlocks() const {
  if (!cont) return 0;
  // One FAT copy in container blocks; the int32_t limit matches ReadBlocks' count.
  int64_t blocks = int64_t(mFatSectors) * mBlocksPerSector;
  int64_t first = int64_t(mFatStartSector) * mBlocksPerSector;
  // A FAT that does not fit its volume's container is damage; reading it would only fail or allocate in vain.
  if (blocks <= 0 || blocks > std::numeric_limits<int32_t>::max() || first + blocks > cont->BlockCount()) return 0;
  return blocks;
}

int64_t FATFS::fatEntryBlocks() const {
  using namespace Layouts::FAT;
  const int64_t copy = fatCopyBlocks();
  const int64_t blockSize = cont ? cont->BlockSize() : 0;
  if (copy == 0 || blockSize <= 0) return 0;
  // Only the entries of clusters the volume can hold mean anything; a damaged boot sector
  // may claim a FAT of a terabyte, which must not be read or allocated whole.
  const int64_t dataStart =
      int64_t(mBlocksPerSector) * (int64_t(mFatStartSector) + int64_t(mFatSectors) * mFatCount + mDirSectors);
  int64_t sectors = blk0 ? blk0->UInt16Value(TotalSectors16) : 0;
  if (sectors == 0 && blk0) sectors = blk0->UInt32Value(TotalSectors32);
  const int64_t volumeBlocks = sectors * mBlocksPerSector;
  int64_t clusters = 0;
  if (mBlocksPerCluster > 0 && volumeBlocks > dataStart) clusters = (volumeBlocks - dataStart) / mBlocksPerCluster;
  const int64_t maxEntries = mFatType == 32 ? int64_t(0x0FFFFFF6) : int64_t(0xFFF6);
  // Entries 0 and 1 describe no data cluster, hence +2. FAT16 example: dataStart 433, 100000
  // sectors of one block and 4 blocks per cluster give 24891 clusters, 24893 entries and 49786
  // bytes, which DivRoundUp turns into blocks, capped at one copy.
  const int64_t entries = std::min(clusters, maxEntries) + 2;
  const int64_t entryBytes = mFatType == 32 ? 4 : 2;
  return std::min(copy, Globals::DivRoundUp(entries * entryBytes, blockSize));
}

std::shared_ptr<MemoryBlock> FATFS::readFAT() {
  const int64_t copy = fatCopyBlocks();
  const int64_t blocks = fatEntryBlocks();
  // An empty block makes every FAT lookup fall outside it and yield 0.
  if (blocks == 0) return std::make_shared<MemoryBlock>(0);
  int64_t first = int64_t(mFatStartSector) * mBlocksPerSector;
  std::shared_ptr<MemoryBlock> fat = cont->ReadBlocks(first, static_cast<int32_t>(blocks), true);
  // The last copy lies (mFatCount − 1) whole copies further on and is read only if it fits in the
  // container.
  if ((!fat || fat->Size() == 0) && mFatCount > 1) {
    int64_t last = first + int64_t(mFatCount - 1) * copy;
    if (last + blocks <= cont->BlockCount()) fat = cont->ReadBlocks(last, static_cast<int32_t>(blocks), true);
  }
  // A new block of the expected size keeps lookups within range.
  if (!fat || fat->Size() == 0) fat = std::make_shared<MemoryBlock>(static_cast<size_t>(blocks * cont->BlockSize()));
  fat->LittleEndian = true;
  return fat;
}

int64_t FATFS::VolumeSizeInBlocks() {
  using namespace Layouts::FAT;
  if (!blk0) return 0;
  int64_t sectors = blk0->UInt16Value(TotalSectors16);
  if (sectors == 0) sectors = blk0->UInt32Value(TotalSectors32);
  return sectors * mBlocksPerSector;
}

bool FATFS::AddUsedBlocks(bool includeBad, ExtentsCollection& extents, const std::shared_ptr<Container>&) {
  readVolumeProperties();
  if (!cont || cont->BlockSize() <= 0) return false;
  int64_t blockSize = cont->BlockSize();

  int64_t firstBlock = 0;
  // Extents start from where this container's byte 0 lies according to PhysExtents, or from 0
  // without one.
  if (ExtentsCollectionRef phys = cont->PhysExtents(0, 1, false)) {
    if (auto at = phys->AtOffset(0)) firstBlock = at->Offset() / blockSize;
  }

  int64_t meta = int64_t(mBlocksPerSector) *
                 (int64_t(mFatStartSector) + mDirSectors + int64_t(mFatSectors) * mFatCount);
  // Reserved sectors, FATs and root directory count as used.
  if (meta > 0) extents.Add(firstBlock, meta);
  int64_t cursor = firstBlock + std::max<int64_t>(meta, 0);
  int64_t runStart = cursor, runEnd = cursor;

  // FAT12 entries are not walked; exFAT and undersized sectors give a FAT of zero blocks.
  int64_t total = (mFatType == 16 || mFatType == 32) ? fatEntryBlocks() : 0;
  const size_t entrySize = mFatType == 32 ? 4 : 2;
  const uint32_t badMark = mFatType == 32 ? 0x0FFFFFF7u : 0xFFF7u;
  int64_t fatFirst = int64_t(mFatStartSector) * mBlocksPerSector;
  int64_t entryIndex = 0;
  for (int64_t done = 0; done < total;) {
    // Reading 256 blocks at a time keeps each read's size independent of the volume.
    auto count = static_cast<int32_t>(std::min<int64_t>(256, total - done));
    DataCacheRef chunk = cont->ReadBlocks(fatFirst + done, count, true);
    if (!chunk) return false;  // an unreadable FAT gives no answer rather than a wrong one
    chunk->LittleEndian = true;
    // Each entry from index 2 advances cursor by one cluster, so adjacent used clusters merge.
    // With 4 blocks per cluster and entries 2–5 used, free, used, used, extents are C for 4 blocks
    // and C+8 for 8 blocks, C being the block after the metadata.
    for (size_t pos = 0; pos + entrySize <= chunk->Size(); pos += entrySize, ++entryIndex) {
      if (entryIndex < 2) continue;
      // FAT32 entries keep only their low 28 bits.
      uint32_t value = entrySize == 4 ? (chunk->UInt32Value(pos) & 0x0FFFFFFFu) : chunk->UInt16Value(pos);
      bool used = value != 0 && (includeBad || value != badMark);
      if (used) {
        cursor += mBlocksPerCluster;
        runEnd = cursor;
      } else {
        if (runStart < runEnd) extents.Add(runStart, runEnd - runStart);
        cursor += mBlocksPerCluster;
        runStart = cursor;
      }
    }
    done += count;
  }
  // Closes a run still open at the FAT's end.
  if (runStart < runEnd) extents.Add(runStart, runEnd - runStart);
  return true;
}

std::string FATFS::Info() {
  int64_t used = 0;
  if (!GetUsedBlockRange(used)) used = 0;
  auto blockSize = static_cast<int32_t>(cont ? cont->BlockSize() : 0);
  return "Type: FAT" + std::to_string(mFatType) + "\n" + "Label: " + mVolName + "\n" +
         "Current Volume Size: " + Globals::BlocksText(VolumeSizeInBlocks(), blockSize, true) + "\n" +
         "Minimum Volume Size: " + Globals::BlocksText(used, blockSize, true);
}

int32_t FATFS::nextClusterFromFAT(int32_t n) const {
  // Negative n, entries outside mFAT and other FAT types give 0, the same as a free cluster.
  if (!mFAT || n < 0) return 0;
  if (mFatType == 16) {
    size_t at = size_t(n) * 2;
    return at + 2 <= mFAT->Size() ? mFAT->UInt16Value(at) : 0;
  }
  if (mFatType == 32) {
    size_t at = size_t(n) * 4;
    if (at + 4 > mFAT->Size()) return 0;
    uint32_t v = mFAT->UInt32Value(at) & 0x0FFFFFFFu;
    // FAT32 values from 0x0FFFFFF0 up become negative, so 0x0FFFFFFF returns -1 and readDir's next
    // <= 0 stops there.
    if (v >= 0x0FFFFFF0u) v |= 0xF0000000u;
    return static_cast<int32_t>(v);
  }
  return 0;
}

void FATFS::setClusterInFAT(int32_t n, int32_t value) {
  if (mFatType == 16) {
    if (mFAT && n >= 0 && size_t(n) * 2 + 2 <= mFAT->Size()) mFAT->SetUInt16(size_t(n) * 2, uint16_t(value));
  } else if (mFatType == 32) {
    // -1 is stored masked to 28 bits, as 0x0FFFFFFF; on FAT16 it becomes 0xFFFF. Out-of-range
    // writes are ignored.
    if (mFAT && n >= 0 && size_t(n) * 4 + 4 <= mFAT->Size())
      mFAT->SetUInt32(size_t(n) * 4, static_cast<uint32_t>(value) & 0x0FFFFFFFu);
  } else {
    Exceptions::Assert(false, "unsupported FAT type");
  }
}

uint32_t FATFS::getClusterFromDirentry(MemoryBlock& entries, int32_t offset) const {
  using namespace Layouts::FAT;
  // Little-endian is forced only for these reads and the caller's byte order restored; the high
  // word counts only on FAT32.
  bool wasLittle = entries.LittleEndian;
  entries.LittleEndian = true;
  uint32_t cluster = entries.UInt16Value(size_t(offset) + DirClusterLow);
  if (mFatType == 32) cluster |= uint32_t(entries.UInt16Value(size_t(offset) + DirClusterHigh)) << 16;
  entries.LittleEndian = wasLittle;
  return cluster;
}

std::shared_ptr<MemoryBlock> FATFS::readDir(int32_t cluster) {
  if (!cont || mBlocksPerCluster <= 0 || mBytesPerCluster < 32) return nullptr;
  std::vector<DataCacheRef> parts;
  std::set<int32_t> seen;
  // 4096-byte clusters allow 2 MiB / 4096 = 512 clusters; at least 1 is always allowed.
  const int64_t maxClusters = std::max<int64_t>(1, kMaxDirBytes / mBytesPerCluster);
  for (;;) {
    // A chain that loops or runs longer than any directory can is damage.
    if (!seen.insert(cluster).second || int64_t(parts.size()) >= maxClusters) return nullptr;
    int32_t next = nextClusterFromFAT(cluster);
    int64_t blk = static_cast<int64_t>(mClusterStartBlk) + int64_t(cluster) * mBlocksPerCluster;
    // The cluster's blocks must lie wholly inside the container; subtracting avoids overflow.
    if (blk < 0 || blk > cont->BlockCount() - mBlocksPerCluster) return nullptr;
    DataCacheRef data = cont->ReadBlocks(blk, mBlocksPerCluster, true);
    if (!data || data->Size() < size_t(mBytesPerCluster)) return nullptr;
    size_t lastEntry = size_t(mBytesPerCluster / 32 - 1) * 32;
    // A cluster whose FAT entry is free is taken as the last only if its final 32-byte slot has
    // first byte 0; with 4096-byte clusters that slot is at byte 4064.
    if (next == 0 && data->Data()[lastEntry] != 0) return nullptr;
    parts.push_back(data);
    // Both 0 and negative end marks end the chain.
    if (next <= 0) break;
    cluster = next;
  }
  auto joined = std::make_shared<MemoryBlock>(parts.size() * size_t(mBytesPerCluster));
  for (size_t i = 0; i < parts.size(); ++i)
    std::memcpy(joined->Data() + i * size_t(mBytesPerCluster), parts[i]->Data(), size_t(mBytesPerCluster));
  return joined;
}

bool FATFS::updateFATFromDirEntries(int32_t cluster) {
  std::set<int32_t> visited;
  // Each top-level call starts with a fresh visited set at depth 0.
  return updateFATFromDirEntries(cluster, 0, visited);
}

bool FATFS::updateFATFromDirEntries(int32_t cluster, int depth, std::set<int32_t>& visited) {
  using namespace Layouts::FAT;
  // A tree visits each directory once; meeting one again means the entries form a loop.
  if (depth > kMaxDirDepth || !visited.insert(cluster).second) return false;
  std::shared_ptr<MemoryBlock> dir = readDir(cluster);
  if (!dir || dir->Size() < 2 * DirEntrySize) return false;
  // The first two entries must be "." and ".." each followed by a blank.
  if (!ByteText::BytesEqual(*dir, 0, ". ") || !ByteText::BytesEqual(*dir, DirEntrySize, ".. ")) return false;
  for (size_t off = 2 * DirEntrySize; off + DirEntrySize <= dir->Size(); off += DirEntrySize) {
    uint8_t first = dir->Data()[off];
    if (first == 0) break;
    uint8_t attr = dir->Data()[off + DirAttributes];
    // Deleted entries (0xE5), long-name parts (attribute 0x0F) and volume labels (bit 0x08) are
    // skipped.
    if (first == 0xE5 || attr == 0x0F || (attr & 0x08) != 0) continue;
    auto child = static_cast<int32_t>(getClusterFromDirentry(*dir, static_cast<int32_t>(off)));
    // Subdirectories are walked recursively; a failure below fails the whole walk.
    if (attr & 0x10) {
      if (!updateFATFromDirEntries(child, depth + 1, visited)) return false;
    } else if (nextClusterFromFAT(child) == 0) {
      dir->LittleEndian = true;
      if (int64_t(dir->UInt32Value(off + DirFileSize)) > mBytesPerCluster) return false;
      setClusterInFAT(child, -1);
    }
  }
  // The directory's own first cluster gets the same mark if free.
  if (nextClusterFromFAT(cluster) == 0) setClusterInFAT(cluster, -1);
  return true;
}
