#pragma once
// Small image files for the block-layer tests: a private temporary folder
// and files whose every byte is a known function of its position.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testimages {

// The byte at position pos of every pattern image; differs between
// neighbouring bytes, blocks and 4 GiB halves.
inline uint8_t PatternByte(int64_t pos) {
  uint64_t p = static_cast<uint64_t>(pos);
  return static_cast<uint8_t>((p * 131) ^ (p >> 9) ^ (p >> 17) ^ (p >> 32));
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/ordanix-devtest-XXXXXX";
    char* made = ::mkdtemp(name);
    if (made) mPath = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(mPath, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(mPath, ec);
  }
  const std::filesystem::path& Path() const { return mPath; }
  std::filesystem::path operator/(const std::string& name) const { return mPath / name; }

 private:
  std::filesystem::path mPath;
};

inline std::filesystem::path WritePattern(const std::filesystem::path& file, int64_t size) {
  std::vector<char> bytes(static_cast<size_t>(size));
  for (int64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(PatternByte(i));
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

inline std::filesystem::path WriteBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

// A sparse file of size bytes with pattern bytes written only at [at, at + n).
inline std::filesystem::path WriteSparse(const std::filesystem::path& file, int64_t size, int64_t at, int64_t n) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return file;
  if (::ftruncate(fd, size) != 0) {
    ::close(fd);
    return file;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) bytes[static_cast<size_t>(i)] = PatternByte(at + i);
  ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), at);
  (void)written;
  ::close(fd);
  return file;
}

inline std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testimages
