// A bounds-checked little-endian reader over a byte span. Reading past the end
// leaves the reader failed and yields zeros, so a damaged length can never make
// us touch memory outside the span; callers check Ok() after a group of reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace corvane {

using Bytes = std::span<const uint8_t>;

class ByteReader {
public:
    explicit ByteReader(Bytes data, size_t position = 0) : mData(data), mPos(position) {
        if (position > data.size()) mFailed = true;
    }

    bool Ok() const { return !mFailed; }
    size_t Position() const { return mPos; }
    size_t Remaining() const { return mFailed ? 0 : mData.size() - mPos; }

    void Seek(size_t position) {
        if (position > mData.size()) mFailed = true;
        else mPos = position;
    }
    void Skip(size_t count) {
        if (count > Remaining()) mFailed = true;
        else mPos += count;
    }

    uint8_t U8() { return static_cast<uint8_t>(Unsigned(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Unsigned(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Unsigned(4)); }
    uint64_t U64() { return Unsigned(8); }

    // A sub-span of count bytes; empty (and the reader failed) when they are not all there.
    Bytes Take(size_t count) {
        if (count > Remaining()) {
            mFailed = true;
            return {};
        }
        Bytes out = mData.subspan(mPos, count);
        mPos += count;
        return out;
    }

private:
    uint64_t Unsigned(size_t width) {
        if (width > Remaining()) {
            mFailed = true;
            return 0;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) value |= uint64_t(mData[mPos + i]) << (8 * i);
        mPos += width;
        return value;
    }

    Bytes mData;
    size_t mPos = 0;
    bool mFailed = false;
};

// Fixed-offset reads for structures whose size was checked up front.
inline uint16_t LoadU16(Bytes b, size_t at) { ByteReader r(b, at); return r.U16(); }
inline uint32_t LoadU32(Bytes b, size_t at) { ByteReader r(b, at); return r.U32(); }
inline uint64_t LoadU64(Bytes b, size_t at) { ByteReader r(b, at); return r.U64(); }

// A NUL-terminated name stored with its length: stops at the first NUL, never past the span.
inline std::string_view NameFromBytes(Bytes b) {
    const auto *p = reinterpret_cast<const char *>(b.data());
    size_t n = 0;
    while (n < b.size() && p[n] != '\0') ++n;
    return std::string_view(p, n);
}

}  // namespace corvane
