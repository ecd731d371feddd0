#pragma once
// What a disk holds, in one small record: the kind of partition map, the short
// file-system name of every partition, the block size that suits the medium,
// and the partition map itself. Built once per disk by DiskAccessor::DiskInfo.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DiskPartitions;

class DiskContentInfo {
 public:
  // Partition-map code: 0 no map, 10 MBR, 11 iPod MBR, 12 GPT, 20 APM, -1 the map failed to read.
  int32_t partType = 0;
  std::vector<std::string> volumes;
  int32_t blockSize = 0;
  std::shared_ptr<DiskPartitions> partitions;
};
