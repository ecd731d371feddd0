/*
 * Tests SQLiteDatabase against a fresh file in a temporary folder made for each process and test.
 * It checks that values and column kinds survive a round trip, and that errors are reported and
 * then cleared by a later success. It also checks that rows written with auto-commit off stay
 * invisible to a second connection until committed, and that the yield callback runs only while an
 * interval is set.
 */
#include "framework/Database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and tests apart; removing first clears
    // anything left from an earlier run with the same name.
    mDir = fs::temp_directory_path() / ("ordanix-db-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mDir);
    fs::create_directories(mDir);
    mDb.DatabaseFile = mDir / "t.sqlite";
  }
  void TearDown() override {
    // Closes the connection before its folder is deleted.
    mDb.Close();
    fs::remove_all(mDir);
  }
  // Uses a second connection on the same file, so it counts only committed rows. Columns are
  // numbered from 1, and -1 means the select failed.
  int64_t count(const std::string& table) {
    SQLiteDatabase other;
    other.DatabaseFile = mDb.DatabaseFile;
    EXPECT_TRUE(other.Connect());
    auto rs = other.SQLSelect("SELECT count(*) FROM " + table);
    EXPECT_TRUE(rs) << other.ErrorMessage();
    return rs ? rs->ColumnValue(1).Int64Value() : -1;
  }
  fs::path mDir;
  SQLiteDatabase mDb;
};

TEST_F(DatabaseTest, InsertSelectAndValueTypes) {
  ASSERT_TRUE(mDb.CreateDatabaseFile()) << mDb.ErrorMessage();
  // The brackets quote the column name "when", which is a keyword in SQLite.
  mDb.SQLExecute("CREATE TABLE log ([when] TEXT, info TEXT, n INTEGER, r REAL, b BLOB);");
  ASSERT_FALSE(mDb.Error()) << mDb.ErrorMessage();
  // The text holds a semicolon and quotes, and n is 2^40, past the 32-bit range; an empty Variant
  // is stored as NULL and read back as nil below.
  mDb.InsertRecord("log", {{"when", "2026-01-01 00:00:00"}, {"info", "a;\"b\""}, {"n", int64_t(1) << 40},
                           {"r", 2.5}, {"b", Variant()}});
  ASSERT_FALSE(mDb.Error()) << mDb.ErrorMessage();
  EXPECT_EQ(mDb.LastRowID(), 1);

  auto rs = mDb.SQLSelect("SELECT [when], info, n, r, b, 'x' AS lit FROM log");
  ASSERT_TRUE(rs);
  ASSERT_EQ(rs->ColumnCount(), 6);
  EXPECT_EQ(rs->ColumnName(1), "when");
  EXPECT_EQ(rs->ColumnName(6), "lit");
  EXPECT_FALSE(rs->AfterLastRow());
  EXPECT_EQ(rs->ColumnValue(2).StringValue(), "a;\"b\"");
  EXPECT_TRUE(rs->ColumnIsText(2));
  EXPECT_EQ(rs->ColumnValue(3).TypeCode(), Variant::TypeInt64);
  EXPECT_EQ(rs->ColumnValue(3).Int64Value(), int64_t(1) << 40);
  EXPECT_FALSE(rs->ColumnIsText(3));
  EXPECT_EQ(rs->ColumnValue(4).DoubleValue(), 2.5);
  EXPECT_TRUE(rs->ColumnValue(5).IsNil());
  // There are only six columns, so column 7 gives nil.
  EXPECT_TRUE(rs->ColumnValue(7).IsNil());  // out of range, no crash
  rs->MoveNext();
  EXPECT_TRUE(rs->AfterLastRow());
}

TEST_F(DatabaseTest, ErrorsAreReportedAndCleared) {
  ASSERT_TRUE(mDb.CreateDatabaseFile());
  EXPECT_FALSE(mDb.SQLSelect("SELECT * FROM missing"));
  EXPECT_TRUE(mDb.Error());
  EXPECT_NE(mDb.ErrorMessage().find("missing"), std::string::npos);
  mDb.SQLExecute("CREATE TABLE t (a INTEGER NOT NULL)");
  EXPECT_FALSE(mDb.Error());
  // A NULL in a NOT NULL column fails, and so does a table that does not exist.
  mDb.InsertRecord("t", {{"a", Variant()}});
  EXPECT_TRUE(mDb.Error());
  mDb.InsertRecord("nosuch", {{"a", 1}});
  EXPECT_TRUE(mDb.Error());

  SQLiteDatabase absent;
  absent.DatabaseFile = mDir / "absent.sqlite";
  EXPECT_FALSE(absent.Connect());
  EXPECT_TRUE(absent.Error());
  EXPECT_FALSE(fs::exists(absent.DatabaseFile));  // connecting never creates a file

  SQLiteDatabase noFolder;
  noFolder.DatabaseFile = mDir / "no" / "such" / "x.sqlite";
  // Creating the file does not make the missing parent folders.
  EXPECT_FALSE(noFolder.CreateDatabaseFile());
  EXPECT_TRUE(noFolder.Error());
}

TEST_F(DatabaseTest, AutoCommitOffHoldsRowsUntilCommit) {
  ASSERT_TRUE(mDb.CreateDatabaseFile());
  mDb.SQLExecute("CREATE TABLE t (a INTEGER)");
  mDb.SetAutoCommit(false);
  auto insert = mDb.Prepare("INSERT INTO t (a) VALUES (?)");
  ASSERT_TRUE(insert);
  for (int i = 0; i < 100; ++i) {
    insert->BindInt64(1, i);
    ASSERT_TRUE(insert->Execute()) << mDb.ErrorMessage();
  }
  // Zero rows here shows the inserts are still held in an open transaction.
  EXPECT_EQ(count("t"), 0);  // another connection sees nothing yet
  mDb.Commit();
  EXPECT_FALSE(mDb.Error());
  EXPECT_EQ(count("t"), 100);

  // A rollback drops the open transaction; switching auto-commit on commits.
  insert->BindInt64(1, 1000);
  ASSERT_TRUE(insert->Execute());
  mDb.Rollback();
  EXPECT_EQ(count("t"), 100);
  ASSERT_TRUE(insert->Execute());
  mDb.SetAutoCommit(true);
  EXPECT_EQ(count("t"), 101);
}

TEST_F(DatabaseTest, YieldIntervalCallsBackWhileAQueryRuns) {
  ASSERT_TRUE(mDb.CreateDatabaseFile());
  int calls = 0;
  mDb.YieldProc = [&] { ++calls; };
  mDb.SetThreadYieldInterval(100);
  auto rs = mDb.SQLSelect(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<2000) SELECT sum(x) FROM c");
  ASSERT_TRUE(rs);
  // The recursive query sums 1 to 2000, which is 2000 × 2001 / 2 = 2001000.
  EXPECT_EQ(rs->ColumnValue(1).Int64Value(), 2001000);
  EXPECT_GT(calls, 0);
  mDb.SetThreadYieldInterval(0);
  rs.reset();
  int before = calls;
  rs = mDb.SQLSelect(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<2000) SELECT sum(x) FROM c");
  // With the interval at 0, the same query makes no callbacks.
  EXPECT_EQ(calls, before);
}

}  // namespace
