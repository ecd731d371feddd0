#pragma once
// Compressed images made and read in the tests without the code under test:
// zlib's own compress2/uncompress, and RLE blocks written and expanded here.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "devices/CompressedImageHeader.h"

namespace imagekit {

using Bytes = std::vector<uint8_t>;

inline void put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline uint64_t get64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}
inline uint32_t get32(const Bytes& b, size_t at) {
  return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 | uint32_t(b.at(at + 3)) << 24;
}

// Image bytes that compress somewhat: runs, text and noise.
inline Bytes Pattern(size_t size, uint32_t seed = 1) {
  Bytes b(size);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < size;) {
    size_t run = std::min<size_t>(size - i, 1 + rng() % 5000);
    switch (rng() % 3) {
      case 0: std::memset(b.data() + i, int(rng() & 0xff), run); break;
      case 1: for (size_t k = 0; k < run; ++k) b[i + k] = uint8_t('a' + (i + k) % 26); break;
      default: for (size_t k = 0; k < run; ++k) b[i + k] = uint8_t(rng()); break;
    }
    i += run;
  }
  return b;
}

inline Bytes ZLibCompress(const uint8_t* data, size_t size) {
  uLongf n = compressBound(uLong(size));
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, data, uLong(size), 6), Z_OK);
  out.resize(n);
  return out;
}

// A legal zlib stream that deflate itself never makes of noise (it would
// store it): one fixed-Huffman block of literals, 8 or 9 bits a byte.
inline Bytes ZLibFixedHuffman(const uint8_t* data, size_t size) {
  Bytes out{0x78, 0x01};
  uint64_t bits = 0;
  int count = 0;
  auto put = [&](uint32_t value, int n) {  // deflate's bit order: least significant first
    bits |= uint64_t(value) << count;
    for (count += n; count >= 8; count -= 8, bits >>= 8) out.push_back(uint8_t(bits));
  };
  auto code = [&](uint32_t c, int n) {  // Huffman codes go out most significant bit first
    uint32_t reversed = 0;
    for (int i = 0; i < n; ++i) reversed |= ((c >> i) & 1u) << (n - 1 - i);
    put(reversed, n);
  };
  put(1, 1);  // the last block
  put(1, 2);  // fixed codes
  for (size_t i = 0; i < size; ++i) data[i] < 144 ? code(0x30u + data[i], 8) : code(0x190u + data[i] - 144u, 9);
  code(0, 7);  // end of block
  if (count > 0) put(0, 8 - count);
  const uint32_t adler = uint32_t(adler32(adler32(0, nullptr, 0), data, uInt(size)));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(adler >> shift));
  return out;
}

// One RLE block: a single literal segment (whole 8-byte units of data).
inline Bytes RLEBlock(const uint8_t* data, size_t size) {
  Bytes b(32 + size);
  std::memcpy(b.data(), "\0RLE", 4);
  put32(b, 4, uint32_t(b.size()));
  put32(b, 8, uint32_t(size));
  std::memcpy(b.data() + 16, "\0RLS", 4);
  put32(b, 20, uint32_t(16 + size));
  put32(b, 24, uint32_t(size));
  put32(b, 28, uint32_t(size));
  std::memcpy(b.data() + 32, data, size);
  return b;
}

struct ImageSpec {
  uint8_t version = 2;
  uint8_t method = 1;         // 1 zlib, 2 RLE
  uint64_t chunkSize = 4096;
  uint32_t blockSize = 512;
  bool fixedHuffman = false;  // zlib records made by ZLibFixedHuffman
};

// A compressed image of raw, records in order, table at a multiple of 256.
inline Bytes MakeImage(const Bytes& raw, const ImageSpec& spec) {
  Bytes file(256, 0);
  const std::string text = CompressedImageHeader::Text();
  std::memcpy(file.data(), text.data(), text.size());
  file[90] = file[91] = spec.version;
  file[92] = spec.method;
  file[94] = 0;
  file[95] = 1;
  std::vector<uint64_t> table;
  for (size_t at = 0; at < raw.size(); at += spec.chunkSize) {
    size_t n = std::min<size_t>(spec.chunkSize, raw.size() - at);
    Bytes record;
    if (spec.method == 1) {
      record = spec.fixedHuffman ? ZLibFixedHuffman(raw.data() + at, n) : ZLibCompress(raw.data() + at, n);
    } else {
      // Whole 8-byte units as the codec makes them, but never past the chunk.
      Bytes unit(raw.begin() + long(at), raw.begin() + long(at + n));
      unit.resize(std::min<size_t>((n + 7) / 8 * 8, spec.chunkSize), 0);
      record = RLEBlock(unit.data(), unit.size());
    }
    table.push_back(file.size());
    if (spec.version == 2) {
      Bytes prefix(8);
      put64(prefix, 0, record.size());
      file.insert(file.end(), prefix.begin(), prefix.end());
    }
    file.insert(file.end(), record.begin(), record.end());
  }
  file.resize((file.size() + 255) / 256 * 256, 0);
  put64(file, 96, raw.size());
  put64(file, 104, spec.chunkSize);
  put32(file, 124, spec.blockSize);
  put64(file, 128, file.size());
  for (uint64_t t : table) {
    Bytes e(8);
    put64(e, 0, t);
    file.insert(file.end(), e.begin(), e.end());
  }
  return file;
}

// Expands an RLE block as the format describes it; nullopt when malformed.
inline std::optional<Bytes> ExpandRLE(const uint8_t* b, size_t have) {
  if (have < 16 || std::memcmp(b, "\0RLE", 4) != 0) return std::nullopt;
  Bytes v(b, b + have);
  uint32_t total = get32(v, 4), size = get32(v, 8);
  if (total > have || total < 16) return std::nullopt;
  Bytes out;
  for (size_t at = 16; at < total;) {
    if (total - at < 16 || std::memcmp(b + at, "\0RLS", 4) != 0) return std::nullopt;
    uint32_t seg = get32(v, at + 4), produced = get32(v, at + 8), pattern = get32(v, at + 12);
    if (seg > total - at || seg < 16 + uint64_t(pattern) || (produced && !pattern)) return std::nullopt;
    for (uint32_t k = 0; k < produced; ++k) out.push_back(b[at + 16 + k % pattern]);
    at += seg;
  }
  if (out.size() != size) return std::nullopt;
  return out;
}

// Reads a whole image the way the format describes it, trusting nothing.
inline std::optional<Bytes> ReadImage(const Bytes& file) {
  if (file.size() < 256) return std::nullopt;
  uint8_t version = file[91], method = file[92];
  uint64_t total = get64(file, 96), chunk = get64(file, 104), tableAt = get64(file, 128);
  if (chunk < 512 || total > (uint64_t(1) << 40)) return std::nullopt;
  uint64_t count = (total + chunk - 1) / chunk;
  if (tableAt > file.size() || count * 8 > file.size() - tableAt) return std::nullopt;
  Bytes raw;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t at = get64(file, size_t(tableAt + 8 * i));
    uint64_t expected = std::min(chunk, total - i * chunk);
    uint64_t length = file.size() - at;
    if (at >= file.size()) return std::nullopt;
    if (version == 2) {
      length = get64(file, size_t(at));
      at += 8;
      if (length > file.size() - at) return std::nullopt;
    }
    Bytes part;
    if (method == 1) {
      part.resize(expected);
      uLongf n = uLongf(expected);
      uLong used = uLong(length);
      if (uncompress2(part.data(), &n, file.data() + at, &used) != Z_OK || n != expected) return std::nullopt;
    } else {
      auto block = ExpandRLE(file.data() + at, size_t(length));
      if (!block || block->size() > chunk) return std::nullopt;
      part = *block;
      part.resize(expected, 0);
    }
    raw.insert(raw.end(), part.begin(), part.end());
  }
  return raw;
}

inline void WriteFile(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
inline Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The image file at `p`, read the way the format describes it, holds `raw`.
inline ::testing::AssertionResult ReadsBackAs(const std::filesystem::path& p, const Bytes& raw) {
  const auto back = ReadImage(ReadFile(p));
  if (!back) return ::testing::AssertionFailure() << p << " does not read as an image";
  if (*back != raw)
    return ::testing::AssertionFailure() << p << " reads back " << back->size() << " bytes unlike the "
                                         << raw.size() << " written";
  return ::testing::AssertionSuccess();
}

// A fresh folder under the test's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    auto base = std::filesystem::temp_directory_path() / "ordanix-imagecodec";
    std::filesystem::create_directories(base);
    std::string templ = (base / "XXXXXX").string();
    mPath = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(mPath, ec);
  }
  const std::filesystem::path& Path() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

}  // namespace imagekit
