/*
 * Builds the names of a byte window inside a parent container. The long name adds the window's
 * first and last block, counted in the window's own block size. The short name adds the byte
 * offset, in 512-byte units when it divides evenly.
 */
#include "containers/BlockPartition.h"

#include "containers/StaticExtentsMapping.h"
#include "foundation/Globals.h"

BlockPartition::BlockPartition(ContainerRef parent, int64_t offset, int64_t length, int32_t blockSize)
    : Container(std::move(parent), std::make_shared<StaticExtentsMapping>(offset, length), blockSize),
      bytesLength(length),
      bytesOffset(offset) {}

std::string BlockPartition::LocalName() {
  const int64_t bs = BlockSize();
  const int64_t first = bytesOffset / bs;
  // Last block that holds the window's final byte: offset 1024, length 4096 and block size 512
  // give blocks 2 to 9.
  const int64_t last = (bytesOffset + bytesLength) / bs - 1;
  return Container::LocalName() + " ([" + Globals::Int64ToText(first) + "-" + Globals::Int64ToText(last) + "])";
}

std::string BlockPartition::LocalShortName() {
  std::string name = Container::LocalShortName();
  if (bytesOffset == 0) return name;
  if (bytesOffset % 512 == 0) return name + " (+" + Globals::Int64ToText(bytesOffset / 512) + "*512)";
  return name + " (+" + Globals::Int64ToText(bytesOffset) + ")";
}
