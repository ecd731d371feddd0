#pragma once
// The catalogue's CSV report: DumpedDB::WriteReport, CSV and kReportQuery are
// defined in CsvReport.cpp, with the new file the report takes its name from.
// Here the two ways a field is quoted, shared with the rows' workers.

#include <string>
#include <string_view>

#include "framework/Variant.h"

struct sqlite3_stmt;

namespace CsvReport {

// Whether a text cell gets a single quote in front, so that a spreadsheet
// shows it as text and runs nothing: it begins with = + - @, a tab, a
// carriage return, one of their full-width forms, or a single quote (so
// that taking away the first quote of any text cell that begins with one
// always gives the text back exactly).
bool NeedsTextMark(std::string_view text);
// A value's text, in double quotes with inner quotes doubled when it is a
// text or holds a quote or the separator, marked as above; nil as nothing.
void AppendCsvField(std::string& line, const Variant& value, const std::string& separator);
// One field of a report line, appended to out straight from the cursor:
// the same text and quoting as CSV gives the row's values as variants.
void AppendField(std::string& out, sqlite3_stmt* st, int column);

}  // namespace CsvReport
