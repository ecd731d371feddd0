// Benchmark of the catalogue against The Sleuth Kit on one builder image:
// writing the catalogue database (DumpedDB.WriteDatabase: the library's rows
// and the path table) against listing every entry with `fls -r -p`, and the
// CSV report on its own.
//
//   catalogue_bench [--image PATH] [--entries N] [--folders M] [--runs R]
// Without an existing --image the image is built first (and kept at PATH).
#include <QProcess>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/bench/BenchClock.h"
#include "apfs/Corvane.h"
#include "apfs/DumpedDB.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::Seconds;
using bench::TimeTool;

// Builds the image and answers the volume superblock's block (for fls -B).
uint64_t Build(const std::string& path, uint64_t entries, uint64_t folders) {
  ApfsBuilder::Container c;
  ApfsBuilder::VolumeOptions vo;
  vo.Name = "bench";
  ApfsBuilder::Volume& v = c.AddVolume(vo);
  std::vector<uint64_t> ids;
  for (uint64_t f = 0; f < folders; ++f)
    ids.push_back(v.AddFolder(ApfsBuilder::RootFolder, "folder-" + std::to_string(f)));
  for (uint64_t i = 0; i < entries; ++i) {
    std::string name = "entry-" + std::to_string(i) + ".txt";
    v.AddFile(ids[i % folders], name, i % 100 == 0 ? name + "\n" : "");
  }
  auto result = c.Write(path, {});
  return result.Volumes.at(0).SuperblockBlock;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string image = (fs::temp_directory_path() / "ordanix-catalogue-bench.img").string();
  uint64_t entries = 1000000, folders = 1000;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (!std::strcmp(argv[i], "--image")) image = value();
    else if (!std::strcmp(argv[i], "--entries")) entries = std::stoull(value());
    else if (!std::strcmp(argv[i], "--folders")) folders = std::stoull(value());
    else if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::stoi(value()));
    else {
      std::fprintf(stderr, "usage: catalogue_bench [--image PATH] [--entries N] [--folders M] [--runs R]\n");
      return 2;
    }
  }

  // The superblock's block is kept beside the image, so a kept image is reused.
  std::string sbFile = image + ".superblock";
  uint64_t superblock = 0;
  if (fs::exists(image) && fs::exists(sbFile)) {
    std::ifstream(sbFile) >> superblock;
  } else {
    std::printf("building %s: %llu entries in %llu folders\n", image.c_str(), (unsigned long long)entries,
                (unsigned long long)folders);
    auto t = Clock::now();
    superblock = Build(image, entries, folders);
    std::ofstream(sbFile) << superblock;
    std::printf("built in %.1f s\n", Seconds(t));
  }

  std::string err;
  auto disk = Corvane::APFSDisk::Open(image, 0, err);
  if (!disk) {
    std::fprintf(stderr, "cannot open %s: %s\n", image.c_str(), err.c_str());
    return 1;
  }
  fs::path db = fs::path(image).replace_extension(".sqlite");
  fs::path csv = fs::path(image).replace_extension(".csv");

  std::vector<double> fls, catalogue, report;
  for (int r = 0; r < runs; ++r) {
    fls.push_back(TimeTool("fls", {"-r", "-p", "-P", "apfs", "-B", QString::number(superblock), "-o", "0",
                                   QString::fromStdString(image)}));
    fs::remove(db);
    DumpedDB writer;
    auto t = Clock::now();
    bool ok = writer.WriteDatabase(disk, db, [] { return false; });
    catalogue.push_back(Seconds(t));
    if (!ok) {
      std::fprintf(stderr, "catalogue failed: %s\n", writer.ErrorMsg.c_str());
      return 1;
    }
    t = Clock::now();
    ok = writer.WriteReport(db, csv, [] { return false; });
    report.push_back(Seconds(t));
    if (!ok) {
      std::fprintf(stderr, "report failed: %s\n", writer.ErrorMsg.c_str());
      return 1;
    }
    std::printf("run %d: fls -r %.2f s, catalogue %.2f s, report %.2f s\n", r + 1, fls.back(), catalogue.back(),
                report.back());
  }
  double f = Median(fls), c = Median(catalogue), rep = Median(report);
  std::printf("median of %d runs, %llu entries:\n", runs, (unsigned long long)entries);
  std::printf("  fls -r -p          %.2f s\n", f);
  std::printf("  catalogue (sqlite) %.2f s   ratio %.2f (aim: at most 1.5)\n", c, f > 0 ? c / f : 0.0);
  std::printf("  CSV report         %.2f s   (%s, %.0f MB)\n", rep, csv.c_str(), fs::file_size(csv) / 1e6);
  fs::remove(db);
  fs::remove(csv);
  return 0;
}
