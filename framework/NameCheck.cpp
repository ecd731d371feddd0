#include "framework/NameCheck.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// CAP_FOWNER lifts the sticky bit's rule (root has it).
bool mayIgnoreStickyRule() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

struct Flags {
  bool immutable = false;
  bool appendOnly = false;
};

// The flags of dir/name ("" for the folder itself). statx tells them without
// opening anything where the file system reports them; elsewhere the file
// system is asked through an open that changes nothing.
Flags flagsOf(int dir, const char* name, bool regular) {
  Flags flags;
  struct statx sx {};
  const int how = AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH);
  const unsigned both = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  if (::statx(dir, name, how, 0, &sx) == 0 && (sx.stx_attributes_mask & both) == both) {
    flags.immutable = (sx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
    flags.appendOnly = (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
    return flags;
  }
  // Only files and folders are opened: a FIFO or device would wake a driver.
  if (*name && !regular) return flags;
  const int fd = ::openat(dir, *name ? name : ".",
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return flags;
  int bits = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &bits) == 0) {
    flags.immutable = (bits & FS_IMMUTABLE_FL) != 0;
    flags.appendOnly = (bits & FS_APPEND_FL) != 0;
  }
  ::close(fd);
  return flags;
}

}  // namespace

std::string NameRemovalRefusal(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (name.empty() || name == "." || name == "..") return path.string() + ": not a file's name";
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    // No folder, no file of that name.
    if (errno == ENOENT) return "";
    return path.string() + ": " + std::strerror(errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dir};

  struct stat file {};
  if (::fstatat(dir, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
    // A name longer than the folder takes names nothing either.
    if (errno == ENOENT || errno == ENAMETOOLONG) return "";
    return path.string() + ": " + std::strerror(errno);
  }
  // Write and search rights on the folder, as the kernel answers them for
  // this process (mode, ACLs, a read-only mount).
  if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0)
    return path.string() + ": its folder " + folder.string() + " can't be changed (" + std::strerror(errno) + ")";
  const Flags folderFlags = flagsOf(dir, "", false);
  if (folderFlags.immutable) return path.string() + ": its folder " + folder.string() + " is immutable";
  if (folderFlags.appendOnly)
    return path.string() + ": its folder " + folder.string() + " is append-only, so nothing in it can be removed";
  const Flags fileFlags = flagsOf(dir, name.c_str(), S_ISREG(file.st_mode) || S_ISDIR(file.st_mode));
  if (fileFlags.immutable) return path.string() + ": it is immutable";
  if (fileFlags.appendOnly) return path.string() + ": it is append-only";
  struct stat dirSt {};
  if (::fstat(dir, &dirSt) == 0 && (dirSt.st_mode & S_ISVTX)) {
    const uid_t me = ::geteuid();
    if (me != file.st_uid && me != dirSt.st_uid && !mayIgnoreStickyRule())
      return path.string() + ": it belongs to another user, in a folder where only a file's owner may remove it";
  }
  return "";
}

std::string FolderNamingRefusal(const std::filesystem::path& folder) {
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return "";
  const Flags flags = flagsOf(dir, "", false);
  ::close(dir);
  if (flags.immutable) return "the folder " + folder.string() + " is immutable, so nothing can be made in it";
  // New files may be made there, but none renamed or removed: a file made
  // under a name of its own would keep that name for good.
  if (flags.appendOnly)
    return "the folder " + folder.string() +
           " is append-only, so a file made in it can't be renamed or removed afterwards";
  return "";
}
