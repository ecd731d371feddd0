// The space manager: chunk bitmaps, chunk-info blocks, the internal pool
// and its bitmap, the empty free queues, and the reaper.

#include "testkit/apfsbuilder/ContainerWriter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ApfsBuilder {

void ContainerWriter::WriteSpaceman() {
  const Geometry& g = mGeo;
  uint64_t usedEnd = mUsedEnd;
  uint64_t usedChunks = DivUp(usedEnd, BlocksPerChunk);
  uint64_t firstCib = g.IpBase, firstCab = g.IpBase + g.Cibs, firstBitmap = firstCab + g.Cabs;
  if (firstBitmap + usedChunks > g.IpBase + g.IpBlocks)
    throw std::runtime_error("internal pool too small");

  // Chunk bitmaps: every block below usedEnd is in use.
  std::vector<uint8_t> block(BlockSize);
  for (uint64_t c = 0; c < usedChunks; ++c) {
    std::fill(block.begin(), block.end(), 0);
    uint64_t start = c * BlocksPerChunk;
    uint64_t used = std::min(usedEnd, start + BlocksPerChunk) - start;
    std::memset(block.data(), 0xff, used / 8);
    if (used % 8)
      block[used / 8] = uint8_t((1u << (used % 8)) - 1);
    WriteAt(firstBitmap + c, block);
  }
  // Chunk-info blocks.
  for (uint64_t i = 0; i < g.Cibs; ++i) {
    std::fill(block.begin(), block.end(), 0);
    uint8_t* p = block.data();
    uint64_t firstChunk = i * ChunksPerCib;
    uint64_t count = std::min<uint64_t>(ChunksPerCib, g.Chunks - firstChunk);
    Put32(p + 32, uint32_t(i));
    Put32(p + 36, uint32_t(count));
    for (uint64_t k = 0; k < count; ++k) {
      uint64_t chunk = firstChunk + k;
      uint64_t start = chunk * BlocksPerChunk;
      uint64_t blocks = std::min<uint64_t>(BlocksPerChunk, g.Blocks - start);
      uint64_t used = usedEnd > start ? std::min(usedEnd - start, blocks) : 0;
      uint8_t* ci = p + 40 + k * 32;
      Put64(ci + 0, Xid);
      Put64(ci + 8, start);
      Put32(ci + 16, uint32_t(blocks));
      Put32(ci + 20, uint32_t(blocks - used));
      Put64(ci + 24, chunk < usedChunks ? firstBitmap + chunk : 0);
    }
    SetHeader(block, firstCib + i, Xid, ObjPhysical | TypeSpacemanCib, 0);
    WriteAt(firstCib + i, block);
  }
  for (uint64_t j = 0; j < g.Cabs; ++j) {
    std::fill(block.begin(), block.end(), 0);
    uint8_t* p = block.data();
    uint64_t count = std::min<uint64_t>(CibsPerCab, g.Cibs - j * CibsPerCab);
    Put32(p + 32, uint32_t(j));
    Put32(p + 36, uint32_t(count));
    for (uint64_t k = 0; k < count; ++k)
      Put64(p + 40 + k * 8, firstCib + j * CibsPerCab + k);
    SetHeader(block, firstCab + j, Xid, ObjPhysical | TypeSpacemanCab, 0);
    WriteAt(firstCab + j, block);
  }
  // Internal-pool bitmap: the first IpBmSize blocks are current, the rest free.
  WriteZeros(g.IpBmBase, g.IpBmBlocks);
  {
    std::vector<uint8_t> bitmap(g.IpBmSize * BlockSize);
    uint64_t usedIp = g.Cibs + g.Cabs + usedChunks;
    for (uint64_t i = 0; i < usedIp; ++i)
      bitmap[i / 8] = uint8_t(bitmap[i / 8] | (1u << (i % 8)));
    WriteAt(g.IpBmBase, bitmap);
  }

  std::vector<uint8_t> sm(g.SpacemanBlocks * BlockSize);
  uint8_t* p = sm.data();
  Put32(p + 32, BlockSize);
  Put32(p + 36, uint32_t(BlocksPerChunk));
  Put32(p + 40, uint32_t(ChunksPerCib));
  Put32(p + 44, uint32_t(CibsPerCab));
  Put64(p + 48, g.Blocks);
  Put64(p + 56, g.Chunks);
  Put32(p + 64, uint32_t(g.Cibs));
  Put32(p + 68, uint32_t(g.Cabs));
  Put64(p + 72, g.Blocks - usedEnd);
  Put32(p + 80, g.CibAddrOff);
  Put32(p + 48 + 48 + 32, uint32_t(g.CibAddrOff + (g.Cabs ? g.Cabs : g.Cibs) * 8));
  Put32(p + 148, 16); // internal-pool bitmap transaction multiplier
  Put64(p + 152, g.IpBlocks);
  Put32(p + 160, uint32_t(g.IpBmSize));
  Put32(p + 164, uint32_t(g.IpBmBlocks));
  Put64(p + 168, g.IpBmBase);
  Put64(p + 176, g.IpBase);
  Put64(p + 200 + 8, OidIpFreeQueue);
  Put16(p + 200 + 24, IpFreeQueueNodeLimit(g.Chunks));
  Put64(p + 240 + 8, OidMainFreeQueue);
  Put16(p + 240 + 24, MainFreeQueueNodeLimit(g.Blocks));
  Put16(p + 320, uint16_t(g.IpBmSize));
  Put16(p + 322, uint16_t(g.IpBmBlocks - 1));
  Put32(p + 324, g.XidOff);
  Put32(p + 328, g.BitmapOff);
  Put32(p + 332, g.FreeNextOff);
  for (uint64_t i = 0; i < g.IpBmSize; ++i) {
    Put64(p + g.XidOff + i * 8, Xid);
    Put16(p + g.BitmapOff + i * 2, uint16_t(i));
  }
  for (uint64_t i = 0; i < g.IpBmBlocks; ++i) {
    uint16_t next = (i < g.IpBmSize || i == g.IpBmBlocks - 1) ? 0xffff : uint16_t(i + 1);
    Put16(p + g.FreeNextOff + i * 2, next);
  }
  uint64_t addrEntries = g.Cabs ? g.Cabs : g.Cibs;
  for (uint64_t i = 0; i < addrEntries; ++i)
    Put64(p + g.CibAddrOff + i * 8, (g.Cabs ? firstCab : firstCib) + i);
  SetHeader(sm, OidSpaceman, Xid, ObjEphemeral | TypeSpaceman, 0);
  WriteAt(g.SpacemanBlock, sm);

  WriteEmptyTree(ObjEphemeral, TypeSpacemanFreeQueue, BtreeEphemeral | BtreeAllowGhosts, 16, 8, OidIpFreeQueue,
                 g.IpFqBlock);
  WriteEmptyTree(ObjEphemeral, TypeSpacemanFreeQueue, BtreeEphemeral | BtreeAllowGhosts, 16, 8, OidMainFreeQueue,
                 g.MainFqBlock);

  std::vector<uint8_t> reaper(BlockSize);
  Put64(reaper.data() + 32, 1);                // next reap id
  Put32(reaper.data() + 64, 1);                // flags: BHM
  Put32(reaper.data() + 108, BlockSize - 112); // state buffer size
  SetHeader(reaper, OidReaper, Xid, ObjEphemeral | TypeNxReaper, 0);
  WriteAt(g.ReaperBlock, reaper);
}

} // namespace ApfsBuilder
