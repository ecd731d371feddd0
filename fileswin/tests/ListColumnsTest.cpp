// The column widths of every list of the program (the disk list, the
// browser's folder tree and its file list) in their real windows, under
// what users do to them: drag heading edges (wider, narrower, to nothing,
// past the list's edge), resize the window down to its least size and move
// the splitter. Pictures of the lists after a widen-and-shrink go to
// screens/ of the build folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QTest>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "controls/FileIcon.h"
#include "controls/FilesListbox.h"
#include "controls/HierListbox.h"
#include "controls/VeskSplitter.h"
#include "devices/DisksHost.h"
#include "devices/LocalFile.h"
#include "diskswin/DisksWin.h"
#include "fileswin/FilesWin.h"
#include "fileswin/tests/BrowserTestKit.h"
#include "framework/RecordingUi.h"
#include "framework/WidgetsUi.h"
#include "testkit/Fixtures.h"
#include "testkit/WidgetsApp.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

namespace fs = std::filesystem;

namespace {

// The disk list's one source: an image with an APFS container.
class OneImageHost : public DisksHost {
 public:
  explicit OneImageHost(const fs::path& image) : mFile(LocalFile::Construct(image, 512)) {}
  ~OneImageHost() override {
    if (mFile) mFile->ForgetDiskInfo();  // the disk's content holds the disk
  }
  void FindDisks(std::vector<DiskAccessorRef>& disks) override {
    disks.clear();
    if (mFile && mFile->Open()) disks.push_back(mFile);
  }

 private:
  std::shared_ptr<LocalDiskBase> mFile;
};

// A volume whose folders and files do not fit the lists either way.
fs::path BuildImage(const fs::path& where) {
  const fs::path image = where / "columns.img";
  ApfsBuilder::Container c;
  ApfsBuilder::Volume& v = c.AddVolume("Columns");
  for (int i = 0; i < 30; ++i) {
    const uint64_t folder = v.AddFolder(ApfsBuilder::RootFolder, "a folder with a long name " + std::to_string(i));
    v.AddFile(folder, "inside.txt", "x\n");
  }
  for (int i = 0; i < 40; ++i)
    v.AddFile(ApfsBuilder::RootFolder, "a file with a long name " + std::to_string(i) + ".txt",
              std::string(static_cast<size_t>(i) * 100, 'x'));
  c.Write(image.string(), {});
  return image;
}

// Lets the lists lay themselves out: a resized column updates the view on
// a zero timer, whose new scroll range then posts the scroll bars' layout.
void Settle() {
  for (int i = 0; i < 3; ++i) {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents();
  }
}

int ColumnsWidth(const HierListbox* list) {
  int sum = 0;
  for (int c = 0; c < list->ColumnCount(); ++c) sum += list->header()->sectionSize(c);
  return sum;
}

// Scrolls the list sideways until x (in the list's contents) is in view,
// as a user does with the scroll bar.
void ScrollToShow(HierListbox* list, int contentX) {
  QScrollBar* bar = list->horizontalScrollBar();
  const int width = list->viewport()->width();
  if (contentX < bar->value() || contentX >= bar->value() + width) bar->setValue(contentX - width / 2);
  QApplication::processEvents();
}

// Drags the right edge of the column's heading by dx with the mouse.
// False when the edge cannot be brought into view.
bool DragColumnEdge(HierListbox* list, int column, int dx) {
  QHeaderView* head = list->header();
  ScrollToShow(list, head->sectionPosition(column) + head->sectionSize(column) - 1);
  const int edge = head->sectionViewportPosition(column) + head->sectionSize(column) - 1;
  if (edge < 0 || edge >= head->viewport()->width() || !head->isVisible()) return false;
  const int y = head->height() / 2;
  QTest::mousePress(head->viewport(), Qt::LeftButton, {}, QPoint(edge, y));
  QTest::mouseMove(head->viewport(), QPoint(edge + dx / 2, y));
  QTest::mouseMove(head->viewport(), QPoint(edge + dx, y));
  QTest::mouseRelease(head->viewport(), Qt::LeftButton, {}, QPoint(edge + dx, y));
  return true;
}

// Drags the splitter's bar by dx with the mouse.
void DragSplitter(VeskSplitter* bar, int dx) {
  const QPoint at(bar->width() / 2, bar->height() / 2);
  QTest::mousePress(bar, Qt::LeftButton, {}, at);
  QTest::mouseMove(bar, at + QPoint(dx / 2, 0));
  QTest::mouseMove(bar, at + QPoint(dx, 0));
  QTest::mouseRelease(bar, Qt::LeftButton, {}, at + QPoint(dx, 0));
}

class ListColumns : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::WidgetsApp();
    static auto* const kWidgetsUi = &WidgetsUi::Make;  // its leak suppressions cover Qt's caches
    (void)kWidgetsUi;
    InitStripeRowColor();
    FileIcon::Init();
    ui = std::make_shared<RecordingUi>();
    Ui::SetCurrent(ui);
    dir = fs::path(ORDANIX_TEST_BUILD_DIR) / "testhome" / "listcolumns_work" /
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir);
    fs::create_directories(dir);
    DisksWin::SetServices({[] { return nullptr; }, [](const std::string&, int64_t, int) {}, {}});
    DisksWin::UserId = [] { return 0u; };
  }

  void TearDown() override {
    closeWindows();
    DisksWin::SetServices({});
    Ui::SetCurrent(nullptr);
  }

  void closeWindows() {
    if (DisksWin* w = DisksWin::Existing()) w->close();
    delete browser.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // The browser on the image, the volume and its root expanded, the root's
  // entries in the file list.
  FilesWin* openBrowser(const fs::path& image) {
    browser = new FilesWin(image.string(), 0);
    FilesWin* win = browser;
    Controls(win).dirs->SetListIndex(0);
    QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
    for (int r = 0; r < Controls(win).dirs->ListCount(); ++r)
      if (Controls(win).dirs->Cell(r, 0) == "root") {
        Controls(win).dirs->SetListIndex(r);
        QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
        break;
      }
    EXPECT_TRUE(WaitForListing(win));
    QApplication::processEvents();
    return win;
  }

  DisksWin* openDiskList(const fs::path& image) {
    DisksWin* w = DisksWin::Instance();
    w->ShowDisks(std::make_shared<OneImageHost>(image));
    QApplication::processEvents();
    return w;
  }

  std::shared_ptr<RecordingUi> ui;
  fs::path dir;
  QPointer<FilesWin> browser;
};

// What a user may do to one list in its window.
struct ListUnderTest {
  const char* name;
  HierListbox* list;
  QWidget* window;
  VeskSplitter* splitter;  // nullptr: the window has none
};

// Checks what must hold after every step; widths the user set (by column)
// stay as they were set.
void ExpectSound(const ListUnderTest& t, const std::map<int, int>& kept, const std::string& step) {
  HierListbox* list = t.list;
  QHeaderView* head = list->header();
  const int least = list->LeastColumnWidth();
  for (int c = 0; c < list->ColumnCount(); ++c) {
    EXPECT_GE(head->sectionSize(c), least) << t.name << " column " << c << " after " << step;
    if (auto k = kept.find(c); k != kept.end()) {
      EXPECT_EQ(head->sectionSize(c), k->second) << t.name << " column " << c << " after " << step;
    }
  }
  const int room = list->viewport()->width();
  if (!list->isVisible() || room <= 0 || list->viewport()->height() <= 0) return;
  const int width = ColumnsWidth(list);
  // Columns of the list's own width fill it; those that do not fit scroll.
  if (kept.size() < static_cast<size_t>(list->ColumnCount())) {
    EXPECT_GE(width, room) << t.name << " after " << step;
  }
  if (width > room) {
    EXPECT_TRUE(list->horizontalScrollBar()->isVisible()) << t.name << " after " << step;
    EXPECT_GE(list->horizontalScrollBar()->maximum(), width - room) << t.name << " after " << step;
  }
}

void RandomSteps(const ListUnderTest& t, std::mt19937& rng, int steps) {
  HierListbox* list = t.list;
  QWidget* window = t.window;
  const QSize least = window->minimumSize();
  std::map<int, int> kept;
  auto pick = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); };
  for (int i = 0; i < steps; ++i) {
    std::string step;
    const int what = pick(0, t.splitter ? 9 : 7);
    const int column = pick(0, list->ColumnCount() - 1);
    // The header tells first when the user changed a width: that one is kept.
    bool userResized = false;
    const QMetaObject::Connection watch = QObject::connect(
        list->header(), &QHeaderView::sectionResized, [&](int c, int, int) { userResized |= c == column; });
    if (what <= 3) {
      // A drag of a heading's edge: a little, to nothing, past the list.
      const int size = list->header()->sectionSize(column);
      const int choice = pick(0, 3);
      const int dx = choice == 0 ? -size - 40 : choice == 1 ? list->width() + 200 : pick(-150, 150);
      step = "drag of column " + std::to_string(column) + " by " + std::to_string(dx);
      if (!DragColumnEdge(list, column, dx)) {
        QObject::disconnect(watch);
        continue;
      }
    } else if (what <= 5) {
      // What the header does on a drag, with widths a mouse cannot give.
      const int choice = pick(0, 2);
      const int width = choice == 0 ? 0 : choice == 1 ? 5000 : pick(1, 600);
      step = "resizeSection(" + std::to_string(column) + ", " + std::to_string(width) + ")";
      list->header()->resizeSection(column, width);
    } else if (what <= 7) {
      const bool smallest = pick(0, 4) == 0;
      const QSize size = smallest ? least : QSize(pick(least.width(), 1200), pick(least.height(), 800));
      step = "window size " + std::to_string(size.width()) + "x" + std::to_string(size.height());
      window->resize(size);
    } else if (what == 8) {
      const int dx = pick(-400, 400);
      step = "splitter drag by " + std::to_string(dx);
      DragSplitter(t.splitter, dx);
    } else {
      const int pos = pick(-50, window->width() + 50);
      step = "splitter at " + std::to_string(pos);
      t.splitter->Reposition(pos);
    }
    Settle();
    QObject::disconnect(watch);
    if (what <= 5 && userResized) kept[column] = list->header()->sectionSize(column);
    ASSERT_NO_FATAL_FAILURE(ExpectSound(t, kept, step));
    if (::testing::Test::HasFailure()) return;  // one account of the first fault
    if (i % 5 == 4) (void)window->grab();  // the cells painted at these widths
  }
}

}  // namespace

// A few hundred random steps over the three lists, from a fixed seed: no
// step crashes, no column goes below its least width, a width the user set
// stays, and the columns fill the list or scroll sideways.
TEST_F(ListColumns, RandomDragsResizesAndSplitterMovesKeepEveryColumnSound) {
  const fs::path image = BuildImage(dir);
  std::mt19937 rng(20261213);
  // Fresh windows each round: the first drags fall on columns that still
  // share the list's width, as they do for a new user.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    closeWindows();
    FilesWin* win = openBrowser(image);
    ASSERT_GT(Controls(win).dirs->ListCount(), 20);
    ASSERT_GT(Controls(win).flat->ListCount(), 40);
    DisksWin* disks = openDiskList(testkit::ApfsFixturesDir() / "gpt-features.img");
    ASSERT_TRUE(disks->driveList()->isVisible());
    ASSERT_GT(disks->driveList()->ListCount(), 1);
    for (const ListUnderTest& t : {ListUnderTest{"disk list", disks->driveList(), disks, nullptr},
                                   ListUnderTest{"folder tree", Controls(win).dirs, win, Controls(win).splitter1},
                                   ListUnderTest{"file list", Controls(win).flat, win, Controls(win).splitter1}}) {
      SCOPED_TRACE(t.name);
      // The windows paint only when grabbed: painting each step would take
      // most of the test's time in the sanitizer build.
      t.window->setUpdatesEnabled(false);
      RandomSteps(t, rng, 25);
      t.window->setUpdatesEnabled(true);
      if (HasFailure()) return;
    }
  }
}

// The reported road: a column widened by the user, then the list made
// narrower (the browser's window, the tree's splitter, the disk list's
// window). The lists live, scroll sideways, and the pictures show them.
TEST_F(ListColumns, AWidenedColumnSurvivesANarrowerList) {
  const fs::path image = BuildImage(dir);
  FilesWin* win = openBrowser(image);
  DisksWin* disks = openDiskList(testkit::ApfsFixturesDir() / "gpt-features.img");

  win->resize(947, 560);
  Settle();
  ASSERT_TRUE(DragColumnEdge(Controls(win).flat, 0, 120));
  win->resize(800, 560);
  Settle();
  EXPECT_GT(ColumnsWidth(Controls(win).flat), Controls(win).flat->viewport()->width());
  EXPECT_TRUE(Controls(win).flat->horizontalScrollBar()->isVisible());
  SavePicture(win, "columns-browser-name-widened-window-800.png");

  ASSERT_TRUE(DragColumnEdge(Controls(win).dirs, 0, 120));
  DragSplitter(Controls(win).splitter1, -100);
  Settle();
  EXPECT_GT(ColumnsWidth(Controls(win).dirs), Controls(win).dirs->viewport()->width());
  EXPECT_TRUE(Controls(win).dirs->horizontalScrollBar()->isVisible());
  SavePicture(win, "columns-browser-folder-widened-splitter-left.png");

  HierListbox* drives = disks->driveList();
  ASSERT_TRUE(DragColumnEdge(drives, 0, 300));
  disks->resize(disks->minimumSize());
  Settle();
  EXPECT_GT(ColumnsWidth(drives), drives->viewport()->width());
  EXPECT_TRUE(drives->horizontalScrollBar()->isVisible());
  SavePicture(disks, "columns-disklist-where-widened-window-least.png");
}
