// Directory-record keys: names are compared and hashed in their canonical
// decomposition (and case-folded on case-insensitive volumes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ApfsBuilder {

struct NameKey {
  uint32_t LengthAndHash = 0;    // hash in bits 10-31, byte length with NUL in bits 0-9
  std::vector<char32_t> Folded;  // the sequence the hash and the order are taken over
};

// Throws std::runtime_error for names that cannot be stored (empty, "/",
// NUL, ".", "..", invalid UTF-8, longer than 255 bytes).
void CheckName(std::string_view name);
NameKey MakeNameKey(std::string_view name, bool caseSensitive);
// Order of directory records inside one folder.
bool NameKeyLess(const NameKey& a, const NameKey& b);

} // namespace ApfsBuilder
