/*
 * Checks that NanoDate treats its value as nanoseconds after 1970 UTC, formats SQL text, converts
 * to seconds, keeps the exact count and orders by it.
 */
#include "foundation/NanoDate.h"

#include <gtest/gtest.h>

TEST(NanoDate, ConvertsAsUtcAndKeepsNanoseconds) {
  struct Case {
    uint64_t ns;
    const char* sql;
    double secondsAfter1970;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00", 0},
      {1500000000ull, "1970-01-01 00:00:01", 1.5},
      {86400000000000ull, "1970-01-02 00:00:00", 86400},
      {1700000000123456789ull, "2023-11-14 22:13:20", 1700000000.123456789},
      {9223372036854775808ull, "2262-04-11 23:47:16", 9223372036.854775808},  // highest bit set
      {UINT64_MAX, "2554-07-21 23:34:33", 18446744073.709551615},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    NanoDate d(c.ns);
    EXPECT_EQ(d.SQLDateTime(), c.sql);
    // The offset is Date's TotalSeconds for 1970-01-01, as the check after the loop confirms.
    EXPECT_DOUBLE_EQ(d.TotalSeconds(), c.secondsAfter1970 + 2082844800.0);
    EXPECT_EQ(d.Nanoseconds(), c.ns);
  }
  EXPECT_EQ(NanoDate(0).TotalSeconds(), Date(1970, 1, 1).TotalSeconds());
  EXPECT_TRUE(NanoDate(42) == NanoDate(42));

  // A hundred nanoseconds apart: the same double, but still in order.
  NanoDate a(1700000000000000100ull), b(1700000000000000200ull);
  // CompareNanoseconds compares the integer counts, so it stays exact where the doubles above
  // collapse.
  EXPECT_LT(a.CompareNanoseconds(b), 0);
  EXPECT_GT(b.CompareNanoseconds(a), 0);
  EXPECT_EQ(a.CompareNanoseconds(NanoDate(1700000000000000100ull)), 0);
  // The fraction survives to about a microsecond.
  EXPECT_NEAR(NanoDate(1700000000123456789ull).TotalSeconds() - NanoDate(1700000000000000000ull).TotalSeconds(),
              0.123456789, 1e-6);
}
