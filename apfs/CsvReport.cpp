#include "apfs/CsvReport.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apfs/DumpedDB.h"
#include "apfs/ReportRows.h"
#include "framework/Database.h"
#include "framework/PendingFile.h"

namespace fs = std::filesystem;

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

namespace CsvReport {

bool NeedsTextMark(std::string_view text) {
  // A spreadsheet takes a cell that begins with one of the first six (or a
  // full-width form, which some fold to them) for a formula, even inside
  // quotes. A leading quote is marked too, so that the mark can always be
  // taken away again.
  static constexpr std::string_view kFormulaStarts[] = {"=", "+", "-", "@", "\t", "\r", "'",
                                                        "\xEF\xBC\x9D", "\xEF\xBC\x8B", "\xEF\xBC\x8D",
                                                        "\xEF\xBC\xA0"};
  return std::any_of(std::begin(kFormulaStarts), std::end(kFormulaStarts),
                     [&](std::string_view start) { return text.starts_with(start); });
}

void AppendCsvField(std::string& line, const Variant& value, const std::string& separator) {
  std::string text = value.IsNil() ? std::string() : value.StringValue();
  const bool isText = value.TypeCode() == Variant::TypeString;
  bool quote = isText || text.find('"') != std::string::npos ||
               (!separator.empty() && text.find(separator) != std::string::npos);
  if (!quote) {
    line += text;
    return;
  }
  line += '"';
  if (isText && NeedsTextMark(text)) line += '\'';
  for (char c : text) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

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
      if (n > 0 && NeedsTextMark(std::string_view(bytes, n))) out += '\'';
      for (size_t i = 0; i < n; ++i) {
        if (bytes[i] == '"') out += '"';
        out += bytes[i];
      }
      out += '"';
      return;
    }
  }
}

}  // namespace CsvReport

std::string DumpedDB::CSV(const std::vector<Variant>& values, const std::string& separator) {
  std::string line;
  bool first = true;
  for (const auto& value : values) {
    if (!first) line += separator;
    first = false;
    CsvReport::AppendCsvField(line, value, separator);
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
  explicit ReportOut(const fs::path& csvFile) : mFile(std::make_unique<PendingFile>(csvFile)) {
    if (mFile->Create()) mFd = mFile->Fd();
    mBuffer.reserve(kFlushAt + 4096);
  }
  // Why nothing could be written, "" when all went well so far.
  std::string Problem() const {
    if (!mFile->ErrorText().empty()) return mFile->ErrorText();
    return mWriteError ? std::strerror(mWriteError) : std::string();
  }
  bool Ok() const { return mFd >= 0 && mOk; }
  void Append(const std::string& text) {
    mBuffer += text;
    if (mBuffer.size() >= kFlushAt) flush();
  }
  void Append(char c) { mBuffer += c; }
  // Writes what is left and gives the file the report's name, or hands it
  // to held, complete and unnamed, when it takes its name with others.
  bool Finish(std::unique_ptr<PendingFile>* held) {
    flush();
    if (!Ok()) return false;
    mFd = -1;
    if (held) {
      *held = std::move(mFile);
      return true;
    }
    mOk = mFile->Commit(false);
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
  std::unique_ptr<PendingFile> mFile;
  std::string mBuffer;
  int mFd = -1;
  int mWriteError = 0;
  bool mOk = true;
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
  if (!out.Finish(mHoldReport ? &mHeldReport : nullptr)) {
    const std::string problem = out.Problem();
    reportError("Can't write the report file " + csvFile.string() + (problem.empty() ? "." : ": " + problem));
    return false;
  }
  return true;
}
