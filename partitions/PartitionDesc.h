#pragma once
// One entry of a partition map: position and length in map units, the type
// text, the map's attributes, a window onto the partition's bytes, and the
// probe that names the volume found there.

#include <cstdint>
#include <memory>
#include <string>

#include "partitions/GUID.h"

class BlockPartition;
class Container;
class DataCache;
class FileSystem;
class MemoryBlock;

class PartitionDesc {
 public:
  // Volume type codes (PartTypeCode).
  static constexpr int32_t TypeNotAnalysed = -99;
  static constexpr int32_t TypeInvalid = -1;
  static constexpr int32_t TypeUnknown = 0;
  static constexpr int32_t TypeFAT = 1;
  static constexpr int32_t TypeHFS = 2;
  static constexpr int32_t TypeNestedAPM = 5;
  static constexpr int32_t TypeExt = 6;
  static constexpr int32_t TypeNTFS = 7;
  static constexpr int32_t TypeAPFS = 8;
  static constexpr int32_t TypeGPTHeader = 9;

  // start and length count map units of unitSize bytes; mapData may be null.
  PartitionDesc(std::shared_ptr<::Container> c, int64_t start, int64_t length, const std::string& typeText,
                int64_t unitSize, std::shared_ptr<MemoryBlock> mapData);
  ~PartitionDesc();
  PartitionDesc(const PartitionDesc&) = delete;
  PartitionDesc& operator=(const PartitionDesc&) = delete;

  // Reads block 0 (and block 2) of the window and names the volume found there.
  void Analyse();
  // The file-system object for a FAT, NTFS, HFS or ext volume, made once; else null.
  std::shared_ptr<FileSystem> GetFS();
  // Short name of the volume type; analyses first when needed.
  std::string FSInfo();
  std::shared_ptr<BlockPartition> Partition() const { return subDev; }
  // The code found by the last analysis; -99 before the first one.
  int32_t PartTypeCode() const { return mVolType; }
  int32_t VolSubType() const { return mVolSubType; }
  // Saturates instead of overflowing for lengths no disk can have.
  int64_t endBlk() const;
  int64_t BlockSize() const;
  void Update(int64_t start, int64_t length, const std::string& typeText, int64_t unitSize);
  // The file-system object's Info when one has been made, else "".
  std::string FSName();
  std::shared_ptr<::Container> Container() const { return superDev; }
  int64_t UnitSize() const { return mUnitSize; }

  int64_t allocatedBlocks = 0;
  int64_t startBlk = 0;
  std::string typeStr;
  bool badStart = false;
  bool badLength = false;
  int64_t availableBlocks = 0;
  std::shared_ptr<MemoryBlock> mapData;
  uint64_t gptAttr = 0;
  std::shared_ptr<GUID> gptUniqueID;
  std::shared_ptr<GUID> gptTypeID;
  bool active = false;
  bool hasBootSignature = false;

 private:
  void verify();

  std::shared_ptr<DataCache> blk0;
  int32_t mVolSubType = 0;
  int32_t mVolType = TypeNotAnalysed;
  std::shared_ptr<BlockPartition> subDev;
  std::shared_ptr<::Container> superDev;
  std::shared_ptr<FileSystem> theFS;
  int64_t mUnitSize = 512;
};

using PartitionDescRef = std::shared_ptr<PartitionDesc>;
