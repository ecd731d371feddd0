#include "foundation/Globals.h"

#include <cmath>
#include <cstdio>

#include "foundation/Exceptions.h"

namespace Globals {

int64_t DivInt64(int64_t a, int64_t b) {
  Exceptions::Assert(b > 0, "division by " + Int64ToText(b));
  int64_t q = a / b;
  if (a >= b && q == 0) Exceptions::Assert(false, "codegen bug");
  return q;
}

int64_t DivRoundUp(int64_t a, int64_t b) {
  Exceptions::Assert(b > 0, "division by " + Int64ToText(b));
  if (a < 0) return (a - b + 1) / b;
  int64_t q = a / b + (a % b != 0 ? 1 : 0);  // (a + b - 1) / b without overflow
  if (a > 0 && q == 0) Exceptions::Assert(false, "codegen bug");
  return q;
}

int64_t RoundUpToMultiple(int64_t a, int64_t b) {
  Exceptions::Assert(b > 0, "division by " + Int64ToText(b));
  return ((a + b - 1) / b) * b;
}

namespace {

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

}  // namespace

std::string Hex32(uint32_t value, int32_t width) { return Padded(HexDigits(value), width, 7); }
std::string Hex16(uint16_t value, int32_t width) { return Padded(HexDigits(value), width, 3); }
std::string Hex64(uint64_t value, int32_t width) { return Padded(HexDigits(value), width, 64); }

std::string Int64ToText(int64_t value) { return std::to_string(value); }
std::string Int32ToText(int32_t value) { return std::to_string(value); }

void DebugMsg(const std::string&) {}

}  // namespace Globals
