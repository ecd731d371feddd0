#pragma once
// The framework's SQLite database class over libsqlite3. Every operation
// leaves its outcome in Error / ErrorMessage, so callers check after each
// step instead of catching exceptions. Statements are prepared; the rows of
// a select are read through a forward cursor (RecordSet).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/Variant.h"

struct sqlite3;
struct sqlite3_stmt;

class SQLiteDatabase;

// One prepared statement of an open database. Parameters are numbered from 1.
class PreparedStatement {
 public:
  ~PreparedStatement();
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  // Binds nil as NULL, numbers as integers or reals, texts as text, every
  // other value as its text.
  void Bind(int index, const Variant& value);
  void BindInt64(int index, int64_t value);
  void BindText(int index, const std::string& value);
  void BindNull(int index);
  // Runs the statement to its end, then resets it for the next use (the
  // bound values stay). Answers false with the database's error set.
  bool Execute();

 private:
  friend class SQLiteDatabase;
  PreparedStatement(SQLiteDatabase& db, sqlite3_stmt* stmt) : mDb(db), mStmt(stmt) {}
  SQLiteDatabase& mDb;
  sqlite3_stmt* mStmt;
};

// The rows of a select, read forward. Columns are numbered from 1.
class RecordSet {
 public:
  ~RecordSet();
  RecordSet(const RecordSet&) = delete;
  RecordSet& operator=(const RecordSet&) = delete;

  int32_t ColumnCount() const;
  std::string ColumnName(int32_t column) const;
  // The value in the current row: nil for NULL, Int64 for integers, Double
  // for reals, String for texts and blobs (their bytes).
  Variant ColumnValue(int32_t column) const;
  // True with the value's storage class text (not integer, real or NULL).
  bool ColumnIsText(int32_t column) const;
  bool AfterLastRow() const { return mAtEnd; }
  // Steps to the next row; a failed step ends the cursor and sets the
  // database's error.
  void MoveNext();

 private:
  friend class SQLiteDatabase;
  RecordSet(SQLiteDatabase& db, sqlite3_stmt* stmt) : mDb(db), mStmt(stmt) {}
  bool valid(int32_t column) const;
  SQLiteDatabase& mDb;
  sqlite3_stmt* mStmt;
  bool mAtEnd = false;
};

class SQLiteDatabase {
 public:
  SQLiteDatabase() = default;
  ~SQLiteDatabase();
  SQLiteDatabase(const SQLiteDatabase&) = delete;
  SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

  std::filesystem::path DatabaseFile;

  // Creates DatabaseFile (an existing file is opened as it is) and
  // connects to it.
  bool CreateDatabaseFile();
  // Connects to the existing DatabaseFile.
  bool Connect();
  bool IsConnected() const { return mDb != nullptr; }
  // Commits an open transaction and closes; the error is set when either fails.
  void Close();

  // Runs a batch of statements separated by ";".
  void SQLExecute(const std::string& batch);
  // A cursor over the rows of one select; null on a failure.
  std::unique_ptr<RecordSet> SQLSelect(const std::string& query);
  std::unique_ptr<PreparedStatement> Prepare(const std::string& sql);
  // INSERT INTO table of the given column values.
  void InsertRecord(const std::string& table, const std::vector<std::pair<std::string, Variant>>& columns);
  int64_t LastRowID() const;

  // With auto-commit off, the first statement after it opens a transaction
  // that lasts until Commit or Rollback. Switching it on commits a
  // transaction that is still open.
  bool AutoCommit() const { return mAutoCommit; }
  void SetAutoCommit(bool on);
  void Commit();
  void Rollback();

  // While not 0, the engine calls YieldProc every that many steps.
  void SetThreadYieldInterval(int32_t steps);
  std::function<void()> YieldProc;

  bool Error() const { return mErrorCode != 0; }
  int32_t ErrorCode() const { return mErrorCode; }
  const std::string& ErrorMessage() const { return mErrorMessage; }

  sqlite3* Handle() const { return mDb; }

 private:
  friend class PreparedStatement;
  friend class RecordSet;
  bool open(int flags);
  bool beginIfNeeded();
  void clearError();
  void setError(int code);
  void setError(int code, std::string message);
  static int progressHandler(void* self);

  sqlite3* mDb = nullptr;
  bool mAutoCommit = true;
  int32_t mErrorCode = 0;
  std::string mErrorMessage;
};
