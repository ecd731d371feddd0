#include "framework/EventLoop.h"

#include <QCoreApplication>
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

}  // namespace EventLoop
