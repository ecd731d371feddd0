// The file browser window reads the image it opened, and its catalogue
// refuses to write over it, after the image was renamed away and another
// put at its path; Create Report refuses such a name before it asks whether
// to replace it. Real images, the real window; pictures go to screens/.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>

#include <filesystem>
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
#include "testkit/Fixtures.h"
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
