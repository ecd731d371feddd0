// Arrays, dictionaries, the wrapper factory and the conversions to
// framework values.

#include <gtest/gtest.h>

#include <typeinfo>

#include "corefoundation/CoreFoundation.h"
#include "corefoundation/tests/LeakCheck.h"
#include "framework/Dictionary.h"

using namespace CoreFoundation;

namespace {

// Wraps a UTF-8 text or a 64-bit integer so that the element lists below stay short.
CFTypePtr S(const char* text) { return CFStringFromString(text); }
CFTypePtr N(int64_t n) { return CFNumberFromInt64(n); }

class CFArrayTest : public LeakCheck {};

TEST_F(CFArrayTest, BuildReadAndCopy) {
  // An empty element list still yields a real array reference, unlike the wrapper over no
  // reference further down.
  CFArray empty(std::vector<CFTypePtr>{});
  EXPECT_NE(empty.Reference(), nullptr);
  EXPECT_EQ(empty.Count(), 0);

  // Many elements: every slot is a whole pointer.
  std::vector<CFTypePtr> many;
  for (int i = 0; i < 300; ++i) many.push_back(N(i));
  CFArray big(many);
  ASSERT_EQ(big.Count(), 300);
  // Value returns the raw reference stored in a slot, so it is compared with each element's own
  // Reference rather than with the wrapper.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(big.Value(i), many[static_cast<size_t>(i)]->Reference());
  // Valid indexes run from 0 to Count()-1; both neighbours of that range, -1 and 300, throw.
  EXPECT_THROW(big.Value(-1), OutOfBoundsException);
  EXPECT_THROW(big.Value(300), OutOfBoundsException);
  // A null element and a wrapper that holds no reference both count as nil, and either one makes
  // construction throw.
  EXPECT_THROW(CFArray(std::vector<CFTypePtr>{S("a"), nullptr}), NilObjectException);
  EXPECT_THROW(CFArray(std::vector<CFTypePtr>{std::make_shared<CFString>(nullptr, false)}), NilObjectException);

  // A wrapper over no reference answers reads with empty results instead of throwing, even for
  // index 5, which would be out of range on a real array; its clone is nil too.
  CFArray none(nullptr, false);
  EXPECT_EQ(none.Value(5), nullptr);
  EXPECT_EQ(none.Count(), 0);
  EXPECT_TRUE(IsNil(none.CFValue(0)));
  EXPECT_EQ(none.VariantValue().ArrayValue()->size(), 0u);
  EXPECT_TRUE(IsNil(none.Clone()));
}

TEST_F(CFArrayTest, TextsAndTheirMismatchMessage) {
  CFArray texts(std::vector<std::string>{"eins", "zwei", "drei"});
  EXPECT_EQ(texts.StringValues(), (std::vector<std::string>{"eins", "zwei", "drei"}));
  EXPECT_TRUE(CFArray(std::vector<std::string>{}).StringValues().empty());

  // Index 1 reads as a text and index 2 is a number, so the same accessor both succeeds and fails
  // on one array.
  CFArray mixed(std::vector<CFTypePtr>{S("a"), S("b"), N(3)});
  const void* s = mixed.CFStringRefValue(1);
  EXPECT_EQ(CFGetRetainCount(s), 2);  // the array's and the caller's
  // CFStringRefValue hands back a retained reference, so the caller must balance it with this
  // release.
  CFRelease(s);
  try {
    mixed.CFStringRefValue(2);
    ADD_FAILURE();
  } catch (const TypeMismatchException& e) {
    // The message gives the raw reference in hex after "&h", the index and the actual type name of
    // the element that failed.
    EXPECT_EQ(e.Message, "Value &h" + HexText(mixed.Value(2)) + " at index 2 has unexpected type CFNumber.");
  }
  // StringValues throws as soon as any element is not a text; it does not skip such elements.
  EXPECT_THROW(mixed.StringValues(), TypeMismatchException);
}

TEST_F(CFArrayTest, MutableArray) {
  CFMutableArray a(0);
  for (int i = 0; i < 10; ++i) a.Append(N(i));
  ASSERT_EQ(a.Count(), 10);
  // Value gives a raw reference, so it is wrapped again without taking ownership (false) to read
  // its number.
  EXPECT_EQ(CFNumber(a.Value(9), false).Int64Value(), 9);
  auto clone = a.Clone();
  // Clone gives an immutable CFArray that is a snapshot: appending an eleventh element to the
  // original leaves the clone at 10.
  EXPECT_EQ(typeid(*clone), typeid(CFArray));
  a.Append(N(10));
  EXPECT_EQ(clone->Count(), 10);

  CFMutableArray three(3);
  for (int i = 0; i < 3; ++i) three.Append(N(i));
  // With three elements present, SetValue replaces only existing slots; index 3 is past the end
  // and throws, and the count stays 3.
  EXPECT_THROW(three.SetValue(3, N(9)), OutOfBoundsException);
  EXPECT_EQ(three.Count(), 3);
  // A slot may change type: slot 2 held a number and now holds a text.
  three.SetValue(2, S("last"));
  EXPECT_EQ(three.CFValue(2)->VariantValue().StringValue(), "last");
  // Nil is refused for both replacing and appending, and neither failure changes the count.
  EXPECT_THROW(three.SetValue(0, nullptr), NilObjectException);
  EXPECT_THROW(three.Append(nullptr), NilObjectException);
  EXPECT_EQ(three.Count(), 3);
}

// ---------------------------------------------------------------- dictionaries

class CFDictionaryTest : public LeakCheck {};

TEST_F(CFDictionaryTest, BuildAndQuery) {
  // Empty key and value lists still give a real, empty dictionary reference.
  CFDictionary empty(std::vector<CFTypePtr>{}, std::vector<CFTypePtr>{});
  EXPECT_NE(empty.Reference(), nullptr);
  EXPECT_EQ(empty.Count(), 0);
  // The key and value lists must have equal length; three keys against two values throw
  // OutOfBounds.
  EXPECT_THROW(CFDictionary({S("a"), S("b"), S("c")}, {N(1), N(2)}), OutOfBoundsException);
  EXPECT_THROW(CFDictionary({S("a")}, {nullptr}), NilObjectException);

  CFDictionary d({S("a"), S("b")}, {N(1), N(2)});
  EXPECT_EQ(d.Count(), 2);
  // The key is found through a text made by a separate call to S, not through the wrapper that was
  // stored.
  EXPECT_TRUE(d.HasKey(S("a")));
  EXPECT_FALSE(d.HasKey(S("z")));
  // Null keys and values answer false or null instead of throwing.
  EXPECT_FALSE(d.HasKey(nullptr));
  EXPECT_TRUE(d.HasValue(N(2)));
  EXPECT_FALSE(d.HasValue(nullptr));
  EXPECT_EQ(d.Value(S("b"))->VariantValue().Int64Value(), 2);
  EXPECT_EQ(d.Value(S("z")), nullptr);
  EXPECT_EQ(d.Value(nullptr), nullptr);
  CFTypePtr fallback = S("default");
  // On a missing key, Lookup returns the fallback pointer it was given, null included.
  EXPECT_EQ(d.Lookup(S("z"), fallback), fallback);
  EXPECT_EQ(d.Lookup(S("z"), nullptr), nullptr);
  std::vector<std::string> keys;
  // Keys come back as CFString wrappers; for this dictionary they read "a" then "b".
  for (const CFTypePtr& k : d.Keys()) {
    EXPECT_TRUE(std::dynamic_pointer_cast<CFString>(k));
    keys.push_back(k->VariantValue().StringValue());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

TEST_F(CFDictionaryTest, MutableDictionary) {
  CFMutableDictionary d;
  d.SetValue(S("k"), N(1));
  // Setting an existing key replaces its value: after 1 and then 2 under "k" there is one entry,
  // holding 2.
  d.SetValue(S("k"), N(2));
  EXPECT_EQ(d.Count(), 1);
  EXPECT_EQ(d.Value(S("k"))->VariantValue().Int64Value(), 2);
  // A null value or a null key is ignored without throwing, so the count stays 1.
  d.SetValue(S("j"), nullptr);
  d.SetValue(nullptr, N(3));
  EXPECT_EQ(d.Count(), 1);
  // Removing a key that is absent changes nothing.
  d.Remove(S("missing"));
  EXPECT_EQ(d.Count(), 1);

  auto source = std::make_shared<CFMutableDictionary>();
  source->SetValue(S("x"), N(1));
  // Building from another dictionary copies its entries: adding "y" to the copy leaves the source
  // at one entry.
  CFMutableDictionary copy(std::static_pointer_cast<CFDictionary>(source));
  copy.SetValue(S("y"), N(2));
  EXPECT_EQ(source->Count(), 1);
  EXPECT_EQ(copy.Count(), 2);
  copy.Clear();
  EXPECT_EQ(copy.Count(), 0);
  // Clearing a dictionary that is already empty is allowed.
  copy.Clear();

  // Over no dictionary, the wrapper is nil, writes are dropped, and its framework value is an
  // empty Dictionary rather than null.
  CFMutableDictionary none(std::shared_ptr<CFDictionary>{});
  EXPECT_TRUE(IsNil(std::make_shared<CFMutableDictionary>(std::shared_ptr<CFDictionary>{})));
  none.SetValue(S("k"), N(1));
  EXPECT_EQ(none.Count(), 0);
  EXPECT_EQ(none.VariantValue().As<Dictionary>()->Count(), 0);
}

// ---------------------------------------------------------------- factory

class FactoryTest : public LeakCheck {};

TEST_F(FactoryTest, PicksTheClassByTypeAndMutability) {
  auto mutableArray = std::make_shared<CFMutableArray>(0);
  auto dict = std::make_shared<CFMutableDictionary>();
  auto data = std::make_shared<CFData>(std::make_shared<MemoryBlock>(2));
  auto text = CFStringFromString("t");
  auto url = std::make_shared<CFURL>(std::string("https://ordanix.example.org/"));
  auto date = std::make_shared<CFDate>(5.0);
  auto number = CFNumberFromInt64(5);
  auto bundle = CFBundle::CarbonFramework();
  // Each row names a reference, the mutability passed to NewObject and the wrapper class expected
  // back.
  struct Case {
    const char* name;
    const void* ref;
    int32_t mutability;
    const std::type_info& cls;
  };
  // Arrays and dictionaries become mutable for any nonzero value; data and strings need 2, with 1
  // giving the immutable class; URLs, dates, numbers and bundles ignore the value; the null
  // constant maps to CFNull, and a locale falls back to plain CFType.
  const Case cases[] = {
      {"array 0", mutableArray->Reference(), 0, typeid(CFArray)},
      {"array 1", mutableArray->Reference(), 1, typeid(CFMutableArray)},
      {"array -1", mutableArray->Reference(), -1, typeid(CFMutableArray)},
      {"dictionary 0", dict->Reference(), 0, typeid(CFDictionary)},
      {"dictionary 2", dict->Reference(), 2, typeid(CFMutableDictionary)},
      {"data 1", data->Reference(), 1, typeid(CFData)},
      {"data 2", data->Reference(), 2, typeid(CFMutableData)},
      {"string 0", text->Reference(), 0, typeid(CFString)},
      {"string 1", text->Reference(), 1, typeid(CFString)},
      {"string 2", text->Reference(), 2, typeid(CFMutableString)},
      {"url", url->Reference(), 2, typeid(CFURL)},
      {"date", date->Reference(), 1, typeid(CFDate)},
      {"number", number->Reference(), 2, typeid(CFNumber)},
      {"bundle", bundle->Reference(), 0, typeid(CFBundle)},
      {"null", kCFNull, 0, typeid(CFNull)},
      {"locale", CFLocaleGetSystem(), 0, typeid(CFType)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is read before the wrapper's scope and checked after it: a borrowing wrapper must
    // leave the count as it found it once destroyed.
    CFIndex before = CFGetRetainCount(c.ref);
    {
      CFTypePtr w = CFType::NewObject(c.ref, false, c.mutability);
      EXPECT_EQ(typeid(*w), c.cls);
      EXPECT_EQ(w->Reference(), c.ref);
      // TypeID reports CFGetTypeID of the wrapped reference, whichever class was chosen.
      EXPECT_EQ(w->TypeID(), CFGetTypeID(c.ref));
    }
    EXPECT_EQ(CFGetRetainCount(c.ref), before);
  }
}

TEST_F(FactoryTest, OwnershipNullAndErrors) {
  // A null reference gives a plain CFType that is nil, never a null pointer, whatever ownership or
  // mutability is asked for.
  for (auto w : {CFType::NewObject(nullptr, false, 0), CFType::NewObject(nullptr, true, 2), CFType::FromHandle(nullptr)}) {
    ASSERT_TRUE(w);
    EXPECT_EQ(typeid(*w), typeid(CFType));
    EXPECT_TRUE(IsNil(w));
  }
  const void* ref = CFStringCreateWithCString(nullptr, "owned", kCFStringEncodingUTF8);
  // Created at count 1 and retained to 2, so the test still holds its own reference after the
  // wrappers are gone.
  CFRetain(ref);
  {
    // Adopting (true) takes over one existing retain, leaving the count at 2; FromHandle borrows
    // and retains, raising it to 3.
    CFTypePtr adopted = CFType::NewObject(ref, true, 0);
    EXPECT_EQ(CFGetRetainCount(ref), 2);
    CFTypePtr borrowed = CFType::FromHandle(ref);
    EXPECT_EQ(CFGetRetainCount(ref), 3);
  }
  // Each wrapper released once on leaving scope: 3 minus 2 leaves 1, which the next line drops.
  EXPECT_EQ(CFGetRetainCount(ref), 1);
  CFRelease(ref);

  // Errors have no row of their own: a plain wrapper without error accessors.
  const void* domain = CFStringCreateWithCString(nullptr, "d", kCFStringEncodingUTF8);
  const void* error = CFErrorCreate(nullptr, domain, 1, nullptr);
  // The error is adopted, so the wrapper's release frees it; the plain wrapper has no framework
  // value, hence nil.
  CFTypePtr w = CFType::NewObject(error, true, 0);
  EXPECT_EQ(typeid(*w), typeid(CFType));
  EXPECT_EQ(w->TypeID(), CFError::ClassID());
  EXPECT_TRUE(w->VariantValue().IsNil());
  CFRelease(domain);
}

TEST_F(FactoryTest, BooleansAreTakenByTheirValue) {
  // Booleans map to the shared true and false wrappers whatever ownership and mutability are
  // given, so the pointers compare equal.
  EXPECT_EQ(CFType::NewObject(kCFBooleanTrue, false, 0), CFBoolean::GetTrue());
  EXPECT_EQ(CFType::NewObject(kCFBooleanTrue, false, 0), CFType::NewObject(kCFBooleanTrue, false, 1));
  EXPECT_EQ(CFType::NewObject(kCFBooleanFalse, true, 0), CFBoolean::GetFalse());
  // A true reference that is not the one the shared wrapper holds is still true.
  CFTypePtr copyOfTrue = CFType::NewObject(CFArrayGetValueAtIndex(
      CFArray(std::vector<CFTypePtr>{CFBoolean::GetTrue()}).Reference(), 0), false, 0);
  EXPECT_TRUE(copyOfTrue->VariantValue().BooleanValue());
}

TEST_F(FactoryTest, ArrayAndDictionaryBecomeFrameworkValues) {
  auto inner = std::make_shared<CFMutableDictionary>();
  inner->SetValue(S("n"), N(1));
  CFArray array(std::vector<CFTypePtr>{S("text"), std::make_shared<CFArray>(std::vector<CFTypePtr>{N(1), N(2)}),
                                       inner});
  // The conversion recurses: a nested array becomes a VariantArray and a nested dictionary becomes
  // a Dictionary.
  Variant v = array.VariantValue();
  ASSERT_TRUE(v.IsArray());
  const VariantArray& items = *v.ArrayValue();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].StringValue(), "text");
  ASSERT_TRUE(items[1].IsArray());
  EXPECT_EQ(items[1].ArrayValue()->at(1).Int64Value(), 2);
  ASSERT_TRUE(items[2].As<Dictionary>());
  EXPECT_EQ(items[2].As<Dictionary>()->Value("n").Int64Value(), 1);
  // An element that is a mutable array is handed out immutable.
  auto nestedMutable = std::make_shared<CFMutableArray>(0);
  CFArray holder(std::vector<CFTypePtr>{nestedMutable});
  EXPECT_EQ(typeid(*holder.CFValue(0)), typeid(CFArray));

  CFMutableDictionary d;
  d.SetValue(S("number"), N(7));
  d.SetValue(S("list"), std::make_shared<CFArray>(std::vector<std::string>{"a", "b"}));
  // A mutable dictionary converts the same way, including a value that is an array of texts.
  auto dict = d.VariantValue().As<Dictionary>();
  ASSERT_TRUE(dict);
  EXPECT_EQ(dict->Count(), 2);
  EXPECT_EQ(dict->Value("number").Int64Value(), 7);
  EXPECT_EQ(dict->Value("list").ArrayValue()->at(1).StringValue(), "b");
}

TEST_F(FactoryTest, ModuleRoutines) {
  // 1 << 40 does not fit in 32 bits, so the 64-bit signed type is chosen; a double gives the
  // 64-bit float type.
  EXPECT_EQ(CFNumberFromInt64(int64_t{1} << 40)->Type(), kCFNumberSInt64Type);
  EXPECT_EQ(CFNumberFromDouble(2.5)->Type(), kCFNumberFloat64Type);
  CFRange32 r = MakeCFRange(5, 10);
  EXPECT_EQ(r.location, 5);
  EXPECT_EQ(r.length, 10);
  // No System Integrity Protection on Linux: the version stays below the
  // one from which the disk list would ask about it.
  EXPECT_GT(VersionNumber(), 0);
  EXPECT_LT(VersionNumber(), 1253);
}

}  // namespace
