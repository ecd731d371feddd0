#pragma once
// What tells one medium from another behind the same path. Loop devices and
// card readers reuse their device nodes, and an image file can be replaced
// by another of the same name: a path alone does not say the medium is the
// one that was read before.
//
// A block device is its device number, the kernel's disk sequence number
// (new for every medium it is given; 0 on kernels without one) and its
// size; a regular file is its file system, inode, modification time and size.

#include <cstdint>
#include <filesystem>
#include <string>

struct MediumIdentity {
  bool known = false;        // false: nothing could be learnt about the path
  bool blockDevice = false;
  uint64_t device = 0;       // st_rdev of a block device, st_dev of a file
  uint64_t inode = 0;        // files only
  int64_t modifiedNs = 0;    // files only, nanoseconds since 1970
  uint64_t diskSeq = 0;      // block devices only
  int64_t size = 0;          // bytes

  // Everything equal: the medium is as it was (nothing written, nothing resized).
  bool operator==(const MediumIdentity&) const = default;
  // The same medium, maybe grown or written since: the same file, or the
  // same device holding the same medium. False when either is unknown.
  bool IsSameMediumAs(const MediumIdentity& other) const;

  // The identity of the medium at path now; known is false when the path
  // cannot be examined or is neither a block device nor a regular file.
  // sysDevBlock is the kernel's folder of block devices by number.
  static MediumIdentity Of(const std::string& path,
                           const std::filesystem::path& sysDevBlock = "/sys/dev/block");
};
