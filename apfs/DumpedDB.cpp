#include "apfs/DumpedDB.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apfs/StoredFolder.h"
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
  // A container read as of an older checkpoint is not its newest state: the
  // catalogue says so, whatever the window has shown since.
  for (const std::string& note : disk->OpeningNotes())
    if (!writeLogRow(db, "Container: " + note)) return false;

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
// its journal and its report go.
std::string FolderRefusal(const fs::path& dbFile, const SourceIdentity& source) {
  const fs::path folder = dbFile.parent_path().empty() ? fs::path(".") : dbFile.parent_path();
  return StoredFolderRefusal(folder, source, "write the catalogue");
}

// Tests: the private folder below can't be made.
std::atomic<bool> gNameProbeRefused{false};

// The two names are one where the folder ignores (ASCII) case.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Does the folder of dbFile take the names of the database and its report,
// as two files? Asked of the folder itself, in a private folder made inside
// it for a moment (same file system, same rules: length, case, forbidden
// characters): its rules are known only to it. "" when it does; where it
// can't be asked, names that differ only in case are refused (the job's own
// first step says why anything else fails).
std::string NamesRefusal(const fs::path& dbFile) {
  const fs::path folder = dbFile.parent_path().empty() ? fs::path(".") : dbFile.parent_path();
  const std::string names[] = {dbFile.filename().string(), DumpedDB::ReportFileFor(dbFile).filename().string()};
  // Where the folder can't be asked, the database and its report may still
  // be one file there: names that differ only in case are refused, as the
  // report would otherwise take the new database's place.
  auto unasked = [&] {
    if (!SameIgnoringCase(names[0], names[1])) return std::string();
    return "The database can't have the name its report would get: the folder " + folder.string() +
           " could not be asked whether it tells \"" + names[0] + "\" and \"" + names[1] +
           "\" apart. Choose a name that does not end in \".csv\".";
  };
  if (gNameProbeRefused) return unasked();
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return unasked();
  std::string probe;
  for (int attempt = 0; attempt < 100 && probe.empty(); ++attempt) {
    std::string name = PendingFile::OwnName();
    if (::mkdirat(dir, name.c_str(), 0700) == 0) probe = std::move(name);
    else if (errno != EEXIST) break;
  }
  const int inside = probe.empty() ? -1 : ::openat(dir, probe.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::vector<std::string> made;
  std::string why = inside < 0 ? unasked() : std::string();
  for (const std::string& name : names) {
    if (inside < 0) break;
    const int fd = ::openat(inside, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      made.push_back(name);
      continue;
    }
    const int error = errno;
    if (error == EEXIST && !made.empty()) {
      why = "The database can't have the name its report would get: the folder " + folder.string() + " takes \"" +
            names[0] + "\" and \"" + names[1] + "\" for the same name. Choose a name that does not end in \".csv\".";
    } else if (error == ENAMETOOLONG || error == EINVAL || error == EILSEQ) {
      const bool report = &name == &names[1];
      why = "Can't write the catalogue there: the folder " + folder.string() + " can't hold a file named \"" + name +
            "\" (" + std::strerror(error) + ")" +
            (report ? ", the name its report would get. Choose a shorter name for the database."
                    : ". Choose another name for the database.");
    }
    break;
  }
  for (const std::string& name : made) ::unlinkat(inside, name.c_str(), 0);
  if (inside >= 0) ::close(inside);
  if (!probe.empty()) ::unlinkat(dir, probe.c_str(), AT_REMOVEDIR);
  ::close(dir);
  return why;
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
  // The database is written under a name of its own that it gives up when
  // it is whole: a folder that keeps every name it gives is refused before
  // anything (the probe below included) is made there.
  const fs::path folder = dbFile.parent_path().empty() ? fs::path(".") : dbFile.parent_path();
  if (std::string why = FolderNamingRefusal(folder); !why.empty())
    return "Can't write the catalogue there: " + why +
           " (the catalogue is written under a name of its own until it is whole). Choose another folder.";
  return NamesRefusal(dbFile);
}

void DumpedDB::NameProbeRefusedForTesting(bool on) { gNameProbeRefused = on; }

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
    // The report and the database go in by a rename only over a regular
    // file the user may write: asked now, not found out after the work.
    if (output.report)
      if (std::string why = PendingFile::Refusal(output.path); !why.empty()) return "Can't write the report: " + why;
    // A symbolic link in the database's place is replaced itself, as ever.
    struct stat st {};
    if (output.path == dbFile && ::lstat(dbFile.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
      if (std::string why = PendingFile::Refusal(output.path); !why.empty())
        return "Can't replace existing database file: " + why + ".";
  }
  return "";
}

std::string DumpedDB::notAgreed(const fs::path& dbFile, const Agreement& agreed) const {
  const fs::path csvFile = ReportFileFor(dbFile);
  for (const fs::path& existing : ExistingOutputs(dbFile)) {
    if (agreed) {
      if (std::find(agreed->begin(), agreed->end(), existing) == agreed->end())
        return "Can't replace " + existing.string() +
               ": it was not among the files you agreed to replace. Nothing was changed.";
    } else if (existing == csvFile) {
      return "Can't replace the existing report " + existing.string() +
             ": nobody was asked whether it may be replaced. Nothing was changed.";
    }
  }
  return "";
}

bool DumpedDB::WriteCatalogue(const Corvane::APFSDiskRef& disk, const fs::path& dbFile, CancelWriteProc cancel,
                              const Agreement& agreedToReplace) {
  ErrorMsg.clear();
  // Held for the whole job, before any file is touched, so a second job can
  // neither replace these files nor have its own removed by this one.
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
  // Checked again here, right before anything is made: the source is only
  // ever read, and a device or a FIFO is no file to replace.
  if (std::string why = OutputRefusal(dbFile, disk ? disk->Identity() : SourceIdentity()); !why.empty()) {
    reportError(why);
    return false;
  }
  // Only what the user agreed to is replaced; a file that appeared after the
  // question was never asked about.
  if (std::string why = notAgreed(dbFile, agreedToReplace); !why.empty()) {
    reportError(why);
    return false;
  }
  // Whatever would stop the job at its end is known before it starts.
  if (std::string why = ReplaceRefusal(dbFile); !why.empty()) {
    reportError(why);
    return false;
  }

  // The database is built under a name of its own beside its place (SQLite
  // and the library open it by that name), private until it is named.
  PendingFile database(dbFile);
  if (!database.CreateNamed()) {
    reportError("Can't create database file.");
    return false;
  }
  const fs::path building = database.OwnPath();
  bool ok = WriteDatabase(disk, building, cancel);
  bool userStop = mWasAborted || (cancel && cancel());
  if (ok && !userStop) {
    mHoldReport = true;
    ok = WriteReport(building, csvFile, cancel);
    mHoldReport = false;
    userStop = mWasAborted || (cancel && cancel());
  }
  mLeft.clear();
  mNaming = false;
  if (ok && !userStop) ok = nameOutputs(database, dbFile, agreedToReplace);
  if (!ok || userStop) {
    // Only what this job made goes; its journals are in memory, and are
    // removed here should a connection have left one all the same.
    if (mHeldReport) {
      mHeldReport->Abandon();
      if (!mHeldReport->NewLeftAs().empty())
        mLeft.push_back("The new report is left as " + mHeldReport->NewLeftAs().string() + ".");
      mHeldReport.reset();
    }
    database.Abandon();
    if (!database.NewLeftAs().empty())
      mLeft.push_back("The new database is left as " + database.NewLeftAs().string() + ".");
    std::error_code ec;
    for (const char* suffix : {"-journal", "-wal"}) fs::remove(building.string() + suffix, ec);
  }
  // Each message says what is where: a failure while the outputs took
  // their names changed nothing, or names every file not where it was.
  if (!ok) {
    std::string left;
    for (const std::string& sentence : mLeft) left += " " + sentence;
    if (mNaming && left.empty()) left = " Nothing was changed.";
    ErrorMsg += left;
  }
  if (userStop) mWasAborted = true;
  return ok;
}

namespace {

// Older files moved out of their names for a moment, under names of our own;
// put back unless dropped. Only the file that was looked at is moved aside.
class MovedAside {
 public:
  ~MovedAside() { PutBack(); }
  // False: errno says why, or notLookedAt when another file had taken the
  // name by the move (it went back, or stays where OthersNotPutBack says).
  bool Move(const fs::path& file, bool& notLookedAt) {
    notLookedAt = false;
    struct stat looked {}, moved {};
    if (::lstat(file.c_str(), &looked) != 0) return false;
    const fs::path aside = file.parent_path() / PendingFile::OwnName();
    if (!PendingFile::RenameNoReplace(AT_FDCWD, file.c_str(), aside.c_str())) return false;
    if (::lstat(aside.c_str(), &moved) != 0 || moved.st_dev != looked.st_dev || moved.st_ino != looked.st_ino) {
      notLookedAt = true;
      if (!PendingFile::RenameNoReplace(AT_FDCWD, aside.c_str(), file.c_str()))
        mOthersNotPutBack.emplace_back(file, aside);
      return false;
    }
    mMoved.emplace_back(file, aside);
    return true;
  }
  // Last moved first; a file mayGoBack turns down stays aside (KeptAside).
  void PutBack(const std::function<bool(const fs::path& file)>& mayGoBack = nullptr) {
    for (auto it = mMoved.rbegin(); it != mMoved.rend(); ++it) {
      if (mayGoBack && !mayGoBack(it->first)) mKeptAside.push_back(*it);
      else if (!PendingFile::RenameNoReplace(AT_FDCWD, it->second.c_str(), it->first.c_str()))
        mNotPutBack.push_back(*it);
    }
    mMoved.clear();
  }
  void Drop() {
    for (const auto& [file, aside] : mMoved) ::unlink(aside.c_str());
    mMoved.clear();
  }
  // Each file that could not be given its name back, and where it is.
  const std::vector<std::pair<fs::path, fs::path>>& NotPutBack() const { return mNotPutBack; }
  // Each file that was not to go back, and where it is.
  const std::vector<std::pair<fs::path, fs::path>>& KeptAside() const { return mKeptAside; }
  // Each file that took a name while the older one was moved aside, came
  // aside instead and could not be given that name back, and where it is.
  const std::vector<std::pair<fs::path, fs::path>>& OthersNotPutBack() const { return mOthersNotPutBack; }

 private:
  std::vector<std::pair<fs::path, fs::path>> mMoved;
  std::vector<std::pair<fs::path, fs::path>> mNotPutBack;
  std::vector<std::pair<fs::path, fs::path>> mKeptAside;
  std::vector<std::pair<fs::path, fs::path>> mOthersNotPutBack;
};

// What stands at a path: nothing, or which file (device and inode).
struct NameHolds {
  bool nothing = true;
  dev_t dev = 0;
  ino_t ino = 0;
  bool link = false;
  bool known = true;  // false: the path could not be looked at
};

NameHolds WhatIsAt(const fs::path& path) {
  NameHolds holds;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    holds.nothing = false;
    holds.dev = st.st_dev;
    holds.ino = st.st_ino;
    holds.link = S_ISLNK(st.st_mode);
  } else if (errno != ENOENT) {
    holds.known = false;
  }
  return holds;
}

bool SameHolding(const NameHolds& a, const NameHolds& b) {
  if (!a.known || !b.known || a.nothing != b.nothing) return false;
  return a.nothing || (a.dev == b.dev && a.ino == b.ino);
}

// Where a PendingFile left files after a failure, in sentences.
void NoteLeftovers(const PendingFile& file, const std::string& kind, std::vector<std::string>& left) {
  if (!file.OlderKeptAs().empty())
    left.push_back("The older " + kind + " " + file.Target().string() + " could not be put back: it is kept as " +
                   file.OlderKeptAs().string() + ".");
  if (!file.NewLeftAs().empty()) left.push_back("The new " + kind + " is left as " + file.NewLeftAs().string() + ".");
}

}  // namespace

// The finished database and report take their names. Both are flushed
// first, with their final attributes, so that from the first rename on a
// crash finds either pair whole on disk; the renames then follow one
// another with no flush between them (which would force the first alone to
// disk), and the folder is flushed once at the end. The older database's
// journals (and a link in its place) go aside first, as a journal left
// beside the new database would be taken for its own; then the database,
// then the report. Each older file is kept under a name of our own until
// all are in place; a step that fails, or a stop by an exception, gives the
// names back in the reverse order: the report, the database, then the
// journals. A journal goes back only beside the file it was beside (or
// where nothing stood, onto nothing again): where the older database could
// not be given its name back, its journals stay under names of ours with
// it, never beside the new database, which would take them for its own.
bool DumpedDB::nameOutputs(PendingFile& database, const fs::path& dbFile, const Agreement& agreed) {
  const fs::path building = database.OwnPath();
  for (const char* suffix : {"-journal", "-wal"}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(building.string() + suffix, ec))) {
      reportError("The new database left its journal " + building.string() + suffix +
                  " behind, so it was not given its name.");
      return false;
    }
  }
  if (!mHeldReport) {
    reportError("The report was not written.");
    return false;
  }
  // Looked at again: what appeared while the job ran was never agreed to.
  if (std::string why = notAgreed(dbFile, agreed); !why.empty()) {
    reportError(why);
    return false;
  }
  const fs::path csvFile = ReportFileFor(dbFile);
  auto mayReplace = [&](const fs::path& file, bool byDefault) {
    return agreed ? std::find(agreed->begin(), agreed->end(), file) != agreed->end() : byDefault;
  };
  PendingFile& report = *mHeldReport;
  // From here on a failure's message says what is where.
  mNaming = true;
  if (!database.Flush()) {
    reportError("Can't write the database file: " + database.ErrorText() + ".");
    return false;
  }
  if (!report.Flush()) {
    reportError("Can't write the report file: " + report.ErrorText() + ".");
    return false;
  }
  auto step = [](const char* name) {
    if (NamingStepForTesting) NamingStepForTesting(name);
  };

  // Unless every step succeeds, the names go back in reverse order, and
  // what could not be put back is noted for the message.
  struct GiveBack {
    GiveBack(PendingFile& db, PendingFile& csv, std::vector<std::string>& notes)
        : database(db), report(csv), left(notes), olderAtName(WhatIsAt(db.Target())) {}
    PendingFile& database;
    PendingFile& report;
    std::vector<std::string>& left;
    // What stood at the database's name before anything went aside: the
    // older database, a link, or nothing. Its journals belong with it.
    const NameHolds olderAtName;
    MovedAside olderFiles;
    bool done = false;
    ~GiveBack() {
      if (done) return;
      const fs::path& dbFile = database.Target();
      (void)report.Undo();
      NoteLeftovers(report, "report", left);
      (void)database.Undo();
      NoteLeftovers(database, "database", left);
      // The link first (the database's name itself), then each journal,
      // only while the name holds again what it held.
      olderFiles.PutBack([&](const fs::path& file) {
        return file == dbFile || SameHolding(WhatIsAt(dbFile), olderAtName);
      });
      const bool olderDatabase = !olderAtName.nothing && !olderAtName.link;
      for (const auto& [file, aside] : olderFiles.NotPutBack()) {
        if (file == dbFile) {
          left.push_back("The link " + file.string() + " could not be put back: it is kept as " + aside.string() + ".");
          continue;
        }
        // The older database stands at its name without this journal: read
        // or written before the journal is back, it is not what it was.
        const char* warning = olderDatabase ? "; it must have its name back before the older database is opened." : ".";
        left.push_back("The older journal " + file.string() + " could not be put back: it is kept as " +
                       aside.string() + warning);
      }
      for (const auto& [file, aside] : olderFiles.KeptAside()) {
        const std::string why =
            olderDatabase      ? "it belongs to the older database, which is not back at its name"
            : olderAtName.link ? "it belongs beside the link, which is not back at its name"
                               : "no database stood at its name before, and a file stands there now";
        left.push_back("The older journal " + file.string() + " is kept as " + aside.string() + ": " + why + ".");
      }
      for (const auto& [file, aside] : olderFiles.OthersNotPutBack())
        left.push_back("The file that took the place of " + file.string() +
                       " while it was being moved aside could not be given that name back: it is kept as " +
                       aside.string() + ".");
    }
  };
  std::optional<GiveBack> giveBack;
  giveBack.emplace(database, report, mLeft);
  auto failed = [&](std::string why) {
    reportError(why);
    giveBack.reset();
    return false;
  };
  auto moveAside = [&](const fs::path& file, const char* kind) {
    bool notLookedAt = false;
    if (giveBack->olderFiles.Move(file, notLookedAt)) return true;
    return failed("Can't replace existing " + std::string(kind) + ": " + file.string() + ": " +
                  (notLookedAt ? std::string("another file took its place while it was being moved aside")
                               : std::string(std::strerror(errno))) +
                  ".");
  };
  for (const char* suffix : {"-journal", "-wal"}) {
    const fs::path journal = dbFile.string() + suffix;
    struct stat st {};
    if (::lstat(journal.c_str(), &st) != 0) continue;
    step("journal");
    if (!moveAside(journal, "database journal file")) return false;
  }
  // A symbolic link where the database goes is replaced, not followed: it
  // goes aside with the journals.
  struct stat st {};
  const bool olderDatabase = ::lstat(dbFile.c_str(), &st) == 0;
  if (olderDatabase && S_ISLNK(st.st_mode) && mayReplace(dbFile, true)) {
    step("link");
    if (!moveAside(dbFile, "database file")) return false;
  }
  step("database");
  if (!database.Place(false, mayReplace(dbFile, true))) {
    return failed((olderDatabase ? "Can't replace existing database file: " : "Can't give the database its name: ") +
                  database.Cause() + ".");
  }
  // Two outputs are never one file: where the folder took the report's
  // name for the database's after all, the report does not go over it.
  struct stat placed {}, atReport {};
  const bool sameFile = ::fstat(database.Fd(), &placed) == 0 && ::stat(csvFile.c_str(), &atReport) == 0 &&
                        placed.st_dev == atReport.st_dev && placed.st_ino == atReport.st_ino;
  step("report");
  if (sameFile || !report.Place(false, mayReplace(csvFile, false))) {
    return failed("Can't write the report file " + csvFile.string() + ": " +
                  (sameFile ? "the folder takes it for the database's own name" : report.Cause()) + ".");
  }
  database.FlushFolder();
  step("settle");
  giveBack->done = true;
  database.Settle();
  report.Settle();
  mHeldReport.reset();
  giveBack->olderFiles.Drop();
  return true;
}
