#pragma once
// What a test compares to show that a file was left alone: where it lives
// (device, inode), its type, links, size and times from lstat, and a hash of
// the bytes it really holds. Any write or truncation moves its change time,
// so the cheap form (no hash) shows a change between two steps; the hash,
// taken once before and once after, shows the bytes are the same. Only the
// data ranges of a sparse file are read (SEEK_DATA/SEEK_HOLE), so a large
// sparse image costs what it stores.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace testkit {

struct FileState {
  bool exists = false;
  uint64_t device = 0, inode = 0, links = 0, size = 0;
  uint32_t mode = 0;
  int64_t modified = 0, changed = 0;  // nanoseconds since the epoch
  std::string data;                   // hash of a regular file's data ranges, when asked for
  bool operator==(const FileState&) const = default;
};

inline void PrintTo(const FileState& s, std::ostream* out) {
  if (!s.exists) {
    *out << "(absent)";
    return;
  }
  *out << "dev " << s.device << " ino " << s.inode << " mode " << std::oct << s.mode << std::dec << " links "
       << s.links << " size " << s.size << " mtime " << s.modified << " ctime " << s.changed;
  if (!s.data.empty()) *out << " data " << s.data;
}

// The data ranges of an open regular file with their offsets, hashed; the
// whole file where the file system cannot tell its holes.
inline std::string HashDataRanges(int fd, uint64_t size) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  std::vector<char> buffer(1 << 20);
  auto add = [&](uint64_t from, uint64_t to) {
    hash.addData(QByteArrayView(QByteArray::number(qulonglong(from)) + ':'));
    while (from < to) {
      ssize_t n = ::pread(fd, buffer.data(), size_t(std::min<uint64_t>(buffer.size(), to - from)), off_t(from));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        hash.addData(QByteArrayView("unreadable"));
        return;
      }
      hash.addData(QByteArrayView(buffer.data(), n));
      from += uint64_t(n);
    }
  };
  off_t at = 0;
  while (uint64_t(at) < size) {
    off_t start = ::lseek(fd, at, SEEK_DATA);
    if (start < 0 && errno == ENXIO) break;  // only a hole is left
    if (start < 0) {                         // holes not known here: all of it
      add(uint64_t(at), size);
      break;
    }
    off_t end = ::lseek(fd, start, SEEK_HOLE);
    if (end < 0) end = off_t(size);
    add(uint64_t(start), uint64_t(end));
    at = end;
  }
  return hash.result().toHex().toStdString();
}

// The state of the name itself (a symbolic link is not followed); the data
// hash only for a regular file and only when asked. Nothing else is opened,
// so a FIFO or a device node is never read.
inline FileState StateOf(const std::filesystem::path& p, bool withData = true) {
  FileState s;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.mode = st.st_mode;
  s.links = st.st_nlink;
  s.size = uint64_t(st.st_size);
  s.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.changed = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  if (withData && S_ISREG(st.st_mode)) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    s.data = fd < 0 ? "unopenable" : HashDataRanges(fd, s.size);
    if (fd >= 0) ::close(fd);
  }
  return s;
}

}  // namespace testkit
