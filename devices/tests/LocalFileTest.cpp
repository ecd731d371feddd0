// Plain image files: sizes, the end of the file, the format check, and the
// idle close and silent re-open on the real event loop.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "devices/CompressedImageHeader.h"
#include "devices/LocalFile.h"
#include "devices/tests/TestImages.h"
#include "framework/EventLoop.h"
#include "framework/Timer.h"
#include "testkit/TimerWaits.h"

using testimages::PatternByte;

namespace {

// Counts opens and shows whether the file is open, through the events the base raises.
class WatchedFile : public LocalFile {
 public:
  using LocalFile::LocalFile;
  int opens = 0;
  bool IsOpenNow() const { return devIsOpen; }

 protected:
  bool doOpen() override {
    ++opens;
    return LocalFile::doOpen();
  }
};

class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_DESKTOP_DIR", mDir.Path().c_str(), 1); }

  bool waitUntilClosed(const WatchedFile& f, int ms = 120000) {
    return EventLoop::ProcessEventsUntil([&] { return !f.IsOpenNow(); }, ms);
  }
  bool anyErrorLog() {
    for (auto& entry : std::filesystem::directory_iterator(mDir.Path()))
      if (entry.path().filename().string().find("-errors.txt") != std::string::npos) return true;
    return false;
  }

  testimages::TempDir mDir;
};

TEST_F(LocalFileTest, SizesAndTheEndOfTheFile) {
  LocalFile f(testimages::WritePattern(mDir / "thousand.img", 1000), false, 512);
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(f.PhysBlockCount(), 2);
  EXPECT_EQ(f.PhysByteSize(), 1000);
  EXPECT_EQ(f.PhysBlockSize(), 512);

  MemoryBlock block(512);
  for (size_t i = 0; i < 512; ++i) block.SetUInt8(i, 0xEE);
  ASSERT_TRUE(f.ReadData(512, 512, &block, 0, true));
  for (size_t i = 0; i < 488; ++i) ASSERT_EQ(block.UInt8Value(i), PatternByte(512 + static_cast<int64_t>(i)));
  for (size_t i = 488; i < 512; ++i) ASSERT_EQ(block.UInt8Value(i), 0xEE);  // untouched

  MemoryBlock odd(100);
  ASSERT_TRUE(f.ReadData(950, 50, &odd, 10, true));  // deblocked, up to the last byte
  for (size_t i = 0; i < 50; ++i) ASSERT_EQ(odd.UInt8Value(10 + i), PatternByte(950 + static_cast<int64_t>(i)));

  EXPECT_FALSE(f.ReadData(1000, 512, &block, 0, false));
  EXPECT_EQ(f.LastErrorMsg(), "Read past EOF");
  EXPECT_FALSE(f.ReadData(1024, 512, &block, 0, false));
  EXPECT_EQ(f.LastErrorMsg(), "Seek past EOF");
  MemoryBlock small(511);
  EXPECT_FALSE(f.ReadData(0, 512, &small, 0, false));
  EXPECT_EQ(f.LastErrorMsg(), "Read overflow");

  // A file that shrinks while open gives no silent zeros.
  MemoryBlock block1k(1024);
  LocalFile shrinking(testimages::WritePattern(mDir / "shrinking.img", 8192), false, 512);
  ASSERT_TRUE(shrinking.Open());
  std::filesystem::resize_file(mDir / "shrinking.img", 1024);
  EXPECT_FALSE(shrinking.ReadData(4096, 512, &block, 0, false));
  EXPECT_EQ(shrinking.LastErrorMsg(), "Read past EOF");
  EXPECT_FALSE(shrinking.ReadData(512, 1024, &block1k, 0, false)) << "a read across the new end";
  EXPECT_EQ(shrinking.LastErrorMsg(), "Read past EOF");
  EXPECT_FALSE(shrinking.ReadData(768, 512, &block, 0, false)) << "a deblocked read across the new end";
  EXPECT_EQ(shrinking.LastErrorMsg(), "Read past EOF");

  LocalFile empty(testimages::WriteBytes(mDir / "empty.img", ""), false, 512);
  ASSERT_TRUE(empty.Open());
  EXPECT_EQ(empty.PhysBlockCount(), 0);
  EXPECT_FALSE(empty.ReadData(0, 512, &block, 0, false));
  EXPECT_EQ(empty.LastErrorMsg(), "Read past EOF");
}

TEST_F(LocalFileTest, NamesAndIdentity) {
  std::filesystem::create_directory(mDir / "a");
  std::filesystem::create_directory(mDir / "b");
  auto one = std::make_shared<LocalFile>(testimages::WritePattern(mDir / "a" / "x.img", 4096), false, 512);
  auto same = std::make_shared<LocalFile>(mDir / "a" / "x.img", false, 512);
  auto elsewhere = std::make_shared<LocalFile>(testimages::WritePattern(mDir / "b" / "x.img", 4096), false, 512);
  for (auto& f : {one, same, elsewhere}) ASSERT_TRUE(f->Open());
  EXPECT_EQ(one->LocalShortName(), "x.img");
  EXPECT_EQ(one->LocalName(), "x.img (" + (mDir / "a").string() + ")");
  EXPECT_EQ(one->LocalPath(), (mDir / "a" / "x.img").string());
  EXPECT_EQ(one->HostName(), "Local file");
  EXPECT_TRUE(one->IsEqualTo(same));
  EXPECT_FALSE(one->IsEqualTo(elsewhere));

  // Equal to itself without asking anything, even when that would fail.
  auto never = std::make_shared<LocalFile>(mDir / "missing.img", false, 512);
  EXPECT_TRUE(never->IsEqualTo(never));
}

TEST_F(LocalFileTest, OpeningRules) {
  WatchedFile f(testimages::WritePattern(mDir / "x.img", 4096), true, 512);
  ASSERT_TRUE(f.Open());
  EXPECT_FALSE(f.Open());
  EXPECT_EQ(f.LastErrorMsg(), "File is already open");
  MemoryBlock block(512);
  EXPECT_TRUE(f.ReadData(0, 512, &block, 0, true));  // the first stream stays usable
  EXPECT_EQ(block.UInt8Value(7), PatternByte(7));
  f.Close();
  EXPECT_FALSE(f.ReadData(0, 512, &block, 0, false));
  EXPECT_EQ(f.LastErrorMsg(), "File is not open");

  LocalFile missing(mDir / "missing.img", false, 512);
  EXPECT_FALSE(missing.Open());
  LocalFile noBlocks(mDir / "x.img", false, 0);
  EXPECT_FALSE(noBlocks.Open());
  EXPECT_FALSE(noBlocks.LastErrorMsg().empty());
}

// Stands for the compressed format's reader, which lives in a layer above.
class MarkedCompressed : public LocalFile {
 public:
  using LocalFile::LocalFile;
  std::string HostName() override { return "marked"; }
};

TEST_F(LocalFileTest, ConstructRecognisesTheCompressedHeader) {
  LocalFile::SetCompressedImageFactory([](const std::filesystem::path& file, int32_t blockSize) {
    return std::shared_ptr<LocalDiskBase>(std::make_shared<MarkedCompressed>(file, false, blockSize));
  });
  const std::string header = CompressedImageHeader::Text();
  ASSERT_EQ(header.size(), 87u);
  std::string otherAddress = header;
  otherAddress[40] = otherAddress[40] == 'x' ? 'y' : 'x';
  struct Case {
    std::string name, bytes;
    bool compressed;
  };
  for (const Case& k : {
           Case{"short.img", header + std::string(255 - header.size(), '\0'), false},
           Case{"exact.img", header + std::string(256 - header.size(), '\0'), true},
           Case{"large.img", header + std::string(100000, 'z'), true},
           Case{"address.img", otherAddress + std::string(300, '\0'), false},
           Case{"plain.img", std::string(4096, 'p'), false},
       }) {
    SCOPED_TRACE(k.name);
    auto source = LocalFile::Construct(testimages::WriteBytes(mDir / k.name, k.bytes), 512);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->LocalShortName(), k.name);
    EXPECT_EQ(source->HostName(), k.compressed ? "marked" : "Local file");
  }
  LocalFile::SetCompressedImageFactory(nullptr);
}

TEST_F(LocalFileTest, UnreadableFilesGiveSourcesThatFailToOpen) {
  std::filesystem::create_directory(mDir / "folder.img");
  ASSERT_EQ(::mkfifo((mDir / "pipe.img").c_str(), 0600), 0);
  std::filesystem::create_symlink(mDir / "gone", mDir / "dangling.img");
  for (const char* name : {"folder.img", "pipe.img", "dangling.img", "missing.img"}) {
    SCOPED_TRACE(name);
    std::shared_ptr<LocalDiskBase> source;
    ASSERT_NO_THROW(source = LocalFile::Construct(mDir / name, 512));
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->Open());  // and does not hang on the pipe
  }
}

TEST_F(LocalFileTest, ClosesWhenIdleAndReopensSilently) {
  WatchedFile f(testimages::WritePattern(mDir / "idle.img", 4096), false, 512);
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(f.opens, 1);
  ASSERT_TRUE(waitUntilClosed(f));

  // The file grows while closed: the re-open takes its new length.
  testimages::WritePattern(mDir / "idle.img", 8192);
  MemoryBlock block(512);
  ASSERT_TRUE(f.ReadData(6000, 100, &block, 0, false));
  EXPECT_EQ(f.opens, 2);
  EXPECT_EQ(f.PhysBlockCount(), 16);
  EXPECT_EQ(block.UInt8Value(0), PatternByte(6000));
  EXPECT_TRUE(f.IsOpenNow());
  ASSERT_TRUE(waitUntilClosed(f));

  // An explicit open after an idle close: the next read must not open again.
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(f.opens, 3);
  ASSERT_TRUE(f.ReadData(0, 512, &block, 0, true));
  EXPECT_EQ(f.opens, 3);
  EXPECT_EQ(f.LastErrorMsg(), "");
  ASSERT_TRUE(waitUntilClosed(f));
  ASSERT_TRUE(f.ReadData(512, 512, &block, 0, true));
  EXPECT_EQ(f.opens, 4);
  EXPECT_FALSE(anyErrorLog());
}

TEST_F(LocalFileTest, ReadsKeepTheSourceOpen) {
  WatchedFile f(testimages::WritePattern(mDir / "busy.img", 4096), false, 512);
  ASSERT_TRUE(f.Open());
  // Twelve reads, each from a timer of a quarter of the idle time started by
  // the read before: each comes before the idle timer the read before it
  // started, as timers fire in the order of their deadlines, so the source
  // never closes in between however late the loop runs. A read that did not
  // restart the idle time would let the close of the open come first.
  MemoryBlock block(512);
  int reads = 0;
  bool failed = false;
  Timer pace;
  pace.SetPeriod(LocalDiskBase::kIdleCloseMs / 4);
  pace.Action = [&] {
    failed |= !f.ReadData(0, 512, &block, 0, true);
    if (++reads < 12) pace.SetMode(Timer::Mode::Single);
  };
  pace.SetMode(Timer::Mode::Single);
  ASSERT_TRUE(EventLoop::ProcessEventsUntil([&] { return reads == 12; }, 120000));
  EXPECT_FALSE(failed);
  EXPECT_EQ(f.opens, 1);
  EXPECT_TRUE(f.IsOpenNow());
  ASSERT_TRUE(waitUntilClosed(f));  // and once they stop, it closes
}

TEST_F(LocalFileTest, FailedReopenIsReportedOnceAndNotRetried) {
  WatchedFile f(testimages::WritePattern(mDir / "vanishing.img", 4096), false, 512);
  ASSERT_TRUE(f.Open());
  ASSERT_TRUE(waitUntilClosed(f));
  std::filesystem::remove(mDir / "vanishing.img");
  MemoryBlock block(512);
  EXPECT_FALSE(f.ReadData(0, 512, &block, 0, false));
  EXPECT_EQ(f.opens, 2);
  EXPECT_FALSE(f.ReadData(0, 512, &block, 0, false));
  EXPECT_EQ(f.opens, 2);  // not tried again
  std::string log = testimages::ReadText(mDir / "vanishing.img-errors.txt");
  EXPECT_NE(log.find("\tDisk has become unavailable\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("File is not open"), std::string::npos) << log;  // those reads did not report
}

// Another file put at the path while the source was idle is not opened in
// its place: the blocks and the map read before were of the first one.
TEST_F(LocalFileTest, AReplacedFileIsNotReopenedInItsPlace) {
  const auto path = testimages::WritePattern(mDir / "swapped.img", 4096);
  WatchedFile f(path, false, 512);
  ASSERT_TRUE(f.Open());
  EXPECT_FALSE(f.MediumChanged());
  ASSERT_TRUE(waitUntilClosed(f));
  testimages::WriteBytes(mDir / "other.img", std::string(8192, 'x'));
  std::filesystem::rename(mDir / "other.img", path);
  EXPECT_TRUE(f.MediumChanged());
  MemoryBlock block(512);
  EXPECT_FALSE(f.ReadData(0, 512, &block, 0, false));
  EXPECT_EQ(f.opens, 1);
  EXPECT_EQ(f.PhysBlockCount(), 8);  // still the first file's
  std::string log = testimages::ReadText(mDir / "swapped.img-errors.txt");
  EXPECT_NE(log.find("\tDisk has become unavailable\n"), std::string::npos) << log;
  // Open takes the new file as a new medium.
  ASSERT_TRUE(f.Open());
  EXPECT_FALSE(f.MediumChanged());
  EXPECT_EQ(f.PhysBlockCount(), 16);
  ASSERT_TRUE(f.ReadData(0, 512, &block, 0, true));
  EXPECT_EQ(block.UInt8Value(0), 'x');
}

TEST_F(LocalFileTest, TimerOfAGoneSourceNeverFires) {
  for (int i = 0; i < 3; ++i) {
    auto f = std::make_shared<WatchedFile>(testimages::WritePattern(mDir / "brief.img", 4096), false, 512);
    ASSERT_TRUE(f->Open());
    MemoryBlock block(512);
    ASSERT_TRUE(f->ReadData(0, 512, &block, 0, true));
  }
  // Under the address sanitizer a late firing would touch freed memory; their
  // deadlines have passed once a timer of twice their time has fired.
  EXPECT_TRUE(testkit::ServeUntilATimerOf(2 * LocalDiskBase::kIdleCloseMs));
}

}  // namespace
