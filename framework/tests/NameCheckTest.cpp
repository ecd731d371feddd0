// Whether a name may be taken from its file: asked of the folder and the
// file's flags, by this process and by an ordinary user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "framework/NameCheck.h"
#include "testkit/FileFlags.h"
#include "testkit/OrdinaryUser.h"

namespace {

namespace fs = std::filesystem;

using testkit::kNobody;

// The answers an ordinary user gets, all from one child (testkit/OrdinaryUser.h).
std::vector<std::string> AskAsOrdinaryUser(const std::vector<fs::path>& names) {
  const std::string all = testkit::AsOrdinaryUser([&] {
    std::string joined;
    for (const auto& name : names) joined += NameRemovalRefusal(name) + '\0';
    return joined;
  });
  std::vector<std::string> answers;
  for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
    answers.push_back(all.substr(start, end - start));
  if (answers.size() != names.size()) answers.assign(names.size(), all);
  return answers;
}

std::string AskAsOrdinaryUser(const fs::path& name) { return AskAsOrdinaryUser(std::vector<fs::path>{name}).at(0); }

class NameCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "ordanix-namecheck-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    mDir = templ;
    ASSERT_EQ(::chmod(mDir.c_str(), 0755), 0);
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(mDir, ec)) {
      if (entry.is_symlink(ec)) continue;
      testkit::SetFileFlags(entry.path(), 0);
      ::chmod(entry.path().c_str(), 0755);
    }
    fs::remove_all(mDir, ec);
  }
  // A folder of its own, owned by the ordinary user where we are root.
  fs::path Folder(const std::string& name, mode_t mode, bool ordinaryUsers) {
    const fs::path folder = mDir / name;
    fs::create_directory(folder);
    if (ordinaryUsers && ::geteuid() == 0) {
      EXPECT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    }
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
  }
  fs::path File(const fs::path& folder, const std::string& name, mode_t mode, bool ordinaryUsers) {
    const fs::path file = folder / name;
    std::ofstream(file) << "kept";
    if (ordinaryUsers && ::geteuid() == 0) {
      EXPECT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    }
    EXPECT_EQ(::chmod(file.c_str(), mode), 0);
    return file;
  }
  fs::path mDir;
};

// What folder rights and the sticky bit allow, as an ordinary user sees it.
TEST_F(NameCheck, TheFolderDecidesNotTheFilesMode) {
  const bool root = ::geteuid() == 0;
  const fs::path own = Folder("own", 0755, true);
  const fs::path locked = Folder("locked", 0755, true);
  // /tmp's kind: everyone writes, a file goes only by its owner's hand.
  const fs::path sticky = Folder("sticky", 01777, false);
  struct Case {
    const char* what;
    fs::path name;
    bool refused;
    const char* words;
  } cases[] = {
      {"nothing there", own / "none", false, ""},
      {"nothing there, nor its folder", mDir / "gone" / "none", false, ""},
      {"a name longer than the folder takes", own / std::string(300, 'n'), false, ""},
      {"a file of its own", File(own, "a", 0644, true), false, ""},
      {"a file it may not write, in its own folder", File(own, "b", 0444, true), false, ""},
      {"another's file in its own folder", File(own, "c", 0600, false), false, ""},
      {"a file in a folder it may not write", File(locked, "d", 0666, true), true, "can't be changed"},
      {"its own file in a sticky folder", File(sticky, "e", 0644, true), false, ""},
      // Without root every file here is the test's own.
      {"another's world-writable file in a sticky folder", File(sticky, "f", 0666, false), root,
       "only a file's owner"},
  };
  // Set after the files are made in it.
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  std::vector<fs::path> names;
  for (const auto& c : cases) names.push_back(c.name);
  const std::vector<std::string> answers = AskAsOrdinaryUser(names);
  ASSERT_EQ(answers.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const Case& c = cases[i];
    const std::string& answer = answers[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(!answer.empty(), c.refused) << answer;
    if (c.refused) {
      EXPECT_NE(answer.find(c.words), std::string::npos) << answer;
      EXPECT_EQ(answer.rfind(c.name.string(), 0), 0u) << answer;
    }
  }
}

// Immutable and append-only files and folders keep their names, even for root.
TEST_F(NameCheck, FlagsKeepANameFromEveryone) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting the immutable and append-only flags needs root";
  const fs::path folder = Folder("flags", 0755, true);
  const fs::path plain = File(folder, "plain", 0644, true);
  if (!testkit::SetFileFlags(plain, FS_APPEND_FL)) GTEST_SKIP() << "this file system has no such flags";
  ASSERT_TRUE(testkit::SetFileFlags(plain, 0));
  struct Case {
    const char* what;
    fs::path set;   // what gets the flag
    int flags;
    fs::path asked;
    const char* words;
  } cases[] = {
      {"an immutable file", File(folder, "i", 0644, true), FS_IMMUTABLE_FL, folder / "i", "immutable"},
      {"an append-only file", File(folder, "a", 0666, true), FS_APPEND_FL, folder / "a", "append-only"},
      {"a file in an immutable folder", folder, FS_IMMUTABLE_FL, plain, "folder"},
      {"a file in an append-only folder", folder, FS_APPEND_FL, plain, "folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testkit::SetFileFlags(c.set, c.flags));
    for (const bool asRoot : {true, false}) {
      const std::string answer = asRoot ? NameRemovalRefusal(c.asked) : AskAsOrdinaryUser(c.asked);
      EXPECT_NE(answer.find(c.words), std::string::npos) << (asRoot ? "root: " : "nobody: ") << answer;
    }
    // The kernel agrees: the name cannot be taken.
    EXPECT_NE(::unlink(c.asked.c_str()), 0);
    ASSERT_TRUE(testkit::SetFileFlags(c.set, 0));
    EXPECT_EQ(NameRemovalRefusal(c.asked), "");
  }
}

}  // namespace
