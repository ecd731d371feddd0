/*
 * Exercises the disk helpers against inputs each test builds in a temporary folder. The inputs are
 * pattern files, handwritten mountinfo tables and a small fake sysfs tree. BlockDeviceIo is run on
 * regular files and on things that are not disks, DeviceCatalog on name ordering and finding the
 * whole disk, MountLookup on parsing and matching mount lines, MediumIdentity across writes,
 * renames and loop-device image swaps, and CommandRunner on argument passing and timeouts. Only
 * one mount lookup reads the machine's real table, and the loop-device test is skipped when no
 * loop device can be attached.
 */
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>

#include <chrono>

#include "devices/tests/TestImages.h"
#include "platform/disks/BlockDeviceIo.h"
#include "platform/disks/CommandRunner.h"
#include "platform/disks/DeviceCatalog.h"
#include "platform/disks/MediumIdentity.h"
#include "platform/disks/MountLookup.h"
#include "platform/disks/tests/LoopDevice.h"

namespace {

TEST(BlockDeviceIo, RegularFilesAndThingsThatAreNotDisks) {
  testimages::TempDir dir;
  BlockDeviceIo io;
  // The file's 3000 bytes follow PatternByte; a regular file opens but is not a block device, and
  // its logical block size still reads as 512.
  ASSERT_TRUE(io.Open(testimages::WritePattern(dir / "f.img", 3000).string()));
  EXPECT_FALSE(io.IsBlockDevice());
  EXPECT_EQ(io.ByteSize(), 3000);
  EXPECT_EQ(io.LogicalBlockSize(), 512);
  std::vector<uint8_t> bytes(1000, 0xAA);
  // Asking for 1000 bytes at offset 2500 of a 3000-byte file gives 500, and bytes past what was
  // read keep their 0xAA fill, as bytes[500] shows.
  EXPECT_EQ(io.ReadAt(2500, bytes.data(), 1000), 500);  // short only at the end
  EXPECT_EQ(bytes[0], testimages::PatternByte(2500));
  EXPECT_EQ(bytes[500], 0xAA);
  // A negative offset gives -1 instead of a read; once closed, every read gives -1 too.
  EXPECT_EQ(io.ReadAt(-1, bytes.data(), 10), -1);
  io.Close();
  EXPECT_EQ(io.ReadAt(0, bytes.data(), 10), -1);

  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A folder, a FIFO and a missing path all fail to open, and each failure leaves an error text
  // and the object closed.
  for (const char* name : {"folder", "fifo", "missing"}) {
    EXPECT_FALSE(io.Open((dir / name).string())) << name;
    EXPECT_FALSE(io.ErrorText().empty());
    EXPECT_FALSE(io.IsOpen());
  }
}

TEST(DeviceCatalog, NaturalOrder) {
  struct Case {
    const char *a, *b;
    bool less;
  };
  // Digit runs compare by value, so loop2 precedes loop10 and nvme0n2 precedes nvme0n10. A shorter
  // prefix sorts first (sd before sda), a name is not less than itself, and loop02 against loop3
  // compares 2 with 3, ignoring the leading zero.
  for (const Case& k : {Case{"loop2", "loop10", true}, Case{"loop10", "loop2", false}, Case{"sda", "sdb", true},
                        Case{"nvme0n1", "nvme1n1", true}, Case{"nvme0n2", "nvme0n10", true}, Case{"sd", "sda", true},
                        Case{"sda", "sda", false}, Case{"loop02", "loop3", true}})
    EXPECT_EQ(DeviceCatalog::NaturalLess(k.a, k.b), k.less) << k.a << " < " << k.b;
}

TEST(MountLookup, LongestMountPointWins) {
  testimages::TempDir dir;
  // The table nests mounts, escapes a blank in a mount point as \040, holds a line that is not a
  // mount, and mounts two sources at /data.
  auto table = testimages::WriteBytes(dir / "mountinfo",
                                      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                      "30 22 8:17 / /media/usb\\040stick rw - vfat /dev/sdb1 rw\n"
                                      "31 22 0:5 / /media rw - tmpfs tmpfs rw\n"
                                      "32 30 8:18 / /media/usb\\040stick/inner rw master:3 - ext4 /dev/sdb2 rw\n"
                                      "garbage line\n"
                                      "33 22 8:33 / /data rw - xfs /dev/sdc1 rw\n"
                                      "34 22 8:34 / /data rw - xfs /dev/sdc2 rw\n");
  struct Case {
    const char* path;
    const char* device;
  };
  // The longest mount point that covers the path in whole components wins. "/media/usb stickx"
  // only matches /media (tmpfs), because "usb stick" is not a full component of it. Of the two
  // mounts at /data, the later line (sdc2) wins.
  for (const Case& k : {Case{"/home/user/file", "/dev/sda1"}, Case{"/media/usb stick", "/dev/sdb1"},
                        Case{"/media/usb stick/a/b", "/dev/sdb1"}, Case{"/media/usb stick/inner/x", "/dev/sdb2"},
                        Case{"/media/usb", "tmpfs"}, Case{"/media/usb stickx", "tmpfs"}, Case{"/data/x", "/dev/sdc2"}})
    EXPECT_EQ(MountLookup::DeviceOfPath(k.path, table), k.device) << k.path;
  // A table that does not exist gives an empty device.
  EXPECT_EQ(MountLookup::DeviceOfPath("/x", dir / "none"), "");
  // Mount points come back with their escapes decoded, and only the exact source counts, so sdb2
  // mounted inside is not listed.
  EXPECT_EQ(MountLookup::MountPointsOfDevice("/dev/sdb1", table), (std::vector<std::string>{"/media/usb stick"}));
  // This reads the running system's table and only checks that the root resolves to something.
  EXPECT_NE(MountLookup::DeviceOfPath("/"), "");  // this machine's own table

  // Partitions are the disk name plus digits (sdb1, sdb12), or plus "p" and digits when the disk
  // name ends in a digit (nvme0n1p2). sdbc1 and nvme0n10 share a prefix but are other disks, and
  // sdb1, mounted twice, must be listed once.
  auto parts = testimages::WriteBytes(dir / "parts",
                                      "1 0 8:1 / /a rw - ext4 /dev/sdb1 rw\n"
                                      "2 0 8:1 / /b rw - ext4 /dev/sdb1 rw\n"
                                      "3 0 8:2 / /c rw - ext4 /dev/sdb12 rw\n"
                                      "4 0 8:3 / /d rw - ext4 /dev/sdbc1 rw\n"
                                      "5 0 9:1 / /e rw - ext4 /dev/nvme0n1p2 rw\n"
                                      "6 0 9:2 / /f rw - ext4 /dev/nvme0n10 rw\n");
  EXPECT_EQ(MountLookup::MountedPartsOfDisk("/dev/sdb", parts), (std::vector<std::string>{"/dev/sdb1", "/dev/sdb12"}));
  EXPECT_EQ(MountLookup::MountedPartsOfDisk("/dev/nvme0n1", parts), (std::vector<std::string>{"/dev/nvme0n1p2"}));
}

// What a file system writes to is read from its line: the device number,
// type and source, and an option's value with the escapes mountinfo writes
// (a comma, a blank, a backslash inside a folder's name).
TEST(MountLookup, EveryLineWithItsDeviceTypeSourceAndOptions) {
  testimages::TempDir dir;
  // A line holds id, parent, major:minor, root and mount point, then optional tags up to "-", then
  // type, source and super options. The short line is dropped, leaving three mounts.
  auto table = testimages::WriteBytes(
      dir / "mountinfo",
      "46 27 0:40 / /mnt/b\\040b rw,relatime - btrfs /dev/loop0 rw,subvolid=5,subvol=/\n"
      "48 27 0:41 / /mnt/ovl rw - overlay overlay rw,lowerdir=/lo:/lo2,upperdir=/up\\054a\\040b\\134c,workdir=/wk\n"
      "49 27 259:3 / /home rw shared:7 master:2 - ext4 /dev/nvme0n1p3 rw\n"
      "short line\n");
  const auto mounts = MountLookup::Mounts(table);
  ASSERT_EQ(mounts.size(), 3u);
  // Devices are compared as makedev(major, minor) of the "259:3" field. Any number of optional
  // tags (shared:7 master:2) before the dash must be skipped.
  const struct {
    int id;
    uint64_t device;
    const char *mountPoint, *fsType, *source;
  } expected[] = {{46, makedev(0, 40), "/mnt/b b", "btrfs", "/dev/loop0"},
                  {48, makedev(0, 41), "/mnt/ovl", "overlay", "overlay"},
                  {49, makedev(259, 3), "/home", "ext4", "/dev/nvme0n1p3"}};
  for (size_t i = 0; i < mounts.size(); ++i) {
    SCOPED_TRACE(expected[i].mountPoint);
    EXPECT_EQ(mounts[i].id, expected[i].id);
    EXPECT_EQ(mounts[i].device, expected[i].device);
    EXPECT_EQ(mounts[i].mountPoint, expected[i].mountPoint);
    EXPECT_EQ(mounts[i].fsType, expected[i].fsType);
    EXPECT_EQ(mounts[i].source, expected[i].source);
  }
  // In upperdir, \054, \040 and \134 decode to a comma, a blank and a backslash, and the escaped
  // comma must not split the option list.
  const std::string& options = mounts[1].superOptions;
  EXPECT_EQ(MountLookup::OptionValue(options, "upperdir"), "/up,a b\\c");
  EXPECT_EQ(MountLookup::OptionValue(options, "lowerdir"), "/lo:/lo2");
  EXPECT_EQ(MountLookup::OptionValue(options, "workdir"), "/wk");
  EXPECT_EQ(MountLookup::OptionValue(options, "rw"), "");  // a flag has no value
  // A key matches only as a whole name, so "upper" does not find "upperdir".
  EXPECT_EQ(MountLookup::OptionValue(options, "upper"), "");
  // A table that does not exist gives no mounts.
  EXPECT_TRUE(MountLookup::Mounts(dir / "none").empty());
}

TEST(MountLookup, MountPointsAndTheWholeDiskOfTheirSource) {
  testimages::TempDir dir;
  auto table = testimages::WriteBytes(dir / "mountinfo",
                                      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                      "30 22 8:17 / /media/usb\\040stick rw - vfat /dev/sdb1 rw\n"
                                      "31 22 8:18 / /media/usb\\040stick rw - vfat /dev/sdb2 rw\n");
  // A trailing slash is ignored, and of two mounts at one point the later line (sdb2) is the one
  // seen.
  EXPECT_EQ(MountLookup::SourceOfMountPoint("/media/usb stick/", table), "/dev/sdb2");  // the later mount covers
  // A path below a mount point is not itself a mount point, so it gives "".
  EXPECT_EQ(MountLookup::SourceOfMountPoint("/media/usb stick/inner", table), "");
  EXPECT_EQ(MountLookup::SourceOfMountPoint("/", table), "/dev/sda1");

  // The kernel's class folder links each device to its folder; a
  // partition's folder lies inside its disk's and holds "partition".
  namespace fs = std::filesystem;
  const fs::path sys = dir / "sys";
  // Builds sys/devices/<folder> and a relative link in sys/class/block named after the folder's
  // last component.
  auto addDevice = [&](const std::string& folder) {
    fs::create_directories(sys / "devices" / folder);
    fs::create_directories(sys / "class/block");
    const std::string name = fs::path(folder).filename().string();
    fs::create_directory_symlink(fs::path("../../devices") / folder, sys / "class/block" / name);
  };
  addDevice("sdb");
  addDevice("sdb/sdb2");
  addDevice("nvme0n1");
  addDevice("nvme0n1/nvme0n1p3");
  // The '!' in the sysfs name matches a '/' in the /dev path, so /dev/cciss/c0d0p1 is found under
  // cciss!c0d0p1.
  addDevice("cciss!c0d0");
  addDevice("cciss!c0d0/cciss!c0d0p1");
  for (const char* part : {"sdb/sdb2", "nvme0n1/nvme0n1p3", "cciss!c0d0/cciss!c0d0p1"})
    testimages::WriteBytes(sys / "devices" / part / "partition", "1\n");
  struct Case {
    const char *device, *disk;
  };
  // A partition maps to its parent's node and a whole disk maps to itself. An unknown device, a
  // path outside /dev and a source that is not a device give "".
  for (const Case& k : {Case{"/dev/sdb2", "/dev/sdb"}, Case{"/dev/sdb", "/dev/sdb"},
                        Case{"/dev/nvme0n1p3", "/dev/nvme0n1"}, Case{"/dev/cciss/c0d0p1", "/dev/cciss/c0d0"},
                        Case{"/dev/sdz9", ""}, Case{"/tmp/x", ""}, Case{"tmpfs", ""}})
    EXPECT_EQ(DeviceCatalog::WholeDiskOf(k.device, sys / "class/block"), k.disk) << k.device;
}

// A file keeps its medium while it is written or grows; another file put
// at its path, or none, is another medium.
TEST(MediumIdentity, FilesWrittenGrownReplacedAndGone) {
  testimages::TempDir dir;
  const std::string path = testimages::WritePattern(dir / "a.img", 4096).string();
  const MediumIdentity first = MediumIdentity::Of(path);
  ASSERT_TRUE(first.known);
  EXPECT_FALSE(first.blockDevice);
  EXPECT_EQ(first.size, 4096);
  // Two reads of an unchanged file compare equal.
  EXPECT_EQ(MediumIdentity::Of(path), first);

  struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  // Only the timestamps move. The identities then differ as wholes, but IsSameMediumAs still
  // holds, so it must not compare times.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);  // written: only the time differs
  MediumIdentity touched = MediumIdentity::Of(path);
  EXPECT_NE(touched, first);
  EXPECT_TRUE(touched.IsSameMediumAs(first));

  // The same file rewritten at 8192 bytes stays the same medium; a change of size alone does not
  // make a new one.
  testimages::WritePattern(path, 8192);  // grown in place
  MediumIdentity grown = MediumIdentity::Of(path);
  EXPECT_EQ(grown.size, 8192);
  EXPECT_TRUE(grown.IsSameMediumAs(first));

  testimages::WritePattern(dir / "b.img", 4096);
  // rename puts a different file at the same path, so the path matches but the medium does not.
  std::filesystem::rename(dir / "b.img", path);  // another file at the path
  MediumIdentity replaced = MediumIdentity::Of(path);
  EXPECT_TRUE(replaced.known);
  EXPECT_FALSE(replaced.IsSameMediumAs(first));

  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A folder, a FIFO or a missing path is unknown, and an unknown identity is not the same medium
  // even as itself.
  for (const char* name : {"folder", "fifo", "missing"}) {
    MediumIdentity none = MediumIdentity::Of((dir / name).string());
    EXPECT_FALSE(none.known) << name;
    EXPECT_FALSE(none.IsSameMediumAs(none)) << name;
  }
}

// A loop device keeps its node and size when it is given another image; the
// kernel's disk sequence number tells the two media apart.
TEST(MediumIdentity, ALoopDeviceGivenAnotherImage) {
  testimages::TempDir dir;
  // Both images are 1 << 20 = 1048576 bytes, so after the swap size cannot tell them apart.
  const auto first = testimages::WritePattern(dir / "first.img", 1 << 20);
  const auto second = testimages::WritePattern(dir / "second.img", 1 << 20);
  testloop::LoopDevice loop(first);
  // Attaching can fail on machines without loop devices or the rights to use them; the test is
  // then skipped with the reason instead of failing.
  if (!loop.Attached()) GTEST_SKIP() << loop.WhyNot();
  const MediumIdentity before = MediumIdentity::Of(loop.Path());
  ASSERT_TRUE(before.known);
  EXPECT_TRUE(before.blockDevice);
  EXPECT_EQ(before.size, 1 << 20);
  EXPECT_GT(before.diskSeq, 0u);
  EXPECT_EQ(MediumIdentity::Of(loop.Path()), before);

  ASSERT_EQ(loop.ChangeImage(second), "");
  const MediumIdentity after = MediumIdentity::Of(loop.Path());
  EXPECT_EQ(after.device, before.device);
  EXPECT_EQ(after.size, before.size);
  // Node and size stay the same while diskSeq changes, and IsSameMediumAs must follow diskSeq.
  EXPECT_NE(after.diskSeq, before.diskSeq);
  EXPECT_FALSE(after.IsSameMediumAs(before));
}

TEST(CommandRunner, ArgumentsReachTheProgramUnchanged) {
  // Commands that end at once get a limit no busy machine reaches.
  auto r = CommandRunner::Run({"echo", "a  b; echo $HOME", "`x`"}, 120000, false);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "a  b; echo $HOME `x`\n");

  // With the last argument true, stderr is merged into the output, and exit status 3 comes back as
  // given.
  auto both = CommandRunner::Run({"sh", "-c", "echo out; echo err >&2; exit 3"}, 120000, true);
  EXPECT_EQ(both.exitCode, 3);
  EXPECT_NE(both.output.find("out"), std::string::npos);
  EXPECT_NE(both.output.find("err"), std::string::npos);

  // A program that cannot be run and an empty argument list both report not started.
  EXPECT_FALSE(CommandRunner::Run({"/nonexistent/program"}, 120000, false).started);
  EXPECT_FALSE(CommandRunner::Run({}, 120000, false).started);

  // Children that would run for ten minutes: the timeout ends the wait long
  // before, however busy the machine.
  auto begun = std::chrono::steady_clock::now();
  // sleep 600 would run for ten minutes; the small limit must end the wait and set timedOut.
  auto slow = CommandRunner::Run({"sleep", "600"}, 200, false);
  EXPECT_TRUE(slow.timedOut);

  // A child that closes its output and keeps running is still bound by the timeout.
  auto silent = CommandRunner::Run({"sh", "-c", "exec >/dev/null 2>&1; exec sleep 600"}, 200, false);
  EXPECT_TRUE(silent.timedOut);
  EXPECT_EQ(silent.exitCode, -1);
  // Both timed-out runs together must end far below the ten minutes either sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::minutes(5));
}

}  // namespace
