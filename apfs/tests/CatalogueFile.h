/*
 * Makes a new catalogue database at the given path by running the schema script read from the
 * source tree, for tests that need an empty catalogue; each failure returns a gtest assertion
 * result that carries its reason.
 */
#pragma once
// A new, empty catalogue database made from the schema script in the source tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "framework/Database.h"

inline ::testing::AssertionResult MakeCatalogueFile(const std::filesystem::path& db) {
  std::ifstream schema(std::filesystem::path(ORDANIX_TEST_SOURCE_DIR) / "app/resources/db_structure.sql");
  std::string text((std::istreambuf_iterator<char>(schema)), std::istreambuf_iterator<char>());
  // A missing or unreadable script also reads as empty text, so it fails here rather than making
  // an empty database.
  if (text.empty()) return ::testing::AssertionFailure() << "no schema script";
  SQLiteDatabase make;
  make.DatabaseFile = db;
  if (!make.CreateDatabaseFile()) return ::testing::AssertionFailure() << "can't create " << db;
  make.SQLExecute(text);
  if (make.Error()) return ::testing::AssertionFailure() << make.ErrorMessage();
  return ::testing::AssertionSuccess();
}
