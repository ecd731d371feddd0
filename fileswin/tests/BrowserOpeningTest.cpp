// What the browser window says when it opens a container: the line under the
// tree tells what the library passed over to open it (a damaged checkpoint,
// a stale block 0) and stays empty on a whole image, and a catalogue written
// later says it too; a source that does not open is named in the title, and
// the line gives the library's reason. Real images and the real window;
// pictures go to screens/ of the build folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QToolTip>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apfs/DumpedDB.h"
#include "fileswin/FilesWin.h"
#include "fileswin/tests/BrowserTestKit.h"
#include "fileswin/tests/FilesWinAccess.h"
#include "framework/Database.h"
#include "framework/RecordingUi.h"
#include "testkit/Fixtures.h"
#include "testkit/OpeningNoteImages.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = testkit::ApfsFixturesDir();

class BrowserOpeningTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = StartBrowserTest("browser_opening_work", ui); }
  void TearDown() override {
    CloseWindows(windows);
    QApplication::processEvents();
    Ui::SetCurrent(nullptr);
  }

  FilesWin* Open(const fs::path& path, int64_t offset) { return OpenBrowser(windows, path, offset); }

  fs::path Built(const char* name, const testkit::Checkpoints& checkpoints) {
    return testkit::BuildWithCheckpoints(dir / name, checkpoints);
  }

  fs::path dir;
  std::shared_ptr<RecordingUi> ui;
  std::vector<QPointer<FilesWin>> windows;
};

TEST_F(BrowserOpeningTest, TheLineUnderTheTreeSaysWhatOpeningPassedOverAndNothingOnAWholeImage) {
  for (const testkit::OpeningNoteImage& k : testkit::OpeningNoteImages(dir)) {
    SCOPED_TRACE(k.what);
    FilesWin* win = Open(k.image, k.offset);
    ASSERT_TRUE(win->Disk()) << win->windowTitle().toStdString();
    EXPECT_EQ(Controls(win).dirs->ListCount(), int(win->Disk()->Volumes.size()));
    EXPECT_EQ(Controls(win).leftMsgLbl->text().toStdString(), k.note);
    EXPECT_EQ(ui->Beeps(), 0);
    if (!k.note.empty())
      SavePicture(win, ("fileswin-opened-" + fs::path(k.image).stem().string() + ".png").c_str());

    // The older state is what is shown, and whole: its first volume lists
    // without a word, which clears the line.
    Controls(win).dirs->SetListIndex(0);
    ASSERT_TRUE(WaitForListing(win));
    EXPECT_GT(Controls(win).flat->ListCount(), 0);
    EXPECT_EQ(Controls(win).leftMsgLbl->text().toStdString(), "");
    CloseWindows(windows);
    windows.clear();
  }
}

// A drop of another image says what opening it passed over, or clears what
// the one before said.
TEST_F(BrowserOpeningTest, EachOpeningOfTheWindowSaysItsOwn) {
  const fs::path damaged = Built("damaged.img", {.damagedNewest = true});
  const fs::path whole = Built("whole.img", {});
  FilesWin* win = Open(whole, 0);
  EXPECT_EQ(Controls(win).leftMsgLbl->text().toStdString(), "");
  Drop(win, {damaged});
  EXPECT_TRUE(Controls(win).leftMsgLbl->text().contains("checkpoint 4 at block 4 fails its checksum"))
      << Controls(win).leftMsgLbl->text().toStdString();
  Drop(win, {whole});
  EXPECT_EQ(Controls(win).leftMsgLbl->text().toStdString(), "");
}

// Windows that fail side by side are told apart: each title names the
// source and the byte where the container was looked for, and the line under
// the tree gives the library's reason, readable whole there (tooltip, Copy)
// however long the title has to cut it, each of its clauses once.
TEST_F(BrowserOpeningTest, AWindowThatOpensNothingNamesItsSourceAndGivesTheReasonUnderTheTree) {
  // An acquisition that stopped after the first 20 KiB of a real container:
  // block 0 is there, the checkpoints are not.
  const fs::path truncated = dir / "truncated.img";
  {
    const std::string whole = ReadFile(kFixtures / "bare-container.raw");
    std::ofstream(truncated, std::ios::binary) << whole.substr(0, 20 * 1024);
  }
  struct Case {
    fs::path path;
    int64_t offset;
    const char* says;  // part of the reason
  };
  const std::vector<Case> cases = {
      {kFixtures / "gpt-features.img", 0, "expected the magic 'NXSB' at byte 32"},  // a GPT disk is no container
      // Nor a block further on, where the container's block 0 is taken for a copy of an all-zero one's.
      {kFixtures / "gpt-features.img", 4096, "block 0 of the container is all zeros"},
      {dir / "missing.img", 0, "No such file or directory"},
      {truncated, 0, "of the checkpoint area lie past the end of the source"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path.string() + " at " + std::to_string(k.offset));
    FilesWin* win = Open(k.path, k.offset);
    EXPECT_FALSE(win->Disk());
    QLabel& line = *Controls(win).leftMsgLbl;
    const QString reason = line.text();
    EXPECT_TRUE(reason.contains(QString::fromUtf8(k.says))) << reason.toStdString();
    EXPECT_EQ(win->windowTitle(), QStringLiteral("Not an APFS Container: %1 at byte %2 (%3)")
                                      .arg(QString::fromStdString(k.path.string()))
                                      .arg(k.offset)
                                      .arg(reason));
    EXPECT_EQ(Controls(win).dirs->ListCount(), 0);
    // Each clause once: not again, alone or inside another.
    for (const QString& clause : reason.split(QStringLiteral("; ")))
      EXPECT_EQ(reason.count(clause), 1) << clause.toStdString();

    const QPoint inLine = line.rect().center();
    QHelpEvent help(QEvent::ToolTip, inLine, line.mapToGlobal(inLine));
    QApplication::sendEvent(&line, &help);
    EXPECT_EQ(QToolTip::text(), reason);
    QToolTip::hideText();
    QGuiApplication::clipboard()->clear();
    for (QAction* a : line.actions())
      if (a->text() == "Copy") a->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), reason);
    if (k.path == truncated) SavePicture(win, "fileswin-opened-truncated.png");
  }
  EXPECT_EQ(ui->Beeps(), 0);
}

// The catalogue of a container read as of an older checkpoint says so, also
// when it is written long after the line under the tree has moved on.
TEST_F(BrowserOpeningTest, ACatalogueWrittenAfterBrowsingSaysWhatOpeningPassedOver) {
  std::vector<FilesWin::SaveRequest> requests;
  std::vector<fs::path> answers = {dir / "damaged.sqlite"};
  struct Answered {
    decltype(FilesWin::AskSavePath) real = FilesWin::AskSavePath;
    ~Answered() { FilesWin::AskSavePath = real; }
  } answered;
  FilesWin::AskSavePath = AnsweredSaveDialog(requests, answers);
  FilesWin* win = Open(Built("damaged.img", {.damagedNewest = true}), 0);
  const std::string note = Controls(win).leftMsgLbl->text().toStdString();
  ASSERT_NE(note.find("the container is read as of transaction 3"), std::string::npos) << note;
  Controls(win).dirs->SetListIndex(0);
  ASSERT_TRUE(WaitForListing(win));
  ASSERT_EQ(Controls(win).leftMsgLbl->text().toStdString(), "");

  Press(win, Controls(win).tb->ToolWriteReport);
  ASSERT_TRUE(WaitIdle(win));
  EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{});
  SQLiteDatabase db;
  db.DatabaseFile = dir / "damaged.sqlite";
  ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
  auto rs = db.SQLSelect("SELECT info FROM log ORDER BY rowid");
  ASSERT_TRUE(rs) << db.ErrorMessage();
  std::vector<std::string> log;
  for (; !rs->AfterLastRow(); rs->MoveNext()) log.push_back(rs->ColumnValue(1).StringValue());
  EXPECT_EQ(log, (std::vector<std::string>{DumpedDB::kCreditLine, "Container: " + note, "Finished successfully"}));
}

}  // namespace
