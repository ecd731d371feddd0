// Copy-out speed beside The Sleuth Kit on the same builder image, in the same
// run: one large file (against icat) and a folder of many small files
// (against tsk_recover). Prints seconds and the ratios; not a test.
//
//   apfs_copy_bench [work folder] [large file MiB] [small file count]

#include <QProcess>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "testkit/bench/BenchClock.h"
#include "apfs/CopiedItem.h"
#include "apfs/Corvane.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::Seconds;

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

// Runs a program with an argument vector; stdout to a file when given.
double Run(const QString& program, const QStringList& args, const QString& stdoutFile = {}) {
  QProcess p;
  if (!stdoutFile.isEmpty()) p.setStandardOutputFile(stdoutFile);
  auto start = Clock::now();
  p.start(program, args);
  if (!p.waitForFinished(-1) || p.exitCode() != 0) {
    std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
    return -1;
  }
  return Seconds(start);
}

Corvane::APFSDirEntryRef Child(const Corvane::APFSDirectoryRef& dir, const std::string& name) {
  for (int32_t i = 0; i < dir->Count(); ++i)
    if (dir->Entry(i)->name == name) return dir->Entry(i);
  return nullptr;
}

double CopyOut(const Corvane::APFSDirEntryRef& entry, const fs::path& dest, int64_t& bytes) {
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
  bytes = done;
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ordanix-copy-bench";
  uint64_t bigMiB = argc > 2 ? std::stoull(argv[2]) : 1024;
  uint64_t smallCount = argc > 3 ? std::stoull(argv[3]) : 100000;
  fs::remove_all(work);
  fs::create_directories(work);
  fs::path image = work / "bench.apfs";

  auto start = Clock::now();
  ApfsBuilder::Container container;
  ApfsBuilder::VolumeOptions options;
  options.Name = "Bench";
  auto& volume = container.AddVolume(options);
  uint64_t bigInode = volume.AddFile(ApfsBuilder::RootFolder, "big.bin", bigMiB << 20, Fill);
  uint64_t many = volume.AddFolder(ApfsBuilder::RootFolder, "many");
  for (uint64_t i = 0; i < smallCount; ++i)
    volume.AddFile(many, "f" + std::to_string(i) + ".txt", 200 + (i * 37) % 3000,
                   [i](uint64_t offset, std::span<uint8_t> out) { Fill(offset + (i << 32), out); });
  auto written = container.Write(image.string(), {});
  uint64_t sb = written.Volumes.at(0).SuperblockBlock;
  std::printf("image: %s, %llu MiB file, %llu small files, built in %.1f s\n", image.c_str(),
              (unsigned long long)bigMiB, (unsigned long long)smallCount, Seconds(start));

  // Warm the page cache for both sides alike.
  Run("cat", {QString::fromStdString(image.string())}, "/dev/null");

  std::string err;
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

  int64_t bytes = 0;
  double oursBig = CopyOut(big, work / "ours-big.bin", bytes);
  double icat = Run("icat", pool + QStringList{img, QString::number(bigInode)},
                    QString::fromStdString((work / "icat-big.bin").string()));
  std::printf("large file  (%lld bytes): ours %.2f s, icat %.2f s, ours/icat %.2f\n", (long long)bytes, oursBig,
              icat, oursBig / icat);
  bool same = fs::file_size(work / "ours-big.bin") == fs::file_size(work / "icat-big.bin");
  fs::remove(work / "ours-big.bin");
  fs::remove(work / "icat-big.bin");

  double oursMany = CopyOut(folder, work / "ours-many", bytes);
  double recover = Run("tsk_recover", pool + QStringList{"-a", "-d", QString::number(many), img,
                                                         QString::fromStdString((work / "tsk-many").string())});
  size_t ourFiles = 0, tskFiles = 0;
  for (const auto& e : fs::recursive_directory_iterator(work / "ours-many")) ourFiles += e.is_regular_file();
  for (const auto& e : fs::recursive_directory_iterator(work / "tsk-many")) tskFiles += e.is_regular_file();
  std::printf("small files (%zu ours, %zu tsk_recover): ours %.2f s, tsk_recover %.2f s, ours/tsk_recover %.2f\n",
              ourFiles, tskFiles, oursMany, recover, oursMany / recover);
  if (!same) std::printf("warning: the large file's copies differ in size\n");
  fs::remove_all(work);
  return 0;
}
