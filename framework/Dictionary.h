#pragma once
// The framework's dictionary: Variant keys and values, kept in insertion
// order (Key(i) enumerates them so). Keys match by the framework's Variant
// comparison: numbers by value, texts by their bytes, objects and arrays by
// identity. Small dictionaries are scanned. A larger one whose keys are all
// texts (a property list read from a file) also finds a text key through a
// hash index, so that reading a file of many keys is not quadratic; a key of
// any other kind is still matched by the scan, with the framework's rules.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/Object.h"
#include "framework/RuntimeException.h"
#include "framework/Variant.h"

class Dictionary : public Object {
 public:
  Dictionary() = default;
  Dictionary(std::initializer_list<std::pair<Variant, Variant>> pairs) {
    for (const auto& [k, v] : pairs) SetValue(k, v);
  }

  int32_t Count() const { return static_cast<int32_t>(mEntries.size()); }

  // The key at a position in insertion order; OutOfBoundsException outside.
  Variant Key(int32_t index) const { return At(index).first; }
  Variant ValueAt(int32_t index) const { return At(index).second; }

  bool HasKey(const Variant& key) const { return Find(key) >= 0; }

  // The value under the key; KeyNotFoundException when there is none.
  Variant Value(const Variant& key) const {
    long at = Find(key);
    if (at < 0) throw KeyNotFoundException();
    return mEntries[static_cast<size_t>(at)].second;
  }

  Variant Lookup(const Variant& key, const Variant& defaultValue) const {
    long at = Find(key);
    return at < 0 ? defaultValue : mEntries[static_cast<size_t>(at)].second;
  }

  // Replaces the value of an existing key in place; a new key goes last.
  void SetValue(const Variant& key, const Variant& value) {
    long at = Find(key);
    if (at >= 0) {
      mEntries[static_cast<size_t>(at)].second = value;
      return;
    }
    mEntries.emplace_back(key, value);
    const std::string* text = key.TextIf();
    if (!text) {
      ++mOtherKeys;
      mIndex.clear();
      mIndexed = false;
    } else if (mIndexed) {
      mIndex.emplace(*text, mEntries.size() - 1);
    } else {
      IndexIfLarge();
    }
  }

  // KeyNotFoundException when the key is missing.
  void Remove(const Variant& key) {
    long at = Find(key);
    if (at < 0) throw KeyNotFoundException();
    if (!mEntries[static_cast<size_t>(at)].first.TextIf()) --mOtherKeys;
    mEntries.erase(mEntries.begin() + at);
    // The positions after it have moved.
    mIndex.clear();
    mIndexed = false;
    IndexIfLarge();
  }

  void RemoveAll() {
    mEntries.clear();
    mIndex.clear();
    mIndexed = false;
    mOtherKeys = 0;
  }

  std::vector<Variant> Keys() const {
    std::vector<Variant> keys;
    keys.reserve(mEntries.size());
    for (const auto& e : mEntries) keys.push_back(e.first);
    return keys;
  }

  std::vector<Variant> Values() const {
    std::vector<Variant> values;
    values.reserve(mEntries.size());
    for (const auto& e : mEntries) values.push_back(e.second);
    return values;
  }

 private:
  const std::pair<Variant, Variant>& At(int32_t index) const {
    if (index < 0 || index >= Count()) throw OutOfBoundsException();
    return mEntries[static_cast<size_t>(index)];
  }
  long Find(const Variant& key) const {
    // Texts equal texts only by their bytes: with every key a text, the
    // index answers exactly what the scan would.
    if (mIndexed)
      if (const std::string* text = key.TextIf()) {
        auto found = mIndex.find(*text);
        return found == mIndex.end() ? -1 : static_cast<long>(found->second);
      }
    for (size_t i = 0; i < mEntries.size(); ++i)
      if (mEntries[i].first == key) return static_cast<long>(i);
    return -1;
  }

  void IndexIfLarge() {
    if (mOtherKeys != 0 || mEntries.size() < kIndexFrom) return;
    mIndex.reserve(mEntries.size());
    for (size_t i = 0; i < mEntries.size(); ++i) mIndex.emplace(*mEntries[i].first.TextIf(), i);
    mIndexed = true;
  }

  static constexpr size_t kIndexFrom = 32;

  std::vector<std::pair<Variant, Variant>> mEntries;
  std::unordered_map<std::string, size_t> mIndex;  // text key -> position, while mIndexed
  bool mIndexed = false;
  size_t mOtherKeys = 0;  // keys not held as texts; any one turns the index off
};

using DictionaryRef = std::shared_ptr<Dictionary>;
