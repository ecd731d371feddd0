// The shared behaviour of local sources: deblocking, buffer checks, block
// sizes and the error log. The medium here is a byte vector that counts the
// seeks and reads the base asks of it.

#include <gtest/gtest.h>

#include "devices/LocalDiskBase.h"
#include "devices/tests/TestImages.h"
#include "foundation/Debugging.h"

using testimages::PatternByte;

namespace {

// A LocalDiskBase over a synthetic medium: it records every seek position and read amount the base
// asks for, and fills each read with PatternByte of the absolute position, so a test can check
// both the calls made and the bytes placed.
class CountingMedium : public LocalDiskBase {
 public:
  CountingMedium(int64_t size, int32_t blockSize, bool deblocked = true) : mSize(size), mBlockSize(blockSize) {
    // Without deblocking the base hands unaligned positions and counts straight through, as the
    // last deblocking case shows: one seek to 1000 and one read of 100.
    mNoNeedForDeblocking = !deblocked;
  }
  std::string LocalName() override { return "counting medium"; }
  std::string LocalShortName() override { return "counting"; }
  std::string LocalPath() override { return "/nowhere"; }
  std::string HostName() override { return "test medium"; }

  std::vector<int64_t> seeks;
  std::vector<int32_t> reads;
  // Stays set until cleared, so every read fails meanwhile.
  std::string failWith;  // reported by the next read when set

 protected:
  bool doOpen() override {
    devIsOpen = true;
    physBlkSize = mBlockSize;
    physTotalSize = mSize;
    // Rounds up so a partial last block counts: 1000000 bytes at 512 give 1954 blocks. A zero
    // block size gives zero blocks instead of dividing by zero, so the medium still opens.
    physBlkCount = mBlockSize > 0 ? (mSize + mBlockSize - 1) / mBlockSize : 0;
    return true;
  }
  void doClose() override { devIsOpen = false; }
  bool doSeekTo(int64_t position) override {
    if (!devIsOpen) {
      SetError("Medium closed");
      return false;
    }
    seeks.push_back(position);
    mPos = position;
    return true;
  }
  bool doReadInto(int32_t amount, MemoryBlock* buffer, int32_t offset) override {
    // Recorded before the failure check, so a failed read still shows in reads.
    reads.push_back(amount);
    if (!failWith.empty()) {
      SetError(failWith);
      return false;
    }
    for (int32_t i = 0; i < amount; ++i) buffer->SetUInt8(static_cast<size_t>(offset + i), PatternByte(mPos + i));
    // Advances so a following read with no seek continues where this one stopped, as the single
    // seek before reads of 512, 1536 and 512 needs.
    mPos += amount;
    return true;
  }

 private:
  int64_t mSize;
  int32_t mBlockSize;
  // Where the next read starts; set by each seek, moved on by each read.
  int64_t mPos = 0;
};

class LocalDiskBaseTest : public ::testing::Test {
 protected:
  // Points the desktop folder at a fresh temporary folder, where the base writes its error logs,
  // so each test sees only its own.
  void SetUp() override { setenv("XDG_DESKTOP_DIR", mDesktop.Path().c_str(), 1); }
  testimages::TempDir mDesktop;
};

TEST_F(LocalDiskBaseTest, DeblocksPartialBlocksThroughOneScratchBlock) {
  struct Case {
    int64_t position;
    int32_t count;
    bool deblocked;
    std::vector<int64_t> seeks;
    std::vector<int32_t> reads;
  };
  // Each case lists the seeks and read amounts expected. At 1000 for 2000 bytes the head
  // 1000..1023 comes from the block at 512, the whole blocks 1024..2559 in one read of 1536, and
  // the tail 2560..2999 from the block at 2560; the reads follow each other, so one seek serves
  // all three.
  for (const Case& k : {
           Case{600, 100, true, {512}, {512}},
           Case{1000, 100, true, {512}, {512, 512}},
           Case{1000, 2000, true, {512}, {512, 1536, 512}},
           Case{1024, 4096, true, {1024}, {4096}},
           Case{512, 512, true, {512}, {512}},
           Case{0, 1, true, {0}, {512}},
           Case{1000, 100, false, {1000}, {100}},
       }) {
    SCOPED_TRACE(std::to_string(k.position) + "+" + std::to_string(k.count));
    CountingMedium m(1 << 20, 512, k.deblocked);
    ASSERT_TRUE(m.Open());
    // Sixteen spare bytes: the data goes at offset 8, so the loops below can check that the 8
    // bytes on each side stay zero.
    MemoryBlock buffer(static_cast<size_t>(k.count) + 16);
    // The last argument switches the error log; the tests below log only when it is true.
    ASSERT_TRUE(m.ReadData(k.position, k.count, &buffer, 8, true));
    EXPECT_EQ(m.seeks, k.seeks);
    EXPECT_EQ(m.reads, k.reads);
    for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(buffer.UInt8Value(static_cast<size_t>(i)), 0);
    for (int32_t i = 0; i < k.count; ++i)
      ASSERT_EQ(buffer.UInt8Value(static_cast<size_t>(8 + i)), PatternByte(k.position + i)) << i;
    for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(buffer.UInt8Value(static_cast<size_t>(8 + k.count + i)), 0);
    EXPECT_EQ(m.LastErrorMsg(), "");
  }
}

TEST_F(LocalDiskBaseTest, RefusesRequestsBeforeTouchingTheMedium) {
  CountingMedium m(1 << 20, 512);
  ASSERT_TRUE(m.Open());
  MemoryBlock small(511), buffer(1024);
  struct Case {
    int64_t position;
    int32_t count;
    MemoryBlock* buffer;
    int32_t offset;
    std::string error;
  };
  // Zero and negative counts and a null buffer fail with no message; a range past the buffer's end
  // or before its start gives "Read overflow", also for 600+100 at offset 450, where 550 exceeds
  // 511.
  for (const Case& k : {
           Case{0, 0, &buffer, 0, ""},
           Case{0, -5, &buffer, 0, ""},
           Case{0, 512, nullptr, 0, ""},
           Case{0, 512, &small, 0, "Read overflow"},
           Case{600, 100, &small, 450, "Read overflow"},  // deblocked path too
           Case{0, 512, &buffer, 513, "Read overflow"},
           Case{0, 512, &buffer, -1, "Read overflow"},
           Case{-512, 512, &buffer, 0, "Negative read position"},
       }) {
    SCOPED_TRACE(std::to_string(k.position) + "+" + std::to_string(k.count) + "@" + std::to_string(k.offset));
    EXPECT_FALSE(m.ReadData(k.position, k.count, k.buffer, k.offset, false));
    EXPECT_EQ(m.LastErrorMsg(), k.error);
    // The lists are never cleared, so each check also covers all the cases before it.
    EXPECT_TRUE(m.seeks.empty());
    EXPECT_TRUE(m.reads.empty());
  }
  // A refused read leaves the buffer as it was.
  for (size_t i = 0; i < small.Size(); ++i) ASSERT_EQ(small.UInt8Value(i), 0);
  EXPECT_FALSE(std::filesystem::exists(mDesktop / "counting-errors.txt"));  // report was off
}

TEST_F(LocalDiskBaseTest, BlockSizeChangesAndInvalidSizes) {
  CountingMedium m(1000000, 512);
  ASSERT_TRUE(m.Open());
  std::string error = "stale";
  EXPECT_TRUE(m.SetPhysBlockSize(2048, error));
  EXPECT_EQ(error, "");
  // Rounded up: 1000000 / 2048 is 488.28, so 489 blocks.
  EXPECT_EQ(m.PhysBlockCount(), 489);
  EXPECT_EQ(m.PhysBlockSize(), 2048);
  // Zero, negative and 2^31, one past the largest int32_t, are refused, set a message and keep the
  // current size.
  for (int64_t bad : {int64_t{0}, int64_t{-512}, int64_t{1} << 31}) {
    EXPECT_FALSE(m.SetPhysBlockSize(bad, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(m.PhysBlockSize(), 2048);
  }

  // A block size of zero lets Open succeed, so the refusal is up to the read.
  CountingMedium zero(4096, 0);
  ASSERT_TRUE(zero.Open());
  MemoryBlock buffer(100);
  EXPECT_FALSE(zero.ReadData(10, 100, &buffer, 0, false));
  EXPECT_EQ(zero.LastErrorMsg(), "Invalid block size");
}

TEST_F(LocalDiskBaseTest, ErrorLogLines) {
  CountingMedium m(1 << 22, 512);
  ASSERT_TRUE(m.Open());
  m.failWith = "Media gone";
  MemoryBlock buffer(4096);
  // 2000 * 512 is the start of block 2000: one block logs "[2,000]", three blocks (1536 bytes) log
  // "[2,000 - 2,002]", with thousands separators.
  EXPECT_FALSE(m.ReadData(2000 * 512, 512, &buffer, 0, true));
  EXPECT_EQ(m.LastErrorMsg(), "Media gone");
  EXPECT_FALSE(m.ReadData(2000 * 512, 1536, &buffer, 0, true));
  EXPECT_FALSE(m.ReadData(2000 * 512, 1536, &buffer, 0, false));  // not logged
  m.failWith.clear();
  m.ResetError();
  // An empty message is logged as "Undefined error".
  m.SetError("");  // outside a read: always logged, with no range

  std::string log = testimages::ReadText(mDesktop / "counting-errors.txt");
  std::vector<std::string> lines;
  // Only lines that end in a newline are kept, so the count of 3 also checks that the log ends
  // with one.
  for (size_t from = 0, at; (at = log.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(log.substr(from, at - from));
  ASSERT_EQ(lines.size(), 3u) << log;
  // Drops the timestamp: each line is timestamp, tab, block range, tab, message.
  auto tail = [](const std::string& line) { return line.substr(line.find('\t')); };
  EXPECT_EQ(tail(lines[0]), "\t[2,000]\tMedia gone");
  EXPECT_EQ(tail(lines[1]), "\t[2,000 - 2,002]\tMedia gone");
  EXPECT_EQ(tail(lines[2]), "\t\tUndefined error");
  // YYYY-MM-DD HH:MM:SS
  ASSERT_EQ(lines[0].find('\t'), 19u);
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][10], ' ');
  EXPECT_EQ(lines[0][13], ':');
}

TEST_F(LocalDiskBaseTest, LogFileNamesStayOnTheDesktop) {
  struct Case {
    std::string shortName, fileName;
  };
  // Slashes and each ".." become underscores while a lone dot stays; an empty name falls back to
  // "disk".
  for (const Case& k : {Case{"disk.img", "disk.img-errors.txt"}, Case{"/dev/sdb", "_dev_sdb-errors.txt"},
                        Case{"../../etc/passwd", "______etc_passwd-errors.txt"}, Case{"..", "__-errors.txt"},
                        Case{"", "disk-errors.txt"}, Case{"a/../b", "a____b-errors.txt"}}) {
    auto file = LocalDiskBase::ErrorLogFileFor(k.shortName);
    EXPECT_EQ(file.parent_path(), mDesktop.Path()) << k.shortName;
    EXPECT_EQ(file.filename().string(), k.fileName) << k.shortName;
  }
}

// Neither a log that can't be appended to nor a missing desktop folder may throw out of a read or
// SetError, and the message is kept either way.
TEST_F(LocalDiskBaseTest, FailingLogNeverEscapes) {
  // The log's name is taken by a folder, so appending to it must fail.
  std::filesystem::create_directory(mDesktop / "counting-errors.txt");
  CountingMedium m(1 << 20, 512);
  ASSERT_TRUE(m.Open());
  m.failWith = "Media gone";
  MemoryBlock buffer(512);
  EXPECT_NO_THROW(EXPECT_FALSE(m.ReadData(0, 512, &buffer, 0, true)));
  EXPECT_EQ(m.LastErrorMsg(), "Media gone");

  setenv("XDG_DESKTOP_DIR", "/nonexistent/ordanix/desktop", 1);
  CountingMedium other(1 << 20, 512);
  ASSERT_TRUE(other.Open());
  EXPECT_NO_THROW(other.SetError("Still recorded"));
  EXPECT_EQ(other.LastErrorMsg(), "Still recorded");
}

// A DiskAccessor that overrides nothing, to reach the base's own versions.
struct BareAccessor : DiskAccessor {};

TEST_F(LocalDiskBaseTest, BaseOperations) {
  BareAccessor bare;
  // Each of these base versions is expected to raise an InternalError rather than return.
  for (auto& call : std::vector<std::function<void()>>{[&] { bare.Open(); }, [&] { bare.PhysBlockCount(); },
                                                      [&] { bare.LocalName(); }, [&] { bare.LocalPath(); }}) {
    try {
      call();
      ADD_FAILURE() << "no assertion";
    } catch (const Debugging::InternalError& e) {
      EXPECT_EQ(e.Message, "Assertion failed: impl missing");
    }
  }
  CountingMedium m(4096, 512);
  ASSERT_TRUE(m.Open());
  // CountingMedium overrides neither, so these are the inherited answers.
  EXPECT_FALSE(m.Refresh());
  EXPECT_FALSE(m.Eject());
  MemoryBlock buffer(512);
  EXPECT_FALSE(m.ReadData(0, 512, &buffer, 0, false));  // Eject closed it
  EXPECT_TRUE(m.IsLocal());
  EXPECT_FALSE(m.IsBusy());
  EXPECT_EQ(m.DeviceProductName(), "");
}

}  // namespace
