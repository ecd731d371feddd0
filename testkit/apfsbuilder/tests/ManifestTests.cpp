// The manifest format of apfs-build: every directive reaches the image, and
// a malformed line is refused with its number.
#include "testkit/apfsbuilder/ApfsBuilder.h"
#include "testkit/apfsbuilder/Manifest.h"
#include "testkit/apfsbuilder/tests/ImageCheck.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

using namespace ApfsBuilder;

namespace {
std::string BuilderPatternText(uint64_t offset, size_t length) {
  std::string s(length, '\0');
  // Uses the builder's own PatternBytes, which fills the content of files given only a size, so
  // the expected bytes match without a copy of its formula.
  PatternBytes(offset, std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  return s;
}
} // namespace

TEST(ManifestTest, EveryDirectiveReachesTheImage) {
  std::istringstream manifest(R"(# two volumes
volume "Manifest Vol" role=user
folder docs mode=0700 uid=501 gid=20
file docs/a.txt "hello\nworld\n" modified=1600000000000000000
file docs/big.bin size=100000
sparse holes.bin size=1000000 data=4096+100,500000+10
symlink link "docs/a.txt"
hardlink docs/a-again.txt docs/a.txt
xattr docs/a.txt com.example.x "value with spaces"
xattr docs/a.txt com.example.y size=5000 stream
xattr "" com.example.root "on root"
compressed "docs/c c.txt" "compressed text compressed text compressed text"
special docs/tty char device=0x0401 mode=0600
volume second case-sensitive
file A "upper"
file a "lower\x21"
)");
  Container container;
  // Loading only adds volumes and entries to the container; nothing is written until Write below.
  LoadManifest(container, manifest);
  ImageCheck::TempDir dir;
  WriteResult result = container.Write(dir / "m.img", {});
  ASSERT_EQ(result.Volumes.size(), 2u);
  // Compression is among the features apfsck -u calls unknown.
  ImageCheck::ProgramResult fsck = ImageCheck::Apfsck(dir / "m.img", 0, "-cw");
  // Exit code 0 is required but, unlike ExpectApfsckClean, the output is not required to be empty.
  EXPECT_EQ(fsck.ExitCode, 0) << fsck.Out;

  uint64_t first = result.Volumes[0].SuperblockBlock, second = result.Volumes[1].SuperblockBlock;
  auto listed = ImageCheck::Fls(dir / "m.img", first);
  std::vector<std::string> paths;
  for (auto& [path, item] : listed)
    paths.push_back(path);
  // fls paths come back sorted as keys of a std::map, so this list is in byte order, not in
  // manifest order.
  EXPECT_EQ(paths, (std::vector<std::string>{"docs", "docs/a-again.txt", "docs/a.txt", "docs/big.bin",
                                             "docs/c c.txt", "docs/tty", "holes.bin", "link"}));
  // The special directive with "char" must show as a character device in fls.
  EXPECT_EQ(listed["docs/tty"].Type, 'c');
  EXPECT_EQ(listed["docs"].Uid, 501u);
  EXPECT_EQ(listed["docs"].Gid, 20u);
  // The hardlink directive must give the second name the same inode as docs/a.txt.
  EXPECT_EQ(listed["docs/a-again.txt"].Inode, listed["docs/a.txt"].Inode);
  auto icat = [&](uint64_t vsb, uint64_t inode) { return ImageCheck::Icat(dir / "m.img", vsb, std::to_string(inode)); };
  EXPECT_EQ(icat(first, listed["docs/a.txt"].Inode), "hello\nworld\n");
  EXPECT_TRUE(icat(first, listed["docs/big.bin"].Inode) == BuilderPatternText(0, 100000));
  std::string holes(1000000, '\0');
  // Only the two data ranges, 100 bytes at 4096 and 10 bytes at 500000, hold pattern bytes taken
  // at their own offsets; the rest of the million bytes must read as zeroes.
  holes.replace(4096, 100, BuilderPatternText(4096, 100));
  holes.replace(500000, 10, BuilderPatternText(500000, 10));
  EXPECT_TRUE(icat(first, listed["holes.bin"].Inode) == holes);
  EXPECT_EQ(icat(first, listed["docs/c c.txt"].Inode), "compressed text compressed text compressed text");

  std::string aStat = ImageCheck::Istat(dir / "m.img", first, listed["docs/a.txt"].Inode);
  // The modified time 1600000000000000000 ns is 1,600,000,000 seconds, which istat prints as
  // 2020-09-13 12:26:40 UTC.
  EXPECT_NE(aStat.find("Content Modified:\t2020-09-13 12:26:40.000000000 (UTC)"), std::string::npos) << aStat;
  std::smatch m;
  // istat prints each attribute's "(type-id)" just before its name; the captured pair is joined to
  // the inode to read the value with icat.
  ASSERT_TRUE(std::regex_search(aStat, m, std::regex(R"(\((\d+-\d+)\)\s+Name: com.example.x)")));
  EXPECT_EQ(ImageCheck::Icat(dir / "m.img", first, std::to_string(listed["docs/a.txt"].Inode) + "-" + m[1].str()),
            "value with spaces");
  // size=5000 with stream must give a non-resident attribute of 5000 bytes.
  EXPECT_NE(aStat.find("Name: com.example.y   Non-Resident   size: 5000"), std::string::npos) << aStat;
  EXPECT_NE(ImageCheck::Istat(dir / "m.img", first, listed["link"].Inode).find("Symbolic link to:\tdocs/a.txt"),
            std::string::npos);
  // The xattr line with an empty path puts the attribute on the root folder.
  EXPECT_NE(ImageCheck::Istat(dir / "m.img", first, RootFolder).find("Name: com.example.root"), std::string::npos);

  auto upper = ImageCheck::Fls(dir / "m.img", second);
  // The second volume is case-sensitive, so "A" and "a" are two files, not a clash.
  ASSERT_EQ(upper.size(), 2u);
  EXPECT_EQ(icat(second, upper["A"].Inode), "upper");
  // The manifest's \x21 escape must reach the image as the single byte shown in "lower!".
  EXPECT_EQ(icat(second, upper["a"].Inode), "lower!");
}

TEST(ManifestTest, MalformedLinesNameTheirNumber) {
  struct Case {
    std::string Text;
    std::string Message;
  } cases[] = {
      {"file a.txt \"x\"\n", "line 1: \"file\" before any volume line"},
      {"volume v\nfile missing/a.txt \"x\"\n", "line 2: folder \"missing\" is not described"},
      {"volume v\n\n# note\nfile a \"unclosed\n", "line 4: a quote is not closed"},
      {"volume v\nfile a size=12x\n", "line 2: \"12x\" is not a number"},
      {"volume v\nfile a \"x\" colour=red\n", "line 2: unknown option \"colour\""},
      {"volume v\nhardlink b nowhere\n", "line 2: \"nowhere\" is not described earlier"},
      {"volume v\nfolder d\nfolder d\n", ""}, // a clash is found when writing, not here
      {"volume v\nsparse s size=10 data=4-2\n", "line 2: data ranges are OFFSET+LENGTH"},
      {"volume v\nexplode now\n", "line 2: unknown directive \"explode\""},
      {"volume v\nspecial p door\n", "line 2: special needs fifo, socket, char or block"},
      {"volume v\nfile a/ \"x\"\nfile a \"y\"\n", ""},
      {"volume v role=astronaut\n", "line 1: \"astronaut\" is not a number"},
      {"volume v\nfile .. \"x\"\n", "line 2: name \"..\" cannot be stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    Container container;
    std::istringstream in(c.Text);
    // The second empty-message case loads two entries named after "a" without error as well.
    if (c.Message.empty()) {
      EXPECT_NO_THROW(LoadManifest(container, in));
      continue;
    }
    try {
      LoadManifest(container, in);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // Every message is expected to begin with "manifest ", so the text pairs "manifest" with the
      // line number checked by each case.
      EXPECT_NE(std::string(e.what()).find("manifest " + c.Message), std::string::npos) << e.what();
    }
  }
}
