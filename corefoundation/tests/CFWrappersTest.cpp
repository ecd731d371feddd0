// The base wrapper, strings, numbers, Booleans, null, data and dates.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <limits>

#include "corefoundation/CoreFoundation.h"
#include "corefoundation/tests/LeakCheck.h"

using namespace CoreFoundation;

namespace {

// A new string reference owned by the test.
const void* NewRef(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

// Deriving from LeakCheck makes each test also check that the number of live Core Foundation
// objects is the same at start and end, so every reference made by hand must be released before
// the test returns.
class CFTypeTest : public LeakCheck {};

TEST_F(CFTypeTest, OwnershipBalancesTheRetainCount) {
  // NewRef returns a reference with one retain that the test owns and must release at the end.
  const void* ref = NewRef("x");
  {
    // With false the wrapper does not take over the caller's retain but adds its own, so the count
    // goes from 1 to 2 and back to 1 when the wrapper is destroyed at the closing brace.
    CFString borrowed(ref, false);
    EXPECT_EQ(CFGetRetainCount(ref), 2);
  }
  EXPECT_EQ(CFGetRetainCount(ref), 1);
  // This extra retain is the one the owning wrapper below takes over, which is why the count there
  // is 2, not 3.
  CFRetain(ref);
  {
    // With true the wrapper adopts an existing retain instead of adding one, and its destruction
    // releases that retain, bringing the count back to 1.
    CFString owned(ref, true);
    EXPECT_EQ(CFGetRetainCount(ref), 2);
    // A paired Retain and Release through the wrapper leaves the count unchanged at 2.
    owned.Retain();
    owned.Release();
    EXPECT_EQ(owned.RefCount(), 2);
  }
  EXPECT_EQ(CFGetRetainCount(ref), 1);
  // Drops the test's own retain so LeakCheck sees no extra live object.
  CFRelease(ref);
}

TEST_F(CFTypeTest, EmptyWrapperIsNeutralAndEqualToNil) {
  // Both ownership flags are tried, since a null reference must behave the same whether or not the
  // wrapper would have owned it.
  for (bool owned : {false, true}) {
    // Every query on a wrapper around nullptr must return a neutral value (0, empty text or true
    // for the null checks), and Show, Retain and Release must run without a reference to act on.
    auto empty = std::make_shared<CFString>(nullptr, owned);
    EXPECT_TRUE(IsNil(empty));
    // Comparing with nullptr yields 0, so an empty wrapper counts as equal to a missing one.
    EXPECT_EQ(empty->Operator_Compare(nullptr), 0);
    EXPECT_TRUE(empty->IsNULL());
    EXPECT_TRUE(empty->Equals(nullptr));
    EXPECT_EQ(empty->Hash(), 0u);
    EXPECT_EQ(empty->TypeID(), 0u);
    EXPECT_EQ(empty->RefCount(), 0);
    EXPECT_EQ(empty->Description(), "");
    EXPECT_EQ(empty->StringValue(), "");
    empty->Show();
    empty->Retain();
    empty->Release();
  }
}

TEST_F(CFTypeTest, IdentityAndValueComparison) {
  const void* ref = NewRef("same");
  // a adopts the test's only retain, so ref is released when a goes; b adds a retain of its own.
  auto a = std::make_shared<CFString>(ref, true);
  auto b = std::make_shared<CFString>(ref, false);
  auto c = CFStringFromString("same");
  auto empty = std::make_shared<CFString>(nullptr, false);
  // a and b wrap the same reference, so the comparison is 0.
  EXPECT_EQ(a->Operator_Compare(b), 0);
  EXPECT_TRUE(a->Equals(b));
  // c is a separate string with the same text: Operator_Compare tells the two objects apart, while
  // Equals finds them equal.
  EXPECT_NE(a->Operator_Compare(c), 0);
  // Swapping the operands must flip the sign, so the order is antisymmetric.
  EXPECT_EQ(a->Operator_Compare(c), -c->Operator_Compare(a));
  EXPECT_TRUE(a->Equals(c));
  // A filled wrapper is never equal to an empty one by either Operator_Compare or Equals.
  EXPECT_NE(a->Operator_Compare(empty), 0);
  EXPECT_FALSE(a->Equals(empty));
  // Two empty wrappers compare as 0 whatever their ownership flags.
  EXPECT_EQ(empty->Operator_Compare(std::make_shared<CFString>(nullptr, true)), 0);
  // Values that are equal must hash alike.
  EXPECT_EQ(a->Hash(), c->Hash());
}

TEST_F(CFTypeTest, DescriptionsAndTypeNames) {
  EXPECT_EQ(CFStringFromString("abc")->Description(), "abc");
  EXPECT_EQ(CFNumberFromInt64(12)->Description(), "12");
  // Type ID 0, the one an empty wrapper reports, maps to an empty name.
  EXPECT_EQ(CFType::TypeDescription(0), "");
  EXPECT_EQ(CFType::TypeDescription(CFString::ClassID()), "CFString");
  EXPECT_EQ(CFType::TypeDescription(CFNumber::ClassID()), "CFNumber");
}

// Every wrapper class refuses a reference of another type with one message.
TEST_F(CFTypeTest, WrongTypeRaisesTheMismatchMessage) {
  // numberWrapper keeps the number alive for the whole test; number is only a borrowed pointer
  // into it.
  auto numberWrapper = CFNumberFromInt64(1);
  const void* number = numberWrapper->Reference();
  // text is owned by the test and released after the loop.
  const void* text = NewRef("t");
  // Each case names a class, wraps its constructor in a function, and gives the type ID that class
  // expects plus a reference of some other type to hand it.
  struct Case {
    const char* cls;
    std::function<void(const void*)> make;
    uint32_t expected;
    const void* ref;
  };
  // CFType is expected to refuse a string with 0 as the expected ID, and CFMutableString and
  // CFMutableDictionary report the IDs of CFString and CFDictionary, so the expected ID is not
  // always the class's own.
  const Case cases[] = {
      {"CFType", [](const void* r) { CFType w(r, false); }, 0, text},
      {"CFString", [](const void* r) { CFString w(r, false); }, CFString::ClassID(), number},
      {"CFMutableString", [](const void* r) { CFMutableString w(r, false); }, CFString::ClassID(), number},
      {"CFNumber", [](const void* r) { CFNumber w(r, false); }, CFNumber::ClassID(), text},
      {"CFBoolean", [](const void* r) { CFBoolean w(r, false); }, CFBoolean::ClassID(), text},
      {"CFNull", [](const void* r) { CFNull w(r, false); }, CFNull::ClassID(), text},
      {"CFData", [](const void* r) { CFData w(r, false); }, CFData::ClassID(), text},
      {"CFDate", [](const void* r) { CFDate w(r, false); }, CFDate::ClassID(), text},
      {"CFArray", [](const void* r) { CFArray w(r, false); }, CFArray::ClassID(), text},
      {"CFMutableDictionary", [](const void* r) { CFMutableDictionary w(r, false); }, CFDictionary::ClassID(), text},
      {"CFURL", [](const void* r) { CFURL w(r, false); }, CFURL::ClassID(), text},
      {"CFBundle", [](const void* r) { CFBundle w(r, false); }, CFBundle::ClassID(), text},
      {"CFError", [](const void* r) { CFError w(r, false); }, CFError::ClassID(), text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    // The count is read before construction so the check after the catch can show that the refused
    // constructor left no retain behind.
    CFIndex before = CFGetRetainCount(c.ref);
    try {
      c.make(c.ref);
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << "no exception";
    } catch (const TypeMismatchException& e) {
      // The message holds "&h" and the reference address from HexText, then the actual type ID,
      // then the expected one.
      EXPECT_EQ(e.Message, "CFTypeRef &h" + HexText(c.ref) + " has CFTypeID " + std::to_string(CFGetTypeID(c.ref)) +
                               "; CFTypeID " + std::to_string(c.expected) + " was expected.");
    }
    EXPECT_EQ(CFGetRetainCount(c.ref), before);  // no retain taken
  }
  CFRelease(text);
}

// ---------------------------------------------------------------- strings

class CFStringTest : public LeakCheck {};

TEST_F(CFStringTest, TextConversions) {
  struct Case {
    const char* name;
    std::string in;
    uint32_t encoding;
    bool holds;
    std::string out;
  };
  // holds says whether a reference is created, and out is the UTF-8 text read back; invalid bytes
  // give no reference and empty text, a NUL at index 2 cuts the text to "ab", and Latin-1 input
  // reads back as UTF-8.
  const Case cases[] = {
      {"empty", "", kUTF8Encoding, true, ""},
      {"non-ASCII", "Größe ✓ 日本", kUTF8Encoding, true, "Größe ✓ 日本"},
      {"invalid UTF-8", "a\xC3(", kUTF8Encoding, false, ""},
      {"cut at NUL", std::string("ab\0cd", 5), kUTF8Encoding, true, "ab"},
      {"Latin-1 in, UTF-8 out", "Gr\xF6\xDF" "e", kLatin1Encoding, true, "Größe"},
      {"four-byte characters", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", kUTF8Encoding, true, "😀😀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On bytes that do not decode, the constructor leaves the reference null instead of throwing,
    // as the invalid row expects.
    CFString s(c.in, c.encoding);
    EXPECT_EQ(s.Reference() != nullptr, c.holds);
    EXPECT_EQ(s.StringValue(), c.out);
    // VariantValue must agree with StringValue, the null reference included.
    EXPECT_EQ(s.VariantValue().StringValue(), c.out);
    if (c.holds) {
      // StringFromCFString is only called here on a real reference; the next test covers its null
      // case.
      EXPECT_EQ(StringFromCFString(s.Reference()), c.out);
    }
  }
}

TEST_F(CFStringTest, ConversionOfOtherTypesRaises) {
  auto number = CFNumberFromInt64(3);
  try {
    // A non-string reference is refused with a message naming the actual type, unlike the numeric
    // IDs the constructors report.
    StringFromCFString(number->Reference());
    ADD_FAILURE();
  } catch (const TypeMismatchException& e) {
    EXPECT_EQ(e.Message, "CFTypeRef &h" + HexText(number->Reference()) + " has unexpected type CFNumber.");
  }
  // The borrowed form must also throw on a number and must leave its retain count unchanged on
  // that path.
  CFIndex before = number->RefCount();
  EXPECT_THROW(StringFromBorrowedCFString(number->Reference()), TypeMismatchException);
  EXPECT_EQ(number->RefCount(), before);
  // A null reference converts to an empty string without throwing.
  EXPECT_EQ(StringFromCFString(nullptr), "");
  auto text = CFStringFromString("kept");
  before = text->RefCount();
  // Reading through the borrowed form leaves the retain count as it was.
  EXPECT_EQ(StringFromBorrowedCFString(text->Reference()), "kept");
  EXPECT_EQ(text->RefCount(), before);
}

TEST_F(CFStringTest, MutableString) {
  // Uppercasing turns "ß" into "SS", so the string grows; lowercasing afterwards gives "ss", not
  // the original "ß".
  CFMutableString s(std::string("straße"));
  s.Append(" und Weg");
  s.ToUppercase();
  EXPECT_EQ(s.StringValue(), "STRASSE UND WEG");
  s.ToLowercase();
  EXPECT_EQ(s.StringValue(), "strasse und weg");
  // The factory can hand out an immutable string as mutable: it stays as it is.
  auto immutable = CFStringFromString("fixed");
  // The wrapper borrows the immutable reference; Append must not throw, and the text seen through
  // the factory's wrapper stays unchanged.
  CFMutableString wrapped(immutable->Reference(), false);
  wrapped.Append("!");
  EXPECT_EQ(immutable->StringValue(), "fixed");
}

// ---------------------------------------------------------------- numbers

class CFNumberTest : public LeakCheck {};

TEST_F(CFNumberTest, MadeFromVariants) {
  struct Case {
    const char* name;
    Variant in;
    int32_t type;
    bool isFloat;
    int32_t valueType;
    double value;
  };
  // A Single is stored as a 32-bit float but read back as a Double variant, and an unsigned 64-bit
  // value that fits is stored as signed 64-bit.
  const Case cases[] = {
      {"Int32", Variant(int32_t{42}), kCFNumberSInt32Type, false, Variant::TypeInt32, 42},
      {"Int64", Variant(int64_t{1} << 40), kCFNumberSInt64Type, false, Variant::TypeInt64, 1099511627776.0},
      {"UInt64 in range", Variant(uint64_t{7}), kCFNumberSInt64Type, false, Variant::TypeInt64, 7},
      {"Single", Variant(1.5f), kCFNumberFloat32Type, true, Variant::TypeDouble, 1.5},
      {"Double", Variant(0.25), kCFNumberFloat64Type, true, Variant::TypeDouble, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFNumber n(c.in);
    EXPECT_EQ(n.Type(), c.type);
    EXPECT_EQ(n.IsFloat(), c.isFloat);
    EXPECT_EQ(n.DoubleValue(), c.value);
    // Value gives the variant type nearest the stored kind, so a Single comes back as TypeDouble.
    EXPECT_EQ(n.Value().TypeCode(), c.valueType);
    EXPECT_EQ(n.VariantValue().DoubleValue(), c.value);
  }
  // Booleans, strings, nil, currency, colours and arrays are refused, as is UINT64_MAX, which does
  // not fit a signed 64-bit number.
  for (const Variant& bad : {Variant(true), Variant("1"), Variant(), Variant(Currency{10000}), Variant(Color{1}),
                             Variant(VariantArray{int32_t{1}}), Variant(UINT64_MAX)}) {
    try {
      CFNumber n(bad);
      ADD_FAILURE() << bad.TypeCode();
    } catch (const TypeMismatchException& e) {
      // These refusals carry an empty message, unlike the formatted one for wrong reference types.
      EXPECT_EQ(e.Message, "");
    }
  }
}

TEST_F(CFNumberTest, StoredKindsReadBackAsTheNearestVariant) {
  struct Case {
    const char* name;
    CFNumberType type;
    int64_t bits;  // the value, for integer kinds
    double real;   // the value, for floating kinds
    int32_t valueType;
    const char* text;
  };
  // Kinds of up to 32 bits read back as Int32, 64-bit kinds as Int64 and floating kinds as Double;
  // the Long and CFIndex rows use values beyond 32 bits so any narrowing would show.
  const Case cases[] = {
      {"SInt8", kCFNumberSInt8Type, -5, 0, Variant::TypeInt32, "-5"},
      {"Short", kCFNumberShortType, 300, 0, Variant::TypeInt32, "300"},
      {"Int", kCFNumberIntType, -70000, 0, Variant::TypeInt32, "-70000"},
      {"Long is 64-bit", kCFNumberLongType, int64_t{1} << 40, 0, Variant::TypeInt64, "1099511627776"},
      {"CFIndex is 64-bit", kCFNumberCFIndexType, -(int64_t{1} << 40), 0, Variant::TypeInt64, "-1099511627776"},
      {"LongLong", kCFNumberLongLongType, INT64_MAX, 0, Variant::TypeInt64, "9223372036854775807"},
      {"Float", kCFNumberFloatType, 0, 2.5, Variant::TypeDouble, "2.5"},
      {"CGFloat", kCFNumberCGFloatType, 0, -0.5, Variant::TypeDouble, "-0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight zeroed bytes fit the widest kind; each case copies only as many bytes as its kind
    // uses.
    uint8_t buffer[8] = {};
    switch (c.type) {
      // Each value is first narrowed to its kind's width so the copied bytes are its
      // representation in that width.
      case kCFNumberSInt8Type: { int8_t v = static_cast<int8_t>(c.bits); std::memcpy(buffer, &v, 1); break; }
      case kCFNumberShortType: { int16_t v = static_cast<int16_t>(c.bits); std::memcpy(buffer, &v, 2); break; }
      case kCFNumberIntType: { int32_t v = static_cast<int32_t>(c.bits); std::memcpy(buffer, &v, 4); break; }
      case kCFNumberFloatType: { float v = static_cast<float>(c.real); std::memcpy(buffer, &v, 4); break; }
      // CGFloat is copied as all eight bytes of a double, so the case treats it as 64-bit
      // floating.
      case kCFNumberCGFloatType: std::memcpy(buffer, &c.real, 8); break;
      // The remaining kinds are 64-bit integers, copied straight from bits.
      default: std::memcpy(buffer, &c.bits, 8); break;
    }
    // CFNumberCreate returns a reference with one retain, which true makes the wrapper adopt,
    // keeping the live count balanced.
    CFNumber n(CFNumberCreate(nullptr, c.type, buffer), true);
    Variant v = n.Value();
    EXPECT_EQ(v.TypeCode(), c.valueType);
    EXPECT_EQ(v.StringValue(), c.text);
  }
}

TEST_F(CFNumberTest, InexactReadsAndGetters) {
  // 5000000000 needs more than 32 bits: Int64Value keeps it exactly, while IntegerValue is
  // compared with the same value cast to int32_t.
  auto big = CFNumberFromInt64(int64_t{5000000000});
  EXPECT_EQ(big->Int64Value(), 5000000000);
  EXPECT_EQ(big->IntegerValue(), static_cast<int32_t>(5000000000));  // the platform's converted value
  int64_t unused = 1;
  // A null result means nothing was created, so there is nothing to release.
  EXPECT_EQ(CFNumberCreate(nullptr, 99, &unused), nullptr);  // no such number type
  // A null number reads as 0.0, not floating, with a nil Value.
  CFNumber empty(nullptr, false);
  EXPECT_EQ(empty.DoubleValue(), 0);
  EXPECT_FALSE(empty.IsFloat());
  EXPECT_TRUE(empty.Value().IsNil());
}

TEST_F(CFNumberTest, SharedSpecialNumbers) {
  // NaN returns one shared wrapper, so the pointers compare equal even though NaN never equals
  // itself as a double.
  EXPECT_EQ(CFNumber::NaN(), CFNumber::NaN());
  EXPECT_TRUE(std::isnan(CFNumber::NaN()->DoubleValue()));
  EXPECT_TRUE(CFNumber::NaN()->IsFloat());
  EXPECT_EQ(CFNumber::NegativeInfinity()->DoubleValue(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(CFNumber::PositiveInfinity()->DoubleValue(), std::numeric_limits<double>::infinity());
}

TEST_F(CFNumberTest, EqualityAcrossNumberKinds) {
  // The preference store skips a write when the new value equals the stored one.
  EXPECT_TRUE(CFNumberFromInt64(640)->Equals(std::make_shared<CFNumber>(Variant(int32_t{640}))));
  // Equality goes by numeric value across stored kinds: 640 as Int64 equals 640 as Int32 and 640.0
  // as Double, but not 640.5.
  EXPECT_TRUE(CFNumberFromInt64(640)->Equals(CFNumberFromDouble(640.0)));
  EXPECT_FALSE(CFNumberFromInt64(640)->Equals(CFNumberFromDouble(640.5)));
  // As a double, 9223372036854775807.0 rounds to 2^63, one more than INT64_MAX, so the two must
  // not compare equal.
  EXPECT_FALSE(CFNumberFromInt64(INT64_MAX)->Equals(CFNumberFromDouble(9223372036854775807.0)));
}

// ---------------------------------------------------------------- Booleans and null

class CFBooleanTest : public LeakCheck {};

TEST_F(CFBooleanTest, SharedObjectsAndValues) {
  // GetTrue hands out one shared wrapper, and CFBooleanFromBoolean returns those same shared
  // objects.
  EXPECT_EQ(CFBoolean::GetTrue(), CFBoolean::GetTrue());
  EXPECT_EQ(CFBooleanFromBoolean(true), CFBoolean::GetTrue());
  EXPECT_EQ(CFBooleanFromBoolean(false), CFBoolean::GetFalse());
  // Operator_Convert yields the C++ bool; an empty wrapper converts to false.
  EXPECT_TRUE(CFBoolean::GetTrue()->Operator_Convert());
  EXPECT_FALSE(CFBoolean::GetFalse()->Operator_Convert());
  EXPECT_EQ(CFBoolean::GetTrue()->VariantValue().TypeCode(), Variant::TypeBoolean);
  EXPECT_TRUE(CFBoolean::GetTrue()->VariantValue().BooleanValue());
  CFBoolean empty(nullptr, false);
  EXPECT_FALSE(empty.Operator_Convert());
}

TEST_F(CFBooleanTest, NullAnswersTheSharedObject) {
  // A CFNull built from nullptr still holds the shared kCFNull reference instead of staying empty.
  CFNull made(nullptr, false);
  EXPECT_EQ(made.Reference(), kCFNull);
  EXPECT_TRUE(made.VariantValue().IsNil());
  // Looking the constant up by name must give the same pointer.
  EXPECT_EQ(ConstantReference("kCFNull"), kCFNull);
}

// ---------------------------------------------------------------- data

class CFDataTest : public LeakCheck {};

TEST_F(CFDataTest, CopiesInAndOut) {
  auto block = std::make_shared<MemoryBlock>("abc", 3);
  // The wrapper copies the block's bytes, so writing to the block afterwards leaves the data as
  // "abc".
  CFData data(block);
  block->Data()[0] = 'X';
  // Each Data call returns a new block, so two calls differ and writing into one leaves the stored
  // bytes unchanged.
  MemoryBlockRef first = data.Data(), second = data.Data();
  EXPECT_NE(first, second);
  EXPECT_EQ(first->StringValue(0, 3), "abc");
  first->Data()[1] = 'Y';
  EXPECT_EQ(data.Data()->StringValue(0, 3), "abc");
  EXPECT_EQ(data.VariantValue().As<MemoryBlock>()->Size(), 3u);

  // A null block gives a wrapper with no reference, yet Data still returns an empty block rather
  // than null.
  CFData none(MemoryBlockRef{});
  EXPECT_TRUE(IsNil(std::make_shared<CFData>(MemoryBlockRef{})));
  EXPECT_EQ(none.Data()->Size(), 0u);
  // A zero-length block differs: it creates a real, empty data object.
  CFData zero(std::make_shared<MemoryBlock>(0));
  EXPECT_NE(zero.Reference(), nullptr);
  EXPECT_EQ(zero.Data()->Size(), 0u);
}

TEST_F(CFDataTest, MutableOperations) {
  CFMutableData d;
  d.Append("abc", 3);
  d.Append(std::string("ß"));  // two bytes in UTF-8
  EXPECT_EQ(d.Length(), 5);
  // Appending from a null pointer or an empty string adds nothing, whatever the count.
  d.Append(nullptr, 3);
  d.Append(std::string());
  EXPECT_EQ(d.Length(), 5);
  // Replacing a range of length 0 inserts: at offset 0 it prepends and at Length it appends,
  // giving the 7 bytes "<abcß>".
  d.Replace(0, 0, "<", 1);
  d.Replace(d.Length(), 0, ">", 1);
  EXPECT_EQ(d.Data()->StringValue(0, 7), "<abcß>");
  // The 3 bytes "abc" at offset 1 become the 2 bytes "XY", leaving 6 bytes.
  d.Replace(1, 3, "XY", 2);
  EXPECT_EQ(d.Data()->StringValue(0, 6), "<XYß>");
  // Bytes 1 and 2 are "XY", so 4 bytes remain.
  d.Replace(1, 2, nullptr, 99);  // nil bytes: the range goes, count ignored
  EXPECT_EQ(d.Data()->StringValue(0, 4), "<ß>");
  d.Delete(0, 1);
  EXPECT_EQ(d.Data()->StringValue(0, 3), "ß>");
  // A range outside the bytes is refused, not followed into memory.
  EXPECT_THROW(d.Delete(2, 5), OutOfBoundsException);
  // A negative offset is refused the same way.
  EXPECT_THROW(d.Replace(-1, 1, "x", 1), OutOfBoundsException);
  // The refused calls leave the length at 3.
  EXPECT_EQ(d.Length(), 3);

  auto source = std::make_shared<CFData>(std::make_shared<MemoryBlock>("xyz", 3));
  // Building from a CFData copies it, so appending to the copy leaves the source at 3 bytes.
  CFMutableData copy(source);
  copy.Append("!", 1);
  EXPECT_EQ(source->Length(), 3);
  EXPECT_EQ(copy.Length(), 4);
  // A null source gives an empty mutable data object that can still be appended to.
  CFMutableData fromNil(std::shared_ptr<CFData>{});
  EXPECT_EQ(fromNil.Length(), 0);
  fromNil.Append("a", 1);
  EXPECT_EQ(fromNil.Length(), 1);
  EXPECT_EQ(CFData::ClassID(), CFData::ClassID());
  // A mutable data object reports the type ID of CFData.
  EXPECT_EQ(copy.TypeID(), CFData::ClassID());
}

// ---------------------------------------------------------------- dates

class CFDateTest : public LeakCheck {};

TEST_F(CFDateTest, ConvertsBothWays) {
  // These are the seconds from the starts of 1904 and 1970 to the start of 2001, which is absolute
  // time 0.
  EXPECT_EQ(CFDate::AbsoluteTimeIntervalSince1904(), 3061152000.0);
  EXPECT_EQ(CFDate::AbsoluteTimeIntervalSince1970(), 978307200.0);
  EXPECT_EQ(CFDate(std::make_shared<Date>(2001, 1, 1)).AbsoluteTime(), 0);
  CFDate origin(0.0);
  // TotalSeconds counts from 1904, so absolute time 0 converts to 3061152000.
  EXPECT_EQ(origin.Operator_Convert()->TotalSeconds(), 3061152000.0);
  // Round trips through Date must be exact, negative and fractional seconds included.
  for (double at : {-1e9, -0.5, 0.0, 7.25, 1e9}) {
    CFDate d(at);
    EXPECT_EQ(CFDate(d.Operator_Convert()).AbsoluteTime(), at);
  }
  auto moment = std::make_shared<Date>(1999, 12, 31, 23, 59, 59);
  EXPECT_EQ(*CFDate(moment).VariantValue().DateValue(), *moment);
  double before = CFDate::CurrentAbsoluteTime();
  // A null Date stands for the current time, so the result lies at or after the time read just
  // before, within 5 seconds.
  double now = CFDate(DateRef{}).AbsoluteTime();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 5.0);
  // The default constructor also gives the current time.
  EXPECT_LT(std::fabs(CFDate().AbsoluteTime() - now), 5.0);
  // A wrapper with no reference converts to a null Date.
  EXPECT_EQ(CFDate(nullptr, false).Operator_Convert(), nullptr);
}

}  // namespace
