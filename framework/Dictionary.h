#pragma once
// The framework's dictionary: Variant keys and values, kept in insertion
// order (Key(i) enumerates them so). Keys match by the framework's Variant
// comparison: numbers by value, texts by their bytes, objects and arrays by
// identity. Lookups scan the entries; the dictionaries here are small.

#include <cstdint>
#include <memory>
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
    if (at < 0)
      mEntries.emplace_back(key, value);
    else
      mEntries[static_cast<size_t>(at)].second = value;
  }

  // KeyNotFoundException when the key is missing.
  void Remove(const Variant& key) {
    long at = Find(key);
    if (at < 0) throw KeyNotFoundException();
    mEntries.erase(mEntries.begin() + at);
  }

  void RemoveAll() { mEntries.clear(); }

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
    for (size_t i = 0; i < mEntries.size(); ++i)
      if (mEntries[i].first == key) return static_cast<long>(i);
    return -1;
  }

  std::vector<std::pair<Variant, Variant>> mEntries;
};

using DictionaryRef = std::shared_ptr<Dictionary>;
