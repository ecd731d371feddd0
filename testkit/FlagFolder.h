#pragma once
// A folder that can take the immutable and append-only flags, for the length
// of a test (root only): a new folder under the one given where its file
// system has the flags, else the root of a small ext4 image mounted through
// a loop device. WhyNot says why there is none, for GTEST_SKIP. The flags
// of the folder are cleared when the object goes.

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/FileFlags.h"

namespace testkit {

class FlagFolder {
 public:
  explicit FlagFolder(const std::filesystem::path& under) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) {
      mWhyNot = "the immutable and append-only flags are set by root";
      return;
    }
    std::error_code ec;
    const fs::path plain = under / "flagged";
    fs::create_directories(plain, ec);
    if (SetFileFlags(plain, FS_APPEND_FL) && SetFileFlags(plain, 0)) {
      mPath = plain;
      return;
    }
    // This file system has no flags (tmpfs, an overlay): ext4 has them.
    const fs::path image = under / "flags.img", mounted = under / "flags-ext4";
    fs::create_directories(mounted, ec);
    { std::ofstream(image).close(); }
    fs::resize_file(image, 8 << 20, ec);
    if (ec || !run({"mkfs.ext4", "-q", "-F", image.string()})) {
      mWhyNot = "no flags on " + under.string() + ", and mkfs.ext4 could not make an image for them";
      return;
    }
    if (!run({"mount", "-o", "loop", image.string(), mounted.string()})) {
      mWhyNot = "no flags on " + under.string() + ", and the ext4 image could not be mounted through a loop device";
      return;
    }
    mMounted = mounted;
    mPath = mounted / "flagged";
    fs::create_directories(mPath, ec);
    if (!SetFileFlags(mPath, FS_APPEND_FL) || !SetFileFlags(mPath, 0)) mWhyNot = "no flags even on ext4 here";
  }
  ~FlagFolder() {
    if (!mPath.empty()) SetFileFlags(mPath, 0);
    // Lazily: the loop device goes once nothing holds the mount.
    if (!mMounted.empty()) ::umount2(mMounted.c_str(), MNT_DETACH);
  }
  FlagFolder(const FlagFolder&) = delete;
  FlagFolder& operator=(const FlagFolder&) = delete;

  bool Ready() const { return !mPath.empty() && mWhyNot.empty(); }
  const std::string& WhyNot() const { return mWhyNot; }
  const std::filesystem::path& Path() const { return mPath; }

 private:
  // Runs a tool with an argument vector; true when it exits with 0.
  static bool run(const std::vector<std::string>& args) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::filesystem::path mPath;
  std::filesystem::path mMounted;
  std::string mWhyNot;
};

}  // namespace testkit
