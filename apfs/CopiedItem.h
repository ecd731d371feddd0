#pragma once
// Copies one entry of an opened APFS volume (a file, a folder or a whole
// volume) out into the ordinary file system, in three passes over a tree of
// nodes: Gather lists the folders, AddSize reads the inodes and sums their
// sizes, Write creates the folders and copies the files.
//
// Names from the image never leave the destination: every file and folder is
// made relative to its parent's open directory, never through a symbolic link,
// and files are created exclusively, so nothing that exists is overwritten.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apfs/Corvane.h"
#include "platform/disks/SourceIdentity.h"

class CopiedItem;
using CopiedItemRef = std::shared_ptr<CopiedItem>;

class CopiedItem {
  struct Private {};
  struct GatherState;

 public:
  // The tree below entry; partial when cancel stopped the building.
  static CopiedItemRef Gather(const Corvane::APFSDirEntryRef& entry, std::atomic<bool>& cancel);

  CopiedItem(Private, const Corvane::APFSVolumeRef& vol, Corvane::APFSDirEntryRef entry, std::atomic<bool>& cancel,
             GatherState& state);
  virtual ~CopiedItem() = default;

  // Adds the logical and physical sizes of this node and every node below.
  virtual void AddSize(const Corvane::APFSVolumeRef& vol, int64_t& logical, int64_t& physical,
                       std::atomic<bool>& cancel);
  // Writes this node at dest: a folder there (merged into an existing one),
  // a file there or at a free "_$" name beside it; nothing where
  // DestinationRefusal refuses dest for the entry's disk. A failure sets cancel and
  // puts its text in errMsg; a cancel leaves errMsg alone. The file being
  // written when either comes is removed, and so is every folder this copy
  // made and had not finished that holds nothing then (deepest first); what
  // was written before stays, with the folders that hold it, and so does a
  // folder copied whole, empty or not.
  virtual void Write(const std::filesystem::path& dest, std::atomic<int64_t>& bytesDone, std::atomic<bool>& cancel,
                     std::string& errMsg);

  // Why nothing may be copied to dest: the folder it goes into (or dest
  // itself, an existing folder the copy goes into) is on a file system
  // stored in source, which is only ever read. "" when nothing is.
  static std::string DestinationRefusal(const std::filesystem::path& dest, const SourceIdentity& source);

  // A folder as a copy made it: its device and inode tell it from a folder
  // put at its name since, which is never removed.
  struct MadeFolder {
    dev_t device = 0;
    ino_t inode = 0;
  };
  // Makes the folder at dest for a folder's copy to go into: nothing when
  // anything is at dest already (a symbolic link is not followed) or the
  // folder cannot be made.
  static std::optional<MadeFolder> MakeFolder(const std::filesystem::path& dest);
  // Removes the folder at dest while it is still the one made and empty
  // (rmdir, never what it holds), so that a copy that failed or was stopped
  // leaves nothing to block the next try under that name. Answers whether
  // it went.
  static bool RemoveMadeFolder(const std::filesystem::path& dest, const MadeFolder& made);

  // The name a file of the image gets on our side: "/" (which no name here
  // can hold) becomes ":". "" when the name cannot be used at all.
  static std::string CleanedName(const std::string& name);

  // Tests only: when set, runs on the copying thread after each piece of a
  // file's data is written and counted, before the stop flag is looked at
  // again, so a test decides where a copy is stopped. Unset in the program.
  static inline std::function<void()> AfterPieceForTesting;
  // How many stretches read ahead are held now (at most one at any time).
  static inline std::atomic<int> LiveReadAheadsForTesting{0};

  Corvane::APFSiNodeRef iNode;
  std::vector<CopiedItemRef> Children;
  Corvane::APFSDirEntryRef Item;
  Corvane::APFSDirectoryRef Dir;
  // The name a file was written under, which is a free "_$" name when the
  // chosen one was taken; "" until the file is written whole.
  std::string WrittenName;

 private:
  void writeAt(int dirFd, const std::string& dirPath, const std::string& name, std::atomic<int64_t>& bytesDone,
               std::atomic<bool>& cancel, std::string& errMsg);
  void writeChildren(int dirFd, const std::string& dirPath, std::atomic<int64_t>& bytesDone,
                     std::atomic<bool>& cancel, std::string& errMsg);
  bool writeFileTo(const Corvane::APFSVolumeRef& vol, int dirFd, const std::string& dirPath, std::string name,
                   std::atomic<int64_t>& bytesDone, std::atomic<bool>& cancel, std::string& errMsg);
  bool writeExtents(const Corvane::APFSVolumeRef& vol, int fd, const std::string& path,
                    std::atomic<int64_t>& bytesDone, std::atomic<bool>& cancel, std::string& errMsg);
  bool writeLogicalData(const Corvane::APFSVolumeRef& vol, int fd, const std::string& path,
                        std::atomic<int64_t>& bytesDone, std::atomic<bool>& cancel, std::string& errMsg);
  // Below a copy that failed or was stopped: removes the folders made in
  // the folder written at `name` of dirFd that hold nothing, deepest first,
  // and that folder too when it was made and is left empty.
  void removeFoldersLeftEmpty(int dirFd, const std::string& name);
  // Reads iNode, once.
  void readInode(const Corvane::APFSVolumeRef& vol);
  bool applyFileAttributes(int fd);
  // Reads the data of the small files among Children from `from` on, up to
  // about kReadAheadBytes of it, in the order of their blocks (from the
  // highest when downwards), for each one's mReadAhead; answers where that
  // stretch ends. A file whose data cannot be read so is left to be read at
  // its turn, which tells what failed. A stretch ends before a folder, so
  // that the folder's own stretches are never read while one of ours is
  // held: one stretch at most is held, however deep the tree.
  size_t readAhead(size_t from, bool downwards, std::atomic<bool>& cancel);
  // Bytes the copy of this node and those below puts on a destination of
  // this block size, each file rounded up: from the allocated sizes, or
  // exactly, without holes, from the extent lists.
  uint64_t bytesToWrite(uint64_t blockSize, bool exact) const;

  // The folder this node was written into, and whether the copy made it.
  std::optional<MadeFolder> mFolder;
  bool mMadeFolder = false;
  bool mWhole = false;  // everything in the folder was written
  // Why this folder is not listed: it contains itself, or lies too deep.
  std::string mNotListed;
  // Why the inode could not be read: the library's message.
  std::string mNotRead;
  bool mInodeRead = false;
  // The data of a stretch of small files read ahead, held by each of them
  // (see readAhead): every file's pieces together, in the order writeExtents
  // takes them from its extent list, their bytes in one buffer.
  struct ReadAhead {
    ReadAhead() { ++LiveReadAheadsForTesting; }
    ~ReadAhead() { --LiveReadAheadsForTesting; }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    struct Piece {
      uint64_t block;
      int32_t length;
      size_t at;  // in bytes
      size_t owner;  // index in Children
    };
    std::vector<Piece> pieces;
    std::unique_ptr<uint8_t[]> bytes;
  };
  // This file's pieces in mReadAhead: [mAheadFirst, mAheadEnd); none when
  // it is read at its turn.
  std::shared_ptr<const ReadAhead> mReadAhead;
  size_t mAheadFirst = 0, mAheadEnd = 0;
};
