// Benchmark of the catalogue on one image: the whole catalogue job
// (DumpedDB.WriteCatalogue: the library's rows, the path table and the CSV
// report) beside listing every entry with `fls -r -p`, and beside a bare
// SQLite bulk insert of the same rows into the same tables followed by
// writing the same report bytes (the least the job could take for the same
// output; aim: at most 1.3 times that), warm and cold, as minimum,
// median and maximum of --runs runs, all taking turns. The job is timed in
// this process, which ran it before, and as the first job of a new process
// (a child run of this program), as fls and the bare insert run in new
// processes too. Also the peak memory of the job (VmHWM). The entries in the
// catalogue are compared with fls's listing; a difference fails the benchmark.
//
//   catalogue_bench --image PATH [--runs R] [--only catalogue] [--entries N] [--folders M] [--compressed]
// With --compressed, the job alone on the image and on zlib and RLE copies
// of it made by our own writer (in the temporary folder), each figure with
// its ratio to the plain image's. An image that exists is only read: what it holds is found through the
// library. When PATH does not exist, an image of N entries in M folders is
// built there first and kept. The databases and the report go into a new
// temporary folder that is removed at the end.
#include <sqlite3.h>

#include <QString>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "apfs/Corvane.h"
#include "apfs/DumpedDB.h"
#include "corvane/internal/Reader.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"
#include "testkit/bench/BenchArgs.h"
#include "testkit/bench/BenchClock.h"
#include "testkit/bench/CompressedCopy.h"
#include "testkit/bench/FlsListing.h"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::Samples;
using bench::Seconds;
using bench::TimeTool;

void Build(const std::string& path, uint64_t entries, uint64_t folders) {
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
  c.Write(path, {});
}

// Peak resident memory of this process so far, in MiB.
double PeakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return -1;
}

// One catalogue job in a new process, into folder: its seconds and the
// process's peak memory in MiB, printed.
int CatalogueOnce(const std::string& image, const fs::path& folder) {
  std::string err;
  auto disk = Corvane::APFSDisk::Open(image, 0, err);
  if (!disk) return 1;
  fs::path db = folder / "first.sqlite";
  DumpedDB writer;
  auto t = Clock::now();
  bool ok = writer.WriteCatalogue(disk, db, [] { return false; });
  double seconds = Seconds(t);
  std::error_code ec;
  fs::remove(db, ec);
  fs::remove(DumpedDB::ReportFileFor(db), ec);
  if (!ok) return 1;
  std::printf("%.6f %.1f\n", seconds, PeakMiB());
  return 0;
}

// The bare insert, in a new process: the least the job could take for its
// output. Every row of every table of the catalogue at rowsDb and the bytes
// of its report are read into memory first; then, timed, a new database in
// folder with the same page size is made, with the job's own settings for
// a new file (journal in memory, no syncs), the same tables get the same
// rows in one transaction through one prepared statement a table, the same
// indexes are built after the rows, and the report's bytes are written to a
// file beside it. Untimed, the new file's tables are checked to hold as many
// rows as the catalogue's. Prints the seconds and what was written.
int BareInsertOnce(const std::string& rowsDb, const fs::path& folder) {
  struct Cell {
    int64_t value;  // the integer, the double's bits, or where the text starts
    uint32_t length;
    uint8_t type;
  };
  struct Table {
    std::string name;
    int columns = 0;
    std::vector<Cell> cells;
    int64_t rows = 0;
  };
  std::vector<std::string> tableSql, indexSql;
  std::vector<Table> tables;
  std::string text;
  int64_t pageSize = 0;
  sqlite3* in = nullptr;
  if (sqlite3_open_v2(rowsDb.c_str(), &in, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  auto each = [&](sqlite3* db, const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
  };
  bool ok = each(in, "PRAGMA page_size", [&](sqlite3_stmt* st) { pageSize = sqlite3_column_int64(st, 0); });
  ok = ok && each(in, "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid", [&](sqlite3_stmt* st) {
    std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    (type == "table" ? tableSql : indexSql).push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
    if (type == "table") tables.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), 0, {}, 0});
  });
  for (auto& t : tables)
    ok = ok && each(in, "SELECT * FROM \"" + t.name + "\"", [&](sqlite3_stmt* st) {
           t.columns = sqlite3_column_count(st);
           ++t.rows;
           for (int c = 0; c < t.columns; ++c) {
             Cell cell{0, 0, uint8_t(sqlite3_column_type(st, c))};
             if (cell.type == SQLITE_INTEGER) {
               cell.value = sqlite3_column_int64(st, c);
             } else if (cell.type == SQLITE_FLOAT) {
               double d = sqlite3_column_double(st, c);
               std::memcpy(&cell.value, &d, 8);
             } else if (cell.type == SQLITE_TEXT || cell.type == SQLITE_BLOB) {
               const void* data = cell.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(st, c))
                                                           : sqlite3_column_blob(st, c);
               cell.length = uint32_t(sqlite3_column_bytes(st, c));
               cell.value = int64_t(text.size());
               text.append(static_cast<const char*>(data), cell.length);
             }
             t.cells.push_back(cell);
           }
         });
  sqlite3_close(in);
  std::string report;
  {
    std::ifstream csv(DumpedDB::ReportFileFor(rowsDb), std::ios::binary);
    std::ostringstream bytes;
    bytes << csv.rdbuf();
    report = bytes.str();
    ok = ok && csv.good() && !report.empty();
  }
  if (!ok) return 1;

  fs::path file = folder / "bare.sqlite", csvFile = DumpedDB::ReportFileFor(file);
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(csvFile, ec);
  auto t = Clock::now();
  sqlite3* out = nullptr;
  if (sqlite3_open_v2(file.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    return 1;
  const std::string settings = "PRAGMA page_size=" + std::to_string(pageSize) +
                               "; PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; BEGIN";
  ok = sqlite3_exec(out, settings.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  for (const auto& sql : tableSql) ok = ok && sqlite3_exec(out, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  for (const auto& table : tables) {
    if (!ok || table.columns == 0) continue;
    std::string sql = "INSERT INTO \"" + table.name + "\" VALUES (?";
    for (int c = 1; c < table.columns; ++c) sql += ",?";
    sql += ")";
    sqlite3_stmt* st = nullptr;
    ok = sqlite3_prepare_v2(out, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
    for (size_t at = 0; ok && at < table.cells.size(); at += size_t(table.columns)) {
      for (int c = 0; c < table.columns; ++c) {
        const Cell& cell = table.cells[at + size_t(c)];
        if (cell.type == SQLITE_INTEGER) {
          sqlite3_bind_int64(st, c + 1, cell.value);
        } else if (cell.type == SQLITE_FLOAT) {
          double d;
          std::memcpy(&d, &cell.value, 8);
          sqlite3_bind_double(st, c + 1, d);
        } else if (cell.type == SQLITE_TEXT) {
          sqlite3_bind_text(st, c + 1, text.data() + cell.value, int(cell.length), SQLITE_STATIC);
        } else if (cell.type == SQLITE_BLOB) {
          sqlite3_bind_blob(st, c + 1, text.data() + cell.value, int(cell.length), SQLITE_STATIC);
        } else {
          sqlite3_bind_null(st, c + 1);
        }
      }
      ok = sqlite3_step(st) == SQLITE_DONE;
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }
  // Built from the rows once they are all in: the quickest way to the same indexes.
  for (const auto& sql : indexSql) ok = ok && sqlite3_exec(out, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_exec(out, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = sqlite3_close(out) == SQLITE_OK && ok;
  {
    std::ofstream csv(csvFile, std::ios::binary | std::ios::trunc);
    csv.write(report.data(), std::streamsize(report.size()));
    csv.close();
    ok = ok && csv.good();
  }
  double seconds = Seconds(t);

  // The same number of rows in every table.
  std::string counts;
  if (ok && sqlite3_open_v2(file.c_str(), &out, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    for (const auto& table : tables) {
      int64_t n = -1;
      ok = ok && each(out, "SELECT count(*) FROM \"" + table.name + "\"", [&](sqlite3_stmt* st) { n = sqlite3_column_int64(st, 0); });
      ok = ok && n == table.rows;
      counts += " " + table.name + " " + std::to_string(n);
    }
  } else {
    ok = false;
  }
  sqlite3_close(out);
  ok = ok && fs::file_size(csvFile, ec) == report.size();
  fs::remove(file, ec);
  fs::remove(csvFile, ec);
  if (!ok) return 1;
  std::printf("%.6f rows:%s; %zu indexes; report %zu bytes\n", seconds, counts.c_str(), indexSql.size(), report.size());
  return 0;
}

// The entries of each volume in the catalogue at db that lie below the
// volume's root folder, as paths, against `fls -r -p` on that volume. Prints
// what differs; false then, and when a listing could not be made.
bool CompareWithFls(const fs::path& db, const std::string& image, const std::map<int, uint64_t>& superblocks) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    std::printf("  the catalogue cannot be opened: not compared\n");
    return false;
  }
  std::map<int, std::vector<std::string>> ours;
  std::map<int, size_t> outside;
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT v.[index], p.path, n.name FROM named AS n JOIN volume AS v ON (n.volume_rowid = v.rowid) "
      "LEFT JOIN path AS p ON (n.volume_rowid = p.volume_rowid AND n.cnid = p.cnid)";
  bool read = sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK;
  int rc = SQLITE_DONE;
  while (read && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    int volume = sqlite3_column_int(st, 0);
    auto text = [&](int c) {
      auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      return t ? std::string(t, size_t(sqlite3_column_bytes(st, c))) : std::string();
    };
    std::string folder = text(1), name = text(2);
    // Rows of folders outside the root (its own row and the private
    // folder's, and what that holds) are not in fls's listing.
    if (folder.empty() || folder[0] != '/') {
      outside[volume]++;
      continue;
    }
    ours[volume].push_back(bench::AsFlsWrites(folder == "/" ? name : folder.substr(1) + "/" + name));
  }
  read = read && rc == SQLITE_DONE;
  sqlite3_finalize(st);
  sqlite3_close(h);
  if (!read) {
    std::printf("  the catalogue's rows cannot be read: not compared\n");
    return false;
  }
  bool same = true;
  for (const auto& [volume, superblock] : superblocks) {
    bool listed = false;
    size_t deleted = 0;
    std::string listing =
        bench::ToolOutput("fls", {"-r", "-p", "-P", "apfs", "-B", QString::number(superblock), "-o", "0",
                                  QString::fromStdString(image)},
                          &listed);
    if (!listed) {
      std::printf("  volume %d: fls failed: not compared\n", volume);
      same = false;
      continue;
    }
    std::vector<std::string> theirs = bench::FlsPaths(listing, &deleted);
    std::string diff = bench::ListDifference(ours[volume], theirs, "the catalogue", "fls -r -p");
    if (!diff.empty()) {
      std::printf("  volume %d: the catalogue's entries DIFFER from fls -r -p's:\n%s", volume, diff.c_str());
      same = false;
    } else {
      std::printf("  volume %d: the catalogue's %zu entries below the root equal fls -r -p's (not compared: %zu rows\n"
                  "    outside the root folder, e.g. the root's own and the private folder's; %zu entries fls marks "
                  "deleted)\n",
                  volume, ours[volume].size(), outside[volume], deleted);
    }
  }
  return same;
}
// The catalogue job on the plain image and on its compressed copies, in
// this process (each image opened anew for each job, as a user opens it)
// and as the first job of a new process, the images taking turns.
int CompareCompressed(const std::string& image, const fs::path& work, int runs) {
  struct Image {
    const char* name;
    fs::path path;
    Samples ours[2], first[2];
  };
  std::vector<Image> images = {{"plain", image, {}, {}},
                               {"zlib", work / "image.zlib.ordimg", {}, {}},
                               {"RLE", work / "image.rle.ordimg", {}, {}}};
  for (auto& i : images) {
    if (i.path == fs::path(image)) continue;
    auto t = Clock::now();
    auto type = std::string(i.name) == "RLE" ? CompressedImageWriter::Type::RLE : CompressedImageWriter::Type::ZLib;
    if (!bench::MakeCompressedCopy(image, i.path, type)) {
      std::fprintf(stderr, "cannot make the %s copy\n", i.name);
      return 1;
    }
    std::printf("%s copy: %.0f MB, made in %.1f s\n", i.name, fs::file_size(i.path) / 1e6, Seconds(t));
  }
  fs::path db = work / "catalogue.sqlite";
  bool failed = false, coldOk = true;
  auto oursRun = [&](Image& i, bool cold) {
    if (cold) coldOk &= bench::DropFromPageCache(i.path.string());
    std::string err;
    auto t = Clock::now();
    auto disk = Corvane::APFSDisk::Open(i.path.string(), 0, err);
    DumpedDB writer;
    bool ok = disk && writer.WriteCatalogue(disk, db, [] { return false; });
    i.ours[cold].Add(ok ? Seconds(t) : -1);
    if (!ok) {
      std::fprintf(stderr, "catalogue of the %s image failed: %s\n", i.name, disk ? writer.ErrorMsg.c_str() : err.c_str());
      failed = true;
    }
    std::error_code ec;
    fs::remove(db, ec);
    fs::remove(DumpedDB::ReportFileFor(db), ec);
  };
  auto firstRun = [&](Image& i, bool cold) {
    if (cold) coldOk &= bench::DropFromPageCache(i.path.string());
    QProcess p;
    p.start(QString::fromStdString(fs::read_symlink("/proc/self/exe").string()),
            {"--image", QString::fromStdString(i.path.string()), "--catalogue-once",
             QString::fromStdString(work.string())});
    double seconds = -1, peak = -1;
    if (!(p.waitForStarted(10000) && p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit &&
          p.exitCode() == 0 && std::sscanf(p.readAllStandardOutput().constData(), "%lf %lf", &seconds, &peak) == 2))
      seconds = -1;
    i.first[cold].Add(seconds);
  };
  for (int temp = 0; temp < 2 && !failed; ++temp)
    for (int r = 0; r < runs && !failed; ++r)
      for (size_t k = 0; k < images.size(); ++k) {
        Image& i = images[(k + size_t(r)) % images.size()];
        oursRun(i, temp == 1);
        firstRun(i, temp == 1);
      }
  const char* names[2] = {"warm", "cold"};
  std::printf("\ncatalogue job, %d runs each, seconds (opened anew for each job; first job: in a new process)\n",
              runs);
  for (int temp = 0; temp < 2; ++temp)
    for (const char* what : {"catalogue", "first job"})
      for (const Image& i : images) {
        const Samples& s = std::string(what) == "catalogue" ? i.ours[temp] : i.first[temp];
        const Samples& plain = std::string(what) == "catalogue" ? images[0].ours[temp] : images[0].first[temp];
        std::printf("  %-10s %-6s %-5s %s s", what, i.name, names[temp], s.Text().c_str());
        if (&i != &images[0] && !s.Failed() && !plain.Failed())
          std::printf("   %.2f of plain (medians)", s.Median() / plain.Median());
        std::printf("\n");
      }
  if (!coldOk) std::printf("warning: the images' pages could not be dropped: the cold runs are not cold\n");
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string image, only, onceInto, bareFrom;
  bool compressed = false;
  uint64_t entries = 1000000, folders = 1000;
  int runs = bench::kMinRuns;
  bench::Args args("catalogue_bench",
                   "usage: catalogue_bench --image PATH [--runs R] [--only catalogue] [--entries N] [--folders M]\n"
                   "                       [--compressed]\n"
                   "Times the catalogue job on the image beside fls -r -p and a bare SQLite insert of the\n"
                   "same rows plus writing the same report (--only catalogue: the job alone). An image\n"
                   "that exists is only read; when PATH does not exist, one of N entries in M folders is\n"
                   "built there and kept. --compressed: the job alone on the image and on zlib and RLE\n"
                   "copies of it made in the temporary folder.\n");
  args.Text("--image", image)
      .Text("--only", only)
      .Number("--entries", entries)
      .Number("--folders", folders, uint64_t(1))
      .Number("--runs", runs, bench::kMinRuns)
      .Flag("--compressed", compressed)
      // Child runs in a new process: one job into a folder, or the bare insert of a catalogue's rows.
      .Text("--catalogue-once", onceInto)
      .Text("--bare-insert", bareFrom);
  if (int status = args.Parse(argc, argv); status >= 0) return status;
  if (!bareFrom.empty()) return onceInto.empty() ? 2 : BareInsertOnce(bareFrom, onceInto);
  if (image.empty()) return args.Fail("--image is required");
  if (!only.empty() && only != "catalogue") return args.Fail("--only takes catalogue");
  if (!onceInto.empty()) return CatalogueOnce(image, onceInto);
  const bool peers = only.empty();

  if (!fs::exists(image)) {
    std::printf("building %s: %llu entries in %llu folders\n", image.c_str(), (unsigned long long)entries,
                (unsigned long long)folders);
    auto t = Clock::now();
    Build(image, entries, folders);
    std::printf("built in %.1f s\n", Seconds(t));
  }

  // What the image holds, from its own superblocks.
  std::map<int, uint64_t> superblocks;
  {
    auto source = corvane::OpenFileSource(image);
    corvane::Notes notes;
    auto container = source ? corvane::Container::Open(std::move(*source), 0, notes)
                            : corvane::Result<std::unique_ptr<corvane::Container>>(source.Err());
    if (!container) {
      std::fprintf(stderr, "%s is not an APFS container: %s\n", image.c_str(), container.Message().c_str());
      return 1;
    }
    std::printf("%s: %d volume(s)\n", image.c_str(), (*container)->VolumeCount());
    for (int v = 0; v < (*container)->VolumeCount(); ++v) {
      auto s = (*container)->GetVolumeSummary(v);
      if (!s) continue;
      superblocks[v] = s->superblockPaddr;
      std::printf("  volume %d '%s': %llu files, %llu folders, %llu symbolic links\n", v, s->name.c_str(),
                  (unsigned long long)s->numFiles, (unsigned long long)s->numDirectories,
                  (unsigned long long)s->numSymlinks);
    }
  }
  std::string err;
  auto disk = Corvane::APFSDisk::Open(image, 0, err);
  if (!disk) {
    std::fprintf(stderr, "cannot open %s: %s\n", image.c_str(), err.c_str());
    return 1;
  }

  // Our own folder for the databases and the report: nothing of the user's is touched.
  std::string tmpl = (fs::temp_directory_path() / "ordanix-catalogue-bench-XXXXXX").string();
  std::vector<char> dirName(tmpl.begin(), tmpl.end());
  dirName.push_back('\0');
  if (!::mkdtemp(dirName.data())) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  fs::path work = dirName.data();
  if (compressed) {
    disk.reset();
    int status = CompareCompressed(image, work, runs);
    std::error_code ec;
    fs::remove_all(work, ec);
    return status;
  }
  fs::path db = work / "catalogue.sqlite";
  fs::path csv = DumpedDB::ReportFileFor(db);
  // One job first, untimed: its rows are what the bare insert writes and
  // what is compared with fls's listing.
  fs::path rows = work / "rows.sqlite";
  {
    DumpedDB writer;
    if (!writer.WriteCatalogue(disk, rows, [] { return false; })) {
      std::fprintf(stderr, "catalogue failed: %s\n", writer.ErrorMsg.c_str());
      std::error_code ec;
      fs::remove_all(work, ec);
      return 1;
    }
  }
  QString img = QString::fromStdString(image), workText = QString::fromStdString(work.string());
  QStringList flsArgs = {"-r", "-p", "-P", "apfs", "-B", QString::number(superblocks.begin()->second), "-o", "0", img};

  Samples ours[2], first[2], fls[2], bare[2];
  double firstPeak = -1;
  bool failed = false, coldOk = true;
  uint64_t csvBytes = 0;
  auto oursRun = [&](bool cold) {
    if (cold) coldOk &= bench::DropFromPageCache(image);
    DumpedDB writer;
    auto t = Clock::now();
    bool ok = writer.WriteCatalogue(disk, db, [] { return false; });
    ours[cold].Add(ok ? Seconds(t) : -1);
    if (!ok) {
      std::fprintf(stderr, "catalogue failed: %s\n", writer.ErrorMsg.c_str());
      failed = true;
    }
    std::error_code ec;
    csvBytes = fs::file_size(csv, ec);
    fs::remove(db, ec);
    fs::remove(csv, ec);
  };
  auto firstRun = [&](bool cold) {
    if (cold) coldOk &= bench::DropFromPageCache(image);
    QProcess p;
    p.start(QString::fromStdString(fs::read_symlink("/proc/self/exe").string()),
            {"--image", img, "--catalogue-once", workText});
    double seconds = -1, peak = -1;
    if (p.waitForStarted(10000) && p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit &&
        p.exitCode() == 0 && std::sscanf(p.readAllStandardOutput().constData(), "%lf %lf", &seconds, &peak) == 2)
      firstPeak = std::max(firstPeak, peak);
    else
      seconds = -1;
    first[cold].Add(seconds);
  };
  auto flsRun = [&](bool cold) {
    if (cold) coldOk &= bench::DropFromPageCache(image);
    fls[cold].Add(TimeTool("fls", flsArgs));
  };
  // The bare insert reads no image: its figure is the same warm and cold.
  std::string bareCovers;
  auto bareRun = [&](bool cold) {
    QProcess p;
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(QString::fromStdString(fs::read_symlink("/proc/self/exe").string()),
            {"--bare-insert", QString::fromStdString(rows.string()), "--catalogue-once", workText});
    double seconds = -1;
    int used = 0;
    if (p.waitForStarted(10000) && p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit &&
        p.exitCode() == 0) {
      QByteArray line = p.readAllStandardOutput().trimmed();
      if (std::sscanf(line.constData(), "%lf %n", &seconds, &used) == 1) bareCovers = line.constData() + used;
      else seconds = -1;
    }
    bare[cold].Add(seconds);
  };
  std::vector<std::function<void(bool)>> turns = {oursRun, firstRun};
  if (peers) turns.push_back(flsRun), turns.push_back(bareRun);
  for (int temp = 0; temp < 2 && !failed; ++temp)
    for (int r = 0; r < runs && !failed; ++r)
      for (size_t k = 0; k < turns.size(); ++k) turns[(k + size_t(r)) % turns.size()](temp == 1);

  std::printf("\ncatalogue job (database and CSV report of %.0f MB), %d runs each, seconds\n", csvBytes / 1e6, runs);
  const char* names[2] = {"warm", "cold"};
  auto ratio = [](const char* what, const char* temp, const Samples& a, const Samples& b, const char* aim = "") {
    if (!a.Failed() && !b.Failed())
      std::printf("  %-22s %-5s %.2f (medians)%s\n", what, temp, a.Median() / b.Median(), aim);
  };
  for (int temp = 0; temp < 2; ++temp) {
    std::printf("  %-22s %-5s %s s\n", "catalogue", names[temp], ours[temp].Text().c_str());
    std::printf("  %-22s %-5s %s s\n", "catalogue, first job", names[temp], first[temp].Text().c_str());
    if (!peers) continue;
    std::printf("  %-22s %-5s %s s\n", "fls -r -p", names[temp], fls[temp].Text().c_str());
    std::printf("  %-22s %-5s %s s\n", "bare insert + report", names[temp], bare[temp].Text().c_str());
    ratio("catalogue/fls", names[temp], ours[temp], fls[temp]);
    ratio("first job/fls", names[temp], first[temp], fls[temp]);
    ratio("catalogue/bare", names[temp], ours[temp], bare[temp], " (aim: at most 1.30)");
    ratio("first job/bare", names[temp], first[temp], bare[temp]);
  }
  std::printf("  (catalogue: in a process that ran the job before; first job: in a new process, as fls\n"
              "   and the bare insert)\n");
  std::printf("what each side covers:\n"
              "  catalogue job: reads the image through the library, writes the database (every table\n"
              "    with its indexes) and the CSV report worked out of it by the report's query\n"
              "  bare SQLite insert: in a new file with the same page size and the job's settings for a\n"
              "    new file (journal in memory, no syncs), the same rows into the same tables in one\n"
              "    transaction, the same indexes built after the rows, then the report's bytes written\n"
              "    from memory; it wrote %s\n",
              bareCovers.empty() ? "(no run succeeded)" : bareCovers.c_str());
  std::printf("  peak memory of the job  %.0f MiB; of the first job in a new process %.0f MiB\n", PeakMiB(), firstPeak);
  if (!coldOk) std::printf("warning: the image's pages could not be dropped: the cold runs are not cold\n");

  bool same = true;
  if (peers && !failed) same = CompareWithFls(rows, image, superblocks);
  std::error_code ec;
  fs::remove_all(work, ec);
  return failed || !same ? 1 : 0;
}
