// LZVN: a byte-oriented LZ77 format. Each instruction carries up to three (or,
// in its long forms, up to 271) literal bytes and a match that copies earlier
// output at a distance, either given or the previous one.
//
//   opcode        kind              literals  match length   distance
//   LLMMMDDD dd   small distance    L         M + 3          DDD:dd (11 bits)
//   LLMMM110      previous distance L         M + 3          previous
//   LLMMM111 w16  large distance    L         M + 3          w16
//   101LLMMM w16  medium distance   L         MMM:w16[1:0]+3 w16 >> 2
//   1110LLLL      literals          LLLL      -              -
//   11100000 n    many literals     n + 16    -              -
//   1111MMMM      match             -         MMMM           previous
//   11110000 n    long match        -         n + 16         previous
//   00000110      end of stream (followed by padding)
//   00001110, 00010110: no operation
// Every other opcode with DDD = 110 and L = 0, and 0x70-0x7F and 0xD0-0xDF,
// are undefined. Literal bytes follow the instruction's own bytes.
#include <cstring>
#include <string>

#include "corvane/internal/Decompress.h"

namespace corvane {

namespace {

Error Damaged(const std::string &what, size_t at) {
    return Fail("LZVN data damaged at byte " + std::to_string(at) + ": " + what);
}

}  // namespace

Status LzvnDecode(Bytes in, std::span<uint8_t> out) {
    size_t pos = 0, produced = 0;
    uint64_t previousDistance = 0;
    const size_t inSize = in.size(), outSize = out.size();

    for (;;) {
        if (pos >= inSize) return Damaged("the data ends without its end mark", pos);
        const size_t at = pos;
        const uint8_t op = in[pos];
        size_t literals = 0, match = 0;
        uint64_t distance = previousDistance;
        size_t need = 1;  // bytes of the instruction itself

        if (op == 0x06) break;  // end of stream
        if (op == 0x0E || op == 0x16) {
            pos += 1;
            continue;
        }
        if ((op >= 0x70 && op <= 0x7F) || (op >= 0xD0 && op <= 0xDF) ||
            (op < 0x40 && (op & 7) == 6))
            return Damaged("undefined instruction " + std::to_string(op), at);

        if (op >= 0xE0 && op <= 0xEF) {
            if (op == 0xE0) {
                need = 2;
                if (inSize - pos < need) return Damaged("instruction cut short", at);
                literals = size_t(in[pos + 1]) + 16;
            } else {
                literals = op & 0x0F;
            }
        } else if (op >= 0xF0) {
            if (op == 0xF0) {
                need = 2;
                if (inSize - pos < need) return Damaged("instruction cut short", at);
                match = size_t(in[pos + 1]) + 16;
            } else {
                match = op & 0x0F;
            }
        } else if (op >= 0xA0 && op <= 0xBF) {
            need = 3;
            if (inSize - pos < need) return Damaged("instruction cut short", at);
            uint16_t word = uint16_t(in[pos + 1] | (in[pos + 2] << 8));
            literals = (op >> 3) & 3;
            match = ((size_t(op & 7) << 2) | (word & 3)) + 3;
            distance = word >> 2;
        } else {
            literals = op >> 6;
            match = ((op >> 3) & 7) + 3;
            switch (op & 7) {
            case 6: break;  // previous distance
            case 7:
                need = 3;
                if (inSize - pos < need) return Damaged("instruction cut short", at);
                distance = uint16_t(in[pos + 1] | (in[pos + 2] << 8));
                break;
            default:
                need = 2;
                if (inSize - pos < need) return Damaged("instruction cut short", at);
                distance = (uint64_t(op & 7) << 8) | in[pos + 1];
                break;
            }
        }
        pos += need;

        if (literals > 0) {
            if (inSize - pos < literals) return Damaged("literals run past the data", at);
            if (outSize - produced < literals) return Damaged("more output than the expected size", at);
            std::memcpy(out.data() + produced, in.data() + pos, literals);
            pos += literals;
            produced += literals;
        }
        if (match > 0) {
            if (distance == 0 || distance > produced)
                return Damaged("match distance " + std::to_string(distance) + " with " + std::to_string(produced) +
                                   " bytes decoded",
                               at);
            if (outSize - produced < match) return Damaged("more output than the expected size", at);
            // Byte by byte: a match may overlap the bytes it produces.
            uint8_t *dst = out.data() + produced;
            const uint8_t *src = dst - distance;
            for (size_t i = 0; i < match; ++i) dst[i] = src[i];
            produced += match;
            previousDistance = distance;
        }
    }
    if (produced != outSize)
        return Fail("LZVN data gives " + std::to_string(produced) + " bytes, expected " + std::to_string(outSize));
    return {};
}

}  // namespace corvane
