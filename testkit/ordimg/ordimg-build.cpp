// Writes an image in the compressed disk-image format from a plain image:
//   ordimg-build in.img out.img [--rle] [--block N]
// zlib chunks unless --rle; block size 512 unless --block (the chunk size is
// 1 MiB rounded up to a multiple of it). Exit status 0 only for a complete image.
// The output may not be the input; an older file there is replaced only by a
// complete image.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "imagecodec/LocalCompressedFile.h"

int main(int argc, char** argv) {
  const char* usage = "usage: ordimg-build in.img out.img [--rle] [--block N]\n";
  std::string in, out;
  bool rle = false;
  long block = 512;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rle") {
      rle = true;
    } else if (a == "--block" && i + 1 < argc) {
      block = std::strtol(argv[++i], nullptr, 10);
    } else if (a.size() > 1 && a[0] == '-') {
      // Refused before anything is opened or made.
      std::fprintf(stderr, "ordimg-build: unknown option %s\n%s", a.c_str(), usage);
      return 2;
    } else if (in.empty()) {
      in = a;
    } else if (out.empty()) {
      out = a;
    } else {
      in.clear();
      break;
    }
  }
  if (in.empty() || out.empty() || block < 1 || block > 65536) {
    std::fputs(usage, stderr);
    return 2;
  }
  int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::fprintf(stderr, "cannot open %s: %s\n", in.c_str(), std::strerror(errno));
    return 1;
  }
  // The same file under any name (a hard link too) would be replaced by its own image.
  struct stat outSt {};
  if (::lstat(out.c_str(), &outSt) == 0 && outSt.st_dev == st.st_dev && outSt.st_ino == st.st_ino) {
    std::fprintf(stderr, "%s: the output is the input\n", out.c_str());
    return 1;
  }
  const int64_t total = st.st_size;
  LocalCompressedFile image(out, true, static_cast<int32_t>(block), total,
                            rle ? LocalCompressedFile::Type::RLE : LocalCompressedFile::Type::ZLib);
  if (!image.Open()) {
    std::fprintf(stderr, "%s: %s\n", out.c_str(), image.LastErrorMsg().c_str());
    return 1;
  }
  MemoryBlock buffer(4 << 20);
  for (int64_t at = 0; at < total;) {
    ssize_t n = ::pread(fd, buffer.Data(), buffer.Size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "%s: read error at byte %lld\n", in.c_str(), static_cast<long long>(at));
      image.Discard();
      image.Finish();
      return 1;
    }
    if (!image.WriteData(at, static_cast<int32_t>(n), &buffer, 0)) {
      std::fprintf(stderr, "%s: %s\n", out.c_str(), image.LastErrorMsg().c_str());
      image.Discard();
      image.Finish();
      return 1;
    }
    at += n;
  }
  ::close(fd);
  if (!image.Finish()) {
    std::fprintf(stderr, "%s: %s\n", out.c_str(), image.LastErrorMsg().c_str());
    return 1;
  }
  return 0;
}
