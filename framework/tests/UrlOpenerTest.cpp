// The system's opener runs xdg-open with the address as its one argument
// and hears from its exit status whether anything took the address.

#include "framework/UrlOpener.h"
#include "testkit/WidgetsApp.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class UrlOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::WidgetsApp();
    UrlOpener::SetOpener(nullptr);
    mBin = fs::path(ORDANIX_TEST_BUILD_DIR) / "testhome" / "url-opener" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(mBin);
    fs::create_directories(mBin);
    const char* path = std::getenv("PATH");
    mPath = path ? path : "";
  }
  void TearDown() override { ::setenv("PATH", mPath.c_str(), 1); }

  // An xdg-open that notes its arguments, one a line, and exits with code.
  void fakeXdgOpen(int code) {
    const fs::path script = mBin / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << (mBin / "args").string()
                          << "'\nexit " << code << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  // Opens url with the system's opener and PATH = mBin only; answers
  // whether the failure was reported (waits for it, or for the guard).
  bool failsToOpen(const std::string& url) {
    ::setenv("PATH", mBin.c_str(), 1);
    QEventLoop loop;
    bool failed = false;
    UrlOpener::Open(url, [&] {
      failed = true;
      loop.quit();
    });
    if (!failed) {
      QTimer::singleShot(60000, &loop, &QEventLoop::quit);  // only reached when broken
      loop.exec();
    }
    return failed;
  }

  std::string argsSeen() {
    std::stringstream text;
    text << std::ifstream(mBin / "args").rdbuf();
    return text.str();
  }

  fs::path mBin;
  std::string mPath;
};

TEST_F(UrlOpenerTest, NoProgramForTheAddressIsReported) {
  fakeXdgOpen(3);  // xdg-open's "no tool found"
  EXPECT_TRUE(failsToOpen("mailto:support@ordanix.example.org"));
  EXPECT_EQ(argsSeen(), "mailto:support@ordanix.example.org\n");  // one argument, no shell
}

TEST_F(UrlOpenerTest, NoXdgOpenAtAllIsReported) { EXPECT_TRUE(failsToOpen("https://ordanix.example.org")); }

TEST_F(UrlOpenerTest, AnOpenerThatRefusesIsReportedAtOnce) {
  bool failed = false;
  UrlOpener::SetOpener([](const std::string&) { return false; });
  UrlOpener::Open("https://ordanix.example.org", [&] { failed = true; });
  EXPECT_TRUE(failed);
  UrlOpener::SetOpener([](const std::string&) { return true; });
  failed = false;
  UrlOpener::Open("https://ordanix.example.org", [&] { failed = true; });
  EXPECT_FALSE(failed);
  UrlOpener::SetOpener(nullptr);
}

}  // namespace
