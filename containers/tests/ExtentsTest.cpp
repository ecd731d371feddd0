#include <gtest/gtest.h>

#include "containers/ExtentsCollection.h"
#include "containers/IntRange.h"
#include "foundation/Debugging.h"
#include "foundation/Globals.h"

namespace {

std::vector<IntRange> extentsOf(const ExtentsCollection& c) {
  std::vector<IntRange> out;
  for (int32_t i = 1; i <= c.Count(); ++i) out.push_back(c.ExtentAtIdx(i));
  return out;
}

std::string assertionText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Debugging::InternalError& e) {
    return e.Message;
  }
  return "no assertion";
}

TEST(ExtentsCollection, AddMergesTouchingAndResortsOutOfOrder) {
  ExtentsCollection c;
  c.Add(0, 8);
  c.Add(8, 8);
  EXPECT_EQ(extentsOf(c), (std::vector<IntRange>{{0, 16}}));
  c.Add(32, 8);
  EXPECT_EQ(c.Count(), 2);
  c.Add(16, 16);
  EXPECT_EQ(extentsOf(c), (std::vector<IntRange>{{0, 40}}));
  EXPECT_EQ(c.TotalLength(), 40);

  ExtentsCollection backwards;
  for (int64_t s : {300, 100, 200, 0}) backwards.Add(s, 50);
  EXPECT_EQ(extentsOf(backwards), (std::vector<IntRange>{{0, 50}, {100, 50}, {200, 50}, {300, 50}}));
  EXPECT_EQ(backwards.TotalLength(), 200);
  EXPECT_EQ(backwards.MappedLength(), 350);
}

TEST(ExtentsCollection, RefusesNegativeValuesAndOverlapsUnchanged) {
  ExtentsCollection c;
  c.Add(0, 20);
  EXPECT_EQ(assertionText([&] { c.Add(10, 5); }), "Assertion failed: extents overlap at 10");
  EXPECT_EQ(assertionText([&] { c.Add(40, -1); }), "Assertion failed: length < 0");
  EXPECT_EQ(assertionText([&] { c.Add(-1, -1); }), "Assertion failed: length < 0");
  EXPECT_EQ(assertionText([&] { c.Add(-1, 4); }), "Assertion failed: offset < 0");
  ExtentsCollection clean;
  clean.Add(0, 20);
  EXPECT_EQ(assertionText([&] { clean.Add(40, -1); }), "Assertion failed: length < 0");
  EXPECT_EQ(extentsOf(clean), (std::vector<IntRange>{{0, 20}}));
}

TEST(ExtentsCollection, EndsBeyondTheRangeAreRefusedNotWrapped) {
  ExtentsCollection c;
  c.Add(0, 10);
  EXPECT_THROW(c.Add(INT64_MAX - 5, 10), OutOfBoundsException);
  EXPECT_THROW(c.Add(100, INT64_MAX), OutOfBoundsException);  // the total would wrap
  EXPECT_EQ(c.Count(), 1);
  EXPECT_EQ(c.TotalLength(), 10);
  EXPECT_THROW(ExtentsCollection::FromText("9223372036854775000:1000", 1), OutOfBoundsException);
  IntRange far(INT64_MAX - 1, 100);
  EXPECT_EQ(far.EndOffset(), INT64_MAX);
  EXPECT_TRUE(far.Intersects(IntRange(INT64_MAX - 1, 1)));
  EXPECT_FALSE(c.IntersectsWith(far));
}

TEST(ExtentsCollection, ZeroLengthExtents) {
  ExtentsCollection c;
  c.Add(0, 10);
  c.Add(20, 0);
  EXPECT_EQ(c.Count(), 2);
  EXPECT_EQ(c.TotalLength(), 10);
  EXPECT_EQ(c.MappedLength(), 20);
  c.Add(20, 5);
  EXPECT_EQ(extentsOf(c), (std::vector<IntRange>{{0, 10}, {20, 5}}));

  ExtentsCollection d;
  d.Add(0, 10);
  d.Add(10, 0);
  EXPECT_EQ(extentsOf(d), (std::vector<IntRange>{{0, 10}}));

  // A zero-length extent never holds a logical offset.
  ExtentsCollection e;
  e.Add(5, 0);
  e.Add(100, 10);
  IntRange found(0, 0);
  int64_t in = -1;
  ASSERT_TRUE(e.FindExtentAtOffset(0, found, in));
  EXPECT_EQ(found, IntRange(100, 10));
  EXPECT_EQ(in, 0);
}

TEST(ExtentsCollection, LogicalLookups) {
  ExtentsCollection c;
  c.Add(0, 10);
  c.Add(100, 10);
  EXPECT_EQ(c.MappedLength(), 110);
  EXPECT_EQ(c.TotalLength(), 20);
  EXPECT_EQ(c.AtOffset(15), IntRange(105, 5));
  EXPECT_EQ(c.AtOffset(0), IntRange(0, 10));
  EXPECT_FALSE(c.AtOffset(20).has_value());
  EXPECT_FALSE(c.AtOffset(-1).has_value());

  IntRange extent(7, 7);
  int64_t in = 7;
  ASSERT_TRUE(c.FindExtentAtOffset(15, extent, in));
  EXPECT_EQ(extent, IntRange(100, 10));
  EXPECT_EQ(in, 5);
  IntRange untouched(7, 7);
  int64_t untouchedIn = 7;
  EXPECT_FALSE(c.FindExtentAtOffset(20, untouched, untouchedIn));
  EXPECT_EQ(untouched, IntRange(7, 7));
  EXPECT_EQ(untouchedIn, 7);

  EXPECT_EQ(c.ExtentAtIdx(1), IntRange(0, 10));
  EXPECT_EQ(c.ExtentAtIdx(2), IntRange(100, 10));
  EXPECT_THROW(c.ExtentAtIdx(0), OutOfBoundsException);
  EXPECT_THROW(c.ExtentAtIdx(3), OutOfBoundsException);
  EXPECT_EQ(ExtentsCollection().MappedLength(), 0);
}

TEST(ExtentsCollection, IntersectionsAndContiguity) {
  ExtentsCollection ten(int64_t{0}, 10), eleven(int64_t{0}, 11);
  EXPECT_FALSE(ten.IntersectsWith(IntRange(10, 5)));  // touching is not intersecting
  EXPECT_TRUE(ten.IntersectsWith(IntRange(5, 0)));
  EXPECT_TRUE(eleven.IntersectsWith(IntRange(10, 5)));

  ExtentsCollection two;
  two.Add(0, 10);
  two.Add(50, 10);
  EXPECT_TRUE(two.IntersectsWith(IntRange(55, 100)));
  EXPECT_FALSE(two.IntersectsWith(IntRange(20, 30)));
  EXPECT_TRUE(two.OverlapWith(ExtentsCollection(58, 4)));
  EXPECT_FALSE(two.OverlapWith(ExtentsCollection(10, 40)));
  EXPECT_FALSE(ExtentsCollection().OverlapWith(two));

  EXPECT_FALSE(ExtentsCollection().IsContiguous());
  EXPECT_FALSE(two.IsContiguous());
  EXPECT_TRUE(ten.IsContiguous());
}

TEST(ExtentsCollection, EqualityNeedsTheSameExtents) {
  ExtentsCollection a, b, shorter, longer;
  for (auto* c : {&a, &b, &longer}) {
    c->Add(0, 10);
    c->Add(20, 10);
  }
  longer.Add(40, 10);
  shorter.Add(0, 10);
  EXPECT_TRUE(a.IsEqualTo(a));
  EXPECT_TRUE(a.IsEqualTo(b));
  // Collections of different sizes are different, whichever asks.
  EXPECT_FALSE(a.IsEqualTo(longer));
  EXPECT_FALSE(longer.IsEqualTo(a));
  EXPECT_FALSE(a.IsEqualTo(shorter));
  EXPECT_FALSE(shorter.IsEqualTo(a));
  EXPECT_FALSE(ExtentsCollection().IsEqualTo(a));
  ExtentsCollection moved;
  moved.Add(0, 10);
  moved.Add(21, 9);
  EXPECT_FALSE(a.IsEqualTo(moved));
}

TEST(ExtentsCollection, Description) {
  ExtentsCollection two;
  two.Add(0, 4096);
  two.Add(8192, 512);
  struct Case {
    const ExtentsCollection* c;
    bool all, cut;
    std::string text;
  };
  ExtentsCollection one(1024, 512), odd(1024, 100), empty;
  for (const Case& k : {Case{&two, true, false, "[0-7,16]"}, Case{&two, true, true, "[0-7, \u2026]"},
                        Case{&two, false, false, "[0]"}, Case{&empty, true, true, "[]"},
                        Case{&empty, false, false, "[]"}, Case{&one, true, false, "[2]"},
                        Case{&odd, true, false, "[2-2]"}})
    EXPECT_EQ(k.c->Description(512, k.all, k.cut), k.text);
  EXPECT_EQ(two.Description(0, true, false), "[0-4095,8192-8703]");  // no unit: bytes
}

TEST(ExtentsCollection, TextForm) {
  ExtentsCollection merged = ExtentsCollection::FromText("0:8,16:8,8:8", 512);
  EXPECT_EQ(extentsOf(merged), (std::vector<IntRange>{{0, 12288}}));
  ExtentsCollection marked = ExtentsCollection::FromText("$10:0x10, 40h:2d", 1);
  EXPECT_EQ(extentsOf(marked), (std::vector<IntRange>{{16, 16}, {64, 2}}));
  EXPECT_EQ(ExtentsCollection::FromText("", 512).Count(), 0);

  try {
    ExtentsCollection::FromText("0:8,x:8", 1);
    ADD_FAILURE() << "bad number accepted";
  } catch (const Globals::BadNumberException& e) {
    EXPECT_EQ(e.Message, "Bad int value: x");
  }
  EXPECT_THROW(ExtentsCollection::FromText("0:8,16", 1), OutOfBoundsException);
  EXPECT_EQ(assertionText([] { ExtentsCollection::FromText("0:8,4:8", 1); }), "Assertion failed: extents overlap at 4");
  EXPECT_THROW(ExtentsCollection::FromText("4611686018427387904:1", 4), OutOfBoundsException);
}

TEST(IntRange, Predicates) {
  IntRange r(0, 10);
  EXPECT_EQ(r.EndOffset(), 10);
  EXPECT_TRUE(r.Contains(0));
  EXPECT_TRUE(r.Contains(9));
  EXPECT_FALSE(r.Contains(10));
  EXPECT_FALSE(r.Contains(-1));
  EXPECT_FALSE(IntRange(5, 0).Contains(5));
  // A range wholly at or beyond 2^31 contains no 32-bit position.
  EXPECT_FALSE(IntRange(int64_t{1} << 31, 100).Contains(INT32_MIN));
  EXPECT_FALSE(IntRange(int64_t{1} << 31, 100).Contains(INT32_MAX));

  EXPECT_FALSE(r.Encloses(IntRange(5, 0)));
  EXPECT_TRUE(r.Encloses(IntRange(0, 10)));
  EXPECT_FALSE(r.Encloses(IntRange(5, 6)));

  struct Case {
    IntRange a, b;
    bool intersects;
  };
  for (const Case& k : {Case{{0, 10}, {0, 1}, true}, Case{{0, 0}, {0, 10}, false}, Case{{0, 10}, {10, 5}, false},
                        Case{{0, 10}, {9, 5}, true}, Case{{9, 5}, {0, 10}, true}, Case{{0, 10}, {5, 0}, true},
                        Case{{20, 5}, {0, 10}, false}})
    EXPECT_EQ(k.a.Intersects(k.b), k.intersects) << k.a.Offset() << "," << k.a.Length() << " vs " << k.b.Offset();
}

TEST(IntRange, OrderingAndKey) {
  EXPECT_EQ(IntRange(0, 5).Operator_Compare(IntRange(0, 10)), -1);
  EXPECT_EQ(IntRange(1, 1).Operator_Compare(IntRange(0, 100)), 1);
  EXPECT_EQ(IntRange(3, 3).Operator_Compare(IntRange(3, 3)), 0);
  EXPECT_EQ(IntRange(0, 10).Operator_Compare(IntRange(0, 5)), 1);
  EXPECT_EQ(IntRange(1, 23).ComparableKey(), "123");
  EXPECT_EQ(IntRange(12, 3).ComparableKey(), "123");
  EXPECT_EQ(IntRange(-4, 0).ComparableKey(), "-40");
}

}  // namespace
