#include "imagecodec/CompressedImageWriter.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>


#include "imagecodec/ImageFormat.h"

namespace {

// count bytes at position, retrying short writes; false with errno set.
bool pwriteAll(int fd, const uint8_t* data, size_t count, uint64_t position) {
  while (count > 0) {
    ssize_t n = ::pwrite(fd, data, count, static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    count -= static_cast<size_t>(n);
    position += static_cast<uint64_t>(n);
  }
  return true;
}

uint64_t roundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

std::once_flag gWorkersStarted;

bool workersRunning() {
  int32_t threads = 0, pending = 0, busy = 0;
  helper_getCounts(&threads, &pending, &busy);
  return threads > 0;
}

}  // namespace

int32_t CompressedImageWriter::ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

CompressedImageWriter::CompressedImageWriter(std::filesystem::path file, Type type, uint32_t blockSize,
                                             uint64_t declaredTotal)
    : mFile(std::move(file)), mImageFile(mFile), mType(type), mBlockSize(blockSize), mDeclaredTotal(declaredTotal) {}

CompressedImageWriter::~CompressedImageWriter() {
  if (mOpen) Close();
}

std::string CompressedImageWriter::ErrorText() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mThreadErrMsg.empty() ? mRefusal : mThreadErrMsg;
}

bool CompressedImageWriter::hadError() const {
  std::lock_guard<std::mutex> hold(mLock);
  return !mThreadErrMsg.empty();
}

bool CompressedImageWriter::fail(const std::string& message) {
  std::lock_guard<std::mutex> hold(mLock);
  if (mThreadErrMsg.empty()) mThreadErrMsg = message;  // the first error stays
  mChanged.notify_all();
  return false;
}

bool CompressedImageWriter::refuse(const std::string& message) {
  std::lock_guard<std::mutex> hold(mLock);
  mRefusal = message;
  return false;
}

bool CompressedImageWriter::Open() {
  if (mOpen) return refuse("File is already open");
  // Raw deflate or gzip chunks would make an image no reader can read.
  if (mType != Type::ZLib && mType != Type::RLE)
    return fail("Images are compressed with zlib or RLE only, not type " + std::to_string(static_cast<int>(mType)));
  if (mBlockSize < 1 || mBlockSize > ImageFormat::kMaxBlockSize)
    return fail("Invalid block size: " + std::to_string(mBlockSize));
  mChunkSize = roundUp(ImageFormat::kWriterChunkSize, mBlockSize);
  mMethod = mType == Type::RLE ? ImageFormat::kMethodRLE : ImageFormat::kMethodZLib;

  // Every refusal that can be known now comes before anything is made: an
  // output that is no regular file, a mount point, or not ours to write or
  // to replace (a sticky folder, an append-only file).
  if (!mImageFile.Create()) return fail(mImageFile.ErrorText());
  const int fd = mImageFile.Fd();
  auto abandon = [&](const std::string& message) {
    mImageFile.Abandon();
    return fail(message);
  };
  auto header = ImageFormat::BuildHeader(mMethod, mChunkSize, mBlockSize, 0, 0);
  if (!pwriteAll(fd, header.data(), header.size(), 0))
    return abandon("Archive write error (header): " + std::string(std::strerror(errno)));

  // Started once per process, with one worker per processor we may run on.
  std::call_once(gWorkersStarted, [] { helper_createThreads(ProcessorCount()); });
  int32_t threads = 0, pending = 0, busy = 0;
  helper_getCounts(&threads, &pending, &busy);
  if (threads < 1) return abandon("Create worker threads");

  mInputPool = Zindrel::MemoryBlockPool::Create(mChunkSize);
  mOutputPool = Zindrel::MemoryBlockPool::Create(0);
  {
    std::lock_guard<std::mutex> hold(mLock);
    mFd = fd;
    mFilePos = ImageFormat::kHeaderSize;
    mMaxConcurrentTasks = 2 * static_cast<size_t>(threads);
    mConsumerRunning = true;
  }
  mOpen = true;
  mConsumer = std::thread([this] { consumeInThread(); });
  return true;
}

bool CompressedImageWriter::Write(const uint8_t* data, uint64_t count) {
  // Refusals leave the image as it is; errors spoil it.
  if (!mOpen) return refuse("Not writable");
  if (mEnded) return refuse("Writing has ended");
  if (hadError()) return false;
  if (mDeclaredTotal > 0 && count > mDeclaredTotal - std::min(mCurrentPos, mDeclaredTotal))
    return refuse("Write past the declared size of " + std::to_string(mDeclaredTotal) + " bytes");
  while (count > 0) {
    if (!mChunk) mChunk = mInputPool->Get(mInputPool->Size());
    const uint64_t inChunk = mCurrentPos - mChunkStart;
    const uint64_t n = std::min(mChunkSize - inChunk, count);
    if (data) {
      std::memcpy(mChunk->Data() + inChunk, data, static_cast<size_t>(n));
      data += n;
    } else {
      std::memset(mChunk->Data() + inChunk, 0, static_cast<size_t>(n));
    }
    mCurrentPos += n;
    count -= n;
    if (inChunk + n == mChunkSize && !queueChunk()) return false;
  }
  return true;
}

bool CompressedImageWriter::queueChunk() {
  const uint64_t length = mCurrentPos - mChunkStart;
  if (length == 0) return true;
  uint64_t jobLength = length;
  QueuedChunk queued;
  if (mType == Type::RLE) {
    // The codec takes whole 8-byte units. A last chunk is padded with zeros
    // while that stays inside the chunk size (the reader drops them). Past
    // that, in chunk sizes that are no multiple of 8, the bytes after the
    // last whole unit become a literal segment of their own when the block
    // is written, so that no block yields more than its chunk.
    const uint64_t padded = roundUp(length, ImageFormat::kRLEUnit);
    if (padded <= mChunkSize) {
      std::memset(mChunk->Data() + length, 0, static_cast<size_t>(padded - length));
      jobLength = padded;
    } else {
      jobLength = length / ImageFormat::kRLEUnit * ImageFormat::kRLEUnit;
      queued.tailLength = static_cast<uint32_t>(length - jobLength);
      std::memcpy(queued.tail, mChunk->Data() + jobLength, queued.tailLength);
    }
  }
  std::unique_lock<std::mutex> hold(mLock);
  mChanged.wait(hold, [&] {
    return mTasks.size() <= mMaxConcurrentTasks || !mThreadErrMsg.empty() || !mConsumerRunning;
  });
  if (!mThreadErrMsg.empty()) return false;
  if (!mConsumerRunning) {
    mThreadErrMsg = "Undefined error";
    return false;
  }
  queued.task = std::make_unique<Zindrel::CompressionTask>(std::move(mChunk), static_cast<int32_t>(jobLength),
                                                           mChunkCount, true, mType, mOutputPool);
  if (!queued.task->Start()) {
    mThreadErrMsg = workersRunning() ? "Error during compression" : "Create worker threads";
    return false;
  }
  ++mChunkCount;
  mTasks.push_back(std::move(queued));
  mChanged.notify_all();
  mChunkStart = mCurrentPos;
  return true;
}

bool CompressedImageWriter::writeRecord(const QueuedChunk& chunk, uint64_t& position) {
  const Zindrel::CompressionTask& task = *chunk.task;
  const int32_t size = task.OutputSize();
  auto output = task.OutputBuffer();
  if (size < 0 || !output || static_cast<size_t>(size) > output->Size() ||
      (chunk.tailLength > 0 && static_cast<uint64_t>(size) < ImageFormat::kRLEHeaderSize)) {
    mThreadErrMsg = "Error during compression";
    return false;
  }
  // The bytes the codec could not take: one more literal segment, counted
  // in the block's total and uncompressed sizes.
  uint8_t tail[ImageFormat::kRLETailSegmentMax] = {};
  const uint32_t tailSize =
      chunk.tailLength > 0 ? static_cast<uint32_t>(ImageFormat::kRLEHeaderSize) + chunk.tailLength : 0;
  if (tailSize > 0) {
    std::memcpy(tail, "\0RLS", 4);
    ImageFormat::PutU32(tail + 4, tailSize);
    ImageFormat::PutU32(tail + 8, chunk.tailLength);
    ImageFormat::PutU32(tail + 12, chunk.tailLength);
    std::memcpy(tail + ImageFormat::kRLEHeaderSize, chunk.tail, chunk.tailLength);
    uint8_t* block = output->Data();
    ImageFormat::PutU32(block + 4, ImageFormat::ReadU32(block + 4) + tailSize);
    ImageFormat::PutU32(block + 8, ImageFormat::ReadU32(block + 8) + chunk.tailLength);
  }
  const uint64_t length = static_cast<uint64_t>(size) + tailSize;
  uint8_t prefix[8];
  ImageFormat::PutU64(prefix, length);
  if (!pwriteAll(mFd, prefix, sizeof prefix, position)) {
    mThreadErrMsg = "Archive write error: " + std::string(std::strerror(errno));
    return false;
  }
  if (!pwriteAll(mFd, output->Data(), static_cast<size_t>(size), position + sizeof prefix) ||
      !pwriteAll(mFd, tail, tailSize, position + sizeof prefix + static_cast<uint64_t>(size))) {
    mThreadErrMsg = "Archive write error: " + std::string(std::strerror(errno));
    return false;
  }
  position += sizeof prefix + length;
  return true;
}

void CompressedImageWriter::consumeInThread() {
  std::unique_lock<std::mutex> hold(mLock);
  for (;;) {
    mChanged.wait(hold, [&] { return !mTasks.empty() || mStopThreadWhenFinished || mStopThreadNow; });
    if (mStopThreadNow || mTasks.empty() || !mThreadErrMsg.empty()) break;
    // Chunks go to the file strictly in order: the oldest first.
    Zindrel::CompressionTask* oldest = mTasks.front().task.get();
    bool workers = true;
    while (oldest->IsPending() && !mStopThreadNow && workers) {
      hold.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(250));
      workers = workersRunning();
      hold.lock();
    }
    if (mStopThreadNow) break;
    // Workers gone (disposed) would leave the job waiting for ever.
    if (!workers && oldest->IsPending()) {
      if (mThreadErrMsg.empty()) mThreadErrMsg = "Create worker threads";
      break;
    }
    if (oldest->HadError()) {
      if (mThreadErrMsg.empty()) mThreadErrMsg = "Error during compression";
      break;
    }
    uint64_t position = mFilePos;
    if (!writeRecord(mTasks.front(), position)) break;
    const size_t index = static_cast<size_t>(oldest->UserInfo());
    if (mChunkOffsets.size() <= index) mChunkOffsets.resize(index + 1);
    mChunkOffsets[index] = mFilePos;
    mFilePos = position;
    oldest->MarkProcessed();
    mTasks.pop_front();
    mChanged.notify_all();
  }
  // Queued jobs are dropped unwritten, once the workers are done with them.
  mConsumerRunning = false;
  auto dropped = std::move(mTasks);
  mTasks.clear();
  mChanged.notify_all();
  hold.unlock();
  dropped.clear();
}

void CompressedImageWriter::stopConsumer(bool now) {
  {
    std::lock_guard<std::mutex> hold(mLock);
    mStopThreadWhenFinished = true;
    if (now) mStopThreadNow = true;
    mChanged.notify_all();
  }
  if (mConsumer.joinable()) mConsumer.join();
}

bool CompressedImageWriter::Flush() {
  if (!mOpen) return false;
  if (!mEnded) {
    if (!hadError()) {
      // An image shorter than its declared size is completed with zeros.
      if (mDeclaredTotal > mCurrentPos) Write(nullptr, mDeclaredTotal - mCurrentPos);
      if (!hadError()) queueChunk();
    }
    mEnded = true;
    stopConsumer(false);
  }
  return !hadError();
}

void CompressedImageWriter::Discard() {
  if (!mOpen) return;
  mDiscard = true;
  mEnded = true;
  stopConsumer(true);
  mChunk.reset();
  mChunkStart = mCurrentPos;
}

bool CompressedImageWriter::Close() {
  if (!mOpen) return false;
  if (!mEnded) Flush();
  stopConsumer(mDiscard);
  mChunk.reset();
  bool ok = !mDiscard && !hadError();
  std::lock_guard<std::mutex> hold(mLock);
  if (ok) {
    const uint64_t tableOffset = roundUp(mFilePos, ImageFormat::kTableAlignment);
    std::vector<uint8_t> table(static_cast<size_t>(mChunkCount) * 8);
    for (size_t i = 0; i < static_cast<size_t>(mChunkCount); ++i)
      ImageFormat::PutU64(table.data() + 8 * i, i < mChunkOffsets.size() ? mChunkOffsets[i] : 0);
    const uint64_t total = mDeclaredTotal > 0 ? mDeclaredTotal : mCurrentPos;
    auto header = ImageFormat::BuildHeader(mMethod, mChunkSize, mBlockSize, total, tableOffset);
    // The gap before the table reads as zeros.
    // On the disk before it takes the output's name, so that no crash leaves
    // a half image in place of the older file.
    if (::ftruncate(mFd, static_cast<off_t>(tableOffset + table.size())) != 0 ||
        !pwriteAll(mFd, table.data(), table.size(), tableOffset) ||
        !pwriteAll(mFd, header.data(), header.size(), 0) || ::fsync(mFd) != 0) {
      mThreadErrMsg = "Archive write error: " + std::string(std::strerror(errno));
      ok = false;
    }
  }
  mFd = -1;
  // Named only when whole; otherwise our file goes and the output keeps what it held.
  if (ok && !mImageFile.Commit(true)) {
    mThreadErrMsg = mImageFile.ErrorText();
    ok = false;
  }
  if (!ok) mImageFile.Abandon();
  if (mDiscard && mThreadErrMsg.empty()) mThreadErrMsg = "Image discarded";
  mOpen = false;
  mInputPool.reset();
  mOutputPool.reset();
  return ok;
}
