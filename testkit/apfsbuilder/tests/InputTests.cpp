// Descriptions a volume cannot hold are refused with a message, before or
// while writing, never turned into a broken image.
#include "testkit/apfsbuilder/ApfsBuilder.h"
#include "testkit/apfsbuilder/tests/ImageCheck.h"

#include <gtest/gtest.h>

using namespace ApfsBuilder;

namespace {
// Builds write options that differ from the defaults only in byte offset and block count, so each
// refusal case below names just the two values it is about.
WriteOptions Options(uint64_t offset, uint64_t blocks) {
  WriteOptions options;
  options.Offset = offset;
  options.BlockCount = blocks;
  return options;
}
} // namespace

TEST(InputTest, CallsThatCannotBeStoredThrowWithAMessage) {
  struct Case {
    const char* Name;
    // Call receives the ids of a file and a folder made before it runs, so a case can misuse real
    // objects, for example a file given as a parent or a folder given as a hard-link target.
    std::function<void(Volume&, uint64_t file, uint64_t folder)> Call;
    const char* Message;
  } cases[] = {
      {"empty name", [](Volume& v, uint64_t, uint64_t) { v.AddFile(RootFolder, "", "x"); }, "cannot be stored"},
      {"dot", [](Volume& v, uint64_t, uint64_t) { v.AddFolder(RootFolder, "."); }, "cannot be stored"},
      {"dot dot", [](Volume& v, uint64_t, uint64_t) { v.AddFolder(RootFolder, ".."); }, "cannot be stored"},
      {"slash", [](Volume& v, uint64_t, uint64_t) { v.AddFile(RootFolder, "a/b", "x"); }, "'/'"},
      {"NUL", [](Volume& v, uint64_t, uint64_t) { v.AddFile(RootFolder, std::string("a\0b", 3), "x"); }, "NUL"},
      {"too long", [](Volume& v, uint64_t, uint64_t) { v.AddFile(RootFolder, std::string(256, 'a'), "x"); },
       "longer than 255"},
      {"bad UTF-8", [](Volume& v, uint64_t, uint64_t) { v.AddFile(RootFolder, "\xff\xfe", "x"); }, "UTF-8"},
      {"unknown parent", [](Volume& v, uint64_t, uint64_t) { v.AddFile(999, "a", "x"); }, "is not a folder"},
      {"file as parent", [](Volume& v, uint64_t file, uint64_t) { v.AddFile(file, "a", "x"); }, "is not a folder"},
      {"private folder as parent", [](Volume& v, uint64_t, uint64_t) { v.AddFile(PrivateFolder, "a", "x"); },
       "is not a folder"},
      {"link to folder", [](Volume& v, uint64_t, uint64_t folder) { v.AddHardLink(RootFolder, "l", folder); },
       "regular file"},
      {"empty symlink", [](Volume& v, uint64_t, uint64_t) { v.AddSymlink(RootFolder, "s", ""); }, "symlink target"},
      {"attribute twice",
       [](Volume& v, uint64_t file, uint64_t) {
         // The first value is accepted; the second call with the same name on the same object is
         // the one expected to throw.
         v.SetXattr(file, "a", "1");
         v.SetXattr(file, "a", "2");
       },
       "set twice"},
      {"inline too large",
       [](Volume& v, uint64_t file, uint64_t) { v.SetXattr(file, "a", std::string(4000, 'x'), XattrStorage::Inline); },
       "too large"},
      {"inline record beyond a node",
       [](Volume& v, uint64_t file, uint64_t) {
         // The same 3804-byte value is stored inline under a short name in the tree tests; here a
         // 200-byte name makes the whole record too large for a node, so forcing Inline must be
         // refused.
         v.SetXattr(file, std::string(200, 'n'), std::string(3804, 'x'), XattrStorage::Inline);
       },
       "too large"},
      {"attribute on nothing", [](Volume& v, uint64_t, uint64_t) { v.SetXattr(12345, "a", "1"); }, "unknown object"},
      {"overlapping ranges",
       [](Volume& v, uint64_t, uint64_t) {
         // {0, 50} covers bytes 0 to 49 and {40, 10} starts at 40, inside it, so the second range
         // does not begin at or after the end of the first.
         v.AddSparseFile(RootFolder, "s", 100, {{0, 50}, {40, 10}}, [](uint64_t, std::span<uint8_t>) {});
       },
       "must ascend"},
      {"range past the end",
       [](Volume& v, uint64_t, uint64_t) {
         // 90 + 20 = 110 reaches past the 100-byte file, which is reported with the same message
         // as out-of-order ranges.
         v.AddSparseFile(RootFolder, "s", 100, {{90, 20}}, [](uint64_t, std::span<uint8_t>) {});
       },
       "must ascend"},
      {"size without generator", [](Volume& v, uint64_t, uint64_t) { v.AddFile(RootFolder, "g", 10, nullptr); },
       "no generator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh container per case keeps objects stored by one case from changing the outcome of the
    // next.
    Container container;
    Volume& v = container.AddVolume("Input");
    uint64_t file = v.AddFile(RootFolder, "file", "x");
    uint64_t folder = v.AddFolder(RootFolder, "folder");
    // Only std::runtime_error is caught: any other exception escapes and fails the test, and a
    // call that returns normally is recorded as a failure by the next line.
    try {
      c.Call(v, file, folder);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // Matching a substring lets the message carry more detail, such as the offending name, as
      // long as it contains the expected phrase.
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
  }
}

TEST(InputTest, ContainersThatCannotHoldTheContentAreRefused) {
  struct Case {
    const char* Name;
    int Volumes;
    // Zero adds no file; any other value gives each volume one generated file of that many bytes.
    uint64_t FileSize;
    WriteOptions Options;
    const char* Message;
  } cases[] = {
      {"below the minimum size", 1, 0, Options(0, 1000), "not supported"},
      {"data does not fit", 1, 200ull << 20, Options(0, 40000), "is full"},
      {"too many volumes for the size", 2, 0, Options(0, 40000), "at most 1 volumes"},
      {"odd offset", 1, 0, Options(100, 0), "multiple of 512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ImageCheck::TempDir dir;
    Container container;
    // Volumes are named V0, V1 and so on, so the two-volume case uses distinct names and only
    // fails on space.
    for (int i = 0; i < c.Volumes; ++i) {
      std::string name = "V";
      name += std::to_string(i);
      Volume& v = container.AddVolume(name);
      if (c.FileSize)
        v.AddFile(RootFolder, "big", c.FileSize, [](uint64_t, std::span<uint8_t> out) {
          std::fill(out.begin(), out.end(), uint8_t(1));
        });
    }
    try {
      // The refusal may come before or during writing; either way a runtime_error with the message
      // is expected, and the temporary folder is removed when the iteration ends.
      container.Write(dir / "x.img", c.Options);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
  }
}
