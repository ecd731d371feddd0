// The reader over images made here with zlib directly: good ones read back
// exactly, hostile ones fail with a message (never a crash or an over-read).
#include <functional>

#include "imagecodec/CompressedImageReader.h"
#include "imagecodec/tests/ImageKit.h"

namespace {

using namespace imagekit;

struct Opened {
  std::unique_ptr<CompressedImageReader> reader = std::make_unique<CompressedImageReader>(4);
  Bytes file;
  bool ok = false;
};

Opened open(Bytes file) {
  Opened o;
  o.file = std::move(file);
  o.ok = o.reader->OpenMemory(o.file.data(), o.file.size());
  return o;
}

// Reads the whole image; empty message when it all came back.
std::string readAll(CompressedImageReader& r, Bytes& out) {
  out.assign(static_cast<size_t>(r.Layout().totalSize), 0xee);
  return r.ReadAt(0, out.size(), out.data()) ? std::string() : r.ErrorText();
}

TEST(CompressedImageReader, ReadsWhatZLibAndRLEImagesHold) {
  const Bytes raw = Pattern(10000);
  for (uint8_t version : {1, 2}) {
    for (uint8_t method : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "version " << int(version) << " method " << int(method));
      auto o = open(MakeImage(raw, {version, method, 4096, 512}));
      ASSERT_TRUE(o.ok) << o.reader->ErrorText();
      EXPECT_EQ(o.reader->Layout().chunkCount, 3u);
      Bytes back;
      EXPECT_EQ(readAll(*o.reader, back), "");
      EXPECT_EQ(back, raw);
      // A piece across a chunk boundary, and one that runs past the end.
      Bytes piece(200, 0xee);
      ASSERT_TRUE(o.reader->ReadAt(4000, 200, piece.data()));
      EXPECT_TRUE(std::equal(piece.begin(), piece.end(), raw.begin() + 4000));
      ASSERT_TRUE(o.reader->ReadAt(9900, 200, piece.data()));
      EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + 100, raw.begin() + 9900));
      EXPECT_EQ(std::count(piece.begin() + 100, piece.end(), 0), 100);
    }
  }
}

TEST(CompressedImageReader, EmptyImageAndReadsPastTheEnd) {
  auto o = open(MakeImage({}, {}));
  ASSERT_TRUE(o.ok) << o.reader->ErrorText();
  EXPECT_EQ(o.file.size(), 256u);
  EXPECT_EQ(o.reader->Layout().chunkCount, 0u);
  Bytes b(4096, 0xee);
  // Bytes at or past the total size are zeros; no chunk is looked for.
  ASSERT_TRUE(o.reader->ReadAt(0, b.size(), b.data()));
  EXPECT_EQ(std::count(b.begin(), b.end(), 0), 4096);
  EXPECT_FALSE(o.reader->ReadAt(UINT64_MAX - 10, 100, b.data()));
  EXPECT_EQ(o.reader->ErrorText(), "Read overflow");
}

TEST(CompressedImageReader, AnRLEBlockShorterThanItsChunkEndsInZeros) {
  Bytes raw = Pattern(4096);
  Bytes file = MakeImage(raw, {2, 2, 4096, 512});
  // Replace the one record by a block of 1,000 bytes (125 units).
  Bytes block = RLEBlock(raw.data(), 1000);
  Bytes rebuilt(file.begin(), file.begin() + 256);
  Bytes prefix(8);
  put64(prefix, 0, block.size());
  rebuilt.insert(rebuilt.end(), prefix.begin(), prefix.end());
  rebuilt.insert(rebuilt.end(), block.begin(), block.end());
  rebuilt.resize((rebuilt.size() + 255) / 256 * 256);
  put64(rebuilt, 128, rebuilt.size());
  Bytes entry(8);
  put64(entry, 0, 256);
  rebuilt.insert(rebuilt.end(), entry.begin(), entry.end());
  auto o = open(rebuilt);
  ASSERT_TRUE(o.ok) << o.reader->ErrorText();
  Bytes back;
  ASSERT_EQ(readAll(*o.reader, back), "");
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 1000, raw.begin()));
  EXPECT_EQ(std::count(back.begin() + 1000, back.end(), 0), 4096 - 1000);
}

// One field of a good image changed; what opening or reading it says.
struct Hostile {
  const char* name;
  ImageSpec spec;
  std::function<void(Bytes&)> patch;
  std::string openMessage;  // prefix; empty: opens, then reading fails
  std::string readMessage;  // prefix of the read failure
};

uint64_t tableAt(const Bytes& f) { return get64(f, 128); }
uint64_t entry(const Bytes& f, int i) { return get64(f, size_t(tableAt(f) + 8 * i)); }
void setEntry(Bytes& f, int i, uint64_t v) { put64(f, size_t(tableAt(f) + 8 * i), v); }

TEST(CompressedImageReader, HostileImagesFailWithAMessage) {
  const ImageSpec zlib{2, 1, 4096, 512}, rle{2, 2, 4096, 512}, zlib1{1, 1, 4096, 512}, rle1{1, 2, 4096, 512};
  const std::vector<Hostile> cases = {
      {"version 0", zlib, [](Bytes& f) { f[91] = 0; }, "Cannot read version 0", ""},
      {"version 3", zlib, [](Bytes& f) { f[91] = 3; }, "Cannot read version 3", ""},
      {"method 0", zlib, [](Bytes& f) { f[92] = 0; }, "Unknown compression method: 0", ""},
      {"method 3", zlib, [](Bytes& f) { f[92] = 3; }, "Unknown compression method: 3", ""},
      {"chunk 511", zlib, [](Bytes& f) { put64(f, 104, 511); }, "Invalid chunk size: 511", ""},
      {"chunk 2^29", zlib, [](Bytes& f) { put64(f, 104, 1u << 29); }, "Invalid chunk size: 536870912", ""},
      {"chunk 2^63", zlib, [](Bytes& f) { put64(f, 104, uint64_t(1) << 63); }, "Invalid chunk size: -9223372036854775808", ""},
      {"chunk -512", zlib, [](Bytes& f) { put64(f, 104, uint64_t(-512)); }, "Invalid chunk size: -512", ""},
      {"block 65537", zlib, [](Bytes& f) { put32(f, 124, 65537); }, "Invalid block size: 65537", ""},
      {"block over chunk", zlib, [](Bytes& f) { put32(f, 124, 8192); }, "Invalid block size: 8192", ""},
      {"block 2^32-1", zlib, [](Bytes& f) { put32(f, 124, UINT32_MAX); }, "Invalid block size", ""},
      {"total 2^63", zlib, [](Bytes& f) { put64(f, 96, uint64_t(1) << 63); }, "Invalid total size", ""},
      {"total beyond table", zlib, [](Bytes& f) { put64(f, 96, 4096 * 4 + 1); }, "Invalid chunk table", ""},
      {"total 2^62", zlib, [](Bytes& f) { put64(f, 96, uint64_t(1) << 62); }, "Invalid chunk table", ""},
      {"table at 0", zlib, [](Bytes& f) { put64(f, 128, 0); }, "Invalid chunk table", ""},
      {"table at 255", zlib, [](Bytes& f) { put64(f, 128, 255); }, "Invalid chunk table", ""},
      {"table past end", zlib, [](Bytes& f) { put64(f, 128, f.size() - 8); }, "Invalid chunk table", ""},
      {"table at 2^64-8", zlib, [](Bytes& f) { put64(f, 128, UINT64_MAX - 7); }, "Invalid chunk table", ""},
      {"entry in header", zlib, [](Bytes& f) { setEntry(f, 1, 255); }, "Chunk 1: record offset 255", ""},
      {"entry at end", zlib, [](Bytes& f) { setEntry(f, 2, f.size()); }, "Chunk 2: record offset", ""},
      {"entry 2^64-1", zlib, [](Bytes& f) { setEntry(f, 0, UINT64_MAX); }, "Chunk 0: record offset", ""},
      {"no room for prefix", zlib, [](Bytes& f) { setEntry(f, 2, f.size() - 4); }, "Chunk 2: record offset", ""},
      {"short file", zlib, [](Bytes& f) { f.resize(255); }, "File too short", ""},
      {"length 2^63", zlib, [](Bytes& f) { put64(f, size_t(entry(f, 1)), uint64_t(1) << 63); }, "", "Chunk 1: record of"},
      {"length past end", zlib, [](Bytes& f) { put64(f, size_t(entry(f, 1)), f.size()); }, "", "Chunk 1: record of"},
      {"length 0", zlib, [](Bytes& f) { put64(f, size_t(entry(f, 0)), 0); }, "", "Archive read error (0)"},
      {"length cut", zlib, [](Bytes& f) { put64(f, size_t(entry(f, 0)), 20); }, "", "Archive read error (0)"},
      {"bad data", zlib, [](Bytes& f) { f[size_t(entry(f, 0)) + 20] ^= 0x55; }, "", "Archive read error (0)"},
      {"bad checksum", zlib,
       [](Bytes& f) {
         uint64_t at = entry(f, 0);
         f[size_t(at + 8 + get64(f, size_t(at)) - 1)] ^= 1;
       },
       "", "Archive read error (0)"},
      {"records swapped", zlib, [](Bytes& f) { uint64_t a = entry(f, 0); setEntry(f, 0, entry(f, 2)); setEntry(f, 2, a); },
       "", "Archive read error (0)"},
      {"v1 garbage", zlib1, [](Bytes& f) { f[size_t(entry(f, 1)) + 2] ^= 0xff; }, "", "Archive read error (0)"},
      {"rle length 15", rle, [](Bytes& f) { put64(f, size_t(entry(f, 0)), 15); }, "", "Archive RLE read error"},
      {"rle block over length", rle, [](Bytes& f) { put32(f, size_t(entry(f, 0)) + 12, 5000); }, "",
       "Archive RLE read error"},
      {"rle block size 2^31", rle, [](Bytes& f) { put32(f, size_t(entry(f, 0)) + 12, 0x80000010u); }, "",
       "Archive RLE read error"},
      {"rle yields 2^31+8", rle, [](Bytes& f) { put32(f, size_t(entry(f, 0)) + 16, 0x80000008u); }, "",
       "Archive RLE read overflow"},
      {"rle yields a chunk and a unit", rle, [](Bytes& f) { put32(f, size_t(entry(f, 0)) + 16, 4096 + 8); }, "",
       "Archive RLE read overflow"},
      {"rle no magic", rle, [](Bytes& f) { f[size_t(entry(f, 0)) + 9] = 'X'; }, "", "Archive RLE read error"},
      {"rle bad segment", rle, [](Bytes& f) { put32(f, size_t(entry(f, 1)) + 8 + 20, 9); }, "",
       "Archive RLE read error"},
      {"rle v1 huge block", rle1, [](Bytes& f) { put32(f, size_t(entry(f, 1)) + 4, 0xfffffff0u); }, "",
       "Archive RLE read error"},
      {"rle v1 block past end", rle1, [](Bytes& f) { setEntry(f, 2, f.size() - 20); }, "", "Archive RLE read error"},
  };
  const Bytes raw = Pattern(10000, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = MakeImage(raw, c.spec);
    c.patch(file);
    auto o = open(file);
    if (!c.openMessage.empty()) {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.reader->ErrorText().rfind(c.openMessage, 0), 0u) << o.reader->ErrorText();
      continue;
    }
    ASSERT_TRUE(o.ok) << o.reader->ErrorText();
    Bytes back;
    std::string message = readAll(*o.reader, back);
    EXPECT_EQ(message.rfind(c.readMessage, 0), 0u) << message;
    // Failed loads leave nothing current: a second read fails the same way.
    EXPECT_EQ(readAll(*o.reader, back), message);
  }
}

TEST(CompressedImageReader, AZLibChunkMustGiveExactlyItsBytes) {
  // Records whose streams hold one byte fewer, and one byte more, than the chunk.
  const Bytes raw = Pattern(8192, 3);
  for (int delta : {-1, +1}) {
    SCOPED_TRACE(delta);
    Bytes file = MakeImage(raw, {2, 1, 4096, 512});
    Bytes longer = raw;
    longer.push_back('x');
    Bytes record = delta < 0 ? ZLibCompress(raw.data(), 4095) : ZLibCompress(longer.data(), 4097);
    Bytes rebuilt(file.begin(), file.begin() + 256);
    uint64_t second = entry(file, 1);
    Bytes prefix(8);
    put64(prefix, 0, record.size());
    rebuilt.insert(rebuilt.end(), prefix.begin(), prefix.end());
    rebuilt.insert(rebuilt.end(), record.begin(), record.end());
    uint64_t secondAt = rebuilt.size();
    rebuilt.insert(rebuilt.end(), file.begin() + long(second), file.begin() + long(tableAt(file)));
    rebuilt.resize((rebuilt.size() + 255) / 256 * 256);
    put64(rebuilt, 128, rebuilt.size());
    Bytes table(16);
    put64(table, 0, 256);
    put64(table, 8, secondAt);
    rebuilt.insert(rebuilt.end(), table.begin(), table.end());
    auto o = open(rebuilt);
    ASSERT_TRUE(o.ok) << o.reader->ErrorText();
    Bytes b(10);
    EXPECT_FALSE(o.reader->ReadAt(0, 10, b.data()));
    EXPECT_EQ(o.reader->ErrorText(), "Archive read error (0)");
    // The other chunk still reads.
    ASSERT_TRUE(o.reader->ReadAt(5000, 10, b.data())) << o.reader->ErrorText();
    EXPECT_TRUE(std::equal(b.begin(), b.end(), raw.begin() + 5000));
  }
}

TEST(CompressedImageReader, ReopenWithAnotherLayoutDropsTheChunksHeld) {
  TempDir tmp;
  auto path = tmp.Path() / "x.img";
  const Bytes first = Pattern(8192, 1), second = Pattern(8192, 2);
  WriteFile(path, MakeImage(first, {2, 1, 4096, 512}));
  CompressedImageReader r(4);
  ASSERT_TRUE(r.Open(path.string()));
  Bytes b(8192);
  ASSERT_TRUE(r.ReadAt(0, b.size(), b.data()));
  EXPECT_EQ(b, first);
  EXPECT_FALSE(r.Open(path.string()));
  EXPECT_EQ(r.ErrorText(), "File is already open");
  r.Close();
  EXPECT_FALSE(r.ReadAt(0, 1, b.data()));
  EXPECT_EQ(r.ErrorText(), "File is not open");
  // Same layout: what is held stays; another chunk size: nothing stays.
  WriteFile(path, MakeImage(second, {2, 1, 2048, 512}));
  ASSERT_TRUE(r.Open(path.string()));
  EXPECT_EQ(r.Layout().chunkSize, 2048u);
  ASSERT_TRUE(r.ReadAt(0, b.size(), b.data()));
  EXPECT_EQ(b, second);
}

// Reads that run through the chunks in order, up or down, have the chunks
// after them inflated beside them. What comes back is what the image holds;
// a damaged chunk among them fails with its own message each time it is
// read, and what lies beyond it still reads.
TEST(CompressedImageReader, ReadsInOrderGiveTheImageAndADamagedChunkItsMessage) {
  constexpr uint64_t kChunk = 4096, kChunks = 40, kDamaged = 17;
  const Bytes raw = Pattern(kChunk * kChunks, 5);
  for (uint8_t method : {1, 2}) {
    Bytes file = MakeImage(raw, {2, method, kChunk, 512});
    // The record's first byte: a zlib stream's header, an RLE block's magic.
    file[size_t(entry(file, int(kDamaged)) + 8)] ^= 0xff;
    std::string damagedMessage;
    {
      auto alone = open(file);
      ASSERT_TRUE(alone.ok) << alone.reader->ErrorText();
      Bytes b(16);
      ASSERT_FALSE(alone.reader->ReadAt(kDamaged * kChunk, b.size(), b.data()));
      damagedMessage = alone.reader->ErrorText();
      ASSERT_NE(damagedMessage, "");
    }
    for (bool up : {true, false}) {
      SCOPED_TRACE(testing::Message() << "method " << int(method) << (up ? " upwards" : " downwards"));
      Opened o;
      o.reader = std::make_unique<CompressedImageReader>(32);
      o.file = file;
      ASSERT_TRUE(o.reader->OpenMemory(o.file.data(), o.file.size())) << o.reader->ErrorText();
      // Twice over, so that the second pass meets chunks held and inflated anew.
      for (int pass = 0; pass < 2; ++pass) {
        for (uint64_t k = 0; k < kChunks; ++k) {
          const uint64_t chunk = up ? k : kChunks - 1 - k;
          // A piece of each chunk, as a walk over small files reads.
          const uint64_t at = chunk * kChunk + 1000;
          Bytes b(1500, 0xee);
          const bool read = o.reader->ReadAt(at, b.size(), b.data());
          if (chunk == kDamaged) {
            EXPECT_FALSE(read) << "chunk " << chunk;
            EXPECT_EQ(o.reader->ErrorText(), damagedMessage);
          } else {
            ASSERT_TRUE(read) << "chunk " << chunk << ": " << o.reader->ErrorText();
            EXPECT_TRUE(std::equal(b.begin(), b.end(), raw.begin() + long(at))) << "chunk " << chunk;
          }
        }
      }
    }
  }
}

}  // namespace
