// A new file beside a path, named only at the end: made unnamed, and with a
// short name of our own where the file system has no unnamed files.
#include <gtest/gtest.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "framework/PendingFile.h"
#include "testkit/FileAcl.h"
#include "testkit/FileFlags.h"
#include "testkit/FlagFolder.h"

namespace {

namespace fs = std::filesystem;
using testkit::AclItem;
using testkit::AclOf;
using testkit::kAccessAcl;
using testkit::kDefaultAcl;
using testkit::StoredAcl;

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
    PendingFile::AclsRefusedForTesting(false);
    PendingFile::BeforeLinkForTesting = nullptr;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(mDir, ec))
      if (entry.is_regular_file(ec)) testkit::SetFileFlags(entry.path(), 0);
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

// Between the last look at the name and the link something takes it: only
// a regular file, as the look would have allowed, is replaced, and over an
// older file only the very file that was looked at (a name that reaches
// another file by then, as through a stale name cache, keeps it).
TEST_P(PendingFileTest, WhatTakesTheNameDuringTheLinkIsReplacedOnlyWhenARegularFile) {
  const fs::path target = mDir / "out.txt";
  // Older: a regular file stood there at the look, and is swapped for
  // what the case makes before the link.
  const auto swapped = [&](std::function<void()> make) {
    return [&, make] {
      fs::remove(target);
      make();
    };
  };
  const auto fifo = [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0); };
  const auto symlink = [&] { fs::create_symlink(mDir / "elsewhere", target); };
  const auto regular = [&] { std::ofstream(target) << "meanwhile"; };
  // Another file renamed over the older one: a file of its own inode.
  const auto another = [&] {
    std::ofstream(mDir / "another") << "meanwhile";
    fs::rename(mDir / "another", target);
  };
  const std::string notRegular = "Not a regular file: " + target.string();
  struct Case {
    const char* what;
    bool older;
    std::function<void()> make;
    fs::file_type type;
    std::string refusal;  // "" where it is replaced
  } cases[] = {
      {"fifo", false, fifo, fs::file_type::fifo, notRegular},
      {"symlink", false, symlink, fs::file_type::symlink, notRegular},
      {"regular file", false, regular, fs::file_type::regular, ""},
      {"older file swapped for a fifo", true, swapped(fifo), fs::file_type::fifo, notRegular},
      {"older file swapped for a symlink", true, swapped(symlink), fs::file_type::symlink, notRegular},
      {"older file swapped for another file", true, another, fs::file_type::regular,
       "Another file took the place of " + target.string() + " while it was being replaced, so it was not replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.older) std::ofstream(target) << "older";
    PendingFile file(target);
    ASSERT_TRUE(file.Create()) << file.ErrorText();
    ASSERT_TRUE(Put(file, "new"));
    PendingFile::BeforeLinkForTesting = c.make;
    EXPECT_EQ(file.Commit(false), c.refusal.empty()) << file.ErrorText();
    PendingFile::BeforeLinkForTesting = nullptr;
    file.Abandon();
    EXPECT_EQ(fs::symlink_status(target).type(), c.type);
    if (c.refusal.empty()) {
      EXPECT_EQ(Read(target), "new");
    } else {
      EXPECT_EQ(file.ErrorText(), c.refusal);
      if (c.type == fs::file_type::regular) {
        EXPECT_EQ(Read(target), "meanwhile");
      }
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"out.txt"});
    fs::remove(target);
  }
}

// A file whose name the folder will not give up is refused before anything
// is made, and the refusal says why: the report's and the image's question.
TEST_P(PendingFileTest, AFileThatCantLoseItsNameIsRefusedFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "the flags are set by root";
  const fs::path target = mDir / "report.csv";
  for (int flag : {FS_APPEND_FL, FS_IMMUTABLE_FL}) {
    SCOPED_TRACE(flag == FS_APPEND_FL ? "append-only" : "immutable");
    std::ofstream(target) << "older";
    if (!testkit::SetFileFlags(target, flag)) GTEST_SKIP() << "no file flags on this file system";
    const std::string why = target.string() + (flag == FS_APPEND_FL ? ": it is append-only" : ": it is immutable");
    EXPECT_EQ(PendingFile::Refusal(target), why);
    PendingFile file(target);
    EXPECT_FALSE(file.Create());
    EXPECT_EQ(file.ErrorText(), why);
    EXPECT_EQ(Names(), std::vector<std::string>{"report.csv"});
    ASSERT_TRUE(testkit::SetFileFlags(target, 0));
    EXPECT_EQ(Read(target), "older");
    fs::remove(target);
  }
}

// A replaced file's access ACL carries over; where it cannot, the group
// gets no more than the ACL gave it. The group bits of an ACL's mode are its
// mask, not the group's rights.
TEST_P(PendingFileTest, AReplacedFilesAclCarriesOverAndTheGroupGainsNothing) {
  const std::vector<AclItem> named = {{ACL_USER_OBJ, 6},  {ACL_USER, 6, 4321}, {ACL_GROUP_OBJ, 0},
                                       {ACL_MASK, 6},      {ACL_OTHER, 0}};
  const std::vector<AclItem> folderDefault = {{ACL_USER_OBJ, 6}, {ACL_USER, 7, 4321}, {ACL_GROUP_OBJ, 4},
                                               {ACL_MASK, 7},     {ACL_OTHER, 4}};
  struct Case {
    const char* what;
    std::optional<std::vector<AclItem>> older;
    bool folderHasDefault;
    bool aclRefused;
    std::string acl;  // the new file's
    mode_t mode;
  } cases[] = {
      {"ACL kept", named, false, false, StoredAcl(named), 0660},
      {"ACL kept over the folder's default", named, true, false, StoredAcl(named), 0660},
      {"ACL refused: the group's own entry", named, false, true, "", 0600},
      {"none, in a folder with a default ACL", std::nullopt, true, false, "", 0640},
  };
  const fs::path target = mDir / "report.csv";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.folderHasDefault) {
      const std::string bytes = StoredAcl(folderDefault);
      ASSERT_EQ(::setxattr(mDir.c_str(), kDefaultAcl, bytes.data(), bytes.size(), 0), 0) << std::strerror(errno);
    }
    std::ofstream(target) << "older";
    ASSERT_EQ(::removexattr(target.c_str(), kAccessAcl) == 0 || errno == ENODATA, true);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    if (c.older) {
      const std::string bytes = StoredAcl(*c.older);
      ASSERT_EQ(::setxattr(target.c_str(), kAccessAcl, bytes.data(), bytes.size(), 0), 0) << std::strerror(errno);
    }
    PendingFile::AclsRefusedForTesting(c.aclRefused);
    PendingFile file(target);
    ASSERT_TRUE(file.Create()) << file.ErrorText();
    ASSERT_TRUE(Put(file, "new"));
    ASSERT_TRUE(file.Commit(false)) << file.ErrorText();
    EXPECT_EQ(Read(target), "new");
    EXPECT_EQ(AclOf(target), c.acl);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(c.mode));
    PendingFile::AclsRefusedForTesting(false);
    ::removexattr(mDir.c_str(), kDefaultAcl);
    fs::remove(target);
  }
}

// Until it is named the new file is private, whether it has a name of our
// own or none; then it gets what a file made there would get: 0666 less the
// umask, or the older file's mode.
TEST_P(PendingFileTest, TheNewFileIsPrivateUntilItIsNamed) {
  const fs::path target = mDir / "out.txt";
  struct Case {
    mode_t umask;
    std::optional<mode_t> older;
    mode_t mode;
  } cases[] = {{022, std::nullopt, 0644}, {002, std::nullopt, 0664}, {077, std::nullopt, 0600}, {0, 0640, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    if (c.older) {
      std::ofstream(target) << "older";
      ASSERT_EQ(::chmod(target.c_str(), *c.older), 0);
    }
    const mode_t mask = ::umask(c.umask);
    PendingFile file(target);
    const bool made = file.Create();
    ::umask(mask);
    ASSERT_TRUE(made) << file.ErrorText();
    ASSERT_TRUE(Put(file, "new"));
    struct stat st {};
    ASSERT_EQ(::fstat(file.Fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const auto& name : Names()) {
      ASSERT_EQ(::stat((mDir / name).c_str(), &st), 0);
      if (name == "out.txt") continue;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    ::umask(c.umask);
    const bool committed = file.Commit(false);
    ::umask(mask);
    ASSERT_TRUE(committed) << file.ErrorText();
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    fs::remove(target);
  }
}

// Files that take their names together: a placed file holds the name with
// the older one kept aside until it is settled, and Undo gives the name
// back to what had it, or to nothing. Place without replace takes no name
// that is held.
TEST_P(PendingFileTest, APlacedFileIsSettledOrUndone) {
  const fs::path target = mDir / "cat.db";
  struct Case {
    bool older;
    bool undo;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.older ? "over an older file, " : "new, ") + (c.undo ? "undone" : "settled"));
    struct stat before {};
    if (c.older) {
      std::ofstream(target) << "older";
      ASSERT_EQ(::stat(target.c_str(), &before), 0);
    }
    PendingFile file(target);
    ASSERT_TRUE(file.Create()) << file.ErrorText();
    ASSERT_TRUE(Put(file, "new"));
    ASSERT_TRUE(file.Place(false)) << file.ErrorText();
    EXPECT_EQ(Read(target), "new");
    EXPECT_EQ(Names().size(), c.older ? 2u : 1u);  // the older one, aside
    if (c.undo) {
      ASSERT_TRUE(file.Undo()) << file.ErrorText();
    } else {
      file.Settle();
    }
    EXPECT_EQ(Names(), c.older || !c.undo ? std::vector<std::string>{"cat.db"} : std::vector<std::string>{});
    if (c.older && c.undo) {
      struct stat after {};
      ASSERT_EQ(::stat(target.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(Read(target), "older");
    } else if (!c.undo) {
      EXPECT_EQ(Read(target), "new");
    }
    fs::remove(target);
  }
  std::ofstream(target) << "older";
  PendingFile file(target);
  ASSERT_TRUE(file.Create()) << file.ErrorText();
  EXPECT_FALSE(file.Place(false, false));
  EXPECT_EQ(file.ErrorText(), target.string() + " exists, and was not to be replaced");
  file.Abandon();
  EXPECT_EQ(Read(target), "older");
  EXPECT_EQ(Names(), std::vector<std::string>{"cat.db"});
}

// A folder that keeps every name it gives (append-only) lets a file be made
// but never renamed or removed: a file under a name of our own is refused
// there before it is made, while an unnamed one still takes a new name. An
// immutable folder takes nothing, and says so.
TEST_P(PendingFileTest, AFolderThatKeepsEveryNameGetsNoNameOfOurs) {
  testkit::FlagFolder flagged(mDir);
  if (!flagged.Ready()) GTEST_SKIP() << flagged.WhyNot();
  const fs::path folder = flagged.Path(), target = folder / "new.txt";
  const std::string appendOnly = "Can't make a file in " + folder.string() + ": the folder " + folder.string() +
                                 " is append-only, so a file made in it can't be renamed or removed afterwards";
  const std::string immutable = "Can't make a file in " + folder.string() + ": the folder " + folder.string() +
                                " is immutable, so nothing can be made in it";
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
  };
  ASSERT_TRUE(testkit::SetFileFlags(folder, FS_APPEND_FL));
  {
    PendingFile named(target);
    EXPECT_FALSE(named.CreateNamed());
    EXPECT_EQ(named.ErrorText(), appendOnly);
  }
  EXPECT_EQ(names(), std::vector<std::string>{});
  {
    PendingFile file(target);
    const bool made = file.Create();
    if (GetParam()) {
      EXPECT_FALSE(made);
      EXPECT_EQ(file.ErrorText(), appendOnly);
    } else {
      ASSERT_TRUE(made) << file.ErrorText();
      ASSERT_TRUE(Put(file, "new"));
      EXPECT_TRUE(file.Commit(true)) << file.ErrorText();
    }
  }
  EXPECT_EQ(names(), GetParam() ? std::vector<std::string>{} : std::vector<std::string>{"new.txt"});
  ASSERT_TRUE(testkit::SetFileFlags(folder, 0));
  fs::remove(target);
  ASSERT_TRUE(testkit::SetFileFlags(folder, FS_IMMUTABLE_FL));
  {
    PendingFile file(target);
    EXPECT_FALSE(file.Create());
    EXPECT_EQ(file.ErrorText(), immutable);
  }
  ASSERT_TRUE(testkit::SetFileFlags(folder, 0));
  EXPECT_EQ(names(), std::vector<std::string>{});
}

// Undo that can't give the name back (the folder turned append-only, as a
// device gone read-only refuses) says where each file is, and the two
// paths tell it: the older file under our name, the new one at the target.
TEST_P(PendingFileTest, AnUndoThatCantGiveTheNameBackSaysWhereEachFileIs) {
  testkit::FlagFolder flagged(mDir);
  if (!flagged.Ready()) GTEST_SKIP() << flagged.WhyNot();
  const fs::path folder = flagged.Path(), target = folder / "cat.db";
  std::ofstream(target) << "older";
  PendingFile file(target);
  ASSERT_TRUE(file.Create()) << file.ErrorText();
  ASSERT_TRUE(Put(file, "new"));
  ASSERT_TRUE(file.Place(false)) << file.ErrorText();
  ASSERT_TRUE(testkit::SetFileFlags(folder, FS_APPEND_FL));
  EXPECT_FALSE(file.Undo());
  ASSERT_TRUE(testkit::SetFileFlags(folder, 0));
  EXPECT_EQ(file.NewLeftAs(), target);
  ASSERT_FALSE(file.OlderKeptAs().empty());
  EXPECT_EQ(Read(file.OlderKeptAs()), "older");
  EXPECT_EQ(Read(target), "new");
  EXPECT_NE(file.ErrorText().find("the older file is kept as " + file.OlderKeptAs().string()), std::string::npos)
      << file.ErrorText();
  EXPECT_NE(file.ErrorText().find("the new file is left as " + target.string()), std::string::npos)
      << file.ErrorText();
}

INSTANTIATE_TEST_SUITE_P(Files, PendingFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OwnName" : "Unnamed"; });

}  // namespace
