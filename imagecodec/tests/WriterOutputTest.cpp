// Where the writer puts its image: never through a symbolic link or into a
// special file, never over its own input, and an older file of the same name
// stays as it was until the new image is complete, and for good when it fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "imagecodec/CompressedImageWriter.h"
#include "imagecodec/LocalCompressedFile.h"
#include "imagecodec/tests/ImageKit.h"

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

// ordimg-build in a child process. fileSizeLimit caps the files it writes:
// with SIGXFSZ ignored, a write past it fails with EFBIG, as on a full disk.
ToolRun runTool(std::vector<std::string> args, rlim_t fileSizeLimit = RLIM_INFINITY, mode_t mask = 022) {
  args.insert(args.begin(), ORDIMG_BUILD_TOOL);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = std::min(fileSizeLimit, limit.rlim_max);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
    ::umask(mask);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  ToolRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.errors.append(buffer, size_t(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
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
      auto back = ReadImage(ReadFile(out));
      ASSERT_TRUE(back);
      EXPECT_TRUE(*back == raw);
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
  ToolRun full = runTool({in.string(), out.string()}, 1 << 20);
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.errors.find("Archive write error"), std::string::npos) << full.errors;
  EXPECT_TRUE(ReadFile(out) == older);
  EXPECT_EQ(names(tmp.Path()), (std::vector<std::string>{"in.img", "out.img"}));

  // With room, the image replaces it, with the mode a new file gets.
  ToolRun room = runTool({in.string(), out.string(), "--rle"}, RLIM_INFINITY, 027);
  ASSERT_EQ(room.status, 0) << room.errors;
  auto back = ReadImage(ReadFile(out));
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == raw);
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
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
    auto back = ReadImage(ReadFile(path));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == raw);
  }
  {
    CompressedImageWriter writer(path, CompressedImageWriter::Type::ZLib, 512, 0);
    ASSERT_TRUE(writer.Open());
    ASSERT_TRUE(writer.Write(raw.data(), 3000));
    EXPECT_FALSE(writer.Open());
    EXPECT_EQ(writer.ErrorText(), "File is already open");
    ASSERT_TRUE(writer.Write(raw.data() + 3000, 3000)) << writer.ErrorText();
    ASSERT_TRUE(writer.Close()) << writer.ErrorText();
    auto back = ReadImage(ReadFile(path));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == raw);
  }
}

}  // namespace
