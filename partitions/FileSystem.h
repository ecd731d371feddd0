#pragma once
// Base of the per-partition file-system objects that a partition entry makes
// for a recognised FAT, NTFS, HFS or ext volume.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/NotificationQueue.h"
#include "framework/Variant.h"

class Container;
class DataCache;
class ExtentsCollection;
class PartitionDesc;

class FileSystem : public NotificationReceiver {
 public:
  ~FileSystem() override;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  // Adds an extent for every stretch of used blocks; the base must be overridden.
  virtual bool AddUsedBlocks(bool includeBad, ExtentsCollection& extents, const std::shared_ptr<Container>& c);
  std::shared_ptr<Container> Partition() const { return cont; }
  virtual std::string Info();
  // count: the number of used blocks (0 when unknown).
  virtual bool GetUsedBlockRange(int64_t& count);
  virtual bool SetVolumeSizeInBlocks(int64_t blocks);
  // The volume's size in blocks of the window; -1 when the object has none to offer.
  virtual int64_t VolumeSizeInBlocks();
  virtual bool IsValid() const { return valid; }

  // Receiver of block-change notices: code 1 raises BlockHasChanged.
  void Notify(int32_t code, const Variant& value) override;
  std::function<void()> BlockHasChanged;

  int64_t CachedUsedSize() const { return cachedUsedSize; }

 protected:
  // blk0 may be null: block 0 of the window is then read here.
  FileSystem(std::shared_ptr<Container> c, std::shared_ptr<DataCache> blk0, PartitionDesc* part);

  std::shared_ptr<DataCache> blk0;
  std::shared_ptr<Container> cont;
  bool valid = false;
  // The entry that made this object; it owns the object, so it outlives it.
  PartitionDesc* partDesc = nullptr;

 private:
  // Registration with a notification queue; nothing registers a file-system object.
  std::shared_ptr<NotificationHandle> notifyRef;
  int64_t cachedUsedSize = -1;
};

using FileSystemRef = std::shared_ptr<FileSystem>;
