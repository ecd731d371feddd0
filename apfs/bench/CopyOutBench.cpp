// Copy-out speed beside The Sleuth Kit and cp on the same builder image, in
// the same run: one large file (against icat, and cp of a plain file of the
// same bytes on the same file system) and a folder of many small files
// (against tsk_recover). Minimum, median and maximum of --runs runs, warm and
// cold (the image's pages dropped first), the order of the tools turning
// from run to run; every copy's bytes are compared by a hash. Not a test.
// With --compressed, the same two copies out of the plain image and out of
// zlib and RLE copies of it made by our own writer, each figure with its
// ratio to the plain image's (no other tools then).
//
//   apfs_copy_bench [--work DIR] [--size MiB] [--small N] [--runs R] [--fragment BLOCKS] [--compressed]
// Everything goes into a new folder made inside DIR (default: the temporary
// folder), removed at the end; nothing else in DIR is touched.

#include <fcntl.h>
#include <unistd.h>

#include <QString>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apfs/CopiedItem.h"
#include "apfs/Corvane.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"
#include "testkit/bench/BenchArgs.h"
#include "testkit/bench/BenchClock.h"
#include "testkit/bench/CompressedCopy.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::Samples;
using bench::Seconds;
using bench::TimeTool;

namespace {

// Bytes that do not compress or repeat, made quickly.
void Fill(uint64_t offset, std::span<uint8_t> out) {
  uint64_t x = offset * 0x9E3779B97F4A7C15ull + 1;
  size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  for (; i < out.size(); ++i) out[i] = uint8_t(x >> (i % 8));
}

Corvane::APFSDirEntryRef Child(const Corvane::APFSDirectoryRef& dir, const std::string& name) {
  for (int32_t i = 0; i < dir->Count(); ++i)
    if (dir->Entry(i)->name == name) return dir->Entry(i);
  return nullptr;
}

double CopyOut(const Corvane::APFSDirEntryRef& entry, const fs::path& dest) {
  auto start = Clock::now();
  std::atomic<bool> cancel{false};
  std::atomic<int64_t> done{0};
  std::string err;
  int64_t logical = 0, physical = 0;
  auto tree = CopiedItem::Gather(entry, cancel);
  tree->AddSize(entry->Volume(), logical, physical, cancel);
  tree->Write(dest, done, cancel, err);
  if (!err.empty()) {
    std::fprintf(stderr, "copy failed: %s\n", err.c_str());
    return -1;
  }
  return Seconds(start);
}

// A hash over every regular file below folder: file names and contents, in name order.
uint64_t HashTree(const fs::path& folder, size_t& files) {
  std::map<std::string, uint64_t> each;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) each[e.path().filename().string()] = bench::HashFile(e.path().string());
  files = each.size();
  uint64_t h = 1469598103934665603ull;
  for (const auto& [name, sum] : each) {
    for (char c : name) h = (h ^ uint8_t(c)) * 1099511628211ull;
    h = (h ^ sum) * 1099511628211ull;
  }
  return h;
}

// Runs the measurements of one set of tools for --runs runs, warm then cold,
// the tools taking turns at going first. Between runs the written data is
// flushed (outside the timing), so no run pays for the one before.
struct Tool {
  const char* name;
  std::function<double()> run;  // seconds, or -1
  Samples times[2];
};

void Measure(std::vector<Tool>& tools, int runs, const std::vector<std::string>& sources, bool& coldOk) {
  for (int temp = 0; temp < 2; ++temp)
    for (int r = 0; r < runs; ++r)
      for (size_t k = 0; k < tools.size(); ++k) {
        Tool& t = tools[(k + size_t(r)) % tools.size()];
        ::sync();
        if (temp == 1)
          for (const auto& s : sources) coldOk &= bench::DropFromPageCache(s);
        t.times[temp].Add(t.run());
      }
  ::sync();
}

void Print(const std::vector<Tool>& tools) {
  const char* names[2] = {"warm", "cold"};
  for (int temp = 0; temp < 2; ++temp)
    for (const Tool& t : tools)
      std::printf("  %-14s %-5s %s s\n", t.name, names[temp], t.times[temp].Text().c_str());
  for (int temp = 0; temp < 2; ++temp)
    for (size_t k = 1; k < tools.size(); ++k)
      if (!tools[0].times[temp].Failed() && !tools[k].times[temp].Failed())
        std::printf("  ours/%-14s %-5s %.2f (medians)\n", tools[k].name, names[temp],
                    tools[0].times[temp].Median() / tools[k].times[temp].Median());
}


struct Opened {
  const char* name;
  fs::path path;
};

// Copies the entry at root/name out of the image, opened anew as a user
// opens it, so that the library holds none of its records yet: seconds of
// the copy alone, or -1.
double CopyFresh(const fs::path& image, const std::string& name, const fs::path& dest) {
  std::string err;
  auto disk = Corvane::APFSDisk::Open(image.string(), 0, err);
  if (!disk) {
    std::fprintf(stderr, "cannot open %s: %s\n", image.c_str(), err.c_str());
    return -1;
  }
  auto vol = disk->Volumes.at(0);
  auto top = vol->ReadDir(1);
  auto root = vol->ReadDir(Child(top, "root")->ID);  // its entries hold it only weakly
  auto entry = Child(root, name);
  return entry ? CopyOut(entry, dest) : -1;
}

// The large file and the folder of small files out of the plain image and
// its compressed copies, the images taking turns at going first; every
// copy is compared with the plain image's by a hash.
int CompareCompressed(std::vector<Opened>& images, const fs::path& work, int runs) {
  std::vector<Tool> large, small;
  uint64_t bigHash = 0, manyHash = 0;
  bool same = true;
  size_t files = 0;
  for (size_t k = 0; k < images.size(); ++k) {
    const fs::path image = images[k].path;
    large.push_back({images[k].name, [&, k, image] {
                       fs::path out = work / ("big-" + std::to_string(k));
                       double s = CopyFresh(image, "big.bin", out);
                       uint64_t h = bench::HashFile(out.string());
                       if (k == 0 && bigHash == 0) bigHash = h;
                       same &= h == bigHash;
                       fs::remove(out);
                       return s;
                     }, {}});
    small.push_back({images[k].name, [&, k, image] {
                       fs::path out = work / ("many-" + std::to_string(k));
                       double s = CopyFresh(image, "many", out);
                       size_t n = 0;
                       uint64_t h = HashTree(out, n);
                       if (k == 0 && manyHash == 0) manyHash = h, files = n;
                       same &= h == manyHash && n == files;
                       fs::remove_all(out);
                       return s;
                     }, {}});
  }
  // The plain image's copy first, untimed: the hashes the others must give.
  large[0].run();
  small[0].run();
  bool coldOk = true;
  std::vector<std::string> sources;
  for (const auto& image : images) sources.push_back(image.path.string());
  auto print = [&](const char* what, std::vector<Tool>& tools) {
    Measure(tools, runs, sources, coldOk);
    std::printf("\n%s, %d runs each, seconds\n", what, runs);
    const char* temps[2] = {"warm", "cold"};
    for (int temp = 0; temp < 2; ++temp)
      for (const Tool& t : tools) {
        std::printf("  %-6s %-5s %s s", t.name, temps[temp], t.times[temp].Text().c_str());
        if (&t != &tools[0] && !t.times[temp].Failed() && !tools[0].times[temp].Failed())
          std::printf("   %.2f of plain (medians)", t.times[temp].Median() / tools[0].times[temp].Median());
        std::printf("\n");
      }
  };
  print("large file", large);
  print("small files", small);
  std::printf("  %zu small files; every copy's bytes and names %s the plain image's\n", files,
              same ? "equal" : "DIFFER from");
  if (!coldOk) std::printf("warning: pages could not be dropped: the cold runs are not cold\n");
  return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string parentText = fs::temp_directory_path().string();
  uint64_t bigMiB = 1024, smallCount = 100000, fragment = 0;
  int runs = bench::kMinRuns;
  bool compressed = false;
  bench::Args args("apfs_copy_bench",
                   "usage: apfs_copy_bench [--work DIR] [--size MiB] [--small N] [--runs R] [--fragment BLOCKS]\n"
                   "                       [--compressed]\n"
                   "Copies a large file and a folder of N small files out of a new image beside icat, cp and\n"
                   "tsk_recover; with --compressed, out of the image and out of zlib and RLE copies of it\n"
                   "instead. Everything goes into a new folder made inside DIR (default: the temporary\n"
                   "folder), removed at the end.\n");
  args.Text("--work", parentText)
      .Number("--size", bigMiB, uint64_t(1))
      .Number("--small", smallCount)
      .Number("--runs", runs, bench::kMinRuns)
      .Number("--fragment", fragment)
      .Flag("--compressed", compressed);
  if (int status = args.Parse(argc, argv); status >= 0) return status;
  fs::path parent = parentText;
  std::string tmpl = (parent / "ordanix-copy-bench-XXXXXX").string();
  std::vector<char> dirName(tmpl.begin(), tmpl.end());
  dirName.push_back('\0');
  if (!::mkdtemp(dirName.data())) {
    std::fprintf(stderr, "cannot make a folder in %s\n", parent.c_str());
    return 1;
  }
  fs::path work = dirName.data();
  fs::path image = work / "bench.apfs";

  auto start = Clock::now();
  ApfsBuilder::Container container;
  ApfsBuilder::VolumeOptions options;
  options.Name = "Bench";
  auto& volume = container.AddVolume(options);
  uint64_t bigInode = volume.AddFile(ApfsBuilder::RootFolder, "big.bin", bigMiB << 20, Fill);
  if (fragment) volume.Fragment(bigInode, fragment);
  uint64_t many = volume.AddFolder(ApfsBuilder::RootFolder, "many");
  for (uint64_t i = 0; i < smallCount; ++i)
    volume.AddFile(many, "f" + std::to_string(i) + ".txt", 200 + (i * 37) % 3000,
                   [i](uint64_t offset, std::span<uint8_t> out) { Fill(offset + (i << 32), out); });
  auto written = container.Write(image.string(), {});
  ::sync();
  uint64_t sb = written.Volumes.at(0).SuperblockBlock;
  std::printf("image %s: a %llu MiB file%s and %llu small files, built in %.1f s\n", image.c_str(),
              (unsigned long long)bigMiB, fragment ? (" in pieces of " + std::to_string(fragment) + " blocks").c_str() : "",
              (unsigned long long)smallCount, Seconds(start));

  std::string err;
  if (compressed) {
    std::vector<Opened> images = {
        {"plain", image}, {"zlib", work / "bench.zlib.ordimg"}, {"RLE", work / "bench.rle.ordimg"}};
    for (const auto& [name, path] : images) {
      auto t = Clock::now();
      if (path != image &&
          !bench::MakeCompressedCopy(image, path, std::string(name) == "RLE" ? CompressedImageWriter::Type::RLE
                                                            : CompressedImageWriter::Type::ZLib)) {
        std::fprintf(stderr, "cannot make the %s image\n", name);
        fs::remove_all(work);
        return 1;
      }
      std::printf("%-6s %llu MiB, made in %.1f s\n", name, (unsigned long long)(fs::file_size(path) >> 20),
                  Seconds(t));
    }
    int status = CompareCompressed(images, work, runs);
    fs::remove_all(work);
    return status;
  }
  auto disk = Corvane::APFSDisk::Open(image.string(), 0, err);
  if (!disk) {
    std::fprintf(stderr, "cannot open the image: %s\n", err.c_str());
    return 1;
  }
  auto vol = disk->Volumes.at(0);
  auto top = vol->ReadDir(1);
  auto rootDir = vol->ReadDir(Child(top, "root")->ID);
  auto big = Child(rootDir, "big.bin");
  auto folder = Child(rootDir, "many");

  QStringList pool = {"-P", "apfs", "-B", QString::number(sb)};
  QString img = QString::fromStdString(image.string());
  auto q = [](const fs::path& p) { return QString::fromStdString(p.string()); };

  // The plain file that cp copies: the same bytes, made once by icat.
  fs::path plain = work / "plain.bin";
  if (TimeTool("icat", pool + QStringList{img, QString::number(bigInode)}, q(plain)) < 0) {
    std::fprintf(stderr, "icat failed\n");
    return 1;
  }
  uint64_t expected = bench::HashFile(plain.string());
  bool same = true, coldOk = true;
  auto checked = [&](double seconds, const fs::path& out) {
    if (bench::HashFile(out.string()) != expected) same = false;
    std::error_code ec;
    fs::remove(out, ec);
    return seconds;
  };
  std::vector<Tool> large = {
      {"ours", [&] { return checked(CopyOut(big, work / "ours.bin"), work / "ours.bin"); }, {}},
      {"icat",
       [&] {
         return checked(TimeTool("icat", pool + QStringList{img, QString::number(bigInode)}, q(work / "icat.bin")),
                        work / "icat.bin");
       },
       {}},
      {"cp", [&] { return checked(TimeTool("cp", {q(plain), q(work / "cp.bin")}), work / "cp.bin"); }, {}},
  };
  Measure(large, runs, {image.string(), plain.string()}, coldOk);
  std::printf("\nlarge file (%llu MiB), %d runs each, seconds; cp copies a plain file of the same bytes\n",
              (unsigned long long)bigMiB, runs);
  Print(large);
  std::printf("  every copy's bytes %s\n", same ? "equal the file's" : "DIFFER from the file's");

  size_t oursFiles = 0, tskFiles = 0;
  uint64_t oursHash = 0, tskHash = 0;
  std::vector<Tool> small = {
      {"ours",
       [&] {
         double s = CopyOut(folder, work / "ours-many");
         oursHash = HashTree(work / "ours-many", oursFiles);
         fs::remove_all(work / "ours-many");
         return s;
       },
       {}},
      {"tsk_recover",
       [&] {
         double s = TimeTool("tsk_recover", pool + QStringList{"-a", "-d", QString::number(many), img, q(work / "tsk")});
         tskHash = HashTree(work / "tsk", tskFiles);
         fs::remove_all(work / "tsk");
         return s;
       },
       {}},
  };
  Measure(small, runs, {image.string()}, coldOk);
  std::printf("\n%llu small files, %d runs each, seconds\n", (unsigned long long)smallCount, runs);
  Print(small);
  std::printf("  files: ours %zu, tsk_recover %zu; contents %s\n", oursFiles, tskFiles,
              oursHash == tskHash ? "equal" : "DIFFER");
  if (!coldOk) std::printf("warning: pages could not be dropped: the cold runs are not cold\n");
  disk.reset();
  fs::remove_all(work);
  return same && oursHash == tskHash ? 0 : 1;
}
