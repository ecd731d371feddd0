// Writes an image in the compressed disk-image format from a plain image or
// a block device:
//   ordimg-build in.img out.img [--rle] [--block N]
// zlib chunks unless --rle. The block size is the sector size of the disk the
// image holds, which the reader takes to find its partition map: the input's
// own where it shows one (a block device's logical sector size, a GPT header
// at byte 512 or 4096), else 512; a --block that is no sector size or
// differs from the input's is refused. The chunk size is 1 MiB rounded up to
// a multiple of it. Exit status 0 only for a complete image; refusals go to
// the standard error alone.
// The output may not be the input (nor the file behind a loop device, nor any
// device of the same disk) nor lie on a file system stored in it; an older
// file there is replaced only by a complete image, and one this user may not
// write or not replace (a sticky folder, an append-only file) is refused
// before any of the input is read. An input that is neither a file nor a
// block device is refused at once.
// SIGTERM, SIGINT or SIGHUP stops the work and removes the new file; a file
// size limit (SIGXFSZ) is an error like a full disk.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "imagecodec/ImageFormat.h"
#include "imagecodec/LocalCompressedFile.h"
#include "platform/disks/SourceIdentity.h"

namespace {

std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void askedToStop(int signal) { gStopSignal.store(signal); }

// A stop request ends the work at the next read, so the new file is removed.
// Signals ignored when we start (nohup) stay ignored. No SA_RESTART: a read
// of a slow device ends early so the request is seen.
void catchStopSignals() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction was {};
    if (::sigaction(signal, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    struct sigaction on {};
    on.sa_handler = askedToStop;
    ::sigemptyset(&on.sa_mask);
    ::sigaction(signal, &on, nullptr);
  }
  // Past a file size limit, writes fail with EFBIG, as on a full disk.
  ::signal(SIGXFSZ, SIG_IGN);
}

// Ends as the stop signal would have ended us, now that nothing is left behind.
[[noreturn]] void stopAsAsked(int signal) {
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  std::_Exit(128 + signal);
}

// The input's size in bytes: a block device's from the kernel, a file's from
// its length; anything else has no size known before it is read.
bool inputSize(int fd, const struct stat& st, int64_t& size, std::string& why) {
  if (S_ISREG(st.st_mode)) {
    size = st.st_size;
    return true;
  }
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      why = std::strerror(errno);
      return false;
    }
    size = static_cast<int64_t>(bytes);
    return true;
  }
  why = "not a regular file or block device";
  return false;
}

// A power of two the reader takes and a disk may have for its sectors.
bool isSectorSize(long size) {
  return size >= 512 && static_cast<uint64_t>(size) <= ImageFormat::kMaxBlockSize && (size & (size - 1)) == 0;
}

// The sector size the input shows of itself, 0 when it shows none: a block
// device's logical sector size, or for an image the position of its GPT
// header, which stands in the second sector.
long ownSectorSize(int fd, const struct stat& st) {
  if (S_ISBLK(st.st_mode)) {
    int size = 0;
    return ::ioctl(fd, BLKSSZGET, &size) == 0 && isSectorSize(size) ? size : 0;
  }
  long found = 0;
  for (const long size : {512L, 4096L}) {
    char signature[8];
    if (::pread(fd, signature, sizeof signature, size) == static_cast<ssize_t>(sizeof signature) &&
        std::memcmp(signature, "EFI PART", sizeof signature) == 0) {
      if (found != 0) return 0;  // two headers: neither tells
      found = size;
    }
  }
  return found;
}

// Why out may not be written while the input is read: its name stands for
// the input, for the file behind a loop device the input is or belongs to, or
// for the input's disk; or its folder is on a file system stored in any of
// these. "" when nothing stands in the way.
std::string outputRefusal(const SourceIdentity& input, const std::string& out) {
  // The name itself is replaced, never written through: a link is no input.
  struct stat outSt {};
  if (::lstat(out.c_str(), &outSt) == 0) {
    switch (input.PartOf(outSt)) {
      case SourceIdentity::Part::None: break;
      case SourceIdentity::Part::Source: return "the output is the input";
      case SourceIdentity::Part::FileBehind: return "the output is the file behind the input";
      case SourceIdentity::Part::SameDisk: return "the output is a device of the input's disk";
    }
  }
  const std::filesystem::path folder = std::filesystem::path(out).parent_path();
  switch (input.PartStoringFolder(folder.empty() ? "." : folder)) {
    case SourceIdentity::Part::None: return "";
    case SourceIdentity::Part::Source: return "the output folder is on a file system stored in the input";
    case SourceIdentity::Part::FileBehind:
      return "the output folder is on a file system stored in the file behind the input";
    case SourceIdentity::Part::SameDisk: return "the output folder is on a file system stored on the input's disk";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: ordimg-build in.img out.img [--rle] [--block N]\n"
      "  --rle      RLE chunks instead of zlib\n"
      "  --block N  the sector size in bytes of the disk the image holds (a power of\n"
      "             two from 512 to 65536); the reader finds the partition map by it.\n"
      "             Default: the input's own, as a block device's logical sector size\n"
      "             or the place of its GPT header shows it, else 512. A size that\n"
      "             differs from the input's own is refused.\n";
  std::string in, out;
  bool rle = false;
  long block = 0;  // 0: the input's own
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
      const char* text = argv[++i];
      char* end = nullptr;
      errno = 0;
      block = std::strtol(text, &end, 10);
      // Refused before anything is opened or made.
      if (errno != 0 || end == text || *end != '\0' || !isSectorSize(block)) {
        std::fprintf(stderr,
                     "ordimg-build: --block %s: not a sector size (a power of two from 512 to 65536 bytes)\n",
                     text);
        return 1;
      }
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
  if (in.empty() || out.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  catchStopSignals();
  // Opened without waiting: a FIFO would wait for a writer, and a terminal
  // would become ours. What is neither a file nor a disk is refused at once;
  // the reads then wait as usual.
  int fd = ::open(in.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::fprintf(stderr, "ordimg-build: cannot open %s: %s\n", in.c_str(), std::strerror(errno));
    return 1;
  }
  int64_t total = 0;
  if (std::string why; !inputSize(fd, st, total, why)) {
    std::fprintf(stderr, "ordimg-build: %s: %s\n", in.c_str(), why.c_str());
    return 1;
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    std::fprintf(stderr, "ordimg-build: %s: %s\n", in.c_str(), std::strerror(errno));
    return 1;
  }
  if (std::string why = outputRefusal(SourceIdentity::Of(fd), out); !why.empty()) {
    std::fprintf(stderr, "ordimg-build: %s: %s\n", out.c_str(), why.c_str());
    return 1;
  }
  auto makeImage = [&](long blockSize) {
    auto made = std::make_unique<LocalCompressedFile>(
        out, true, static_cast<int32_t>(blockSize), total,
        rle ? LocalCompressedFile::Type::RLE : LocalCompressedFile::Type::ZLib);
    if (made->Open()) return made;
    std::fprintf(stderr, "ordimg-build: %s\n", made->LastErrorMsg().c_str());
    return std::unique_ptr<LocalCompressedFile>();
  };
  auto discard = [](LocalCompressedFile& made) {
    made.Discard();
    made.Finish();
  };
  // The output is made before the input's sector size is looked up, so that
  // an output that is not ours to write leaves the input unread.
  std::unique_ptr<LocalCompressedFile> made = makeImage(block != 0 ? block : 512);
  if (!made) return 1;
  // An image whose block size is not its disk's sector size hides the
  // partitions from the reader.
  if (const long own = ownSectorSize(fd, st); own != 0 && own != made->PhysBlockSize()) {
    discard(*made);
    if (block != 0) {
      std::fprintf(stderr, "ordimg-build: --block %ld: the input's sectors are %ld bytes (%s)\n", block, own,
                   S_ISBLK(st.st_mode) ? "its logical sector size" : "where its GPT header stands");
      return 1;
    }
    if (!(made = makeImage(own))) return 1;
  }
  LocalCompressedFile& image = *made;
  auto giveUp = [&] {
    discard(image);
    if (int signal = gStopSignal.load()) stopAsAsked(signal);
    return 1;
  };
  MemoryBlock buffer(4 << 20);
  for (int64_t at = 0; at < total;) {
    if (gStopSignal.load()) return giveUp();
    const size_t want = static_cast<size_t>(std::min<int64_t>(total - at, static_cast<int64_t>(buffer.Size())));
    ssize_t n = ::pread(fd, buffer.Data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "ordimg-build: %s: read error at byte %lld: %s\n", in.c_str(), static_cast<long long>(at),
                   n == 0 ? "the input ended early" : std::strerror(errno));
      return giveUp();
    }
    if (!image.WriteData(at, static_cast<int32_t>(n), &buffer, 0)) {
      std::fprintf(stderr, "ordimg-build: %s\n", image.LastErrorMsg().c_str());
      return giveUp();
    }
    at += n;
  }
  ::close(fd);
  if (gStopSignal.load()) return giveUp();
  if (!image.Finish()) {
    std::fprintf(stderr, "ordimg-build: %s\n", image.LastErrorMsg().c_str());
    return 1;
  }
  return 0;
}
