/*
 * Parses a mountinfo-format table into Mount records and answers lookups over it: the mount
 * holding a path, an option's value, the source at a mount point, the mount points of a source,
 * and the mounted partitions of a disk. Every public function that takes a table path rereads it
 * through readTable, so nothing is cached between calls. Paths are compared as text, after
 * weakly_canonical where a function applies it. Octal escapes in fields are decoded by unescape.
 */
#include "platform/disks/MountLookup.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace MountLookup {

namespace {

// mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The first digit is limited to 0-3 so the value fits in a byte: "\040" gives 0*64+4*8+0 = 32,
    // a blank.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Fields: id parent major:minor root mountpoint options [optional...] - fstype source superoptions
std::vector<Mount> readTable(const std::filesystem::path& mountInfo) {
  std::vector<Mount> entries;
  std::ifstream in(mountInfo);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // This skips lines with no mount point, or with no file system type or source after the "-".
    if (f.size() < 5 || dash + 2 >= f.size()) continue;
    Mount m;
    m.id = std::atoi(f[0].c_str());
    unsigned major = 0, minor = 0;
    // The device stays 0 when the field is not major:minor.
    if (std::sscanf(f[2].c_str(), "%u:%u", &major, &minor) == 2) m.device = makedev(major, minor);
    m.mountPoint = unescape(f[4]);
    m.fsType = unescape(f[dash + 1]);
    m.source = unescape(f[dash + 2]);
    if (dash + 3 < f.size()) m.superOptions = f[dash + 3];  // unescaped option by option
    entries.push_back(std::move(m));
  }
  return entries;
}

bool isWithin(const std::string& path, const std::string& mountPoint) {
  // The root holds every absolute path.
  if (mountPoint == "/") return !path.empty() && path[0] == '/';
  // Requiring a '/' after the prefix keeps "/mnt/ab" out of "/mnt/a".
  return path == mountPoint || (path.rfind(mountPoint, 0) == 0 && path.size() > mountPoint.size() &&
                                path[mountPoint.size()] == '/');
}

}  // namespace

std::vector<Mount> Mounts(const std::filesystem::path& mountInfo) { return readTable(mountInfo); }

const Mount* MountOfPath(const std::vector<Mount>& mounts, const std::string& path) {
  const Mount* best = nullptr;
  for (const Mount& m : mounts)
    if (isWithin(path, m.mountPoint) && (!best || m.mountPoint.size() >= best->mountPoint.size())) best = &m;
  return best;
}

std::string OptionValue(const std::string& options, const std::string& name) {
  // Commas inside a value are written escaped, so every comma ends an option.
  for (size_t at = 0; at <= options.size();) {
    // With no further comma, find returns npos, and min clamps it so the last option is still
    // read.
    const size_t end = std::min(options.find(',', at), options.size());
    const std::string option = options.substr(at, end - at);
    // With name "upperdir", "upperdir=/a" matches, but "upperdirs=/a" and a bare "upperdir" do
    // not.
    if (option.size() > name.size() && option.compare(0, name.size(), name) == 0 && option[name.size()] == '=')
      return unescape(option.substr(name.size() + 1));
    at = end + 1;
  }
  return "";
}

std::string DeviceOfPath(const std::filesystem::path& path, const std::filesystem::path& mountInfo) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  const std::vector<Mount> mounts = readTable(mountInfo);
  // If canonicalization fails, the path's own text is matched instead.
  const Mount* holding = MountOfPath(mounts, (ec ? path : canonical).string());
  return holding ? holding->source : "";
}

std::string SourceOfMountPoint(const std::filesystem::path& path, const std::filesystem::path& mountInfo) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  std::string p = (ec ? path : canonical).string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string source;
  for (const Mount& e : readTable(mountInfo))
    if (e.mountPoint == p) source = e.source;
  return source;
}

std::vector<std::string> MountPointsOfDevice(const std::string& device, const std::filesystem::path& mountInfo) {
  std::vector<std::string> points;
  for (const Mount& e : readTable(mountInfo))
    if (e.source == device) points.push_back(e.mountPoint);
  return points;
}

std::vector<std::string> MountedPartsOfDisk(const std::string& diskPath, const std::filesystem::path& mountInfo) {
  std::vector<std::string> parts;
  for (const Mount& e : readTable(mountInfo)) {
    if (e.source.rfind(diskPath, 0) != 0) continue;
    std::string rest = e.source.substr(diskPath.size());
    // A disk whose name ends in a digit numbers its partitions behind a "p".
    const bool needsP = !diskPath.empty() && diskPath.back() >= '0' && diskPath.back() <= '9';
    // For "/dev/nvme0n1", "/dev/nvme0n1p2" leaves rest "2", but "/dev/nvme0n12" leaves "" and is
    // rejected. For "/dev/sda", "/dev/sdab" leaves "ab" and is rejected.
    if (needsP) rest = !rest.empty() && rest[0] == 'p' ? rest.substr(1) : "";
    bool isPart = e.source == diskPath ||
                  (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos);
    // One source mounted at several points is listed once.
    if (isPart && std::find(parts.begin(), parts.end(), e.source) == parts.end()) parts.push_back(e.source);
  }
  return parts;
}

}  // namespace MountLookup
