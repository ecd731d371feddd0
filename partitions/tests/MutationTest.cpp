// Randomly damaged partition maps and boot sectors: the reader and the probes
// must answer (or fail) without crashing, hanging or allocating without bound.
// Also replays the fuzz corpus. Under the sanitizers an allocation above the
// limit below stops the run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "containers/Container.h"
#include "partitions/DiskPartitions.h"
#include "partitions/FileSystem.h"
#include "partitions/fuzz/MapReaderHarness.h"
#include "partitions/tests/DiskImageKit.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reads this hook at start-up, and any allocation over 256 MB then ends the run.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=256"; }
#endif

using namespace DiskImageKit;
namespace fs = std::filesystem;

namespace {


// Holds one disk image to damage, the block size it is read with, and the weighted byte ranges
// that mutations land in.
struct Base {
  std::string name;
  fs::path image;
  int32_t blockSize;
  std::vector<std::pair<int64_t, int64_t>> ranges;  // byte ranges that mutations hit
};

// Reads the map and everything the disk list and the summary ask of it.
void Exercise(const fs::path& image, int32_t blockSize) {
  DiskPartitions map(OpenContainer(image, blockSize));
  if (!map.Read()) return;
  map.Description();
  for (int32_t i = 0; i <= map.PartsUbound(); ++i) {
    PartitionDescRef part = map.Parts(i);
    part->FSInfo();
    map.GapBlocks(i);
    if (auto fsObject = part->GetFS()) {
      fsObject->Info();
      fsObject->VolumeSizeInBlocks();
    }
  }
}

std::vector<Base> MakeBases(TempDir& dir) {
  std::vector<Base> bases;
  // Listing the first 2048 bytes three times triples how often a pick lands in them. Each
  // partition the reader finds adds 4096 bytes starting at startBlk × 512.
  auto add = [&](const std::string& name, const fs::path& image, int32_t blockSize) {
    // The first blocks (MBR, GPT header, first map entries) are hit most often.
    Base b{name, image, blockSize, {{0, 64 * 1024}, {0, 2048}, {0, 2048}, {0, 2048}}};
    DiskPartitions map(OpenContainer(image, blockSize));
    if (map.Read())
      for (auto& p : map.AllParts()) b.ranges.emplace_back(p->startBlk * 512, 4096);
    bases.push_back(b);
  };

  fs::path mbr = dir / "mbr.img";
  CreateFile(mbr, 40 * MiB);
  // Three MBR entries: FAT16 at 64 (16 MiB), Linux at 32832 (2 MiB), and a 16-unit type 7 entry
  // with no volume written into it.
  RunOrFail({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", mbr.string()},
            "label: dos\nstart=64, size=32768, type=6\nstart=32832, size=4096, type=83\n"
            "start=36928, size=16, type=7\n");
  MakeFAT(dir / "fat.vol", 16 * MiB, 16, "MUT");
  CopyVolume(dir / "fat.vol", mbr, 64 * 512);
  MakeExt(dir / "ext.vol", 2 * MiB, "ext2", "mut");
  CopyVolume(dir / "ext.vol", mbr, 32832 * 512);
  add("MBR", mbr, 512);

  fs::path gpt = dir / "gpt.img";
  CreateFile(gpt, 60 * MiB);
  // Three GPT entries: a real FAT32 volume, an APFS entry holding only NXSB at byte 32 of its
  // first block, and an HFS header at 100000.
  WriteGPT(gpt, {},
           {{kBasicDataType, Bytes(16, 1), 64, 64 + 81920 - 1, 0, u"fat32"},
            {kAPFSType, Bytes(16, 2), 90000, 99999, 0, u"apfs"},
            {kBasicDataType, Bytes(16, 3), 100000, 100999, 0, u"hfs"}});
  MakeFAT(dir / "fat32.vol", 40 * MiB, 32, "MUT32");
  CopyVolume(dir / "fat32.vol", gpt, 64 * 512);
  Bytes nxsb(512, 0);
  PutText(nxsb, 32, "NXSB");
  WriteBytes(gpt, 90000 * 512, nxsb);
  WriteHFSHeader(gpt, 100000 * 512, 0x482B, true);
  add("GPT", gpt, 512);
  // The same GPT image is also read in 4096-byte blocks.
  add("GPT in 4096-byte blocks", gpt, 4096);

  fs::path apm = dir / "apm.img";
  CreateFile(apm, 2 * MiB);
  WriteAPM(apm, true, {{64, 100, "Apple_HFS", "a"}, {164, 100, "Apple_Free", ""}});
  WriteHFSHeader(apm, 64 * 512, 0x4858, false);
  add("APM", apm, 512);
  add("APM in 2048-byte blocks", apm, 2048);

  fs::path ipod = dir / "ipod.img";
  CreateFile(ipod, 1 * MiB);
  // The boot code area gets 2048 in the two bytes at offset 11 and the text at 430, in front of
  // one type 0x0B entry.
  Bytes boot(446, 0);
  PutLE(boot, 11, 2048, 2);
  PutText(boot, 430, "Apple iPod");
  WriteBytes(ipod, 0, MBRBlock({{0, 0x0B, 4, 100}}, boot));
  add("iPod", ipod, 512);

  MakeNTFS(dir / "ntfs.img", 4 * MiB);
  add("NTFS", dir / "ntfs.img", 512);
  MakeExFAT(dir / "exfat.img", 4 * MiB);
  add("exFAT", dir / "exfat.img", 512);
  return bases;
}

TEST(MutationTest, DamagedMapsAndBootSectorsNeverCrash) {
  TempDir dir;
  std::vector<Base> bases = MakeBases(dir);
  // MakeBases reports failures without stopping, and a broken base would make every round
  // meaningless.
  ASSERT_FALSE(HasFailure());
  const char* env = std::getenv("ORDANIX_MUTATIONS");
  // ORDANIX_MUTATIONS sets the rounds per base; a non-number gives atoi's 0 and no rounds.
  const int perBase = env ? std::atoi(env) : 300;
  // A fixed seed makes every run hit the same bytes, and the trace names it.
  const uint32_t seed = 20261212;
  std::mt19937 rng(seed);
  for (const Base& base : bases) {
    SCOPED_TRACE(base.name + ", seed " + std::to_string(seed));
    for (int round = 0; round < perBase; ++round) {
      // Save what the mutations overwrite, damage, read, restore.
      std::vector<std::pair<int64_t, Bytes>> saved;
      int changes = 1 + int(rng() % 8);
      for (int k = 0; k < changes; ++k) {
        const auto& range = base.ranges[rng() % base.ranges.size()];
        int width = (rng() % 3 == 0) ? 4 : 1;
        // at stays below first + length - width, so a write of width bytes never leaves its range.
        int64_t at = range.first + int64_t(rng() % uint64_t(range.second - width));
        saved.emplace_back(at, ReadBytes(base.image, at, size_t(width)));
        Bytes value;
        uint32_t r = rng();
        static const uint32_t kSpecial[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 128, 92, 0x10000, 0xEE};
        // Half the time the value is a boundary such as 0, the sign bit, all ones or a small
        // count.
        if (rng() % 2) r = kSpecial[rng() % (sizeof kSpecial / sizeof kSpecial[0])];
        PutLE(value, 0, r, width);
        WriteBytes(base.image, at, value);
      }
      Exercise(base.image, base.blockSize);
      // Restoring in reverse order undoes overlapping writes: the first save, taken before any
      // change, is written last.
      for (auto it = saved.rbegin(); it != saved.rend(); ++it) WriteBytes(base.image, it->first, it->second);
    }
  }
}

TEST(MutationTest, FuzzCorpusReplays) {
  // The corpus path is a build-time macro, and an empty folder fails the final check.
  fs::path corpus = ORDANIX_FUZZ_CORPUS;
  ASSERT_TRUE(fs::is_directory(corpus)) << corpus;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    MapReaderHarness::RunOne(data.data(), data.size());
    ++files;
  }
  EXPECT_GT(files, 0);
}

// Writes seed inputs for the fuzzer (run by hand with ORDANIX_CORPUS_OUT set).
TEST(MutationTest, DISABLED_WriteCorpusSeeds) {
  // The DISABLED_ prefix keeps gtest from running this test unless disabled tests are requested,
  // and the output folder is required.
  const char* out = std::getenv("ORDANIX_CORPUS_OUT");
  ASSERT_TRUE(out);
  TempDir dir;
  std::vector<Base> bases = MakeBases(dir);
  int n = 0;
  for (const Base& base : bases) {
    // Each seed is one selector byte for the block size (2 for 2048, 3 for 4096, 0 otherwise)
    // followed by the image's first 64 KiB.
    uint8_t selector = base.blockSize == 2048 ? 2 : base.blockSize == 4096 ? 3 : 0;
    Bytes seed = {selector};
    Bytes head = ReadBytes(base.image, 0, 64 * 1024);
    seed.insert(seed.end(), head.begin(), head.end());
    std::ofstream(fs::path(out) / ("seed-" + std::to_string(n++)), std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
  }
}

}  // namespace
