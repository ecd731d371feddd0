#include "foundation/Utilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "foundation/tests/TempHome.h"
#include "framework/RecordingUi.h"
#include "framework/RuntimeException.h"

namespace fs = std::filesystem;

namespace {

class UtilitiesFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    Ui::SetCurrent(mUi);
    mDir = TestHome::Home() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(mDir);  // left by an earlier run in this process (--gtest_repeat)
    fs::create_directories(mDir);
  }
  void TearDown() override { Ui::SetCurrent(nullptr); }
  void Put(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(mDir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::shared_ptr<RecordingUi> mUi = std::make_shared<RecordingUi>();
  fs::path mDir;
};

}  // namespace

TEST(Utilities, ByteSizeText) {
  struct Case {
    uint64_t bytes;
    const char* expected;
  };
  const Case cases[] = {
      {0, "Zero bytes"},
      {5, "5 bytes"},
      {999, "999 bytes"},
      {1000, "1.1 KB"},
      {1500, "1.6 KB"},
      {9999, "10.1 KB"},
      {15000, "15.1 KB"},
      {99999, "100.1 KB"},
      {100000, "100 KB"},
      {999999, "999 KB"},
      {1000000, "1.1 MB"},
      {1500000, "1.6 MB"},
      {12345678, "12.4 MB"},
      {1000000000000ull, "1.1 TB"},
      {999000000000000ull, "999 TB"},
      // No unit beyond TB: whole terabytes.
      {1000000000000000ull, "1000 TB"},
      {123456789000000000ull, "123456 TB"},
      {UINT64_MAX, "18446744 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utilities::ByteSizeText(c.bytes), c.expected) << c.bytes;
}

TEST(Utilities, StripExtensionAndPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.csv", "report"}, {"archive.tar.gz", "archive.tar"}, {"noext", "noext"},
      {"", ""},                 {".hidden", ".hidden"},           {".hidden.txt", ".hidden.txt"},
      {"name.", "name"},        {"a..b", "a."},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(Utilities::StripExtension(in), out) << in;

  EXPECT_EQ(Utilities::FolderItemPath(fs::path("/Users/u") / "image.dmg"), "/Users/u/image.dmg");
  EXPECT_THROW(Utilities::FolderItemPath(fs::path()), NilObjectException);
  EXPECT_EQ(Utilities::VariantToString(Variant(uint64_t{18446744073709551615ull})), "18446744073709551615");
}

TEST_F(UtilitiesFiles, ReadWholeFile) {
  Put(mDir / "empty", "");
  Put(mDir / "text", "line 1\nline 2 \xC3\xA9\n");
  EXPECT_EQ(Utilities::ReadWholeFile(fs::path()), "");
  EXPECT_EQ(Utilities::ReadWholeFile(mDir / "missing"), "");
  EXPECT_EQ(Utilities::ReadWholeFile(mDir / "empty"), "");
  EXPECT_EQ(Utilities::ReadWholeFile(mDir / "text"), "line 1\nline 2 \xC3\xA9\n");
  EXPECT_TRUE(mUi->MessageBoxes().empty());
  EXPECT_EQ(Utilities::ReadWholeFile(mDir), "");
  EXPECT_THAT(mUi->MessageBoxes(), ::testing::ElementsAre("Expected file is a directory: " + mDir.string()));
  EXPECT_EQ(Utilities::ReadWholeFile("/dev/zero"), "");  // never ends: not read
}

TEST_F(UtilitiesFiles, WriteWholeFileReplacesInPlace) {
  fs::path file = mDir / "prefs.txt";
  Put(file, "old content that is longer");
  fs::permissions(file, fs::perms(0640));
  EXPECT_TRUE(Utilities::WriteWholeFile(file, "new \xE2\x82\xAC"));
  EXPECT_EQ(Utilities::ReadWholeFile(file), "new \xE2\x82\xAC");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));  // kept
  EXPECT_TRUE(Utilities::WriteWholeFile(mDir / "fresh.txt", ""));
  EXPECT_EQ(fs::file_size(mDir / "fresh.txt"), 0u);
  EXPECT_THAT(Names(), ::testing::ElementsAre("fresh.txt", "prefs.txt"));  // nothing left beside

  // Through a link, the file it points to gets the text.
  fs::create_symlink(file, mDir / "link");
  EXPECT_TRUE(Utilities::WriteWholeFile(mDir / "link", "via link"));
  EXPECT_TRUE(fs::is_symlink(mDir / "link"));
  EXPECT_EQ(Utilities::ReadWholeFile(file), "via link");

  EXPECT_FALSE(Utilities::WriteWholeFile(fs::path(), "x"));
  fs::create_directory(mDir / "folder");
  EXPECT_FALSE(Utilities::WriteWholeFile(mDir / "folder", "x"));
  EXPECT_TRUE(fs::is_directory(mDir / "folder"));
  EXPECT_FALSE(Utilities::WriteWholeFile(mDir / "no" / "such" / "dir.txt", "x"));
}

TEST_F(UtilitiesFiles, AFailedWriteKeepsTheOldFile) {
  fs::path file = mDir / "catalog.txt";
  Put(file, "the old, complete content");
  // A file-size limit makes the write fail half-way, as a full disk would.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool written = Utilities::WriteWholeFile(file, std::string(100000, 'x'));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(written);
  EXPECT_EQ(Utilities::ReadWholeFile(file), "the old, complete content");
  EXPECT_THAT(Names(), ::testing::ElementsAre("catalog.txt"));
}
