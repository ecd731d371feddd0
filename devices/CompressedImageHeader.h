#pragma once
// The text that opens an image in the application's compressed disk-image
// format: title, CR, the address of the format's description, CR (87 bytes,
// no line feed) inside a 256-byte header block. Readers and writers share it.

#include <cstddef>
#include <string>
#include <string_view>

namespace CompressedImageHeader {

inline constexpr std::string_view kTitle = "Ostrel compressed disk image";
inline constexpr std::string_view kAddress = "https://ordanix.example.org/formats/compressed-image.html";
inline constexpr size_t kHeaderBlockSize = 256;

inline std::string Text() { return std::string(kTitle) + '\r' + std::string(kAddress) + '\r'; }

static_assert(kTitle.size() == 28 && kAddress.size() == 57, "the header text is 87 bytes");

}  // namespace CompressedImageHeader
