// The command line's options and sources, the path a source is opened by,
// the Help items when nothing can open their addresses, and the File menu
// in a browser window before any disk list existed.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTest>

#include <filesystem>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/MenuBar1.h"
#include "app/tests/AppShellTestKit.h"
#include "fileswin/FilesWin.h"
#include "partitions/tests/DiskImageKit.h"
#include "framework/MenuActions.h"
#include "framework/UrlOpener.h"
#include "testkit/Fixtures.h"

namespace {

namespace fs = std::filesystem;
using appshelltest::Browser;

using appshelltest::shell;

TEST(CommandLine, OptionsAndSources) {
  using A = CommandLine::Action;
  struct Case {
    std::vector<std::string> args;
    A action;
    std::vector<std::string> sources;
    std::string unknown;
  };
  const fs::path cwd = "/data/images";
  const std::vector<Case> cases = {
      {{}, A::Run, {}, ""},
      {{"x.img", "/dev/sdb"}, A::Run, {"/data/images/x.img", "/dev/sdb"}, ""},
      // "." steps and doubled separators go; ".." stays for the kernel to
      // resolve, as "up" may be a symbolic link.
      {{"/data/images/./x.img"}, A::Run, {"/data/images/x.img"}, ""},
      {{"./x.img", "a/../b//c.img", "up/../x.img", "../x.img"},
       A::Run,
       {"/data/images/x.img", "/data/images/a/../b/c.img", "/data/images/up/../x.img", "/data/images/../x.img"},
       ""},
      {{"/mnt/volume/", "/", "//mnt///volume/./", "/..", "up/.."},
       A::Run,
       {"/mnt/volume", "/", "/mnt/volume", "/..", "/data/images/up/.."},
       ""},
      {{"--help"}, A::Help, {}, ""},
      {{"x.img", "--version"}, A::Version, {}, ""},
      {{"--foo"}, A::UnknownOption, {}, "--foo"},
      {{"x.img", "-x", "--help"}, A::UnknownOption, {}, "-x"},
      // "--" ends the options; "-" alone is a name.
      {{"--", "--foo", "--help"}, A::Run, {"/data/images/--foo", "/data/images/--help"}, ""},
      {{"./--foo", "-"}, A::Run, {"/data/images/--foo", "/data/images/-"}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.args));
    const CommandLine line = CommandLine::Parse(k.args, cwd);
    EXPECT_EQ(line.action, k.action);
    std::vector<std::string> sources;
    for (const auto& s : line.sources) sources.push_back(s.string());
    EXPECT_EQ(sources, k.sources);
    EXPECT_EQ(line.unknownOption, k.unknown);
  }
}

TEST(CommandLine, ASourceIsOpenedByThePathTheKernelResolves) {
  // link points to deep/inner: "link/.." is deep, where a different disk
  // than the one beside link is stored. The disks tell apart by their
  // container's offset.
  const fs::path gpt = testkit::ApfsFixturesDir() / "gpt-features.img";     // at 20480
  const fs::path bare = testkit::ApfsFixturesDir() / "bare-container.raw";  // at 0
  DiskImageKit::TempDir dir;
  const fs::path top = dir.Path();
  fs::create_directories(top / "deep" / "inner");
  fs::create_symlink(gpt, top / "deep" / "x.img");
  fs::create_symlink(bare, top / "x.img");
  fs::create_directory_symlink("deep/inner", top / "link");

  struct Case {
    fs::path given;  // from top
    std::vector<Browser> browsers;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"link/../x.img", {{(top / "link/../x.img").string(), 20480}}, {}},
      {top / "link/../x.img", {{(top / "link/../x.img").string(), 20480}}, {}},
      {"./link/.//../x.img", {{(top / "link/../x.img").string(), 20480}}, {}},
      {"link/../../x.img", {{(top / "link/../../x.img").string(), 0}}, {}},
      {"./x.img", {{(top / "x.img").string(), 0}}, {}},
      // A step through a missing folder is not skipped.
      {"no-such-folder/../x.img",
       {},
       {"Can't open or read this disk image: " + (top / "no-such-folder/../x.img").string()}},
      {"./--foo", {}, {"Can't open or read this disk image: " + (top / "--foo").string()}},
  };
  const fs::path before = fs::current_path();
  fs::current_path(top);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.given);
    shell().windows->browsers.clear();
    shell().ui->Clear();
    // As the command line hands it over, and as File > Open File does.
    const CommandLine line = CommandLine::Parse({k.given.string()}, top);
    ASSERT_EQ(line.sources.size(), 1u);
    CurrentApp()->ShowAPFSContainers(line.sources[0]);
    CurrentApp()->ShowAPFSContainers(k.given);
    std::vector<Browser> twice = k.browsers;
    twice.insert(twice.end(), k.browsers.begin(), k.browsers.end());
    std::vector<std::string> twiceSaid = k.messages;
    twiceSaid.insert(twiceSaid.end(), k.messages.begin(), k.messages.end());
    EXPECT_EQ(shell().windows->browsers, twice);
    EXPECT_EQ(shell().ui->MessageBoxes(), twiceSaid);
  }
  fs::current_path(before);
}

class HelpAndMenusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell();
    appshelltest::CloseAllWindows();
    shell().ui->Clear();
    shell().urls.clear();
  }
  void TearDown() override {
    UrlOpener::SetOpener([](const std::string& url) {
      shell().urls.push_back(url);
      return true;
    });
    appshelltest::CloseAllWindows();
  }
};

TEST_F(HelpAndMenusTest, TheHelpItemsGiveTheAddressWhenNothingOpensIt) {
  UrlOpener::SetOpener([](const std::string& url) {
    shell().urls.push_back(url);
    return false;  // no browser, no mail program
  });
  EXPECT_TRUE(MenuActions::Dispatch("HelpVisitWebSite"));
  EXPECT_TRUE(MenuActions::Dispatch("HelpContactSupport"));
  EXPECT_EQ(shell().urls,
            (std::vector<std::string>{"https://ordanix.example.org", "mailto:support@ordanix.example.org"}));
  EXPECT_EQ(shell().ui->MessageBoxes(),
            (std::vector<std::string>{"No web browser could be started to show https://ordanix.example.org.",
                                      "No e-mail program could be started to write to support@ordanix.example.org."}));
  EXPECT_EQ(shell().ui->Beeps(), 2);

  // Handed over: nothing more to say.
  shell().ui->Clear();
  TearDown();
  EXPECT_TRUE(MenuActions::Dispatch("HelpVisitWebSite"));
  EXPECT_EQ(shell().ui->MessageBoxes(), std::vector<std::string>{});
}

TEST_F(HelpAndMenusTest, ABrowserWindowInFrontOffersOnlyWhatItOrTheApplicationCanDo) {
  // These tests' disk list is a stand-in that never binds "FileRefresh",
  // as the real one has not been made yet at this point of a real run.
  const fs::path gpt = testkit::ApfsFixturesDir() / "gpt-features.img";
  auto* browser = new FilesWin(gpt.string(), 20480);
  MenuBar1::InstallOn(browser);
  browser->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(browser));
  CurrentApp()->Event_EnableMenuItems();
  auto enabled = [](const char* name) { return MenuActions::Find(QString::fromLatin1(name))->isEnabled(); };
  EXPECT_FALSE(enabled("FileRefresh"));
  EXPECT_FALSE(MenuActions::Dispatch("FileRefresh"));
  for (const char* name : {"FileNew", "FileOpenPath", "FileOpenFile", "FileClose", "FileQuit", "AppAbout",
                           "HelpVisitWebSite", "HelpContactSupport"})
    EXPECT_TRUE(enabled(name)) << name;
  // No text field has the focus: nothing to edit.
  for (const char* name : {"EditUndo", "EditCut", "EditCopy", "EditPaste", "EditClear"})
    EXPECT_FALSE(enabled(name)) << name;
}

}  // namespace
