// The browser window over damaged images: what the lines under the tree and
// the list say once a read has failed, whichever thread made it, and that a
// read of a container the window no longer shows never speaks in it.
// Pictures go to screens/ of the build folder.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCollator>
#include <QDropEvent>
#include <QHelpEvent>
#include <QMimeData>
#include <QPointer>
#include <QTest>
#include <QToolTip>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "controls/FilesListbox.h"
#include "controls/VeskSplitter.h"
#include "fileswin/FilesWin.h"
#include "fileswin/FlatListing.h"
#include "fileswin/FolderReader.h"
#include "fileswin/tests/BrowserTestKit.h"
#include "fileswin/tests/DamagedImageKit.h"
#include "fileswin/tests/FilesWinAccess.h"
#include "framework/RecordingUi.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

namespace fs = std::filesystem;

namespace {

const QString kLoading = QStringLiteral("Loading\u2026");
const int32_t kListOnWorkerFrom = FilesWin::ListOnWorkerFrom;

// Double-clicks the row of the list as the user would: a click, then the
// double-click (the view takes only one on the row pressed before).
void DoubleClickRow(HierListbox& list, int row) {
  QApplication::processEvents();
  const QRect rect = list.visualRect(list.model()->index(row, 0));
  ASSERT_TRUE(rect.isValid());
  QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
  QTest::mouseDClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
}

std::vector<QString> Names(const HierListbox& list) {
  std::vector<QString> names;
  for (int r = 0; r < list.ListCount(); ++r) names.push_back(list.Cell(r, 0));
  return names;
}

class BrowserDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = StartBrowserTest("fileswin_damage", ui);
    FilesWin::AskSavePath = AnsweredSaveDialog(requests, answers);
  }
  void TearDown() override {
    CloseWindows(windows);
    // No window's thread is left to call them.
    FlatListingReader::ReadStartsForTesting = nullptr;
    FolderReader::ReadsForTesting = nullptr;
    FilesWin::ListOnWorkerFrom = kListOnWorkerFrom;
    QApplication::processEvents();
    Ui::SetCurrent(nullptr);
  }

  FilesWin* Open(const fs::path& path) { return OpenBrowser(windows, path, 0); }

  // Expands the volume and its root, as the user would; the look-ahead then
  // reads the root's folders.
  void ExpandRoot(FilesWin* win, bool wait) {
    Controls(win).dirs->SetListIndex(0);
    QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
    ASSERT_TRUE(WaitForCounts(win));
    Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "root"));
    QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
    if (wait) {
      ASSERT_TRUE(WaitForCounts(win));
    }
  }

  std::shared_ptr<RecordingUi> ui;
  fs::path dir;
  std::vector<FilesWin::SaveRequest> requests;
  std::vector<fs::path> answers;
  std::vector<QPointer<FilesWin>> windows;
};

}  // namespace

// A folder whose listing fails part-way at inodes in a damaged node, read
// on the main thread (a tree row read already) and on the list's thread (a
// double-click in the list), under either direction of the Name sort: both
// show the same rows, in the list's order, and the same message with one
// beep; the line under the list says how many of the folder's entries were
// read, never "Loading…" though nothing loads.
TEST_F(BrowserDamageTest, AListingThatFailsPartWayIsSortedAndSaysItIsIncomplete) {
  const damagedimage::Image image = damagedimage::Build(dir / "inodes.img", damagedimage::Damage::FileInodes);
  struct Shown {
    std::vector<QString> rows;
    QString countLine, message;
    int beeps = 0;
  };
  for (bool ascending : {true, false}) {
    std::vector<Shown> shown;
    for (bool onListsThread : {false, true}) {
      SCOPED_TRACE(std::string(onListsThread ? "on the list's thread" : "on the main thread") +
                   (ascending ? ", ascending" : ", descending"));
      ui->Clear();
      FilesWin* win = Open(image.path);
      HierListbox& flat = *Controls(win).flat;
      flat.SetSortAscending(ascending);
      ExpandRoot(win, true);
      // The folder's own entries are intact: the tree reads it without a word.
      ASSERT_EQ(Controls(win).leftMsgLbl->text(), "");
      ASSERT_EQ(ui->Beeps(), 0);
      const int docs = RowNamed(*Controls(win).dirs, "docs");
      ASSERT_GE(docs, 0);
      ASSERT_EQ(Controls(win).dirs->Cell(docs, 1), "300");
      if (onListsThread) {
        Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "root"));
        ASSERT_FALSE(win->ListingBusy());
        Focus(&flat);
        const int row = RowNamed(flat, "docs");
        ASSERT_GE(row, 0);
        DoubleClickRow(flat, row);
        ASSERT_TRUE(win->ListingBusy());
        EXPECT_EQ(Controls(win).flatLbl->text(), kLoading);
        ASSERT_TRUE(WaitForListing(win));
      } else {
        FilesWin::ListOnWorkerFrom = 1 << 30;
        Controls(win).dirs->SetListIndex(docs);
        FilesWin::ListOnWorkerFrom = kListOnWorkerFrom;
      }
      EXPECT_FALSE(win->ListingBusy());
      Shown s{Names(flat), Controls(win).flatLbl->text(), Controls(win).leftMsgLbl->text(), ui->Beeps()};
      ASSERT_GT(s.rows.size(), 0u);
      EXPECT_LT(s.rows.size(), 300u);
      const QCollator& collator = HierListbox::Collator();
      for (size_t i = 1; i < s.rows.size(); ++i) {
        const int order = collator.compare(s.rows[i - 1], s.rows[i]);
        ASSERT_TRUE(ascending ? order <= 0 : order >= 0)
            << s.rows[i - 1].toStdString() << " before " << s.rows[i].toStdString();
      }
      EXPECT_EQ(s.countLine.toStdString(), std::to_string(s.rows.size()) + " of 300 items; the rest could not be read");
      EXPECT_TRUE(s.message.contains("checksum mismatch")) << s.message.toStdString();
      EXPECT_EQ(s.beeps, 1);
      if (ascending)
        SavePicture(win, onListsThread ? "fileswin-failed-listing-thread.png" : "fileswin-failed-listing-main.png");
      shown.push_back(std::move(s));
    }
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].rows, shown[1].rows);
    EXPECT_EQ(shown[0].message.toStdString(), shown[1].message.toStdString());
  }
}

// The tree's look-ahead is held reading a folder that fails its checksum.
// Let go, it says so under the tree with a beep; let go after another image
// was dropped on the window, it says nothing there: the damage is not the
// new image's, and the new image's window neither beeps nor shows a message.
TEST_F(BrowserDamageTest, AReadOfTheImageShownBeforeNeverSpeaksInTheWindow) {
  const damagedimage::Image damaged = damagedimage::Build(dir / "entries.img", damagedimage::Damage::FolderEntries);
  const fs::path good = dir / "good.img";
  {
    ApfsBuilder::Container c;
    ApfsBuilder::Volume& v = c.AddVolume("Good");
    v.AddFile(v.AddFolder(ApfsBuilder::RootFolder, "fine"), "note.txt", "fine\n");
    c.Write(good.string(), {});
  }
  for (bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "another image dropped" : "the same image shown");
    ui->Clear();
    Gate gate([docs = damaged.docs](uint64_t inode) { return inode == docs; });
    FolderReader::ReadsForTesting = gate.Hook();
    FilesWin* win = Open(damaged.path);
    ExpandRoot(win, false);
    ASSERT_TRUE(gate.WaitHeld());
    if (dropped) {
      Drop(win, {good});
      ASSERT_EQ(win->windowTitle().toStdString(), good.string());
    }
    gate.Open();
    ASSERT_TRUE(WaitForCounts(win));
    FolderReader::ReadsForTesting = nullptr;  // the reader is idle
    const QString message = Controls(win).leftMsgLbl->text();
    if (dropped) {
      EXPECT_EQ(message.toStdString(), "");
      EXPECT_EQ(ui->Beeps(), 0);
      EXPECT_EQ(Names(*Controls(win).dirs), std::vector<QString>{"Good"});
      // The new image's own folders are read and told as ever.
      ExpandRoot(win, true);
      EXPECT_EQ(Controls(win).dirs->Cell(RowNamed(*Controls(win).dirs, "fine"), 1), "1");
      EXPECT_EQ(Controls(win).leftMsgLbl->text().toStdString(), "");
      EXPECT_EQ(ui->Beeps(), 0);
      SavePicture(win, "fileswin-dropped-during-look-ahead.png");
    } else {
      EXPECT_TRUE(message.contains("checksum mismatch")) << message.toStdString();
      EXPECT_TRUE(message.contains(QString::number(damaged.docs))) << message.toStdString();
      EXPECT_EQ(ui->Beeps(), 1);
      SavePicture(win, "fileswin-damaged-look-ahead.png");
    }
    EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{});
  }
}

// A folder whose own records lie in a damaged node cannot be read: the tree
// shows no count for it, and every listing of it, from the tree's row (read
// already by the look-ahead) and by a double-click in the list (read on the
// list's thread), shows no rows, claims no number of items and gives its
// reason under the tree with a beep, while the line under the list says it
// could not be read; its Items cell gives the reason too.
TEST_F(BrowserDamageTest, AFolderThatCannotBeReadShowsNoCountAndItsReasonEachTimeItIsListed) {
  const damagedimage::Image image = damagedimage::Build(dir / "entries.img", damagedimage::Damage::FolderEntries);
  FilesWin* win = Open(image.path);
  ExpandRoot(win, true);
  HierListbox& dirs = *Controls(win).dirs;
  HierListbox& flat = *Controls(win).flat;
  const int docs = RowNamed(dirs, "docs");
  ASSERT_GE(docs, 0);
  const QString reason = Controls(win).leftMsgLbl->text();
  ASSERT_TRUE(reason.contains("checksum mismatch")) << reason.toStdString();
  EXPECT_EQ(dirs.Cell(docs, 1).toStdString(), "") << "a count for a folder that was not read";
  EXPECT_EQ(dirs.Cell(RowNamed(dirs, "intact"), 1), "0");
  {
    const QRect cell = dirs.visualRect(dirs.model()->index(docs, 1));
    QHelpEvent help(QEvent::ToolTip, cell.center(), dirs.viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(dirs.viewport(), &help);
    EXPECT_EQ(QToolTip::text().toStdString(), reason.toStdString());
    QToolTip::hideText();
  }

  struct Way {
    const char* name;
    std::function<void()> list;
  };
  const Way ways[] = {
      {"the tree's row", [&] { dirs.SetListIndex(RowNamed(dirs, "docs")); }},
      {"a double-click in the list",
       [&] {
         dirs.SetListIndex(RowNamed(dirs, "root"));
         ASSERT_TRUE(WaitForListing(win));
         Focus(&flat);
         DoubleClickRow(flat, RowNamed(flat, "docs"));
         ASSERT_TRUE(win->ListingBusy());
         ASSERT_TRUE(WaitForListing(win));
       }},
      {"the tree's row again", [&] {
         dirs.SetListIndex(RowNamed(dirs, "intact"));
         ASSERT_TRUE(WaitForListing(win));
         EXPECT_EQ(Controls(win).leftMsgLbl->text(), "");
         Focus(&dirs);
         dirs.SetListIndex(RowNamed(dirs, "docs"));
       }}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ui->Clear();
    way.list();
    ASSERT_FALSE(win->ListingBusy());
    EXPECT_EQ(flat.ListCount(), 0);
    EXPECT_EQ(Controls(win).flatLbl->text().toStdString(), "The folder could not be read");
    EXPECT_EQ(Controls(win).leftMsgLbl->text().toStdString(), reason.toStdString());
    EXPECT_EQ(ui->Beeps(), 1);
  }
  SavePicture(win, "fileswin-unreadable-folder.png");
}

// Copy Files of a folder that cannot be read, or of the volume that holds
// it, fails with the reason; the folder the window made for the copy goes
// again with what the copy made in it, so the same name can be chosen next
// time and meets the same reason, not a folder in its way.
TEST_F(BrowserDamageTest, ACopyThatFailsLeavesNoFolderInTheWayOfTheNextTry) {
  const damagedimage::Image image = damagedimage::Build(dir / "entries.img", damagedimage::Damage::FolderEntries);
  FilesWin* win = Open(image.path);
  ExpandRoot(win, true);
  HierListbox& dirs = *Controls(win).dirs;
  struct Case {
    const char* row;
    fs::path dest;
    fs::path unreadable;  // where the copy of docs would have gone
  } const cases[] = {
      {"docs", dir / "docs copy", dir / "docs copy"},
      {"Damaged", dir / "volume copy", dir / "volume copy" / "root" / "docs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE(attempt);
      ui->Clear();
      Focus(&dirs);
      dirs.SetListIndex(RowNamed(dirs, c.row));
      ASSERT_TRUE(win->Selection());
      answers = {c.dest};
      Press(win, Controls(win).tb->ToolSave);
      ASSERT_TRUE(WaitIdle(win));
      ASSERT_EQ(ui->MessageBoxes().size(), 1u);
      EXPECT_EQ(ui->MessageBoxes()[0].rfind("An error occured\n\nCan't read the folder to copy to " +
                                                c.unreadable.string(), 0),
                0u)
          << ui->MessageBoxes()[0];
      // Nothing was copied before docs: "intact" comes after it.
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.dest)));
    }
  }
  SavePicture(win, "fileswin-failed-copy.png");
}

// The line under the tree is as wide as the tree's side, wherever the
// splitter and the window's edge go; its tooltip holds the whole text, and
// its menu copies it whole.
TEST_F(BrowserDamageTest, TheMessageLineTakesTheTreesSideAndHoldsTheWholeText) {
  const damagedimage::Image image = damagedimage::Build(dir / "entries.img", damagedimage::Damage::FolderEntries);
  FilesWin* win = Open(image.path);
  ExpandRoot(win, true);
  QLabel& label = *Controls(win).leftMsgLbl;
  const QString reason = label.text();
  ASSERT_TRUE(reason.contains("checksum mismatch")) << reason.toStdString();
  VeskSplitter& splitter = *Controls(win).splitter1;
  struct Step {
    const char* name;
    std::function<void()> make;
  };
  const Step steps[] = {
      {"as opened", [] {}},
      {"splitter 200 to the right", [&] { splitter.Reposition(splitter.x() + 200); }},
      {"window narrower", [&] { win->resize(700, win->height()); }},
      {"window wider", [&] { win->resize(1300, win->height()); }},
      {"splitter 350 to the left", [&] { splitter.Reposition(splitter.x() - 350); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.make();
    QApplication::processEvents();
    // From the window's left edge to the bar, within a few pixels.
    EXPECT_LE(label.x(), 4);
    EXPECT_NEAR(label.geometry().right(), splitter.x(), 4);
    EXPECT_NEAR(label.width(), Controls(win).dirs->width(), 4);
    const QPoint inLabel = label.rect().center();
    QHelpEvent help(QEvent::ToolTip, inLabel, label.mapToGlobal(inLabel));
    QApplication::sendEvent(&label, &help);
    EXPECT_EQ(QToolTip::text().toStdString(), reason.toStdString());
    QToolTip::hideText();
    if (std::string(s.name) == "splitter 200 to the right") SavePicture(win, "fileswin-message-line-wide.png");
  }
  QAction* copy = nullptr;
  for (QAction* a : label.actions())
    if (a->text() == "Copy") copy = a;
  ASSERT_TRUE(copy) << "the label's menu has no Copy";
  EXPECT_EQ(label.contextMenuPolicy(), Qt::ActionsContextMenu);
  QGuiApplication::clipboard()->clear();
  copy->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), reason.toStdString());
}
