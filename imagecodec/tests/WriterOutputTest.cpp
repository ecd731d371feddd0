// Where the writer puts its image: never through a symbolic link or into a
// special file, never over its own input, and an older file of the same name
// stays as it was until the new image is complete, and for good when it fails.
#include <endian.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <optional>
#include <ostream>

#include "imagecodec/CompressedImageWriter.h"
#include "imagecodec/ImageFormat.h"
#include "imagecodec/LocalCompressedFile.h"
#include "imagecodec/tests/ImageKit.h"
#include "platform/disks/tests/LoopDevice.h"
#include "testkit/FileAcl.h"
#include "testkit/FileFlags.h"

namespace {

using namespace imagekit;
namespace fs = std::filesystem;
using Type = LocalCompressedFile::Type;

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

Bytes noise(size_t size, uint32_t seed) {
  Bytes b(size);
  std::mt19937 rng(seed);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

struct ToolRun {
  int status = -1;
  std::string errors;
};

// How the tool is started. fileSizeLimit caps the files it writes; with
// SIGXFSZ ignored by its parent, a write past it fails with EFBIG, as on a
// full disk, otherwise the tool gets the signal as under `prlimit --fsize`.
// user: another uid (and its own group alone) to run as; 0 runs as we are.
// home: a home folder of its own, with no desktop folder named by XDG.
// standardOutput: what is read is its standard output, not its error.
struct ToolSetting {
  rlim_t fileSizeLimit = RLIM_INFINITY;
  bool fileSizeSignalIgnored = true;
  mode_t mask = 022;
  uid_t user = 0;
  fs::path home;
  bool standardOutput = false;
};

struct StartedTool {
  pid_t pid = -1;
  int errors = -1;  // the read end of its standard error
};

StartedTool startTool(std::vector<std::string> args, const ToolSetting& setting = {}) {
  args.insert(args.begin(), ORDIMG_BUILD_TOOL);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is made here: between fork and exec nothing may allocate.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool moved = entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=") ||
                       entry.starts_with("XDG_DESKTOP_DIR=");
    if (setting.home.empty() || !moved) env.emplace_back(entry);
  }
  if (!setting.home.empty()) env.push_back("HOME=" + setting.home.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = std::min(setting.fileSizeLimit, limit.rlim_max);
  struct sigaction xfsz {};
  xfsz.sa_handler = setting.fileSizeSignalIgnored ? SIG_IGN : SIG_DFL;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::sigaction(SIGXFSZ, &xfsz, nullptr);
    // The stop signals as a user's shell leaves them, whatever ours are.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int stop : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(stop, &byDefault, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::umask(setting.mask);
    if (setting.user != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(setting.user) != 0 || ::setuid(setting.user) != 0))
      ::_exit(126);
    ::dup2(pipeFds[1], setting.standardOutput ? STDOUT_FILENO : STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  return {pid, pipeFds[0]};
}

// Reads its messages to the end and waits for it; a signal's death counts
// as the shell shows it, 128 + the signal.
ToolRun finishTool(StartedTool tool) {
  ToolRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(tool.errors, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.errors.append(buffer, size_t(n));
  }
  ::close(tool.errors);
  int status = 0;
  while (::waitpid(tool.pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

ToolRun runTool(std::vector<std::string> args, const ToolSetting& setting = {}) {
  return finishTool(startTool(std::move(args), setting));
}

// The uid an ordinary user's run takes: nobody where we are root, or
// ourselves where we are not root already.
uid_t ordinaryUser() { return ::geteuid() == 0 ? 65534 : 0; }

// A folder the ordinary user may write, and an input it may read.
void handOver(const fs::path& folder, const fs::path& input) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(input.c_str(), 0644), 0);
}

struct Owner {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Owner& o) {
  return out << std::oct << o.mode << std::dec << " " << o.uid << ":" << o.gid;
}
Owner ownerOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

// Watches a file for reads: the reads the kernel saw until now.
class ReadWatch {
 public:
  explicit ReadWatch(const fs::path& file) : mFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (mFd >= 0) mWatch = ::inotify_add_watch(mFd, file.c_str(), IN_ACCESS);
  }
  ~ReadWatch() {
    if (mFd >= 0) ::close(mFd);
  }
  bool Watching() const { return mWatch >= 0; }
  int Reads() {
    int reads = 0;
    alignas(struct inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(mFd, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(events + at);
        if (e->mask & IN_ACCESS) ++reads;
        at += ssize_t(sizeof *e + e->len);
      }
    }
    return reads;
  }

 private:
  int mFd;
  int mWatch = -1;
};

// Whether a process of that uid and gid (and no other groups) may open the
// file so; the kernel answers, ACLs included. Root only.
bool opensAs(const fs::path& file, uid_t uid, gid_t gid, int flags) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    ::_exit(::open(file.c_str(), flags | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << "the child could not become " << uid;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ImageOutput, TheToolNeverWritesOverItsInput) {
  TempDir tmp;
  const auto in = tmp.Path() / "in.img", alias = tmp.Path() / "alias.img";
  const Bytes raw = Pattern(300000, 5);
  WriteFile(in, raw);
  fs::create_hard_link(in, alias);
  for (const auto& out : {in, alias}) {
    SCOPED_TRACE(out.filename().string());
    ToolRun run = runTool({in.string(), out.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find("the output is the input"), std::string::npos) << run.errors;
    EXPECT_TRUE(ReadFile(in) == raw);
    EXPECT_EQ(names(tmp.Path()), (std::vector<std::string>{"alias.img", "in.img"}));
  }
}

TEST(ImageOutput, AnOutputThatIsNoRegularFileIsRefusedAndKept) {
  TempDir tmp;
  const fs::path out = tmp.Path() / "out.img", target = tmp.Path() / "target";
  const Bytes kept = Pattern(5000, 9);
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::file_type type;
  } cases[] = {
      {"link to a file", [&] { fs::create_symlink(target, out); }, fs::file_type::symlink},
      {"dangling link", [&] { fs::create_symlink(tmp.Path() / "nothere", out); }, fs::file_type::symlink},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(out.c_str(), 0644), 0); }, fs::file_type::fifo},
      {"folder", [&] { fs::create_directory(out); }, fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target, kept);
    c.make();
    const auto before = names(tmp.Path());
    // A reader on the FIFO, so that opening it for writing could not block.
    int fifoReader = c.type == fs::file_type::fifo ? ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    {
      LocalCompressedFile image(out, true, 512, 0, Type::ZLib);
      EXPECT_FALSE(image.Open());
      EXPECT_EQ(image.LastErrorMsg(), "Not a regular file: " + out.string());
    }
    if (fifoReader >= 0) ::close(fifoReader);
    EXPECT_EQ(fs::symlink_status(out).type(), c.type);
    EXPECT_TRUE(ReadFile(target) == kept);
    EXPECT_EQ(names(tmp.Path()), before);
    fs::remove(out);
  }

  // A FIFO that takes the output's name while the image is written: the
  // finished image is not put in its place, and nothing of ours stays.
  fs::remove(target);
  CompressedImageWriter writer(out, CompressedImageWriter::Type::RLE, 512, 0);
  ASSERT_TRUE(writer.Open()) << writer.ErrorText();
  ASSERT_TRUE(writer.Write(kept.data(), kept.size()));
  ASSERT_EQ(::mkfifo(out.c_str(), 0644), 0);
  EXPECT_FALSE(writer.Close());
  EXPECT_EQ(writer.ErrorText(), "Not a regular file: " + out.string());
  EXPECT_EQ(fs::symlink_status(out).type(), fs::file_type::fifo);
  EXPECT_EQ(names(tmp.Path()), std::vector<std::string>{"out.img"});
}

TEST(ImageOutput, AnOlderFileIsReplacedOnlyByACompleteImage) {
  TempDir tmp;
  const auto out = tmp.Path() / "out.img";
  const Bytes older = Pattern(5000, 11), raw = Pattern(3 << 20, 12);
  for (bool discard : {true, false}) {
    SCOPED_TRACE(discard ? "discarded" : "completed");
    WriteFile(out, older);
    CompressedImageWriter writer(out, CompressedImageWriter::Type::ZLib, 512, 0);
    ASSERT_TRUE(writer.Open()) << writer.ErrorText();
    EXPECT_TRUE(ReadFile(out) == older);
    ASSERT_TRUE(writer.Write(raw.data(), raw.size()));
    if (discard) {
      writer.Discard();
      EXPECT_FALSE(writer.Close());
      EXPECT_TRUE(ReadFile(out) == older);
    } else {
      ASSERT_TRUE(writer.Flush());
      EXPECT_TRUE(ReadFile(out) == older);  // every chunk written, the image not yet whole
      ASSERT_TRUE(writer.Close()) << writer.ErrorText();
      EXPECT_TRUE(ReadsBackAs(out, raw));
    }
    EXPECT_EQ(names(tmp.Path()), std::vector<std::string>{"out.img"});
  }
}

TEST(ImageOutput, AFullDestinationLeavesTheOlderFile) {
  // The destination fills up after 1 MiB: the image of 3 MiB of noise fails.
  TempDir tmp;
  const auto in = tmp.Path() / "in.img", out = tmp.Path() / "out.img";
  const Bytes raw = noise(3 << 20, 4), older = Pattern(4096, 13);
  WriteFile(in, raw);
  WriteFile(out, older);
  // A file size limit is the same error, whether the signal it raises was
  // ignored by the caller or not (`prlimit --fsize`), and says so in words.
  for (bool signalIgnored : {true, false}) {
    SCOPED_TRACE(signalIgnored ? "SIGXFSZ ignored" : "SIGXFSZ as it comes");
    ToolSetting limited;
    limited.fileSizeLimit = 1 << 20;
    limited.fileSizeSignalIgnored = signalIgnored;
    ToolRun full = runTool({in.string(), out.string()}, limited);
    EXPECT_EQ(full.status, 1) << full.errors;
    EXPECT_NE(full.errors.find("Archive write error: File too large"), std::string::npos) << full.errors;
    EXPECT_TRUE(ReadFile(out) == older);
    EXPECT_EQ(names(tmp.Path()), (std::vector<std::string>{"in.img", "out.img"}));
  }

  // With room, the image replaces it.
  ToolRun room = runTool({in.string(), out.string(), "--rle"});
  ASSERT_EQ(room.status, 0) << room.errors;
  EXPECT_TRUE(ReadsBackAs(out, raw));
  EXPECT_EQ(names(tmp.Path()), (std::vector<std::string>{"in.img", "out.img"}));
}

TEST(ImageOutput, ARefusedSecondOpenLeavesTheWriterAsItWas) {
  TempDir tmp;
  const auto path = tmp.Path() / "w.img";
  const Bytes raw = Pattern(6000, 14);
  MemoryBlock data(raw.size());
  std::memcpy(data.Data(), raw.data(), raw.size());
  {
    LocalCompressedFile image(path, true, 512, 0, Type::RLE);
    ASSERT_TRUE(image.Open());
    ASSERT_TRUE(image.WriteData(0, 3000, &data, 0));
    EXPECT_FALSE(image.Open());
    EXPECT_EQ(image.LastErrorMsg(), "File is already open");
    ASSERT_TRUE(image.WriteData(3000, 3000, &data, 3000)) << image.LastErrorMsg();
    ASSERT_TRUE(image.Finish()) << image.LastErrorMsg();
    EXPECT_TRUE(ReadsBackAs(path, raw));
  }
  {
    CompressedImageWriter writer(path, CompressedImageWriter::Type::ZLib, 512, 0);
    ASSERT_TRUE(writer.Open());
    ASSERT_TRUE(writer.Write(raw.data(), 3000));
    EXPECT_FALSE(writer.Open());
    EXPECT_EQ(writer.ErrorText(), "File is already open");
    ASSERT_TRUE(writer.Write(raw.data() + 3000, 3000)) << writer.ErrorText();
    ASSERT_TRUE(writer.Close()) << writer.ErrorText();
    EXPECT_TRUE(ReadsBackAs(path, raw));
  }
}

// ---- What an ordinary user may replace, and how the image looks -----------------------

TEST(ImageOutput, AFileTheUserMayNotWriteIsRefusedBeforeAnyWork) {
  TempDir tmp;
  const auto in = tmp.Path() / "in.img";
  const Bytes raw = Pattern(300000, 21), older = Pattern(5000, 22);
  WriteFile(in, raw);
  handOver(tmp.Path(), in);
  const uid_t user = ordinaryUser();
  struct Case {
    const char* name;
    mode_t mode;
    bool rootOwned;  // another user's file: only where we can make one
  } cases[] = {{"prot.img", 0444, false}, {"roots.img", 0644, true}, {"roots-shut.img", 0600, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootOwned && user == 0) continue;
    const auto out = tmp.Path() / c.name;
    WriteFile(out, older);
    if (!c.rootOwned && user != 0) {
      ASSERT_EQ(::chown(out.c_str(), user, user), 0);
    }
    ASSERT_EQ(::chmod(out.c_str(), c.mode), 0);
    const auto before = names(tmp.Path());
    ToolSetting asUser;
    asUser.user = user;
    ToolRun run = runTool({in.string(), out.string()}, asUser);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find(out.string() + ": Permission denied"), std::string::npos) << run.errors;
    EXPECT_TRUE(ReadFile(out) == older);
    EXPECT_EQ(ownerOf(out).mode, c.mode);
    EXPECT_EQ(names(tmp.Path()), before);
  }
  // A folder the user may not write: refused with its name.
  const auto shut = tmp.Path() / "shut";
  fs::create_directory(shut);
  ASSERT_EQ(::chmod(shut.c_str(), user != 0 ? 0755 : 0555), 0);
  ToolSetting asUser;
  asUser.user = user;
  ToolRun run = runTool({in.string(), (shut / "out.img").string()}, asUser);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("Can't make a file in " + shut.string() + ": Permission denied"), std::string::npos)
      << run.errors;
  EXPECT_TRUE(fs::is_empty(shut));
}

// An older output whose name the folder will not give to the image (an
// append-only or immutable file; another user's file in a sticky folder,
// world-writable though it is): refused before a byte of the input is read.
TEST(ImageOutput, AnOutputThatCantLoseItsNameIsRefusedBeforeTheInputIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "the flags and another user's file are made by root";
  TempDir tmp;
  const auto in = tmp.Path() / "in.img";
  const Bytes raw = Pattern(300000, 29), older = Pattern(5000, 30);
  WriteFile(in, raw);
  handOver(tmp.Path(), in);
  // /tmp's kind, root's, in the user's folder.
  const auto sticky = tmp.Path() / "sticky";
  fs::create_directory(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  struct Case {
    const char* what;
    fs::path out;
    int flags;
    mode_t mode;
    uid_t user;
    std::string words;
  } cases[] = {
      {"append-only", tmp.Path() / "append.img", FS_APPEND_FL, 0644, 0, "it is append-only"},
      {"immutable", tmp.Path() / "fixed.img", FS_IMMUTABLE_FL, 0644, 0, "it is immutable"},
      {"another user's in a sticky folder", sticky / "theirs.img", 0, 0666, 65534, "it belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(c.out, older);
    ASSERT_EQ(::chmod(c.out.c_str(), c.mode), 0);
    if (c.flags && !testkit::SetFileFlags(c.out, c.flags)) GTEST_SKIP() << "no file flags on this file system";
    struct ClearFlags {
      fs::path file;
      ~ClearFlags() { testkit::SetFileFlags(file, 0); }
    } clear{c.out};
    const auto before = names(tmp.Path()), beforeSticky = names(sticky);
    ReadWatch watch(in);
    ASSERT_TRUE(watch.Watching());
    ToolSetting setting;
    setting.user = c.user;
    ToolRun run = runTool({in.string(), c.out.string()}, setting);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find(c.out.string() + ": " + c.words), std::string::npos) << run.errors;
    EXPECT_EQ(watch.Reads(), 0) << "the input was read";
    EXPECT_TRUE(ReadFile(c.out) == older);
    EXPECT_EQ(names(tmp.Path()), before);
    EXPECT_EQ(names(sticky), beforeSticky);
  }
}

// The block size is the sector size of the disk the image holds: the reader
// finds the partition map by it. A size that is none, or not the input's
// own, is refused in words before anything is made. Refusals go to the
// standard error and nowhere else: no read-error log appears in the home or
// Desktop folder. --help says what the number is.
TEST(ImageOutput, TheToolRefusesWhatTheReaderCouldNotOpenAndLogsNothing) {
  TempDir tmp;
  const fs::path home = tmp.Path() / "home", work = tmp.Path() / "work";
  fs::create_directories(home / "Desktop");
  fs::create_directory(work);
  // Images whose GPT header stands in the second sector of 512 or 4096 bytes.
  auto withHeaderAt = [&](const char* name, size_t at) {
    Bytes raw = Pattern(64 << 10, 41);
    if (at != 0) std::memcpy(raw.data() + at, "EFI PART", 8);
    WriteFile(work / name, raw);
    return (work / name).string();
  };
  const std::string gpt512 = withHeaderAt("gpt512.img", 512), gpt4096 = withHeaderAt("gpt4096.img", 4096),
                    bare = withHeaderAt("bare.img", 0);
  const std::string out = (work / "out.img").string();
  handOver(tmp.Path(), work / "gpt512.img");
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((home / "Desktop").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
  // Another user's file in a sticky folder, which the user may not replace.
  const fs::path sticky = tmp.Path() / "sticky";
  fs::create_directory(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  WriteFile(sticky / "theirs.img", Pattern(100, 42));
  ASSERT_EQ(::chmod((sticky / "theirs.img").c_str(), 0666), 0);
  const bool othersFile = ::geteuid() == 0;
  if (othersFile) {
    ASSERT_EQ(::chown((sticky / "theirs.img").c_str(), 65534, 65534), 0);
  }

  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string words;
    uid_t user;
  } refusals[] = {
      {"not a power of two", {gpt512, out, "--block", "3"}, "--block 3: not a sector size", 0},
      {"below 512", {gpt512, out, "--block", "256"}, "--block 256: not a sector size", 0},
      {"above what the format holds", {gpt512, out, "--block", "131072"}, "--block 131072: not a sector size", 0},
      {"no number", {gpt512, out, "--block", "4k"}, "--block 4k: not a sector size", 0},
      {"not the input's own", {gpt512, out, "--block", "4096"}, "--block 4096: the input's sectors are 512 bytes", 0},
      {"not the input's own, the other way", {gpt4096, out, "--block", "512"},
       "--block 512: the input's sectors are 4096 bytes", 0},
      {"the output is the input", {gpt512, gpt512}, "the output is the input", 0},
      {"another user's file in a sticky folder", {gpt512, (sticky / "theirs.img").string()},
       "it belongs to another user", 1000},
  };
  const auto workBefore = names(work), stickyBefore = names(sticky);
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    if (c.user != 0 && !othersFile) continue;  // only root makes another user's file
    ToolSetting setting;
    setting.home = home;
    setting.user = c.user;
    ToolRun run = runTool(c.args, setting);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find(c.words), std::string::npos) << run.errors;
    EXPECT_EQ(names(work), workBefore);
    EXPECT_EQ(names(sticky), stickyBefore);
    EXPECT_EQ(names(home), std::vector<std::string>{"Desktop"});
    EXPECT_TRUE(fs::is_empty(home / "Desktop"));
  }

  // The block size the header records: the input's own unless told, and
  // 512 where the input shows none.
  const struct {
    const char* what;
    std::vector<std::string> args;
    uint32_t block;
  } made[] = {
      {"a 512-byte-sector image", {gpt512, out}, 512},
      {"a 4096-byte-sector image", {gpt4096, out}, 4096},
      {"told the input's own", {gpt4096, out, "--block", "4096"}, 4096},
      {"an image with no partition map", {bare, out}, 512},
      {"told, with no partition map", {bare, out, "--block", "2048"}, 2048},
  };
  for (const auto& c : made) {
    SCOPED_TRACE(c.what);
    ToolRun run = runTool(c.args);
    ASSERT_EQ(run.status, 0) << run.errors;
    const Bytes image = ReadFile(out);
    ASSERT_GE(image.size(), ImageFormat::kHeaderSize);
    EXPECT_EQ(get32(image, ImageFormat::kBlockSizeAt), c.block);
    EXPECT_TRUE(ReadsBackAs(out, ReadFile(c.args[0])));
    fs::remove(out);
  }

  ToolSetting toStandardOutput;
  toStandardOutput.standardOutput = true;
  ToolRun help = runTool({"--help"}, toStandardOutput);
  EXPECT_EQ(help.status, 0);
  for (const char* words :
       {"--block N  the sector size in bytes of the disk the image holds", "Default: the input's own"})
    EXPECT_NE(help.errors.find(words), std::string::npos) << help.errors;
}

// A replaced image keeps the older file's access ACL: the group, whose mode
// bits are the ACL's mask, gains nothing, and the users it names keep their
// access.
TEST(ImageOutput, AReplacedImageKeepsItsAclAndTheGroupGainsNothing) {
  TempDir tmp;
  const auto in = tmp.Path() / "in.img", out = tmp.Path() / "out.img";
  const Bytes raw = Pattern(200000, 31);
  WriteFile(in, raw);
  handOver(tmp.Path(), in);
  const bool root = ::geteuid() == 0;
  // The ordinary user's run: nobody where we are root, else ourselves.
  const uid_t user = ordinaryUser(), runner = user == 0 ? ::geteuid() : user;
  const gid_t runnersGroup = user == 0 ? ::getegid() : gid_t(user);
  const uid_t named = 4321;
  struct Access {
    uid_t uid;
    gid_t gid;
    int flags;
    bool allowed;
  };
  struct Case {
    const char* what;
    Owner older;  // its mode is the ACL's
    std::vector<testkit::AclItem> acl;
    bool asUser;
    Owner expected;
    std::vector<testkit::AclItem> expectedAcl;
    std::vector<Access> access;  // asked of the kernel where we are root
    bool needsRoot;
  };
  const std::vector<testkit::AclItem> forNobody = {
      {ACL_USER_OBJ, 6}, {ACL_USER, 6, 65534}, {ACL_GROUP_OBJ, 0}, {ACL_MASK, 6}, {ACL_OTHER, 0}};
  const std::vector<testkit::AclItem> forNamed = {
      {ACL_USER_OBJ, 6}, {ACL_USER, 4, named}, {ACL_GROUP_OBJ, 0}, {ACL_MASK, 4}, {ACL_OTHER, 0}};
  const std::vector<testkit::AclItem> inRootsGroup = {
      {ACL_USER_OBJ, 6}, {ACL_USER, 6, named}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 6}, {ACL_OTHER, 0}};
  std::vector<testkit::AclItem> inOwnGroup = inRootsGroup;
  inOwnGroup[2].perm = 0;  // what others had
  const Case cases[] = {
      // chown root:1234; chmod 600; a named user given rw.
      {"root's in group 1234, replaced by root", {0660, 0, 1234}, forNobody, false, {0660, 0, 1234}, forNobody,
       {{named, 1234, O_RDONLY, false}, {65534, 65534, O_RDWR, true}}, true},
      {"the user's own, replaced by the user", {0640, runner, runnersGroup}, forNamed, true,
       {0640, runner, runnersGroup}, forNamed,
       {{named, named, O_RDONLY, true}, {named, named, O_RDWR, false}, {5555, runnersGroup, O_RDONLY, false}}, false},
      // The user may not keep root's group: that group's entry becomes what
      // others had, and the named user keeps rw.
      {"the user's own in root's group", {0660, 65534, 0}, inRootsGroup, true, {0660, 65534, 65534}, inOwnGroup,
       {{named, named, O_RDWR, true}, {5555, 65534, O_RDONLY, false}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;
    WriteFile(out, Pattern(4000, 32));
    ASSERT_EQ(::chown(out.c_str(), c.older.uid, c.older.gid), 0);
    const std::string acl = testkit::StoredAcl(c.acl);
    ASSERT_EQ(::setxattr(out.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
        << std::strerror(errno);
    ASSERT_EQ(ownerOf(out), c.older);
    ToolSetting setting;
    setting.mask = 002;
    if (c.asUser) setting.user = user;
    ToolRun run = runTool({in.string(), out.string()}, setting);
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_TRUE(ReadsBackAs(out, raw));
    EXPECT_EQ(ownerOf(out), c.expected);
    EXPECT_TRUE(testkit::AclOf(out) == testkit::StoredAcl(c.expectedAcl));
    if (!root) continue;
    for (const auto& a : c.access) {
      SCOPED_TRACE(std::to_string(a.uid) + ":" + std::to_string(a.gid) + (a.flags == O_RDWR ? " rw" : " r"));
      EXPECT_EQ(opensAs(out, a.uid, a.gid, a.flags), a.allowed);
    }
  }
}

// An input that is neither a file nor a block device is refused at once: a
// FIFO no writer ever opens, a character device.
TEST(ImageOutput, AnInputThatIsNoFileOrDiskIsRefusedAtOnce) {
  TempDir tmp;
  const auto fifo = tmp.Path() / "fifo", out = tmp.Path() / "out.img";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const fs::path& in : {fifo, fs::path("/dev/zero")}) {
    SCOPED_TRACE(in);
    ToolRun run = runTool({in.string(), out.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find(in.string() + ": not a regular file or block device"), std::string::npos) << run.errors;
    EXPECT_EQ(names(tmp.Path()), std::vector<std::string>{"fifo"});
  }
}

TEST(ImageOutput, ANewImageTakesTheUmaskAndAReplacedOneKeepsModeAndOwner) {
  TempDir tmp;
  const auto in = tmp.Path() / "in.img";
  const Bytes raw = Pattern(200000, 23);
  WriteFile(in, raw);
  handOver(tmp.Path(), in);
  const bool root = ::geteuid() == 0;
  const uid_t me = ::geteuid(), user = root ? 65534 : me;
  const gid_t myGroup = ::getegid();
  struct Case {
    const char* name;
    mode_t mask;
    std::optional<Owner> older;  // none: a new file
    bool asUser;                 // run as the ordinary user rather than as we are
    Owner expected;
    bool needsRoot;
  } cases[] = {
      {"new under 002", 002, std::nullopt, false, {0664, me, myGroup}, false},
      {"new under 022", 022, std::nullopt, false, {0644, me, myGroup}, false},
      {"new under 077", 077, std::nullopt, false, {0600, me, myGroup}, false},
      {"private kept", 022, Owner{0600, me, myGroup}, false, {0600, me, myGroup}, false},
      {"group-writable kept under 077", 077, Owner{0664, me, myGroup}, false, {0664, me, myGroup}, false},
      // Root gives the image the older file's owner and group.
      {"another user's, replaced by root", 022, Owner{0660, 65534, 65534}, false, {0660, 65534, 65534}, true},
      // The user may not give the image root's group: that group's bits
      // become what others had, so nobody gains a right.
      {"the user's own in root's group", 002, Owner{0640, 65534, 0}, true, {0600, 65534, 65534}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    const auto out = tmp.Path() / "out.img";
    fs::remove(out);
    if (c.older) {
      WriteFile(out, Pattern(4000, 24));
      ASSERT_EQ(::chown(out.c_str(), c.older->uid, c.older->gid), 0);
      ASSERT_EQ(::chmod(out.c_str(), c.older->mode), 0);
    }
    ToolSetting setting;
    setting.mask = c.mask;
    if (c.asUser) setting.user = user;
    ToolRun run = runTool({in.string(), out.string()}, setting);
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(ownerOf(out), c.expected);
    EXPECT_TRUE(ReadsBackAs(out, raw));
  }
}

TEST(ImageOutput, TheLongestNameTheFolderTakesIsWrittenAndReplaced) {
  TempDir tmp;
  const auto in = tmp.Path() / "in.img";
  const Bytes raw = Pattern(500000, 25);
  WriteFile(in, raw);
  const std::string name = std::string(251, 'n') + ".img";  // 255 bytes
  const auto out = tmp.Path() / name;
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "replacing" : "new");
    if (older) WriteFile(out, Pattern(3000, 26));
    ToolRun run = runTool({in.string(), out.string()});
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_TRUE(ReadsBackAs(out, raw));
    EXPECT_EQ(names(tmp.Path()), (std::vector<std::string>{"in.img", name}));
  }
}

// The tool asked to stop part-way removes its file; one killed outright
// leaves nothing named. The input is a sparse terabyte, so the tool is still
// at work when the signal comes: it is sent once the tool has written to its
// new file (seen by inotify on the folder).
TEST(ImageOutput, AStoppedToolLeavesNoFileBesideItsOutput) {
  TempDir tmp;
  const auto in = tmp.Path() / "in.img", out = tmp.Path() / "out.img";
  {
    int fd = ::open(in.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(1) << 40), 0);
    ::close(fd);
  }
  const Bytes older = Pattern(5000, 27);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(::strsignal(signal));
    WriteFile(out, older);
    int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, tmp.Path().c_str(), IN_MODIFY), 0);
    StartedTool tool = startTool({in.string(), out.string()});
    ASSERT_GT(tool.pid, 0);
    struct KillOnFailure {  // a tool left running would image the whole terabyte
      pid_t pid;
      ~KillOnFailure() {
        if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
      }
    } guard{tool.pid};
    // The header and then chunks: a few writes. Its standard error stays
    // quiet until it ends.
    int writes = 0;
    while (writes < 3) {
      struct pollfd wait[] = {{watch, POLLIN, 0}, {tool.errors, POLLIN, 0}};
      ASSERT_GT(::poll(wait, 2, 20000), 0) << "the tool wrote nothing";
      ASSERT_EQ(wait[1].revents, 0) << "the tool ended before it was stopped";
      alignas(struct inotify_event) char events[4096];
      ssize_t n = ::read(watch, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(events + at);
        if (e->mask & IN_MODIFY) ++writes;
        at += ssize_t(sizeof *e + e->len);
      }
    }
    guard.pid = -1;
    ::close(watch);
    ::kill(tool.pid, signal);
    ToolRun run = finishTool(tool);
    EXPECT_EQ(run.status, 128 + signal) << run.errors;
    EXPECT_TRUE(ReadFile(out) == older);
    EXPECT_EQ(names(tmp.Path()), (std::vector<std::string>{"in.img", "out.img"}));
  }
}

TEST(ImageOutput, ABlockDeviceIsImagedWhole) {
  TempDir tmp;
  const auto backing = tmp.Path() / "disk.raw", out = tmp.Path() / "disk.img";
  const Bytes raw = Pattern((4 << 20) + 3 * 512, 28);
  WriteFile(backing, raw);
  testloop::LoopDevice loop(backing);
  if (!loop.Attached()) GTEST_SKIP() << loop.WhyNot();
  ToolRun run = runTool({loop.Path(), out.string()});
  ASSERT_EQ(run.status, 0) << run.errors;
  // Read back through the product's own reader.
  LocalCompressedFile image(out, false, 512, 0, Type::ZLib);
  ASSERT_TRUE(image.Open()) << image.LastErrorMsg();
  EXPECT_EQ(image.PhysByteSize(), int64_t(raw.size()));
  MemoryBlock back(raw.size());
  ASSERT_TRUE(image.ReadData(0, int32_t(raw.size()), &back, 0, false)) << image.LastErrorMsg();
  EXPECT_EQ(std::memcmp(back.Data(), raw.data(), raw.size()), 0);
}

// Whether a file holds exactly these bytes; read in one piece, as the
// byte-wise reader is slow on the megabytes of a disk.
bool holdsExactly(const fs::path& file, const Bytes& bytes) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in || static_cast<size_t>(in.tellg()) != bytes.size()) return false;
  Bytes read(bytes.size());
  in.seekg(0);
  return in.read(reinterpret_cast<char*>(read.data()), std::streamsize(read.size())) && read == bytes;
}

// A DOS partition table in a disk's first sector, of Linux partitions given
// as {start, count} in 512-byte sectors.
void putPartitionTable(Bytes& disk, std::initializer_list<std::pair<uint32_t, uint32_t>> partitions) {
  std::fill(disk.begin() + 446, disk.begin() + 510, 0);
  size_t entry = 446;
  for (const auto& [start, sectors] : partitions) {
    disk[entry + 4] = 0x83;
    put32(disk, entry + 8, start);
    put32(disk, entry + 12, sectors);
    entry += 16;
  }
  disk[510] = 0x55;
  disk[511] = 0xAA;
}

// A read-only loop device reads a file that is the input under another name:
// the whole file, a window of it, or a partition of its table. The tool
// refuses that file by any of its names, and any device of the same disk,
// and the file keeps every byte.
TEST(ImageOutput, TheFileBehindALoopDeviceInputIsRefusedAndKept) {
  TempDir tmp;
  const auto backing = tmp.Path() / "part.raw", alias = tmp.Path() / "alias.raw";
  Bytes raw = Pattern(4 << 20, 31);
  putPartitionTable(raw, {{2048, 4096}});  // 1 MiB to 3 MiB
  WriteFile(backing, raw);
  fs::create_hard_link(backing, alias);
  const auto before = names(tmp.Path());
  const std::string behind = "the output is the file behind the input";
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool partition;  // the input is the loop device's first partition
  } cases[] = {
      {"whole", {}, false},
      {"a window of it", {"-o", "1048576", "--sizelimit", "1048576"}, false},
      {"a partition", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(backing, raw);  // in place, as where a case before failed
    testloop::LoopDevice loop(backing, c.options);
    if (!loop.Attached()) GTEST_SKIP() << loop.WhyNot();
    const std::string input = c.partition ? loop.Partition(1) : loop.Path();
    if (input.empty()) {
      GTEST_LOG_(INFO) << "no partition of a loop device here: that case was left out";
      continue;
    }
    std::vector<std::pair<std::string, std::string>> outputs = {{backing.string(), behind}};
    if (c.options.empty() && !c.partition) {
      outputs.push_back({alias.string(), behind});
      outputs.push_back({input, "the output is the input"});
    }
    if (c.partition) outputs.push_back({loop.Path(), "the output is a device of the input's disk"});
    for (const auto& [out, message] : outputs) {
      SCOPED_TRACE(out);
      ToolRun run = runTool({input, out});
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.errors, "ordimg-build: " + out + ": " + message + "\n");
      EXPECT_TRUE(holdsExactly(backing, raw));
      EXPECT_EQ(names(tmp.Path()), before);
    }
  }
}

// A file system stored in the input, mounted: an output in it would be
// written into the disk while the disk is read. Refused whichever way the
// input is named (the image file, a loop device of it, another loop device
// of the same file), also for a user who may not open loop devices; an
// output elsewhere is written as before, and so is an output of partition 1
// into the file system of partition 2, which that input does not read.
TEST(ImageOutput, AnOutputOnAFileSystemStoredInTheInputIsRefused) {
  TempDir tmp;
  const auto disk = tmp.Path() / "disk.raw", mnt = tmp.Path() / "mnt";
  Bytes raw(24 << 20, 0);
  putPartitionTable(raw, {{2048, 4096}, {8192, 40960}});  // the second, 4 MiB to the end, for a file system
  WriteFile(disk, raw);
  testloop::LoopDevice loop(disk, {}, true);
  if (!loop.Attached()) GTEST_SKIP() << loop.WhyNot();
  if (loop.Partition(2).empty()) GTEST_SKIP() << "no partitions of loop devices here";
  testloop::MountedFileSystem fileSystem(loop.Partition(2), mnt);
  if (!fileSystem.Mounted()) GTEST_SKIP() << fileSystem.WhyNot();
  testloop::LoopDevice other(disk);
  ASSERT_TRUE(other.Attached()) << other.WhyNot();
  const auto out = (mnt / "out.img").string();
  const auto mntNames = names(mnt);

  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {disk.string(), "the output folder is on a file system stored in the input"},
      {loop.Path(), "the output folder is on a file system stored on the input's disk"},
      {other.Path(), "the output folder is on a file system stored in the file behind the input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ToolRun run = runTool({c.input, out});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, "ordimg-build: " + out + ": " + c.message + "\n");
    EXPECT_EQ(names(mnt), mntNames);
  }
  {
    ToolRun run = runTool({loop.Partition(1), out});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_TRUE(fs::exists(out));
    fs::remove(out);
  }

  // A user reads the image file and may write both folders; the kernel's
  // answer about the loop device comes from sysfs.
  handOver(tmp.Path(), disk);
  ASSERT_EQ(::chown(mnt.c_str(), 65534, 65534), 0);
  ToolSetting asUser;
  asUser.user = 65534;
  ToolRun run = runTool({disk.string(), out}, asUser);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, "ordimg-build: " + out + ": " + cases[0].message + "\n");
  EXPECT_EQ(names(mnt), mntNames);
  const auto elsewhere = tmp.Path() / "disk.img";
  run = runTool({disk.string(), elsewhere.string()}, asUser);
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_TRUE(fs::exists(elsewhere));
}

}  // namespace
