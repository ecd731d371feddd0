// Reads a 1 GiB image through a Container in 1 MiB requests and compares the
// throughput with dd bs=1M of the same file, both from the page cache.
//
//   container_read_bench [image]
// Without an argument a 1 GiB file is made in /tmp and removed afterwards; a
// named image that does not exist is made and kept for later runs.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "containers/Container.h"
#include "containers/DataCache.h"
#include "devices/LocalFile.h"
#include "platform/disks/CommandRunner.h"

namespace {

constexpr int64_t kImageSize = int64_t{1} << 30;
constexpr int32_t kRequest = 1 << 20;

bool makeImage(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> chunk(kRequest / 8);
  std::mt19937_64 random(42);
  for (int64_t done = 0; done < kImageSize; done += kRequest) {
    for (auto& v : chunk) v = random();
    if (::write(fd, chunk.data(), kRequest) != kRequest) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// One pass through a Container; answers MiB/s, or 0 on a failed read.
double containerPass(const std::string& path, uint64_t& checksum) {
  auto file = std::make_shared<LocalFile>(path, false, 512);
  if (!file->Open()) return 0;
  auto container = std::make_shared<Container>(file, 512, true);
  const int32_t blocks = kRequest / 512;
  auto start = std::chrono::steady_clock::now();
  int64_t bytes = 0;
  for (int64_t blk = 0; blk < container->BlockCount(); blk += blocks) {
    auto buffer = container->ReadBlocks(blk, blocks, true);
    if (!buffer) return 0;
    checksum += buffer->UInt64Value(0);
    bytes += static_cast<int64_t>(buffer->Size());
  }
  return static_cast<double>(bytes) / (1 << 20) / seconds(start);
}

// dd's own timing ("..., 0.0512 s, 21.0 GB/s") leaves out starting the process.
double ddPass(const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  auto r = CommandRunner::Run({"dd", "if=" + path, "of=/dev/null", "bs=1M"}, 120000, false);
  double s = seconds(start);
  if (!r.started || r.exitCode != 0) return 0;
  size_t unit = r.output.rfind(" s, ");
  size_t comma = unit == std::string::npos ? unit : r.output.rfind(", ", unit);
  if (comma != std::string::npos) {
    double reported = std::strtod(r.output.c_str() + comma + 2, nullptr);
    if (reported > 0) s = reported;
  }
  return static_cast<double>(std::filesystem::file_size(path)) / (1 << 20) / s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "/tmp/ordanix-bench-1g.img";
  bool made = false;
  if (!std::filesystem::exists(path) || (argc <= 1 && std::filesystem::file_size(path) != kImageSize)) {
    std::printf("making %s ...\n", path.c_str());
    if (!makeImage(path)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    made = true;
  }
  ddPass(path);  // warm the page cache
  uint64_t checksum = 0;
  double best = 0, bestDd = 0;
  for (int round = 0; round < 5; ++round) {
    best = std::max(best, containerPass(path, checksum));
    bestDd = std::max(bestDd, ddPass(path));
  }
  std::printf("Container, 1 MiB requests: %8.0f MiB/s\n", best);
  std::printf("dd bs=1M:                  %8.0f MiB/s\n", bestDd);
  std::printf("ratio:                     %8.2f\n", bestDd > 0 ? best / bestDd : 0.0);
  std::printf("(checksum %llx)\n", static_cast<unsigned long long>(checksum));
  if (made && argc <= 1) std::filesystem::remove(path);
  return best > 0 && bestDd > 0 ? 0 : 1;
}
