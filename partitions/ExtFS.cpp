/*
 * Recognises an ext2/3/4 volume by its superblock and reports its size. The constructor runs open.
 * open calls ProbeBlock0 to read container block 2 into superblock and check it through probeBlk2,
 * then derives the volume's block size and its length in container blocks. valid records whether
 * this succeeded.
 */
#include "partitions/ExtFS.h"

#include "containers/Container.h"
#include "containers/DataCache.h"
#include "foundation/Globals.h"
#include "partitions/ByteText.h"
#include "partitions/Layouts.h"

ExtFS::ExtFS(std::shared_ptr<Container> c, std::shared_ptr<DataCache> block0, PartitionDesc* part)
    : FileSystem(std::move(c), std::move(block0), part) {
  valid = open();
}

// Always returns false and adds no extents.
bool ExtFS::AddUsedBlocks(bool, ExtentsCollection&, const std::shared_ptr<Container>&) { return false; }

std::string ExtFS::Info() {
  return "Volume size: " + Globals::BlocksText(sizeInBlks, cont ? static_cast<int32_t>(cont->BlockSize()) : 0, true);
}

bool ExtFS::open() {
  if (!ProbeBlock0(cont, blk0.get(), mType, volName, superblock)) return false;
  uint32_t log = superblock->UInt32Value(Layouts::Ext::LogBlockSize);  // at most 15 after the probe
  // probeBlk2 rejects exponents above 15, so the largest result is 1024 << 15 = 32 MiB, which fits
  // int32_t.
  logBlkSize = int32_t(1024) << log;
  int64_t windowBlock = cont->BlockSize();
  // The 64-bit product avoids overflow; e.g. 1000 blocks of 4096 bytes are 4,096,000 bytes, 8000
  // blocks of a 512-byte container.
  uint64_t bytes = uint64_t(superblock->UInt32Value(Layouts::Ext::BlockCount)) * uint64_t(logBlkSize);
  sizeInBlks = windowBlock > 0 ? static_cast<int64_t>(bytes / uint64_t(windowBlock)) : 0;
  return true;
}

bool ExtFS::ProbeBlock0(const std::shared_ptr<Container>& c, const MemoryBlock*, int32_t& subType,
                        std::string& volName, std::shared_ptr<DataCache>& superblock) {
  // Block 2 exists only with three or more blocks; blk0 is unused.
  if (!c || c->BlockCount() <= 2) return false;
  superblock = c->ReadBlockAt(2, false);
  if (!superblock) return false;
  return probeBlk2(*superblock, subType, volName);
}

bool ExtFS::probeBlk2(MemoryBlock& block, int32_t& subType, std::string& name) {
  using namespace Layouts::Ext;
  constexpr size_t NameAt = Layouts::Ext::VolumeName;
  // Reset first, so every false result leaves subType 0.
  subType = 0;
  block.LittleEndian = true;  // stays so: open reads the block afterwards
  if (block.Size() < NameAt + VolumeNameSize) return false;
  if (block.UInt16Value(Magic) != MagicValue) return false;
  // Beyond the magic, the block is rejected for a first data block above 1, a block-size exponent
  // above 15, a state other than 1 or 2, or a revision above 1.
  if (block.UInt32Value(FirstDataBlock) > 1 || block.UInt32Value(LogBlockSize) > 15) return false;
  uint16_t state = block.UInt16Value(State);
  if (state != 1 && state != 2) return false;
  if (block.UInt32Value(RevisionLevel) > 1) return false;
  subType = 1;
  // A label filling its field has no terminator; ZeroTerminated stops at VolumeNameSize.
  name = ByteText::ZeroTerminated(block, NameAt, VolumeNameSize);
  return true;
}
