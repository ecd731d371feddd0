/*
 * Keeps a set of byte ranges as parallel start and length vectors, sorted by start, with touching
 * ranges merged and a running total. Lookups take a logical position counted through the ranges
 * one after another. Add appends or extends cheaply when ranges arrive in order, and otherwise
 * re-sorts everything. FromText parses comma-separated start:length pairs scaled by a unit.
 * Overlapping ranges fail an assertion during the re-sort, and ends or totals beyond int64 throw.
 */
#include "containers/ExtentsCollection.h"

#include <algorithm>
#include <cctype>
#include <numeric>

#include "foundation/Exceptions.h"
#include "foundation/Globals.h"
#include "framework/RuntimeException.h"

namespace {

std::string trimmed(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// Decimal unless marked hexadecimal ("$" or "0x" prefix, "h" suffix); a "d"
// suffix marks decimal. Anything else raises the bad-number exception.
int64_t parseNumber(const std::string& item) {
  const std::string bad = "Bad int value: " + item;
  std::string t = trimmed(item);
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.erase(0, 1);
  }
  int base = 10;
  if (!t.empty() && t[0] == '$') {
    base = 16;
    t.erase(0, 1);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.erase(0, 2);
  } else if (!t.empty() && (t.back() == 'h' || t.back() == 'H')) {
    base = 16;
    t.pop_back();
  } else if (!t.empty() && (t.back() == 'd' || t.back() == 'D')) {
    t.pop_back();
  }
  if (t.empty()) throw Globals::BadNumberException(bad);
  uint64_t value = 0;
  for (char c : t) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else throw Globals::BadNumberException(bad);
    // Refuses a value that would pass INT64_MAX before adding the digit, so the negation below
    // cannot overflow; 9223372036854775808 throws.
    if (value > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
      throw Globals::BadNumberException(bad);
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  int64_t v = static_cast<int64_t>(value);
  return negative ? -v : v;
}

// Scales by unit: "8:2" with unit 512 becomes start 4096, length 1024.
int64_t timesUnit(int64_t value, int32_t unit) {
  int64_t product;
  if (__builtin_mul_overflow(value, static_cast<int64_t>(unit), &product)) throw OutOfBoundsException("extent too large");
  return product;
}

// Extents come from disks: an end or a total beyond 2^63 is refused, not wrapped.
int64_t checkedSum(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) throw OutOfBoundsException("extent beyond the 64-bit range");
  return sum;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(sep, from);
    // Text without the separator still gives one part, and a trailing separator adds an empty one.
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

}  // namespace

ExtentsCollection::ExtentsCollection(int64_t s, int64_t l) : length{l}, start{s}, mTotalLength(l) {}

ExtentsCollection ExtentsCollection::FromText(const std::string& text, int32_t unit) {
  ExtentsCollection c;
  if (trimmed(text).empty()) return c;
  for (const std::string& item : split(text, ',')) {
    std::vector<std::string> parts = split(item, ':');
    // An empty item between commas throws here; parts after the second ':' are ignored.
    if (parts.size() < 2) throw OutOfBoundsException("extent without length: " + item);
    c.start.push_back(timesUnit(parseNumber(parts[0]), unit));
    c.length.push_back(timesUnit(parseNumber(parts[1]), unit));
  }
  c.reSortAndCalcTotal();
  return c;
}

void ExtentsCollection::Add(int64_t s, int64_t l) {
  Exceptions::Assert(l >= 0, "length < 0");
  Exceptions::Assert(s >= 0, "offset < 0");
  // Throws for a range whose end passes int64 before anything is changed.
  checkedSum(s, l);
  const int64_t total = checkedSum(mTotalLength, l);
  // -1 for an empty collection makes any first start of 0 or more take the append branch.
  int64_t lastEnd = start.empty() ? -1 : start.back() + length.back();
  // Touching the last range extends it: (0,512) then (512,512) becomes (0,1024).
  if (s == lastEnd) {
    length.back() += l;
    mTotalLength = total;
  } else if (s > lastEnd) {
    start.push_back(s);
    length.push_back(l);
    mTotalLength = total;
  } else {
    start.push_back(s);
    length.push_back(l);
    // Out of order: sort, merge and recount everything.
    reSortAndCalcTotal();
  }
}

void ExtentsCollection::reSortAndCalcTotal() {
  mTotalLength = 0;
  if (start.empty()) return;
  // Sort by start; at equal starts the shorter first, so (20,0) and (20,5) merge.
  std::vector<size_t> order(start.size());
  // Sorts an index permutation so that starts and lengths stay paired.
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
    return start[a] != start[b] ? start[a] < start[b] : length[a] < length[b];
  });
  std::vector<int64_t> s, l;
  s.reserve(order.size());
  l.reserve(order.size());
  for (size_t i : order) {
    s.push_back(start[i]);
    l.push_back(length[i]);
  }
  start = std::move(s);
  length = std::move(l);

  int64_t prevStart = start[0];
  int64_t prevEnd = checkedSum(start[0], length[0]);
  mTotalLength = length[0];
  size_t i = 1;
  while (i < start.size()) {
    int64_t cs = start[i], cl = length[i];
    // After sorting, a start inside the previous merged range is an overlap.
    Exceptions::Assert(cs >= prevEnd, "extents overlap at " + Globals::Int64ToText(cs));
    mTotalLength = checkedSum(mTotalLength, cl);
    int64_t ce = checkedSum(cs, cl);
    // Touching ranges merge into the previous entry and this one is erased; i stays put, so
    // (0,10),(10,5),(15,5) becomes (0,20).
    if (cs == prevEnd) {
      length[i - 1] = ce - prevStart;
      start.erase(start.begin() + static_cast<std::ptrdiff_t>(i));
      length.erase(length.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      prevStart = cs;
      ++i;
    }
    prevEnd = ce;
  }
}

// End of the last range, not the sum of lengths: (100,10),(200,5) gives 205 while the total is 15.
int64_t ExtentsCollection::MappedLength() const { return start.empty() ? 0 : start.back() + length.back(); }

IntRange ExtentsCollection::ExtentAtIdx(int32_t idx) const {
  // Indexes count from 1.
  if (idx < 1 || idx > Count()) throw OutOfBoundsException("extent index " + std::to_string(idx));
  size_t i = static_cast<size_t>(idx - 1);
  return IntRange(start[i], length[i]);
}

// The rest of the extent from that position: (100,10),(200,5) at logical 12 gives (202,3).
std::optional<IntRange> ExtentsCollection::AtOffset(int64_t logical) const {
  IntRange extent(0, 0);
  int64_t inExtent = 0;
  if (!FindExtentAtOffset(logical, extent, inExtent)) return std::nullopt;
  return IntRange(extent.Offset() + inExtent, extent.Length() - inExtent);
}

bool ExtentsCollection::FindExtentAtOffset(int64_t logical, IntRange& extent, int64_t& offsetInExtent) const {
  if (logical < 0) return false;
  int64_t pos = logical;
  for (size_t i = 0; i < start.size(); ++i) {
    if (pos < length[i]) {
      extent = IntRange(start[i], length[i]);
      offsetInExtent = pos;
      return true;
    }
    pos -= length[i];
  }
  return false;
}

bool ExtentsCollection::IntersectsWith(const IntRange& r) const {
  int64_t end = r.EndOffset();
  for (size_t i = 0; i < start.size(); ++i) {
    // Relies on sorted order: once a range starts at or after r's end, no later range can meet it.
    if (start[i] >= end) return false;
    if (r.Offset() < start[i] + length[i]) return true;
  }
  return false;
}

bool ExtentsCollection::OverlapWith(const ExtentsCollection& other) const {
  for (size_t i = 0; i < start.size(); ++i)
    if (other.IntersectsWith(IntRange(start[i], length[i]))) return true;
  return false;
}

bool ExtentsCollection::IsEqualTo(const ExtentsCollection& other) const {
  if (&other == this) return true;
  // Compares the normalized vectors, so the same ranges added in any order are equal.
  return start == other.start && length == other.length;
}

std::string ExtentsCollection::Description(int32_t unit, bool all, bool cut) const {
  const int64_t u = unit > 0 ? unit : 1;
  std::string text = "[";
  if (all) {
    for (size_t i = 0; i < start.size(); ++i) {
      if (i > 0) {
        if (cut) {
          // With cut, only the first range is listed, followed by an ellipsis.
          text += ", \u2026";
          break;
        }
        text += ",";
      }
      text += Globals::Int64ToText(start[i] / u);
      // A range of exactly one unit shows one number, others first-last: (4096,1024) with unit 512
      // shows 8-9.
      if (length[i] != u) text += "-" + Globals::Int64ToText((start[i] + length[i] - 1) / u);
    }
  } else if (!start.empty()) {
    text += Globals::Int64ToText(start[0] / u);
  }
  return text + "]";
}
