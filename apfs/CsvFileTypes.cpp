/*
 * Holds the CSV report's file type: Setup builds it once, Finalize drops it, and ExcelCSV
 * otherwise answers with a static copy built the same way.
 */
#include "apfs/CsvFileTypes.h"

#include <memory>

namespace CsvFileTypes {

namespace {
std::unique_ptr<FileType> gExcelCSV;

FileType makeExcelCSV() {
  FileType t;
  t.Name = "Excel CSV";
  t.Extensions = "csv";
  t.UTI = "public.comma-separated-values-text";
  t.Imported = true;
  return t;
}
}  // namespace

void Setup() {
  if (!gExcelCSV) gExcelCSV = std::make_unique<FileType>(makeExcelCSV());
}

void Finalize() { gExcelCSV.reset(); }

const FileType& ExcelCSV() {
  // Built on first use, so callers before Setup or after Finalize still get the same values.
  static const FileType fallback = makeExcelCSV();
  return gExcelCSV ? *gExcelCSV : fallback;
}

}  // namespace CsvFileTypes
