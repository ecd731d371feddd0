// The content summary of a disk, and the DiskAccessor and LocalDiskBase
// operations that build and read it (they need the partition-map reader,
// which sits above the device layer).

#include "devices/DiskContentInfo.h"

#include "containers/Container.h"
#include "containers/DataCache.h"
#include "devices/DiskAccessor.h"
#include "devices/LocalDiskBase.h"
#include "foundation/Globals.h"
#include "framework/RuntimeException.h"
#include "partitions/ByteText.h"
#include "partitions/DiskPartitions.h"

DiskContentInfoRef DiskAccessor::DiskInfo() {
  if (mDiskInfo) return mDiskInfo;
  auto* local = dynamic_cast<LocalDiskBase*>(this);
  if (!local) throw IllegalCastException("DiskInfo needs a local disk");
  mDiskInfo = local->GetDiskContentInfo();
  return mDiskInfo;
}

bool DiskAccessor::HasPartitions() { return !DiskInfo()->partitions->IsSingle(); }

bool DiskAccessor::HasPartitionsWithAPFS() {
  DiskContentInfoRef info = DiskInfo();
  if (!info->partitions || info->partitions->IsSingle()) return false;
  for (const PartitionDescRef& part : info->partitions->AllParts())
    if (part->PartTypeCode() == PartitionDesc::TypeAPFS) return true;
  return false;
}

DiskContentInfoRef LocalDiskBase::GetDiskContentInfo() {
  auto info = std::make_shared<DiskContentInfo>();
  auto self = std::dynamic_pointer_cast<LocalDiskBase>(shared_from_this());
  // Block size 0: the disk's own; the summary never closes the disk.
  auto cont = std::make_shared<Container>(self, 0, false);
  auto map = std::make_shared<DiskPartitions>(cont);
  if (map->Read()) {
    for (const PartitionDescRef& part : map->AllParts()) {
      std::string name = part->FSInfo();  // analyses the partition and fixes its type code
      if (!name.empty()) info->volumes.push_back(name);
    }
  }
  info->partType = map->partType;
  info->blockSize = preferredBlockSize();
  info->partitions = map;
  return info;
}

int32_t LocalDiskBase::preferredBlockSize() {
  auto self = std::dynamic_pointer_cast<LocalDiskBase>(shared_from_this());
  auto cont = std::make_shared<Container>(self, 2048, false);
  // Optical media: an ISO 9660 or UDF volume descriptor at 2048-byte block 16 ...
  if (cont->BlockCount() > 16) {
    if (DataCacheRef b = cont->ReadBlockAt(16, false)) {
      uint8_t type = b->UInt8Value(0);
      if ((type == 0 || type == 1) &&
          (ByteText::TextEqualsAt(*b, 1, "CD001") || ByteText::TextEqualsAt(*b, 1, "BEA01")))
        return 2048;
    }
  }
  // ... or a UDF anchor volume descriptor pointer at block 256 that names its own place.
  if (cont->BlockCount() > 256) {
    if (DataCacheRef b = cont->ReadBlockAt(256, false)) {
      b->LittleEndian = true;
      if (b->UInt16Value(0) == 2) {
        uint16_t version = b->UInt16Value(2);
        if ((version == 2 || version == 3) && b->UInt32Value(12) == 256) {
          // The tag checksum: bytes 0-3 and 5-15 summed modulo 256 equal byte 4.
          int32_t sum = (Globals::ByteSum8(*b, 0, 4) + Globals::ByteSum8(*b, 5, 11)) & 0xFF;
          if (sum == b->UInt8Value(4)) return 2048;
        }
      }
    }
  }
  return static_cast<int32_t>(PhysBlockSize());
}
