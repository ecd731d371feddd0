#pragma once
// The block source over a file in the compressed disk-image format: read
// chunk by chunk like any plain image (the base's idle closing included),
// or, made with createOnOpen, written as a new image.

#include <filesystem>
#include <memory>
#include <string>

#include "devices/LocalDiskBase.h"
#include "imagecodec/CompressedImageReader.h"
#include "imagecodec/ZindrelTasks.h"

class CompressedImageWriter;

class LocalCompressedFile : public LocalDiskBase {
 public:
  using Type = Zindrel::CompressionTask::Type;

  // A reader takes layout, method and (when recorded) block size from the
  // header; a writer uses blockSize, the declared totalSize (0: none) and type.
  LocalCompressedFile(std::filesystem::path file, bool createOnOpen, int32_t blockSize, int64_t totalSize,
                      Type type);
  ~LocalCompressedFile() override;

  // LocalFile::Construct's maker for an image in this format.
  static std::shared_ptr<LocalDiskBase> Make(const std::filesystem::path& file, int32_t blockSize);

  std::string HostName() override { return "Ostrel archive"; }
  std::string LocalName() override;
  std::string LocalShortName() override;
  std::string LocalPath() override;
  std::filesystem::path TheFile() const { return mFileRef; }
  // The compressed file; nothing while the image is being written.
  int MediumDescriptor() override { return devIsOpen && !mWriter ? mReader.Descriptor() : -1; }
  bool EnableWriting() const { return false; }

  // The writer's side. WriteData takes count bytes of buffer from offset as
  // the image bytes at position (forward only; a gap becomes zeros).
  bool WriteData(int64_t position, int32_t count, MemoryBlock* buffer, int32_t offset);
  // Writes every queued chunk and ends the writing; true unless an error was recorded.
  bool Flush();
  // Throws the image away: nothing more is written and the file is removed.
  void Discard();
  // Completes the image (table and header) and closes it; true only when a
  // complete image is on disk. A failed or discarded image is removed.
  bool Finish();

 protected:
  bool doOpen() override;
  void doClose() override;
  bool doReadInto(int32_t amount, MemoryBlock* buffer, int32_t offset) override;
  bool doSeekTo(int64_t position) override;
  bool doWriteFrom(int32_t amount, MemoryBlock* buffer, int32_t offset) override;

 private:
  void setError(const std::string& message);

  std::filesystem::path mFileRef;
  bool mCreateOnOpen;
  int64_t mDeclaredTotal;
  Type mCompressionMethod;
  CompressedImageReader mReader;
  std::unique_ptr<CompressedImageWriter> mWriter;
  int64_t mCurrentPos = 0;
  std::string mThreadErrMsg;
};

namespace ImageCodec {
// Makes LocalFile::Construct hand images in this format to LocalCompressedFile.
void RegisterCompressedImages();
}  // namespace ImageCodec
