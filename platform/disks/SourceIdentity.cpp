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

using ByteRange = SourceIdentity::ByteRange;

uint64_t addSaturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// r, bytes of a device, as bytes of what the device shows them from: the
// device's bytes are into's, from its start.
ByteRange shifted(const ByteRange& r, const ByteRange& into) {
  ByteRange out{addSaturated(into.start, r.start), UINT64_MAX};
  out.end = r.end == UINT64_MAX ? into.end : std::min(into.end, addSaturated(into.start, r.end));
  out.start = std::min(out.start, out.end);
  return out;
}

// A number sysfs writes in a file of its own; nullopt when it holds none.
std::optional<uint64_t> sysfsCount(const fs::path& file) {
  std::ifstream in(file);
  unsigned long long value = 0;
  if (!(in >> value)) return std::nullopt;
  return static_cast<uint64_t>(value);
}

// The bytes of block device device on its whole disk: a partition's from its
// start and size (in 512-byte units whatever the disk's sectors), a whole
// disk's all of them; all of the disk too where sysfs does not tell.
ByteRange onWholeDisk(uint64_t device, const fs::path& sysDevBlock) {
  std::error_code ec;
  const fs::path entry = fs::canonical(entryOf(device, sysDevBlock), ec);
  if (ec || !fs::exists(entry / "partition", ec)) return {};
  const auto start = sysfsCount(entry / "start"), size = sysfsCount(entry / "size");
  if (!start || !size || *start > UINT64_MAX / 512 || *size > UINT64_MAX / 512) return {};
  return {*start * 512, addSaturated(*start * 512, *size * 512)};
}

// What a loop device shows, as sysfs tells any user: the file (or block
// device) it reads, and where in it. Users may not open loop devices to ask
// the driver.
struct LoopBacking {
  bool blockDevice = false;
  SourceIdentity::FileId file;  // a file's device and inode
  uint64_t rdev = 0;            // a block device's number
  ByteRange window;             // the bytes of it the loop device shows
};

// False when the disk is no loop device or its file has no name any more.
bool loopBacking(uint64_t disk, const fs::path& sysDevBlock, LoopBacking& out) {
  const fs::path loop = entryOf(disk, sysDevBlock) / "loop";
  std::ifstream in(loop / "backing_file", std::ios::binary);
  std::string name{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!name.empty() && name.back() == '\n') name.pop_back();
  // The kernel marks a file that was deleted so; whatever has that name now
  // is another file.
  static const std::string kDeleted = " (deleted)";
  if (name.empty() || (name.size() > kDeleted.size() && name.ends_with(kDeleted))) return false;
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return false;
  out.blockDevice = S_ISBLK(st.st_mode);
  out.file = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  out.rdev = out.blockDevice ? static_cast<uint64_t>(st.st_rdev) : 0;
  // Without the numbers, all of the file.
  const uint64_t offset = sysfsCount(loop / "offset").value_or(0);
  const uint64_t limit = sysfsCount(loop / "sizelimit").value_or(0);
  out.window = {offset, limit == 0 ? UINT64_MAX : addSaturated(offset, limit)};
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

namespace {

// The stretch r of block device device, on its whole disk and on whatever a
// loop device below shows it from, down to files and disks that are no loop
// devices.
void addStretches(uint64_t device, const ByteRange& r, const fs::path& sysDevBlock,
                  std::vector<SourceIdentity::Stretch>& out, int depth = 0) {
  uint64_t whole = WholeDiskOf(device, sysDevBlock);
  if (whole == 0) whole = device;
  const ByteRange onDisk = shifted(r, onWholeDisk(device, sysDevBlock));
  out.push_back({whole, {}, onDisk});
  LoopBacking loop;
  if (depth >= 8 || !loopBacking(whole, sysDevBlock, loop)) return;
  if (loop.blockDevice) addStretches(loop.rdev, shifted(onDisk, loop.window), sysDevBlock, out, depth + 1);
  else out.push_back({0, loop.file, shifted(onDisk, loop.window)});
}

}  // namespace

SourceIdentity SourceIdentity::Of(int fd, uint64_t start, uint64_t length, const fs::path& sysDevBlock) {
  SourceIdentity id;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return id;
  id.known = true;
  id.file = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  const ByteRange read{start, addSaturated(start, length)};
  if (!S_ISBLK(st.st_mode)) {
    id.reads.push_back({0, id.file, read});
    return id;
  }
  id.blockDevice = true;
  id.disk = WholeDiskOf(st.st_rdev, sysDevBlock);
  if (id.disk == 0) id.disk = st.st_rdev;
  addStretches(st.st_rdev, read, sysDevBlock, id.reads);
  id.AddFileBehind(fd);
  return id;
}

void SourceIdentity::AddFileBehind(int fd) {
  // The driver knows the file behind a loop device also when its name is
  // gone; it answers for a partition as for its disk. The kernel encodes
  // the file's device as stat does.
  struct loop_info64 info {};
  if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return;
  const FileId backing{info.lo_device, info.lo_inode};
  if (std::find(behind.begin(), behind.end(), backing) == behind.end()) behind.push_back(backing);
  // What the loop device shows of it now (another file or window than when
  // the source was opened, for all we know), for what is read on its disk.
  const auto onDisk = std::find_if(reads.begin(), reads.end(), [&](const Stretch& s) { return s.disk == disk; });
  if (disk == 0 || onDisk == reads.end()) return;
  const ByteRange window{info.lo_offset,
                         info.lo_sizelimit == 0 ? UINT64_MAX : addSaturated(info.lo_offset, info.lo_sizelimit)};
  const Stretch inFile{0, backing, shifted(onDisk->bytes, window)};
  if (std::find(reads.begin(), reads.end(), inFile) == reads.end()) reads.push_back(inFile);
}

std::vector<SourceIdentity::Stretch> SourceIdentity::stretches() const {
  std::vector<Stretch> all = reads;
  if (all.empty()) {
    if (blockDevice) all.push_back({disk, {}, {}});
    all.push_back({0, file, {}});
  }
  // A file a loop device was given after the source was opened: what it
  // shows of it is not known, so all of it.
  for (const FileId& id : behind)
    if (std::none_of(all.begin(), all.end(), [&](const Stretch& s) { return s.disk == 0 && s.file == id; }))
      all.push_back({0, id, {}});
  return all;
}

bool SourceIdentity::readsOnDisk(uint64_t wholeDisk, const ByteRange& bytes) const {
  const auto all = stretches();
  return std::any_of(all.begin(), all.end(),
                     [&](const Stretch& s) { return s.disk != 0 && s.disk == wholeDisk && s.bytes.Overlaps(bytes); });
}

bool SourceIdentity::readsInFile(const FileId& id, const ByteRange& bytes) const {
  const auto all = stretches();
  return std::any_of(all.begin(), all.end(),
                     [&](const Stretch& s) { return s.disk == 0 && s.file == id && s.bytes.Overlaps(bytes); });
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

SourceIdentity::Part SourceIdentity::partStoring(std::vector<uint64_t> devices, std::vector<fs::path> folders,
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
  // a strange sysfs or table from holding us. Each device and file comes with
  // the bytes of it the file system may store data in: all of it, but for
  // what a loop device shows of its file or disk.
  std::vector<std::pair<uint64_t, ByteRange>> pending, seen;
  for (const uint64_t device : devices) pending.push_back({device, {}});
  std::vector<std::pair<FileId, ByteRange>> files, seenFiles;  // what mounts and loop devices read
  std::vector<fs::path> seenFolders;
  // What mounts write to: all of each device and file.
  auto writtenByMount = [&](const MountLookup::Mount& mount) {
    std::vector<uint64_t> mountDevices;
    std::vector<FileId> mountFiles;
    writtenBy(mount, sysDevBlock, mountDevices, mountFiles, folders);
    for (const uint64_t device : mountDevices) pending.push_back({device, {}});
    for (const FileId& id : mountFiles) files.push_back({id, {}});
  };
  for (int steps = 0; (!pending.empty() || !folders.empty() || !files.empty()) && steps < 64;) {
    if (!files.empty()) {
      const auto read = files.back();
      files.pop_back();
      if (std::find(seenFiles.begin(), seenFiles.end(), read) != seenFiles.end()) continue;
      seenFiles.push_back(read);
      ++steps;
      if (readsInFile(read.first, read.second)) return read.first == file ? Part::Source : Part::FileBehind;
      // The file's data may lie anywhere on its file system.
      pending.push_back({read.first.device, {}});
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
          writtenByMount(*under);
        continue;
      }
      pending.push_back({makedev(sx.stx_dev_major, sx.stx_dev_minor), {}});
      if (sx.stx_mask & STATX_MNT_ID)
        for (const auto& mount : mounts())
          if (static_cast<uint64_t>(mount.id) == sx.stx_mnt_id) writtenByMount(mount);
      continue;
    }
    const auto [device, bytes] = pending.back();
    pending.pop_back();
    if (device == 0 || std::find(seen.begin(), seen.end(), std::pair{device, bytes}) != seen.end()) continue;
    seen.push_back({device, bytes});
    ++steps;
    const uint64_t whole = WholeDiskOf(device, sysDevBlock);
    if (whole == 0) {
      // No block device the kernel lists (btrfs, an overlay, tmpfs): the
      // mount of that file system tells what it writes to.
      for (const auto& mount : mounts())
        if (mountHas(mount, device)) writtenByMount(mount);
      continue;
    }
    const ByteRange onDisk = shifted(bytes, onWholeDisk(device, sysDevBlock));
    if (readsOnDisk(whole, onDisk)) return Part::SameDisk;
    if (LoopBacking loop; loopBacking(whole, sysDevBlock, loop)) {
      // The loop device's file lies on a file system of its own, which may
      // in turn be stored in the source.
      if (loop.blockDevice) pending.push_back({loop.rdev, shifted(onDisk, loop.window)});
      else files.push_back({loop.file, shifted(onDisk, loop.window)});
    }
    // Mappings (device-mapper, md) are not for users to read: all of each
    // device below.
    for (const uint64_t upper : {device, whole}) {
      std::error_code ec;
      for (fs::directory_iterator it(entryOf(upper, sysDevBlock) / "slaves", ec), end; !ec && it != end;
           it.increment(ec))
        if (const uint64_t lower = sysDevNumber(it->path() / "dev")) pending.push_back({lower, {}});
    }
  }
  return Part::None;
}
