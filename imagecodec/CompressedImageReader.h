#pragma once
// Reads the image bytes of a file in the compressed disk-image format: checks
// the header and chunk table when opened, then inflates the chunks a read
// needs (zlib through ZLibInflator, RLE through the worker library's decoder)
// and keeps the most recent few. Its own descriptor and pread: no timers, no
// main-loop work, so any one thread at a time may use it. Where the chunks
// missed run in order, up or down, the next few are inflated beside the one
// asked for, on threads of their own that end before the read returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imagecodec/ImageFormat.h"
#include "imagecodec/ZLibStream.h"

class ZLibInflator;

class CompressedImageReader {
 public:
  // How many decompressed chunks are kept: one serves sequential reads,
  // B-tree walks that jump around a container want more. Never more than
  // kMaxCachedBytes of them, whatever chunk size an image claims.
  explicit CompressedImageReader(size_t cachedChunks = 1);
  ~CompressedImageReader();
  CompressedImageReader(const CompressedImageReader&) = delete;
  CompressedImageReader& operator=(const CompressedImageReader&) = delete;

  // Opens the file read-only and checks its header and table. Closing keeps
  // the chunks held; a re-open keeps them only when the layout is unchanged.
  bool Open(const std::string& path);
  // The same on a duplicate of fd, so that the reader reads the very file
  // the caller holds, whatever its path names now.
  bool OpenDescriptor(int fd);
  // The same over bytes in memory, which must outlive the reader.
  bool OpenMemory(const uint8_t* data, size_t size);
  void Close();
  bool IsOpen() const { return mOpen; }
  // The descriptor of the file being read, -1 when none (closed, or bytes in
  // memory); it stays the reader's.
  int Descriptor() const { return mOpen ? mFd : -1; }

  const ImageFormat::Layout& Layout() const { return mLayout; }
  // count image bytes from position into out; bytes at or past the total
  // size read as zeros. False with ErrorText. ZLibStreamException passes.
  bool ReadAt(uint64_t position, uint64_t count, uint8_t* out);
  const std::string& ErrorText() const { return mError; }

  // The read callback of openDiskWithReader, context a reader: 1 when all
  // bytes were stored. Nothing is thrown out of it.
  static int32_t ReadCallback(void* context, uint64_t offset, uint64_t count, void* buffer);

  static constexpr uint64_t kMaxCachedBytes = 64ull << 20;

 private:
  struct Chunk {
    uint64_t index = 0;
    uint64_t lastUse = 0;
    std::vector<uint8_t> bytes;
  };

  // What inflating one chunk needs of its own: the feed of its compressed
  // bytes, the inflator and the record read. One serves the reader's
  // thread; each thread that inflates chunks ahead has another.
  struct Loader : Readable {
    explicit Loader(const CompressedImageReader& reader);
    ~Loader() override;
    size_t Read(uint8_t* buffer, size_t count) override;
    bool ReadError() override { return feedErrno != 0; }

    const CompressedImageReader& image;
    uint64_t feedPos = 0, feedEnd = 0;
    int feedErrno = 0;
    std::unique_ptr<ZLibInflator> inflator;
    std::vector<uint8_t> record;
    std::string error;
  };

  bool openOwned(int fd, const std::string& name);  // takes fd
  bool openCommon();
  const Chunk* chunk(uint64_t index);
  Chunk* freeSlot(uint64_t limit);
  void inflateAhead(uint64_t index, int direction, uint64_t limit, const std::function<void()>& meanwhile);
  // Inflate chunk index into out; only what opening set is read, so threads
  // may call these side by side, each with its own loader.
  bool load(Loader& loader, uint64_t index, std::vector<uint8_t>& out) const;
  bool loadZLib(Loader& loader, uint64_t index, uint64_t recordAt, std::vector<uint8_t>& out) const;
  bool loadRLE(Loader& loader, uint64_t index, uint64_t recordAt, std::vector<uint8_t>& out) const;
  bool readFile(uint64_t position, size_t count, uint8_t* out, int& error) const;
  bool fail(std::string message);

  size_t mCacheLimit;
  int mFd = -1;
  const uint8_t* mMemory = nullptr;
  bool mOpen = false;
  uint64_t mFileSize = 0;
  ImageFormat::Layout mLayout;
  std::vector<uint64_t> mTable;
  std::vector<Chunk> mCache;
  uint64_t mUseClock = 0;
  std::unique_ptr<Loader> mLoader;
  // The chunks the last miss inflated, lowest and highest: a miss just past
  // either end continues a run of reads in order.
  uint64_t mMissLow = UINT64_MAX, mMissHigh = UINT64_MAX;
  std::string mError;
};
