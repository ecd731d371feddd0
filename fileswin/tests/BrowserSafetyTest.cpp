// The file browser window keeps what the user points at: the open image is
// never written over by the catalogue, nor a file system stored in it by a
// copy, a refused drop is told as refused, the copy says where it wrote, and what a narrow cell or a moved overlay
// would hide is shown. Real images, real files and the real window; pictures
// go to screens/ of the build folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QMimeData>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "apfs/DumpedDB.h"
#include "apfs/tests/CopyTestSupport.h"
#include "controls/BrowserToolbars.h"
#include "controls/FileIcon.h"
#include "controls/FilesListbox.h"
#include "fileswin/FilesWin.h"
#include "fileswin/tests/FilesWinAccess.h"
#include "fileswin/tests/BrowserTestKit.h"
#include "framework/EventLoop.h"
#include "framework/RecordingUi.h"
#include "framework/WidgetsUi.h"
#include "platform/disks/tests/LoopDevice.h"
#include "testkit/FileState.h"
#include "testkit/Fixtures.h"
#include "testkit/WidgetsApp.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = testkit::ApfsFixturesDir();
constexpr int64_t kFeaturesOffset = 20480;  // the container in gpt-features.img

// What stands at a path, links not followed: its kind, where it lives, its
// size and times, a link's target, a device's number and, when asked, a
// regular file's data hash. Any write moves the change time, so the form
// without the hash shows a change between two steps at no cost.
std::string Fingerprint(const fs::path& p, bool withData = true) {
  const testkit::FileState s = testkit::StateOf(p, withData);
  if (!s.exists) return "absent";
  std::ostringstream out;
  testkit::PrintTo(s, &out);
  if (S_ISLNK(s.mode)) out << " link to " << fs::read_symlink(p).string();
  if (S_ISCHR(s.mode) || S_ISBLK(s.mode)) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    out << " rdev " << st.st_rdev;
  }
  return out.str();
}

// The first call of the catalogue's progress holds its thread until the
// test lets it go; the test waits on a condition variable, never by time.
class HeldCatalogue {
 public:
  HeldCatalogue() {
    DumpedDB::ProgressHook = [this] {
      std::unique_lock<std::mutex> lock(mLock);
      if (mEntered) return;
      mEntered = true;
      mChanged.notify_all();
      mChanged.wait(lock, [this] { return mReleased; });
    };
  }
  ~HeldCatalogue() {
    Release();
    DumpedDB::ProgressHook = nullptr;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mLock);
    return mChanged.wait_for(lock, std::chrono::minutes(2), [this] { return mEntered; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mLock);
    mReleased = true;
    mChanged.notify_all();
  }

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
  bool mEntered = false;
  bool mReleased = false;
};

// Two volumes; the second is encrypted and its superblock names a file-system
// tree that is not there, so its root cannot be opened.
fs::path BuildUnreadableVolumeImage(const fs::path& where) {
  const fs::path image = where / "locked.img";
  ApfsBuilder::Container c;
  ApfsBuilder::Volume& open = c.AddVolume("Readable");
  open.AddFile(ApfsBuilder::RootFolder, "hello.txt", "hello\n");
  ApfsBuilder::VolumeOptions options;
  options.Name = "Locked";
  options.Encrypted = true;
  ApfsBuilder::Volume& locked = c.AddVolume(options);
  locked.AddFile(ApfsBuilder::RootFolder, "secret.txt", "secret\n");
  const auto written = c.Write(image.string(), {});
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<uint8_t> sb(4096);
  const auto at = std::streamoff(written.Volumes.at(1).SuperblockBlock * 4096);
  f.seekg(at);
  f.read(reinterpret_cast<char*>(sb.data()), 4096);
  uint64_t rootTree = 0;
  std::memcpy(&rootTree, sb.data() + 136, 8);  // the tree's object id
  rootTree += 0x100000;
  std::memcpy(sb.data() + 136, &rootTree, 8);
  const uint64_t sum = copytest::ObjectChecksum(sb.data(), sb.size());
  std::memcpy(sb.data(), &sum, 8);
  f.seekp(at);
  f.write(reinterpret_cast<const char*>(sb.data()), 4096);
  return image;
}

class BrowserSafetyTest : public ::testing::Test {
 protected:
  // The real save dialog, kept before the tests put their own in place.
  static decltype(FilesWin::AskSavePath)& RealDialog() {
    static decltype(FilesWin::AskSavePath) real = FilesWin::AskSavePath;
    return real;
  }

  void SetUp() override {
    dir = StartBrowserTest("browser_safety_work", ui);
    (void)RealDialog();
    FilesWin::AskSavePath = AnsweredSaveDialog(requests, answers);
  }
  void TearDown() override {
    CloseWindows(windows);
    QApplication::processEvents();
    FilesWin::AskSavePath = RealDialog();
    Ui::SetCurrent(nullptr);
  }

  FilesWin* Open(const fs::path& path, int64_t offset) { return OpenBrowser(windows, path, offset); }

  // The fixture's image, copied so that the window reads a file of ours.
  fs::path Victim() {
    const fs::path image = dir / "victim.img";
    fs::copy_file(kFixtures / "gpt-features.img", image);
    fs::permissions(image, fs::perms::owner_write, fs::perm_options::add);
    return image;
  }

  std::shared_ptr<RecordingUi> ui;
  fs::path dir;
  std::vector<FilesWin::SaveRequest> requests;
  std::vector<fs::path> answers;
  std::vector<QPointer<FilesWin>> windows;
};

}  // namespace

// Create Report onto the open image, or onto a name whose report or journal
// is the open image, or onto something that is no regular file: refused with
// a message before anything is deleted or written.
TEST_F(BrowserSafetyTest, CatalogueNeverReplacesTheOpenImageOrASpecialFile) {
  const fs::path image = Victim();
  // Other names of the same file: the report of x.sqlite, the journals of
  // j.sqlite and w.sqlite, and a symbolic link.
  fs::create_hard_link(image, dir / "x.csv");
  fs::create_hard_link(image, dir / "j.sqlite-journal");
  fs::create_hard_link(image, dir / "w.sqlite-wal");
  fs::create_symlink(image, dir / "link.sqlite");
  ASSERT_EQ(::mkfifo((dir / "fifo.sqlite").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo-report.csv").c_str(), 0644), 0);
  fs::create_directory(dir / "folder.sqlite");
  // Device nodes of our own, never opened: where the test may not make
  // them, those cases are left out.
  const bool devices = ::mknod((dir / "char.sqlite").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
                       ::mknod((dir / "block.sqlite").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;

  FilesWin* win = Open(image, kFeaturesOffset);
  ASSERT_TRUE(win->Disk());
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path());
  std::map<fs::path, std::string> before, beforeQuick;
  for (const auto& p : names) {
    before[p] = Fingerprint(p);
    beforeQuick[p] = Fingerprint(p, false);
  }
  const std::string imageHash = Sha256(image);

  const std::string overImage = "Can't write the catalogue over the disk image that is open in this window.";
  const std::string longStem(252, 'l');
  const std::string longDb = longStem + ".db";
  struct Case {
    const char* db;
    std::string message;
  } cases[] = {
      {"victim.img", overImage},
      // Its report's name would be longer than the folder takes.
      {longDb.c_str(), "Can't write the catalogue there: the folder " + dir.string() + " can't hold a file named \"" +
                           longStem + ".csv\" (File name too long), the name its report would get. Choose a shorter "
                           "name for the database."},
      {"link.sqlite", overImage},
      {"x.sqlite", "Can't write the report over the disk image that is open in this window: the report of this "
                   "database would be " + (dir / "x.csv").string() + ". Choose another name for the database."},
      {"j.sqlite", "Can't write the catalogue there: its journal " + (dir / "j.sqlite-journal").string() +
                       " is the disk image that is open in this window. Choose another name for the database."},
      {"w.sqlite", "Can't write the catalogue there: its journal " + (dir / "w.sqlite-wal").string() +
                       " is the disk image that is open in this window. Choose another name for the database."},
      {"fifo.sqlite", "Can't write the catalogue to " + (dir / "fifo.sqlite").string() +
                          ": it is a FIFO, not a regular file."},
      {"fifo-report.sqlite", "Can't write the report to " + (dir / "fifo-report.csv").string() +
                                 ": it is a FIFO, not a regular file. Choose another name for the database."},
      {"folder.sqlite", "Can't write the catalogue to " + (dir / "folder.sqlite").string() +
                            ": it is a folder, not a regular file."},
      {"char.sqlite", "Can't write the catalogue to " + (dir / "char.sqlite").string() +
                          ": it is a character device, not a regular file."},
      {"block.sqlite", "Can't write the catalogue to " + (dir / "block.sqlite").string() +
                           ": it is a block device, not a regular file."},
  };
  for (const auto& c : cases) {
    if (!devices && (std::string(c.db) == "char.sqlite" || std::string(c.db) == "block.sqlite")) continue;
    SCOPED_TRACE(c.db);
    ui->Clear();
    answers = {dir / c.db};
    Press(win, Controls(win).tb->ToolWriteReport);
    EXPECT_FALSE(win->IsBusy());  // refused before a job started
    ASSERT_TRUE(WaitIdle(win));
    EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{"An error occured\n\n" + c.message});
    EXPECT_EQ(ui->Beeps(), 1);
    for (const auto& p : names) EXPECT_EQ(Fingerprint(p, false), beforeQuick[p]) << p;
    std::vector<fs::path> now;
    for (const auto& e : fs::directory_iterator(dir)) now.push_back(e.path());
    EXPECT_EQ(now.size(), names.size()) << "a file was made";
  }
  for (const auto& p : names) EXPECT_EQ(Fingerprint(p), before[p]) << p;
  EXPECT_EQ(Sha256(image), imageHash);
  if (!devices) GTEST_LOG_(INFO) << "device nodes cannot be made here: those cases were left out";

  // The same refusal where the job deletes, for a caller that did not ask
  // the window first.
  DumpedDB writer;
  EXPECT_FALSE(writer.WriteCatalogue(win->Disk(), image, nullptr));
  EXPECT_EQ(writer.ErrorMsg, overImage);
  EXPECT_EQ(Sha256(image), imageHash);

  // A name of its own is written as ever.
  ui->Clear();
  answers = {dir / "catalogue.sqlite"};
  Press(win, Controls(win).tb->ToolWriteReport);
  ASSERT_TRUE(WaitIdle(win));
  EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(dir / "catalogue.sqlite").substr(0, 15), "SQLite format 3");
  EXPECT_TRUE(fs::is_regular_file(dir / "catalogue.csv"));
  EXPECT_EQ(Sha256(image), imageHash);
}

// A volume whose root cannot be opened says why in full: in a tooltip over
// its narrow "Items" cell, and under the tree when it is selected.
TEST_F(BrowserSafetyTest, AnUnreadableVolumeShowsItsReasonWhole) {
  FilesWin* win = Open(BuildUnreadableVolumeImage(dir), 0);
  ASSERT_TRUE(win->Disk()) << win->windowTitle().toStdString();
  const int locked = RowNamed(*Controls(win).dirs, "Locked");
  ASSERT_GE(locked, 0);
  const QString reason = Controls(win).dirs->Cell(locked, 1);
  EXPECT_TRUE(reason.contains("encrypted")) << reason.toStdString();
  const QRect cell = Controls(win).dirs->visualRect(Controls(win).dirs->model()->index(locked, 1));
  ASSERT_TRUE(cell.isValid());
  EXPECT_GT(QFontMetrics(Controls(win).dirs->font()).horizontalAdvance(reason), cell.width()) << "the cell shows it whole";

  QHelpEvent help(QEvent::ToolTip, cell.center(), Controls(win).dirs->viewport()->mapToGlobal(cell.center()));
  QApplication::sendEvent(Controls(win).dirs->viewport(), &help);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), reason);
  QToolTip::hideText();
  ASSERT_TRUE(EventLoop::ProcessEventsUntil([] { return !QToolTip::isVisible(); }, 10000));

  // The readable volume's row has no such tooltip.
  const QRect other = Controls(win).dirs->visualRect(Controls(win).dirs->model()->index(RowNamed(*Controls(win).dirs, "Readable"), 1));
  QHelpEvent none(QEvent::ToolTip, other.center(), Controls(win).dirs->viewport()->mapToGlobal(other.center()));
  QApplication::sendEvent(Controls(win).dirs->viewport(), &none);
  EXPECT_FALSE(QToolTip::isVisible());

  Controls(win).dirs->SetListIndex(locked);
  EXPECT_EQ(Controls(win).leftMsgLbl->text(), reason);
  // The label is narrower than the text too: its tooltip holds it whole.
  const QPoint inLabel = Controls(win).leftMsgLbl->rect().center();
  QHelpEvent label(QEvent::ToolTip, inLabel, Controls(win).leftMsgLbl->mapToGlobal(inLabel));
  QApplication::sendEvent(Controls(win).leftMsgLbl, &label);
  EXPECT_EQ(QToolTip::text(), reason);
  QToolTip::hideText();
  SavePicture(win, "fileswin-unreadable-volume.png");

  // Another volume selected: its own listing's (empty) message.
  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "Readable"));
  EXPECT_EQ(Controls(win).leftMsgLbl->text(), "");
}

// While a job runs: the overlay's wheel and Cancel follow every resize, so
// the text stays above them; a file dropped on the window is refused to the
// drag's source too.
TEST_F(BrowserSafetyTest, OverlayFollowsResizesAndDropsAreRefusedDuringAJob) {
  FilesWin* win = Open(kFixtures / "gpt-features.img", kFeaturesOffset);
  HeldCatalogue held;
  answers = {dir / "held.sqlite"};
  Press(win, Controls(win).tb->ToolWriteReport);
  ASSERT_TRUE(win->IsBusy());
  ASSERT_TRUE(held.WaitHeld());

  // Where the overlay's text is painted: centred, 40 pixels above the middle.
  auto textRect = [win] {
    QFont font = Controls(win).cancelBut->font();
    font.setPointSize(20);
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(win->OverlayText());
    const QSize area = Controls(win).busyOverlay->size();
    return QRect((area.width() - width) / 2, (area.height() - metrics.height()) / 2 - 40, width, metrics.height());
  };
  const QSize start = win->size();
  const QSize sizes[] = {start + QSize(400, 300), start - QSize(200, 150), start + QSize(900, 600)};
  for (const QSize& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    win->resize(size);
    ASSERT_TRUE(EventLoop::ProcessEventsUntil([&] { return win->size() == size; }, 10000));
    const QSize area = win->centralWidget()->size();
    EXPECT_EQ(Controls(win).busyOverlay->size(), area);
    EXPECT_EQ(Controls(win).busyWheel->x(), (area.width() - Controls(win).busyWheel->width()) / 2);
    EXPECT_EQ(Controls(win).busyWheel->y(), (area.height() - Controls(win).busyWheel->height()) / 2);
    EXPECT_EQ(Controls(win).cancelBut->x(), (area.width() - Controls(win).cancelBut->width()) / 2);
    EXPECT_EQ(Controls(win).cancelBut->y(), Controls(win).busyWheel->y() + Controls(win).busyWheel->height() + 30);
    EXPECT_LE(textRect().bottom(), Controls(win).busyWheel->y()) << "the text lies over the wheel";
    EXPECT_FALSE(textRect().intersects(Controls(win).cancelBut->geometry())) << "the text lies over Cancel";
  }
  EXPECT_TRUE(win->IsBusy());
  SavePicture(win, "fileswin-busy-resized.png");

  // A drop now is refused, with a beep, and the drag's source hears so.
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString((kFixtures / "bare-container.raw").string()))});
  QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(win, &enter);
  QDropEvent drop(QPointF(400, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  drop.accept();  // as Qt hands it over: the window must say no itself
  const QString title = win->windowTitle();
  QApplication::sendEvent(win, &drop);
  EXPECT_FALSE(drop.isAccepted());
  EXPECT_EQ(ui->Beeps(), 1);
  EXPECT_EQ(win->windowTitle(), title);

  held.Release();
  ASSERT_TRUE(WaitIdle(win));
  EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_regular_file(dir / "held.csv"));
}

// A job that fails says why once, in its message box: the label under the
// tree neither keeps an older message beside the box nor repeats what the
// library left of the failure.
TEST_F(BrowserSafetyTest, AFailedJobSaysWhyOnce) {
  // A volume whose folder "docs" spans several tree nodes, one of them
  // damaged: expanding the folder above shows the damage under the tree,
  // and the catalogue fails on it.
  const fs::path damaged = dir / "damaged.img";
  {
    ApfsBuilder::Container c;
    ApfsBuilder::Volume& v = c.AddVolume("Damaged");
    const uint64_t docs = v.AddFolder(ApfsBuilder::RootFolder, "docs");
    for (int i = 0; i < 300; ++i) v.AddFile(docs, "file " + std::to_string(i), "x");
    c.Write(damaged.string(), {});
    int fd = ::open(damaged.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096);
    int leaves = 0;
    for (off_t at = 0; (at = ::lseek(fd, at, SEEK_DATA)) >= 0 && ::pread(fd, block.data(), 4096, at) == 4096;
         at += 4096) {
      uint32_t type = 0, subtype = 0;
      std::memcpy(&type, block.data() + 24, 4);
      std::memcpy(&subtype, block.data() + 28, 4);
      if ((type & 0xffff) == 3 && subtype == 0x0e && ++leaves == 3) {  // a leaf of the file-system tree
        block[200] ^= 0x5a;
        ASSERT_EQ(::pwrite(fd, block.data(), 4096, at), 4096);
        break;
      }
    }
    ::close(fd);
    ASSERT_EQ(leaves, 3);
  }
  // A file whose data runs past the end of the container: the library's
  // read error starts the copy's message.
  const fs::path cut = dir / "cut.img";
  {
    ApfsBuilder::Container c;
    ApfsBuilder::Volume& v = c.AddVolume("Cut");
    const uint64_t big = v.AddFile(ApfsBuilder::RootFolder, "big.bin", std::string(3 << 20, 'b'));
    const auto written = c.Write(cut.string(), {});
    std::string err;
    auto disk = Corvane::APFSDisk::Open(cut.string(), 0, err);
    ASSERT_TRUE(disk) << err;
    auto node = Corvane::APFSiNode::Read(disk->Volumes.at(0), big);
    uint64_t logicalOffset = 0, length = 0, physBlock = 0, cryptoID = 0;
    ASSERT_TRUE(disk->Volumes.at(0)->ReadExtents(node->DataID)->GetExtent(0, logicalOffset, length, physBlock,
                                                                         cryptoID));
    auto bytes = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
    ASSERT_EQ(copytest::PatchImage(cut, bytes(length) + bytes(physBlock),
                                   bytes(length) + bytes(written.BlockCount - 300)),
              1);
  }

  // What the label holds while the box is up, and after.
  struct WatchingUi : RecordingUi {
    std::function<void()> onBox;
    void MessageBox(const std::string& text) override {
      RecordingUi::MessageBox(text);
      if (onBox) onBox();
    }
  };
  auto watching = std::make_shared<WatchingUi>();
  Ui::SetCurrent(watching);
  QString labelAtBox = "(no box)";

  FilesWin* win = Open(damaged, 0);
  watching->onBox = [&] { labelAtBox = Controls(win).leftMsgLbl->text(); };
  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "root"));
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  ASSERT_TRUE(WaitForCounts(win));  // the damage is found by the look-ahead
  const QString damage = Controls(win).leftMsgLbl->text();
  EXPECT_TRUE(damage.contains("checksum mismatch")) << damage.toStdString();
  answers = {dir / "failed.sqlite"};
  Press(win, Controls(win).tb->ToolWriteReport);
  ASSERT_TRUE(WaitIdle(win));
  ASSERT_EQ(watching->MessageBoxes().size(), 1u);
  EXPECT_NE(watching->MessageBoxes()[0].find("checksum mismatch"), std::string::npos) << watching->MessageBoxes()[0];
  EXPECT_EQ(labelAtBox.toStdString(), "");
  EXPECT_EQ(Controls(win).leftMsgLbl->text().toStdString(), "");
  EXPECT_FALSE(fs::exists(dir / "failed.sqlite"));

  watching->Clear();
  labelAtBox = "(no box)";
  FilesWin* copier = Open(cut, 0);
  watching->onBox = [&] { labelAtBox = Controls(copier).leftMsgLbl->text(); };
  ASSERT_TRUE(ListRoot(copier));
  Focus(Controls(copier).flat);
  Controls(copier).flat->SetListIndex(RowNamed(*Controls(copier).flat, "big.bin"));
  answers = {dir / "big.bin"};
  Press(copier, Controls(copier).tb->ToolSave);
  ASSERT_TRUE(WaitIdle(copier));
  ASSERT_EQ(watching->MessageBoxes().size(), 1u);
  EXPECT_NE(watching->MessageBoxes()[0].find("(blk "), std::string::npos) << watching->MessageBoxes()[0];
  EXPECT_EQ(labelAtBox.toStdString(), "");
  EXPECT_EQ(Controls(copier).leftMsgLbl->text().toStdString(), "");
  EXPECT_FALSE(fs::exists(dir / "big.bin"));
}

// The copy never replaces a file: its dialog does not offer to, and when the
// chosen name was taken the user is told the name the copy got.
TEST_F(BrowserSafetyTest, CopyNeverReplacesAndTellsTheNameItGot) {
  FilesWin* win = Open(kFixtures / "gpt-features.img", kFeaturesOffset);
  ASSERT_TRUE(ListRoot(win));
  Focus(Controls(win).flat);
  Controls(win).flat->SetListIndex(RowNamed(*Controls(win).flat, "hello.txt"));
  ASSERT_TRUE(win->Selection());
  std::ofstream(dir / "hello.txt") << "mine";

  answers = {dir / "hello.txt"};
  Press(win, Controls(win).tb->ToolSave);
  ASSERT_TRUE(WaitIdle(win));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].confirmOverwrite);
  EXPECT_EQ(ReadFile(dir / "hello.txt"), "mine");
  EXPECT_EQ(fs::file_size(dir / "hello.txt_$2"), 16u);
  EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{"\"hello.txt\" exists already, so the copy was saved "
                                                         "beside it as \"hello.txt_$2\"."});

  // A free name is used as chosen, without a word.
  ui->Clear();
  answers = {dir / "greeting.txt"};
  Press(win, Controls(win).tb->ToolSave);
  ASSERT_TRUE(WaitIdle(win));
  EXPECT_EQ(fs::file_size(dir / "greeting.txt"), 16u);
  EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{});

  // The catalogue's dialog does not ask either: the window asks before it
  // replaces a file, once it knows the name is not refused.
  Controls(win).dirs->SetListIndex(0);
  answers = {dir / "c.sqlite"};
  Press(win, Controls(win).tb->ToolWriteReport);
  ASSERT_TRUE(WaitIdle(win));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[2].confirmOverwrite);
}

// Copy Files into a file system stored in the open container's own bytes,
// mounted through a loop device: refused with a message before anything is
// made there, the folder the copy of a folder would start with included; the
// window is idle again and copies elsewhere.
TEST_F(BrowserSafetyTest, CopyIntoAFileSystemStoredInTheOpenImageIsRefused) {
  const fs::path image = Victim(), mnt = dir / "mnt";
  FilesWin* win = Open(image, kFeaturesOffset);
  ASSERT_TRUE(ListRoot(win));
  // 8 MiB from 8 MiB on, inside the container, are put back afterwards.
  constexpr off_t kAt = 8 << 20, kBytes = 8 << 20;
  std::string saved(kBytes, '\0');
  {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pread(fd, saved.data(), saved.size(), kAt), static_cast<ssize_t>(saved.size()));
    ::close(fd);
  }
  {
    testloop::LoopDevice storage(image, {"-o", std::to_string(kAt), "--sizelimit", std::to_string(kBytes)}, true);
    if (!storage.Attached()) GTEST_SKIP() << storage.WhyNot();
    testloop::MountedFileSystem fileSystem(storage.Path(), mnt);
    if (!fileSystem.Mounted()) GTEST_SKIP() << fileSystem.WhyNot();
    auto namesIn = [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(mnt)) names.push_back(e.path().filename().string());
      return names;
    };
    const std::vector<std::string> empty = namesIn();
    for (const char* entry : {"hello.txt", "dir1"}) {
      SCOPED_TRACE(entry);
      ui->Clear();
      Focus(Controls(win).flat);
      Controls(win).flat->SetListIndex(RowNamed(*Controls(win).flat, entry));
      ASSERT_TRUE(win->Selection());
      answers = {mnt / entry};
      Press(win, Controls(win).tb->ToolSave);
      EXPECT_FALSE(win->IsBusy());  // refused before a job started
      ASSERT_TRUE(WaitIdle(win));
      EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{"An error occured\n\nCan't copy there: the folder " +
                                                             mnt.string() + " is on a file system stored in the disk "
                                                             "image that is open in this window. Choose a folder on "
                                                             "another disk."});
      EXPECT_EQ(ui->Beeps(), 1);
      EXPECT_EQ(namesIn(), empty);
      EXPECT_TRUE(Controls(win).tb->ToolSave->isEnabled());
    }
    SavePicture(win, "browser-copy-refused-stored-folder.png");
  }
  {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, saved.data(), saved.size(), kAt), static_cast<ssize_t>(saved.size()));
    ::close(fd);
  }

  // Into a folder of its own the same copy is made as ever.
  ui->Clear();
  answers = {dir / "dir1"};
  Press(win, Controls(win).tb->ToolSave);
  ASSERT_TRUE(WaitIdle(win));
  EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{});
  EXPECT_FALSE(fs::is_empty(dir / "dir1"));
}

// The real save dialog asks before replacing only when the request says so.
TEST_F(BrowserSafetyTest, TheDialogAsksBeforeReplacingOnlyWhenTold) {
  for (bool confirm : {false, true}) {
    SCOPED_TRACE(confirm);
    bool seen = false;
    bool asks = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog || !dialog->isVisible()) continue;
        seen = true;
        asks = !dialog->testOption(QFileDialog::DontConfirmOverwrite);
        dialog->reject();
      }
    });
    poll.start(0);
    FilesWin::SaveRequest request;
    request.proposedName = "hello.txt";
    request.confirmOverwrite = confirm;
    EXPECT_FALSE(RealDialog()(nullptr, request));
    poll.stop();
    EXPECT_TRUE(seen);
    EXPECT_EQ(asks, confirm);
  }
}
