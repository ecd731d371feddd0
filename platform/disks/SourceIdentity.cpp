#include "platform/disks/SourceIdentity.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/disks/MountLookup.h"

namespace fs = std::filesystem;

namespace {

fs::path entryOf(uint64_t device, const fs::path& sysDevBlock) {
  return sysDevBlock / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
}

// "major:minor" as sysfs writes a "dev" file; 0 when it holds none.
uint64_t sysDevNumber(const fs::path& file) {
  std::ifstream in(file);
  unsigned maj = 0, min = 0;
  char colon = 0;
  if (!(in >> maj >> colon >> min) || colon != ':') return 0;
  return makedev(maj, min);
}

// The file a loop device reads, by the name sysfs gives it; false when the
// disk is no loop device or its file has no name any more. Users may not
// open loop devices to ask the driver, but they may read this.
bool loopBackingFile(uint64_t disk, const fs::path& sysDevBlock, SourceIdentity::FileId& id) {
  std::ifstream in(entryOf(disk, sysDevBlock) / "loop" / "backing_file", std::ios::binary);
  std::string name{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!name.empty() && name.back() == '\n') name.pop_back();
  // The kernel marks a file that was deleted so; whatever has that name now
  // is another file.
  static const std::string kDeleted = " (deleted)";
  if (name.empty() || (name.size() > kDeleted.size() && name.ends_with(kDeleted))) return false;
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return false;
  id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

}  // namespace

uint64_t WholeDiskOf(uint64_t rdev, const fs::path& sysDevBlock) {
  std::error_code ec;
  const fs::path entry = fs::canonical(entryOf(rdev, sysDevBlock), ec);
  if (ec) return 0;
  // A partition's folder lies in its disk's and holds a "partition" file.
  if (fs::exists(entry / "partition", ec)) return sysDevNumber(entry.parent_path() / "dev");
  return sysDevNumber(entry / "dev");
}

SourceIdentity SourceIdentity::Of(int fd, const fs::path& sysDevBlock) {
  SourceIdentity id;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return id;
  id.known = true;
  id.file = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (S_ISBLK(st.st_mode)) {
    id.blockDevice = true;
    id.disk = WholeDiskOf(st.st_rdev, sysDevBlock);
    if (id.disk == 0) id.disk = st.st_rdev;
    id.AddFileBehind(fd);
  }
  return id;
}

void SourceIdentity::AddFileBehind(int fd) {
  // The loop driver answers for a partition of its disk as for the disk.
  struct loop_info64 info {};
  if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return;
  // The kernel encodes the backing file's device as stat does.
  const FileId backing{info.lo_device, info.lo_inode};
  if (std::find(behind.begin(), behind.end(), backing) == behind.end()) behind.push_back(backing);
}

SourceIdentity::Part SourceIdentity::PartOf(const struct stat& st, const fs::path& sysDevBlock) const {
  if (!known) return Part::None;
  const FileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (id == file) return Part::Source;
  if (std::find(behind.begin(), behind.end(), id) != behind.end()) return Part::FileBehind;
  if (blockDevice && S_ISBLK(st.st_mode) && (st.st_rdev == disk || WholeDiskOf(st.st_rdev, sysDevBlock) == disk))
    return Part::SameDisk;
  return Part::None;
}

namespace {

// Every device of the btrfs that device belongs to, as sysfs lists them in
// fs/btrfs/<uuid>/devices: the mount table names only one of them.
void btrfsDevices(uint64_t device, const fs::path& sysDevBlock, std::vector<uint64_t>& out) {
  const fs::path btrfs = sysDevBlock.parent_path().parent_path() / "fs" / "btrfs";
  std::error_code ec;
  for (fs::directory_iterator fsIt(btrfs, ec), end; !ec && fsIt != end; fsIt.increment(ec)) {
    std::vector<uint64_t> members;
    std::error_code devEc;
    for (fs::directory_iterator it(fsIt->path() / "devices", devEc); !devEc && it != end; it.increment(devEc))
      if (const uint64_t member = sysDevNumber(it->path() / "dev")) members.push_back(member);
    if (std::find(members.begin(), members.end(), device) != members.end()) {
      out.insert(out.end(), members.begin(), members.end());
      return;
    }
  }
}

// What a mounted file system writes to, as far as the table tells: the
// block device its source names (and a btrfs's other devices), the file it
// names (a FUSE file system over an image file), or the folder an overlay
// writes into.
void writtenBy(const MountLookup::Mount& mount, const fs::path& sysDevBlock, std::vector<uint64_t>& devices,
               std::vector<SourceIdentity::FileId>& files, std::vector<fs::path>& folders) {
  struct stat st {};
  if (!mount.source.empty() && mount.source[0] == '/' && ::stat(mount.source.c_str(), &st) == 0) {
    if (S_ISBLK(st.st_mode)) {
      devices.push_back(st.st_rdev);
      if (mount.fsType == "btrfs") btrfsDevices(st.st_rdev, sysDevBlock, devices);
    } else if (S_ISREG(st.st_mode)) {
      files.push_back({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    }
  }
  if (mount.fsType == "overlay")
    if (std::string upper = MountLookup::OptionValue(mount.superOptions, "upperdir"); !upper.empty())
      folders.push_back(upper);
}

// Whether mount has the file system of device number device. A btrfs gives
// each subvolume a number of its own that the table does not show: that of
// a mounted one is its mount point's. Only mounts of a disk are asked so, as
// a network mount may hang a stat.
bool mountHas(const MountLookup::Mount& mount, uint64_t device) {
  if (mount.device == device) return true;
  if (major(mount.device) != 0 || mount.source.empty() || mount.source[0] != '/') return false;
  struct stat source {}, point {};
  return ::stat(mount.source.c_str(), &source) == 0 && S_ISBLK(source.st_mode) &&
         ::stat(mount.mountPoint.c_str(), &point) == 0 && static_cast<uint64_t>(point.st_dev) == device;
}

}  // namespace

SourceIdentity::Part SourceIdentity::PartStoring(uint64_t fileSystem, const fs::path& sysDevBlock,
                                                 const fs::path& mountInfo) const {
  if (fileSystem == 0) return Part::None;
  return partStoring({fileSystem}, {}, sysDevBlock, mountInfo);
}

SourceIdentity::Part SourceIdentity::PartStoringFolder(const fs::path& folder, const fs::path& sysDevBlock,
                                                       const fs::path& mountInfo) const {
  return partStoring({}, {folder}, sysDevBlock, mountInfo);
}

SourceIdentity::Part SourceIdentity::partStoring(std::vector<uint64_t> pending, std::vector<fs::path> folders,
                                                 const fs::path& sysDevBlock, const fs::path& mountInfo) const {
  if (!known) return Part::None;
  std::optional<std::vector<MountLookup::Mount>> table;  // read when first needed
  auto mounts = [&]() -> const std::vector<MountLookup::Mount>& {
    if (!table) table = MountLookup::Mounts(mountInfo);
    return *table;
  };
  // The devices, then those they are stacked on, those holding the files of
  // loop devices and those of the mounts they stand for, each once (many
  // mounts of one file system name the same ones); a bound on the work keeps
  // a strange sysfs or table from holding us.
  std::vector<uint64_t> seen;
  std::vector<FileId> files, seenFiles;  // what mounts read, as loop devices read their files
  std::vector<fs::path> seenFolders;
  for (int steps = 0; (!pending.empty() || !folders.empty() || !files.empty()) && steps < 64;) {
    if (!files.empty()) {
      const FileId read = files.back();
      files.pop_back();
      if (std::find(seenFiles.begin(), seenFiles.end(), read) != seenFiles.end()) continue;
      seenFiles.push_back(read);
      ++steps;
      if (read == file) return Part::Source;
      if (std::find(behind.begin(), behind.end(), read) != behind.end()) return Part::FileBehind;
      pending.push_back(read.device);
      continue;
    }
    if (!folders.empty()) {
      const fs::path folder = folders.back();
      folders.pop_back();
      if (std::find(seenFolders.begin(), seenFolders.end(), folder) != seenFolders.end()) continue;
      seenFolders.push_back(folder);
      ++steps;
      struct statx sx {};
      if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_MNT_ID, &sx) != 0) {
        // A folder this user may not look into (an overlay's upper folder
        // often is one): the mount its name lies under.
        std::error_code ec;
        const fs::path absolute = fs::absolute(folder, ec).lexically_normal();
        if (const auto* under = ec ? nullptr : MountLookup::MountOfPath(mounts(), absolute.string()))
          writtenBy(*under, sysDevBlock, pending, files, folders);
        continue;
      }
      pending.push_back(makedev(sx.stx_dev_major, sx.stx_dev_minor));
      if (sx.stx_mask & STATX_MNT_ID)
        for (const auto& mount : mounts())
          if (static_cast<uint64_t>(mount.id) == sx.stx_mnt_id) writtenBy(mount, sysDevBlock, pending, files, folders);
      continue;
    }
    const uint64_t device = pending.back();
    pending.pop_back();
    if (device == 0 || std::find(seen.begin(), seen.end(), device) != seen.end()) continue;
    seen.push_back(device);
    ++steps;
    const uint64_t whole = WholeDiskOf(device, sysDevBlock);
    if (whole == 0) {
      // No block device the kernel lists (btrfs, an overlay, tmpfs): the
      // mount of that file system tells what it writes to.
      for (const auto& mount : mounts())
        if (mountHas(mount, device)) writtenBy(mount, sysDevBlock, pending, files, folders);
      continue;
    }
    if (blockDevice && (device == disk || whole == disk)) return Part::SameDisk;
    if (FileId backing; loopBackingFile(whole, sysDevBlock, backing)) {
      if (backing == file) return Part::Source;
      if (std::find(behind.begin(), behind.end(), backing) != behind.end()) return Part::FileBehind;
      // The loop device's file lies on a file system of its own, which may
      // in turn be stored in the source.
      pending.push_back(backing.device);
    }
    for (const uint64_t upper : {device, whole}) {
      std::error_code ec;
      for (fs::directory_iterator it(entryOf(upper, sysDevBlock) / "slaves", ec), end; !ec && it != end;
           it.increment(ec))
        if (const uint64_t lower = sysDevNumber(it->path() / "dev")) pending.push_back(lower);
    }
  }
  return Part::None;
}
