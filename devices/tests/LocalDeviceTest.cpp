// Whole disks, their identity and their enumeration, over a folder laid out
// like /sys/block and a folder of plain and sparse files standing in for /dev.

#include <gtest/gtest.h>

#include "devices/DeviceRegistry.h"
#include "devices/LocalDevice.h"
#include "devices/LocalDisks.h"
#include "devices/LocalFile.h"
#include "devices/tests/TestImages.h"
#include "framework/EventLoop.h"
#include "testkit/TimerWaits.h"

using testimages::PatternByte;

namespace {

class FakeMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DESKTOP_DIR", mDir.Path().c_str(), 1);
    std::filesystem::create_directories(mSys);
    std::filesystem::create_directories(mDev);
    std::filesystem::create_directories(mUdev);
    DeviceRegistry::SetSources(mSys, mUdev);
  }
  void TearDown() override {
    DeviceRegistry::SetSources("/sys/block", "/run/udev/data");
    DeviceRegistry::SetClockForTesting(nullptr);
  }

  // A /sys/block entry; majorMinor names udev's record of it.
  void addSysEntry(const std::string& name, const std::string& majorMinor = "") {
    std::filesystem::create_directories(mSys / name);
    if (!majorMinor.empty()) testimages::WriteBytes(mSys / name / "dev", majorMinor + "\n");
  }
  void addLoop(const std::string& name, const std::string& backing) {
    addSysEntry(name);
    std::filesystem::create_directories(mSys / name / "loop");
    if (!backing.empty()) testimages::WriteBytes(mSys / name / "loop" / "backing_file", backing + "\n");
  }

  testimages::TempDir mDir;
  std::filesystem::path mSys = mDir / "sys-block";
  std::filesystem::path mDev = mDir / "dev";
  std::filesystem::path mUdev = mDir / "udev-data";
};

TEST_F(FakeMachine, CatalogListsWholeDisksWithStableNumbers) {
  for (const char* name : {"sdb", "sda", "nvme0n1", "ram0", "zram0", "sr0"}) addSysEntry(name);
  addLoop("loop10", "/images/b.img");
  addLoop("loop2", "/images/a.img");
  addLoop("loop1", "");  // unused loop device
  addSysEntry("sda1");
  testimages::WriteBytes(mSys / "sda1" / "partition", "1\n");

  DeviceCatalog catalog(mSys, mDev);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& d : catalog.WholeDisks()) out.push_back(std::to_string(d.number) + ":" + d.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"0:loop2", "1:loop10", "2:nvme0n1", "3:sda", "4:sdb", "5:sr0"}));
  DeviceCatalog::Disk disk;
  ASSERT_TRUE(catalog.DiskWithNumber(3, disk));
  EXPECT_EQ(disk.path, (mDev / "sda").string());

  // A disk that comes later takes the next number; one that goes keeps its own.
  std::filesystem::remove_all(mSys / "sda");
  addSysEntry("sdc");
  EXPECT_EQ(names(), (std::vector<std::string>{"0:loop2", "1:loop10", "2:nvme0n1", "4:sdb", "5:sr0", "6:sdc"}));
  addSysEntry("sda");
  EXPECT_EQ(names().at(3), "3:sda");
  EXPECT_FALSE(catalog.DiskWithNumber(99, disk));
}

// Kernel names with a "/" stand in sysfs with a "!"; their nodes sit in a subfolder.
TEST_F(FakeMachine, NamesWithASubfolderOpenTheirNode) {
  addSysEntry("cciss!c0d0");
  std::filesystem::create_directories(mDev / "cciss");
  testimages::WritePattern(mDev / "cciss" / "c0d0", 4096);
  DeviceCatalog catalog(mSys, mDev);
  auto disks = catalog.WholeDisks();
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].name, "cciss!c0d0");
  EXPECT_EQ(disks[0].path, (mDev / "cciss" / "c0d0").string());
  LocalDevice dev(disks[0].number, catalog);
  ASSERT_TRUE(dev.Open());
  EXPECT_EQ(dev.PhysBlockCount(), 8);
  EXPECT_EQ(dev.LocalShortName(), "cciss!c0d0");
}

TEST_F(FakeMachine, DevicesOverStandInFiles) {
  addSysEntry("sda");
  testimages::WritePattern(mDev / "sda", 1000);
  DeviceCatalog catalog(mSys, mDev);
  LocalDevice dev(0, catalog);
  EXPECT_EQ(dev.DeviceIndex(), 0);
  EXPECT_EQ(dev.LocalName(), (mDev / "sda").string());
  EXPECT_EQ(dev.LocalPath(), (mDev / "sda").string());
  EXPECT_EQ(dev.LocalShortName(), "sda");
  ASSERT_TRUE(dev.Open());
  EXPECT_EQ(dev.PhysBlockSize(), 512);
  EXPECT_EQ(dev.PhysBlockCount(), 2);
  EXPECT_EQ(dev.PhysByteSize(), 1000);
  MemoryBlock buf(600);
  ASSERT_TRUE(dev.ReadData(500, 500, &buf, 100, true));  // deblocked, up to the end
  for (size_t i = 0; i < 500; ++i) ASSERT_EQ(buf.UInt8Value(100 + i), PatternByte(500 + static_cast<int64_t>(i)));

  // Reads that start at or past the end have no bytes: failures, as for image files.
  for (int64_t pos : {int64_t{1000}, int64_t{1024}, int64_t{1} << 40}) {
    SCOPED_TRACE(pos);
    EXPECT_FALSE(dev.ReadData(pos, 512, &buf, 0, false));
    EXPECT_NE(dev.LastErrorMsg(), "");
  }

  EXPECT_FALSE(dev.Open());
  EXPECT_EQ(dev.LastErrorMsg(), "Device is already open");
  ASSERT_TRUE(dev.ReadData(0, 512, &buf, 0, true));  // the first descriptor still serves

  LocalDevice byPath((mDev / "sda").string());
  EXPECT_EQ(byPath.DeviceIndex(), 100);
  EXPECT_EQ(byPath.LocalShortName(), (mDev / "sda").string());
  ASSERT_TRUE(byPath.Open());
  EXPECT_EQ(byPath.DeviceProductName(), "");
  EXPECT_EQ(byPath.DeviceSerialNumber(), "");

  testimages::WriteBytes(mDev / "empty", "");
  LocalDevice empty((mDev / "empty").string());
  EXPECT_FALSE(empty.Open());
  EXPECT_EQ(empty.LastErrorMsg(), "");
  EXPECT_FALSE(empty.ReadData(0, 512, &buf, 0, false));
  EXPECT_EQ(LocalDevice(7, catalog).LocalName(), "");  // no such disk: never opens
  EXPECT_FALSE(LocalDevice(7, catalog).Open());
}

TEST_F(FakeMachine, SparseDeviceReadsPastFourGiB) {
  const int64_t at = (int64_t{4} << 30) + 4096;
  testimages::WriteSparse(mDev / "big", int64_t{5} << 30, at, 4096);
  LocalDevice dev((mDev / "big").string());
  ASSERT_TRUE(dev.Open());
  EXPECT_EQ(dev.PhysBlockCount(), (int64_t{5} << 30) / 512);
  MemoryBlock buf(1000);
  ASSERT_TRUE(dev.ReadData(at + 100, 1000, &buf, 0, true));
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(buf.UInt8Value(i), PatternByte(at + 100 + static_cast<int64_t>(i)));
}

// A medium that reports 2352-byte raw sectors, as an optical drive may.
class RawSectorDevice : public LocalDevice {
 public:
  using LocalDevice::LocalDevice;

 protected:
  int64_t reportedBlockSize() override { return kRawSectorSize; }
};

// Sector s holds user byte b of the medium's user data at 16 + b; the rest
// (sync, header, error codes) is 0xFF.
std::string rawSectors(int sectors) {
  std::string bytes(static_cast<size_t>(sectors) * 2352, '\xFF');
  for (int s = 0; s < sectors; ++s)
    for (int b = 0; b < 2048; ++b)
      bytes[static_cast<size_t>(s) * 2352 + 16 + static_cast<size_t>(b)] =
          static_cast<char>(PatternByte(int64_t{s} * 2048 + b));
  return bytes;
}

TEST_F(FakeMachine, RawOpticalSectorsGiveOnlyTheirUserData) {
  RawSectorDevice cd(testimages::WriteBytes(mDev / "sr0", rawSectors(20)).string());
  ASSERT_TRUE(cd.Open());
  EXPECT_EQ(cd.PhysBlockSize(), 2048);
  EXPECT_EQ(cd.PhysBlockCount(), 20);
  EXPECT_EQ(cd.PhysByteSize(), 20 * 2048);

  auto expectUserData = [&](int64_t pos, int32_t count) {
    MemoryBlock buf(static_cast<size_t>(count) + 64);
    ASSERT_TRUE(cd.ReadData(pos, count, &buf, 32, true)) << pos << ": " << cd.LastErrorMsg();
    for (int32_t i = 0; i < count; ++i) ASSERT_EQ(buf.UInt8Value(32 + static_cast<size_t>(i)), PatternByte(pos + i)) << pos << "+" << i;
    for (size_t i = 0; i < 32; ++i) {
      ASSERT_EQ(buf.UInt8Value(i), 0);
      ASSERT_EQ(buf.UInt8Value(32 + static_cast<size_t>(count) + i), 0);  // nothing beyond the request
    }
  };
  expectUserData(10 * 2048, 4 * 2048);  // blocks 10 to 13
  expectUserData(3000, 5000);           // deblocked
  // Other block sizes: a block is never filled from more than one sector's user data.
  std::string error;
  ASSERT_TRUE(cd.SetPhysBlockSize(4096, error));
  expectUserData(4096, 3 * 4096);
  ASSERT_TRUE(cd.SetPhysBlockSize(512, error));
  expectUserData(1536, 1024);

  // A raw sector that comes short ends the read.
  std::string cut = rawSectors(20);
  cut.resize(19 * 2352 + 1000);
  RawSectorDevice shortCd(testimages::WriteBytes(mDev / "sr1", cut).string());
  ASSERT_TRUE(shortCd.Open());
  EXPECT_EQ(shortCd.PhysBlockCount(), 19);
  MemoryBlock buf(2048);
  EXPECT_TRUE(shortCd.ReadData(18 * 2048, 2048, &buf, 0, false));
  EXPECT_FALSE(shortCd.ReadData(19 * 2048, 2048, &buf, 0, false));
}

TEST_F(FakeMachine, IdentityCacheRules) {
  addSysEntry("sda", "8:0");
  std::filesystem::create_directories(mSys / "sda" / "device");
  testimages::WriteBytes(mSys / "sda" / "device" / "model", "  Fast Disk 2000   \n");
  testimages::WriteBytes(mSys / "sda" / "device" / "vendor", "ATA     \n");
  addSysEntry("sdb", "8:16");
  testimages::WriteBytes(mUdev / "b8:16", "S:disk/by-id/x\nE:ID_MODEL=Stick_One\nE:ID_MODEL_ENC=Stick\\x20One\\x20\nE:ID_SERIAL_SHORT= 0042 \n");
  addSysEntry("vda");
  testimages::WriteBytes(mSys / "vda" / "serial", "VIRT-1\n");
  addSysEntry("sdc");  // records nothing

  // Time stands still unless the test moves it, however long a step takes.
  static double now;
  now = 1e9;
  DeviceRegistry::SetClockForTesting([] { return now; });
  const int start = DeviceRegistry::RebuildCount();
  std::string product = "old", serial = "old";
  DeviceRegistry::LookupDeviceIdentity("sda", product, serial);
  EXPECT_EQ(product, "Fast Disk 2000");
  EXPECT_EQ(serial, "");
  DeviceRegistry::LookupDeviceIdentity("sdb", product, serial);
  EXPECT_EQ(product, "Stick One");
  EXPECT_EQ(serial, "0042");
  DeviceRegistry::LookupDeviceIdentity("vda", product, serial);
  EXPECT_EQ(product, "");
  EXPECT_EQ(serial, "VIRT-1");
  product = serial = "kept";
  DeviceRegistry::LookupDeviceIdentity("sdc", product, serial);
  EXPECT_EQ(product, "kept");
  EXPECT_EQ(serial, "kept");
  EXPECT_EQ(DeviceRegistry::RebuildCount(), start + 1);  // one walk served them all

  // A new disk is found by a timed rebuild, at most once a second.
  addSysEntry("sdd");
  std::filesystem::create_directories(mSys / "sdd" / "device");
  testimages::WriteBytes(mSys / "sdd" / "device" / "model", "Late\n");
  DeviceRegistry::LookupDeviceIdentity("sdd", product, serial);
  EXPECT_EQ(product, "Late");
  EXPECT_EQ(DeviceRegistry::RebuildCount(), start + 2);
  DeviceRegistry::LookupDeviceIdentity("nothing", product, serial);
  EXPECT_EQ(DeviceRegistry::RebuildCount(), start + 2);
  now += 999999;
  DeviceRegistry::LookupDeviceIdentity("nothing", product, serial);
  EXPECT_EQ(DeviceRegistry::RebuildCount(), start + 2);  // not quite a second
  now += 2;
  DeviceRegistry::LookupDeviceIdentity("nothing", product, serial);
  EXPECT_EQ(DeviceRegistry::RebuildCount(), start + 3);

  // A dropped cache is rebuilt by the next lookup, whatever the time.
  DeviceRegistry::DiskListChanged();
  DeviceRegistry::LookupDeviceIdentity("sda", product, serial);
  EXPECT_EQ(DeviceRegistry::RebuildCount(), start + 4);
  DeviceRegistry::LookupDeviceIdentity("", product, serial);
  EXPECT_EQ(DeviceRegistry::RebuildCount(), start + 4);

  // A device picks its identity up when it opens.
  testimages::WritePattern(mDev / "sdb", 4096);
  DeviceCatalog catalog(mSys, mDev);
  DeviceCatalog::Disk disk;
  for (const auto& d : catalog.WholeDisks())
    if (d.name == "sdb") disk = d;
  LocalDevice dev(disk);
  ASSERT_TRUE(dev.Open());
  EXPECT_EQ(dev.DeviceProductName(), "Stick One");
  EXPECT_EQ(dev.DeviceSerialNumber(), "0042");
  EXPECT_TRUE(dev.Refresh());
}

TEST_F(FakeMachine, EnumerationKeepsObjectsAndOrder) {
  for (const char* name : {"sda", "sdb", "sdc", "nvme0n1"}) addSysEntry(name);
  testimages::WritePattern(mDev / "sda", 4096);
  testimages::WriteSparse(mDev / "sdb", int64_t{5} << 30, 0, 512);
  testimages::WriteBytes(mDev / "nvme0n1", "");  // no blocks: not listed
  // sdc has no device node: not listed
  DeviceCatalog catalog(mSys, mDev);
  LocalDisks host(catalog);

  auto image = std::make_shared<LocalFile>(testimages::WritePattern(mDir / "attached.img", 2048), false, 512);
  ASSERT_TRUE(host.AddFile(image));
  auto again = std::make_shared<LocalFile>(mDir / "attached.img", false, 512);
  EXPECT_FALSE(host.AddFile(again));
  MemoryBlock probe(512);
  EXPECT_FALSE(again->ReadData(0, 512, &probe, 0, false));  // never opened
  EXPECT_FALSE(host.AddFile(std::make_shared<LocalFile>(mDir / "missing.img", false, 512)));

  std::vector<DiskAccessorRef> first, second;
  host.FindDisks(first);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]->LocalName(), (mDev / "sda").string());
  EXPECT_EQ(first[1]->LocalName(), (mDev / "sdb").string());
  EXPECT_EQ(first[2], image);
  host.FindDisks(second);
  EXPECT_EQ(first, second);  // the same objects

  // A disk that stops opening leaves the list; when it comes back it is a new object.
  std::filesystem::rename(mDev / "sdb", mDir / "sdb.away");
  host.FindDisks(second);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1], image);
  std::filesystem::rename(mDir / "sdb.away", mDev / "sdb");
  host.FindDisks(second);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1]->LocalName(), first[1]->LocalName());
  EXPECT_NE(second[1], first[1]);

  host.Remove(second[0]);
  std::vector<DiskAccessorRef> third;
  host.FindDisks(third);
  EXPECT_EQ(third.size(), 3u);  // the disk is still there, so it is found again
  host.Remove(image);
  host.FindDisks(third);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third.back()->LocalName(), (mDev / "sdb").string());

  // No disks at all: only the attached sources.
  std::filesystem::remove_all(mSys);
  ASSERT_TRUE(host.AddFile(image));
  host.FindDisks(third);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0], image);
}

TEST_F(FakeMachine, EjectRunsTheCommandWithAnArgumentVector) {
  testimages::WritePattern(mDev / "sdx", 4096);
  LocalDevice dev((mDev / "sdx").string());
  struct Case {
    std::vector<std::string> command;
    bool ejected;
  };
  for (const Case& k : {Case{{"echo", "Media", "{device}", "not present"}, true},
                        Case{{"sh", "-c", "echo \"$1 ejected\"; exit 1", "sh", "{device}"}, true},
                        Case{{"false"}, false},
                        Case{{"/nonexistent/ordanix-eject"}, false}}) {
    ASSERT_TRUE(dev.Open());
    LocalDevice::SetEjectCommand(k.command);
    EXPECT_EQ(dev.Eject(), k.ejected) << k.command[0];
    MemoryBlock buf(512);
    EXPECT_FALSE(dev.ReadData(0, 512, &buf, 0, false));  // closed whatever the answer
  }
  // Also when the idle close came first: an ejected disk does not re-open by
  // itself. (Each wait ends on a timer of twice the idle time: the idle
  // timer, due before it, has fired by then.)
  ASSERT_TRUE(dev.Open());
  ASSERT_TRUE(testkit::ServeUntilATimerOf(2 * LocalDiskBase::kIdleCloseMs));
  LocalDevice::SetEjectCommand({"true"});
  EXPECT_TRUE(dev.Eject());
  ASSERT_TRUE(testkit::ServeUntilATimerOf(2 * LocalDiskBase::kIdleCloseMs));
  MemoryBlock buf(512);
  EXPECT_FALSE(dev.ReadData(0, 512, &buf, 0, false));
  LocalDevice::SetEjectCommand({"udisksctl", "power-off", "--block-device", "{device}", "--no-user-interaction"});
}

TEST(RealMachine, FindDisksListsWhatOpens) {
  LocalDisks host;
  std::vector<DiskAccessorRef> disks;
  ASSERT_NO_THROW(host.FindDisks(disks));
  for (const auto& disk : disks) {
    EXPECT_GT(disk->PhysBlockSize(), 0) << disk->LocalName();
    EXPECT_GT(disk->PhysBlockCount(), 0) << disk->LocalName();
    EXPECT_EQ(disk->LocalName().rfind("/dev/", 0), 0u);
  }
  std::vector<DiskAccessorRef> again;
  host.FindDisks(again);
  EXPECT_EQ(disks.size(), again.size());
}

}  // namespace
