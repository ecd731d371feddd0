// The content a volume describes must come back unchanged through The Sleuth
// Kit, in images apfsck finds consistent.
#include "testkit/apfsbuilder/ApfsBuilder.h"
#include "testkit/apfsbuilder/NameKey.h"
#include "testkit/apfsbuilder/tests/ImageCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <regex>

using namespace ApfsBuilder;
using ImageCheck::ExpectApfsckClean;
using ImageCheck::Listed;

namespace {

std::string Pattern(uint64_t offset, size_t length, uint8_t seed) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i)
    s[i] = char(uint8_t((offset + i) * 131 + (offset + i) / 4096 + seed));
  return s;
}

Generator PatternGenerator(uint64_t size, uint8_t seed) {
  // Captures size and seed by value so the generator stays valid after the caller's locals are
  // gone.
  return [size, seed](uint64_t offset, std::span<uint8_t> out) {
    // The builder must never ask for bytes past the end of the file.
    if (offset + out.size() > size)
      throw std::runtime_error("generator asked past the end");
    std::string s = Pattern(offset, out.size(), seed);
    std::memcpy(out.data(), s.data(), out.size());
  };
}

std::string IstatTime(uint64_t ns) {
  // Splits nanoseconds into whole seconds and the remainder. Example: 1600000000123456789 gives
  // "2020-09-13 12:26:40.123456789 (UTC)", the form istat prints.
  time_t seconds = time_t(ns / 1000000000);
  std::tm tm{};
  // gmtime_r keeps the result in UTC, matching istat, regardless of the machine's time zone.
  gmtime_r(&seconds, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09llu", (unsigned long long)(ns % 1000000000));
  return std::string(buf) + frac + " (UTC)";
}

// Attribute name -> "inode-type-id" that icat reads it by.
std::map<std::string, std::string> XattrIds(const std::string& istat, uint64_t inode) {
  std::map<std::string, std::string> ids;
  // \S+ stops at whitespace, so attribute names with spaces are not captured; a repeated name
  // keeps its last id.
  std::regex line(R"(Type: ExATTR \((\d+-\d+)\)\s+Name: (\S+))");
  for (auto it = std::sregex_iterator(istat.begin(), istat.end(), line); it != std::sregex_iterator(); ++it)
    ids[(*it)[2]] = std::to_string(inode) + "-" + (*it)[1].str();
  return ids;
}

struct Expected {
  char Type;
  uint64_t Inode;
  std::string Content; // files: bytes; symlinks: target
};

void ExpectTreeReadsBack(const std::filesystem::path& image, uint64_t vsb, const std::map<std::string, Expected>& want,
                         bool readContent = true) {
  // Both listed and want are std::maps, so their key lists come out sorted and can be compared
  // directly.
  std::map<std::string, Listed> listed = ImageCheck::Fls(image, vsb);
  std::vector<std::string> wantPaths, gotPaths;
  for (auto& [path, e] : want)
    wantPaths.push_back(path);
  for (auto& [path, l] : listed)
    gotPaths.push_back(path);
  // ASSERT stops at a mismatch, since the per-path lookups below use at() and would throw on a
  // missing path.
  ASSERT_EQ(gotPaths, wantPaths);
  for (auto& [path, e] : want) {
    const Listed& l = listed.at(path);
    EXPECT_EQ(l.Type, e.Type) << path;
    EXPECT_EQ(l.Inode, e.Inode) << path;
    if (e.Type == 'r') {
      // For a regular file, Content is its bytes, so its length must equal the size fls prints.
      EXPECT_EQ(l.Size, e.Content.size()) << path;
      // Like macOS, an empty file has no data stream, which icat reports as an error.
      if (readContent && !e.Content.empty()) {
        EXPECT_TRUE(ImageCheck::Icat(image, vsb, std::to_string(e.Inode)) == e.Content) << path;
      }
    } else if (e.Type == 'l') {
      // For a symlink, Content is the target, which istat prints on one line after "Symbolic link
      // to:".
      EXPECT_NE(ImageCheck::Istat(image, vsb, e.Inode).find("Symbolic link to:\t" + e.Content + "\n"),
                std::string::npos)
          << path;
    }
  }
}

} // namespace

TEST(TreeTest, EveryKindOfEntryReadsBackThroughTheSleuthKit) {
  ImageCheck::TempDir dir;
  Container container;
  Volume& v = container.AddVolume("Tree");
  std::map<std::string, Expected> want;

  uint64_t docs = v.AddFolder(RootFolder, "docs");
  // The inner AddFolder runs first, so "deep" is created just before "er"; `deep` holds the id of
  // "er".
  uint64_t deep = v.AddFolder(v.AddFolder(docs, "deep"), "er");
  want["docs"] = {'d', docs, ""};
  // The test expects consecutive ids, so the intermediate folder's inode is one less than that of
  // "er".
  want["docs/deep"] = {'d', deep - 1, ""};
  want["docs/deep/er"] = {'d', deep, ""};
  want["empty.txt"] = {'r', v.AddFile(RootFolder, "empty.txt", ""), ""};
  want["docs/note.txt"] = {'r', v.AddFile(docs, "note.txt", "a note\n"), "a note\n"};
  std::string exact(8192, 'x');
  // Exactly 8192 bytes fills two whole blocks with no partial tail.
  want["docs/deep/er/two-blocks"] = {'r', v.AddFile(deep, "two-blocks", exact), exact};
  // 200 KiB + 17 bytes, so the generated file ends mid-block and the generator sees a short final
  // piece.
  uint64_t genSize = 200 * 1024 + 17;
  uint64_t gen = v.AddFile(docs, "generated.bin", genSize, PatternGenerator(genSize, 7));
  want["docs/generated.bin"] = {'r', gen, Pattern(0, genSize, 7)};

  // Hard links: every name lists the same inode with the same content.
  uint64_t shared = v.AddFile(docs, "shared.txt", "shared content\n");
  v.AddHardLink(RootFolder, "shared-link", shared);
  v.AddHardLink(deep, "shared-deep", shared);
  want["docs/shared.txt"] = {'r', shared, "shared content\n"};
  want["shared-link"] = {'r', shared, "shared content\n"};
  want["docs/deep/er/shared-deep"] = {'r', shared, "shared content\n"};

  want["to-note"] = {'l', v.AddSymlink(RootFolder, "to-note", "docs/note.txt"), "docs/note.txt"};
  std::string longTarget = std::string(300, 'p') + "/target";
  // A 307-byte target, longer than the short targets tested elsewhere, must still read back whole.
  want["docs/far"] = {'l', v.AddSymlink(docs, "far", longTarget), longTarget};

  EXPECT_EQ(v.Lookup("docs/deep/er"), deep);
  // Lookup ignores a leading slash and empty components between slashes.
  EXPECT_EQ(v.Lookup("/docs//shared.txt"), shared);
  EXPECT_EQ(v.Lookup("shared-link"), shared);
  EXPECT_EQ(v.Lookup(""), RootFolder);
  // A missing name gives 0 rather than throwing.
  EXPECT_EQ(v.Lookup("docs/missing"), 0u);
  // A path continuing below a regular file gives 0 as well.
  EXPECT_EQ(v.Lookup("docs/note.txt/below-a-file"), 0u);

  WriteResult result = container.Write(dir / "tree.img", {});
  ASSERT_EQ(result.Volumes.size(), 1u);
  ExpectApfsckClean(dir / "tree.img");
  ExpectTreeReadsBack(dir / "tree.img", result.Volumes[0].SuperblockBlock, want);

  std::string istat = ImageCheck::Istat(dir / "tree.img", result.Volumes[0].SuperblockBlock, shared);
  // One file and two hard links make three names for the shared inode.
  EXPECT_NE(istat.find("Number of Links: 3"), std::string::npos) << istat;
}

TEST(TreeTest, AttributesInlineAndAsStreamsOnFilesAndFolders) {
  ImageCheck::TempDir dir;
  Container container;
  Volume& v = container.AddVolume("Attrs");
  uint64_t file = v.AddFile(RootFolder, "file.txt", "data\n");
  uint64_t folder = v.AddFolder(RootFolder, "folder");
  // 3804 bytes is the largest value stored inline with a short name; the Input tests show a
  // 200-byte name with it is refused when forced inline.
  std::string largestInline(3804, 'i');
  std::string stream = Pattern(0, 70000, 3);
  struct Case {
    uint64_t Object;
    std::string Name;
    std::string Value;
    XattrStorage Storage;
    // Resident is what istat must print for the attribute: true for inline values, false for
    // streams.
    bool Resident;
  } cases[] = {
      {file, "com.example.small", "value42", XattrStorage::Auto, true},
      {file, "com.example.largest-inline", largestInline, XattrStorage::Auto, true},
      {file, "com.example.stream", stream, XattrStorage::Auto, false},
      {file, "com.example.forced-stream", "tiny", XattrStorage::Stream, false},
      {file, "com.example.empty", "", XattrStorage::Inline, true},
      // A long name leaves no room in a node for the largest inline value.
      {file, std::string(200, 'n'), largestInline, XattrStorage::Auto, false},
      {folder, "com.example.on-folder", "folder value", XattrStorage::Auto, true},
      {folder, "com.example.folder-stream", std::string(5000, 'f'), XattrStorage::Auto, false},
  };
  for (const Case& c : cases)
    v.SetXattr(c.Object, c.Name, c.Value, c.Storage);
  WriteResult result = container.Write(dir / "attrs.img", {});
  ExpectApfsckClean(dir / "attrs.img");
  uint64_t vsb = result.Volumes[0].SuperblockBlock;
  // istat runs once per object; every case on that object searches the same report.
  std::map<uint64_t, std::string> istat{{file, ImageCheck::Istat(dir / "attrs.img", vsb, file)},
                                        {folder, ImageCheck::Istat(dir / "attrs.img", vsb, folder)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::map<std::string, std::string> ids = XattrIds(istat[c.Object], c.Object);
    ASSERT_TRUE(ids.count(c.Name)) << istat[c.Object];
    // The case's name goes into the regex unescaped; the names used here contain dots, which match
    // any character and so still match themselves.
    std::regex line("Name: " + c.Name + "\\s+(Resident|Non-Resident)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(istat[c.Object], m, line));
    EXPECT_EQ(m[1] == "Resident", c.Resident);
    // An empty value is not read with icat, which reports empty content as an error.
    if (!c.Value.empty()) {
      EXPECT_TRUE(ImageCheck::Icat(dir / "attrs.img", vsb, ids[c.Name]) == c.Value);
    }
  }
}

TEST(TreeTest, OwnerModeAndTimesReachTheInode) {
  ImageCheck::TempDir dir;
  Container container;
  Volume& v = container.AddVolume("Meta");
  Metadata meta;
  meta.Permissions = 0750;
  meta.Uid = 501;
  meta.Gid = 20;
  // Times are nanoseconds since the Unix epoch; each has distinct sub-second digits, so a field
  // stored at second precision fails.
  meta.CreateTime = 1600000000123456789ull;
  meta.ModifyTime = 1650000000987654321ull;
  meta.ChangeTime = 1660000000000000001ull;
  meta.AccessTime = 1670000000500000000ull;
  // The same metadata goes to a file and a folder, so both kinds of inode are checked.
  uint64_t file = v.AddFile(RootFolder, "script.sh", "#!/bin/sh\n", meta);
  uint64_t folder = v.AddFolder(RootFolder, "private", meta);
  WriteResult result = container.Write(dir / "meta.img", {});
  ExpectApfsckClean(dir / "meta.img");
  uint64_t vsb = result.Volumes[0].SuperblockBlock;
  struct Case {
    uint64_t Inode;
    std::string Mode;
  } cases[] = {{file, "rrwxr-x---"}, {folder, "drwxr-x---"}};
  for (const Case& c : cases) {
    std::string istat = ImageCheck::Istat(dir / "meta.img", vsb, c.Inode);
    // Each field is checked with its label and tab layout as istat prints it, so a time landing in
    // the wrong field fails.
    EXPECT_NE(istat.find("Mode:\t" + c.Mode + "\n"), std::string::npos) << istat;
    EXPECT_NE(istat.find("owner / group: 501 / 20\n"), std::string::npos) << istat;
    EXPECT_NE(istat.find("Created:\t\t" + IstatTime(meta.CreateTime)), std::string::npos) << istat;
    EXPECT_NE(istat.find("Content Modified:\t" + IstatTime(meta.ModifyTime)), std::string::npos) << istat;
    EXPECT_NE(istat.find("Attributes Modified:\t" + IstatTime(meta.ChangeTime)), std::string::npos) << istat;
    EXPECT_NE(istat.find("Accessed:\t\t" + IstatTime(meta.AccessTime)), std::string::npos) << istat;
  }
}

TEST(TreeTest, NamesInManyScriptsHashAndSortAsApfsckExpects) {
  // Precomposed and decomposed forms, scripts whose canonical decomposition
  // differs from the stored bytes (Hangul, nukta), astral characters, case.
  const std::vector<std::string> names = {
      "Ünïcødé.txt", "Cafe\xCC\x81.txt", "caf\xC3\xA9-2.txt", "файл.txt", "ΑΡΧΕΙΟ.txt", "文件.txt",
      "ファイル.txt", "한국어 파일.txt", "ملف.txt", "קובץ.txt", "फ़ाइल.txt", "😀 emoji.txt", "ǅ titlecase",
      "İstanbul", "Straße", "x", std::string(255, 'n'), "ÅNGSTRÖM",
  };
  // The same names run through both volumes, since hashing and sorting differ between
  // case-sensitive and case-insensitive forms.
  for (bool caseSensitive : {false, true}) {
    SCOPED_TRACE(caseSensitive ? "case-sensitive" : "case-insensitive");
    ImageCheck::TempDir dir;
    Container container;
    Volume& v = container.AddVolume("Names", caseSensitive);
    uint64_t folder = v.AddFolder(RootFolder, "名前");
    std::map<std::string, Expected> want;
    want["名前"] = {'d', folder, ""};
    for (const std::string& name : names) {
      // Each name is used twice: as a file inside the folder and as a folder at the root, so both
      // directory and file entries are checked.
      want["名前/" + name] = {'r', v.AddFile(folder, name, name), name};
      // With 18 names, want holds 1 + 2 * 18 = 37 paths.
      want[name] = {'d', v.AddFolder(RootFolder, name), ""};
    }
    WriteResult result = container.Write(dir / "names.img", {});
    ExpectApfsckClean(dir / "names.img");
    // Names are what this case is about; contents are covered elsewhere.
    ExpectTreeReadsBack(dir / "names.img", result.Volumes[0].SuperblockBlock, want, false);
  }
}

TEST(TreeTest, NamesThatAVolumeCannotTellApartAreRefused) {
  struct Case {
    std::string First, Second;
    bool CaseSensitive;
    bool Clash;
  } cases[] = {
      {"Readme.txt", "README.TXT", false, true},
      {"Readme.txt", "README.TXT", true, false},
      {"caf\xC3\xA9", "cafe\xCC\x81", true, true}, // same name in two normal forms
      {"caf\xC3\xA9", "CAFE\xCC\x81", false, true},
      {"a", "b", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.First + " / " + c.Second);
    ImageCheck::TempDir dir;
    Container container;
    Volume& v = container.AddVolume("Clash", c.CaseSensitive);
    v.AddFile(RootFolder, c.First, "1");
    v.AddFile(RootFolder, c.Second, "2");
    // The clash is found during Write, not when the second name is added.
    if (c.Clash) {
      EXPECT_THROW(container.Write(dir / "clash.img", {}), std::runtime_error);
    } else {
      WriteResult r = container.Write(dir / "clash.img", {});
      // Two names listed shows that neither entry was dropped or merged.
      EXPECT_EQ(ImageCheck::Fls(dir / "clash.img", r.Volumes[0].SuperblockBlock).size(), 2u);
      ExpectApfsckClean(dir / "clash.img");
    }
  }
}

TEST(TreeTest, SparseFilesReadAsZeroesInTheirHoles) {
  constexpr uint64_t K = 4096;
  struct Case {
    std::string Name;
    uint64_t Size;
    std::vector<DataRange> Ranges;
  } cases[] = {
      {"hole-in-middle", 10 * K, {{0, 2 * K}, {8 * K, 2 * K}}},
      {"hole-at-end", 1 << 20, {{0, 3 * K}}},
      {"hole-at-start", 6 * K + 5, {{5 * K, K + 5}}},
      {"only-hole", 3 * K + 1, {}},
      {"unaligned-ranges", 50000, {{100, 10}, {5000, 3000}, {9000, 1}, {40000, 5000}}},
      {"ranges-sharing-a-block", 5 * K, {{10, 20}, {100, 50}, {K - 1, 2}}},
  };
  ImageCheck::TempDir dir;
  Container container;
  Volume& v = container.AddVolume("Sparse");
  std::map<std::string, Expected> want;
  // Each case gets its own seed, so a file reading back another file's data would not match.
  uint8_t seed = 1;
  for (const Case& c : cases) {
    std::string content(c.Size, '\0');
    for (const DataRange& r : c.Ranges)
      content.replace(r.Offset, r.Length, Pattern(r.Offset, r.Length, seed));
    want[c.Name] = {'r', v.AddSparseFile(RootFolder, c.Name, c.Size, c.Ranges, PatternGenerator(c.Size, seed)),
                    content};
    ++seed;
  }
  WriteResult result = container.Write(dir / "sparse.img", {});
  ExpectApfsckClean(dir / "sparse.img");
  ExpectTreeReadsBack(dir / "sparse.img", result.Volumes[0].SuperblockBlock, want);
}

TEST(TreeTest, CompressedFilesDecompressThroughTheSleuthKit) {
  std::string numbers;
  // 40,000 numbered lines compress well; the whole string is 228,894 bytes as the case list notes.
  for (int i = 1; i <= 40000; ++i)
    numbers += std::to_string(i) + "\n";
  std::string noise(70000, '\0');
  uint32_t state = 1;
  for (char& c : noise) {
    // A linear congruential sequence, with each byte taken from bits above the low 16 of the
    // state, gives data that does not compress.
    state = state * 1103515245u + 12345u;
    c = char(state >> 16);
  }
  struct Case {
    std::string Name;
    std::string Data;
    bool InResourceFork;
  } cases[] = {
      {"inline.txt", numbers.substr(0, 3000), false},
      {"one-piece.txt", numbers.substr(0, 60000), true},
      {"many-pieces.txt", numbers, true}, // 228,894 bytes: four 64 KiB pieces
      {"incompressible.bin", noise, true}, // pieces stored raw behind 0xff
  };
  ImageCheck::TempDir dir;
  Container container;
  Volume& v = container.AddVolume("Compressed");
  std::map<std::string, uint64_t> inodes;
  for (const Case& c : cases)
    inodes[c.Name] = v.AddCompressedFile(RootFolder, c.Name, c.Data);
  WriteResult result = container.Write(dir / "compressed.img", {});
  uint64_t vsb = result.Volumes[0].SuperblockBlock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string istat = ImageCheck::Istat(dir / "compressed.img", vsb, inodes[c.Name]);
    EXPECT_NE(istat.find("com.apple.decmpfs"), std::string::npos);
    EXPECT_EQ(istat.find("com.apple.ResourceFork") != std::string::npos, c.InResourceFork);
    std::smatch m;
    // The DECOMP attribute's size must be the uncompressed length, and residency tells whether the
    // data is inline or in the resource fork.
    ASSERT_TRUE(std::regex_search(istat, m, std::regex(R"(Name: DECOMP\s+(Resident|Non-Resident, Compressed)\s+size: (\d+))")))
        << istat;
    EXPECT_EQ(m[1] == "Resident", !c.InResourceFork);
    EXPECT_EQ(m[2], std::to_string(c.Data.size()));
    // Reading back through icat must undo the compression for every kind, including the raw
    // incompressible pieces.
    EXPECT_TRUE(ImageCheck::Icat(dir / "compressed.img", vsb, std::to_string(inodes[c.Name])) == c.Data);
  }

  // apfsck (-u) counts compression among the features it does not know, and
  // rejects resource-fork compression, so it checks the inline kind alone.
  ImageCheck::TempDir inlineDir;
  Container inlineContainer;
  // Only the inline 3000-byte case is rebuilt here, in a container of its own, so apfsck never
  // sees a resource fork.
  inlineContainer.AddVolume("Inline").AddCompressedFile(RootFolder, "inline.txt", cases[0].Data);
  inlineContainer.Write(inlineDir / "inline.img", {});
  ExpectApfsckClean(inlineDir / "inline.img", 0, "-cw");
}

TEST(TreeTest, NormalizationSensitiveVolumesStorePlainNames) {
  // Two normal forms of one name are two names here, kept in byte order
  // with a plain length in place of the hash. (The Sleuth Kit reads only
  // hashed names, so apfsck and the raw records are the judges.)
  ImageCheck::TempDir dir;
  Container container;
  VolumeOptions options;
  options.Name = "Plain";
  options.CaseSensitive = true;
  options.NormalizationSensitive = true;
  Volume& v = container.AddVolume(options);
  uint64_t folder = v.AddFolder(RootFolder, "names");
  // The first two names are NFC and NFD forms of one name, both accepted here; Ä and mixed case
  // check that no folding is applied.
  const std::vector<std::string> names = {"caf\xC3\xA9", "cafe\xCC\x81", "Zeta", "alpha", "\xC3\x84", "B"};
  for (const std::string& name : names)
    v.AddFile(folder, name, name);
  WriteResult result = container.Write(dir / "plain.img", {});
  ExpectApfsckClean(dir / "plain.img");

  std::string image = ImageCheck::ReadFile(dir / "plain.img", 0, size_t(result.UsedBlocks) * 4096);
  std::string vsb = image.substr(size_t(result.Volumes[0].SuperblockBlock) * 4096, 4096);
  // Bytes 56 to 63 are the incompatible-features field; all zero means neither case nor
  // normalization insensitivity is set.
  EXPECT_EQ(vsb.substr(56, 8), std::string(8, '\0')) << "no case or normalization insensitivity";
  for (const std::string& name : names) {
    // The search key is the 8-byte header, the parent id with 9 in its top four bits.
    uint64_t header = folder | (9ull << 60);
    std::string key(reinterpret_cast<const char*>(&header), 8);
    // Then a 2-byte little-endian length counting the trailing NUL (the name "B" gives 2) and the
    // NUL-ended name; a hashed key would put a hash next to the length, so a match shows the plain
    // form.
    key += char(name.size() + 1);
    key += '\0';
    key += name + '\0';
    EXPECT_NE(image.find(key), std::string::npos) << name;
  }
  VolumeOptions wrong = options;
  wrong.CaseSensitive = false;
  // Normalization sensitivity is accepted only together with case sensitivity; the same options
  // with case insensitivity must throw.
  EXPECT_THROW(container.AddVolume(wrong), std::runtime_error);
}

TEST(TreeTest, NamesSharingAHashSortByNameNotByLength) {
  // Find two names whose hashes collide, the shorter one sorting after the
  // longer: ordering by the whole hash-and-length field would swap them.
  std::map<uint32_t, std::string> seen;
  std::string shorter, longer;
  for (uint32_t i = 0; i < 5000000 && shorter.empty(); ++i) {
    std::string name = "n";
    name += std::to_string(i);
    // Shifting right by 10 drops the low 10 bits, the name length, leaving only the hash for
    // comparison.
    uint32_t hash = MakeNameKey(name, NameForm::CaseInsensitive).LengthAndHash >> 10;
    auto [it, fresh] = seen.emplace(hash, name);
    // Only pairs of different lengths matter, since ordering by the whole field puts the shorter
    // name first whenever the hashes tie.
    if (!fresh && it->second.size() != name.size()) {
      const std::string& a = it->second.size() < name.size() ? it->second : name;
      const std::string& b = it->second.size() < name.size() ? name : it->second;
      // The pair is kept only if the shorter name sorts after the longer byte by byte, as "n9"
      // does after "n10"; otherwise the search goes on.
      if (a > b) {
        shorter = a;
        longer = b;
      }
    }
  }
  // No such pair among the first 5,000,000 names stops the test here instead of checking an empty
  // name.
  ASSERT_FALSE(shorter.empty());
  ImageCheck::TempDir dir;
  Container container;
  Volume& v = container.AddVolume("Hashes");
  std::map<std::string, Expected> want;
  // "other" adds a name with an unrelated hash, so the directory holds more than the colliding
  // pair.
  for (const std::string& name : {shorter, longer, std::string("other")})
    want[name] = {'r', v.AddFile(RootFolder, name, name), name};
  WriteResult result = container.Write(dir / "hashes.img", {});
  ExpectApfsckClean(dir / "hashes.img");
  ExpectTreeReadsBack(dir / "hashes.img", result.Volumes[0].SuperblockBlock, want);
}

TEST(TreeTest, PipesSocketsAndDeviceNodesKeepTheirTypes) {
  struct Case {
    std::string Name;
    SpecialKind Kind;
    uint32_t Device;
    char Type; // as fls prints the name type
    std::string IstatType;
  } cases[] = {
      {"pipe", SpecialKind::Fifo, 0, 'p', "Named Pipe (FIFO)"},
      {"socket", SpecialKind::Socket, 0, 's', "Socket"},
      {"tty", SpecialKind::CharDevice, 0x0401, 'c', "Character Device"},
      {"disk", SpecialKind::BlockDevice, 0x0801, 'b', "Block Device"},
  };
  ImageCheck::TempDir dir;
  Container container;
  Volume& v = container.AddVolume("Special");
  std::map<std::string, uint64_t> inodes;
  for (const Case& c : cases)
    inodes[c.Name] = v.AddSpecial(RootFolder, c.Name, c.Kind, c.Device);
  v.AddFile(RootFolder, "file", "x");
  // A device number is refused for a fifo; only the device kinds carry one.
  EXPECT_THROW(v.AddSpecial(RootFolder, "pipe2", SpecialKind::Fifo, 7), std::runtime_error);
  WriteResult result = container.Write(dir / "special.img", {});
  // The four special nodes are counted apart from the one regular file.
  EXPECT_EQ(result.Volumes[0].Others, 4u);
  EXPECT_EQ(result.Volumes[0].Files, 1u);
  ExpectApfsckClean(dir / "special.img"); // apfsck counts them against the superblock
  uint64_t vsb = result.Volumes[0].SuperblockBlock;
  auto listed = ImageCheck::Fls(dir / "special.img", vsb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(listed[c.Name].Type, c.Type);
    EXPECT_EQ(listed[c.Name].Inode, inodes[c.Name]);
    EXPECT_NE(ImageCheck::Istat(dir / "special.img", vsb, inodes[c.Name]).find("Type:\t" + c.IstatType + "\n"),
              std::string::npos);
  }
}

TEST(TreeTest, EncryptedVolumesListButKeepContentsScrambled) {
  // apfsck knows only volumes whose metadata is encrypted too and rejects
  // this kind ("wrong encryption flag"), so The Sleuth Kit and the raw
  // records are the judges here.
  ImageCheck::TempDir dir;
  Container container;
  VolumeOptions options;
  options.Name = "Locked";
  options.Encrypted = true;
  Volume& v = container.AddVolume(options);
  uint64_t folder = v.AddFolder(RootFolder, "private");
  std::string secret = "the plain text must not be on the disk";
  uint64_t a = v.AddFile(folder, "a.txt", secret);
  // A sparse file with 5000 bytes of data at 8192 checks that extents and holes stay readable in
  // an encrypted volume.
  uint64_t b = v.AddSparseFile(RootFolder, "b.bin", 100000, {{8192, 5000}}, PatternGenerator(100000, 4));
  uint64_t empty = v.AddFile(RootFolder, "empty", "");
  WriteResult result = container.Write(dir / "locked.img", {});
  uint64_t vsb = result.Volumes[0].SuperblockBlock;

  ImageCheck::ProgramResult pstat = ImageCheck::Run({"pstat", "-P", "apfs", (dir / "locked.img").string()});
  EXPECT_NE(pstat.Out.find("Encrypted: Yes"), std::string::npos) << pstat.Out;
  std::map<std::string, Expected> want = {{"private", {'d', folder, ""}},
                                          {"private/a.txt", {'r', a, ""}},
                                          {"b.bin", {'r', b, ""}},
                                          {"empty", {'r', empty, ""}}};
  auto listed = ImageCheck::Fls(dir / "locked.img", vsb);
  ASSERT_EQ(listed.size(), want.size());
  for (auto& [path, e] : want)
    EXPECT_EQ(listed[path].Inode, e.Inode) << path;
  // fls reports the logical size, so the listed size still equals the plain text's length.
  EXPECT_EQ(listed["private/a.txt"].Size, secret.size());

  std::string image = ImageCheck::ReadFile(dir / "locked.img", 0, size_t(result.UsedBlocks) * 4096);
  // The plain text must appear nowhere in the used blocks, so it was scrambled before being
  // written.
  EXPECT_EQ(image.find(secret), std::string::npos);
  // icat reads the stored bytes without a key, so it must not return the plain text.
  EXPECT_NE(ImageCheck::Icat(dir / "locked.img", vsb, std::to_string(a)), secret);
  // One crypto state per file with data, numbered after the last object.
  for (uint64_t id : {empty + 1, empty + 2}) {
    // The header is the id with 7 in its top four bits; the two ids after `empty` belong to a.txt
    // and b.bin, the files with data.
    uint64_t header = id | (7ull << 60);
    EXPECT_NE(image.find(std::string(reinterpret_cast<const char*>(&header), 8)), std::string::npos) << id;
  }
  std::string superblock = image.substr(size_t(vsb) * 4096, 4096);
  uint64_t flags = 0, nextId = 0;
  // Bytes 264 and 176 of the volume superblock hold its flags and next object id.
  std::memcpy(&flags, superblock.data() + 264, 8);
  std::memcpy(&nextId, superblock.data() + 176, 8);
  EXPECT_EQ(flags & 1, 0u) << "not flagged unencrypted";
  // The next free id is after the two crypto states, so empty + 3.
  EXPECT_EQ(nextId, empty + 3);
}
