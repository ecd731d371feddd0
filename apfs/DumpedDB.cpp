#include "apfs/DumpedDB.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/Resources.h"
#include "framework/Database.h"
#include "framework/Date.h"
#include "framework/PendingFile.h"
#include "framework/RuntimeException.h"

namespace fs = std::filesystem;

// ---- DumpedDB: the catalogue ----------------------------------------------------------

const char* const DumpedDB::kCreditLine =
    "Written by Ordanix by the Ordanix developers, https://ordanix.example.org";

std::mutex DumpedDB::gCurrentLock;
DumpedDB* DumpedDB::gCurrent = nullptr;
std::function<void()> DumpedDB::ProgressHook;

DumpedDB::~DumpedDB() {
  std::lock_guard<std::mutex> guard(gCurrentLock);
  if (gCurrent == this) gCurrent = nullptr;
}

void DumpedDB::reportError(const SQLiteDatabase& db) { reportError(db.ErrorMessage()); }

void DumpedDB::reportError(const std::string& msg) { ErrorMsg = msg.empty() ? "Unspecified" : msg; }

bool DumpedDB::writeLogRow(SQLiteDatabase& db, const std::string& info) {
  db.InsertRecord("log", {{"when", LocalSQLDateTimeNow()}, {"info", info}});
  if (!db.Error()) return true;
  reportError(db);
  return false;
}

bool DumpedDB::claim(bool& claimedHere) {
  // The library's callback carries no context, so only one writer can
  // receive it; a second job is refused before it touches any file.
  std::lock_guard<std::mutex> guard(gCurrentLock);
  claimedHere = false;
  if (gCurrent == this) return true;
  if (gCurrent) {
    reportError("Another catalogue is being written. Try again when it has finished.");
    return false;
  }
  gCurrent = this;
  claimedHere = true;
  return true;
}

void DumpedDB::release() {
  std::lock_guard<std::mutex> guard(gCurrentLock);
  if (gCurrent == this) gCurrent = nullptr;
}

void DumpedDB::writeProgressShared(double progress, int32_t* abort) {
  if (!abort) return;
  DumpedDB* current;
  {
    std::lock_guard<std::mutex> guard(gCurrentLock);
    current = gCurrent;
  }
  // Nobody to ask: stop rather than write on unwatched.
  if (!current) {
    *abort = 1;
    return;
  }
  // The callback runs inside that writer's own WriteDatabase, on its thread,
  // so the writer outlives the call.
  current->writeProgress(progress, *abort);
}

void DumpedDB::writeProgress(double /*progress*/, int32_t& abort) {
  abort = 0;
  if (ProgressHook) ProgressHook();
  CancelWriteProc cancel;
  {
    std::lock_guard<std::mutex> guard(gCurrentLock);
    cancel = mCancelWrite;
  }
  if (cancel && cancel()) {
    mWasAborted = true;
    abort = 1;
  }
}

bool DumpedDB::WriteDatabase(const Corvane::APFSDiskRef& disk, const fs::path& file, CancelWriteProc cancel) {
  ErrorMsg.clear();
  bool claimedHere = false;
  if (!claim(claimedHere)) return false;
  {
    std::lock_guard<std::mutex> guard(gCurrentLock);
    mCancelWrite = std::move(cancel);
  }
  struct ClearCurrent {
    DumpedDB* self;
    bool claimed;
    ~ClearCurrent() {
      std::lock_guard<std::mutex> guard(gCurrentLock);
      if (claimed && gCurrent == self) gCurrent = nullptr;
      self->mCancelWrite = nullptr;
    }
  } clearCurrent{this, claimedHere};

  if (!disk) {
    reportError("No container is open.");
    return false;
  }
  SQLiteDatabase db;
  db.DatabaseFile = file;
  if (!db.CreateDatabaseFile()) {
    reportError("Can't create database file.");
    return false;
  }

  db.SetAutoCommit(true);
  // A new file that the job deletes when it fails: no journal on disk and no
  // syncs while it is written (the library's connection does the same).
  db.SQLExecute("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF");
  if (!db.Error()) db.SQLExecute(DbStructureSql());
  if (db.Error()) {
    reportError(db);
    return false;
  }
  if (!writeLogRow(db, kCreditLine)) return false;

  disk->ClearMessages();
  bool failed = false;
  int64_t diskRowID = 0;
  db.InsertRecord("disk", {{"info", disk->Description()}});
  if (db.Error()) {
    reportError(db);
    failed = true;
  } else {
    diskRowID = db.LastRowID();
  }

  for (const auto& volume : disk->Volumes) {
    if (failed || mWasAborted) break;
    db.SetAutoCommit(true);
    db.InsertRecord("volume", {{"disk_rowid", diskRowID}, {"index", volume->Index()}, {"name", volume->name}});
    if (db.Error()) {
      reportError(db);
      failed = true;
      break;
    }
    auto volumeRowID = static_cast<int32_t>(db.LastRowID());
    // Nothing runs on this connection while the library writes into the file.
    db.SetAutoCommit(false);
    bool ok = volume->DumpCatalog(file.string(), volumeRowID, &DumpedDB::writeProgressShared);
    if (!ok) {
      reportError(disk->LastMessage());
      disk->ClearMessages();
      failed = true;
      break;
    }
    // The library also answers true when it had to leave damaged records
    // out; its message says how many, and the log keeps it.
    if (std::string note = disk->LastMessage(); !note.empty()) {
      disk->ClearMessages();
      if (!writeLogRow(db, "Volume " + volume->name + ": " + note)) {
        failed = true;
        break;
      }
    }
    if (!mWasAborted) failed = !generatePathsTable(db, volumeRowID, true);
    Corvane::YieldToOthers();
  }

  {
    std::lock_guard<std::mutex> guard(gCurrentLock);
    mCancelWrite = nullptr;
  }

  db.SetAutoCommit(true);
  std::string last = mWasAborted ? "Cancelled by user"
                     : failed    ? "Aborted due to error: " + ErrorMsg
                                 : "Finished successfully";
  if (!writeLogRow(db, last)) failed = true;
  db.Close();
  if (!failed && db.Error()) {
    reportError(db);
    failed = true;
  }
  return !failed;
}

bool DumpedDB::generatePathsTable(SQLiteDatabase& db, int32_t volumeRowID, bool foldersOnly) {
  std::string error;
  if (WriteFolderPaths(db, volumeRowID, foldersOnly, error)) return true;
  reportError(error);
  return false;
}

// ---- DumpedDB: the report -------------------------------------------------------------

// Each entry's own folder (n.cnid) and name, so that every hard link of a
// file shows where it is. The attribute row joined is either the resource
// fork or the link target; each fills only its own column.
const char* const DumpedDB::kReportQuery =
    "SELECT v.name AS volname, p.path AS dir, n.name, n.type, i.created, i.modified, i.changed, i.accessed, "
    "i.uid, i.gid, i.mode, COALESCE(i.datalen,'') AS file_size, "
    "COALESCE(CASE WHEN x.name='com.apple.ResourceFork' THEN x.loglen END,'') AS rsrc_size, "
    "COALESCE(CASE WHEN x.type = 6 THEN x.data END,'') AS symlink\r"
    "FROM named AS n\r"
    "JOIN volume AS v ON (n.volume_rowid = v.rowid)\r"
    "JOIN inode AS i ON (n.volume_rowid = i.volume_rowid AND n.inode_cnid = i.cnid)\r"
    "JOIN path AS p ON (n.volume_rowid = p.volume_rowid AND n.cnid = p.cnid)\r"
    "LEFT OUTER JOIN xattr AS x ON (n.volume_rowid = x.volume_rowid AND i.cnid = x.cnid AND "
    "(x.name='com.apple.ResourceFork' OR x.type = 6))";

namespace {

void AppendCsvField(std::string& line, const Variant& value, const std::string& separator) {
  std::string text = value.IsNil() ? std::string() : value.StringValue();
  bool quote = value.TypeCode() == Variant::TypeString || text.find('"') != std::string::npos ||
               (!separator.empty() && text.find(separator) != std::string::npos);
  if (!quote) {
    line += text;
    return;
  }
  line += '"';
  for (char c : text) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

}  // namespace

std::string DumpedDB::CSV(const std::vector<Variant>& values, const std::string& separator) {
  std::string line;
  bool first = true;
  for (const auto& value : values) {
    if (!first) line += separator;
    first = false;
    AppendCsvField(line, value, separator);
  }
  return line;
}

namespace {

// The report's lines go out through a buffer into a new file beside the
// report (PendingFile), which takes the report's name only once the last row
// is written: a stop or a failure never leaves half a report, and no run holds
// the whole report in memory. The new file needs no name of its own that
// could be too long, and an older report's mode and owner carry over.
class ReportOut {
 public:
  explicit ReportOut(const fs::path& csvFile) : mFile(csvFile) {
    if (mFile.Create()) mFd = mFile.Fd();
    mBuffer.reserve(kFlushAt + 4096);
  }
  // Why nothing could be written, "" when all went well so far.
  std::string Problem() const {
    if (!mFile.ErrorText().empty()) return mFile.ErrorText();
    return mWriteError ? std::strerror(mWriteError) : std::string();
  }
  bool Ok() const { return mFd >= 0 && mOk; }
  void Append(const std::string& text) {
    mBuffer += text;
    if (mBuffer.size() >= kFlushAt) flush();
  }
  void Append(char c) { mBuffer += c; }
  // Writes what is left and gives the file the report's name.
  bool Finish() {
    flush();
    if (!Ok()) return false;
    mFd = -1;
    mOk = mFile.Commit(false);
    return mOk;
  }

 private:
  static constexpr size_t kFlushAt = 1 << 20;
  void flush() {
    const char* data = mBuffer.data();
    size_t left = mBuffer.size();
    while (mOk && mFd >= 0 && left > 0) {
      ssize_t n = ::write(mFd, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        mWriteError = n < 0 ? errno : EIO;
        mOk = false;
        break;
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
    mBuffer.clear();
  }
  PendingFile mFile;
  std::string mBuffer;
  int mFd = -1;
  int mWriteError = 0;
  bool mOk = true;
};

}  // namespace

namespace {

// One field of a report line, appended to out straight from the cursor:
// the same text and quoting as CSV gives the row's values as variants.
void AppendField(std::string& out, sqlite3_stmt* st, int column) {
  switch (sqlite3_column_type(st, column)) {
    case SQLITE_NULL:
      return;
    case SQLITE_INTEGER: {
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(st, column)).ptr;
      out.append(digits, end);
      return;
    }
    case SQLITE_FLOAT: {
      // Rare in a catalogue: the variant's own text and quoting.
      AppendCsvField(out, Variant(sqlite3_column_double(st, column)), ";");
      return;
    }
    default: {
      const char* bytes = static_cast<const char*>(sqlite3_column_blob(st, column));
      size_t n = static_cast<size_t>(std::max(0, sqlite3_column_bytes(st, column)));
      out += '"';
      for (size_t i = 0; i < n; ++i) {
        if (bytes[i] == '"') out += '"';
        out += bytes[i];
      }
      out += '"';
      return;
    }
  }
}

// The report's rows, read by several connections at once, each taking the
// next block of entries (a range of rowids of named), and handed to the
// caller in the order of the blocks: the same lines in the same order as the
// single query gives, as the query scans named in rowid order (checked before
// this is used). The workers run at most a few blocks ahead of the caller, so
// memory stays small however big the report.
class ParallelRows {
 public:
  struct Block {
    std::string lines;  // each line with a line feed before it
    uint64_t rows = 0;
    std::string error;  // the database's message when a step failed
  };

  // With a range of rowids (first, last), the query takes each block's first
  // and last rowid as ?1 and ?2; without one, it is read whole as one block.
  ParallelRows(const fs::path& dbFile, std::string query, std::optional<std::pair<int64_t, int64_t>> rowIDs,
               int workers)
      : mDbFile(dbFile), mQuery(std::move(query)) {
    if (!rowIDs) {
      mBlocks = 1;
    } else if (rowIDs->second >= rowIDs->first) {
      mByBlocks = true;
      mFirst = rowIDs->first;
      mLast = rowIDs->second;
      mBlocks = (static_cast<uint64_t>(mLast) - static_cast<uint64_t>(mFirst)) / kBlockRows + 1;
    }
    mWindow = static_cast<uint64_t>(std::max(workers, 1)) * 2;
    try {
      for (int w = 0; w < workers; ++w) mThreads.emplace_back([this] { work(); });
    } catch (...) {
      // Fewer threads do the same work; none at all cannot.
      if (mThreads.empty()) throw;
    }
  }
  ~ParallelRows() {
    {
      std::lock_guard<std::mutex> guard(mLock);
      mStop = true;
    }
    mChanged.notify_all();
    for (auto& t : mThreads) t.join();
  }

  // The next block in order; false when there is none left.
  bool Next(Block& block) {
    std::unique_lock<std::mutex> guard(mLock);
    if (mNext >= mBlocks) return false;
    mChanged.wait(guard, [&] { return mReady.count(mNext) != 0; });
    auto at = mReady.find(mNext);
    block = std::move(at->second);
    mReady.erase(at);
    ++mNext;
    guard.unlock();
    mChanged.notify_all();
    return true;
  }

 private:
  static constexpr uint64_t kBlockRows = 4096;
  // Each connection's page cache: the inode index and table are looked up
  // all over, and a bigger cache saves most of the reads.
  static constexpr int kCacheKiB = 24 * 1024;

  void work() {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    std::string failure;
    if (sqlite3_open_v2(mDbFile.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, ("PRAGMA cache_size=-" + std::to_string(kCacheKiB)).c_str(), nullptr, nullptr, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db, mQuery.c_str(), -1, &st, nullptr) != SQLITE_OK)
      failure = db ? sqlite3_errmsg(db) : "out of memory";
    for (;;) {
      uint64_t b;
      {
        std::unique_lock<std::mutex> guard(mLock);
        mChanged.wait(guard, [&] { return mStop || mClaimed >= mBlocks || mClaimed < mNext + mWindow; });
        if (mStop || mClaimed >= mBlocks) break;
        b = mClaimed++;
      }
      Block block;
      block.error = failure;
      if (failure.empty()) {
        try {
          read(db, st, b, block);
        } catch (const std::bad_alloc&) {
          block = Block();
          block.error = "out of memory";
        }
      }
      {
        std::lock_guard<std::mutex> guard(mLock);
        mReady.emplace(b, std::move(block));
      }
      mChanged.notify_all();
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
  }

  void read(sqlite3* db, sqlite3_stmt* st, uint64_t b, Block& block) const {
    if (mByBlocks) {
      // Within first..last, without overflow at either end of the range.
      uint64_t offset = b * kBlockRows, span = static_cast<uint64_t>(mLast) - static_cast<uint64_t>(mFirst);
      uint64_t lastOffset = span - offset < kBlockRows - 1 ? span : offset + kBlockRows - 1;
      sqlite3_bind_int64(st, 1, static_cast<int64_t>(static_cast<uint64_t>(mFirst) + offset));
      sqlite3_bind_int64(st, 2, static_cast<int64_t>(static_cast<uint64_t>(mFirst) + lastOffset));
    }
    const int columns = sqlite3_column_count(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      block.lines += '\n';
      for (int c = 0; c < columns; ++c) {
        if (c > 0) block.lines += ';';
        AppendField(block.lines, st, c);
      }
      ++block.rows;
    }
    if (rc != SQLITE_DONE) {
      const char* message = sqlite3_errmsg(db);
      block.error = message && *message ? message : "Unspecified";
    }
    sqlite3_reset(st);
  }

  const fs::path mDbFile;
  const std::string mQuery;
  bool mByBlocks = false;
  int64_t mFirst = 0, mLast = 0;
  uint64_t mBlocks = 0;
  uint64_t mWindow = 0;
  std::mutex mLock;
  std::condition_variable mChanged;
  std::map<uint64_t, Block> mReady;
  // Changed and read under mLock. Atomic as well for ThreadSanitizer, which
  // in a process that has started children through QProcess (the benchmark)
  // loses track of this lock and reports these flags.
  std::atomic<uint64_t> mClaimed{0};  // the next block a worker takes
  std::atomic<uint64_t> mNext{0};     // the block the caller takes next
  std::atomic<bool> mStop{false};
  std::vector<std::thread> mThreads;
};

// The plan of a query, one line per step.
std::vector<std::string> QueryPlan(sqlite3* db, const std::string& query) {
  std::vector<std::string> plan;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + query).c_str(), -1, &st, nullptr) != SQLITE_OK) return plan;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const char* detail = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    plan.emplace_back(detail ? detail : "");
  }
  sqlite3_finalize(st);
  return plan;
}

}  // namespace

bool DumpedDB::WriteReport(const fs::path& dbFile, const fs::path& csvFile, CancelWriteProc cancel) {
  SQLiteDatabase db;
  db.DatabaseFile = dbFile;
  if (!db.Connect()) {
    reportError("Can't open database.");
    return false;
  }

  // The query runs once here to show that it can and for its column names;
  // the rows are read by several connections side by side, block by block,
  // when the plan shows that the query delivers them in the order of named.
  const std::string blockQuery = std::string(kReportQuery) + "\rWHERE n.rowid BETWEEN ?1 AND ?2";
  bool stopped = false;
  db.SetThreadYieldInterval(100);
  auto rs = db.SQLSelect(kReportQuery);
  db.SetThreadYieldInterval(0);
  if (cancel && cancel()) stopped = true;
  if (!stopped && !rs) {
    // A query that cannot run is a broken catalogue, never an empty report.
    reportError(db);
    db.Close();
    return false;
  }
  if (stopped) {
    rs.reset();
    db.Close();
    mWasAborted = true;
    return true;
  }
  std::string header;
  {
    std::vector<Variant> names;
    for (int32_t c = 1; c <= rs->ColumnCount(); ++c) names.emplace_back(rs->ColumnName(c));
    header = CSV(names, ";");
  }
  rs.reset();
  std::optional<std::pair<int64_t, int64_t>> rowIDs;
  bool byBlocks = false;
  {
    auto full = QueryPlan(db.Handle(), kReportQuery);
    auto blocks = QueryPlan(db.Handle(), blockQuery);
    byBlocks = !full.empty() && full.size() == blocks.size() && full[0] == "SCAN n" &&
               blocks[0].rfind("SEARCH n USING INTEGER PRIMARY KEY", 0) == 0 &&
               std::equal(full.begin() + 1, full.end(), blocks.begin() + 1);
    auto range = db.SQLSelect("SELECT min(rowid), max(rowid) FROM named");
    if (!range || range->AfterLastRow()) byBlocks = false;
    else if (range->ColumnValue(1).IsNil()) rowIDs = {0, -1};  // no entries: no blocks
    else rowIDs = {range->ColumnValue(1).Int64Value(), range->ColumnValue(2).Int64Value()};
    if (!byBlocks) rowIDs.reset();
  }
  db.Close();

  ReportOut out(csvFile);
  out.Append(header);
  // Without the plan's promise, one connection reads the whole query.
  const int workers = byBlocks ? std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4) : 1;
  ParallelRows rows(dbFile, byBlocks ? blockQuery : std::string(kReportQuery), rowIDs, workers);
  uint64_t count = 0;
  std::string error;
  ParallelRows::Block block;
  while (out.Ok() && rows.Next(block)) {
    if (!block.error.empty()) {
      error = block.error;
      break;
    }
    out.Append(block.lines);
    // Asked after every 1,000th row.
    uint64_t before = count;
    count += block.rows;
    for (uint64_t k = before / 1000 + 1; k <= count / 1000; ++k)
      if (cancel && cancel()) {
        stopped = true;
        break;
      }
    if (stopped) break;
  }
  if (!stopped && !error.empty()) {
    reportError(error);
    return false;
  }
  if (stopped) {
    mWasAborted = true;
    return true;  // the temporary file goes with `out`
  }
  if (!out.Finish()) {
    const std::string problem = out.Problem();
    reportError("Can't write the report file " + csvFile.string() + (problem.empty() ? "." : ": " + problem));
    return false;
  }
  return true;
}

// ---- DumpedDB: the whole job ----------------------------------------------------------

fs::path DumpedDB::ReportFileFor(const fs::path& dbFile) {
  fs::path csv = dbFile;
  csv.replace_extension(CsvFileTypes::ExcelCSV().Extensions);
  return csv;
}

namespace {

// What stands at a path, in a refusal's words; "" for a regular file.
std::string NotARegularFile(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

std::string DumpedDB::OutputRefusal(const fs::path& dbFile, const SourceIdentity& source) {
  fs::path journal = dbFile, wal = dbFile;
  journal += "-journal";
  // SQLite deletes a "-wal" file beside a new database.
  wal += "-wal";
  const fs::path report = ReportFileFor(dbFile);
  enum class Role { Database, Report, Journal };
  const std::pair<fs::path, Role> outputs[] = {
      {dbFile, Role::Database}, {report, Role::Report}, {journal, Role::Journal}, {wal, Role::Journal}};
  for (const auto& [path, role] : outputs) {
    // Nothing there, or a link to nothing: at most the link itself goes.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // Compared with the file the window holds open, not with what its path
    // names now: the image may have been renamed, or read through a loop device.
    std::string sourceName;
    switch (source.PartOf(st)) {
      case SourceIdentity::Part::None: break;
      case SourceIdentity::Part::Source: sourceName = source.blockDevice ? "the disk" : "the disk image"; break;
      case SourceIdentity::Part::FileBehind: sourceName = "the disk image behind the disk"; break;
      case SourceIdentity::Part::SameDisk: sourceName = "the disk"; break;
    }
    if (!sourceName.empty()) {
      switch (role) {
        case Role::Database: return "Can't write the catalogue over " + sourceName + " that is open in this window.";
        case Role::Report:
          return "Can't write the report over " + sourceName + " that is open in this window: the report of this "
                 "database would be " + path.string() + ". Choose another name for the database.";
        case Role::Journal:
          return "Can't write the catalogue there: its journal " + path.string() + " is " + sourceName +
                 " that is open in this window. Choose another name for the database.";
      }
    }
    const std::string kind = NotARegularFile(st.st_mode);
    if (kind.empty()) continue;
    switch (role) {
      case Role::Database:
        return "Can't write the catalogue to " + path.string() + ": it is " + kind + ", not a regular file.";
      case Role::Report:
        return "Can't write the report to " + path.string() + ": it is " + kind +
               ", not a regular file. Choose another name for the database.";
      case Role::Journal:
        return "Can't write the catalogue there: its journal " + path.string() + " is " + kind +
               ", not a regular file. Choose another name for the database.";
    }
  }
  return "";
}

bool DumpedDB::WriteCatalogue(const Corvane::APFSDiskRef& disk, const fs::path& dbFile, CancelWriteProc cancel) {
  ErrorMsg.clear();
  // Held for the whole job, before any file is touched, so a second job can
  // neither delete these files nor have its own deleted by this one.
  bool claimedHere = false;
  if (!claim(claimedHere)) return false;
  struct Release {
    DumpedDB* self;
    bool claimed;
    ~Release() {
      if (claimed) self->release();
    }
  } releaseAtEnd{this, claimedHere};

  const fs::path csvFile = ReportFileFor(dbFile);
  if (csvFile == dbFile) {
    reportError("The database can't have the name its report would get. Choose a name that does not end in \".csv\".");
    return false;
  }
  // Checked again here, right before anything is deleted: the source is
  // only ever read, and a device or a FIFO is no file to replace.
  if (std::string why = OutputRefusal(dbFile, disk ? disk->Identity() : SourceIdentity()); !why.empty()) {
    reportError(why);
    return false;
  }
  // An older report this user may not write is known now, before any work.
  if (std::string why = PendingFile::Refusal(csvFile); !why.empty()) {
    reportError("Can't write the report: " + why);
    return false;
  }
  fs::path journal = dbFile;
  journal += "-journal";
  // The user chose to replace the database; what cannot be deleted stops the
  // job before anything is written.
  auto replace = [](const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return true;
    fs::remove(file, ec);
    return !fs::exists(fs::symlink_status(file, ec));
  };
  if (!replace(dbFile)) {
    reportError("Can't replace existing database file.");
    return false;
  }
  if (!replace(journal)) {
    reportError("Can't replace existing database journal file.");
    return false;
  }

  bool ok = WriteDatabase(disk, dbFile, cancel);
  bool userStop = mWasAborted || (cancel && cancel());
  if (ok && !userStop) {
    // The report takes its name only when whole, so a stop or a failure here
    // leaves an older report of that name as it was.
    ok = WriteReport(dbFile, csvFile, cancel);
    userStop = mWasAborted;
  }
  if (!ok || userStop) {
    std::error_code ec;
    fs::remove(dbFile, ec);
    fs::remove(journal, ec);
  }
  if (userStop) mWasAborted = true;
  return ok;
}
