// Speed of the compressed image format, beside references in the same run:
//   read   a 1 GiB image sequentially, beside single-thread uncompress of the same chunks,
//          warm and cold (the image's pages dropped first);
//   walk   an APFS image of 100,000 entries (apfs-build) compressed, beside the plain image;
//   write  an image with 1, 2, 4 and all processors (taskset), beside one processor and
//          beside pigz -p N on the same processors and the same bytes.
// What each side made is compared with its peer's (the bytes read, the paths
// walked, the written bytes read back); a difference fails the benchmark.
// imagecodec_bench [--work DIR] [--runs N] [--only read|walk|write] [--cache CHUNKS]
// Figures are min / median / max of N runs; the machine may be shared.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "corvane/bench/WalkAll.h"
#include "corvane/corvane.h"
#include "imagecodec/CompressedImageReader.h"
#include "imagecodec/CompressedImageWriter.h"
#include "testkit/bench/BenchArgs.h"
#include "testkit/bench/BenchClock.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::Samples;
using bench::Seconds;

namespace {

// Image bytes of one chunk: runs, text and noise, about 2:1 with zlib.
void fillChunk(std::vector<uint8_t>& b, uint64_t index) {
  std::mt19937 rng(uint32_t(index * 2654435761u));
  for (size_t i = 0; i < b.size();) {
    size_t run = std::min<size_t>(b.size() - i, 64 + rng() % 4000);
    switch (rng() % 3) {
      case 0: std::memset(b.data() + i, int(rng() & 0xff), run); break;
      case 1: for (size_t k = 0; k < run; ++k) b[i + k] = uint8_t('a' + (i + k) % 23); break;
      default: for (size_t k = 0; k < run; k += 4) { uint32_t r = rng(); std::memcpy(b.data() + i + k, &r, std::min<size_t>(4, run - k)); } break;
    }
    i += run;
  }
}

// The bytes the write benchmark compresses, the same for every side.
std::vector<uint8_t> writeInput(uint64_t size) {
  std::vector<uint8_t> raw(size), chunk(1 << 20);
  for (uint64_t i = 0; i * chunk.size() < size; ++i) {
    fillChunk(chunk, i);
    std::memcpy(raw.data() + i * chunk.size(), chunk.data(), std::min<uint64_t>(chunk.size(), size - i * chunk.size()));
  }
  return raw;
}

bool writeImage(const fs::path& out, uint64_t total, bool progress = false) {
  CompressedImageWriter w(out, CompressedImageWriter::Type::ZLib, 4096, total);
  if (!w.Open()) return false;
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t i = 0; i * chunk.size() < total; ++i) {
    fillChunk(chunk, i);
    if (!w.Write(chunk.data(), std::min<uint64_t>(chunk.size(), total - i * chunk.size()))) return false;
    if (progress && i % 256 == 0) std::fprintf(stderr, ".");
  }
  return w.Close();
}

// The image's bytes through the reader, size of them, handed to consume; false on a failed read.
bool readAll(const fs::path& image, uint64_t size, const std::function<void(const uint8_t*, size_t)>& consume,
             size_t cache = 1) {
  CompressedImageReader reader(cache);
  if (!reader.Open(image.string())) return false;
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t at = 0; at < size; at += buf.size()) {
    size_t n = size_t(std::min<uint64_t>(buf.size(), size - at));
    if (!reader.ReadAt(at, n, buf.data())) {
      std::fprintf(stderr, "%s\n", reader.ErrorText().c_str());
      return false;
    }
    if (consume) consume(buf.data(), n);
  }
  return true;
}

// The same chunks with zlib's uncompress, one thread, records read with pread.
bool uncompressAll(const fs::path& image, uint64_t total, const std::function<void(const uint8_t*, size_t)>& consume) {
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> header(256), buf(1 << 20), record;
  uint64_t tableAt = 0, chunk = 0;
  bool ok = ::pread(fd, header.data(), 256, 0) == 256;
  std::memcpy(&tableAt, header.data() + 128, 8);
  std::memcpy(&chunk, header.data() + 104, 8);
  ok = ok && chunk == buf.size();
  uint64_t count = ok ? (total + chunk - 1) / chunk : 0;
  std::vector<uint64_t> table(count);
  ok = ok && ::pread(fd, table.data(), count * 8, off_t(tableAt)) == ssize_t(count * 8);
  for (uint64_t i = 0; ok && i < count; ++i) {
    uint64_t length = 0;
    ok = ::pread(fd, &length, 8, off_t(table[i])) == 8 && length < (64u << 20);
    if (!ok) break;
    record.resize(length);
    ok = ::pread(fd, record.data(), length, off_t(table[i] + 8)) == ssize_t(length);
    uLongf n = uLongf(buf.size());
    ok = ok && uncompress(buf.data(), &n, record.data(), uLong(length)) == Z_OK;
    if (ok && consume) consume(buf.data(), std::min<uint64_t>(n, total - i * chunk));
  }
  ::close(fd);
  return ok;
}

bool benchRead(const fs::path& work, int runs) {
  fs::path image = work / "read-1GiB.oimg";
  const uint64_t total = 1ull << 30;
  if (!fs::exists(image)) {
    std::fprintf(stderr, "making %s", image.c_str());
    if (!writeImage(image, total, true)) {
      std::fprintf(stderr, " failed\n");
      return false;
    }
    std::fprintf(stderr, "\n");
  }
  Samples ours[2], reference[2];
  bool coldOk = true;
  auto timed = [&](Samples& s, bool cold, const std::function<bool()>& pass) {
    if (cold) coldOk &= bench::DropFromPageCache(image.string());
    auto t = Clock::now();
    s.Add(pass() ? Seconds(t) : -1);
  };
  for (int temp = 0; temp < 2; ++temp)
    for (int r = 0; r < runs; ++r) {
      auto mine = [&] { timed(ours[temp], temp == 1, [&] { return readAll(image, total, nullptr); }); };
      auto theirs = [&] { timed(reference[temp], temp == 1, [&] { return uncompressAll(image, total, nullptr); }); };
      if (r % 2 == 0) mine(), theirs();
      else theirs(), mine();
    }
  const char* names[2] = {"warm", "cold"};
  for (int temp = 0; temp < 2; ++temp) {
    std::printf("read 1 GiB sequentially, %s: reader %s s, uncompress %s s", names[temp], ours[temp].Text().c_str(),
                reference[temp].Text().c_str());
    if (!ours[temp].Failed() && !reference[temp].Failed())
      std::printf(", time ratio (reader/uncompress) %.2f (medians)", ours[temp].Median() / reference[temp].Median());
    std::printf("\n");
  }
  if (!coldOk) std::printf("warning: the image's pages could not be dropped: the cold runs are not cold\n");
  // The bytes themselves, untimed.
  bench::Hasher a, b;
  bool read = readAll(image, total, [&](const uint8_t* d, size_t n) { a.Add(d, n); });
  bool unpacked = uncompressAll(image, total, [&](const uint8_t* d, size_t n) { b.Add(d, n); });
  if (read && unpacked && a.Value() == b.Value() && a.Bytes() == total) {
    std::printf("  the reader's bytes equal uncompress's (by hash)\n");
    return !ours[0].Failed() && !reference[0].Failed();
  }
  std::printf("  the reader's bytes DIFFER from uncompress's (%llu and %llu bytes%s)\n", (unsigned long long)a.Bytes(),
              (unsigned long long)b.Bytes(), read && unpacked ? "" : ", a side failed");
  return false;
}

bool benchWalk(const fs::path& work, int runs, const std::string& bin, size_t cache) {
  fs::path plain = work / "walk-100k.img", image = work / "walk-100k.oimg";
  if (!fs::exists(plain) &&
      bench::TimeTool(QString::fromStdString(bin + "/apfs-build"),
                      {"--entries", "100000", "--folders", "400", "many-entries", QString::fromStdString(plain.string())}) < 0) {
    std::fprintf(stderr, "apfs-build failed\n");
    return false;
  }
  if (!fs::exists(image) && bench::TimeTool(QString::fromStdString(bin + "/ordimg-build"),
                                            {QString::fromStdString(plain.string()), QString::fromStdString(image.string()),
                                             "--block", "4096"}) < 0) {
    std::fprintf(stderr, "ordimg-build failed\n");
    return false;
  }
  Samples plainT, imageT;
  uint64_t entries = 0;
  std::vector<std::string> plainPaths, imagePaths;
  auto walk = [&](bool compressed, bool paths) {
    uint32_t bs = 0;
    CompressedImageReader reader(cache);
    CorvaneDisk* d = nullptr;
    if (!compressed) d = openDisk(plain.c_str(), 0, &bs);
    else if (reader.Open(image.string()))
      d = openDiskWithReader(&CompressedImageReader::ReadCallback, &reader, reader.Layout().totalSize, 0, &bs);
    if (!d || readVolumes(d, 0) < 1) {
      if (d) closeDisk(d);
      return false;
    }
    if (paths) (compressed ? imagePaths : plainPaths) = bench::WalkPaths(d);
    else entries = bench::WalkAll(d).entries;
    closeDisk(d);
    return true;
  };
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    plainT.Add(walk(false, false) ? Seconds(t) : -1);
    t = Clock::now();
    imageT.Add(walk(true, false) ? Seconds(t) : -1);
  }
  std::printf("walk %llu entries: plain %s s, compressed %s s", (unsigned long long)entries, plainT.Text().c_str(),
              imageT.Text().c_str());
  if (!plainT.Failed() && !imageT.Failed())
    std::printf(", time ratio (compressed/plain) %.2f (medians)", imageT.Median() / plainT.Median());
  std::printf("\n");
  if (!walk(false, true) || !walk(true, true)) {
    std::printf("  a walk failed: the paths are not compared\n");
    return false;
  }
  std::string diff = bench::ListDifference(imagePaths, plainPaths, "the compressed image", "the plain one");
  if (!diff.empty()) {
    std::printf("  the walks' paths DIFFER:\n%s", diff.c_str());
    return false;
  }
  std::printf("  the compressed image's %zu paths equal the plain one's\n", imagePaths.size());
  return !plainT.Failed() && !imageT.Failed();
}

// Child of the write benchmark: writes size bytes from memory, prints seconds.
int writeOnce(const fs::path& out, uint64_t size) {
  std::vector<uint8_t> raw = writeInput(size);
  auto t = Clock::now();
  CompressedImageWriter w(out, CompressedImageWriter::Type::ZLib, 4096, size);
  if (!w.Open() || !w.Write(raw.data(), size) || !w.Close()) return 1;
  std::printf("%.6f %d\n", Seconds(t), CompressedImageWriter::ProcessorCount());
  return 0;
}

bool benchWrite(const fs::path& work, int runs) {
  const int all = CompressedImageWriter::ProcessorCount();
  std::vector<int> counts{1, 2, 4};
  if (all > 4) counts.push_back(all);
  counts.erase(std::remove_if(counts.begin(), counts.end(), [&](int n) { return n > all; }), counts.end());
  const uint64_t size = 512ull << 20;
  // pigz compresses the same bytes from a file (in the page cache after the
  // first run) into a file, at the writer's level and in chunks of its size.
  fs::path input = work / "write-input.bin", ours = work / "write.oimg", gz = work / "write.gz";
  {
    std::vector<uint8_t> raw = writeInput(size);
    FILE* f = std::fopen(input.c_str(), "wb");
    bool ok = f && std::fwrite(raw.data(), 1, raw.size(), f) == raw.size();
    if (f) ok = std::fclose(f) == 0 && ok;
    if (!ok) {
      std::fprintf(stderr, "cannot write %s\n", input.c_str());
      return false;
    }
  }
  const QString self = QString::fromStdString(fs::read_symlink("/proc/self/exe").string());
  double oneCore = 0, pigzOneCore = 0;
  bool ok = true;
  for (int n : counts) {
    Samples t, pigz;
    QString cpus = QString("0-%1").arg(n - 1);
    for (int r = 0; r < runs; ++r) {
      auto mine = [&] {
        std::error_code ec;
        fs::remove(ours, ec);
        QProcess p;
        p.start("taskset", {"-c", cpus, self, "--write-once", QString::fromStdString(ours.string()), "--write-size",
                            QString::number(size)});
        p.waitForFinished(-1);
        double s = -1;
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0 ||
            std::sscanf(p.readAllStandardOutput().constData(), "%lf", &s) != 1)
          s = -1;
        t.Add(s);
      };
      auto theirs = [&] {
        pigz.Add(bench::TimeTool("taskset", {"-c", cpus, "pigz", "-p", QString::number(n), "-5", "-b", "1024", "-c",
                                             QString::fromStdString(input.string())},
                                 QString::fromStdString(gz.string())));
      };
      if (r % 2 == 0) mine(), theirs();
      else theirs(), mine();
    }
    if (t.Failed() || pigz.Failed()) {
      std::printf("write 512 MiB on %d processor(s): writer %s, pigz -p %d %s\n", n, t.Text().c_str(), n,
                  pigz.Text().c_str());
      ok = false;
      continue;
    }
    if (n == 1) oneCore = t.Median(), pigzOneCore = pigz.Median();
    std::printf("write 512 MiB on %d processor(s): writer %s s, %.0f MiB/s, speed-up %.2f (aim %.2f)\n", n,
                t.Text().c_str(), 512 / t.Median(), oneCore / t.Median(), n == 1 ? 1.0 : 0.7 * n);
    std::printf("                                  pigz -p %d %s s, %.0f MiB/s, speed-up %.2f; "
                "writer/pigz %.2f (medians)\n",
                n, pigz.Text().c_str(), 512 / pigz.Median(), pigzOneCore / pigz.Median(), t.Median() / pigz.Median());
  }
  // What the last runs wrote, read back: the writer's image through the
  // reader, pigz's stream through pigz -d; both must give the input's bytes.
  bench::Hasher back, unzipped;
  bool read = fs::exists(ours) && readAll(ours, size, [&](const uint8_t* d, size_t n) { back.Add(d, n); });
  bool unpacked = fs::exists(gz) && bench::StreamCommand({"pigz", "-d", "-c", gz.string()},
                                                         [&](const char* d, size_t n) { unzipped.Add(d, n); });
  bench::Hasher expected;
  {
    std::vector<uint8_t> raw = writeInput(size);
    expected.Add(raw.data(), raw.size());
  }
  if (!read || back.Value() != expected.Value()) {
    std::printf("  the writer's image, read back, DIFFERS from the bytes written%s\n", read ? "" : " (not readable)");
    ok = false;
  }
  if (!unpacked || unzipped.Value() != expected.Value()) {
    std::printf("  pigz's output, unpacked, DIFFERS from the bytes given%s\n", unpacked ? "" : " (pigz -d failed)");
    ok = false;
  }
  if (ok) std::printf("  the writer's image and pigz's output both give back the bytes written (by hash)\n");
  std::error_code ec;
  fs::remove(ours, ec);
  fs::remove(gz, ec);
  fs::remove(input, ec);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string workText = fs::temp_directory_path().string(), only, writeOnceTo;
  int runs = 5;
  uint64_t cache = 32;  // as the APFS binding keeps
  uint64_t writeOnceSize = 0;
  bench::Args args("imagecodec_bench",
                   "usage: imagecodec_bench [--work DIR] [--runs N] [--only read|walk|write] [--cache CHUNKS]\n"
                   "Reads, walks and writes compressed images beside zlib's uncompress, the plain image and\n"
                   "pigz. Its images are made in DIR (default: the temporary folder) and kept there for later runs.\n");
  args.Text("--work", workText)
      .Number("--runs", runs, 1)
      .Text("--only", only)
      .Number("--cache", cache, uint64_t(1))
      // A child run of the write benchmark: writes SIZE bytes to FILE and prints the seconds.
      .Text("--write-once", writeOnceTo)
      .Number("--write-size", writeOnceSize);
  if (int status = args.Parse(argc, argv); status >= 0) return status;
  if (!writeOnceTo.empty()) return writeOnce(writeOnceTo, writeOnceSize);
  if (!only.empty() && only != "read" && only != "walk" && only != "write")
    return args.Fail("--only takes read, walk or write");
  fs::path work = workText;
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string bin = fs::path(self).parent_path().string();
  std::printf("processors available: %d; runs: %d\n", CompressedImageWriter::ProcessorCount(), runs);
  bool ok = true;
  if (only.empty() || only == "read") ok &= benchRead(work, runs);
  if (only.empty() || only == "walk") ok &= benchWalk(work, runs, bin, size_t(cache));
  if (only.empty() || only == "write") ok &= benchWrite(work, runs);
  return ok ? 0 : 1;
}
