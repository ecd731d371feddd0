#include "apfs/Corvane.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "devices/CompressedImageHeader.h"
#include "framework/RuntimeException.h"
#include "imagecodec/CompressedImageReader.h"

namespace Corvane {

std::string StringFromLib(const libString& slot) {
  uint8_t form = slot.raw[0];
  if ((form & 1) == 0) {
    size_t length = std::min<size_t>(form / 2, sizeof slot.shortForm.text);
    return std::string(slot.shortForm.text, length);
  }
  if (slot.longForm.text == nullptr || slot.longForm.length <= 0) return {};
  return std::string(slot.longForm.text, static_cast<size_t>(slot.longForm.length));
}

// A system call per entry or item cost a quarter of a listing's time, and
// gave nothing: the threads it was meant for are preempted anyway.
void YieldToOthers() {}

namespace {

// A refused call's reason, taken with the call: the library's message, when
// it gave one.
std::string RefusalText(const std::string& message) {
  return message.empty() ? std::string("the library refused the read") : message;
}

}  // namespace

// ---- APFSDisk ----------------------------------------------------------------

APFSDiskRef APFSDisk::Open(const std::string& path, uint64_t offset, std::string& errMsg) {
  // Non-blocking, so that a FIFO or a device that waits for a peer cannot
  // hold the window here; what is not a file or a block device is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    errMsg = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return openOwned(fd, path, offset, errMsg);
}

APFSDiskRef APFSDisk::OpenDescriptor(int fd, const std::string& path, uint64_t offset, std::string& errMsg) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    errMsg = "cannot open " + path + " again: " + std::strerror(errno);
    return nullptr;
  }
  return openOwned(own, path, offset, errMsg);
}

APFSDiskRef APFSDisk::openOwned(int fd, const std::string& path, uint64_t offset, std::string& errMsg) {
  auto disk = std::make_shared<APFSDisk>(Private{}, nullptr, offset, 0, path);
  disk->mSourceFd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    errMsg = path + " is neither a file nor a block device";
    return nullptr;
  }
  // A duplicate shares these flags with the caller's descriptor: they are
  // changed only where they must be.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    errMsg = "cannot prepare " + path + " for reading: " + std::strerror(errno);
    return nullptr;
  }
  if (S_ISREG(st.st_mode)) {
    disk->mSourceSize = static_cast<uint64_t>(st.st_size);
  } else {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    disk->mSourceSize = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  disk->mIdentity = SourceIdentity::Of(fd);
  std::string head(CompressedImageHeader::Text().size(), '\0');
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  head.resize(got > 0 ? static_cast<size_t>(got) : 0);
  disk->mCompressed = CompressedImageHeader::IsCompressedImage(head, disk->mSourceSize);

  uint32_t blockSize = 0;
  disk->mDiskHdl = disk->openHandle(disk->mImage, kCachedImageChunks, blockSize);
  if (disk->mDiskHdl == nullptr) {
    if (disk->mCompressed && !disk->mImage->IsOpen()) errMsg = disk->mImage->ErrorText();
    else if (const char* why = lastMessage(nullptr)) errMsg = why;
    return nullptr;
  }
  disk->mBlockSize = blockSize;
  // What is read: a compressed image's chunks may lie anywhere in it, a
  // plain source's container from its offset as far as the library may read.
  if (!disk->mCompressed) {
    const uint64_t reach = containerReach(disk->mDiskHdl);
    disk->mIdentity = SourceIdentity::Of(fd, offset, reach == 0 ? UINT64_MAX : reach);
  }
  disk->readVolumes(0);
  if (!disk->mOpenError.empty()) errMsg = disk->mOpenError;
  if (disk->Volumes.empty()) return nullptr;
  // With volumes to read, the volume count's message is the one note the
  // library makes of what opening passed over.
  if (!disk->mOpenError.empty()) disk->mOpeningNotes.push_back(disk->mOpenError);
  return disk;
}

// The source read through the disk's own descriptor, where the library
// cannot open it again through /proc.
int32_t APFSDisk::ReadHeldSource(void* context, uint64_t offset, uint64_t count, void* buffer) {
  const auto* disk = static_cast<const APFSDisk*>(context);
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < count) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(count - done, 1u << 30));
    const ssize_t n = ::pread(disk->mSourceFd, out + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += static_cast<uint64_t>(n);
  }
  return 1;
}

CorvaneDisk* APFSDisk::openHandle(std::unique_ptr<CompressedImageReader>& image, size_t cachedChunks,
                                  uint32_t& blockSize) const {
  blockSize = 0;
  if (mCompressed) {
    // A reader of its own for each handle: the library never calls one
    // source from two threads at once.
    image = std::make_unique<CompressedImageReader>(cachedChunks);
    if (!image->OpenDescriptor(mSourceFd)) return nullptr;
    return openDiskWithReader(&CompressedImageReader::ReadCallback, image.get(), image->Layout().totalSize, mOffset,
                              &blockSize);
  }
  // The library opens the held file again under its /proc name, which names
  // that file even once it is renamed or deleted, and so keeps reading it
  // with its own descriptor (and copies inside the kernel). Where /proc does
  // not give that very file, it reads through our descriptor.
  const std::string procName = "/proc/self/fd/" + std::to_string(mSourceFd);
  struct stat held {}, named {};
  bool viaProc = false;
  if (::fstat(mSourceFd, &held) == 0) {
    const int probe = ::open(procName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    viaProc = probe >= 0 && ::fstat(probe, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    if (probe >= 0) ::close(probe);
  }
  if (viaProc) return openDisk(procName.c_str(), mOffset, &blockSize);
  return openDiskWithReader(&APFSDisk::ReadHeldSource, const_cast<APFSDisk*>(this), mSourceSize, mOffset, &blockSize);
}

APFSDisk::APFSDisk(Private, CorvaneDisk* handle, uint64_t offset, uint32_t blockSize, std::string path)
    : mDiskHdl(handle), mOffset(offset), mBlockSize(blockSize), mPath(std::move(path)) {}

APFSDisk::~APFSDisk() {
  for (Reader& r : mReaders) {
    if (r.handle != nullptr) closeDisk(r.handle);
    r.handle = nullptr;
  }
  if (mDiskHdl != nullptr) {
    closeDisk(mDiskHdl);
    mDiskHdl = nullptr;
  }
  // Last: the handles and their image readers read through it.
  for (Reader& r : mReaders) r.image.reset();
  mImage.reset();
  if (mSourceFd >= 0) ::close(mSourceFd);
}

SourceIdentity APFSDisk::Identity() const {
  SourceIdentity id = mIdentity;
  // A read-only loop device may be given another file while it is open.
  if (id.blockDevice) id.AddFileBehind(mSourceFd);
  return id;
}

void APFSDisk::readVolumes(int32_t flags) {
  Volumes.clear();
  if (mDiskHdl == nullptr) throw NilObjectException();
  ClearMessages();
  clearMessages(mDiskHdl);
  // What opening found is also the window's to show.
  mNumVols = Call(0, mOpenError, [&](CorvaneDisk* h) { return ::readVolumes(h, static_cast<int64_t>(flags)); });
  leaveForWindow(mOpenError);
  for (int32_t i = 0; i < mNumVols; ++i) {
    volumeInfo info;
    std::memset(&info, 0, sizeof info);
    std::string why;
    const bool got = Call(0, why, [&](CorvaneDisk* h) { return getVolumeInfo(h, i, &info, sizeof info); });
    leaveForWindow(why);
    if (got) {
      auto vol = std::make_shared<APFSVolume>(i, weak_from_this());
      vol->name = StringFromLib(info.name);
      vol->created = std::make_shared<NanoDate>(info.created);
      Volumes.push_back(std::move(vol));
    }
    YieldToOthers();
  }
}

MemoryBlockRef APFSDisk::Read(uint64_t block, int32_t length) {
  if (length < 0) return nullptr;
  auto mb = std::make_shared<MemoryBlock>(static_cast<size_t>(length));
  if (!ReadInto(block, length, mb->Data())) return nullptr;
  return mb;
}

bool APFSDisk::ReadInto(uint64_t block, int32_t length, void* buffer, std::string* why) {
  std::string message;
  const bool read = Call(0, message, [&](CorvaneDisk* h) { return readIntoMemory(h, block, length, buffer); });
  if (!read && why) *why = message;
  return read;
}

bool APFSDisk::CopyInto(uint64_t block, int32_t length, int fd, int64_t fdOffset) {
  std::string none;  // a refusal queues nothing: the caller reads instead
  return Call(0, none, [&](CorvaneDisk* h) { return copyIntoFile(h, block, length, fd, fdOffset); });
}

void APFSDisk::ClearMessages() {
  std::lock_guard<std::mutex> hold(mLeftLock);
  mLeft.clear();
}

std::string APFSDisk::LastMessage() const {
  std::lock_guard<std::mutex> hold(mLeftLock);
  return mLeft;
}

void APFSDisk::leaveForWindow(const std::string& message) {
  if (message.empty()) return;
  std::lock_guard<std::mutex> hold(mLeftLock);
  mLeft = message;
}

int APFSDisk::holdOf(int reader) {
  if (reader <= 0 || reader > kJobReader) return 0;
  Reader& r = mReaders[reader - 1];
  std::call_once(r.opened, [&] {
    // Fewer chunks kept for a compressed image where a reader serves one
    // folder or a part of a listing at a time.
    uint32_t blockSize = 0;
    r.handle = openHandle(r.image, reader == kJobReader ? kCachedImageChunks : kCachedImageChunks / 4, blockSize);
    // The same container or none.
    if (r.handle != nullptr && (blockSize != mBlockSize || ::readVolumes(r.handle, 0) != mNumVols)) {
      closeDisk(r.handle);
      r.handle = nullptr;
    }
    if (r.handle != nullptr) clearMessages(r.handle);
  });
  return r.handle != nullptr ? reader : 0;
}

std::string APFSDisk::takeQueued(CorvaneDisk* handle) {
  const char* text = lastMessage(handle);
  if (text == nullptr) return {};
  std::string message(text);
  clearMessages(handle);
  return message;
}

// ---- APFSVolume --------------------------------------------------------------

APFSVolume::APFSVolume(int32_t index, std::weak_ptr<APFSDisk> owner_) : owner(std::move(owner_)), volIdx(index) {
  created = std::make_shared<NanoDate>(0);
}

APFSDiskRef APFSVolume::Disk() const { return owner.lock(); }

APFSDiskRef APFSVolume::_disk() const {
  auto disk = Disk();
  if (!disk) throw NilObjectException();
  return disk;
}

APFSDirectoryRef APFSVolume::ReadDir(uint64_t inode) {
  APFSDirectoryRef dir = ReadDir(inode, 0);
  _disk()->leaveForWindow(dir->Message());
  return dir;
}

APFSDirectoryRef APFSVolume::ReadDir(uint64_t inode, int reader) {
  APFSDiskRef disk = _disk();
  // A directory handle is a snapshot of its own: it serves this volume
  // whichever handle of the disk read it.
  std::string message;
  CorvaneDir* dir = disk->Call(reader, message, [&](CorvaneDisk* h) { return openDir(h, volIdx, inode); });
  return std::make_shared<APFSDirectory>(WeakRef(), inode, dir, std::move(message), reader);
}

APFSExtentsRef APFSVolume::ReadExtents(uint64_t dataID) {
  constexpr int32_t kRecord = static_cast<int32_t>(sizeof(extentRecord));
  auto block = std::make_shared<MemoryBlock>(64 * sizeof(extentRecord));
  for (;;) {
    int32_t count = 0;
    APFSDiskRef disk = _disk();
    std::string why;
    if (!disk->Call(0, why, [&](CorvaneDisk* h) {
          return getExtents(h, volIdx, dataID, static_cast<int32_t>(block->Size()), block->Data(), kRecord, &count);
        }))
      throw RuntimeException(RefusalText(why));
    if (count < 0) throw RuntimeException("the library answered " + std::to_string(count) + " extents");
    size_t needed = static_cast<size_t>(count) * sizeof(extentRecord);
    if (block->Size() < needed) {
      block = std::make_shared<MemoryBlock>(needed);
      YieldToOthers();
      continue;
    }
    block->Resize(needed);
    return std::make_shared<APFSExtents>(block, count);
  }
}

bool APFSVolume::ReadFileData(uint64_t inode, uint64_t offset, int32_t count, void* buffer, int32_t& bytesRead,
                              std::string& why) {
  bytesRead = 0;
  std::string message;
  const bool read = _disk()->Call(
      0, message, [&](CorvaneDisk* h) { return readFileData(h, volIdx, inode, offset, count, buffer, &bytesRead); });
  why = read ? std::string() : message;
  return read;
}

bool APFSVolume::DumpCatalog(const std::string& dbFile, int32_t volumeRowID, WriteProgressProc progress,
                             std::string& message) {
  // The catalogue's calls hold the jobs' handle from start to end: the
  // window's reads go on through the others.
  return _disk()->Call(APFSDisk::kJobReader, message, [&](CorvaneDisk* h) {
    return writeDB(h, volIdx, dbFile.c_str(), volumeRowID, progress);
  });
}

// ---- APFSDirectory -----------------------------------------------------------

APFSDirectory::APFSDirectory(std::weak_ptr<APFSVolume> owner, uint64_t inode, CorvaneDir* handle_, std::string message,
                             int reader)
    : mOwner(std::move(owner)), inum(inode), handle(handle_), mMessage(std::move(message)), mReader(reader) {}

APFSDirectory::~APFSDirectory() {
  if (handle != nullptr) {
    closeDir(handle);
    handle = nullptr;
  }
}

APFSVolumeRef APFSDirectory::Volume() const { return mOwner.lock(); }

int32_t APFSDirectory::Count() {
  // A refused directory lists nothing; the library is not asked about it.
  if (handle == nullptr) return 0;
  if (mCount < 0) mCount = dirEntryCount(handle);
  return mCount < 0 ? 0 : mCount;
}

std::optional<int32_t> APFSDirectory::KnownCount() {
  Count();
  if (handle == nullptr || mCount < 0) return std::nullopt;
  return mCount;
}

APFSDirEntryRef APFSDirectory::Entry(int32_t index) {
  if (index >= 0 && static_cast<size_t>(index) < mItems.size() && mItems[static_cast<size_t>(index)])
    return mItems[static_cast<size_t>(index)];
  fileReference ref;
  std::memset(&ref, 0, sizeof ref);
  if (index < 0 || handle == nullptr) throw RuntimeException();
  readRecord(index, ref);
  if (mItems.empty()) mItems.reserve(static_cast<size_t>(std::max(Count(), index + 1)));
  auto entry = std::make_shared<APFSDirEntry>(weak_from_this(), ref);
  if (static_cast<size_t>(index) >= mItems.size()) mItems.resize(static_cast<size_t>(index) + 1);
  mItems[static_cast<size_t>(index)] = entry;
  return entry;
}

bool APFSDirectory::ContainsFolders() {
  if (mContainsFolders < 0) {
    mContainsFolders = 0;
    // Only the entries' types are needed: an entry already read is asked,
    // any other is looked at in the library's record without being made.
    int32_t count = Count();
    for (int32_t i = 0; i < count; ++i) {
      bool folder;
      if (static_cast<size_t>(i) < mItems.size() && mItems[static_cast<size_t>(i)]) {
        folder = mItems[static_cast<size_t>(i)]->IsFolder();
      } else {
        fileReference ref;
        std::memset(&ref, 0, sizeof ref);
        readRecord(i, ref);
        folder = ref.type == CORVANE_TYPE_FOLDER || ref.type == kVolumeRootType;
      }
      if (folder) {
        mContainsFolders = 1;
        break;
      }
      YieldToOthers();
    }
  }
  return mContainsFolders > 0;
}

void APFSDirectory::readRecord(int32_t index, fileReference& ref) {
  // A record of the snapshot needs no hold. A refusal queues its reason on
  // the handle the folder was opened through: an index the library would
  // refuse is asked under that handle's hold, taking the reason with it.
  if (index < Count() && getDirEntry(handle, index, &ref, sizeof ref)) return;
  APFSVolumeRef volume = Volume();
  APFSDiskRef disk = volume ? volume->Disk() : nullptr;
  if (!disk) throw RuntimeException();
  std::string why;
  if (!disk->Call(mReader, why, [&](CorvaneDisk*) { return getDirEntry(handle, index, &ref, sizeof ref); }))
    throw RuntimeException(why);
}

// ---- APFSDirEntry ------------------------------------------------------------

APFSDirEntry::APFSDirEntry(std::weak_ptr<APFSDirectory> parent, const fileReference& ref)
    : ID(ref.ID), type(ref.type), name(StringFromLib(ref.name)), mParentDir(std::move(parent)),
      mHasParentDir(true) {}

APFSDirEntry::APFSDirEntry(std::weak_ptr<APFSVolume> volume, std::string name_)
    : ID(1), type(kVolumeRootType), name(std::move(name_)), mParentVol(std::move(volume)) {}

APFSDirectoryRef APFSDirEntry::Directory() const {
  if (ID == 1) return nullptr;
  if (!mHasParentDir) throw NilObjectException();
  return mParentDir.lock();
}

APFSVolumeRef APFSDirEntry::Volume() const {
  if (ID == 1) return mParentVol.lock();
  auto dir = Directory();
  if (!dir) throw NilObjectException();
  return dir->Volume();
}

// ---- APFSiNode ---------------------------------------------------------------

APFSiNodeRef APFSiNode::Read(const APFSVolumeRef& vol, uint64_t inode) { return Read(vol, inode, 0); }

APFSiNodeRef APFSiNode::Read(const APFSVolumeRef& vol, uint64_t inode, int reader) {
  Values values;
  if (!ReadValues(vol, inode, reader, values)) return nullptr;
  return std::make_shared<APFSiNode>(Private{}, vol, values);
}

namespace {

APFSiNode::Values ValuesOf(uint64_t inode, const fileAttributes& attr) {
  APFSiNode::Values v;
  v.InodeID = inode;
  v.DataID = attr.DataID;
  v.ParID = attr.ParID;
  v.LogicalSize = attr.LogicalSize;
  v.PhysicalSize = attr.PhysicalSize;
  v.Modified = attr.Modified;
  v.Created = attr.Created;
  v.Accessed = attr.Accessed;
  v.LinkCount = attr.LinkCount;
  v.mode = attr.mode;
  v.uid = attr.uid;
  v.gid = attr.gid;
  v.Flags = attr.flags;
  v.Name = StringFromLib(attr.Name);
  return v;
}

}  // namespace

bool APFSiNode::ReadValues(const APFSVolumeRef& vol, uint64_t inode, int reader, Values& out) {
  if (!vol) throw NilObjectException();
  APFSDiskRef disk = vol->_disk();
  fileAttributes attr;
  std::memset(&attr, 0, sizeof attr);
  std::string why;
  // The name is copied under the hold, before another call on the handle
  // can reuse its text. A message flagged on the record is dropped with it.
  const bool read = disk->Call(reader, why, [&](CorvaneDisk* h) {
    if (!getAttributes(h, vol->_index(), inode, &attr, sizeof attr)) return false;
    if (attr.found != 0) out = ValuesOf(inode, attr);
    return true;
  });
  if (!read) throw RuntimeException(RefusalText(why));
  return attr.found != 0;
}

APFSiNodeRef APFSiNode::Make(APFSVolumeRef vol, const Values& values) {
  return std::make_shared<APFSiNode>(Private{}, std::move(vol), values);
}

APFSiNode::APFSiNode(Private, APFSVolumeRef vol_, uint64_t inode, const fileAttributes& attr)
    : APFSiNode(Private{}, std::move(vol_), ValuesOf(inode, attr)) {}

APFSiNode::APFSiNode(Private, APFSVolumeRef vol_, const Values& v)
    : Name(v.Name), DataID(v.DataID), ParID(v.ParID), OwnID(static_cast<int32_t>(static_cast<uint32_t>(v.InodeID))),
      InodeID(v.InodeID), LogicalSize(v.LogicalSize), PhysicalSize(v.PhysicalSize), LinkCount(v.LinkCount),
      mode(v.mode), uid(v.uid), gid(v.gid), Flags(v.Flags), vol(std::move(vol_)) {
  // The three dates share one allocation.
  auto dates = std::make_shared<std::array<NanoDate, 3>>(
      std::array<NanoDate, 3>{NanoDate(v.Modified), NanoDate(v.Created), NanoDate(v.Accessed)});
  Modified = std::shared_ptr<NanoDate>(dates, &(*dates)[0]);
  Created = std::shared_ptr<NanoDate>(dates, &(*dates)[1]);
  Accessed = std::shared_ptr<NanoDate>(dates, &(*dates)[2]);
}

// ---- APFSExtents -------------------------------------------------------------

APFSExtents::APFSExtents(MemoryBlockRef buf, int32_t count) : mBuf(std::move(buf)), mCount(count) {
  if (!mBuf) mBuf = std::make_shared<MemoryBlock>();
  // Never index past the records that are really there.
  size_t fit = mBuf->Size() / sizeof(extentRecord);
  if (mCount < 0) mCount = 0;
  if (static_cast<size_t>(mCount) > fit) mCount = static_cast<int32_t>(fit);
}

bool APFSExtents::GetExtent(int32_t index, uint64_t& logicalOffset, uint64_t& length, uint64_t& physBlock,
                            uint64_t& cryptoID) const {
  if (index < 0 || index >= mCount) return false;
  size_t at = static_cast<size_t>(index) * sizeof(extentRecord);
  logicalOffset = mBuf->UInt64Value(at + offsetof(extentRecord, logicalOffset));
  length = mBuf->UInt64Value(at + offsetof(extentRecord, length));
  physBlock = mBuf->UInt64Value(at + offsetof(extentRecord, physBlock));
  cryptoID = mBuf->UInt64Value(at + offsetof(extentRecord, cryptoID));
  return true;
}

}  // namespace Corvane
