#include "imagecodec/LocalCompressedFile.h"

#include "devices/LocalFile.h"
#include "foundation/Globals.h"
#include "foundation/Utilities.h"
#include "imagecodec/CompressedImageWriter.h"

LocalCompressedFile::LocalCompressedFile(std::filesystem::path file, bool createOnOpen, int32_t blockSize,
                                         int64_t totalSize, Type type)
    : mFileRef(std::move(file)),
      mCreateOnOpen(createOnOpen),
      mDeclaredTotal(totalSize),
      mCompressionMethod(type) {
  physBlkSize = blockSize;
  physTotalSize = totalSize;
}

LocalCompressedFile::~LocalCompressedFile() { Close(); }

std::shared_ptr<LocalDiskBase> LocalCompressedFile::Make(const std::filesystem::path& file, int32_t blockSize) {
  return std::make_shared<LocalCompressedFile>(file, false, blockSize, 0, Type::RLE);
}

void ImageCodec::RegisterCompressedImages() { LocalFile::SetCompressedImageFactory(&LocalCompressedFile::Make); }

std::string LocalCompressedFile::LocalName() {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(mFileRef, ec);
  if (ec) absolute = mFileRef;
  return mFileRef.filename().string() + " (" + Utilities::FolderItemPath(absolute.parent_path()) + ")";
}

std::string LocalCompressedFile::LocalShortName() { return mFileRef.filename().string(); }

std::string LocalCompressedFile::LocalPath() { return Utilities::FolderItemPath(mFileRef); }

void LocalCompressedFile::setError(const std::string& message) {
  mThreadErrMsg = message;
  // A writer reads no disk: its caller reports what went wrong.
  if (mCreateOnOpen) recordError(message);
  else SetError(message);
}

bool LocalCompressedFile::doOpen() {
  if (devIsOpen) {
    // Open clears writeEnabled before it asks: a writer goes on writing.
    writeEnabled = mWriter != nullptr;
    setError("File is already open");
    return false;
  }
  if (mCreateOnOpen) {
    if (physBlkSize < 1 || static_cast<uint64_t>(physBlkSize) > ImageFormat::kMaxBlockSize) {
      setError("Invalid block size: " + std::to_string(physBlkSize));
      return false;
    }
    auto writer = std::make_unique<CompressedImageWriter>(mFileRef, mCompressionMethod,
                                                          static_cast<uint32_t>(physBlkSize),
                                                          static_cast<uint64_t>(std::max<int64_t>(mDeclaredTotal, 0)));
    if (!writer->Open()) {
      setError(writer->ErrorText());
      return false;
    }
    mWriter = std::move(writer);
    mCurrentPos = 0;
    devIsOpen = true;
    writeEnabled = true;
    mNoNeedForDeblocking = true;
    return true;
  }
  if (!mReader.Open(mFileRef.string())) {
    setError(mReader.ErrorText());
    return false;
  }
  const auto& layout = mReader.Layout();
  int64_t blockSize = layout.blockSize != 0 ? static_cast<int64_t>(layout.blockSize) : physBlkSize;
  if (blockSize < 1) {
    mReader.Close();
    setError("Invalid block size: " + std::to_string(blockSize));
    return false;
  }
  physBlkSize = static_cast<int32_t>(blockSize);
  physTotalSize = static_cast<int64_t>(layout.totalSize);
  physBlkCount = Globals::DivRoundUp(physTotalSize, physBlkSize);
  mCurrentPos = 0;
  devIsOpen = true;
  writeEnabled = false;
  mNoNeedForDeblocking = true;
  return true;
}

void LocalCompressedFile::doClose() {
  if (mWriter) {
    Finish();
    return;
  }
  if (devIsOpen) mReader.Close();
  devIsOpen = false;
  mThreadErrMsg.clear();
}

bool LocalCompressedFile::doSeekTo(int64_t position) {
  if (!devIsOpen) {
    setError("File is not open");
    return false;
  }
  if (position < 0) {
    setError("Invalid position " + std::to_string(position));
    return false;
  }
  if (mWriter) {
    if (position == mCurrentPos) return true;
    if (position < mCurrentPos) {
      setError("Archive writing does not allow random seeking");
      return false;
    }
    if (mDeclaredTotal > 0 && position > mDeclaredTotal) {
      setError("Seek past EOF");
      return false;
    }
    if (!mWriter->Write(nullptr, static_cast<uint64_t>(position - mCurrentPos))) {
      setError(mWriter->ErrorText());
      return false;
    }
    mCurrentPos = position;
    return true;
  }
  if (position > physTotalSize) {
    setError("Seek past EOF");
    return false;
  }
  mCurrentPos = position;
  return true;
}

bool LocalCompressedFile::doReadInto(int32_t amount, MemoryBlock* buffer, int32_t offset) {
  if (!devIsOpen || mWriter) {
    setError(mWriter ? "Not readable while writing" : "File is not open");
    return false;
  }
  if (!buffer || amount < 0 || offset < 0 ||
      buffer->Size() < static_cast<uint64_t>(amount) + static_cast<uint64_t>(offset)) {
    setError("Read overflow");
    return false;
  }
  if (!mReader.ReadAt(static_cast<uint64_t>(mCurrentPos), static_cast<uint64_t>(amount), buffer->Data() + offset)) {
    setError(mReader.ErrorText());
    return false;
  }
  mCurrentPos += amount;
  return true;
}

bool LocalCompressedFile::doWriteFrom(int32_t amount, MemoryBlock* buffer, int32_t offset) {
  if (!writeEnabled || !mWriter) {
    setError("Not writable");
    return false;
  }
  if (!buffer || amount < 0 || offset < 0 ||
      buffer->Size() < static_cast<uint64_t>(amount) + static_cast<uint64_t>(offset)) {
    setError("Write overflow");
    return false;
  }
  // Bytes beyond a declared size are refused, not cut off unnoticed.
  if (mDeclaredTotal > 0 && amount > mDeclaredTotal - mCurrentPos) {
    setError("Write past the declared size of " + std::to_string(mDeclaredTotal) + " bytes");
    return false;
  }
  if (!mWriter->Write(buffer->Data() + offset, static_cast<uint64_t>(amount))) {
    setError(mWriter->ErrorText());
    return false;
  }
  mCurrentPos += amount;
  return true;
}

bool LocalCompressedFile::WriteData(int64_t position, int32_t count, MemoryBlock* buffer, int32_t offset) {
  ResetError();
  return doSeekTo(position) && doWriteFrom(count, buffer, offset);
}

bool LocalCompressedFile::Flush() {
  if (!mWriter) return false;
  if (!mWriter->Flush()) {
    setError(mWriter->ErrorText());
    return false;
  }
  return true;
}

void LocalCompressedFile::Discard() {
  if (mWriter) mWriter->Discard();
}

bool LocalCompressedFile::Finish() {
  if (!mWriter) return false;
  bool complete = mWriter->Close();
  if (!complete) setError(mWriter->ErrorText());
  mWriter.reset();
  devIsOpen = false;
  writeEnabled = false;
  if (complete) mThreadErrMsg.clear();
  return complete;
}
