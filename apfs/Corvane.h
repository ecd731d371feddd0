#pragma once
// The application's binding of libcorvane: an opened container, its volumes,
// directories, entries, inodes and extent lists. Children refer to their
// parents weakly, so releasing the disk releases the whole tree nobody holds.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/disks/SourceIdentity.h"
#include "corvane/corvane.h"
#include "foundation/NanoDate.h"
#include "framework/MemoryBlock.h"

class CompressedImageReader;

namespace Corvane {

class APFSDisk;
class APFSVolume;
class APFSDirectory;
class APFSDirEntry;
class APFSiNode;
class APFSExtents;

using APFSDiskRef = std::shared_ptr<APFSDisk>;
using APFSVolumeRef = std::shared_ptr<APFSVolume>;
using APFSDirectoryRef = std::shared_ptr<APFSDirectory>;
using APFSDirEntryRef = std::shared_ptr<APFSDirEntry>;
using APFSiNodeRef = std::shared_ptr<APFSiNode>;
using APFSExtentsRef = std::shared_ptr<APFSExtents>;

// The text of a library string slot, bytes unchanged. A short form that
// claims more than the slot holds is cut at the slot; a null long form is "".
std::string StringFromLib(const libString& slot);

// Entry type of the pseudo-entry that stands for a volume's root.
inline constexpr int32_t kVolumeRootType = -2;

// Where a long loop would let other cooperative threads run. Our threads are
// real and preempted, so it does nothing.
void YieldToOthers();

class APFSDisk : public std::enable_shared_from_this<APFSDisk> {
  struct Private {};

 public:
  // nil when the library refuses the source or no volume can be read; errMsg
  // then carries the library's reason for refusing, or its message from the
  // volume count, if any. A file in the compressed image format is read
  // through its image bytes. The file is opened once: every handle of the
  // disk reads what that descriptor holds, whatever the path names later.
  static APFSDiskRef Open(const std::string& path, uint64_t offset, std::string& errMsg);
  // The same on the file behind fd, which stays the caller's (the disk holds
  // a duplicate): a source whose partition map was read through fd is read
  // as it was then. path only names it.
  static APFSDiskRef OpenDescriptor(int fd, const std::string& path, uint64_t offset, std::string& errMsg);

  APFSDisk(Private, CorvaneDisk* handle, uint64_t offset, uint32_t blockSize, std::string path);
  ~APFSDisk();
  APFSDisk(const APFSDisk&) = delete;
  APFSDisk& operator=(const APFSDisk&) = delete;

  std::vector<APFSVolumeRef> Volumes;

  // The library handle itself, for a caller that is the disk's only user
  // (a test): anyone else calls through Call.
  virtual CorvaneDisk* _handle() const { return mDiskHdl; }
  // length bytes from the start of container block `block`; nil when refused.
  virtual MemoryBlockRef Read(uint64_t block, int32_t length);
  // The same into a caller's buffer of at least length bytes; why, when
  // given, gets the library's reason for a refusal.
  bool ReadInto(uint64_t block, int32_t length, void* buffer, std::string* why = nullptr);
  // The same bytes written into the file fd at fdOffset inside the kernel;
  // false when that cannot be done (then ReadInto and write them).
  bool CopyInto(uint64_t block, int32_t length, int fd, int64_t fdOffset);
  virtual std::string Description() const { return mPath; }
  virtual std::string Path() const { return mPath; }

  // The window's messages: the newest one that opening the container or a
  // folder opened by ReadDir(inode) left, kept until ClearMessages. Every
  // other read hands its message to its own caller, and leaves none here.
  std::string LastMessage() const;
  virtual void ClearMessages();

  // What opening said it passed over to read this container (a damaged
  // checkpoint, a stale or damaged block 0), kept as long as the disk: the
  // window's line shows it once, the catalogue records it whenever it runs.
  // Empty for a container read whole.
  const std::vector<std::string>& OpeningNotes() const { return mOpeningNotes; }

  // What this disk reads, taken when it was opened, with the file behind a
  // loop device as the kernel names it now.
  SourceIdentity Identity() const;

  // Reader handles: more openings of the same container, so that worker
  // threads read side by side (the library serialises the calls on one
  // handle). Reader 0 is this disk's own handle; readers 1 to kReaders are
  // opened on first use, on the file the disk holds open, and kept until the
  // disk closes. A reader that cannot be opened falls back to the disk's own
  // handle.
  static constexpr int kReaders = 4;
  // The handle of the copy and catalogue jobs, opened the same way: a
  // catalogue holds it for its whole run, so it is nobody else's.
  static constexpr int kJobReader = kReaders + 1;

  // Runs call(handle) on a reader's handle and takes the newest message the
  // library queued meanwhile, both under one hold of that handle: the
  // library keeps one queue per handle, and no other call's message can come
  // between a call and the taking of its own. The queue is left empty.
  template <class F>
  auto Call(int reader, std::string& message, F&& call) -> decltype(call(static_cast<CorvaneDisk*>(nullptr))) {
    const int at = holdOf(reader);
    std::lock_guard<std::mutex> hold(mHolds[at]);
    CorvaneDisk* handle = handleAt(at);
    auto result = call(handle);
    message = takeQueued(handle);
    return result;
  }

  int32_t BlockSize() const { return static_cast<int32_t>(mBlockSize); }
  // The source is a compressed image: a read costs the inflation of the
  // chunks it touches unless they are among the few held, so many small
  // reads are best made in the order of their blocks.
  bool ReadsInChunks() const { return mCompressed; }
  int32_t NumVolumes() const { return mNumVols; }
  uint64_t Offset() const { return mOffset; }

 private:
  // Open and OpenDescriptor from the descriptor on; takes fd.
  static APFSDiskRef openOwned(int fd, const std::string& path, uint64_t offset, std::string& errMsg);
  friend class APFSVolume;  // its ReadDir(inode) leaves the window's messages

  void readVolumes(int32_t flags);
  // The index of the hold (and handle) a reader's calls go through: its own,
  // or 0 for a reader that fell back on the disk's handle.
  int holdOf(int reader);
  CorvaneDisk* handleAt(int at) const { return at == 0 ? mDiskHdl : mReaders[at - 1].handle; }
  static std::string takeQueued(CorvaneDisk* handle);
  void leaveForWindow(const std::string& message);
  // A library handle on the descriptor the disk holds; image, for a
  // compressed image, is made and opened for it. Null when refused.
  CorvaneDisk* openHandle(std::unique_ptr<CompressedImageReader>& image, size_t cachedChunks,
                          uint32_t& blockSize) const;
  static int32_t ReadHeldSource(void* context, uint64_t offset, uint64_t count, void* buffer);

  // Chunks of a compressed image kept inflated (32 MiB of 1 MiB chunks): a
  // walk of 100,000 entries jumps around some 30 chunks of its container.
  static constexpr size_t kCachedImageChunks = 32;

  CorvaneDisk* mDiskHdl = nullptr;
  // The source, held open from Open until every handle is closed.
  int mSourceFd = -1;
  uint64_t mSourceSize = 0;
  bool mCompressed = false;
  SourceIdentity mIdentity;
  // The compressed image's reader, the library's source until closeDisk.
  std::unique_ptr<CompressedImageReader> mImage;
  struct Reader {
    std::once_flag opened;  // workers open readers, each once
    CorvaneDisk* handle = nullptr;
    std::unique_ptr<CompressedImageReader> image;
  };
  Reader mReaders[kJobReader];
  std::mutex mHolds[kJobReader + 1];  // by hold index: 0 the disk's handle, then the readers
  mutable std::mutex mLeftLock;
  std::string mLeft;  // LastMessage
  int32_t mNumVols = 0;
  uint64_t mOffset = 0;
  uint32_t mBlockSize = 0;
  std::string mPath;
  std::string mOpenError;
  std::vector<std::string> mOpeningNotes;
};

class APFSVolume : public std::enable_shared_from_this<APFSVolume> {
 public:
  // Called from within DumpCatalog with the progress and the abort flag.
  using WriteProgressProc = CorvaneProgressProc;

  APFSVolume(int32_t index, std::weak_ptr<APFSDisk> owner);
  virtual ~APFSVolume() = default;

  std::string name;
  std::shared_ptr<NanoDate> created;
  std::weak_ptr<APFSDisk> owner;

  // Always a directory object; not Valid when the library refused the inode.
  // The window's read: its message is also left in the disk's LastMessage.
  virtual APFSDirectoryRef ReadDir(uint64_t inode);
  // The same read through one of the disk's reader handles (see APFSDisk);
  // the directory belongs to this volume like any other, and its message is
  // the directory's own.
  APFSDirectoryRef ReadDir(uint64_t inode, int reader);
  // The volume's disk, held open for as long as the holder lives: a worker's
  // call cannot lose its handle when the window lets go of the disk meanwhile.
  // NilObjectException when the disk is gone.
  APFSDiskRef _disk() const;
  virtual int32_t _index() const { return volIdx; }
  // The complete extent list of a data stream; RuntimeException with the
  // library's message when refused.
  virtual APFSExtentsRef ReadExtents(uint64_t dataID);
  // A regular file's logical bytes, whatever its storage; bytesRead is short
  // only at the end of the file. False puts the library's reason into why.
  bool ReadFileData(uint64_t inode, uint64_t offset, int32_t count, void* buffer, int32_t& bytesRead,
                    std::string& why);
  // Writes the volume's catalogue rows into dbFile, through the jobs' handle;
  // message gets the library's reason for a failure, or its note on records
  // it had to leave out.
  virtual bool DumpCatalog(const std::string& dbFile, int32_t volumeRowID, WriteProgressProc progress,
                           std::string& message);
  virtual int32_t Index() const { return volIdx; }
  virtual std::weak_ptr<APFSVolume> WeakRef() { return weak_from_this(); }
  // nil when the disk is gone.
  virtual APFSDiskRef Disk() const;

 private:
  int32_t volIdx = 0;
};

class APFSDirectory : public std::enable_shared_from_this<APFSDirectory> {
 public:
  // handle was opened through reader's handle of the disk, leaving message.
  APFSDirectory(std::weak_ptr<APFSVolume> owner, uint64_t inode, CorvaneDir* handle, std::string message = {},
                int reader = 0);
  virtual ~APFSDirectory();
  APFSDirectory(const APFSDirectory&) = delete;
  APFSDirectory& operator=(const APFSDirectory&) = delete;

  // The entry at index, read from the library once; RuntimeException when refused.
  virtual APFSDirEntryRef Entry(int32_t index);
  virtual APFSVolumeRef Volume() const;

  // The number of entries; 0 when the library gave none (see KnownCount).
  int32_t Count();
  // The number of entries the library gave; none for a directory it refused
  // to open or whose count it refused, which must not pass for empty.
  std::optional<int32_t> KnownCount();
  bool ContainsFolders();
  bool Valid() const { return handle != nullptr; }
  uint64_t Inode() const { return inum; }
  // The newest message the library queued while opening it: why it is not
  // Valid, or a note on what it had to pass over.
  const std::string& Message() const { return mMessage; }

 private:
  // The library's record of entry index; RuntimeException with its reason
  // when refused.
  void readRecord(int32_t index, fileReference& ref);

  std::weak_ptr<APFSVolume> mOwner;
  uint64_t inum = 0;
  CorvaneDir* handle = nullptr;
  std::string mMessage;
  int mReader = 0;
  int32_t mContainsFolders = -1;
  std::vector<APFSDirEntryRef> mItems;
  int32_t mCount = -1;
};

class APFSDirEntry {
 public:
  APFSDirEntry(std::weak_ptr<APFSDirectory> parent, const fileReference& ref);
  // The pseudo-entry of a volume's root folder.
  APFSDirEntry(std::weak_ptr<APFSVolume> volume, std::string name);
  virtual ~APFSDirEntry() = default;

  uint64_t ID = 0;
  int32_t type = 0;
  std::string name;

  virtual bool IsFolder() const { return type == CORVANE_TYPE_FOLDER || type == kVolumeRootType; }
  // nil for a volume-root entry and when the directory is gone.
  virtual APFSDirectoryRef Directory() const;
  virtual APFSVolumeRef Volume() const;

 private:
  std::weak_ptr<APFSDirectory> mParentDir;
  std::weak_ptr<APFSVolume> mParentVol;  // volume-root entries only
  bool mHasParentDir = false;
};

class APFSiNode {
  struct Private {};

 public:
  // nil when the library has no such inode; RuntimeException with the
  // library's message when it refuses.
  static APFSiNodeRef Read(const APFSVolumeRef& vol, uint64_t inode);
  // The same through one of the disk's reader handles (see APFSDisk).
  static APFSiNodeRef Read(const APFSVolumeRef& vol, uint64_t inode, int reader);

  // The attributes as plain values, for a caller that keeps many of them and
  // makes objects only of those it hands on.
  struct Values {
    uint64_t InodeID = 0;
    uint64_t DataID = 0;
    uint64_t ParID = 0;
    uint64_t LogicalSize = 0;
    uint64_t PhysicalSize = 0;
    uint64_t Modified = 0;  // nanoseconds since 1970
    uint64_t Created = 0;
    uint64_t Accessed = 0;
    int32_t LinkCount = 0;
    int32_t mode = 0;
    int32_t uid = 0;
    int32_t gid = 0;
    int32_t Flags = 0;
    std::string Name;
  };
  // Read(vol, inode, reader) into values: false when the library has no
  // such inode.
  static bool ReadValues(const APFSVolumeRef& vol, uint64_t inode, int reader, Values& out);
  // The object of values read from vol.
  static APFSiNodeRef Make(APFSVolumeRef vol, const Values& values);

  APFSiNode(Private, APFSVolumeRef vol, uint64_t inode, const fileAttributes& attr);
  APFSiNode(Private, APFSVolumeRef vol, const Values& values);

  std::string Name;
  uint64_t DataID = 0;
  uint64_t ParID = 0;
  int32_t OwnID = 0;
  uint64_t InodeID = 0;  // the whole inode number that was read
  uint64_t LogicalSize = 0;
  uint64_t PhysicalSize = 0;
  int32_t LinkCount = 0;
  std::shared_ptr<NanoDate> Modified;
  std::shared_ptr<NanoDate> Created;
  std::shared_ptr<NanoDate> Accessed;
  int32_t mode = 0;
  int32_t uid = 0;
  int32_t gid = 0;
  int32_t Flags = 0;  // CORVANE_ATTR_*

  bool IsCompressed() const { return (Flags & CORVANE_ATTR_COMPRESSED) != 0; }
  bool IsEncrypted() const { return (Flags & CORVANE_ATTR_ENCRYPTED) != 0; }
  const APFSVolumeRef& Volume() const { return vol; }

 private:
  APFSVolumeRef vol;
};

class APFSExtents {
 public:
  APFSExtents(MemoryBlockRef buf, int32_t count);
  virtual ~APFSExtents() = default;

  // False, outputs untouched, when index lies outside 0 to Count - 1.
  virtual bool GetExtent(int32_t index, uint64_t& logicalOffset, uint64_t& length, uint64_t& physBlock,
                         uint64_t& cryptoID) const;
  int32_t Count() const { return mCount; }
  const MemoryBlock& Buffer() const { return *mBuf; }

 private:
  MemoryBlockRef mBuf;
  int32_t mCount = 0;
};

}  // namespace Corvane
