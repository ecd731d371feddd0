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
constexpr const char* kDefaultAcl = "system.posix_acl_default";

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

// The file's access ACL (or a folder's default one), "" when it has none
// (or one we can't read).
std::string aclOf(const std::string& path, const char* which = kAccessAcl) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t size = ::lgetxattr(path.c_str(), which, nullptr, 0);
    if (size <= 0) return "";
    std::string acl(static_cast<size_t>(size), '\0');
    const ssize_t got = ::lgetxattr(path.c_str(), which, acl.data(), acl.size());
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

// The process's umask, read without changing it (umask() would, for every
// thread at once).
mode_t currentUmask() {
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  return 022;
}

// What the kernel does to a folder's default ACL for a new file made with
// mode: every base entry keeps no more than mode gives, and mode no more
// than they do. Answers the new file's mode.
mode_t maskDefaultAcl(std::string& acl, mode_t mode) {
  const int user = aclPerm(acl, ACL_USER_OBJ), other = aclPerm(acl, ACL_OTHER);
  if (user >= 0) setAclPerm(acl, ACL_USER_OBJ, user & static_cast<int>((mode >> 6) & 7));
  if (user >= 0) mode &= static_cast<mode_t>(((user & 7) << 6) | 077);
  if (other >= 0) setAclPerm(acl, ACL_OTHER, other & static_cast<int>(mode & 7));
  if (other >= 0) mode &= static_cast<mode_t>((other & 7) | 0770);
  const uint16_t groupTag = aclPerm(acl, ACL_MASK) >= 0 ? ACL_MASK : ACL_GROUP_OBJ;
  const int group = aclPerm(acl, groupTag);
  if (group >= 0) setAclPerm(acl, groupTag, group & static_cast<int>((mode >> 3) & 7));
  if (group >= 0) mode &= static_cast<mode_t>(((group & 7) << 3) | 0707);
  return mode & 0777;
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

std::string PendingFile::OwnName() {
  static thread_local std::mt19937 pick{std::random_device{}()};
  char name[32];
  std::snprintf(name, sizeof name, ".ordanix-%08x", static_cast<unsigned>(pick()));
  return name;
}

// Every rename and exchange of names goes through here. False: errno says why.
bool PendingFile::renameIn(int dir, const char* from, const char* to, unsigned flags) {
  if (RenameFailureForTesting)
    if (const int error = RenameFailureForTesting(from, to)) return errno = error, false;
  if (flags == 0) return ::renameat(dir, from, dir, to) == 0;
  return ::renameat2(dir, from, dir, to, flags) == 0;
}

bool PendingFile::RenameNoReplace(int dir, const char* from, const char* to) {
  if (renameIn(dir, from, to, RENAME_NOREPLACE)) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat there {};
  if (::fstatat(dir, to, &there, AT_SYMLINK_NOFOLLOW) == 0) return errno = EEXIST, false;
  return ::renameat(dir, from, dir, to) == 0;
}

PendingFile::~PendingFile() {
  (void)Undo();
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
  if (mFd >= 0 || mPlaced) return fail("The new file of " + mTarget.string() + " is made already");
  struct stat old {};
  bool exists = false;
  return openFolder() && checkTarget(old, exists) && makeFile();
}

bool PendingFile::CreateNamed() {
  if (mFd >= 0 || mPlaced) return fail("The new file of " + mTarget.string() + " is made already");
  mNamedOnly = true;
  return openFolder() && makeFile();
}

std::filesystem::path PendingFile::OwnPath() const {
  return mOwnName.empty() ? std::filesystem::path() : mFolder / mOwnName;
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
  // Private until it is named: where the folder has no unnamed files, anyone
  // who may list it could otherwise open ours and read what comes later.
  const bool named = gNamedFilesOnly || mNamedOnly;
  mFd = named ? -1 : ::openat(mDir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (named) errno = EOPNOTSUPP;
  if (mFd >= 0) {
    // Without /proc the unnamed file could never be given a name.
    if (::access(("/proc/self/fd/" + std::to_string(mFd)).c_str(), F_OK) == 0) {
      mUnnamed = true;
      return true;
    }
    ::close(mFd);
    mFd = -1;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    const int error = errno;
    if (std::string why = FolderNamingRefusal(mFolder); !why.empty())
      return fail("Can't make a file in " + mFolder.string() + ": " + why);
    return fail("Can't make a file in " + mFolder.string() + ": " + cause(error));
  }
  // A name of our own is taken away again at the end: where the folder
  // lets a file be made but never renamed or removed, it would stay.
  if (std::string why = FolderNamingRefusal(mFolder); !why.empty())
    return fail("Can't make a file in " + mFolder.string() + ": " + why);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = OwnName();
    mFd = ::openat(mDir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  std::string acl = aclOf(targetAtFolder());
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

// As a file made with 0666 would be: the folder's default ACL, masked as a
// new file's, or 0666 less the umask.
void PendingFile::giveNewFileAttributes() {
  const std::string folder = "/proc/self/fd/" + std::to_string(mDir);
  std::string acl = aclOf(::access(folder.c_str(), F_OK) == 0 ? folder : mFolder.string(), kDefaultAcl);
  if (!acl.empty()) {
    const mode_t mode = maskDefaultAcl(acl, 0666);
    if (::fsetxattr(mFd, kAccessAcl, acl.data(), acl.size(), 0) == 0) {
      (void)::fchmod(mFd, mode);
      return;
    }
  }
  (void)::fremovexattr(mFd, kAccessAcl);
  (void)::fchmod(mFd, 0666 & ~currentUmask());
}

void PendingFile::giveFinalAttributes(bool replacing, const struct stat& old) {
  if (replacing) takeOver(old);
  else giveNewFileAttributes();
}

bool PendingFile::linkAs(const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(mFd);
  if (::linkat(AT_FDCWD, self.c_str(), mDir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT) return false;
  return ::linkat(mFd, "", mDir, name.c_str(), AT_EMPTY_PATH) == 0;
}

bool PendingFile::linkUnderOwnName() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = OwnName();
    if (linkAs(name)) {
      mOwnName = std::move(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Our named file onto the target: replace false fails with EEXIST where
// something stands there.
bool PendingFile::renameOwnName(bool replace) {
  if (!replace) return RenameNoReplace(mDir, mOwnName.c_str(), mName.c_str());
  return renameIn(mDir, mOwnName.c_str(), mName.c_str(), 0);
}

// Our named file over the older regular file, by exchanging the two: the
// older one comes back under our own name (mOlderName then) and is looked
// at, so that what took the name between the look and the exchange (a FIFO,
// a device, a link, another file, or our own other output reached through a
// stale name) is put back, never removed: only the file that was looked at
// (looked) goes aside. Where the file system can't exchange names the older
// file is moved aside first. Failed: errno says why. A file that can't be
// put back is named in mOlderKeptAs, the new file left at the target in
// mNewLeftAs.
PendingFile::Swap PendingFile::swapWithOlder(const struct stat& looked) {
  auto sameFile = [&](const struct stat& was) { return was.st_dev == looked.st_dev && was.st_ino == looked.st_ino; };
  if (!renameIn(mDir, mOwnName.c_str(), mName.c_str(), RENAME_EXCHANGE)) {
    // Gone since the look: onto nothing, as for a new name.
    if (errno == ENOENT) {
      if (!renameOwnName(false)) return Swap::Failed;
      mOwnName.clear();
      return Swap::Done;
    }
    if (errno != EINVAL && errno != ENOSYS) return Swap::Failed;
    std::string aside = OwnName();
    if (!RenameNoReplace(mDir, mName.c_str(), aside.c_str())) return Swap::Failed;
    struct stat was {};
    const bool seen = ::fstatat(mDir, aside.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0;
    const Swap refused = !seen || !S_ISREG(was.st_mode) ? Swap::NotRegular
                         : !sameFile(was)              ? Swap::NotLookedAt
                                                       : Swap::Done;
    if (refused != Swap::Done || !renameOwnName(false)) {
      const int error = errno;
      if (!RenameNoReplace(mDir, aside.c_str(), mName.c_str())) mOlderKeptAs = mFolder / aside;
      errno = error;
      return refused == Swap::Done ? Swap::Failed : refused;
    }
    mOwnName.clear();
    mOlderName = std::move(aside);
    return Swap::Done;
  }
  struct stat was {};
  if (::fstatat(mDir, mOwnName.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0 && (!S_ISREG(was.st_mode) || !sameFile(was))) {
    const Swap refused = S_ISREG(was.st_mode) ? Swap::NotLookedAt : Swap::NotRegular;
    if (!renameIn(mDir, mOwnName.c_str(), mName.c_str(), RENAME_EXCHANGE)) {
      // What came aside is not ours to remove: it keeps our name, and ours
      // keeps the target's.
      mOlderKeptAs = mFolder / mOwnName;
      mNewLeftAs = mTarget;
      mOwnName.clear();
    }
    return refused;
  }
  mOlderName = std::move(mOwnName);
  mOwnName.clear();
  return Swap::Done;
}

// Place's refusal after a failed swap, saying where files stand that are
// not where they were.
bool PendingFile::failPlace(Swap how, int error) {
  std::string why = how == Swap::NotRegular    ? "Not a regular file: " + mTarget.string()
                    : how == Swap::NotLookedAt ? "Another file took the place of " + mTarget.string() +
                                                     " while it was being replaced, so it was not replaced"
                                               : mTarget.string() + ": " + cause(error);
  return fail(std::move(why));
}

std::string PendingFile::ErrorText() const {
  std::string text = mError;
  if (!text.empty() && !mOlderKeptAs.empty()) text += "; the older file is kept as " + mOlderKeptAs.string();
  if (!text.empty() && !mNewLeftAs.empty()) text += "; the new file is left as " + mNewLeftAs.string();
  return text;
}

bool PendingFile::Commit(bool durable) {
  if (!Place(durable)) return false;
  Settle();
  return true;
}

bool PendingFile::Flush() {
  if (mFd < 0 || mPlaced) return fail("No new file of " + mTarget.string() + " to flush");
  struct stat st {};
  bool exists = false;
  // What may not be replaced is Place's to refuse (a link that goes aside
  // before then, say): until then the file is given a new file's attributes.
  if (!checkTarget(st, exists)) exists = false;
  mError.clear();
  giveFinalAttributes(exists, st);
  if (::fsync(mFd) != 0 && errno != EINVAL && errno != ENOSYS) return fail(mTarget.string() + ": " + cause(errno));
  return true;
}

void PendingFile::FlushFolder() {
  if (mDir >= 0) (void)::fsync(mDir);
}

bool PendingFile::Place(bool durable, bool replace) {
  if (mFd < 0 || mPlaced) return fail("No new file of " + mTarget.string() + " to name");
  mOlderKeptAs.clear();
  mNewLeftAs.clear();
  // Looked at again: what came to stand there meanwhile is replaced only
  // when Create would have replaced it.
  struct stat st {};
  bool exists = false;
  if (!checkTarget(st, exists)) return false;
  const std::string taken = mTarget.string() + " exists, and was not to be replaced";
  if (exists && !replace) return fail(taken);
  giveFinalAttributes(exists, st);
  // Unflushed data must not take the older file's place; a file system
  // that has no flush to give says so, and is taken at its word.
  if (durable && ::fsync(mFd) != 0 && errno != EINVAL && errno != ENOSYS)
    return fail(mTarget.string() + ": " + cause(errno));
  if (BeforeLinkForTesting) BeforeLinkForTesting();
  bool named = false;
  if (!exists) {
    // Only onto nothing; what took the name since the look is looked at.
    named = mUnnamed ? linkAs(mName) : renameOwnName(false);
    if (!named && errno != EEXIST) return fail(mTarget.string() + ": " + cause(errno));
    if (!named && !checkTarget(st, exists)) return false;
    if (!named && exists && !replace) return fail(taken);
    if (!named) giveFinalAttributes(exists, st);
    if (named && !mUnnamed) mOwnName.clear();
  }
  // Over an older file: for an unnamed file a name of our own first, then
  // one exchange.
  if (!named && mUnnamed && !linkUnderOwnName()) return fail(mTarget.string() + ": " + cause(errno));
  if (!named) {
    const Swap swapped = swapWithOlder(st);
    if (swapped != Swap::Done) {
      const int error = errno;
      // The name of our own is the unnamed file's again: taken away.
      if (mUnnamed && !mOwnName.empty()) {
        if (::unlinkat(mDir, mOwnName.c_str(), 0) != 0 && errno != ENOENT) mNewLeftAs = mFolder / mOwnName;
        mOwnName.clear();
      }
      return failPlace(swapped, error);
    }
  }
  mPlaced = true;
  if (durable) (void)::fsync(mDir);
  return true;
}

// The file at name in the folder is the one we made.
bool PendingFile::stillOurs(const std::string& name) const {
  struct stat at {}, ours {};
  return mFd >= 0 && ::fstatat(mDir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(mFd, &ours) == 0 &&
         at.st_dev == ours.st_dev && at.st_ino == ours.st_ino;
}

void PendingFile::Settle() {
  if (!mPlaced) return;
  if (!mOlderName.empty()) ::unlinkat(mDir, mOlderName.c_str(), 0);
  mOlderName.clear();
  mPlaced = false;
  if (mFd >= 0) ::close(mFd);
  mFd = -1;
}

bool PendingFile::Undo() {
  if (!mPlaced) return true;
  mPlaced = false;
  mOlderKeptAs.clear();
  mNewLeftAs.clear();
  const std::string older = std::move(mOlderName);
  mOlderName.clear();
  // Where the name can't be given back, the older file stays under its
  // name of ours, never removed, and the message says where; so does one
  // for the new file that could not leave the name.
  auto kept = [&](std::string why, bool newAtTarget) {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    if (!older.empty()) mOlderKeptAs = mFolder / older;
    if (newAtTarget) mNewLeftAs = mTarget;
    return fail(std::move(why));
  };
  // Our file leaves the name under one of our own, and only when it is ours.
  if (!stillOurs(mName)) return kept(mTarget.string() + " is no longer the new file", false);
  std::string aside = OwnName();
  if (!older.empty()) {
    if (renameIn(mDir, older.c_str(), mName.c_str(), RENAME_EXCHANGE)) {
      aside = older;
    } else if (!RenameNoReplace(mDir, mName.c_str(), aside.c_str())) {
      return kept(mTarget.string() + ": " + cause(errno), true);
    } else if (!RenameNoReplace(mDir, older.c_str(), mName.c_str())) {
      const int error = errno;
      mOwnName = aside;
      Abandon();
      return kept(mTarget.string() + ": " + cause(error), false);
    }
  } else if (!RenameNoReplace(mDir, mName.c_str(), aside.c_str())) {
    return kept(mTarget.string() + ": " + cause(errno), true);
  }
  mOwnName = std::move(aside);
  Abandon();
  return true;
}

void PendingFile::Abandon() {
  if (mFd >= 0) ::close(mFd);
  mFd = -1;
  mNewLeftAs.clear();
  if (!mOwnName.empty() && ::unlinkat(mDir, mOwnName.c_str(), 0) != 0 && errno != ENOENT)
    mNewLeftAs = mFolder / mOwnName;
  mOwnName.clear();
}
