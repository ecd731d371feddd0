/*
 * Tests SystemFolders and SystemLog in a controlled environment. The fixture saves HOME and the
 * three XDG variables, unsets them, and points HOME at a fresh temporary folder. TearDown restores
 * each saved value, or unsets it, and removes that folder, so no test sees the machine's real
 * folders or leaks its changes. The tests then set variables and write user-dirs.dirs to check
 * defaults, overrides, parsing, folder creation and the missing-HOME error.
 */
#include "platform/system/SystemFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "framework/RuntimeException.h"
#include "platform/system/SystemLog.h"

namespace fs = std::filesystem;

namespace {

// A fresh HOME with no XDG variables; the old environment comes back after.
class SystemFolders_ : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // nullopt records a variable that was unset, so TearDown unsets it again instead of setting
      // it to empty.
      mSaved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    char pattern[] = "/tmp/ordanix-home-XXXXXX";
    // mkdtemp fills in the X's inside pattern, so pattern must be a writable array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mHome = pattern;
    setenv("HOME", mHome.c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : mSaved) {
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    }
    fs::remove_all(mHome);
  }
  void WriteUserDirs(const std::string& text) {
    fs::create_directories(mHome / ".config");
    std::ofstream(mHome / ".config" / "user-dirs.dirs") << text;
  }

  static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DESKTOP_DIR"};
  std::vector<std::pair<const char*, std::optional<std::string>>> mSaved;
  fs::path mHome;
};

}  // namespace

TEST_F(SystemFolders_, DefaultsAndVariables) {
  EXPECT_EQ(SystemFolders::DataHome(), mHome / ".local/share");
  EXPECT_EQ(SystemFolders::ConfigHome(), mHome / ".config");
  EXPECT_EQ(SystemFolders::DesktopFolder(), mHome / "Desktop");

  setenv("XDG_DATA_HOME", "/srv/data", 1);
  setenv("XDG_CONFIG_HOME", "/srv/config", 1);
  EXPECT_EQ(SystemFolders::DataHome(), fs::path("/srv/data"));
  EXPECT_EQ(SystemFolders::ConfigHome(), fs::path("/srv/config"));

  // Relative values are ignored, as the convention demands.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(SystemFolders::DataHome(), mHome / ".local/share");
}

TEST_F(SystemFolders_, DesktopFromUserDirs) {
  struct Case {
    const char* file;
    fs::path expected;  // relative: below HOME
  };
  const Case cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "Schreibtisch"},
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n  XDG_DESKTOP_DIR=\"/data/desk\"\n", "/data/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", ""},
      {"XDG_DESKTOP_DIR=\"$HOME/My\\ Desk\"\n", "My Desk"},
      {"XDG_DESKTOP_DIR=relative\n", "Desktop"},            // invalid: the default
      {"XDG_DESKTOP_DIR=\"$HOMEX/a\"\n", "Desktop"},         // not $HOME/
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "Desktop"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so earlier cases leave nothing behind.
    WriteUserDirs(c.file);
    fs::path expected = c.expected.is_absolute() ? c.expected : mHome / c.expected;
    // An empty expectation stands for HOME itself ("$HOME/"), because mHome / "" would add a
    // trailing slash and compare unequal.
    if (c.expected.empty()) expected = mHome;
    EXPECT_EQ(SystemFolders::DesktopFolder(), expected) << c.file;
  }

  // The config folder is found through XDG_CONFIG_HOME, and the variable itself wins.
  fs::path config = mHome / "cfg";
  fs::create_directories(config);
  std::ofstream(config / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(SystemFolders::DesktopFolder(), mHome / "Bureau");
  // The variable beats the file.
  setenv("XDG_DESKTOP_DIR", "/elsewhere", 1);
  EXPECT_EQ(SystemFolders::DesktopFolder(), fs::path("/elsewhere"));
}

TEST_F(SystemFolders_, AppDataFolderIsCreated) {
  setenv("XDG_DATA_HOME", (mHome / "deep/data").c_str(), 1);
  fs::path folder = SystemFolders::AppDataFolder();
  EXPECT_EQ(folder, mHome / "deep/data/Ordanix");
  EXPECT_TRUE(fs::is_directory(folder));
  // A second call, with the folder already there, returns the same path.
  EXPECT_EQ(SystemFolders::AppDataFolder(), folder);  // an existing one is fine
}

TEST_F(SystemFolders_, NoHomeIsANilObject) {
  unsetenv("HOME");
  EXPECT_THROW(SystemFolders::DataHome(), NilObjectException);
  // AppDataFolder goes through DataHome, so it throws as well.
  EXPECT_THROW(SystemFolders::AppDataFolder(), NilObjectException);
  setenv("XDG_DATA_HOME", (mHome / "d").c_str(), 1);
  // With XDG_DATA_HOME set, HOME is no longer needed.
  EXPECT_EQ(SystemFolders::AppDataFolder(), mHome / "d/Ordanix");
}

TEST(SystemLog, LevelsMapToSyslogPrioritiesAndReachTheObserver) {
  EXPECT_EQ(SystemLog::SyslogPriority(SystemLog::LevelEmergency), 0);
  EXPECT_EQ(SystemLog::SyslogPriority(1003), 3);  // error
  EXPECT_EQ(SystemLog::SyslogPriority(SystemLog::LevelDebug), 7);
  // 5 is below the range, so it is treated as debug (7).
  EXPECT_EQ(SystemLog::SyslogPriority(5), 7);
  std::vector<std::pair<int, std::string>> seen;
  SystemLog::SetObserver([&](int level, const std::string& text) { seen.emplace_back(level, text); });
  SystemLog::Log(SystemLog::LevelError, "ordanix test message");
  SystemLog::SetObserver(nullptr);
  SystemLog::Log(SystemLog::LevelError, "not observed");
  // The message logged after the observer was removed must not appear.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<int, std::string>(1003, "ordanix test message")));
}
