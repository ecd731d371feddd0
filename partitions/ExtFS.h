#pragma once
// ext2/3/4 volumes: recognised by the superblock at byte 1024, which is block 2
// of a window of 512-byte blocks.

#include <string>

#include "partitions/FileSystem.h"

class MemoryBlock;

class ExtFS : public FileSystem {
 public:
  ExtFS(std::shared_ptr<Container> c, std::shared_ptr<DataCache> blk0, PartitionDesc* part);

  bool AddUsedBlocks(bool includeBad, ExtentsCollection& extents, const std::shared_ptr<Container>& c) override;
  std::string Info() override;
  int64_t VolumeSizeInBlocks() override { return sizeInBlks; }

  const std::string& VolumeName() const { return volName; }
  int32_t VolumeBlockSize() const { return logBlkSize; }

  // Reads block 2 of c into superblock; True with subType 1 and the name set for an ext superblock.
  static bool ProbeBlock0(const std::shared_ptr<Container>& c, const MemoryBlock* blk0, int32_t& subType,
                          std::string& volName, std::shared_ptr<DataCache>& superblock);

 private:
  friend struct ExtFSTestAccess;
  static bool probeBlk2(MemoryBlock& block, int32_t& subType, std::string& name);
  bool open();

  std::shared_ptr<DataCache> superblock;
  int32_t mType = 0;
  std::string volName;
  int64_t sizeInBlks = 0;
  int32_t logBlkSize = 0;
};
