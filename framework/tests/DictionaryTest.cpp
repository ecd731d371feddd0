// The dictionary answers as a plain scan of its entries would, whether or not
// its text keys are indexed: keys of mixed kinds that the framework's
// comparison matches across kinds ("5" and 5), removals that move positions,
// and sizes on both sides of the point where the index starts.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "framework/Dictionary.h"

namespace {

// What the dictionary must answer: the entries in insertion order, found by
// scanning with the framework's comparison.
struct ScannedEntries {
  std::vector<std::pair<Variant, Variant>> entries;

  long Find(const Variant& key) const {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].first == key) return static_cast<long>(i);
    return -1;
  }
  void Set(const Variant& key, const Variant& value) {
    long at = Find(key);
    if (at < 0)
      entries.emplace_back(key, value);
    else
      entries[static_cast<size_t>(at)].second = value;
  }
  bool Remove(const Variant& key) {
    long at = Find(key);
    if (at < 0) return false;
    entries.erase(entries.begin() + at);
    return true;
  }
};

// Keys that match each other across kinds, and many plain texts.
std::vector<Variant> KeyPool(int texts) {
  std::vector<Variant> keys = {Variant("5"),         Variant(int32_t(5)), Variant(int64_t(5)), Variant(5.0),
                               Variant("5.5"),       Variant(5.5),        Variant("1"),         Variant(uint64_t(1)),
                               Variant(true),        Variant("True"),     Variant(),            Variant(""),
                               Variant("k1\0x"),     Variant(std::string("k1\0x", 4))};
  for (int i = 0; i < texts; ++i) keys.emplace_back("k" + std::to_string(i));
  return keys;
}

void ExpectSame(const Dictionary& dict, const ScannedEntries& scanned, const std::vector<Variant>& keys,
                const std::string& where) {
  ASSERT_EQ(dict.Count(), static_cast<int32_t>(scanned.entries.size())) << where;
  for (int32_t i = 0; i < dict.Count(); ++i) {
    EXPECT_TRUE(dict.Key(i) == scanned.entries[size_t(i)].first) << where << " key at " << i;
    EXPECT_TRUE(dict.ValueAt(i) == scanned.entries[size_t(i)].second) << where << " value at " << i;
  }
  for (const Variant& key : keys) {
    long at = scanned.Find(key);
    ASSERT_EQ(dict.HasKey(key), at >= 0) << where << " key " << key.StringValue();
    if (at >= 0) {
      EXPECT_TRUE(dict.Value(key) == scanned.entries[size_t(at)].second) << where;
    }
    EXPECT_TRUE(dict.Lookup(key, Variant("none")) == (at >= 0 ? scanned.entries[size_t(at)].second : Variant("none")))
        << where;
  }
}

}  // namespace

TEST(DictionaryTest, AnswersAsAScanWouldThroughSetsAndRemovals) {
  // Few texts keep the dictionary small; many take it past the index's start
  // and back below it as keys are removed.
  for (int texts : {3, 40, 300}) {
    const std::vector<Variant> keys = KeyPool(texts);
    std::mt19937 random(static_cast<uint32_t>(texts));
    Dictionary dict;
    ScannedEntries scanned;
    const size_t specials = keys.size() - static_cast<size_t>(texts);
    for (int step = 0; step < 4000; ++step) {
      // Texts only, then keys of every kind (which turn the index off), then
      // the keys that are not texts removed (which lets it on again), then
      // texts only once more.
      const bool mixed = step >= 1000 && step < 2000;
      if (step == 2000)
        for (const Variant& other : keys)
          if (!other.TextIf() && scanned.Remove(other)) dict.Remove(other);
      const Variant& key = mixed ? keys[random() % keys.size()] : keys[specials + random() % size_t(texts)];
      const std::string where = std::to_string(texts) + " texts, step " + std::to_string(step);
      // Mostly sets, so that the dictionary grows.
      if (random() % 4 == 0) {
        bool had = scanned.Remove(key);
        if (had)
          dict.Remove(key);
        else
          EXPECT_THROW(dict.Remove(key), KeyNotFoundException) << where;
      } else {
        dict.SetValue(key, Variant(int32_t(step)));
        scanned.Set(key, Variant(int32_t(step)));
      }
      if (step % 97 == 0 || step == 2000) ExpectSame(dict, scanned, keys, where);
    }
    ExpectSame(dict, scanned, keys, std::to_string(texts) + " texts, at the end");

    Dictionary copy = dict;
    copy.SetValue(Variant("only in the copy"), Variant(1));
    EXPECT_FALSE(dict.HasKey(Variant("only in the copy")));
    ExpectSame(dict, scanned, keys, "original after the copy changed");

    dict.RemoveAll();
    scanned.entries.clear();
    ExpectSame(dict, scanned, keys, "emptied");
    dict.SetValue(Variant("k0"), Variant(2));
    scanned.Set(Variant("k0"), Variant(2));
    ExpectSame(dict, scanned, keys, "refilled");
  }
}

TEST(DictionaryTest, ATextKeyFindsANumberKeyOfTheSameTextInALargeDictionary) {
  Dictionary dict;
  for (int i = 0; i < 100; ++i) dict.SetValue(Variant("k" + std::to_string(i)), Variant(int32_t(i)));
  dict.SetValue(Variant(int32_t(7)), Variant("seven"));
  EXPECT_TRUE(dict.Value(Variant("7")) == Variant("seven"));
  dict.SetValue(Variant("7"), Variant("replaced"));  // the same entry, in its place
  EXPECT_EQ(dict.Count(), 101);
  EXPECT_TRUE(dict.Key(100) == Variant(int32_t(7)));
  EXPECT_TRUE(dict.Value(Variant(int32_t(7))) == Variant("replaced"));

  dict.Remove(Variant("7"));
  EXPECT_EQ(dict.Count(), 100);
  dict.Remove(Variant("k0"));  // every later position moves down
  for (int i = 1; i < 100; ++i) {
    EXPECT_TRUE(dict.Key(i - 1) == Variant("k" + std::to_string(i)));
    EXPECT_TRUE(dict.Value(Variant("k" + std::to_string(i))) == Variant(int32_t(i)));
  }
}
