// The decoders of compressed file data and readFileData over real images.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "testkit/Fixtures.h"
#include "corvane/internal/Decompress.h"

// After the library headers: Qt defines a macro named like a field there.
#include <QCryptographicHash>

using namespace corvane;

namespace {

// Builds a byte vector from int literals, keeping the low 8 bits of each, so one brace list can
// mix opcode bytes and characters.
std::vector<uint8_t> B(std::initializer_list<int> bytes) {
    std::vector<uint8_t> v;
    for (int b : bytes) v.push_back(static_cast<uint8_t>(b));
    return v;
}

// Appends the eight-byte end mark, 0x06 followed by seven zeros; RefusesDamagedStreams shows that
// a stream lacking it fails with "without its end mark".
std::vector<uint8_t> WithEnd(std::vector<uint8_t> v) {
    for (int b : {0x06, 0, 0, 0, 0, 0, 0, 0}) v.push_back(static_cast<uint8_t>(b));
    return v;
}

// Decodes into an output of exactly `size` bytes, because LzvnDecode fails when the stream yields
// more or fewer. On failure it returns the sentinel "<failed>" and copies the status message only
// when `error` is non-null.
std::string Decode(const std::vector<uint8_t> &in, size_t size, std::string *error = nullptr) {
    std::string out(size, '\0');
    auto st = LzvnDecode(in, std::span<uint8_t>(reinterpret_cast<uint8_t *>(out.data()), size));
    if (!st) {
        if (error) *error = st.Message();
        return "<failed>";
    }
    return out;
}

// Hashes the bytes with Qt and returns lowercase hex, matching the digests written in the case
// tables.
std::string Sha256(const std::string &bytes) {
    return QCryptographicHash::hash(QByteArray(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

}  // namespace

// Traces: "xy" followed by a match of 3 at distance 2 copies x, y, x byte by byte into its own
// fresh output, giving "xyxyx". "long match" gives "z" plus 3 to make "zzzz", then 16 + 2 = 18
// more, 22 in all. "large distance" reads its distance 3 from the little-endian pair 0x03 0x00.
TEST(Lzvn, DecodesEveryInstructionKind) {
    // The length of `expected` is also the output size given to the decoder, so each case checks
    // the exact count as well as the bytes.
    struct Case {
        const char *what;
        std::vector<uint8_t> stream;
        std::string expected;
    } cases[] = {
        {"short literals", WithEnd(B({0xE3, 'a', 'b', 'c'})), "abc"},
        {"long literals", WithEnd([] {
             // The count byte 4 is followed by 20 literals, so the decoder adds 16 to it: 4 + 16 =
             // 20.
             auto v = B({0xE0, 4});
             for (int i = 0; i < 20; ++i) v.push_back(uint8_t('a' + i));
             return v;
         }()),
         "abcdefghijklmnopqrst"},
        // Small distance, 2 literals, match 3 at distance 2, overlapping its own output.
        {"small distance", WithEnd(B({0x80, 0x02, 'x', 'y'})), "xyxyx"},
        // Then a match of 4 with the previous distance (1111MMMM).
        {"previous-distance match", WithEnd(B({0x80, 0x02, 'x', 'y', 0xF4})), "xyxyxyxyx"},
        // Long match: 16 + 2 bytes at the previous distance.
        {"long match", WithEnd(B({0x40, 0x01, 'z', 0xF0, 0x02})), std::string(22, 'z')},
        // Previous distance with literals (LLMMM110): 1 literal, match 3.
        {"previous distance with literals", WithEnd(B({0x40, 0x01, 'a', 0x46, 'b'})), "aaaabbbb"},
        // Large distance (LLMMM111 + 16-bit): 3 literals, match 3 at distance 3.
        {"large distance", WithEnd(B({0xC7, 0x03, 0x00, 'p', 'q', 'r'})), "pqrpqr"},
        // Medium distance (101LLMMM + 16-bit): 1 literal, match (0<<2|1)+3 = 4 at distance 1.
        {"medium distance", WithEnd(B({0xA8, 0x05, 0x00, 'm'})), "mmmmm"},
        {"no-operation bytes", WithEnd(B({0x0E, 0x16, 0xE1, 'k'})), "k"},
    };
    // `what` names the failing case, since all cases share one loop.
    for (const auto &c : cases) EXPECT_EQ(Decode(c.stream, c.expected.size()), c.expected) << c.what;
}

// Each case must fail and its message must contain the fragment. "distance before the start" has
// written only 1 byte when it asks for distance 5. "more output" decodes 3 literals into a 2-byte
// buffer.
TEST(Lzvn, RefusesDamagedStreams) {
    struct Case {
        const char *what;
        std::vector<uint8_t> stream;
        // The output size handed to the decoder. The last two cases set it off by one from the 3
        // bytes the stream really gives.
        size_t size;
        const char *message;
    } cases[] = {
        {"distance before the start", WithEnd(B({0x40, 0x05, 'a'})), 4, "match distance 5"},
        {"match with no distance yet", WithEnd(B({0xF3})), 3, "match distance 0"},
        {"undefined instruction", WithEnd(B({0x72})), 1, "undefined instruction"},
        {"no end mark", B({0xE2, 'a', 'b'}), 2, "without its end mark"},
        {"literals past the input", B({0xE5, 'a'}), 5, "literals run past"},
        {"cut instruction", B({0xA0, 0x01}), 5, "cut short"},
        {"more output than expected", WithEnd(B({0xE3, 'a', 'b', 'c'})), 2, "more output"},
        {"less output than expected", WithEnd(B({0xE3, 'a', 'b', 'c'})), 4, "gives 3 bytes, expected 4"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_EQ(Decode(c.stream, c.size, &error), "<failed>") << c.what;
        // Matching a substring lets the messages carry detail beyond the fragment, such as the
        // numbers.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

// The text is "0\n" through "2999\n": 10·2 + 90·3 + 900·4 + 2000·5 = 13890 bytes, enough to
// compress well.
TEST(Zlib, InflatesExactlyTheExpectedSize) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += std::to_string(i) + "\n";
    // compressBound gives an upper bound; compress lowers packedSize to the real length, and the
    // vector is trimmed to it.
    uLongf packedSize = compressBound(uLong(text.size()));
    std::vector<uint8_t> packed(packedSize);
    ASSERT_EQ(compress(packed.data(), &packedSize, reinterpret_cast<const Bytef *>(text.data()), uLong(text.size())),
              Z_OK);
    packed.resize(packedSize);

    std::vector<uint8_t> out(text.size());
    ASSERT_TRUE(ZlibDecode(packed, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), text);

    // Buffers one byte short and one byte long are both refused, so ZlibDecode requires the exact
    // uncompressed size.
    std::vector<uint8_t> small(text.size() - 1), large(text.size() + 1);
    EXPECT_FALSE(ZlibDecode(packed, small));
    EXPECT_FALSE(ZlibDecode(packed, large));
    // `cut` is copied before the byte flip below, so it tests truncation alone: the first half of
    // an intact stream.
    std::vector<uint8_t> cut(packed.begin(), packed.begin() + packed.size() / 2);
    EXPECT_FALSE(ZlibDecode(cut, out));
    // Flipping bits in the middle byte must make the decode fail rather than return altered data.
    packed[packed.size() / 2] ^= 0x5A;
    EXPECT_FALSE(ZlibDecode(packed, out));
}

// Unknown kinds still get a name, so messages can report any kind number. Kinds 3, 4, 7 and 8 are
// accepted; 11 has a name but is refused.
TEST(CompressionKind, NamesEveryKindInMessages) {
    EXPECT_EQ(CompressionKindName(8), "compression kind 8 (LZVN, in the resource fork)");
    EXPECT_EQ(CompressionKindName(11), "compression kind 11 (LZFSE, inline)");
    EXPECT_EQ(CompressionKindName(99), "compression kind 99 (unknown)");
    for (uint32_t kind : {3u, 4u, 7u, 8u}) EXPECT_TRUE(CompressionKindSupported(kind)) << kind;
    for (uint32_t kind : {1u, 5u, 9u, 10u, 11u, 12u, 13u, 14u}) EXPECT_FALSE(CompressionKindSupported(kind)) << kind;
}

class ReadFileData : public ::testing::Test {
protected:
    // 20480 is 40·512, the same container offset as kGptOffset in RealImagesTest. The image must
    // hold exactly one volume, which every read addresses as index 0.
    void SetUp() override {
        uint32_t bs = 0;
        disk = openDisk((testkit::ApfsFixturesDir() / "gpt-features.img").c_str(), 20480, &bs);
        ASSERT_NE(disk, nullptr);
        ASSERT_EQ(readVolumes(disk, 0), 1);
    }
    void TearDown() override { closeDisk(disk); }

    // The whole file, read in pieces of `step` bytes.
    std::string ReadAll(uint64_t inode, int32_t step, bool *ok) {
        std::string data;
        std::vector<char> buf(size_t(step) + 1);
        *ok = true;
        for (;;) {
            int32_t got = -1;
            // The offset is the byte count gathered so far, so each call continues where the last
            // one stopped.
            if (!readFileData(disk, 0, inode, data.size(), step, buf.data(), &got)) {
                *ok = false;
                return data;
            }
            data.append(buf.data(), size_t(got));
            // A short read ends the loop. When the size is a multiple of `step`, one more call
            // returns 0: random.bin, 1572864 = 384·4096, stops on the 385th call at step 4096.
            if (got < step) return data;
        }
    }

    // Opened in SetUp and closed in TearDown for each test.
    CorvaneDisk *disk = nullptr;
};

// Three steps cover one read spanning large files, block-sized reads and unaligned 1000-byte
// reads. For the 23893-byte compressed file, step 1000 takes 24 calls, the last returning 893.
TEST_F(ReadFileData, ReadsPlainAndCompressedFilesWithTheirChecksums) {
    struct Case {
        uint64_t inode;
        const char *sha256;
    } cases[] = {
        {16, "25364e43b2cfa0c8cafbbfd4017149c3214727f6d9a57cfc8fafc8a56af0815f"},  // hello.txt
        {22, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},  // empty.txt
        {23, "99f7fea86c625dbcea4f1d8d47a6c41a3f2a2b04664ebd2b53642c25e689781b"},  // random.bin
        {32, "23f90f8b2c3a4b5f3b5e156339994afd5c2718b378aca6f0e17111f80a70d4ec"},  // compressed.txt, LZVN
    };
    for (const auto &c : cases) {
        for (int32_t step : {1 << 20, 4096, 1000}) {
            bool ok = false;
            std::string data = ReadAll(c.inode, step, &ok);
            // lastMessage may be null, so it is guarded before streaming.
            ASSERT_TRUE(ok) << c.inode << ": " << (lastMessage(disk) ? lastMessage(disk) : "");
            EXPECT_EQ(Sha256(data), c.sha256) << "inode " << c.inode << ", step " << step;
        }
    }
}

// Inode 2 is the root directory and 25 the symlink link-to-hello. `got` starts at 7 so the test
// can tell that a failure resets it to 0.
TEST_F(ReadFileData, RefusesWhatIsNoRegularFileWithAMessage) {
    char buf[16];
    int32_t got = 7;
    struct Case {
        uint64_t inode;
        const char *message;
    } cases[] = {{2, "not a regular file"}, {25, "not a regular file"}, {999999, "no such inode"}};
    for (const auto &c : cases) {
        // Cleared on each pass so that lastMessage reflects only this call.
        clearMessages(disk);
        EXPECT_FALSE(readFileData(disk, 0, c.inode, 0, sizeof buf, buf, &got)) << c.inode;
        EXPECT_EQ(got, 0);
        ASSERT_NE(lastMessage(disk), nullptr);
        EXPECT_NE(std::string(lastMessage(disk)).find(c.message), std::string::npos) << lastMessage(disk);
    }
    // A negative length, a null buffer with a non-zero length, volume index 5 when only volume 0
    // exists, and a null disk are each refused.
    EXPECT_FALSE(readFileData(disk, 0, 16, 0, -1, buf, &got));
    EXPECT_FALSE(readFileData(disk, 0, 16, 0, 4, nullptr, &got));
    EXPECT_FALSE(readFileData(disk, 5, 16, 0, 4, buf, &got));
    EXPECT_FALSE(readFileData(nullptr, 0, 16, 0, 4, buf, &got));
    // Past the end: nothing to read, and that is no failure.
    EXPECT_TRUE(readFileData(disk, 0, 32, 1u << 30, 4, buf, &got));
    EXPECT_EQ(got, 0);
    // No bytes asked for: no buffer is needed, plain or compressed.
    for (uint64_t inode : {16, 23, 32}) {
        // Reset on each pass so that every call must write 0 itself.
        got = 7;
        EXPECT_TRUE(readFileData(disk, 0, inode, 0, 0, nullptr, &got)) << inode;
        EXPECT_EQ(got, 0);
    }
}
