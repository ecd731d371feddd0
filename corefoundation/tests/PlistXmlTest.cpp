/*
 * Tests a writer and reader of property-list text in two formats, plist and xmldict, each indented
 * or flat. Fixture builds one dictionary holding every kind the writer knows; the writer's output
 * for it is compared byte for byte with four checked-in golden documents, and the reader tests
 * parse those same documents back and check each kind. A table of hand-written documents then
 * checks which ones ParseText accepts, that a refused document leaves the target dictionary
 * unchanged, and what lands under a key. Further tests cover the top-level array convention, cut
 * cycles, control characters, replacing a file on disk, merging into dictionaries already present
 * and the nesting limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "corefoundation/PlistXml.h"
#include "framework/MemoryBlock.h"

namespace {

namespace fs = std::filesystem;

// CF_TEST_DATA_DIR is a macro naming the folder that holds the golden documents.
fs::path DataDir() { return fs::path(CF_TEST_DATA_DIR); }

// Binary mode keeps the bytes exact, line endings included, so the comparisons are byte for byte.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Byte i is i*7+3 cut to 8 bits: 3, 10, 17 and so on up to byte 36 = 255, after which byte 37
// wraps to 6, so the block spans many byte values.
MemoryBlockRef Bytes(size_t n) {
  auto block = std::make_shared<MemoryBlock>(n);
  for (size_t i = 0; i < n; ++i) block->Data()[i] = static_cast<uint8_t>(i * 7 + 3);
  return block;
}

// One value of every kind the writer knows, nested containers, a container
// stored twice and an entry keyed by a number.
DictionaryRef Fixture() {
  // shared is placed both inside inner and under "Shared", so the writer meets the same dictionary
  // twice.
  auto shared = std::make_shared<Dictionary>();
  shared->SetValue("Leaf", int32_t{1});
  auto inner = std::make_shared<VariantArray>(VariantArray{int32_t{1}, "two", VariantArray{3.5}, shared});
  auto d = std::make_shared<Dictionary>();
  d->SetValue("Int32", int32_t{-42});
  d->SetValue("Int64", int64_t{5000000000});
  // 0.1 + 0.2 is not exactly 0.3, so the writer must print enough digits for the reader to get the
  // same double back.
  d->SetValue("Double", 0.1 + 0.2);
  d->SetValue("Single", 1.5f);
  d->SetValue("Date", std::make_shared<Date>(2024, 3, 5, 14, 7, 9));
  d->SetValue("Text", "Fish & <Chips> Grüße");
  d->SetValue("Blanks", " \t ");
  d->SetValue("True", true);
  d->SetValue("False", false);
  // Nil and Currency are kinds the formats cannot keep; the reader test checks what each comes
  // back as.
  d->SetValue("Nil", Variant());
  d->SetValue("Color", Color{0xFF8000});
  d->SetValue("Data", Bytes(100));
  d->SetValue("EmptyData", std::make_shared<MemoryBlock>(0));
  d->SetValue("Array", inner);
  d->SetValue("EmptyArray", VariantArray{});
  d->SetValue("EmptyDict", std::make_shared<Dictionary>());
  d->SetValue("Shared", shared);
  d->SetValue("Currency", Currency{15000});
  // A number used as a key; the reader returns it as the text "7".
  d->SetValue(int32_t{7}, "seven");
  return d;
}

// plist picks the plist format over xmldict, and indent picks indented over flat output.
struct Golden {
  const char* file;
  bool plist;
  bool indent;
};

const Golden kGoldens[] = {
    {"fixture-plist-indented.plist", true, true},
    {"fixture-plist-flat.plist", true, false},
    {"fixture-xmldict-indented.xml", false, true},
    {"fixture-xmldict-flat.xml", false, false},
};

TEST(PlistXmlWriter, MatchesCheckedInDocumentsByteForByte) {
  for (const Golden& g : kGoldens) {
    std::string text = PlistXml::ToText(Fixture(), g.plist, g.indent);
    // When the update environment variable is set, the golden file is rewritten from the current
    // output first, so the comparison then passes by construction.
    if (std::getenv("ORDANIX_UPDATE_EXPECTED")) std::ofstream(DataDir() / g.file, std::ios::binary) << text;
    EXPECT_EQ(text, ReadAll(DataDir() / g.file)) << g.file;
  }
}

TEST(PlistXmlWriter, TopLevelArrayConvention) {
  auto only = std::make_shared<Dictionary>();
  // A dictionary whose only entry is "cfarray" is written as a top-level array instead of a dict.
  only->SetValue("cfarray", VariantArray{int32_t{1}});
  // Indented plist output puts one more tab on each nested level and leaves an empty line before
  // the closing tag.
  EXPECT_EQ(PlistXml::ToText(only, true, true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n\t<array>\n\t\t<integer>1</integer>\n\t</array>\n\n</plist>\n");
  // In xmldict form the array sits directly inside the version 1.1 root element.
  std::string xmldict = PlistXml::ToText(only, false, false);
  EXPECT_NE(xmldict.find("<xmldict version=\"1.1\"><array><integer>1</integer></array>\n</xmldict>"),
            std::string::npos)
      << xmldict;

  auto back = std::make_shared<Dictionary>();
  // Parsing stores the top-level array under "cfarray" again, so writing and reading undo each
  // other.
  ASSERT_TRUE(PlistXml::ParseText(back, xmldict));
  ASSERT_TRUE(back->HasKey("cfarray"));
  EXPECT_EQ(back->Value("cfarray").ArrayValue()->at(0).Int32Value(), 1);

  // An empty dictionary is written as an empty dict element.
  EXPECT_EQ(PlistXml::ToText(std::make_shared<Dictionary>(), true, true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n</dict>\n</plist>\n");

  // With a second entry the "cfarray" key is an ordinary key.
  only->SetValue("other", true);
  // Flat output leaves no whitespace between elements.
  std::string two = PlistXml::ToText(only, true, false);
  EXPECT_NE(two.find("<dict><key>cfarray</key><array><integer>1</integer></array><key>other</key><true/>"),
            std::string::npos)
      << two;
}

TEST(PlistXmlWriter, CutsOnlyCycles) {
  auto d = std::make_shared<Dictionary>();
  auto self = std::make_shared<VariantArray>();
  self->push_back(int32_t{1});
  self->push_back(self);  // a cycle
  d->SetValue("Loop", self);
  // The inner reference back to the array is written as an empty array, while its first element is
  // kept.
  std::string text = PlistXml::ToText(d, true, false);
  EXPECT_NE(text.find("<key>Loop</key><array><integer>1</integer><array/></array>"), std::string::npos) << text;
  self->clear();  // break the cycle so the array can be freed
}

TEST(PlistXmlWriter, KeepsControlCharactersOutAndTheFileReadable) {
  auto d = std::make_shared<Dictionary>();
  // The string holds a \x01 control byte and a carriage return; after the round trip the \x01 is
  // gone and the \r remains.
  d->SetValue("Odd", std::string("a\x01" "b\rc"));
  auto back = std::make_shared<Dictionary>();
  ASSERT_TRUE(PlistXml::ParseText(back, PlistXml::ToText(d, true, true)));
  EXPECT_EQ(back->Value("Odd").StringValue(), "ab\rc");
}

TEST(PlistXmlWriter, WriteFileReplacesOnlyWhenComplete) {
  // The process ID in the folder name keeps concurrent runs apart.
  fs::path dir = fs::temp_directory_path() / ("plistxml-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "Preferences.plist";
  // The old contents let the test see that the file was replaced.
  std::ofstream(file) << "old contents";
  ASSERT_TRUE(PlistXml::WriteFile(Fixture(), file, true, true));
  EXPECT_EQ(ReadAll(file), ReadAll(DataDir() / "fixture-plist-indented.plist"));
  // Exactly one entry remains in the folder, so the write leaves no extra file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A folder that cannot be written: False, and the old file is untouched.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  // An empty dictionary is written so that any change to the file would show as different content.
  bool written = PlistXml::WriteFile(std::make_shared<Dictionary>(), file, true, true);
  // Permissions are restored before any check so remove_all can still delete the folder.
  fs::permissions(dir, fs::perms::owner_all);
  if (::geteuid() != 0) {
    EXPECT_FALSE(written);  // root writes anyway
  }
  // When the write was refused, the file must still hold the earlier fixture output byte for byte.
  if (!written) {
    EXPECT_EQ(ReadAll(file), ReadAll(DataDir() / "fixture-plist-indented.plist"));
  }
  // A missing parent folder also gives false, and the writer does not create it.
  EXPECT_FALSE(PlistXml::WriteFile(Fixture(), dir / "missing" / "x.plist", true, true));
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- reader

DictionaryRef ReadGolden(const Golden& g) {
  // A failed read is reported here, but the dictionary is still returned so the caller's checks go
  // on.
  auto d = std::make_shared<Dictionary>();
  EXPECT_TRUE(PlistXml::ReadFile(d, DataDir() / g.file)) << g.file;
  return d;
}

TEST(PlistXmlReader, RestoresEveryKindFromTheCheckedInDocuments) {
  for (const Golden& g : kGoldens) {
    SCOPED_TRACE(g.file);
    DictionaryRef d = ReadGolden(g);
    // Type codes are checked as well as values: -42 must come back as Int32 and 5000000000 as
    // Int64.
    EXPECT_EQ(d->Value("Int32").TypeCode(), Variant::TypeInt32);
    EXPECT_EQ(d->Value("Int32").Int32Value(), -42);
    EXPECT_EQ(d->Value("Int64").TypeCode(), Variant::TypeInt64);
    EXPECT_EQ(d->Value("Int64").Int64Value(), 5000000000);
    EXPECT_EQ(d->Value("Double").DoubleValue(), 0.1 + 0.2);
    // The 1.5 written as Single reads back as a double.
    EXPECT_EQ(d->Value("Single").DoubleValue(), 1.5);
    EXPECT_EQ(d->Value("Date").TypeCode(), Variant::TypeDate);
    EXPECT_EQ(d->Value("Date").DateValue()->SQLDateTime(), "2024-03-05 14:07:09");
    EXPECT_EQ(d->Value("Text").StringValue(), "Fish & <Chips> Grüße");
    EXPECT_EQ(d->Value("Blanks").StringValue(), " \t ");
    EXPECT_EQ(d->Value("True").TypeCode(), Variant::TypeBoolean);
    EXPECT_TRUE(d->Value("True").BooleanValue());
    EXPECT_FALSE(d->Value("False").BooleanValue());
    EXPECT_EQ(d->Value("Color").TypeCode(), Variant::TypeColor);
    EXPECT_EQ(d->Value("Color").ColorValue().rgb, 0xFF8000u);
    auto data = d->Value("Data").As<MemoryBlock>();
    ASSERT_TRUE(data);
    // Comparing all bytes as text over the full size makes any lost or changed byte fail.
    EXPECT_EQ(data->StringValue(0, data->Size()), Bytes(100)->StringValue(0, 100));
    ASSERT_TRUE(d->Value("EmptyData").As<MemoryBlock>());
    EXPECT_EQ(d->Value("EmptyData").As<MemoryBlock>()->Size(), 0u);

    auto array = d->Value("Array").ArrayValue();
    ASSERT_TRUE(array);
    ASSERT_EQ(array->size(), 4u);
    EXPECT_EQ((*array)[1].StringValue(), "two");
    ASSERT_TRUE((*array)[2].IsArray());
    EXPECT_EQ((*array)[2].ArrayValue()->at(0).DoubleValue(), 3.5);
    // Element 3 is the shared dictionary.
    ASSERT_TRUE((*array)[3].As<Dictionary>());
    EXPECT_EQ((*array)[3].As<Dictionary>()->Value("Leaf").Int32Value(), 1);
    // The dictionary stored a second time comes back in full, as its own copy.
    ASSERT_TRUE(d->Value("Shared").As<Dictionary>());
    EXPECT_EQ(d->Value("Shared").As<Dictionary>()->Value("Leaf").Int32Value(), 1);
    EXPECT_EQ(d->Value("EmptyArray").ArrayValue()->size(), 0u);
    EXPECT_EQ(d->Value("EmptyDict").As<Dictionary>()->Count(), 0);
    EXPECT_EQ(d->Value("7").StringValue(), "seven");  // keys come back as texts

    // What the format cannot hold: false in a plist document, nil in xmldict.
    for (const char* key : {"Nil", "Currency"}) {
      // In plist documents both keys come back as Booleans; in xmldict both are present and hold
      // nil.
      if (g.plist) {
        EXPECT_EQ(d->Value(key).TypeCode(), Variant::TypeBoolean) << key;
      } else {
        EXPECT_TRUE(d->HasKey(key)) << key;
        EXPECT_TRUE(d->Value(key).IsNil()) << key;
      }
    }
    // No key is lost, not even those whose value the format could not keep.
    EXPECT_EQ(d->Count(), Fixture()->Count());
  }
}

// Wraps a body in the XML declaration and a plist root of the given version, with no DOCTYPE.
std::string Plist(const std::string& body, const std::string& version = "1.0") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"" + version + "\">" + body + "</plist>";
}

// A null key means only acceptance is checked; a nil expected value means the key must be missing,
// except "cfarray", which must hold an array starting with 1.
struct ReaderCase {
  const char* name;
  std::string document;
  bool accepted;
  const char* key;       // checked when not null
  Variant expected;      // nil: the key must be missing
};

// Ten levels of ten references each: a gigabyte of text from a few hundred bytes.
std::string EntityBomb() {
  // e0 is 40 characters and each later entity holds ten references to the one before, so e9 stands
  // for 40 × 10^9 characters.
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY e0 \"" + std::string(40, 'a') + "\">";
  for (int level = 1; level < 10; ++level) {
    doc += "<!ENTITY e" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) doc += "&e" + std::to_string(level - 1) + ";";
    doc += "\">";
  }
  return doc + "]><plist version=\"1.0\"><dict><key>k</key><string>&e9;</string></dict></plist>";
}

TEST(PlistXmlReader, AcceptsRefusesAndSkipsAsDocumented) {
  // Skipped values leave the key out while the document is still accepted; an integer with a
  // fraction keeps its whole part, 7, and a colour may carry "#", "&h", "&c" or no prefix.
  const ReaderCase cases[] = {
      {"entity expansion bomb refused", EntityBomb(), false, nullptr, Variant()},
      {"huge integer skipped", Plist("<dict><key>k</key><integer>1" + std::string(400, '0') + "</integer></dict>"),
       true, "k", Variant()},
      {"huge real skipped", Plist("<dict><key>k</key><real>1e999</real></dict>"), true, "k", Variant()},
      {"64-bit integer kept", Plist("<dict><key>k</key><integer>5000000000</integer></dict>"), true, "k",
       int64_t{5000000000}},
      {"negative 64-bit", Plist("<dict><key>k</key><integer>-9223372036854775808</integer></dict>"), true, "k",
       INT64_MIN},
      {"unsigned 64-bit", Plist("<dict><key>k</key><integer>18446744073709551615</integer></dict>"), true, "k",
       UINT64_MAX},
      {"integer with fraction", Plist("<dict><key>k</key><integer>7.9</integer></dict>"), true, "k", int32_t{7}},
      {"malformed integer skipped", Plist("<dict><key>k</key><integer>12abc</integer></dict>"), true, "k",
       Variant()},
      {"malformed real skipped", Plist("<dict><key>k</key><real>one</real></dict>"), true, "k", Variant()},
      {"malformed date skipped", Plist("<dict><key>k</key><date>2024-02-30T10:00:00Z</date></dict>"), true, "k",
       Variant()},
      {"malformed colour skipped", Plist("<dict><key>k</key><color>#GG0000</color></dict>"), true, "k", Variant()},
      {"malformed data skipped", Plist("<dict><key>k</key><data>@@@@</data></dict>"), true, "k", Variant()},
      {"colour with #", Plist("<dict><key>k</key><color>#FF0000</color></dict>"), true, "k", Color{0xFF0000}},
      {"colour with &h", Plist("<dict><key>k</key><color>&amp;hFF0000</color></dict>"), true, "k", Color{0xFF0000}},
      {"colour with &c", Plist("<dict><key>k</key><color>&amp;cFF0000</color></dict>"), true, "k", Color{0xFF0000}},
      {"bare colour", Plist("<dict><key>k</key><color>FF0000</color></dict>"), true, "k", Color{0xFF0000}},
      {"whitespace-only string", Plist("<dict><key>k</key><string>  </string></dict>"), true, "k", "  "},
      {"two keys drop the value", Plist("<dict><key>a</key><key>b</key><string>x</string></dict>"), true, "b",
       Variant()},
      {"top-level array", Plist("<array><integer>1</integer></array>"), true, "cfarray", Variant()},
      {"array then key and value", Plist("<array/><key>x</key><string>y</string>"), true, "x", "y"},
      {"root string", "<string>abc</string>", true, "cfstring", "abc"},
      {"bare dict root", "<dict><key>k</key><true/></dict>", true, "k", true},
      {"xmldict 1.1", "<xmldict version=\"1.1\"><key>k</key><null/><key>j</key><integer>3</integer></xmldict>", true,
       "j", int32_t{3}},
      {"xmldict 0.9", "<xmldict version=\"0.9\"><key>k</key><integer>3</integer></xmldict>", true, "k", int32_t{3}},
      {"plist without version", "<plist><dict><key>k</key><integer>3</integer></dict></plist>", true, "k",
       int32_t{3}},
      {"plist 1.1 refused", Plist("<dict/>", "1.1"), false, nullptr, Variant()},
      {"xmldict 1.2 refused", "<xmldict version=\"1.2\"/>", false, nullptr, Variant()},
      {"plist of whitespace refused", Plist("  \n "), false, nullptr, Variant()},
      {"plist holding a string refused", Plist("<string>x</string>"), false, nullptr, Variant()},
      {"malformed XML refused", "<plist version=\"1.0\"><dict>", false, nullptr, Variant()},
      {"external entity refused",
       "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"http://127.0.0.1:9/x.dtd\" [<!ENTITY e SYSTEM "
       "\"file:///etc/passwd\">]><plist version=\"1.0\"><dict><key>k</key><string>&e;</string></dict></plist>",
       false, nullptr, Variant()},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<Dictionary>();
    // The sentinel entry shows whether a refused document changed the dictionary.
    d->SetValue("untouched", true);
    EXPECT_EQ(PlistXml::ParseText(d, c.document), c.accepted);
    if (!c.accepted) {
      // A refused document adds nothing: only the sentinel is left.
      EXPECT_EQ(d->Count(), 1);
    }
    if (!c.key) continue;
    if (c.expected.IsNil()) {
      if (std::string(c.key) == "cfarray") {
        ASSERT_TRUE(d->HasKey("cfarray"));
        EXPECT_EQ(d->Value("cfarray").ArrayValue()->at(0).Int32Value(), 1);
      } else {
        EXPECT_FALSE(d->HasKey(c.key));
      }
      continue;
    }
    ASSERT_TRUE(d->HasKey(c.key));
    Variant got = d->Value(c.key);
    // Type code and text form are compared rather than a single numeric value, so the type chosen
    // for each integer is checked as well as its digits.
    EXPECT_EQ(got.TypeCode(), c.expected.TypeCode());
    EXPECT_EQ(got.StringValue(), c.expected.StringValue());
  }
}

TEST(PlistXmlReader, DatesAreUtcInBothForms) {
  // Both the "T…Z" form and the space-separated form must read as the same UTC moment.
  for (const char* text : {"2024-03-05T14:07:09Z", "2024-03-05 14:07:09"}) {
    auto d = std::make_shared<Dictionary>();
    ASSERT_TRUE(PlistXml::ParseText(d, Plist(std::string("<dict><key>k</key><date>") + text + "</date></dict>")));
    EXPECT_EQ(*d->Value("k").DateValue(), Date(2024, 3, 5, 14, 7, 9)) << text;
  }
}

TEST(PlistXmlReader, MergesIntoDictionariesAlreadyThere) {
  auto alpha = std::make_shared<Dictionary>();
  alpha->SetValue("gamma", int32_t{2});
  auto d = std::make_shared<Dictionary>();
  d->SetValue("alpha", alpha);
  d->SetValue("kept", "yes");
  ASSERT_TRUE(PlistXml::ParseText(
      d, Plist("<dict><key>alpha</key><dict><key>beta</key><integer>1</integer></dict></dict>")));
  // The dictionary already under "alpha" is filled in place, not replaced: the pointer is
  // unchanged and "gamma" stays beside the new "beta".
  EXPECT_EQ(d->Value("alpha").As<Dictionary>(), alpha);
  EXPECT_EQ(alpha->Value("beta").Int32Value(), 1);
  EXPECT_EQ(alpha->Value("gamma").Int32Value(), 2);
  EXPECT_EQ(d->Value("kept").StringValue(), "yes");
}

TEST(PlistXmlReader, CapsNestingDepth) {
  // Builds depth nested empty arrays under one key of a dict.
  auto nested = [](int depth) {
    std::string body;
    for (int i = 0; i < depth; ++i) body += "<array>";
    for (int i = 0; i < depth; ++i) body += "</array>";
    return Plist("<dict><key>k</key>" + body + "</dict>");
  };
  auto d = std::make_shared<Dictionary>();
  // Just under kMaxDepth levels is accepted, while 100000 levels are refused.
  EXPECT_TRUE(PlistXml::ParseText(d, nested(PlistXml::kMaxDepth - 1)));
  EXPECT_FALSE(PlistXml::ParseText(std::make_shared<Dictionary>(), nested(100000)));
}

TEST(PlistXmlReader, MissingFileIsRefused) {
  // A file that does not exist gives false.
  EXPECT_FALSE(PlistXml::ReadFile(std::make_shared<Dictionary>(), DataDir() / "no-such-file.plist"));
}

}  // namespace
