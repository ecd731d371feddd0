/*
 * Replaces a file by writing a hidden temporary beside it, whose name combines the pid and a
 * process-wide counter and which is created with O_EXCL. Creation is retried up to 100 times on
 * collisions. The temporary file takes the target's mode, then is written fully, synced,
 * size-checked and closed before the rename. The folder is synced last.
 */
#include "framework/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace {

// Retries short writes and EINTR; a zero-byte write counts as failure so the loop cannot spin.
bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ReplaceFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t newFileMode) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path folder = target.parent_path();
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newFileMode);
    // Errors other than a name collision, such as a missing folder, end at once.
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  struct stat old {};
  // 07777 keeps the permission and special bits and drops the file type; a failed fchmod is
  // ignored.
  if (::stat(target.c_str(), &old) == 0) (void)::fchmod(fd, old.st_mode & 07777);
  bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  struct stat written {};
  // A size mismatch catches data the writes did not deliver.
  ok = ok && ::fstat(fd, &written) == 0 && static_cast<uint64_t>(written.st_size) == bytes.size();
  // close runs first, so the descriptor is closed even when ok is already false.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to sync the folder is ignored, since the target was already replaced.
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}
