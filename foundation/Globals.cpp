#include "foundation/Globals.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "foundation/Exceptions.h"

namespace Globals {

namespace {

void CheckDivisor(int64_t b) {
  // Callers divide by block sizes and counts; zero or less is a broken invariant.
  Exceptions::Assert(b > 0, "division by " + Int64ToText(b));
}

std::string HexDigits(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Padded(std::string digits, int32_t width, size_t maxPad) {
  if (width > 0 && digits.size() < static_cast<size_t>(width)) {
    size_t pad = std::min(static_cast<size_t>(width) - digits.size(), maxPad);
    digits.insert(0, pad, '0');
  }
  return "$" + digits;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string Trim(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && IsSpace(text[first])) ++first;
  while (last > first && IsSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The affixes are compared as the framework compares texts: ignoring case.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t n = std::char_traits<char>::length(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  return true;
}

bool EndsWithNoCase(const std::string& text, char suffix) { return !text.empty() && Lower(text.back()) == Lower(suffix); }

const std::array<int32_t, 256>& DigitTable() {
  static const std::array<int32_t, 256> table = [] {
    std::array<int32_t, 256> t{};
    t.fill(-1);
    for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = c - '0';
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<size_t>(c)] = c - 'A' + 10;
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = c - 'a' + 10;
    return t;
  }();
  return table;
}

// The framework's conversion of a text to an integer: the leading
// [-]digits, saturated at the ends of the range.
int64_t ConvertDecimal(const std::string& digits, bool& wholeTextIsNumber) {
  size_t i = 0;
  bool negative = false;
  if (i < digits.size() && (digits[i] == '-' || digits[i] == '+')) negative = digits[i++] == '-';
  size_t firstDigit = i;
  uint64_t magnitude = 0;
  bool overflow = false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
    uint64_t d = static_cast<uint64_t>(digits[i] - '0');
    if (magnitude > (limit - d) / 10) overflow = true;
    else magnitude = magnitude * 10 + d;
  }
  wholeTextIsNumber = i == digits.size() && i > firstDigit && !overflow;
  if (overflow) return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (negative) return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// Format(value, "-#"): the value rounded to a whole number, no grouping.
std::string WholeNumber(double value) {
  double rounded = std::round(value);
  if (rounded == 0) return "0";
  char text[48];
  std::snprintf(text, sizeof text, "%.0f", rounded);
  return text;
}

}  // namespace

int64_t DivInt64(int64_t a, int64_t b) {
  CheckDivisor(b);
  int64_t q = a / b;
  if (a >= b && q == 0) Exceptions::Assert(false, "codegen bug");
  return q;
}

int64_t DivRoundUp(int64_t a, int64_t b) {
  CheckDivisor(b);
  // (a - b + 1) / b and (a + b - 1) / b, written so they cannot overflow.
  if (a < 0) return a / b - (a % b != 0 ? 1 : 0);
  int64_t q = a / b + (a % b != 0 ? 1 : 0);
  if (a > 0 && q == 0) Exceptions::Assert(false, "codegen bug");
  return q;
}

int64_t RoundUpToMultiple(int64_t a, int64_t b) {
  CheckDivisor(b);
  int64_t sum = 0, product = 0;
  // ((a + b - 1) / b) * b; a result beyond the 64-bit range is a broken invariant.
  bool overflow = __builtin_add_overflow(a, b - 1, &sum);
  overflow = overflow || __builtin_mul_overflow(sum / b, b, &product);
  Exceptions::Assert(!overflow, "RoundUpToMultiple out of range");
  return product;
}

std::string Hex32(uint32_t value, int32_t width) { return Padded(HexDigits(value), width, 7); }
std::string Hex16(uint16_t value, int32_t width) { return Padded(HexDigits(value), width, 3); }
std::string Hex64(uint64_t value, int32_t width) {
  return Padded(HexDigits(value), width, std::numeric_limits<size_t>::max());
}

bool ParseNumber(const std::string& text, int64_t& value, bool hexByDefault) {
  std::string t = Trim(text);
  std::string digits;
  bool hex;
  if (StartsWithNoCase(t, "$")) {
    hex = true;
    digits = t.substr(1);
  } else if (StartsWithNoCase(t, "0x")) {
    hex = true;
    digits = t.substr(2);
  } else if (EndsWithNoCase(t, 'h')) {
    hex = true;
    digits = t.substr(0, t.size() - 1);
  } else if (EndsWithNoCase(t, 'd')) {
    hex = false;
    digits = t.substr(0, t.size() - 1);
  } else {
    hex = hexByDefault;
    digits = t;
  }

  if (!hex) {
    bool ok = false;
    value = ConvertDecimal(digits, ok);
    return ok;
  }
  const auto& table = DigitTable();
  uint64_t v = 0;  // wraps: each digit beyond the sixteenth pushes the oldest out
  for (char c : digits) {
    int32_t d = table[static_cast<unsigned char>(c)];
    if (d < 0) return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  value = static_cast<int64_t>(v);
  return true;
}

int64_t ParseInt(const std::string& text, bool hexByDefault, bool raiseOnError) {
  int64_t value = 0;
  if (ParseNumber(text, value, hexByDefault)) return value;
  if (raiseOnError) throw BadNumberException("Bad int value: " + text);
  return 0;
}

std::string SizeAndBlocksText(int64_t bytes, int32_t blockSize, bool detailed) {
  int64_t blocks = DivRoundUp(bytes, blockSize);
  const double k = KiloFactor;
  std::string size;
  if (bytes >= 1000000000) size = WholeNumber(static_cast<double>(bytes) / (k * k * k)) + " GB";
  else if (bytes >= 1000000) size = WholeNumber(static_cast<double>(bytes) / (k * k)) + " MB";
  else size = WholeNumber(std::ceil(static_cast<double>(bytes) / k)) + " KB";
  if (detailed) return size + " (" + Int64ToText(blocks) + " * " + Int32ToText(blockSize) + ")";
  return Int64ToText(blocks) + " (" + size + ")";
}

std::string BlocksText(int64_t blocks, int32_t blockSize, bool detailed) {
  int64_t bytes = 0;
  // Counts come from disks: a product beyond the range shows the largest size, not a negative one.
  if (__builtin_mul_overflow(blocks, static_cast<int64_t>(blockSize), &bytes))
    bytes = (blocks < 0) != (blockSize < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return SizeAndBlocksText(bytes, blockSize, detailed);
}

std::string Int64ToText(int64_t value) { return std::to_string(value); }
std::string Int32ToText(int32_t value) { return std::to_string(value); }

int32_t ByteSum8(const MemoryBlock& data, int32_t first, int32_t count) {
  if (count <= 0) return 0;
  if (first < 0) throw OutOfBoundsException();
  data.Check(static_cast<size_t>(first), static_cast<size_t>(count));
  uint32_t sum = 0;
  for (int32_t i = 0; i < count; ++i) sum += data.UInt8Value(static_cast<size_t>(first) + static_cast<size_t>(i));
  return static_cast<int32_t>(sum & 255);
}

void DebugMsg(const std::string&) {}

}  // namespace Globals
