#pragma once
// A disk held in memory, for the fuzz harness and its corpus replay, where
// writing a file per input would cost more than the read being tested.

#include <cstdint>
#include <string>
#include <vector>

#include "devices/DiskAccessor.h"

class MemoryDisk : public DiskAccessor {
 public:
  MemoryDisk(std::vector<uint8_t> bytes, int64_t blockSize) : mBytes(std::move(bytes)), mBlockSize(blockSize) {}

  void Close() override {}
  bool IsBusy() override { return false; }
  bool IsLocal() override { return true; }
  std::string LastErrorMsg() override { return {}; }
  bool Open() override { return true; }
  bool ReadData(int64_t position, int32_t count, MemoryBlock* buffer, int32_t offset, bool report) override;
  void ResetError() override {}
  int64_t PhysBlockCount() override { return static_cast<int64_t>(mBytes.size()) / mBlockSize; }
  int64_t PhysBlockSize() override { return mBlockSize; }
  std::string LocalName() override { return "memory disk"; }
  std::string LocalShortName() override { return "memory"; }
  int64_t PhysByteSize() override { return static_cast<int64_t>(mBytes.size()); }
  bool SetPhysBlockSize(int64_t, std::string&) override { return false; }
  std::string LocalPath() override { return {}; }

 private:
  std::vector<uint8_t> mBytes;
  int64_t mBlockSize;
};
