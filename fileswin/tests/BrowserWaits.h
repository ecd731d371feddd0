#pragma once
// Waits the browser tests share: each ends on an event of the window, never
// on a time (the long timers only end a hung wait).

#include <QEventLoop>
#include <QTimer>

#include "fileswin/FilesWin.h"
#include "framework/EventLoop.h"

// Serves the main loop until the tree's look-ahead has placed every count
// and message: its settled hook ends the wait.
inline bool WaitForCounts(FilesWin* win) {
  if (!win->LookAheadBusy()) return true;
  QEventLoop loop;
  win->LookAheadSettled = [&] { loop.exit(0); };
  QTimer::singleShot(60000, &loop, [&] { loop.exit(1); });
  const bool settled = loop.exec() == 0;
  win->LookAheadSettled = nullptr;
  return settled;
}

// Serves the main loop until the window's job has handed back its result.
inline bool WaitIdle(FilesWin* win) {
  return EventLoop::ProcessEventsUntil([win] { return !win->IsBusy(); }, 120000);
}
