#include "app/fuzz/PreferenceFileHarness.h"

#include <stdlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/CFPreferences.h"
#include "app/SmartPreferences.h"
#include "corefoundation/PlistXml.h"
#include "framework/Dictionary.h"
#include "framework/MemoryBlock.h"
#include "platform/cf/CFInternal.h"

namespace PreferenceFileHarness {

namespace {

namespace fs = std::filesystem;

const char* const kAppName = "OrdanixPrefsFuzz";
const char* const kMarkerKey = "Ordanix fuzz marker";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "preference file harness: %s\n", what);
  std::abort();
}

// The stores' folders, made once per process under the temporary folder
// and named to both stores through the environment they read.
struct Folders {
  fs::path root;
  fs::path systemFile;  // the system back end's file, from the store itself
  fs::path dataFile;    // the file back end's Preferences.plist

  Folders() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/ordanix-prefs-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) fail("no temporary folder");
    root = name.data();
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    fs::create_directories(root / "data" / kAppName);
    dataFile = root / "data" / kAppName / "Preferences.plist";
    char path[PATH_MAX];
    if (!OxCFPreferencesGetFilePath(static_cast<CFStringRef>(CFPreferences::AppID()), path, sizeof path))
      fail("the system store has no file");
    systemFile = path;
    fs::create_directories(systemFile.parent_path());
  }
  ~Folders() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Folders& TheFolders() {
  static Folders folders;
  return folders;
}

void WriteWhole(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("input not written");
}

std::string ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

volatile uint64_t gSink;

// Every conversion a caller may ask of a stored value, down the containers.
void Touch(const Variant& v) {
  uint64_t sum = 0;
  if (v.IsArray()) {
    for (const Variant& e : *v.ArrayValue()) Touch(e);
  } else if (auto dict = v.As<Dictionary>()) {
    for (int32_t i = 0; i < dict->Count(); ++i) {
      Touch(dict->Key(i));
      Touch(dict->ValueAt(i));
    }
  } else if (auto block = v.As<MemoryBlock>()) {
    for (size_t i = 0; i < block->Size(); ++i) sum += block->Data()[i];
  } else {
    sum += v.StringValue().size() + static_cast<uint64_t>(v.Int64Value()) + v.BooleanValue() + v.ColorValue().rgb;
    const double d = v.DoubleValue();
    sum += d == d ? 1 : 0;
    if (auto date = v.DateValue()) sum += date->SQLDateTime().size();
  }
  gSink = gSink + sum;
}

// The getters as the application calls them, with a default of every kind.
void ReadThroughStore(SmartPreferences& store, const std::string& key) {
  static const Variant kDefaults[] = {Variant(),          Variant(true),        Variant(int32_t{7}),
                                      Variant(int64_t{1} << 40), Variant(2.5),  Variant("text"),
                                      Variant(Color{0x102030})};
  for (const Variant& fallback : kDefaults) Touch(store.Value(key, fallback, false));
  if (auto dict = store.ValueAsDict(key)) Touch(Variant(dict));
  if (auto list = store.ValueAsArray(key)) Touch(Variant(list));
  gSink = gSink + store.HasKey(key);
}

// Whether a text holds a character no XML file can (a control character, a
// surrogate without its pair): the writer leaves those out.
bool HoldsUnwritable(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      ++i;
      continue;
    }
    const char16_t u = c.unicode();
    if ((u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r') || u == 0xFFFE || u == 0xFFFF || c.isSurrogate())
      return true;
  }
  return false;
}

bool HoldsUnwritable(CFTypeRef value) {
  const CFTypeID kind = CFGetTypeID(value);
  if (kind == CFStringGetTypeID()) return HoldsUnwritable(cfl::TextOf(value));
  if (kind == CFArrayGetTypeID()) {
    for (CFIndex i = 0, n = CFArrayGetCount(value); i < n; ++i)
      if (HoldsUnwritable(CFArrayGetValueAtIndex(value, i))) return true;
    return false;
  }
  if (kind == CFDictionaryGetTypeID()) {
    const CFIndex n = CFDictionaryGetCount(value);
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(value, keys.data(), values.data());
    for (CFIndex i = 0; i < n; ++i)
      if (HoldsUnwritable(keys[static_cast<size_t>(i)]) || HoldsUnwritable(values[static_cast<size_t>(i)])) return true;
  }
  return false;
}

// The system back end, which the application uses: its file is loaded when
// the store is clean and synchronised, as at start-up, and written back
// whole when a value changed.
void ExerciseSystemStore(const std::string& bytes, const Folders& folders, int64_t marker) {
  WriteWhole(folders.systemFile, bytes);
  const void* app = CFPreferences::AppID();
  if (!CFPreferencesAppSynchronize(static_cast<CFStringRef>(app))) fail("system store not loaded");

  CFMutableDictionaryRef parsed = cfl::PropertyListFromXml(bytes);
  if (!parsed)
    parsed = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  SmartPreferences store(kAppName, false);
  const CFIndex count = CFDictionaryGetCount(parsed);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(parsed, keys.data(), values.data());
  for (const void* key : keys) {
    const std::string name = cfl::TextOf(key).toStdString();
    Touch(CFPreferences::ValueOrDefault(name, Variant()));
    ReadThroughStore(store, name);
  }

  // A changed value makes the store write the file; it must read back as the
  // store held it.
  store.SetValue(kMarkerKey, Variant(marker));
  store.Sync(false);
  if (store.IsDirty()) fail("system store not written");
  const std::string written = ReadWhole(folders.systemFile);
  CFMutableDictionaryRef back = cfl::PropertyListFromXml(written);
  if (!back) {
    std::fprintf(stderr, "%s\n", written.c_str());
    fail("system store wrote a file it cannot read");
  }
  CFStringRef markerKey = cfl::NewString(QString::fromUtf8(kMarkerKey));
  CFNumberRef markerValue = CFNumberCreate(nullptr, kCFNumberSInt64Type, &marker);
  CFDictionarySetValue(parsed, markerKey, markerValue);
  const bool same = HoldsUnwritable(parsed) || CFEqual(parsed, back);
  CFRelease(markerValue);
  CFRelease(markerKey);
  CFRelease(back);
  CFRelease(parsed);
  if (!same) fail("system store file does not read back as written");
}

// What the file back end's writer cannot give back by design: a nil value
// (written as false) and a one-entry dictionary keyed "cfarray" (its value
// written without the key).
bool WrittenWithLoss(const Variant& v, bool top) {
  if (v.IsNil()) return true;
  if (v.IsArray()) {
    for (const Variant& e : *v.ArrayValue())
      if (WrittenWithLoss(e, false)) return true;
    return false;
  }
  auto dict = v.As<Dictionary>();
  if (!dict) return false;
  if (dict->Count() == 1 && dict->Key(0) == Variant("cfarray") && (!top || !dict->ValueAt(0).IsArray())) return true;
  for (int32_t i = 0; i < dict->Count(); ++i)
    if (WrittenWithLoss(dict->ValueAt(i), false)) return true;
  return false;
}

// The file back end: the store reads its Preferences.plist when it is made,
// and writes it on Sync once something changed.
bool ExerciseFileStore(const std::string& bytes, const Folders& folders, int64_t marker) {
  WriteWhole(folders.dataFile, bytes);
  auto parsed = std::make_shared<Dictionary>();
  const bool accepted = PlistXml::ParseText(parsed, bytes);
  {
    SmartPreferences store(kAppName, true);
    for (const Variant& key : parsed->Keys()) ReadThroughStore(store, key.StringValue());
    store.SetValue(kMarkerKey, Variant(marker));
    store.Sync(false);
    if (store.IsDirty()) fail("file store not written");
  }
  parsed->SetValue(Variant(kMarkerKey), Variant(marker));
  auto back = std::make_shared<Dictionary>();
  const bool readBack = PlistXml::ReadFile(back, folders.dataFile);
  if (!WrittenWithLoss(Variant(parsed), true)) {
    if (!readBack) fail("file store wrote a file it cannot read");
    if (PlistXml::ToText(back, true, true) != PlistXml::ToText(parsed, true, true))
      fail("file store file does not read back as written");
  }
  return accepted;
}

}  // namespace

bool RunOne(const uint8_t* data, size_t size) {
  static int64_t runs = 0;
  Folders& folders = TheFolders();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  ++runs;
  ExerciseSystemStore(bytes, folders, runs);
  return ExerciseFileStore(bytes, folders, runs);
}

}  // namespace PreferenceFileHarness
