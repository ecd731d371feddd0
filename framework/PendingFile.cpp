#include "framework/PendingFile.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "framework/NameCheck.h"

namespace {

std::atomic<bool> gNamedFilesOnly{false};
std::atomic<bool> gAclsRefused{false};

constexpr const char* kAccessAcl = "system.posix_acl_access";

// The stored access ACL: a version header, then {tag, perm, id} entries.
// The permission of the first entry with the tag, -1 without one.
int aclPerm(const std::string& acl, uint16_t tag) {
  constexpr size_t head = sizeof(posix_acl_xattr_header), size = sizeof(posix_acl_xattr_entry);
  for (size_t at = head; at + size <= acl.size(); at += size) {
    posix_acl_xattr_entry entry;
    std::memcpy(&entry, acl.data() + at, size);
    if (le16toh(entry.e_tag) == tag) return le16toh(entry.e_perm);
  }
  return -1;
}

void setAclPerm(std::string& acl, uint16_t tag, int perm) {
  constexpr size_t head = sizeof(posix_acl_xattr_header), size = sizeof(posix_acl_xattr_entry);
  for (size_t at = head; at + size <= acl.size(); at += size) {
    posix_acl_xattr_entry entry;
    std::memcpy(&entry, acl.data() + at, size);
    if (le16toh(entry.e_tag) != tag) continue;
    entry.e_perm = htole16(static_cast<uint16_t>(perm));
    std::memcpy(acl.data() + at, &entry, size);
  }
}

// The file's access ACL, "" when it has none (or one we can't read).
std::string accessAclOf(const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t size = ::lgetxattr(path.c_str(), kAccessAcl, nullptr, 0);
    if (size <= 0) return "";
    std::string acl(static_cast<size_t>(size), '\0');
    const ssize_t got = ::lgetxattr(path.c_str(), kAccessAcl, acl.data(), acl.size());
    if (got >= 0) {
      acl.resize(static_cast<size_t>(got));
      posix_acl_xattr_header header;
      if (acl.size() < sizeof header) return "";
      std::memcpy(&header, acl.data(), sizeof header);
      return le32toh(header.a_version) == POSIX_ACL_XATTR_VERSION ? acl : "";
    }
    if (errno != ERANGE) return "";  // ERANGE: it grew between the two calls
  }
  return "";
}

std::string cause(int error) { return std::strerror(error); }

// A short name, so that a target of the longest name the folder takes has
// room for ours beside it.
std::string ownName() {
  static thread_local std::mt19937 pick{std::random_device{}()};
  char name[32];
  std::snprintf(name, sizeof name, ".ordanix-%08x", static_cast<unsigned>(pick()));
  return name;
}

// The target is the root of a mount (a file or folder mounted over it): a
// rename cannot replace it, and what lies under it is no file of ours.
bool isMountPoint(int dir, const std::string& name, const struct stat& target) {
  struct statx sx {};
  if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat folder {};
  return ::fstat(dir, &folder) == 0 && folder.st_dev != target.st_dev;
}

}  // namespace

PendingFile::PendingFile(std::filesystem::path target) : mTarget(std::move(target)) {
  mFolder = mTarget.has_parent_path() ? mTarget.parent_path() : std::filesystem::path(".");
  mName = mTarget.filename().string();
}

PendingFile::~PendingFile() {
  Abandon();
  if (mDir >= 0) ::close(mDir);
}

bool PendingFile::fail(std::string message) {
  mError = std::move(message);
  return false;
}

std::string PendingFile::Refusal(const std::filesystem::path& target) {
  PendingFile probe(target);
  struct stat old {};
  bool exists = false;
  // A folder that cannot be reached is left to the work itself to report.
  if (!probe.namesAFile()) return probe.mError;
  if (!probe.openFolder()) return "";
  if (!probe.checkTarget(old, exists)) return probe.mError;
  return "";
}

bool PendingFile::Create() {
  if (mFd >= 0) return fail("The new file of " + mTarget.string() + " is made already");
  struct stat old {};
  bool exists = false;
  if (!openFolder() || !checkTarget(old, exists) || !makeFile()) return false;
  if (exists) takeOver(old);
  return true;
}

bool PendingFile::namesAFile() {
  if (mName.empty() || mName == "." || mName == "..") return fail("Not a regular file: " + mTarget.string());
  return true;
}

bool PendingFile::openFolder() {
  if (!namesAFile()) return false;
  if (mDir >= 0) return true;
  mDir = ::open(mFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder we may write and enter but not list.
  if (mDir < 0 && errno == EACCES) mDir = ::open(mFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (mDir < 0) return fail(mFolder.string() + ": " + cause(errno));
  return true;
}

bool PendingFile::checkTarget(struct stat& old, bool& exists) {
  exists = false;
  if (::fstatat(mDir, mName.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    return fail(mTarget.string() + ": " + cause(errno));
  }
  if (!S_ISREG(old.st_mode)) return fail("Not a regular file: " + mTarget.string());
  if (isMountPoint(mDir, mName, old)) return fail(mTarget.string() + " is a mount point");
  // The name goes to the new file by a rename, which the folder must allow
  // (sticky folders, append-only and immutable files): asked now, not found
  // out after the work.
  if (std::string why = NameRemovalRefusal(mTarget); !why.empty()) return fail(std::move(why));
  // Only what the user may write is replaced. The kernel answers as a write
  // would be answered (mode, owner, ACLs, read-only mounts, immutable files),
  // without the file being opened.
  if (::faccessat(mDir, mName.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    // EPERM may also be a sandbox that refuses the question itself: then an
    // open for writing, which changes nothing, gives the answer.
    if (errno != EPERM && errno != ENOSYS) return fail(mTarget.string() + ": " + cause(errno));
    int fd = ::openat(mDir, mName.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(mTarget.string() + ": " + cause(errno));
    ::close(fd);
  }
  exists = true;
  return true;
}

void PendingFile::NamedFilesOnlyForTesting(bool on) { gNamedFilesOnly = on; }
void PendingFile::AclsRefusedForTesting(bool on) { gAclsRefused = on; }

// The target reached through the folder we opened, where /proc shows it.
std::string PendingFile::targetAtFolder() const {
  const std::string folder = "/proc/self/fd/" + std::to_string(mDir);
  if (::access(folder.c_str(), F_OK) != 0) return mTarget.string();
  return folder + "/" + mName;
}

bool PendingFile::makeFile() {
  mFd = gNamedFilesOnly ? -1 : ::openat(mDir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (gNamedFilesOnly) errno = EOPNOTSUPP;
  if (mFd >= 0) {
    // Without /proc the unnamed file could never be given a name.
    if (::access(("/proc/self/fd/" + std::to_string(mFd)).c_str(), F_OK) == 0) {
      mUnnamed = true;
      return true;
    }
    ::close(mFd);
    mFd = -1;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return fail("Can't make a file in " + mFolder.string() + ": " + cause(errno));
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ownName();
    mFd = ::openat(mDir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (mFd >= 0) {
      mOwnName = std::move(name);
      return true;
    }
    if (errno != EEXIST) break;
  }
  return fail("Can't make a file in " + mFolder.string() + ": " + cause(errno));
}

void PendingFile::takeOver(const struct stat& old) {
  // The owner where we may give it (root), else the group where we are in it.
  const bool ownerKept = ::fchown(mFd, old.st_uid, old.st_gid) == 0;
  const bool groupKept = ownerKept || ::fchown(mFd, static_cast<uid_t>(-1), old.st_gid) == 0;
  mode_t mode = old.st_mode & (ownerKept ? 07777 : 0777);
  std::string acl = accessAclOf(targetAtFolder());
  // Under a group of ours the file gives that group no more than others had.
  if (!groupKept && acl.empty()) mode = (mode & ~mode_t(070)) | ((mode & 07) << 3);
  if (!groupKept && !acl.empty()) setAclPerm(acl, ACL_GROUP_OBJ, std::max(aclPerm(acl, ACL_OTHER), 0));
  // The access ACL carries over; the mode's group bits are its mask, so the
  // mode set after it is the same ACL's. A new file with none of its own
  // (or one from the folder's default ACL) is then as the older one was.
  const bool aclKept = !acl.empty() && !gAclsRefused &&
                       ::fsetxattr(mFd, kAccessAcl, acl.data(), acl.size(), 0) == 0;
  if (!aclKept) (void)::fremovexattr(mFd, kAccessAcl);
  if (!aclKept && !acl.empty()) {
    // Without the ACL the group bits are the group's own rights: no more
    // than the ACL gave the group itself.
    const int group = std::max(aclPerm(acl, ACL_GROUP_OBJ), 0);
    mode &= ~mode_t(070) | (static_cast<mode_t>(group & 07) << 3);
  }
  (void)::fchmod(mFd, mode);
}

bool PendingFile::linkAs(const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(mFd);
  if (::linkat(AT_FDCWD, self.c_str(), mDir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT) return false;
  return ::linkat(mFd, "", mDir, name.c_str(), AT_EMPTY_PATH) == 0;
}

bool PendingFile::linkUnderOwnName() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ownName();
    if (linkAs(name)) {
      mOwnName = std::move(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Our named file onto the target: replace false fails with EEXIST where
// something stands there (file systems without that choice replace).
bool PendingFile::renameOwnName(bool replace) {
  if (!replace) {
    if (::renameat2(mDir, mOwnName.c_str(), mDir, mName.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
  }
  return ::renameat(mDir, mOwnName.c_str(), mDir, mName.c_str()) == 0;
}

// Our named file over the older regular file, by exchanging the two: the
// older one comes back under our own name and is looked at, so that what
// took the name between the look and the exchange (a FIFO, a device, a
// link) is put back, never removed. False: errno says why; EEXIST where
// something other than a regular file stood there.
bool PendingFile::replaceOlder() {
  if (::renameat2(mDir, mOwnName.c_str(), mDir, mName.c_str(), RENAME_EXCHANGE) != 0) {
    // Gone since the look: onto nothing, as for a new name.
    if (errno == ENOENT) return renameOwnName(false);
    // File systems that cannot exchange names replace.
    if (errno == EINVAL || errno == ENOSYS) return renameOwnName(true);
    return false;
  }
  struct stat was {};
  if (::fstatat(mDir, mOwnName.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(was.st_mode)) {
    (void)::renameat2(mDir, mOwnName.c_str(), mDir, mName.c_str(), RENAME_EXCHANGE);
    errno = EEXIST;
    return false;
  }
  (void)::unlinkat(mDir, mOwnName.c_str(), 0);
  return true;
}

bool PendingFile::Commit(bool durable) {
  if (mFd < 0) return fail("No new file of " + mTarget.string() + " to name");
  // Looked at again: what came to stand there meanwhile is replaced only
  // when Create would have replaced it.
  struct stat st {};
  bool exists = false;
  if (!checkTarget(st, exists)) return false;
  if (BeforeLinkForTesting) BeforeLinkForTesting();
  bool named = false;
  if (!exists) {
    // Only onto nothing; what took the name since the look is looked at.
    named = mUnnamed ? linkAs(mName) : renameOwnName(false);
    if (!named && errno != EEXIST) return fail(mTarget.string() + ": " + cause(errno));
    if (!named && !checkTarget(st, exists)) return false;
    if (named && !mUnnamed) mOwnName.clear();
  }
  // Over an older file: for an unnamed file a name of our own first, then
  // one rename.
  if (!named && mUnnamed && !linkUnderOwnName()) return fail(mTarget.string() + ": " + cause(errno));
  if (!named) {
    if (!replaceOlder()) {
      const int error = errno;
      if (mUnnamed) {
        ::unlinkat(mDir, mOwnName.c_str(), 0);
        mOwnName.clear();
      }
      if (error == EEXIST) return fail("Not a regular file: " + mTarget.string());
      return fail(mTarget.string() + ": " + cause(error));
    }
    mOwnName.clear();
  }
  if (durable) (void)::fsync(mDir);
  ::close(mFd);
  mFd = -1;
  return true;
}

void PendingFile::Abandon() {
  if (mFd >= 0) ::close(mFd);
  mFd = -1;
  if (!mOwnName.empty()) ::unlinkat(mDir, mOwnName.c_str(), 0);
  mOwnName.clear();
}
