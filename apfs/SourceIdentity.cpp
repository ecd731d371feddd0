#include "apfs/SourceIdentity.h"

#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// "major:minor" as sysfs writes a "dev" file; 0 when it holds none.
uint64_t sysDevNumber(const fs::path& file) {
  std::ifstream in(file);
  unsigned maj = 0, min = 0;
  char colon = 0;
  if (!(in >> maj >> colon >> min) || colon != ':') return 0;
  return makedev(maj, min);
}

}  // namespace

uint64_t WholeDiskOf(uint64_t rdev, const fs::path& sysDevBlock) {
  std::error_code ec;
  const fs::path entry =
      fs::canonical(sysDevBlock / (std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev))), ec);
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
