#pragma once
// What the browser window's tests share: files, pictures, rows, focus and
// tool items as a user presses them, and waits that each end on an event of
// the window, never on a time (the long timers only end a hung wait).

#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLocale>
#include <QTest>
#include <QPointer>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controls/BrowserToolbars.h"
#include "controls/FileIcon.h"
#include "controls/BusyOverlay.h"
#include "controls/HierListbox.h"
#include "fileswin/FilesWin.h"
#include "fileswin/tests/FilesWinAccess.h"
#include "framework/EventLoop.h"
#include "framework/RecordingUi.h"
#include "framework/WidgetsUi.h"
#include "testkit/WidgetsApp.h"

// Files dragged from a file manager and dropped on the window.
inline void Drop(QWidget* win, const std::vector<std::filesystem::path>& files) {
  QMimeData data;
  QList<QUrl> urls;
  for (const auto& f : files) urls << QUrl::fromLocalFile(QString::fromStdString(f.string()));
  data.setUrls(urls);
  QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(win, &enter);
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(400, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(win, &drop);
}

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
  QWidget* button = Controls(win).tb->widgetForAction(item);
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

// The save dialog as the tests answer it: each request is recorded and gets
// the next of the answers, or a cancel when none is left.
inline auto AnsweredSaveDialog(std::vector<FilesWin::SaveRequest>& requests,
                               std::vector<std::filesystem::path>& answers) {
  return [&requests, &answers](QWidget*,
                               const FilesWin::SaveRequest& request) -> std::optional<std::filesystem::path> {
    requests.push_back(request);
    if (answers.empty()) return std::nullopt;
    std::filesystem::path answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  };
}

// What every browser test starts with: the application, English (UK) texts,
// the icons and a recording Ui; returns the test's own empty work folder,
// testhome/<room>/<test name> in the build folder.
inline std::filesystem::path StartBrowserTest(const char* room, std::shared_ptr<RecordingUi>& ui) {
  testkit::WidgetsApp();
  static auto* const kWidgetsUi = &WidgetsUi::Make;  // its leak suppressions cover Qt's caches
  (void)kWidgetsUi;
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  FileIcon::Init();
  ui = std::make_shared<RecordingUi>();
  Ui::SetCurrent(ui);
  const std::filesystem::path dir = std::filesystem::path(ORDANIX_TEST_BUILD_DIR) / "testhome" / room /
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A browser window on the container at `offset` of `path`, kept in
// `windows` and with the focus in its tree.
inline FilesWin* OpenBrowser(std::vector<QPointer<FilesWin>>& windows, const std::filesystem::path& path,
                             int64_t offset) {
  auto* win = new FilesWin(path.string(), offset);
  windows.emplace_back(win);
  Focus(Controls(win).dirs);
  return win;
}

// Closes the windows a test opened, once each has ended its job.
inline void CloseWindows(std::vector<QPointer<FilesWin>>& windows) {
  for (auto& w : windows)
    if (w) {
      WaitIdle(w);
      delete w.data();
    }
}

// Serves the main loop until the listing that the flat list's thread reads
// is in the list.
inline bool WaitForListing(FilesWin* win) {
  if (!win->ListingBusy()) return true;
  QEventLoop loop;
  std::function<void()> before = std::move(win->ListingShown);
  win->ListingShown = [&] {
    if (before) before();
    loop.exit(0);
  };
  QTimer::singleShot(60000, &loop, [&] { loop.exit(1); });
  const bool shown = loop.exec() == 0;
  win->ListingShown = std::move(before);
  return shown;
}

// Opens the first volume and lists its root folder in the flat list.
inline bool ListRoot(FilesWin* win) {
  Controls(win).dirs->SetListIndex(0);
  QTest::keyClick(Controls(win).dirs, Qt::Key_Right);
  Controls(win).dirs->SetListIndex(RowNamed(*Controls(win).dirs, "root"));
  return WaitForListing(win);
}

// Holds one of the window's threads at a test hook (called with a folder's
// inode) the first time `holds` answers true for it, until Open(): the test
// decides what happens meanwhile. The held thread tells the main loop that
// it is there. A hook is replaced only while no thread can be calling it
// (after the hand-off of what it read), or once the windows are gone.
class Gate {
 public:
  explicit Gate(std::function<bool(uint64_t)> holds) : mState(std::make_shared<State>()) {
    mState->holds = std::move(holds);
  }
  ~Gate() { Open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // The hook to put in place; it keeps what it needs alive itself.
  std::function<void(uint64_t)> Hook() const {
    return [state = mState](uint64_t inode) {
      std::unique_lock<std::mutex> lock(state->lock);
      if (state->reached || !state->holds(inode)) return;
      state->reached = true;
      EventLoop::PostToMain([state] {
        state->seen = true;
        if (state->loop) state->loop->exit(0);
      });
      state->wake.wait(lock, [&] { return state->open; });
    };
  }
  // Serves the main loop until a thread is held.
  bool WaitHeld() {
    if (mState->seen) return true;
    QEventLoop loop;
    mState->loop = &loop;
    QTimer::singleShot(60000, &loop, [&] { loop.exit(1); });
    const bool held = loop.exec() == 0;
    mState->loop = nullptr;
    return held;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mState->lock);
      mState->open = true;
    }
    mState->wake.notify_all();
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::function<bool(uint64_t)> holds;
    bool reached = false;
    bool open = false;
    bool seen = false;           // main thread only
    QEventLoop* loop = nullptr;  // main thread only
  };
  std::shared_ptr<State> mState;
};
