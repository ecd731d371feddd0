// The content summary of image files: map kind, volume names, the block size
// that optical media prefer, and the APFS questions the disk list asks.

#include "devices/DiskContentInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "devices/LocalDisks.h"
#include "devices/LocalFile.h"
#include "partitions/DiskPartitions.h"
#include "partitions/tests/DiskImageKit.h"

using namespace DiskImageKit;
namespace fs = std::filesystem;

namespace {

constexpr int64_t MiB = 1 << 20;

// The error log is set before Open so that anything logged while opening or summarising goes to
// the test's file. A failed open only records a failure with the disk's last message, so the file
// is still returned and later expectations still run.
std::shared_ptr<LocalFile> Attach(const fs::path& image, const fs::path& errorLog) {
  auto file = std::make_shared<LocalFile>(image, false, 512);
  file->SetLogFile(errorLog);
  EXPECT_TRUE(file->Open()) << file->LastErrorMsg();
  return file;
}

// Builds a 16-byte tag with identifier 2 at offset 0, the version at 2 and the tag's own block
// number at 12. Byte 4 holds the low byte of the sum of the other 15 bytes. Example: version 3 at
// location 256 sums 2 + 3 + 1 = 6, so byte 4 is 6.
Bytes UDFAnchor(uint16_t version, uint32_t location) {
  Bytes tag(16, 0);
  PutLE(tag, 0, 2, 2);
  PutLE(tag, 2, version, 2);
  PutLE(tag, 12, location, 4);
  unsigned sum = 0;
  // Byte 4 is the checksum itself, so it is left out of its own sum.
  for (size_t i = 0; i < 16; ++i)
    if (i != 4) sum += tag[i];
  tag[4] = uint8_t(sum);
  return tag;
}

// Every case starts from a 2 MiB image of zeros. Descriptors go at 16 * 2048 = 32768 and anchors
// at 256 * 2048 = 524288. Any case that is not recognised expects the physical 512.
TEST(DiskContentInfoTest, PreferredBlockSizeOfOpticalMedia) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
    int32_t blockSize;
  } cases[] = {
      {"ISO 9660 primary descriptor",
       [](const fs::path& f) {
         Bytes d = {1};
         PutText(d, 1, "CD001");
         WriteBytes(f, 16 * 2048, d);
       },
       2048},
      {"UDF beginning of extended area",
       [](const fs::path& f) {
         Bytes d = {0};
         PutText(d, 1, "BEA01");
         WriteBytes(f, 16 * 2048, d);
       },
       2048},
      {"descriptor of type 2 is not taken",
       [](const fs::path& f) {
         Bytes d = {2};
         PutText(d, 1, "CD001");
         WriteBytes(f, 16 * 2048, d);
       },
       512},
      {"UDF anchor version 3", [](const fs::path& f) { WriteBytes(f, 256 * 2048, UDFAnchor(3, 256)); }, 2048},
      {"UDF anchor version 2", [](const fs::path& f) { WriteBytes(f, 256 * 2048, UDFAnchor(2, 256)); }, 2048},
      {"anchor with a wrong checksum",
       [](const fs::path& f) {
         // Flipping one bit of the checksum byte must be enough to reject the anchor.
         Bytes tag = UDFAnchor(3, 256);
         tag[4] ^= 1;
         WriteBytes(f, 256 * 2048, tag);
       },
       512},
      {"anchor copied from another block", [](const fs::path& f) { WriteBytes(f, 256 * 2048, UDFAnchor(3, 257)); },
       512},
      {"plain data", [](const fs::path&) {}, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path image = dir / "medium.iso";
    CreateFile(image, 2 * MiB);
    c.write(image);
    auto file = Attach(image, dir / "errors.txt");
    EXPECT_EQ(file->DiskInfo()->blockSize, c.blockSize);
  }
}

// A 100000-byte image with nothing in it must summarise as unmapped with one "unknown" volume, and
// must not create the error log.
TEST(DiskContentInfoTest, ShortImageGivesPhysicalBlockSizeAndNoErrorLog) {
  TempDir dir;
  fs::path image = dir / "short.img";
  CreateFile(image, 100000);
  auto file = Attach(image, dir / "errors.txt");
  DiskContentInfoRef info = file->DiskInfo();
  EXPECT_EQ(info->blockSize, 512);
  EXPECT_EQ(info->partType, 0);
  EXPECT_EQ(info->volumes, std::vector<std::string>{"unknown"});
  EXPECT_FALSE(fs::exists(dir / "errors.txt"));
}

TEST(DiskContentInfoTest, GPTDiskWithAPFSIsSummarisedOnce) {
  TempDir dir;
  fs::path image = dir / "gpt.img";
  CreateFile(image, 200 * MiB);
  // Partition 1 starts at sector 2048 and spans 16 MiB = 32768 sectors. Partition 2 follows it and
  // spans 128 MiB = 262144 sectors; partition 3 comes after that. The CopyVolume offsets below are
  // those start sectors times 512.
  RunOrFail({"sgdisk", "-n", "1:2048:+16M", "-t", "1:0700", "-n", "2:0:+128M", "-t",
             "2:7C3457EF-0000-11AA-AA11-00306543ECAC", "-n", "3:0:+8M", "-t", "3:8300", image.string()});
  MakeFAT(dir / "fat.vol", 16 * MiB, 16, "FIRST");
  MakeAPFS(dir / "apfs.vol", 128 * MiB);
  MakeExt(dir / "ext.vol", 8 * MiB, "ext4", "third");
  CopyVolume(dir / "fat.vol", image, 2048 * 512);
  CopyVolume(dir / "apfs.vol", image, (2048 + 32768) * 512);
  CopyVolume(dir / "ext.vol", image, (2048 + 32768 + 262144) * 512);
  auto file = Attach(image, dir / "errors.txt");
  DiskContentInfoRef info = file->DiskInfo();
  EXPECT_EQ(info->partType, 12);
  EXPECT_EQ(info->volumes, (std::vector<std::string>{"FAT", "APFS", "Ext"}));
  EXPECT_EQ(info->blockSize, 512);
  ASSERT_TRUE(info->partitions);
  // No partition of a summarised map may keep the type code -99.
  for (const auto& part : info->partitions->AllParts()) EXPECT_NE(part->PartTypeCode(), -99);
  // A second call must return the same summary object, not one rebuilt.
  EXPECT_EQ(file->DiskInfo(), info) << "built once and kept";
  EXPECT_TRUE(file->HasPartitions());
  EXPECT_TRUE(file->HasPartitionsWithAPFS());
}

TEST(DiskContentInfoTest, BareContainerAndFailedMap) {
  TempDir dir;
  auto bare = Attach(FixturesDir() / "bare-container.raw", dir / "errors.txt");
  EXPECT_EQ(bare->DiskInfo()->partType, 0);
  EXPECT_EQ(bare->DiskInfo()->volumes, std::vector<std::string>{"APFS"});
  EXPECT_FALSE(bare->HasPartitions());
  EXPECT_FALSE(bare->HasPartitionsWithAPFS()) << "a disk without a map has no APFS partitions";

  fs::path broken = dir / "broken.img";
  CreateFile(broken, MiB);
  // A 1 MiB image whose MBR has a single 0xEE entry and no table behind it. The map fails
  // (partType -1, no volumes), yet a partitions object is still kept, so HasPartitions stays true.
  WriteBytes(broken, 0, MBRBlock({{0, 0xEE, 1, 2047}}));
  auto file = Attach(broken, dir / "errors.txt");
  DiskContentInfoRef info = file->DiskInfo();
  EXPECT_EQ(info->partType, -1);
  EXPECT_TRUE(info->volumes.empty());
  ASSERT_TRUE(info->partitions);
  EXPECT_TRUE(file->HasPartitions());
  EXPECT_FALSE(file->HasPartitionsWithAPFS());
}

// The summary's partition map holds the disk: the host that lets a disk go,
// or goes itself, drops the summary, so the disk is freed.
TEST(DiskContentInfoTest, TheHostLetsGoOfADiskAndItsSummary) {
  TempDir dir;
  fs::path image = dir / "gpt.img";
  CreateFile(image, 4 * MiB);
  WriteGPT(image, GPTLayout{}, {GPTPart{kAPFSType, Bytes(16, 1), 40, 2000, 0, u"one"}});
  std::filesystem::create_directories(dir / "sys");
  DeviceCatalog catalog(dir / "sys", dir / "dev");
  std::weak_ptr<LocalDiskBase> removed, kept;
  {
    LocalDisks host(catalog);
    auto first = LocalFile::Construct(image, 512);
    fs::copy_file(image, dir / "gpt2.img");
    auto second = LocalFile::Construct(dir / "gpt2.img", 512);
    ASSERT_TRUE(host.AddFile(first));
    ASSERT_TRUE(host.AddFile(second));
    // Building both summaries first makes each partition map hold its disk, which is the reference
    // the host must release.
    ASSERT_TRUE(first->HasPartitions());  // builds the summary
    second->DiskInfo();
    removed = first;
    kept = second;
    // After Remove and the local reset, nothing else may own the first disk. The second one
    // expires only when the host leaves scope.
    host.Remove(first);
    first.reset();
    EXPECT_TRUE(removed.expired());
    second.reset();
  }
  EXPECT_TRUE(kept.expired());
}

// A disk or an image that another one replaced at its path, or that was
// rewritten to another size, is a new source with a summary of its own; the
// old one and its summary are let go. What did not change keeps its object.
TEST(DiskContentInfoTest, TheHostReadsAReplacedDiskOrImageAnew) {
  TempDir dir;
  for (const char* name : {"sda", "sdb", "sdc"}) fs::create_directories(dir / "sys" / name);
  fs::create_directories(dir / "dev");
  auto writeGPT = [](const fs::path& f) {
    CreateFile(f, 4 * MiB);
    WriteGPT(f, GPTLayout{}, {GPTPart{kAPFSType, Bytes(16, 1), 40, 2000, 0, u"one"}});
  };
  auto writeMBR = [](const fs::path& f, int64_t size) {
    CreateFile(f, size);
    WriteBytes(f, 0, MBRBlock({{0, 0x83, 2048, 1024}}));
  };
  writeGPT(dir / "dev" / "sda");
  writeMBR(dir / "dev" / "sdb", 2 * MiB);
  writeMBR(dir / "dev" / "sdc", 2 * MiB);
  const fs::path image = dir / "attached.img";
  writeGPT(image);

  DeviceCatalog catalog(dir / "sys", dir / "dev");
  LocalDisks host(catalog);
  ASSERT_TRUE(host.AddFile(LocalFile::Construct(image, 512)));
  std::vector<DiskAccessorRef> before;
  host.FindDisks(before);
  ASSERT_EQ(before.size(), 4u);
  // Summaries are built before the changes so that the replaced disks have maps holding them.
  for (const auto& disk : before) disk->DiskInfo();
  EXPECT_EQ(before[0]->DiskInfo()->partType, 12);
  EXPECT_EQ(before[3]->DiskInfo()->partType, 12);

  // sda: another file at its path; sdb: rewritten larger in place; sdc: as
  // it was; the image: a bare container of 4096-byte blocks in its place.
  writeMBR(dir / "new-sda", 3 * MiB);
  fs::rename(dir / "new-sda", dir / "dev" / "sda");
  writeMBR(dir / "dev" / "sdb", 5 * MiB);
  // A head with "NXSB" at 32 and 4096 at 36, in a 64 KiB file, is a bare container that states
  // 4096-byte blocks. That size is a power of two the file can hold, so it is accepted.
  Bytes head(64, 0);
  PutText(head, 32, "NXSB");
  PutLE(head, 36, 4096, 4);
  CreateFile(dir / "bare.img", 64 * 1024);
  WriteBytes(dir / "bare.img", 0, head);
  fs::rename(dir / "bare.img", image);

  std::vector<DiskAccessorRef> after;
  host.FindDisks(after);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_NE(after[0].get(), before[0].get());
  EXPECT_EQ(after[0]->DiskInfo()->partType, 10);
  // 3 MiB / 512 = 6144 blocks, the size of the file now at sda's path.
  EXPECT_EQ(after[0]->PhysBlockCount(), 3 * MiB / 512);
  EXPECT_NE(after[1].get(), before[1].get());
  EXPECT_EQ(after[1]->PhysBlockCount(), 5 * MiB / 512);
  // sdc was left untouched, so the host keeps its object.
  EXPECT_EQ(after[2].get(), before[2].get());
  EXPECT_NE(after[3].get(), before[3].get());
  EXPECT_EQ(after[3]->LocalName(), before[3]->LocalName());
  EXPECT_EQ(after[3]->PhysBlockSize(), 4096);  // probed as a dropped file is
  EXPECT_EQ(after[3]->DiskInfo()->partType, 0);

  std::vector<std::weak_ptr<DiskAccessor>> replaced = {before[0], before[1], before[3]};
  // With the test's references cleared, expiry shows that the host dropped the replaced objects
  // and their summaries.
  before.clear();
  for (const auto& gone : replaced) EXPECT_TRUE(gone.expired());

  // Nothing changed since: the same objects again.
  std::vector<DiskAccessorRef> again;
  // A scan with no changes in between must return the very same objects.
  host.FindDisks(again);
  EXPECT_EQ(again, after);
}

}  // namespace
