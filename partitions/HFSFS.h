#pragma once
// HFS, HFS+ and HFSX volumes: recognised by the volume header at byte 1024,
// which is block 2 of a window of 512-byte blocks.

#include <string>

#include "partitions/FileSystem.h"

class MemoryBlock;

class HFSFS : public FileSystem {
 public:
  static constexpr int32_t SubHFS = 201;
  static constexpr int32_t SubHFSPlus = 202;
  static constexpr int32_t SubHFSPlusJournaled = 203;
  static constexpr int32_t SubHFSX = 204;
  static constexpr int32_t SubHFSXJournaled = 205;

  HFSFS(std::shared_ptr<Container> c, std::shared_ptr<DataCache> blk0, PartitionDesc* part);
  ~HFSFS() override;

  bool AddUsedBlocks(bool includeBad, ExtentsCollection& extents, const std::shared_ptr<Container>& c) override;
  std::string Info() override;

  int32_t SubType() const { return mType; }

  // Reads block 2 of c into blk2; True with the sub-type set when it holds an HFS-family header.
  static bool ProbeBlock0(const std::shared_ptr<Container>& c, const MemoryBlock* blk0, int32_t& subType,
                          std::shared_ptr<DataCache>& blk2);

 private:
  friend struct HFSFSTestAccess;
  static bool probeBlk(MemoryBlock& block, int32_t& subType);
  bool open();

  std::string volName;
  int32_t mType = 0;
  std::shared_ptr<DataCache> blk2;
};
