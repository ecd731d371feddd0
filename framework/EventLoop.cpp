#include "framework/EventLoop.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <QDeadlineTimer>
#include <QEvent>
#include <QThread>
#include <QTimer>

#if defined(__SANITIZE_THREAD__)
#define ORDANIX_TSAN_HANDOFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORDANIX_TSAN_HANDOFF 1
#endif
#endif
#ifdef ORDANIX_TSAN_HANDOFF
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// A call handed to the main thread travels as an event of its own through
// Qt's queue. Qt is not built with ThreadSanitizer, which cannot see the
// queue's locks: the hand-off is declared to it here, before the main
// thread touches the call.
class CallEvent : public QEvent {
 public:
  static Type Kind() {
    static const Type kind = static_cast<Type>(registerEventType());
    return kind;
  }
  explicit CallEvent(std::function<void()> fn) : QEvent(Kind()), call(std::move(fn)) {
#ifdef ORDANIX_TSAN_HANDOFF
    __tsan_release(this);
#endif
  }
  std::function<void()> call;
};

class CallReceiver : public QObject {
 protected:
  bool event(QEvent* event) override {
#ifdef ORDANIX_TSAN_HANDOFF
    __tsan_acquire(event);  // before anything of the event is read
#endif
    if (event->type() != CallEvent::Kind()) return QObject::event(event);
    static_cast<CallEvent*>(event)->call();
    return true;
  }
};

// Lives on the main thread for the rest of the process.
QObject* MainThreadReceiver() {
  static CallReceiver* receiver = [] {
    auto* r = new CallReceiver;
    r->moveToThread(QCoreApplication::instance()->thread());
    return r;
  }();
  return receiver;
}

}  // namespace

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
  QCoreApplication::postEvent(MainThreadReceiver(), new CallEvent(std::move(fn)));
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
