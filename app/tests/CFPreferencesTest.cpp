#include "app/CFPreferences.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "corefoundation/CoreFoundation.h"
#include "framework/Dictionary.h"

namespace {

using namespace CoreFoundation;

// Each test program gets a fresh config folder of its own, for its whole
// life: the preferences keep the folder they first wrote to, also when the
// tests run again (--gtest_repeat).
struct ConfigFolder {
  ConfigFolder() {
    char pattern[] = "/tmp/ordanix-prefs-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    path = pattern;
    setenv("XDG_CONFIG_HOME", pattern, 1);
  }
  ~ConfigFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

class CFPreferencesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static ConfigFolder folder;
    ASSERT_FALSE(folder.path.empty());
    gFolder = folder.path;
  }
  static inline std::filesystem::path gFolder;
};

TEST_F(CFPreferencesTest, StoredValuesReadBackWithTheirKinds) {
  ASSERT_NE(CFPreferences::AppID(), nullptr);
  EXPECT_EQ(CFPreferences::AppID(), CFPreferences::AppID());

  CFPreferences::SetValue("Int64", CFNumberFromInt64(int64_t{1} << 40));
  CFPreferences::SetValue("Double", CFNumberFromDouble(2.5));
  CFPreferences::SetValue("Bool", CFBooleanFromBoolean(true));
  CFPreferences::SetValue("Text", CFStringFromString("/dev/sdb"));
  EXPECT_TRUE(CFPreferences::IsDirty());
  EXPECT_TRUE(CFPreferences::Sync());
  EXPECT_FALSE(CFPreferences::IsDirty());

  struct Case {
    const char* key;
    int32_t type;
    Variant value;
  } cases[] = {
      {"Int64", Variant::TypeInt64, Variant(int64_t{1} << 40)},
      {"Double", Variant::TypeDouble, Variant(2.5)},
      {"Bool", Variant::TypeBoolean, Variant(true)},
      {"Text", Variant::TypeString, Variant("/dev/sdb")},
  };
  for (const auto& c : cases) {
    Variant v = CFPreferences::ValueOrDefault(c.key, Variant("missing"));
    EXPECT_EQ(v.TypeCode(), c.type) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
  EXPECT_EQ(CFPreferences::ValueOrDefault("NoSuchKey", Variant(int32_t{7})), Variant(int32_t{7}));
}

TEST_F(CFPreferencesTest, RemovingAMissingKeyStillMarksAChange) {
  ASSERT_TRUE(CFPreferences::Sync());
  CFPreferences::SetValue("NeverStored", nullptr);
  EXPECT_TRUE(CFPreferences::IsDirty());
  EXPECT_EQ(CFPreferences::Value("NeverStored"), nullptr);
  EXPECT_TRUE(CFPreferences::Sync());
  EXPECT_FALSE(CFPreferences::IsDirty());
}

TEST_F(CFPreferencesTest, AFailedSyncKeepsTheChange) {
  CFPreferences::SetValue("Height", CFNumberFromInt64(480));
  ASSERT_TRUE(CFPreferences::Sync());
  // A file where the preferences folder should be makes the write fail.
  std::filesystem::path folder = gFolder / "Ordanix", aside = gFolder / "aside";
  std::filesystem::rename(folder, aside);
  { std::ofstream(folder) << "x"; }
  CFPreferences::SetValue("Width", CFNumberFromInt64(640));
  EXPECT_FALSE(CFPreferences::Sync());
  EXPECT_TRUE(CFPreferences::IsDirty());
  std::filesystem::remove(folder);
  std::filesystem::rename(aside, folder);
  EXPECT_TRUE(CFPreferences::Sync());
  EXPECT_FALSE(CFPreferences::IsDirty());
}

}  // namespace
