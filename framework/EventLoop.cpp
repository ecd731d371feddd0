#include "framework/EventLoop.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

namespace EventLoop {

void EnsureApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "ordanix";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);  // lives for the rest of the process
}

bool IsMainThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void PostToMain(std::function<void()> fn) {
  EnsureApplication();
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

void ProcessEvents(int ms) {
  EnsureApplication();
  QDeadlineTimer deadline(ms);
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (ms > 0) QThread::msleep(1);
  } while (!deadline.hasExpired());
}

bool ProcessEventsUntil(const std::function<bool()>& done, int ms) {
  EnsureApplication();
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

namespace {
std::atomic<int> gRequestedExitCode{0};
std::atomic<int> gRunDepth{0};
}  // namespace

int Run() {
  EnsureApplication();
  ++gRunDepth;
  int code = QCoreApplication::exec();
  --gRunDepth;
  int requested = gRequestedExitCode.load();
  return requested != 0 ? requested : code;
}

void Quit(int exitCode) {
  if (exitCode != 0) gRequestedExitCode.store(exitCode);
  if (gRunDepth.load() > 0 && QCoreApplication::instance()) {
    QCoreApplication::exit(exitCode);
    return;
  }
  ExitProcess(exitCode);
}

int RequestedExitCode() { return gRequestedExitCode.load(); }

void ExitProcess(int exitCode) {
  int requested = gRequestedExitCode.load();
  std::fflush(nullptr);
  std::_Exit(requested != 0 ? requested : exitCode);
}

}  // namespace EventLoop
