#include "framework/QuitSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>

#include "framework/RuntimeException.h"

namespace QuitSignals {

namespace {

int gPipe[2] = {-1, -1};
std::function<void(int)> gOnSignal;

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Runs on whatever thread the signal hit: one write, nothing else.
void handler(int signalNumber) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  (void)!::write(gPipe[1], &byte, 1);
  errno = saved;
}

void drain() {
  unsigned char bytes[16];
  for (;;) {
    const ssize_t n = ::read(gPipe[0], bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i)
      if (gOnSignal) gOnSignal(bytes[i]);
  }
}

}  // namespace

void Install(std::function<void(int signalNumber)> onSignal) {
  gOnSignal = std::move(onSignal);
  if (gPipe[0] >= 0) return;
  if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) throw IOException("can't make the pipe for quit signals");
  auto* notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { drain(); });
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Worker threads in the middle of a read or write go on with it.
  action.sa_flags = SA_RESTART;
  for (int s : kSignals) {
    // A signal the program was started to ignore (under nohup, SIGINT in a
    // background job of a script) stays ignored, as the starter meant.
    struct sigaction given {};
    if (::sigaction(s, nullptr, &given) == 0 && !(given.sa_flags & SA_SIGINFO) && given.sa_handler == SIG_IGN)
      continue;
    ::sigaction(s, &action, nullptr);
  }
}

}  // namespace QuitSignals
