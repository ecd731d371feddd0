#pragma once
// NTFS volumes: recognised by their boot sector; the object offers nothing further.

#include <string>

#include "partitions/FileSystem.h"

class MemoryBlock;

class NTFS : public FileSystem {
 public:
  NTFS(std::shared_ptr<Container> c, std::shared_ptr<DataCache> blk0, PartitionDesc* part);

  bool AddUsedBlocks(bool includeBad, ExtentsCollection& extents, const std::shared_ptr<Container>& c) override;
  std::string Info() override;

  // True for an NTFS boot sector; subType becomes 1, volName is left alone.
  static bool ProbeBlock0(const MemoryBlock* blk0, int32_t& subType, std::string& volName);

 private:
  bool open();
};
