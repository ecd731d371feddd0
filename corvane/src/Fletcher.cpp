// Fletcher-64 as APFS uses it: 32-bit words, sums modulo 2^32-1, stored so that
// the check over the whole object comes out zero.
#include "corvane/internal/Reader.h"

namespace corvane {

uint64_t Fletcher64(Bytes object) {
    constexpr uint64_t mod = 0xffffffffULL;
    uint64_t sum1 = 0, sum2 = 0;
    size_t words = object.size() / 4;
    // Reduce every 1024 words: sum2 grows quadratically but stays far below 2^64 in that span.
    size_t i = 2;  // skip the stored checksum
    while (i < words) {
        size_t end = std::min(words, i + 1024);
        for (; i < end; ++i) {
            const uint8_t *p = object.data() + 4 * i;
            uint32_t w = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
            sum1 += w;
            sum2 += sum1;
        }
        sum1 %= mod;
        sum2 %= mod;
    }
    uint64_t c1 = mod - ((sum1 + sum2) % mod);
    uint64_t c2 = mod - ((sum1 + c1) % mod);
    return (c2 << 32) | c1;
}

bool ChecksumOk(Bytes object) {
    if (object.size() < 32 || object.size() % 4 != 0) return false;
    return Fletcher64(object) == LoadU64(object, 0);
}

}  // namespace corvane
