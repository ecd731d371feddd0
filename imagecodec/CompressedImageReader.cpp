#include "imagecodec/CompressedImageReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "imagecodec/ZLibInflator.h"
#include "zindrel/Zindrel.h"

CompressedImageReader::CompressedImageReader(size_t cachedChunks) : mCacheLimit(std::max<size_t>(cachedChunks, 1)) {}

CompressedImageReader::~CompressedImageReader() { Close(); }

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
  if (mFileSize < ImageFormat::kHeaderSize || !readFile(0, sizeof header, header))
    return refuse("File too short for an image header: " + std::to_string(mFileSize) + " bytes");
  ImageFormat::Layout layout;
  std::string message;
  if (!ImageFormat::ParseHeader(header, mFileSize, layout, message)) return refuse(message);
  // At most the file's size: ParseHeader placed the table inside the file.
  std::vector<uint8_t> raw(static_cast<size_t>(layout.chunkCount * 8));
  if (!raw.empty() && !readFile(layout.tableOffset, raw.size(), raw.data()))
    return refuse("Cannot read the chunk table");
  std::vector<uint64_t> table(static_cast<size_t>(layout.chunkCount));
  for (size_t i = 0; i < table.size(); ++i) table[i] = ImageFormat::ReadU64(raw.data() + 8 * i);
  if (!ImageFormat::CheckTable(layout, table, mFileSize, message)) return refuse(message);

  // The chunks held stay valid only for the same layout and records.
  bool same = layout.version == mLayout.version && layout.method == mLayout.method &&
              layout.chunkSize == mLayout.chunkSize && layout.totalSize == mLayout.totalSize && table == mTable;
  if (!same) mCache.clear();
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
  mInflator.reset();
}

bool CompressedImageReader::readFile(uint64_t position, size_t count, uint8_t* out) {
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
      mFeedErrno = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

size_t CompressedImageReader::Read(uint8_t* buffer, size_t count) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(count, mFeedEnd - mFeedPos));
  if (n == 0 || !readFile(mFeedPos, n, buffer)) return 0;
  mFeedPos += n;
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
  // Load into the least recently used slot; a failed load leaves it empty.
  // Huge chunks are held fewer at a time.
  const uint64_t limit = std::clamp<uint64_t>(kMaxCachedBytes / mLayout.chunkSize, 1, mCacheLimit);
  Chunk* slot;
  if (mCache.size() < limit) {
    slot = &mCache.emplace_back();
  } else {
    slot = &*std::min_element(mCache.begin(), mCache.end(),
                              [](const Chunk& a, const Chunk& b) { return a.lastUse < b.lastUse; });
  }
  slot->index = UINT64_MAX;
  const uint64_t recordAt = mTable[static_cast<size_t>(index)];
  bool ok = mLayout.method == ImageFormat::kMethodRLE ? loadRLE(index, recordAt, slot->bytes)
                                                       : loadZLib(index, recordAt, slot->bytes);
  if (!ok) {
    slot->bytes.clear();
    slot->lastUse = 0;
    return nullptr;
  }
  slot->index = index;
  slot->lastUse = ++mUseClock;
  return slot;
}

bool CompressedImageReader::loadZLib(uint64_t index, uint64_t recordAt, std::vector<uint8_t>& out) {
  const uint64_t expected = mLayout.ExpectedLength(index);
  mFeedErrno = 0;
  // The stream is pulled piece by piece, so a record may be as long as the
  // file allows: a stored stream is legal, however badly it compresses.
  if (mLayout.HasLengthPrefix()) {
    uint8_t prefix[8];
    if (!readFile(recordAt, 8, prefix)) return fail("Archive read error (" + std::to_string(mFeedErrno) + ")");
    uint64_t length = ImageFormat::ReadU64(prefix);
    uint64_t room = mFileSize - recordAt - 8;
    if (length > room)
      return fail("Chunk " + std::to_string(index) + ": record of " + std::to_string(length) +
                  " bytes does not fit");
    mFeedPos = recordAt + 8;
    mFeedEnd = mFeedPos + length;
  } else {
    // The stream ends by itself; feeding stops at the end of the file.
    mFeedPos = recordAt;
    mFeedEnd = mFileSize;
  }
  if (!mInflator) {
    mInflator = std::make_unique<ZLibInflator>(static_cast<Readable*>(this));
  } else {
    mInflator->Reset();
  }
  out.resize(static_cast<size_t>(expected));
  uint32_t produced = mInflator->Read(out.data(), static_cast<uint32_t>(expected), 0);
  // Exactly the expected bytes, then the stream's end with a good checksum.
  bool whole = produced == expected && !mInflator->HadDataError() && mInflator->EndsHere();
  if (mFeedErrno != 0 || !whole) return fail("Archive read error (" + std::to_string(mFeedErrno) + ")");
  return true;
}

bool CompressedImageReader::loadRLE(uint64_t index, uint64_t recordAt, std::vector<uint8_t>& out) {
  const uint64_t expected = mLayout.ExpectedLength(index);
  // The block is read whole: bounded by what a writer makes of one chunk.
  const uint64_t maxRecord = mLayout.MaxRLERecordLength();
  const uint64_t kHead = ImageFormat::kRLEHeaderSize;
  uint64_t length = 0;
  uint64_t blockAt = recordAt;
  if (mLayout.HasLengthPrefix()) {
    uint8_t prefix[8];
    if (!readFile(recordAt, 8, prefix)) return fail("Archive RLE read error");
    length = ImageFormat::ReadU64(prefix);
    blockAt = recordAt + 8;
  }
  if (length == 0) {
    // No stored length: the block's header tells its size.
    uint8_t head[16];
    if (!readFile(blockAt, kHead, head)) return fail("Archive RLE read error");
    length = static_cast<uint32_t>(RLEcompressedSize(head));
  }
  if (length < kHead || length > maxRecord || length > mFileSize - blockAt)
    return fail("Archive RLE read error");
  mRecord.resize(static_cast<size_t>(length));
  if (!readFile(blockAt, mRecord.size(), mRecord.data())) return fail("Archive RLE read error");
  // The decoder trusts the block's own sizes: they must fit what we hold.
  uint64_t blockSize = static_cast<uint32_t>(RLEcompressedSize(mRecord.data()));
  uint64_t produced = static_cast<uint32_t>(RLEuncompressedSize(mRecord.data()));
  if (blockSize < kHead || blockSize > length) return fail("Archive RLE read error");
  if (produced > mLayout.chunkSize) return fail("Archive RLE read overflow");
  out.resize(static_cast<size_t>(std::max(expected, produced)));
  if (!RLEdecompress(mRecord.data(), out.data())) return fail("Archive RLE read error");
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
