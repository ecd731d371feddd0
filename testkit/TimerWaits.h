#pragma once
// Waits on the main event loop that end on a timer's own event, never after a
// fixed time, so they hold on a busy machine too.

#include "framework/EventLoop.h"
#include "framework/Timer.h"

namespace testkit {

// Serves the main event loop until a timer of ms milliseconds, started now,
// has fired. Due timers fire in the order of their deadlines, so every timer
// due well before it (by more than the 5% slack of Qt's coarse timers) has
// fired by then, however late the loop gets to run.
inline bool ServeUntilATimerOf(int ms) {
  Timer timer;
  bool fired = false;
  timer.Action = [&] { fired = true; };
  timer.SetPeriod(ms);
  timer.SetMode(Timer::Mode::Single);
  return EventLoop::ProcessEventsUntil([&] { return fired; }, 120000);
}

}  // namespace testkit
