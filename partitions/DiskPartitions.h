#pragma once
// Reads the partition map of one container: classic MBR (and the variant an
// iPod writes), protective MBR leading to a GPT, Apple Partition Map with or
// without a driver descriptor, or a single volume filling the container; and
// recognises the boot code in block 0.
//
// Starts and lengths of every entry count 512-byte units, whatever the
// container's block size, so that start × 512 is always the byte offset.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "partitions/PartitionDesc.h"

class Container;
class DataCache;

class DiskPartitions {
 public:
  enum class BootLoaders : int32_t {
    OtherCode = 0,
    NoBootCode = 1,
    ClassicMBRCode = 2,
    ChainBooting = 3,
    GPTAwareCode = 4,
    LBAPointer = 5,
  };

  // Kinds of map (partType).
  static constexpr int32_t MapFailed = -1;
  static constexpr int32_t MapSingle = 0;
  static constexpr int32_t MapMBR = 10;
  static constexpr int32_t MapIPodMBR = 11;
  static constexpr int32_t MapGPT = 12;
  static constexpr int32_t MapAPM = 20;

  // The unit of every entry's start and length.
  static constexpr int64_t MapUnit = 512;
  // Largest GPT entry array that is read; a standard one is 16 KiB.
  static constexpr int64_t MaxGPTArrayBytes = 1 << 20;

  explicit DiskPartitions(std::shared_ptr<Container> c);
  virtual ~DiskPartitions();
  DiskPartitions(const DiskPartitions&) = delete;
  DiskPartitions& operator=(const DiskPartitions&) = delete;

  virtual bool Read();
  virtual int32_t Capacity() const { return mMapCapacity; }
  virtual std::string Description() const;
  virtual bool CanReloadAsGPT() const;
  virtual bool ReloadAsGPT();
  // Map units between the end of partition i and the start of the next one (or the container's end).
  virtual int64_t GapBlocks(int32_t i) const;
  virtual int32_t PartsUbound() const { return static_cast<int32_t>(mParts.size()) - 1; }
  virtual PartitionDescRef Parts(int32_t index) const;
  virtual std::vector<PartitionDescRef>& AllParts() { return mParts; }
  virtual void ClearParts();
  virtual void AddPart(PartitionDescRef part);
  virtual bool IsMBR() const { return partType == MapMBR || partType == MapIPodMBR; }
  virtual bool IsGPT() const { return partType == MapGPT; }
  virtual bool IsAPM() const { return partType == MapAPM; }
  virtual bool IsSingle() const { return partType == MapSingle; }

  std::shared_ptr<Container> Cont() const { return cont; }
  int32_t OriginalPartType() const { return mOriginalPartType; }
  BootLoaders BootLoader() const { return mBootLoader; }
  uint32_t BootLBA() const { return mBootLBA; }
  bool Verified() const { return mVerified; }

  int32_t partType = MapSingle;
  int32_t mActivePartIdx = -1;

 private:
  bool readPartitionTable();
  bool readMBR(const DataCache& blk0);
  bool readGPT();
  void recogniseBootCode(const DataCache& blk0);
  void lookForAPMAtBlock1();
  void readAPM();
  // The container's length in map units.
  int64_t containerUnits() const;
  // count blocks from first, or null when any of them lies outside the container.
  std::shared_ptr<DataCache> readInside(int64_t first, int64_t count) const;

  std::shared_ptr<Container> cont;
  std::vector<PartitionDescRef> mParts;
  bool mVerified = false;
  int32_t mMapCapacity = 0;
  bool mHasRoomForGPTAtStart = false;
  int32_t mOriginalPartType = -1;
  bool mHasRoomForGPTAtEnd = false;
  std::vector<int32_t> mOrderIdx;
  uint32_t mBootLBA = 0;
  BootLoaders mBootLoader = BootLoaders::OtherCode;
  bool mPreferGPToverMBR = true;
};

using DiskPartitionsRef = std::shared_ptr<DiskPartitions>;
