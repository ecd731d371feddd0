/*
 * Checks GUID's conversions: 16 stored bytes to braced uppercase text, the byte order of the
 * four-field constructor, the raw 16-byte string form in both directions, the length check and the
 * marks in random GUIDs. Each test builds its own values, so the cases share no state.
 */
#include "partitions/GUID.h"

#include <gtest/gtest.h>

#include "framework/RuntimeException.h"

namespace {

// Copies a byte list into a MemoryBlock of the same length.
MemoryBlock BlockOf(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> v(bytes);
  return MemoryBlock(v.data(), v.size());
}

TEST(GUIDTest, TextFromStoredBytes) {
  struct Case {
    MemoryBlock bytes;
    const char* text;
  } cases[] = {
      {BlockOf({0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}),
       "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}"},
      {MemoryBlock(16), "{00000000-0000-0000-0000-000000000000}"},
      {BlockOf({0xEF, 0x57, 0x34, 0x7C, 0x00, 0x00, 0xAA, 0x11, 0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}),
       "{7C3457EF-0000-11AA-AA11-00306543ECAC}"},
  };
  for (const auto& c : cases) EXPECT_EQ(GUID(c.bytes).Description(), c.text);
}

TEST(GUIDTest, FieldsAreStoredInMixedOrder) {
  // The first three fields are stored little-endian and the last 64 bits as written, so 0x01020304
  // becomes bytes 04 03 02 01 while the text keeps the field order.
  GUID g(0x01020304, 0x0506, 0x0708, 0x090A0B0C0D0E0F10ULL);
  const uint8_t expected[16] = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(std::string(g), std::string(reinterpret_cast<const char*>(expected), 16));
  EXPECT_EQ(g.Description(), "{01020304-0506-0708-090A-0B0C0D0E0F10}");
  EXPECT_TRUE(g.Data().LittleEndian);
}

TEST(GUIDTest, StringRoundTripKeepsTheBytes) {
  GUID a(0xDEADBEEF, 0x1234, 0xABCD, 0x0011223344556677ULL);
  GUID b(MemoryBlock(16));
  b = std::string(a);
  EXPECT_EQ(std::string(b), std::string(a));
  EXPECT_EQ(b.Description(), a.Description());
}

TEST(GUIDTest, WrongLengthFailsTheAssertion) {
  // Any length other than 16 must throw before a GUID exists.
  for (size_t size : {0u, 15u, 17u}) {
    try {
      GUID g{MemoryBlock(size)};
      FAIL() << "accepted " << size << " bytes";
    } catch (const RuntimeException& e) {
      EXPECT_EQ(e.Message, "Assertion failed: GUID must be 16 byte long");
    }
  }
}

TEST(GUIDTest, NewRandomCarriesVersionAndNodeMarks) {
  for (int i = 0; i < 20; ++i) {
    std::string text = GUID::NewRandom()->Description();
    ASSERT_EQ(text.size(), 38u);
    // Index 15 is the first digit of the third group (1 + 8 + 1 + 4 + 1 = 15, counting the brace
    // and dashes), and index 20 is the first digit of the fourth group.
    EXPECT_EQ(text[14], '-');
    EXPECT_EQ(text[15], '4') << text;
    EXPECT_EQ(text.substr(20, 2), "BB") << text;
  }
}

}  // namespace
