#pragma once
// The catalogue of an opened container: a new SQLite database with a log,
// the container and its volumes, the library's rows of every volume, and the
// full path of every folder; then the CSV report read out of it. The writer
// and the whole job are in DumpedDB.cpp, the folder paths in CataloguePaths,
// the report in CsvReport (its rows' workers in ReportRows).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apfs/CataloguePaths.h"
#include "apfs/Corvane.h"
#include "apfs/CsvFileTypes.h"
#include "framework/PendingFile.h"
#include "framework/Variant.h"

class SQLiteDatabase;

class DumpedDB {
 public:
  // True when the user has asked to stop.
  using CancelWriteProc = std::function<bool()>;

  virtual ~DumpedDB();

  // Writes the whole catalogue of disk into a new database at file. False on
  // a failure, with ErrorMsg saying why; a run the user stopped answers true.
  // One catalogue is written at a time in the process: a second one is
  // refused with a message while the first runs.
  virtual bool WriteDatabase(const Corvane::APFSDiskRef& disk, const std::filesystem::path& file,
                             CancelWriteProc cancel);
  // Writes the report of the database at dbFile to csvFile (CsvReport.cpp). True when written
  // and when the user stopped it (then no file is written); false on a failure.
  virtual bool WriteReport(const std::filesystem::path& dbFile, const std::filesystem::path& csvFile,
                           CancelWriteProc cancel);
  // One line of fields: texts, and values holding a quote or the separator,
  // in double quotes with inner quotes doubled; nil as an empty field.
  virtual std::string CSV(const std::vector<Variant>& values, const std::string& separator);

  // The outputs the user agreed to replace when asked: ExistingOutputs as
  // they were named in the question. A caller that asks nobody passes none:
  // an older database and its journals are replaced as ever, an older
  // report is not.
  using Agreement = std::optional<std::vector<std::filesystem::path>>;

  // The whole job of the report thread, one at a time in the process: takes
  // the claim, refuses a database named like its report, refuses when an
  // output exists that was not agreed to or that cannot be replaced (all
  // asked before anything is made), writes the catalogue and the report
  // (same name, extension "csv") under names of their own in the same
  // folder, and only when both are whole gives them their names, older
  // journals of the database's name going with the older database. A failed
  // or stopped job leaves every older output as it was and removes what it
  // made. Answers false with ErrorMsg on a failure; Stopped() tells a stop.
  bool WriteCatalogue(const Corvane::APFSDiskRef& disk, const std::filesystem::path& dbFile,
                      CancelWriteProc cancel, const Agreement& agreedToReplace = std::nullopt);
  bool Stopped() const { return mWasAborted; }
  static std::filesystem::path ReportFileFor(const std::filesystem::path& dbFile);
  // Why no catalogue may be written at dbFile for the source the window
  // holds open: the database, its journals or its report would take the
  // place of the source itself (symbolic links followed, whatever name it
  // has now), of the file behind a loop device it is read through, or of a
  // node of the same disk; or one of those paths holds something other than
  // a regular file (a folder, a device, a FIFO); or their folder is on a
  // file system stored in the source (a partition of the disk, a loop device
  // of the image); or the folder can't take the names of the database and
  // its report, or takes them for one file (a folder that ignores case).
  // "" when nothing stands in the way.
  static std::string OutputRefusal(const std::filesystem::path& dbFile, const SourceIdentity& source);
  // What a job at dbFile would replace that stands there now, in the order
  // a question names them: the database, its journals ("-journal", and the
  // "-wal" that SQLite deletes beside a new database) and the report. A
  // symbolic link counts, not what it names.
  static std::vector<std::filesystem::path> ExistingOutputs(const std::filesystem::path& dbFile);
  // Why this process could not replace one of ExistingOutputs: its name
  // cannot be taken from it (folder rights, the sticky bit's owner rule,
  // immutable or append-only flags), or the report is one the user may not
  // write. "" when every one of them may go.
  static std::string ReplaceRefusal(const std::filesystem::path& dbFile);

  // Tests: the folder can't be asked about names (its probe folder can't
  // be made), as on some FUSE file systems.
  static void NameProbeRefusedForTesting(bool on);
  // Tests: called before each step of giving the outputs their names
  // ("journal", "link", "database", "report", "settle").
  static inline std::function<void(const char* step)> NamingStepForTesting;

  // Called on the writer's thread at every progress call of the library,
  // before the cancel question; tests hold a running job there.
  static std::function<void()> ProgressHook;

  // The library's progress callback; reaches the running writer through gCurrent.
  static void writeProgressShared(double progress, int32_t* abort);

  std::string ErrorMsg;

  // The text of the first log row.
  static const char* const kCreditLine;
  // The report's query; public so that tests can read the same rows.
  static const char* const kReportQuery;

 protected:
  virtual void writeProgress(double progress, int32_t& abort);

 private:
  bool generatePathsTable(SQLiteDatabase& db, int32_t volumeRowID, bool foldersOnly);
  void reportError(const SQLiteDatabase& db);
  void reportError(const std::string& msg);
  bool writeLogRow(SQLiteDatabase& db, const std::string& info);
  bool claim(bool& claimedHere);  // false, with ErrorMsg, while another writer runs
  void release();
  std::string notAgreed(const std::filesystem::path& dbFile, const Agreement& agreed) const;
  bool nameOutputs(PendingFile& database, const std::filesystem::path& dbFile, const Agreement& agreed);

  // Set by WriteCatalogue: the report, once whole, is handed to mHeldReport
  // instead of taking its name, which it takes with the database's.
  bool mHoldReport = false;
  std::unique_ptr<PendingFile> mHeldReport;
  // Sentences naming each file a failed job could not put where it was.
  std::vector<std::string> mLeft;
  bool mNaming = false;  // the outputs began to take their names

  CancelWriteProc mCancelWrite;
  bool mWasAborted = false;

  static std::mutex gCurrentLock;
  static DumpedDB* gCurrent;
};
