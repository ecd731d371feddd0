#include "devices/LocalFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "devices/CompressedImageHeader.h"
#include "foundation/Exceptions.h"
#include "foundation/Globals.h"

namespace {
LocalFile::CompressedImageFactory gCompressedFactory = nullptr;
}  // namespace

bool CompressedImageHeader::IsCompressedImageFile(const std::filesystem::path& file) {
  BlockDeviceIo io;
  if (!io.Open(file.string())) return false;
  std::string head(Text().size(), '\0');
  int64_t got = io.ReadAt(0, head.data(), static_cast<int64_t>(head.size()));
  if (got < 0) return false;
  head.resize(static_cast<size_t>(got));
  return IsCompressedImage(head, static_cast<uint64_t>(io.ByteSize()));
}

LocalFile::LocalFile(std::filesystem::path file, bool, int32_t blockSize) : mFileRef(std::move(file)) {
  physBlkSize = blockSize;
}

LocalFile::~LocalFile() { Close(); }

void LocalFile::SetCompressedImageFactory(CompressedImageFactory factory) { gCompressedFactory = factory; }

std::string LocalFile::LocalName() {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(mFileRef, ec);
  if (ec) absolute = mFileRef;
  return mFileRef.filename().string() + " (" + absolute.parent_path().string() + ")";
}

std::string LocalFile::LocalShortName() { return mFileRef.filename().string(); }

std::string LocalFile::LocalPath() {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(mFileRef, ec);
  return (ec ? mFileRef : absolute).string();
}

std::shared_ptr<LocalDiskBase> LocalFile::Construct(const std::filesystem::path& file, int32_t blockSize) {
  // A file that cannot be read for the check is still handed back: its open
  // fails, and the caller says so in its own words.
  if (CompressedImageHeader::IsCompressedImageFile(file)) {
    Exceptions::Assert(gCompressedFactory != nullptr, "compressed image reader registered");
    return gCompressedFactory(file, blockSize);
  }
  return std::make_shared<LocalFile>(file, false, blockSize);
}

int32_t LocalFile::BlockSizeOfHead(const uint8_t* head, int64_t got, int64_t fileSize) {
  if (!head || got < 40 || std::memcmp(head + 32, "NXSB", 4) != 0) return 512;
  uint32_t size = static_cast<uint32_t>(head[36]) | static_cast<uint32_t>(head[37]) << 8 |
                  static_cast<uint32_t>(head[38]) << 16 | static_cast<uint32_t>(head[39]) << 24;
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return 512;
  if (fileSize < size) return 512;
  return static_cast<int32_t>(size);
}

int32_t LocalFile::ProbeBlockSize(const std::filesystem::path& file) {
  BlockDeviceIo io;
  if (!io.Open(file.string())) return 512;
  uint8_t head[512] = {};
  int64_t got = io.ReadAt(0, head, static_cast<int64_t>(sizeof head));
  return BlockSizeOfHead(head, got, io.ByteSize());
}

bool LocalFile::myOpen(bool) {
  if (devIsOpen) {
    SetError("File is already open");
    return false;
  }
  if (physBlkSize < 1) {
    SetError("Invalid block size " + Globals::Int64ToText(physBlkSize));
    return false;
  }
  // Always read-only: a source is never written.
  if (!mFile.Open(mFileRef.string())) return false;
  devIsOpen = true;
  mPos = 0;
  physTotalSize = mFile.ByteSize();
  physBlkCount = Globals::DivRoundUp(physTotalSize, physBlkSize);
  return true;
}

void LocalFile::myClose() {
  if (!devIsOpen) return;
  mFile.Close();
  devIsOpen = false;
}

bool LocalFile::doSeekTo(int64_t position) {
  if (!devIsOpen) {
    SetError("File is not open");
    return false;
  }
  if (position < 0 || position > physTotalSize) {
    SetError("Seek past EOF");
    return false;
  }
  mPos = position;
  return true;
}

bool LocalFile::doReadInto(int32_t amount, MemoryBlock* buffer, int32_t offset) {
  if (!devIsOpen) {
    SetError("File is not open");
    return false;
  }
  if (!buffer || amount < 0 || offset < 0 ||
      buffer->Size() < static_cast<uint64_t>(offset) + static_cast<uint64_t>(amount)) {
    SetError("Read overflow");
    return false;
  }
  if (mPos >= physTotalSize) {
    SetError("Read past EOF");
    return false;
  }
  int64_t n = mFile.ReadAt(mPos, buffer->Data() + offset, amount);
  if (n < 0) {
    SetError("Read error");
    return false;
  }
  // Fewer bytes than the file had when opened means it shrank under us: not
  // a success, or the missing part would read as zeros.
  if (n < amount && mPos + n < physTotalSize) {
    SetError("Read past EOF");
    return false;
  }
  mPos += n;
  // Short only at the end of the file: the bytes that exist are the answer.
  return true;
}

bool LocalFile::doWriteFrom(int32_t amount, MemoryBlock* buffer, int32_t offset) {
  if (!writeEnabled) {
    SetError("Not writable");
    return false;
  }
  SetError("Write error");
  return false;
}
