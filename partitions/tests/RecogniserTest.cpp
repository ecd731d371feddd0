// The boot-sector and superblock tests of the four recognisers, on bytes
// built here, and the file-system objects on volumes made by the real tools.

#include <gtest/gtest.h>

#include <functional>

#include "containers/BlockPartition.h"
#include "containers/Container.h"
#include "foundation/Globals.h"
#include "framework/Variant.h"
#include "partitions/DiskPartitions.h"
#include "partitions/ExtFS.h"
#include "partitions/FATFS.h"
#include "partitions/HFSFS.h"
#include "partitions/NTFS.h"
#include "partitions/tests/DiskImageKit.h"

using namespace DiskImageKit;

// Forwards to HFSFS::probeBlk so the table test can call it with a block it built. The probe
// reports the recognised kind through subType.
struct HFSFSTestAccess {
  static bool Probe(MemoryBlock& b, int32_t& subType) { return HFSFS::probeBlk(b, subType); }
};
// Forwards to ExtFS::probeBlk2. The probe reports the kind through subType and the volume name
// through name.
struct ExtFSTestAccess {
  static bool Probe(MemoryBlock& b, int32_t& subType, std::string& name) { return ExtFS::probeBlk2(b, subType, name); }
};

namespace {

MemoryBlock Block(const Bytes& bytes) { return MemoryBlock(bytes.data(), bytes.size()); }

// Builds the boot sector that every FAT case starts from. It is 512 zero bytes with jump bytes at
// 0, 512 bytes per sector at 11, extended boot signature 0x29 at 38, label text at 43, type text
// at 54, and 55 AA at the end. Each case then changes only the bytes it tests. The expected label
// "MY DISK" shows that the padding spaces around the label are dropped.
Bytes FAT16Sector() {
  Bytes b(512, 0);
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  PutLE(b, 11, 512, 2);
  b[38] = 0x29;
  PutText(b, 43, "  MY DISK  ");
  PutText(b, 54, "FAT16   ");
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

TEST(FATProbeTest, BootSectorTable) {
  // Each case names itself and edits the baseline sector. It then states three things: whether the
  // probe must accept the sector, the subType it must report even when it refuses, and the label
  // expected after acceptance.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    bool accepted;
    int32_t subType;
    const char* label;
  } cases[] = {
      {"FAT16 with label", [](Bytes&) {}, true, 16, "MY DISK"},
      {"no extended boot signature", [](Bytes& b) { b[38] = 0; }, false, 16, ""},
      {"0x28 signature", [](Bytes& b) { b[38] = 0x28; }, true, 16, "MY DISK"},
      {"FAT12", [](Bytes& b) { PutText(b, 54, "FAT12   "); }, true, 12, "MY DISK"},
      {"FAT16 text wins over FAT32 text", [](Bytes& b) { PutText(b, 82, "FAT32   "); }, true, 16, "MY DISK"},
      {"FAT32 checks its own fields",
       [](Bytes& b) {
         // The FAT16 text at 54 is blanked so that only the FAT32 offsets can decide. The case
         // supplies a signature at 66 and a label at 71, and the label "BIG32" must come from
         // there. The next case shows that the baseline signature at 38 alone does not get a FAT32
         // sector accepted.
         PutText(b, 54, "        ");
         PutText(b, 82, "FAT32   ");
         b[66] = 0x29;
         PutText(b, 71, "BIG32      ");
       },
       true, 32, "BIG32"},
      {"FAT32 without signature at 66",
       [](Bytes& b) {
         PutText(b, 54, "        ");
         PutText(b, 82, "FAT32   ");
       },
       false, 32, ""},
      {"exFAT", [](Bytes& b) {
         // Type text at offset 3 with the FAT16 text blanked must give subType 40 and leave the
         // label empty.
         PutText(b, 54, "        ");
         PutText(b, 3, "EXFAT   ");
       },
       true, 40, ""},
      {"no 55 AA", [](Bytes& b) { b[511] = 0; }, false, 0, ""},
      {"unknown text", [](Bytes& b) { PutText(b, 54, "FAT99   "); }, false, 0, ""},
  };
  for (const auto& c : cases) {
    Bytes bytes = FAT16Sector();
    c.change(bytes);
    MemoryBlock block = Block(bytes);
    // subType and label start at sentinel values so the checks show what the probe actually
    // writes. subType is compared in every case, refusals included, while the label is compared
    // only when the sector is accepted.
    int32_t subType = -5;
    std::string label = "unchanged";
    EXPECT_EQ(FATFS::ProbeBlock0(&block, subType, label), c.accepted) << c.name;
    EXPECT_EQ(subType, c.subType) << c.name;
    if (c.accepted) {
      EXPECT_EQ(label, c.label) << c.name;
    }
  }
  // A null block and a 100-byte block, shorter than one sector, must both be refused.
  int32_t subType = -5;
  std::string label;
  EXPECT_FALSE(FATFS::ProbeBlock0(nullptr, subType, label));
  MemoryBlock shortBlock(100);
  EXPECT_FALSE(FATFS::ProbeBlock0(&shortBlock, subType, label));
}

TEST(NTFSProbeTest, BootSectorTable) {
  // Builds an NTFS sector from three jump bytes and "NTFS    " at offset 3, with or without 55 AA
  // at the end. The cases below refuse a missing end signature or a changed first or second jump
  // byte.
  auto sector = [](uint8_t j0, uint8_t j1, uint8_t j2, bool signature) {
    Bytes b(512, 0);
    b[0] = j0;
    b[1] = j1;
    b[2] = j2;
    PutText(b, 3, "NTFS    ");
    if (signature) {
      b[510] = 0x55;
      b[511] = 0xAA;
    }
    return b;
  };
  struct Case {
    Bytes bytes;
    bool accepted;
  } cases[] = {
      {sector(0xEB, 0x52, 0x90, true), true},
      {sector(0xEB, 0x52, 0x90, false), false},
      {sector(0xE9, 0x52, 0x90, true), false},
      {sector(0xEB, 0x76, 0x90, true), false},
  };
  for (const auto& c : cases) {
    MemoryBlock block = Block(c.bytes);
    int32_t subType = -5;
    // The name must stay "kept" in every case: the NTFS probe sets subType to 1 or 0 but never
    // writes a name.
    std::string name = "kept";
    EXPECT_EQ(NTFS::ProbeBlock0(&block, subType, name), c.accepted);
    EXPECT_EQ(subType, c.accepted ? 1 : 0);
    EXPECT_EQ(name, "kept");
  }
}

TEST(HFSProbeTest, SignatureTable) {
  // Each row gives a 16-bit signature at offset 0, a 32-bit value at offset 8 and the subType the
  // probe must report. The value at 8 changes the subType for the same signature, and the last row
  // must be refused with 0.
  struct Case {
    uint16_t signature;
    uint32_t at8;
    int32_t subType;
  } cases[] = {
      {0x482B, 0x4846534A, 203}, {0x482B, 0x31302E30, 202}, {0x4858, 0x4846534A, 205},
      {0x4858, 0, 204},          {0x4244, 0x4846534A, 201}, {0x2B48, 0x4846534A, 0},
  };
  for (const auto& c : cases) {
    Bytes b(512, 0);
    PutBE(b, 0, c.signature, 2);
    PutBE(b, 8, c.at8, 4);
    // The bytes are written big-endian and probed once with the block's LittleEndian flag on and
    // once with it off. The result must not depend on the flag, and the flag must be back to its
    // entry value afterwards.
    for (bool little : {true, false}) {
      MemoryBlock block = Block(b);
      block.LittleEndian = little;
      int32_t subType = -5;
      EXPECT_EQ(HFSFSTestAccess::Probe(block, subType), c.subType != 0);
      EXPECT_EQ(subType, c.subType);
      EXPECT_EQ(block.LittleEndian, little) << "byte order not restored";
    }
  }
}

// The baseline superblock uses little-endian fields: a count at 4, first data block 0 at 20, log
// block size 2 at 24, the magic at 56, state 1 at 58, revision 1 at 76, and the volume name at
// 120. Each case below breaks or stretches one of these fields.
Bytes ExtSuperblock() {
  Bytes b(512, 0);
  PutLE(b, 4, 1048576, 4);
  PutLE(b, 20, 0, 4);
  PutLE(b, 24, 2, 4);
  PutLE(b, 56, 0xEF53, 2);
  PutLE(b, 58, 1, 2);
  PutLE(b, 76, 1, 4);
  PutText(b, 120, "volname");
  return b;
}

TEST(ExtProbeTest, SuperblockTable) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    bool accepted;
    const char* volName;
  } cases[] = {
      {"sound", [](Bytes&) {}, true, "volname"},
      {"state 2", [](Bytes& b) { PutLE(b, 58, 2, 2); }, true, "volname"},
      {"state 3", [](Bytes& b) { PutLE(b, 58, 3, 2); }, false, ""},
      {"revision 2", [](Bytes& b) { PutLE(b, 76, 2, 4); }, false, ""},
      {"first data block 2", [](Bytes& b) { PutLE(b, 20, 2, 4); }, false, ""},
      {"first data block top bit", [](Bytes& b) { PutLE(b, 20, 0x80000000u, 4); }, false, ""},
      {"log block size 16", [](Bytes& b) { PutLE(b, 24, 16, 4); }, false, ""},
      {"wrong magic", [](Bytes& b) { PutLE(b, 56, 0x53EF, 2); }, false, ""},
      {"name of 16 characters", [](Bytes& b) { PutText(b, 120, "ABCDEFGHIJKLMNOP"); PutText(b, 136, "Q"); }, true,
       "ABCDEFGHIJKLMNOP"},
      {"empty name", [](Bytes& b) { b[120] = 0; }, true, ""},
  };
  for (const auto& c : cases) {
    Bytes bytes = ExtSuperblock();
    c.change(bytes);
    MemoryBlock block = Block(bytes);
    // The block starts big-endian. After the probe LittleEndian must be true in every case,
    // accepted or refused.
    block.LittleEndian = false;
    int32_t subType = -5;
    std::string name = "unchanged";
    EXPECT_EQ(ExtFSTestAccess::Probe(block, subType, name), c.accepted) << c.name;
    EXPECT_EQ(subType, c.accepted ? 1 : 0) << c.name;
    // On refusal the name keeps its sentinel. On acceptance it is the stored name, which is empty
    // when byte 120 is zero.
    EXPECT_EQ(name, c.accepted ? c.volName : "unchanged") << c.name;
    EXPECT_TRUE(block.LittleEndian) << c.name;
  }
}

// A single-volume image whose only entry carries the file-system object.
struct Volume {
  // Keeps the temporary folder, and with it the image file, alive for as long as the partition
  // objects that read it.
  TempDir dir;
  std::shared_ptr<DiskPartitions> map;
  PartitionDescRef part;
  // Writes volume.img through make, then opens it as a container. It reads the partition map,
  // which must report partType 0, and keeps the first entry.
  explicit Volume(const std::function<void(const std::filesystem::path&)>& make) {
    auto file = dir / "volume.img";
    make(file);
    map = std::make_shared<DiskPartitions>(OpenContainer(file, 512));
    EXPECT_TRUE(map->Read());
    EXPECT_EQ(map->partType, 0);
    part = map->Parts(0);
  }
};

TEST(ExtFSTest, ObjectOnRealVolumeGivesSize) {
  Volume v([](const auto& f) { MakeExt(f, 8 << 20, "ext4", "extlabel"); });
  EXPECT_EQ(v.part->FSInfo(), "Ext");
  // FSName stays empty until GetFS has made the file-system object, and afterwards it equals that
  // object's Info.
  EXPECT_EQ(v.part->FSName(), "") << "no object before GetFS";
  auto fs = std::dynamic_pointer_cast<ExtFS>(v.part->GetFS());
  ASSERT_TRUE(fs);
  EXPECT_TRUE(fs->IsValid());
  EXPECT_EQ(fs->VolumeName(), "extlabel");
  // The volume is 8 << 20 = 8,388,608 bytes; at 512 bytes per block that is 16,384 blocks.
  EXPECT_EQ(fs->VolumeSizeInBlocks(), 16384);
  EXPECT_EQ(fs->Info(), "Volume size: " + Globals::BlocksText(16384, 512, true));
  EXPECT_EQ(v.part->FSName(), fs->Info());
  int64_t used = 99;
  // used starts at 99 so the check shows the call writes 0 even though it reports failure.
  EXPECT_FALSE(fs->GetUsedBlockRange(used));
  EXPECT_EQ(used, 0);
  EXPECT_EQ(fs->CachedUsedSize(), -1);
  EXPECT_EQ(fs->Partition(), v.part->Partition());
}

TEST(NTFSTest, ObjectIsNeverValid) {
  Volume v([](const auto& f) { MakeNTFS(f, 8 << 20); });
  EXPECT_EQ(v.part->FSInfo(), "NTFS");
  auto fs = v.part->GetFS();
  ASSERT_TRUE(fs);
  // The NTFS object exists but is never valid. It gives size -1 and refuses to set a size.
  EXPECT_FALSE(fs->IsValid());
  EXPECT_EQ(fs->Info(), "<no information available for NTFS yet>");
  EXPECT_EQ(fs->VolumeSizeInBlocks(), -1);
  EXPECT_FALSE(fs->SetVolumeSizeInBlocks(100));
}

TEST(HFSFSTest, ObjectIsMadeOnceAndNotifies) {
  Volume v([](const auto& f) {
    CreateFile(f, 1 << 20);
    // A 1 MiB file whose header at offset 0 makes the partition report "HFSj+".
    WriteHFSHeader(f, 0, 0x482B, true);
  });
  EXPECT_EQ(v.part->FSInfo(), "HFSj+");
  auto fs = v.part->GetFS();
  ASSERT_TRUE(fs);
  // A second GetFS must hand back the same object, not a new one.
  EXPECT_EQ(v.part->GetFS(), fs);
  EXPECT_TRUE(fs->IsValid());
  EXPECT_EQ(fs->Info(), "<no info available yet>");
  int raised = 0;
  fs->BlockHasChanged = [&] { ++raised; };
  // Only notification 1 calls BlockHasChanged; notification 2 must leave the counter at 0.
  fs->Notify(2, Variant());
  EXPECT_EQ(raised, 0);
  fs->Notify(1, Variant());
  EXPECT_EQ(raised, 1);
}

}  // namespace
