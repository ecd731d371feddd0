#pragma once
// What an ordinary user gets: work run in a child that drops to nobody
// (uid and gid 65534, no other groups) where the tests run as root, else in
// this process, whose user is an ordinary one already. The work answers a
// text, which the child hands back through a pipe; the child runs nothing
// of the test framework and ends with _exit.

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace testkit {

inline constexpr uid_t kNobody = 65534;

inline bool RunsAsRoot() { return ::geteuid() == 0; }

// Gives path to nobody where we are root, so that the child may change it.
inline bool GiveToOrdinaryUser(const char* path) {
  return !RunsAsRoot() || ::lchown(path, kNobody, kNobody) == 0;
}

inline std::string AsOrdinaryUser(const std::function<std::string()>& work) {
  if (!RunsAsRoot()) return work();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "(no pipe for the child)";
  const pid_t child = ::fork();
  if (child < 0) return "(no child)";
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(3);
    const std::string answer = work();
    size_t done = 0;
    while (done < answer.size()) {
      const ssize_t n = ::write(out[1], answer.data() + done, answer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(4);
      done += size_t(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buffer, size_t(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "(the child as nobody failed: status " + std::to_string(status) + ")";
  return answer;
}

}  // namespace testkit
