/*
 * Tests Utilities' byte-size texts, file-name stripping, path and variant texts, and whole-file
 * reading and writing. Size texts are checked both against a table and by a sweep over the whole
 * uint64 range. UtilitiesFiles gives each file test an empty folder, named after the test, inside
 * the temp home, plus a RecordingUi that collects message boxes.
 */
#include "foundation/Utilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <vector>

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
  // Binary mode writes the text byte for byte, and the stream closes at the end of the statement.
  void Put(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  // The names are sorted, so ElementsAre does not depend on directory order.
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
  // Units step by 1000. Below 100 of a unit one decimal is shown, otherwise whole numbers, rounded
  // half up. The decimal form is kept when rounding reaches 100 (99950 gives 100.0 KB), but
  // reaching 1000 moves to the next unit (999500 gives 1.0 MB). TB is the last unit.
  const Case cases[] = {
      {0, "Zero bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {999, "999 bytes"},
      {1000, "1.0 KB"},
      {1049, "1.0 KB"},
      {1050, "1.1 KB"},
      {1500, "1.5 KB"},
      {9999, "10.0 KB"},
      {15000, "15.0 KB"},
      {99949, "99.9 KB"},
      {99950, "100.0 KB"},
      {99999, "100.0 KB"},
      {100000, "100 KB"},
      {100499, "100 KB"},
      {100500, "101 KB"},
      {999499, "999 KB"},
      {999500, "1.0 MB"},
      {999949, "1.0 MB"},
      {999950, "1.0 MB"},
      {999999, "1.0 MB"},
      {1000000, "1.0 MB"},
      {1572864, "1.6 MB"},
      {12345678, "12.3 MB"},
      {1610612736, "1.6 GB"},
      {1000000000000ull, "1.0 TB"},
      {999000000000000ull, "999 TB"},
      // No unit beyond TB: whole terabytes.
      {999500000000000ull, "1000 TB"},
      {1000000000000000ull, "1000 TB"},
      {123456789000000000ull, "123457 TB"},
      {INT64_MAX, "9223372 TB"},
      {UINT64_MAX, "18446744 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utilities::ByteSizeText(c.bytes), c.expected) << c.bytes;
}

// Over sizes near every step of the texts and spread over the whole range:
// the shown value is within half its last digit of the true size, and it
// never falls as the size grows.
TEST(Utilities, ByteSizeTextIsCloseAndKeepsTheOrder) {
  std::vector<uint64_t> sizes;
  // For each unit up to 1e12 and each step, the sizes sit at the boundary, 5%, 0.5% and half a
  // unit below it, each plus or minus 3. Example: unit 1000, step 100 gives 100000, 99950, 99995
  // and 99500. Duplicates from unit 1 are removed below.
  for (uint64_t unit = 1; unit <= 1000000000000ull; unit *= 1000)
    for (uint64_t step : {1ull, 10ull, 100ull, 1000ull})
      for (uint64_t at : {step * unit, step * unit - unit / 20, step * unit - unit / 200, step * unit - unit / 2})
        for (int64_t d = -3; d <= 3; ++d) sizes.push_back(at + static_cast<uint64_t>(d));
  // Each size grows by 0.07%, and the sweep stops just under 2^64, so the cast stays in range.
  for (double x = 1; x < 1.8e19; x *= 1.0007) sizes.push_back(static_cast<uint64_t>(x));
  for (uint64_t b = 0; b < 3000; ++b) sizes.push_back(b);
  sizes.push_back(UINT64_MAX);
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());

  // "Zero bytes" parses through the "bytes" entry as 0.
  const std::map<std::string, long double> units = {
      {"byte", 1}, {"bytes", 1}, {"KB", 1e3L}, {"MB", 1e6L}, {"GB", 1e9L}, {"TB", 1e12L}};
  long double previous = -1;
  std::string previousText;
  for (uint64_t bytes : sizes) {
    const std::string text = Utilities::ByteSizeText(bytes);
    const size_t space = text.find(' ');
    ASSERT_NE(space, std::string::npos) << text;
    const std::string number = text.substr(0, space);
    const auto unit = units.find(text.substr(space + 1));
    ASSERT_NE(unit, units.end()) << text;
    ASSERT_TRUE(number == "Zero" || number.find_first_not_of("0123456789.") == std::string::npos) << text;
    const long double shown = number == "Zero" ? 0 : std::stold(number) * unit->second;
    const size_t point = number.find('.');
    // Half of the last digit, in bytes: 0.05 of the unit with a decimal, 0.5 without.
    const long double half = (point == std::string::npos ? 0.5L : 0.05L) * unit->second;
    EXPECT_LE(std::fabs(shown - static_cast<long double>(bytes)), half * 1.000001L) << bytes << " shows " << text;
    // Sizes are sorted, so the shown values must never decrease.
    EXPECT_GE(shown, previous) << bytes << " shows " << text << " after " << previousText;
    previous = shown;
    previousText = text;
  }
}

TEST(Utilities, StripExtensionAndPath) {
  // Only the last dot suffix goes, and names beginning with a dot stay whole.
  const std::pair<const char*, const char*> cases[] = {
      {"report.csv", "report"}, {"archive.tar.gz", "archive.tar"}, {"noext", "noext"},
      {"", ""},                 {".hidden", ".hidden"},           {".hidden.txt", ".hidden.txt"},
      {"name.", "name"},        {"a..b", "a."},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(Utilities::StripExtension(in), out) << in;

  EXPECT_EQ(Utilities::FolderItemPath(fs::path("/Users/u") / "image.dmg"), "/Users/u/image.dmg");
  // An empty path throws.
  EXPECT_THROW(Utilities::FolderItemPath(fs::path()), NilObjectException);
  // The full uint64 range prints unsigned.
  EXPECT_EQ(Utilities::VariantToString(Variant(uint64_t{18446744073709551615ull})), "18446744073709551615");
}

TEST_F(UtilitiesFiles, ReadWholeFile) {
  Put(mDir / "empty", "");
  Put(mDir / "text", "line 1\nline 2 \xC3\xA9\n");
  // A missing, empty or unnamed file gives "" silently, while a directory gives "" plus one
  // message box.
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
  // The replacement keeps the old file's mode, and no temporary file is left beside it.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));  // kept
  EXPECT_TRUE(Utilities::WriteWholeFile(mDir / "fresh.txt", ""));
  EXPECT_EQ(fs::file_size(mDir / "fresh.txt"), 0u);
  EXPECT_THAT(Names(), ::testing::ElementsAre("fresh.txt", "prefs.txt"));  // nothing left beside

  // Through a link, the file it points to gets the text.
  fs::create_symlink(file, mDir / "link");
  // The link itself survives, and its target receives the text.
  EXPECT_TRUE(Utilities::WriteWholeFile(mDir / "link", "via link"));
  EXPECT_TRUE(fs::is_symlink(mDir / "link"));
  EXPECT_EQ(Utilities::ReadWholeFile(file), "via link");

  // Each failure returns false, and the folder is left as it was.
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
  // The limits are restored before the checks so later file work is not cut short.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(written);
  EXPECT_EQ(Utilities::ReadWholeFile(file), "the old, complete content");
  // The partial temporary file must be gone.
  EXPECT_THAT(Names(), ::testing::ElementsAre("catalog.txt"));
}
