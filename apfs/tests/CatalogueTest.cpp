// The catalogue database and its CSV report, over real images and images
// made by the builder, with real SQLite files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "apfs/Corvane.h"
#include "testkit/FileAcl.h"
#include "testkit/FileFlags.h"
#include "testkit/FlagFolder.h"
#include "testkit/FileState.h"
#include "testkit/Fixtures.h"
#include "testkit/OpeningNoteImages.h"
#include "testkit/OrdinaryUser.h"
#include "apfs/DumpedDB.h"
#include "apfs/tests/CatalogueFile.h"
#include "apfs/tests/CopyTestSupport.h"
#include "app/Resources.h"
#include "framework/Database.h"
#include "framework/PendingFile.h"
#include "framework/RuntimeException.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

namespace fs = std::filesystem;
using namespace Corvane;

namespace {

const fs::path kFixtures = testkit::ApfsFixturesDir();

fs::path SourceDir() {
  const char* dir = std::getenv("ORDANIX_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(ORDANIX_TEST_SOURCE_DIR);
}

ApfsBuilder::VolumeOptions Named(const char* name) {
  ApfsBuilder::VolumeOptions options;
  options.Name = name;
  return options;
}

using Rows = std::vector<std::vector<std::string>>;

Rows Select(const fs::path& file, const std::string& query) {
  SQLiteDatabase db;
  db.DatabaseFile = file;
  EXPECT_TRUE(db.Connect()) << db.ErrorMessage();
  auto rs = db.SQLSelect(query);
  EXPECT_TRUE(rs) << query << ": " << db.ErrorMessage();
  Rows rows;
  for (; rs && !rs->AfterLastRow(); rs->MoveNext()) {
    rows.emplace_back();
    for (int32_t c = 1; c <= rs->ColumnCount(); ++c) rows.back().push_back(rs->ColumnValue(c).StringValue());
  }
  return rows;
}

// The newest message the library queued on the disk's own handle, for the
// tests that call the library on it directly.
std::string Queued(const Corvane::APFSDiskRef& disk) {
  const char* text = lastMessage(disk->_handle());
  return text == nullptr ? std::string() : std::string(text);
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every (folder, inode, name) the binding lists below inode 2 of a volume.
std::set<std::tuple<uint64_t, uint64_t, std::string>> ListedEntries(const APFSVolumeRef& vol) {
  std::set<std::tuple<uint64_t, uint64_t, std::string>> seen;
  std::vector<uint64_t> folders{2};
  while (!folders.empty()) {
    uint64_t folder = folders.back();
    folders.pop_back();
    auto dir = vol->ReadDir(folder);
    for (int32_t i = 0; i < dir->Count(); ++i) {
      auto entry = dir->Entry(i);
      seen.insert({folder, entry->ID, entry->name});
      if (entry->IsFolder()) folders.push_back(entry->ID);
    }
  }
  return seen;
}

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mDir = fs::temp_directory_path() /
           ("ordanix-cat-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mDir);
    fs::create_directories(mDir);
  }
  void TearDown() override {
    SetResourcesFolderForTesting({});
    fs::remove_all(mDir);
  }

  // Two volumes whose entries cover what the report shows: nested folders,
  // hard links in two folders, a symbolic link, a resource fork, a
  // compressed file, and names that need quoting.
  fs::path BuildTwoVolumes() {
    ApfsBuilder::Container c;
    auto& alpha = c.AddVolume(Named("Alpha"));
    uint64_t docs = alpha.AddFolder(ApfsBuilder::RootFolder, "docs");
    uint64_t nested = alpha.AddFolder(docs, "nested");
    alpha.AddFile(nested, "deep.txt", "deep\n");
    ApfsBuilder::Metadata mine;
    mine.Uid = 501;
    mine.Gid = 20;
    mine.ModifyTime = 1700000123000000000ull;
    uint64_t hello = alpha.AddFile(docs, "hello.txt", "hello\n", mine);
    alpha.SetXattr(hello, "com.example.colour", "blue");
    alpha.AddHardLink(ApfsBuilder::RootFolder, "hello-link", hello);
    uint64_t links = alpha.AddFolder(ApfsBuilder::RootFolder, "links");
    alpha.AddHardLink(links, "hello-again", hello);
    alpha.AddSymlink(ApfsBuilder::RootFolder, "to-hello", "docs/hello.txt");
    uint64_t fork = alpha.AddFile(ApfsBuilder::RootFolder, "with-fork.txt", "data\n");
    alpha.SetXattr(fork, "com.apple.ResourceFork", "fork bytes\n");
    ApfsBuilder::Metadata secret;
    secret.Permissions = 0600;
    alpha.AddFile(ApfsBuilder::RootFolder, "odd;name \"q\".txt", "odd\n", secret);
    alpha.AddFile(ApfsBuilder::RootFolder, "empty.txt", "");

    auto& beta = c.AddVolume(Named("Beta \"two\""));
    uint64_t photos = beta.AddFolder(ApfsBuilder::RootFolder, "Фото");
    beta.AddFile(photos, "a.jpg", std::string(5000, 'j'));
    beta.AddCompressedFile(ApfsBuilder::RootFolder, "note.txt", std::string(3000, 'n'));
    fs::path image = mDir / "two.img";
    c.Write(image.string(), {});
    return image;
  }

  // One volume with one file: for jobs that are refused or quick.
  fs::path BuildSolo() {
    ApfsBuilder::Container c;
    c.AddVolume(Named("Solo")).AddFile(ApfsBuilder::RootFolder, "one.txt", "one\n");
    const fs::path image = mDir / "solo.img";
    c.Write(image.string(), {});
    return image;
  }

  APFSDiskRef Open(const fs::path& image, uint64_t offset = 0) {
    std::string err;
    auto disk = APFSDisk::Open(image.string(), offset, err);
    EXPECT_TRUE(disk) << image << ": " << err;
    return disk;
  }

  fs::path mDir;
};

// ---- The catalogue holds every row ------------------------------------------------------

TEST_F(CatalogueTest, RealImagesHoldEveryEntryInodeAndFolderPath) {
  struct Case {
    const char* image;
    uint64_t offset;
    std::map<int64_t, std::string> paths;  // some folders and their paths
  };
  const Case cases[] = {
      {"bare-container.raw", 0, {{1, ""}, {2, "/"}, {16, "/a_directory"}, {3, "private-dir"}}},
      {"gpt-features.img", 20480, {{2, "/"}, {17, "/dir1"}, {18, "/dir1/nested"}, {20, "/ünïcødé"}}},
      {"gpt-case-sensitive.img", 20480, {{1, ""}, {2, "/"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    auto disk = Open(kFixtures / c.image, c.offset);
    ASSERT_TRUE(disk);
    fs::path db = mDir / "real.sqlite";
    fs::remove(db);
    DumpedDB writer;
    ASSERT_TRUE(writer.WriteDatabase(disk, db, [] { return false; })) << writer.ErrorMsg;
    EXPECT_EQ(writer.ErrorMsg, "");

    auto log = Select(db, "SELECT [when], info FROM log ORDER BY rowid");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0][1], DumpedDB::kCreditLine);
    EXPECT_EQ(log[1][1], "Finished successfully");
    for (const auto& row : log)
      EXPECT_TRUE(std::regex_match(row[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << row[0];
    EXPECT_EQ(Select(db, "SELECT rowid, info FROM disk"), (Rows{{"1", (kFixtures / c.image).string()}}));
    EXPECT_EQ(Select(db, "SELECT disk_rowid, [index], name FROM volume"),
              (Rows{{"1", "0", disk->Volumes[0]->name}}));

    // Every entry the binding lists is a named row, and no other below the root.
    std::set<std::tuple<uint64_t, uint64_t, std::string>> named;
    for (auto& r : Select(db, "SELECT cnid, inode_cnid, name FROM named WHERE volume_rowid=1 AND cnid<>1"))
      named.insert({std::stoull(r[0]), std::stoull(r[1]), r[2]});
    EXPECT_EQ(named, ListedEntries(disk->Volumes[0]));
    // Every entry's inode has its row, with the binding's attributes.
    EXPECT_EQ(Select(db, "SELECT count(*) FROM named n LEFT JOIN inode i ON i.cnid=n.inode_cnid WHERE i.cnid IS NULL"),
              (Rows{{"0"}}));
    for (auto& r : Select(db, "SELECT cnid, parent_cnid, modified, mode, uid, datalen FROM inode WHERE cnid>=16")) {
      auto node = APFSiNode::Read(disk->Volumes[0], std::stoull(r[0]));
      ASSERT_TRUE(node) << r[0];
      EXPECT_EQ(r[1], std::to_string(node->ParID));
      EXPECT_EQ(r[2], std::to_string(node->Modified->ns));
      EXPECT_EQ(r[3], std::to_string(node->mode));
      EXPECT_EQ(r[4], std::to_string(node->uid));
      if ((node->mode & 0170000) == 0100000) {
        EXPECT_EQ(r[5], std::to_string(node->LogicalSize)) << r[0];
      }
    }
    // One path row per folder; the ones we know by heart.
    EXPECT_EQ(Select(db, "SELECT count(*) FROM path"),
              Select(db, "SELECT count(DISTINCT inode_cnid) + 1 FROM named WHERE type=4"));
    for (const auto& [cnid, path] : c.paths)
      EXPECT_EQ(Select(db, "SELECT path FROM path WHERE cnid=" + std::to_string(cnid)), (Rows{{path}})) << cnid;
  }
}

// A catalogue of a container read as of an older checkpoint says so in its
// log, before the last row, though the window's line has taken the library's
// message long before; one of a container read whole holds no such row.
TEST_F(CatalogueTest, TheLogSaysWhatOpeningPassedOverAndNothingOfAWholeContainer) {
  for (const testkit::OpeningNoteImage& c : testkit::OpeningNoteImages(mDir)) {
    SCOPED_TRACE(c.what);
    auto disk = Open(c.image, c.offset);
    ASSERT_TRUE(disk);
    // The window's line shows the message and takes it.
    EXPECT_EQ(disk->LastMessage(), c.note);
    disk->ClearMessages();
    const fs::path db = mDir / "opened.sqlite";
    fs::remove(db);
    fs::remove(mDir / "opened.csv");
    DumpedDB writer;
    ASSERT_TRUE(writer.WriteCatalogue(disk, db, nullptr)) << writer.ErrorMsg;
    Rows expected = {{DumpedDB::kCreditLine}};
    if (!c.note.empty()) expected.push_back({"Container: " + c.note});
    expected.push_back({"Finished successfully"});
    EXPECT_EQ(Select(db, "SELECT info FROM log ORDER BY rowid"), expected);
    // The older state is catalogued whole.
    EXPECT_EQ(Select(db, "SELECT count(*) FROM volume"), (Rows{{std::to_string(disk->Volumes.size())}}));
  }
}

TEST_F(CatalogueTest, ReportOfRealImageGivesEachHardLinkItsOwnRow) {
  auto disk = Open(kFixtures / "gpt-features.img", 20480);
  ASSERT_TRUE(disk);
  fs::path db = mDir / "features.sqlite";
  DumpedDB writer;
  ASSERT_TRUE(writer.WriteCatalogue(disk, db, [] { return false; })) << writer.ErrorMsg;
  std::string csv = ReadFile(mDir / "features.csv");
  auto has = [&](const std::string& line) {
    return csv.find("\n" + line) != std::string::npos;
  };
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "\"volname\";\"dir\";\"name\";\"type\";\"created\";\"modified\";\"changed\";\"accessed\";\"uid\";"
            "\"gid\";\"mode\";\"file_size\";\"rsrc_size\";\"symlink\"");
  EXPECT_TRUE(has("\"ACCEPT\";\"/\";\"hello.txt\";8;"));
  EXPECT_TRUE(has("\"ACCEPT\";\"/\";\"hardlink-to-hello\";8;"));
  EXPECT_TRUE(has("\"ACCEPT\";\"/dir1/nested\";\"deep.txt\";8;"));
  EXPECT_TRUE(has("\"ACCEPT\";\"/ünïcødé\";\"файл.txt\";8;"));
  EXPECT_NE(csv.find(";33188;23893;10163;\"\""), std::string::npos);  // compressed.txt: real size, data in its fork
  EXPECT_NE(csv.find(";33188;23;34;\"\""), std::string::npos);       // rsrc.txt: resource fork length
  EXPECT_NE(csv.find(";41453;\"\";\"\";\"hello.txt\""), std::string::npos);  // link-to-hello's target
  EXPECT_NE(csv.back(), '\n');
}

// ---- The two-volume image and its expected report -----------------------------------------

TEST_F(CatalogueTest, TwoVolumeImageReportMatchesTheExpectedFile) {
  auto disk = Open(BuildTwoVolumes());
  ASSERT_TRUE(disk);
  ASSERT_EQ(disk->Volumes.size(), 2u);
  fs::path db = mDir / "two.sqlite";
  DumpedDB writer;
  ASSERT_TRUE(writer.WriteDatabase(disk, db, [] { return false; })) << writer.ErrorMsg;
  EXPECT_EQ(Select(db, "SELECT rowid, disk_rowid, [index], name FROM volume"),
            (Rows{{"1", "1", "0", "Alpha"}, {"2", "1", "1", "Beta \"two\""}}));
  for (int v = 0; v < 2; ++v) {
    std::set<std::tuple<uint64_t, uint64_t, std::string>> named;
    for (auto& r : Select(db, "SELECT cnid, inode_cnid, name FROM named WHERE cnid<>1 AND volume_rowid=" +
                                  std::to_string(v + 1)))
      named.insert({std::stoull(r[0]), std::stoull(r[1]), r[2]});
    EXPECT_EQ(named, ListedEntries(disk->Volumes[v])) << v;
  }

  fs::path csv = mDir / "two.csv";
  ASSERT_TRUE(writer.WriteReport(db, csv, [] { return false; })) << writer.ErrorMsg;
  fs::path expected = SourceDir() / "apfs/tests/data/two-volumes.csv";
  if (std::getenv("ORDANIX_UPDATE_EXPECTED")) fs::copy_file(csv, expected, fs::copy_options::overwrite_existing);
  EXPECT_EQ(ReadFile(csv), ReadFile(expected)) << "compare " << csv << " with " << expected;
}

// The report's cells, split as a spreadsheet splits them: ";" between
// fields, a line feed between rows, both kept inside double quotes.
Rows ReportCells(const std::string& csv) {
  Rows rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < csv.size(); ++i) {
    const char c = csv[i];
    if (quoted && c == '"' && i + 1 < csv.size() && csv[i + 1] == '"') rows.back().back() += csv[++i];
    else if (c == '"') quoted = !quoted;
    else if (!quoted && c == ';') rows.back().emplace_back();
    else if (!quoted && c == '\n') rows.emplace_back(1);
    else rows.back().back() += c;
  }
  return rows;
}

// Names from a disk are hostile input: a text cell that a spreadsheet would
// take for a formula gets a single quote in front, so that it shows as text
// and runs nothing; so does one that begins with a quote, so that taking
// the first quote away always gives the name back. The database keeps every
// name exactly.
TEST_F(CatalogueTest, FormulaLikeNamesReadBackAsTextFromTheReport) {
  const struct {
    std::string name;
    bool marked;
  } cases[] = {
      {"=cmd|' \\C calc'!A0", true}, {"+1+1", true}, {"-2+3", true}, {"@SUM(1;2)", true},
      {"\tHYPERLINK", true}, {"\rreturn", true}, {"\xEF\xBC\x9D" "1+1", true},  // a full-width "="
      {"'=quoted", true}, {"'plain", true}, {"plain=1", false}, {"a+b-c@d", false},
  };
  ApfsBuilder::Container c;
  auto& volume = c.AddVolume(Named("=1+2"));
  for (const auto& k : cases) volume.AddFile(ApfsBuilder::RootFolder, k.name, "x");
  volume.AddSymlink(ApfsBuilder::RootFolder, "link", "@target");
  const fs::path image = mDir / "formulas.img", db = mDir / "formulas.sqlite", csv = mDir / "formulas.csv";
  c.Write(image.string(), {});
  auto disk = Open(image);
  ASSERT_TRUE(disk);
  DumpedDB writer;
  ASSERT_TRUE(writer.WriteDatabase(disk, db, nullptr)) << writer.ErrorMsg;
  ASSERT_TRUE(writer.WriteReport(db, csv, nullptr)) << writer.ErrorMsg;

  std::map<std::string, Rows::value_type> byName;  // the report's rows by the name cell
  for (const auto& row : ReportCells(ReadFile(csv))) {
    ASSERT_EQ(row.size(), 14u) << row[0];
    byName[row[2]] = row;
  }
  std::set<std::string> stored;
  for (const auto& row : Select(db, "SELECT name FROM named")) stored.insert(row[0]);
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.name));
    EXPECT_EQ(stored.count(k.name), 1u);
    const std::string cell = (k.marked ? "'" : "") + k.name;
    ASSERT_EQ(byName.count(cell), 1u) << ReadFile(csv);
    EXPECT_EQ(byName[cell][0], "'=1+2");  // the volume's name
  }
  EXPECT_EQ(Select(db, "SELECT name FROM volume"), (Rows{{"=1+2"}}));
  ASSERT_EQ(byName.count("link"), 1u);
  EXPECT_EQ(byName["link"][13], "'@target");
}

// A report of several thousand entries, more than one block of rows and
// with attribute rows among them, is the query's rows read in one go, each
// turned into a line by CSV, in the database's order. The database it is read
// from is a normal one: it passes SQLite's own check and has its journal on
// disk when opened again. A stop is asked for after every 1,000th row and
// leaves no report.
TEST_F(CatalogueTest, ReportOfManyEntriesIsTheQueryReadInOneGo) {
  ApfsBuilder::Container c;
  auto& v = c.AddVolume(Named("many"));
  std::vector<uint64_t> folders;
  for (int f = 0; f < 7; ++f) folders.push_back(v.AddFolder(ApfsBuilder::RootFolder, "folder " + std::to_string(f)));
  for (int i = 0; i < 15000; ++i) {
    uint64_t parent = folders[size_t(i) % folders.size()];
    std::string name = "entry \"" + std::to_string(i) + "\";x";
    if (i % 997 == 0) {
      v.AddSymlink(parent, name, "target-" + std::to_string(i));
    } else {
      uint64_t file = v.AddFile(parent, name, i % 13 == 0 ? "data\n" : "");
      if (i % 1499 == 0) v.SetXattr(file, "com.apple.ResourceFork", "fork of " + std::to_string(i));
    }
  }
  fs::path image = mDir / "many.img";
  c.Write(image.string(), {});
  auto disk = Open(image);
  ASSERT_TRUE(disk);
  fs::path db = mDir / "many.sqlite";
  DumpedDB writer;
  ASSERT_TRUE(writer.WriteDatabase(disk, db, nullptr)) << writer.ErrorMsg;
  EXPECT_EQ(Select(db, "PRAGMA integrity_check"), (Rows{{"ok"}}));
  EXPECT_EQ(Select(db, "PRAGMA journal_mode"), (Rows{{"delete"}}));

  std::string expected;
  {
    SQLiteDatabase check;
    check.DatabaseFile = db;
    ASSERT_TRUE(check.Connect());
    auto rs = check.SQLSelect(DumpedDB::kReportQuery);
    ASSERT_TRUE(rs) << check.ErrorMessage();
    std::vector<Variant> values;
    for (int32_t col = 1; col <= rs->ColumnCount(); ++col) values.emplace_back(rs->ColumnName(col));
    expected = writer.CSV(values, ";");
    for (; !rs->AfterLastRow(); rs->MoveNext()) {
      values.clear();
      for (int32_t col = 1; col <= rs->ColumnCount(); ++col) values.push_back(rs->ColumnValue(col));
      expected += '\n';
      expected += writer.CSV(values, ";");
    }
  }
  ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'), 15000);
  ASSERT_NE(expected.find(";0;12;\"\"\n"), std::string::npos);  // "fork of 1499": the fork's length
  ASSERT_NE(expected.find("\"target-997\""), std::string::npos);

  fs::path csv = mDir / "many.csv";
  int calls = 0;
  ASSERT_TRUE(writer.WriteReport(db, csv, [&] { return ++calls, false; })) << writer.ErrorMsg;
  EXPECT_TRUE(ReadFile(csv) == expected);
  EXPECT_EQ(calls, 1 + 15000 / 1000);  // once after the query, then after every 1,000th row
  fs::remove(csv);

  calls = 0;
  EXPECT_TRUE(writer.WriteReport(db, csv, [&] { return ++calls == 4; }));
  EXPECT_EQ(calls, 4);
  EXPECT_FALSE(fs::exists(csv));
  EXPECT_EQ(std::distance(fs::directory_iterator(mDir), fs::directory_iterator()), 2);  // the image and the database
}

// The report goes through a temporary file beside it: a stop or a failure
// leaves what was there before and no stray file, a success replaces it
// whole as an ordinary file.
TEST_F(CatalogueTest, ReportIsWrittenWholeOrNotAtAll) {
  auto disk = Open(BuildTwoVolumes());
  ASSERT_TRUE(disk);
  fs::path db = mDir / "two.sqlite";
  DumpedDB writer;
  ASSERT_TRUE(writer.WriteDatabase(disk, db, nullptr)) << writer.ErrorMsg;
  auto files = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(mDir)) names.insert(e.path().filename().string());
    return names;
  };
  fs::path csv = mDir / "two.csv";
  std::ofstream(csv) << "an older report";
  const auto before = files();

  EXPECT_TRUE(writer.WriteReport(db, csv, [] { return true; }));
  EXPECT_EQ(ReadFile(csv), "an older report");
  EXPECT_EQ(files(), before);

  fs::create_directories(mDir / "taken.csv");
  EXPECT_FALSE(writer.WriteReport(db, mDir / "taken.csv", nullptr));
  EXPECT_NE(writer.ErrorMsg.find("Can't write the report file"), std::string::npos) << writer.ErrorMsg;
  fs::remove(mDir / "taken.csv");
  EXPECT_EQ(files(), before);

  mode_t mask = ::umask(022);
  EXPECT_TRUE(writer.WriteReport(db, csv, nullptr)) << writer.ErrorMsg;
  ::umask(mask);
  EXPECT_EQ(ReadFile(csv), ReadFile(SourceDir() / "apfs/tests/data/two-volumes.csv"));
  EXPECT_EQ(files(), before);
  EXPECT_EQ(fs::status(csv).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// The whole job deletes only what it made: an older report survives a stop
// in the report step, a database named like its report, or whose database
// or journal path holds a folder, is refused before anything is written,
// and an old database or journal that cannot be deleted stops the job with
// its message.
TEST_F(CatalogueTest, WholeJobDeletesOnlyWhatItMade) {
  auto disk = Open(BuildTwoVolumes());
  ASSERT_TRUE(disk);
  fs::path db = mDir / "job.sqlite";
  fs::path csv = mDir / "job.csv";
  int askedInFullRun = 0;
  {
    DumpedDB writer;
    ASSERT_TRUE(writer.WriteCatalogue(disk, db, [&] { return ++askedInFullRun, false; })) << writer.ErrorMsg;
    ASSERT_TRUE(fs::exists(csv));
  }
  // The last question comes after the report's query: a stop there.
  std::ofstream(csv, std::ios::trunc) << "an older report";
  const std::string olderDb = ReadFile(db);
  int asked = 0;
  DumpedDB stopped;
  EXPECT_TRUE(stopped.WriteCatalogue(disk, db, [&] { return ++asked >= askedInFullRun; }, DumpedDB::ExistingOutputs(db)));
  EXPECT_TRUE(stopped.Stopped());
  EXPECT_EQ(stopped.ErrorMsg, "");
  EXPECT_EQ(ReadFile(db), olderDb);
  EXPECT_EQ(ReadFile(csv), "an older report");

  struct Case {
    const char* db;
    const char* blocked;  // made a folder with a file in it
    const char* message;
  } cases[] = {
      {"same.csv", nullptr, "The database can't have the name its report would get."},
      {"locked.sqlite", "locked.sqlite", "locked.sqlite: it is a folder, not a regular file."},
      {"journal.sqlite", "journal.sqlite-journal", "journal.sqlite-journal is a folder, not a regular file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    std::ofstream(mDir / c.db) << "older";
    if (c.blocked) {
      fs::remove(mDir / c.blocked);
      fs::create_directories(mDir / c.blocked);
      std::ofstream(mDir / c.blocked / "inside") << "x";
    }
    DumpedDB writer;
    EXPECT_FALSE(writer.WriteCatalogue(disk, mDir / c.db, nullptr));
    EXPECT_NE(writer.ErrorMsg.find(c.message), std::string::npos) << writer.ErrorMsg;
    if (c.blocked) EXPECT_TRUE(fs::exists(mDir / c.blocked / "inside"));
    else EXPECT_EQ(ReadFile(mDir / c.db), "older");
  }
  EXPECT_EQ(ReadFile(csv), "an older report");

  // Files that cannot be deleted: on a file system made read-only (where
  // this process may mount one).
  const fs::path ro = mDir / "ro";
  fs::create_directories(ro);
  if (::mount("tmpfs", ro.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
    GTEST_LOG_(INFO) << "no tmpfs can be mounted here: the undeletable cases are left out";
    return;
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{ro};
  std::ofstream(ro / "locked.sqlite") << "older";
  std::ofstream(ro / "journal.sqlite-journal") << "older";
  ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0);
  const std::pair<const char*, std::string> undeletable[] = {
      {"locked.sqlite", "Can't replace existing database file: " + (ro / "locked.sqlite").string()},
      {"journal.sqlite", "Can't replace existing database journal file: " + (ro / "journal.sqlite-journal").string()},
  };
  for (const auto& [name, message] : undeletable) {
    DumpedDB writer;
    EXPECT_FALSE(writer.WriteCatalogue(disk, ro / name, nullptr));
    EXPECT_EQ(writer.ErrorMsg.rfind(message + ": its folder " + ro.string() + " can't be changed", 0), 0u)
        << writer.ErrorMsg;
  }
  EXPECT_EQ(ReadFile(ro / "locked.sqlite"), "older");
  EXPECT_EQ(ReadFile(ro / "journal.sqlite-journal"), "older");
}

// The job itself, whoever calls it, refuses to write over the image it
// reads, by any of the names its files would take, and over anything that
// is no regular file: before anything is deleted or written.
TEST_F(CatalogueTest, TheImageBeingReadIsNeverReplaced) {
  const fs::path image = BuildTwoVolumes();
  auto disk = Open(image);
  ASSERT_TRUE(disk);
  fs::create_hard_link(image, mDir / "r.csv");
  fs::create_hard_link(image, mDir / "j.sqlite-journal");
  fs::create_hard_link(image, mDir / "w.sqlite-wal");
  fs::create_symlink(image, mDir / "link.sqlite");
  ASSERT_EQ(::mkfifo((mDir / "fifo.sqlite").c_str(), 0644), 0);
  // The image's names: where each lives, its size and times, and what the
  // image holds (a hash of its data ranges: the sparse image is 512 MiB).
  const char* const imageNames[] = {"two.img", "r.csv", "j.sqlite-journal", "w.sqlite-wal"};
  std::map<std::string, testkit::FileState> before;
  for (const char* name : imageNames) before[name] = testkit::StateOf(mDir / name);
  ASSERT_FALSE(before["two.img"].data.empty());
  struct Case {
    const char* db;
    const char* message;
  } cases[] = {
      {"two.img", "Can't write the catalogue over the disk image that is open in this window."},
      {"link.sqlite", "Can't write the catalogue over the disk image that is open in this window."},
      {"r.sqlite", "Can't write the report over the disk image that is open in this window"},
      {"j.sqlite", "j.sqlite-journal is the disk image that is open in this window."},
      {"w.sqlite", "w.sqlite-wal is the disk image that is open in this window."},
      {"fifo.sqlite", "fifo.sqlite: it is a FIFO, not a regular file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    DumpedDB writer;
    EXPECT_FALSE(writer.WriteCatalogue(disk, mDir / c.db, nullptr));
    EXPECT_NE(writer.ErrorMsg.find(c.message), std::string::npos) << writer.ErrorMsg;
    // A write or a replacement moves the change time or the inode.
    for (const char* name : imageNames) {
      testkit::FileState now = testkit::StateOf(mDir / name, false);
      now.data = before[name].data;
      EXPECT_EQ(now, before[name]) << name;
    }
    EXPECT_TRUE(fs::is_symlink(mDir / "link.sqlite"));
    EXPECT_TRUE(fs::is_fifo(mDir / "fifo.sqlite"));
  }
  for (const char* name : imageNames) EXPECT_EQ(testkit::StateOf(mDir / name), before[name]) << name;
  EXPECT_EQ(fs::hard_link_count(image), 4u);
  // No file of the job's was made beside them.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(mDir)) entries += e.path() != image ? 1 : 0;
  EXPECT_EQ(entries, 5u);
}

// ---- Nothing replaced that the user did not agree to ----------------------------------------

// The job replaces an older report only when the user agreed to, and no
// output that appeared after the question; a caller that asks nobody keeps
// replacing an older database and its journal. Refused jobs leave every
// file as it was and make none, for this process and for an ordinary user.
TEST_F(CatalogueTest, OnlyWhatTheUserAgreedToIsReplaced) {
  auto disk = Open(BuildSolo());
  ASSERT_TRUE(disk);
  const fs::path folder = mDir / "evidence";
  fs::create_directory(folder);
  ASSERT_TRUE(testkit::GiveToOrdinaryUser(folder.c_str()));
  const fs::path db = folder / "evidence.sqlite", csv = folder / "evidence.csv";
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    Names existing;                // each holds "mine: <name>"
    std::optional<Names> agreed;   // none: a caller that asked nobody
    std::string refusal;           // "" when the job writes
  } cases[] = {
      {"the user's report, nobody asked", {"evidence.csv"}, std::nullopt,
       "Can't replace the existing report " + csv.string() +
           ": nobody was asked whether it may be replaced. Nothing was changed."},
      {"a report that appeared after the question", {"evidence.sqlite", "evidence.csv"}, Names{"evidence.sqlite"},
       "Can't replace " + csv.string() + ": it was not among the files you agreed to replace. Nothing was changed."},
      {"a journal that appeared after the question", {"evidence.sqlite-journal"}, Names{},
       "Can't replace " + (folder / "evidence.sqlite-journal").string() +
           ": it was not among the files you agreed to replace. Nothing was changed."},
      {"the user's report, agreed to", {"evidence.csv"}, Names{"evidence.csv"}, ""},
      {"an older database and journal, nobody asked", {"evidence.sqlite", "evidence.sqlite-journal"}, std::nullopt,
       ""},
  };
  auto listing = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) {
      // Small files whole; a catalogue or report by its size and first bytes.
      const std::string bytes = ReadFile(e.path());
      files[e.path().filename().string()] =
          bytes.size() <= 64 ? bytes : std::to_string(bytes.size()) + " bytes: " + bytes.substr(0, 24);
    }
    return files;
  };
  for (const bool ordinary : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (ordinary ? ", as an ordinary user" : ""));
      // The whole job runs in this process only: the child stops at refusals.
      if (ordinary && c.refusal.empty()) continue;
      for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
      for (const auto& name : c.existing) {
        std::ofstream(folder / name) << "mine: " << name;
        ASSERT_TRUE(testkit::GiveToOrdinaryUser((folder / name).c_str()));
      }
      DumpedDB::Agreement agreed;
      if (c.agreed) {
        agreed.emplace();
        for (const auto& name : *c.agreed) agreed->push_back(folder / name);
      }
      const auto before = listing();
      auto job = [&] {
        DumpedDB writer;
        return writer.WriteCatalogue(disk, db, nullptr, agreed) ? std::string() : writer.ErrorMsg;
      };
      const std::string answer = ordinary ? testkit::AsOrdinaryUser(job) : job();
      EXPECT_EQ(answer, c.refusal);
      if (!c.refusal.empty()) {
        EXPECT_EQ(listing(), before) << "a file was changed, removed or made";
        continue;
      }
      EXPECT_NE(ReadFile(csv).find("\"one.txt\""), std::string::npos);
      EXPECT_EQ(Select(db, "SELECT name FROM volume"), (Rows{{"Solo"}}));
      EXPECT_FALSE(fs::exists(folder / "evidence.sqlite-journal"));
    }
  }
}

// Whatever would stop the job part-way stops it before anything is deleted:
// a journal or report that may not be removed or replaced (immutable,
// append-only, another user's file in a sticky folder such as /tmp). The
// older database stays byte for byte and the job says why in words.
TEST_F(CatalogueTest, AnOlderDatabaseStaysWhenAnOutputCannotBeReplaced) {
  if (!testkit::RunsAsRoot()) GTEST_SKIP() << "flags and another user's files in a sticky folder need root";
  auto disk = Open(BuildSolo());
  ASSERT_TRUE(disk);
  const fs::path own = mDir / "own", sticky = mDir / "sticky";
  fs::create_directory(own);
  fs::create_directory(sticky);
  ASSERT_TRUE(testkit::GiveToOrdinaryUser(own.c_str()));
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const std::string othersFile = "it belongs to another user, in a folder where only a file's owner may remove it";
  struct Case {
    const char* what;
    bool inSticky;         // the blocking file is root's, world-writable
    const char* blocking;  // the output that cannot be replaced
    int flags;
    const char* kind;
    std::string reason;
    bool rootRefused;  // root may remove another's file from a sticky folder
  } cases[] = {
      {"an immutable journal", false, "x.sqlite-journal", FS_IMMUTABLE_FL, "database journal file", "it is immutable",
       true},
      {"an immutable write-ahead log", false, "x.sqlite-wal", FS_IMMUTABLE_FL, "database journal file",
       "it is immutable", true},
      {"an append-only report", false, "x.csv", FS_APPEND_FL, "report file", "it is append-only", true},
      {"another user's journal in a sticky folder", true, "x.sqlite-journal", 0, "database journal file", othersFile,
       false},
      {"another user's world-writable report in a sticky folder", true, "x.csv", 0, "report file", othersFile, false},
  };
  for (const bool ordinary : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (ordinary ? ", as an ordinary user" : ", as root"));
      if (!ordinary && !c.rootRefused) continue;
      const fs::path folder = c.inSticky ? sticky : own;
      const fs::path db = folder / "x.sqlite", blocking = folder / c.blocking;
      std::ofstream(db) << "an older database";
      std::ofstream(blocking) << "older " << c.blocking;
      ASSERT_TRUE(testkit::GiveToOrdinaryUser(db.c_str()));
      if (c.inSticky) ASSERT_EQ(::chmod(blocking.c_str(), 0666), 0);
      else ASSERT_TRUE(testkit::GiveToOrdinaryUser(blocking.c_str()));
      {
        testkit::FlagsUndo undo;
        if (c.flags && !undo.Set(blocking, c.flags)) GTEST_SKIP() << "no file flags on this file system";
        // The user agreed to replace both.
        const DumpedDB::Agreement agreed = std::vector<fs::path>{db, blocking};
        auto job = [&] {
          DumpedDB writer;
          return writer.WriteCatalogue(disk, db, nullptr, agreed) ? std::string("written") : writer.ErrorMsg;
        };
        EXPECT_EQ(ordinary ? testkit::AsOrdinaryUser(job) : job(),
                  "Can't replace existing " + std::string(c.kind) + ": " + blocking.string() + ": " + c.reason + ".");
        EXPECT_EQ(ReadFile(db), "an older database");
        EXPECT_EQ(ReadFile(blocking), "older " + std::string(c.blocking));
        size_t files = 0;
        for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 2u) << "a file was made or removed";
      }
      fs::remove(db);
      fs::remove(blocking);
    }
  }
}

#ifdef CATALOGUE_BENCH_TOOL
// The benchmark reads the image it is given and writes nothing beside it: a
// file that is no image stays as it was, and so do an image and the files
// next to it that a run could take for its own.
TEST_F(CatalogueTest, BenchmarkLeavesExistingFilesAlone) {
  auto run = [](const fs::path& image, std::string* out = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(CATALOGUE_BENCH_TOOL, {"--image", QString::fromStdString(image.string())});
    p.waitForFinished(300000);
    if (out) *out = p.readAll().toStdString();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  };
  // Names, sizes and modification times; the contents of the small files.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(mDir)) {
      std::string& f = files[e.path().filename().string()];
      f = std::to_string(e.file_size()) + " " + std::to_string(e.last_write_time().time_since_epoch().count());
      if (e.file_size() < 4096) f += " " + ReadFile(e.path());
    }
    return files;
  };
  std::ofstream(mDir / "notes.img") << "my own notes, not an image";
  auto before = snapshot();
  EXPECT_NE(run(mDir / "notes.img"), 0);
  EXPECT_EQ(snapshot(), before);

  fs::path image = BuildTwoVolumes();
  std::ofstream(mDir / "two.sqlite") << "mine";
  std::ofstream(mDir / "two.csv") << "mine too";
  before = snapshot();
  std::string out;
  EXPECT_EQ(run(image, &out), 0) << out;
  EXPECT_EQ(snapshot(), before);
  EXPECT_NE(out.find("volume 0 'Alpha'"), std::string::npos) << out;
  EXPECT_NE(out.find("volume 1 'Beta \"two\"'"), std::string::npos) << out;
}
#endif

TEST_F(CatalogueTest, CancelDuringSecondVolumeLeavesCancelledByUserAndNoReport) {
  auto disk = Open(BuildTwoVolumes());
  ASSERT_TRUE(disk);
  fs::path db = mDir / "stop.sqlite";
  // Each small volume calls back once, when it is done; the second call is
  // inside the second volume.
  int calls = 0;
  DumpedDB writer;
  EXPECT_TRUE(writer.WriteDatabase(disk, db, [&] { return ++calls >= 2; }));
  EXPECT_EQ(writer.ErrorMsg, "");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Select(db, "SELECT info FROM log ORDER BY rowid DESC LIMIT 1"), (Rows{{"Cancelled by user"}}));
  EXPECT_EQ(Select(db, "SELECT count(*) FROM volume"), (Rows{{"2"}}));
  EXPECT_EQ(Select(db, "SELECT DISTINCT volume_rowid FROM path"), (Rows{{"1"}}));
  EXPECT_EQ(Select(db, "SELECT count(*) FROM named WHERE volume_rowid=2"), (Rows{{"0"}}));
  EXPECT_EQ(disk->LastMessage(), "");  // a stop is no failure: the library queued nothing

  // A stop right after the query: no report file.
  fs::path csv = mDir / "stop.csv";
  EXPECT_TRUE(writer.WriteReport(db, csv, [] { return true; }));
  EXPECT_FALSE(fs::exists(csv));

  // The whole job removes what it wrote and keeps an older database of that name.
  fs::path jobDb = mDir / "job.sqlite";
  std::ofstream(jobDb) << "old";
  std::ofstream(mDir / "job.sqlite-journal") << "old";
  calls = 0;
  DumpedDB job;
  EXPECT_TRUE(job.WriteCatalogue(disk, jobDb, [&] { return ++calls >= 2; }));
  EXPECT_TRUE(job.Stopped());
  EXPECT_EQ(ReadFile(jobDb), "old");
  EXPECT_EQ(ReadFile(mDir / "job.sqlite-journal"), "old");
  EXPECT_FALSE(fs::exists(mDir / "job.csv"));
}

// The library's writer on its own: progress in steps, and a stop in the middle
// of a volume that leaves none of its rows.
std::vector<double> gProgress;
int gStopAt = 0;
void RecordProgress(double progress, int32_t* abort) {
  gProgress.push_back(progress);
  *abort = gStopAt > 0 && int(gProgress.size()) >= gStopAt ? 1 : 0;
}

TEST_F(CatalogueTest, LibraryWriterReportsProgressAndStopsMidVolume) {
  ApfsBuilder::Container c;
  auto& v = c.AddVolume(Named("many"));
  uint64_t folder = v.AddFolder(ApfsBuilder::RootFolder, "many");
  for (int i = 0; i < 3000; ++i) v.AddFile(folder, "f" + std::to_string(i), "");
  fs::path image = mDir / "many.img";
  c.Write(image.string(), {});
  auto disk = Open(image);
  ASSERT_TRUE(disk);
  fs::path db = mDir / "many.sqlite";
  ASSERT_TRUE(MakeCatalogueFile(db));
  gProgress.clear();
  gStopAt = 0;
  ASSERT_TRUE(writeDB(disk->_handle(), 0, db.c_str(), 7, RecordProgress)) << Queued(disk);
  ASSERT_GE(gProgress.size(), 3u);
  EXPECT_TRUE(std::is_sorted(gProgress.begin(), gProgress.end()));
  EXPECT_GT(gProgress.front(), 0.0);
  EXPECT_EQ(gProgress.back(), 1.0);
  EXPECT_EQ(Select(db, "SELECT count(*) FROM named WHERE volume_rowid=7 AND cnid<>1"), (Rows{{"3001"}}));
  EXPECT_EQ(Select(db, "SELECT count(*) FROM inode WHERE volume_rowid=7"), (Rows{{"3003"}}));

  gProgress.clear();
  gStopAt = 2;
  EXPECT_TRUE(writeDB(disk->_handle(), 0, db.c_str(), 8, RecordProgress));
  EXPECT_EQ(gProgress.size(), 2u);
  EXPECT_EQ(Queued(disk), "");
  EXPECT_EQ(Select(db, "SELECT count(*) FROM named WHERE volume_rowid=8"), (Rows{{"0"}}));
  EXPECT_EQ(Select(db, "SELECT count(*) FROM inode WHERE volume_rowid=8"), (Rows{{"0"}}));

  // A file that is no catalogue is refused with a message.
  std::ofstream(mDir / "plain.txt") << "not a database";
  EXPECT_FALSE(writeDB(disk->_handle(), 0, (mDir / "plain.txt").c_str(), 9, nullptr));
  EXPECT_NE(Queued(disk), "");
  clearMessages(disk->_handle());
  EXPECT_FALSE(writeDB(disk->_handle(), 0, (mDir / "absent.sqlite").c_str(), 9, nullptr));
  EXPECT_FALSE(fs::exists(mDir / "absent.sqlite"));
}

// ---- Failures ------------------------------------------------------------------------------

// Browsing goes on while the catalogue is written: from inside the progress
// callback on the writer's thread (the handle's lock is not held there) and
// from a second thread, with every answer complete. The first callback waits
// until the second thread has browsed once, so that happens while the
// catalogue is being written however the threads are scheduled.
CorvaneDisk* gBrowsed = nullptr;
uint64_t gBrowsedFile = 0;
int gCallbackFailures = 0, gCallbacks = 0;
std::shared_future<void> gOtherBrowsed;
void BrowseFromCallback(double, int32_t* abort) {
  *abort = 0;
  if (++gCallbacks == 1) gOtherBrowsed.wait();
  CorvaneDir* dir = openDir(gBrowsed, 0, 2);
  if (dirEntryCount(dir) != 2) ++gCallbackFailures;
  closeDir(dir);
  char buf[16];
  int32_t got = 0;
  if (!readFileData(gBrowsed, 0, gBrowsedFile, 0, 16, buf, &got) || got != 5) ++gCallbackFailures;
}

TEST_F(CatalogueTest, BrowsingGoesOnWhileTheCatalogueIsWritten) {
  ApfsBuilder::Container c;
  auto& v = c.AddVolume(Named("busy"));
  uint64_t folder = v.AddFolder(ApfsBuilder::RootFolder, "many");
  for (int i = 0; i < 5000; ++i) v.AddFile(folder, "f" + std::to_string(i), "");
  gBrowsedFile = v.AddFile(ApfsBuilder::RootFolder, "five", "12345");
  fs::path image = mDir / "busy.img";
  c.Write(image.string(), {});
  auto disk = Open(image);
  ASSERT_TRUE(disk);
  fs::path db = mDir / "busy.sqlite";
  ASSERT_TRUE(MakeCatalogueFile(db));
  gBrowsed = disk->_handle();
  gCallbackFailures = gCallbacks = 0;
  std::atomic<bool> writing{true};
  std::atomic<int> otherFailures{0}, otherRounds{0};
  std::promise<void> browsedOnce;
  gOtherBrowsed = browsedOnce.get_future().share();
  std::thread other([&] {
    while (writing) {
      CorvaneDir* dir = openDir(gBrowsed, 0, folder);
      if (dirEntryCount(dir) != 5000) ++otherFailures;
      closeDir(dir);
      CorvaneFileAttributes a;
      if (!getAttributes(gBrowsed, 0, gBrowsedFile, &a, sizeof a) || a.LogicalSize != 5) ++otherFailures;
      if (++otherRounds == 1) browsedOnce.set_value();
    }
  });
  bool written = writeDB(gBrowsed, 0, db.c_str(), 3, BrowseFromCallback);
  writing = false;
  other.join();
  ASSERT_TRUE(written) << Queued(disk);
  EXPECT_GE(gCallbacks, 5);
  EXPECT_EQ(gCallbackFailures, 0);
  EXPECT_EQ(otherFailures.load(), 0);
  EXPECT_GT(otherRounds.load(), 0);
  EXPECT_EQ(Select(db, "SELECT count(*) FROM inode WHERE volume_rowid=3"), (Rows{{"5004"}}));
}

TEST_F(CatalogueTest, FailuresEndWithTheirMessage) {
  auto disk = Open(kFixtures / "bare-container.raw");
  ASSERT_TRUE(disk);
  {
    DumpedDB writer;
    EXPECT_FALSE(writer.WriteDatabase(disk, mDir / "no" / "such" / "x.sqlite", nullptr));
    EXPECT_EQ(writer.ErrorMsg, "Can't create database file.");
  }
  {
    // No schema: the first log row fails, with the database's message.
    SetResourcesFolderForTesting(mDir);
    DumpedDB writer;
    EXPECT_FALSE(writer.WriteDatabase(disk, mDir / "noschema.sqlite", nullptr));
    EXPECT_NE(writer.ErrorMsg.find("no such table: log"), std::string::npos) << writer.ErrorMsg;
  }
  {
    // The library refuses the volume: its message ends the log.
    fs::path res = mDir / "res";
    fs::create_directories(res);
    std::string schema = ReadFile(SourceDir() / "app/resources/db_structure.sql");
    schema.replace(schema.find("CREATE TABLE named"), 18, "CREATE TABLE other");
    std::ofstream(res / "db_structure.sql") << schema;
    SetResourcesFolderForTesting(res);
    fs::path db = mDir / "nonamed.sqlite";
    DumpedDB writer;
    EXPECT_FALSE(writer.WriteDatabase(disk, db, nullptr));
    EXPECT_NE(writer.ErrorMsg.find("no such table: named"), std::string::npos) << writer.ErrorMsg;
    EXPECT_EQ(disk->LastMessage(), "");  // the library's queue was emptied
    EXPECT_EQ(Select(db, "SELECT info FROM log ORDER BY rowid DESC LIMIT 1"),
              (Rows{{"Aborted due to error: " + writer.ErrorMsg}}));
    EXPECT_EQ(Select(db, "SELECT count(*) FROM path"), (Rows{{"0"}}));
  }
  SetResourcesFolderForTesting({});
  {
    DumpedDB writer;
    EXPECT_FALSE(writer.WriteReport(mDir / "absent.sqlite", mDir / "absent.csv", nullptr));
    EXPECT_EQ(writer.ErrorMsg, "Can't open database.");
    EXPECT_FALSE(fs::exists(mDir / "absent.sqlite"));
  }
  {
    // A catalogue whose report query cannot run is a failure, never an empty report.
    fs::path db = mDir / "broken.sqlite";
    DumpedDB writer;
    ASSERT_TRUE(writer.WriteDatabase(disk, db, nullptr)) << writer.ErrorMsg;
    SQLiteDatabase raw;
    raw.DatabaseFile = db;
    ASSERT_TRUE(raw.Connect());
    raw.SQLExecute("DROP TABLE path");
    raw.Close();
    EXPECT_FALSE(writer.WriteReport(db, mDir / "broken.csv", nullptr));
    EXPECT_NE(writer.ErrorMsg.find("no such table: path"), std::string::npos) << writer.ErrorMsg;
    EXPECT_FALSE(fs::exists(mDir / "broken.csv"));
  }
}

TEST_F(CatalogueTest, DamagedFileSystemTreeEndsTheLogWithTheLibrarysMessage) {
  fs::path image = BuildTwoVolumes();
  // Break the checksum of every node of the volumes' file-system trees; the
  // container and its volume list stay readable. The image is sparse: only
  // its data regions are looked at.
  {
    int fd = ::open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096);
    int damaged = 0;
    off_t at = 0;
    while ((at = ::lseek(fd, at, SEEK_DATA)) >= 0 && ::pread(fd, block.data(), block.size(), at) == 4096) {
      uint32_t type, subtype;
      std::memcpy(&type, block.data() + 24, 4);
      std::memcpy(&subtype, block.data() + 28, 4);
      if (((type & 0xffff) == 2 || (type & 0xffff) == 3) && subtype == 0x0e) {
        block[200] ^= 0x5a;
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), 4096);
        ++damaged;
      }
      at += 4096;
    }
    ::close(fd);
    ASSERT_GT(damaged, 0);
  }
  std::string err;
  auto disk = APFSDisk::Open(image.string(), 0, err);
  ASSERT_TRUE(disk) << err;
  fs::path db = mDir / "damaged.sqlite";
  DumpedDB writer;
  EXPECT_FALSE(writer.WriteDatabase(disk, db, nullptr));
  EXPECT_FALSE(writer.ErrorMsg.empty());
  EXPECT_NE(writer.ErrorMsg, "Unspecified");
  EXPECT_EQ(Select(db, "SELECT info FROM log ORDER BY rowid DESC LIMIT 1"),
            (Rows{{"Aborted due to error: " + writer.ErrorMsg}}));
  EXPECT_EQ(Select(db, "SELECT count(*) FROM volume"), (Rows{{"1"}}));  // no further volume
  EXPECT_EQ(Select(db, "SELECT count(*) FROM named"), (Rows{{"0"}}));
}

// A record the library has to leave out does not stop the catalogue, but the
// log says so before it ends "Finished successfully".
TEST_F(CatalogueTest, RecordsLeftOutAreNamedInTheLog) {
  ApfsBuilder::Container c;
  auto& v = c.AddVolume(Named("Marked"));
  uint64_t file = v.AddFile(ApfsBuilder::RootFolder, "tagged.txt", "data\n");
  v.SetXattr(file, "com.example.tag", "LEFTOUT-MARKER-VALUE", ApfsBuilder::XattrStorage::Inline);
  fs::path image = mDir / "leftout.img";
  c.Write(image.string(), {});
  // The attribute's stored length (20) becomes 255: more than its record holds.
  ASSERT_EQ(copytest::PatchImage(image, std::string("\x14\x00LEFTOUT-MARKER-VALUE", 22),
                                 std::string("\xff\x00LEFTOUT-MARKER-VALUE", 22)),
            1);
  auto disk = Open(image);
  ASSERT_TRUE(disk);
  fs::path db = mDir / "leftout.sqlite";
  DumpedDB writer;
  ASSERT_TRUE(writer.WriteDatabase(disk, db, nullptr)) << writer.ErrorMsg;
  Rows log = Select(db, "SELECT info FROM log ORDER BY rowid");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back(), (std::vector<std::string>{"Finished successfully"}));
  const std::string& note = log[log.size() - 2].at(0);
  EXPECT_EQ(note.rfind("Volume Marked: ", 0), 0u) << note;
  EXPECT_NE(note.find("1 damaged records left out"), std::string::npos) << note;
  EXPECT_EQ(Select(db, "SELECT count(*) FROM inode WHERE name='tagged.txt'"), (Rows{{"1"}}));
  EXPECT_EQ(disk->LastMessage(), "");
}

TEST_F(CatalogueTest, DamagedFolderRowsEndTheLogWithAMessage) {
  // A trigger in the schema damages the library's rows as they arrive.
  struct Case {
    const char* trigger;
    const char* message;
  };
  const Case cases[] = {
      {"CREATE TRIGGER damage AFTER INSERT ON named WHEN NEW.name='nested' BEGIN "
       "DELETE FROM named WHERE name='docs'; END;",
       "has no parent folder"},
      {"CREATE TRIGGER damage AFTER INSERT ON named WHEN NEW.name='nested' BEGIN "
       "UPDATE named SET cnid=NEW.inode_cnid WHERE name='docs'; END;",
       "form a loop"},
  };
  fs::path image = BuildTwoVolumes();
  auto disk = Open(image);
  ASSERT_TRUE(disk);
  std::string schema = ReadFile(SourceDir() / "app/resources/db_structure.sql");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fs::path res = mDir / "res";
    fs::create_directories(res);
    std::string damaged = schema;
    damaged.insert(damaged.rfind("COMMIT;"), std::string(c.trigger) + "\n");
    std::ofstream(res / "db_structure.sql", std::ios::trunc) << damaged;
    SetResourcesFolderForTesting(res);
    fs::path db = mDir / "damaged.sqlite";
    fs::remove(db);
    DumpedDB writer;
    EXPECT_FALSE(writer.WriteDatabase(disk, db, nullptr));
    EXPECT_NE(writer.ErrorMsg.find(c.message), std::string::npos) << writer.ErrorMsg;
    EXPECT_EQ(Select(db, "SELECT info FROM log ORDER BY rowid DESC LIMIT 1"),
              (Rows{{"Aborted due to error: " + writer.ErrorMsg}}));
    EXPECT_EQ(Select(db, "SELECT count(*) FROM volume"), (Rows{{"1"}}));  // no further volume
    EXPECT_EQ(Select(db, "SELECT count(*) FROM path"), (Rows{{"0"}}));    // no half path table
  }
}

TEST_F(CatalogueTest, ASecondJobIsRefusedWhileOneRuns) {
  auto disk = Open(kFixtures / "bare-container.raw");
  ASSERT_TRUE(disk);
  DumpedDB first, second;
  fs::path secondDb = mDir / "second.sqlite";
  std::ofstream(secondDb) << "keep";
  bool secondAnswer = true;
  APFSiNodeRef readMeanwhile;
  // The second job starts while the first one is inside the library's write;
  // the same disk handle stays usable from there (browsing goes on).
  ASSERT_TRUE(first.WriteDatabase(disk, mDir / "first.sqlite", [&] {
    secondAnswer = second.WriteCatalogue(disk, secondDb, nullptr);
    readMeanwhile = APFSiNode::Read(disk->Volumes[0], 18);
    return false;
  })) << first.ErrorMsg;
  EXPECT_FALSE(secondAnswer);
  ASSERT_TRUE(readMeanwhile);
  EXPECT_EQ(readMeanwhile->Name, "passwords.txt");
  EXPECT_EQ(second.ErrorMsg, "Another catalogue is being written. Try again when it has finished.");
  EXPECT_EQ(ReadFile(secondDb), "keep");  // refused before touching anything
  EXPECT_EQ(Select(mDir / "first.sqlite", "SELECT info FROM log ORDER BY rowid DESC LIMIT 1"),
            (Rows{{"Finished successfully"}}));
  // Once the first is done, the next one runs.
  DumpedDB third;
  EXPECT_TRUE(third.WriteDatabase(disk, mDir / "third.sqlite", nullptr)) << third.ErrorMsg;
  // A progress call with no writer running asks the library to stop.
  int32_t abort = 0;
  DumpedDB::writeProgressShared(0.5, &abort);
  EXPECT_EQ(abort, 1);
}

// ---- Folder paths ----------------------------------------------------------------------------

TEST(DumpedDirItemTest, PathsFromParents) {
  auto make = [](int64_t parID, int64_t id, const char* name) {
    return std::make_shared<DumpedDirItem>(parID, id, name);
  };
  auto link = [](const std::shared_ptr<DumpedDirItem>& child, const std::shared_ptr<DumpedDirItem>& parent) {
    child->parent = parent;
    parent->children.push_back(child);
  };
  auto root = make(0, 1, "");
  auto top = make(1, 2, "root");
  auto priv = make(1, 3, "private-dir");
  auto users = make(2, 20, "Users");
  auto me = make(20, 21, "me");
  auto deep = make(21, 22, "deep");
  link(top, root);
  link(priv, root);
  link(users, top);
  link(me, users);
  link(deep, me);
  EXPECT_EQ(deep->Path(), "/Users/me/deep");  // worked out from the bottom first
  EXPECT_EQ(me->Path(), "/Users/me");
  EXPECT_EQ(users->Path(), "/Users");
  EXPECT_EQ(top->Path(), "/");
  EXPECT_EQ(priv->Path(), "private-dir");
  EXPECT_EQ(root->Path(), "");
  root->Release();
  EXPECT_FALSE(deep->parent);
  EXPECT_TRUE(top->children.empty());
  EXPECT_EQ(deep->Path(), "/Users/me/deep");  // kept once worked out
}

TEST(DumpedDirItemTest, MissingParentOrLoopIsAnErrorNotAHang) {
  auto orphan = std::make_shared<DumpedDirItem>(40, 41, "orphan");
  EXPECT_THROW(orphan->Path(), RuntimeException);

  auto a = std::make_shared<DumpedDirItem>(51, 50, "a");
  auto b = std::make_shared<DumpedDirItem>(52, 51, "b");
  auto c = std::make_shared<DumpedDirItem>(50, 52, "c");
  b->parent = c;  // a -> b -> c -> b
  a->parent = b;
  c->parent = b;
  b->children = {a, c};
  c->children = {b};
  try {
    a->Path();
    ADD_FAILURE() << "no error";
  } catch (const RuntimeException& e) {
    EXPECT_NE(e.Message.find("form a loop"), std::string::npos) << e.Message;
  }
  EXPECT_THROW(a->Path(), RuntimeException);  // the walk leaves no marks behind
  for (auto& item : {a, b, c}) item->Release();
}

// ---- CSV lines -------------------------------------------------------------------------------

TEST(DumpedDBCsvTest, FieldsAreQuotedByTypeAndContent) {
  struct Case {
    std::vector<Variant> values;
    const char* line;
  };
  const Case cases[] = {
      {{}, ""},
      {{Variant(int64_t(42)), Variant(), Variant("")}, "42;;\"\""},
      {{Variant("a;b"), Variant("say \"hi\"")}, "\"a;b\";\"say \"\"hi\"\"\""},
      {{Variant(int64_t(-7)), Variant(2.5), Variant("x")}, "-7;2.5;\"x\""},
  };
  DumpedDB writer;
  for (const auto& c : cases) EXPECT_EQ(writer.CSV(c.values, ";"), c.line);
  // A value of another type whose text holds the separator is quoted too.
  EXPECT_EQ(writer.CSV({Variant(int64_t(1234))}, "3"), "\"1234\"");
}

TEST(CsvFileTypesTest, ExcelCsvType) {
  CsvFileTypes::Setup();
  const auto& t = CsvFileTypes::ExcelCSV();
  EXPECT_EQ(t.Name, "Excel CSV");
  EXPECT_EQ(t.Extensions, "csv");
  EXPECT_EQ(t.UTI, "public.comma-separated-values-text");
  EXPECT_TRUE(t.Imported);
  EXPECT_EQ(DumpedDB::ReportFileFor("/x/cat.sqlite"), fs::path("/x/cat.csv"));
  CsvFileTypes::Finalize();
}

// ---- Where the report goes ------------------------------------------------------------------

// The report's new file needs no name longer than the report's own, so a
// database name as long as the folder takes is written; an older report
// keeps its mode, and one that may not be written stops the job before
// anything is deleted or written.
TEST_F(CatalogueTest, ALongDatabaseNameIsWrittenAndAnOlderReportKeepsItsMode) {
  ApfsBuilder::Container c;
  auto& solo = c.AddVolume(Named("Solo"));
  solo.AddFile(ApfsBuilder::RootFolder, "one.txt", "one\n");
  const fs::path image = mDir / "solo.img";
  c.Write(image.string(), {});
  auto disk = Open(image);
  ASSERT_TRUE(disk);
  const std::string stem(243, 'c');
  const fs::path db = mDir / (stem + ".sqlite"), csv = mDir / (stem + ".csv");  // 250 and 247 bytes
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(mDir)) out.insert(e.path().filename().string());
    return out;
  };
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "over an older report" : "new");
    if (older) {
      std::ofstream(csv) << "an older report";
      ASSERT_EQ(::chmod(csv.c_str(), 0600), 0);
    }
    DumpedDB writer;
    ASSERT_TRUE(writer.WriteCatalogue(disk, db, nullptr, DumpedDB::ExistingOutputs(db))) << writer.ErrorMsg;
    EXPECT_NE(ReadFile(csv).find("\"one.txt\""), std::string::npos);
    EXPECT_EQ(Select(db, "SELECT name FROM volume"), (Rows{{"Solo"}}));
    if (older) {
      struct stat st {};
      ASSERT_EQ(::stat(csv.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(names(), (std::set<std::string>{"solo.img", db.filename().string(), csv.filename().string()}));
  }

  // A report nobody may write (immutable, where this process may make it so).
  std::ofstream(db, std::ios::trunc) << "an older database";
  int fd = ::open(csv.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  struct Mutable {
    int fd;
    bool on;
    ~Mutable() {
      int f = 0;
      if (on && ::ioctl(fd, FS_IOC_GETFLAGS, &f) == 0) f &= ~FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &f);
      ::close(fd);
    }
  } undo{fd, immutable};
  if (!immutable) GTEST_SKIP() << "no immutable file can be made here: " << std::strerror(errno);
  const std::string report = ReadFile(csv);
  DumpedDB writer;
  EXPECT_FALSE(writer.WriteCatalogue(disk, db, nullptr, DumpedDB::ExistingOutputs(db)));
  EXPECT_EQ(writer.ErrorMsg, "Can't replace existing report file: " + csv.string() + ": it is immutable.");
  EXPECT_EQ(ReadFile(db), "an older database");
  EXPECT_EQ(ReadFile(csv), report);
}

// ---- An older catalogue is replaced whole or not at all -------------------------------------

// Every file of a folder, by name: where it lives, its mode, times and data.
std::map<std::string, testkit::FileState> StatesIn(const fs::path& folder) {
  std::map<std::string, testkit::FileState> states;
  for (const auto& e : fs::directory_iterator(folder)) states[e.path().filename().string()] = testkit::StateOf(e.path());
  return states;
}

// Every file of a folder, by name: its inode and content, the same after a
// name was given back (which moves the file's ctime).
std::map<std::string, std::pair<uint64_t, std::string>> FilesIn(const fs::path& folder) {
  std::map<std::string, std::pair<uint64_t, std::string>> files;
  for (const auto& [name, state] : StatesIn(folder)) files[name] = {state.inode, ReadFile(folder / name)};
  return files;
}

// After the user agreed to replace the older catalogue, a job that fails,
// is stopped in either step, or finds a report that appeared while it ran,
// leaves the older database, its journals and its report as they were (the
// same files, untouched) and nothing of its own beside them.
TEST_F(CatalogueTest, AJobThatDoesNotFinishLeavesTheOlderCatalogueAsItWas) {
  auto disk = Open(BuildTwoVolumes());
  ASSERT_TRUE(disk);
  // The questions a whole run asks: the one before last is asked in the
  // report step, the last one once the report is whole.
  int questions = 0;
  {
    DumpedDB writer;
    ASSERT_TRUE(writer.WriteCatalogue(disk, mDir / "count.sqlite", [&] { return ++questions, false; }))
        << writer.ErrorMsg;
  }
  const fs::path folder = mDir / "out", noSchema = mDir / "noschema";
  fs::create_directory(folder);
  fs::create_directory(noSchema);
  const fs::path db = folder / "ord.sqlite", csv = folder / "ord.csv";
  enum class End { StopAtFirst, StopAt, Failure, ReportAppears };
  struct Case {
    const char* what;
    End end;
    int stopAt;
    std::string message;  // "" for a stop
  } cases[] = {
      {"stopped in the database step", End::StopAtFirst, 1, ""},
      {"stopped in the report step", End::StopAt, questions - 1, ""},
      {"stopped with the report whole", End::StopAt, questions, ""},
      {"failed", End::Failure, 0, "no such table: log"},
      {"a report appeared meanwhile", End::ReportAppears, 0,
       "Can't replace " + csv.string() + ": it was not among the files you agreed to replace. Nothing was changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    std::ofstream(db) << "older database";
    std::ofstream(db.string() + "-journal") << "older journal";
    std::ofstream(db.string() + "-wal") << "older log";
    if (c.end != End::ReportAppears) std::ofstream(csv) << "older report";
    const auto before = StatesIn(folder);
    int asked = 0;
    auto cancel = [&] { return c.stopAt > 0 && ++asked >= c.stopAt; };
    if (c.end == End::Failure) SetResourcesFolderForTesting(noSchema);
    if (c.end == End::ReportAppears)
      DumpedDB::ProgressHook = [&] {
        if (!fs::exists(csv)) std::ofstream(csv) << "saved meanwhile";
      };
    DumpedDB writer;
    const bool answer = writer.WriteCatalogue(disk, db, cancel, DumpedDB::ExistingOutputs(db));
    DumpedDB::ProgressHook = nullptr;
    SetResourcesFolderForTesting({});
    EXPECT_EQ(answer, c.message.empty()) << writer.ErrorMsg;
    EXPECT_EQ(writer.Stopped(), c.message.empty());
    if (!c.message.empty()) {
      EXPECT_NE(writer.ErrorMsg.find(c.message), std::string::npos) << writer.ErrorMsg;
    }
    auto after = StatesIn(folder);
    if (c.end == End::ReportAppears) {
      EXPECT_EQ(ReadFile(csv), "saved meanwhile");
      after.erase(csv.filename().string());
    }
    EXPECT_EQ(after, before);
  }
}

// The new database takes over the older one's mode and access ACL, as its
// report does, and a new one gets 0666 less the umask; while it is built
// under its own name it is private. Run as an ordinary user.
TEST_F(CatalogueTest, TheNewCatalogueIsNoMoreOpenThanTheOlderOne) {
  auto disk = Open(BuildSolo());
  ASSERT_TRUE(disk);
  const fs::path folder = mDir / "private";
  fs::create_directory(folder);
  ASSERT_TRUE(testkit::GiveToOrdinaryUser(folder.c_str()));
  const fs::path db = folder / "x.sqlite", csv = folder / "x.csv";
  const std::string acl =
      testkit::StoredAcl({{ACL_USER_OBJ, 6}, {ACL_USER, 4, 4321}, {ACL_GROUP_OBJ, 0}, {ACL_MASK, 4}, {ACL_OTHER, 0}});
  struct Case {
    const char* what;
    mode_t umask;
    std::optional<mode_t> older;
    bool olderAcl;
    mode_t mode;
  } cases[] = {
      {"over a private one", 022, 0600, false, 0600},
      {"over one with an ACL", 022, 0640, true, 0640},
      {"new, umask 022", 022, std::nullopt, false, 0644},
      {"new, umask 002", 002, std::nullopt, false, 0664},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    for (const fs::path& older : {db, csv}) {
      if (!c.older) break;
      std::ofstream(older) << "older";
      ASSERT_TRUE(testkit::GiveToOrdinaryUser(older.c_str()));
      ASSERT_EQ(::chmod(older.c_str(), *c.older), 0);
      if (c.olderAcl && ::setxattr(older.c_str(), testkit::kAccessAcl, acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
    }
    auto job = [&] {
      const mode_t mask = ::umask(c.umask);
      // The modes of the job's own files while the database is written.
      std::set<std::string> during;
      DumpedDB::ProgressHook = [&] {
        for (const auto& e : fs::directory_iterator(folder)) {
          const std::string name = e.path().filename().string();
          struct stat st {};
          if (name != db.filename() && name != csv.filename() && ::stat(e.path().c_str(), &st) == 0)
            during.insert(std::to_string(st.st_mode & 07777) + " own");
        }
      };
      DumpedDB writer;
      const bool ok = writer.WriteCatalogue(disk, db, nullptr, DumpedDB::ExistingOutputs(db));
      DumpedDB::ProgressHook = nullptr;
      ::umask(mask);
      std::string answer = ok ? "" : writer.ErrorMsg + "; ";
      for (const auto& d : during) answer += d + ";";
      return answer;
    };
    EXPECT_EQ(testkit::AsOrdinaryUser(job), std::to_string(0600) + " own;");
    for (const fs::path& out : {db, csv}) {
      SCOPED_TRACE(out.filename());
      struct stat st {};
      ASSERT_EQ(::stat(out.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(testkit::AclOf(out), c.olderAcl ? acl : "");
    }
    EXPECT_EQ(Select(db, "SELECT name FROM volume"), (Rows{{"Solo"}}));
  }
}

// Names the folder can't hold, or holds as one file, refuse the job before
// anything is made or replaced: a database name the folder takes whose
// report name is too long, and, on a folder that ignores case (a file system
// this test mounts where it may), a database named like its report but for
// case, also where the folder can't be asked.
TEST_F(CatalogueTest, NamesTheFolderCantHoldOrTellApartAreRefusedFirst) {
  auto disk = Open(BuildSolo());
  ASSERT_TRUE(disk);
  std::string cjk;
  for (int i = 0; i < 84; ++i) cjk += "\u6f22";  // three bytes each
  auto refused = [&](const fs::path& db, const std::string& message) {
    std::ofstream(db) << "older database";
    const auto before = StatesIn(db.parent_path());
    DumpedDB writer;
    EXPECT_FALSE(writer.WriteCatalogue(disk, db, nullptr, DumpedDB::ExistingOutputs(db)));
    EXPECT_NE(writer.ErrorMsg.find(message), std::string::npos) << writer.ErrorMsg;
    EXPECT_EQ(DumpedDB::OutputRefusal(db, disk->Identity()), writer.ErrorMsg);
    EXPECT_EQ(StatesIn(db.parent_path()), before);
  };
  for (const std::string& stem : {std::string(252, 'a'), cjk}) {
    SCOPED_TRACE(stem.size());
    const fs::path folder = mDir / std::to_string(stem.size());
    fs::create_directory(folder);
    refused(folder / (stem + ".db"), "can't hold a file named \"" + stem + ".csv\" (File name too long), the name its "
                                     "report would get. Choose a shorter name for the database.");
  }

  // A folder that ignores case: an NTFS image mounted with ignore_case.
  const QStringList sbin = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
  const QString mkntfs = QStandardPaths::findExecutable("mkntfs", sbin);
  const QString ntfs = QStandardPaths::findExecutable("lowntfs-3g", sbin);
  const QString unmount = QStandardPaths::findExecutable("fusermount3", sbin).isEmpty()
                              ? QStandardPaths::findExecutable("fusermount", sbin)
                              : QStandardPaths::findExecutable("fusermount3", sbin);
  if (mkntfs.isEmpty() || ntfs.isEmpty() || unmount.isEmpty())
    GTEST_SKIP() << "no mkntfs, lowntfs-3g or fusermount: the folder that ignores case is left out";
  const fs::path image = mDir / "nocase.img", mounted = mDir / "nocase";
  fs::create_directory(mounted);
  { std::ofstream(image).close(); }
  fs::resize_file(image, 4 << 20);
  auto run = [](const QString& tool, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(tool, args);
    p.waitForFinished(20000);
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? QString() : QString(p.readAll());
  };
  if (QString why = run(mkntfs, {"-F", "-Q", "-q", QString::fromStdString(image.string())}); !why.isEmpty())
    GTEST_SKIP() << "mkntfs failed: " << why.toStdString();
  if (QString why = run(ntfs, {"-o", "ignore_case", QString::fromStdString(image.string()),
                               QString::fromStdString(mounted.string())});
      !why.isEmpty())
    GTEST_SKIP() << "no FUSE mount here: " << why.toStdString();
  struct Unmount {
    std::function<void()> undo;
    ~Unmount() { undo(); }
  // Lazily: a mount still busy for a moment is detached all the same.
  } unmountAtEnd{[&] { run(unmount, {"-u", "-z", QString::fromStdString(mounted.string())}); }};
  std::ofstream(mounted / "Probe") << "p";
  struct stat upper {}, lower {};
  if (::stat((mounted / "Probe").c_str(), &upper) != 0 || ::stat((mounted / "probe").c_str(), &lower) != 0 ||
      upper.st_ino != lower.st_ino)
    GTEST_SKIP() << "the mounted folder does not ignore case";
  fs::remove(mounted / "Probe");
  refused(mounted / "Cat.CSV", "The database can't have the name its report would get: the folder " + mounted.string() +
                                   " takes \"Cat.CSV\" and \"Cat.csv\" for the same name.");
  EXPECT_EQ(ReadFile(mounted / "Cat.CSV"), "older database");

  // The same folder where it can't be asked: Kat.CSV beside an older
  // kat.csv is refused by its name alone, and the older report stays.
  fs::remove(mounted / "Cat.CSV");
  std::ofstream(mounted / "kat.csv") << "older report";
  const auto before = StatesIn(mounted);
  DumpedDB::NameProbeRefusedForTesting(true);
  DumpedDB writer;
  const fs::path db = mounted / "Kat.CSV";
  const bool written = writer.WriteCatalogue(disk, db, nullptr, DumpedDB::ExistingOutputs(db));
  DumpedDB::NameProbeRefusedForTesting(false);
  EXPECT_FALSE(written);
  EXPECT_NE(writer.ErrorMsg.find("could not be asked whether it tells \"Kat.CSV\" and \"Kat.csv\" apart"),
            std::string::npos)
      << writer.ErrorMsg;
  EXPECT_EQ(StatesIn(mounted), before);
  EXPECT_EQ(ReadFile(mounted / "kat.csv"), "older report");
}

// An older database the job could not take the name from at its end (a
// file the user may not write) refuses the job before it starts, in words;
// a symbolic link in its place is replaced itself, never followed. Run as
// an ordinary user.
TEST_F(CatalogueTest, AnOlderDatabaseIsReplacedOnlyWhereTheJobMay) {
  auto disk = Open(BuildSolo());
  ASSERT_TRUE(disk);
  const fs::path folder = mDir / "older";
  fs::create_directory(folder);
  ASSERT_TRUE(testkit::GiveToOrdinaryUser(folder.c_str()));
  std::ofstream(folder / "elsewhere") << "named by the link";
  fs::create_symlink(folder / "elsewhere", folder / "link.sqlite");
  std::ofstream(folder / "readonly.sqlite") << "read-only";
  ASSERT_EQ(::chmod((folder / "readonly.sqlite").c_str(), 0444), 0);
  for (const char* name : {"elsewhere", "link.sqlite", "readonly.sqlite"})
    ASSERT_TRUE(testkit::GiveToOrdinaryUser((folder / name).c_str()));
  const struct {
    const char* db;
    std::string answer;
  } cases[] = {
      {"readonly.sqlite", "Can't replace existing database file: " + (folder / "readonly.sqlite").string() +
                              ": Permission denied."},
      {"link.sqlite", "written (after the work)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    auto before = StatesIn(folder);
    const fs::path db = folder / c.db;
    const std::string answer = testkit::AsOrdinaryUser([&] {
      bool worked = false;
      DumpedDB::ProgressHook = [&] { worked = true; };
      DumpedDB writer;
      const bool written = writer.WriteCatalogue(disk, db, nullptr, DumpedDB::ExistingOutputs(db));
      DumpedDB::ProgressHook = nullptr;
      return (written ? "written" : writer.ErrorMsg) + (worked ? " (after the work)" : "");
    });
    EXPECT_EQ(answer, c.answer);
    auto after = StatesIn(folder);
    if (std::string(c.db) == "link.sqlite") {
      EXPECT_EQ(Select(db, "SELECT name FROM volume"), (Rows{{"Solo"}}));
      EXPECT_FALSE(fs::is_symlink(db));
      for (const char* made : {"link.sqlite", "link.csv"}) {
        before.erase(made);
        after.erase(made);
      }
    }
    EXPECT_EQ(after, before);
  }
}

// The outputs take their names one after another; when the report can't
// take its name at the very end (a FIFO took it meanwhile), the database
// and its journals get their older files back: the same files, by inode and
// content, and nothing of the job's is left beside them.
TEST_F(CatalogueTest, AFailureWhileTheOutputsTakeTheirNamesPutsEveryOlderOneBack) {
  auto disk = Open(BuildSolo());
  ASSERT_TRUE(disk);
  const fs::path folder = mDir / "out";
  fs::create_directory(folder);
  const fs::path db = folder / "ord.sqlite", csv = folder / "ord.csv";
  const std::map<fs::path, std::string> older = {{db, "older database"},
                                                 {db.string() + "-journal", "older journal"},
                                                 {db.string() + "-wal", "older log"},
                                                 {csv, "older report"}};
  std::map<fs::path, ino_t> inodes;
  for (const auto& [file, text] : older) {
    std::ofstream(file) << text;
    inodes[file] = testkit::StateOf(file).inode;
  }
  int links = 0;
  PendingFile::BeforeLinkForTesting = [&] {
    if (++links != 2) return;  // the database's; then the report's
    fs::remove(csv);
    ::mkfifo(csv.c_str(), 0644);
  };
  DumpedDB writer;
  const bool written = writer.WriteCatalogue(disk, db, nullptr, DumpedDB::ExistingOutputs(db));
  PendingFile::BeforeLinkForTesting = nullptr;
  EXPECT_FALSE(written);
  EXPECT_EQ(writer.ErrorMsg,
            "Can't write the report file " + csv.string() + ": Not a regular file: " + csv.string() +
                ". Nothing was changed.");
  EXPECT_EQ(links, 2);
  for (const auto& [file, text] : older) {
    if (file == csv) continue;
    SCOPED_TRACE(file);
    EXPECT_EQ(ReadFile(file), text);
    EXPECT_EQ(testkit::StateOf(file).inode, inodes[file]);
  }
  EXPECT_EQ(fs::symlink_status(csv).type(), fs::file_type::fifo);
  EXPECT_EQ(StatesIn(folder).size(), older.size()) << "a file of the job's was left";
}

// A folder that keeps every name it gives (an administrator's append-only
// drop folder) or takes none (immutable) can't hold a catalogue that is
// built under a name of its own: a new one is refused in words before any
// work, and nothing is made there, the name probe included.
TEST_F(CatalogueTest, AFolderThatKeepsEveryNameRefusesANewCatalogueBeforeAnyWork) {
  testkit::FlagFolder flagged(mDir);
  if (!flagged.Ready()) GTEST_SKIP() << flagged.WhyNot();
  auto disk = Open(BuildSolo());
  ASSERT_TRUE(disk);
  const fs::path folder = flagged.Path(), db = folder / "evidence.sqlite";
  const struct {
    const char* what;
    int flag;
    std::string reason;
  } cases[] = {
      {"append-only", FS_APPEND_FL, "is append-only, so a file made in it can't be renamed or removed afterwards"},
      {"immutable", FS_IMMUTABLE_FL, "is immutable, so nothing can be made in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testkit::SetFileFlags(folder, c.flag));
    const std::string refusal = "Can't write the catalogue there: the folder " + folder.string() + " " + c.reason +
                                " (the catalogue is written under a name of its own until it is whole). Choose "
                                "another folder.";
    EXPECT_EQ(DumpedDB::OutputRefusal(db, disk->Identity()), refusal);
    bool worked = false;
    DumpedDB::ProgressHook = [&] { worked = true; };
    DumpedDB writer;
    EXPECT_FALSE(writer.WriteCatalogue(disk, db, nullptr, DumpedDB::ExistingOutputs(db)));
    DumpedDB::ProgressHook = nullptr;
    EXPECT_EQ(writer.ErrorMsg, refusal);
    EXPECT_FALSE(worked) << "the job ran before it was refused";
    ASSERT_TRUE(testkit::SetFileFlags(folder, 0));
    EXPECT_TRUE(StatesIn(folder).empty()) << "something was made in the folder";
  }
}

// Giving the outputs their names fails twice: the folder turns append-only
// (as a device that goes read-only would refuse) right before the database
// or the report takes its name, so that rename fails and nothing can be put
// back either.
// The message names every file that is not where it was, under the name it
// has now, and says nothing "was not changed".
TEST_F(CatalogueTest, ADoubleFaultWhileNamingNamesEveryFileLeftAside) {
  testkit::FlagFolder flagged(mDir);
  if (!flagged.Ready()) GTEST_SKIP() << flagged.WhyNot();
  auto disk = Open(BuildSolo());
  ASSERT_TRUE(disk);
  const fs::path folder = flagged.Path(), db = folder / "ord.sqlite", csv = folder / "ord.csv";
  const std::map<std::string, std::string> older = {{"ord.sqlite", "older database"},
                                                    {"ord.sqlite-journal", "older journal"},
                                                    {"ord.sqlite-wal", "older log"},
                                                    {"ord.csv", "older report"}};
  // The database's name is given by the first link, the report's by the second.
  for (const int failingLink : {1, 2}) {
    SCOPED_TRACE(failingLink == 1 ? "the database's name" : "the report's name");
    for (const auto& [name, text] : older) std::ofstream(folder / name) << text;
    int links = 0;
    PendingFile::BeforeLinkForTesting = [&] {
      if (++links == failingLink) {
        ASSERT_TRUE(testkit::SetFileFlags(folder, FS_APPEND_FL));
      }
    };
    DumpedDB writer;
    const bool written = writer.WriteCatalogue(disk, db, nullptr, DumpedDB::ExistingOutputs(db));
    PendingFile::BeforeLinkForTesting = nullptr;
    ASSERT_TRUE(testkit::SetFileFlags(folder, 0));
    EXPECT_FALSE(written);
    const std::string& message = writer.ErrorMsg;
    EXPECT_EQ(message.find("Nothing was changed"), std::string::npos) << message;
    // Every file under a name of ours is named, and every older text is
    // found at its own name or at a name the message gives.
    std::set<std::string> olderFound;
    for (const auto& [name, state] : StatesIn(folder)) {
      const std::string text = ReadFile(folder / name);
      if (name.rfind(".ordanix-", 0) == 0) {
        EXPECT_NE(message.find((folder / name).string()), std::string::npos) << name << " is not named: " << message;
      }
      for (const auto& [olderName, olderText] : older)
        if (text == olderText && (name == olderName || message.find((folder / name).string()) != std::string::npos))
          olderFound.insert(olderName);
    }
    EXPECT_EQ(olderFound.size(), older.size()) << message;
    for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
  }
}

// An older catalogue whose last writer was stopped in the middle of a
// transaction: its changed pages already went into the file (the page cache
// holds too few of them), and its hot journal holds what they were. The two
// files are read while the transaction is open, as a process killed there
// leaves them. Its 400 rows read "older" only with the journal played back.
struct HotCatalogue {
  std::string database, journal;
};

std::string Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string why = error ? error : "";
  sqlite3_free(error);
  return why;
}

HotCatalogue MakeHotCatalogue(const fs::path& folder) {
  const fs::path file = folder / "writer.sqlite";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  for (const std::string sql :
       {"PRAGMA journal_mode=DELETE; PRAGMA cache_size=4; CREATE TABLE t(n INTEGER PRIMARY KEY, text TEXT)",
        "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 400) "
        "INSERT INTO t SELECT n, 'older ' || printf('%0500d', n) FROM k",
        "BEGIN; UPDATE t SET text = replace(text, 'older ', 'newer ')"})
    EXPECT_EQ(Exec(db, sql), "") << sql;
  HotCatalogue hot{ReadFile(file), ReadFile(file.string() + "-journal")};
  Exec(db, "ROLLBACK");
  sqlite3_close(db);
  fs::remove(file);
  return hot;
}

// The first value of a query, as any SQLite program that opens the file
// sees it (a hot journal beside it is played back first); the error's text
// where it fails.
std::string FirstValue(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK ? sqlite3_step(st) : SQLITE_ERROR;
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      value = text ? reinterpret_cast<const char*>(text) : "";
    } else {
      value = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
  } else {
    value = db ? sqlite3_errmsg(db) : "can't open";
  }
  sqlite3_close(db);
  return value;
}

// One rename of the naming fails, and then any of the renames after it that
// give names back (a device that fails now and then, a network folder that
// drops out for a moment), over an older catalogue with a hot journal and
// over a hot journal whose database is gone: every set of failed renames
// that the job reaches, so every path through the naming and its undo. An
// older journal is never left beside the new database, which would take it
// for its own and be corrupted by it; the database's name holds what it
// held (with the journal beside it, or named where it is), the new database
// alone, or nothing. Every file of ours is named in the message,
// the older catalogue can be put together again from what the message
// names, and a single failed step changes nothing.
TEST_F(CatalogueTest, FailedGiveBacksNeverLeaveAnOlderJournalBesideTheNewCatalogue) {
  auto disk = Open(BuildSolo());
  ASSERT_TRUE(disk);
  const HotCatalogue hot = MakeHotCatalogue(mDir);
  const fs::path folder = mDir / "out", scratch = mDir / "scratch";
  fs::create_directory(folder);
  fs::create_directory(scratch);
  const fs::path db = folder / "ord.sqlite", journal = folder / "ord.sqlite-journal", csv = folder / "ord.csv";
  // The older catalogue as its next reader sees it, from copies of its files.
  auto olderRows = [&](const std::string& database, const std::string* itsJournal) {
    for (const auto& e : fs::directory_iterator(scratch)) fs::remove(e.path());
    copytest::WriteFile(scratch / "older.sqlite", database);
    if (itsJournal) copytest::WriteFile(scratch / "older.sqlite-journal", *itsJournal);
    return FirstValue(scratch / "older.sqlite", "SELECT count(*) FROM t WHERE text LIKE 'older %'");
  };
  ASSERT_EQ(olderRows(hot.database, &hot.journal), "400");
  ASSERT_NE(olderRows(hot.database, nullptr), "400") << "no page was written before the commit: the journal is not hot";

  int calls = 0;
  std::vector<int> failing;  // which renames fail, counted from 1
  PendingFile::RenameFailureForTesting = [&](const char*, const char*) {
    ++calls;
    return std::find(failing.begin(), failing.end(), calls) != failing.end() ? EIO : 0;
  };
  struct Outcomes {
    int newAlone = 0, olderWhole = 0, olderWithoutJournal = 0, nothing = 0;
  };
  // One job with the renames in failing failed.
  auto runCase = [&](bool olderDatabase, Outcomes& seen) {
    for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    if (olderDatabase) copytest::WriteFile(db, hot.database);
    copytest::WriteFile(journal, hot.journal);
    copytest::WriteFile(csv, "older report");
    const auto before = FilesIn(folder);
    calls = 0;
    DumpedDB writer;
    const bool written = writer.WriteCatalogue(disk, db, nullptr, DumpedDB::ExistingOutputs(db));
    const std::string& message = writer.ErrorMsg;
    const auto after = FilesIn(folder);
    std::set<std::string> names;
    for (const auto& [name, file] : after) names.insert(name);
    if (failing.empty()) {
      EXPECT_TRUE(written) << message;
      EXPECT_EQ(names, (std::set<std::string>{"ord.csv", "ord.sqlite"}));
      EXPECT_EQ(FirstValue(db, "PRAGMA integrity_check"), "ok");
      return;
    }
    EXPECT_FALSE(written);
    auto named = [&](const std::string& name) { return message.find((folder / name).string()) != std::string::npos; };
    for (const std::string& name : names) {
      if (name.rfind(".ordanix-", 0) == 0) {
        EXPECT_TRUE(named(name)) << name << " is not named: " << message;
      }
    }
    // Where each older file is: at its name, or at a name the message gives.
    auto whereIs = [&](const std::string& olderName) -> std::string {
      for (const auto& [name, file] : after)
        if (file.first == before.at(olderName).first && (name == olderName || named(name))) return name;
      ADD_FAILURE() << olderName << " is neither at its name nor named: " << message;
      return "";
    };
    const std::string olderJournal = whereIs("ord.sqlite-journal"), olderReport = whereIs("ord.csv");
    const std::string olderDb = olderDatabase ? whereIs("ord.sqlite") : "";
    if (olderJournal.empty() || olderReport.empty() || (olderDatabase && olderDb.empty())) return;
    EXPECT_EQ(after.at(olderJournal).second, hot.journal);
    EXPECT_EQ(after.at(olderReport).second, "older report");
    // Nothing of the older catalogue is lost: its two files, wherever they
    // are, read as it was.
    if (olderDatabase) {
      EXPECT_EQ(olderRows(after.at(olderDb).second, &after.at(olderJournal).second), "400");
    }
    const bool unchanged = after == before;
    EXPECT_EQ(message.find("Nothing was changed.") != std::string::npos, unchanged) << message;
    if (failing.size() == 1) {
      EXPECT_TRUE(unchanged) << "a single failed step left " << message;
    }
    EXPECT_FALSE(names.count("ord.sqlite-wal"));
    // What the database's name holds, opened there.
    const bool journalBeside = olderJournal == "ord.sqlite-journal";
    if (!names.count("ord.sqlite")) {
      EXPECT_TRUE(!journalBeside || !olderDatabase) << "the older journal is beside nothing: " << message;
      ++seen.nothing;
    } else if (olderDb != "ord.sqlite") {
      EXPECT_FALSE(journalBeside) << "the older journal is beside the new database: " << message;
      EXPECT_EQ(FirstValue(db, "PRAGMA integrity_check"), "ok") << message;
      EXPECT_EQ(FirstValue(db, "SELECT name FROM volume"), "Solo");
      ++seen.newAlone;
    } else if (journalBeside) {
      EXPECT_EQ(FirstValue(db, "SELECT count(*) FROM t WHERE text LIKE 'older %'"), "400");
      ++seen.olderWhole;
    } else {
      EXPECT_NE(message.find("must have its name back before the older database is opened"), std::string::npos)
          << message;
      ++seen.olderWithoutJournal;
    }
  };
  for (const bool olderDatabase : {true, false}) {
    SCOPED_TRACE(olderDatabase ? "an older catalogue with a hot journal" : "a hot journal whose database is gone");
    Outcomes seen;
    // Each set of failed renames grows from the one before by a rename
    // that the job made after its last failed one.
    std::vector<std::vector<int>> sets{{}};
    while (!sets.empty()) {
      failing = std::move(sets.back());
      sets.pop_back();
      std::string trace = "renames that fail:";
      for (int call : failing) trace += " " + std::to_string(call);
      SCOPED_TRACE(trace);
      runCase(olderDatabase, seen);
      for (int call = failing.empty() ? 1 : failing.back() + 1; call <= calls; ++call) {
        sets.push_back(failing);
        sets.back().push_back(call);
      }
    }
    // Each end was reached: the new database alone at the name, nothing
    // there, and for an older catalogue, it with its journal and without.
    EXPECT_GT(seen.newAlone, 0);
    EXPECT_GT(seen.nothing, 0);
    if (olderDatabase) {
      EXPECT_GT(seen.olderWhole, 0);
      EXPECT_GT(seen.olderWithoutJournal, 0);
    }
  }
  PendingFile::RenameFailureForTesting = nullptr;
}

// Another file takes a journal's name right while the older journal is
// moved aside (the look and the move are two steps): it came aside in the
// older one's place, so it is given the name back and the job fails in
// words; where that rename fails too, the message says where it is.
TEST_F(CatalogueTest, AFileThatTakesAJournalsNameWhileItIsMovedAsideIsGivenItBackOrNamed) {
  auto disk = Open(BuildSolo());
  ASSERT_TRUE(disk);
  const fs::path folder = mDir / "out";
  fs::create_directory(folder);
  const fs::path db = folder / "ord.sqlite", journal = folder / "ord.sqlite-journal";
  for (const bool putBackFails : {false, true}) {
    SCOPED_TRACE(putBackFails ? "and it can't be given the name back" : "and it is given the name back");
    for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    std::ofstream(db) << "older database";
    std::ofstream(journal) << "older journal";
    std::ofstream(folder / "ord.csv") << "older report";
    int calls = 0;
    PendingFile::RenameFailureForTesting = [&](const char*, const char*) {
      // The journal's move aside is the first rename, its way back the second.
      if (++calls == 1) {
        std::ofstream(folder / "another") << "meanwhile";
        fs::rename(folder / "another", journal);
      }
      return calls == 2 && putBackFails ? EIO : 0;
    };
    DumpedDB writer;
    EXPECT_FALSE(writer.WriteCatalogue(disk, db, nullptr, DumpedDB::ExistingOutputs(db)));
    PendingFile::RenameFailureForTesting = nullptr;
    const std::string why = "Can't replace existing database journal file: " + journal.string() +
                            ": another file took its place while it was being moved aside.";
    EXPECT_EQ(writer.ErrorMsg.rfind(why, 0), 0u) << writer.ErrorMsg;
    const auto files = FilesIn(folder);
    EXPECT_EQ(files.at("ord.sqlite").second, "older database");
    EXPECT_EQ(files.at("ord.csv").second, "older report");
    if (!putBackFails) {
      EXPECT_EQ(writer.ErrorMsg, why + " Nothing was changed.");
      EXPECT_EQ(files.size(), 3u);
      EXPECT_EQ(files.at("ord.sqlite-journal").second, "meanwhile");
      continue;
    }
    EXPECT_EQ(files.size(), 3u);
    EXPECT_FALSE(files.count("ord.sqlite-journal"));
    for (const auto& [name, file] : files) {
      if (name.rfind(".ordanix-", 0) != 0) continue;
      EXPECT_EQ(file.second, "meanwhile");
      EXPECT_EQ(writer.ErrorMsg, why + " The file that took the place of " + journal.string() +
                                     " while it was being moved aside could not be given that name back: it is "
                                     "kept as " + (folder / name).string() + ".");
    }
  }
}

// A job stopped at any step of giving the outputs their names (the thread
// ended by an exception) leaves the older database, its journals and its
// report at their names, the same files, and nothing of its own; a job
// that goes through leaves the new pair and no older file.
TEST_F(CatalogueTest, AJobStoppedAtEachNamingStepLeavesTheOlderPairOrTheNew) {
  auto disk = Open(BuildSolo());
  ASSERT_TRUE(disk);
  const fs::path folder = mDir / "out";
  fs::create_directory(folder);
  const fs::path db = folder / "ord.sqlite", csv = folder / "ord.csv";
  const std::map<std::string, std::string> older = {{"ord.sqlite", "older database"},
                                                    {"ord.sqlite-journal", "older journal"},
                                                    {"ord.sqlite-wal", "older log"},
                                                    {"ord.csv", "older report"}};
  struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped") {}
  };
  for (int stopAt = 1; stopAt <= 6; ++stopAt) {
    SCOPED_TRACE(stopAt);
    for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    for (const auto& [name, text] : older) std::ofstream(folder / name) << text;
    // The same files at the same names: inode and content.
    const auto before = FilesIn(folder);
    int steps = 0;
    std::string stoppedAt;
    DumpedDB::NamingStepForTesting = [&](const char* step) {
      if (++steps != stopAt) return;
      stoppedAt = step;
      throw Stopped();
    };
    bool stopped = false, written = false;
    try {
      DumpedDB writer;
      written = writer.WriteCatalogue(disk, db, nullptr, DumpedDB::ExistingOutputs(db));
    } catch (const Stopped&) {
      stopped = true;
    }
    DumpedDB::NamingStepForTesting = nullptr;
    if (stopped) {
      EXPECT_EQ(FilesIn(folder), before) << "stopped before " << stoppedAt;
      continue;
    }
    // Every step went through: journal, journal, database, report, settle.
    EXPECT_EQ(steps, 5);
    EXPECT_TRUE(written);
    EXPECT_EQ(Select(db, "SELECT name FROM volume"), (Rows{{"Solo"}}));
    EXPECT_NE(ReadFile(csv).find("one.txt"), std::string::npos);
    std::set<std::string> names;
    for (const auto& [name, state] : StatesIn(folder)) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"ord.csv", "ord.sqlite"}));
  }
}

// Where the folder can't be asked about names (its probe folder can't be
// made, as on some FUSE file systems), a database named like its report
// but for case is refused, whatever the folder; one that isn't is written.
TEST_F(CatalogueTest, WithoutTheNameProbeANameLikeTheReportsButForCaseIsRefused) {
  auto disk = Open(BuildSolo());
  ASSERT_TRUE(disk);
  const fs::path folder = mDir / "unasked";
  fs::create_directory(folder);
  std::ofstream(folder / "kat.csv") << "older report";
  const auto before = StatesIn(folder);
  DumpedDB::NameProbeRefusedForTesting(true);
  for (const char* name : {"Kat.CSV", "kat.Csv"}) {
    SCOPED_TRACE(name);
    const fs::path db = folder / name;
    const std::string refusal = "The database can't have the name its report would get: the folder " +
                                folder.string() + " could not be asked whether it tells \"" + name + "\" and \"" +
                                db.stem().string() + ".csv\" apart. Choose a name that does not end in \".csv\".";
    EXPECT_EQ(DumpedDB::OutputRefusal(db, disk->Identity()), refusal);
    DumpedDB writer;
    EXPECT_FALSE(writer.WriteCatalogue(disk, db, nullptr, DumpedDB::ExistingOutputs(db)));
    EXPECT_EQ(writer.ErrorMsg, refusal);
    EXPECT_EQ(StatesIn(folder), before);
  }
  DumpedDB writer;
  const bool written = writer.WriteCatalogue(disk, folder / "Kat.sqlite", nullptr);
  DumpedDB::NameProbeRefusedForTesting(false);
  EXPECT_TRUE(written) << writer.ErrorMsg;
  EXPECT_EQ(Select(folder / "Kat.sqlite", "SELECT name FROM volume"), (Rows{{"Solo"}}));
}

}  // namespace
