#pragma once
// Comparisons of on-disk bytes with fixed texts. Every helper checks the range
// against the block and answers false when it does not lie inside.

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/MemoryBlock.h"

namespace ByteText {

// The bytes at offset equal text exactly.
bool BytesEqual(const MemoryBlock& block, size_t offset, std::string_view text);

// The system's ordinary text equality for signatures and type texts: letter
// case is ignored (ASCII only), so an Apple map entry typed
// "Apple_partition_map" matches "Apple_Partition_Map" as on the original platform.
bool TextEquals(std::string_view a, std::string_view b);
bool TextEqualsAt(const MemoryBlock& block, size_t offset, std::string_view text);

// Bytes from offset up to the first zero byte, at most maxLength, never past the block.
std::string ZeroTerminated(const MemoryBlock& block, size_t offset, size_t maxLength);

// Leading and trailing blanks removed.
std::string TrimBlanks(std::string_view text);

}  // namespace ByteText

namespace ByteText {
// UTF-16LE bytes as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16LEToUtf8(std::string_view bytes);
}  // namespace ByteText
