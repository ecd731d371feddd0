#include "app/SmartPreferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/CFPreferences.h"
#include "corefoundation/CoreFoundation.h"
#include "corefoundation/PlistXml.h"
#include "framework/Date.h"
#include "platform/cf/CoreFoundationLayer.h"
#include "platform/system/SystemLog.h"

namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every test program gets fresh config and data folders; the system back end
// keeps one domain per process, in the folder it first wrote to, so its tests
// share it (also when they run again, --gtest_repeat) and use their own keys.
struct TestFolder {
  TestFolder() {
    char pattern[] = "/tmp/ordanix-smartprefs-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    path = pattern;
    setenv("XDG_CONFIG_HOME", (path / "config").c_str(), 1);
  }
  ~TestFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

class SmartPreferencesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static TestFolder folder;
    ASSERT_FALSE(folder.path.empty());
    gFolder = folder.path;
  }

  void SetUp() override {
    mData = gFolder / ("data-" + std::to_string(++gCount));
    fs::create_directories(mData);
    setenv("XDG_DATA_HOME", mData.c_str(), 1);
    SystemLog::SetObserver([this](int, const std::string& m) { mLog.push_back(m); });
  }
  void TearDown() override { SystemLog::SetObserver(nullptr); }

  static fs::path systemFile() {
    char path[4096];
    EXPECT_TRUE(OxCFPreferencesGetFilePath(
        static_cast<CFStringRef>(CFPreferences::AppID()), path, sizeof path));
    return path;
  }

  static inline fs::path gFolder;
  static inline int gCount = 0;
  fs::path mData;
  std::vector<std::string> mLog;
};

TEST_F(SmartPreferencesTest, SystemBackEndWritesOnlyWhatChanged) {
  SmartPreferences prefs("Ordanix", false);
  // The shared domain as if this test never ran in the process before.
  for (const char* key : {"DisksWin Width", "DisksWin Height", "W", "T", "C"}) prefs.Remove(key);
  prefs.Sync(false);
  prefs.Sync(true);
  ASSERT_FALSE(prefs.IsDirty());

  // A read with a default stores nothing unless asked to.
  EXPECT_EQ(prefs.Value("DisksWin Width", int32_t(600), false).Int32Value(), 600);
  EXPECT_FALSE(prefs.IsDirty());
  EXPECT_FALSE(prefs.HasKey("DisksWin Width"));
  EXPECT_EQ(prefs.Value("DisksWin Height", int32_t(400), true).Int32Value(), 400);
  EXPECT_TRUE(prefs.IsDirty());
  EXPECT_TRUE(prefs.HasKey("DisksWin Height"));
  prefs.Sync(false);
  EXPECT_FALSE(prefs.IsDirty());

  // Equal values by Core Foundation equality write nothing: a 32-bit 640
  // equals the stored 64-bit number.
  prefs.SetValue("W", int64_t(640));
  prefs.Sync(false);
  prefs.SetValue("W", int32_t(640));
  EXPECT_FALSE(prefs.IsDirty());
  prefs.SetValue("W", 640.0);
  EXPECT_FALSE(prefs.IsDirty());
  prefs.SetValue("W", int32_t(641));
  EXPECT_TRUE(prefs.IsDirty());
  prefs.Sync(false);
  EXPECT_FALSE(prefs.IsDirty());
  EXPECT_NE(readText(systemFile()).find("<integer>641</integer>"), std::string::npos);

  // Found values come back as stored; only a colour default converts.
  prefs.SetValue("T", "abc");
  EXPECT_EQ(prefs.Value("T", int32_t(0), false).StringValue(), "abc");
  prefs.SetValue("C", Color{0xFF8000});
  EXPECT_EQ(prefs.Value("C", Color{0}, false).ColorValue(), (Color{0xFF8000}));
  EXPECT_EQ(prefs.Value("C", "", false).StringValue(), "&cFF8000");

  // Removing a missing key still counts as a change here.
  prefs.Sync(false);
  prefs.Remove("never there");
  EXPECT_TRUE(prefs.IsDirty());
  prefs.Sync(false);
}

TEST_F(SmartPreferencesTest, SyncTrueTakesInWhatAnotherProcessWrote) {
  SmartPreferences prefs("Ordanix", false);
  prefs.SetValue("Shared", "mine");
  prefs.Sync(false);
  const fs::path file = systemFile();
  std::string text = readText(file);
  auto at = text.find("<string>mine</string>");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 21, "<string>theirs</string>");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;

  prefs.Sync(false);  // clean: nothing happens
  EXPECT_EQ(prefs.Value("Shared", "", false).StringValue(), "mine");
  prefs.Sync(true);
  EXPECT_EQ(prefs.Value("Shared", "", false).StringValue(), "theirs");
}

TEST_F(SmartPreferencesTest, ConversionTable) {
  SmartPreferences prefs("Ordanix", false);
  auto dict = std::make_shared<Dictionary>();
  dict->SetValue(int32_t(5), "five");
  dict->SetValue("nested", Variant(VariantArray{Variant(true), Variant(false)}));
  prefs.SetValue("D", Variant(ObjectRef(dict)));
  auto back = prefs.ValueAsDict("D");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Lookup("5", "").StringValue(), "five");  // keys become texts
  EXPECT_EQ(back->Lookup("nested", Variant()).ArrayValue()->size(), 2u);
  back->SetValue("5", "changed");  // a copy: the stored value stays
  EXPECT_EQ(prefs.ValueAsDict("D")->Lookup("5", "").StringValue(), "five");

  EXPECT_EQ(prefs.ValueAsDict("missing")->Count(), 0);
  EXPECT_FALSE(prefs.HasKey("missing"));
  EXPECT_EQ(prefs.ValueAsArray("missing")->size(), 0u);
  prefs.SetValue("N", int32_t(3));
  EXPECT_EQ(prefs.ValueAsDict("N"), nullptr);
  EXPECT_EQ(prefs.ValueAsArray("N"), nullptr);

  struct ListCase {
    const char* name;
    VariantArray list;
    size_t stored;
  };
  for (const ListCase& k : {ListCase{"empty", {}, 0}, ListCase{"colours", {Color{1}, Color{2}}, 0},
                            ListCase{"texts", {"a", "b", "c"}, 3}, ListCase{"mixed", {int32_t(1), "x", 2.5}, 3}}) {
    prefs.SetValue(k.name, Variant(k.list));
    ASSERT_TRUE(prefs.HasKey(k.name)) << k.name;
    EXPECT_EQ(prefs.ValueAsArray(k.name)->size(), k.stored) << k.name;
  }

  // What no property list holds is refused and leaves the store unchanged.
  prefs.Sync(false);
  const Variant date(DateRef(std::make_shared<Date>()));
  for (const Variant& bad : {Variant(), date, Variant(VariantArray{date}), Variant(ObjectRef(std::make_shared<Object>())),
                             Variant(ObjectRef(CoreFoundation::CFType::NewObject(nullptr, false, 0)))}) {
    EXPECT_THROW(prefs.SetValue("Bad", bad), UnsupportedFormatException);
    EXPECT_THROW(prefs.Value("Bad2", bad, true), UnsupportedFormatException);
  }
  EXPECT_FALSE(prefs.HasKey("Bad"));
  EXPECT_FALSE(prefs.HasKey("Bad2"));
  EXPECT_FALSE(prefs.IsDirty());

  EXPECT_THROW(SmartPreferences("", false), RuntimeException);
}

TEST_F(SmartPreferencesTest, FileBackEndFolderFileAndRestart) {
  const fs::path folder = mData / "Tool";
  const fs::path file = folder / "Preferences.plist";
  {
    SmartPreferences prefs("Tool", true);
    EXPECT_FALSE(fs::exists(folder));  // a read never makes the folder
    prefs.Sync(false);
    EXPECT_FALSE(fs::exists(folder));
    prefs.SetValue("Path", "/dev/sdb");
    prefs.SetValue("Start", int64_t(40));
    EXPECT_TRUE(prefs.IsDirty());
    prefs.Sync(false);
    EXPECT_FALSE(prefs.IsDirty());
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(readText(file).rfind("<?xml", 0), 0u);
    EXPECT_NE(readText(file).find("\t<key>Path</key>"), std::string::npos);  // indented plist

    // Equal values, and removing a missing key, change nothing here.
    prefs.SetValue("Path", "/dev/sdb");
    prefs.Remove("never there");
    EXPECT_FALSE(prefs.IsDirty());

    // Written back by the destructor.
    prefs.SetValue("Late", true);
  }
  SmartPreferences again("Tool", true);
  EXPECT_EQ(again.Value("Path", "", false).StringValue(), "/dev/sdb");
  EXPECT_EQ(again.Value("Start", int32_t(0), false).Int64Value(), 40);
  EXPECT_TRUE(again.Value("Late", false, false).BooleanValue());

  // Sync(true) while clean reads the file again and keeps what it lacks;
  // Sync(false) while clean touches no file.
  again.SetValue("Memory", int32_t(7));
  {
    SmartPreferences other("Tool", true);
    other.SetValue("Path", "/dev/sdc");
  }
  again.Sync(false);  // dirty: writes, and reads nothing
  EXPECT_EQ(again.Value("Path", "", false).StringValue(), "/dev/sdb");
  {
    SmartPreferences other("Tool", true);
    other.SetValue("Path", "/dev/sdd");
  }
  fs::remove(file);
  again.Sync(false);
  EXPECT_FALSE(fs::exists(file));
  {
    SmartPreferences other("Tool", true);
    other.SetValue("Path", "/dev/sde");
  }
  again.Sync(true);
  EXPECT_EQ(again.Value("Path", "", false).StringValue(), "/dev/sde");
  EXPECT_EQ(again.Value("Memory", int32_t(0), false).Int32Value(), 7);

  // The stored dictionary itself is handed out by this back end.
  auto inner = std::make_shared<Dictionary>();
  again.SetValue("Dict", Variant(ObjectRef(inner)));
  EXPECT_EQ(again.ValueAsDict("Dict"), inner);
  EXPECT_TRUE(mLog.empty());
}

TEST_F(SmartPreferencesTest, FileBackEndFailuresAreLogged) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> prepare;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"Broken",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         std::ofstream(folder / "Preferences.plist") << "<plist version=\"1.0\"><dict><key>a</key>";
       },
       "Can't read prefs at: "},
      {"PlainFile", [](const fs::path& folder) { std::ofstream(folder) << "x"; }, "App data folder not a dir at: "},
      {"Unwritable",
       [](const fs::path& folder) {
         fs::create_directories(folder / "Preferences.plist" / "blocker");  // a folder in the file's place
       },
       "Can't save prefs at: "},
  };
  for (const Case& k : cases) {
    mLog.clear();
    const fs::path folder = mData / k.name;
    k.prepare(folder);
    SmartPreferences prefs(k.name, true);
    prefs.SetValue("Key", "value");
    prefs.Sync(false);
    auto logged = std::find_if(mLog.begin(), mLog.end(), [&](const std::string& m) { return m.rfind(k.line, 0) == 0; });
    ASSERT_NE(logged, mLog.end()) << k.name;
    EXPECT_NE(logged->find(folder.string()), std::string::npos) << *logged;
    EXPECT_EQ(prefs.Value("Key", "", false).StringValue(), "value") << k.name;  // still usable
  }
  // The failed writes stay pending.
  SmartPreferences plain("PlainFile", true);
  plain.SetValue("Key", "value");
  plain.Sync(false);
  EXPECT_TRUE(plain.IsDirty());

  mLog.clear();
  setenv("XDG_DATA_HOME", (mData / "nowhere").c_str(), 1);
  SmartPreferences lost("Tool", true);
  lost.SetValue("Key", "value");
  lost.Sync(false);
  EXPECT_EQ(mLog, (std::vector<std::string>{"Can't locate app data folder", "Can't locate app data folder"}));
  EXPECT_TRUE(lost.IsDirty());
}

}  // namespace
