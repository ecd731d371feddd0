// The checkpoint descriptor area and block 0: the newest checkpoint, and
// on request an older one before it and a damaged one after it.

#include "testkit/apfsbuilder/ContainerWriter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ApfsBuilder {

void ContainerWriter::WriteCheckpoints(uint64_t omapBlock, uint64_t olderOmapBlock,
                                       const std::vector<uint64_t>& volumeOids) {
  const Geometry& g = mGeo;
  std::vector<uint8_t> sb(BlockSize);
  uint8_t* p = sb.data();
  Put32(p + 32, NxMagic);
  Put32(p + 36, BlockSize);
  Put64(p + 40, g.Blocks);
  Put64(p + 64, NxIncompatVersion2);
  if (mOptions.Uuid.empty())
    DeriveUuid("container", p + 72);
  else
    ParseUuid(mOptions.Uuid, p + 72);
  Put64(p + 88, mNextOid);
  Put32(p + 104, uint32_t(g.DescBlocks));
  Put32(p + 108, uint32_t(g.DataBlocks));
  Put64(p + 112, g.DescBase);
  Put64(p + 120, g.DataBase);
  Put32(p + 132, uint32_t(g.EphemeralBlocks)); // data next
  Put32(p + 140, 2);                           // descriptor length: map and superblock
  Put32(p + 144, 0);                           // data index
  Put32(p + 148, uint32_t(g.EphemeralBlocks)); // data length
  Put64(p + 152, OidSpaceman);
  Put64(p + 160, omapBlock);
  Put64(p + 168, OidReaper);
  Put32(p + 180, uint32_t(std::min<uint64_t>(100, DivUp(g.Blocks * BlockSize, 512ull << 20))));
  for (size_t i = 0; i < volumeOids.size(); ++i)
    Put64(p + 184 + i * 8, volumeOids[i]);
  Put64(p + 1312, (8ull << 32) | (4ull << 16) | 1);

  std::vector<uint8_t> map(BlockSize);
  uint8_t* m = map.data();
  struct Mapping {
    uint32_t Type, Subtype;
    uint64_t Size, Oid, Block;
  };
  const Mapping mappings[] = {
      {ObjEphemeral | TypeNxReaper, 0, BlockSize, OidReaper, g.ReaperBlock},
      {ObjEphemeral | TypeSpaceman, 0, g.SpacemanBlocks * BlockSize, OidSpaceman, g.SpacemanBlock},
      {ObjEphemeral | TypeBtree, TypeSpacemanFreeQueue, BlockSize, OidIpFreeQueue, g.IpFqBlock},
      {ObjEphemeral | TypeBtree, TypeSpacemanFreeQueue, BlockSize, OidMainFreeQueue, g.MainFqBlock},
  };
  Put32(m + 32, 1); // last map of the checkpoint
  Put32(m + 36, 4);
  for (size_t i = 0; i < 4; ++i) {
    uint8_t* e = m + 40 + i * 40;
    Put32(e + 0, mappings[i].Type);
    Put32(e + 4, mappings[i].Subtype);
    Put32(e + 8, uint32_t(mappings[i].Size));
    Put64(e + 24, mappings[i].Oid);
    Put64(e + 32, mappings[i].Block);
  }

  // One checkpoint = map block + superblock at descriptor index `index`.
  auto writeCheckpoint = [&](uint64_t xid, uint32_t index, bool damaged) {
    uint64_t mapBlock = g.DescBase + index;
    SetHeader(map, mapBlock, xid, ObjPhysical | TypeCheckpointMap, 0);
    WriteAt(mapBlock, map);
    Put64(p + 96, xid + 1);
    Put32(p + 128, index + 2); // descriptor next
    Put32(p + 136, index);     // descriptor index
    SetHeader(sb, OidNxSuperblock, xid, ObjEphemeral | TypeNxSuperblock, 0);
    if (damaged)
      sb[0] ^= 0x5a;
    WriteAt(mapBlock + 1, sb);
    return sb;
  };

  WriteZeros(g.DescBase, g.DescBlocks);
  uint32_t index = 0;
  std::vector<uint8_t> older;
  if (mOptions.StaleBlockZero) {
    Put64(p + 160, olderOmapBlock);
    older = writeCheckpoint(Xid - 1, index, false);
    Put64(p + 160, omapBlock);
    index += 2;
  }
  std::vector<uint8_t> newest = writeCheckpoint(Xid, index, false);
  WriteAt(0, mOptions.StaleBlockZero ? older : newest);
  if (mOptions.DamagedNewestCheckpoint) {
    // Its object map is a free, zeroed block: a reader that skipped the
    // checksum would find no volumes rather than the right ones.
    Put64(p + 160, mDamagedOmap);
    writeCheckpoint(Xid + 1, index + 2, true);
  }
}

} // namespace ApfsBuilder
