// Reads a 1 GiB image through a Container in 1 MiB requests beside dd bs=1M
// of the same file: minimum, median and maximum of five runs each, warm (from
// the page cache) and cold (the file's pages dropped first). The bytes the
// Container gives are compared with dd's by a hash; a difference fails it.
//
//   container_read_bench [image]
// Without an argument a 1 GiB file is made under a new name in the temporary
// folder and removed afterwards; a named image is only read, or made and kept
// when it does not exist.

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
#include "testkit/bench/BenchArgs.h"
#include "testkit/bench/BenchStats.h"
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

// One pass through a Container; false on a failed read. hasher, when given,
// gets every byte read (outside the timed passes).
bool containerPass(const std::string& path, uint64_t& checksum, bench::Hasher* hasher = nullptr) {
  auto file = std::make_shared<LocalFile>(path, false, 512);
  if (!file->Open()) return false;
  auto container = std::make_shared<Container>(file, 512, true);
  const int32_t blocks = kRequest / 512;
  for (int64_t blk = 0; blk < container->BlockCount(); blk += blocks) {
    auto buffer = container->ReadBlocks(blk, blocks, true);
    if (!buffer) return false;
    checksum += buffer->UInt64Value(0);
    if (hasher) {  // the file's bytes: a last block past its end is padded
      int64_t bytes = std::min<int64_t>(int64_t(blocks) * 512, file->PhysByteSize() - blk * 512);
      if (bytes > 0) hasher->Add(buffer->Data(), size_t(bytes));
    }
  }
  return true;
}

// dd of the same file; the process start counts, as a sample lasts a second or more.
bool ddPass(const std::string& path) {
  auto r = CommandRunner::Run({"dd", "if=" + path, "of=/dev/null", "bs=1M"}, 120000, false);
  return r.started && r.exitCode == 0;
}

// Seconds per pass: warm passes repeat until the sample lasts a second, so
// that timer noise and process starts cannot decide the ratio; a cold pass
// drops the file's pages first and runs once.
template <class F>
double sample(const std::string& path, bool cold, int& repeats, F&& pass) {
  if (cold) {
    if (!bench::DropFromPageCache(path)) return -1;
    auto t = std::chrono::steady_clock::now();
    return pass() ? seconds(t) : -1;
  }
  auto t = std::chrono::steady_clock::now();
  int n = 0;
  do {
    if (!pass()) return -1;
    ++n;
  } while (seconds(t) < 1.0);
  repeats = std::max(repeats, n);
  return seconds(t) / n;
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the benchmark makes its own file, under a name no
  // one else has, and removes it; a named file is only read, or made when
  // it does not exist and then kept.
  std::string path;
  bench::Args args("container_read_bench",
                   "usage: container_read_bench [IMAGE]\n"
                   "Reads IMAGE through a Container in 1 MiB requests beside dd bs=1M. Without IMAGE a\n"
                   "1 GiB file is made under a new name in the temporary folder and removed afterwards;\n"
                   "a named image is only read, or made and kept when it does not exist.\n");
  args.Positional(path);
  if (int status = args.Parse(argc, argv); status >= 0) return status;
  bool madeHere = false;
  if (!path.empty()) {
    if (!std::filesystem::exists(path)) {
      std::printf("making %s ...\n", path.c_str());
      if (!makeImage(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
    }
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ordanix-read-bench-XXXXXX").string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return 1;
    ::close(fd);
    path = name.data();
    madeHere = true;
    std::printf("making %s ...\n", path.c_str());
    if (!makeImage(path)) {
      std::remove(path.c_str());
      return 1;
    }
  }
  const double mib = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  uint64_t checksum = 0;
  bench::Samples container[2], dd[2];
  int containerRepeats = 0, ddRepeats = 0;
  for (int temp = 0; temp < 2; ++temp)
    for (int run = 0; run < 2 * bench::kMinRuns - 1; ++run) {
      // Turns: neither side always runs on the other's warmed or flushed cache.
      auto mine = [&] {
        container[temp].Add(sample(path, temp == 1, containerRepeats, [&] { return containerPass(path, checksum); }));
      };
      auto theirs = [&] { dd[temp].Add(sample(path, temp == 1, ddRepeats, [&] { return ddPass(path); })); };
      if (run % 2 == 0) mine(), theirs();
      else theirs(), mine();
    }
  const char* names[2] = {"warm", "cold"};
  std::printf("%.0f MiB read, %d runs each, seconds per pass (warm samples repeat for a second: Container up to x%d, dd up to x%d)\n", mib,
              2 * bench::kMinRuns - 1, containerRepeats, ddRepeats);
  for (int temp = 0; temp < 2; ++temp) {
    std::printf("  Container, 1 MiB requests, %s: %s\n", names[temp], container[temp].Text().c_str());
    std::printf("  dd bs=1M, %s:                  %s\n", names[temp], dd[temp].Text().c_str());
    if (!container[temp].Failed() && !dd[temp].Failed())
      std::printf("  Container %.0f MiB/s, dd %.0f MiB/s: %.2f of dd (medians)\n", mib / container[temp].Median(),
                  mib / dd[temp].Median(), dd[temp].Median() / container[temp].Median());
  }
  std::printf("(checksum %llx)\n", static_cast<unsigned long long>(checksum));
  // The bytes themselves, untimed: the Container's against dd's.
  bench::Hasher ours, theirs;
  bool read = containerPass(path, checksum, &ours);
  bool ran = bench::StreamCommand({"dd", "if=" + path, "bs=1M"}, [&](const char* data, size_t n) { theirs.Add(data, n); });
  bool same = read && ran && ours.Value() == theirs.Value();
  if (same)
    std::printf("the Container's %llu bytes equal dd's (by hash)\n", static_cast<unsigned long long>(ours.Bytes()));
  else if (!read || !ran)
    std::printf("the bytes are not compared: %s failed\n", read ? "dd" : "the Container's read");
  else
    std::printf("the Container's bytes DIFFER from dd's: %llu bytes read, dd wrote %llu\n",
                static_cast<unsigned long long>(ours.Bytes()), static_cast<unsigned long long>(theirs.Bytes()));
  if (madeHere) std::remove(path.c_str());
  return container[0].Failed() || dd[0].Failed() || !same ? 1 : 0;
}
