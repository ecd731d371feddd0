#pragma once
// What the browser window's tests share: files, pictures, rows, focus and
// tool items as a user presses them, and waits that each end on an event of
// the window, never on a time (the long timers only end a hung wait).

#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "controls/BrowserToolbars.h"
#include "controls/HierListbox.h"
#include "fileswin/FilesWin.h"
#include "framework/EventLoop.h"

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Sha256(const std::filesystem::path& p) {
  QFile f(QString::fromStdString(p.string()));
  if (!f.open(QIODevice::ReadOnly)) return "unreadable";
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&f);
  return hash.result().toHex().toStdString();
}

inline QString ScreensFolder() {
  QString folder = QStringLiteral(ORDANIX_TEST_BUILD_DIR "/screens");
  QDir().mkpath(folder);
  return folder;
}

inline void SavePicture(QWidget* w, const char* name) {
  QApplication::processEvents();
  EXPECT_TRUE(w->grab().save(ScreensFolder() + "/" + name));
}

inline int RowNamed(const HierListbox& list, const QString& name) {
  for (int r = 0; r < list.ListCount(); ++r)
    if (list.Cell(r, 0) == name) return r;
  return -1;
}

inline void Focus(QWidget* widget) {
  QWidget* window = widget->window();
  window->activateWindow();
  (void)QTest::qWaitForWindowActive(window);
  widget->setFocus(Qt::OtherFocusReason);
  QApplication::processEvents();
}

// Presses a tool item's button as the user would.
inline void Press(FilesWin* win, QAction* item) {
  QWidget* button = win->tb->widgetForAction(item);
  ASSERT_TRUE(button);
  QTest::mouseClick(button, Qt::LeftButton);
}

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
