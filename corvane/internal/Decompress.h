// Decoders of transparently compressed file data and the reader of a regular
// file's logical bytes built on them (readFileData).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "corvane/internal/Reader.h"

namespace corvane {

// Compressed data is cut into pieces of this many uncompressed bytes.
constexpr size_t kCompressedChunk = 65536;

// Decodes one LZVN stream into exactly out.size() bytes. The stream must end
// with its end-of-stream mark and must neither produce more nor fewer bytes.
Status LzvnDecode(Bytes in, std::span<uint8_t> out);

// Inflates one zlib stream into exactly out.size() bytes.
Status ZlibDecode(Bytes in, std::span<uint8_t> out);

// A name for a compression kind of the decmpfs header, for messages.
std::string CompressionKindName(uint32_t type);
// Whether readFileData can read files of this kind.
bool CompressionKindSupported(uint32_t type);

// Reads uncompressed bytes [offset, offset + out.size()) of a compressed file;
// the range must lie inside header.uncompressedSize.
Status ReadCompressedData(Volume &vol, const InodeRecord &inode, const CompressionHeader &header, uint64_t offset,
                          std::span<uint8_t> out);

}  // namespace corvane
