#pragma once
// Which device a mounted volume lives on, from the kernel's mount table.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace MountLookup {

// One line of the table, unescaped.
struct Mount {
  int id = 0;
  uint64_t device = 0;  // the file system's device number: st_dev, except where it hands out
                        // numbers of its own to parts of it (btrfs subvolumes)
  std::string mountPoint, fsType, source, superOptions;
};

// Every mount, in table order; none when the table cannot be read.
std::vector<Mount> Mounts(const std::filesystem::path& mountInfo = "/proc/self/mountinfo");

// The mount among mounts whose mount point is the absolute path or its
// nearest parent (the later of two at one point, which covers the other),
// by the path's text alone; nullptr when none is.
const Mount* MountOfPath(const std::vector<Mount>& mounts, const std::string& path);

// The value of option name among options as the table writes them
// ("rw,upperdir=/a\054b"), unescaped; empty when it is absent.
std::string OptionValue(const std::string& options, const std::string& name);

// The mount source (e.g. "/dev/sdb2") of the mount that holds path: the
// entry with the longest mount point that is path or one of its parents.
// Empty when none is found or the table cannot be read.
std::string DeviceOfPath(const std::filesystem::path& path,
                         const std::filesystem::path& mountInfo = "/proc/self/mountinfo");

// The source of the mount whose mount point is exactly path (the last such
// entry, which covers the earlier ones); empty when path is no mount point.
std::string SourceOfMountPoint(const std::filesystem::path& path,
                               const std::filesystem::path& mountInfo = "/proc/self/mountinfo");

// The mount points whose source is device, in table order.
std::vector<std::string> MountPointsOfDevice(const std::string& device,
                                             const std::filesystem::path& mountInfo = "/proc/self/mountinfo");

// The mounted sources that are the disk at diskPath or one of its partitions
// (diskPath followed by a number, or by "p" and a number when its name
// ends in a digit), each once.
std::vector<std::string> MountedPartsOfDisk(const std::string& diskPath,
                                            const std::filesystem::path& mountInfo = "/proc/self/mountinfo");

}  // namespace MountLookup
