#pragma once
// A 16-byte identifier in the mixed byte order of a GUID partition table:
// the first three fields little-endian, the last eight bytes as stored.

#include <cstdint>
#include <memory>
#include <string>

#include "framework/MemoryBlock.h"

class GUID {
 public:
  GUID(uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4);
  // mb must hold exactly 16 bytes; anything else fails the assertion.
  explicit GUID(const MemoryBlock& mb);

  // Assignment from a byte string: the bytes are taken as they are.
  GUID& operator=(const std::string& bytes);
  // The 16 stored bytes as a byte string.
  explicit operator std::string() const;

  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
  std::string Description() const;

  // A value made from the machine's state: version digit 4, node byte 0xBB.
  static std::shared_ptr<GUID> NewRandom();

  const MemoryBlock& Data() const { return *mData; }

 private:
  GUID();
  std::shared_ptr<MemoryBlock> mData;
};

using GUIDRef = std::shared_ptr<GUID>;
