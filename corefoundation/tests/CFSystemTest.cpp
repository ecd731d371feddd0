// Bundles, constants by name, URLs and errors.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "corefoundation/CoreFoundation.h"
#include "corefoundation/tests/LeakCheck.h"
#include "framework/Dictionary.h"

using namespace CoreFoundation;

namespace {

namespace fs = std::filesystem;

class CFBundleTest : public LeakCheck {};

TEST_F(CFBundleTest, SharedBundlesAndConstantsByName) {
  // The shared bundles are kept: repeated calls return the same pointer.
  EXPECT_EQ(CFBundle::CarbonFramework(), CFBundle::CarbonFramework());
  EXPECT_EQ(CFBundle::Application(), CFBundle::Application());
  EXPECT_EQ(CFBundle::CarbonFramework()->Identifier(), "com.apple.Carbon");

  // Bundles looked up by identifier are new wrappers on each call, yet Operator_Compare finds them
  // equal and returns 0.
  auto a = CFBundle::NewCFBundleFromID("com.apple.CoreFoundation");
  auto b = CFBundle::NewCFBundleFromID("com.apple.CoreFoundation");
  EXPECT_NE(a, b);
  EXPECT_EQ(a->Operator_Compare(b), 0);

  // DataPointerNotRetained gives the address where the named constant is stored, so the value is
  // read out of that memory with memcpy.
  void* at = CFBundle::CarbonFramework()->DataPointerNotRetained("kCFBooleanTrue");
  ASSERT_NE(at, nullptr);
  const void* stored;
  std::memcpy(&stored, at, sizeof stored);
  EXPECT_EQ(stored, kCFBooleanTrue);
  double version;
  // This constant is stored as a double at the returned address.
  std::memcpy(&version, a->DataPointerNotRetained("kCFCoreFoundationVersionNumber"), sizeof version);
  EXPECT_GT(version, 0);
  EXPECT_EQ(CFBundle::CarbonFramework()->DataPointerNotRetained("kNoSuchConstant"), nullptr);

  // StringPointerRetained returns the named text with a retain that the caller releases; an
  // unknown name gives an empty text, still retained, rather than null.
  const void* appID = CFBundle::CarbonFramework()->StringPointerRetained("kCFPreferencesCurrentApplication");
  EXPECT_EQ(appID, kCFPreferencesCurrentApplication);
  CFRelease(appID);
  const void* missing = CFBundle::CarbonFramework()->StringPointerRetained("kNoSuchString");
  EXPECT_EQ(StringFromCFString(missing), "");
  CFRelease(missing);

  // An unknown identifier gives a nil wrapper, not a null pointer, and every accessor then answers
  // empty, null or false.
  auto unknown = CFBundle::NewCFBundleFromID("org.example.none");
  EXPECT_TRUE(IsNil(unknown));
  EXPECT_EQ(unknown->DataPointerNotRetained("kCFNull"), nullptr);
  const void* empty = unknown->StringPointerRetained("kCFNull");
  EXPECT_EQ(CFStringGetLength(empty), 0);
  CFRelease(empty);
  EXPECT_EQ(unknown->Identifier(), "");
  EXPECT_EQ(unknown->URL(), nullptr);
  EXPECT_EQ(unknown->ExecutableFile(), nullptr);
  EXPECT_EQ(unknown->InfoDictionary(), nullptr);
  EXPECT_EQ(unknown->InfoDictionaryValue("CFBundleIdentifier"), nullptr);
  EXPECT_FALSE(unknown->Load());
}

TEST_F(CFBundleTest, MainBundleIsTheTreeAroundTheProgram) {
  auto app = CFBundle::Application();
  // Layout comes from the executable path: for /x/bin/tool the root is /x, frameworks lie in
  // /x/lib and resources in a fixed folder under /x/share, and the identifier ends in "tool".
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path root = exe.parent_path().parent_path();
  EXPECT_EQ(app->URL()->Path(true), root.string());
  EXPECT_EQ(app->ExecutableFile()->Path(true), exe.string());
  EXPECT_EQ(app->FrameworksDirectory()->Path(true), (root / "lib").string());
  EXPECT_EQ(app->ResourcesDirectory()->Path(true), (root / "share" / "ordanix").string());
  EXPECT_EQ(app->SupportFilesDirectory()->Path(true), root.string());
  EXPECT_EQ(app->Identifier(), "org.ordanix." + exe.filename().string());
  auto name = app->InfoDictionaryValue("CFBundleExecutable");
  ASSERT_TRUE(std::dynamic_pointer_cast<CFString>(name));
  EXPECT_EQ(name->VariantValue().StringValue(), exe.filename().string());
  EXPECT_EQ(app->InfoDictionaryValue("NoSuchKey"), nullptr);
  EXPECT_GE(app->InfoDictionary()->Count(), 2);
  EXPECT_TRUE(app->Load());
  EXPECT_THROW(app->Resource("db_structure", "sql", ""), RuntimeException);
  // The program's own exported functions are found by name.
  EXPECT_NE(app->FunctionPointerForName("CFRetain"), nullptr);
}

TEST_F(CFBundleTest, FolderBundles) {
  // The process id in the folder name keeps concurrent runs apart; the folder is removed at the
  // end of the test.
  fs::path dir = fs::temp_directory_path() / ("bundles-" + std::to_string(::getpid()));
  fs::create_directories(dir / "Tool" / "bin");
  fs::create_directories(dir / "Plain");
  // Only "Tool" has an Info.plist; its executable sits in bin under the name given by
  // CFBundleExecutable.
  std::ofstream(dir / "Tool" / "Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<string>org.ordanix.tool</string><key>CFBundleExecutable</key><string>tool</string></dict></plist>";
  std::ofstream(dir / "Tool" / "bin" / "tool") << "not a program";

  // Null URLs give null, while a folder without an Info.plist gives a nil wrapper.
  EXPECT_EQ(CFBundle::NewCFBundleFromURL(nullptr), nullptr);
  EXPECT_EQ(CFBundle::NewCFBundlesFromFolder(nullptr), nullptr);
  EXPECT_TRUE(IsNil(CFBundle::NewCFBundleFromURL(CFURL::CreateFromPOSIXPath((dir / "Plain").string(), true))));

  auto tool = CFBundle::NewCFBundleFromURL(CFURL::CreateFromPOSIXPath((dir / "Tool").string(), true));
  ASSERT_FALSE(IsNil(tool));
  EXPECT_EQ(tool->Identifier(), "org.ordanix.tool");
  EXPECT_EQ(tool->ExecutableFile()->Path(true), (dir / "Tool" / "bin" / "tool").string());
  EXPECT_FALSE(tool->Load());  // not loadable code: the error is released unread

  // The folder scan keeps only subfolders that form bundles, so "Tool" is listed and "Plain" is
  // not.
  auto all = CFBundle::NewCFBundlesFromFolder(CFURL::CreateFromPOSIXPath(dir.string(), true));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Count(), 1);
  auto first = std::dynamic_pointer_cast<CFBundle>(all->CFValue(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Identifier(), "org.ordanix.tool");
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- URLs

class CFURLTest : public LeakCheck {};

TEST_F(CFURLTest, TextsPartsAndBase) {
  // The base carries user, password and port, so every part accessor can be checked on the
  // resolved URL.
  auto base = std::make_shared<CFURL>(std::string("https://user:pw@ordanix.example.org:8080/docs/"));
  // The relative text is kept as given, and StringValue resolves it against the base path
  // "/docs/".
  CFURL relative(base, "guide/start.html?x=1");
  EXPECT_EQ(relative.RelativeURL(), "guide/start.html?x=1");
  EXPECT_EQ(relative.StringValue(), "https://user:pw@ordanix.example.org:8080/docs/guide/start.html?x=1");
  ASSERT_TRUE(relative.BaseURL());
  EXPECT_TRUE(relative.BaseURL()->Equals(base));
  EXPECT_EQ(relative.Scheme(), "https");
  // Passing a copy routine makes StringValue apply it to this URL and return the result as text.
  EXPECT_EQ(relative.StringValue(&CFURL::CopyHostName), "ordanix.example.org");
  EXPECT_EQ(relative.StringValue(&CFURL::CopyUserName), "user");
  EXPECT_EQ(relative.StringValue(&CFURL::CopyPassword), "pw");
  EXPECT_EQ(relative.StringValue(&CFURL::CopyNetLocation), "user:pw@ordanix.example.org:8080");
  EXPECT_EQ(relative.StringValue(&CFURL::CopyQueryString), "x=1");
  EXPECT_EQ(relative.VariantValue().StringValue(), relative.StringValue());
  EXPECT_EQ(relative.Path(true), "");  // no file-system form
  EXPECT_FALSE(relative.Item());
  // The static copy routines refuse a null URL with NilObjectException.
  EXPECT_THROW(CFURL::CopyScheme(nullptr), NilObjectException);

  CFURL plain(std::string("https://ordanix.example.org/"));
  EXPECT_EQ(plain.BaseURL(), nullptr);
  // A null base counts the same as no base.
  EXPECT_TRUE(plain.Equals(std::make_shared<CFURL>(nullptr, "https://ordanix.example.org/")));
}

TEST_F(CFURLTest, FilePathsAndItems) {
  fs::path dir = fs::temp_directory_path();
  // true marks a directory, so the URL text ends in a slash.
  auto folder = CFURL::CreateFromPOSIXPath(dir.string(), true);
  EXPECT_EQ(folder->Scheme(), "file");
  EXPECT_EQ(folder->StringValue().back(), '/');
  EXPECT_EQ(folder->Path(false), dir.string());
  EXPECT_EQ(*folder->Item(), dir);
  auto spaced = CFURL::CreateFromPOSIXPath("/tmp/a b/ü.txt", false);
  // The space becomes %20 and ü its two UTF-8 bytes; Path(true) decodes them again.
  EXPECT_EQ(spaced->StringValue(), "file:///tmp/a%20b/%C3%BC.txt");
  EXPECT_EQ(spaced->Path(true), "/tmp/a b/ü.txt");
  // The volume name is dropped and colons become slashes: "Disk:Users:me" gives "/Users/me".
  EXPECT_EQ(CFURL::CreateFromHFSPath("Disk:Users:me", false)->Path(true), "/Users/me");
  EXPECT_EQ(CFURL(fs::path(dir)).Path(true), dir.string());
  EXPECT_FALSE(CFURL(fs::path(dir)).Kind().empty());
  EXPECT_EQ(CFURL(fs::path(dir)).LabelName(), "");

  std::string longName(5000, 'x');  // needs more than the first buffer sizes
  EXPECT_EQ(CFURL::CreateFromPOSIXPath("/" + longName, false)->Path(true), "/" + longName);
}

TEST_F(CFURLTest, WrapperWithoutReference) {
  // An empty path and unparsable text both give a nil wrapper; AbsoluteURL then returns a nil
  // wrapper, not null.
  for (auto url : {std::make_shared<CFURL>(fs::path()), std::make_shared<CFURL>(std::string("http://[bad"))}) {
    EXPECT_TRUE(IsNil(url));
    EXPECT_EQ(url->StringValue(), "");
    EXPECT_EQ(url->RelativeURL(), "");
    EXPECT_EQ(url->Scheme(), "");
    EXPECT_EQ(url->Path(true), "");
    EXPECT_EQ(url->Kind(), "");
    EXPECT_EQ(url->BaseURL(), nullptr);
    EXPECT_FALSE(url->Item());
    auto absolute = url->AbsoluteURL();
    ASSERT_TRUE(absolute);
    EXPECT_TRUE(IsNil(absolute));
  }
}

// ---------------------------------------------------------------- errors

class CFErrorTest : public LeakCheck {};

TEST_F(CFErrorTest, CodeDomainAndDescription) {
  const void* domain = CFStringCreateWithCString(nullptr, "org.ordanix.test", kCFStringEncodingUTF8);
  const void* ref = CFErrorCreate(nullptr, domain, -36, nullptr);
  CFRelease(domain);
  {
    // A borrowing wrapper (false) retains: the count is 2 while it lives and back to 1 after its
    // scope.
    auto error = std::make_shared<CFError>(ref, false);
    EXPECT_EQ(CFGetRetainCount(ref), 2);
    EXPECT_EQ(error->Code(), -36);
    EXPECT_EQ(error->Domain(), "org.ordanix.test");
    // Without user info, the description is built from the domain and the code, and each call
    // returns the same text.
    EXPECT_EQ(error->Description(), "The operation failed (org.ordanix.test error -36).");
    EXPECT_EQ(error->Description(), error->Description());
    EXPECT_TRUE(error->VariantValue().IsNil());
    CFTypePtr asBase = error;
    // Through a base pointer, Description gives the error's own text.
    EXPECT_EQ(asBase->Description(), error->Description());
  }
  EXPECT_EQ(CFGetRetainCount(ref), 1);
  // Ownership is taken here (true), so this wrapper's release balances the creation.
  CFError owned(ref, true);
  CFError none(nullptr, false);
  // A wrapper over no error answers 0 and empty texts instead of throwing.
  EXPECT_EQ(none.Code(), 0);
  EXPECT_EQ(none.Domain(), "");
  EXPECT_EQ(none.Description(), "");
}

}  // namespace
