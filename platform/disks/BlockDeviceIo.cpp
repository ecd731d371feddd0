#include "platform/disks/BlockDeviceIo.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool BlockDeviceIo::fail(const std::string& what, int err) {
  mErrno = err;
  mError = what + ": " + std::strerror(err);
  return false;
}

bool BlockDeviceIo::Open(const std::string& path) {
  Close();
  mPath = path;
  mError.clear();
  mErrno = 0;
  int fd;
  do {
    // Non-blocking only for the open itself, so a FIFO cannot hang us.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("Cannot open " + path, errno);
  mFd = fd;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (!Refresh()) {
    Close();
    return false;
  }
  return true;
}

bool BlockDeviceIo::Refresh() {
  struct stat st {};
  if (::fstat(mFd, &st) != 0) return fail("Cannot examine " + mPath, errno);
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    int sectorSize = 0;
    if (::ioctl(mFd, BLKGETSIZE64, &bytes) != 0) return fail("Cannot get the size of " + mPath, errno);
    if (::ioctl(mFd, BLKSSZGET, &sectorSize) != 0) return fail("Cannot get the block size of " + mPath, errno);
    if (bytes > static_cast<uint64_t>(INT64_MAX) || sectorSize <= 0) return fail("Bad geometry of " + mPath, EINVAL);
    mIsBlockDevice = true;
    mByteSize = static_cast<int64_t>(bytes);
    mBlockSize = sectorSize;
  } else if (S_ISREG(st.st_mode)) {
    mIsBlockDevice = false;
    mByteSize = st.st_size;
    mBlockSize = 512;
  } else {
    return fail("Not a disk or file: " + mPath, EINVAL);
  }
  return true;
}

void BlockDeviceIo::Close() {
  if (mFd >= 0) ::close(mFd);
  mFd = -1;
}

int64_t BlockDeviceIo::ReadAt(int64_t pos, void* dest, int64_t count) {
  if (mFd < 0) {
    fail("Not open", EBADF);
    return -1;
  }
  if (pos < 0 || count < 0) {
    fail("Bad read position", EINVAL);
    return -1;
  }
  auto* out = static_cast<uint8_t*>(dest);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(mFd, out + done, static_cast<size_t>(count - done), pos + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Read error", errno);
      return -1;
    }
    if (n == 0) break;  // end of the medium
    done += n;
  }
  return done;
}
