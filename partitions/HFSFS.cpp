/*
 * Recognises HFS-family volumes by reading block 2 of the window and checking the big-endian
 * signature and last-mounted version there. The constructor runs the probe and keeps the sub-type
 * and block 2. AddUsedBlocks and Info give no data.
 */
#include "partitions/HFSFS.h"

#include "containers/Container.h"
#include "containers/DataCache.h"
#include "partitions/Layouts.h"

HFSFS::HFSFS(std::shared_ptr<Container> c, std::shared_ptr<DataCache> block0, PartitionDesc* part)
    : FileSystem(std::move(c), std::move(block0), part) {
  valid = open();
}

HFSFS::~HFSFS() = default;

bool HFSFS::AddUsedBlocks(bool, ExtentsCollection&, const std::shared_ptr<Container>&) { return false; }

std::string HFSFS::Info() { return "<no info available yet>"; }

bool HFSFS::open() { return ProbeBlock0(cont, blk0.get(), mType, blk2); }

bool HFSFS::ProbeBlock0(const std::shared_ptr<Container>& c, const MemoryBlock*, int32_t& subType,
                        std::shared_ptr<DataCache>& blk2) {
  // Block 2 must lie inside the window; a short window has no volume header.
  if (!c || c->BlockCount() <= 2) return false;
  blk2 = c->ReadBlockAt(2, false);
  if (!blk2) return false;
  return probeBlk(*blk2, subType);
}

bool HFSFS::probeBlk(MemoryBlock& block, int32_t& subType) {
  using namespace Layouts::HFS;
  subType = 0;
  // The block must reach the end of the 4-byte version field at offset 8.
  if (block.Size() < LastMountedVersion + 4) return false;
  // The caller's byte-order flag is saved and restored, so the probe leaves the block as it found
  // it.
  bool wasLittle = block.LittleEndian;
  block.LittleEndian = false;
  uint16_t signature = block.UInt16Value(Signature);
  // The journaled flag only affects HFS+ and HFSX; plain HFS ignores it.
  bool journaled = block.UInt32Value(LastMountedVersion) == Journaled;
  if (signature == SigHFS) subType = SubHFS;
  else if (signature == SigHFSPlus) subType = journaled ? SubHFSPlusJournaled : SubHFSPlus;
  else if (signature == SigHFSX) subType = journaled ? SubHFSXJournaled : SubHFSX;
  block.LittleEndian = wasLittle;
  return subType != 0;
}
