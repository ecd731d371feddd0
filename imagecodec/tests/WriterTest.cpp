// The writer on the real worker threads, checked by the independent reader
// of ImageKit, and LocalCompressedFile reading what it wrote.
#include <random>

#include "devices/LocalFile.h"
#include "imagecodec/CompressedImageWriter.h"
#include "imagecodec/LocalCompressedFile.h"
#include "imagecodec/tests/ImageKit.h"

namespace {

using namespace imagekit;
using Type = LocalCompressedFile::Type;

// Writes raw through the public write path in uneven pieces.
bool writeImage(const std::filesystem::path& path, const Bytes& raw, Type type, int32_t blockSize, bool declare,
                std::string* error = nullptr) {
  LocalCompressedFile image(path, true, blockSize, declare ? int64_t(raw.size()) : 0, type);
  if (!image.Open()) {
    if (error) *error = image.LastErrorMsg();
    return false;
  }
  std::mt19937 rng(uint32_t(raw.size()));
  MemoryBlock buffer(700000);
  for (size_t at = 0; at < raw.size();) {
    size_t n = std::min<size_t>(raw.size() - at, 1 + rng() % buffer.Size());
    std::memcpy(buffer.Data(), raw.data() + at, n);
    if (!image.WriteData(int64_t(at), int32_t(n), &buffer, 0)) {
      if (error) *error = image.LastErrorMsg();
      return false;
    }
    at += n;
  }
  bool ok = image.Finish();
  if (!ok && error) *error = image.LastErrorMsg();
  return ok;
}

class RoundTrip : public testing::TestWithParam<int32_t> {};

TEST_P(RoundTrip, ThroughBothReaders) {
  ImageCodec::RegisterCompressedImages();
  TempDir tmp;
  {
    const int32_t blockSize = GetParam();
    const uint64_t chunk = blockSize == 3000 ? 1050000 : 1048576;
    for (uint64_t size : {uint64_t(0), chunk, chunk - 1, chunk + 1, uint64_t(10000000)}) {
      for (Type type : {Type::ZLib, Type::RLE}) {
        SCOPED_TRACE(testing::Message() << "block " << blockSize << " size " << size << " type " << int(type));
        const Bytes raw = Pattern(size_t(size), uint32_t(size + blockSize));
        auto path = tmp.Path() / "out.img";
        std::string error;
        ASSERT_TRUE(writeImage(path, raw, type, blockSize, size % 2 == 0, &error)) << error;
        const Bytes file = ReadFile(path);
        EXPECT_EQ(get64(file, 96), size);
        EXPECT_EQ(get64(file, 104), chunk);
        EXPECT_EQ(get32(file, 124), uint32_t(blockSize));
        EXPECT_EQ(file[91], 2);
        EXPECT_EQ(file[92], type == Type::RLE ? 2 : 1);
        const uint64_t table = get64(file, 128);
        EXPECT_EQ(table % 256, 0u);
        EXPECT_EQ(file.size(), table + 8 * ((size + chunk - 1) / chunk));
        for (uint64_t i = 1; i * chunk < size; ++i)  // records in chunk order
          EXPECT_GT(get64(file, size_t(table + 8 * i)), get64(file, size_t(table + 8 * (i - 1))));
        auto independent = ReadImage(file);
        ASSERT_TRUE(independent);
        EXPECT_TRUE(*independent == raw);

        // Random reads through the disk-list source.
        auto source = LocalFile::Construct(path, 512);
        ASSERT_EQ(source->HostName(), "Ostrel archive");
        ASSERT_TRUE(source->Open()) << source->LastErrorMsg();
        EXPECT_EQ(source->PhysByteSize(), int64_t(size));
        EXPECT_EQ(source->PhysBlockSize(), blockSize);
        std::mt19937_64 rng(size);
        MemoryBlock buffer(3 * chunk);
        for (int k = 0; k < 12 && size > 0; ++k) {
          uint64_t at = rng() % size;
          int32_t n = int32_t(std::min<uint64_t>(1 + rng() % (2 * chunk), size - at));
          ASSERT_TRUE(source->ReadData(int64_t(at), n, &buffer, 5, true)) << source->LastErrorMsg();
          ASSERT_TRUE(std::equal(buffer.Data() + 5, buffer.Data() + 5 + n, raw.begin() + long(at)));
        }
        source->Close();
      }
    }
  }
  LocalFile::SetCompressedImageFactory(nullptr);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, RoundTrip, testing::Values(512, 4096, 3000));

TEST(CompressedImageWriter, RefusalsLeaveTheImageAndErrorsRemoveIt) {
  TempDir tmp;
  auto path = tmp.Path() / "w.img";
  MemoryBlock data(8192);
  for (size_t i = 0; i < data.Size(); ++i) data.Data()[i] = uint8_t(i * 7);

  {  // A declared size: a write past it is refused, a short image is padded.
    LocalCompressedFile image(path, true, 512, 5000, Type::ZLib);
    ASSERT_TRUE(image.Open());
    EXPECT_FALSE(image.WriteData(0, 6000, &data, 0));
    EXPECT_EQ(image.LastErrorMsg(), "Write past the declared size of 5000 bytes");
    ASSERT_TRUE(image.WriteData(0, 3000, &data, 0));
    EXPECT_FALSE(image.WriteData(100, 10, &data, 0));
    EXPECT_EQ(image.LastErrorMsg(), "Archive writing does not allow random seeking");
    EXPECT_FALSE(image.WriteData(5001, 1, &data, 0));
    EXPECT_EQ(image.LastErrorMsg(), "Seek past EOF");
    EXPECT_FALSE(image.WriteData(3000, 100, &data, 8100));
    EXPECT_EQ(image.LastErrorMsg(), "Write overflow");
    EXPECT_TRUE(image.Finish());
    auto back = ReadImage(ReadFile(path));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 5000u);
    EXPECT_TRUE(std::equal(back->begin(), back->begin() + 3000, data.Data()));
    EXPECT_EQ(std::count(back->begin() + 3000, back->end(), 0), 2000);
  }
  {  // A seek forward adds zeros; writes after a flush are refused at once.
    LocalCompressedFile image(path, true, 4096, 0, Type::RLE);
    ASSERT_TRUE(image.Open());
    ASSERT_TRUE(image.WriteData(0, 100, &data, 0));
    ASSERT_TRUE(image.WriteData(4196, 13, &data, 0));
    EXPECT_TRUE(image.Flush());
    EXPECT_FALSE(image.WriteData(4209, 10, &data, 0));
    EXPECT_EQ(image.LastErrorMsg(), "Writing has ended");
    EXPECT_TRUE(image.Finish());
    auto back = ReadImage(ReadFile(path));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 4209u);
    EXPECT_EQ(std::count(back->begin() + 100, back->begin() + 4196, 0), 4096);
    EXPECT_TRUE(std::equal(back->begin() + 4196, back->end(), data.Data()));
  }
  const Bytes older = ReadFile(path);
  {  // Discarded: reported as a failure, nothing of it left behind, the older image kept.
    LocalCompressedFile image(path, true, 512, 0, Type::ZLib);
    ASSERT_TRUE(image.Open());
    ASSERT_TRUE(image.WriteData(0, 8192, &data, 0));
    image.Discard();
    EXPECT_FALSE(image.Finish());
    EXPECT_TRUE(ReadFile(path) == older);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.Path()), {}), 1);
  }
  // Methods no reader can read are refused, and so is a folder that is not there.
  for (Type type : {Type::RawDeflate, Type::GZip}) {
    LocalCompressedFile image(path, true, 512, 0, type);
    EXPECT_FALSE(image.Open());
    EXPECT_EQ(image.LastErrorMsg().rfind("Images are compressed with zlib or RLE only", 0), 0u);
    EXPECT_TRUE(ReadFile(path) == older);
  }
  LocalCompressedFile nowhere(tmp.Path() / "missing" / "x.img", true, 512, 0, Type::ZLib);
  EXPECT_FALSE(nowhere.Open());
  EXPECT_EQ(nowhere.LastErrorMsg(), (tmp.Path() / "missing").string() + ": No such file or directory");
  // A reader is never written.
  LocalCompressedFile reader(path, false, 512, 0, Type::ZLib);
  EXPECT_FALSE(reader.WriteData(0, 10, &data, 0));
  EXPECT_EQ(reader.LastErrorMsg(), "File is not open");
}

TEST(CompressedImageWriter, WithoutWorkersTheWriterFailsInsteadOfWaiting) {
  TempDir tmp;
  auto path = tmp.Path() / "w.img";
  {  // The process's workers are started by the first writer.
    CompressedImageWriter first(path, CompressedImageWriter::Type::ZLib, 512, 0);
    ASSERT_TRUE(first.Open());
    ASSERT_TRUE(first.Close());
  }
  std::filesystem::remove(path);
  helper_disposeThreads();
  CompressedImageWriter orphan(path, CompressedImageWriter::Type::ZLib, 512, 0);
  EXPECT_FALSE(orphan.Open());
  EXPECT_EQ(orphan.ErrorText(), "Create worker threads");
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_EQ(helper_createThreads(2), 1);

  // Workers gone while an image is written: the flush fails, it does not wait.
  CompressedImageWriter stranded(path, CompressedImageWriter::Type::ZLib, 512, 0);
  ASSERT_TRUE(stranded.Open());
  Bytes some = Pattern(1500000);
  ASSERT_TRUE(stranded.Write(some.data(), some.size()));
  helper_disposeThreads();
  EXPECT_FALSE(stranded.Flush());
  EXPECT_EQ(stranded.ErrorText(), "Create worker threads");
  EXPECT_FALSE(stranded.Close());
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_EQ(helper_createThreads(2), 1);

  CompressedImageWriter again(path, CompressedImageWriter::Type::RLE, 512, 0);
  ASSERT_TRUE(again.Open());
  Bytes raw = Pattern(3 << 20);
  ASSERT_TRUE(again.Write(raw.data(), raw.size()));
  ASSERT_TRUE(again.Close());
  EXPECT_TRUE(ReadsBackAs(path, raw));
}

TEST(CompressedImageReaderSource, NamesBlockSizesAndPositions) {
  TempDir tmp;
  ImageCodec::RegisterCompressedImages();
  const Bytes raw = Pattern(10000);
  for (uint32_t headerBlock : {0u, 4096u}) {
    SCOPED_TRACE(headerBlock);
    auto path = tmp.Path() / "disk.oimg";
    WriteFile(path, MakeImage(raw, {2, 1, 4096, headerBlock}));
    auto source = LocalFile::Construct(path, 2048);
    auto* file = dynamic_cast<LocalCompressedFile*>(source.get());
    ASSERT_TRUE(file);
    EXPECT_EQ(source->LocalShortName(), "disk.oimg");
    EXPECT_EQ(source->LocalName(), "disk.oimg (" + tmp.Path().string() + ")");
    EXPECT_EQ(source->LocalPath(), path.string());
    ASSERT_TRUE(source->Open());
    EXPECT_FALSE(source->Open());
    EXPECT_EQ(source->LastErrorMsg(), "File is already open");
    EXPECT_EQ(source->PhysBlockSize(), headerBlock ? 4096 : 2048);
    EXPECT_EQ(source->PhysBlockCount(), headerBlock ? 3 : 5);
    MemoryBlock b(600);
    ASSERT_TRUE(source->ReadData(9990, 10, &b, 0, false));
    EXPECT_TRUE(std::equal(b.Data(), b.Data() + 10, raw.begin() + 9990));
    // The last block reaches past the total size: zeros, no chunk 3 looked for.
    ASSERT_TRUE(source->ReadData(9900, 500, &b, 0, false));
    EXPECT_EQ(std::count(b.Data() + 100, b.Data() + 500, 0), 400);
    EXPECT_FALSE(source->ReadData(-1, 10, &b, 0, false));
    EXPECT_FALSE(source->ReadData(10001, 10, &b, 0, false));
    EXPECT_EQ(source->LastErrorMsg(), "Seek past EOF");
    EXPECT_FALSE(source->ReadData(0, 601, &b, 0, false));
    EXPECT_EQ(source->LastErrorMsg(), "Read overflow");
    source->Close();
  }
  LocalFile::SetCompressedImageFactory(nullptr);
}

TEST(ZindrelBinding, PoolsAndTasks) {
  using Zindrel::CompressionTask;
  struct Capacity {
    uint64_t input;
    CompressionTask::Type type;
    uint64_t capacity;
  } capacities[] = {
      {1048576, CompressionTask::Type::RawDeflate, 1049088}, {1048576, CompressionTask::Type::ZLib, 1049088},
      {1048576, CompressionTask::Type::GZip, 1049088},       {1048576, CompressionTask::Type::RLE, 1049088},
      {0, CompressionTask::Type::RawDeflate, 512},           {16383, CompressionTask::Type::GZip, 16896},
      {4096, CompressionTask::Type::ZLib, 4608},
  };
  for (const auto& c : capacities) EXPECT_EQ(CompressionTask::OutputCapacity(c.input, c.type), c.capacity);

  auto pool = Zindrel::MemoryBlockPool::Create(0);
  MemoryBlock* first;
  {
    auto a = pool->Get(4096);
    first = a.get();
    EXPECT_EQ(pool->Size(), 4096u);
    auto plain = pool->Get(100);  // another size: never enters the pool
    EXPECT_EQ(plain->Size(), 100u);
  }
  EXPECT_EQ(pool->IdleCount(), 1u);
  EXPECT_EQ(pool->Get(4096).get(), first);  // the same block comes back
  auto lent = pool->Get(4096);
  pool.reset();  // a block outliving its pool is simply freed (the sanitizer watches)
  lent.reset();

  // Real jobs: one that succeeds, one the codec refuses (not whole units).
  ASSERT_GE(CompressedImageWriter::ProcessorCount(), 1);
  helper_createThreads(2);
  auto outputs = Zindrel::MemoryBlockPool::Create(0);
  auto input = std::make_shared<MemoryBlock>(4096);
  CompressionTask good(input, 4096, 7, true, CompressionTask::Type::RLE, outputs);
  CompressionTask bad(input, 12, 8, true, CompressionTask::Type::RLE, outputs);
  EXPECT_EQ(good.Record().recordSize, ZINDREL_RECORD_SIZE);
  EXPECT_EQ(good.Record().id, 7);
  ASSERT_TRUE(good.Start());
  ASSERT_TRUE(bad.Start());
  while (good.IsPending() || bad.IsPending()) std::this_thread::yield();
  EXPECT_TRUE(good.ReadyForProcessing());
  EXPECT_EQ(good.OutputSize(), 40);  // one run segment for 4096 zero bytes
  good.MarkProcessed();
  EXPECT_FALSE(good.ReadyForProcessing());
  EXPECT_EQ(good.OutputBuffer(), nullptr);
  EXPECT_EQ(good.Status(), ZINDREL_STATUS_DONE);
  EXPECT_TRUE(bad.HadError());
  EXPECT_FALSE(bad.IsPending());
  EXPECT_FALSE(bad.ReadyForProcessing());
}

}  // namespace
