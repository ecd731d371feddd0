// APFS inside a compressed disk image, end to end: the image made from
// gpt-features.img by ordimg-build, seen by the disk list's reader and opened
// and copied out through the library's callback entry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QProcess>
#include <climits>
#include <span>

#include "apfs/tests/CopyTestSupport.h"
#include "containers/BlockPartition.h"
#include "imagecodec/CompressedImageWriter.h"
#include "devices/DiskContentInfo.h"
#include "devices/LocalFile.h"
#include "imagecodec/LocalCompressedFile.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"

using namespace copytest;

namespace {

// The compressed image of a fixture, made by the tool.
fs::path Compress(const fs::path& plain, const fs::path& out, const QStringList& options) {
  QProcess tool;
  tool.start(QString(ORDANIX_TEST_BUILD_DIR) + "/bin/ordimg-build",
             QStringList{QString::fromStdString(plain.string()), QString::fromStdString(out.string())} + options);
  EXPECT_TRUE(tool.waitForFinished(120000));
  EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
  return out;
}

class CompressedGptImage : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    plain = FixtureDir() / "gpt-features.img";
    if (!fs::exists(plain)) GTEST_SKIP() << "APFS fixtures not found";
    work = FreshDir(std::string("compressed-") + (GetParam()[0] ? "rle" : "zlib"));
    QStringList options;
    if (GetParam()[0]) options << GetParam();
    image = Compress(plain, work / "gpt-features.oimg", options);
  }
  void TearDown() override { fs::remove_all(work); }
  fs::path plain, work, image;
};

TEST_P(CompressedGptImage, TheDiskListSeesTheAPFSPartition) {
  ImageCodec::RegisterCompressedImages();
  auto source = LocalFile::Construct(image, 512);
  ASSERT_TRUE(dynamic_cast<LocalCompressedFile*>(source.get()));
  ASSERT_TRUE(source->Open()) << source->LastErrorMsg();
  EXPECT_EQ(source->PhysByteSize(), int64_t(fs::file_size(plain)));
  DiskContentInfoRef info = source->DiskInfo();
  ASSERT_TRUE(info && info->partitions);
  EXPECT_EQ(info->partType, 12);
  EXPECT_EQ(info->volumes, std::vector<std::string>{"APFS"});
  ASSERT_EQ(info->partitions->AllParts().size(), 1u);
  auto part = info->partitions->AllParts().at(0);
  EXPECT_EQ(part->PartTypeCode(), 8);
  EXPECT_EQ(part->Partition()->BytesOffset(), 20480);
  EXPECT_TRUE(source->HasPartitionsWithAPFS());
  source->Close();
  LocalFile::SetCompressedImageFactory(nullptr);
}

TEST_P(CompressedGptImage, EveryFileCopiesOutWithItsChecksum) {
  std::string err;
  auto disk = Corvane::APFSDisk::Open(image.string(), 20480, err);
  ASSERT_TRUE(disk) << err;
  EXPECT_EQ(disk->Path(), image.string());
  auto vol = disk->Volumes.at(0);
  EXPECT_EQ(vol->name, "ACCEPT");
  auto r = Copy(VolumeRoot(vol), work / "out");
  ASSERT_EQ(r.errMsg, "");
  ASSERT_FALSE(r.cancelled);
  for (const auto& [path, sha] : GptFeaturesChecksums())
    EXPECT_EQ(Sha256(ReadFile(work / "out" / "root" / path)), sha) << path;
}

INSTANTIATE_TEST_SUITE_P(Methods, CompressedGptImage, testing::Values("", "--rle"),
                         [](const auto& info) { return info.param[0] ? "RLE" : "ZLib"; });

// A folder of many files of the kinds a copy reads differently: small ones of
// odd sizes (empty, a block exactly, a few blocks), some of them in pieces
// spread over the image, one with holes, one large file in pieces, files in
// a folder below and a symbolic link; every file with dates of its own.
void BuildManyFiles(const fs::path& path) {
  ApfsBuilder::Container container;
  ApfsBuilder::VolumeOptions options;
  options.Name = "Many";
  auto& volume = container.AddVolume(options);
  auto fill = [](uint64_t seed) {
    return [seed](uint64_t offset, std::span<uint8_t> out) {
      for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t((seed * 131 + (offset + i) * 7 + (offset + i) / 253) & 0xff);
    };
  };
  ApfsBuilder::Metadata meta;
  auto dated = [&](uint64_t n) {
    meta.ModifyTime = 1600000000000000000ull + n * 1000000007ull;
    meta.AccessTime = meta.ModifyTime + 55 * n;
    return meta;
  };
  uint64_t many = volume.AddFolder(ApfsBuilder::RootFolder, "many");
  for (uint64_t i = 0; i < 200; ++i) {
    uint64_t size = i % 50 == 0 ? 0 : i % 50 == 1 ? 4096 : (i * 997) % 13000;
    uint64_t file = volume.AddFile(many, "f" + std::to_string(i) + ".txt", size, fill(i), dated(i));
    if (i % 7 == 3 && size > 4096) volume.Fragment(file, 1);
  }
  volume.AddSparseFile(many, "sparse.bin", 40000, {{4096, 8192}, {24576, 4096}}, fill(1000), dated(1000));
  uint64_t large = volume.AddFile(many, "large.bin", (1 << 20) + 12345, fill(1001), dated(1001));
  volume.Fragment(large, 64);
  uint64_t below = volume.AddFolder(many, "below", dated(1002));
  for (uint64_t i = 0; i < 20; ++i)
    volume.AddFile(below, "g" + std::to_string(i), 100 + i * 301, fill(2000 + i), dated(2000 + i));
  volume.AddSymlink(many, "link", "f1.txt", dated(1003));
  container.Write(path.string(), {});
}

// The plain image's bytes as a compressed image made by our writer.
bool CompressWith(const fs::path& plain, const fs::path& out, LocalCompressedFile::Type type) {
  std::ifstream in(plain, std::ios::binary);
  CompressedImageWriter writer(out, type, 4096, 0);
  bool ok = writer.Open();
  std::vector<char> piece(1 << 20);
  while (ok && in.read(piece.data(), std::streamsize(piece.size())).gcount() > 0)
    ok = writer.Write(reinterpret_cast<const uint8_t*>(piece.data()), uint64_t(in.gcount()));
  return writer.Close() && ok;
}

// What a copy left: every file and folder below dest with its bytes and dates.
std::map<std::string, std::string> Listing(const fs::path& dest) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dest)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    std::string what = e.is_directory() ? "folder" : e.is_symlink() ? "link" : "file";
    if (e.is_regular_file()) {
      // The dates before the bytes: reading may set the access time.
      what += " modified " + std::to_string(MtimeNs(e.path())) + " accessed " + std::to_string(AtimeNs(e.path()));
      what += " " + Sha256(ReadFile(e.path()));
    }
    out[fs::relative(e.path(), dest).string()] = what;
  }
  return out;
}

struct FolderCopy {
  std::map<std::string, std::string> left;
  std::vector<int64_t> progress;  // the bytes counted after each piece
  int mostReadAheads = 0;  // stretches read ahead held at once
  std::string errMsg;
  bool cancelled = false;
};

// The folder "many" copied out of image to dest, stopped by the window's
// stop flag after `stopAfter` pieces of data.
FolderCopy CopyMany(const fs::path& image, const fs::path& dest, size_t stopAfter = SIZE_MAX) {
  FolderCopy r;
  std::string err;
  auto disk = Corvane::APFSDisk::Open(image.string(), 0, err);
  EXPECT_TRUE(disk) << err;
  if (!disk) return r;
  std::vector<Corvane::APFSDirectoryRef> keep;
  auto entry = EntryAt(disk->Volumes.at(0), "many", keep);
  EXPECT_TRUE(entry);
  if (!entry) return r;
  std::atomic<bool> cancel{false};
  std::atomic<int64_t> done{0};
  CopiedItem::AfterPieceForTesting = [&] {
    r.mostReadAheads = std::max(r.mostReadAheads, CopiedItem::LiveReadAheadsForTesting.load());
    r.progress.push_back(done);
    if (r.progress.size() >= stopAfter) cancel = true;
  };
  auto tree = CopiedItem::Gather(entry, cancel);
  int64_t logical = 0, physical = 0;
  tree->AddSize(entry->Volume(), logical, physical, cancel);
  tree->Write(dest, done, cancel, r.errMsg);
  CopiedItem::AfterPieceForTesting = nullptr;
  r.cancelled = cancel;
  r.left = Listing(dest);
  return r;
}

class CompressedManyFiles : public testing::TestWithParam<LocalCompressedFile::Type> {
 protected:
  static void SetUpTestSuite() {
    work = new fs::path(FreshDir("compressed-many"));
    BuildManyFiles(*work / "many.apfs");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*work);
    delete work;
    work = nullptr;
  }
  void SetUp() override {
    plain = *work / "many.apfs";
    image = *work / (GetParam() == LocalCompressedFile::Type::RLE ? "many.rle.oimg" : "many.zlib.oimg");
    if (!fs::exists(image)) {
      ASSERT_TRUE(CompressWith(plain, image, GetParam()));
    }
  }
  static inline fs::path* work = nullptr;
  fs::path plain, image;
};

// Out of a compressed image the small files are read ahead in another
// order than they are written: what is written, and the progress counted on
// the way, must not show it.
TEST_P(CompressedManyFiles, AFolderCopiesOutAsOutOfThePlainImage) {
  const fs::path out = *work / "out";
  fs::remove_all(out);
  fs::create_directories(out);
  FolderCopy expected = CopyMany(plain, out / "plain");
  ASSERT_EQ(expected.errMsg, "");
  ASSERT_FALSE(expected.cancelled);
  EXPECT_EQ(expected.left.size(), 200u + 1 + 1 + 1 + 20);  // the link is not copied
  EXPECT_EQ(expected.left.count("link"), 0u);
  FolderCopy got = CopyMany(image, out / "compressed");
  EXPECT_EQ(got.errMsg, "");
  EXPECT_FALSE(got.cancelled);
  EXPECT_EQ(got.left, expected.left);
  EXPECT_EQ(got.progress, expected.progress);
  // The subfolder's stretch is read only once none of its folder's is held:
  // one at a time, however deep a tree (and whatever its files share).
  EXPECT_EQ(got.mostReadAheads, 1);
  fs::remove_all(out);
}

// Stopped part-way, the copy leaves the same files behind, the one being
// written when the stop came removed, whichever image it reads.
TEST_P(CompressedManyFiles, AStoppedCopyLeavesWhatThePlainImageLeaves) {
  const fs::path out = *work / "out";
  for (size_t stopAfter : {size_t(1), size_t(37), size_t(150), size_t(205)}) {
    SCOPED_TRACE("stopped after piece " + std::to_string(stopAfter));
    fs::remove_all(out);
    fs::create_directories(out);
    FolderCopy expected = CopyMany(plain, out / "plain", stopAfter);
    ASSERT_TRUE(expected.cancelled);
    FolderCopy got = CopyMany(image, out / "compressed", stopAfter);
    EXPECT_TRUE(got.cancelled);
    EXPECT_EQ(got.errMsg, "");
    EXPECT_EQ(got.left, expected.left);
    EXPECT_EQ(got.progress, expected.progress);
  }
  fs::remove_all(out);
}

// A small file whose data lies past the container's end: read ahead with
// the others, its failure must come out as it does at its turn, with the
// plain image's message, not as a file of whatever the buffer held.
TEST_P(CompressedManyFiles, AFileThatCannotBeReadStopsTheCopyAsInThePlainImage) {
  const fs::path out = *work / "out";
  fs::remove_all(out);
  fs::create_directories(out);
  fs::path damaged = out / "damaged.apfs";
  fs::copy_file(plain, damaged);
  {
    std::string err;
    auto disk = Corvane::APFSDisk::Open(plain.string(), 0, err);
    ASSERT_TRUE(disk) << err;
    std::vector<Corvane::APFSDirectoryRef> keep;
    auto vol = disk->Volumes.at(0);
    auto node = Corvane::APFSiNode::Read(vol, EntryAt(vol, "many/f7.txt", keep)->ID);
    ASSERT_TRUE(node);
    uint64_t logicalOffset = 0, length = 0, physBlock = 0, cryptoID = 0;
    ASSERT_TRUE(vol->ReadExtents(node->DataID)->GetExtent(0, logicalOffset, length, physBlock, cryptoID));
    const uint64_t pastTheEnd = fs::file_size(plain) / 4096 + 5;
    auto bytes = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
    ASSERT_EQ(PatchImage(damaged, bytes(length) + bytes(physBlock), bytes(length) + bytes(pastTheEnd)), 1);
  }
  fs::path damagedImage = out / "damaged.oimg";
  ASSERT_TRUE(CompressWith(damaged, damagedImage, GetParam()));

  FolderCopy expected = CopyMany(damaged, out / "plain");
  ASSERT_TRUE(expected.cancelled);
  ASSERT_NE(expected.errMsg.find("(blk "), std::string::npos) << expected.errMsg;
  EXPECT_EQ(expected.left.count("f7.txt"), 0u);
  FolderCopy got = CopyMany(damagedImage, out / "compressed");
  EXPECT_TRUE(got.cancelled);
  std::string gotMessage = got.errMsg;
  const std::string plainDest = (out / "plain").string(), compressedDest = (out / "compressed").string();
  if (size_t at = gotMessage.find(compressedDest); at != std::string::npos)
    gotMessage.replace(at, compressedDest.size(), plainDest);
  EXPECT_EQ(gotMessage, expected.errMsg);
  EXPECT_EQ(got.left, expected.left);
  EXPECT_EQ(got.progress, expected.progress);
  fs::remove_all(out);
}

INSTANTIATE_TEST_SUITE_P(Methods, CompressedManyFiles,
                         testing::Values(LocalCompressedFile::Type::ZLib, LocalCompressedFile::Type::RLE),
                         [](const auto& info) {
                           return info.param == LocalCompressedFile::Type::RLE ? "RLE" : "ZLib";
                         });

TEST(CompressedImage, ADamagedImageIsRefusedWithItsMessage) {
  fs::path work = FreshDir("compressed-damaged");
  fs::path image = Compress(FixtureDir() / "gpt-features.img", work / "x.oimg", {});
  {  // A chunk size below the least the format allows.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(104);
    const char small[8] = {char(0xff), 1, 0, 0, 0, 0, 0, 0};
    f.write(small, 8);
  }
  std::string err;
  EXPECT_FALSE(Corvane::APFSDisk::Open(image.string(), 20480, err));
  EXPECT_EQ(err, "Invalid chunk size: 511");
  fs::remove_all(work);
}

}  // namespace
