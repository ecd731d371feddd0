/*
 * Recognises NTFS by its boot sector. The object built for such a volume reads nothing further: it
 * is never valid and reports no used blocks.
 */
#include "partitions/NTFS.h"

#include "containers/DataCache.h"
#include "partitions/ByteText.h"
#include "partitions/Layouts.h"

NTFS::NTFS(std::shared_ptr<Container> c, std::shared_ptr<DataCache> block0, PartitionDesc* part)
    : FileSystem(std::move(c), std::move(block0), part) {
  valid = open();
}

bool NTFS::open() { return false; }

bool NTFS::AddUsedBlocks(bool, ExtentsCollection&, const std::shared_ptr<Container>&) { return false; }

std::string NTFS::Info() { return "<no information available for NTFS yet>"; }

bool NTFS::ProbeBlock0(const MemoryBlock* blk0, int32_t& subType, std::string&) {
  using namespace Layouts::NTFS;
  // A null or empty block fails before subType is touched. A block too short for the signature
  // fails with subType set to 0.
  if (!blk0 || blk0->Size() == 0) return false;
  subType = 0;
  if (blk0->Size() < BootSignature + 2) return false;
  const uint8_t* b = blk0->Data();
  // The 55 AA signature, the OEM text and the three jump bytes must all match.
  if (b[BootSignature] == 0x55 && b[BootSignature + 1] == 0xAA && ByteText::TextEqualsAt(*blk0, OEMName, "NTFS    ") &&
      b[0] == 0xEB && b[1] == 0x52 && b[2] == 0x90)
    subType = 1;
  return subType != 0;
}
