/*
 * Stores a GUID as 16 bytes in a MemoryBlock and prints it as braced upper-case hexadecimal. The
 * four-field constructor writes d1 to d3, then switches the block to big-endian for d4, so d4's
 * bytes land most significant first. Description reads the first three fields back little-endian
 * and prints the last eight bytes as stored. NewRandom fills the fields from a seeded generator,
 * two clocks, a network hardware address and the root directory's modification time.
 */
#include "partitions/GUID.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "foundation/Exceptions.h"

GUID::GUID() : mData(std::make_shared<MemoryBlock>(16)) {}

GUID::GUID(uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4) : GUID() {
  mData->SetUInt32(0, d1);
  mData->SetUInt16(4, d2);
  mData->SetUInt16(6, d3);
  mData->LittleEndian = false;
  // With big-endian order set, the top byte of d4 lands at byte 8. For example, a d4 starting 0xBB
  // puts 0xBB first in the fourth group.
  mData->SetUInt64(8, d4);
  mData->LittleEndian = true;
}

GUID::GUID(const MemoryBlock& mb) {
  Exceptions::Assert(mb.Size() == 16, "GUID must be 16 byte long");
  mData = std::make_shared<MemoryBlock>(mb.Data(), 16);
}

GUID& GUID::operator=(const std::string& bytes) {
  mData = std::make_shared<MemoryBlock>(bytes.data(), bytes.size());
  return *this;
}

GUID::operator std::string() const { return mData->StringValue(0, mData->Size()); }

std::string GUID::Description() const {
  // Shorter blocks (only possible through string assignment) print as zeros past their end.
  uint8_t b[16] = {};
  // The bytes are copied into a zero-filled array, so the field readers below never read past a
  // short block.
  std::memcpy(b, mData->Data(), std::min<size_t>(16, mData->Size()));
  // The fields are built byte by byte, so the text does not depend on the block's LittleEndian
  // flag.
  auto le32 = [&](int o) {
    return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
  };
  auto le16 = [&](int o) { return unsigned(b[o] | b[o + 1] << 8); };
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", le32(0), le16(4),
                le16(6), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

namespace {

// Some network interface's hardware address as a number; 0 when there is none.
uint64_t NodeValue() {
  std::error_code ec;
  // The error_code overload keeps a missing directory from throwing. The loop then does not run
  // and 0 is returned.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    if (entry.path().filename() == "lo") continue;
    std::ifstream in(entry.path() / "address");
    std::string text;
    if (!(in >> text)) continue;
    uint64_t value = 0;
    int digits = 0;
    for (char c : text) {
      if (c == ':') continue;
      int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      // Parsing stops at the first character that is neither a hex digit nor a colon. The digits
      // read up to that point still count.
      if (v < 0) break;
      value = value << 4 | unsigned(v);
      ++digits;
    }
    // An interface with an all-zero or unreadable address is passed over for the next one.
    if (digits > 0 && value != 0) return value;
  }
  return 0;
}

}  // namespace

std::shared_ptr<GUID> GUID::NewRandom() {
  // The generator is shared by all calls and is seeded once, on first use.
  static std::mt19937_64 generator{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // A uniform value in [0, 1) scaled by 2^32 gives a value that fits 32 bits.
  auto d1 = static_cast<uint32_t>(static_cast<uint64_t>(unit(generator) * 4294967296.0));
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch()).count();
  auto d2 = static_cast<uint16_t>(static_cast<uint32_t>(micros) & 0xFFFF);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
  // The seconds are masked to 0..0xFFF, and adding 0x4000 keeps d3 within 0x4000..0x4FFF, so its
  // top hex digit is 4.
  auto d3 = static_cast<uint16_t>((static_cast<uint64_t>(seconds) & 0xFFF) + 0x4000);
  uint64_t node = NodeValue();
  if (node == 0) node = 0x978502A5D5C5ULL;
  struct stat st {};
  uint64_t rootModified = ::stat("/", &st) == 0 ? static_cast<uint64_t>(st.st_mtime) : 0;
  // The mask keeps the low 56 bits. The top byte is then zero, so adding 0xBB << 56 sets it
  // without carrying.
  uint64_t d4 = ((rootModified << 36) + node) & 0x00FFFFFFFFFFFFFFULL;
  d4 += 0xBB00000000000000ULL;
  return std::shared_ptr<GUID>(new GUID(d1, d2, d3, d4));
}
