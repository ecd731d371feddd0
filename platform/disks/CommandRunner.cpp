#include "platform/disks/CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "framework/EventLoop.h"

extern char** environ;

namespace CommandRunner {

Result Run(const std::vector<std::string>& argv, int timeoutMs, bool serveEvents) {
  Result result;
  if (argv.empty()) return result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool open = true;
  while (open) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, serveEvents ? 10 : 100);
    if (ready > 0) {
      char chunk[4096];
      ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
      if (n > 0) result.output.append(chunk, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR) open = false;
    } else if (ready < 0 && errno != EINTR) {
      open = false;
    }
    if (serveEvents) EventLoop::ProcessEvents(0);
  }
  ::close(pipeFds[0]);
  int status = 0;
  bool reaped = false;
  // A child may close its output and go on running: the deadline still holds.
  while (!result.timedOut) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) reaped = true;
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    if (serveEvents) EventLoop::ProcessEvents(0);
    ::usleep(serveEvents ? 10000 : 20000);
  }
  if (result.timedOut) {
    pid_t done;
    while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped = done == pid;
  }
  if (reaped && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace CommandRunner
