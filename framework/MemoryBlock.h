/*
 * Holds its bytes in a vector it owns, zero-filled on creation and on growth. Typed reads and
 * writes go through Get and Put, which call Check first and copy with memcpy, so any offset works
 * whatever its alignment. They reverse the byte order when LittleEndian is false. The flag is read
 * on every access, so flipping it changes how the stored bytes are read rather than rewriting
 * them.
 */
#pragma once
// A block of bytes with typed reads and writes in a switchable byte order.
// Every access is checked against the block's size: reading or writing
// outside it raises OutOfBoundsException, never touches other memory.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/Object.h"
#include "framework/RuntimeException.h"

class MemoryBlock : public Object {
 public:
  explicit MemoryBlock(size_t size = 0) : mBytes(size, 0) {}
  // Copies size bytes from data, which must point to at least that many.
  MemoryBlock(const void* data, size_t size)
      : mBytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}

  size_t Size() const { return mBytes.size(); }
  void Resize(size_t size) { mBytes.resize(size, 0); }
  // The pointer is invalidated by any Resize that reallocates.
  uint8_t* Data() { return mBytes.data(); }
  const uint8_t* Data() const { return mBytes.data(); }

  bool LittleEndian = true;

  uint8_t UInt8Value(size_t offset) const { return Get<uint8_t>(offset); }
  uint16_t UInt16Value(size_t offset) const { return Get<uint16_t>(offset); }
  uint32_t UInt32Value(size_t offset) const { return Get<uint32_t>(offset); }
  uint64_t UInt64Value(size_t offset) const { return Get<uint64_t>(offset); }
  // Signed reads reinterpret the unsigned bits: a byte 0xFF reads as -1.
  int8_t Int8Value(size_t offset) const { return static_cast<int8_t>(Get<uint8_t>(offset)); }
  int16_t Int16Value(size_t offset) const { return static_cast<int16_t>(Get<uint16_t>(offset)); }
  int32_t Int32Value(size_t offset) const { return static_cast<int32_t>(Get<uint32_t>(offset)); }
  int64_t Int64Value(size_t offset) const { return static_cast<int64_t>(Get<uint64_t>(offset)); }

  void SetUInt8(size_t offset, uint8_t v) { Put<uint8_t>(offset, v); }
  void SetUInt16(size_t offset, uint16_t v) { Put<uint16_t>(offset, v); }
  void SetUInt32(size_t offset, uint32_t v) { Put<uint32_t>(offset, v); }
  void SetUInt64(size_t offset, uint64_t v) { Put<uint64_t>(offset, v); }

  // The raw bytes of [offset, offset + length) as a string (no decoding).
  std::string StringValue(size_t offset, size_t length) const {
    Check(offset, length);
    return std::string(reinterpret_cast<const char*>(mBytes.data() + offset), length);
  }
  void SetStringValue(size_t offset, std::string_view text) {
    Check(offset, text.size());
    std::memcpy(mBytes.data() + offset, text.data(), text.size());
  }
  // The view points into this block's storage and must not outlive it or a later Resize.
  std::string_view View(size_t offset, size_t length) const {
    Check(offset, length);
    return std::string_view(reinterpret_cast<const char*>(mBytes.data() + offset), length);
  }

  // Throws OutOfBoundsException unless [offset, offset + length) lies inside.
  void Check(size_t offset, size_t length) const {
    // offset is tested first so size - offset cannot wrap. With size 8, offset 6 and length 4, 4 >
    // 2 throws, while length 0 at offset 8 passes.
    if (offset > mBytes.size() || length > mBytes.size() - offset) throw OutOfBoundsException();
  }

 private:
  template <typename T>
  T Get(size_t offset) const {
    Check(offset, sizeof(T));
    T v;
    std::memcpy(&v, mBytes.data() + offset, sizeof(T));
    return LittleEndian ? v : Swap(v);
  }
  template <typename T>
  void Put(size_t offset, T v) {
    Check(offset, sizeof(T));
    if (!LittleEndian) v = Swap(v);
    std::memcpy(mBytes.data() + offset, &v, sizeof(T));
  }
  template <typename T>
  static T Swap(T v) {
    // One byte has no order to reverse.
    if constexpr (sizeof(T) == 1) return v;
    else if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(v));
    else if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(v));
    else return static_cast<T>(__builtin_bswap64(v));
  }

  std::vector<uint8_t> mBytes;
};

using MemoryBlockRef = std::shared_ptr<MemoryBlock>;
