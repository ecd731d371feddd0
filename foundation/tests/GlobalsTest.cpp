/*
 * Checks the 64-bit division helpers, hex formatting, number parsing, size texts and byte sum of
 * Globals, mostly as tables of cases run in a loop. Each test installs a RecordingUi as the
 * current Ui, so an assertion raising Debugging::InternalError reports into it and not on screen.
 * Expected values come straight from the tables, and a -1 in the multiple column marks a case
 * where RoundUpToMultiple must throw.
 */
#include "foundation/Globals.h"

#include <gtest/gtest.h>

#include <limits>

#include "foundation/Debugging.h"
#include "framework/RecordingUi.h"

namespace {

// Assertions report themselves; keep their boxes out of the test output.
class GlobalsTest : public ::testing::Test {
 protected:
  // Installed before each test and cleared after it, so no later test inherits the recorder.
  void SetUp() override { Ui::SetCurrent(std::make_shared<RecordingUi>()); }
  void TearDown() override { Ui::SetCurrent(nullptr); }
};

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

}  // namespace

TEST_F(GlobalsTest, Division) {
  struct Case {
    // div is the quotient truncated toward zero, up is rounded away from zero (-7 / 2 gives -4),
    // and multiple is the next multiple of b at or above a (-7 gives -6).
    int64_t a, b, div, up, multiple;
  };
  // kMin / 2 expects kMin + 2, which agrees with (a + b - 1) / b * b under truncation: (kMin + 1)
  // / 2 truncates toward zero, and doubling gives kMin + 2. For kMax / 4096 the next multiple is
  // 2^63, which does not fit in int64, so it must throw.
  const Case cases[] = {
      {7, 2, 3, 4, 8},
      {-7, 2, -3, -4, -6},
      {-1, 4, 0, -1, 0},
      {0, 512, 0, 0, 0},
      {1, 512, 0, 1, 512},
      {511, 512, 0, 1, 512},
      {512, 512, 1, 1, 512},
      {513, 512, 1, 2, 1024},
      {0, 4096, 0, 0, 0},
      {4097, 4096, 1, 2, 8192},
      {kMax, 1, kMax, kMax, kMax},
      {kMin, 2, kMin / 2, kMin / 2, kMin + 2},  // no separate branch for negative a
      {kMax, 4096, kMax / 4096, kMax / 4096 + 1, -1},  // -1: multiple out of range, see below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(Globals::DivInt64(c.a, c.b), c.div);
    EXPECT_EQ(Globals::DivRoundUp(c.a, c.b), c.up);
    // -1 is safe as a marker because no row that succeeds expects -1.
    if (c.multiple != -1) {
      EXPECT_EQ(Globals::RoundUpToMultiple(c.a, c.b), c.multiple);
    } else {
      EXPECT_THROW(Globals::RoundUpToMultiple(c.a, c.b), Debugging::InternalError);
    }
  }
  // kMin is not divisible by 3, so rounding away from zero gives one below the truncated quotient.
  EXPECT_EQ(Globals::DivRoundUp(kMin, 3), kMin / 3 - 1);
}

TEST_F(GlobalsTest, ABadDivisorIsAnAssertion) {
  // 0, -1 and kMin are all rejected; -1 matters because kMin / -1 overflows int64.
  for (int64_t b : {int64_t{0}, int64_t{-1}, kMin}) {
    try {
      Globals::DivInt64(kMin, b);
      FAIL() << b;
    } catch (const Debugging::InternalError& e) {
      // The message spells the divisor in decimal, kMin included.
      EXPECT_EQ(e.Message, "Assertion failed: division by " + std::to_string(b));
    }
    EXPECT_THROW(Globals::DivRoundUp(5, b), Debugging::InternalError);
    EXPECT_THROW(Globals::RoundUpToMultiple(5, b), Debugging::InternalError);
  }
}

TEST_F(GlobalsTest, HexTexts) {
  struct Case {
    std::string text, expected;
  };
  // Output is "$" plus uppercase digits, padded to the minimum width but never past the type's
  // width: 8 digits for Hex32, 4 for Hex16. Zero or negative widths mean no padding. Hex64 still
  // pads to 20 digits.
  const Case cases[] = {
      {Globals::Hex32(255, 4), "$00FF"},
      {Globals::Hex32(255, 0), "$FF"},
      {Globals::Hex32(0, 8), "$00000000"},
      {Globals::Hex32(1, 12), "$00000001"},  // seven zeros at most
      {Globals::Hex32(0x1234ABCD, 4), "$1234ABCD"},
      {Globals::Hex32(0xFFFFFFFF, -3), "$FFFFFFFF"},
      {Globals::Hex16(2748, 4), "$0ABC"},
      {Globals::Hex16(5, 8), "$0005"},  // three zeros at most
      {Globals::Hex64(0, 16), "$0000000000000000"},
      {Globals::Hex64(0xFFFFFFFFull, 16), "$00000000FFFFFFFF"},
      {Globals::Hex64(0x100000000ull, 16), "$0000000100000000"},
      {Globals::Hex64(0x100000000ull, 0), "$100000000"},
      {Globals::Hex64(0xFEDCBA9876543210ull, 16), "$FEDCBA9876543210"},
      {Globals::Hex64(0x1ull, 20), "$00000000000000000001"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST_F(GlobalsTest, ParseNumber) {
  struct Case {
    const char* text;
    bool hexByDefault;
    bool ok;
    // 12345 is written into value before each call and only compared on success.
    int64_t value;  // when ok; else the value must stay as it was (hex) or hold the conversion
  };
  // Spaces are trimmed. "$", "0x" and a trailing "h" force hex, a trailing "d" forces decimal, and
  // hexByDefault decides bare digits. A sign is accepted only in decimal. An empty digit string
  // counts as 0. Hex overflow wraps, while decimal overflow fails.
  const Case cases[] = {
      {" $1F ", false, true, 31},
      {"0x10", false, true, 16},
      {"0X10", false, true, 16},
      {"10h", false, true, 16},
      {"10H", false, true, 16},
      {"10", false, true, 10},
      {"10", true, true, 16},
      {"10d", false, true, 10},
      {"10d", true, true, 10},
      {"-5", false, true, -5},
      {"-5", true, false, 0},
      {"$", false, true, 0},
      {"h", true, true, 0},
      {"", true, true, 0},
      {"ABCD", true, false, 0},  // the final D makes it decimal
      {"ABCDh", false, true, 43981},
      {"0x1Fh", false, false, 0},
      {"$-1", false, false, 0},
      {"1 2", true, false, 0},
      {"1 2", false, false, 0},
      {"$FFFFFFFFFFFFFFFF", false, true, -1},
      {"$10000000000000001", false, true, 1},  // seventeen digits: the oldest is pushed out
      {"$1G", false, false, 0},
      {"9223372036854775807", false, true, kMax},
      {"-9223372036854775808", false, true, kMin},
      {"9223372036854775808", false, false, 0},  // out of range is no number
      {"\xC3\xA9", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t value = 12345;
    EXPECT_EQ(Globals::ParseNumber(c.text, value, c.hexByDefault), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
  // A failed parse must leave the caller's value untouched.
  int64_t kept = 77;
  EXPECT_FALSE(Globals::ParseNumber("$1G", kept, false));
  EXPECT_EQ(kept, 77);
}

TEST_F(GlobalsTest, ParseIntFailurePolicy) {
  // The third argument chooses between throwing and returning 0; the message keeps the untrimmed
  // text.
  EXPECT_EQ(Globals::ParseInt("0x20", false, true), 32);
  EXPECT_EQ(Globals::ParseInt("xyz", false, false), 0);
  try {
    Globals::ParseInt(" xyz ", false, true);
    FAIL();
  } catch (const Globals::BadNumberException& e) {
    EXPECT_EQ(e.Message, "Bad int value:  xyz ");
  }
}

TEST_F(GlobalsTest, SizeTexts) {
  struct Case {
    int64_t bytes;
    bool detailed;
    const char* expected;
  };
  // The first number is the 512-byte block count rounded up (999 bytes give 2). The size is
  // rounded up in decimal units, and a larger unit is used only from an exact 1000 of the smaller
  // one: 999999 gives 1000 KB, 1000000 gives 1 MB.
  const Case cases[] = {
      {0, false, "0 (0 KB)"},
      {999, false, "2 (1 KB)"},
      {1000, false, "2 (1 KB)"},
      {1001, false, "2 (2 KB)"},
      {999999, false, "1954 (1000 KB)"},
      {1000000, false, "1954 (1 MB)"},
      {1500000, false, "2930 (2 MB)"},
      {999999999, false, "1953125 (1000 MB)"},
      {1000000000, false, "1953125 (1 GB)"},
      {1000000, true, "1 MB (1954 * 512)"},
      {kMax, false, "18014398509481984 (9223372037 GB)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Globals::SizeAndBlocksText(c.bytes, 512, c.detailed), c.expected) << c.bytes;
  EXPECT_EQ(Globals::BlocksText(2048, 512, false), "2048 (1 MB)");
  EXPECT_EQ(Globals::BlocksText(2048, 512, true), "1 MB (2048 * 512)");
  // A block count read from a damaged disk must not turn the size negative.
  EXPECT_EQ(Globals::BlocksText(kMax, 4096, false), "2251799813685248 (9223372037 GB)");
  EXPECT_EQ(Globals::Int64ToText(kMin), "-9223372036854775808");
  EXPECT_EQ(Globals::Int32ToText(-42), "-42");
}

TEST_F(GlobalsTest, ByteSum8) {
  MemoryBlock block(4);
  block.SetUInt8(1, 255);
  block.SetUInt8(2, 2);
  // The sum wraps at 256: 255 + 2 gives 1.
  EXPECT_EQ(Globals::ByteSum8(block, 1, 2), 1);
  // Zero or negative counts give 0 without reading; ranges past either end of the 4-byte block
  // throw.
  EXPECT_EQ(Globals::ByteSum8(block, 1, 0), 0);
  EXPECT_EQ(Globals::ByteSum8(block, 1, -3), 0);
  EXPECT_THROW(Globals::ByteSum8(block, 3, 2), OutOfBoundsException);
  EXPECT_THROW(Globals::ByteSum8(block, -1, 2), OutOfBoundsException);
}
