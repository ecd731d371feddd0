#pragma once
// Shared integer and text helpers.

#include <cstdint>
#include <string>

#include "framework/MemoryBlock.h"
#include "framework/RuntimeException.h"

namespace Globals {

class BadNumberException : public RuntimeException {
 public:
  explicit BadNumberException(std::string message) : RuntimeException(std::move(message)) {}
  const char* ClassName() const override { return "Globals.BadNumberException"; }
};

inline constexpr int32_t KiloFactor = 1000;

int64_t DivInt64(int64_t a, int64_t b);
int64_t DivRoundUp(int64_t a, int64_t b);
int64_t RoundUpToMultiple(int64_t a, int64_t b);

std::string Hex32(uint32_t value, int32_t width);
std::string Hex16(uint16_t value, int32_t width);
std::string Hex64(uint64_t value, int32_t width);

bool ParseNumber(const std::string& text, int64_t& value, bool hexByDefault);
int64_t ParseInt(const std::string& text, bool hexByDefault, bool raiseOnError);

std::string SizeAndBlocksText(int64_t bytes, int32_t blockSize, bool detailed);
std::string BlocksText(int64_t blocks, int32_t blockSize, bool detailed);
std::string Int64ToText(int64_t value);
std::string Int32ToText(int32_t value);

int32_t ByteSum8(const MemoryBlock& data, int32_t first, int32_t count);

void DebugMsg(const std::string& message);

}  // namespace Globals
