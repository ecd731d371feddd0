#pragma once
// The block source over a plain disk-image file, read-only, counted in blocks
// of the size given at construction.

#include <filesystem>
#include <memory>
#include <string>

#include "devices/LocalDiskBase.h"
#include "platform/disks/BlockDeviceIo.h"

class LocalFile : public LocalDiskBase {
 public:
  // The flag is accepted for callers' sake and changes nothing: the file is
  // always opened read-only. Nothing is opened here.
  LocalFile(std::filesystem::path file, bool flag, int32_t blockSize);
  ~LocalFile() override;

  std::filesystem::path TheFile() const { return mFileRef; }
  std::string HostName() override { return "Local file"; }
  // "<name> (<absolute folder>)": also the key of an attached image.
  std::string LocalName() override;
  std::string LocalShortName() override;
  std::string LocalPath() override;
  int MediumDescriptor() override { return devIsOpen ? mFile.Descriptor() : -1; }

  // Classifies a file chosen by the user: an image in the compressed format
  // goes to that format's reader, anything else is a LocalFile. Opens neither.
  static std::shared_ptr<LocalDiskBase> Construct(const std::filesystem::path& file, int32_t blockSize);

  // The block size to attach an image with, from its first bytes (got of
  // them, of a file of fileSize bytes): a bare APFS container states its
  // own; anything else, or a stated size that is no power of two from 512
  // to 65536 or that the file is too short to hold, gives 512.
  static int32_t BlockSizeOfHead(const uint8_t* head, int64_t got, int64_t fileSize);
  // The same, read from the file; 512 when it cannot be read.
  static int32_t ProbeBlockSize(const std::filesystem::path& file);

  // The compressed format's reader, registered at start-up (it lives in a
  // layer above this one).
  using CompressedImageFactory = std::shared_ptr<LocalDiskBase> (*)(const std::filesystem::path& file,
                                                                    int32_t blockSize);
  static void SetCompressedImageFactory(CompressedImageFactory factory);

 protected:
  bool doOpen() override { return myOpen(false); }
  void doClose() override { myClose(); }
  bool doReadInto(int32_t amount, MemoryBlock* buffer, int32_t offset) override;
  bool doSeekTo(int64_t position) override;
  bool doWriteFrom(int32_t amount, MemoryBlock* buffer, int32_t offset) override;

 private:
  bool myOpen(bool writable);
  void myClose();

  BlockDeviceIo mFile;
  std::filesystem::path mFileRef;
  int64_t mPos = 0;
};
