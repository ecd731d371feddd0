// The layer's own contracts that the wrappers rely on: number conversions
// and their exactness, collection callbacks, and the preference files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "platform/cf/CoreFoundationLayer.h"

namespace {

namespace fs = std::filesystem;

// Fixture that takes the live-object count before each test and demands the same count after, so a
// missing CFRelease in any test fails it.
class Layer : public ::testing::Test {
 protected:
  void SetUp() override { mLive = OxCFLiveObjectCount(); }
  void TearDown() override { EXPECT_EQ(OxCFLiveObjectCount(), mLive) << "objects leaked"; }
  // Count at SetUp; the shared constants are not included in it.
  long mLive = 0;
};

// Returns a new string the caller must release.
CFStringRef Str(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

TEST_F(Layer, NumberConversionsReportExactness) {
  // One conversion to check: what is stored, how it is read back, the value expected after
  // conversion and whether the layer should call it exact.
  struct Case {
    const char* name;
    CFNumberType storedType;
    double stored;  // integers are given exactly as doubles here
    CFNumberType readType;
    double expected;
    bool exact;
  };
  // 5000000000 read as SInt32 keeps the low 32 bits: 5000000000 - 4294967296 = 705032704. 0.1 is
  // not exact as a float, so the expected value is the float rounding widened back to double.
  const Case cases[] = {
      {"int into int8", kCFNumberSInt32Type, 100, kCFNumberSInt8Type, 100, true},
      {"int too big for int8", kCFNumberSInt32Type, 300, kCFNumberSInt8Type, 44, false},
      {"int64 into int32", kCFNumberSInt64Type, 5000000000.0, kCFNumberSInt32Type, 705032704, false},
      {"long into int64", kCFNumberLongType, 1099511627776.0, kCFNumberSInt64Type, 1099511627776.0, true},
      {"double into int", kCFNumberFloat64Type, 2.5, kCFNumberSInt32Type, 2, false},
      {"integral double into int", kCFNumberFloat64Type, -7, kCFNumberSInt64Type, -7, true},
      {"double into float", kCFNumberFloat64Type, 0.1, kCFNumberFloat32Type, static_cast<float>(0.1), false},
      {"float into double", kCFNumberFloat32Type, 1.5, kCFNumberFloat64Type, 1.5, true},
      {"int into double", kCFNumberSInt32Type, 42, kCFNumberDoubleType, 42, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight bytes hold the widest stored type, SInt64 or Float64.
    uint8_t in[8];
    // Packs c.stored into the stored type's own width, since CFNumberCreate reads exactly that
    // many bytes.
    switch (c.storedType) {
      case kCFNumberSInt32Type: { int32_t v = static_cast<int32_t>(c.stored); std::memcpy(in, &v, 4); break; }
      case kCFNumberSInt64Type: case kCFNumberLongType: {
        int64_t v = static_cast<int64_t>(c.stored); std::memcpy(in, &v, 8); break;
      }
      case kCFNumberFloat32Type: { float v = static_cast<float>(c.stored); std::memcpy(in, &v, 4); break; }
      // Float64 and Double are both plain doubles, so the raw bytes of c.stored serve as-is.
      default: std::memcpy(in, &c.stored, 8); break;
    }
    CFNumberRef n = CFNumberCreate(nullptr, c.storedType, in);
    // Zeroed so a read of fewer than eight bytes leaves the rest defined.
    uint8_t out[8] = {};
    EXPECT_EQ(static_cast<bool>(CFNumberGetValue(n, c.readType, out)), c.exact);
    double got = 0;
    switch (c.readType) {
      // Reinterprets the one byte written as signed; 300 stored as SInt32 comes back as byte 44.
      case kCFNumberSInt8Type: got = static_cast<int8_t>(out[0]); break;
      case kCFNumberSInt32Type: { int32_t v; std::memcpy(&v, out, 4); got = v; break; }
      case kCFNumberSInt64Type: { int64_t v; std::memcpy(&v, out, 8); got = static_cast<double>(v); break; }
      case kCFNumberFloat32Type: { float v; std::memcpy(&v, out, 4); got = v; break; }
      default: std::memcpy(&got, out, 8); break;
    }
    // Exact double comparison is intended: every expected value is exactly representable,
    // including the widened float.
    EXPECT_EQ(got, c.expected);
    CFRelease(n);
  }
}

// Checks that retaining arrays and CF-type dictionaries add and drop references, while a NULL
// callback record adds none.
TEST_F(Layer, CollectionsRetainThroughTheirCallbacks) {
  CFStringRef a = Str("a");
  CFStringRef a2 = Str("a");
  const void* values[] = {a};
  // Retains a, raising its count to 2; the plain array below leaves it there.
  CFArrayRef retaining = CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks);
  CFArrayRef plain = CFArrayCreate(nullptr, values, 1, nullptr);
  EXPECT_EQ(CFGetRetainCount(a), 2);
  CFArrayAppendValue(retaining, a);  // immutable: ignored
  EXPECT_EQ(CFArrayGetCount(retaining), 1);
  CFRelease(retaining);
  CFRelease(plain);
  // Both arrays are gone and only the retaining one had a reference to give back.
  EXPECT_EQ(CFGetRetainCount(a), 1);

  CFMutableDictionaryRef d =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // Binds the literal to a const reference so its address can be passed; the temporary lasts until
  // CFNumberCreate returns.
  CFNumberRef one = CFNumberCreate(nullptr, kCFNumberSInt32Type, &(const int32_t&)1);
  CFDictionarySetValue(d, a, one);
  CFDictionarySetValue(d, a2, a);  // an equal key replaces the value
  EXPECT_EQ(CFDictionaryGetCount(d), 1);
  // a2 equals a, so the lookup by a finds the value stored under a2, which is a itself.
  EXPECT_EQ(CFDictionaryGetValue(d, a), a);
  // The dictionary released one when a replaced it, leaving only the test's own reference.
  EXPECT_EQ(CFGetRetainCount(one), 1);
  CFRelease(one);
  CFRelease(d);
  CFRelease(a);
  CFRelease(a2);
}

// ---------------------------------------------------------------- preferences

class Preferences : public Layer {
 protected:
  // Points XDG_CONFIG_HOME at a per-process temporary folder before any test reads preferences, so
  // runs never touch the user's real files and parallel runs do not collide.
  static void SetUpTestSuite() {
    sHome = fs::temp_directory_path() / ("cf-layer-prefs-" + std::to_string(::getpid()));
    fs::create_directories(sHome);
    ::setenv("XDG_CONFIG_HOME", sHome.c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(sHome); }

  // Asks the layer where an application's file lives; 4096 bytes is enough for the temporary paths
  // used here.
  static std::string FileOf(CFStringRef app) {
    char path[4096];
    EXPECT_TRUE(OxCFPreferencesGetFilePath(app, path, sizeof path));
    return path;
  }

  static fs::path sHome;
};
fs::path Preferences::sHome;

// Checks that a set value stays in memory until synchronisation and that the written file is not
// readable by other users.
TEST_F(Preferences, WrittenOnlyOnSynchronise) {
  CFStringRef app = Str("org.ordanix.layer.sync");
  CFStringRef key = Str("Width");
  int64_t width = 640;
  CFNumberRef value = CFNumberCreate(nullptr, kCFNumberSInt64Type, &width);
  CFPreferencesSetAppValue(key, value, app);
  CFRelease(value);
  std::string file = FileOf(app);
  // Nothing is written yet, though the value can already be read back below.
  EXPECT_FALSE(fs::exists(file));
  CFNumberRef back = CFPreferencesCopyAppValue(key, app);
  ASSERT_NE(back, nullptr);
  CFRelease(back);
  ASSERT_TRUE(CFPreferencesAppSynchronize(app));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_read, fs::perms::none);

  CFPreferencesSetAppValue(key, nullptr, app);  // removes
  EXPECT_EQ(CFPreferencesCopyAppValue(key, app), nullptr);
  ASSERT_TRUE(CFPreferencesAppSynchronize(app));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // After removal and a second synchronisation the key no longer appears anywhere in the file.
  EXPECT_EQ(text.str().find("Width"), std::string::npos);
  CFRelease(key);
  CFRelease(app);
}

// Checks that the store keeps its own copy of values and rejects values that cannot be written as
// a property list.
TEST_F(Preferences, StoresCopiesAndRefusesWhatIsNoPropertyList) {
  CFStringRef app = Str("org.ordanix.layer.copies");
  CFStringRef key = Str("List");
  CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFStringRef item = Str("one");
  CFArrayAppendValue(list, item);
  CFPreferencesSetAppValue(key, list, app);
  CFArrayAppendValue(list, item);  // a later change of the caller's array is not stored
  CFArrayRef stored = CFPreferencesCopyAppValue(key, app);
  // Only the single element present at the time of the set was stored.
  EXPECT_EQ(CFArrayGetCount(stored), 1);
  CFRelease(stored);

  CFArrayAppendValue(list, list);  // holds itself: no property list
  CFPreferencesSetAppValue(key, list, app);
  stored = CFPreferencesCopyAppValue(key, app);
  // The cyclic array was refused, so the earlier one-element copy remains.
  EXPECT_EQ(CFArrayGetCount(stored), 1);
  CFRelease(stored);
  // The list now holds item, item and itself; replacing index 2 drops the self-reference so
  // CFRelease can free it.
  CFArraySetValueAtIndex(list, 2, item);  // break the cycle so the array can go

  CFURLRef url = CFURLCreateWithString(nullptr, item, nullptr);
  CFStringRef other = Str("Url");
  CFPreferencesSetAppValue(other, url, app);
  // A URL is not a property-list type, so nothing is stored under this key.
  EXPECT_EQ(CFPreferencesCopyAppValue(other, app), nullptr);
  CFRelease(url);
  CFRelease(other);
  CFRelease(item);
  CFRelease(list);
  CFRelease(key);
  CFRelease(app);
}

// Makes the folder read-only during synchronisation so the write fails, then checks that the old
// file and the pending change both survive.
TEST_F(Preferences, FailedSynchroniseKeepsChangesAndTheOldFile) {
  CFStringRef app = Str("org.ordanix.layer.fail");
  std::string file = FileOf(app);
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file) << "<plist version=\"1.0\"><dict><key>Old</key><true/></dict></plist>";
  CFStringRef key = Str("New");
  CFPreferencesSetAppValue(key, kCFBooleanTrue, app);
  // Owner may list and enter the folder but not create the new file in it.
  fs::permissions(fs::path(file).parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  bool synced = CFPreferencesAppSynchronize(app);
  fs::permissions(fs::path(file).parent_path(), fs::perms::owner_all);
  if (::geteuid() != 0) {  // root writes anyway
    EXPECT_FALSE(synced);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Old"), std::string::npos);
    EXPECT_TRUE(CFPreferencesAppSynchronize(app));  // still pending, written now
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The written file holds the old key read from disk and the new pending one together.
  EXPECT_NE(text.str().find("<key>New</key>"), std::string::npos);
  EXPECT_NE(text.str().find("<key>Old</key>"), std::string::npos);
  CFRelease(key);
  CFRelease(app);
}

// Text comes back from the file as it was stored: carriage returns (a bare
// one in XML reads as a line feed) in values and keys alike. A control
// character that XML 1.0 cannot hold is left out rather than making the
// whole file unreadable.
TEST_F(Preferences, TextReadsBackFromTheFileAsStored) {
  CFStringRef app = Str("org.ordanix.layer.text");
  // A key and value to store, and the text expected back after a write and a fresh read.
  struct Case {
    const char* key;
    const char* stored;
    const char* read;
  } cases[] = {
      {"Lines", "a\rb\r\nc\nd\te\r", "a\rb\r\nc\nd\te\r"},
      {"Key\rwith\r\nreturns", "x", "x"},
      {"Controls", "a\x01" "b\x1f" "c\x7f", "abc\x7f"},
  };
  for (const auto& c : cases) {
    CFStringRef key = Str(c.key);
    CFStringRef value = Str(c.stored);
    CFPreferencesSetAppValue(key, value, app);
    CFRelease(value);
    CFRelease(key);
  }
  ASSERT_TRUE(CFPreferencesAppSynchronize(app));  // writes
  ASSERT_TRUE(CFPreferencesAppSynchronize(app));  // nothing pending: reads the file again
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    CFStringRef key = Str(c.key);
    CFTypeRef value = CFPreferencesCopyAppValue(key, app);
    ASSERT_NE(value, nullptr);
    // 64 bytes covers every case with its NUL.
    char text[64] = {};
    ASSERT_TRUE(CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text, kCFStringEncodingUTF8));
    EXPECT_STREQ(text, c.read);
    CFRelease(value);
    CFRelease(key);
  }
  CFRelease(app);
}

// A file in UTF-7 can hold a surrogate without its pair, which no XML file
// may: written back, it is left out and the rest of the file stays readable.
TEST_F(Preferences, TextThatXmlCannotHoldLeavesTheFileReadable) {
  CFStringRef app = Str("org.ordanix.layer.utf7");
  std::string file = FileOf(app);
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-7\"?><plist version=\"1.0\"><dict>"
                         "<key>Half</key><string>a+2AA-b</string><key>Kept</key><true/></dict></plist>";
  CFStringRef half = Str("Half");
  CFStringRef kept = Str("Kept");
  CFStringRef fresh = Str("Fresh");
  CFTypeRef value = CFPreferencesCopyAppValue(kept, app);
  // Pointer comparison works because Booleans read back are the shared constant.
  ASSERT_EQ(value, kCFBooleanTrue);  // the file was read
  CFRelease(value);
  CFPreferencesSetAppValue(fresh, kCFBooleanTrue, app);
  ASSERT_TRUE(CFPreferencesAppSynchronize(app));  // writes
  ASSERT_TRUE(CFPreferencesAppSynchronize(app));  // reads the file again
  for (CFStringRef key : {kept, fresh}) {
    value = CFPreferencesCopyAppValue(key, app);
    EXPECT_EQ(value, kCFBooleanTrue);
    CFRelease(value);
  }
  value = CFPreferencesCopyAppValue(half, app);
  ASSERT_NE(value, nullptr);
  char text[16] = {};
  ASSERT_TRUE(CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text, kCFStringEncodingUTF8));
  // The unreadable character is dropped and the letters around it remain.
  EXPECT_STREQ(text, "ab");
  CFRelease(value);
  CFRelease(fresh);
  CFRelease(kept);
  CFRelease(half);
  CFRelease(app);
}

// Ten levels of ten references each: a gigabyte of text from a few hundred bytes.
std::string EntityBomb() {
  // Each level refers ten times to the one below, so e9 stands for 10^9 copies of the 40-character
  // e0.
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY e0 \"" + std::string(40, 'a') + "\">";
  for (int level = 1; level < 10; ++level) {
    doc += "<!ENTITY e" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) doc += "&e" + std::to_string(level - 1) + ";";
    doc += "\">";
  }
  return doc + "]><plist version=\"1.0\"><dict><key>A</key><string>&e9;</string></dict></plist>";
}

// Each broken file must read as no preferences: empty, cut short, not XML, a root that is not a
// dictionary, the entity bomb, 100000 nested arrays and a file over 1 MiB.
TEST_F(Preferences, DamagedFilesReadAsEmpty) {
  const std::string damaged[] = {"", "<plist version=\"1.0\"><dict><key>A</key>", "not xml at all \x01\x02",
                                 "<plist version=\"1.0\"><array/></plist>", EntityBomb(),
                                 "<plist version=\"1.0\"><dict><key>A</key>" + [] {
                                   std::string deep;
                                   for (int i = 0; i < 100000; ++i) deep += "<array>";
                                   return deep;
                                 }() + "</dict></plist>",
                                 // well-formed, but larger than any preference file
                                 "<plist version=\"1.0\"><dict><key>A</key><true/></dict></plist>" +
                                     std::string((1u << 20) + 1, ' ')};
  int n = 0;
  for (const std::string& content : damaged) {
    // A separate application id per file keeps what was read for one case from affecting the next.
    std::string id = "org.ordanix.layer.damaged" + std::to_string(n++);
    CFStringRef app = Str(id.c_str());
    std::string file = FileOf(app);
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << content;
    CFStringRef key = Str("A");
    EXPECT_EQ(CFPreferencesCopyAppValue(key, app), nullptr);
    CFRelease(key);
    CFRelease(app);
  }
}

// What stands in the file's place may be no file at all. A FIFO nobody
// writes to must not hold the start (an ordinary open waits for a writer),
// and an endless device must not be read.
TEST_F(Preferences, WhatIsNoRegularFileReadsAsEmpty) {
  // A FIFO, a symlink to an endless device and a directory, each placed where the preference file
  // should be.
  const std::function<void(const std::string&)> places[] = {
      [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
      [](const std::string& file) { fs::create_symlink("/dev/zero", file); },
      [](const std::string& file) { fs::create_directory(file); },
  };
  int n = 0;
  for (const auto& place : places) {
    std::string id = "org.ordanix.layer.special" + std::to_string(n++);
    SCOPED_TRACE(id);
    CFStringRef app = Str(id.c_str());
    std::string file = FileOf(app);
    fs::create_directories(fs::path(file).parent_path());
    place(file);
    CFStringRef key = Str("A");
    EXPECT_EQ(CFPreferencesCopyAppValue(key, app), nullptr);
    CFRelease(key);
    CFRelease(app);
  }
}

// Stored dates are UTC: a time that the local zone skips or repeats at a
// daylight-saving change is still read back exactly.
TEST_F(Preferences, DatesReadAsUTCWhateverTheLocalZone) {
  // Saves TZ so the process zone can be restored afterwards for the tests that follow.
  const char* keptZone = std::getenv("TZ");
  const std::string kept = keptZone ? keptZone : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  struct Case {
    const char* text;
    double absolute;
  } cases[] = {
      {"2024-03-31T02:30:00Z", 733545000},    // skipped in Berlin
      {"2024-10-27T02:30:00Z", 751689000},    // repeated in Berlin
      {"2024-03-31T02:30:00.5Z", 733545000.5},
  };
  // The first two times are exactly 210 days apart, 18144000 seconds, with no hour gained or lost,
  // because the text is read as UTC. The third checks that a half second is kept.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string id = "org.ordanix.layer.dates" + std::to_string(n++);
    CFStringRef app = Str(id.c_str());
    std::string file = FileOf(app);
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << "<plist version=\"1.0\"><dict><key>At</key><date>" << c.text << "</date></dict></plist>";
    CFStringRef key = Str("At");
    CFTypeRef value = CFPreferencesCopyAppValue(key, app);
    ASSERT_NE(value, nullptr);
    // The stored text must come back as a date object, not a string.
    EXPECT_EQ(CFGetTypeID(value), CFDateGetTypeID());
    EXPECT_DOUBLE_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(value)), c.absolute);
    CFRelease(value);
    CFRelease(key);
    CFRelease(app);
  }
  if (keptZone) ::setenv("TZ", kept.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
