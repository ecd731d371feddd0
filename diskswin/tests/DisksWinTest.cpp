// The disk list window over a folder laid out like /sys/block and /dev, with
// sparse files standing in for the disks, and over the real APFS images
// attached by drop. Real widgets, real events; pictures in screens/.

#include "diskswin/DisksWin.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <fstream>

#include "apfs/Corvane.h"
#include "app/SmartPreferences.h"
#include "controls/BrowserToolbars.h"
#include "controls/FileIcon.h"
#include "controls/HierListbox.h"
#include "controls/NativeToolbar.h"
#include "devices/CompressedImageHeader.h"
#include "devices/DeviceRegistry.h"
#include "devices/LocalDevice.h"
#include "devices/LocalDisks.h"
#include "devices/LocalFile.h"
#include "framework/EventLoop.h"
#include "imagecodec/LocalCompressedFile.h"
#include "framework/MenuActions.h"
#include "framework/RecordingUi.h"
#include "framework/WidgetsUi.h"
#include "partitions/tests/DiskImageKit.h"
#include "platform/disks/tests/LoopDevice.h"
#include "testkit/Fixtures.h"
#include "testkit/WidgetsApp.h"

namespace fs = std::filesystem;
using namespace DiskImageKit;

namespace {

struct Opened {
  std::string path;
  int64_t offset;
  bool operator==(const Opened&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Opened& o) { return os << o.path << " @ " << o.offset; }

QString Q(const std::string& s) { return QString::fromStdString(s); }

class DisksWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::WidgetsApp();
    static auto* const kWidgetsUi = &WidgetsUi::Make;  // links its leak-check suppressions of Qt's font caches
    (void)kWidgetsUi;
    Ui::SetCurrent(mUi);
    InitStripeRowColor();
    FileIcon::Init();
    for (const fs::path& p : {mSys, mDev, mUdev}) fs::create_directories(p);
    DeviceRegistry::SetSources(mSys, mUdev);
    mCatalog = std::make_unique<DeviceCatalog>(mSys, mDev);
    mHost = std::make_shared<LocalDisks>(*mCatalog);
    mPrefs = std::make_unique<SmartPreferences>("Ordanix", false);
    DisksWin::SetServices({[this] { return mPrefs.get(); },
                           [this](const std::string& path, int64_t offset, int sourceFd) {
                             mOpened.push_back({path, offset});
                             if (mOpening) mOpening(path, offset, sourceFd);
                           },
                           {}});
    DisksWin::UserId = [] { return 0u; };
  }

  void TearDown() override {
    closeWindow();
    LocalDevice::SetEjectCommand({"udisksctl", "power-off", "--block-device", "{device}", "--no-user-interaction"});
    DeviceRegistry::SetSources("/sys/block", "/run/udev/data");
    DisksWin::SetServices({});
    Ui::SetCurrent(nullptr);
  }

  // A whole disk: its /sys/block entry and its stand-in file in /dev.
  fs::path addDisk(const std::string& name, int64_t size) {
    fs::create_directories(mSys / name);
    CreateFile(mDev / name, size);
    return mDev / name;
  }

  DisksWin* show(std::shared_ptr<DisksHost> host = nullptr) {
    DisksWin* w = DisksWin::Instance();
    w->ShowDisks(host ? host : mHost);
    return w;
  }

  void closeWindow() {
    if (DisksWin* w = DisksWin::Existing()) {
      w->close();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  // Drops the urls on the window and lets the 1 ms timer attach them.
  void drop(DisksWin* w, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    QPoint at(w->width() / 2, w->height() / 2);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &dropped);
    EXPECT_TRUE(QTest::qWaitFor([w] { return !w->AttachPending(); }, 5000));
  }
  void dropFiles(DisksWin* w, const std::vector<fs::path>& files) {
    QList<QUrl> urls;
    for (const fs::path& f : files) urls << QUrl::fromLocalFile(Q(f.string()));
    drop(w, urls);
  }

  std::vector<std::string> alerts() const {
    std::vector<std::string> out;
    for (const auto& d : mUi->Dialogs()) out.push_back(d.Message + " / " + d.Explanation);
    return out;
  }

  // The names of the sources the host lists, in its order.
  std::vector<std::string> hostNames() {
    std::vector<DiskAccessorRef> disks;
    mHost->FindDisks(disks);
    std::vector<std::string> names;
    for (const auto& d : disks) names.push_back(d->LocalShortName());
    return names;
  }

  static std::vector<QString> rowCells(const HierListbox& list, int row) {
    std::vector<QString> cells;
    for (int c = 0; c < 5; ++c) cells.push_back(list.Cell(row, c));
    return cells;
  }

  int rowNamed(const HierListbox& list, const QString& name) {
    for (int r = 0; r < list.ListCount(); ++r)
      if (list.Cell(r, 0) == name) return r;
    return -1;
  }

  void pressKey(DisksWin* w, Qt::Key key) { QTest::keyClick(w->driveList(), key); }

  // A click, then a double-click, on the row's Size cell.
  static void doubleClickRow(HierListbox& list, int row) {
    QApplication::processEvents();
    QPoint at = list.visualRect(list.model()->index(row, 1)).center();
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, at);
  }

  // A 4096-byte-sector disk image with a GPT whose one APFS partition holds
  // the real bare container, from 4096-byte block 6 (512-byte unit 48).
  fs::path make4KDisk() {
    fs::path image = mDir / "fourk.img";
    const fs::path bare = testkit::ApfsFixturesDir() / "bare-container.raw";
    CreateFile(image, 1030 * 4096);
    GPTLayout layout;
    layout.sectorSize = 4096;
    GPTPart part{kAPFSType, Bytes(16, 0x11), 6, 6 + 1014 - 1, 0, u"four-k"};
    WriteGPT(image, layout, {part});
    CopyVolume(bare, image, 6 * 4096);
    return image;
  }

  std::shared_ptr<RecordingUi> mUi = std::make_shared<RecordingUi>();
  TempDir mDir;
  fs::path mSys = mDir / "sys-block";
  fs::path mDev = mDir / "dev";
  fs::path mUdev = mDir / "udev";
  std::unique_ptr<DeviceCatalog> mCatalog;
  std::shared_ptr<LocalDisks> mHost;
  std::unique_ptr<SmartPreferences> mPrefs;
  std::vector<Opened> mOpened;
  // Called after an opening is recorded, with the descriptor the window would read.
  std::function<void(const std::string& path, int64_t offset, int sourceFd)> mOpening;
};

const fs::path& Fixtures() {
  static const fs::path dir = testkit::ApfsFixturesDir();
  return dir;
}

// ---- Rows ----

TEST_F(DisksWindow, RowsTextsColoursAndExpansion) {
  // sda: a real GPT image with an APFS partition; sdb: an MBR disk without APFS;
  // then an attached image of 4096-byte sectors.
  addDisk("sda", 0);
  fs::copy_file(Fixtures() / "gpt-features.img", mDev / "sda", fs::copy_options::overwrite_existing);
  fs::path sdb = addDisk("sdb", 64 << 20);
  WriteBytes(sdb, 0, MBRBlock({{0, 0x83, 2048, 100000}}));
  fs::path fourK = make4KDisk();
  ASSERT_TRUE(mHost->AddFile(std::make_shared<LocalFile>(fourK, false, 4096)));

  DisksWin* w = show();
  HierListbox& list = *w->driveList();
  EXPECT_EQ(w->windowTitle(), "Disks");
  EXPECT_FALSE(list.isHidden());
  EXPECT_TRUE(w->infoTxt()->isHidden());

  struct Row {
    int depth;
    bool folder;
    bool apfs;
    std::vector<QString> cells;
  };
  const QString fourKName = Q("fourk.img (" + mDir.Path().string() + ")");
  const std::vector<Row> expected = {
      {0, true, false, {Q((mDev / "sda").string()), "17 MB (32768 * 512)", "", "GPT", ""}},
      {1, false, true, {"Partition 1", "17 MB (32688 * 512)", "40", "APFS", "disk image"}},
      {0, true, false, {Q(sdb.string()), "67 MB (131072 * 512)", "", "MBR", ""}},
      // Lengths and starts count 512-byte units; sizes count the disk's own blocks.
      {0, true, false, {fourKName, "4 MB (1030 * 4096)", "", "GPT", ""}},
      {1, false, true, {"Partition 1", "4 MB (1014 * 4096)", "48", "APFS", "four-k"}},
  };
  ASSERT_EQ(list.ListCount(), static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    int r = static_cast<int>(i);
    EXPECT_EQ(rowCells(list, r), expected[i].cells);
    EXPECT_EQ(list.RowDepth(r), expected[i].depth);
    EXPECT_EQ(list.RowIsFolder(r), expected[i].folder);
    // The window's painter: APFS rows bold blue in every column, the others grey.
    for (int column : {0, 3}) {
      CellGraphics g;
      EXPECT_FALSE(list.CellTextPaint(g, r, column, 0, 0));
      EXPECT_EQ(g.ForeColor, Color{expected[i].apfs ? 0x043CEAu : 0x444444u});
      EXPECT_EQ(g.Bold, expected[i].apfs);
    }
    // Stripes on odd rows that are not selected.
    CellGraphics bg;
    QImage cell(40, 20, QImage::Format_RGB32);
    cell.fill(Qt::white);
    QPainter painter(&cell);
    bg.Painter = &painter;
    bg.Width = 40;
    bg.Height = 20;
    list.CellBackgroundPaint(bg, r, 1);
    painter.end();
    EXPECT_EQ(QColor(cell.pixel(5, 5)).rgb() & 0xFFFFFF, r % 2 == 1 ? 0xF7F7F7u : 0xFFFFFFu);
  }
  EXPECT_TRUE(list.Expanded(0));
  EXPECT_FALSE(list.Expanded(2));

  // The MBR disk expands on request: one row per entry, type byte in column 4.
  list.SetExpanded(2, true);
  ASSERT_EQ(list.ListCount(), 6);
  EXPECT_EQ(rowCells(list, 3), (std::vector<QString>{"Partition 1", "51 MB (100000 * 512)", "2048", "unknown", "$83"}));
  // Collapsing removes the rows; Left on a partition row climbs to its disk.
  list.SetListIndex(1);
  pressKey(w, Qt::Key_Left);
  EXPECT_EQ(list.ListIndex(), 0);
  QApplication::processEvents();  // what the collapse queued (the list's new layout)
  QImage shot = w->grab().toImage();
  int blue = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      QColor c(shot.pixel(x, y));
      blue += c.blue() > 200 && c.red() < 60 && c.green() < 110;
    }
  EXPECT_GT(blue, 50);
}

TEST_F(DisksWindow, HelpTextWhenNoDiskIsAccessible) {
  struct Case {
    unsigned uid;
    QString text;
  } cases[] = {
      {0, "\nNo accessible disks found.\nYou can drag disk image files here to view them."},
      {1000,
       "\nNo accessible disks found.\nYou can drag disk image files here to view them.\n\n"
       "You may need to be the root user to see local disks,\nor change the access rights accordingly, see the manual."},
  };
  // A /sys/block entry whose node cannot be opened is no accessible disk.
  fs::create_directories(mSys / "sdz");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    DisksWin::UserId = [uid = c.uid] { return uid; };
    DisksWin* w = show();
    EXPECT_TRUE(w->driveList()->isHidden());
    EXPECT_FALSE(w->infoTxt()->isHidden());
    EXPECT_EQ(w->infoTxt()->text(), c.text);
    EXPECT_FALSE(w->viewBut()->isEnabled());
    EXPECT_FALSE(w->ejectBut()->isEnabled());
    EXPECT_FALSE(w->tb()->ToolOpen->MacButton->Owner()->Enabled());
    w->grab().save(QDir(ORDANIX_TEST_BUILD_DIR "/screens").filePath(QString("disks-help-uid%1.png").arg(c.uid)));
    closeWindow();
  }
}

// ---- Opening ----

TEST_F(DisksWindow, ViewFollowsTheSelectionAndOpensThroughTheFirstBlock) {
  addDisk("sda", 0);
  fs::copy_file(Fixtures() / "gpt-features.img", mDev / "sda", fs::copy_options::overwrite_existing);
  fs::path sdb = addDisk("sdb", 8 << 20);
  WriteBytes(sdb, 0, MBRBlock({{0, 0x83, 2048, 4096}}));
  fs::path fourK = make4KDisk();
  ASSERT_TRUE(mHost->AddFile(std::make_shared<LocalFile>(fourK, false, 4096)));
  DisksWin* w = show();
  HierListbox& list = *w->driveList();
  ASSERT_EQ(list.ListCount(), 5);  // sda, its partition, sdb, the 4K disk, its partition
  auto viewEnabled = [&] { return w->tb()->ToolOpen->MacButton->Owner()->Enabled(); };

  struct Case {
    int row;
    bool openable;
  } cases[] = {{0, false}, {1, true}, {2, false}, {4, true}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    list.SetListIndex(c.row);
    EXPECT_EQ(viewEnabled(), c.openable);
    EXPECT_EQ(w->viewBut()->isEnabled(), c.openable);
    EXPECT_EQ(w->ejectBut()->isEnabled(), c.row >= 0);
  }

  // Return on the partition opens at its byte offset; Enter on the 4K disk's
  // partition at 48 units of 512 bytes.
  list.SetListIndex(1);
  pressKey(w, Qt::Key_Return);
  list.SetListIndex(4);
  pressKey(w, Qt::Key_Enter);
  EXPECT_EQ(mOpened, (std::vector<Opened>{{(mDev / "sda").string(), 20480}, {fourK.string(), 48 * 512}}));
  EXPECT_EQ(mUi->Beeps(), 0);

  // Return and a double-click on a row without the mark, or with nothing
  // selected, beep and open nothing.
  mOpened.clear();
  list.SetListIndex(2);
  pressKey(w, Qt::Key_Return);
  doubleClickRow(list, 2);
  list.SetListIndex(-1);
  pressKey(w, Qt::Key_Return);
  EXPECT_EQ(mUi->Beeps(), 3);
  // View with nothing selected: nothing, not even a beep.
  w->tb()->ToolOpen->trigger();
  EXPECT_EQ(mUi->Beeps(), 3);
  EXPECT_TRUE(mOpened.empty());

  // Opening reads block 0 again: a container that lost its magic opens nothing.
  WriteBytes(fourK, 6 * 4096 + 32, {'X', 'X', 'X', 'X'});
  list.SetListIndex(4);
  w->viewBut()->click();
  EXPECT_TRUE(mOpened.empty());
  list.SetListIndex(1);
  w->tb()->ToolOpen->MacButton->click();  // the native "View"
  EXPECT_EQ(mOpened, (std::vector<Opened>{{(mDev / "sda").string(), 20480}}));

  // One provider per selected row; the window has no current block.
  auto providers = w->AffectedContainerProviders();
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0]->CurrentContainer()->PhysStartOfContainer(1), 20480);
  EXPECT_EQ(providers[0]->Window(), w);
  EXPECT_EQ(w->CurrentBlockNumber(), -1);
  EXPECT_EQ(w->CurrentContainer(), nullptr);  // a partition row
  list.SetListIndex(0);
  ASSERT_NE(w->CurrentContainer(), nullptr);
  EXPECT_EQ(w->CurrentContainer()->BlockSize(), 512);
}

// A partition that starts past the end of its disk has no window: opening
// it is passed over, not read.
TEST_F(DisksWindow, APartitionOutsideItsDiskIsNotRead) {
  fs::path sda = addDisk("sda", 4 << 20);
  GPTPart inside{kAPFSType, Bytes(16, 0x22), 40, 1000, 0, u"inside"};
  GPTPart outside{kAPFSType, Bytes(16, 0x33), 100000, 200000, 0, u"outside"};
  WriteGPT(sda, GPTLayout{}, {inside, outside});
  DisksWin* w = show();
  HierListbox& list = *w->driveList();
  list.SetExpanded(0, true);
  int row = rowNamed(list, "Partition 2");
  ASSERT_GE(row, 0);
  list.SetListIndex(row);
  auto providers = w->AffectedContainerProviders();
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0]->CurrentContainer(), nullptr);
  w->tb()->ToolOpen->trigger();
  EXPECT_TRUE(mOpened.empty());
}

// ---- Dropped files ----

TEST_F(DisksWindow, DroppedFilesAndTheirAlerts) {
  ImageCodec::RegisterCompressedImages();
  DisksWin* w = show();
  const fs::path bare = Fixtures() / "bare-container.raw";
  fs::path folder = mDir / "a folder";
  fs::create_directories(folder);
  fs::path empty = mDir / "empty.img";
  CreateFile(empty, 0);
  fs::path fifo = mDir / "pipe.img";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path compressed = mDir / "packed.img";
  CreateFile(compressed, 4096);
  const std::string header = CompressedImageHeader::Text();
  WriteBytes(compressed, 0, Bytes(header.begin(), header.end()));

  struct Case {
    fs::path file;
    std::string alert;  // "" when the file is attached
  } cases[] = {
      {folder, "Can't attach folders or volumes. / Open only files, such as disk images."},
      {empty, "Can't attach file 'empty.img' / The file is empty."},
      {fifo, "Can't attach file 'pipe.img' / Not a disk or file: " + fifo.string() + ": Invalid argument"},
      // A compressed image whose header is all it has: the reader's own reason.
      {compressed, "Can't attach file 'packed.img' / "},
      {bare, ""},
      {bare, "Can't attach file 'bare-container.raw' / It may already be attached."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    mUi->Clear();
    dropFiles(w, {c.file});
    if (c.alert.ends_with("/ ")) {
      ASSERT_EQ(alerts().size(), 1u);
      EXPECT_TRUE(alerts()[0].starts_with(c.alert)) << alerts()[0];
      EXPECT_GT(alerts()[0].size(), c.alert.size());
    } else {
      EXPECT_EQ(alerts(), c.alert.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.alert});
    }
  }
  EXPECT_EQ(hostNames(), (std::vector<std::string>{"bare-container.raw"}));
  // The list was rebuilt: the bare container is a plain row marked APFS, with
  // its own 4096-byte blocks.
  HierListbox& list = *w->driveList();
  ASSERT_EQ(list.ListCount(), 1);
  EXPECT_FALSE(list.RowIsFolder(0));
  EXPECT_EQ(rowCells(list, 0)[1], "4 MB (1014 * 4096)");
  EXPECT_EQ(rowCells(list, 0)[3], "APFS");
  list.SetListIndex(0);
  doubleClickRow(list, 0);
  EXPECT_EQ(mOpened, (std::vector<Opened>{{bare.string(), 0}}));

  // Only local files count; any other item beeps.
  mUi->Clear();
  drop(w, {QUrl("https://ordanix.example.org/disk.img"), QUrl("mailto:support@ordanix.example.org")});
  EXPECT_EQ(mUi->Beeps(), 2);
  EXPECT_TRUE(alerts().empty());
}

// The block size comes from a container superblock only when it is sound.
TEST_F(DisksWindow, BlockSizeProbeOfDroppedFiles) {
  struct Case {
    const char* name;
    int64_t fileSize;
    bool magic;
    uint32_t stated;
    int64_t expected;
  } cases[] = {
      {"plain.img", 64 << 10, false, 4096, 512},  {"apfs4k.img", 64 << 10, true, 4096, 4096},
      {"apfs64k.img", 1 << 20, true, 65536, 65536}, {"odd.img", 64 << 10, true, 1000, 512},
      {"zero.img", 64 << 10, true, 0, 512},        {"huge.img", 64 << 10, true, 1u << 31, 512},
      {"short.img", 100, true, 4096, 512},           {"tiny.img", 30, false, 0, 512},
  };
  DisksWin* w = show();
  std::vector<fs::path> files;
  for (const Case& c : cases) {
    fs::path f = mDir / c.name;
    CreateFile(f, c.fileSize);
    Bytes head(std::min<int64_t>(c.fileSize, 40), 0x5A);
    if (c.magic) {
      PutText(head, 32, "NXSB");
      PutLE(head, 36, c.stated, 4);
    }
    WriteBytes(f, 0, head);
    files.push_back(f);
  }
  std::reverse(files.begin(), files.end());  // taken last first: attached in table order
  dropFiles(w, files);
  EXPECT_TRUE(alerts().empty());
  std::vector<DiskAccessorRef> disks;
  mHost->FindDisks(disks);
  ASSERT_EQ(disks.size(), std::size(cases));
  for (size_t i = 0; i < disks.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(disks[i]->LocalShortName(), cases[i].name);
    EXPECT_EQ(disks[i]->PhysBlockSize(), cases[i].expected);
  }
}

// Files of one drag are taken last first; a failure stops the run, and what
// is left is taken after the files of the next drop.
TEST_F(DisksWindow, DropQueueOrder) {
  DisksWin* w = show();
  fs::path a = mDir / "a.img", bad = mDir / "b.img", c = mDir / "c.img", d = mDir / "d.img";
  for (const fs::path& f : {a, c, d}) CreateFile(f, 8192);
  CreateFile(bad, 0);
  dropFiles(w, {a, bad, c});
  EXPECT_EQ(hostNames(), (std::vector<std::string>{"c.img"}));
  EXPECT_EQ(alerts(), (std::vector<std::string>{"Can't attach file 'b.img' / The file is empty."}));
  dropFiles(w, {d});
  EXPECT_EQ(hostNames(), (std::vector<std::string>{"c.img", "d.img", "a.img"}));
  EXPECT_EQ(w->driveList()->ListCount(), 3);
}

// ---- Window, toolbar, refresh ----

TEST_F(DisksWindow, SizeIsKeptAcrossARestart) {
  mPrefs->Remove("DisksWin Width");
  mPrefs->Remove("DisksWin Height");
  DisksWin* w = show();
  EXPECT_EQ(w->size(), QSize(717, 248));
  EXPECT_FALSE(mPrefs->HasKey("DisksWin Width"));  // the default is not stored
  w->resize(100, 50);
  EXPECT_EQ(w->size(), QSize(500, 100));
  w->resize(900, 400);
  closeWindow();
  EXPECT_EQ(DisksWin::Existing(), nullptr);
  EXPECT_EQ(mPrefs->Value("DisksWin Width", 0, false).Int32Value(), 900);
  EXPECT_EQ(mPrefs->Value("DisksWin Height", 0, false).Int32Value(), 400);
  EXPECT_FALSE(mPrefs->IsDirty());  // synced
  // A new store reads what was written; a new window opens at that size.
  mPrefs = std::make_unique<SmartPreferences>("Ordanix", false);
  EXPECT_EQ(show()->size(), QSize(900, 400));
}

class CountingHost : public DisksHost {
 public:
  void FindDisks(std::vector<DiskAccessorRef>& disks) override {
    disks.clear();
    ++calls;
    if (duringFind) duringFind();
  }
  int calls = 0;
  std::function<void()> duringFind;
};

TEST_F(DisksWindow, ToolbarRefreshAndASecondShowDisks) {
  auto host = std::make_shared<CountingHost>();
  DisksWin* w = show(host);
  EXPECT_EQ(host->calls, 1);
  NSToolbarButton* refresh = w->tb()->ToolRefresh->MacButton;
  NSToolbarButton* view = w->tb()->ToolOpen->MacButton;
  ASSERT_TRUE(refresh && view);
  EXPECT_EQ(refresh->Title, "Refresh");
  EXPECT_EQ(refresh->toolTip(), "Reloads all disks");
  EXPECT_EQ(view->Title, "View");
  EXPECT_EQ(view->toolTip(), "Opens new window showing the APFS container");
  EXPECT_EQ(w->MacToolbar()->Event_toolbarDefaultItemIdentifiers(), (QStringList{"ToolRefresh", "ToolOpen"}));
  EXPECT_TRUE(w->tb()->isHidden());

  // Every route runs the same refresh, with the native Refresh disabled
  // only while it runs.
  std::vector<bool> enabledDuring;
  host->duringFind = [&] { enabledDuring.push_back(refresh->Owner()->Enabled()); };
  refresh->click();
  w->tb()->ToolRefresh->trigger();
  w->refreshBut()->setEnabled(true);  // laid out disabled, and nothing enables it
  w->refreshBut()->click();
  QApplication::setActiveWindow(w);
  w->driveList()->setFocus();
  EXPECT_TRUE(MenuActions::Dispatch("FileRefresh"));
  EXPECT_EQ(host->calls, 5);
  EXPECT_EQ(enabledDuring, (std::vector<bool>{false, false, false, false}));
  EXPECT_TRUE(refresh->Owner()->Enabled());
  w->tb()->ToolItem1->trigger();  // the space does nothing
  EXPECT_EQ(host->calls, 5);

  // A second ShowDisks: same host, no rebuild; another host, a beep.
  w->ShowDisks(host);
  EXPECT_EQ(host->calls, 5);
  EXPECT_EQ(mUi->Beeps(), 0);
  w->ShowDisks(std::make_shared<CountingHost>());
  EXPECT_EQ(mUi->Beeps(), 1);
  EXPECT_EQ(host->calls, 5);
}

// ---- Eject ----

TEST_F(DisksWindow, EjectThroughARecordingCommand) {
  fs::path sda = addDisk("sda", 0);
  fs::copy_file(Fixtures() / "gpt-features.img", sda, fs::copy_options::overwrite_existing);
  fs::path sdb = addDisk("sdb", 8 << 20);
  WriteBytes(sdb, 0, MBRBlock({{0, 0x83, 2048, 4096}}));
  fs::path image = mDir / "kept.img";
  CreateFile(image, 1 << 20);
  ASSERT_TRUE(mHost->AddFile(LocalFile::Construct(image, 512)));

  // The command records its device, waits until the test lets it go (a line
  // in a pipe), and takes the disk away as a power-off does. The test holds
  // the pipe open for reading and writing, so its line waits there for the
  // command whenever it comes to read it.
  fs::path record = mDir / "ejected.txt", release = mDir / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  const int releaseFd = ::open(release.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(releaseFd, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{releaseFd};
  LocalDevice::SetEjectCommand(
      {"sh", "-c", "echo \"$1\" >> \"$2\"; read go < \"$3\"; rm -rf \"$4\"; echo ejected", "eject", "{device}",
       record.string(), release.string(), (mSys / "sda").string()});

  DisksWin* w = show();
  HierListbox& list = *w->driveList();
  ASSERT_EQ(list.ListCount(), 4);  // sda, its partition, sdb, the image
  fs::path dropped = mDir / "dropped.img";
  CreateFile(dropped, 8192);

  // While the command runs: refresh, a second eject and closing are refused
  // with a beep; a drop waits.
  int beepsDuring = -1;
  bool stillOpen = false;
  QTimer::singleShot(0, [&] {
    EXPECT_TRUE(w->IsEjecting());
    w->tb()->ToolRefresh->MacButton->click();
    w->ejectBut()->click();
    stillOpen = !w->close();
    dropFiles(w, {dropped});
    EXPECT_EQ(hostNames().size(), 3u);  // not attached yet
    beepsDuring = mUi->Beeps();
    EXPECT_EQ(::write(releaseFd, "go\n", 3), 3);
  });
  list.SetListIndex(1);  // the partition row ejects its disk
  w->ejectBut()->click();
  EXPECT_EQ(beepsDuring, 3);
  EXPECT_TRUE(stillOpen);
  EXPECT_FALSE(w->IsEjecting());
  // The drop that waited is attached by the window's timer, which the eject's end started.
  EXPECT_TRUE(QTest::qWaitFor([w] { return !w->AttachPending(); }, 120000));

  std::ifstream in(record);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, sda.string());
  // Built anew from the host: the disk is gone, the dropped file attached.
  std::vector<QString> names;
  for (int r = 0; r < list.ListCount(); ++r)
    if (list.RowDepth(r) == 0) names.push_back(list.Cell(r, 0));
  EXPECT_EQ(names, (std::vector<QString>{Q(sdb.string()), Q("kept.img (" + mDir.Path().string() + ")"),
                                         Q("dropped.img (" + mDir.Path().string() + ")")}));

  // An image is only closed by an eject: it stays attached and listed.
  int kept = rowNamed(list, Q("kept.img (" + mDir.Path().string() + ")"));
  list.SetListIndex(kept);
  w->ejectBut()->click();
  EXPECT_EQ(hostNames(), (std::vector<std::string>{"sdb", "kept.img", "dropped.img"}));
  std::getline(in, line);
  EXPECT_TRUE(in.eof());  // the command ran for the device only
}

// ---- The picture ----

TEST_F(DisksWindow, PictureOfTheThreeFixturesAttached) {
  DisksWin* w = show();
  w->resize(900, 300);
  dropFiles(w, {Fixtures() / "gpt-case-sensitive.img", Fixtures() / "gpt-features.img",
                Fixtures() / "bare-container.raw"});
  EXPECT_TRUE(alerts().empty());
  HierListbox& list = *w->driveList();
  ASSERT_EQ(list.ListCount(), 5);
  EXPECT_EQ(list.Cell(0, 0), Q("bare-container.raw (" + Fixtures().string() + ")"));
  EXPECT_TRUE(list.Expanded(1));
  EXPECT_TRUE(list.Expanded(3));
  EXPECT_EQ(rowCells(list, 4), (std::vector<QString>{"Partition 1", "10 MB (20504 * 512)", "40", "APFS", "disk image"}));
  list.SetListIndex(2);
  QApplication::processEvents();
  QDir dir(ORDANIX_TEST_BUILD_DIR "/screens");
  dir.mkpath(".");
  ASSERT_TRUE(w->grab().save(dir.filePath("disks-fixtures.png")));
}

// ---- A disk swapped for another at the same path ----

// The row of a disk and, below it, its partition rows, as name / Type / Info.
std::vector<QString> rowsUnder(const HierListbox& list, int row) {
  std::vector<QString> out;
  for (int r = row; r < list.ListCount() && (r == row || list.RowDepth(r) > 0); ++r)
    out.push_back(list.Cell(r, 0) + " / " + list.Cell(r, 1) + " / " + list.Cell(r, 3));
  return out;
}

// An attached image replaced by another file at its path: opening the old
// row says why it does not open; Refresh reads the new file as a new disk,
// with its own map, size and block size.
TEST_F(DisksWindow, RefreshReadsAnImageReplacedAtItsPath) {
  const fs::path image = mDir / "swap.img";
  fs::copy_file(Fixtures() / "gpt-features.img", image);
  DisksWin* w = show();
  dropFiles(w, {image});
  ASSERT_TRUE(alerts().empty());
  HierListbox& list = *w->driveList();
  const QString name = Q("swap.img (" + mDir.Path().string() + ")");
  EXPECT_EQ(rowsUnder(list, 0), (std::vector<QString>{name + " / 17 MB (32768 * 512) / GPT",
                                                      "Partition 1 / 17 MB (32688 * 512) / APFS"}));

  fs::path mbr = mDir / "mbr.img";
  CreateFile(mbr, 8 << 20);
  WriteBytes(mbr, 0, MBRBlock({{0, 0x83, 2048, 4096}}));
  fs::rename(mbr, image);

  list.SetListIndex(1);
  pressKey(w, Qt::Key_Return);
  EXPECT_TRUE(mOpened.empty());
  EXPECT_EQ(mUi->Beeps(), 1);
  EXPECT_EQ(mUi->MessageBoxes(), (std::vector<std::string>{"The disk has changed since the list was made. Refresh "
                                                           "the list to read the disk again."}));

  w->tb()->ToolRefresh->MacButton->click();
  ASSERT_EQ(list.ListCount(), 1);
  EXPECT_EQ(rowsUnder(list, 0), (std::vector<QString>{name + " / 8 MB (16384 * 512) / MBR"}));
  EXPECT_FALSE(list.Expanded(0));
  list.SetExpanded(0, true);
  EXPECT_EQ(rowsUnder(list, 0), (std::vector<QString>{name + " / 8 MB (16384 * 512) / MBR",
                                                      "Partition 1 / 2 MB (4096 * 512) / unknown"}));

  // Now a bare container of 4096-byte blocks: attached as a dropped one is.
  fs::copy_file(Fixtures() / "bare-container.raw", mDir / "bare.raw");
  fs::rename(mDir / "bare.raw", image);
  w->tb()->ToolRefresh->MacButton->click();
  EXPECT_EQ(rowsUnder(list, 0), (std::vector<QString>{name + " / 4 MB (1014 * 4096) / APFS"}));
  list.SetListIndex(0);
  pressKey(w, Qt::Key_Return);
  EXPECT_EQ(mOpened, (std::vector<Opened>{{image.string(), 0}}));
  EXPECT_EQ(mUi->Beeps(), 1);
}

// Another image renamed onto an attached image's path after the list found
// the container still there, before the browser opens it (the service's
// hook stands in that gap): the browser, given the list's own descriptor,
// reads the image that was listed, as its window would.
TEST_F(DisksWindow, TheBrowserReadsTheImageTheListRead) {
  const fs::path image = mDir / "listed.img", other = mDir / "other.img";
  fs::copy_file(Fixtures() / "gpt-features.img", image);
  fs::copy_file(Fixtures() / "gpt-case-sensitive.img", other);
  DisksWin* w = show();
  dropFiles(w, {image});
  ASSERT_TRUE(alerts().empty());
  std::string shown;
  mOpening = [&](const std::string& path, int64_t offset, int sourceFd) {
    fs::rename(other, image);
    std::string err;
    const Corvane::APFSDiskRef disk =
        sourceFd >= 0 ? Corvane::APFSDisk::OpenDescriptor(sourceFd, path, static_cast<uint64_t>(offset), err)
                      : Corvane::APFSDisk::Open(path, static_cast<uint64_t>(offset), err);
    shown = disk ? disk->Volumes.at(0)->name : "nothing: " + err;
  };
  w->driveList()->SetListIndex(1);
  pressKey(w, Qt::Key_Return);
  mOpening = nullptr;
  EXPECT_EQ(mOpened, (std::vector<Opened>{{image.string(), 20480}}));
  EXPECT_EQ(shown, "ACCEPT");  // the other image's volume is test-disk-image-apfs-c
  EXPECT_TRUE(mUi->MessageBoxes().empty());
}

// A real loop device given another image of the same size (the kernel counts
// a new medium, as for a card reader's new card): Refresh shows the new map.
TEST_F(DisksWindow, RefreshReadsALoopDeviceGivenAnotherImage) {
  const fs::path gpt = mDir / "gpt.img", mbr = mDir / "mbr.img";
  fs::copy_file(Fixtures() / "gpt-features.img", gpt);
  CreateFile(mbr, static_cast<int64_t>(fs::file_size(gpt)));
  WriteBytes(mbr, 0, MBRBlock({{0, 0x83, 2048, 4096}}));
  testloop::LoopDevice loop(gpt);
  if (!loop.Attached()) GTEST_SKIP() << loop.WhyNot();
  // Listed alone: a /sys/block entry of its name, its node linked to the real one.
  fs::create_directories(mSys / loop.Name() / "loop");
  std::ofstream(mSys / loop.Name() / "loop" / "backing_file") << gpt.string() << "\n";
  fs::create_symlink(loop.Path(), mDev / loop.Name());
  const QString name = Q((mDev / loop.Name()).string());

  DisksWin* w = show();
  HierListbox& list = *w->driveList();
  EXPECT_EQ(rowsUnder(list, 0), (std::vector<QString>{name + " / 17 MB (32768 * 512) / GPT",
                                                      "Partition 1 / 17 MB (32688 * 512) / APFS"}));
  ASSERT_EQ(loop.ChangeImage(mbr), "");

  list.SetListIndex(1);
  pressKey(w, Qt::Key_Return);
  EXPECT_TRUE(mOpened.empty());
  EXPECT_EQ(mUi->Beeps(), 1);
  EXPECT_EQ(mUi->MessageBoxes().size(), 1u);

  w->tb()->ToolRefresh->MacButton->click();
  list.SetExpanded(0, true);
  EXPECT_EQ(rowsUnder(list, 0), (std::vector<QString>{name + " / 17 MB (32768 * 512) / MBR",
                                                      "Partition 1 / 2 MB (4096 * 512) / unknown"}));
}

// At the window's design size, with more rows than fit, the scroll bar takes
// its share of the width: sizes, offsets and types, bold ones too, still fit
// their columns.
TEST_F(DisksWindow, CellsFitTheirColumnsAtTheDesignSizeWithTheScrollBar) {
  for (const char* name : {"sda", "sdb", "sdc", "sdd"}) {
    addDisk(name, 0);
    fs::copy_file(Fixtures() / "gpt-features.img", mDev / name, fs::copy_options::overwrite_existing);
  }
  DisksWin* w = show();
  dropFiles(w, {Fixtures() / "gpt-case-sensitive.img", Fixtures() / "bare-container.raw"});
  w->resize(DisksWin::kDesignWidth, DisksWin::kDesignHeight);
  HierListbox& list = *w->driveList();
  ASSERT_EQ(list.ListCount(), 11);
  list.SetListIndex(1);
  QApplication::processEvents();
  ASSERT_TRUE(list.verticalScrollBar()->isVisible());
  for (int r = 0; r < list.ListCount(); ++r) {
    QFont font = list.font();
    font.setBold(list.CellTag(r, 1).BooleanValue());
    const QFontMetrics metrics(font);
    for (int c : {1, 2, 3}) {
      SCOPED_TRACE(list.Cell(r, c).toStdString());
      EXPECT_LE(metrics.horizontalAdvance(list.Cell(r, c)) + 3, list.header()->sectionSize(c));
    }
  }
  QDir dir(ORDANIX_TEST_BUILD_DIR "/screens");
  dir.mkpath(".");
  ASSERT_TRUE(w->grab().save(dir.filePath("disks-design-size.png")));
}

}  // namespace
