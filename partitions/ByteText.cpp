/*
 * Helpers that compare MemoryBlock bytes with fixed texts, exactly or with ASCII case folding, cut
 * zero-terminated and blank-padded fields, and convert UTF-16LE bytes to UTF-8. The block-reading
 * helpers test the range against the block's size before viewing it, so a range past the block
 * yields false or an empty string.
 */
#include "partitions/ByteText.h"

namespace ByteText {

namespace {
bool InBlock(const MemoryBlock& block, size_t offset, size_t length) {
  // Subtracting only after offset <= Size() holds avoids the overflow offset + length could reach.
  // With size 512, offset 510 and length 2 pass, while offset 511 and length 2 fail (2 > 1).
  return offset <= block.Size() && length <= block.Size() - offset;
}
// Only A–Z fold; every other byte compares exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool BytesEqual(const MemoryBlock& block, size_t offset, std::string_view text) {
  return InBlock(block, offset, text.size()) && block.View(offset, text.size()) == text;
}

bool TextEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool TextEqualsAt(const MemoryBlock& block, size_t offset, std::string_view text) {
  return InBlock(block, offset, text.size()) && TextEquals(block.View(offset, text.size()), text);
}

std::string ZeroTerminated(const MemoryBlock& block, size_t offset, size_t maxLength) {
  if (offset >= block.Size()) return {};
  // end is clamped to the block: offset 10, maxLength 32 and size 20 give end 20.
  size_t end = offset + std::min(maxLength, block.Size() - offset);
  size_t n = 0;
  while (offset + n < end && block.Data()[offset + n] != 0) ++n;
  return block.StringValue(offset, n);
}

std::string TrimBlanks(std::string_view text) {
  // Only spaces are trimmed; tabs and zero bytes stay.
  size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace ByteText

namespace ByteText {

namespace {
void AppendUtf8(std::string& out, uint32_t cp) {
  // Below 0x80 takes one byte, below 0x800 two, below 0x10000 three, otherwise four; U+00E9
  // becomes C3 A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

std::string Utf16LEToUtf8(std::string_view bytes) {
  std::string out;
  // An odd trailing byte is dropped.
  size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return uint32_t(uint8_t(bytes[2 * i])) | uint32_t(uint8_t(bytes[2 * i + 1])) << 8;
  };
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600, written as four bytes.
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace ByteText
