// What the browser window says when it opens a container: the line under the
// tree tells what the library passed over to open it (a damaged checkpoint,
// a stale block 0) and stays empty on a whole image; a source that does not
// open is named in the title. Real images and the real window; pictures go
// to screens/ of the build folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

#include <filesystem>
#include <string>
#include <vector>

#include "fileswin/FilesWin.h"
#include "fileswin/tests/BrowserTestKit.h"
#include "fileswin/tests/FilesWinAccess.h"
#include "framework/RecordingUi.h"
#include "testkit/Fixtures.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = testkit::ApfsFixturesDir();

// The checkpoints of a built image.
struct Checkpoints {
  uint64_t offset = 0;
  bool staleBlockZero = false, damagedNewest = false, areaAfterData = false;
};

class BrowserOpeningTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = StartBrowserTest("browser_opening_work", ui); }
  void TearDown() override {
    CloseWindows(windows);
    QApplication::processEvents();
    Ui::SetCurrent(nullptr);
  }

  FilesWin* Open(const fs::path& path, int64_t offset) { return OpenBrowser(windows, path, offset); }

  // Two volumes, a few files; the checkpoints as the options say.
  fs::path Built(const char* name, const Checkpoints& checkpoints) {
    ApfsBuilder::WriteOptions options;
    options.Offset = checkpoints.offset;
    options.StaleBlockZero = checkpoints.staleBlockZero;
    options.DamagedNewestCheckpoint = checkpoints.damagedNewest;
    options.DescriptorAreaAfterData = checkpoints.areaAfterData;
    ApfsBuilder::Container container;
    ApfsBuilder::Volume& one = container.AddVolume("One");
    const uint64_t docs = one.AddFolder(ApfsBuilder::RootFolder, "docs");
    one.AddFile(docs, "a.txt", "a\n");
    one.AddFile(ApfsBuilder::RootFolder, "b.txt", "b\n");
    container.AddVolume("Two");
    const fs::path image = dir / name;
    container.Write(image.string(), options);
    return image;
  }

  fs::path dir;
  std::shared_ptr<RecordingUi> ui;
  std::vector<QPointer<FilesWin>> windows;
};

TEST_F(BrowserOpeningTest, TheLineUnderTheTreeSaysWhatOpeningPassedOverAndNothingOnAWholeImage) {
  struct Case {
    const char* what;
    fs::path image;
    int64_t offset;
    std::string line;  // under the tree once the window is open
  };
  const std::vector<Case> cases = {
      {"real bare container", kFixtures / "bare-container.raw", 0, ""},
      {"real GPT image", kFixtures / "gpt-features.img", 20480, ""},
      {"real case-sensitive GPT image", kFixtures / "gpt-case-sensitive.img", 20480, ""},
      {"built", Built("plain.img", {}), 0, ""},
      {"built at an offset", Built("offset.img", {.offset = 1 << 20}), 1 << 20, ""},
      {"built, checkpoint area after the data", Built("moved.img", {.areaAfterData = true}), 0, ""},
      {"damaged newest checkpoint", Built("damaged.img", {.damagedNewest = true}), 0,
       "checkpoint 4 at block 4 fails its checksum, passed over; "
       "the container is read as of transaction 3 (the checkpoint at block 2)"},
      {"stale block 0", Built("stale.img", {.staleBlockZero = true}), 0,
       "block 0 holds the older checkpoint 2; the container is read as of transaction 3 (the checkpoint at block 4)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FilesWin* win = Open(k.image, k.offset);
    ASSERT_TRUE(win->Disk()) << win->windowTitle().toStdString();
    EXPECT_EQ(Controls(win).dirs->ListCount(), int(win->Disk()->Volumes.size()));
    EXPECT_EQ(Controls(win).leftMsgLbl->text().toStdString(), k.line);
    EXPECT_EQ(ui->Beeps(), 0);
    if (!k.line.empty())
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
// source and the byte where the container was looked for.
TEST_F(BrowserOpeningTest, AWindowThatOpensNothingNamesItsSourceAndOffset) {
  struct Case {
    fs::path path;
    int64_t offset;
  };
  const std::vector<Case> cases = {
      {kFixtures / "gpt-features.img", 0},      // a GPT disk is no container at its start
      {kFixtures / "gpt-features.img", 4096},   // nor a block further on
      {dir / "missing.img", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path.string() + " at " + std::to_string(k.offset));
    FilesWin* win = Open(k.path, k.offset);
    EXPECT_FALSE(win->Disk());
    const QString title = win->windowTitle();
    EXPECT_TRUE(title.startsWith(QStringLiteral("Not an APFS Container: %1 at byte %2 (")
                                     .arg(QString::fromStdString(k.path.string()))
                                     .arg(k.offset)))
        << title.toStdString();
    EXPECT_EQ(Controls(win).leftMsgLbl->text().toStdString(), "");
  }
}

}  // namespace
