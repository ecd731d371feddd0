#include "fileswin/AsciiCollation.h"

#include <QLocale>

#include <algorithm>
#include <map>
#include <tuple>
#include <memory>
#include <mutex>
#include <vector>

AsciiCollation::AsciiCollation(const QCollator& collator) : mCaseSensitive(collator.caseSensitivity() == Qt::CaseSensitive) {
  // Other languages' collations may join letters (Danish "aa", Czech "ch"),
  // numeric mode reads digits as numbers, ignored punctuation has no weight.
  if (collator.locale().language() != QLocale::English || collator.numericMode() || collator.ignorePunctuation())
    return;
  // The first level alone: the same collation without case.
  QCollator caseless(collator.locale());
  caseless.setCaseSensitivity(Qt::CaseInsensitive);
  std::vector<char> chars;
  for (char c = 0x20; c <= 0x7E; ++c) chars.push_back(c);
  auto text = [](char c) { return QString(QChar(c)); };
  for (char c : chars)
    if (collator.compare(text(c), QString()) == 0) return;  // a character without weight
  std::stable_sort(chars.begin(), chars.end(), [&](char a, char b) { return caseless.compare(text(a), text(b)) < 0; });
  int primary = 0;
  for (size_t i = 0; i < chars.size();) {
    // A run equal without case shares the first weight; the case orders it.
    size_t end = i + 1;
    while (end < chars.size() && caseless.compare(text(chars[i]), text(chars[end])) == 0) ++end;
    std::stable_sort(chars.begin() + static_cast<ptrdiff_t>(i), chars.begin() + static_cast<ptrdiff_t>(end),
                     [&](char a, char b) { return collator.compare(text(a), text(b)) < 0; });
    ++primary;
    int tertiary = 0;
    for (size_t k = i; k < end; ++k) {
      if (k > i && collator.compare(text(chars[k - 1]), text(chars[k])) != 0) ++tertiary;
      mPrimary[static_cast<uint8_t>(chars[k])] = static_cast<uint8_t>(primary);
      mTertiary[static_cast<uint8_t>(chars[k])] = static_cast<uint8_t>(tertiary);
    }
    i = end;
  }
  mUsable = true;
}

const AsciiCollation* AsciiCollation::For(const QCollator& collator) {
  // One per collation setting; the lists' collator does not change.
  static std::mutex lock;
  static std::map<std::tuple<QString, int, bool, bool>, std::unique_ptr<AsciiCollation>> made;
  std::lock_guard<std::mutex> hold(lock);
  auto key = std::make_tuple(collator.locale().name(), static_cast<int>(collator.caseSensitivity()),
                             collator.numericMode(), collator.ignorePunctuation());
  auto& one = made[key];
  if (!one) one = std::make_unique<AsciiCollation>(collator);
  return one->Usable() ? one.get() : nullptr;
}
