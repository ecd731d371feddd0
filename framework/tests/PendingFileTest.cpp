// A new file beside a path, named only at the end: made unnamed, and with a
// short name of our own where the file system has no unnamed files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framework/PendingFile.h"

namespace {

namespace fs = std::filesystem;

class PendingFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    PendingFile::NamedFilesOnlyForTesting(GetParam());
    std::string templ = (fs::temp_directory_path() / "ordanix-pending-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    mDir = templ;
  }
  void TearDown() override {
    PendingFile::NamedFilesOnlyForTesting(false);
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(mDir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool Put(PendingFile& file, const std::string& text) {
    return ::write(file.Fd(), text.data(), text.size()) == ssize_t(text.size());
  }
  fs::path mDir;
};

TEST_P(PendingFileTest, TheFileTakesItsNameOnlyAtTheEnd) {
  const std::string longest(255, 'x');
  for (const std::string& name : {std::string("new.txt"), longest}) {
    SCOPED_TRACE(name.size());
    const fs::path target = mDir / name;
    for (bool older : {false, true}) {
      if (older) {
        std::ofstream(target) << "older";
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
      }
      PendingFile file(target);
      ASSERT_TRUE(file.Create()) << file.ErrorText();
      ASSERT_TRUE(Put(file, "new"));
      // Until the end, the target is as it was, and our own name is short.
      EXPECT_EQ(Read(target), older ? "older" : "");
      for (const auto& n : Names()) EXPECT_TRUE(n == name || n.size() <= 17) << n;
      ASSERT_TRUE(file.Commit(true)) << file.ErrorText();
      EXPECT_EQ(Read(target), "new");
      EXPECT_EQ(Names(), std::vector<std::string>{name});
      if (older) {
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
      }
    }
    fs::remove(target);
  }
}

TEST_P(PendingFileTest, AFileGivenUpLeavesTheTargetAsItWas) {
  const fs::path target = mDir / "kept.txt";
  std::ofstream(target) << "older";
  {
    PendingFile file(target);
    ASSERT_TRUE(file.Create()) << file.ErrorText();
    ASSERT_TRUE(Put(file, "new"));
  }
  EXPECT_EQ(Read(target), "older");
  EXPECT_EQ(Names(), std::vector<std::string>{"kept.txt"});

  // Something else that takes the name meanwhile is not replaced.
  fs::remove(target);
  PendingFile file(target);
  ASSERT_TRUE(file.Create()) << file.ErrorText();
  ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
  EXPECT_FALSE(file.Commit(false));
  EXPECT_EQ(file.ErrorText(), "Not a regular file: " + target.string());
  file.Abandon();
  EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::fifo);
  EXPECT_EQ(Names(), std::vector<std::string>{"kept.txt"});
}

TEST_P(PendingFileTest, RefusalsComeBeforeAnythingIsMade) {
  fs::create_symlink(mDir / "elsewhere", mDir / "link");
  fs::create_directory(mDir / "folder");
  std::ofstream(mDir / "mounted") << "under";
  std::ofstream(mDir / "over") << "over";
  const auto before = Names();
  struct Case {
    fs::path target;
    std::string message;
  } cases[] = {
      {mDir / "link", "Not a regular file: " + (mDir / "link").string()},
      {mDir / "folder", "Not a regular file: " + (mDir / "folder").string()},
      {mDir / "folder/", "Not a regular file: " + (mDir / "folder/").string()},
      {mDir / "missing" / "x", (mDir / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A folder not there is the work's own error to give.
    EXPECT_EQ(PendingFile::Refusal(c.target), c.target.parent_path() == mDir / "missing" ? "" : c.message);
    PendingFile file(c.target);
    EXPECT_FALSE(file.Create());
    EXPECT_EQ(file.ErrorText(), c.message);
    EXPECT_EQ(Names(), before);
  }
  EXPECT_EQ(PendingFile::Refusal(mDir / "over"), "");

  // A file mounted over the target (where this process may mount).
  const fs::path mounted = mDir / "mounted";
  if (::mount((mDir / "over").c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_LOG_(INFO) << "no bind mount here: the mount point case is left out";
    return;
  }
  PendingFile file(mounted);
  EXPECT_FALSE(file.Create());
  EXPECT_EQ(file.ErrorText(), mounted.string() + " is a mount point");
  ::umount2(mounted.c_str(), MNT_DETACH);
  EXPECT_EQ(Read(mounted), "under");
  EXPECT_EQ(Names(), before);
}

INSTANTIATE_TEST_SUITE_P(Files, PendingFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OwnName" : "Unnamed"; });

}  // namespace
