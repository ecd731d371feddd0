#include "imagecodec/CompressedImageReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>

#include "imagecodec/ZLibInflator.h"
#include "zindrel/Zindrel.h"

CompressedImageReader::CompressedImageReader(size_t cachedChunks) : mCacheLimit(std::max<size_t>(cachedChunks, 1)) {}

CompressedImageReader::~CompressedImageReader() { Close(); }

CompressedImageReader::Loader::Loader(const CompressedImageReader& reader) : image(reader) {}

CompressedImageReader::Loader::~Loader() = default;

bool CompressedImageReader::fail(std::string message) {
  mError = std::move(message);
  return false;
}

bool CompressedImageReader::Open(const std::string& path) {
  if (mOpen) return fail("File is already open");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Cannot open " + path + ": " + std::strerror(errno));
  return openOwned(fd, path);
}

bool CompressedImageReader::OpenDescriptor(int fd) {
  if (mOpen) return fail("File is already open");
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(std::string("Cannot use the open image: ") + std::strerror(errno));
  return openOwned(own, "the open image");
}

bool CompressedImageReader::openOwned(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("Not a regular file: " + name);
  }
  mFd = fd;
  mMemory = nullptr;
  mFileSize = static_cast<uint64_t>(st.st_size);
  return openCommon();
}

bool CompressedImageReader::OpenMemory(const uint8_t* data, size_t size) {
  if (mOpen) return fail("File is already open");
  mFd = -1;
  mMemory = data;
  mFileSize = data ? size : 0;
  return openCommon();
}

bool CompressedImageReader::openCommon() {
  mError.clear();
  auto refuse = [&](std::string message) {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    mMemory = nullptr;
    return fail(std::move(message));
  };
  uint8_t header[ImageFormat::kHeaderSize];
  int readError = 0;
  if (mFileSize < ImageFormat::kHeaderSize || !readFile(0, sizeof header, header, readError))
    return refuse("File too short for an image header: " + std::to_string(mFileSize) + " bytes");
  ImageFormat::Layout layout;
  std::string message;
  if (!ImageFormat::ParseHeader(header, mFileSize, layout, message)) return refuse(message);
  // At most the file's size: ParseHeader placed the table inside the file.
  std::vector<uint8_t> raw(static_cast<size_t>(layout.chunkCount * 8));
  if (!raw.empty() && !readFile(layout.tableOffset, raw.size(), raw.data(), readError))
    return refuse("Cannot read the chunk table");
  std::vector<uint64_t> table(static_cast<size_t>(layout.chunkCount));
  for (size_t i = 0; i < table.size(); ++i) table[i] = ImageFormat::ReadU64(raw.data() + 8 * i);
  if (!ImageFormat::CheckTable(layout, table, mFileSize, message)) return refuse(message);

  // The chunks held stay valid only for the same layout and records.
  bool same = layout.version == mLayout.version && layout.method == mLayout.method &&
              layout.chunkSize == mLayout.chunkSize && layout.totalSize == mLayout.totalSize && table == mTable;
  if (!same) mCache.clear();
  mMissLow = mMissHigh = UINT64_MAX;
  mLayout = layout;
  mTable = std::move(table);
  mOpen = true;
  return true;
}

void CompressedImageReader::Close() {
  if (mFd >= 0) ::close(mFd);
  mFd = -1;
  mMemory = nullptr;
  mOpen = false;
  mLoader.reset();
}

bool CompressedImageReader::readFile(uint64_t position, size_t count, uint8_t* out, int& error) const {
  if (position > mFileSize || count > mFileSize - position) return false;
  if (mMemory) {
    std::memcpy(out, mMemory + position, count);
    return true;
  }
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(mFd, out + done, count - done, static_cast<off_t>(position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

size_t CompressedImageReader::Loader::Read(uint8_t* buffer, size_t count) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(count, feedEnd - feedPos));
  if (n == 0 || !image.readFile(feedPos, n, buffer, feedErrno)) return 0;
  feedPos += n;
  return n;
}

bool CompressedImageReader::ReadAt(uint64_t position, uint64_t count, uint8_t* out) {
  if (!mOpen) return fail("File is not open");
  if (count > UINT64_MAX - position) return fail("Read overflow");
  const uint64_t total = mLayout.totalSize;
  while (count > 0) {
    if (position >= total) {
      std::memset(out, 0, static_cast<size_t>(count));
      return true;
    }
    const uint64_t index = position / mLayout.chunkSize;
    const Chunk* c = chunk(index);
    if (!c) return false;
    const uint64_t inChunk = position - index * mLayout.chunkSize;
    const uint64_t n = std::min<uint64_t>(c->bytes.size() - inChunk, count);
    std::memcpy(out, c->bytes.data() + inChunk, static_cast<size_t>(n));
    out += n;
    position += n;
    count -= n;
  }
  return true;
}

const CompressedImageReader::Chunk* CompressedImageReader::chunk(uint64_t index) {
  if (index >= mLayout.chunkCount) {
    fail("Chunk " + std::to_string(index) + " beyond the image's " + std::to_string(mLayout.chunkCount));
    return nullptr;
  }
  for (auto& c : mCache) {
    if (c.index == index) {
      c.lastUse = ++mUseClock;
      return &c;
    }
  }
  // Huge chunks are held fewer at a time.
  const uint64_t limit = std::clamp<uint64_t>(kMaxCachedBytes / mLayout.chunkSize, 1, mCacheLimit);
  // A miss just past the last one's chunks: the reads run in order (a large
  // file, or the blocks of many small ones sorted), so the chunks after it
  // in that direction are inflated beside it.
  int direction = 0;
  if (mMissHigh != UINT64_MAX && index == mMissHigh + 1) direction = 1;
  if (mMissLow != UINT64_MAX && mMissLow > 0 && index == mMissLow - 1) direction = -1;
  mMissLow = mMissHigh = index;

  // Load into the least recently used slot (while the threads, if any,
  // inflate the chunks after it); a failed load leaves it empty.
  Chunk* slot = nullptr;
  bool loaded = false;
  auto loadAsked = [&] {
    slot = freeSlot(limit);
    slot->index = UINT64_MAX;
    slot->lastUse = ++mUseClock;
    if (!mLoader) mLoader = std::make_unique<Loader>(*this);
    loaded = load(*mLoader, index, slot->bytes);
  };
  if (direction != 0) {
    inflateAhead(index, direction, limit, loadAsked);
  } else {
    loadAsked();
  }
  if (!loaded) {
    slot->bytes.clear();
    slot->lastUse = 0;
    fail(mLoader->error);
    return nullptr;
  }
  slot->index = index;
  slot->lastUse = ++mUseClock;
  return slot;
}

CompressedImageReader::Chunk* CompressedImageReader::freeSlot(uint64_t limit) {
  if (mCache.size() < limit) return &mCache.emplace_back();
  return &*std::min_element(mCache.begin(), mCache.end(),
                            [](const Chunk& a, const Chunk& b) { return a.lastUse < b.lastUse; });
}

// Inflates, each on a thread of its own, the chunks that follow index in
// direction and are not held, at most a quarter of what is kept (so that a
// B-tree walk's nodes stay held) and one a processor, while this thread
// does meanwhile (loading index itself). A chunk that fails is left out: a
// read of it later says why. Whatever meanwhile throws waits for the threads.
void CompressedImageReader::inflateAhead(uint64_t index, int direction, uint64_t limit,
                                         const std::function<void()>& meanwhile) {
  static const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  const uint64_t most = std::min<uint64_t>(limit / 4, processors - 1);
  std::vector<uint64_t> wanted;
  for (uint64_t n = 1; n <= most; ++n) {
    if (direction < 0 && n > index) break;
    const uint64_t next = direction > 0 ? index + n : index - n;
    if (next >= mLayout.chunkCount) break;
    bool held = false;
    for (const auto& c : mCache) held = held || c.index == next;
    if (!held) wanted.push_back(next);
  }
  if (wanted.empty()) {
    meanwhile();
    return;
  }

  // Each goes into the slot it will take, its buffer reused: a fresh
  // megabyte costs more page faults than its inflating saves.
  struct Work {
    std::unique_ptr<Loader> loader;
    Chunk* slot = nullptr;
    bool loaded = false;
  };
  std::vector<Work> work(wanted.size());
  mCache.reserve(static_cast<size_t>(limit));  // the slots taken stay where they are
  for (auto& w : work) {
    w.slot = freeSlot(limit);
    w.slot->index = UINT64_MAX;
    w.slot->lastUse = ++mUseClock;  // taken: the next one goes elsewhere
  }
  std::vector<std::thread> threads;
  threads.reserve(wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    work[i].loader = std::make_unique<Loader>(*this);
    try {
      threads.emplace_back([this, &w = work[i], chunkIndex = wanted[i]] {
        try {
          w.loaded = load(*w.loader, chunkIndex, w.slot->bytes);
        } catch (...) {
          w.loaded = false;  // zlib missing: the read of that chunk says so
        }
      });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the chunks are read when asked for
    }
  }
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& t : threads) t.join();
    }
  };
  {
    Joiner join{threads};
    meanwhile();
  }
  for (size_t i = 0; i < work.size(); ++i) {
    Chunk& slot = *work[i].slot;
    if (i < threads.size() && work[i].loaded) {
      slot.index = wanted[i];
    } else {
      slot.lastUse = 0;  // free for the next load
    }
  }
  if (threads.empty()) return;
  const uint64_t last = wanted[threads.size() - 1];
  mMissLow = std::min(index, last);
  mMissHigh = std::max(index, last);
}

bool CompressedImageReader::load(Loader& loader, uint64_t index, std::vector<uint8_t>& out) const {
  loader.error.clear();
  const uint64_t recordAt = mTable[static_cast<size_t>(index)];
  return mLayout.method == ImageFormat::kMethodRLE ? loadRLE(loader, index, recordAt, out)
                                                   : loadZLib(loader, index, recordAt, out);
}

bool CompressedImageReader::loadZLib(Loader& loader, uint64_t index, uint64_t recordAt,
                                     std::vector<uint8_t>& out) const {
  auto fail = [&](std::string message) {
    loader.error = std::move(message);
    return false;
  };
  const uint64_t expected = mLayout.ExpectedLength(index);
  loader.feedErrno = 0;
  // The stream is pulled piece by piece, so a record may be as long as the
  // file allows: a stored stream is legal, however badly it compresses.
  if (mLayout.HasLengthPrefix()) {
    uint8_t prefix[8];
    if (!readFile(recordAt, 8, prefix, loader.feedErrno))
      return fail("Archive read error (" + std::to_string(loader.feedErrno) + ")");
    uint64_t length = ImageFormat::ReadU64(prefix);
    uint64_t room = mFileSize - recordAt - 8;
    if (length > room)
      return fail("Chunk " + std::to_string(index) + ": record of " + std::to_string(length) +
                  " bytes does not fit");
    loader.feedPos = recordAt + 8;
    loader.feedEnd = loader.feedPos + length;
  } else {
    // The stream ends by itself; feeding stops at the end of the file.
    loader.feedPos = recordAt;
    loader.feedEnd = mFileSize;
  }
  if (!loader.inflator) {
    loader.inflator = std::make_unique<ZLibInflator>(static_cast<Readable*>(&loader));
  } else {
    loader.inflator->Reset();
  }
  out.resize(static_cast<size_t>(expected));
  uint32_t produced = loader.inflator->Read(out.data(), static_cast<uint32_t>(expected), 0);
  // Exactly the expected bytes, then the stream's end with a good checksum.
  bool whole = produced == expected && !loader.inflator->HadDataError() && loader.inflator->EndsHere();
  if (loader.feedErrno != 0 || !whole)
    return fail("Archive read error (" + std::to_string(loader.feedErrno) + ")");
  return true;
}

bool CompressedImageReader::loadRLE(Loader& loader, uint64_t index, uint64_t recordAt,
                                    std::vector<uint8_t>& out) const {
  auto fail = [&](std::string message) {
    loader.error = std::move(message);
    return false;
  };
  int readError = 0;
  const uint64_t expected = mLayout.ExpectedLength(index);
  // The block is read whole: bounded by what a writer makes of one chunk.
  const uint64_t maxRecord = mLayout.MaxRLERecordLength();
  const uint64_t kHead = ImageFormat::kRLEHeaderSize;
  uint64_t length = 0;
  uint64_t blockAt = recordAt;
  if (mLayout.HasLengthPrefix()) {
    uint8_t prefix[8];
    if (!readFile(recordAt, 8, prefix, readError)) return fail("Archive RLE read error");
    length = ImageFormat::ReadU64(prefix);
    blockAt = recordAt + 8;
  }
  if (length == 0) {
    // No stored length: the block's header tells its size.
    uint8_t head[16];
    if (!readFile(blockAt, kHead, head, readError)) return fail("Archive RLE read error");
    length = static_cast<uint32_t>(RLEcompressedSize(head));
  }
  if (length < kHead || length > maxRecord || length > mFileSize - blockAt)
    return fail("Archive RLE read error");
  loader.record.resize(static_cast<size_t>(length));
  if (!readFile(blockAt, loader.record.size(), loader.record.data(), readError))
    return fail("Archive RLE read error");
  // The decoder trusts the block's own sizes: they must fit what we hold.
  uint64_t blockSize = static_cast<uint32_t>(RLEcompressedSize(loader.record.data()));
  uint64_t produced = static_cast<uint32_t>(RLEuncompressedSize(loader.record.data()));
  if (blockSize < kHead || blockSize > length) return fail("Archive RLE read error");
  if (produced > mLayout.chunkSize) return fail("Archive RLE read overflow");
  out.resize(static_cast<size_t>(std::max(expected, produced)));
  if (!RLEdecompress(loader.record.data(), out.data())) return fail("Archive RLE read error");
  // A block shorter than its chunk leaves zeros; a last chunk padded to
  // whole units gives its padding back.
  if (produced < expected) std::memset(out.data() + produced, 0, static_cast<size_t>(expected - produced));
  out.resize(static_cast<size_t>(expected));
  return true;
}

int32_t CompressedImageReader::ReadCallback(void* context, uint64_t offset, uint64_t count, void* buffer) {
  auto* reader = static_cast<CompressedImageReader*>(context);
  if (!reader || !buffer) return 0;
  try {
    return reader->ReadAt(offset, count, static_cast<uint8_t*>(buffer)) ? 1 : 0;
  } catch (const RuntimeException& e) {
    reader->mError = e.Message;
  } catch (const std::exception& e) {
    reader->mError = e.what();
  } catch (...) {
    reader->mError = "Undefined error";
  }
  return 0;
}
