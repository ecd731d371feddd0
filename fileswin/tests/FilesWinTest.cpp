// The file browser window driven through real widgets and events over real
// images: the macOS-made fixture and images built here. Pictures of the
// window browsing, busy and after a job go to screens/ of the build folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QLocale>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>
#include <QTimer>
#include <QToolBar>
#include <QUrl>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <sstream>

#include "apfs/CopiedItem.h"
#include "apfs/DumpedDB.h"
#include "apfs/tests/CopyTestSupport.h"
#include "controls/BrowserToolbars.h"
#include "controls/FileIcon.h"
#include "controls/FilesListbox.h"
#include "fileswin/AsciiCollation.h"
#include "fileswin/FilesWin.h"
#include "fileswin/tests/FilesWinAccess.h"
#include "fileswin/FlatListing.h"
#include "fileswin/tests/BrowserTestKit.h"
#include "framework/EventLoop.h"
#include "framework/RecordingUi.h"
#include "framework/WidgetsUi.h"
#include "testkit/Fixtures.h"
#include "testkit/WidgetsApp.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

namespace fs = std::filesystem;

namespace {

// Dates are shown in local time: the tests pin the zone before Qt reads it.
const bool kZonePinned = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

const fs::path kFixtures = testkit::ApfsFixturesDir();
const QString kWriting = QStringLiteral("Writing Files\u2026");
const QString kLoading = QStringLiteral("Loading\u2026");
const int32_t kListOnWorkerFrom = FilesWin::ListOnWorkerFrom;

class FilesWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kZonePinned);
    dir = StartBrowserTest("fileswin_work", ui);
    FilesWin::AskSavePath = AnsweredSaveDialog(requests, answers);
  }
  void TearDown() override {
    CloseWindows(windows);
    CopiedItem::AfterPieceForTesting = nullptr;  // no job runs now
    // No window's thread is left to call them.
    FlatListingReader::ReadStartsForTesting = nullptr;
    FolderReader::ReadsForTesting = nullptr;
    FilesWin::ListOnWorkerFrom = kListOnWorkerFrom;
    QApplication::processEvents();
    Ui::SetCurrent(nullptr);
  }

  FilesWin* Open(const fs::path& path, int64_t offset) { return OpenBrowser(windows, path, offset); }

  std::shared_ptr<RecordingUi> ui;
  fs::path dir;
  std::vector<FilesWin::SaveRequest> requests;
  std::vector<fs::path> answers;
  std::vector<QPointer<FilesWin>> windows;
};

}  // namespace

// The road users come for: open the container, expand the tree, list a
// folder, copy the volume out and write the catalogue.
TEST_F(FilesWinTest, BrowsesCopiesAndCataloguesTheFixture) {
  const fs::path image = kFixtures / "gpt-features.img";
  FilesWin* win = Open(image, 20480);
  EXPECT_EQ(win->windowTitle().toStdString(), image.string());
  ASSERT_EQ(Controls(win).dirs->ListCount(), 1);
  EXPECT_EQ(Controls(win).dirs->Cell(0, 0), "ACCEPT");
  EXPECT_FALSE(Controls(win).tb->ToolSave->isEnabled());  // nothing selected yet
  EXPECT_TRUE(Controls(win).tb->ToolWriteReport->isEnabled());

  // Expand the volume with the keyboard: the library lists directory 1,
  // which holds the root folder and the private folder.
  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  auto folders = [win] {
    std::map<QString, std::pair<QString, bool>> tree;
    for (int r = 1; r < Controls(win).dirs->ListCount(); ++r)
      tree[Controls(win).dirs->Cell(r, 0)] = {Controls(win).dirs->Cell(r, 1), Controls(win).dirs->RowIsFolder(r)};
    return tree;
  };
  using Tree = std::map<QString, std::pair<QString, bool>>;
  ASSERT_TRUE(WaitForCounts(win));
  EXPECT_EQ(folders(), (Tree{{"private-dir", {"0", false}}, {"root", {"11", true}}}));
  const int root = RowNamed(*Controls(win).dirs, "root");
  ASSERT_GT(root, 0);
  Controls(win).dirs->SetListIndex(root);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  ASSERT_TRUE(WaitForCounts(win));
  // Folders only, with their counts; one without sub-folders has no triangle.
  EXPECT_EQ(folders(), (Tree{{"private-dir", {"0", false}},
                             {"root", {"11", true}},
                             {"dir1", {"1", true}},
                             {"ünïcødé", {"1", false}}}));
  EXPECT_EQ(Controls(win).leftMsgLbl->text(), "");

  // The volume's root in the flat list.
  const int rows = Controls(win).flat->ListCount();
  EXPECT_EQ(Controls(win).flatLbl->text(), QString("%1 items").arg(rows));
  struct Want {
    const char* name;
    const char* kind;
    const char* size;
    int64_t sizeKey;
  } wants[] = {
      {"hello.txt", "File", "16 bytes", 16},    {"empty.txt", "File", "Zero bytes", 0},
      {"random.bin", "File", "1.6 MB", 1572864}, {"link-to-hello", "Symlink", "--", 0},
      {"dir1", "Folder", "--", 0},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    const int r = RowNamed(*Controls(win).flat, QString::fromUtf8(w.name));
    ASSERT_GE(r, 0);
    EXPECT_EQ(Controls(win).flat->Cell(r, 1), w.kind);
    EXPECT_EQ(Controls(win).flat->Cell(r, 2), w.size);
    EXPECT_EQ(Controls(win).flat->CellTag(r, 2).Int64Value(), w.sizeKey);
    // Local time (pinned to UTC here), to the second, keyed by nanoseconds.
    const int64_t ns = Controls(win).flat->CellTag(r, 3).Int64Value();
    const QDateTime when = QDateTime::fromSecsSinceEpoch(ns / 1000000000, QTimeZone::utc());
    EXPECT_EQ(Controls(win).flat->Cell(r, 3), when.toString("d MMM yyyy HH:mm:ss"));
    // The row tag: the entry and its inode, the same pair each time.
    auto tag = Controls(win).flat->RowTag(r).As<EntryPair<Corvane::APFSiNodeRef>>();
    ASSERT_TRUE(tag && tag->Left && tag->Right);
    EXPECT_EQ(Controls(win).flat->RowTag(r).As<EntryPairBase>(), tag);
    EXPECT_EQ(tag->Left->name, w.name);
    EXPECT_EQ(tag->Right->InodeID, tag->Left->ID);
    EXPECT_EQ(tag->Right->Modified->ns, ns);
    EXPECT_EQ(tag->Right->Created->ns, Controls(win).flat->CellTag(r, 4).Int64Value());
    if (w.sizeKey > 0) {
      EXPECT_EQ(int64_t(tag->Right->LogicalSize), w.sizeKey);
    }
  }
  for (int r = 1; r < rows; ++r)  // sorted by name
    EXPECT_LE(QString::localeAwareCompare(Controls(win).flat->Cell(r - 1, 0).toLower(), Controls(win).flat->Cell(r, 0).toLower()), 0);
  SavePicture(win, "fileswin-browsing.png");

  // A file of the flat list is the selection while the list has the focus.
  Focus(Controls(win).flat);
  Controls(win).flat->SetListIndex(RowNamed(*Controls(win).flat, "hello.txt"));
  ASSERT_TRUE(win->Selection());
  EXPECT_EQ(win->Selection()->name, "hello.txt");
  EXPECT_TRUE(Controls(win).tb->ToolSave->isEnabled());

  // Copy the whole volume: its root entry, selected in the focused tree.
  Focus(Controls(win).dirs);
  Controls(win).dirs->SetListIndex(0);
  ASSERT_TRUE(win->Selection());
  EXPECT_EQ(win->Selection()->type, -2);
  const fs::path out = dir / "ACCEPT copy";
  answers = {out};
  Press(win, Controls(win).tb->ToolSave);
  ASSERT_TRUE(WaitIdle(win));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].proposedName, "ACCEPT");
  EXPECT_TRUE(requests[0].nameFilters.empty());
  EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{});
  for (const auto& [name, sha] : copytest::GptFeaturesChecksums())
    EXPECT_EQ(Sha256(out / "root" / fs::u8path(name)), sha) << name;
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "root" / "link-to-hello")));  // links are not copied
  EXPECT_EQ(win->focusWidget(), Controls(win).dirs);                              // focus back where it was
  EXPECT_FALSE(Controls(win).busyOverlay->isVisible());

  // The same volume onto the folder that now exists: refused.
  answers = {out};
  Press(win, Controls(win).tb->ToolSave);
  EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{"There exists already a folder at the chosen destination. "
                                                         "Please remove it first or choose another destination."});
  EXPECT_FALSE(win->IsBusy());
  ui->Clear();

  // The catalogue and its report.
  const fs::path db = dir / "catalogue.sqlite";
  answers = {db};
  Press(win, Controls(win).tb->ToolWriteReport);
  ASSERT_TRUE(WaitIdle(win));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].proposedName, "gpt-features.img.sqlite");
  EXPECT_EQ(requests[2].defaultSuffix, "sqlite");
  EXPECT_EQ(requests[2].nameFilters, std::vector<std::string>{"SQLite (*.sqlite)"});
  EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(db).substr(0, 15), "SQLite format 3");
  const std::string csv = ReadFile(dir / "catalogue.csv");
  for (const char* name : {"compressed.txt", "deep.txt", "hardlink-to-hello"})
    EXPECT_NE(csv.find(name), std::string::npos) << name;
  SavePicture(win, "fileswin-after-job.png");
}

// What opening gives: the title, the tree, and a drop that replaces the
// container without leaving a row of the old one behind.
TEST_F(FilesWinTest, OpeningAndDroppingReplaceEverythingShown) {
  FilesWin* blank = Open("", 0);
  EXPECT_EQ(blank->windowTitle(), "Untitled");
  EXPECT_FALSE(blank->Disk());
  EXPECT_FALSE(Controls(blank).tb->ToolWriteReport->isEnabled());  // no container to write

  const fs::path image = kFixtures / "gpt-features.img";
  FilesWin* win = Open(image, 0);  // a GPT disk is no container at offset 0
  EXPECT_TRUE(win->windowTitle().startsWith("Not an APFS Container")) << win->windowTitle().toStdString();
  EXPECT_EQ(Controls(win).dirs->ListCount(), 0);
  EXPECT_FALSE(Controls(win).tb->ToolWriteReport->isEnabled());

  // Dropped: the fixture's container... no: the whole file at offset 0 is
  // taken, so drop a bare container.
  const fs::path bare = kFixtures / "bare-container.raw";
  Drop(win, {bare, image});  // only the first counts
  EXPECT_EQ(win->windowTitle().toStdString(), bare.string());
  ASSERT_GE(Controls(win).dirs->ListCount(), 1);
  EXPECT_TRUE(Controls(win).tb->ToolWriteReport->isEnabled());

  // List its root, then drop a file that is no container: nothing of the
  // released container stays to be opened or copied.
  Focus(Controls(win).flat);
  Controls(win).dirs->SetListIndex(0);
  ASSERT_GT(Controls(win).flat->ListCount(), 0);
  Controls(win).flat->SetListIndex(0);
  ASSERT_TRUE(win->Selection());
  Drop(win, {kFixtures / "README.md"});
  EXPECT_TRUE(win->windowTitle().startsWith("Not an APFS Container")) << win->windowTitle().toStdString();
  EXPECT_EQ(Controls(win).dirs->ListCount(), 0);
  EXPECT_EQ(Controls(win).flat->ListCount(), 0);
  EXPECT_EQ(Controls(win).flatLbl->text(), "");
  // The line under the tree gives the new source's reason, nothing of the old one.
  EXPECT_FALSE(Controls(win).leftMsgLbl->text().isEmpty());
  EXPECT_TRUE(win->windowTitle().endsWith(" (" + Controls(win).leftMsgLbl->text() + ")"))
      << Controls(win).leftMsgLbl->text().toStdString();
  EXPECT_FALSE(win->Selection());
  EXPECT_FALSE(Controls(win).tb->ToolSave->isEnabled());
  EXPECT_FALSE(Controls(win).tb->ToolWriteReport->isEnabled());

  // Only the flat list and its label change width with the window.
  win->resize(win->width() + 100, win->height());
  QApplication::processEvents();
  EXPECT_EQ(Controls(win).dirs->width(), 249);
  EXPECT_EQ(Controls(win).flatLbl->width(), 776);
  EXPECT_EQ(Controls(win).leftMsgLbl->width(), 251);
  EXPECT_EQ(Controls(win).flat->width(), 774);
}

namespace {

// A volume with a folder holding one large file, and a small file at the top.
fs::path BuildLargeCopyImage(const fs::path& where) {
  const fs::path image = where / "large.img";
  ApfsBuilder::Container c;
  ApfsBuilder::Volume& v = c.AddVolume("Big");
  uint64_t data = v.AddFolder(ApfsBuilder::RootFolder, "data");
  v.AddFile(data, "large.bin", 64ull << 20, [](uint64_t offset, std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size();) {  // each 4 KiB block its own byte
      const size_t run = std::min<size_t>(out.size() - i, 4096 - (offset + i) % 4096);
      std::fill_n(out.begin() + static_cast<ptrdiff_t>(i), run, static_cast<uint8_t>((offset + i) >> 12));
      i += run;
    }
  });
  v.AddFile(ApfsBuilder::RootFolder, "small.txt", "small\n");
  c.Write(image.string(), {});
  return image;
}

// Holds a copy on its thread after the first piece of file data, until the
// test lets it go: the test decides what happens while the copy is under way.
class CopyHeldAfterFirstPiece {
 public:
  CopyHeldAfterFirstPiece() {
    CopiedItem::AfterPieceForTesting = [state = state] {
      if (state->reached.exchange(true)) return;
      state->released.wait();
    };
  }
  ~CopyHeldAfterFirstPiece() { Release(); }  // the fixture unhooks once the window is idle
  bool Reached() const { return state->reached; }
  void Release() {
    if (!released) state->release.set_value();
    released = true;
  }

 private:
  struct State {
    std::atomic<bool> reached{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  bool released = false;
};

}  // namespace

// Cancel in the middle of a larger copy: the window is idle again, the file
// being written is gone, and the next job runs. While the job runs the
// window refuses to close and to take a dropped file.
TEST_F(FilesWinTest, CancelInTheMiddleLeavesTheWindowIdleAndUsable) {
  const fs::path image = BuildLargeCopyImage(dir);
  FilesWin* win = Open(image, 0);
  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "root"));
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  const int data = RowNamed(*Controls(win).dirs, "data");
  ASSERT_GT(data, 0);
  Controls(win).dirs->SetListIndex(data);
  const fs::path out = dir / "data out";
  answers = {out};
  CopyHeldAfterFirstPiece held;
  Press(win, Controls(win).tb->ToolSave);
  ASSERT_TRUE(win->IsBusy());
  EXPECT_TRUE(fs::is_directory(out));  // the folder is made before the thread starts
  // The first tick after the first bytes tells what is going on.
  ASSERT_TRUE(EventLoop::ProcessEventsUntil(
      [&] { return (held.Reached() && win->OverlayText() == kWriting) || !win->IsBusy(); }, 120000));
  ASSERT_TRUE(win->IsBusy()) << "the copy ended before its first piece";

  QTest::mouseClick(Controls(win).cancelBut, Qt::LeftButton);
  QTest::mouseClick(Controls(win).cancelBut, Qt::LeftButton);  // a second press changes nothing

  // The window leaves the busy state only on the main loop, which has not
  // run since: overlay over the window, the bar 200 wide in the middle,
  // Cancel below, everything else disabled.
  EXPECT_TRUE(win->IsBusy());
  EXPECT_TRUE(Controls(win).busyOverlay->isVisible());
  EXPECT_TRUE(Controls(win).progressCtrl->isVisible());
  EXPECT_FALSE(Controls(win).busyWheel->isVisible());
  EXPECT_EQ(Controls(win).progressCtrl->width(), 200);
  EXPECT_EQ(Controls(win).progressCtrl->x(), (win->centralWidget()->width() - 200) / 2);
  EXPECT_EQ(Controls(win).cancelBut->y(), Controls(win).busyWheel->y() + Controls(win).busyWheel->height() + 30);
  EXPECT_EQ(Controls(win).busyOverlay->size(), win->centralWidget()->size());
  EXPECT_FALSE(Controls(win).dirs->isEnabled());
  EXPECT_FALSE(Controls(win).flat->isEnabled());
  EXPECT_FALSE(Controls(win).tb->ToolSave->isEnabled());
  EXPECT_FALSE(Controls(win).tb->ToolWriteReport->isEnabled());
  EXPECT_TRUE(win->grab().save(ScreensFolder() + "/fileswin-busy.png"));
  // No close, no drop while it works.
  EXPECT_FALSE(win->close());
  EXPECT_EQ(ui->Beeps(), 1);
  const QString title = win->windowTitle();
  Drop(win, {kFixtures / "bare-container.raw"});
  EXPECT_EQ(ui->Beeps(), 2);
  EXPECT_EQ(win->windowTitle(), title);

  held.Release();  // the copy sees the stop before its next piece
  ASSERT_TRUE(WaitIdle(win));
  EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{});
  // The partial file goes, and the folder made for the copy, left empty, with it.
  EXPECT_FALSE(fs::exists(out)) << "the partial file or the empty folder stayed";
  EXPECT_FALSE(Controls(win).busyOverlay->isVisible());
  EXPECT_TRUE(Controls(win).dirs->isEnabled());
  EXPECT_EQ(win->focusWidget(), Controls(win).dirs);

  // The next job starts clean and runs to its end.
  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "root"));
  Focus(Controls(win).flat);
  Controls(win).flat->SetListIndex(RowNamed(*Controls(win).flat, "small.txt"));
  answers = {dir / "small copy.txt"};
  Press(win, Controls(win).tb->ToolSave);
  ASSERT_TRUE(WaitIdle(win));
  EXPECT_EQ(ReadFile(dir / "small copy.txt"), "small\n");
  EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{});
  EXPECT_TRUE(win->close());  // idle: it closes
}

// The folder made for a copy is told by what it is, not by its name: one
// put at that name while the copy ran stays when the copy is stopped, and
// the folder made, moved away meanwhile, keeps no partial file.
TEST_F(FilesWinTest, AFolderPutAtTheCopysNameMeanwhileStaysWhenItIsStopped) {
  const fs::path image = BuildLargeCopyImage(dir);
  FilesWin* win = Open(image, 0);
  ASSERT_TRUE(ListRoot(win));
  Focus(Controls(win).flat);
  Controls(win).flat->SetListIndex(RowNamed(*Controls(win).flat, "data"));
  const fs::path out = dir / "data out", moved = dir / "data out moved";
  answers = {out};
  CopyHeldAfterFirstPiece held;
  Press(win, Controls(win).tb->ToolSave);
  ASSERT_TRUE(EventLoop::ProcessEventsUntil([&] { return held.Reached() || !win->IsBusy(); }, 120000));
  ASSERT_TRUE(win->IsBusy()) << "the copy ended before its first piece";
  fs::rename(out, moved);
  fs::create_directory(out);
  QTest::mouseClick(Controls(win).cancelBut, Qt::LeftButton);
  held.Release();
  ASSERT_TRUE(WaitIdle(win));
  EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(fs::is_directory(moved));
  EXPECT_FALSE(fs::exists(moved / "large.bin")) << "the partial file stayed";
}

// A catalogue is written one at a time in the process: the window's job is
// refused with the writer's message and leaves the chosen file alone; a
// database named like its report is refused before anything is written.
TEST_F(FilesWinTest, CatalogueRefusalsLeaveFilesAlone) {
  const fs::path image = kFixtures / "gpt-features.img";
  FilesWin* win = Open(image, 20480);
  const fs::path taken = dir / "taken.sqlite";
  const fs::path sameAsReport = dir / "same.csv";
  std::ofstream(taken) << "keep";
  std::ofstream(sameAsReport) << "keep";

  std::string dialogShown;
  DumpedDB running;
  bool asked = false;
  ASSERT_TRUE(running.WriteDatabase(win->Disk(), dir / "running.sqlite", [&] {
    if (asked) return false;
    asked = true;
    answers = {taken};
    Press(win, Controls(win).tb->ToolWriteReport);
    EXPECT_TRUE(WaitIdle(win));
    return false;
  })) << running.ErrorMsg;
  ASSERT_TRUE(asked);
  EXPECT_EQ(ui->MessageBoxes(),
            std::vector<std::string>{"An error occured\n\nAnother catalogue is being written. Try again when it has "
                                     "finished."});
  EXPECT_EQ(ReadFile(taken), "keep");
  ui->Clear();

  answers = {sameAsReport};
  Press(win, Controls(win).tb->ToolWriteReport);
  ASSERT_TRUE(WaitIdle(win));
  ASSERT_EQ(ui->MessageBoxes().size(), 1u);
  EXPECT_NE(ui->MessageBoxes()[0].find("can't have the name its report would get"), std::string::npos);
  EXPECT_EQ(ReadFile(sameAsReport), "keep");
}

// Expanding a whole subtree (Alt+Right) goes as deep as a copy does and no
// deeper, without running out of stack.
TEST_F(FilesWinTest, DeepExpansionStopsAtTheDepthLimit) {
  const fs::path image = dir / "deep.img";
  {
    ApfsBuilder::Container c;
    ApfsBuilder::Volume& v = c.AddVolume("Deep");
    uint64_t parent = ApfsBuilder::RootFolder;
    for (int depth = 0; depth < FilesWin::kMaxTreeDepth + 40; ++depth)
      parent = v.AddFolder(parent, "level " + std::to_string(depth));
    c.Write(image.string(), {});
  }
  FilesWin* win = Open(image, 0);
  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right, Qt::AltModifier);
  ASSERT_TRUE(WaitForCounts(win));
  // The volume row lists "private-dir" and "root", which holds "level 0".
  EXPECT_EQ(Controls(win).dirs->ListCount(), 2 + FilesWin::kMaxTreeDepth);
  const int last = Controls(win).dirs->ListCount() - 1;
  EXPECT_EQ(Controls(win).dirs->RowDepth(last), FilesWin::kMaxTreeDepth);
  EXPECT_TRUE(Controls(win).dirs->RowIsFolder(last));  // it could go on, by hand
  EXPECT_FALSE(Controls(win).dirs->Expanded(last));
}

// The bar counts in int: totals of 2^31 bytes and more keep their share.
TEST(FilesWinProgressTest, BarShowsTheTrueShareOfAnyTotal) {
  struct Case {
    int64_t copied, total;
    double share;
  } cases[] = {
      {0, 0, 0},          {5, 10, 0.5},           {1ll << 30, 1ll << 31, 0.5},  {3ll << 40, 4ll << 40, 0.75},
      {12, 10, 1},        {INT64_MAX / 3, INT64_MAX, 1.0 / 3},              {-1, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.copied) + " of " + std::to_string(c.total));
    const auto bar = FilesWin::ScaleForBar(c.copied, c.total);
    EXPECT_GE(bar.maximum, 0);
    EXPECT_GE(bar.value, 0);
    EXPECT_LE(bar.value, bar.maximum);
    if (bar.maximum > 0) {
      EXPECT_NEAR(double(bar.value) / bar.maximum, c.share, 1e-6);
    }
  }
  EXPECT_EQ(FilesWin::ScaleForBar(7, 1000), (FilesWin::ProgressBarRange{1000, 7}));  // small totals unscaled
}

// A job that fails shows its reason after the window went idle again, and
// the window closes as usual afterwards.
TEST_F(FilesWinTest, FailedJobsShowTheirReasonAndEndIdle) {
  const fs::path image = kFixtures / "gpt-features.img";
  FilesWin* win = Open(image, 20480);
  ASSERT_TRUE(ListRoot(win));
  Focus(Controls(win).flat);
  Controls(win).flat->SetListIndex(RowNamed(*Controls(win).flat, "hello.txt"));
  const fs::path missing = dir / "no such folder";

  struct Case {
    QAction* item;
    fs::path answer;
    const char* reason;
  } cases[] = {
      {Controls(win).tb->ToolSave, missing / "hello.txt", "Cannot create or write to file at "},
      {Controls(win).tb->ToolWriteReport, missing / "c.sqlite", "Can't create database file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ui->Clear();
    answers = {c.answer};
    Press(win, c.item);
    ASSERT_TRUE(WaitIdle(win));
    ASSERT_EQ(ui->MessageBoxes().size(), 1u);
    EXPECT_EQ(ui->MessageBoxes()[0].rfind("An error occured\n\n", 0), 0u) << ui->MessageBoxes()[0];
    EXPECT_NE(ui->MessageBoxes()[0].find(c.reason), std::string::npos) << ui->MessageBoxes()[0];
    EXPECT_FALSE(Controls(win).busyOverlay->isVisible());
    EXPECT_TRUE(Controls(win).flat->isEnabled());
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(win->close());
}

// Dates follow the locale's time format, with seconds: 24-hour and 12-hour
// clocks alike, checked against Qt's own formatting of the same moment.
TEST_F(FilesWinTest, DatesFollowTheLocalesClock) {
  for (const QLocale& locale : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German)}) {
    SCOPED_TRACE(locale.name().toStdString());
    QLocale::setDefault(locale);
    FilesWin* win = Open(kFixtures / "gpt-features.img", 20480);
    Controls(win).dirs->SetListIndex(0);
    ASSERT_GT(Controls(win).flat->ListCount(), 0);
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    if (!timeFormat.contains('s')) timeFormat.insert(timeFormat.indexOf("mm") + 2, ":ss");
    for (int r = 0; r < Controls(win).flat->ListCount(); ++r) {
      for (int column : {3, 4}) {
        const int64_t ns = Controls(win).flat->CellTag(r, column).Int64Value();
        const QDateTime when = QDateTime::fromSecsSinceEpoch(ns / 1000000000, QTimeZone::utc());
        EXPECT_EQ(Controls(win).flat->Cell(r, column),
                  locale.toString(when.date(), "d MMM yyyy") + " " + locale.toString(when.time(), timeFormat));
      }
    }
  }
}

namespace {

// A root of folders whose counts and sub-folders are known: folder i holds
// i entries, and a sub-folder among them when i is a multiple of 3.
fs::path BuildCountsImage(const fs::path& dir, int folders) {
  const fs::path image = dir / "counts.img";
  ApfsBuilder::Container c;
  ApfsBuilder::Volume& v = c.AddVolume("Counts");
  for (int i = 0; i < folders; ++i) {
    uint64_t f = v.AddFolder(ApfsBuilder::RootFolder, "folder " + std::to_string(i));
    for (int k = 0; k < i; ++k) {
      if (k == 0 && i % 3 == 0) v.AddFolder(f, "sub");
      else v.AddFile(f, "file " + std::to_string(k), "x");
    }
  }
  c.Write(image.string(), {});
  return image;
}

int FolderIndex(const QString& name) { return name.mid(QStringLiteral("folder ").size()).toInt(); }

}  // namespace

// Expanding shows the folder rows at once, each able to expand and to be
// listed; their counts and which of them hold folders follow from the
// look-ahead, exact, and the flat list of a folder holds as many rows as
// its count says.
TEST_F(FilesWinTest, TreeCountsArriveExactAfterTheRowsAreUsable) {
  constexpr int kFolders = 40;
  FilesWin* win = Open(BuildCountsImage(dir, kFolders), 0);
  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  ASSERT_TRUE(WaitForCounts(win));
  const int root = RowNamed(*Controls(win).dirs, "root");
  ASSERT_GT(root, 0);
  Controls(win).dirs->SetListIndex(root);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);

  // Before any count has come: every row there, expandable, no count yet.
  std::vector<int> rows;
  for (int r = root + 1; r < Controls(win).dirs->ListCount() && Controls(win).dirs->RowDepth(r) > Controls(win).dirs->RowDepth(root); ++r)
    rows.push_back(r);
  ASSERT_EQ(rows.size(), size_t(kFolders));
  for (int r : rows) {
    EXPECT_TRUE(Controls(win).dirs->RowIsFolder(r)) << Controls(win).dirs->Cell(r, 0).toStdString();
    EXPECT_EQ(Controls(win).dirs->Cell(r, 1), "");
  }
  EXPECT_TRUE(win->LookAheadBusy());
  // A row is listed without waiting for the look-ahead, read on the list's
  // thread if the look-ahead has not come to it.
  const int early = RowNamed(*Controls(win).dirs, "folder 17");
  Controls(win).dirs->SetListIndex(early);
  ASSERT_TRUE(WaitForListing(win));
  EXPECT_EQ(Controls(win).flat->ListCount(), 17);
  EXPECT_EQ(Controls(win).flatLbl->text(), "17 items");
  // And expanded at once: folder 9 holds its sub-folder.
  const int nine = RowNamed(*Controls(win).dirs, "folder 9");
  Controls(win).dirs->SetExpanded(nine, true);
  EXPECT_EQ(Controls(win).dirs->Cell(nine + 1, 0), "sub");

  ASSERT_TRUE(WaitForCounts(win));
  EXPECT_FALSE(win->LookAheadBusy());
  int checked = 0;
  for (int r = 0; r < Controls(win).dirs->ListCount(); ++r) {
    const QString name = Controls(win).dirs->Cell(r, 0);
    if (!name.startsWith("folder ")) continue;
    SCOPED_TRACE(name.toStdString());
    const int i = FolderIndex(name);
    EXPECT_EQ(Controls(win).dirs->Cell(r, 1), QString::number(i));
    EXPECT_EQ(Controls(win).dirs->CellTag(r, 1).Int32Value(), i);
    EXPECT_EQ(Controls(win).dirs->RowIsFolder(r), i % 3 == 0 && i > 0);
    ++checked;
  }
  EXPECT_EQ(checked, kFolders);
  // The row listed early kept its directory; the expanded one its child.
  EXPECT_EQ(Controls(win).dirs->Cell(RowNamed(*Controls(win).dirs, "folder 9") + 1, 0), "sub");
  for (const char* name : {"folder 17", "folder 30"}) {
    Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, name));
    EXPECT_EQ(QString::number(Controls(win).flat->ListCount()), Controls(win).dirs->Cell(Controls(win).dirs->ListIndex(), 1)) << name;
  }
  EXPECT_EQ(Controls(win).leftMsgLbl->text(), "");
  EXPECT_EQ(ui->Beeps(), 0);
  SavePicture(win, "fileswin-counts.png");
}

// Collapsing a row, refilling the tree and closing the window while the
// look-ahead still reads: nothing of the gone rows is touched (the sanitizer
// build watches), and what is shown afterwards is right.
TEST_F(FilesWinTest, CollapsingAndClosingDuringLookAheadAreSafe) {
  constexpr int kFolders = 300;
  const fs::path image = BuildCountsImage(dir, kFolders);
  FilesWin* win = Open(image, 0);
  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  ASSERT_TRUE(WaitForCounts(win));
  const int root = RowNamed(*Controls(win).dirs, "root");
  Controls(win).dirs->SetListIndex(root);

  // Collapsed at once: the results for its rows find none.
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  ASSERT_TRUE(win->LookAheadBusy());
  QTest::keyClick(Controls(win).dirs, Qt::Key_Left);
  EXPECT_FALSE(Controls(win).dirs->Expanded(root));
  ASSERT_TRUE(WaitForCounts(win));
  EXPECT_EQ(Controls(win).dirs->ListCount(), root + 1 + (RowNamed(*Controls(win).dirs, "private-dir") > root ? 1 : 0));

  // Expanded again: every count comes, exact.
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  ASSERT_TRUE(WaitForCounts(win));
  int counted = 0;
  for (int r = 0; r < Controls(win).dirs->ListCount(); ++r) {
    const QString name = Controls(win).dirs->Cell(r, 0);
    if (!name.startsWith("folder ")) continue;
    EXPECT_EQ(Controls(win).dirs->CellTag(r, 1).Int32Value(), FolderIndex(name)) << name.toStdString();
    ++counted;
  }
  EXPECT_EQ(counted, kFolders);

  // The same container opened again in the window while it reads ahead.
  Controls(win).dirs->SetExpanded(root, false);
  Controls(win).dirs->SetExpanded(root, true);
  ASSERT_TRUE(win->LookAheadBusy());
  Drop(win, {image});
  ASSERT_TRUE(WaitForCounts(win));
  EXPECT_EQ(Controls(win).dirs->ListCount(), 1);

  // Closed while it reads: the window waits for its workers, and the
  // results on their way are dropped with it.
  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "root"));
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  ASSERT_TRUE(win->LookAheadBusy());
  QPointer<FilesWin> guard(win);
  EXPECT_TRUE(win->close());
  delete win;
  EXPECT_FALSE(guard);
  QApplication::processEvents();  // the hand-offs that were on their way
}

namespace {

// The counts image's root expanded whole, as it must look once the walk has
// settled: each folder with its exact count, opened when it holds "sub",
// and every other row closed. `opened` says whether a folder that holds
// "sub" must be open; nil: either way (a walk ended early).
void ExpectWholeCountsTree(const HierListbox& dirs, int folders, std::function<bool(int)> opened) {
  int counted = 0;
  for (int r = 0; r < dirs.ListCount(); ++r) {
    const QString name = dirs.Cell(r, 0);
    if (!name.startsWith("folder ")) continue;
    SCOPED_TRACE(name.toStdString());
    const int i = FolderIndex(name);
    const bool holdsSub = i % 3 == 0 && i > 0;
    EXPECT_EQ(dirs.Cell(r, 1), QString::number(i));
    EXPECT_EQ(dirs.CellTag(r, 1).Int32Value(), i);
    EXPECT_EQ(dirs.RowIsFolder(r), holdsSub);
    if (holdsSub && opened && opened(i)) {
      EXPECT_TRUE(dirs.Expanded(r));
    }
    if (!holdsSub) {
      EXPECT_FALSE(dirs.Expanded(r));
    }
    if (dirs.Expanded(r)) {
      ASSERT_LT(r + 1, dirs.ListCount());
      EXPECT_EQ(dirs.Cell(r + 1, 0), "sub");
      EXPECT_EQ(dirs.RowDepth(r + 1), dirs.RowDepth(r) + 1);
      EXPECT_EQ(dirs.Cell(r + 1, 1), "0");
      EXPECT_FALSE(dirs.RowIsFolder(r + 1));
    }
    ++counted;
  }
  EXPECT_EQ(counted, folders);
}

}  // namespace

// While a whole subtree is walked the rows are there and usable: one is
// listed at once. Once it has settled every count and mark is exact, every
// folder that holds one is open, and the tree is sorted.
TEST_F(FilesWinTest, DeepExpansionLeavesTheRowsUsableWhileItWalks) {
  constexpr int kFolders = 300;
  FilesWin* win = Open(BuildCountsImage(dir, kFolders), 0);
  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  ASSERT_TRUE(WaitForCounts(win));
  const int root = RowNamed(*Controls(win).dirs, "root");
  Controls(win).dirs->SetListIndex(root);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right, Qt::AltModifier);
  ASSERT_TRUE(win->LookAheadBusy());
  EXPECT_FALSE(Controls(win).dirs->DeepExpand);
  EXPECT_TRUE(Controls(win).dirs->Expanded(root));
  EXPECT_GE(Controls(win).dirs->ListCount(), 3 + kFolders);
  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "folder 17"));
  ASSERT_TRUE(WaitForListing(win));
  EXPECT_EQ(Controls(win).flat->ListCount(), 17);
  EXPECT_EQ(Controls(win).flatLbl->text(), "17 items");
  ASSERT_TRUE(WaitForCounts(win));
  ExpectWholeCountsTree(*Controls(win).dirs, kFolders, [](int) { return true; });
  EXPECT_EQ(Controls(win).dirs->ListCount(), 3 + kFolders + kFolders / 3 - 1);
  const QString selected = Controls(win).dirs->Cell(Controls(win).dirs->ListIndex(), 0);
  EXPECT_EQ(selected, "folder 17");  // the selection stays on its row
  std::vector<QString> shown;
  for (int r = 0; r < Controls(win).dirs->ListCount(); ++r) shown.push_back(Controls(win).dirs->Cell(r, 0));
  Controls(win).dirs->Sort();
  for (int r = 0; r < Controls(win).dirs->ListCount(); ++r) EXPECT_EQ(Controls(win).dirs->Cell(r, 0), shown[size_t(r)]) << r;
  EXPECT_EQ(Controls(win).leftMsgLbl->text(), "");
  EXPECT_EQ(ui->Beeps(), 0);
  SavePicture(win, "fileswin-deep-expansion.png");
}

// Collapsing the walk's top row, starting another walk and closing the
// window while a walk goes on: the rows gone are not touched (the sanitizer
// build watches), the walk ends, and what is shown afterwards is right.
TEST_F(FilesWinTest, CollapsingRestartingAndClosingDuringADeepWalkAreSafe) {
  constexpr int kFolders = 300;
  FilesWin* win = Open(BuildCountsImage(dir, kFolders), 0);
  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  ASSERT_TRUE(WaitForCounts(win));
  int root = RowNamed(*Controls(win).dirs, "root");
  Controls(win).dirs->SetListIndex(root);

  // The top row collapsed at once: the walk ends with nothing below it.
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right, Qt::AltModifier);
  ASSERT_TRUE(win->LookAheadBusy());
  QTest::keyClick(Controls(win).dirs, Qt::Key_Left);
  EXPECT_FALSE(Controls(win).dirs->Expanded(root));
  ASSERT_TRUE(WaitForCounts(win));
  EXPECT_EQ(Controls(win).dirs->ListCount(), 3);
  EXPECT_FALSE(Controls(win).dirs->Expanded(root));

  // A second walk started on a row of the first: the first ends, and what
  // it read is still shown, exact.
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right, Qt::AltModifier);
  ASSERT_TRUE(win->LookAheadBusy());
  const int later = RowNamed(*Controls(win).dirs, "folder 297");
  Controls(win).dirs->SetListIndex(later);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right, Qt::AltModifier);
  ASSERT_TRUE(WaitForCounts(win));
  ExpectWholeCountsTree(*Controls(win).dirs, kFolders, [](int i) { return i == 297; });

  // Walked again from the top, to the end: the whole tree.
  root = RowNamed(*Controls(win).dirs, "root");
  Controls(win).dirs->SetExpanded(root, false);
  Controls(win).dirs->SetListIndex(root);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right, Qt::AltModifier);
  ASSERT_TRUE(WaitForCounts(win));
  ExpectWholeCountsTree(*Controls(win).dirs, kFolders, [](int) { return true; });

  // Closed during a walk: the window waits for its workers, and the
  // results and the walk's next steps on their way are dropped with it.
  Controls(win).dirs->SetExpanded(root, false);
  Controls(win).dirs->SetListIndex(root);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right, Qt::AltModifier);
  ASSERT_TRUE(win->LookAheadBusy());
  QPointer<FilesWin> guard(win);
  EXPECT_TRUE(win->close());
  delete win;
  EXPECT_FALSE(guard);
  QApplication::processEvents();
  EXPECT_EQ(ui->Beeps(), 0);
}

// Each level's second folder is made to name the first (as a damaged image
// may): a whole-subtree expansion would double at every level unless a
// folder met again is left unexpanded.
TEST_F(FilesWinTest, DeepExpansionListsAFolderListedInManyPlacesOnce) {
  constexpr int kLevels = 12;
  ApfsBuilder::Container container;
  ApfsBuilder::Volume& volume = container.AddVolume("Twice");
  const copytest::FoldersListedTwice folders = copytest::AddFoldersListedTwice(volume, kLevels);
  volume.AddFolder(folders.deepest, "last");
  const fs::path image = dir / "twice.img";
  container.Write(image.string(), {});
  ASSERT_EQ(copytest::MakeEachListedTwice(image, folders, container.DefaultTime), kLevels);

  FilesWin* win = Open(image, 0);
  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right, Qt::AltModifier);
  ASSERT_TRUE(WaitForCounts(win));
  // The volume, private-dir, root and top; two rows a level, one of them
  // expanded; and "last" under the deepest.
  EXPECT_EQ(Controls(win).dirs->ListCount(), 4 + 2 * kLevels + 1);
  int expanded = 0;
  for (int r = 0; r < Controls(win).dirs->ListCount(); ++r) expanded += Controls(win).dirs->Expanded(r) ? 1 : 0;
  EXPECT_EQ(expanded, 3 + kLevels);  // the volume, root, top and one folder a level
  EXPECT_GE(RowNamed(*Controls(win).dirs, "last"), 0);
}

// One folder listed in two places, deep in one branch ("one/deep/inner")
// and just under the other ("other/inner"), with a folder inside. The whole
// subtree is walked depth first, in the folders' own order (the tree left
// unsorted shows it): the place met first is opened, whichever is shallower
// and whichever is read first.
TEST_F(FilesWinTest, DeepExpansionOpensAFolderListedTwiceWhereTheWalkMeetsItFirst) {
  for (const bool deepUnderA : {true, false}) {
    SCOPED_TRACE(deepUnderA ? "deep under a" : "deep under b");
    ApfsBuilder::Container container;
    ApfsBuilder::Volume& volume = container.AddVolume("Twice");
    const uint64_t top = volume.AddFolder(ApfsBuilder::RootFolder, "top");
    const uint64_t a = volume.AddFolder(top, "a");
    const uint64_t b = volume.AddFolder(top, "b");
    const uint64_t deepParent = volume.AddFolder(deepUnderA ? a : b, "deep");
    const uint64_t kept = volume.AddFolder(deepParent, "inner");
    volume.AddFolder(kept, "inside");
    const uint64_t doubled = volume.AddFolder(deepUnderA ? b : a, "inner");
    const fs::path image = dir / (deepUnderA ? "twice-a.img" : "twice-b.img");
    container.Write(image.string(), {});
    copytest::FoldersListedTwice twice;
    twice.kept = {kept};
    twice.doubled = {doubled};
    ASSERT_EQ(copytest::MakeEachListedTwice(image, twice, container.DefaultTime), 1);

    FilesWin* win = Open(image, 0);
    Controls(win).dirs->SetSortedColumn(-1);
    Controls(win).dirs->SetListIndex(0);
    QTest::keyClick(Controls(win).dirs, Qt::Key_Right, Qt::AltModifier);
    ASSERT_TRUE(WaitForCounts(win));
    const int rowA = RowNamed(*Controls(win).dirs, "a");
    const int rowB = RowNamed(*Controls(win).dirs, "b");
    ASSERT_TRUE(rowA > 0 && rowB > 0);
    const bool deepFirst = (rowA < rowB) == deepUnderA;
    std::vector<int> inner;
    for (int r = 0; r < Controls(win).dirs->ListCount(); ++r)
      if (Controls(win).dirs->Cell(r, 0) == "inner") inner.push_back(r);
    ASSERT_EQ(inner.size(), 2u);
    // Rows in the walk's order: the first "inner" is the one met first.
    EXPECT_EQ(Controls(win).dirs->RowDepth(inner[0]) > Controls(win).dirs->RowDepth(inner[1]), deepFirst);
    EXPECT_TRUE(Controls(win).dirs->Expanded(inner[0]));
    EXPECT_FALSE(Controls(win).dirs->Expanded(inner[1]));
    EXPECT_TRUE(Controls(win).dirs->RowIsFolder(inner[1]));  // it can still be opened by hand
    EXPECT_EQ(Controls(win).dirs->Cell(inner[0] + 1, 0), "inside");
    EXPECT_EQ(RowNamed(*Controls(win).dirs, "inside"), inner[0] + 1);  // listed once
  }
}

// The flat list comes sorted as its own sort would have it, by every column
// either way, with rows of equal keys in the library's order: sorting again
// moves nothing. The folder is large enough to be read in parts.
TEST_F(FilesWinTest, FlatListComesInTheListsOwnOrder) {
  const fs::path image = dir / "order.img";
  {
    ApfsBuilder::Container c;
    ApfsBuilder::Volume& v = c.AddVolume("Order");
    // "big" has names of ASCII only, "mixed" a few others among them.
    for (const char* folder : {"big", "mixed"}) {
      uint64_t big = v.AddFolder(ApfsBuilder::RootFolder, folder);
      const bool mixed = folder == std::string("mixed");
      for (int i = 0; i < 3000; ++i) {
        ApfsBuilder::Metadata meta;
        meta.ModifyTime = (1600000000ull + uint64_t(i % 50) * 3600) * 1000000000ull;  // many equal dates
        meta.CreateTime = (1500000000ull + uint64_t(i % 7) * 86400) * 1000000000ull;
        std::string name = (i % 2 ? "Entry " : "entry ") + std::to_string((i * 7919) % 3000);
        if (mixed && i % 97 == 5) name = (i % 2 ? "\xc3\x89ntry " : "\xc3\xa9ntry ") + std::to_string(i);
        if (i % 10 == 0) v.AddFolder(big, name, meta);
        else if (i % 10 == 1) v.AddSymlink(big, name, "target");
        else v.AddFile(big, name, std::string(size_t(i % 13), 'x'), meta);
      }
    }
    c.Write(image.string(), {});
  }
  FilesWin* win = Open(image, 0);
  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "root"));
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  for (const char* folder : {"big", "mixed"}) {
    SCOPED_TRACE(folder);
    const int big = RowNamed(*Controls(win).dirs, folder);
    ASSERT_GT(big, 0);
    auto listBig = [&] {
      Controls(win).dirs->SetListIndex(-1);
      Controls(win).dirs->SetListIndex(big);
      ASSERT_TRUE(WaitForListing(win));
    };
    auto shown = [&] {
      std::vector<QString> names;
      for (int r = 0; r < Controls(win).flat->ListCount(); ++r) names.push_back(Controls(win).flat->Cell(r, 0));
      return names;
    };
    // The library's order: the list unsorted.
    Controls(win).flat->SetSortedColumn(-1);
    listBig();
    std::map<QString, int> libraryIndex;
    for (const QString& name : shown()) libraryIndex[name] = int(libraryIndex.size());
    ASSERT_EQ(libraryIndex.size(), 3000u);

    for (int column = 0; column < 5; ++column) {
      for (bool ascending : {true, false}) {
        SCOPED_TRACE("column " + std::to_string(column) + (ascending ? " ascending" : " descending"));
        Controls(win).flat->SetSortedColumn(column);
        Controls(win).flat->SetSortAscending(ascending);
        listBig();
        const std::vector<QString> listed = shown();
        ASSERT_EQ(listed.size(), 3000u);
        Controls(win).flat->Sort();
        EXPECT_TRUE(shown() == listed);
        // Equal keys in the library's order.
        auto key = [&](int r) {
          const Variant tag = Controls(win).flat->CellTag(r, column);
          return tag.IsNil() ? Controls(win).flat->Cell(r, column) : QString::number(tag.Int64Value());
        };
        for (int r = 1; r < Controls(win).flat->ListCount(); ++r) {
          if (key(r - 1) == key(r)) {
            ASSERT_LT(libraryIndex[listed[size_t(r - 1)]], libraryIndex[listed[size_t(r)]]) << r;
          }
        }
      }
    }
    EXPECT_EQ(Controls(win).flatLbl->text(), "3,000 items");
  }
}

// Names of printable ASCII compare by the ASCII weights exactly as the
// collator compares them, with or without case: every single character,
// pairs of letters, digits, spaces and punctuation, and random names. A
// collation that joins letters (Danish "aa" after "z") or reads numbers
// gets no weights.
TEST(AsciiCollationTest, OrdersNamesAsTheCollatorDoes) {
  std::vector<std::string> names = {"",         "entry 10", "Entry 10", "entry 9", "entry10", "a-b",     "ab",
                                    "a b",      "a_b",      "A-b",      "aB",      "Ab",      "AB",      ".hidden",
                                    "~tmp",     "file.txt", "file-txt", "File.TXT", "co-op",  "coop",    "Co op",
                                    "aa",       "z",        "a'b",      "a@b",      "Zz",     "zZ",      "10",
                                    "9",        "1 0",      "a  b",     "a\tb"};
  for (char c = 0x20; c <= 0x7E; ++c) names.push_back(std::string(1, c));
  const std::string some = " !'-.09:@AZ_`az~";
  for (char a : some)
    for (char b : some) names.push_back({a, b});
  std::mt19937 random(20240601);
  for (int i = 0; i < 400; ++i) {
    std::string name(random() % 12, ' ');
    for (char& c : name) c = static_cast<char>(0x20 + random() % 95);
    names.push_back(name);
  }
  QCollator caseless(HierListbox::Collator().locale());
  caseless.setCaseSensitivity(Qt::CaseInsensitive);
  for (const QCollator* collator : {&HierListbox::Collator(), static_cast<const QCollator*>(&caseless)}) {
    SCOPED_TRACE(collator->caseSensitivity() == Qt::CaseSensitive ? "with case" : "without case");
    const AsciiCollation* ascii = AsciiCollation::For(*collator);
    ASSERT_TRUE(ascii);
    std::vector<QCollatorSortKey> keys;
    for (const std::string& n : names) keys.push_back(collator->sortKey(QString::fromStdString(n)));
    int wrong = 0;
    for (size_t a = 0; a < names.size(); ++a) {
      for (size_t b = 0; b < names.size(); ++b) {
        if (!AsciiCollation::Fits(names[a]) || !AsciiCollation::Fits(names[b])) continue;
        const int want = keys[a].compare(keys[b]);
        const int got = ascii->Compare(names[a], names[b]);
        if ((want > 0) != (got > 0) || (want < 0) != (got < 0)) {
          if (++wrong <= 10) ADD_FAILURE() << '"' << names[a] << "\" vs \"" << names[b] << "\": " << got << ", not " << want;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  EXPECT_FALSE(AsciiCollation::Fits("a\tb"));
  EXPECT_FALSE(AsciiCollation::Fits("\xc3\xa9"));

  QCollator danish(QLocale(QLocale::Danish, QLocale::Denmark));
  EXPECT_GT(danish.compare("aa", "z"), 0);
  EXPECT_EQ(AsciiCollation::For(danish), nullptr);
  QCollator numeric(HierListbox::Collator().locale());
  numeric.setNumericMode(true);
  EXPECT_EQ(AsciiCollation::For(numeric), nullptr);
}

namespace {

// One row of the tree as the user sees it.
struct TreeRow {
  int depth;
  std::string name;
  std::string items;
  bool folder;
  bool expanded;
  bool operator==(const TreeRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TreeRow& r) {
  return out << "{" << r.depth << ", \"" << r.name << "\", \"" << r.items << "\", " << r.folder << ", " << r.expanded
             << "}";
}

std::vector<TreeRow> TreeRows(const HierListbox& list) {
  std::vector<TreeRow> rows;
  for (int r = 0; r < list.ListCount(); ++r)
    rows.push_back({list.RowDepth(r), list.Cell(r, 0).toStdString(), list.Cell(r, 1).toStdString(),
                    list.RowIsFolder(r), list.Expanded(r)});
  return rows;
}

}  // namespace

// The macOS-made volumes expanded whole (Alt+Right) give the tree that the
// walk gave when it read every folder in one go: every row, in order, with
// its depth, count, mark and expansion.
TEST_F(FilesWinTest, DeepExpansionOfTheFixturesGivesTheWholeTree) {
  struct Case {
    const char* image;
    int64_t offset;
    std::vector<TreeRow> rows;
  };
  const Case cases[] = {
      {"gpt-features.img",
       20480,
       {{0, "ACCEPT", "", true, true},
        {1, "private-dir", "0", false, false},
        {1, "root", "11", true, true},
        {2, "dir1", "1", true, true},
        {3, "nested", "1", false, false},
        {2, "\u00fcn\u00efc\u00f8d\u00e9", "1", false, false}}},
      {"bare-container.raw",
       0,
       {{0, "apfs_test", "", true, true},
        {1, "private-dir", "0", false, false},
        {1, "root", "4", true, true},
        {2, ".fseventsd", "3", false, false},
        {2, "a_directory", "3", false, false}}},
      {"gpt-case-sensitive.img",
       20480,
       {{0, "test-disk-image-apfs-c", "", true, true},
        {1, "private-dir", "0", false, false},
        {1, "root", "3", false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    FilesWin* win = Open(kFixtures / c.image, c.offset);
    Controls(win).dirs->SetListIndex(0);
    QTest::keyClick(Controls(win).dirs, Qt::Key_Right, Qt::AltModifier);
    ASSERT_TRUE(WaitForCounts(win));
    EXPECT_EQ(TreeRows(*Controls(win).dirs), c.rows);
    EXPECT_EQ(Controls(win).leftMsgLbl->text(), "");
  }
  EXPECT_EQ(ui->Beeps(), 0);
}

// What a folder of files of many sizes and of every other kind shows: each
// row's kind, size text and icon, the count grouped in the tree and under
// the list, and Copy Files on a link or a special file saying why nothing
// is copied, before any dialog.
TEST_F(FilesWinTest, SizesKindsAndRefusedCopiesOfAFolder) {
  const fs::path image = dir / "kinds.img";
  {
    ApfsBuilder::Container c;
    ApfsBuilder::Volume& v = c.AddVolume("Kinds");
    uint64_t sizes = v.AddFolder(ApfsBuilder::RootFolder, "sizes");
    for (uint64_t size : {0ull, 1ull, 999ull, 1000ull, 99999ull, 100000ull, 1000000ull})
      v.AddFile(sizes, "size-" + std::to_string(size), std::string(size, 'x'));
    v.AddSparseFile(sizes, "size-1610612736", 1610612736ull, {}, [](uint64_t, std::span<uint8_t>) {});
    v.AddSymlink(sizes, "link", "size-1");
    v.AddSpecial(sizes, "pipe", ApfsBuilder::SpecialKind::Fifo);
    v.AddSpecial(sizes, "socket", ApfsBuilder::SpecialKind::Socket);
    v.AddSpecial(sizes, "tty", ApfsBuilder::SpecialKind::CharDevice, 0x0400);
    v.AddSpecial(sizes, "sda", ApfsBuilder::SpecialKind::BlockDevice, 0x0800);
    uint64_t many = v.AddFolder(ApfsBuilder::RootFolder, "many");
    for (int i = 0; i < 2500; ++i) v.AddFile(many, "entry-" + std::to_string(i), "");
    c.Write(image.string(), {});
  }
  FilesWin* win = Open(image, 0);
  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  ASSERT_TRUE(WaitForCounts(win));
  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "root"));
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  ASSERT_TRUE(WaitForCounts(win));

  const int manyRow = RowNamed(*Controls(win).dirs, "many");
  ASSERT_GT(manyRow, 0);
  EXPECT_EQ(Controls(win).dirs->Cell(manyRow, 1).toStdString(), "2,500");
  Controls(win).dirs->SetListIndex(manyRow);
  ASSERT_TRUE(WaitForListing(win));
  EXPECT_EQ(Controls(win).flatLbl->text().toStdString(), "2,500 items");

  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "sizes"));
  ASSERT_TRUE(WaitForListing(win));
  EXPECT_EQ(Controls(win).flatLbl->text().toStdString(), "13 items");
  struct Want {
    const char* name;
    const char* kind;
    const char* size;
    int64_t sizeKey;
  } const wants[] = {
      {"size-0", "File", "Zero bytes", 0},
      {"size-1", "File", "1 byte", 1},
      {"size-999", "File", "999 bytes", 999},
      {"size-1000", "File", "1.0 KB", 1000},
      {"size-99999", "File", "100.0 KB", 99999},
      {"size-100000", "File", "100 KB", 100000},
      {"size-1000000", "File", "1.0 MB", 1000000},
      {"size-1610612736", "File", "1.6 GB", 1610612736},
      {"link", "Symlink", "--", 0},
      {"pipe", "FIFO", "--", 0},
      {"socket", "Socket", "--", 0},
      {"tty", "Device", "--", 0},
      {"sda", "Device", "--", 0},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const int r = RowNamed(*Controls(win).flat, w.name);
    ASSERT_GE(r, 0);
    EXPECT_EQ(Controls(win).flat->Cell(r, 1).toStdString(), w.kind);
    EXPECT_EQ(Controls(win).flat->Cell(r, 2).toStdString(), w.size);
    EXPECT_EQ(Controls(win).flat->CellTag(r, 2).Int64Value(), w.sizeKey);
    bool italicGreen = false;
    EXPECT_EQ(Controls(win).flat->IconForRow(r, &italicGreen), FileIcon::GenericFileIcon);
  }
  // Sorted by size: by the byte counts.
  Controls(win).flat->SetSortedColumn(2);
  Controls(win).flat->SetSortAscending(true);
  Controls(win).flat->Sort();
  for (int r = 1; r < Controls(win).flat->ListCount(); ++r)
    EXPECT_LE(Controls(win).flat->CellTag(r - 1, 2).Int64Value(), Controls(win).flat->CellTag(r, 2).Int64Value()) << r;
  SavePicture(win, "fileswin-sizes-and-kinds.png");

  const std::pair<const char*, const char*> refused[] = {{"link", "symbolic link"},
                                                        {"pipe", "FIFO"},
                                                        {"socket", "socket"},
                                                        {"tty", "character device"},
                                                        {"sda", "block device"}};
  Focus(Controls(win).flat);
  for (const auto& [name, word] : refused) {
    SCOPED_TRACE(name);
    ui->Clear();
    Controls(win).flat->SetListIndex(RowNamed(*Controls(win).flat, name));
    ASSERT_TRUE(Controls(win).tb->ToolSave->isEnabled());
    answers = {dir / name};
    Press(win, Controls(win).tb->ToolSave);
    EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{"\"" + std::string(name) + "\" is a " + word +
                                                           ": links and special files are not copied."});
    EXPECT_EQ(ui->Beeps(), 1);
    EXPECT_TRUE(requests.empty());  // no dialog asked for a place first
    EXPECT_FALSE(win->IsBusy());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name)));
  }
}

namespace {

// Everything a listing shows: every row with its entry, cells and number
// tags, in order, and the two labels.
std::vector<std::string> ListingOf(FilesWin* win) {
  std::vector<std::string> rows;
  for (int r = 0; r < Controls(win).flat->ListCount(); ++r) {
    auto tag = Controls(win).flat->RowTag(r).As<EntryPairBase>();
    std::string row = tag && tag->Left ? std::to_string(tag->Left->ID) : "no entry";
    for (int c = 0; c < 5; ++c) {
      row += " | " + Controls(win).flat->Cell(r, c).toStdString();
      const Variant cellTag = Controls(win).flat->CellTag(r, c);
      if (!cellTag.IsNil()) row += " #" + std::to_string(cellTag.Int64Value());
    }
    rows.push_back(row);
  }
  rows.push_back("label: " + Controls(win).flatLbl->text().toStdString());
  rows.push_back("message: " + Controls(win).leftMsgLbl->text().toStdString());
  return rows;
}

// Folders of the root with their numbers of files; "small" also holds the
// folder "inner" of two files.
fs::path BuildListingImage(const fs::path& dir, const std::vector<std::pair<std::string, int>>& folders) {
  const fs::path image = dir / "listing.img";
  ApfsBuilder::Container c;
  ApfsBuilder::Volume& v = c.AddVolume("Listing");
  for (const auto& [name, files] : folders) {
    const uint64_t f = v.AddFolder(ApfsBuilder::RootFolder, name);
    for (int i = 0; i < files; ++i) v.AddFile(f, name.substr(0, 1) + " " + std::to_string(i * 7919 % files), "x");
    if (name == "small") {
      const uint64_t inner = v.AddFolder(f, "inner");
      v.AddFile(inner, "one", "1");
      v.AddFile(inner, "two", "22");
    }
  }
  c.Write(image.string(), {});
  return image;
}

// Expands the volume and its root, and waits for the counts.
void ExpandRoot(FilesWin* win) {
  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  ASSERT_TRUE(WaitForCounts(win));
  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "root"));
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  ASSERT_TRUE(WaitForCounts(win));
}

}  // namespace

// A listing read on the list's thread shows exactly what the listing read at
// once shows: the same rows in the same order, cells, sort keys, entries
// and labels, for every folder of the macOS-made volumes, sorted by names,
// sizes and dates either way. Meanwhile the old listing is gone and the list
// says it is loading.
TEST_F(FilesWinTest, ListingsReadOnTheListsThreadEqualThoseReadAtOnce) {
  struct Case {
    const char* image;
    int64_t offset;
  } cases[] = {{"gpt-features.img", 20480}, {"bare-container.raw", 0}, {"gpt-case-sensitive.img", 20480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    FilesWin* win = Open(kFixtures / c.image, c.offset);
    Controls(win).dirs->SetListIndex(0);
    QTest::keyClick(Controls(win).dirs, Qt::Key_Right, Qt::AltModifier);
    ASSERT_TRUE(WaitForCounts(win));
    for (int r = 0; r < Controls(win).dirs->ListCount(); ++r) {
      SCOPED_TRACE(Controls(win).dirs->Cell(r, 0).toStdString());
      for (int column : {0, 2, 4}) {
        for (bool ascending : {true, false}) {
          Controls(win).flat->SetSortedColumn(column);
          Controls(win).flat->SetSortAscending(ascending);
          FilesWin::ListOnWorkerFrom = INT32_MAX;
          Controls(win).dirs->SetListIndex(-1);
          Controls(win).dirs->SetListIndex(r);
          ASSERT_FALSE(win->ListingBusy());
          const std::vector<std::string> atOnce = ListingOf(win);
          FilesWin::ListOnWorkerFrom = 0;
          Controls(win).dirs->SetListIndex(-1);
          Controls(win).dirs->SetListIndex(r);
          ASSERT_TRUE(win->ListingBusy());
          EXPECT_EQ(Controls(win).flat->ListCount(), 0);
          EXPECT_EQ(Controls(win).flatLbl->text(), kLoading);
          ASSERT_TRUE(WaitForListing(win));
          EXPECT_EQ(ListingOf(win), atOnce) << "column " << column << (ascending ? " ascending" : " descending");
        }
      }
    }
  }
  EXPECT_EQ(ui->Beeps(), 0);
}

// While a large folder is read the window answers: the old listing is gone,
// the list says it is loading, the main loop serves events and keys, and
// the user goes on browsing. Of the folders asked for meanwhile, the one
// asked for last is shown, whether it is read on the list's thread too or
// listed at once; a folder opened from the list by a double-click is read
// on the list's thread as well.
TEST_F(FilesWinTest, ALargeFolderIsReadWhileTheWindowAnswers) {
  FilesWin* win = Open(BuildListingImage(dir, {{"big", 3000}, {"other", 2500}, {"small", 5}}), 0);
  ExpandRoot(win);
  const int big = RowNamed(*Controls(win).dirs, "big");
  const int other = RowNamed(*Controls(win).dirs, "other");
  const int small = RowNamed(*Controls(win).dirs, "small");
  ASSERT_EQ(other, big + 1);
  Controls(win).dirs->SetListIndex(small);
  EXPECT_EQ(Controls(win).flat->ListCount(), 6);  // small enough to be listed at once
  std::vector<QString> shown;            // the first row of each listing placed
  win->ListingShown = [&] { shown.push_back(Controls(win).flat->ListCount() ? Controls(win).flat->Cell(0, 0) : QString()); };

  {
    Gate gate([](uint64_t) { return true; });
    FlatListingReader::ReadStartsForTesting = gate.Hook();
    Focus(Controls(win).dirs);
    Controls(win).dirs->SetListIndex(big);
    EXPECT_TRUE(win->ListingBusy());
    EXPECT_EQ(Controls(win).flat->ListCount(), 0);
    EXPECT_EQ(Controls(win).flatLbl->text(), kLoading);
    // Held on the list's thread: the main loop serves the hand-off that says
    // so, and a key moves on to the next folder, whose listing is asked for.
    ASSERT_TRUE(gate.WaitHeld());
    QTest::keyClick(Controls(win).dirs, Qt::Key_Down);
    EXPECT_EQ(Controls(win).dirs->ListIndex(), other);
    EXPECT_TRUE(win->ListingBusy());
    EXPECT_EQ(Controls(win).flatLbl->text(), kLoading);
    SavePicture(win, "fileswin-loading.png");
    gate.Open();
    ASSERT_TRUE(WaitForListing(win));
  }
  EXPECT_EQ(Controls(win).flat->ListCount(), 2500);
  EXPECT_EQ(Controls(win).flatLbl->text(), "2,500 items");
  EXPECT_EQ(shown, std::vector<QString>{"o 0"});  // "big" never was

  {
    // A small folder asked for while a large one is read: the small one
    // stays, whenever the large one's read ends.
    Gate gate([](uint64_t) { return true; });
    FlatListingReader::ReadStartsForTesting = gate.Hook();
    Controls(win).dirs->SetListIndex(big);
    ASSERT_TRUE(gate.WaitHeld());
    Controls(win).dirs->SetListIndex(small);
    EXPECT_FALSE(win->ListingBusy());
    EXPECT_EQ(Controls(win).flat->ListCount(), 6);
    gate.Open();
  }
  // The list's thread ends the large read before it takes the next one (the
  // hook, still in place, holds no more).
  Controls(win).dirs->SetListIndex(other);
  ASSERT_TRUE(WaitForListing(win));
  EXPECT_EQ(shown, (std::vector<QString>{"o 0", "inner", "o 0"}));

  // A folder double-clicked in the list.
  Controls(win).dirs->SetListIndex(small);
  Focus(Controls(win).flat);
  const int inner = RowNamed(*Controls(win).flat, "inner");
  ASSERT_GE(inner, 0);
  Controls(win).flat->SetListIndex(inner);
  Controls(win).flat->DoubleClick();
  EXPECT_EQ(Controls(win).flatLbl->text(), kLoading);
  ASSERT_TRUE(WaitForListing(win));
  EXPECT_EQ(Controls(win).flat->ListCount(), 2);
  EXPECT_EQ(Controls(win).flatLbl->text(), "2 items");
  EXPECT_EQ(Controls(win).dirs->ListIndex(), small);  // the tree stays where it was
  EXPECT_EQ(ui->Beeps(), 0);
}

// Closing the window, or opening another container in it, while a listing
// is read: the read is given up, nothing of it is shown or touched (the
// sanitizer builds watch), and the window goes without waiting long.
TEST_F(FilesWinTest, ClosingOrRefillingWhileAListingIsReadIsSafe) {
  const fs::path image = BuildListingImage(dir, {{"big", 3000}, {"small", 5}});
  FilesWin* win = Open(image, 0);
  ExpandRoot(win);
  {
    Gate gate([](uint64_t) { return true; });
    FlatListingReader::ReadStartsForTesting = gate.Hook();
    Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "big"));
    ASSERT_TRUE(gate.WaitHeld());
    Drop(win, {image});
    EXPECT_FALSE(win->ListingBusy());
    EXPECT_EQ(Controls(win).flat->ListCount(), 0);
    EXPECT_EQ(Controls(win).flatLbl->text(), "");
    gate.Open();
  }
  ExpandRoot(win);
  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "big"));
  ASSERT_TRUE(WaitForListing(win));
  EXPECT_EQ(Controls(win).flat->ListCount(), 3000);

  // Closed as its thread is let go to read.
  Gate gate([](uint64_t) { return true; });
  FlatListingReader::ReadStartsForTesting = gate.Hook();
  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "small"));
  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "big"));
  ASSERT_TRUE(gate.WaitHeld());
  gate.Open();
  QPointer<FilesWin> guard(win);
  EXPECT_TRUE(win->close());
  delete win;
  EXPECT_FALSE(guard);
  QApplication::processEvents();  // a hand-off on its way finds no window
}

namespace {

// Whether the tree's selected row is its current row and lies in view.
bool SelectedRowInView(const HierListbox& list) {
  const int row = list.ListIndex();
  if (row < 0 || list.currentIndex().row() != row) return false;
  const QRect rect = list.visualRect(list.model()->index(row, 0));
  return rect.isValid() && list.viewport()->rect().contains(rect.center());
}

}  // namespace

// Keys pressed while a whole subtree is walked act on the row the user has
// selected: the rows the walk adds move neither the selection nor the
// current row, Down from the walk's top row goes to the row below it, as it
// does once the walk has ended, and the row selected stays in view when the
// walk's end sorts the tree. The walk is held part-way at one folder's read.
TEST_F(FilesWinTest, KeysDuringAWholeSubtreeWalkActOnTheSelectedRow) {
  constexpr int kFolders = 300;
  FilesWin* win = Open(BuildCountsImage(dir, kFolders), 0);
  ExpandRoot(win);
  const int root = RowNamed(*Controls(win).dirs, "root");
  auto inodeOf = [&](const char* name) {
    auto tag = Controls(win).dirs->RowTag(RowNamed(*Controls(win).dirs, name)).As<EntryPairBase>();
    return tag && tag->Left ? tag->Left->ID : 0;
  };
  const uint64_t held = inodeOf("folder 150");
  ASSERT_NE(held, 0u);
  Controls(win).dirs->SetListIndex(root);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Left);
  ASSERT_FALSE(Controls(win).dirs->Expanded(root));

  // Down once the walk has ended: the row below the top row.
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right, Qt::AltModifier);
  ASSERT_TRUE(WaitForCounts(win));
  QTest::keyClick(Controls(win).dirs, Qt::Key_Down);
  EXPECT_EQ(Controls(win).dirs->ListIndex(), root + 1);
  const QString below = Controls(win).dirs->Cell(root + 1, 0);
  EXPECT_TRUE(SelectedRowInView(*Controls(win).dirs));
  Controls(win).dirs->SetListIndex(root);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Left);

  Gate gate([held](uint64_t inode) { return inode == held; });
  FolderReader::ReadsForTesting = gate.Hook();
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right, Qt::AltModifier);
  ASSERT_TRUE(gate.WaitHeld());
  ASSERT_TRUE(win->LookAheadBusy());
  QTest::keyClick(Controls(win).dirs, Qt::Key_Down);
  EXPECT_EQ(Controls(win).dirs->ListIndex(), root + 1);
  const QString selected = Controls(win).dirs->Cell(root + 1, 0);
  EXPECT_EQ(selected.toStdString(), below.toStdString());
  EXPECT_TRUE(SelectedRowInView(*Controls(win).dirs));
  // The walk goes on to its end, adding rows above and below the selection.
  gate.Open();
  ASSERT_TRUE(WaitForCounts(win));
  EXPECT_EQ(Controls(win).dirs->Cell(Controls(win).dirs->ListIndex(), 0), selected);
  EXPECT_EQ(Controls(win).dirs->SelCount(), 1);
  EXPECT_TRUE(SelectedRowInView(*Controls(win).dirs));
  ExpectWholeCountsTree(*Controls(win).dirs, kFolders, [](int) { return true; });
  SavePicture(win, "fileswin-keys-during-walk.png");
}
