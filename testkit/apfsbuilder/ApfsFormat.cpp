#include "testkit/apfsbuilder/ApfsFormat.h"

#include <array>

namespace ApfsBuilder::Format {

void SealObject(std::span<uint8_t> object) {
  // Sums run over 32-bit words modulo 2^32 - 1; long blocks are folded per
  // word so the 64-bit accumulators never overflow.
  constexpr uint64_t mod = 0xffffffffull;
  uint64_t sum1 = 0, sum2 = 0;
  for (size_t i = 8; i + 4 <= object.size(); i += 4) {
    uint32_t word;
    std::memcpy(&word, object.data() + i, 4);
    sum1 = (sum1 + word) % mod;
    sum2 = (sum2 + sum1) % mod;
  }
  uint64_t c1 = mod - ((sum1 + sum2) % mod);
  uint64_t c2 = mod - ((sum1 + c1) % mod);
  Put64(object.data(), (c2 << 32) | c1);
}

void SetHeader(std::span<uint8_t> object, uint64_t oid, uint64_t xid, uint32_t type, uint32_t subtype) {
  Put64(object.data() + 8, oid);
  Put64(object.data() + 16, xid);
  Put32(object.data() + 24, type);
  Put32(object.data() + 28, subtype);
  SealObject(object);
}

namespace {
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    table[i] = c;
  }
  return table;
}
} // namespace

uint32_t Crc32c(uint32_t crc, const void* data, size_t length) {
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  auto p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i)
    crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

} // namespace ApfsBuilder::Format
