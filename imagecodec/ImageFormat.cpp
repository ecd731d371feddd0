#include "imagecodec/ImageFormat.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "devices/CompressedImageHeader.h"

namespace ImageFormat {

uint64_t ReadU64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

uint32_t ReadU32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void PutU64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t OutputCapacity(uint64_t inputLength, uint64_t margin) {
  uint64_t raw = inputLength + 5 * (inputLength / 16383) + margin + 6;
  return (raw + 511) / 512 * 512;
}

uint64_t Layout::ExpectedLength(uint64_t index) const {
  uint64_t start = index * chunkSize;  // index < chunkCount keeps this below totalSize
  return std::min(chunkSize, totalSize - start);
}

uint64_t Layout::MaxRLERecordLength() const { return OutputCapacity(chunkSize, kMarginRLE) + kRLETailSegmentMax; }

bool ParseHeader(const uint8_t* h, uint64_t fileSize, Layout& out, std::string& message) {
  Layout l;
  l.version = h[kVersionAt];
  if (l.version < 1 || l.version > 2) {
    message = "Cannot read version " + std::to_string(l.version);
    return false;
  }
  l.method = h[kMethodAt];
  if (l.method != kMethodZLib && l.method != kMethodRLE) {
    message = "Unknown compression method: " + std::to_string(l.method);
    return false;
  }
  l.chunkSize = ReadU64(h + kChunkSizeAt);
  if (l.chunkSize < kMinChunkSize || l.chunkSize >= kChunkSizeLimit) {
    // The field is signed in the format: a huge value reads as negative.
    message = "Invalid chunk size: " + std::to_string(static_cast<int64_t>(l.chunkSize));
    return false;
  }
  l.blockSize = ReadU32(h + kBlockSizeAt);
  if (l.blockSize > kMaxBlockSize || l.blockSize > l.chunkSize) {
    message = "Invalid block size: " + std::to_string(l.blockSize);
    return false;
  }
  l.totalSize = ReadU64(h + kTotalSizeAt);
  if (l.totalSize > uint64_t(INT64_MAX)) {
    message = "Invalid total size: " + std::to_string(l.totalSize);
    return false;
  }
  l.chunkCount = l.totalSize / l.chunkSize + (l.totalSize % l.chunkSize != 0);
  l.tableOffset = ReadU64(h + kTableOffsetAt);
  // The table lies after the header and wholly inside the file.
  if (l.tableOffset < kHeaderSize || l.tableOffset > fileSize ||
      l.chunkCount > (fileSize - l.tableOffset) / 8) {
    message = "Invalid chunk table: " + std::to_string(l.chunkCount) + " entries at offset " +
              std::to_string(l.tableOffset) + " in a file of " + std::to_string(fileSize) + " bytes";
    return false;
  }
  out = l;
  return true;
}

bool CheckTable(const Layout& layout, const std::vector<uint64_t>& table, uint64_t fileSize, std::string& message) {
  const uint64_t least = layout.HasLengthPrefix() ? kLengthPrefixSize : 1;
  for (size_t i = 0; i < table.size(); ++i) {
    uint64_t at = table[i];
    if (at < kHeaderSize || at > fileSize || fileSize - at < least) {
      message = "Chunk " + std::to_string(i) + ": record offset " + std::to_string(at) + " outside the file";
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> BuildHeader(uint8_t method, uint64_t chunkSize, uint32_t blockSize, uint64_t totalSize,
                                 uint64_t tableOffset) {
  std::vector<uint8_t> h(kHeaderSize, 0);
  const std::string text = CompressedImageHeader::Text();
  std::memcpy(h.data(), text.data(), text.size());
  h[kVersionCopyAt] = 2;
  h[kVersionAt] = 2;
  h[kMethodAt] = method;
  h[kHeaderSizeAt] = static_cast<uint8_t>(kHeaderSize & 0xff);
  h[kHeaderSizeAt + 1] = static_cast<uint8_t>(kHeaderSize >> 8);
  PutU64(h.data() + kTotalSizeAt, totalSize);
  PutU64(h.data() + kChunkSizeAt, chunkSize);
  PutU32(h.data() + kBlockSizeAt, blockSize);
  PutU64(h.data() + kTableOffsetAt, tableOffset);
  return h;
}

}  // namespace ImageFormat
