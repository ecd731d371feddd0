#pragma once
// The immutable and append-only flags of a file or folder, set and cleared
// as chattr does (root only; not every file system has them). A test that
// sets one holds a FlagsUndo, so its folder can be removed whatever happens.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace testkit {

// Sets exactly `flags` of FS_IMMUTABLE_FL and FS_APPEND_FL on path.
inline bool SetFileFlags(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int bits = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &bits) == 0;
  bits = (bits & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | flags;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &bits) == 0;
  ::close(fd);
  return ok;
}

// Clears both flags of every path it was given, when it goes.
class FlagsUndo {
 public:
  FlagsUndo() = default;
  FlagsUndo(const FlagsUndo&) = delete;
  FlagsUndo& operator=(const FlagsUndo&) = delete;
  ~FlagsUndo() {
    for (const auto& path : mPaths) SetFileFlags(path, 0);
  }
  bool Set(const std::filesystem::path& path, int flags) {
    mPaths.push_back(path);
    return SetFileFlags(path, flags);
  }

 private:
  std::vector<std::filesystem::path> mPaths;
};

}  // namespace testkit
