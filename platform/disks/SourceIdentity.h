#pragma once
// What a window or a tool reads, known by the descriptor it holds open and
// not by a path, which may name another file by now: the file or device node
// itself, for a block device the whole disk it belongs to, and for a loop
// device (or a partition of one) the file whose bytes it shows. Nothing
// written may take the place of any of these. What is read is a stretch of
// bytes (a container, not the whole disk around it): a file system may be
// written to only where it stores nothing inside that stretch, on the disk
// or in the files that loop devices show it through.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <vector>

struct SourceIdentity {
  struct FileId {
    uint64_t device = 0;  // st_dev
    uint64_t inode = 0;   // st_ino
    bool operator==(const FileId&) const = default;
  };

  // Bytes from start up to end (not included).
  struct ByteRange {
    uint64_t start = 0;
    uint64_t end = UINT64_MAX;
    bool Overlaps(const ByteRange& other) const { return start < other.end && other.start < end; }
    bool operator==(const ByteRange&) const = default;
  };
  // A stretch that is read, on a whole disk (disk, by device number) or in a
  // file (file, when disk is 0).
  struct Stretch {
    uint64_t disk = 0;
    FileId file;
    ByteRange bytes;
    bool operator==(const Stretch&) const = default;
  };

  bool known = false;  // false: nothing held open, nothing refused
  bool blockDevice = false;
  FileId file;                 // what the descriptor holds
  uint64_t disk = 0;           // block devices: the whole disk's device number
  std::vector<FileId> behind;  // the files that loop devices of the disk read
  // What is read, on the disk and in every file or disk a loop device below
  // shows it from. Empty: all of the disk, the file and every file behind.
  std::vector<Stretch> reads;

  // The identity of what fd holds open; known is false when it cannot be
  // examined. What is read is the bytes from start, up to length of them
  // (of the file, or of the block device: a partition's own bytes).
  // sysDevBlock is the kernel's folder of block devices by number.
  static SourceIdentity Of(int fd, uint64_t start = 0, uint64_t length = UINT64_MAX,
                           const std::filesystem::path& sysDevBlock = "/sys/dev/block");
  // Adds the file behind the loop device that fd holds, if it is one, with
  // what the device shows of it now of the bytes read on its disk.
  void AddFileBehind(int fd);

  enum class Part { None, Source, FileBehind, SameDisk };
  // Which part of the source the file of st is: the source itself, the
  // file behind it, or (a block device) a node of the same disk.
  Part PartOf(const struct stat& st, const std::filesystem::path& sysDevBlock = "/sys/dev/block") const;
  // Which part of the source stores the file system on block device
  // fileSystem (a folder's st_dev), inside the bytes that are read: a part
  // of the source disk (SameDisk; another partition beside the container is
  // none), or a loop device, or a partition of one, reading the source image
  // (Source) or the file behind the source (FileBehind) there; also through
  // devices stacked on those (device-mapper, md: all of each member, as
  // their mappings are not for users to read) and loop devices whose files
  // lie on those (anywhere on their file systems). A file system whose number names no block device (btrfs,
  // an overlay, a FUSE file system) is followed through the mount table's
  // entry of it: the device or the image file its source names (every
  // device of a btrfs), or for an overlay the file system of its upper
  // folder, which is the one written. Asks only sysfs and the mount table,
  // which any user may read.
  Part PartStoring(uint64_t fileSystem, const std::filesystem::path& sysDevBlock = "/sys/dev/block",
                   const std::filesystem::path& mountInfo = "/proc/self/mountinfo") const;
  // The same for the file system that holds folder, found also through the
  // mount it lies in: a btrfs subvolume has a number the table does not show.
  Part PartStoringFolder(const std::filesystem::path& folder,
                         const std::filesystem::path& sysDevBlock = "/sys/dev/block",
                         const std::filesystem::path& mountInfo = "/proc/self/mountinfo") const;

 private:
  Part partStoring(std::vector<uint64_t> devices, std::vector<std::filesystem::path> folders,
                   const std::filesystem::path& sysDevBlock, const std::filesystem::path& mountInfo) const;
  std::vector<Stretch> stretches() const;
  bool readsOnDisk(uint64_t wholeDisk, const ByteRange& bytes) const;
  bool readsInFile(const FileId& id, const ByteRange& bytes) const;
};

// The device number of the whole disk that the block device rdev belongs to:
// its own for a whole disk, its parent's for a partition; 0 when the kernel
// does not know it.
uint64_t WholeDiskOf(uint64_t rdev, const std::filesystem::path& sysDevBlock = "/sys/dev/block");
