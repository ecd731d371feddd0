/*
 * Drives the reading of one container's partition map and answers queries on the resulting list.
 * Read calls readPartitionTable, which resets the per-read state and classifies block 0 by its 55
 * AA signature, filesystem markers and driver-descriptor text. It then dispatches to readMBR
 * (which may call readGPT, then recogniseBootCode), to the APM steps, or to a single entry
 * covering the container. partType, mParts, mActivePartIdx and the boot fields are filled as side
 * effects, which Parts, GapBlocks and the other queries then read.
 */
#include "partitions/DiskPartitions.h"

#include <climits>
#include <cstdio>

#include "containers/Container.h"
#include "containers/DataCache.h"
#include "partitions/ByteText.h"
#include "partitions/Layouts.h"
#include "partitions/MapUnits.h"

using ByteText::BytesEqual;
using ByteText::TextEqualsAt;

DiskPartitions::DiskPartitions(std::shared_ptr<Container> c) : cont(std::move(c)) {}

DiskPartitions::~DiskPartitions() = default;

bool DiskPartitions::Read() {
  mVerified = false;
  if (readPartitionTable()) {
    // Only Read sets mOriginalPartType, so ReloadAsGPT, which calls readPartitionTable directly,
    // may change partType but leaves this at the first read's kind.
    mOriginalPartType = partType;
    return true;
  }
  partType = MapFailed;
  mOriginalPartType = MapFailed;
  return false;
}

std::string DiskPartitions::Description() const {
  // MBR and iPod MBR share one text; MapFailed and any unlisted kind get an empty type.
  switch (partType) {
    case MapSingle: return "Type: Single";
    case MapMBR:
    case MapIPodMBR: return "Type: MBR";
    case MapGPT: return "Type: GPT";
    case MapAPM: return "Type: APM";
    default: return "Type: ";
  }
}

bool DiskPartitions::CanReloadAsGPT() const {
  // Compares with the "$EE" form readMBR writes, ignoring case.
  return !mParts.empty() && ByteText::TextEquals(mParts.front()->typeStr, "$EE");
}

bool DiskPartitions::ReloadAsGPT() {
  // The flag makes readMBR follow a protective $EE first entry to the GPT even when other MBR
  // entries remain.
  mPreferGPToverMBR = true;
  return readPartitionTable();
}

int64_t DiskPartitions::containerUnits() const {
  return cont ? MapUnits::ToUnits(cont->BlockCount(), cont->BlockSize(), MapUnit) : 0;
}

std::shared_ptr<DataCache> DiskPartitions::readInside(int64_t first, int64_t count) const {
  // count must fit the int32_t that ReadBlocks takes, and the last test subtracts so first + count
  // cannot overflow: 4 blocks, first 3 and count 2 give 2 > 1, so null.
  if (!cont || first < 0 || count <= 0 || count > INT32_MAX || first >= cont->BlockCount() ||
      count > cont->BlockCount() - first)
    return nullptr;
  return cont->ReadBlocks(first, static_cast<int32_t>(count), false);
}

int64_t DiskPartitions::GapBlocks(int32_t i) const {
  // Int128 keeps endBlk() + 1 and the differences from overflowing before MapUnits::Saturate
  // reduces them to the result. Example: partition i ends at unit 99 and the next starts at 120, a
  // gap of 20.
  MapUnits::Int128 e = MapUnits::Int128(Parts(i)->endBlk()) + 1;
  if (i < PartsUbound()) return MapUnits::Saturate(Parts(i + 1)->startBlk - e);
  return MapUnits::Saturate(containerUnits() - e);
}

PartitionDescRef DiskPartitions::Parts(int32_t index) const {
  // With no partitions PartsUbound is -1, so every index throws.
  if (index < 0 || index > PartsUbound()) throw OutOfBoundsException();
  return mParts[static_cast<size_t>(index)];
}

void DiskPartitions::ClearParts() {
  mParts.clear();
  mOrderIdx.clear();
  mActivePartIdx = -1;
  mVerified = false;
}

void DiskPartitions::AddPart(PartitionDescRef part) {
  mVerified = false;
  mParts.push_back(std::move(part));
}

bool DiskPartitions::readPartitionTable() {
  // Resetting first keeps a reread, as ReloadAsGPT does, from appending to or inheriting the
  // earlier result.
  mParts.clear();
  mMapCapacity = 0;
  mActivePartIdx = -1;
  mBootLBA = 0;
  mBootLoader = BootLoaders::OtherCode;
  mHasRoomForGPTAtStart = false;
  mHasRoomForGPTAtEnd = false;

  if (!cont) return false;
  DataCacheRef blk0 = readInside(0, 1);
  // Containers whose blocks are smaller than an MBR are not read.
  if (!blk0 || blk0->Size() < Layouts::MBR::MinSize) return false;
  blk0->LittleEndian = true;
  const uint8_t* b = blk0->Data();

  if (b[Layouts::MBR::Signature] == 0x55 && b[Layouts::MBR::Signature + 1] == 0xAA) {
    using namespace Layouts::FAT;
    bool bareFAT = TextEqualsAt(*blk0, TypeText16, "FAT16   ") || TextEqualsAt(*blk0, TypeText16, "FAT12   ") ||
                   TextEqualsAt(*blk0, TypeText32, "FAT32   ");
    // NTFS and exFAT boot sectors end in 55 AA too, and an APFS superblock may by chance;
    // their bytes at 446 are no partition table.
    bool bareOther = TextEqualsAt(*blk0, ExFATName, "EXFAT   ") ||
                     TextEqualsAt(*blk0, Layouts::NTFS::OEMName, "NTFS    ") ||
                     BytesEqual(*blk0, Layouts::Volume::APFSMagic, "NXSB");
    // 55 AA alone marks an MBR; a FAT, exFAT, NTFS or APFS marker in the same block makes it a
    // bare volume instead.
    partType = (bareFAT || bareOther) ? MapSingle : MapMBR;
  } else {
    // Without 55 AA, the driver-descriptor text "ER" means an APM; anything else is first taken as
    // a single volume.
    partType = TextEqualsAt(*blk0, Layouts::DDM::Signature, "ER") ? MapAPM : MapSingle;
  }

  // A failed MBR or GPT read fails the whole read, which Read turns into MapFailed.
  if (partType == MapMBR && !readMBR(*blk0)) return false;
  // A single volume may still be an APM without driver descriptor, found at block 1.
  if (partType == MapSingle) lookForAPMAtBlock1();
  // An MBR whose four entries are all empty is also tried as an APM.
  if (partType == MapAPM || (partType == MapMBR && mParts.empty())) readAPM();
  if (partType == MapSingle)
    mParts.push_back(std::make_shared<PartitionDesc>(cont, 0, containerUnits(), "", MapUnit, nullptr));
  return true;
}

bool DiskPartitions::readMBR(const DataCache& blk0) {
  using namespace Layouts::MBR;
  int64_t multiplier = 1;
  if (TextEqualsAt(blk0, IPodTag, "Apple iPod")) {
    partType = MapIPodMBR;
    // Sector size over block size: 2048-byte sectors on 512-byte blocks give 4; a smaller sector,
    // or a block size of 0, gives 0, which falls back to 1.
    multiplier = cont->BlockSize() > 0 ? blk0.UInt16Value(IPodSectorSize) / cont->BlockSize() : 0;
    if (multiplier == 0) multiplier = 1;
  }
  const int64_t bytesPerSector = multiplier * cont->BlockSize();
  for (int32_t i = 0; i < 4; ++i) {
    size_t e = FirstEntry + EntrySize * static_cast<size_t>(i);
    uint8_t status = blk0.UInt8Value(e + EntryStatus);
    bool isActive = (status & 0x80) != 0;
    // Only the first entry with bit 0x80 becomes active, indexed among all four slots before empty
    // ones are erased.
    if (isActive && mActivePartIdx < 0) mActivePartIdx = i;
    char typeText[4];
    // "$" plus two hex digits, e.g. 0x07 gives "$07"; the 4 bytes hold those three characters and
    // the terminator.
    std::snprintf(typeText, sizeof typeText, "$%02X", blk0.UInt8Value(e + EntryType));
    int64_t start = MapUnits::ToUnits(blk0.UInt32Value(e + EntryFirstSector), bytesPerSector, MapUnit);
    int64_t length = MapUnits::ToUnits(blk0.UInt32Value(e + EntrySectorCount), bytesPerSector, MapUnit);
    auto part = std::make_shared<PartitionDesc>(cont, start, length, typeText, MapUnit, nullptr);
    part->active = isActive;
    mParts.push_back(part);
  }
  // Erasing from the highest index down keeps the indices still to visit valid.
  for (int32_t i = 3; i >= 0; --i)
    if (mParts[size_t(i)]->allocatedBlocks == 0) mParts.erase(mParts.begin() + i);

  // A lone $EE entry means a protective MBR; beside other entries the GPT is read only when
  // mPreferGPToverMBR is set.
  if (!mParts.empty() && ByteText::TextEquals(mParts.front()->typeStr, "$EE") &&
      (mParts.size() == 1 || mPreferGPToverMBR)) {
    if (!readGPT()) return false;
  }
  recogniseBootCode(blk0);
  return true;
}

void DiskPartitions::recogniseBootCode(const DataCache& blk0) {
  using namespace Layouts::MBR;
  // Four zero bytes at the start count as no boot code.
  if (blk0.Int32Value(0) == 0) {
    mBootLoader = BootLoaders::NoBootCode;
    return;
  }
  // A stored boot LBA overrides the active flag: the partition starting at that LBA, converted to
  // map units, becomes active, or none if no start matches.
  if (BytesEqual(blk0, LBATag, "LBA:")) {
    mBootLoader = BootLoaders::LBAPointer;
    mBootLBA = blk0.UInt32Value(LBAValue);
    mActivePartIdx = -1;
    int64_t bootUnit = MapUnits::ToUnits(mBootLBA, cont->BlockSize(), MapUnit);
    for (size_t i = 0; i < mParts.size(); ++i) {
      if (mParts[i]->startBlk == bootUnit) {
        mActivePartIdx = static_cast<int32_t>(i);
        break;
      }
    }
    return;
  }
  using namespace std::string_view_literals;
  std::string_view code = blk0.View(0, BootCodeSize);
  // The sv literals keep their embedded zero bytes, so each text must be followed by a terminator
  // and the classic messages must appear back to back. The first match wins; with none,
  // mBootLoader stays OtherCode from readPartitionTable.
  if (code.find("GPT\0"sv) != std::string_view::npos) {
    mBootLoader = BootLoaders::GPTAwareCode;
  } else if (code.find("Chain booting error\0"sv) != std::string_view::npos) {
    mBootLoader = BootLoaders::ChainBooting;
  } else if (code.find("Invalid partition table\0Error loading operating system\0Missing operating system\0"sv) !=
             std::string_view::npos) {
    mBootLoader = BootLoaders::ClassicMBRCode;
  }
}
