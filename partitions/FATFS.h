#pragma once
// FAT12, FAT16, FAT32 and exFAT volumes: the boot-sector recogniser, the volume
// geometry, the used blocks from the FAT, and the in-memory FAT repair routines.

#include <set>
#include <string>

#include "partitions/FileSystem.h"

class MemoryBlock;

class FATFS : public FileSystem {
 public:
  static constexpr int32_t SubExFAT = 40;

  FATFS(std::shared_ptr<Container> c, std::shared_ptr<DataCache> blk0, PartitionDesc* part);

  bool AddUsedBlocks(bool includeBad, ExtentsCollection& extents, const std::shared_ptr<Container>& c) override;
  std::string Info() override;
  int64_t VolumeSizeInBlocks() override;

  int32_t FatType() const { return mFatType; }
  const std::string& VolumeName() const { return mVolName; }

  // True for a FAT or exFAT boot sector: subType 12, 16, 32 or 40 (exFAT), volName the label.
  static bool ProbeBlock0(const MemoryBlock* blk0, int32_t& subType, std::string& volName);

 private:
  friend struct FATFSTestAccess;

  bool open();
  void readVolumeProperties();
  std::shared_ptr<MemoryBlock> readFAT();
  int32_t nextClusterFromFAT(int32_t n) const;
  void setClusterInFAT(int32_t n, int32_t value);
  uint32_t getClusterFromDirentry(MemoryBlock& entries, int32_t offset) const;
  std::shared_ptr<MemoryBlock> readDir(int32_t cluster);
  bool updateFATFromDirEntries(int32_t cluster);
  bool updateFATFromDirEntries(int32_t cluster, int depth, std::set<int32_t>& visited);
  // Blocks of one FAT copy, or 0 when the geometry gives none or it does not fit the container.
  int64_t fatCopyBlocks() const;
  // Blocks of one copy that hold entries of clusters the volume has; at most fatCopyBlocks.
  int64_t fatEntryBlocks() const;

  int32_t mBlocksPerSector = 0;
  int32_t mFatType = 0;
  std::string mVolName;
  int32_t mFatCount = 0;
  int32_t mFatStartSector = 0;
  int32_t mDirSectors = 0;
  int32_t mSectorSize = 0;
  int32_t mFatSectors = 0;
  int32_t mBlocksPerCluster = 0;
  int32_t mRootDirCluster = 0;
  int32_t mBytesPerCluster = 0;
  std::shared_ptr<MemoryBlock> mFAT;
  uint64_t mClusterStartBlk = 0;
};
