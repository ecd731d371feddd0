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
#include "framework/MenuActions.h"
#include "framework/UrlOpener.h"
#include "testkit/Fixtures.h"

namespace {

namespace fs = std::filesystem;
using appshelltest::Browser;

appshelltest::Shell& shell() { return appshelltest::TheShell(); }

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
      // Normalised by the text alone: a symbolic link "up" would stay one.
      {{"/data/images/./x.img"}, A::Run, {"/data/images/x.img"}, ""},
      {{"./x.img", "a/../b//c.img", "up/../x.img"},
       A::Run,
       {"/data/images/x.img", "/data/images/b/c.img", "/data/images/x.img"},
       ""},
      {{"/mnt/volume/", "/"}, A::Run, {"/mnt/volume", "/"}, ""},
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

TEST(CommandLine, ASourceIsOpenedByItsPlainPath) {
  shell().windows->browsers.clear();
  shell().ui->Clear();
  const fs::path gpt = testkit::ApfsFixturesDir() / "gpt-features.img";
  const fs::path before = fs::current_path();
  fs::current_path(gpt.parent_path());
  CurrentApp()->ShowAPFSContainers("./no-such-folder/../gpt-features.img");
  CurrentApp()->ShowAPFSContainers(gpt.parent_path() / "." / "gpt-features.img");
  CurrentApp()->ShowAPFSContainers("./--foo");
  fs::current_path(before);
  // The window's title is the path it is given.
  EXPECT_EQ(shell().windows->browsers, (std::vector<Browser>{{gpt.string(), 20480}, {gpt.string(), 20480}}));
  // A source that fails to open is named.
  EXPECT_EQ(shell().ui->MessageBoxes(), std::vector<std::string>{"Can't open or read this disk image: " +
                                                                  (gpt.parent_path() / "--foo").string()});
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
