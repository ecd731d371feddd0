/*
 * Registers a gtest global environment that makes one fresh temp folder per test program. It
 * points HOME and the XDG data and config folders into that folder, and deletes it at the end. A
 * child process inherits the variable set here and reuses the folder without owning it. TestHome's
 * functions return paths inside it.
 */
#include "foundation/tests/TempHome.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

std::filesystem::path gHome;

class TempHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death test's child process shares its parent's home.
    if (const char* inherited = std::getenv("ORDANIX_TEST_HOME")) {
      // mOwner stays false, so the child never deletes its parent's folder.
      gHome = inherited;
      return;
    }
    // mkdtemp rewrites the X's in place, so the array then holds the created folder's name.
    char pattern[] = "/tmp/ordanix-test-home-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    gHome = pattern;
    mOwner = true;
    setenv("ORDANIX_TEST_HOME", pattern, 1);
    setenv("HOME", pattern, 1);
    setenv("XDG_DATA_HOME", (gHome / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gHome / "config").c_str(), 1);
  }
  void TearDown() override {
    if (!mOwner) return;
    std::error_code ignored;
    std::filesystem::remove_all(gHome, ignored);
  }

 private:
  bool mOwner = false;
};

// The call runs during static initialization, and gtest takes ownership of the environment.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TempHomeEnvironment);

}  // namespace

namespace TestHome {

std::filesystem::path Home() { return gHome; }
std::filesystem::path LogFile() { return gHome / "data" / "Ordanix" / "logfile.txt"; }

}  // namespace TestHome
