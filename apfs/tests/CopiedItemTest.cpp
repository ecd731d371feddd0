// Copy-out end to end: real images and builder images copied into temporary
// folders, checked byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>

#include <future>
#include <map>
#include <random>
#include <thread>

#include <zlib.h>

#include "testkit/apfsbuilder/ApfsBuilder.h"
#include "apfs/tests/CopyTestSupport.h"
#include "fileswin/tests/DamagedImageKit.h"

using namespace copytest;
using Corvane::APFSDirEntry;
using Corvane::APFSDisk;

namespace {

std::string Pattern(uint64_t size, uint32_t seed) {
  std::string s(size, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = char(gen() & 0xFF);
  return s;
}

ApfsBuilder::Generator FromString(std::shared_ptr<std::string> data) {
  return [data](uint64_t offset, std::span<uint8_t> out) {
    std::memcpy(out.data(), data->data() + offset, out.size());
  };
}

// An LZVN stream of literals only: a valid stream a decoder must follow.
std::string LzvnLiterals(const std::string& bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size();) {
    size_t n = std::min<size_t>(271, bytes.size() - at);
    if (n >= 16) {
      out += char(0xE0);
      out += char(n - 16);
    } else {
      out += char(0xE0 | n);
    }
    out += bytes.substr(at, n);
    at += n;
  }
  return out + std::string("\x06\0\0\0\0\0\0\0", 8);
}

std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// 64-bit words as the image stores them, to find and patch a record.
std::string Le64s(std::initializer_list<uint64_t> words) {
  std::string out;
  for (uint64_t w : words) out.append(reinterpret_cast<const char*>(&w), 8);
  return out;
}
std::string Be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The resource fork of a compressed file in 64 KiB pieces; every third piece
// is stored rather than compressed, as the format allows.
std::string CompressedFork(const std::string& bytes, uint32_t kind) {
  std::vector<std::string> pieces;
  for (size_t at = 0, i = 0; at < bytes.size(); at += 65536, ++i) {
    std::string plain = bytes.substr(at, 65536);
    if (i % 3 == 2) {
      pieces.push_back((kind == 8 ? "\x06" : "\xff") + plain);
    } else if (kind == 8) {
      pieces.push_back(LzvnLiterals(plain));
    } else {
      uLongf size = compressBound(uLong(plain.size()));
      std::string packed(size, '\0');
      compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                uLong(plain.size()), 6);
      packed.resize(size);
      pieces.push_back(packed);
    }
  }
  std::string fork;
  if (kind == 8) {
    uint32_t offset = uint32_t(4 * (pieces.size() + 1));
    for (const auto& p : pieces) {
      fork += Le32(offset);
      offset += uint32_t(p.size());
    }
    fork += Le32(offset);
    for (const auto& p : pieces) fork += p;
    return fork;
  }
  std::string table = Le32(uint32_t(pieces.size())), data;
  uint32_t offset = uint32_t(4 + 8 * pieces.size());
  for (const auto& p : pieces) {
    table += Le32(offset) + Le32(uint32_t(p.size()));
    offset += uint32_t(p.size());
    data += p;
  }
  std::string body = table + data;
  fork = Be32(256) + Be32(256 + 4 + uint32_t(body.size())) + Be32(4 + uint32_t(body.size())) + Be32(0);
  fork.resize(256, '\0');
  return fork + Be32(uint32_t(body.size())) + body;
}

std::string DecmpfsHeader(uint32_t kind, uint64_t size) {
  return "fpmc" + Le32(kind) + std::string(reinterpret_cast<const char*>(&size), 8);
}

ApfsBuilder::VolumeOptions Named(const char* name) {
  ApfsBuilder::VolumeOptions options;
  options.Name = name;
  return options;
}

}  // namespace

TEST(CleanedName, KeepsNamesInsideTheFolder) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"notes.txt", "notes.txt"}, {"a:b", "a:b"},        {"a/b", "a:b"},   {"../../etc", "..:..:etc"},
      {"", ""},                   {".", ""},             {"..", ""},       {std::string("n\0n", 3), ""},
      {"...", "..."},             {"ünïcødé", "ünïcødé"}, {"/", ":"},
  };
  for (const auto& c : cases) EXPECT_EQ(CopiedItem::CleanedName(c.in), c.out) << c.in;
}

TEST(CopyOut, RealImagesCopyWithTheirChecksums) {
  struct Image {
    const char* file;
    uint64_t offset;
    std::map<std::string, std::string> sha256;  // path below the volume root → checksum
  } images[] = {
      {"bare-container.raw",
       0,
       {{"passwords.txt", Sha256("place,user,password\nbank,joesmith,superrich\nalarm system,-,1234\n"
                                 "treasure chest,-,1111\nuber secret laire,admin,admin\n")},
        {"a_directory/a_file", Sha256("This is a text file.\n\nWe should be able to parse it.\n")},
        {"a_directory/another_file", "c7fbc0e821c0871805a99584c6a384533909f68a6bbe9a2a687d28d9f3b10c16"},
        {"a_directory/a_resourcefork", Sha256("")}}},
      {"gpt-features.img", 20480, GptFeaturesChecksums()},
      {"gpt-case-sensitive.img",
       20480,
       {{"file-a.txt", Sha256("file-a\n")}, {"file-b.txt", Sha256("file-b\n")}, {"file-c.txt", Sha256("file-c\n")}}},
  };
  for (const auto& image : images) {
    SCOPED_TRACE(image.file);
    std::string err;
    auto disk = APFSDisk::Open((FixtureDir() / image.file).string(), image.offset, err);
    ASSERT_TRUE(disk) << err;
    auto vol = disk->Volumes.at(0);
    fs::path out = FreshDir(image.file);
    auto r = Copy(VolumeRoot(vol), out / vol->name);
    ASSERT_EQ(r.errMsg, "");
    ASSERT_FALSE(r.cancelled);
    fs::path root = out / vol->name / "root";
    int64_t total = 0;
    for (const auto& [path, sha] : image.sha256) {
      std::string bytes = ReadFile(root / path);
      total += int64_t(bytes.size());
      EXPECT_EQ(Sha256(bytes), sha) << path;
    }
    // Nothing but regular files and folders arrives; symbolic links are skipped.
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      EXPECT_TRUE(e.is_regular_file() || e.is_directory()) << e.path();
      EXPECT_FALSE(e.is_symlink()) << e.path();
      // The event log folder of the first image is not listed in its README.
      if (e.is_regular_file() && e.path().string().find(".fseventsd") == std::string::npos) {
        EXPECT_TRUE(image.sha256.count(fs::relative(e.path(), root).string())) << "unexpected " << e.path();
      }
    }
    fs::remove_all(out);
  }
}

TEST(CopyOut, SetsModificationAndAccessTimes) {
  std::string err;
  auto disk = APFSDisk::Open((FixtureDir() / "bare-container.raw").string(), 0, err);
  ASSERT_TRUE(disk) << err;
  std::vector<Corvane::APFSDirectoryRef> keep;
  auto entry = EntryAt(disk->Volumes[0], "a_directory/another_file", keep);
  ASSERT_TRUE(entry);
  fs::path out = FreshDir("times");
  auto r = Copy(entry, out / "another_file");
  ASSERT_EQ(r.errMsg, "");
  EXPECT_EQ(r.logical, 22);
  EXPECT_EQ(r.bytesDone, 22);
  EXPECT_EQ(MtimeNs(out / "another_file"), 1642144781220637293);
  auto node = Corvane::APFSiNode::Read(disk->Volumes[0], entry->ID);
  EXPECT_EQ(AtimeNs(out / "another_file"), node->Accessed->ns);
  fs::remove_all(out);
}

TEST(CopyOut, CopyingAgainGivesFreeNamesAndMergesFolders) {
  std::string err;
  auto disk = APFSDisk::Open((FixtureDir() / "gpt-case-sensitive.img").string(), 20480, err);
  ASSERT_TRUE(disk) << err;
  std::vector<Corvane::APFSDirectoryRef> keep;
  auto rootFolder = EntryAt(disk->Volumes[0], "", keep);
  auto fileA = EntryAt(disk->Volumes[0], "file-a.txt", keep);
  ASSERT_TRUE(rootFolder && fileA);
  fs::path out = FreshDir("again");

  for (int i = 0; i < 3; ++i) ASSERT_EQ(Copy(rootFolder, out / "copy").errMsg, "");
  for (const char* name : {"file-a.txt", "file-a.txt_$2", "file-a.txt_$2_$3", "file-c.txt_$2_$3"})
    EXPECT_EQ(ReadFile(out / "copy" / name), std::string(name).substr(0, 6) + "\n") << name;
  EXPECT_FALSE(fs::exists(out / "copy" / "file-a.txt_$3"));

  // A single file chosen onto an existing name goes beside it.
  WriteFile(out / "mine.txt", "keep me");
  ASSERT_EQ(Copy(fileA, out / "mine.txt").errMsg, "");
  EXPECT_EQ(ReadFile(out / "mine.txt"), "keep me");
  EXPECT_EQ(ReadFile(out / "mine.txt_$2"), "file-a\n");

  // A symbolic link in the way is never written through.
  fs::create_directories(out / "elsewhere");
  fs::create_symlink(out / "elsewhere" / "victim", out / "link.txt");
  ASSERT_EQ(Copy(fileA, out / "link.txt").errMsg, "");
  EXPECT_FALSE(fs::exists(out / "elsewhere" / "victim"));
  EXPECT_EQ(ReadFile(out / "link.txt_$2"), "file-a\n");
  fs::remove_all(out);
}

// A builder image whose whole volume is copied and compared with the model.
class BuilderCopy : public ::testing::Test {
 protected:
  struct Expected {
    std::string bytes;
    uint64_t mtime, atime;
  };

  void Add(uint64_t parent, const std::string& dirPath, const std::string& name, std::string bytes, int kind = 0,
           std::vector<ApfsBuilder::DataRange> ranges = {}) {
    ApfsBuilder::Metadata meta;
    meta.ModifyTime = 1600000000123456789ull + expected.size() * 1000000007ull;
    meta.AccessTime = meta.ModifyTime + 55;
    auto data = std::make_shared<std::string>(bytes);
    if (kind == 1) {
      volume->AddCompressedFile(parent, name, bytes, meta);
    } else if (kind >= 4) {
      // Compressed by us: 4 and 8 in resource-fork pieces, 7 inline LZVN.
      meta.BsdFlags |= 0x20;
      uint64_t inode = volume->AddFile(parent, name, "", meta);
      std::string header = DecmpfsHeader(uint32_t(kind), bytes.size());
      if (kind == 7) {
        volume->SetXattr(inode, "com.apple.decmpfs", header + LzvnLiterals(bytes), ApfsBuilder::XattrStorage::Inline);
      } else {
        volume->SetXattr(inode, "com.apple.decmpfs", header, ApfsBuilder::XattrStorage::Inline);
        volume->SetXattr(inode, "com.apple.ResourceFork", CompressedFork(bytes, uint32_t(kind)),
                         ApfsBuilder::XattrStorage::Stream);
      }
    }
    else if (kind == 2)
      volume->AddSparseFile(parent, name, bytes.size(), ranges, FromString(data), meta);
    else if (kind == 3)  // in extents of three blocks, neighbours swapped on disk
      volume->Fragment(volume->AddFile(parent, name, bytes.size(), FromString(data), meta), 3);
    else
      volume->AddFile(parent, name, bytes.size(), FromString(data), meta);
    expected[dirPath + name] = {std::move(bytes), meta.ModifyTime, meta.AccessTime};
  }

  // Builds the volume below with `options`, copies it whole and compares
  // every file with the model; work is the folder of the image and the copy.
  void CopyWholeVolume(const ApfsBuilder::VolumeOptions& options, fs::path& work) {
    volume = &container.AddVolume(options);
    uint64_t docs = volume->AddFolder(ApfsBuilder::RootFolder, "docs");
    uint64_t deep = volume->AddFolder(volume->AddFolder(docs, "a"), "b");
    Add(ApfsBuilder::RootFolder, "", "empty", "");
    Add(ApfsBuilder::RootFolder, "", "one", "x");
    for (uint64_t size : {4095ull, 4096ull, 4097ull, (1ull << 20) + 3, (3ull << 20) + 4096})
      Add(docs, "docs/", "plain-" + std::to_string(size), Pattern(size, uint32_t(size)));
    Add(deep, "docs/a/b/", "deep.txt", "deep down\n");
    Add(docs, "docs/", "pieces.bin", Pattern((2ull << 20) + 4097, 11), 3);

    // Sparse: holes at the start, in the middle and at the end, and a file that is all hole.
    std::string sparse(5 * 4096 + 100, '\0');
    std::string fill = Pattern(4096 * 2, 7);
    std::memcpy(sparse.data() + 4096, fill.data(), 4096);
    std::memcpy(sparse.data() + 3 * 4096, fill.data() + 4096, 4096);
    Add(ApfsBuilder::RootFolder, "", "sparse.bin", sparse, 2, {{4096, 4096}, {3 * 4096, 4096}});
    Add(ApfsBuilder::RootFolder, "", "hole-only.bin", std::string(3 * 4096 + 9, '\0'), 2, {});
    std::string lateData(2 * 4096, '\0');
    lateData += Pattern(4096, 9);
    Add(ApfsBuilder::RootFolder, "", "hole-first.bin", lateData, 2, {{2 * 4096, 4096}});

    // Compressed with zlib: inline in the attribute and, when larger, in the resource fork.
    std::string text;
    for (int i = 1; i <= 40000; ++i) text += std::to_string(i) + "\n";
    Add(ApfsBuilder::RootFolder, "", "small.z", "hello hello hello hello\n", 1);
    Add(ApfsBuilder::RootFolder, "", "fork.z", text.substr(0, 60000), 1);
    Add(docs, "docs/", "pieces.zlib", text, 4);
    Add(docs, "docs/", "pieces.lzvn", Pattern(300000, 3), 8);
    Add(docs, "docs/", "exact.lzvn", Pattern(3 * 65536, 4), 8);
    Add(docs, "docs/", "inline.lzvn", "short and sweet, stored as literals\n", 7);

    uint64_t target = volume->Lookup("one");
    volume->AddHardLink(docs, "one-again", target);
    expected["docs/one-again"] = expected["one"];
    volume->AddSymlink(ApfsBuilder::RootFolder, "to-docs", "docs");

    work = FreshDir(options.Name);
    container.Write((work / "image.apfs").string(), {});
    std::string err;
    auto disk = APFSDisk::Open((work / "image.apfs").string(), 0, err);
    ASSERT_TRUE(disk) << err;
    auto vol = disk->Volumes.at(0);
    auto r = Copy(VolumeRoot(vol), work / "out");
    ASSERT_EQ(r.errMsg, "");
    ASSERT_FALSE(r.cancelled);
    // Every plain file but the empty one and the hole-only one lists data extents.
    size_t withExtents = 0;
    for (const auto& [rel, want] : expected) {
      std::vector<Corvane::APFSDirectoryRef> keep;
      auto node = Corvane::APFSiNode::Read(vol, EntryAt(vol, rel, keep)->ID);
      if (!node->IsCompressed() && node->LogicalSize > 0 && node->DataID != 0)
        withExtents += vol->ReadExtents(node->DataID)->Count() > 0 ? 1 : 0;
    }
    EXPECT_EQ(withExtents, 11u);

    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(work / "out" / "root")) {
      ASSERT_FALSE(e.is_symlink()) << e.path();
      if (!e.is_regular_file()) continue;
      ++files;
      std::string rel = fs::relative(e.path(), work / "out" / "root").string();
      auto it = expected.find(rel);
      ASSERT_NE(it, expected.end()) << rel;
      // Times first: reading the copy may move its access time.
      EXPECT_EQ(MtimeNs(e.path()), int64_t(it->second.mtime)) << rel;
      EXPECT_EQ(AtimeNs(e.path()), int64_t(it->second.atime)) << rel;
      std::string got = ReadFile(e.path());
      EXPECT_EQ(got.size(), it->second.bytes.size()) << rel;
      EXPECT_TRUE(got == it->second.bytes) << rel;
    }
    EXPECT_EQ(files, expected.size());

  }

  std::map<std::string, Expected> expected;
  ApfsBuilder::Container container;
  ApfsBuilder::Volume* volume = nullptr;
};

TEST_F(BuilderCopy, WholeVolumeCopiesByteForByteWithTimes) {
  fs::path work;
  CopyWholeVolume(Named("Data"), work);
  fs::remove_all(work);
}

// A sealed volume keeps its file extents in a tree of their own: the data,
// the compressed files' resource forks included, come from there.
TEST_F(BuilderCopy, SealedVolumeCopiesByteForByte) {
  auto options = Named("System");
  options.Sealed = true;
  options.Role = ApfsBuilder::Role::System;
  fs::path work;
  CopyWholeVolume(options, work);
  if (HasFailure()) return;

  // Without its file-extent tree, nothing passes for data: reads and the copy say so.
  fs::path image = work / "image.apfs";
  std::string err;
  uint64_t superblock = 0;
  {
    auto disk = APFSDisk::Open(image.string(), 0, err);
    ASSERT_TRUE(disk) << err;
  }
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint8_t> sb(4096);
    for (uint64_t block = 1;; ++block) {
      f.seekg(std::streamoff(block * 4096));
      ASSERT_TRUE(f.read(reinterpret_cast<char*>(sb.data()), 4096));
      if (std::memcmp(sb.data() + 32, "APSB", 4) == 0 && sb[24] == 0x0d) {
        uint64_t xid;
        std::memcpy(&xid, sb.data() + 16, 8);
        if (xid == 3) break;
      }
    }
    superblock = uint64_t(f.tellg()) / 4096 - 1;
    std::memset(sb.data() + 1032, 0, 8);
    uint64_t sum = ObjectChecksum(sb.data(), sb.size());
    std::memcpy(sb.data(), &sum, 8);
    f.seekp(std::streamoff(superblock * 4096));
    f.write(reinterpret_cast<const char*>(sb.data()), 4096);
  }
  auto disk = APFSDisk::Open(image.string(), 0, err);
  ASSERT_TRUE(disk) << err;
  auto vol = disk->Volumes.at(0);
  std::vector<Corvane::APFSDirectoryRef> keep;
  auto entry = EntryAt(vol, "docs/plain-4097", keep);
  ASSERT_TRUE(entry);
  std::string buffer(4097, 'x');
  int32_t got = 0;
  std::string why;
  EXPECT_FALSE(vol->ReadFileData(entry->ID, 0, 4097, buffer.data(), got, why));
  EXPECT_NE(why.find("the volume is sealed but names no file-extent tree"), std::string::npos) << why;
  auto r = Copy(entry, work / "plain-4097");
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.errMsg.rfind("Can't read the data of " + (work / "plain-4097").string() + ": ", 0), 0u) << r.errMsg;
  EXPECT_NE(r.errMsg.find("names no file-extent tree"), std::string::npos) << r.errMsg;
  r = Copy(EntryAt(vol, "fork.z", keep), work / "fork.z");
  EXPECT_TRUE(r.cancelled);
  EXPECT_NE(r.errMsg.find("names no file-extent tree"), std::string::npos) << r.errMsg;
  EXPECT_FALSE(fs::exists(work / "fork.z"));
  fs::remove_all(work);
}

// Blocks allocated past the end of a file (preallocated, then the size set
// lower) after a hole: the rest of the file is that hole, as readFileData
// reads it too; the blocks past the end are not data of the file.
TEST_F(BuilderCopy, ExtentPastTheEndAfterAHoleGivesTheHoleAsZeros) {
  volume = &container.AddVolume(Named("Tail"));
  std::string data = Pattern(4 * 4096, 11);
  auto bytes = std::make_shared<std::string>(data);
  uint64_t inode = volume->AddSparseFile(ApfsBuilder::RootFolder, "tail.bin", data.size(),
                                         {{0, 4096}, {3 * 4096, 4096}}, FromString(bytes));
  fs::path work = FreshDir("tail");
  fs::path image = work / "image.apfs";
  container.Write(image.string(), {});
  // The data stream's size and allocated size, both 16,384 bytes; the size becomes 10,000.
  uint64_t sizes[2] = {4 * 4096, 4 * 4096}, patched[2] = {10000, 4 * 4096};
  ASSERT_EQ(PatchImage(image, std::string(reinterpret_cast<char*>(sizes), 16),
                       std::string(reinterpret_cast<char*>(patched), 16)),
            1);
  std::string expected = data.substr(0, 4096) + std::string(10000 - 4096, '\0');

  std::string err;
  auto disk = APFSDisk::Open(image.string(), 0, err);
  ASSERT_TRUE(disk) << err;
  auto vol = disk->Volumes.at(0);
  std::string viaLibrary(10000, 'x');
  int32_t got = 0;
  std::string why;
  ASSERT_TRUE(vol->ReadFileData(inode, 0, 20000, viaLibrary.data(), got, why)) << why;
  ASSERT_EQ(got, 10000);
  EXPECT_TRUE(viaLibrary == expected);

  std::vector<Corvane::APFSDirectoryRef> keep;
  auto r = Copy(EntryAt(vol, "tail.bin", keep), work / "tail.bin");
  EXPECT_EQ(r.errMsg, "");
  EXPECT_FALSE(r.cancelled);
  EXPECT_TRUE(ReadFile(work / "tail.bin") == expected);
  EXPECT_EQ(r.bytesDone, 4096);
  fs::remove_all(work);
}

// Sizes from a damaged image near the 64-bit limit: the totals stop at the
// largest value instead of overflowing.
TEST_F(BuilderCopy, HugeDamagedSizesDoNotOverflowTheTotals) {
  volume = &container.AddVolume(Named("Huge"));
  volume->AddFile(ApfsBuilder::RootFolder, "a", std::string(12345, 'a'));
  volume->AddFile(ApfsBuilder::RootFolder, "b", std::string(12346, 'b'));
  fs::path work = FreshDir("huge");
  fs::path image = work / "image.apfs";
  container.Write(image.string(), {});
  auto sizes = [](uint64_t size, uint64_t allocated) {
    uint64_t v[2] = {size, allocated};
    return std::string(reinterpret_cast<char*>(v), 16);
  };
  uint64_t huge = 0x7000000000000000ull;
  ASSERT_EQ(PatchImage(image, {{sizes(12345, 16384), sizes(huge, huge)}, {sizes(12346, 16384), sizes(huge, huge)}}),
            2);

  std::string err;
  auto disk = APFSDisk::Open(image.string(), 0, err);
  ASSERT_TRUE(disk) << err;
  auto vol = disk->Volumes.at(0);
  std::vector<Corvane::APFSDirectoryRef> keep;
  std::atomic<bool> cancel{false};
  auto tree = CopiedItem::Gather(EntryAt(vol, "", keep), cancel);
  int64_t logical = 0, physical = 0;
  tree->AddSize(vol, logical, physical, cancel);
  EXPECT_EQ(logical, INT64_MAX);
  EXPECT_EQ(physical, INT64_MAX);
  fs::remove_all(work);
}

// Images whose names are changed afterwards, as a damaged or hostile image
// could carry them.
TEST_F(BuilderCopy, HostileNamesNeverLeaveTheDestination) {
  volume = &container.AddVolume(Named("Names"));
  struct Case {
    const char* folder;
    const char* built;   // the name the builder writes
    std::string patched; // what the image then holds
    const char* outcome; // "" copies; otherwise the start of the message
  } cases[] = {
      {"h1", "Zq", "..", "Can't make file named '..' at "},
      {"h2", "Z", ".", "Can't make file named '.' at "},
      {"h3", "Q", std::string("\0", 1), "Can't make file named '' at "},
      {"h4", "s1s", "s/s", ""},
      {"h5", "Xdot", "../x", ""},
  };
  for (const auto& c : cases) {
    uint64_t folder = volume->AddFolder(ApfsBuilder::RootFolder, c.folder);
    volume->AddFile(folder, c.built, "payload\n");
  }
  uint64_t dotdot = volume->AddFolder(ApfsBuilder::RootFolder, "h6");
  volume->AddFile(volume->AddFolder(dotdot, "Yq"), "inside", "payload\n");

  fs::path work = FreshDir("hostile");
  fs::path image = work / "image.apfs";
  container.Write(image.string(), {});
  for (const auto& c : cases)
    ASSERT_GT(PatchImage(image, std::string(c.built) + '\0', c.patched + '\0'), 0) << c.built;
  ASSERT_GT(PatchImage(image, std::string("Yq") + '\0', std::string("..") + '\0'), 0);

  std::string err;
  auto disk = APFSDisk::Open(image.string(), 0, err);
  ASSERT_TRUE(disk) << err;
  auto vol = disk->Volumes.at(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    std::vector<Corvane::APFSDirectoryRef> keep;
    auto entry = EntryAt(vol, c.folder, keep);
    ASSERT_TRUE(entry);
    fs::path dest = work / "out" / c.folder / "dest";
    fs::create_directories(dest.parent_path());
    auto r = Copy(entry, dest);
    if (std::string(c.outcome).empty()) {
      EXPECT_EQ(r.errMsg, "");
      std::string mapped = CopiedItem::CleanedName(c.patched);
      EXPECT_EQ(ReadFile(dest / mapped), "payload\n") << mapped;
    } else {
      EXPECT_TRUE(r.cancelled);
      EXPECT_EQ(r.errMsg, c.outcome + dest.string());
    }
    // Nothing was made beside the destination folder.
    size_t beside = 0;
    for (const auto& e : fs::directory_iterator(dest.parent_path())) beside += e.path() != dest;
    EXPECT_EQ(beside, 0u);
  }
  std::vector<Corvane::APFSDirectoryRef> keep;
  auto r = Copy(EntryAt(vol, "h6", keep), work / "out" / "h6");
  EXPECT_EQ(r.errMsg, "Can't make file named '..' at " + (work / "out" / "h6").string());
  EXPECT_FALSE(fs::exists(work / "out" / "inside"));
  fs::remove_all(work);
}

// Every failure names its file, and the file whose copy failed is removed:
// nothing left behind passes for a copy.
TEST_F(BuilderCopy, DamagedAndUnreadableDataStopTheCopyWithAMessage) {
  volume = &container.AddVolume(Named("Odd"));
  volume->AddFile(ApfsBuilder::RootFolder, "before.txt", "fine\n");
  volume->AddFile(ApfsBuilder::RootFolder, "big.bin", Pattern(3 << 20, 5));
  uint64_t lost = volume->AddFile(ApfsBuilder::RootFolder, "lost.txt", "gone\n");
  volume->AddCompressedFile(ApfsBuilder::RootFolder, "strange.z", "strange kind strange kind\n");
  fs::path work = FreshDir("damaged");
  fs::path image = work / "image.apfs";
  auto written = container.Write(image.string(), {});

  auto copyOf = [&](const fs::path& img, const std::string& path, const fs::path& dest) {
    std::string err;
    auto disk = APFSDisk::Open(img.string(), 0, err);
    EXPECT_TRUE(disk) << err;
    if (!disk) return CopyResult{};
    std::vector<Corvane::APFSDirectoryRef> keep;
    auto entry = EntryAt(disk->Volumes.at(0), path, keep);
    EXPECT_TRUE(entry) << path;
    if (!entry) return CopyResult{};
    return Copy(entry, dest);
  };

  // A listed file whose inode record is gone.
  fs::path noInode = work / "no-inode.apfs";
  fs::copy_file(image, noInode);
  uint64_t key = (3ull << 60) | lost, moved = (3ull << 60) | (lost + 0x100000);
  ASSERT_GT(PatchImage(noInode, std::string(reinterpret_cast<char*>(&key), 8),
                       std::string(reinterpret_cast<char*>(&moved), 8)),
            0);
  auto r = copyOf(noInode, "", work / "out1");
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.errMsg, "Can't read inode " + std::to_string(lost) + " of 'lost.txt' to copy to " +
                          (work / "out1" / "lost.txt").string());
  EXPECT_FALSE(fs::exists(work / "out1" / "lost.txt"));

  // A compression kind we do not read: the message names it, and no file looks copied.
  fs::path oddKind = work / "odd-kind.apfs";
  fs::copy_file(image, oddKind);
  ASSERT_GT(PatchImage(oddKind, std::string("fpmc\x03\0\0\0", 8), std::string("fpmc\x0b\0\0\0", 8)), 0);
  r = copyOf(oddKind, "strange.z", work / "strange.z");
  EXPECT_TRUE(r.cancelled);
  EXPECT_NE(r.errMsg.find("compression kind 11 (LZFSE, inline)"), std::string::npos) << r.errMsg;
  EXPECT_FALSE(fs::exists(work / "strange.z"));

  // A file flagged compressed whose compression record is gone: no empty file passes for a copy.
  fs::path noHeader = work / "no-header.apfs";
  fs::copy_file(image, noHeader);
  ASSERT_GT(PatchImage(noHeader, "com.apple.decmpfs", "com.apple.decmpfx"), 0);
  r = copyOf(noHeader, "strange.z", work / "strange.z");
  EXPECT_TRUE(r.cancelled);
  EXPECT_NE(r.errMsg.find("Can't read the data of " + (work / "strange.z").string() + ": "), std::string::npos)
      << r.errMsg;
  EXPECT_FALSE(fs::exists(work / "strange.z"));

  // A volume that says its data is encrypted: nothing is passed off as plain.
  fs::path locked = work / "locked.apfs";
  fs::copy_file(image, locked);
  {
    std::fstream f(locked, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint8_t> sb(4096);
    auto at = std::streamoff(written.Volumes.at(0).SuperblockBlock * 4096);
    f.seekg(at);
    f.read(reinterpret_cast<char*>(sb.data()), 4096);
    sb[264] &= uint8_t(~1u);  // clear "unencrypted"
    uint64_t sum = ObjectChecksum(sb.data(), sb.size());
    std::memcpy(sb.data(), &sum, 8);
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(sb.data()), 4096);
  }
  r = copyOf(locked, "before.txt", work / "before.txt");
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.errMsg, "Data is encrypted for " + (work / "before.txt").string());
  EXPECT_FALSE(fs::exists(work / "before.txt"));
  // Only the file the copy made goes, never one that was there before.
  WriteFile(work / "before.txt", "mine");
  r = copyOf(locked, "before.txt", work / "before.txt");
  EXPECT_EQ(r.errMsg, "Data is encrypted for " + (work / "before.txt_$2").string());
  EXPECT_EQ(ReadFile(work / "before.txt"), "mine");
  EXPECT_FALSE(fs::exists(work / "before.txt_$2"));
  // A folder stops at its first file: the folder it made goes with it.
  r = copyOf(locked, "", work / "locked out");
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.errMsg.rfind("Data is encrypted for " + (work / "locked out").string() + "/", 0), 0u) << r.errMsg;
  EXPECT_FALSE(fs::exists(work / "locked out"));

  // A file whose data runs past the end of the container: the megabyte
  // written before the read failed goes with the file.
  fs::path cut = work / "cut.apfs";
  fs::copy_file(image, cut);
  {
    std::string err;
    auto disk = APFSDisk::Open(image.string(), 0, err);
    ASSERT_TRUE(disk) << err;
    std::vector<Corvane::APFSDirectoryRef> keep;
    auto vol = disk->Volumes.at(0);
    auto node = Corvane::APFSiNode::Read(vol, EntryAt(vol, "big.bin", keep)->ID);
    uint64_t logicalOffset = 0, length = 0, physBlock = 0, cryptoID = 0;
    ASSERT_TRUE(vol->ReadExtents(node->DataID)->GetExtent(0, logicalOffset, length, physBlock, cryptoID));
    ASSERT_EQ(length, 3u << 20);
    const uint64_t nearTheEnd = written.BlockCount - 300;
    auto bytes = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
    ASSERT_EQ(PatchImage(cut, bytes(length) + bytes(physBlock), bytes(length) + bytes(nearTheEnd)), 1);
  }
  r = copyOf(cut, "big.bin", work / "big.bin");
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.bytesDone, 1 << 20);
  EXPECT_NE(r.errMsg.find("(blk "), std::string::npos) << r.errMsg;
  EXPECT_FALSE(fs::exists(work / "big.bin"));
  fs::remove_all(work);
}

// A copy that fails or is stopped takes back the folders it made and had not
// finished that hold nothing, deepest first, so that where it copied nothing
// the same name can be chosen again; what it copied stays with the folders
// that hold it (an empty folder copied whole is a copy too), and a folder
// that was there before stays whatever it holds.
TEST_F(BuilderCopy, AFailedOrStoppedCopyRemovesOnlyTheEmptyFoldersItMade) {
  ApfsBuilder::VolumeOptions options = Named("Partly");
  options.CaseSensitive = options.NormalizationSensitive = true;  // listed in the order of the names
  volume = &container.AddVolume(options);
  // top: "0 empty", "1 done"/ok.txt, then "2 mid"/"3 deeper"/lost.txt, whose inode is gone.
  const uint64_t top = volume->AddFolder(ApfsBuilder::RootFolder, "top");
  volume->AddFolder(top, "0 empty");
  volume->AddFile(volume->AddFolder(top, "1 done"), "ok.txt", "ok\n");
  const uint64_t mid = volume->AddFolder(top, "2 mid");
  const uint64_t lost = volume->AddFile(volume->AddFolder(mid, "3 deeper"), "lost.txt", "gone\n");
  // outer: "0 empty", then "a"/"bad", a folder that cannot be read.
  const uint64_t outer = volume->AddFolder(ApfsBuilder::RootFolder, "outer");
  volume->AddFolder(outer, "0 empty");
  const uint64_t bad = volume->AddFolder(volume->AddFolder(outer, "a"), "bad");
  for (int i = 0; i < 300; ++i) volume->AddFile(bad, "file " + std::to_string(i), "x");
  // stopped: "1 done"/ok.txt, then "2 mid"/"3 deeper"/big.bin, stopped part-way.
  const uint64_t stopped = volume->AddFolder(ApfsBuilder::RootFolder, "stopped");
  volume->AddFile(volume->AddFolder(stopped, "1 done"), "ok.txt", "ok\n");
  const uint64_t stoppedDeeper = volume->AddFolder(volume->AddFolder(stopped, "2 mid"), "3 deeper");
  volume->AddFile(stoppedDeeper, "big.bin", Pattern(3 << 20, 8));
  fs::path work = FreshDir("partly");
  fs::path image = work / "image.apfs";
  container.Write(image.string(), {});
  uint64_t key = (3ull << 60) | lost, moved = (3ull << 60) | (lost + 0x100000);
  ASSERT_GT(PatchImage(image, std::string(reinterpret_cast<char*>(&key), 8),
                       std::string(reinterpret_cast<char*>(&moved), 8)),
            0);
  damagedimage::DamageEntriesOf(image, bad);

  std::string err;
  auto disk = APFSDisk::Open(image.string(), 0, err);
  ASSERT_TRUE(disk) << err;
  auto vol = disk->Volumes.at(0);
  fs::path out = work / "out";
  fs::create_directories(out / "mine" / "2 mid");
  fs::create_directories(out / "empty of mine");

  struct Case {
    const char* what;
    const char* entry;
    fs::path dest;
    const char* error;  // the start of the message; "" when the copy is stopped
    std::vector<fs::path> stay, gone;
    bool swap = false;  // "2 mid" is moved away and another put at its name before the stop
  } const cases[] = {
      {"a folder that cannot be read", "outer/a/bad", out / "bad", "Can't read the folder to copy to ",
       {}, {out / "bad"}},
      {"a folder whose second folder cannot be read", "outer", out / "outer", "Can't read the folder to copy to ",
       {out / "outer" / "0 empty"}, {out / "outer" / "a"}},
      {"a failure after a folder was copied", "top", out / "top", "Can't read inode ",
       {out / "top" / "1 done" / "ok.txt", out / "top" / "0 empty"}, {out / "top" / "2 mid"}},
      {"a failure inside folders that were there", "top", out / "mine", "Can't read inode ",
       {out / "mine" / "1 done" / "ok.txt", out / "mine" / "2 mid", out / "mine" / "0 empty"},
       {out / "mine" / "2 mid" / "3 deeper"}},
      {"a failure inside an empty folder that was there", "top/2 mid", out / "empty of mine", "Can't read inode ",
       {out / "empty of mine"}, {out / "empty of mine" / "3 deeper"}},
      {"a stop part-way through a file", "stopped", out / "stopped", "",
       {out / "stopped" / "1 done" / "ok.txt"}, {out / "stopped" / "2 mid"}},
      {"a stop after another folder was put in place of one it made", "stopped", out / "swapped", "",
       {out / "swapped" / "2 mid", out / "swapped" / "2 mid moved"},
       {out / "swapped" / "2 mid moved" / "3 deeper" / "big.bin"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Corvane::APFSDirectoryRef> keep;
    auto entry = EntryAt(vol, c.entry, keep);
    ASSERT_TRUE(entry);
    std::atomic<bool> stop{false};
    if (*c.error == '\0') {
      // Stopped as Cancel would, once the big file has its first piece.
      CopiedItem::AfterPieceForTesting = [&] {
        if (stop || !fs::exists(c.dest / "2 mid" / "3 deeper" / "big.bin")) return;
        if (c.swap) {
          fs::rename(c.dest / "2 mid", c.dest / "2 mid moved");
          fs::create_directory(c.dest / "2 mid");
        }
        stop = true;
      };
    }
    CopyResult r = Copy(entry, c.dest, stop);
    CopiedItem::AfterPieceForTesting = nullptr;
    EXPECT_TRUE(r.cancelled);
    if (*c.error == '\0') {
      EXPECT_EQ(r.errMsg, "");
    } else {
      EXPECT_EQ(r.errMsg.rfind(c.error, 0), 0u) << r.errMsg;
    }
    for (const fs::path& p : c.stay) EXPECT_TRUE(fs::exists(p)) << p;
    for (const fs::path& p : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    // Where it left nothing of its own, the same copy may be tried again.
    if (c.stay.empty()) {
      r = Copy(entry, c.dest);
      EXPECT_EQ(r.errMsg.rfind(c.error, 0), 0u) << r.errMsg;
      EXPECT_FALSE(fs::exists(c.dest));
    }
  }
  EXPECT_TRUE(fs::is_empty(out / "empty of mine"));
  EXPECT_TRUE(fs::is_empty(out / "swapped" / "2 mid"));
  fs::remove_all(work);
}

TEST_F(BuilderCopy, FolderListedInsideItselfEndsWithAMessage) {
  volume = &container.AddVolume(Named("Loop"));
  uint64_t a = volume->AddFolder(ApfsBuilder::RootFolder, "a");
  uint64_t b = volume->AddFolder(a, "b");
  volume->AddFile(b, "f.txt", "x");
  fs::path work = FreshDir("loop");
  fs::path image = work / "image.apfs";
  container.Write(image.string(), {});
  // The folder record of "b" (id, date added, folder flag) is made to name "a".
  uint64_t added = container.DefaultTime;
  auto record = [&](uint64_t id) {
    return std::string(reinterpret_cast<char*>(&id), 8) + std::string(reinterpret_cast<char*>(&added), 8) +
           std::string("\x04\0", 2);
  };
  ASSERT_EQ(PatchImage(image, record(b), record(a)), 1);

  std::string err;
  auto disk = APFSDisk::Open(image.string(), 0, err);
  ASSERT_TRUE(disk) << err;
  std::vector<Corvane::APFSDirectoryRef> keep;
  auto r = Copy(EntryAt(disk->Volumes.at(0), "a", keep), work / "out");
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.errMsg, "Can't copy the folder at " + (work / "out" / "b").string() + ": it contains itself");
  fs::remove_all(work);
}

// Each level's second folder record is made to name the first folder: the
// listing would double at every level (2^24 folders) unless a folder met
// again is refused.
TEST_F(BuilderCopy, FolderListedInTwoPlacesEndsWithAMessage) {
  volume = &container.AddVolume(Named("Twice"));
  constexpr int kLevels = 24;
  const FoldersListedTwice folders = AddFoldersListedTwice(*volume, kLevels);
  volume->AddFile(folders.deepest, "f.txt", "x");
  fs::path work = FreshDir("twice");
  fs::path image = work / "image.apfs";
  container.Write(image.string(), {});
  ASSERT_EQ(MakeEachListedTwice(image, folders, container.DefaultTime), kLevels);

  std::string err;
  auto disk = APFSDisk::Open(image.string(), 0, err);
  ASSERT_TRUE(disk) << err;
  std::vector<Corvane::APFSDirectoryRef> keep;
  auto r = Copy(EntryAt(disk->Volumes.at(0), "top", keep), work / "out");
  EXPECT_TRUE(r.cancelled);
  EXPECT_NE(r.errMsg.find("it is listed in more than one place"), std::string::npos) << r.errMsg;
  fs::remove_all(work);
}

// Copies the one file `name` of the container and presses Cancel (from another
// thread, as the window's button would) after the first piece of its data that
// `started` accepts: the copy waits there until the button was pressed, so the
// stop comes part-way through the file however fast the copy runs. The file
// being written must be gone afterwards.
void ExpectCancelRemovesTheFile(ApfsBuilder::Container& container, const std::string& name, uint64_t size,
                                const std::function<bool(const fs::path&, int64_t)>& started) {
  fs::path work = FreshDir("cancel-" + name);
  container.Write((work / "image.apfs").string(), {});
  std::string err;
  auto disk = APFSDisk::Open((work / "image.apfs").string(), 0, err);
  ASSERT_TRUE(disk) << err;
  std::vector<Corvane::APFSDirectoryRef> keep;
  auto entry = EntryAt(disk->Volumes.at(0), name, keep);
  ASSERT_TRUE(entry);

  std::atomic<bool> cancel{false};
  std::atomic<int64_t> done{0};
  std::string errMsg;
  int64_t logical = 0, physical = 0;
  auto tree = CopiedItem::Gather(entry, cancel);
  tree->AddSize(entry->Volume(), logical, physical, cancel);
  ASSERT_EQ(logical, int64_t(size));
  fs::path dest = work / name;

  std::promise<int64_t> underWay;
  std::promise<void> pressed;
  bool handedOver = false, existedWhenPressed = false;
  CopiedItem::AfterPieceForTesting = [&] {
    if (handedOver || !started(dest, done.load())) return;
    handedOver = true;
    existedWhenPressed = fs::exists(dest);
    underWay.set_value(done.load());
    pressed.get_future().wait();
  };
  struct Unhook {
    ~Unhook() { CopiedItem::AfterPieceForTesting = nullptr; }
  } unhook;
  std::thread button([&] {
    underWay.get_future().wait();
    cancel = true;
    pressed.set_value();
  });
  tree->Write(dest, done, cancel, errMsg);
  // A copy that never reached `started` never lets the button go.
  if (!handedOver) underWay.set_value(-1);
  button.join();
  ASSERT_TRUE(handedOver) << "the copy never got under way";
  EXPECT_TRUE(existedWhenPressed);
  EXPECT_TRUE(cancel);
  EXPECT_EQ(errMsg, "");
  EXPECT_LT(done, int64_t(size));
  EXPECT_FALSE(fs::exists(dest));

  // Set before the file is begun, nothing is created at all.
  tree->Write(dest, done, cancel, errMsg);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(errMsg, "");
  fs::remove_all(work);
}

TEST_F(BuilderCopy, CancelDuringAFileRemovesThatFile) {
  volume = &container.AddVolume(Named("Big"));
  const uint64_t size = 64ull << 20;
  volume->AddFile(ApfsBuilder::RootFolder, "big.bin", size, [](uint64_t offset, std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t((offset + i) * 31);
  });
  ExpectCancelRemovesTheFile(container, "big.bin", size, [](const fs::path&, int64_t done) { return done > 0; });
}

// A tmpfs of a fixed size at a fresh folder, unmounted when it goes; not
// mounted where this process may not mount (then the test is skipped).
struct SmallTmpfs {
  SmallTmpfs(const std::string& name, uint64_t bytes) : dir(FreshDir(name)) {
    std::string options = "size=" + std::to_string(bytes);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    fs::remove_all(dir);
  }
  fs::path dir;
  bool mounted = false;
};

// Holes are passed over, not written: a 1 TiB file of 8 KiB of data copies
// into a 4 MiB file system at once, with its length and its data in place.
// What cannot fit is refused before anything is written.
TEST_F(BuilderCopy, HolesStayHolesAndACopyThatCannotFitIsRefused) {
  volume = &container.AddVolume(Named("Sparse"));
  const uint64_t size = 1ull << 40;
  const std::vector<ApfsBuilder::DataRange> ranges = {{3ull << 30, 4096}, {size - 3 * 4096, 4096}};
  auto byte = [](uint64_t at) { return uint8_t(at * 7 + (at >> 12)); };
  volume->AddSparseFile(ApfsBuilder::RootFolder, "huge.img", size, ranges,
                        [&](uint64_t offset, std::span<uint8_t> out) {
                          for (size_t i = 0; i < out.size(); ++i) out[i] = byte(offset + i);
                        });
  volume->AddFile(ApfsBuilder::RootFolder, "big.bin", std::string(6 << 20, 'b'));
  fs::path work = FreshDir("holes");
  container.Write((work / "image.apfs").string(), {});
  SmallTmpfs dest("holes-dest", 4 << 20);
  if (!dest.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";

  std::string err;
  auto disk = APFSDisk::Open((work / "image.apfs").string(), 0, err);
  ASSERT_TRUE(disk) << err;
  std::vector<Corvane::APFSDirectoryRef> keep;
  auto r = Copy(EntryAt(disk->Volumes.at(0), "huge.img", keep), dest.dir / "huge.img");
  ASSERT_EQ(r.errMsg, "");
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.bytesDone, 2 * 4096);
  struct stat st {};
  ASSERT_EQ(::stat((dest.dir / "huge.img").c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), size);
  EXPECT_LE(st.st_blocks * 512, 64 * 1024);
  int fd = ::open((dest.dir / "huge.img").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (uint64_t at : std::vector<uint64_t>{0, (3ull << 30) - 4096, 3ull << 30, size - 3 * 4096, size - 4096}) {
    std::vector<uint8_t> got(4096), want(4096, 0);
    bool data = std::any_of(ranges.begin(), ranges.end(), [&](const auto& range) { return range.Offset == at; });
    if (data)
      for (size_t i = 0; i < want.size(); ++i) want[i] = byte(at + i);
    ASSERT_EQ(::pread(fd, got.data(), got.size(), off_t(at)), 4096);
    EXPECT_TRUE(got == want) << "at " << at;
  }
  ::close(fd);

  // 6 MiB of data into the 4 MiB that remain: refused, nothing created.
  r = Copy(EntryAt(disk->Volumes.at(0), "big.bin", keep), dest.dir / "big.bin");
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.errMsg.rfind("Not enough free space for " + (dest.dir / "big.bin").string() +
                               ": the copy needs 6,291,456 bytes, ",
                           0),
            0u)
      << r.errMsg;
  EXPECT_FALSE(fs::exists(dest.dir / "big.bin"));
  EXPECT_EQ(r.bytesDone, 0);
  // Into the mount point itself: its own file system is the one that counts.
  r = Copy(VolumeRoot(disk->Volumes.at(0)), dest.dir);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.errMsg.rfind("Not enough free space for " + dest.dir.string() + ": ", 0), 0u) << r.errMsg;
  EXPECT_FALSE(fs::exists(dest.dir / "root"));
  fs::remove_all(work);
}

// A crypto id on an extent of a volume that is not encrypted does not make
// the data encrypted: the library reads such files, and so does the copy.
TEST_F(BuilderCopy, CryptoIdOnAnUnencryptedVolumeIsPlainData) {
  volume = &container.AddVolume(Named("Plain"));
  std::string data = Pattern(3 * 4096 + 17, 5);
  uint64_t inode = volume->AddFile(ApfsBuilder::RootFolder, "plain.bin", data);
  fs::path work = FreshDir("crypto-id");
  fs::path image = work / "image.apfs";
  container.Write(image.string(), {});
  uint64_t physBlock = 0;
  {
    std::string err;
    auto disk = APFSDisk::Open(image.string(), 0, err);
    ASSERT_TRUE(disk) << err;
    auto node = Corvane::APFSiNode::Read(disk->Volumes.at(0), inode);
    ASSERT_TRUE(node);
    uint64_t logical = 0, length = 0, crypto = 0;
    ASSERT_TRUE(disk->Volumes.at(0)->ReadExtents(node->DataID)->GetExtent(0, logical, length, physBlock, crypto));
  }
  ASSERT_EQ(PatchImage(image, Le64s({4 * 4096, physBlock, 0}), Le64s({4 * 4096, physBlock, 0x1234})), 1);

  std::string err;
  auto disk = APFSDisk::Open(image.string(), 0, err);
  ASSERT_TRUE(disk) << err;
  auto vol = disk->Volumes.at(0);
  auto node = Corvane::APFSiNode::Read(vol, inode);
  uint64_t logical = 0, length = 0, block = 0, crypto = 7;
  ASSERT_TRUE(vol->ReadExtents(node->DataID)->GetExtent(0, logical, length, block, crypto));
  EXPECT_EQ(crypto, 0u);
  std::vector<Corvane::APFSDirectoryRef> keep;
  auto r = Copy(EntryAt(vol, "plain.bin", keep), work / "plain.bin");
  EXPECT_EQ(r.errMsg, "");
  EXPECT_TRUE(ReadFile(work / "plain.bin") == data);
  fs::remove_all(work);
}

// One inode the library refuses (its name field made to reach past the
// record) is that file's failure, named with the library's reason; the files
// before it are copied.
TEST(CopyOut, DamagedInodeIsNamedAndEndsTheCopyThere) {
  fs::path work = FreshDir("bad-inode");
  fs::path image = work / "gpt-features.img";
  fs::copy_file(FixtureDir() / "gpt-features.img", image);
  fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);
  // random.bin (inode 23): name field of 11 bytes, then the data stream field.
  ASSERT_EQ(PatchImage(image, std::string("\x04\x02\x0b\x00\x08\x20\x28\x00", 8),
                       std::string("\x04\x02\xff\x00\x08\x20\x28\x00", 8)),
            2);
  std::string err;
  auto disk = APFSDisk::Open(image.string(), 20480, err);
  ASSERT_TRUE(disk) << err;
  auto vol = disk->Volumes.at(0);
  auto r = Copy(VolumeRoot(vol), work / "out");
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.errMsg, "Can't read inode 23 of 'random.bin' to copy to " + (work / "out" / "root" / "random.bin").string() +
                          ": inode 23: extended field 0 (type 4, 255 bytes) reaches past the record");
  EXPECT_EQ(ReadFile(work / "out" / "root" / "dir1" / "nested" / "deep.txt"), "deep file\n");
  fs::remove_all(work);
}

// A file whose size says data but whose extent records are gone: neither a
// read nor the copy passes it off as zeros.
TEST_F(BuilderCopy, DataWithoutExtentRecordsIsNotZeros) {
  volume = &container.AddVolume(Named("Lost"));
  uint64_t inode = volume->AddFile(ApfsBuilder::RootFolder, "lost.bin", Pattern(3 * 4096, 13));
  fs::path work = FreshDir("lost-extents");
  fs::path image = work / "image.apfs";
  container.Write(image.string(), {});
  // The extent record's key (stream id with record type 8, offset 0) gets a type no reader knows.
  ASSERT_EQ(PatchImage(image, Le64s({inode | (8ull << 60), 0}), Le64s({inode | (14ull << 60), 0})), 1);

  std::string err;
  auto disk = APFSDisk::Open(image.string(), 0, err);
  ASSERT_TRUE(disk) << err;
  auto vol = disk->Volumes.at(0);
  std::string buffer(4096, 'x');
  int32_t got = 0;
  std::string why;
  EXPECT_FALSE(vol->ReadFileData(inode, 0, 4096, buffer.data(), got, why));
  EXPECT_NE(why, "");
  std::vector<Corvane::APFSDirectoryRef> keep;
  auto r = Copy(EntryAt(vol, "lost.bin", keep), work / "lost.bin");
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.errMsg, "Can't read the data of " + (work / "lost.bin").string() + ": data stream " +
                          std::to_string(inode) + " of 12288 bytes has no extent records; its data cannot be found");
  fs::remove_all(work);
}
