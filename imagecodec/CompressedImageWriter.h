#pragma once
// Writes a new image in the compressed format from bytes handed over in
// order. Each full chunk becomes a job for the worker library; one consumer
// thread writes the finished chunks in chunk order; closing writes the chunk
// table and completes the header. A failed or discarded image is removed.
//
// The image is written into a new file beside the output (PendingFile) and
// takes the output's name only when it is complete, so whatever stood there
// before stays as it was until then, and for good when the image fails. An
// output that exists and is not a regular file (a symbolic link, a FIFO, a
// device, a folder), is a mount point, or may not be written or replaced by
// this process is refused at Open, before anything is made; a replaced
// file's access ACL, mode, owner and group carry over to the image.
//
// Shared between the caller's thread and the consumer, under mLock: the task
// list, the chunk table, the file, the error text and the stop flags. Only the
// jobs' status bytes are polled; every other wait is on mChanged.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/PendingFile.h"
#include "imagecodec/ZindrelTasks.h"

class CompressedImageWriter {
 public:
  using Type = Zindrel::CompressionTask::Type;

  // declaredTotal 0: the image is as long as what is written.
  CompressedImageWriter(std::filesystem::path file, Type type, uint32_t blockSize, uint64_t declaredTotal);
  ~CompressedImageWriter();
  CompressedImageWriter(const CompressedImageWriter&) = delete;
  CompressedImageWriter& operator=(const CompressedImageWriter&) = delete;

  // Creates the new file, writes the provisional header and starts the
  // consumer. A second Open is refused and changes nothing.
  bool Open();
  // The next count image bytes; data null gives zeros.
  bool Write(const uint8_t* data, uint64_t count);
  // Pads to the declared size, queues the last chunk and waits until every
  // chunk is written; the writing ends here. True unless an error was recorded.
  bool Flush();
  // Stops at once; the file is removed at Close.
  void Discard();
  // Completes the image; true only when a complete image is on disk.
  bool Close();

  uint64_t Position() const { return mCurrentPos; }
  uint64_t ChunkSize() const { return mChunkSize; }
  std::string ErrorText() const;

  // Workers available to this process: the processors it may run on.
  static int32_t ProcessorCount();

 private:
  bool fail(const std::string& message);     // spoils the image
  bool refuse(const std::string& message);   // refuses one call only
  bool queueChunk();
  void consumeInThread();
  // A job and the bytes of its chunk the RLE codec cannot take: the last
  // part unit of a chunk size that is no multiple of 8.
  struct QueuedChunk {
    std::unique_ptr<Zindrel::CompressionTask> task;
    uint8_t tail[8] = {};
    uint32_t tailLength = 0;
  };

  bool writeRecord(const QueuedChunk& chunk, uint64_t& position);
  void stopConsumer(bool now);
  bool hadError() const;

  std::filesystem::path mFile;
  PendingFile mImageFile;  // the image until it is complete
  Type mType;
  uint32_t mBlockSize;
  uint64_t mDeclaredTotal;
  uint64_t mChunkSize = 0;
  uint8_t mMethod = 0;

  // The caller's side only.
  uint64_t mCurrentPos = 0;
  uint64_t mChunkStart = 0;
  std::shared_ptr<MemoryBlock> mChunk;
  int32_t mChunkCount = 0;
  bool mOpen = false;
  bool mEnded = false;  // flushed or discarded: nothing more is taken

  std::shared_ptr<Zindrel::MemoryBlockPool> mInputPool;
  std::shared_ptr<Zindrel::MemoryBlockPool> mOutputPool;
  std::thread mConsumer;

  mutable std::mutex mLock;
  std::condition_variable mChanged;
  std::deque<QueuedChunk> mTasks;
  std::vector<uint64_t> mChunkOffsets;
  int mFd = -1;
  uint64_t mFilePos = 0;
  std::string mThreadErrMsg;
  std::string mRefusal;
  size_t mMaxConcurrentTasks = 2;
  bool mStopThreadWhenFinished = false;
  bool mStopThreadNow = false;
  bool mConsumerRunning = false;
  bool mDiscard = false;
};
