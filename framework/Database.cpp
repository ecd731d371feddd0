#include "framework/Database.h"

#include <sqlite3.h>

#include <thread>

namespace {

// Long enough for another connection to the same file (the catalogue
// library's) to finish its commit.
constexpr int kBusyTimeoutMs = 10000;

std::string QuoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

}  // namespace

// ---- PreparedStatement -----------------------------------------------------

PreparedStatement::~PreparedStatement() { sqlite3_finalize(mStmt); }

void PreparedStatement::Bind(int index, const Variant& value) {
  switch (value.TypeCode()) {
    case Variant::TypeNil:
      BindNull(index);
      break;
    case Variant::TypeInt32:
    case Variant::TypeInt64:
    case Variant::TypeBoolean:
      BindInt64(index, value.Int64Value());
      break;
    case Variant::TypeSingle:
    case Variant::TypeDouble:
      sqlite3_bind_double(mStmt, index, value.DoubleValue());
      break;
    default:
      BindText(index, value.StringValue());
      break;
  }
}

void PreparedStatement::BindInt64(int index, int64_t value) { sqlite3_bind_int64(mStmt, index, value); }

void PreparedStatement::BindText(int index, const std::string& value) {
  sqlite3_bind_text64(mStmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void PreparedStatement::BindNull(int index) { sqlite3_bind_null(mStmt, index); }

bool PreparedStatement::Execute() {
  mDb.clearError();
  if (!mDb.beginIfNeeded()) return false;
  int rc;
  while ((rc = sqlite3_step(mStmt)) == SQLITE_ROW) {
  }
  sqlite3_reset(mStmt);
  if (rc != SQLITE_DONE) {
    mDb.setError(rc);
    return false;
  }
  return true;
}

// ---- RecordSet ---------------------------------------------------------------

RecordSet::~RecordSet() { sqlite3_finalize(mStmt); }

int32_t RecordSet::ColumnCount() const { return sqlite3_column_count(mStmt); }

bool RecordSet::valid(int32_t column) const { return column >= 1 && column <= ColumnCount(); }

std::string RecordSet::ColumnName(int32_t column) const {
  if (!valid(column)) return {};
  const char* name = sqlite3_column_name(mStmt, column - 1);
  return name ? name : "";
}

Variant RecordSet::ColumnValue(int32_t column) const {
  if (!valid(column) || mAtEnd) return {};
  int c = column - 1;
  switch (sqlite3_column_type(mStmt, c)) {
    case SQLITE_INTEGER:
      return Variant(static_cast<int64_t>(sqlite3_column_int64(mStmt, c)));
    case SQLITE_FLOAT:
      return Variant(sqlite3_column_double(mStmt, c));
    case SQLITE_NULL:
      return {};
    default: {
      const void* bytes = sqlite3_column_blob(mStmt, c);
      int n = sqlite3_column_bytes(mStmt, c);
      if (!bytes || n <= 0) return Variant(std::string());
      return Variant(std::string(static_cast<const char*>(bytes), static_cast<size_t>(n)));
    }
  }
}

bool RecordSet::ColumnIsText(int32_t column) const {
  if (!valid(column) || mAtEnd) return false;
  int type = sqlite3_column_type(mStmt, column - 1);
  return type == SQLITE_TEXT || type == SQLITE_BLOB;
}

void RecordSet::MoveNext() {
  if (mAtEnd) return;
  int rc = sqlite3_step(mStmt);
  if (rc == SQLITE_ROW) return;
  mAtEnd = true;
  if (rc != SQLITE_DONE) mDb.setError(rc);
}

// ---- SQLiteDatabase ----------------------------------------------------------

SQLiteDatabase::~SQLiteDatabase() {
  if (mDb) sqlite3_close_v2(mDb);
}

void SQLiteDatabase::clearError() {
  mErrorCode = 0;
  mErrorMessage.clear();
}

void SQLiteDatabase::setError(int code) {
  const char* text = mDb ? sqlite3_errmsg(mDb) : sqlite3_errstr(code);
  setError(code, text ? text : "");
}

void SQLiteDatabase::setError(int code, std::string message) {
  mErrorCode = code == 0 ? SQLITE_ERROR : code;
  mErrorMessage = std::move(message);
}

bool SQLiteDatabase::open(int flags) {
  clearError();
  if (mDb) Close();
  clearError();
  if (DatabaseFile.empty()) {
    setError(SQLITE_MISUSE, "no database file");
    return false;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(DatabaseFile.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    setError(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return false;
  }
  mDb = db;
  sqlite3_busy_timeout(mDb, kBusyTimeoutMs);
  sqlite3_extended_result_codes(mDb, 1);
  mAutoCommit = true;
  return true;
}

bool SQLiteDatabase::CreateDatabaseFile() { return open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); }

bool SQLiteDatabase::Connect() {
  // An absent file is an error here, never an empty new database.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(DatabaseFile, ec)) {
    clearError();
    setError(SQLITE_CANTOPEN, "no database file at " + DatabaseFile.string());
    return false;
  }
  return open(SQLITE_OPEN_READWRITE);
}

void SQLiteDatabase::Close() {
  clearError();
  if (!mDb) return;
  if (!sqlite3_get_autocommit(mDb)) {
    int rc = sqlite3_exec(mDb, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) setError(rc);
  }
  int rc = sqlite3_close_v2(mDb);
  if (rc != SQLITE_OK && !Error()) setError(rc, sqlite3_errstr(rc));
  mDb = nullptr;
  mAutoCommit = true;
}

bool SQLiteDatabase::beginIfNeeded() {
  if (mAutoCommit || !sqlite3_get_autocommit(mDb)) return true;
  int rc = sqlite3_exec(mDb, "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    setError(rc);
    return false;
  }
  return true;
}

void SQLiteDatabase::SQLExecute(const std::string& batch) {
  clearError();
  if (!mDb) {
    setError(SQLITE_MISUSE, "database not connected");
    return;
  }
  if (!beginIfNeeded()) return;
  char* message = nullptr;
  int rc = sqlite3_exec(mDb, batch.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) setError(rc, message ? message : sqlite3_errmsg(mDb));
  sqlite3_free(message);
}

std::unique_ptr<PreparedStatement> SQLiteDatabase::Prepare(const std::string& sql) {
  clearError();
  if (!mDb) {
    setError(SQLITE_MISUSE, "database not connected");
    return nullptr;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(mDb, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK || !stmt) {
    setError(rc == SQLITE_OK ? SQLITE_MISUSE : rc, rc == SQLITE_OK ? "empty statement" : sqlite3_errmsg(mDb));
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return std::unique_ptr<PreparedStatement>(new PreparedStatement(*this, stmt));
}

std::unique_ptr<RecordSet> SQLiteDatabase::SQLSelect(const std::string& query) {
  auto prepared = Prepare(query);
  if (!prepared) return nullptr;
  sqlite3_stmt* stmt = prepared->mStmt;
  prepared->mStmt = nullptr;  // the cursor owns it now
  std::unique_ptr<RecordSet> rs(new RecordSet(*this, stmt));
  if (!beginIfNeeded()) return nullptr;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return rs;
  if (rc != SQLITE_DONE) {
    setError(rc);
    return nullptr;
  }
  rs->mAtEnd = true;
  return rs;
}

void SQLiteDatabase::InsertRecord(const std::string& table,
                                  const std::vector<std::pair<std::string, Variant>>& columns) {
  std::string names, marks;
  for (const auto& [name, value] : columns) {
    if (!names.empty()) {
      names += ",";
      marks += ",";
    }
    names += QuoteIdentifier(name);
    marks += "?";
  }
  auto stmt = Prepare("INSERT INTO " + QuoteIdentifier(table) + " (" + names + ") VALUES (" + marks + ")");
  if (!stmt) return;
  int index = 1;
  for (const auto& column : columns) stmt->Bind(index++, column.second);
  stmt->Execute();
}

int64_t SQLiteDatabase::LastRowID() const { return mDb ? sqlite3_last_insert_rowid(mDb) : 0; }

void SQLiteDatabase::SetAutoCommit(bool on) {
  clearError();
  if (on && !mAutoCommit && mDb && !sqlite3_get_autocommit(mDb)) {
    int rc = sqlite3_exec(mDb, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) setError(rc);
  }
  mAutoCommit = on;
}

void SQLiteDatabase::Commit() {
  clearError();
  if (!mDb || sqlite3_get_autocommit(mDb)) return;
  int rc = sqlite3_exec(mDb, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) setError(rc);
}

void SQLiteDatabase::Rollback() {
  clearError();
  if (!mDb || sqlite3_get_autocommit(mDb)) return;
  int rc = sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) setError(rc);
}

int SQLiteDatabase::progressHandler(void* self) {
  auto* db = static_cast<SQLiteDatabase*>(self);
  if (db->YieldProc) db->YieldProc();
  else std::this_thread::yield();
  return 0;
}

void SQLiteDatabase::SetThreadYieldInterval(int32_t steps) {
  if (!mDb) return;
  if (steps > 0) sqlite3_progress_handler(mDb, steps, &SQLiteDatabase::progressHandler, this);
  else sqlite3_progress_handler(mDb, 0, nullptr, nullptr);
}
