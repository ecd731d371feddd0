#include "apfs/CopiedItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "apfs/StoredFolder.h"
#include "framework/RuntimeException.h"

using namespace Corvane;

namespace {

// Folders nest at most this deep: each level holds one open directory.
constexpr int kMaxDepth = 256;
// Blocks per library read and file write.
constexpr int32_t kChunkBlocks = 256;
// Names tried for one file before giving up ("x", "x_$2", "x_$2_$3", ...).
constexpr int kMaxFreeNameTries = 1000;
// Out of a compressed image, files up to this size are read ahead, in
// stretches of a folder holding about kReadAheadBytes of their data.
constexpr uint64_t kReadAheadFileBytes = 1 << 20;
constexpr uint64_t kReadAheadBytes = 64 << 20;
// What a stretch keeps of the pieces it reads: a damaged extent list of many
// tiny extents must not make the records outgrow the data.
constexpr size_t kReadAheadPieces = 1 << 20;
constexpr size_t kReadAheadFilePieces = 256;

// A number with thousands separators, as in messages.
std::string Grouped(uint64_t value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The same with a leading minus for negative values.
std::string Grouped(int64_t value) {
  if (value >= 0) return Grouped(static_cast<uint64_t>(value));
  std::string out = Grouped(0 - static_cast<uint64_t>(value));
  out.insert(out.begin(), '-');
  return out;
}

std::string Grouped(int32_t value) { return Grouped(static_cast<int64_t>(value)); }

uint64_t SaturatedAdd(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::string Join(const std::string& dirPath, const std::string& name) {
  if (!dirPath.empty() && dirPath.back() == '/') return dirPath + name;
  return dirPath + "/" + name;
}

// Shown in messages: a NUL byte would cut the text short.
std::string Printable(const std::string& name) {
  std::string out = name;
  std::replace(out.begin(), out.end(), '\0', '?');
  return out;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes at a file position; whatever lies before it and was never written
// stays a hole.
bool WriteAllAt(int fd, const uint8_t* data, size_t size, uint64_t position) {
  while (size > 0) {
    if (position > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(position));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    position += static_cast<uint64_t>(n);
  }
  return true;
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The folder that dest goes into and dest's name there, as Write takes them.
std::pair<std::string, std::string> ParentAndName(const std::filesystem::path& dest) {
  std::filesystem::path target = dest.lexically_normal();
  if (target.has_filename() == false) target = target.parent_path();
  return {target.parent_path().empty() ? "." : target.parent_path().string(), target.filename().string()};
}

// The folder `name` in dirFd as it is now, when it is a folder.
std::optional<CopiedItem::MadeFolder> FolderAt(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return CopiedItem::MadeFolder{st.st_dev, st.st_ino};
}

// rmdir alone: a folder that holds anything stays, whoever put it there.
bool RemoveEmptyFolderMade(int dirFd, const std::string& name, const CopiedItem::MadeFolder& made) {
  const auto now = FolderAt(dirFd, name);
  if (!now || now->device != made.device || now->inode != made.inode) return false;
  return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::optional<CopiedItem::MadeFolder> CopiedItem::MakeFolder(const std::filesystem::path& dest) {
  const auto [parentPath, name] = ParentAndName(dest);
  FdCloser parent;
  parent.fd = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent.fd < 0 || name.empty() || ::mkdirat(parent.fd, name.c_str(), 0777) != 0) return std::nullopt;
  return FolderAt(parent.fd, name);
}

bool CopiedItem::RemoveMadeFolder(const std::filesystem::path& dest, const MadeFolder& made) {
  const auto [parentPath, name] = ParentAndName(dest);
  FdCloser parent;
  parent.fd = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return parent.fd >= 0 && !name.empty() && RemoveEmptyFolderMade(parent.fd, name, made);
}

struct CopiedItem::GatherState {
  std::vector<uint64_t> folders;       // inodes of the folders on the way down
  std::unordered_set<uint64_t> listed;  // inodes of every folder listed so far
};

CopiedItemRef CopiedItem::Gather(const APFSDirEntryRef& entry, std::atomic<bool>& cancel) {
  if (!entry) throw NilObjectException();
  auto vol = entry->Volume();
  if (!vol) throw NilObjectException();
  GatherState state;
  return std::make_shared<CopiedItem>(Private{}, vol, entry, cancel, state);
}

CopiedItem::CopiedItem(Private, const APFSVolumeRef& vol, APFSDirEntryRef entry, std::atomic<bool>& cancel,
                       GatherState& state)
    : Item(std::move(entry)) {
  if (!Item->IsFolder()) return;
  // A damaged image may list a folder inside itself; that must end, not recurse.
  if (std::find(state.folders.begin(), state.folders.end(), Item->ID) != state.folders.end()) {
    mNotListed = "it contains itself";
    return;
  }
  if (state.folders.size() >= static_cast<size_t>(kMaxDepth)) {
    mNotListed = "it lies more than " + std::to_string(kMaxDepth) + " folders deep";
    return;
  }
  // Folders have one name each; a damaged image that lists one folder in
  // several places could otherwise make the tree grow exponentially with depth.
  if (!state.listed.insert(Item->ID).second) {
    mNotListed = "it is listed in more than one place";
    return;
  }
  // The job's own read: its message stays with the folder, not the window.
  Dir = vol->ReadDir(Item->ID, 0);
  int32_t count = Dir->Count();
  Children.reserve(static_cast<size_t>(count));
  state.folders.push_back(Item->ID);
  for (int32_t i = 0; i < count; ++i) {
    APFSDirEntryRef child;
    try {
      child = Dir->Entry(i);
    } catch (const std::exception& e) {
      // The folder cannot be copied whole: it says so when it is written.
      Children.clear();
      mNotListed = "its entry " + std::to_string(i) + " cannot be read (" + e.what() + ")";
      break;
    }
    Children.push_back(std::make_shared<CopiedItem>(Private{}, vol, child, cancel, state));
    if (cancel) break;
    YieldToOthers();
  }
  state.folders.pop_back();
}

void CopiedItem::readInode(const APFSVolumeRef& vol) {
  if (mInodeRead) return;
  mInodeRead = true;
  // The volume-root pseudo-entry has no inode of its own. An inode the
  // library refuses is this item's failure, told when it is written.
  if (Item->type != kVolumeRootType) {
    try {
      iNode = APFSiNode::Read(vol, Item->ID);
    } catch (const std::exception& e) {
      mNotRead = e.what();
    }
  }
}

void CopiedItem::AddSize(const APFSVolumeRef& vol, int64_t& logical, int64_t& physical, std::atomic<bool>& cancel) {
  readInode(vol);
  // The children's inodes are read first, in the order of their numbers:
  // that is the order of their records in the volume's tree, where the
  // folder's order jumps about it (out of a compressed image, every jump
  // to another chunk inflates it again).
  if (Children.size() > 1) {
    std::vector<CopiedItem*> byNumber;
    byNumber.reserve(Children.size());
    for (auto& child : Children) byNumber.push_back(child.get());
    std::stable_sort(byNumber.begin(), byNumber.end(),
                     [](const CopiedItem* a, const CopiedItem* b) { return a->Item->ID < b->Item->ID; });
    for (CopiedItem* child : byNumber) {
      child->readInode(vol);
      if (cancel) break;
    }
  }
  if (iNode && !Item->IsFolder()) {
    // Sizes come from the image: a damaged one must not overflow the sums.
    auto add = [](int64_t& sum, uint64_t size) {
      uint64_t room = static_cast<uint64_t>(INT64_MAX - sum);
      sum = size > room ? INT64_MAX : sum + static_cast<int64_t>(size);
    };
    add(logical, iNode->LogicalSize);
    add(physical, iNode->PhysicalSize);
  }
  for (auto& child : Children) {
    child->AddSize(vol, logical, physical, cancel);
    if (cancel) break;
    YieldToOthers();
  }
}

uint64_t CopiedItem::bytesToWrite(uint64_t blockSize, bool exact) const {
  uint64_t bytes = 0;
  if (iNode && Item->type == CORVANE_TYPE_FILE) {
    // A compressed file is written whole; of a plain one, holes are not
    // written. Its allocated size may count them (sparse files), so only the
    // extent list tells the data exactly.
    uint64_t data = iNode->IsCompressed() ? iNode->LogicalSize : std::min(iNode->LogicalSize, iNode->PhysicalSize);
    if (exact && !iNode->IsCompressed() && data > 0) {
      try {
        auto extents = Item->Volume()->ReadExtents(iNode->DataID);
        uint64_t listed = 0, logicalOffset = 0, length = 0, physBlock = 0, cryptoID = 0;
        for (int32_t i = 0; extents->GetExtent(i, logicalOffset, length, physBlock, cryptoID); ++i)
          if (logicalOffset < iNode->LogicalSize)
            listed = SaturatedAdd(listed, std::min(length, iNode->LogicalSize - logicalOffset));
        data = std::min(data, listed);
      } catch (const std::exception&) {
        // The copy of this file will say what is wrong; count it as allocated.
      }
    }
    uint64_t blocks = data / blockSize + (data % blockSize != 0 ? 1 : 0);
    bytes = blocks > UINT64_MAX / blockSize ? UINT64_MAX : blocks * blockSize;
  }
  for (const auto& child : Children) bytes = SaturatedAdd(bytes, child->bytesToWrite(blockSize, exact));
  return bytes;
}

std::string CopiedItem::CleanedName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return {};
  std::string out = name;
  std::replace(out.begin(), out.end(), '/', ':');
  return out;
}

std::string CopiedItem::DestinationRefusal(const std::filesystem::path& dest, const SourceIdentity& source) {
  std::filesystem::path target = dest.lexically_normal();
  if (target.has_filename() == false) target = target.parent_path();
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  if (std::string why = StoredFolderRefusal(folder, source, "copy"); !why.empty()) return why;
  // A folder already there may be a mount point of its own.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return StoredFolderRefusal(target, source, "copy");
  return "";
}

void CopiedItem::Write(const std::filesystem::path& dest, std::atomic<int64_t>& bytesDone, std::atomic<bool>& cancel,
                       std::string& errMsg) {
  // The destination itself is the user's choice; only what lies below it
  // comes from the image.
  std::filesystem::path target = dest.lexically_normal();
  if (target.has_filename() == false) target = target.parent_path();
  std::string parentPath = target.parent_path().empty() ? "." : target.parent_path().string();
  std::string path = target.string();
  FdCloser parent;
  parent.fd = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent.fd < 0) {
    errMsg = (Item->IsFolder() ? "Can't create folder at " : "Cannot create or write to file at ") + path;
    cancel = true;
    return;
  }
  // Asked again here, right before the first folder or file is made: the
  // window asked before the job started, and the folder may be another now.
  const Corvane::APFSVolumeRef volume = Item->Volume();
  const Corvane::APFSDiskRef disk = volume ? volume->Disk() : nullptr;
  if (std::string why = DestinationRefusal(dest, disk ? disk->Identity() : SourceIdentity()); !why.empty()) {
    errMsg = why;
    cancel = true;
    return;
  }
  // Refused before anything is written, rather than ending in a full disk.
  // An existing destination may be a mount point: its own file system counts.
  struct statvfs space {};
  bool known = ::statvfs(path.c_str(), &space) == 0 || ::fstatvfs(parent.fd, &space) == 0;
  if (known && space.f_frsize > 0) {
    uint64_t available = static_cast<uint64_t>(space.f_bavail);
    available = available > UINT64_MAX / space.f_frsize ? UINT64_MAX : available * space.f_frsize;
    // The allocated sizes bound the data from above; only when they do not
    // fit are the extent lists read to leave the holes out.
    uint64_t needed = bytesToWrite(space.f_frsize, false);
    if (needed > available) needed = bytesToWrite(space.f_frsize, true);
    if (needed > available) {
      errMsg = "Not enough free space for " + path + ": the copy needs " + Grouped(needed) + " bytes, " +
               Grouped(available) + " bytes are free";
      cancel = true;
      return;
    }
  }
  // A copy that fails or is stopped takes back the folders it made that
  // hold nothing: left, they would look copied and block the next try.
  const std::string name = target.filename().string();
  try {
    writeAt(parent.fd, parentPath, name, bytesDone, cancel, errMsg);
  } catch (...) {
    removeFoldersLeftEmpty(parent.fd, name);
    throw;
  }
  if (cancel) removeFoldersLeftEmpty(parent.fd, name);
}

void CopiedItem::removeFoldersLeftEmpty(int dirFd, const std::string& name) {
  // Only into the folder written into, never one put at its name since; a
  // folder copied whole is a copy like any file written before, kept even
  // when it is empty, as it is in the image.
  if (!mFolder || mWhole || name.empty()) return;
  FdCloser folder;
  folder.fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (folder.fd < 0 || ::fstat(folder.fd, &st) != 0 || st.st_dev != mFolder->device || st.st_ino != mFolder->inode)
    return;
  for (auto& child : Children) child->removeFoldersLeftEmpty(folder.fd, CleanedName(child->Item->name));
  folder.Close();
  if (mMadeFolder) RemoveEmptyFolderMade(dirFd, name, *mFolder);
}

void CopiedItem::writeAt(int dirFd, const std::string& dirPath, const std::string& name,
                         std::atomic<int64_t>& bytesDone, std::atomic<bool>& cancel, std::string& errMsg) {
  std::string path = Join(dirPath, name);
  if (Item->IsFolder()) {
    if (!mNotListed.empty()) {
      errMsg = "Can't copy the folder at " + path + ": " + mNotListed;
      cancel = true;
      return;
    }
    if (!Dir || !Dir->Valid()) {
      errMsg = "Can't read the folder to copy to " + path;
      if (Dir && !Dir->Message().empty()) errMsg += ": " + Dir->Message();
      cancel = true;
      return;
    }
    // An existing folder is merged into; a symbolic link is never followed.
    std::optional<MadeFolder> made;
    if (::mkdirat(dirFd, name.c_str(), 0777) == 0) {
      made = FolderAt(dirFd, name);
    } else if (errno != EEXIST) {
      errMsg = "Can't create folder at " + path;
      cancel = true;
      return;
    }
    FdCloser folder;
    folder.fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder.fd < 0) {
      errMsg = "Can't create folder at " + path;
      cancel = true;
      if (made) RemoveEmptyFolderMade(dirFd, name, *made);
      return;
    }
    // Opened by name: ours only while it is still the folder made above.
    struct stat opened {};
    if (::fstat(folder.fd, &opened) == 0) mFolder = MadeFolder{opened.st_dev, opened.st_ino};
    mMadeFolder = made && mFolder && mFolder->device == made->device && mFolder->inode == made->inode;
    writeChildren(folder.fd, path, bytesDone, cancel, errMsg);
    mWhole = !cancel;
    return;
  }
  if (Item->type == CORVANE_TYPE_FILE) {
    if (!writeFileTo(Item->Volume(), dirFd, dirPath, name, bytesDone, cancel, errMsg)) cancel = true;
  }
  // Symbolic links and other kinds are not copied.
}

void CopiedItem::writeChildren(int dirFd, const std::string& dirPath, std::atomic<int64_t>& bytesDone,
                               std::atomic<bool>& cancel, std::string& errMsg) {
  // Out of a compressed image the small files' data is read ahead, a stretch
  // of the folder at a time, in the order of the blocks: in the folder's
  // order the reads jump between more chunks than the reader holds, and each
  // jump inflates a whole chunk. The files are written in the folder's order
  // all the same, so names, progress and where a failure stops stay as they are.
  size_t aheadTo = 0;
  bool ahead = false;
  // The stretches are read sweeping down and up in turn, each sweep starting
  // among the chunks the one before (or the reading of the inodes, which goes
  // up) left held.
  bool downwards = true;
  if (!Children.empty()) {
    try {
      auto vol = Item->Volume();
      auto disk = vol ? vol->Disk() : nullptr;
      ahead = disk && disk->ReadsInChunks();
    } catch (const std::exception&) {
    }
  }
  for (size_t i = 0; i < Children.size(); ++i) {
    auto& child = Children[i];
    if (ahead && i == aheadTo && !cancel) {
      aheadTo = readAhead(i, downwards, cancel);
      downwards = !downwards;
    }
    std::string name = CleanedName(child->Item->name);
    if (name.empty()) {
      errMsg = "Can't make file named '" + Printable(child->Item->name) + "' at " + dirPath;
      cancel = true;
    } else {
      child->writeAt(dirFd, dirPath, name, bytesDone, cancel, errMsg);
    }
    child->mReadAhead.reset();
    if (cancel) {
      for (size_t k = i + 1; k < std::min(aheadTo, Children.size()); ++k) Children[k]->mReadAhead.reset();
      return;
    }
    YieldToOthers();
  }
}

size_t CopiedItem::readAhead(size_t from, bool downwards, std::atomic<bool>& cancel) {
  auto ahead = std::make_shared<ReadAhead>();
  APFSDiskRef disk;
  size_t bytes = 0;
  size_t to = from;
  for (; to < Children.size() && bytes < kReadAheadBytes && ahead->pieces.size() < kReadAheadPieces; ++to) {
    CopiedItem& c = *Children[to];
    if (c.Item->type == CORVANE_TYPE_FOLDER) {
      if (to == from) ++to;  // the folder alone: nothing is read ahead for it
      break;
    }
    if (c.Item->type != CORVANE_TYPE_FILE || !c.iNode || c.iNode->IsCompressed() || c.iNode->IsEncrypted()) continue;
    const uint64_t size = c.iNode->LogicalSize;
    if (size == 0 || size > kReadAheadFileBytes) continue;
    const size_t first = ahead->pieces.size();
    bool listed = true;
    try {
      auto vol = c.Item->Volume();
      auto d = vol ? vol->Disk() : nullptr;
      if (!d || d->BlockSize() <= 0 || (disk && d != disk)) continue;
      disk = d;
      const uint64_t blockSize = static_cast<uint64_t>(disk->BlockSize());
      const uint64_t chunk = blockSize * kChunkBlocks;
      auto extents = vol->ReadExtents(c.iNode->DataID);
      // The pieces writeExtents reads, as far as it would read them.
      uint64_t position = 0;
      for (int32_t idx = 0; position < size && listed; ++idx) {
        uint64_t logicalOffset = 0, length = 0, physBlock = 0, cryptoID = 0;
        if (!extents->GetExtent(idx, logicalOffset, length, physBlock, cryptoID)) break;
        if (length == 0 || logicalOffset < position || logicalOffset >= size) break;
        position = logicalOffset;
        length = std::min(length, size - position);
        while (length > 0) {
          if (ahead->pieces.size() - first >= kReadAheadFilePieces) {
            listed = false;
            break;
          }
          const int32_t n = static_cast<int32_t>(std::min(length, chunk));
          ahead->pieces.push_back({physBlock, n, bytes, to});
          bytes += static_cast<size_t>(n);
          position += static_cast<uint64_t>(n);
          length -= static_cast<uint64_t>(n);
          physBlock += static_cast<uint64_t>(n) / blockSize;
        }
      }
    } catch (const std::exception&) {
      listed = false;
    }
    if (!listed) {
      // Its own copy will meet the refusal and say so, or read its many
      // pieces one by one.
      bytes = first < ahead->pieces.size() ? ahead->pieces[first].at : bytes;
      ahead->pieces.resize(first);
      continue;
    }
    c.mAheadFirst = first;
    c.mAheadEnd = ahead->pieces.size();
  }
  if (!disk || ahead->pieces.empty()) return to;
  ahead->bytes = std::make_unique_for_overwrite<uint8_t[]>(bytes);
  std::vector<uint32_t> order(ahead->pieces.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<uint32_t>(k);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return downwards ? ahead->pieces[a].block > ahead->pieces[b].block
                     : ahead->pieces[a].block < ahead->pieces[b].block;
  });
  std::vector<bool> failed(to - from);
  for (uint32_t k : order) {
    if (cancel) break;
    const ReadAhead::Piece& p = ahead->pieces[k];
    if (!failed[p.owner - from] && !disk->ReadInto(p.block, p.length, ahead->bytes.get() + p.at))
      failed[p.owner - from] = true;
  }
  // What was not read whole is read at its turn.
  if (cancel) return to;
  for (size_t i = from; i < to; ++i)
    if (Children[i]->mAheadEnd > Children[i]->mAheadFirst && !failed[i - from]) Children[i]->mReadAhead = ahead;
  return to;
}

bool CopiedItem::writeFileTo(const APFSVolumeRef& vol, int dirFd, const std::string& dirPath, std::string name,
                             std::atomic<int64_t>& bytesDone, std::atomic<bool>& cancel, std::string& errMsg) {
  if (cancel) return false;
  if (!iNode) {
    errMsg = "Can't read inode " + std::to_string(Item->ID) + " of '" + Printable(Item->name) + "' to copy to " +
             Join(dirPath, name) + (mNotRead.empty() ? "" : ": " + mNotRead);
    return false;
  }

  // A free name: created exclusively, so an existing file or link is never touched.
  FdCloser file;
  int n = 1;
  for (;;) {
    file.fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file.fd >= 0) break;
    if (errno != EEXIST || n >= kMaxFreeNameTries) {
      errMsg = "Cannot create or write to file at " + Join(dirPath, name);
      return false;
    }
    ++n;
    name += "_$" + std::to_string(n);
    YieldToOthers();
  }
  std::string path = Join(dirPath, name);
  struct stat made {};
  const bool haveMade = ::fstat(file.fd, &made) == 0;

  bool ok = true;
  try {
    // A compressed file is always read through the library, also when it
    // claims no bytes: a damaged one must fail, not come out empty.
    if (iNode->IsCompressed())
      ok = writeLogicalData(vol, file.fd, path, bytesDone, cancel, errMsg);
    else if (static_cast<int64_t>(iNode->LogicalSize) > 0)
      ok = writeExtents(vol, file.fd, path, bytesDone, cancel, errMsg);
  } catch (const std::exception& e) {
    // A refused extent list, or the disk gone: this file's failure.
    errMsg = "Can't read the data of " + path + ": " + e.what();
    ok = false;
  }
  // A file whose copy failed or was stopped must not look copied: it goes,
  // but only while its name still holds the file made above.
  auto removeOwnFile = [&] {
    struct stat named {};
    if (haveMade && ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == made.st_dev && named.st_ino == made.st_ino)
      ::unlinkat(dirFd, name.c_str(), 0);
  };
  if (!ok) {
    removeOwnFile();
    return false;
  }
  if (!applyFileAttributes(file.fd)) {
    errMsg = "Cannot create or write to file at " + path;
    removeOwnFile();
    return false;
  }
  int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) {
    errMsg = "Write error at " + path;
    removeOwnFile();
    return false;
  }
  WrittenName = name;
  return true;
}

bool CopiedItem::writeExtents(const APFSVolumeRef& vol, int fd, const std::string& path,
                              std::atomic<int64_t>& bytesDone, std::atomic<bool>& cancel, std::string& errMsg) {
  auto disk = vol->Disk();
  if (!disk) throw NilObjectException();
  if (iNode->IsEncrypted()) {
    errMsg = "Data is encrypted for " + path;
    return false;
  }
  const int64_t blockSize = disk->BlockSize();
  if (blockSize <= 0) {
    errMsg = "Read error for " + path;
    return false;
  }
  const uint64_t size = iNode->LogicalSize;
  const uint64_t chunk = static_cast<uint64_t>(blockSize) * kChunkBlocks;
  std::vector<uint8_t> buffer;
  bool inKernel = true;
  auto extents = vol->ReadExtents(iNode->DataID);
  size_t aheadPiece = mReadAhead ? mAheadFirst : 0;
  const size_t aheadEnd = mReadAhead ? mAheadEnd : 0;
  uint64_t position = 0;
  if (extents->Count() == 0) {
    // All hole, or no record of the data at all: only the library can tell,
    // and the second must not pass for zeros.
    uint8_t probe = 0;
    int32_t got = 0;
    std::string why;
    if (!vol->ReadFileData(iNode->InodeID, 0, 1, &probe, got, why)) {
      errMsg = "Can't read the data of " + path + ": " + (why.empty() ? "Read error" : why);
      return false;
    }
  }

  // Holes (between extents and at the end) are passed over, never written:
  // they read as zeros all the same, and the copy stays as sparse as the
  // original. The file gets its whole length at the end.
  for (int32_t idx = 0; position < size; ++idx) {
    uint64_t logicalOffset = 0, length = 0, physBlock = 0, cryptoID = 0;
    if (!extents->GetExtent(idx, logicalOffset, length, physBlock, cryptoID)) break;  // the rest is a hole
    // As the library decides for the file's data: a crypto id counts only
    // on a volume that is encrypted.
    if (cryptoID != 0 && iNode->IsEncrypted()) {
      errMsg = "Data is encrypted for " + path;
      return false;
    }
    if (length == 0) {
      errMsg = "Empty extent for " + path;
      return false;
    }
    if (logicalOffset < position) {
      // Overlapping extents.
      errMsg = "Size inconsistent (missing extent) for " + path;
      return false;
    }
    // Blocks allocated past the end: what is left of the file is a hole.
    if (logicalOffset >= size) break;
    position = logicalOffset;
    length = std::min(length, size - position);
    while (length > 0) {
      if (cancel) return false;
      int32_t n = static_cast<int32_t>(std::min(length, chunk));
      if (aheadPiece < aheadEnd && mReadAhead->pieces[aheadPiece].block == physBlock &&
          mReadAhead->pieces[aheadPiece].length == n) {
        if (!WriteAllAt(fd, mReadAhead->bytes.get() + mReadAhead->pieces[aheadPiece].at, static_cast<size_t>(n),
                        position)) {
          errMsg = "Write error at " + path;
          return false;
        }
        ++aheadPiece;
      } else if (!inKernel || !disk->CopyInto(physBlock, n, fd, static_cast<int64_t>(position))) {
        // Inside the kernel from the image while it can; after one refusal
        // the rest goes through our buffer, which also says what failed.
        inKernel = false;
        if (buffer.size() < static_cast<size_t>(n)) buffer.resize(static_cast<size_t>(chunk));
        std::string start;
        if (!disk->ReadInto(physBlock, n, buffer.data(), &start)) {
          errMsg = (start.empty() ? "Read error" : start) + " (blk " + Grouped(physBlock) + ", len " + Grouped(n) +
                   ", node " + Grouped(iNode->InodeID) + ", ext idx " + std::to_string(idx) + ", pos " +
                   Grouped(position) + ")";
          return false;
        }
        if (!WriteAllAt(fd, buffer.data(), static_cast<size_t>(n), position)) {
          errMsg = "Write error at " + path;
          return false;
        }
      }
      position += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
      physBlock += static_cast<uint64_t>(n) / static_cast<uint64_t>(blockSize);
      bytesDone += n;
      if (AfterPieceForTesting) AfterPieceForTesting();
      YieldToOthers();
    }
  }
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    errMsg = "Write error at " + path;
    return false;
  }
  return true;
}

bool CopiedItem::writeLogicalData(const APFSVolumeRef& vol, int fd, const std::string& path,
                                  std::atomic<int64_t>& bytesDone, std::atomic<bool>& cancel, std::string& errMsg) {
  auto disk = vol->Disk();
  if (!disk) throw NilObjectException();
  constexpr int32_t kPiece = 1 << 20;
  std::vector<uint8_t> buffer(kPiece);
  const uint64_t size = iNode->LogicalSize;
  uint64_t position = 0;
  do {
    if (cancel) return false;
    int32_t want = static_cast<int32_t>(std::min<uint64_t>(kPiece, size - position));
    int32_t got = 0;
    std::string refused;
    bool read = vol->ReadFileData(iNode->InodeID, position, want, buffer.data(), got, refused);
    if (!read || got != want) {
      std::string why = read ? "the data ends after " + Grouped(position + static_cast<uint64_t>(got)) + " of " +
                                   Grouped(size) + " bytes"
                             : refused;
      errMsg = "Can't read the data of " + path + ": " + (why.empty() ? "Read error" : why);
      return false;
    }
    if (!WriteAll(fd, buffer.data(), static_cast<size_t>(got))) {
      errMsg = "Write error at " + path;
      return false;
    }
    position += static_cast<uint64_t>(got);
    bytesDone += got;
    if (AfterPieceForTesting) AfterPieceForTesting();
    YieldToOthers();
  } while (position < size);
  return true;
}

bool CopiedItem::applyFileAttributes(int fd) {
  // Creation dates cannot be set here; access and modification times can.
  auto toTimespec = [](const std::shared_ptr<NanoDate>& date) {
    struct timespec t {};
    int64_t ns = date ? date->ns : 0;
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    if (t.tv_nsec < 0) {
      t.tv_nsec += 1000000000;
      t.tv_sec -= 1;
    }
    return t;
  };
  struct timespec times[2] = {toTimespec(iNode->Accessed), toTimespec(iNode->Modified)};
  return ::futimens(fd, times) == 0;
}
