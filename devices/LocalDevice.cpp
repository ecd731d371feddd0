#include "devices/LocalDevice.h"

#include <array>
#include <cstring>

#include "devices/DeviceRegistry.h"
#include "foundation/Globals.h"
#include "platform/disks/CommandRunner.h"
#include "platform/disks/MountLookup.h"

namespace {

std::vector<std::string> gEjectCommand = {"udisksctl", "power-off", "--block-device", "{device}",
                                          "--no-user-interaction"};
constexpr int kEjectTimeoutMs = 60000;

}  // namespace

namespace {
// An unknown number gives a device without a path, which never opens.
DeviceCatalog::Disk diskOfNumber(int32_t number, DeviceCatalog& catalog) {
  DeviceCatalog::Disk disk;
  if (!catalog.DiskWithNumber(number, disk)) disk = DeviceCatalog::Disk{number, "", ""};
  return disk;
}
}  // namespace

LocalDevice::LocalDevice(int32_t diskNumber, DeviceCatalog& catalog)
    : LocalDevice(diskOfNumber(diskNumber, catalog)) {}

LocalDevice::LocalDevice(const DeviceCatalog::Disk& disk)
    : devIdx(disk.number), devName(disk.name), devPath(disk.path), devPathR(disk.path), macDiskName(disk.name) {}

LocalDevice::LocalDevice(const std::string& path) : devIdx(100), devName(path), devPath(path), devPathR(path) {}

LocalDevice::~LocalDevice() { Close(); }

void LocalDevice::SetEjectCommand(std::vector<std::string> argv) { gEjectCommand = std::move(argv); }

bool LocalDevice::Refresh() {
  DeviceRegistry::LookupDeviceIdentity(macDiskName, mDeviceProductName, mDeviceSerialNumber);
  return true;
}

bool LocalDevice::myOpen(bool) {
  if (devIsOpen) {
    SetError("Device is already open");
    return false;
  }
  // Always read-only: a source is never written.
  if (devPathR.empty() || !mIo.Open(devPathR)) return false;
  devIsOpen = true;
  DeviceRegistry::LookupDeviceIdentity(macDiskName, mDeviceProductName, mDeviceSerialNumber);
  inquireDiskGeom();
  if (physBlkCount <= 0) {
    Close();
    return false;
  }
  writeEnabled = false;
  return true;
}

void LocalDevice::inquireDiskGeom() {
  int64_t size = reportedBlockSize();
  int64_t bytes = mIo.ByteSize();
  int64_t count = 0;
  if (size == kRawSectorSize) {
    isCDMedia = true;
    count = bytes / kRawSectorSize;
    size = kUserDataSize;
    bytes = count * kUserDataSize;
  } else if (size > 0) {
    count = Globals::DivRoundUp(bytes, size);
  }
  if (physBlkSize > 0) {
    if (size != physBlkSize) count = Globals::DivRoundUp(bytes, physBlkSize);
  } else if (size > 0 && size <= INT32_MAX) {
    physBlkSize = static_cast<int32_t>(size);
  } else {
    count = 0;
  }
  physBlkCount = count;
  // The real byte size, so that reads of a partial last block stop at the end.
  physTotalSize = count > 0 ? bytes : 0;
}

void LocalDevice::myClose() {
  if (devIsOpen) {
    mIo.Close();
    devIsOpen = false;
  }
  clearError(true);
}

bool LocalDevice::doSeekTo(int64_t position) {
  if (!devIsOpen) return false;
  if (position < 0 || position > physTotalSize) {
    SetError("Seek past EOF");
    return false;
  }
  actPos = position;
  return true;
}

bool LocalDevice::doReadInto(int32_t amount, MemoryBlock* buffer, int32_t offset) {
  if (!devIsOpen) return false;
  if (!buffer || amount < 0 || offset < 0 ||
      buffer->Size() < static_cast<uint64_t>(offset) + static_cast<uint64_t>(amount)) {
    SetError("Read overflow");
    return false;
  }
  uint8_t* dest = buffer->Data() + offset;
  if (isCDMedia) {
    if (!readRawUserData(actPos, amount, dest)) {
      SetError("Read error");
      return false;
    }
    actPos += amount;
    return true;
  }
  // Nothing lies at or past the end: such a read has no bytes to answer with.
  if (amount > 0 && actPos >= physTotalSize) {
    SetError("Read past EOF");
    return false;
  }
  int64_t n = mIo.ReadAt(actPos, dest, amount);
  // Short only at the end of the medium (a file standing in for a device).
  if (n < 0 || (n < amount && actPos + n < physTotalSize)) {
    SetError("Read error");
    return false;
  }
  actPos += n;
  return true;
}

// Reads the user data of [position, position + amount) from raw sectors, one
// sector at a time, copying at most the 2048 user bytes of each.
bool LocalDevice::readRawUserData(int64_t position, int32_t amount, uint8_t* dest) {
  std::array<uint8_t, kRawSectorSize> sector{};
  int64_t done = 0;
  while (done < amount) {
    const int64_t at = position + done;
    const int64_t sectorIndex = at / kUserDataSize;
    const int64_t inSector = at % kUserDataSize;
    const int64_t n = std::min<int64_t>(kUserDataSize - inSector, amount - done);
    if (mIo.ReadAt(sectorIndex * kRawSectorSize, sector.data(), kRawSectorSize) != kRawSectorSize) return false;
    std::memcpy(dest + done, sector.data() + kUserDataOffset + inSector, static_cast<size_t>(n));
    done += n;
  }
  return true;
}

bool LocalDevice::doWriteFrom(int32_t amount, MemoryBlock* buffer, int32_t offset) {
  if (!writeEnabled) {
    SetError("Not writeable");
    return false;
  }
  SetError("Write error");
  return false;
}

bool LocalDevice::Eject() {
  // An ejected medium must not come back by itself on the next read.
  closeForGood();
  // udisks powers a disk off only when none of its volumes is mounted.
  for (const std::string& part : MountLookup::MountedPartsOfDisk(devPath)) {
    auto r = CommandRunner::Run({"udisksctl", "unmount", "--block-device", part, "--no-user-interaction"},
                                kEjectTimeoutMs, true);
    Globals::DebugMsg("unmount " + part + ": result " + std::to_string(r.exitCode) + ", " + r.output);
  }
  std::vector<std::string> argv;
  for (const std::string& a : gEjectCommand) argv.push_back(a == "{device}" ? devPath : a);
  CommandRunner::Result r = CommandRunner::Run(argv, kEjectTimeoutMs, true);
  Globals::DebugMsg("eject response: " + r.output);
  if (!r.started) return false;
  return r.exitCode == 0 || r.output.find("ejected") != std::string::npos ||
         r.output.find("not present") != std::string::npos;
}
