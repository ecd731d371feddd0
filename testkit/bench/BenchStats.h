#pragma once
// What every benchmark program reports the same way: minimum, median and
// maximum of its samples, samples long enough that noise cannot decide a
// ratio, cold runs with the image's pages dropped from the page cache, and a
// hash to compare copied bytes. No Qt here: the device benchmark has none.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// At least three samples of one measurement.
struct Samples {
  std::vector<double> values;

  void Add(double v) { values.push_back(v); }
  bool Failed() const {
    return values.empty() || std::any_of(values.begin(), values.end(), [](double v) { return v < 0; });
  }
  double Min() const { return values.empty() ? -1 : *std::min_element(values.begin(), values.end()); }
  double Max() const { return values.empty() ? -1 : *std::max_element(values.begin(), values.end()); }
  double Median() const {
    if (values.empty()) return -1;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  // "min 1.23  median 1.25  max 1.31"; "failed" when a run did not succeed.
  std::string Text(const char* format = "%.3f") const {
    if (Failed()) return "failed";
    auto one = [&](double v) {
      char buf[64];
      std::snprintf(buf, sizeof buf, format, v);
      return std::string(buf);
    };
    return "min " + one(Min()) + "  median " + one(Median()) + "  max " + one(Max());
  }
};

// The least number of runs every benchmark makes of each measurement.
constexpr int kMinRuns = 3;

// Drops the file's clean pages from the page cache, so the next read comes
// from the disk. Written pages are flushed first: dirty ones cannot be
// dropped. Needs no privileges; false when the file cannot be opened.
inline bool DropFromPageCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::fdatasync(fd);
  bool ok = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return ok;
}

// A fast 64-bit hash of a file's bytes (not cryptographic: it tells copies
// apart, nothing more). 0 when the file cannot be read.
inline uint64_t HashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<uint64_t> buf(1 << 17);
  uint64_t lanes[4] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull, 0x082efa98ec4e6c89ull};
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size() * 8);
    if (n < 0) {
      ::close(fd);
      return 0;
    }
    if (n == 0) break;
    size_t bytes = static_cast<size_t>(n);
    if (bytes % 8) std::memset(reinterpret_cast<char*>(buf.data()) + bytes, 0, 8 - bytes % 8);
    size_t words = (bytes + 7) / 8;
    for (size_t i = 0; i < words; ++i) {
      uint64_t& h = lanes[i % 4];
      h = (h ^ buf[i]) * 0x9e3779b97f4a7c15ull;
      h ^= h >> 29;
    }
    total += bytes;
  }
  ::close(fd);
  uint64_t h = total;
  for (uint64_t l : lanes) h = (h ^ l) * 0xff51afd7ed558ccdull, h ^= h >> 33;
  return h == 0 ? 1 : h;
}

// The same kind of hash over bytes that come in pieces (a tool's output, a
// file read in parts): the value depends on the bytes alone, not on how they
// were cut.
class Hasher {
 public:
  void Add(const void* data, size_t n) {
    auto* b = static_cast<const uint8_t*>(data);
    mTotal += n;
    while (n > 0 && mPendingBytes > 0) {
      mPending[mPendingBytes++] = *b++, --n;
      if (mPendingBytes == 8) mix(word(mPending)), mPendingBytes = 0;
    }
    for (; n >= 8; b += 8, n -= 8) mix(word(b));
    while (n > 0) mPending[mPendingBytes++] = *b++, --n;
  }
  uint64_t Value() const {
    uint64_t h = mHash;
    if (mPendingBytes > 0) {
      uint8_t last[8] = {};
      std::memcpy(last, mPending, mPendingBytes);
      h = (h ^ word(last)) * 0x9e3779b97f4a7c15ull, h ^= h >> 29;
    }
    h = (h ^ mTotal) * 0xff51afd7ed558ccdull;
    return h ^ (h >> 33);
  }
  uint64_t Bytes() const { return mTotal; }

 private:
  static uint64_t word(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  void mix(uint64_t w) {
    mHash = (mHash ^ w) * 0x9e3779b97f4a7c15ull;
    mHash ^= mHash >> 29;
  }
  uint64_t mHash = 0x243f6a8885a308d3ull, mTotal = 0;
  uint8_t mPending[8] = {};
  size_t mPendingBytes = 0;
};

// The entries of two listings that are not in the other, a few of each, for
// the line that says where a benchmark's output and its peer's differ. Both
// are sorted here; empty when they hold the same entries.
inline std::string ListDifference(std::vector<std::string> ours, std::vector<std::string> theirs,
                                  const char* oursName, const char* theirsName, size_t shown = 5) {
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::vector<std::string> onlyOurs, onlyTheirs;
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(onlyOurs));
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(onlyTheirs));
  if (onlyOurs.empty() && onlyTheirs.empty()) return {};
  std::string text;
  auto list = [&](const std::vector<std::string>& only, const char* in, const char* notIn) {
    if (only.empty()) return;
    text += "  " + std::to_string(only.size()) + " only in " + in + " (not in " + notIn + "):";
    for (size_t i = 0; i < only.size() && i < shown; ++i) text += "\n    " + only[i];
    if (only.size() > shown) text += "\n    ...";
    text += "\n";
  };
  list(onlyOurs, oursName, theirsName);
  list(onlyTheirs, theirsName, oursName);
  return text;
}

// Runs a program (found on PATH) with an argument vector and hands its
// standard output to consume piece by piece, so that a gigabyte of output is
// compared without being kept; its standard error is thrown away. False when
// it could not start or did not succeed.
inline bool StreamCommand(const std::vector<std::string>& args,
                          const std::function<void(const char*, size_t)>& consume) {
  int out[2];
  if (args.empty() || ::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return false;
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    consume(buf.data(), size_t(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench
