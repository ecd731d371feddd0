#pragma once
// The file type of the catalogue's CSV report, for save dialogs and the
// report's name. A small registry: it touches nothing but its own FileType.

#include "framework/FileType.h"

namespace CsvFileTypes {

using FileType = ::FileType;

// Made by Setup at start-up, released by Finalize at exit; made on first use
// when Setup did not run.
const FileType& ExcelCSV();
void Setup();
void Finalize();

}  // namespace CsvFileTypes
