// Deflates 256 MiB of mixed data in 1 MiB jobs through the Zindrel queue with
// 1, 2, 4 and all cores, beside one thread calling zlib directly and beside
// pigz -p N on the same bytes and chunk size, in the same run. Every job's
// output and pigz's are unpacked again and compared with the input; a
// difference fails the benchmark.
// Usage: zindrel_bench [--rounds N] [--mib M] [--work DIR]
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/bench/BenchArgs.h"
#include "testkit/bench/BenchClock.h"
#include "zindrel/tests/JobSupport.h"

using zindrel::test::Bytes;
using zindrel::test::Job;

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr int kLevel = 5;

struct Figures {
  std::string name;
  int cores = 0;  // 0 for the direct zlib calls
  bool pigz = false;
  std::vector<double> mbPerSecond;
  std::vector<double> cpuSeconds;  // of the process or pigz: shows the work apart from the machine's load
};

// This process's CPU time and that of its children that ended (pigz).
double processCpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

using Jobs = std::vector<std::unique_ptr<Job>>;

// The chunks as job records, with an output buffer each, touched once so that
// neither way of compressing pays the first writes to fresh pages.
Jobs makeJobs(const Bytes &data) {
  Jobs jobs;
  for (size_t at = 0; at < data.size(); at += kChunk) {
    Bytes chunk(data.begin() + long(at), data.begin() + long(std::min(at + kChunk, data.size())));
    const int32_t room = zindrel::test::deflateRoom(chunk.size());
    jobs.push_back(zindrel::test::makeJob(std::move(chunk), room, 15, true, int32_t(jobs.size()), kLevel));
  }
  return jobs;
}

// One thread, one stream kept across chunks, the same work per chunk as a worker does.
double deflateDirectly(Jobs &jobs) {
  z_stream s{};
  if (deflateInit2(&s, kLevel, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  auto t = bench::Clock::now();
  for (auto &j : jobs) {
    deflateReset(&s);
    s.next_in = j->input.data();
    s.avail_in = uInt(j->input.size());
    s.next_out = j->output.data();
    s.avail_out = uInt(j->capacity);
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) std::abort();
  }
  double seconds = bench::Seconds(t);
  deflateEnd(&s);
  return seconds;
}

double deflateThroughQueue(Jobs &jobs, int workers) {
  if (helper_createThreads(workers) != 1) std::abort();
  for (auto &j : jobs) zindrel_prepareForEnqueue(&j->record);
  auto t = bench::Clock::now();
  for (auto &j : jobs) helper_enqueue(&j->record);
  for (auto &j : jobs) {
    while (j->status() < ZINDREL_STATUS_DONE) usleep(1000);
    if (j->status() != ZINDREL_STATUS_DONE) std::abort();
  }
  double seconds = bench::Seconds(t);
  helper_disposeThreads();
  return seconds;
}

// Every job's output unpacked and compared with its input; the first few
// that differ named.
bool jobsGiveBack(const Jobs &jobs, const std::string &who) {
  int wrong = 0;
  for (const auto &j : jobs) {
    bool ended = false;
    if (j->guardIntact() && zindrel::test::inflateAll(j->result(), 15, &ended) == j->input && ended) continue;
    if (wrong++ < 5) std::printf("  %s: job %d (input bytes from %zu) DIFFERS from its input once unpacked\n", who.c_str(), j->record.id, size_t(j->record.id) * kChunk);
  }
  return wrong == 0;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 5;
  size_t mib = 256;
  std::string workText = std::filesystem::temp_directory_path().string();
  bench::Args args("zindrel_bench",
                   "usage: zindrel_bench [--rounds N] [--mib M] [--work DIR]\n"
                   "Deflates M MiB (default 256) of mixed data through the Zindrel queue with 1, 2, 4 and all\n"
                   "cores, beside one thread calling zlib and pigz -p N. pigz's input and output go into a new\n"
                   "folder in DIR (default: the temporary folder), removed at the end.\n");
  args.Number("--rounds", rounds, 1).Number("--mib", mib, size_t(1), size_t(16384)).Text("--work", workText);
  if (int status = args.Parse(argc, argv); status >= 0) return status;
  const int cores = int(sysconf(_SC_NPROCESSORS_ONLN));
  const Bytes data = zindrel::test::mixedData(mib << 20, 42);
  Jobs jobs = makeJobs(data);

  // pigz reads the same bytes from a file (in the page cache after the first
  // round) and writes into one, at the same level and chunk size.
  std::string tmpl = workText + "/ordanix-zindrel-bench-XXXXXX";
  std::vector<char> dirName(tmpl.begin(), tmpl.end());
  dirName.push_back('\0');
  if (!::mkdtemp(dirName.data())) {
    std::fprintf(stderr, "cannot make a folder in %s\n", workText.c_str());
    return 1;
  }
  const std::filesystem::path work = dirName.data(), input = work / "input.bin", gz = work / "input.gz";
  {
    FILE *f = std::fopen(input.c_str(), "wb");
    bool written = f && std::fwrite(data.data(), 1, data.size(), f) == data.size();
    if (f) written = std::fclose(f) == 0 && written;
    if (!written) {
      std::fprintf(stderr, "cannot write %s\n", input.c_str());
      std::filesystem::remove_all(work);
      return 1;
    }
  }

  std::vector<Figures> figures{{"zlib, one thread, direct", 0, false, {}, {}}};
  for (int n : {1, 2, 4, cores})
    if (n <= cores && std::none_of(figures.begin(), figures.end(), [n](auto &f) { return f.cores == n; })) {
      figures.push_back({"queue, " + std::to_string(n) + " worker(s)", n, false, {}, {}});
      figures.push_back({"pigz -p " + std::to_string(n), n, true, {}, {}});
    }

  const double megabytes = double(data.size()) / 1e6;
  bool same = true;
  for (int r = 0; r < rounds; r++) {
    for (auto &f : figures) {
      const double cpu = processCpuSeconds();
      double seconds;
      if (f.pigz)
        seconds = bench::TimeTool("pigz", {"-p", QString::number(f.cores), "-5", "-b", "1024", "-c",
                                           QString::fromStdString(input.string())},
                                  QString::fromStdString(gz.string()));
      else
        seconds = f.cores == 0 ? deflateDirectly(jobs) : deflateThroughQueue(jobs, f.cores);
      f.mbPerSecond.push_back(seconds > 0 ? megabytes / seconds : -1);
      f.cpuSeconds.push_back(processCpuSeconds() - cpu);
      if (r == rounds - 1 && f.cores > 0 && !f.pigz) same &= jobsGiveBack(jobs, f.name);
    }
  }
  // pigz's last output, unpacked.
  bench::Hasher given, unpacked;
  given.Add(data.data(), data.size());
  bool unzipped = bench::StreamCommand({"pigz", "-d", "-c", gz.string()},
                                       [&](const char *d, size_t n) { unpacked.Add(d, n); });
  if (!unzipped || unpacked.Value() != given.Value()) {
    std::printf("  pigz's output, unpacked, DIFFERS from the input%s\n", unzipped ? "" : " (pigz -d failed)");
    same = false;
  }
  std::filesystem::remove_all(work);

  std::printf("%zu MiB mixed data, %zu KiB jobs, level %d, %d rounds, %d cores (MB/s: min / median / max; median CPU time)\n",
              mib, kChunk >> 10, kLevel, rounds, cores);
  double single = 0, pigzOne = 0;
  bool failed = false;
  for (auto &f : figures) {
    std::sort(f.mbPerSecond.begin(), f.mbPerSecond.end());
    std::sort(f.cpuSeconds.begin(), f.cpuSeconds.end());
    if (f.mbPerSecond.front() < 0) {
      std::printf("  %-26s failed\n", f.name.c_str());
      failed = true;
      continue;
    }
    const double median = f.mbPerSecond[f.mbPerSecond.size() / 2];
    if (f.cores == 0) single = median;
    if (f.pigz && f.cores == 1) pigzOne = median;
    std::printf("  %-26s %8.1f %8.1f %8.1f   CPU %5.2f s", f.name.c_str(), f.mbPerSecond.front(), median,
                f.mbPerSecond.back(), f.cpuSeconds[f.cpuSeconds.size() / 2]);
    if (f.cores > 0 && !f.pigz) {
      std::printf("   x%.2f of direct (aim x%.2f)", median / single, 0.7 * f.cores);
      for (auto &p : figures)
        if (p.pigz && p.cores == f.cores && p.mbPerSecond.size() == f.mbPerSecond.size()) {
          std::vector<double> v = p.mbPerSecond;
          std::sort(v.begin(), v.end());
          if (v.front() > 0) std::printf(", x%.2f of pigz -p %d", median / v[v.size() / 2], f.cores);
        }
    }
    if (f.pigz && pigzOne > 0) std::printf("   x%.2f of pigz -p 1", median / pigzOne);
    std::printf("\n");
  }
  if (same) std::printf("  every job's output and pigz's unpack to the input\n");
  return same && !failed ? 0 : 1;
}
