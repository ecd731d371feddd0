// An opened container reads the file it opened, and the catalogue refuses to
// write over it, whatever its path names later: another image renamed onto
// it, the image renamed away, a loop device in between. Neither the
// catalogue nor a copy goes into a file system stored in the source.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <optional>
#include <set>

#include "apfs/CopiedItem.h"
#include "apfs/DumpedDB.h"
#include "apfs/tests/CopyTestSupport.h"
#include "platform/disks/SourceIdentity.h"
#include "platform/disks/tests/LoopDevice.h"
#include "testkit/OrdinaryUser.h"

using namespace copytest;

namespace {

constexpr uint64_t kGptOffset = 20480;  // the container in both GPT fixtures

// The tool's exit code, -1 when it did not run; out gets its standard output.
int RunTool(const QString& program, const QStringList& args, std::string* out = nullptr) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit) return -1;
  if (out) *out = p.readAllStandardOutput().trimmed().toStdString();
  return p.exitCode();
}

fs::path Compress(const fs::path& plain, const fs::path& out) {
  EXPECT_EQ(RunTool(QString(ORDANIX_TEST_BUILD_DIR) + "/bin/ordimg-build",
                {QString::fromStdString(plain.string()), QString::fromStdString(out.string())}),
            0);
  return out;
}

// A file's bytes by their hash: images are read whole many times here.
std::string FileHash(const fs::path& p) {
  QFile f(QString::fromStdString(p.string()));
  if (!f.open(QIODevice::ReadOnly)) return "unreadable";
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&f);
  return hash.result().toHex().toStdString();
}

std::set<std::string> RootNames(const Corvane::APFSVolumeRef& vol, int reader) {
  std::set<std::string> names;
  auto dir = vol->ReadDir(2, reader);
  if (!dir->Valid()) return {"(not a folder)"};
  for (int32_t i = 0; i < dir->Count(); ++i) names.insert(dir->Entry(i)->name);
  return names;
}

// A block device in a sysfs of our own under sys: its folder (a partition's
// inside its disk's, with its start and size in 512-byte units where given)
// and its entry by number.
void FakeBlockDevice(const fs::path& sys, const fs::path& folder, const std::string& number, bool partition,
                     std::optional<std::pair<uint64_t, uint64_t>> startAndSize = std::nullopt) {
  fs::create_directories(sys / folder);
  WriteFile(sys / folder / "dev", number + "\n");
  if (partition) WriteFile(sys / folder / "partition", "1\n");
  if (startAndSize) {
    WriteFile(sys / folder / "start", std::to_string(startAndSize->first) + "\n");
    WriteFile(sys / folder / "size", std::to_string(startAndSize->second) + "\n");
  }
  fs::create_directories(sys / "dev" / "block");
  fs::create_directory_symlink(fs::path("../..") / folder, sys / "dev" / "block" / number);
}

class SourceIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(FixtureDir() / "gpt-features.img")) GTEST_SKIP() << "APFS fixtures not found";
    dir = FreshDir(std::string("source-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
  // A writable copy of a fixture.
  fs::path CopyOf(const char* fixture, const fs::path& to) {
    fs::copy_file(FixtureDir() / fixture, to);
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
    return to;
  }
  fs::path dir;
};

}  // namespace

// Another image renamed onto the open one's path: the disk's own handle and
// every reader handle still read the image that was opened, plain or
// compressed, and the catalogue refuses the open image under its new name.
TEST_F(SourceIdentityTest, EveryHandleReadsTheImageOpenedNotWhatItsPathNamesNow) {
  const std::set<std::string> opened = {"bigattr.txt", "compressed.txt", "dir1",
                                        "empty.txt",  "hardlink-to-hello", "hello.txt",   "link-to-hello",
                                        "random.bin", "rsrc.txt",       "script.sh",      "ünïcødé"};
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    const fs::path path = dir / (compressed ? "disk.oimg" : "disk.img");
    const fs::path other = dir / (compressed ? "other.oimg" : "other.img");
    const fs::path moved = dir / (compressed ? "moved.oimg" : "moved.img");
    if (compressed) {
      Compress(FixtureDir() / "gpt-features.img", path);
      Compress(FixtureDir() / "gpt-case-sensitive.img", other);
    } else {
      CopyOf("gpt-features.img", path);
      CopyOf("gpt-case-sensitive.img", other);
    }
    std::string err;
    auto disk = Corvane::APFSDisk::Open(path.string(), kGptOffset, err);
    ASSERT_TRUE(disk) << err;
    const std::string bytes = FileHash(path);
    fs::rename(path, moved);
    fs::rename(other, path);  // as an image writer puts its new file in place
    // Unreadable by name now too: a reader opened from here on reads through
    // the disk's own descriptor (where the user is no superuser).
    fs::permissions(moved, fs::perms::none);

    auto vol = disk->Volumes.at(0);
    EXPECT_EQ(vol->name, "ACCEPT");
    for (int reader = 0; reader <= Corvane::APFSDisk::kJobReader; ++reader) {
      SCOPED_TRACE(reader);
      EXPECT_EQ(RootNames(vol, reader), opened);
      Corvane::APFSiNode::Values hello;
      ASSERT_TRUE(Corvane::APFSiNode::ReadValues(vol, 16, reader, hello));
      EXPECT_EQ(hello.LogicalSize, 16u);  // hello.txt; the other image's inode 16 has 7 bytes
      EXPECT_EQ(vol->ReadDir(1, reader)->Message(), "");
    }

    fs::permissions(moved, fs::perms::owner_read | fs::perms::owner_write);
    DumpedDB writer;
    EXPECT_FALSE(writer.WriteCatalogue(disk, moved, nullptr));
    EXPECT_EQ(writer.ErrorMsg, "Can't write the catalogue over the disk image that is open in this window.");
    EXPECT_EQ(FileHash(moved), bytes);
    // The file now at the old path is not the source.
    EXPECT_EQ(DumpedDB::OutputRefusal(path, disk->Identity()), "");
    disk.reset();
    EXPECT_EQ(FileHash(moved), bytes);
  }
}

// Which part of a source a file is, from the identity taken of the source's
// descriptor: the file itself, the file behind a loop device, a node of the
// same disk (the whole disk or a partition, known through sysfs).
TEST_F(SourceIdentityTest, PartsOfASourceAreKnownByDeviceAndInode) {
  // A sysfs of our own: loop9 with one partition, sdz without.
  const fs::path sys = dir / "sys";
  FakeBlockDevice(sys, "devices/virtual/block/loop9", "7:9", false);
  FakeBlockDevice(sys, "devices/virtual/block/loop9/loop9p1", "259:7", true);
  FakeBlockDevice(sys, "devices/pci/block/sdz", "8:240", false);
  const fs::path byNumber = sys / "dev" / "block";
  EXPECT_EQ(WholeDiskOf(makedev(259, 7), byNumber), makedev(7, 9));
  EXPECT_EQ(WholeDiskOf(makedev(7, 9), byNumber), makedev(7, 9));
  EXPECT_EQ(WholeDiskOf(makedev(8, 240), byNumber), makedev(8, 240));
  EXPECT_EQ(WholeDiskOf(makedev(8, 1), byNumber), 0u);

  SourceIdentity partition;  // /dev/loop9p1, the loop device reading file 3:77
  partition.known = true;
  partition.blockDevice = true;
  partition.file = {5, 1000};
  partition.disk = makedev(7, 9);
  partition.behind = {{3, 77}};
  SourceIdentity image;  // a plain image file
  image.known = true;
  image.file = {3, 77};
  auto file = [](uint64_t dev, uint64_t ino) {
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_dev = dev;
    st.st_ino = ino;
    return st;
  };
  auto node = [](uint64_t ino, dev_t rdev) {
    struct stat st {};
    st.st_mode = S_IFBLK | 0600;
    st.st_dev = 5;
    st.st_ino = ino;
    st.st_rdev = rdev;
    return st;
  };
  using Part = SourceIdentity::Part;
  const struct {
    const char* what;
    const SourceIdentity& source;
    struct stat st;
    Part part;
  } cases[] = {
      {"the node held open", partition, node(1000, makedev(259, 7)), Part::Source},
      {"the file behind the loop device", partition, file(3, 77), Part::FileBehind},
      {"another node of the partition", partition, node(2000, makedev(259, 7)), Part::SameDisk},
      {"the whole disk", partition, node(2001, makedev(7, 9)), Part::SameDisk},
      {"another disk", partition, node(2002, makedev(8, 240)), Part::None},
      {"another file", partition, file(3, 78), Part::None},
      {"the image itself", image, file(3, 77), Part::Source},
      {"a file on another file system", image, file(4, 77), Part::None},
      {"a block device, for an image", image, node(1000, makedev(7, 9)), Part::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.source.PartOf(c.st, byNumber), c.part);
  }
  EXPECT_EQ(SourceIdentity().PartOf(file(3, 77), byNumber), Part::None);  // nothing open
}

// Which part of a source stores the file system of a folder, from the
// folder's device number alone, as sysfs tells it to any user: a partition
// of the source disk, a loop device reading the source image or the file
// behind the source (or a partition of one), a mapping stacked on those, a
// loop device reading a file stored on the source disk.
TEST_F(SourceIdentityTest, FileSystemsStoredInASourceAreFoundThroughSysfs) {
  const fs::path sys = dir / "sys", image = dir / "backing.img", behind = dir / "behind.img";
  WriteFile(image, "image");
  WriteFile(behind, "behind");
  // A loop device showing file from byte offset on, sizelimit bytes of it
  // (0: to its end).
  auto loop = [&](const std::string& name, const std::string& number, const std::string& file, uint64_t offset = 0,
                  uint64_t sizelimit = 0) {
    const fs::path folder = fs::path("devices/virtual/block") / name;
    FakeBlockDevice(sys, folder, number, false);
    fs::create_directories(sys / folder / "loop");
    WriteFile(sys / folder / "loop" / "backing_file", file + "\n");
    WriteFile(sys / folder / "loop" / "offset", std::to_string(offset) + "\n");
    WriteFile(sys / folder / "loop" / "sizelimit", std::to_string(sizelimit) + "\n");
    return folder;
  };
  constexpr uint64_t MiB = 1 << 20;
  const fs::path loop9 = loop("loop9", "7:9", image.string());
  FakeBlockDevice(sys, loop9 / "loop9p1", "259:7", true);
  loop("loop8", "7:8", image.string() + " (deleted)");  // the name's file is another now
  // behind.img holds a partitioned disk: 1 MiB from 1 MiB on, 2 MiB from 2 MiB on.
  const fs::path loop6 = loop("loop6", "7:6", behind.string());
  FakeBlockDevice(sys, loop6 / "loop6p1", "259:10", true, std::pair{2048, 2048});
  FakeBlockDevice(sys, loop6 / "loop6p2", "259:11", true, std::pair{4096, 4096});
  loop("loop7", "7:7", behind.string());
  loop("loop5", "7:5", behind.string(), 2 * MiB);                  // partition 2's bytes only
  loop("loop4", "7:4", behind.string(), MiB + MiB / 2, MiB / 4);  // inside partition 1
  loop("loop3", "7:3", image.string(), 4 * MiB);                   // past the container below
  const fs::path loop2 = loop("loop2", "7:2", image.string(), MiB);
  FakeBlockDevice(sys, loop2 / "loop2p1", "259:12", true, std::pair{4096, 2048});  // 3 MiB into the image
  // A mapping over loop9p1, as the device mapper lists what lies under it.
  FakeBlockDevice(sys, "devices/virtual/block/dm-0", "253:0", false);
  fs::create_directories(sys / "devices/virtual/block/dm-0/slaves");
  fs::create_directory_symlink("../../loop9/loop9p1", sys / "devices/virtual/block/dm-0/slaves/loop9p1");
  // The disk that holds this test's own folder, under a name of our own.
  struct stat here {};
  ASSERT_EQ(::stat(dir.c_str(), &here), 0);
  FakeBlockDevice(sys, "devices/pci/block/sdy", std::to_string(major(here.st_dev)) + ":" +
                  std::to_string(minor(here.st_dev)), false);
  const fs::path byNumber = sys / "dev" / "block";

  auto idOf = [](const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return SourceIdentity::FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  };
  SourceIdentity plain;  // the image file opened
  plain.known = true;
  plain.file = idOf(image);
  SourceIdentity partition;  // /dev/loop6p1, reading behind.img
  partition.known = true;
  partition.blockDevice = true;
  partition.file = {5, 1000};
  partition.disk = makedev(7, 6);
  partition.behind = {idOf(behind)};
  SourceIdentity hostDisk;  // sdy, which stores behind.img
  hostDisk.known = true;
  hostDisk.blockDevice = true;
  hostDisk.file = {5, 1001};
  hostDisk.disk = here.st_dev;
  // The same, as opened: what is read is the container, which fills
  // partition 1 (plain: 1 MiB from 1 MiB on); the file behind shows it there.
  SourceIdentity container = plain;
  container.reads = {{0, plain.file, {MiB, 2 * MiB}}};
  SourceIdentity partitionRead = partition;
  partitionRead.reads = {{makedev(7, 6), {}, {MiB, 2 * MiB}}, {0, idOf(behind), {MiB, 2 * MiB}}};

  using Part = SourceIdentity::Part;
  const struct {
    const char* what;
    const SourceIdentity& source;
    dev_t fileSystem;
    Part part;
  } cases[] = {
      {"a loop device of the image", plain, makedev(7, 9), Part::Source},
      {"a partition of that", plain, makedev(259, 7), Part::Source},
      {"a mapping over the partition", plain, makedev(253, 0), Part::Source},
      {"a loop device of a deleted file", plain, makedev(7, 8), Part::None},
      {"a loop device of another file", plain, makedev(7, 6), Part::None},
      {"no device sysfs lists", plain, makedev(0, 45), Part::None},
      {"the source's disk", partition, makedev(7, 6), Part::SameDisk},
      {"another partition, where what is read is not known", partition, makedev(259, 11), Part::SameDisk},
      {"another loop device of the file behind", partition, makedev(7, 7), Part::FileBehind},
      {"another disk", partition, makedev(7, 9), Part::None},
      {"a loop device of a file on the source", hostDisk, makedev(7, 7), Part::SameDisk},
      // What is read is a stretch: what lies beside it may be written.
      {"the container's disk", partitionRead, makedev(7, 6), Part::SameDisk},
      {"the container's partition", partitionRead, makedev(259, 10), Part::SameDisk},
      {"another partition of the container's disk", partitionRead, makedev(259, 11), Part::None},
      {"a loop device of the file behind, all of it", partitionRead, makedev(7, 7), Part::FileBehind},
      {"a loop device of the file behind, partition 2's bytes", partitionRead, makedev(7, 5), Part::None},
      {"a loop device of the file behind, inside the container", partitionRead, makedev(7, 4), Part::FileBehind},
      {"a loop device of the image", container, makedev(7, 9), Part::Source},
      {"a mapping over a partition of that", container, makedev(253, 0), Part::Source},
      {"a loop device of the image past the container", container, makedev(7, 3), Part::None},
      {"a partition of a loop device of the image, past the container", container, makedev(259, 12), Part::None},
      {"the loop device of that partition, over the container", container, makedev(7, 2), Part::Source},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.source.PartStoring(c.fileSystem, byNumber), c.part);
  }
  EXPECT_EQ(SourceIdentity().PartStoring(makedev(7, 9), byNumber), Part::None);  // nothing open

  // File systems with no block device of their own, as a mount table of our
  // own shows them: an overlay writing into a folder on sdy; and (root
  // only, for the node its source names) a btrfs whose line names loop7, of
  // the file behind, while its other device, loop9, reads the image.
  const fs::path table = dir / "mountinfo";
  fs::create_directory(dir / "upper");
  std::string lines = "900061 1 0:61 / /ovl rw - overlay overlay rw,lowerdir=/x,upperdir=" + (dir / "upper").string() +
                      ",workdir=/w\n";
  const bool nodes = ::geteuid() == 0;
  if (nodes) {
    ASSERT_EQ(::mknod((dir / "loop7").c_str(), S_IFBLK | 0600, makedev(7, 7)), 0);
    lines += "900062 1 0:62 / /b rw - btrfs " + (dir / "loop7").string() + " rw\n";
    fs::create_directories(sys / "fs/btrfs/0c1f/devices");
    for (const char* member : {"loop7", "loop9"})
      fs::create_directory_symlink(fs::path("../../../../devices/virtual/block") / member,
                                   sys / "fs/btrfs/0c1f/devices" / member);
  } else {
    GTEST_LOG_(INFO) << "a block device node needs root: the btrfs cases were left out";
  }
  WriteFile(table, lines);
  EXPECT_EQ(hostDisk.PartStoring(makedev(0, 61), byNumber, table), Part::SameDisk);
  EXPECT_EQ(plain.PartStoring(makedev(0, 61), byNumber, table), Part::None);
  EXPECT_EQ(plain.PartStoring(makedev(0, 63), byNumber, table), Part::None);  // not in the table
  if (nodes) {
    EXPECT_EQ(plain.PartStoring(makedev(0, 62), byNumber, table), Part::Source);
    EXPECT_EQ(partition.PartStoring(makedev(0, 62), byNumber, table), Part::FileBehind);
  }
}

// A loop device may be shown another stretch of its file while the window
// reads through it: what is read in the file is asked of the driver again,
// not taken from when the container was opened.
TEST_F(SourceIdentityTest, WhatALoopDeviceShowsIsAskedAgain) {
  const fs::path image = CopyOf("gpt-features.img", dir / "moving.img");
  fs::resize_file(image, fs::file_size(image) + (1 << 20));
  testloop::LoopDevice loop(image);
  if (!loop.Attached()) GTEST_SKIP() << loop.WhyNot();
  std::string err;
  auto disk = Corvane::APFSDisk::Open(loop.Path(), kGptOffset, err);
  ASSERT_TRUE(disk) << err;
  const SourceIdentity::FileId behind = disk->Identity().behind.at(0);
  auto inFile = [&] {
    std::vector<SourceIdentity::ByteRange> found;
    for (const auto& s : disk->Identity().reads)
      if (s.disk == 0 && s.file == behind) found.push_back(s.bytes);
    return found;
  };
  const uint64_t containerBytes = 4086 * 4096;
  EXPECT_EQ(inFile(), (std::vector<SourceIdentity::ByteRange>{{kGptOffset, kGptOffset + containerBytes}}));

  const int fd = ::open(loop.Path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct loop_info64 info {};
  ASSERT_EQ(::ioctl(fd, LOOP_GET_STATUS64, &info), 0);
  info.lo_offset = 1 << 20;
  const bool moved = ::ioctl(fd, LOOP_SET_STATUS64, &info) == 0;
  ::close(fd);
  if (!moved) GTEST_SKIP() << "the loop device's offset can't be changed here";
  EXPECT_EQ(inFile(), (std::vector<SourceIdentity::ByteRange>{{kGptOffset, kGptOffset + containerBytes},
                                                              {(1 << 20) + kGptOffset,
                                                               (1 << 20) + kGptOffset + containerBytes}}));
}

// Opened through a read-only loop device (or a partition of one), the file
// behind it is refused as the disk itself is, under any of its names, and
// is never written. Needs root for losetup.
TEST_F(SourceIdentityTest, TheFileBehindALoopDeviceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  const fs::path backing = CopyOf("gpt-features.img", dir / "backing.img");
  std::string loop;
  if (RunTool("losetup", {"-r", "-f", "--show", QString::fromStdString(backing.string())}, &loop) != 0 || loop.empty())
    GTEST_SKIP() << "no loop device to be had";
  struct Detach {
    std::string loop;
    ~Detach() {
      RunTool("partx", {"-d", QString::fromStdString(loop)});
      RunTool("losetup", {"-d", QString::fromStdString(loop)});
    }
  } detach{loop};
  const std::string bytes = FileHash(backing);
  fs::create_hard_link(backing, dir / "j.sqlite-journal");
  struct stat loopSt {};
  ASSERT_EQ(::stat(loop.c_str(), &loopSt), 0);
  ASSERT_EQ(::mknod((dir / "node.sqlite").c_str(), S_IFBLK | 0600, loopSt.st_rdev), 0);

  std::vector<std::pair<std::string, uint64_t>> sources = {{loop, kGptOffset}};
  // A partition of the loop device, where the kernel makes one.
  if (RunTool("partx", {"-a", QString::fromStdString(loop)}) == 0 && fs::exists(loop + "p1")) sources.push_back({loop + "p1", 0});
  else GTEST_LOG_(INFO) << "no partition of the loop device here: that case was left out";

  for (const auto& [source, offset] : sources) {
    SCOPED_TRACE(source);
    std::string err;
    auto disk = Corvane::APFSDisk::Open(source, offset, err);
    ASSERT_TRUE(disk) << err;
    const std::string behind = "the disk image behind the disk that is open in this window";
    const struct {
      fs::path db;
      std::string message;
    } cases[] = {
        {backing, "Can't write the catalogue over " + behind + "."},
        {dir / "j.sqlite", "Can't write the catalogue there: its journal " + (dir / "j.sqlite-journal").string() +
                               " is " + behind + ". Choose another name for the database."},
        {dir / "node.sqlite", "Can't write the catalogue over the disk that is open in this window."},
        {dir / "moved.img", "Can't write the catalogue over " + behind + "."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.db.filename().string());
      if (c.db.filename() == "moved.img") fs::rename(backing, c.db);
      DumpedDB writer;
      EXPECT_FALSE(writer.WriteCatalogue(disk, c.db, nullptr));
      EXPECT_EQ(writer.ErrorMsg, c.message);
      if (c.db.filename() == "moved.img") fs::rename(c.db, backing);
      EXPECT_EQ(FileHash(backing), bytes);
    }
  }
  EXPECT_TRUE(fs::is_block_file(dir / "node.sqlite"));
  EXPECT_EQ(fs::hard_link_count(backing), 2u);
}

// A disk whose partition 1 holds the container and partition 2 a Linux file
// system, as on a computer that starts macOS and Linux from one disk. What is
// read is the container: copies, the catalogue and ordimg-build of partition
// 1 go into partition 2 however the container was opened (the whole disk, the
// partition, the image file behind them); ordimg-build of the whole disk,
// which reads partition 2 too, does not, nor does an output in the source's
// place.
TEST_F(SourceIdentityTest, AnotherPartitionOfTheSourceDiskTakesCopiesAndCatalogues) {
  const fs::path image = CopyOf("gpt-features.img", dir / "dual.img"), mnt = dir / "linux";
  fs::resize_file(image, fs::file_size(image) + (12 << 20));
  // The fixture's partition as it is, and one more to the end (sfdisk puts
  // the table's copy at the new end); one run, as each flushes every disk.
  WriteFile(dir / "table", "label: gpt\nfirst-lba: 34\nstart=40, size=32688, type=7C3457EF-0000-11AA-AA11-00306543ECAC\n,,L\n");
  QProcess sfdisk;
  sfdisk.setStandardInputFile(QString::fromStdString((dir / "table").string()));
  sfdisk.start("sfdisk", {"-q", "--no-reread", QString::fromStdString(image.string())});
  ASSERT_TRUE(sfdisk.waitForFinished(60000) && sfdisk.exitCode() == 0) << sfdisk.readAllStandardError().toStdString();
  constexpr uint64_t kContainerBytes = 4086 * 4096;  // its block count, in bytes
  auto containerHash = [&] {
    std::string bytes(kContainerBytes, '\0');
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = fd >= 0 && ::pread(fd, bytes.data(), bytes.size(), kGptOffset) == ssize_t(bytes.size());
    if (fd >= 0) ::close(fd);
    return read ? Sha256(bytes) : "unreadable";
  };
  const std::string containerBefore = containerHash();

  testloop::LoopDevice disk(image, {}, true);
  if (!disk.Attached()) GTEST_SKIP() << disk.WhyNot();
  const std::string p1 = disk.Partition(1), p2 = disk.Partition(2);
  if (p1.empty() || p2.empty()) GTEST_SKIP() << "no partitions of the loop device here";
  testloop::MountedFileSystem linux(p2, mnt);
  if (!linux.Mounted()) GTEST_SKIP() << linux.WhyNot();

  const std::map<std::string, std::string> sums = GptFeaturesChecksums();
  const std::vector<std::pair<std::string, uint64_t>> sources = {
      {disk.Path(), kGptOffset}, {p1, 0}, {image.string(), kGptOffset}};
  for (size_t n = 0; n < sources.size(); ++n) {
    const auto& [source, offset] = sources[n];
    SCOPED_TRACE(source);
    std::string err;
    auto opened = Corvane::APFSDisk::Open(source, offset, err);
    ASSERT_TRUE(opened) << err;
    // What is read ends where the container does, before partition 2.
    const auto reads = opened->Identity().reads;
    ASSERT_FALSE(reads.empty());
    for (const auto& stretch : reads) {
      EXPECT_EQ(stretch.bytes.start, kGptOffset);
      EXPECT_EQ(stretch.bytes.end, kGptOffset + kContainerBytes);
    }
    const fs::path to = mnt / ("copy" + std::to_string(n));
    fs::create_directory(to);
    std::vector<Corvane::APFSDirectoryRef> keep;
    for (const char* entry : {"dir1", "hello.txt"}) {
      const CopyResult copied = Copy(EntryAt(opened->Volumes.at(0), entry, keep), to / entry);
      EXPECT_FALSE(copied.cancelled) << copied.errMsg;
    }
    for (const char* file : {"hello.txt", "dir1/nested/deep.txt"})
      EXPECT_EQ(Sha256(ReadFile(to / file)), sums.at(file)) << file;
    DumpedDB writer;
    EXPECT_TRUE(writer.WriteCatalogue(opened, mnt / ("catalogue" + std::to_string(n) + ".sqlite"), nullptr))
        << writer.ErrorMsg;
    EXPECT_TRUE(fs::exists(mnt / ("catalogue" + std::to_string(n) + ".csv")));
  }

  const QString tool = QString(ORDANIX_TEST_BUILD_DIR) + "/bin/ordimg-build";
  auto out = [&](const char* name) { return QString::fromStdString((mnt / name).string()); };
  EXPECT_EQ(RunTool(tool, {QString::fromStdString(p1), out("p1.ordimg")}), 0);
  EXPECT_TRUE(fs::exists(mnt / "p1.ordimg"));
  EXPECT_EQ(RunTool(tool, {QString::fromStdString(disk.Path()), out("whole.ordimg")}), 1);
  EXPECT_FALSE(fs::exists(mnt / "whole.ordimg"));
  // In the source's place: the image behind the disk, and the partition read.
  EXPECT_EQ(RunTool(tool, {QString::fromStdString(p1), QString::fromStdString(image.string())}), 1);
  EXPECT_EQ(RunTool(tool, {QString::fromStdString(disk.Path()), QString::fromStdString(p1)}), 1);
  std::string err;
  auto opened = Corvane::APFSDisk::Open(p1, 0, err);
  ASSERT_TRUE(opened) << err;
  DumpedDB writer;
  EXPECT_FALSE(writer.WriteCatalogue(opened, image, nullptr));
  EXPECT_EQ(writer.ErrorMsg,
            "Can't write the catalogue over the disk image behind the disk that is open in this window.");
  opened.reset();
  // The container's bytes are as they were; partition 2's are not.
  EXPECT_EQ(containerHash(), containerBefore);
}

// A file system stored in the container's own bytes, mounted through a loop
// device: the catalogue, its journal and its report, or a copy, would be
// written into what the window reads. Refused before
// anything is made, whichever way the source was opened; a folder elsewhere
// is not.
TEST_F(SourceIdentityTest, ACatalogueOnAFileSystemStoredInTheSourceIsRefused) {
  // 8 MiB of the container's own bytes, from 8 MiB on, become an ext4 file
  // system once the container is open (and what the jobs take is found).
  const fs::path image = CopyOf("gpt-features.img", dir / "disk.img"), mnt = dir / "mnt";
  fs::resize_file(image, fs::file_size(image) + (8 << 20));
  testloop::LoopDevice reader(image);
  if (!reader.Attached()) GTEST_SKIP() << reader.WhyNot();
  struct Opened {
    std::string source;
    Corvane::APFSDiskRef disk;
    std::vector<Corvane::APFSDirEntryRef> items;  // a folder and a file
    std::vector<Corvane::APFSDirectoryRef> keep;
  };
  std::vector<Opened> opened;
  for (const std::string& source : {image.string(), reader.Path()}) {
    std::string err;
    Opened o{source, Corvane::APFSDisk::Open(source, kGptOffset, err), {}, {}};
    ASSERT_TRUE(o.disk) << err;
    for (const char* entry : {"dir1", "hello.txt"}) o.items.push_back(EntryAt(o.disk->Volumes.at(0), entry, o.keep));
    ASSERT_TRUE(o.items[0] && o.items[1]);
    opened.push_back(std::move(o));
  }
  testloop::LoopDevice storage(image, {"-o", std::to_string(8 << 20), "--sizelimit", std::to_string(8 << 20)}, true);
  ASSERT_TRUE(storage.Attached()) << storage.WhyNot();
  testloop::MountedFileSystem fileSystem(storage.Path(), mnt);
  if (!fileSystem.Mounted()) GTEST_SKIP() << fileSystem.WhyNot();
  fs::create_directory(mnt / "sub");
  const std::vector<std::string> empty = {"lost+found", "sub"};
  auto namesIn = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(mnt)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto refusal = [](const fs::path& folder, const std::string& stored, const std::string& job = "write the catalogue") {
    if (stored.empty()) return std::string();
    return "Can't " + job + " there: the folder " + folder.string() + " is on a file system stored " + stored +
           " that is open in this window. Choose a folder on another disk.";
  };

  // The whole jobs, on the image opened as a file and through a loop device:
  // the catalogue, and a copy of a folder and of a file.
  for (const Opened& o : opened) {
    SCOPED_TRACE(o.source);
    const std::string stored = o.source == image.string() ? "in the disk image" : "in the disk image behind the disk";
    DumpedDB writer;
    EXPECT_FALSE(writer.WriteCatalogue(o.disk, mnt / "x.sqlite", nullptr));
    EXPECT_EQ(writer.ErrorMsg, refusal(mnt, stored));
    for (const auto& item : o.items) {
      SCOPED_TRACE(item->name);
      const CopyResult copied = Copy(item, mnt / "sub" / item->name);
      EXPECT_TRUE(copied.cancelled);
      EXPECT_EQ(copied.errMsg, refusal(mnt / "sub", stored, "copy"));
      EXPECT_EQ(copied.bytesDone, 0);
    }
    EXPECT_EQ(namesIn(), empty);
    EXPECT_TRUE(fs::is_empty(mnt / "sub"));
  }

  // The check on its own, for every way of holding the source.
  struct Held {
    int fd;
    ~Held() {
      if (fd >= 0) ::close(fd);
    }
  };
  const fs::path other = CopyOf("gpt-case-sensitive.img", dir / "other.img");
  Held imageFd{::open(image.c_str(), O_RDONLY | O_CLOEXEC)}, readerFd{::open(reader.Path().c_str(), O_RDONLY)},
      storageFd{::open(storage.Path().c_str(), O_RDONLY)}, otherFd{::open(other.c_str(), O_RDONLY | O_CLOEXEC)};
  // The folder the output goes into, and where it is stored ("": not in the
  // source). A copy is also refused into an existing folder that is itself
  // the mount point, whatever holds the folder above it.
  const struct {
    const char* what;
    int fd;
    fs::path folder;
    std::string stored;
  } cases[] = {
      {"the image", imageFd.fd, mnt, "in the disk image"},
      {"the image, a folder further down", imageFd.fd, mnt / "sub", "in the disk image"},
      {"a loop device of the image", readerFd.fd, mnt, "in the disk image behind the disk"},
      {"the loop device holding the file system", storageFd.fd, mnt, "on the disk"},
      {"another image", otherFd.fd, mnt, ""},
      {"the image, a folder elsewhere", imageFd.fd, dir, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.fd, 0);
    const SourceIdentity source = SourceIdentity::Of(c.fd);
    EXPECT_EQ(DumpedDB::OutputRefusal(c.folder / "x.sqlite", source), refusal(c.folder, c.stored));
    EXPECT_EQ(CopiedItem::DestinationRefusal(c.folder / "copy", source), refusal(c.folder, c.stored, "copy"));
    if (c.folder == mnt) {
      EXPECT_EQ(CopiedItem::DestinationRefusal(mnt, source), refusal(mnt, c.stored, "copy"));
    }
  }
  EXPECT_EQ(namesIn(), empty);
}

// File systems whose device number names no block device, stored in the
// source: a btrfs (a folder in it, a subvolume with no mount of its own),
// an overlay that writes into an ext4 stored there, a FUSE file system that
// reads an image file itself. The mount table tells what each writes to;
// the catalogue and ordimg-build refuse a folder there. An overlay that
// only reads from the source and writes elsewhere is not refused.
TEST_F(SourceIdentityTest, FileSystemsWithoutADeviceOfTheirOwnAreFollowedThroughTheMountTable) {
  constexpr uint64_t kBtrfsBytes = 32 << 20, kExt4Bytes = 8 << 20;
  const fs::path image = CopyOf("gpt-features.img", dir / "disk.img");
  const auto containerEnd = fs::file_size(image);
  fs::resize_file(image, containerEnd + kBtrfsBytes + kExt4Bytes);
  testloop::LoopDevice btrfsStorage(
      image, {"-o", std::to_string(containerEnd), "--sizelimit", std::to_string(kBtrfsBytes)}, true);
  if (!btrfsStorage.Attached()) GTEST_SKIP() << btrfsStorage.WhyNot();
  // mkfs.btrfs refuses a loop device whose file is mounted through another.
  testloop::MountedFileSystem btrfs(btrfsStorage.Path(), dir / "btrfs", "btrfs");
  testloop::LoopDevice ext4Storage(image, {"-o", std::to_string(containerEnd + kBtrfsBytes)}, true);
  ASSERT_TRUE(ext4Storage.Attached()) << ext4Storage.WhyNot();
  testloop::MountedFileSystem ext4(ext4Storage.Path(), dir / "ext4");
  ASSERT_TRUE(ext4.Mounted()) << ext4.WhyNot();
  // Its upper folder in one that only root may look into, as is usual.
  fs::create_directory(dir / "ext4" / "private");
  ASSERT_EQ(::chmod((dir / "ext4" / "private").c_str(), 0700), 0);
  auto overlayIn =
      testloop::MountedFileSystem::Overlay(dir / "lower", dir / "ext4" / "private" / "upper", dir / "overlay-in");
  auto overlayOut = testloop::MountedFileSystem::Overlay(dir / "ext4" / "lower", dir / "upper", dir / "overlay-out");
  // An NTFS image read by a FUSE driver without a loop device.
  const fs::path ntfsImage = dir / "ntfs.img";
  WriteFile(ntfsImage, "");
  fs::resize_file(ntfsImage, 8 << 20);
  const CommandRunner::Result ntfsMade =
      CommandRunner::Run({"mkntfs", "-Q", "-F", "-q", ntfsImage.string()}, 60000, false);
  std::optional<testloop::MountedFileSystem> ntfs;
  if (ntfsMade.started && ntfsMade.exitCode == 0)
    ntfs.emplace(testloop::MountedFileSystem::ByCommand({"ntfs-3g", ntfsImage.string(), (dir / "ntfs").string()}));

  struct Held {
    fs::path file;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ~Held() {
      if (fd >= 0) ::close(fd);
    }
  } disk{image}, ntfsFile{ntfsImage};
  ASSERT_GE(disk.fd, 0);
  ASSERT_GE(ntfsFile.fd, 0);
  struct Case {
    std::string what;
    const Held& source;
    fs::path folder;
    bool stored;
    bool byNumberToo;  // the device number alone tells
  };
  std::vector<Case> cases;
  if (btrfs.Mounted()) {
    fs::create_directory(dir / "btrfs" / "sub");
    CommandRunner::Result made = CommandRunner::Run({"btrfs", "subvolume", "create", (dir / "btrfs" / "vol").string()},
                                                    60000, false);
    ASSERT_TRUE(made.started && made.exitCode == 0) << made.output;
    cases.push_back({"a btrfs", disk, dir / "btrfs", true, true});
    cases.push_back({"a folder of the btrfs", disk, dir / "btrfs" / "sub", true, true});
    cases.push_back({"a subvolume of the btrfs", disk, dir / "btrfs" / "vol", true, false});
  } else {
    GTEST_LOG_(INFO) << "no btrfs here (" << btrfs.WhyNot() << "): those cases were left out";
  }
  if (overlayIn.Mounted() && overlayOut.Mounted()) {
    cases.push_back({"an overlay writing into the ext4", disk, dir / "overlay-in", true, true});
    cases.push_back({"an overlay reading the ext4, writing elsewhere", disk, dir / "overlay-out", false, true});
  } else {
    GTEST_LOG_(INFO) << "no overlay here (" << overlayIn.WhyNot() << "): those cases were left out";
  }
  if (ntfs && ntfs->Mounted()) {
    cases.push_back({"a FUSE file system reading the image file", ntfsFile, dir / "ntfs", true, true});
    cases.push_back({"that file system, for another image", disk, dir / "ntfs", false, true});
  } else {
    GTEST_LOG_(INFO) << "no FUSE file system here ("
                     << (ntfs ? ntfs->WhyNot() : "mkntfs: " + ntfsMade.output) << "): those cases were left out";
  }
  if (cases.empty()) GTEST_SKIP() << "neither btrfs, overlays nor FUSE here";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    using Part = SourceIdentity::Part;
    const Part part = c.stored ? Part::Source : Part::None;
    const SourceIdentity source = SourceIdentity::Of(c.source.fd);
    EXPECT_EQ(source.PartStoringFolder(c.folder), part);
    // An ordinary user, who may not look into every folder, learns the same.
    EXPECT_EQ(testkit::AsOrdinaryUser([&] { return std::to_string(int(source.PartStoringFolder(c.folder))); }),
              std::to_string(int(part)));
    struct stat st {};
    ASSERT_EQ(::stat(c.folder.c_str(), &st), 0);
    if (c.byNumberToo) {
      EXPECT_EQ(source.PartStoring(st.st_dev), part);
    }
    for (const std::string job : {"write the catalogue", "copy"}) {
      const std::string refused = c.stored ? "Can't " + job + " there: the folder " + c.folder.string() +
                                                 " is on a file system stored in the disk image that is open in "
                                                 "this window. Choose a folder on another disk."
                                           : "";
      if (job == "copy") EXPECT_EQ(CopiedItem::DestinationRefusal(c.folder / "copy", source), refused);
      else EXPECT_EQ(DumpedDB::OutputRefusal(c.folder / "x.sqlite", source), refused);
    }
    if (c.stored) {
      EXPECT_EQ(RunTool(QString(ORDANIX_TEST_BUILD_DIR) + "/bin/ordimg-build",
                        {QString::fromStdString(c.source.file.string()),
                         QString::fromStdString((c.folder / "x.img").string())}),
                1);
      EXPECT_FALSE(fs::exists(c.folder / "x.img"));
    }
  }
}
