// A child of the source tests: reads an image where /proc cannot give the
// held file back, so that every handle of the disk reads through the disk's
// own descriptor, and prints what it read (HeldSourceReport.h).
//
//   held_source_reader no-proc IMAGE OFFSET
//     in a mount namespace of its own with an empty /proc (as root, or in a
//     user namespace of its own);
//   held_source_reader unreadable IMAGE OFFSET
//     opens the image, then makes it unreadable by name: mode 000, and as
//     root it becomes uid and gid 65534 as well.
//
// Exit status: 0 read and printed; 2 wrong arguments; 3 /proc still gives
// the file back; 4 the image did not open; 77 the way cannot be had here
// (the reason on standard error).

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apfs/Corvane.h"
#include "apfs/tests/HeldSourceReport.h"

namespace {

int cannot(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), std::strerror(errno));
  return 77;
}

bool writeText(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// A mount namespace whose /proc is an empty tmpfs; the real one is back once
// the tmpfs is unmounted (the sanitizers read it at the end).
int hideProc() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid != 0) {
    // The same ids inside, so that the image's owner and mode mean the same.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return cannot("no user namespace");
    if (!writeText("/proc/self/setgroups", "deny") ||
        !writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return cannot("no id map in the user namespace");
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return cannot("no mount namespace");
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return cannot("mounts not made private");
  if (::mount("ordanix-no-proc", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0)
    return cannot("no tmpfs over /proc");
  return 0;
}

// Whether /proc gives back the very file behind fd.
bool procReopens(int fd) {
  struct stat held {}, named {};
  const int probe = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  const bool same = probe >= 0 && ::fstat(fd, &held) == 0 && ::fstat(probe, &named) == 0 &&
                    held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  if (probe >= 0) ::close(probe);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string way = argv[1], image = argv[2];
  const uint64_t offset = std::strtoull(argv[3], nullptr, 10);

  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 4;
  if (way == "no-proc") {
    if (const int status = hideProc(); status != 0) return status;
  } else if (way == "unreadable") {
    if (::chmod(image.c_str(), 0) != 0) return cannot("chmod");
    // Root reads any file; nobody does not read a file of mode 000.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
         ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0))
      return cannot("no uid 65534");
  } else {
    return 2;
  }
  if (procReopens(fd)) return 3;

  std::string err;
  Corvane::APFSDiskRef disk = way == "no-proc" ? Corvane::APFSDisk::Open(image, offset, err)
                                               : Corvane::APFSDisk::OpenDescriptor(fd, image, offset, err);
  if (!disk) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 4;
  }
  const std::string report = heldsource::ReportOf(disk);
  disk.reset();
  ::close(fd);
  if (way == "no-proc") ::umount2("/proc", MNT_DETACH);
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}
