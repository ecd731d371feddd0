#include "framework/Timer.h"

#include <QTimer>

#include "framework/EventLoop.h"

Timer::Timer() {
  EventLoop::EnsureApplication();
  mTimer = std::make_unique<QTimer>();
  QObject::connect(mTimer.get(), &QTimer::timeout, [this] { fired(); });
}

Timer::~Timer() { mTimer->stop(); }

void Timer::SetPeriod(int ms) {
  mPeriod = ms < 0 ? 0 : ms;
  mTimer->setInterval(mPeriod);
}

void Timer::SetMode(Mode mode) {
  mMode = mode;
  if (mode == Mode::Off) {
    mTimer->stop();
    return;
  }
  mTimer->setSingleShot(mode == Mode::Single);
  mTimer->start(mPeriod);
}

void Timer::Reset() {
  if (mMode != Mode::Off) mTimer->start(mPeriod);
}

void Timer::fired() {
  if (mMode == Mode::Single) mMode = Mode::Off;
  Event_Action();
}

void Timer::Event_Action() {
  if (Action) Action();
}
