// The data of transparently compressed files. The decmpfs attribute starts
// with a 16-byte header (magic, kind, uncompressed size); the data follows it
// inside the attribute (inline kinds) or sits in the resource fork, cut into
// pieces of 64 KiB uncompressed each (resource-fork kinds).
//
// Resource fork of the zlib kind (big-endian header, little-endian table):
//   0    u32 BE  offset of the resource data (d)
//   d    u32 BE  length of the resource data
//   d+4  u32 LE  piece count n, then n × (u32 LE offset, u32 LE length),
//                offsets counted from d+4
// Resource fork of the LZVN kind: n+1 u32 LE offsets from the fork's start;
// the first equals the table's size, piece i spans [t[i], t[i+1]).
// A piece whose first byte says so is stored, not compressed: low nibble 0xF
// for zlib, 0x06 for LZVN; the stored bytes follow that first byte.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "corvane/internal/Decompress.h"
#include "corvane/internal/Layouts.h"

namespace corvane {
namespace L = layout;

namespace {

enum Kind : uint32_t {
    ZlibInline = 3,
    ZlibFork = 4,
    LzvnInline = 7,
    LzvnFork = 8,
};

// A compressed piece is at most a little larger than its 64 KiB of output;
// inline data, one stream for the whole file, is bounded more loosely.
constexpr size_t kMaxPieceBytes = kCompressedChunk + 4096;
constexpr uint64_t kMaxInlinePlain = 16u << 20;

bool IsLzvn(uint32_t type) { return type == LzvnInline || type == LzvnFork; }

// One piece of compressed bytes into exactly out.size() bytes.
Status DecodePiece(uint32_t type, Bytes piece, std::span<uint8_t> out) {
    if (piece.empty()) return Fail("empty compressed piece");
    bool stored = IsLzvn(type) ? piece[0] == 0x06 : (piece[0] & 0x0F) == 0x0F;
    if (stored) {
        if (piece.size() - 1 < out.size())
            return Fail("stored piece of " + std::to_string(piece.size() - 1) + " bytes, expected " +
                        std::to_string(out.size()));
        std::memcpy(out.data(), piece.data() + 1, out.size());
        return {};
    }
    return IsLzvn(type) ? LzvnDecode(piece, out) : ZlibDecode(piece, out);
}

std::string Where(const InodeRecord &inode) { return "inode " + std::to_string(inode.id) + ": "; }

Status ReadInline(Volume &vol, const InodeRecord &inode, const CompressionHeader &header, uint64_t offset,
                  std::span<uint8_t> out) {
    auto attr = vol.FindXattr(inode.id, kCompressionAttribute);
    if (!attr) return attr.Err();
    if (!*attr) return Fail(Where(inode) + "the compression attribute is gone");
    const XattrRecord &rec = **attr;
    // Inline data is one small attribute record; its uncompressed size is bounded.
    if (rec.Size() > kMaxPieceBytes || header.uncompressedSize > kMaxInlinePlain)
        return Fail(Where(inode) + "inline compressed data of " + std::to_string(rec.Size()) + " bytes for " +
                    std::to_string(header.uncompressedSize) + " bytes is out of bounds");
    std::vector<uint8_t> bytes(static_cast<size_t>(rec.Size()));
    auto st = vol.ReadXattrData(rec, 0, bytes);
    if (!st) return st;
    std::vector<uint8_t> plain(static_cast<size_t>(header.uncompressedSize));
    Bytes piece = Bytes(bytes).subspan(L::decmpfs::HeaderSize);
    auto dec = DecodePiece(header.type, piece, plain);
    if (!dec) return Fail(Where(inode) + dec.Message());
    std::memcpy(out.data(), plain.data() + offset, out.size());
    return {};
}

// Where piece i lies in the resource fork: [start, end).
struct PieceTable {
    uint32_t type = 0;
    uint64_t base = 0;  // offsets of the zlib table count from here
    uint64_t count = 0;
};

Result<PieceTable> ReadPieceTable(Volume &vol, const XattrRecord &fork, const CompressionHeader &header,
                                  const InodeRecord &inode) {
    uint64_t forkSize = fork.Size();
    uint64_t pieces = header.uncompressedSize / kCompressedChunk + (header.uncompressedSize % kCompressedChunk != 0);
    PieceTable t;
    t.type = header.type;
    t.count = pieces;
    if (header.type == LzvnFork) {
        if (pieces > (forkSize / 4) - 1 || forkSize < 4)
            return Fail(Where(inode) + "resource fork of " + std::to_string(forkSize) + " bytes cannot hold " +
                        std::to_string(pieces) + " LZVN pieces");
        return t;
    }
    uint8_t head[4];
    if (forkSize < 4) return Fail(Where(inode) + "resource fork of " + std::to_string(forkSize) + " bytes");
    auto st = vol.ReadXattrData(fork, 0, head);
    if (!st) return st.Err();
    uint64_t dataOffset = (uint64_t(head[0]) << 24) | (uint64_t(head[1]) << 16) | (uint64_t(head[2]) << 8) | head[3];
    if (dataOffset > forkSize || forkSize - dataOffset < 8)
        return Fail(Where(inode) + "resource data at " + std::to_string(dataOffset) + " lies outside a fork of " +
                    std::to_string(forkSize) + " bytes");
    uint8_t countBytes[4];
    st = vol.ReadXattrData(fork, dataOffset + 4, countBytes);
    if (!st) return st.Err();
    uint64_t stored = LoadU32(Bytes(countBytes, 4), 0);
    t.base = dataOffset + 4;
    if (stored < pieces || (forkSize - t.base - 4) / 8 < pieces)
        return Fail(Where(inode) + "resource fork lists " + std::to_string(stored) + " pieces, expected " +
                    std::to_string(pieces));
    return t;
}

// The fork bytes [start, end) of piece i.
Status PieceRange(Volume &vol, const XattrRecord &fork, const PieceTable &t, uint64_t i, uint64_t &start,
                  uint64_t &end) {
    uint8_t pair[8];
    if (t.type == LzvnFork) {
        auto st = vol.ReadXattrData(fork, i * 4, pair);
        if (!st) return st;
        start = LoadU32(Bytes(pair, 8), 0);
        end = LoadU32(Bytes(pair, 8), 4);
    } else {
        auto st = vol.ReadXattrData(fork, t.base + 4 + i * 8, pair);
        if (!st) return st;
        start = t.base + LoadU32(Bytes(pair, 8), 0);
        end = start + LoadU32(Bytes(pair, 8), 4);
    }
    if (start > end || end > fork.Size() || end - start > kMaxPieceBytes)
        return Fail("piece " + std::to_string(i) + " at [" + std::to_string(start) + ", " + std::to_string(end) +
                    ") does not fit a resource fork of " + std::to_string(fork.Size()) + " bytes");
    return {};
}

Status ReadFromFork(Volume &vol, const InodeRecord &inode, const CompressionHeader &header, uint64_t offset,
                    std::span<uint8_t> out) {
    auto fork = vol.FindXattr(inode.id, kResourceForkAttribute);
    if (!fork) return fork.Err();
    if (!*fork) return Fail(Where(inode) + "compressed data in a resource fork, but the file has none");
    auto table = ReadPieceTable(vol, **fork, header, inode);
    if (!table) return table.Err();

    std::vector<uint8_t> packed, plain(kCompressedChunk);
    size_t done = 0;
    while (done < out.size()) {
        uint64_t at = offset + done;
        uint64_t i = at / kCompressedChunk;
        uint64_t pieceStart = i * kCompressedChunk;
        size_t pieceSize = static_cast<size_t>(std::min<uint64_t>(kCompressedChunk, header.uncompressedSize - pieceStart));
        uint64_t start = 0, end = 0;
        auto st = PieceRange(vol, **fork, *table, i, start, end);
        if (!st) return Fail(Where(inode) + st.Message());
        packed.resize(static_cast<size_t>(end - start));
        st = vol.ReadXattrData(**fork, start, packed);
        if (!st) return Fail(Where(inode) + st.Message());
        st = DecodePiece(header.type, packed, std::span<uint8_t>(plain.data(), pieceSize));
        if (!st) return Fail(Where(inode) + "piece " + std::to_string(i) + ": " + st.Message());
        size_t from = static_cast<size_t>(at - pieceStart);
        size_t n = std::min(pieceSize - from, out.size() - done);
        std::memcpy(out.data() + done, plain.data() + from, n);
        done += n;
    }
    return {};
}

}  // namespace

Status ZlibDecode(Bytes in, std::span<uint8_t> out) {
    if (in.size() > UINT_MAX || out.size() > UINT_MAX) return Fail("zlib piece too large");
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) return Fail("zlib cannot start");
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    size_t produced = out.size() - z.avail_out;
    const char *msg = z.msg;
    std::string text = msg ? msg : "";
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
        if (rc == Z_BUF_ERROR && z.avail_out == 0)
            return Fail("zlib data gives more than the expected " + std::to_string(out.size()) + " bytes");
        return Fail("zlib data damaged" + (text.empty() ? std::string() : ": " + text));
    }
    if (produced != out.size())
        return Fail("zlib data gives " + std::to_string(produced) + " bytes, expected " + std::to_string(out.size()));
    return {};
}

std::string CompressionKindName(uint32_t type) {
    std::string name;
    switch (type) {
    case 1: name = "uncompressed, inline"; break;
    case 3: name = "zlib, inline"; break;
    case 4: name = "zlib, in the resource fork"; break;
    case 5: name = "sparse"; break;
    case 7: name = "LZVN, inline"; break;
    case 8: name = "LZVN, in the resource fork"; break;
    case 9: name = "uncompressed, inline"; break;
    case 10: name = "uncompressed, in the resource fork"; break;
    case 11: name = "LZFSE, inline"; break;
    case 12: name = "LZFSE, in the resource fork"; break;
    case 13: name = "LZBITMAP, inline"; break;
    case 14: name = "LZBITMAP, in the resource fork"; break;
    default: name = "unknown"; break;
    }
    return "compression kind " + std::to_string(type) + " (" + name + ")";
}

bool CompressionKindSupported(uint32_t type) {
    return type == ZlibInline || type == ZlibFork || type == LzvnInline || type == LzvnFork;
}

Status ReadCompressedData(Volume &vol, const InodeRecord &inode, const CompressionHeader &header, uint64_t offset,
                          std::span<uint8_t> out) {
    if (!CompressionKindSupported(header.type))
        return Fail(Where(inode) + CompressionKindName(header.type) + " is not supported");
    if (offset > header.uncompressedSize || out.size() > header.uncompressedSize - offset)
        return Fail(Where(inode) + "read past the end of the uncompressed data");
    if (out.empty()) return {};
    if (header.type == ZlibInline || header.type == LzvnInline) return ReadInline(vol, inode, header, offset, out);
    return ReadFromFork(vol, inode, header, offset, out);
}

}  // namespace corvane
