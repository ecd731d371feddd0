/*
 * Describes one partition-map entry: its start and length in map units, checked against the
 * container, a BlockPartition window over it, and the volume found there. Update sets the bounds
 * and flags. Analyse reads the window's block 0 and tries the volume probes in a fixed order.
 * GetFS builds and caches the matching file-system object, which keeps a pointer back to this
 * entry. FSInfo and FSName answer from the analysis, running it first when needed.
 */
#include "partitions/PartitionDesc.h"

#include <limits>

#include "containers/BlockPartition.h"
#include "containers/Container.h"
#include "containers/DataCache.h"
#include "partitions/ByteText.h"
#include "partitions/ExtFS.h"
#include "partitions/FATFS.h"
#include "partitions/HFSFS.h"
#include "partitions/Layouts.h"
#include "partitions/MapUnits.h"
#include "partitions/NTFS.h"

using MapUnits::Int128;
using MapUnits::Saturate;

PartitionDesc::PartitionDesc(std::shared_ptr<::Container> c, int64_t start, int64_t length,
                             const std::string& typeText, int64_t unitSize, std::shared_ptr<MemoryBlock> map)
    : mapData(std::move(map)), superDev(std::move(c)) {
  Update(start, length, typeText, unitSize);
  // The window is laid out in map units, so its offset and its blocks agree with the map
  // whatever the container's own block size.
  if (!badStart && availableBlocks > 0 && superDev && mUnitSize > 0) {
    // For example, start 2048 with 1000 available 512-byte units gives offset 1048576 and length
    // 512000.
    subDev = std::make_shared<BlockPartition>(superDev, startBlk * mUnitSize, availableBlocks * mUnitSize,
                                              static_cast<int32_t>(mUnitSize));
  }
}

PartitionDesc::~PartitionDesc() = default;

void PartitionDesc::Update(int64_t start, int64_t length, const std::string& typeText, int64_t unitSize) {
  startBlk = start;
  allocatedBlocks = length;
  typeStr = typeText;
  // A zero or negative unit size falls back to 512, so the divisions below never divide by zero.
  mUnitSize = unitSize > 0 ? unitSize : 512;
  // The container's byte size is computed in 128 bits and turned into map units. Available space
  // is what lies between the start and the end, clamped at 0 and at the allocated length. For
  // example, 10000 blocks of 512 bytes, unit 512, start 9000 and length 2000 give room 10000 and
  // available 1000, so badLength is set.
  Int128 bytes = superDev ? Int128(superDev->BlockCount()) * superDev->BlockSize() : 0;
  int64_t roomUnits = Saturate(bytes / mUnitSize);
  availableBlocks = Saturate(Int128(roomUnits) - startBlk);
  if (availableBlocks < 0) availableBlocks = 0;
  if (allocatedBlocks < availableBlocks) availableBlocks = allocatedBlocks;
  // The start is compared with the container's length in the same map units.
  if (startBlk >= roomUnits || startBlk < 0) badStart = true;
  verify();
}

void PartitionDesc::verify() {
  if (availableBlocks < allocatedBlocks) badLength = true;
}

int64_t PartitionDesc::endBlk() const { return Saturate(Int128(startBlk) + allocatedBlocks - 1); }

int64_t PartitionDesc::BlockSize() const { return superDev ? superDev->BlockSize() : 0; }

// Without a window, or with an empty one, blk0 is dropped and the type stays invalid, so GetFS
// builds nothing.
void PartitionDesc::Analyse() {
  mVolType = TypeInvalid;
  hasBootSignature = false;
  if (!subDev || subDev->BlockCount() < 1) {
    blk0.reset();
    return;
  }
  blk0 = subDev->ReadBlockAt(0, false);
  // A failed read leaves TypeInvalid. A readable block that no probe matches ends as TypeUnknown.
  if (!blk0) return;
  const MemoryBlock& b = *blk0;
  if (b.Size() >= 512 && b.Data()[510] == 0x55 && b.Data()[511] == 0xAA) hasBootSignature = true;

  int32_t subType = 0;
  std::string volName;
  std::shared_ptr<DataCache> blk2;
  int32_t type = TypeUnknown;
  // The first match wins. The boot-sector probes run first, then the block-0 magics, and only then
  // HFS and ext, which are given the window itself.
  if (FATFS::ProbeBlock0(blk0.get(), subType, volName)) {
    type = TypeFAT;
  } else if (NTFS::ProbeBlock0(blk0.get(), subType, volName)) {
    type = TypeNTFS;
  } else if (ByteText::BytesEqual(b, Layouts::APM::Signature, "PM") &&
             ByteText::TextEqualsAt(b, Layouts::APM::Type, "Apple_partition_map")) {
    type = TypeNestedAPM;
    // subType is set to 0 for the types that carry none, whatever the earlier probes left in it.
    subType = 0;
  } else if (ByteText::BytesEqual(b, Layouts::Volume::APFSMagic, "NXSB")) {
    type = TypeAPFS;
    subType = 0;
  } else if (ByteText::BytesEqual(b, Layouts::GPT::Signature, "EFI PART")) {
    type = TypeGPTHeader;
    subType = 0;
  } else if (HFSFS::ProbeBlock0(subDev, blk0.get(), subType, blk2)) {
    type = TypeHFS;
  } else if (ExtFS::ProbeBlock0(subDev, blk0.get(), subType, volName, blk2)) {
    type = TypeExt;
  } else {
    subType = 0;
  }
  mVolType = type;
  mVolSubType = subType;
}

std::shared_ptr<FileSystem> PartitionDesc::GetFS() {
  if (theFS) return theFS;
  // Analysis runs again while no block 0 was read, so a failed read is retried on each call.
  if (mVolType == TypeNotAnalysed || !blk0) Analyse();
  // Only FAT, NTFS, HFS and ext get an object. Every other type answers null, and a null result is
  // not cached.
  if (subDev && blk0) {
    switch (mVolType) {
      case TypeFAT: theFS = std::make_shared<FATFS>(subDev, blk0, this); break;
      case TypeNTFS: theFS = std::make_shared<NTFS>(subDev, blk0, this); break;
      case TypeHFS: theFS = std::make_shared<HFSFS>(subDev, blk0, this); break;
      case TypeExt: theFS = std::make_shared<ExtFS>(subDev, blk0, this); break;
      default: break;
    }
  }
  return theFS;
}

std::string PartitionDesc::FSInfo() {
  if (mVolType == TypeNotAnalysed || !blk0) Analyse();
  switch (mVolType) {
    // The sub-type only separates exFAT from the other FAT variants here.
    case TypeFAT: return mVolSubType == FATFS::SubExFAT ? "ExFAT" : "FAT";
    case TypeHFS:
      switch (mVolSubType) {
        case HFSFS::SubHFS: return "HFS";
        case HFSFS::SubHFSPlus: return "HFS+";
        case HFSFS::SubHFSPlusJournaled: return "HFSj+";
        case HFSFS::SubHFSX: return "HFSX";
        case HFSFS::SubHFSXJournaled: return "HFSXj";
        default: return "HFS(?)";
      }
    case TypeNestedAPM: return "APM";
    case TypeExt: return "Ext";
    case TypeNTFS: return "NTFS";
    case TypeAPFS: return "APFS";
    case TypeGPTHeader: return "EFI PART";
    case TypeInvalid: return "invalid";
    default: return "unknown";
  }
}

std::string PartitionDesc::FSName() {
  // FSInfo is called only to run the analysis. FSName answers empty until GetFS has built an
  // object, because it does not build one itself.
  FSInfo();
  return theFS ? theFS->Info() : std::string();
}
