#pragma once
// The compressed disk-image format: a 256-byte header, the chunk records, and
// a table of u64 record offsets at the end. All numbers little-endian.
//
//   offset  width  field
//        0     90  header text (87 bytes, CompressedImageHeader) and zeros
//       90      1  version copy (never read)
//       91      1  version: 1 bare records, 2 records led by a u64 length
//       92      1  method: 1 zlib, 2 RLE
//       94      2  header size, 256 (never read)
//       96      8  total size: uncompressed bytes of the image
//      104      8  chunk size: uncompressed bytes per chunk
//      124      4  block size; 0: not recorded
//      128      8  chunk-table offset

#include <cstdint>
#include <string>
#include <vector>

namespace ImageFormat {

inline constexpr uint64_t kHeaderSize = 256;
inline constexpr size_t kVersionCopyAt = 90, kVersionAt = 91, kMethodAt = 92, kHeaderSizeAt = 94;
inline constexpr size_t kTotalSizeAt = 96, kChunkSizeAt = 104, kBlockSizeAt = 124, kTableOffsetAt = 128;

inline constexpr uint8_t kMethodZLib = 1;
inline constexpr uint8_t kMethodRLE = 2;

inline constexpr uint64_t kMinChunkSize = 512;
inline constexpr uint64_t kChunkSizeLimit = uint64_t(1) << 29;  // exclusive
inline constexpr uint64_t kMaxBlockSize = 65536;
inline constexpr uint64_t kWriterChunkSize = 1048576;
inline constexpr uint64_t kTableAlignment = 256;
inline constexpr uint64_t kLengthPrefixSize = 8;
inline constexpr uint64_t kRLEUnit = 8;  // the RLE codec takes whole 8-byte units
inline constexpr uint64_t kRLEHeaderSize = 16;      // block and segment headers alike
inline constexpr uint64_t kRLETailSegmentMax = 16 + 7;  // a literal segment of the last part unit

// Margin k of a job's output capacity per compression type (raw deflate,
// zlib, gzip, RLE).
inline constexpr uint64_t kMarginRawDeflate = 0, kMarginZLib = 7, kMarginGZip = 18, kMarginRLE = 32;

// The output room a job of inputLength bytes gets: the input plus deflate's
// worst-case growth and the margin, rounded up to 512.
uint64_t OutputCapacity(uint64_t inputLength, uint64_t margin);

struct Layout {
  uint8_t version = 0;
  uint8_t method = 0;
  uint64_t totalSize = 0;
  uint64_t chunkSize = 0;
  uint32_t blockSize = 0;  // 0: keep the block size the reader was given
  uint64_t tableOffset = 0;
  uint64_t chunkCount = 0;

  bool HasLengthPrefix() const { return version >= 2; }
  // Uncompressed bytes of chunk index (< chunkCount).
  uint64_t ExpectedLength(uint64_t index) const;
  // The longest RLE record a reader takes in one piece: room for the
  // longest block a writer makes of one chunk. zlib records are only bounded
  // by the file, since they are inflated piece by piece.
  uint64_t MaxRLERecordLength() const;
};

// Checks every field of the 256 bytes at header against a file of fileSize
// bytes. False with message when a field is out of range.
bool ParseHeader(const uint8_t* header, uint64_t fileSize, Layout& out, std::string& message);

// Checks every table entry: a record must begin after the header and inside
// the file, with room for its length prefix.
bool CheckTable(const Layout& layout, const std::vector<uint64_t>& table, uint64_t fileSize, std::string& message);

// The header a writer puts down: text, versions, method, sizes.
std::vector<uint8_t> BuildHeader(uint8_t method, uint64_t chunkSize, uint32_t blockSize, uint64_t totalSize,
                                 uint64_t tableOffset);

// Little-endian fields.
uint64_t ReadU64(const uint8_t* at);
uint32_t ReadU32(const uint8_t* at);
void PutU64(uint8_t* at, uint64_t value);
void PutU32(uint8_t* at, uint32_t value);

}  // namespace ImageFormat
