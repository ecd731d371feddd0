#include "apfs/DumpedDB.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/Resources.h"
#include "framework/Database.h"
#include "framework/Date.h"
#include "framework/NameCheck.h"
#include "framework/PendingFile.h"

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
    std::string note;
    bool ok = volume->DumpCatalog(file.string(), volumeRowID, &DumpedDB::writeProgressShared, note);
    if (!ok) {
      reportError(note);
      failed = true;
      break;
    }
    // The library also answers true when it had to leave damaged records
    // out; its message says how many, and the log keeps it.
    if (!note.empty()) {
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

// Why nothing may be written into the folder of dbFile, where the database,
// its journal and its report go: a file system stored in the source, which
// is only ever read. "" when it is not, or cannot be reached.
std::string FolderRefusal(const fs::path& dbFile, const SourceIdentity& source) {
  const fs::path folder = dbFile.parent_path().empty() ? fs::path(".") : dbFile.parent_path();
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return "";
  std::string stored;
  switch (source.PartStoring(st.st_dev)) {
    case SourceIdentity::Part::None: return "";
    case SourceIdentity::Part::Source:
      stored = source.blockDevice ? "on the disk" : "in the disk image";
      break;
    case SourceIdentity::Part::FileBehind: stored = "in the disk image behind the disk"; break;
    case SourceIdentity::Part::SameDisk: stored = "on the disk"; break;
  }
  return "Can't write the catalogue there: the folder " + folder.string() + " is on a file system stored " + stored +
         " that is open in this window. Choose a folder on another disk.";
}

}  // namespace

std::string DumpedDB::OutputRefusal(const fs::path& dbFile, const SourceIdentity& source) {
  if (std::string why = FolderRefusal(dbFile, source); !why.empty()) return why;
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

namespace {

struct Output {
  fs::path path;
  const char* kind;  // in "Can't replace existing <kind>"
  bool report;
};

// Everything a job at dbFile replaces, in the order a question names them.
std::vector<Output> OutputsOf(const fs::path& dbFile) {
  fs::path journal = dbFile, wal = dbFile;
  journal += "-journal";
  wal += "-wal";
  return {{dbFile, "database file", false},
          {journal, "database journal file", false},
          {wal, "database journal file", false},
          {DumpedDB::ReportFileFor(dbFile), "report file", true}};
}

bool Exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<fs::path> DumpedDB::ExistingOutputs(const fs::path& dbFile) {
  std::vector<fs::path> existing;
  for (const Output& output : OutputsOf(dbFile))
    if (Exists(output.path) && std::find(existing.begin(), existing.end(), output.path) == existing.end())
      existing.push_back(output.path);
  return existing;
}

std::string DumpedDB::ReplaceRefusal(const fs::path& dbFile) {
  for (const Output& output : OutputsOf(dbFile)) {
    // Only what stands there is asked about (a journal's name may be too
    // long for the folder, and then nothing can stand at it).
    if (!Exists(output.path)) continue;
    if (std::string why = NameRemovalRefusal(output.path); !why.empty())
      return "Can't replace existing " + std::string(output.kind) + ": " + why + ".";
    // The report goes in by a rename only over a file the user may write.
    if (output.report)
      if (std::string why = PendingFile::Refusal(output.path); !why.empty()) return "Can't write the report: " + why;
  }
  return "";
}

bool DumpedDB::WriteCatalogue(const Corvane::APFSDiskRef& disk, const fs::path& dbFile, CancelWriteProc cancel,
                              const Agreement& agreedToReplace) {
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
  // Only what the user agreed to is replaced; a file that appeared after the
  // question was never asked about.
  for (const fs::path& existing : ExistingOutputs(dbFile)) {
    if (agreedToReplace) {
      if (std::find(agreedToReplace->begin(), agreedToReplace->end(), existing) == agreedToReplace->end()) {
        reportError("Can't replace " + existing.string() +
                    ": it was not among the files you agreed to replace. Nothing was changed.");
        return false;
      }
    } else if (existing == csvFile) {
      reportError("Can't replace the existing report " + existing.string() +
                  ": nobody was asked whether it may be replaced. Nothing was changed.");
      return false;
    }
  }
  // Whatever would stop the job part-way is known before anything is
  // deleted: an older database is never given up for a job that can't end.
  if (std::string why = ReplaceRefusal(dbFile); !why.empty()) {
    reportError(why);
    return false;
  }
  fs::path journal = dbFile, wal = dbFile;
  journal += "-journal";
  wal += "-wal";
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
  // A journal left beside the new database would be taken for its own.
  if (!replace(journal) || !replace(wal)) {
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
