#pragma once
// The lists' collation of texts made of printable ASCII characters, read off
// the collator once: a weight per character at the first level (letters
// without their case) and one at the third (the case), compared level by
// level as the collator compares. Sorting a large folder by name then costs
// no collator sort key per row. Offered only where the collator treats
// these characters one by one: an English collation, no numeric mode, no
// ignored punctuation, and weights that order the characters strictly.

#include <QCollator>

#include <cstdint>
#include <string_view>

class AsciiCollation {
 public:
  // nullptr when texts cannot be compared this way under this collator.
  static const AsciiCollation* For(const QCollator& collator);

  // Whether every character of text is printable ASCII.
  static bool Fits(std::string_view text) {
    for (char c : text)
      if (c < 0x20 || c > 0x7E) return false;
    return true;
  }
  // The collator's answer for two texts that fit: negative, 0 or positive.
  int Compare(std::string_view a, std::string_view b) const {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
      const int d = mPrimary[static_cast<uint8_t>(a[i])] - mPrimary[static_cast<uint8_t>(b[i])];
      if (d != 0) return d;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    if (!mCaseSensitive) return 0;
    for (size_t i = 0; i < common; ++i) {
      const int d = mTertiary[static_cast<uint8_t>(a[i])] - mTertiary[static_cast<uint8_t>(b[i])];
      if (d != 0) return d;
    }
    return 0;
  }

  explicit AsciiCollation(const QCollator& collator);
  bool Usable() const { return mUsable; }

 private:
  uint8_t mPrimary[128] = {};
  uint8_t mTertiary[128] = {};
  bool mCaseSensitive = true;
  bool mUsable = false;
};
