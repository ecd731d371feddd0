// The file browser window reads the image it opened, and its catalogue
// refuses to write over it, after the image was renamed away and another
// put at its path; Create Report refuses such a name, or a file it could not
// replace, before it asks whether to replace what is there, and asks about
// every file it would replace. Real images, the real window; pictures go to
// screens/.

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "apfs/DumpedDB.h"
#include "controls/BrowserToolbars.h"
#include "controls/FileIcon.h"
#include "fileswin/FilesWin.h"
#include "fileswin/tests/BrowserTestKit.h"
#include "framework/EventLoop.h"
#include "framework/RecordingUi.h"
#include "framework/WidgetsUi.h"
#include "testkit/FileFlags.h"
#include "testkit/FlagFolder.h"
#include "testkit/Fixtures.h"
#include "testkit/OrdinaryUser.h"
#include "testkit/WidgetsApp.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = testkit::ApfsFixturesDir();
constexpr int64_t kGptOffset = 20480;  // the container in both GPT fixtures

class BrowserSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFixtures / "gpt-features.img")) GTEST_SKIP() << "APFS fixtures not found";
    dir = StartBrowserTest("browser_source_work", ui);
    realSave = FilesWin::AskSavePath;
    FilesWin::AskSavePath = AnsweredSaveDialog(requests, answers);
  }
  void TearDown() override {
    CloseWindows(windows);
    QApplication::processEvents();
    if (realSave) FilesWin::AskSavePath = realSave;
    Ui::SetCurrent(nullptr);
  }

  FilesWin* Open(const fs::path& path, int64_t offset) { return OpenBrowser(windows, path, offset); }
  fs::path CopyOf(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
    return to;
  }
  // The names the window asked whether to replace.
  std::vector<std::string> Asked() const {
    std::vector<std::string> names;
    for (const auto& d : ui->Dialogs()) names.push_back(d.Message + " " + d.Explanation);
    return names;
  }
  // The folder rows of the tree below the volume: name, item count, and
  // whether they can open.
  using Tree = std::map<QString, std::pair<QString, bool>>;
  static Tree Folders(FilesWin* win) {
    Tree tree;
    for (int r = 1; r < Controls(win).dirs->ListCount(); ++r)
      tree[Controls(win).dirs->Cell(r, 0)] = {Controls(win).dirs->Cell(r, 1), Controls(win).dirs->RowIsFolder(r)};
    return tree;
  }
  static void ExpandRow(FilesWin* win, const QString& name) {
    const int row = RowNamed(*Controls(win).dirs, name);
    ASSERT_GE(row, 0) << name.toStdString();
    Controls(win).dirs->SetListIndex(row);
    QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
    ASSERT_TRUE(WaitForCounts(win));
  }

  std::shared_ptr<RecordingUi> ui;
  fs::path dir;
  std::vector<FilesWin::SaveRequest> requests;
  std::vector<fs::path> answers;
  decltype(FilesWin::AskSavePath) realSave;
  std::vector<QPointer<FilesWin>> windows;
};

}  // namespace

// Another image renamed onto the open one's path, as an image writer puts
// its new file in place: the tree's counts and folders read in the
// background, the folders opened and the flat list are all the open image's.
TEST_F(BrowserSourceTest, TheTreeShowsTheOpenImageAfterAnotherIsRenamedOntoItsPath) {
  const fs::path image = CopyOf(kFixtures / "gpt-features.img", dir / "disk.img");
  FilesWin* win = Open(image, kGptOffset);
  ASSERT_TRUE(win->Disk());
  fs::rename(image, dir / "moved.img");
  CopyOf(kFixtures / "gpt-case-sensitive.img", image);

  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  ASSERT_TRUE(WaitForCounts(win));
  ExpandRow(win, "root");
  ExpandRow(win, "dir1");
  ExpandRow(win, "nested");
  EXPECT_EQ(Folders(win), (Tree{{"private-dir", {"0", false}},
                                {"root", {"11", true}},
                                {"dir1", {"1", true}},
                                {"nested", {"1", false}},
                                {"ünïcødé", {"1", false}}}));
  EXPECT_EQ(Controls(win).leftMsgLbl->text(), "");
  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "root"));
  std::set<QString> names;
  for (int r = 0; r < Controls(win).flat->ListCount(); ++r) names.insert(Controls(win).flat->Cell(r, 0));
  EXPECT_TRUE(names.count("hello.txt") && names.count("random.bin")) << "the root of the open image";
  EXPECT_FALSE(names.count("file-a.txt")) << "the other image's root";
  SavePicture(win, "fileswin-renamed-onto-open-image.png");
}

// A folder of many entries is listed with several readers side by side: each
// of them reads the open image, not the one now at its path.
TEST_F(BrowserSourceTest, AFlatListOfManyEntriesReadsOnlyTheOpenImage) {
  // Two images alike but for their files' sizes: the same inode numbers, the
  // same block size and volume count.
  auto build = [&](const fs::path& path, size_t size) {
    ApfsBuilder::Container c;
    ApfsBuilder::Volume& v = c.AddVolume("Many");
    const uint64_t many = v.AddFolder(ApfsBuilder::RootFolder, "many");
    for (int i = 0; i < 2100; ++i) v.AddFile(many, "f" + std::to_string(i), std::string(size, 'x'));
    c.Write(path.string(), {});
  };
  const fs::path image = dir / "many.img";
  build(image, 10);
  build(dir / "other.img", 20);
  FilesWin* win = Open(image, 0);
  ASSERT_TRUE(win->Disk());
  fs::rename(image, dir / "moved.img");
  fs::rename(dir / "other.img", image);

  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  ASSERT_TRUE(WaitForCounts(win));
  ExpandRow(win, "root");
  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "many"));
  ASSERT_TRUE(EventLoop::ProcessEventsUntil([win] { return Controls(win).flat->ListCount() == 2100; }, 60000));
  std::map<QString, int> sizes;
  for (int r = 0; r < Controls(win).flat->ListCount(); ++r) ++sizes[Controls(win).flat->Cell(r, 2)];
  ASSERT_EQ(sizes.size(), 1u) << "sizes of both images";
  EXPECT_TRUE(sizes.begin()->first.startsWith("10 ")) << sizes.begin()->first.toStdString();
  EXPECT_EQ(Controls(win).leftMsgLbl->text(), "");
}

// Create Report onto the open image under its new name is refused at once,
// without the question whether to replace it; an ordinary file there is
// replaced only after the question, answered yes.
TEST_F(BrowserSourceTest, CreateReportRefusesTheOpenImageBeforeAskingToReplaceIt) {
  const fs::path image = CopyOf(kFixtures / "gpt-features.img", dir / "disk.img");
  FilesWin* win = Open(image, kGptOffset);
  ASSERT_TRUE(win->Disk());
  const fs::path moved = dir / "moved.img";
  fs::rename(image, moved);
  CopyOf(kFixtures / "gpt-case-sensitive.img", image);
  const std::string imageHash = Sha256(moved);

  answers = {moved};
  Press(win, Controls(win).tb->ToolWriteReport);
  ASSERT_TRUE(WaitIdle(win));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].confirmOverwrite) << "the dialog would ask first";
  EXPECT_EQ(Asked(), std::vector<std::string>{});
  EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{"An error occured\n\nCan't write the catalogue over the "
                                                         "disk image that is open in this window."});
  EXPECT_EQ(Sha256(moved), imageHash);

  // An ordinary file: asked about as the dialog asked, kept on No, replaced
  // on Yes.
  const fs::path mine = dir / "mine.sqlite";
  std::ofstream(mine) << "keep me";
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    ui->Clear();
    ui->QueueAnswer(yes ? Ui::Answer::Action : Ui::Answer::Cancel);
    answers = {mine};
    Press(win, Controls(win).tb->ToolWriteReport);
    ASSERT_TRUE(WaitIdle(win));
    EXPECT_EQ(Asked(), std::vector<std::string>{"mine.sqlite already exists. Do you want to replace it?"});
    const auto dialogs = ui->Dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].ActionCaption, "Yes");
    EXPECT_EQ(dialogs[0].CancelCaption, "No");
    EXPECT_TRUE(dialogs[0].CancelVisible && dialogs[0].CancelIsDefault) << "Return keeps the file";
    EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(mine).substr(0, 15), yes ? "SQLite format 3" : "keep me");
  }
  // A free name: no question.
  ui->Clear();
  answers = {dir / "new.sqlite"};
  Press(win, Controls(win).tb->ToolWriteReport);
  ASSERT_TRUE(WaitIdle(win));
  EXPECT_EQ(Asked(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_regular_file(dir / "new.csv"));
  EXPECT_EQ(Sha256(moved), imageHash);
}

// What Create Report does with a chosen name, in its order: refusal first.
TEST_F(BrowserSourceTest, AReportNameIsRefusedBeforeItIsAskedAbout) {
  const fs::path image = CopyOf(kFixtures / "gpt-features.img", dir / "disk.img");
  std::string err;
  auto disk = Corvane::APFSDisk::Open(image.string(), kGptOffset, err);
  ASSERT_TRUE(disk) << err;
  const fs::path moved = dir / "moved.img";
  fs::rename(image, moved);
  CopyOf(kFixtures / "gpt-case-sensitive.img", image);
  fs::create_symlink(moved, dir / "link.sqlite");
  fs::create_hard_link(moved, dir / "r.csv");
  fs::create_symlink(dir / "nothing", dir / "dangling.sqlite");
  std::ofstream(dir / "mine.sqlite") << "mine";
  ASSERT_EQ(::mkfifo((dir / "fifo.sqlite").c_str(), 0644), 0);

  using Step = FilesWin::ReportTarget::Step;
  const struct {
    const char* name;
    Step step;
  } cases[] = {
      {"moved.img", Step::Refuse},       {"link.sqlite", Step::Refuse},  {"r.sqlite", Step::Refuse},
      {"fifo.sqlite", Step::Refuse},     {"mine.sqlite", Step::AskReplace}, {"disk.img", Step::AskReplace},
      {"dangling.sqlite", Step::AskReplace}, {"free.sqlite", Step::Write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FilesWin::ReportTarget target = FilesWin::CheckReportTarget(dir / c.name, disk->Identity());
    EXPECT_EQ(target.step, c.step);
    EXPECT_EQ(target.why.empty(), c.step != Step::Refuse) << target.why;
  }
}

namespace {

// Answers the next real message box when it shows, by Return (its default
// button), after a picture of it; tells the texts it showed.
class AnswerWithReturn : public QObject {
 public:
  explicit AnswerWithReturn(const char* picture) : mPicture(picture) { qApp->installEventFilter(this); }
  ~AnswerWithReturn() override { qApp->removeEventFilter(this); }
  QString shown;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* box = qobject_cast<QMessageBox*>(watched);
    if (box && event->type() == QEvent::Show && shown.isEmpty()) {
      shown = box->text() + " " + box->informativeText();
      // Once the box runs its own loop.
      QMetaObject::invokeMethod(
          box,
          [box, picture = mPicture] {
            SavePicture(box, picture);
            QTest::keyClick(box, Qt::Key_Return);
          },
          Qt::QueuedConnection);
    }
    return false;
  }

 private:
  const char* mPicture;
};

}  // namespace

// Create Report asks before it replaces any file the job would replace,
// naming every one: the report beside the database too, when it alone is
// there. No keeps them all; what appears while the question is up is not
// replaced at all.
TEST_F(BrowserSourceTest, CreateReportAsksAboutEveryFileItWouldReplace) {
  FilesWin* win = Open(kFixtures / "gpt-features.img", kGptOffset);
  ASSERT_TRUE(win->Disk());
  const fs::path db = dir / "evidence.sqlite", csv = dir / "evidence.csv";
  auto listing = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
      // Small files whole; a catalogue or report by its size and first bytes.
      const std::string bytes = ReadFile(e.path());
      files[e.path().filename().string()] =
          bytes.size() <= 64 ? bytes : std::to_string(bytes.size()) + " bytes: " + bytes.substr(0, 24);
    }
    return files;
  };
  const struct {
    std::vector<const char*> existing;
    const char* question;
  } cases[] = {
      {{"evidence.csv"}, "evidence.csv already exists. Do you want to replace it?"},
      {{"evidence.sqlite", "evidence.csv"}, "evidence.sqlite and evidence.csv already exist. Do you want to replace them?"},
      {{"evidence.sqlite", "evidence.sqlite-journal", "evidence.csv"},
       "evidence.sqlite, evidence.sqlite-journal and evidence.csv already exist. Do you want to replace them?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    for (const char* name : c.existing) std::ofstream(dir / name) << "my own " << name;
    const auto before = listing();
    ui->Clear();
    ui->QueueAnswer(Ui::Answer::Cancel);
    answers = {db};
    Press(win, Controls(win).tb->ToolWriteReport);
    ASSERT_TRUE(WaitIdle(win));
    EXPECT_EQ(Asked(), std::vector<std::string>{c.question});
    ASSERT_EQ(ui->Dialogs().size(), 1u);
    EXPECT_TRUE(ui->Dialogs()[0].CancelIsDefault) << "Return keeps the files";
    EXPECT_EQ(listing(), before);
  }

  // Yes to the report alone: it is replaced by the new one.
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  std::ofstream(csv) << "my own evidence.csv";
  ui->Clear();
  answers = {db};
  Press(win, Controls(win).tb->ToolWriteReport);
  ASSERT_TRUE(WaitIdle(win));
  EXPECT_EQ(Asked(), std::vector<std::string>{"evidence.csv already exists. Do you want to replace it?"});
  EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{});
  EXPECT_NE(ReadFile(csv).find("\"hello.txt\""), std::string::npos);
  EXPECT_EQ(ReadFile(db).substr(0, 15), "SQLite format 3");

  // A report that appears while the question about the database is up: Yes
  // replaces only what was named, so the job refuses before it deletes.
  fs::remove(csv);
  std::ofstream(db, std::ios::trunc) << "my own evidence.sqlite";
  ui->Clear();
  ui->RaiseOnNextDialog([&] { std::ofstream(csv) << "appeared meanwhile"; });
  answers = {db};
  Press(win, Controls(win).tb->ToolWriteReport);
  ASSERT_TRUE(WaitIdle(win));
  EXPECT_EQ(Asked(), std::vector<std::string>{"evidence.sqlite already exists. Do you want to replace it?"});
  EXPECT_EQ(ui->MessageBoxes(),
            std::vector<std::string>{"An error occured\n\nCan't replace " + csv.string() +
                                     ": it was not among the files you agreed to replace. Nothing was changed."});
  EXPECT_EQ(ReadFile(db), "my own evidence.sqlite");
  EXPECT_EQ(ReadFile(csv), "appeared meanwhile");

  // The real question, answered by Return: No.
  fs::remove(db);
  std::ofstream(csv, std::ios::trunc) << "my own evidence.csv";
  Ui::SetCurrent(WidgetsUi::Make());
  {
    AnswerWithReturn answer("fileswin-report-replace-question.png");
    answers = {db};
    Press(win, Controls(win).tb->ToolWriteReport);
    ASSERT_TRUE(WaitIdle(win));
    EXPECT_EQ(answer.shown.toStdString(), "evidence.csv already exists. Do you want to replace it?");
  }
  Ui::SetCurrent(ui);
  EXPECT_EQ(ReadFile(csv), "my own evidence.csv");
  EXPECT_FALSE(fs::exists(db));
}

// What the job could not replace is refused before the question, in words,
// and the older catalogue stays: an immutable journal, an append-only
// report (root sets the flags), and for an ordinary user another user's
// report or journal in a sticky folder such as /tmp. A new catalogue in an
// append-only folder is refused the same way.
TEST_F(BrowserSourceTest, CreateReportRefusesWhatItCouldNotReplaceBeforeAsking) {
  if (!testkit::RunsAsRoot()) GTEST_SKIP() << "flags and another user's files in a sticky folder need root";
  FilesWin* win = Open(kFixtures / "gpt-features.img", kGptOffset);
  ASSERT_TRUE(win->Disk());
  std::string made = (fs::temp_directory_path() / "ordanix-report-XXXXXX").string();
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const fs::path top = made;
  struct Remove {
    fs::path top;
    ~Remove() { fs::remove_all(top); }
  } remove{top};
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);

  const struct {
    const char* blocking;
    int flags;
    const char* kind;
    const char* reason;
  } flagged[] = {
      {"x.sqlite-journal", FS_IMMUTABLE_FL, "database journal file", "it is immutable"},
      {"x.csv", FS_APPEND_FL, "report file", "it is append-only"},
  };
  for (const auto& c : flagged) {
    SCOPED_TRACE(c.blocking);
    const fs::path db = top / "x.sqlite", blocking = top / c.blocking;
    std::ofstream(db) << "an older catalogue";
    std::ofstream(blocking) << "older";
    {
      testkit::FlagsUndo undo;
      if (!undo.Set(blocking, c.flags)) GTEST_SKIP() << "no file flags on this file system";
      ui->Clear();
      answers = {db};
      Press(win, Controls(win).tb->ToolWriteReport);
      EXPECT_FALSE(win->IsBusy()) << "a job started";
      ASSERT_TRUE(WaitIdle(win));
      EXPECT_EQ(Asked(), std::vector<std::string>{});
      EXPECT_EQ(ui->MessageBoxes(), std::vector<std::string>{"An error occured\n\nCan't replace existing " +
                                                             std::string(c.kind) + ": " + blocking.string() + ": " +
                                                             c.reason + "."});
      EXPECT_EQ(ReadFile(db), "an older catalogue");
      EXPECT_EQ(ReadFile(blocking), "older");
    }
    fs::remove(db);
    fs::remove(blocking);
  }

  // An append-only drop folder: a new catalogue there could never give up
  // the name it is built under, so it is refused before the question, and
  // nothing is made there.
  {
    testkit::FlagFolder drop(top);
    if (!drop.Ready()) GTEST_SKIP() << drop.WhyNot();
    ASSERT_TRUE(testkit::SetFileFlags(drop.Path(), FS_APPEND_FL));
    ui->Clear();
    answers = {drop.Path() / "evidence.sqlite"};
    Press(win, Controls(win).tb->ToolWriteReport);
    EXPECT_FALSE(win->IsBusy()) << "a job started";
    ASSERT_TRUE(WaitIdle(win));
    EXPECT_EQ(Asked(), std::vector<std::string>{});
    EXPECT_EQ(ui->MessageBoxes(),
              std::vector<std::string>{"An error occured\n\nCan't write the catalogue there: the folder " +
                                       drop.Path().string() +
                                       " is append-only, so a file made in it can't be renamed or removed afterwards "
                                       "(the catalogue is written under a name of its own until it is whole). Choose "
                                       "another folder."});
    ASSERT_TRUE(testkit::SetFileFlags(drop.Path(), 0));
    EXPECT_TRUE(fs::is_empty(drop.Path())) << "something was made in the folder";
  }

  // /tmp's kind of folder: the user's own older catalogue beside root's
  // world-writable journal or report, which only root may remove.
  const fs::path sticky = top / "sticky";
  fs::create_directory(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const SourceIdentity source = win->Disk()->Identity();
  for (const char* blocking : {"y.sqlite-journal", "y.csv"}) {
    SCOPED_TRACE(blocking);
    const fs::path db = sticky / "y.sqlite", other = sticky / blocking;
    std::ofstream(db) << "an older catalogue";
    std::ofstream(other) << "root's";
    ASSERT_TRUE(testkit::GiveToOrdinaryUser(db.c_str()));
    ASSERT_EQ(::chmod(other.c_str(), 0666), 0);
    const std::string answer = testkit::AsOrdinaryUser([&] {
      const FilesWin::ReportTarget target = FilesWin::CheckReportTarget(db, source);
      return std::string(target.step == FilesWin::ReportTarget::Step::Refuse ? "refused: " : "not refused: ") +
             target.why;
    });
    const std::string kind = std::string(blocking) == "y.csv" ? "report file" : "database journal file";
    EXPECT_EQ(answer, "refused: Can't replace existing " + kind + ": " + other.string() +
                          ": it belongs to another user, in a folder where only a file's owner may remove it.");
    EXPECT_EQ(ReadFile(db), "an older catalogue");
    fs::remove(db);
    fs::remove(other);
  }
}
