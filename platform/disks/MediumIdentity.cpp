#include "platform/disks/MediumIdentity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

namespace {

// The first line of a sysfs file as an unsigned number; 0 when absent.
uint64_t sysNumber(const std::filesystem::path& file) {
  std::ifstream in(file);
  uint64_t value = 0;
  if (!(in >> value)) return 0;
  return value;
}

}  // namespace

MediumIdentity MediumIdentity::Of(const std::string& path, const std::filesystem::path& sysDevBlock) {
  MediumIdentity id;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return id;
  if (S_ISBLK(st.st_mode)) {
    const std::filesystem::path entry =
        sysDevBlock / (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
    id.blockDevice = true;
    id.device = st.st_rdev;
    id.diskSeq = sysNumber(entry / "diskseq");
    // sysfs counts the size in 512-byte sectors whatever the device's own.
    const uint64_t sectors = sysNumber(entry / "size");
    id.size = sectors <= static_cast<uint64_t>(INT64_MAX / 512) ? static_cast<int64_t>(sectors * 512) : INT64_MAX;
  } else if (S_ISREG(st.st_mode)) {
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.size = st.st_size;
  } else {
    return id;
  }
  id.known = true;
  return id;
}

bool MediumIdentity::IsSameMediumAs(const MediumIdentity& other) const {
  if (!known || !other.known || blockDevice != other.blockDevice || device != other.device) return false;
  return blockDevice ? diskSeq == other.diskSeq : inode == other.inode;
}
