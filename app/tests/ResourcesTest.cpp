#include "app/Resources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(ResourcesTest, SchemaComesFromTheBundleBesideTheProgram) {
  // Test programs sit in build/tests, next to build/share/ordanix.
  const char* build = std::getenv("ORDANIX_BUILD_DIR");
  if (build) {
    EXPECT_EQ(fs::weakly_canonical(ResourcesFolder()), fs::weakly_canonical(fs::path(build) / "share/ordanix"));
  }
  std::string sql = DbStructureSql();
  EXPECT_NE(sql.find("CREATE TABLE named"), std::string::npos);
  EXPECT_NE(sql.find("CREATE TABLE path"), std::string::npos);
}

TEST(ResourcesTest, MissingScriptGivesEmptyTextAndIsNotLookedForAgain) {
  fs::path dir = fs::temp_directory_path() / ("ordanix-res-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  SetResourcesFolderForTesting(dir);
  EXPECT_EQ(DbStructureSql(), "");
  std::ofstream(dir / "db_structure.sql") << "SELECT 1;";
  EXPECT_EQ(DbStructureSql(), "");  // read once per process
  SetResourcesFolderForTesting(dir);
  EXPECT_EQ(DbStructureSql(), "SELECT 1;");
  SetResourcesFolderForTesting({});
  fs::remove_all(dir);
}
