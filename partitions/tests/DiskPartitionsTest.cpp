// The partition-map reader over disk images made with the real tools and
// byte by byte, and over the macOS-made images in the shared fixtures.

#include "partitions/DiskPartitions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "containers/BlockPartition.h"
#include "containers/Container.h"
#include "containers/DataCache.h"
#include "platform/system/SystemLog.h"
#include "partitions/tests/DiskImageKit.h"

using namespace DiskImageKit;
namespace fs = std::filesystem;

namespace {


// Start and length are in 512-byte units whatever block size the disk is opened with; type is the
// expected typeStr and fs the expected FSInfo text.
struct ExpectedPart {
  int64_t start;
  int64_t length;
  std::string type;
  std::string fs;
};

// make builds the image inside the shared TempDir; a partType of -1 means Read must fail and
// nothing is listed.
struct MapCase {
  std::string name;
  std::function<fs::path(TempDir&)> make;
  int32_t blockSize;
  int32_t partType;
  std::vector<ExpectedPart> parts;
};

// The sfdisk script places the four partitions back to back from 2048 in 512-byte sectors, and
// each volume is copied to its start × 512. The last slot is typed 7 but holds exFAT, so its
// FSInfo must come from the volume's bytes, not the slot type.
fs::path MBRWithFourVolumes(TempDir& dir) {
  fs::path image = dir / "mbr.img";
  CreateFile(image, 42 * MiB);
  RunOrFail({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image.string()},
            "label: dos\nstart=2048, size=32768, type=6\nstart=34816, size=16384, type=7\n"
            "start=51200, size=16384, type=83\nstart=67584, size=16384, type=7\n");
  MakeFAT(dir / "fat.vol", 16 * MiB, 16, "FATVOL");
  MakeNTFS(dir / "ntfs.vol", 8 * MiB);
  MakeExt(dir / "ext.vol", 8 * MiB, "ext4", "extvol");
  MakeExFAT(dir / "exfat.vol", 8 * MiB);
  CopyVolume(dir / "fat.vol", image, 2048 * 512);
  CopyVolume(dir / "ntfs.vol", image, 34816 * 512);
  CopyVolume(dir / "ext.vol", image, 51200 * 512);
  CopyVolume(dir / "exfat.vol", image, 67584 * 512);
  return image;
}

fs::path GPTWithTwoAPFSAndFAT(TempDir& dir) {
  fs::path image = dir / "gpt.img";
  CreateFile(image, 300 * MiB);
  const std::string apfs = "7C3457EF-0000-11AA-AA11-00306543ECAC";
  // Each +128M is 262144 sectors, so partition 2 starts at 2048 + 262144 = 264192 and partition 3
  // at 526336; the volumes are copied to those starts × 512.
  RunOrFail({"sgdisk", "-n", "1:2048:+128M", "-t", "1:" + apfs, "-c", "1:Container A", "-n", "2:0:+128M", "-t",
             "2:" + apfs, "-c", "2:Container B", "-n", "3:0:+40M", "-t", "3:0700", "-c", "3:Shared FAT",
             image.string()});
  MakeAPFS(dir / "a.vol", 128 * MiB);
  MakeAPFS(dir / "b.vol", 128 * MiB);
  MakeFAT(dir / "fat.vol", 40 * MiB, 32, "SHARED");
  CopyVolume(dir / "a.vol", image, 2048 * 512);
  CopyVolume(dir / "b.vol", image, 264192 * 512);
  CopyVolume(dir / "fat.vol", image, 526336 * 512);
  return image;
}

fs::path GPTOn4KSectors(TempDir& dir) {
  fs::path image = dir / "gpt4k.img";
  CreateFile(image, 160 * MiB);
  GPTLayout layout;
  layout.sectorSize = 4096;
  // Entries count 4096-byte sectors: 256 to 33023 becomes start 2048 and length 262144 in 512-byte
  // units, and 33024 to 34047 becomes 264192 and 8192. The second entry is typed basic data but
  // carries an HFSX header, which the probe must find.
  WriteGPT(image, layout,
           {{kAPFSType, Bytes(16, 1), 256, 256 + 32768 - 1, 0, u"APFS on 4K"},
            {kBasicDataType, Bytes(16, 2), 33024, 34047, 0, u"HFSX on 4K"}});
  MakeAPFS(dir / "a.vol", 128 * MiB);
  CopyVolume(dir / "a.vol", image, 256 * 4096);
  WriteHFSHeader(image, 33024 * 4096, 0x4858, false);
  return image;
}

fs::path APMImage(TempDir& dir, bool driverDescriptor) {
  fs::path image = dir / (driverDescriptor ? "apm-ddm.img" : "apm.img");
  CreateFile(image, 8 * MiB);
  // All starts and counts are in 512-byte units and end at 12992 + 3392 = 16384, the image's 8
  // MiB; the map's own entry from WriteAPM comes before them.
  WriteAPM(image, driverDescriptor,
           {{64, 54, "Apple_Driver43", "Macintosh"},
            {118, 74, "Apple_Driver43_CD", "Macintosh"},
            {192, 512, "Apple_Patches", "Patch Partition"},
            {704, 4096, "Apple_HFS", "Plus"},
            {4800, 4096, "Apple_HFS", "Classic"},
            {8896, 4096, "Apple_UNIX_SVR2", "Linux"},
            {12992, 3392, "Apple_Free", ""}});
  WriteHFSHeader(image, 704 * 512, 0x482B, false);
  WriteHFSHeader(image, 4800 * 512, 0x4244, false);
  MakeExt(dir / "ext2.vol", 2 * MiB, "ext2", "linux");
  CopyVolume(dir / "ext2.vol", image, 8896 * 512);
  return image;
}

// One list serves every block size, since the map's units stay 512 bytes even when the disk is
// read in 2048-byte blocks.
const std::vector<ExpectedPart> kAPMParts = {
    {1, 63, "Apple_partition_map", "APM"},  {64, 54, "Apple_Driver43", "unknown"},
    {118, 74, "Apple_Driver43_CD", "unknown"}, {192, 512, "Apple_Patches", "unknown"},
    {704, 4096, "Apple_HFS", "HFS+"},        {4800, 4096, "Apple_HFS", "HFS"},
    {8896, 4096, "Apple_UNIX_SVR2", "Ext"},  {12992, 3392, "Apple_Free", "unknown"},
};

fs::path IPodImage(TempDir& dir) {
  fs::path image = dir / "ipod.img";
  CreateFile(image, 20 * MiB);
  // Bytes 11 and 12 of the boot code hold 2048, and the expected entries are the slots scaled by
  // 2048 / 512 = 4: slot 1 at 10 for 8192 becomes start 40, length 32768, and slot 0 at 1 for 9
  // becomes 4 and 36.
  Bytes boot(446, 0);
  PutLE(boot, 11, 2048, 2);
  PutText(boot, 430, "Apple iPod");
  WriteBytes(image, 0, MBRBlock({{0, 0x00, 1, 9}, {0x80, 0x0B, 10, 8192}}, boot));
  MakeFAT(dir / "fat.vol", 16 * MiB, 16, "IPOD");
  CopyVolume(dir / "fat.vol", image, 40 * 512);
  return image;
}

fs::path Copy(TempDir& dir, const std::string& fixture) {
  fs::path image = dir / fixture;
  fs::copy_file(FixturesDir() / fixture, image);
  // Owner read and write are set on the copy whatever the fixture's own permissions, so it can be
  // opened.
  fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);
  return image;
}

TEST(DiskPartitionsTest, ImagesGiveMapPartitionsAndVolumes) {
  TempDir dir;
  // partType codes these cases expect: 10 for MBR, 11 for the iPod layout, 12 for GPT, 20 for an
  // Apple map, 0 for a bare volume or no map found, -1 for a failed read.
  std::vector<MapCase> cases = {
      {"MBR with FAT, NTFS, ext and exFAT", MBRWithFourVolumes, 512, 10,
       {{2048, 32768, "$06", "FAT"}, {34816, 16384, "$07", "NTFS"}, {51200, 16384, "$83", "Ext"},
        {67584, 16384, "$07", "ExFAT"}}},
      {"GPT with two APFS containers and FAT", GPTWithTwoAPFSAndFAT, 512, 12,
       {{2048, 262144, "Container A", "APFS"}, {264192, 262144, "Container B", "APFS"},
        {526336, 81920, "Shared FAT", "FAT"}}},
      {"GPT on 4096-byte sectors", GPTOn4KSectors, 4096, 12,
       {{2048, 262144, "APFS on 4K", "APFS"}, {264192, 8192, "HFSX on 4K", "HFSX"}}},
      {"GPT of 4096-byte sectors read in 512-byte blocks", GPTOn4KSectors, 512, -1, {}},
      {"APM with driver descriptor", [](TempDir& d) { return APMImage(d, true); }, 512, 20, kAPMParts},
      {"APM with driver descriptor in 2048-byte blocks", [](TempDir& d) { return APMImage(d, true); }, 2048, 20,
       kAPMParts},
      {"APM without driver descriptor", [](TempDir& d) { return APMImage(d, false); }, 512, 20, kAPMParts},
      {"iPod MBR", IPodImage, 512, 11, {{4, 36, "$00", "unknown"}, {40, 32768, "$0B", "FAT"}}},
      {"bare FAT32",
       [](TempDir& d) {
         // Bare volumes list one entry from 0 over the whole image with an empty type: 40 MiB is
         // 81920 units.
         MakeFAT(d / "bare32.img", 40 * MiB, 32, "BARE");
         return d / "bare32.img";
       },
       512, 0, {{0, 81920, "", "FAT"}}},
      {"bare NTFS",
       [](TempDir& d) {
         MakeNTFS(d / "ntfs.img", 8 * MiB);
         return d / "ntfs.img";
       },
       512, 0, {{0, 16384, "", "NTFS"}}},
      {"bare exFAT",
       [](TempDir& d) {
         MakeExFAT(d / "exfat.img", 8 * MiB);
         return d / "exfat.img";
       },
       512, 0, {{0, 16384, "", "ExFAT"}}},
      {"bare ext2",
       [](TempDir& d) {
         MakeExt(d / "ext2.img", 4 * MiB, "ext2", "bare");
         return d / "ext2.img";
       },
       512, 0, {{0, 8192, "", "Ext"}}},
      {"bare HFSX journaled",
       [](TempDir& d) {
         // Only an HFSX header is written, without a volume behind it, so the journaled variant
         // must be found from the header alone.
         CreateFile(d / "hfsx.img", MiB);
         WriteHFSHeader(d / "hfsx.img", 0, 0x4858, true);
         return d / "hfsx.img";
       },
       512, 0, {{0, 2048, "", "HFSXj"}}},
      {"bare APFS container from macOS", [](TempDir& d) { return Copy(d, "bare-container.raw"); }, 512, 0,
       {{0, 8112, "", "APFS"}}},
      {"GPT from macOS", [](TempDir& d) { return Copy(d, "gpt-features.img"); }, 512, 12,
       {{40, 32688, "disk image", "APFS"}}},
      {"case-sensitive GPT from macOS", [](TempDir& d) { return Copy(d, "gpt-case-sensitive.img"); }, 512, 12,
       {{40, 20504, "disk image", "APFS"}}},
      {"zeros", [](TempDir& d) {
         // A megabyte of zeros: no map, one unknown entry over all 2048 units.
         CreateFile(d / "zeros.img", MiB);
         return d / "zeros.img";
       },
       512, 0, {{0, 2048, "", "unknown"}}},
      {"blocks smaller than an MBR", [](TempDir& d) {
         // A valid MBR read in 256-byte blocks, half its size; this case expects the read to fail.
         CreateFile(d / "small-blocks.img", MiB);
         WriteBytes(d / "small-blocks.img", 0, MBRBlock({{0, 0x07, 64, 64}}));
         return d / "small-blocks.img";
       },
       256, -1, {}},
      {"empty file", [](TempDir& d) {
         CreateFile(d / "empty.img", 0);
         return d / "empty.img";
       },
       512, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path image = c.make(dir);
    // A failed RunOrFail assertion only left the helper, so the test stops here instead of reading
    // a half-made image.
    if (HasFailure()) return;
    DiskPartitions map(OpenContainer(image, c.blockSize));
    // For the 4K GPT read in 512-byte blocks, block 1 holds only zeros while block 0 holds a
    // protective slot, so, as with a protective MBR over no GPT, the read is expected to fail.
    EXPECT_EQ(map.Read(), c.partType != -1);
    EXPECT_EQ(map.partType, c.partType);
    EXPECT_EQ(map.OriginalPartType(), c.partType);
    ASSERT_EQ(map.PartsUbound() + 1, static_cast<int32_t>(c.parts.size()));
    for (size_t i = 0; i < c.parts.size(); ++i) {
      SCOPED_TRACE("partition " + std::to_string(i));
      PartitionDescRef p = map.Parts(static_cast<int32_t>(i));
      const ExpectedPart& want = c.parts[i];
      EXPECT_EQ(p->startBlk, want.start);
      EXPECT_EQ(p->allocatedBlocks, want.length);
      EXPECT_EQ(p->typeStr, want.type);
      // -99 before the first FSInfo shows that Read lists partitions without probing them; FSInfo
      // runs the probe.
      EXPECT_EQ(p->PartTypeCode(), -99);
      EXPECT_EQ(p->FSInfo(), want.fs);
      EXPECT_EQ(p->PartTypeCode() == 8, want.fs == "APFS");
      EXPECT_FALSE(p->badStart);
      EXPECT_FALSE(p->badLength);
      // The window starts at start × 512 bytes of the disk, whatever the block size read with.
      ASSERT_TRUE(p->Partition());
      EXPECT_EQ(p->Partition()->PhysStartOfContainer(1), want.start * 512);
      EXPECT_EQ(p->Partition()->BlockSize(), 512);
    }
  }
}

TEST(DiskPartitionsTest, GPTEntriesCarryTheirFields) {
  TempDir dir;
  fs::path image = dir / "gpt.img";
  CreateFile(image, 4 * MiB);
  // The first three groups of a GUID are stored little-endian, so these bytes print as
  // C12A7328-F81F-11D2 in the expected Description.
  Bytes unique = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  std::u16string longName(36, u'x');
  WriteGPT(image, {},
           {{kAPFSType, unique, 40, 239, 0x8000000000000001ULL, u"Twenty letters here!"},
            {Bytes(16, 0), Bytes(16, 9), 300, 400, 0, u"free entry"},
            {kBasicDataType, Bytes(16, 3), 1000, 1999, 0, longName},
            {kBasicDataType, Bytes(16, 4), 2000, 2099, 0, u""},
            {kBasicDataType, Bytes(16, 5), 3000, 3099, 0, u"Gr\u00fc\u00dfe \u6587"}});
  DiskPartitions map(OpenContainer(image, 512));
  ASSERT_TRUE(map.Read());
  ASSERT_EQ(map.PartsUbound(), 3) << "the free entry leaves no gap";
  PartitionDescRef first = map.Parts(0);
  EXPECT_EQ(first->startBlk, 40);
  // Both LBAs are inclusive: 239 - 40 + 1 = 200.
  EXPECT_EQ(first->allocatedBlocks, 200);
  EXPECT_EQ(first->typeStr, "Twenty letters here!");
  EXPECT_EQ(first->gptAttr, 0x8000000000000001ULL);
  EXPECT_EQ(first->gptTypeID->Description(), "{7C3457EF-0000-11AA-AA11-00306543ECAC}");
  EXPECT_EQ(first->gptUniqueID->Description(), "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}");
  ASSERT_TRUE(first->mapData);
  // mapData is the raw 128-byte entry, so offset 32 holds the first LBA as written.
  ASSERT_EQ(first->mapData->Size(), 128u);
  EXPECT_EQ(first->mapData->UInt64Value(32), 40u);
  EXPECT_FALSE(first->active);
  // The 36-unit name fills its field with no zero after it and is still read to the field's end.
  EXPECT_EQ(map.Parts(1)->typeStr, std::string(36, 'x'));
  EXPECT_EQ(map.Parts(2)->typeStr, "");
  // UTF-16 names come back as UTF-8.
  EXPECT_EQ(map.Parts(3)->typeStr, "Gr\xC3\xBC\xC3\x9F" "e \xE6\x96\x87");
  EXPECT_EQ(map.mActivePartIdx, -1);
  EXPECT_EQ(map.Description(), "Type: GPT");
  EXPECT_TRUE(map.IsGPT());
  EXPECT_FALSE(map.CanReloadAsGPT());
}

// Headers that are damaged: the read fails, allocates nothing large and lists nothing.
TEST(DiskPartitionsTest, DamagedGPTHeaders) {
  // readOK is the expected Read result and parts the listed count; the array at sector 8190 leaves
  // 1024 bytes for the 128 × 128 = 16384 the header claims.
  struct Case {
    const char* name;
    std::function<void(GPTLayout&)> change;
    bool readOK;
    int32_t parts;
  } cases[] = {
      {"sound", [](GPTLayout&) {}, true, 1},
      {"revision 1.1", [](GPTLayout& l) { l.revision = 0x10001; }, false, 0},
      {"header size 96", [](GPTLayout& l) { l.headerSize = 96; }, false, 0},
      {"wrong signature", [](GPTLayout& l) { l.signature = "EFI PARX"; }, false, 0},
      {"entry size 64", [](GPTLayout& l) { l.entrySize = 64; }, false, 0},
      {"entry size 0", [](GPTLayout& l) { l.entrySize = 0; }, false, 0},
      {"entry size 256", [](GPTLayout& l) { l.entrySize = 256; }, true, 1},
      {"two billion entries", [](GPTLayout& l) { l.entryCount = 0x7FFFFFFF; }, false, 0},
      {"huge entry size", [](GPTLayout& l) { l.entrySize = 0xFFFFFF80; }, false, 0},
      {"count with top bit", [](GPTLayout& l) { l.entryCount = 0x80000001; }, true, 0},
      {"no entries", [](GPTLayout& l) { l.entryCount = 0; }, true, 0},
      {"array past the end", [](GPTLayout& l) { l.entryLBA = 1u << 20; }, false, 0},
      {"array far past the end", [](GPTLayout& l) { l.entryLBA = ~0ULL - 1; }, false, 0},
      {"array running over the end", [](GPTLayout& l) { l.entryLBA = 8190; }, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case, so no image keeps bytes from the one before.
    TempDir dir;
    fs::path image = dir / "gpt.img";
    CreateFile(image, 4 * MiB);
    GPTLayout layout;
    c.change(layout);
    // Each case writes one entry from 40 to 1000 into a 4 MiB image of 8192 sectors.
    WriteGPT(image, layout, {{kAPFSType, Bytes(16, 1), 40, 1000, 0, u"p"}});
    DiskPartitions map(OpenContainer(image, 512));
    EXPECT_EQ(map.Read(), c.readOK);
    EXPECT_EQ(map.partType, c.readOK ? 12 : -1);
    EXPECT_EQ(map.PartsUbound() + 1, c.parts);
  }
}

// Entries whose positions cannot be inside the disk are listed but get no window.
TEST(DiskPartitionsTest, GPTEntriesOutsideTheDisk) {
  TempDir dir;
  fs::path image = dir / "gpt.img";
  CreateFile(image, 4 * MiB);
  WriteGPT(image, {},
           {{kBasicDataType, Bytes(16, 1), 100, 99, 0, u"last before first"},
            {kBasicDataType, Bytes(16, 2), 0xFFFFFFFFFFFFFFF0ULL, 0xFFFFFFFFFFFFFFFFULL, 0, u"top of range"},
            {kBasicDataType, Bytes(16, 3), 8192, 9000, 0, u"at the end"},
            {kBasicDataType, Bytes(16, 4), 8000, 8999, 0, u"runs past the end"},
            {kBasicDataType, Bytes(16, 5), 100, 0xFFFFFFFFFFFFFFFFULL, 0, u"to the top"}});
  // The disk has 8192 blocks. Entry 0 ends before it starts and gets length 0; entry 1 starts near
  // the top of the 64-bit range and entry 2 exactly at the disk's end, both bad starts.
  DiskPartitions map(OpenContainer(image, 512));
  ASSERT_TRUE(map.Read());
  ASSERT_EQ(map.PartsUbound(), 4);
  // Ends and gaps of lengths no disk can have saturate instead of overflowing.
  EXPECT_EQ(map.Parts(1)->endBlk(), INT64_MAX);
  EXPECT_EQ(map.Parts(4)->endBlk(), INT64_MAX);
  EXPECT_TRUE(map.Parts(4)->badLength);
  EXPECT_EQ(map.Parts(4)->availableBlocks, 8192 - 100);
  EXPECT_EQ(map.GapBlocks(0), INT64_MAX - 100);
  // A gap is the next start minus this end minus 1, or the disk's 8192 blocks for the last entry:
  // entry 3 gives 100 - 8999 - 1, negative where entries overlap, and a saturated end gives 8192 -
  // INT64_MAX - 1.
  EXPECT_EQ(map.GapBlocks(1), 8192 - INT64_MAX - 1);
  EXPECT_EQ(map.GapBlocks(4), 8192 - INT64_MAX - 1);
  EXPECT_EQ(map.Parts(0)->allocatedBlocks, 0);
  EXPECT_FALSE(map.Parts(0)->Partition());
  EXPECT_EQ(map.Parts(0)->FSInfo(), "invalid");
  EXPECT_TRUE(map.Parts(1)->badStart);
  EXPECT_FALSE(map.Parts(1)->Partition());
  EXPECT_EQ(map.Parts(1)->FSInfo(), "invalid");
  EXPECT_TRUE(map.Parts(2)->badStart);
  EXPECT_EQ(map.Parts(2)->FSInfo(), "invalid");
  EXPECT_TRUE(map.Parts(3)->badLength);
  EXPECT_FALSE(map.Parts(3)->badStart);
  // Entry 3 runs from 8000 to 8999, so 8192 - 8000 = 192 of its 1000 blocks exist; it keeps its
  // window and probes as unknown.
  EXPECT_EQ(map.Parts(3)->availableBlocks, 192);
  EXPECT_EQ(map.Parts(3)->endBlk(), 8999);
  EXPECT_EQ(map.Parts(3)->FSInfo(), "unknown");
  EXPECT_EQ(map.GapBlocks(3), 100 - 9000);
}

// Boot code with text at byte 20, for the loader recognition cases.
Bytes WithBootCode(const std::string& text, size_t at = 20) {
  Bytes code(446, 0);
  code[0] = 0xFA;  // a first instruction, so the code is not all zero
  PutText(code, at, text);
  return code;
}

TEST(DiskPartitionsTest, MBRSlotsBootCodeAndGaps) {
  using BL = DiskPartitions::BootLoaders;
  // The explicit length keeps the embedded zeros, which building from the bare literal would cut
  // at the first one.
  const std::string classic =
      std::string("Invalid partition table\0Error loading operating system\0Missing operating system\0", 81);
  // A jump, the text LBA: and at byte 6 a little-endian LBA; 2048 matches the active slot's start,
  // 3000 matches no partition.
  Bytes lba(446, 0);
  PutText(lba, 0, std::string("\xEB\x00", 2));
  PutText(lba, 2, "LBA:");
  PutLE(lba, 6, 2048, 4);
  Bytes lbaMissing = lba;
  PutLE(lbaMissing, 6, 3000, 4);
  // The same GPT text as the GPT-aware case, but with a zero first byte the code must count as
  // absent.
  Bytes zeroStart = WithBootCode(std::string("GPT\0", 4));
  zeroStart[0] = 0;
  struct Case {
    const char* name;
    Bytes code;
    BL loader;
    int32_t active;
  } cases[] = {
      {"status byte only", WithBootCode("nothing known"), BL::OtherCode, 1},
      {"zero start", zeroStart, BL::NoBootCode, 1},
      {"GPT aware", WithBootCode(std::string("GPT\0", 4)), BL::GPTAwareCode, 1},
      {"GPT text without zero", WithBootCode("GPTX"), BL::OtherCode, 1},
      {"chain booting", WithBootCode(std::string("Chain booting error\0", 20)), BL::ChainBooting, 1},
      {"classic", WithBootCode(classic), BL::ClassicMBRCode, 1},
      {"GPT wins over classic", WithBootCode(classic + std::string("GPT\0", 4)), BL::GPTAwareCode, 1},
      {"LBA pointer", lba, BL::LBAPointer, 0},
      {"LBA pointer to no partition", lbaMissing, BL::LBAPointer, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path image = dir / "mbr.img";
    CreateFile(image, 4 * MiB);
    // Slots 0 and 2 empty; slot 1 active.
    WriteBytes(image, 0, MBRBlock({{}, {0x80, 0x0C, 2048, 2048}, {}, {0, 0x83, 5000, 100}}, c.code));
    DiskPartitions map(OpenContainer(image, 512));
    ASSERT_TRUE(map.Read());
    EXPECT_EQ(map.partType, 10);
    EXPECT_TRUE(map.IsMBR());
    EXPECT_EQ(map.Description(), "Type: MBR");
    ASSERT_EQ(map.PartsUbound(), 1);
    EXPECT_EQ(map.Parts(0)->typeStr, "$0C");
    EXPECT_TRUE(map.Parts(0)->active);
    EXPECT_EQ(map.Parts(1)->typeStr, "$83");
    EXPECT_EQ(map.BootLoader(), c.loader);
    // In the LBA pointer cases the index is instead that of the listed partition starting at the
    // pointed LBA: 2048 gives 0, 3000 gives -1.
    EXPECT_EQ(map.mActivePartIdx, c.active) << "slot index, taken before empty slots are dropped";
    if (c.loader == BL::LBAPointer) {
      // Only bytes 6 and 7 are compared, enough for 2048 and 3000.
      EXPECT_EQ(map.BootLBA(), uint32_t(c.code[6] | c.code[7] << 8));
    }
    // Gaps in a 4 MiB disk of 8192 blocks: from the FAT's end at 4096 to 5000, then from 5100 to
    // the disk's end.
    EXPECT_EQ(map.GapBlocks(0), 5000 - 4096);
    EXPECT_EQ(map.GapBlocks(1), 8192 - 5100);
  }
}

TEST(DiskPartitionsTest, EmptyMBRFallsBackToAppleMap) {
  TempDir dir;
  fs::path image = dir / "mbr.img";
  CreateFile(image, 8 * MiB);
  // An MBR with its signature and no slots: still type 10, with nothing listed.
  WriteBytes(image, 0, MBRBlock({}));
  DiskPartitions plain(OpenContainer(image, 512));
  ASSERT_TRUE(plain.Read());
  EXPECT_EQ(plain.partType, 10);
  EXPECT_EQ(plain.PartsUbound(), -1);

  // Without a descriptor WriteAPM leaves block 0 alone, so the empty MBR stays and the Apple map
  // fills blocks 1 and 2.
  WriteAPM(image, false, {{64, 1000, "Apple_HFS", "x"}});
  WriteBytes(image, 0, MBRBlock({}));
  DiskPartitions withAPM(OpenContainer(image, 512));
  ASSERT_TRUE(withAPM.Read());
  EXPECT_EQ(withAPM.partType, 10);
  ASSERT_EQ(withAPM.PartsUbound(), 1);
  // Part 0 is the map's own entry, so the HFS entry is part 1, while the type stays 10.
  EXPECT_EQ(withAPM.Parts(1)->typeStr, "Apple_HFS");
  EXPECT_EQ(withAPM.Capacity(), 63);
}

TEST(DiskPartitionsTest, ProtectiveMBRWithBrokenGPTFails) {
  TempDir dir;
  fs::path image = dir / "hybrid.img";
  CreateFile(image, 4 * MiB);
  // A hybrid MBR: the protective entry first, a FAT partition after it, and no GPT header.
  WriteBytes(image, 0, MBRBlock({{0, 0xEE, 1, 100}, {0, 0x0C, 2048, 2048}}));
  DiskPartitions map(OpenContainer(image, 512));
  EXPECT_FALSE(map.Read());
  EXPECT_EQ(map.partType, -1);
  // A failed read leaves the map kind empty in the description.
  EXPECT_EQ(map.Description(), "Type: ");
  EXPECT_EQ(map.PartsUbound(), -1);
}

TEST(DiskPartitionsTest, HybridMBRLeadsToTheGPT) {
  TempDir dir;
  fs::path image = dir / "hybrid.img";
  CreateFile(image, 4 * MiB);
  // The GPT goes first; the MBR written after it replaces only block 0 and keeps the header at
  // block 1 and the entries from block 2.
  WriteGPT(image, {}, {{kBasicDataType, Bytes(16, 1), 2048, 4095, 0, u"from the GPT"}});
  WriteBytes(image, 0, MBRBlock({{0, 0xEE, 1, 2047}, {0x80, 0x0C, 2048, 2048}}, WithBootCode("x")));
  DiskPartitions map(OpenContainer(image, 512));
  ASSERT_TRUE(map.Read());
  EXPECT_EQ(map.partType, 12);
  ASSERT_EQ(map.PartsUbound(), 0);
  EXPECT_EQ(map.Parts(0)->typeStr, "from the GPT");
  EXPECT_EQ(map.mActivePartIdx, -1) << "the MBR's active slot does not survive the GPT";
}

TEST(DiskPartitionsTest, ReloadAsGPTKeepsTheOriginalKind) {
  TempDir dir;
  fs::path image = dir / "mbr.img";
  CreateFile(image, 4 * MiB);
  WriteBytes(image, 0, MBRBlock({{0, 0x07, 2048, 2048}}));
  DiskPartitions map(OpenContainer(image, 512));
  ASSERT_TRUE(map.Read());
  EXPECT_FALSE(map.CanReloadAsGPT());
  // Reloading this MBR disk as GPT answers true although CanReloadAsGPT said no, and
  // OriginalPartType keeps the first read's 10.
  EXPECT_TRUE(map.ReloadAsGPT());
  EXPECT_EQ(map.OriginalPartType(), 10);
  EXPECT_EQ(map.PartsUbound(), 0) << "a second read replaces the first one's partitions";
}

// Collects each log line with its level while it lives; the destructor removes the observer so no
// later log call writes into a destroyed vector.
struct LogCatcher {
  std::vector<std::pair<int, std::string>> lines;
  LogCatcher() {
    SystemLog::SetObserver([this](int level, const std::string& m) { lines.emplace_back(level, m); });
  }
  ~LogCatcher() { SystemLog::SetObserver(nullptr); }
};

TEST(DiskPartitionsTest, AppleMapAnomaliesGoToTheLog) {
  TempDir dir;
  fs::path image = dir / "apm.img";
  CreateFile(image, 1 * MiB);
  // 299 parts plus the map's own entry make the 300 entries the count claims, in blocks 1 to 300
  // of a 2048-block image; the reader lists 256 of them and logs one line at level 1004.
  std::vector<APMPart> many(299, {100, 10, "Apple_Free", ""});
  WriteAPM(image, true, many, 300);
  {
    LogCatcher log;
    DiskPartitions map(OpenContainer(image, 512));
    ASSERT_TRUE(map.Read());
    EXPECT_EQ(map.PartsUbound() + 1, 256);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, 1004);
    EXPECT_EQ(log.lines[0].second.substr(0, 6), "Disk '");
    EXPECT_NE(log.lines[0].second.find("' appears to have too many partition map entries: 300"), std::string::npos);
  }
  // CreateFile truncates, so the previous map is gone before the next one is written.
  CreateFile(image, 1 * MiB);
  // mapStart 2 with a descriptor: the map in block 1 claims to start at 2, which is logged while
  // the read still succeeds.
  WriteAPM(image, true, {{64, 100, "Apple_HFS", ""}}, 0, 2);
  {
    LogCatcher log;
    DiskPartitions map(OpenContainer(image, 512));
    ASSERT_TRUE(map.Read());
    EXPECT_EQ(map.Capacity(), 0);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second.rfind("Partition map of disk '", 0), 0u);
    EXPECT_NE(log.lines[0].second.find("' does not start at blk 1 but at 2"), std::string::npos);
  }
  // Without a driver descriptor a map whose own entry does not start at block 1 is not found.
  CreateFile(image, 1 * MiB);
  WriteAPM(image, false, {{64, 100, "Apple_HFS", ""}}, 0, 2);
  DiskPartitions single(OpenContainer(image, 512));
  ASSERT_TRUE(single.Read());
  // Type 0 with one entry: the disk is treated as a single bare volume.
  EXPECT_EQ(single.partType, 0);
  EXPECT_EQ(single.PartsUbound(), 0);
}

TEST(DiskPartitionsTest, DriverDescriptorWithUnreadableMap) {
  TempDir dir;
  fs::path image = dir / "ddm.img";
  Bytes ddm(512, 0);
  PutText(ddm, 0, "ER");
  WriteBytes(image, 0, ddm);  // a disk of one block: block 1 cannot be read
  DiskPartitions map(OpenContainer(image, 512));
  // The descriptor alone is enough for type 20, with no partitions.
  EXPECT_TRUE(map.Read());
  EXPECT_EQ(map.partType, 20);
  EXPECT_EQ(map.PartsUbound(), -1);
}

TEST(DiskPartitionsTest, AppleTypeWithoutZeroStopsAtTheBlockEnd) {
  TempDir dir;
  fs::path image = dir / "apm.img";
  CreateFile(image, 1 * MiB);
  WriteAPM(image, true, {{64, 100, "Apple_HFS", ""}});
  Bytes filled(512 - 48, 'A');
  // Block 2 holds the first caller entry; filling from its type field at byte 48 to the block's
  // end leaves 464 bytes with no zero.
  WriteBytes(image, 2 * 512 + 48, filled);
  DiskPartitions map(OpenContainer(image, 512));
  ASSERT_TRUE(map.Read());
  ASSERT_EQ(map.PartsUbound(), 1);
  EXPECT_EQ(map.Parts(1)->typeStr, std::string(512 - 48, 'A'));
}

// Block sizes with which the window and the map disagree in the original layout.
TEST(PartitionDescTest, EntryEdges) {
  TempDir dir;
  fs::path image = dir / "disk.img";
  CreateFile(image, 1 * MiB);  // 2048 units
  // Block 0 carries the magic in lower case only, so the whole-disk entry must probe as unknown.
  Bytes block(512, 0);
  PutText(block, 32, "nxsb");
  WriteBytes(image, 0, block);
  // Block 100 is a FAT boot sector with the extended signature 0x29 at byte 38 and NXSB at 32; it
  // must probe as FAT, not APFS.
  Bytes fatWithMagic = MBRBlock({});
  PutText(fatWithMagic, 54, "FAT16   ");
  fatWithMagic[38] = 0x29;
  PutText(fatWithMagic, 32, "NXSB");
  WriteBytes(image, 512 * 100, fatWithMagic);
  // Block 200 has NXSB and 55 AA, probing as APFS with hasBootSignature set.
  Bytes apfs(512, 0);
  PutText(apfs, 32, "NXSB");
  apfs[510] = 0x55;
  apfs[511] = 0xAA;
  WriteBytes(image, 512 * 200, apfs);
  // A type that only begins with Apple_partition_map still probes as APM.
  Bytes pm(512, 0);
  PutText(pm, 0, "PM");
  PutText(pm, 48, "Apple_partition_map_and_more");
  WriteBytes(image, 512 * 300, pm);
  Bytes gpt(512, 0);
  PutText(gpt, 0, "EFI PART");
  WriteBytes(image, 512 * 400, gpt);
  auto cont = OpenContainer(image, 512);

  auto fresh = std::make_shared<PartitionDesc>(cont, 0, 2048, "", 512, nullptr);
  EXPECT_EQ(fresh->PartTypeCode(), -99);
  EXPECT_EQ(fresh->FSInfo(), "unknown") << "lower-case magic is no APFS container";
  EXPECT_EQ(fresh->PartTypeCode(), 0);
  EXPECT_FALSE(fresh->hasBootSignature);
  EXPECT_FALSE(fresh->GetFS());

  // On the 2048-unit disk a start at or past 2048 is bad in both start and length; -5 is a bad
  // start only; a zero length gets no window; 1500 + 1096 runs past the end, leaving 2048 - 1500 =
  // 548 available with its window kept.
  struct Case {
    int64_t start;
    int64_t length;
    const char* fs;
    bool badStart, badLength, window;
    int64_t available;
    bool bootSignature;
  } cases[] = {
      {2048, 10, "invalid", true, true, false, 0, false},
      {3000, 10, "invalid", true, true, false, 0, false},
      {-5, 10, "invalid", true, false, false, 10, false},
      {10, 0, "invalid", false, false, false, 0, false},
      {1500, 1096, "unknown", false, true, true, 548, false},
      {100, 10, "FAT", false, false, true, 10, true},
      {200, 10, "APFS", false, false, true, 10, true},
      {300, 10, "APM", false, false, true, 10, false},
      {400, 10, "EFI PART", false, false, true, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start));
    auto p = std::make_shared<PartitionDesc>(cont, c.start, c.length, "t", 512, nullptr);
    EXPECT_EQ(p->badStart, c.badStart);
    EXPECT_EQ(p->badLength, c.badLength);
    EXPECT_EQ(bool(p->Partition()), c.window);
    if (!c.badStart) {
      EXPECT_EQ(p->availableBlocks, c.available);
    }
    // endBlk is start + length - 1 even for bad entries, for example -5 + 10 - 1 = 4.
    EXPECT_EQ(p->endBlk(), c.start + c.length - 1);
    EXPECT_EQ(p->FSInfo(), c.fs);
    EXPECT_EQ(p->hasBootSignature, c.bootSignature);
    // FSName is empty since GetFS is never called on these entries.
    EXPECT_EQ(p->FSName(), "");
    EXPECT_EQ(p->BlockSize(), 512);
    EXPECT_EQ(p->Container(), cont);
  }
}

}  // namespace
