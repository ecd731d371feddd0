#include "app/AppSetup.h"

#include <QAction>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <csignal>
#include <functional>

#include "apfs/DumpedDB.h"
#include "app/App.h"
#include "app/MenuBar1.h"
#include "diskswin/FileTypes.h"
#include "foundation/Debugging.h"
#include "framework/EventLoop.h"
#include "framework/MenuActions.h"
#include "framework/QuitSignals.h"
#include "framework/Thread.h"
#include "imagecodec/LocalCompressedFile.h"

namespace {

App* gApp = nullptr;
bool gStarted = false;  // the open event and the first window are done
bool gQuitting = false;  // the main loop has been asked to end, or has ended

// Hands an exception to the application's report (before the application
// object exists, to the report itself).
void reportUnhandled(std::exception_ptr e) {
  if (gApp)
    gApp->Event_UnhandledException(e);
  else
    Debugging::ReportUnhandledException(e);
}

void guarded(const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    reportUnhandled(std::current_exception());
  }
}

// Windows opening, closing or coming to the front, and the focus moving,
// change what the menu items do: enabling is worked out again at once and
// when the burst of events is over. A key press is first offered as a
// shortcut override: enabling is worked out then too, so a shortcut is
// right when its key is pressed.
class EnablingWatch : public QObject {
 public:
  using QObject::QObject;

  static void Now() {
    if (gApp) guarded([] { gApp->Event_EnableMenuItems(); });
  }

  void Schedule() {
    if (mPending) return;
    mPending = true;
    QTimer::singleShot(0, this, [this] {
      mPending = false;
      Now();
    });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ShortcutOverride:
        Now();
        break;
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::Close:
      case QEvent::WindowActivate:
      case QEvent::WindowDeactivate:
        if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
          Now();
          Schedule();
        }
        break;
      default:
        break;
    }
    return false;
  }

 private:
  bool mPending = false;
};

// The application's events come from Qt's signals.
void connectEvents() {
  QGuiApplication::setQuitOnLastWindowClosed(false);  // quitting is Event_Close's business
  auto* watch = new EnablingWatch(qApp);
  qApp->installEventFilter(watch);
  QObject::connect(qApp, &QApplication::focusChanged, watch, [watch] { watch->Schedule(); });
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, watch, [](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive && gApp) guarded([] { gApp->Event_Activate(); });
  });
  // Linux has no menu bar without a window: the last window closed ends the
  // program, once the first window has been shown.
  QObject::connect(qApp, &QGuiApplication::lastWindowClosed, watch, [] {
    if (!gStarted || !gApp) return;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) return;
    gApp->Event_Close();
  });
  Thread::UnhandledException = [](std::exception_ptr e) { reportUnhandled(e); };
}

QAction* findItem(const char* name) { return MenuActions::Find(QString::fromLatin1(name)); }

}  // namespace

OrdanixApplication::OrdanixApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool OrdanixApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    reportUnhandled(std::current_exception());
    return false;
  }
}

App* CurrentApp() { return gApp; }

QAction* AppAbout() { return findItem("AppAbout"); }
QAction* EditSelectAll() { return findItem("EditSelectAll"); }
QAction* FileNew() { return findItem("FileNew"); }

void InitFileTypes() {
  DiskFileTypes::Setup();
  DatabaseFileTypes::Setup();
  CsvFileTypes::Setup();
}

void CreateAppObject() {
  auto* app = new App();  // lives until the process ends
  MenuBar1::Instance();
  gApp = app;
  connectEvents();
}

void InstallMenuHandlers() {
  struct Binding {
    const char* name;
    bool (App::*handler)();
  };
  static const Binding kBindings[] = {
      {"FileNew", &App::_FileNew_Action},
      {"FileOpenPath", &App::_FileOpenPath_Action},
      {"FileOpenFile", &App::_FileOpenFile_Action},
      {"AppAbout", &App::_AppAbout_Action},
      {"HelpVisitWebSite", &App::_HelpVisitWebSite_Action},
      {"HelpContactSupport", &App::_HelpContactSupport_Action},
  };
  for (const Binding& b : kBindings) {
    auto handler = b.handler;
    MenuActions::Enabler enabler;
    // "FileNew" does not enable itself: only while no disk list is open.
    if (b.handler == &App::_FileNew_Action) enabler = [] { return !WindowFactory::Current().DisksWindowIsOpen(); };
    MenuActions::Bind(nullptr, QString::fromLatin1(b.name), [handler] { return (CurrentApp()->*handler)(); },
                      enabler);
  }
  MenuActions::Bind(nullptr, QStringLiteral("FileQuit"), [] {
    CurrentApp()->Quit();
    return true;
  });
}

void InitApp() {
  // Images in our compressed format are read wherever a plain image is.
  ImageCodec::RegisterCompressedImages();
  InitFileTypes();
  CreateAppObject();
  InstallMenuHandlers();
}

int AppSetup(const std::vector<std::filesystem::path>& documents) {
  InitApp();
  // The open event, the documents and the first window are the event loop's
  // first work, so that whatever they raise reaches the application's report.
  QTimer::singleShot(0, qApp, [documents] {
    guarded([] { gApp->Event_Open(); });
    for (const auto& document : documents) guarded([&] { gApp->Event_OpenDocument(document); });
    guarded([] { gApp->Event_NewDocument(); });
    gStarted = true;
    guarded([] { gApp->Event_EnableMenuItems(); });
  });
  // A signal ends the loop as a quit does; the process then ends with
  // 128 + the signal's number, as a shell reports a program killed by it.
  // Once the way out has begun, SIGINT or SIGTERM again ends the wait for
  // jobs that do not stop; the exit code stays that of the way out.
  QuitSignals::Install([](int signalNumber) {
    if (!gQuitting) {
      gQuitting = true;
      EventLoop::Quit(128 + signalNumber);
    } else if (signalNumber == SIGINT || signalNumber == SIGTERM) {
      gApp->EndJobWait();
    }
  });
  const int code = EventLoop::Run();
  gQuitting = true;
  // Every way out (the menu's Quit, the last window closed, the report's
  // Quit after an internal error, a signal) comes here: the jobs still
  // running are stopped and their clean-up runs, then the preferences are
  // written, with the size of a disk list still open.
  gApp->StopRunningJobs();
  gApp->WritePreferencesBack();
  return code;
}
