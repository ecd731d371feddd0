// What the format allows a record to be, at its edges: RLE blocks that yield
// at most their chunk (also for chunk sizes that are no multiple of the
// codec's 8-byte unit), and zlib streams as long as they come.
#include <random>

#include "imagecodec/CompressedImageReader.h"
#include "imagecodec/CompressedImageWriter.h"
#include "imagecodec/tests/ImageKit.h"

namespace {

using namespace imagekit;

class OddChunkSizes : public testing::TestWithParam<uint32_t> {};

TEST_P(OddChunkSizes, RLEBlocksYieldExactlyTheirChunk) {
  TempDir tmp;
  const uint32_t blockSize = GetParam();
  const uint64_t chunk = (1048576 + blockSize - 1) / blockSize * blockSize;
  ASSERT_NE(chunk % 8, 0u);
  // A last chunk of whole chunks, one inside its last part unit, one padded
  // within the chunk, and one of a few bytes after full ones.
  for (uint64_t size : {chunk, chunk - 3, chunk + 13, 3 * chunk + 559450}) {
    SCOPED_TRACE(testing::Message() << "block " << blockSize << " size " << size);
    const Bytes raw = Pattern(size_t(size), uint32_t(size));
    const auto path = tmp.Path() / "odd.img";
    {
      CompressedImageWriter writer(path, CompressedImageWriter::Type::RLE, blockSize, 0);
      ASSERT_TRUE(writer.Open()) << writer.ErrorText();
      ASSERT_TRUE(writer.Write(raw.data(), raw.size())) << writer.ErrorText();
      ASSERT_TRUE(writer.Close()) << writer.ErrorText();
    }
    const Bytes file = ReadFile(path);
    ASSERT_EQ(get64(file, 104), chunk);
    const uint64_t table = get64(file, 128), count = (size + chunk - 1) / chunk;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t record = get64(file, size_t(table + 8 * i));
      EXPECT_LE(get32(file, size_t(record + 8 + 8)), chunk) << "chunk " << i;
      EXPECT_EQ(get32(file, size_t(record + 8 + 4)), get64(file, size_t(record))) << "chunk " << i;
    }
    auto independent = ReadImage(file);  // refuses a block that yields more than its chunk
    ASSERT_TRUE(independent);
    EXPECT_TRUE(*independent == raw);
    CompressedImageReader reader;
    ASSERT_TRUE(reader.Open(path.string())) << reader.ErrorText();
    Bytes back(raw.size());
    ASSERT_TRUE(reader.ReadAt(0, back.size(), back.data())) << reader.ErrorText();
    EXPECT_TRUE(back == raw);
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, OddChunkSizes, testing::Values(999u, 513u));

TEST(CompressedImageReader, AnRLEBlockYieldsAtMostItsChunk) {
  // Chunks of 1,001 bytes: a block of 1,001 reads; one of 1,004, which a
  // chunk rounded up to whole units would hold, is refused.
  const Bytes raw = Pattern(1001, 21);
  for (uint32_t yields : {1001u, 1004u}) {
    SCOPED_TRACE(yields);
    Bytes file = MakeImage(raw, {2, 2, 1001, 500});
    const size_t block = size_t(get64(file, size_t(get64(file, 128)))) + 8;
    put32(file, block + 8, yields);        // the block's uncompressed size
    put32(file, block + 16 + 8, yields);   // its one segment's produced bytes
    CompressedImageReader reader;
    ASSERT_TRUE(reader.OpenMemory(file.data(), file.size())) << reader.ErrorText();
    Bytes back(1001);
    if (yields == 1001) {
      ASSERT_TRUE(reader.ReadAt(0, back.size(), back.data())) << reader.ErrorText();
      EXPECT_TRUE(back == raw);
    } else {
      EXPECT_FALSE(reader.ReadAt(0, back.size(), back.data()));
      EXPECT_EQ(reader.ErrorText(), "Archive RLE read overflow");
    }
  }
}

TEST(CompressedImageReader, AZLibRecordIsBoundOnlyByTheFile) {
  // Fixed Huffman codes on noise: about 1.1 MB of stream for a 1 MiB chunk,
  // more than a writer's output room, and still a legal record.
  Bytes raw((1 << 20) + 5000);
  std::mt19937 rng(22);
  for (auto& b : raw) b = uint8_t(rng());
  for (uint8_t version : {2, 1}) {
    SCOPED_TRACE(int(version));
    const Bytes file = MakeImage(raw, {version, 1, 1 << 20, 512, true});
    const uint64_t table = get64(file, 128);
    const uint64_t first = get64(file, size_t(table)), second = get64(file, size_t(table + 8));
    ASSERT_GT(second - first, 1100000u);
    CompressedImageReader reader;
    ASSERT_TRUE(reader.OpenMemory(file.data(), file.size())) << reader.ErrorText();
    Bytes back(raw.size());
    ASSERT_TRUE(reader.ReadAt(0, back.size(), back.data())) << reader.ErrorText();
    EXPECT_TRUE(back == raw);
  }
}

}  // namespace
