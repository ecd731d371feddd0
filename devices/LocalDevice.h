#pragma once
// The block source over one whole disk of the machine, opened read-only.
// Block size and count come from the device; a regular file standing in for
// a device counts 512-byte blocks. Media of 2352-byte raw sectors are read
// as 2048-byte blocks of their user data.

#include <cstdint>
#include <string>
#include <vector>

#include "devices/LocalDiskBase.h"
#include "platform/disks/BlockDeviceIo.h"
#include "platform/disks/DeviceCatalog.h"

class LocalDevice : public LocalDiskBase {
 public:
  // Disk number N of the catalog; nothing is opened.
  explicit LocalDevice(int32_t diskNumber, DeviceCatalog& catalog = DeviceCatalog::System());
  explicit LocalDevice(const DeviceCatalog::Disk& disk);
  // Any device node or file; its index is 100 and it has no identity.
  explicit LocalDevice(const std::string& path);
  ~LocalDevice() override;

  int32_t DeviceIndex() const { return devIdx; }
  // The device path: the name in the list and the key of the enumeration.
  std::string LocalName() override { return devPathR; }
  // The kernel name ("sda"); the whole path for a device made from a path.
  std::string LocalShortName() override { return devName; }
  std::string LocalPath() override { return devPathR; }
  std::string HostName() override { return "Local device"; }
  int MediumDescriptor() override { return devIsOpen ? mIo.Descriptor() : -1; }
  bool Refresh() override;
  // Closes the device and asks udisks to power it off.
  bool Eject() override;

  // The eject program and its arguments; "{device}" stands for the path.
  static void SetEjectCommand(std::vector<std::string> argv);

  static constexpr int32_t kRawSectorSize = 2352;
  static constexpr int32_t kUserDataSize = 2048;
  static constexpr int32_t kUserDataOffset = 16;  // behind 12 sync bytes and a 4-byte header (Mode 1)

 protected:
  bool doOpen() override { return myOpen(writeEnabled); }
  void doClose() override { myClose(); }
  bool doReadInto(int32_t amount, MemoryBlock* buffer, int32_t offset) override;
  bool doSeekTo(int64_t position) override;
  bool doWriteFrom(int32_t amount, MemoryBlock* buffer, int32_t offset) override;

  // The block size the device reports (its logical sector size).
  virtual int64_t reportedBlockSize() { return mIo.LogicalBlockSize(); }

 private:
  bool myOpen(bool forWriting);
  void myClose();
  void inquireDiskGeom();
  bool readRawUserData(int64_t position, int32_t amount, uint8_t* dest);

  int32_t devIdx = 100;
  std::string devName;
  std::string devPath;
  BlockDeviceIo mIo;
  int64_t actPos = 0;
  bool isCDMedia = false;
  std::string devPathR;
  std::string macDiskName;  // the kernel name under which the registry knows the device
};
