// The FAT file-system object: geometry, the used-block walk and the in-memory
// FAT repair, over volumes made by mkfs.fat and changed byte by byte.

#include "partitions/FATFS.h"

#include <gtest/gtest.h>

#include "containers/Container.h"
#include "containers/ExtentsCollection.h"
#include "foundation/Globals.h"
#include "partitions/DiskPartitions.h"
#include "partitions/tests/DiskImageKit.h"

using namespace DiskImageKit;
namespace fs = std::filesystem;

// Static forwarders to FATFS's internal steps, so the tests can load the volume properties, read
// or set single FAT entries, rebuild the FAT from one directory and read a directory chain
// directly.
struct FATFSTestAccess {
  static void ReadProperties(FATFS& f) { f.readVolumeProperties(); }
  static int32_t Next(FATFS& f, int32_t n) { return f.nextClusterFromFAT(n); }
  static void Set(FATFS& f, int32_t n, int32_t v) { f.setClusterInFAT(n, v); }
  static bool Repair(FATFS& f, int32_t cluster) { return f.updateFATFromDirEntries(cluster); }
  static std::shared_ptr<MemoryBlock> ReadDir(FATFS& f, int32_t cluster) { return f.readDir(cluster); }
};

namespace {

// 2048 units put the volume at byte 1,048,576, and every byte offset below adds this start times
// 512.
constexpr int64_t kVolumeStart = 2048;  // 512-byte units

// These are boot-sector fields in sector units. FatByte and ClusterByte turn them into absolute
// image offsets. For example, with reserved = 32, FAT entry 3 sits at 1,048,576 + 16,384 + 12 =
// 1,064,972, in the first FAT copy.
struct Geometry {
  uint32_t reserved, fatSectors, fats, perCluster, totalSectors;
  int64_t FatByte(uint32_t entry) const { return kVolumeStart * 512 + int64_t(reserved) * 512 + 4 * entry; }
  // The data area follows the reserved sectors and every FAT copy. Cluster 2 is its first cluster,
  // so cluster n starts n - 2 clusters in.
  int64_t ClusterByte(uint32_t cluster) const {
    return kVolumeStart * 512 + (int64_t(reserved) + int64_t(fats) * fatSectors) * 512 +
           int64_t(cluster - 2) * perCluster * 512;
  }
};

// A FAT32 volume inside an MBR partition at unit 2048.
struct FAT32Disk {
  TempDir dir;
  fs::path image = dir / "disk.img";
  Geometry g{};
  std::shared_ptr<DiskPartitions> map;
  std::shared_ptr<FATFS> fat;

  // Builds a 44 MiB image whose MBR holds one type 0x0C entry of 40 × 2048 units. It copies a
  // fresh 40 MiB FAT32 volume into it and reads the geometry back from the copied boot sector.
  FAT32Disk() {
    CreateFile(image, 44 * MiB);
    WriteBytes(image, 0, MBRBlock({{0, 0x0C, kVolumeStart, 40 * 2048}}));
    MakeFAT(dir / "fat.vol", 40 * MiB, 32, "USED");
    CopyVolume(dir / "fat.vol", image, kVolumeStart * 512);
    Bytes boot = ReadBytes(image, kVolumeStart * 512, 512);
    // Assembles a little-endian field of width bytes by shifting in from the highest byte down, so
    // bytes 0x20 0x00 at offset 14 give 32.
    auto le = [&](size_t at, int width) {
      uint32_t v = 0;
      for (int i = width - 1; i >= 0; --i) v = v << 8 | boot[at + size_t(i)];
      return v;
    };
    // Boot-sector offsets are 14 for reserved sectors, 36 for sectors per FAT, 16 for the FAT
    // count, 13 for sectors per cluster and 32 for total sectors, in the order of Geometry's
    // fields.
    g = {le(14, 2), le(36, 4), le(16, 1), le(13, 1), le(32, 4)};
  }
  // Writes one 32-bit entry into the first FAT copy of the image file. The tests change entries
  // before Open, so the FATFS reads the changed table.
  void SetEntry(uint32_t entry, uint32_t value) {
    Bytes b;
    PutLE(b, 0, value, 4);
    WriteBytes(image, g.FatByte(entry), b);
  }
  // Reads the image's partition map in 512-byte blocks and takes the file system of partition 0.
  void Open() {
    map = std::make_shared<DiskPartitions>(OpenContainer(image, 512));
    ASSERT_TRUE(map->Read());
    ASSERT_EQ(map->Parts(0)->FSInfo(), "FAT");
    fat = std::dynamic_pointer_cast<FATFS>(map->Parts(0)->GetFS());
    ASSERT_TRUE(fat);
  }
};

// mkfs leaves the root at cluster 2. Entries 3-5 and 8 are marked end of chain and 9 bad, so
// clusters 6 and 7 are the only free gap below 9.
TEST(FATFSTest, UsedBlocksFollowTheFAT) {
  FAT32Disk disk;
  // Clusters 2 (root) to 5 used, 6 and 7 free, 8 used, 9 bad.
  for (uint32_t c : {3u, 4u, 5u, 8u}) disk.SetEntry(c, 0x0FFFFFFF);
  // Masking leaves 0x0FFFFFF7, the FAT32 bad-cluster mark.
  disk.SetEntry(9, 0xFFFFFFF7);  // the top four bits do not count
  disk.Open();
  ASSERT_TRUE(disk.fat->IsValid());
  EXPECT_EQ(disk.fat->FatType(), 32);
  EXPECT_EQ(disk.fat->VolumeName(), "USED");
  EXPECT_EQ(disk.fat->VolumeSizeInBlocks(), disk.g.totalSectors);

  const Geometry& g = disk.g;
  // meta counts the sectors before the data area. With 512-byte sectors and blocks, sectors and
  // blocks are the same unit here.
  const int64_t meta = g.reserved + int64_t(g.fats) * g.fatSectors;
  const int64_t s = g.perCluster;
  ExtentsCollection used;
  // ExtentAtIdx counts from 1. Without bad clusters, the extents are the metadata plus clusters
  // 2-5 (meta + 4s long) and cluster 8 alone, at (8 - 2) × s after the metadata.
  ASSERT_TRUE(disk.fat->AddUsedBlocks(false, used, disk.fat->Partition()));
  ASSERT_EQ(used.Count(), 2);
  EXPECT_EQ(used.ExtentAtIdx(1), IntRange(kVolumeStart, meta + 4 * s)) << "metadata and clusters 2-5 merge";
  EXPECT_EQ(used.ExtentAtIdx(2), IntRange(kVolumeStart + meta + 6 * s, s));

  ExtentsCollection withBad;
  // Counting bad clusters adds cluster 9, which joins cluster 8 into one extent of 2s.
  ASSERT_TRUE(disk.fat->AddUsedBlocks(true, withBad, disk.fat->Partition()));
  ASSERT_EQ(withBad.Count(), 2);
  EXPECT_EQ(withBad.ExtentAtIdx(2), IntRange(kVolumeStart + meta + 6 * s, 2 * s));

  int64_t count = 0;
  // count is the used total, meta plus 5 clusters. CachedUsedSize is the end of cluster 8 measured
  // from the start of the disk, 2048 + meta + 7s.
  ASSERT_TRUE(disk.fat->GetUsedBlockRange(count));
  EXPECT_EQ(count, meta + 5 * s);
  EXPECT_EQ(disk.fat->CachedUsedSize(), kVolumeStart + meta + 7 * s);
  // Info reports that used total as the minimum volume size.
  EXPECT_EQ(disk.fat->Info(), "Type: FAT32\nLabel: USED\nCurrent Volume Size: " +
                                  Globals::BlocksText(g.totalSectors, 512, true) +
                                  "\nMinimum Volume Size: " + Globals::BlocksText(meta + 5 * s, 512, true));
  EXPECT_EQ(disk.map->Parts(0)->FSName(), disk.fat->Info());
}

// These are bare volumes with no partition table. DiskPartitions still yields them as partition 0
// with a probed file system.
TEST(FATFSTest, FAT16AndOddGeometries) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool valid;
    int32_t fatType;
    bool sizeKnown;
  } cases[] = {
      {"FAT16", [](const fs::path& f) { MakeFAT(f, 16 * MiB, 16, "SIXTEEN"); }, true, 16, true},
      {"FAT12 is recognised, never opened", [](const fs::path& f) { MakeFAT(f, 2 * MiB, 12, "TWELVE"); }, false, 12,
       true},
      {"exFAT keeps its geometry fields zero", [](const fs::path& f) { MakeExFAT(f, 8 * MiB); }, true, 40, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir / "vol.img";
    c.make(file);
    DiskPartitions map(OpenContainer(file, 512));
    ASSERT_TRUE(map.Read());
    auto fat = std::dynamic_pointer_cast<FATFS>(map.Parts(0)->GetFS());
    ASSERT_TRUE(fat);
    EXPECT_EQ(fat->IsValid(), c.valid);
    EXPECT_EQ(fat->FatType(), c.fatType);
    // The -1 shows whether GetUsedBlockRange wrote count at all; exFAT must set it to 0.
    int64_t count = -1;
    EXPECT_TRUE(fat->GetUsedBlockRange(count));
    // A valid FAT volume fills its whole file, so its size in 512-byte blocks is the file size
    // divided by 512.
    if (c.sizeKnown && c.valid) {
      EXPECT_EQ(fat->VolumeSizeInBlocks(), int64_t(fs::file_size(file) / 512));
      EXPECT_GT(count, 0);
    }
    if (!c.sizeKnown) {
      EXPECT_EQ(fat->VolumeSizeInBlocks(), 0);
      EXPECT_EQ(count, 0);
    }
  }
}

// A FAT volume of 512-byte sectors seen through 2048-byte blocks has no whole
// sectors per block: no size and nothing to walk, and no read of zero blocks.
TEST(FATFSTest, SectorsSmallerThanBlocks) {
  TempDir dir;
  fs::path file = dir / "vol.img";
  MakeFAT(file, 16 * MiB, 16, "SMALL");
  auto cont = OpenContainer(file, 2048);
  // Built by hand so the partition keeps 2048-byte blocks; FSInfo still detects FAT from the boot
  // sector.
  auto entry = std::make_shared<PartitionDesc>(cont, 0, 32768, "", 2048, nullptr);
  ASSERT_EQ(entry->FSInfo(), "FAT");
  auto fat = std::dynamic_pointer_cast<FATFS>(entry->GetFS());
  ASSERT_TRUE(fat);
  EXPECT_EQ(fat->VolumeSizeInBlocks(), 0);
  // The -1 proves that count is written, here with 0.
  int64_t count = -1;
  EXPECT_TRUE(fat->GetUsedBlockRange(count));
  EXPECT_EQ(count, 0);
}

TEST(FATFSTest, RepairFromDirectoriesAndDamagedChains) {
  FAT32Disk disk;
  // Builds a 32-byte directory entry: an 11-byte name, the attribute at 11, the first cluster
  // split into a high word at 20 and a low word at 26, the size at 28, and all other bytes zero.
  auto entry = [](const std::string& name, uint8_t attr, uint32_t cluster, uint32_t size) {
    Bytes e(32, ' ');
    PutText(e, 0, name);
    e[11] = attr;
    for (size_t i = 12; i < 32; ++i) e[i] = 0;
    PutLE(e, 20, cluster >> 16, 2);
    PutLE(e, 26, cluster & 0xFFFF, 2);
    PutLE(e, 28, size, 4);
    return e;
  };
  // Pads the entries with zeros to one whole cluster; a zero first byte marks the end of a FAT
  // directory.
  auto writeDir = [&](uint32_t cluster, std::vector<Bytes> entries) {
    Bytes dir;
    for (auto& e : entries) dir.insert(dir.end(), e.begin(), e.end());
    dir.resize(size_t(disk.g.perCluster) * 512, 0);
    WriteBytes(disk.image, disk.g.ClusterByte(cluster), dir);
  };
  // Directory at 10 with a small file at 20 (free in the FAT), a deleted entry, a label,
  // and a subdirectory at 11 holding a large file whose first cluster 30 is free.
  Bytes deleted = entry("GONE    TXT", 0x20, 40, 10);
  // 0xE5 in the first name byte marks the entry deleted.
  deleted[0] = 0xE5;
  writeDir(10, {entry(".          ", 0x10, 10, 0), entry("..         ", 0x10, 0, 0),
                entry("SMALL   TXT", 0x20, 20, 100), deleted, entry("LABEL      ", 0x08, 41, 0)});
  writeDir(11, {entry(".          ", 0x10, 11, 0), entry("..         ", 0x10, 10, 0),
                entry("BIG     BIN", 0x20, 30, 1 << 24)});
  // Directory at 12 that lists itself as a subdirectory: a loop.
  writeDir(12, {entry(".          ", 0x10, 12, 0), entry("..         ", 0x10, 0, 0),
                entry("LOOP       ", 0x10, 12, 0)});
  // The directory clusters themselves are marked in use as one-cluster chains.
  disk.SetEntry(10, 0x0FFFFFFF);
  disk.SetEntry(11, 0x0FFFFFFF);
  disk.SetEntry(12, 0x0FFFFFFF);
  // A chain that runs 13 -> 14 -> 13.
  disk.SetEntry(13, 14);
  disk.SetEntry(14, 13);
  disk.Open();
  FATFS& fat = *disk.fat;
  // The FAT helpers below are called only after this read of the volume properties.
  FATFSTestAccess::ReadProperties(fat);

  EXPECT_EQ(FATFSTestAccess::Next(fat, 20), 0);
  // SMALL TXT needs one cluster for 100 bytes, so rebuilding directory 10 marks cluster 20 as end
  // of chain and leaves the deleted and label clusters free.
  EXPECT_TRUE(FATFSTestAccess::Repair(fat, 10));
  EXPECT_EQ(FATFSTestAccess::Next(fat, 20), -1) << "the small file's cluster is now an end of chain";
  EXPECT_EQ(FATFSTestAccess::Next(fat, 40), 0) << "deleted entries are skipped";
  EXPECT_EQ(FATFSTestAccess::Next(fat, 41), 0) << "labels are skipped";

  // BIG BIN claims 1 << 24 = 16,777,216 bytes starting at a free cluster.
  EXPECT_FALSE(FATFSTestAccess::Repair(fat, 11)) << "a large file cannot be rebuilt";
  EXPECT_FALSE(FATFSTestAccess::Repair(fat, 12)) << "a directory loop ends with False";
  EXPECT_FALSE(FATFSTestAccess::Repair(fat, 2)) << "the root has no . and .. entries";
  EXPECT_EQ(FATFSTestAccess::ReadDir(fat, 13), nullptr) << "a looping chain gives no directory";

  // Entries keep 28 bits and read back sign-extended: 0x0FFFFFF7 - 0x10000000 = -9, just as the
  // end mark 0x0FFFFFFF reads -1 at cluster 20 above.
  FATFSTestAccess::Set(fat, 50, static_cast<int32_t>(0xFFFFFFF7));
  EXPECT_EQ(FATFSTestAccess::Next(fat, 50), -9) << "bad mark, masked to 28 bits, read back negative";
  FATFSTestAccess::Set(fat, 51, 123);
  EXPECT_EQ(FATFSTestAccess::Next(fat, 51), 123);
  EXPECT_EQ(FATFSTestAccess::Next(fat, 1 << 30), 0) << "an entry outside the FAT reads as free";
}

// A boot sector that claims a FAT of about a terabyte inside a partition big
// enough to hold it (a sparse image) is read only as far as the volume has
// clusters: no terabyte buffer, no walk of two billion blocks.
TEST(FATFSTest, HugeClaimedFATIsBoundedByTheVolume) {
  TempDir dir;
  const fs::path image = dir / "huge.img";
  // 0xFFFF0000 units of 512 bytes is about 2 TiB; only the copied volume inside it is written.
  const uint32_t partitionUnits = 0xFFFF0000u;
  CreateFile(image, (kVolumeStart + int64_t(partitionUnits)) * 512);
  WriteBytes(image, 0, MBRBlock({{0, 0x0C, kVolumeStart, partitionUnits}}));
  MakeFAT(dir / "fat.vol", 40 * MiB, 32, "HUGE");
  CopyVolume(dir / "fat.vol", image, kVolumeStart * 512);
  Bytes fatSectors;
  // Sectors per FAT at offset 36 becomes 0x7FFF0000, and 0x7FFF0000 × 512 bytes is about 1 TiB,
  // far past the 40 MiB of real data.
  PutLE(fatSectors, 0, 0x7FFF0000u, 4);
  WriteBytes(image, kVolumeStart * 512 + 36, fatSectors);

  DiskPartitions map(OpenContainer(image, 512));
  ASSERT_TRUE(map.Read());
  ASSERT_EQ(map.Parts(0)->FSInfo(), "FAT");
  auto fat = std::dynamic_pointer_cast<FATFS>(map.Parts(0)->GetFS());
  ASSERT_TRUE(fat);
  FATFSTestAccess::ReadProperties(*fat);
  // Cluster 3 is free in a fresh volume, so a FAT read bounded to the real clusters returns 0 for
  // it.
  EXPECT_EQ(FATFSTestAccess::Next(*fat, 3), 0) << "the FAT read is the volume's few entries";
  int64_t count = -1;
  EXPECT_TRUE(fat->GetUsedBlockRange(count));
  // rfind at position 0 checks that Info starts with the type and label.
  EXPECT_EQ(fat->Info().rfind("Type: FAT32\nLabel: HUGE\n", 0), 0u);
}

}  // namespace
