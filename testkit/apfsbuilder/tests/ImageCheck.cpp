#include "testkit/apfsbuilder/tests/ImageCheck.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace ImageCheck {

namespace {
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> VolumeArgs(uint64_t vsbBlock, uint64_t offset) {
  std::vector<std::string> args{"-P", "apfs", "-B", std::to_string(vsbBlock)};
  if (offset) {
    args.push_back("-o");
    args.push_back(std::to_string(offset / 512));
  }
  return args;
}
} // namespace

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  mPath = std::filesystem::temp_directory_path() /
          ("apfsbuilder-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(mPath);
  std::filesystem::create_directories(mPath);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(mPath, ec);
}

ProgramResult Run(const std::vector<std::string>& argv, const std::string& input) {
  TempDir dir;
  std::string outPath = dir / "out", errPath = dir / "err", inPath = dir / "in";
  std::ofstream(inPath, std::ios::binary) << input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // System tools live in sbin, which a user's PATH may lack.
  std::string program = argv[0];
  if (program.find('/') == std::string::npos)
    for (const char* folder : {"/usr/sbin/", "/sbin/"})
      if (::access((folder + program).c_str(), X_OK) == 0) {
        program = folder + program;
        break;
      }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProgramResult result;
  if (rc != 0) {
    result.Err = "cannot start " + argv[0];
    return result;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.Out = Slurp(outPath);
  result.Err = Slurp(errPath);
  return result;
}

void ExpectApfsckClean(const std::filesystem::path& image, uint64_t offset, const std::string& flags) {
  ProgramResult r = Apfsck(image, offset, flags);
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Out, "");
}

ProgramResult Apfsck(const std::filesystem::path& image, uint64_t offset, const std::string& flags) {
  std::vector<std::string> argv{"apfsck"};
  if (!flags.empty())
    argv.push_back(flags);
  if (offset == 0) {
    argv.push_back(image.string());
    return Run(argv);
  }
  TempDir dir;
  std::filesystem::path copy = dir / "container.img";
  {
    // Copy sparsely: test containers are mostly free space.
    std::ifstream in(image, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    in.seekg(std::streamoff(offset));
    std::vector<char> chunk(1 << 20);
    uint64_t written = 0;
    while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0) {
      size_t n = size_t(in.gcount());
      if (std::any_of(chunk.begin(), chunk.begin() + std::ptrdiff_t(n), [](char c) { return c != 0; })) {
        out.seekp(std::streamoff(written));
        out.write(chunk.data(), std::streamsize(n));
      }
      written += n;
    }
    out.close();
    std::filesystem::resize_file(copy, written);
  }
  argv.push_back(copy.string());
  return Run(argv);
}

std::map<std::string, Listed> Fls(const std::filesystem::path& image, uint64_t vsbBlock, uint64_t offset) {
  std::vector<std::string> argv{"fls", "-r", "-p", "-l"};
  for (const std::string& a : VolumeArgs(vsbBlock, offset))
    argv.push_back(a);
  argv.push_back(image.string());
  ProgramResult r = Run(argv);
  if (r.ExitCode != 0)
    throw std::runtime_error("fls failed: " + r.Err);
  std::map<std::string, Listed> entries;
  std::istringstream lines(r.Out);
  std::string line;
  while (std::getline(lines, line)) {
    // "r/r 17:\tpath\tmtime\tatime\tctime\tcrtime\tsize\tgid\tuid"
    std::vector<std::string> cols;
    std::istringstream fields(line);
    std::string col;
    while (std::getline(fields, col, '\t'))
      cols.push_back(col);
    if (cols.size() < 9)
      throw std::runtime_error("unexpected fls line: " + line);
    Listed item;
    item.Type = cols[0][0];
    size_t space = cols[0].find(' ');
    item.Inode = std::stoull(cols[0].substr(space + 1));
    item.Size = std::stoull(cols[6]);
    item.Gid = uint32_t(std::stoul(cols[7]));
    item.Uid = uint32_t(std::stoul(cols[8]));
    entries[cols[1]] = item;
  }
  return entries;
}

std::string Icat(const std::filesystem::path& image, uint64_t vsbBlock, const std::string& what, uint64_t offset) {
  std::vector<std::string> argv{"icat"};
  for (const std::string& a : VolumeArgs(vsbBlock, offset))
    argv.push_back(a);
  argv.push_back(image.string());
  argv.push_back(what);
  ProgramResult r = Run(argv);
  if (r.ExitCode != 0)
    throw std::runtime_error("icat " + what + " failed: " + r.Err);
  return r.Out;
}

std::string Istat(const std::filesystem::path& image, uint64_t vsbBlock, uint64_t inode, uint64_t offset) {
  std::vector<std::string> argv{"istat"};
  for (const std::string& a : VolumeArgs(vsbBlock, offset))
    argv.push_back(a);
  argv.push_back(image.string());
  argv.push_back(std::to_string(inode));
  ProgramResult r = Run(argv);
  if (r.ExitCode != 0)
    throw std::runtime_error("istat failed: " + r.Err);
  return r.Out;
}

std::string ReadFile(const std::filesystem::path& path, uint64_t offset, size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(std::streamoff(offset));
  std::string data(length, '\0');
  in.read(data.data(), std::streamsize(length));
  data.resize(size_t(in.gcount()));
  return data;
}

} // namespace ImageCheck
