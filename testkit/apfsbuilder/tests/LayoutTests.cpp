// Container-level features: large trees, checkpoints, offsets, several
// volumes, big files, and the command-line tool.
#include "testkit/apfsbuilder/ApfsBuilder.h"
#include "testkit/apfsbuilder/tests/ImageCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

using namespace ApfsBuilder;
using ImageCheck::ExpectApfsckClean;

namespace {

constexpr uint64_t Block = 4096;

// Reads 8 bytes at `at` in host byte order; callers keep at + 8 within the string, since memcpy
// does not check.
uint64_t Le64(const std::string& s, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}

// Same as Le64 for 4 bytes; the checksum loop relies on it to read each 32-bit word of an object.
uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Fletcher-64 as the format defines it, written independently of the builder.
bool ChecksumValid(const std::string& object) {
  // Both sums run modulo 2^32 - 1 over the object's 32-bit words from byte 8 on, skipping the
  // 8-byte checksum itself. Example: a body of all zero words leaves a = b = 0, so c1 = 0xffffffff
  // and c2 = 0xffffffff; a block whose stored checksum is zero therefore never passes.
  uint64_t a = 0, b = 0;
  const uint64_t mod = 0xffffffff;
  for (size_t i = 8; i < object.size(); i += 4) {
    a = (a + Le32(object, i)) % mod;
    b = (b + a) % mod;
  }
  // c1 and c2 are the two check values that bring both running sums to zero; they are compared
  // against the stored field with c2 in the high half.
  uint64_t c1 = mod - ((a + b) % mod);
  uint64_t c2 = mod - ((a + c1) % mod);
  return Le64(object, 0) == ((c2 << 32) | c1);
}

std::string ContainerBlock(const std::filesystem::path& image, uint64_t block, uint64_t offset = 0) {
  // Block numbers count from the container's start, so the byte offset of the container inside the
  // file is added before scaling by the block size.
  return ImageCheck::ReadFile(image, offset + block * Block, Block);
}

std::string PieceBytes(uint64_t offset, size_t length) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    uint64_t at = offset + i;
    // Each byte depends only on its absolute position in the file, so any piece can be recomputed
    // on its own and compared, however the builder splits or places it.
    s[i] = char(uint8_t((at >> 3) ^ (at >> 13) ^ (at * 7)));
  }
  return s;
}

void PieceGenerator(uint64_t offset, std::span<uint8_t> out) {
  // Builds the bytes in a string and copies them out, so the generator and the expected content
  // come from one function.
  std::string s = PieceBytes(offset, out.size());
  std::memcpy(out.data(), s.data(), out.size());
}

} // namespace

TEST(LayoutTest, ThousandsOfEntriesGiveIndexNodesInTheTreeAndObjectMap) {
  ImageCheck::TempDir dir;
  Container container;
  Volume& v = container.AddVolume("Many");
  std::map<std::string, uint64_t> want;
  for (int f = 0; f < 3; ++f) {
    std::string folderName = "folder-" + std::to_string(f);
    uint64_t folder = v.AddFolder(RootFolder, folderName);
    want[folderName] = folder;
    // 3 folders of 5000 files each, 15,003 paths in all with the folders, enough to need index
    // nodes in the file-system tree.
    for (int i = 0; i < 5000; ++i) {
      std::string name = "entry number " + std::to_string(i) + ".dat";
      // Only every fiftieth file (i % 50 == 0) gets content, its own name, which keeps the image
      // small while still writing some data extents.
      want[folderName + "/" + name] = v.AddFile(folder, name, i % 50 ? "" : name);
    }
  }
  WriteResult result = container.Write(dir / "many.img", {});
  const VolumeInfo& info = result.Volumes[0];
  // A depth of at least 3 means the tree has index levels above its leaves, not just one root
  // leaf.
  EXPECT_GE(info.FsTreeDepth, 3u);
  ExpectApfsckClean(dir / "many.img");

  // The volume's object map maps hundreds of nodes, so its root is an index node too.
  std::string vsb = ContainerBlock(dir / "many.img", info.SuperblockBlock);
  // Follows the block number at byte 128 of the volume superblock to the volume's object map, then
  // byte 48 of that to the map's root node.
  std::string omap = ContainerBlock(dir / "many.img", Le64(vsb, 128));
  std::string omapRoot = ContainerBlock(dir / "many.img", Le64(omap, 48));
  // The byte is cast before comparing, so a level of 1 or more shows the map's root is not a leaf.
  EXPECT_GE(uint16_t(omapRoot[34]), 1) << "object map root level";

  std::map<std::string, ImageCheck::Listed> listed = ImageCheck::Fls(dir / "many.img", info.SuperblockBlock);
  // Equal counts plus the per-path inode checks below mean fls lists exactly the described tree,
  // each name under the inode the builder returned.
  ASSERT_EQ(listed.size(), want.size());
  for (auto& [path, inode] : want)
    ASSERT_EQ(listed[path].Inode, inode) << path;
}

TEST(LayoutTest, OlderAndDamagedCheckpointsLeaveTheNewestValidOneInCharge) {
  struct Case {
    const char* Name;
    bool Stale, Damaged;
    uint64_t BlockZeroXid;
    // Moved defaults to false, so the four-field cases keep the descriptor area at its usual place
    // after block 0.
    bool Moved = false;
  } cases[] = {
      {"plain", false, false, 3},
      {"stale block zero", true, false, 2},
      {"damaged newest", false, true, 3},
      {"both", true, true, 2},
      {"descriptors after the data area", false, false, 3, true},
      {"moved, stale and damaged", true, true, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ImageCheck::TempDir dir;
    Container container;
    Volume& v = container.AddVolume("Checkpoints");
    uint64_t file = v.AddFile(RootFolder, "kept.txt", "still here\n");
    WriteOptions options;
    options.StaleBlockZero = c.Stale;
    options.DamagedNewestCheckpoint = c.Damaged;
    options.DescriptorAreaAfterData = c.Moved;
    WriteResult result = container.Write(dir / "cp.img", options);
    // Three checkpoints are written whatever the case; DamagedNewestCheckpoint adds one with xid 4
    // that fails its checksum, so 3 stays the newest valid.
    EXPECT_EQ(result.NewestXid, 3u);

    std::string zero = ContainerBlock(dir / "cp.img", 0);
    EXPECT_TRUE(ChecksumValid(zero));
    // Block 0's xid is 3 normally and 2 when StaleBlockZero leaves an older checkpoint there.
    EXPECT_EQ(Le64(zero, 16), c.BlockZeroXid);

    // Walk the descriptor area the way a reader must.
    uint64_t descBase = Le64(zero, 112), descBlocks = Le32(zero, 104);
    // When moved, the descriptor area starts right after the data area, whose base and length
    // block 0 holds at bytes 120 and 108; otherwise it starts at block 1.
    EXPECT_EQ(descBase, c.Moved ? Le64(zero, 120) + Le32(zero, 108) : 1u) << "descriptor area base";
    uint64_t newestValid = 0, invalidXid = 0;
    for (uint64_t b = 0; b < descBlocks; ++b) {
      std::string obj = ContainerBlock(dir / "cp.img", descBase + b);
      // Only blocks whose low 16 type bits equal 1 and whose bytes 32 to 35 hold that value are
      // taken as checkpoint superblocks; other descriptor blocks are skipped.
      if ((Le32(obj, 24) & 0xffff) != 1 || Le32(obj, 32) != 0x4253584e)
        continue;
      if (ChecksumValid(obj))
        newestValid = std::max(newestValid, Le64(obj, 16));
      else {
        // Only the damaged xid-4 checkpoint fails its checksum, so a single value is enough to
        // record it.
        invalidXid = Le64(obj, 16);
        // Whatever skips the checksum finds an object map of zeroes.
        EXPECT_EQ(ContainerBlock(dir / "cp.img", Le64(obj, 160)), std::string(Block, '\0'));
      }
    }
    EXPECT_EQ(newestValid, 3u);
    // Zero means every checkpoint superblock found was valid.
    EXPECT_EQ(invalidXid, c.Damaged ? 4u : 0u);

    // Block 0's checkpoint must lead somewhere valid: to the volume as it was
    // before its content was written, so a reader that stops there shows it.
    std::string omap = ContainerBlock(dir / "cp.img", Le64(zero, 160));
    std::string omapRoot = ContainerBlock(dir / "cp.img", Le64(omap, 48));
    ASSERT_TRUE(ChecksumValid(omap) && ChecksumValid(omapRoot));
    // The root must hold exactly one entry, the single volume, so the key and value read next are
    // that entry's.
    ASSERT_EQ(Le32(omapRoot, 36), 1u) << "one volume mapped";
    uint32_t tocLen = uint16_t(Le32(omapRoot, 40) >> 16);
    // The first entry's key offset (low 16 bits at 56) counts from the end of the table of
    // contents, whose length is the high 16 bits at 40. Example: a 64-byte table and key offset 0
    // put the key at byte 120.
    size_t key = 56 + tocLen + uint16_t(Le32(omapRoot, 56));
    // The value offset (high 16 bits at 56) counts back from 40 bytes before the block end.
    // Example: offset 16 gives 4096 - 40 - 16 = 4040.
    size_t value = Block - 40 - uint16_t(Le32(omapRoot, 56) >> 16);
    EXPECT_EQ(Le64(omapRoot, key), Le64(zero, 184)) << "maps the volume's object id";
    // The key's second 8 bytes hold the xid of the mapping, which must match block 0's own
    // checkpoint, 2 when stale and 3 otherwise.
    EXPECT_EQ(Le64(omapRoot, key + 8), c.BlockZeroXid);
    // The value's second 8 bytes give the block of the volume superblock this checkpoint refers
    // to.
    uint64_t vsbBlock = Le64(omapRoot, value + 8);
    std::string volume = ContainerBlock(dir / "cp.img", vsbBlock);
    EXPECT_TRUE(ChecksumValid(volume));
    EXPECT_EQ(Le64(volume, 16), c.BlockZeroXid);
    EXPECT_EQ(Le64(volume, 184), c.Stale ? 0u : 1u) << "files in the volume";
    // With a stale block 0 the older checkpoint points at an earlier copy of the volume
    // superblock, not the one the write reported.
    EXPECT_EQ(vsbBlock == result.Volumes[0].SuperblockBlock, !c.Stale);

    // A block 0 from an older checkpoint is what an unclean unmount leaves,
    // which apfsck's crash report (-c) flags by design.
    ExpectApfsckClean(dir / "cp.img", 0, c.Stale ? "-uw" : "-cuw");
    ImageCheck::ProgramResult pstat = ImageCheck::Run({"pstat", "-P", "apfs", (dir / "cp.img").string()});
    // pstat must still pick the newest valid checkpoint, xid 3, even when block 0 is older and xid
    // 4 is damaged.
    EXPECT_NE(pstat.Out.find("NX xid: 3\n"), std::string::npos) << pstat.Out << pstat.Err;
    // Reading through the newest volume superblock must show the file's content in every case.
    EXPECT_EQ(ImageCheck::Icat(dir / "cp.img", result.Volumes[0].SuperblockBlock, std::to_string(file)),
              "still here\n");
  }
}

TEST(LayoutTest, ContainerInsideAGptPartitionMadeBySfdisk) {
  ImageCheck::TempDir dir;
  std::filesystem::path image = dir / "disk.img";
  // 270,336 sectors of 512 bytes is 132 MiB, starting 1 MiB in; the partition ends at sector 2048
  // + 270336 - 1 = 272383.
  const uint64_t sectors = 300000, start = 2048, size = 270336; // partition of 132 MiB
  // Creates an empty file and sets its size to 300,000 sectors, so sfdisk has a disk to partition.
  std::ofstream(image, std::ios::binary).close();
  std::filesystem::resize_file(image, sectors * 512);
  ImageCheck::ProgramResult sfdisk =
      ImageCheck::Run({"sfdisk", "--quiet", image.string()},
                      "label: gpt\nstart=" + std::to_string(start) + ", size=" + std::to_string(size) +
                          ", type=7C3457EF-0000-11AA-AA11-00306543ECAC, name=\"container\"\n");
  ASSERT_EQ(sfdisk.ExitCode, 0) << sfdisk.Err;
  // Keeps the bytes before the partition so the check after writing can show the builder touched
  // only the partition.
  std::string gptBefore = ImageCheck::ReadFile(image, 0, start * 512);

  Container container;
  Volume& v = container.AddVolume("Inside");
  uint64_t file = v.AddFile(v.AddFolder(RootFolder, "in"), "file.txt", "inside a partition\n");
  WriteOptions options;
  options.Offset = start * 512;
  // 270336 * 512 / 4096 = 33,792 blocks, exactly filling the partition.
  options.BlockCount = size * 512 / Block;
  WriteResult result = container.Write(image.string(), options);

  EXPECT_EQ(std::filesystem::file_size(image), sectors * 512) << "the caller's file keeps its size";
  EXPECT_TRUE(ImageCheck::ReadFile(image, 0, start * 512) == gptBefore) << "the partition map is untouched";
  ImageCheck::ProgramResult mmls = ImageCheck::Run({"mmls", image.string()});
  // mmls prints start, end and length in sectors; this line must match the partition sfdisk made.
  EXPECT_NE(mmls.Out.find("0000002048   0000272383   0000270336   container"), std::string::npos) << mmls.Out;
  // Every later check passes the same byte offset so each tool reads the container inside the
  // partition, not the GPT at byte 0.
  ExpectApfsckClean(image, options.Offset);
  auto listed = ImageCheck::Fls(image, result.Volumes[0].SuperblockBlock, options.Offset);
  EXPECT_EQ(listed["in/file.txt"].Inode, file);
  EXPECT_EQ(ImageCheck::Icat(image, result.Volumes[0].SuperblockBlock, std::to_string(file), options.Offset),
            "inside a partition\n");
}

TEST(LayoutTest, SeveralVolumesKeepTheirOwnNamesRolesAndTrees) {
  struct Case {
    std::string Name;
    bool CaseSensitive;
    uint16_t Role;
    std::string RoleText;
  } cases[] = {
      {"Macintosh HD", false, Role::None, "No specific role"},
      {"Sensitive", true, Role::User, "User"},
      {"Ünïcødé Vølume", false, Role::Recovery, "Recovery"},
  };
  ImageCheck::TempDir dir;
  Container container;
  std::vector<uint64_t> files;
  for (const Case& c : cases) {
    // Each volume has its own name, case sensitivity and role, so a mix-up between volumes shows
    // up in the per-volume checks below.
    Volume& v = container.AddVolume(c.Name, c.CaseSensitive, c.Role);
    files.push_back(v.AddFile(RootFolder, c.Name + ".txt", "in " + c.Name));
  }
  WriteResult result = container.Write(dir / "volumes.img", {});
  ASSERT_EQ(result.Volumes.size(), 3u);
  ExpectApfsckClean(dir / "volumes.img");
  // One pstat run lists every volume; each iteration searches its output for that volume's
  // superblock block and its name with role text.
  ImageCheck::ProgramResult pstat = ImageCheck::Run({"pstat", "-P", "apfs", (dir / "volumes.img").string()});
  for (size_t i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    uint64_t vsb = result.Volumes[i].SuperblockBlock;
    EXPECT_NE(pstat.Out.find("APSB Block Number: " + std::to_string(vsb)), std::string::npos) << pstat.Out;
    EXPECT_NE(pstat.Out.find("Name (Role): " + c.Name + " (" + c.RoleText + ")"), std::string::npos) << pstat.Out;
    auto listed = ImageCheck::Fls(dir / "volumes.img", vsb);
    // Each volume's tree must hold only its own file, so listing by superblock block must not
    // reach another volume.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.begin()->first, c.Name + ".txt");
    EXPECT_EQ(ImageCheck::Icat(dir / "volumes.img", vsb, std::to_string(files[i])), "in " + c.Name);
    std::string superblock = ContainerBlock(dir / "volumes.img", vsb);
    // The incompatible-features field at byte 56 must read 8 for a case-sensitive volume and 1 for
    // a case-insensitive one.
    EXPECT_EQ(Le64(superblock, 56), c.CaseSensitive ? 8u : 1u) << "incompatible features";
  }
}

TEST(LayoutTest, GeneratedFileIsWrittenPieceByPieceAndReadsBackWhole) {
  ImageCheck::TempDir dir;
  Container container;
  Volume& v = container.AddVolume("Big");
  // 12 MiB + 12345 = 12,595,201 bytes, which does not end on a 4096-byte boundary.
  const uint64_t size = (12ull << 20) + 12345; // spans many write pieces and ends mid-block
  uint64_t largestPiece = 0, asked = 0;
  uint64_t file = v.AddFile(RootFolder, "big.bin", size, [&](uint64_t offset, std::span<uint8_t> out) {
    // ASSERT in a void lambda returns from the generator only, but the failure still stands for
    // the test.
    ASSERT_LE(offset + out.size(), size);
    // asked tracks the next expected offset; equality shows each request starts where the previous
    // one ended.
    ASSERT_EQ(offset, asked) << "pieces arrive in order";
    asked += out.size();
    largestPiece = std::max<uint64_t>(largestPiece, out.size());
    PieceGenerator(offset, out);
  });
  WriteResult result = container.Write(dir / "big.img", {});
  EXPECT_EQ(asked, size);
  // A piece of at most 1 MiB against a 12 MiB file shows the builder never buffers the whole file
  // at once.
  EXPECT_LE(largestPiece, 1u << 20) << "no piece holds the whole file";
  ExpectApfsckClean(dir / "big.img");
  std::string data = ImageCheck::Icat(dir / "big.img", result.Volumes[0].SuperblockBlock, std::to_string(file));
  ASSERT_EQ(data.size(), size);
  EXPECT_TRUE(data == PieceBytes(0, size));
}

// Pieces of three blocks, every two neighbours swapped on disk: the checker
// accepts the image, the file reads back whole, and the second piece lies
// before the first.
TEST(LayoutTest, FragmentedFileHasSwappedExtents) {
  ImageCheck::TempDir dir;
  Container container;
  Volume& v = container.AddVolume("Pieces");
  // 10 * 3 * 4096 + 100 = 122,980 bytes: ten pieces of three blocks and a 100-byte tail in one
  // partial block.
  const uint64_t size = 10 * 3 * Block + 100; // ten whole pieces and a short one
  uint64_t file = v.AddFile(RootFolder, "pieces.bin", size, PieceGenerator);
  // Must come after AddFile; 3 is the piece length in blocks.
  v.Fragment(file, 3);
  WriteResult result = container.Write(dir / "pieces.img", {});
  ExpectApfsckClean(dir / "pieces.img");
  std::string data = ImageCheck::Icat(dir / "pieces.img", result.Volumes[0].SuperblockBlock, std::to_string(file));
  ASSERT_EQ(data.size(), size);
  EXPECT_TRUE(data == PieceBytes(0, size));
  std::string image = ImageCheck::ReadFile(dir / "pieces.img", 0, result.BlockCount * Block);
  // Searching the whole image for the bytes of the first and second three-block pieces finds where
  // each landed; PieceBytes depends on absolute file offset, so the two runs differ.
  size_t first = image.find(PieceBytes(0, 3 * Block)), second = image.find(PieceBytes(3 * Block, 3 * Block));
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  // The second piece ending exactly where the first begins shows the neighbours were swapped on
  // disk.
  EXPECT_EQ(second + 3 * Block, first);
  // Fragment on a folder has no data to split and must throw.
  EXPECT_THROW(v.Fragment(RootFolder, 3), std::runtime_error);
}

TEST(LayoutTest, CommandLineToolMakesCheckedImages) {
  // APFS_BUILD_TOOL is a compile-time macro giving the tool to run.
  std::string tool = APFS_BUILD_TOOL;
  struct Case {
    std::vector<std::string> Args;
    uint64_t Offset;
    std::string ApfsckFlags;
    std::string Expect; // a path fls must list
  } cases[] = {
      {{"small"}, 0, "-cuw", "docs/hello.txt"},
      {{"--offset", "1048576", "--stale-block-zero", "--damaged-checkpoint", "small"}, 1048576, "-uw", "to-hello"},
      {{"--entries", "3000", "--folders", "7", "many-entries"}, 0, "-cuw", "folder-3/entry-2999.txt"},
      {{"--size", "5000000", "big-file"}, 0, "-cuw", "big.bin"},
      {{"--size", "5000000", "--fragment", "3", "big-file"}, 0, "-cuw", "big.bin"},
  };
  for (const Case& c : cases) {
    // The last argument is the image kind, which names each case in failure output.
    SCOPED_TRACE(c.Args.back());
    ImageCheck::TempDir dir;
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    argv.push_back((dir / "tool.img").string());
    ImageCheck::ProgramResult r = ImageCheck::Run(argv);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    std::smatch m;
    // The tool prints the superblock's block number; the captured digits feed fls, so a missing
    // line stops the case before any reading.
    ASSERT_TRUE(std::regex_search(r.Out, m, std::regex("superblock at block (\\d+)"))) << r.Out;
    ExpectApfsckClean(dir / "tool.img", c.Offset, c.ApfsckFlags);
    auto listed = ImageCheck::Fls(dir / "tool.img", std::stoull(m[1]), c.Offset);
    EXPECT_TRUE(listed.count(c.Expect)) << c.Expect;
  }
  {
    SCOPED_TRACE("manifest");
    ImageCheck::TempDir dir;
    // A three-line manifest: a volume, a folder d, and a file d/f with quoted content.
    std::ofstream(dir / "list.txt") << "volume Listed\nfolder d\nfile d/f \"from a manifest\"\n";
    ImageCheck::ProgramResult r =
        ImageCheck::Run({tool, "--manifest", (dir / "list.txt").string(), (dir / "m.img").string()});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    ExpectApfsckClean(dir / "m.img");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.Out, m, std::regex("superblock at block (\\d+)"))) << r.Out;
    auto listed = ImageCheck::Fls(dir / "m.img", std::stoull(m[1]));
    // The inode fls reports for d/f is read back, tying the listed name to the manifest's quoted
    // content.
    EXPECT_EQ(ImageCheck::Icat(dir / "m.img", std::stoull(m[1]), std::to_string(listed["d/f"].Inode)),
              "from a manifest");
    std::ofstream(dir / "bad.txt") << "volume V\nfile nowhere/f \"x\"\n";
    ImageCheck::ProgramResult bad =
        ImageCheck::Run({tool, "--manifest", (dir / "bad.txt").string(), (dir / "bad.img").string()});
    // Exit code 1 with the line number marks a bad manifest, apart from the 2 that an unknown
    // option gives below.
    EXPECT_EQ(bad.ExitCode, 1);
    EXPECT_NE(bad.Err.find("manifest line 2"), std::string::npos) << bad.Err;
  }
  // No temporary folder is needed: the tool must reject the option before writing anything.
  ImageCheck::ProgramResult bad = ImageCheck::Run({tool, "--bogus", "small", "x.img"});
  EXPECT_EQ(bad.ExitCode, 2);
  EXPECT_NE(bad.Err.find("unknown option --bogus"), std::string::npos);
}

TEST(LayoutTest, TheSameDescriptionGivesTheSameBytes) {
  // Fixtures can be rebuilt and compared by checksum: nothing depends on the clock.
  ImageCheck::TempDir dir;
  // Builds the same described volume with a hard link and a 5000-byte attribute, so several kinds
  // of records and a stale block 0 must all come out byte-identical.
  auto build = [&](const std::string& name, const std::string& uuid) {
    Container container;
    Volume& v = container.AddVolume("Same");
    uint64_t f = v.AddFile(v.AddFolder(RootFolder, "d"), "f", "content");
    v.AddHardLink(RootFolder, "l", f);
    v.SetXattr(f, "x", std::string(5000, 'x'));
    WriteOptions options;
    options.StaleBlockZero = true;
    options.Uuid = uuid;
    // Only the used blocks plus 64 more are compared, covering the older checkpoint's objects but
    // not the free space after them.
    WriteResult r = container.Write((dir / name).string(), options);
    // Past the used blocks lie the older checkpoint's objects, then free space.
    return ImageCheck::ReadFile(dir / name, 0, size_t(r.UsedBlocks + 64) * Block);
  };
  std::string first = build("a.img", "");
  // Two builds with an empty UUID must match byte for byte.
  EXPECT_TRUE(first == build("b.img", ""));
  std::string other = build("c.img", "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_FALSE(first == other);
  // Bytes 72 to 75 of block 0 must hold the first four bytes of the given UUID in the order
  // written.
  EXPECT_EQ(other.substr(72, 4), std::string("\x01\x23\x45\x67", 4)) << "container UUID in block 0";
}
