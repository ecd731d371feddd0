#pragma once
// Read-only access to a block device or a regular file standing in for one.
// Nothing here ever opens a source for writing.

#include <cstdint>
#include <string>

class BlockDeviceIo {
 public:
  BlockDeviceIo() = default;
  ~BlockDeviceIo() { Close(); }
  BlockDeviceIo(const BlockDeviceIo&) = delete;
  BlockDeviceIo& operator=(const BlockDeviceIo&) = delete;

  // Opens path read-only and learns its size and logical block size: the
  // BLKGETSIZE64 and BLKSSZGET ioctls for a block device, the file length and
  // 512 for a regular file. False with ErrorText set on failure.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return mFd >= 0; }
  // The open descriptor, -1 while closed; it stays this object's.
  int Descriptor() const { return mFd; }

  int64_t ByteSize() const { return mByteSize; }
  int32_t LogicalBlockSize() const { return mBlockSize; }
  bool IsBlockDevice() const { return mIsBlockDevice; }
  // Size and block size asked again (a file may have grown).
  bool Refresh();

  // Reads count bytes at pos into dest, retrying short reads and interrupted
  // calls until the count is complete, the end is reached or an error is
  // certain. Answers the bytes read, or -1 with ErrorText set.
  int64_t ReadAt(int64_t pos, void* dest, int64_t count);

  const std::string& ErrorText() const { return mError; }
  int ErrorNumber() const { return mErrno; }

 private:
  bool fail(const std::string& what, int err);

  int mFd = -1;
  int64_t mByteSize = 0;
  int32_t mBlockSize = 512;
  bool mIsBlockDevice = false;
  std::string mPath;
  std::string mError;
  int mErrno = 0;
};
