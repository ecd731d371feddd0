#pragma once
// A compressed copy of a plain image, made by our own writer, for the
// benchmarks that compare reading the two. Needs ordanix_imagecodec.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "imagecodec/CompressedImageWriter.h"

namespace bench {

inline bool MakeCompressedCopy(const std::filesystem::path& from, const std::filesystem::path& to,
                               CompressedImageWriter::Type type) {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  CompressedImageWriter writer(to, type, 4096, 0);
  bool ok = writer.Open();
  std::vector<uint8_t> buffer(8 << 20);
  while (ok) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = writer.Write(buffer.data(), uint64_t(n));
  }
  ::close(fd);
  if (!ok) writer.Discard();
  return writer.Close() && ok;
}

}  // namespace bench
