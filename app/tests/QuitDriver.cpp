// Preloaded (LD_PRELOAD) into the real ordanix by ProgramTest.cpp's quit
// cases; the program exports its symbols, so this library calls into it.
//
// Started with two browser windows on gpt-features.img, it changes a
// preference, copies random.bin (1.5 MiB, two chunks) in the first window
// and writes the catalogue in the second. It holds each job inside the
// library call where it is writing: the copy after its first chunk (half a
// file on disk), the catalogue at its first progress report (the database
// on disk). The holds let go when the main loop has ended: the program
// stops its jobs at once after that, so the stop flag is set before a held
// job looks at it again, and no job can finish on its own.
//
// With ORDANIX_DRIVER_JOBS "stuck" the holds never let go, as a job stuck
// in a read would: it says "waiting" when the program waits for them after
// its main loop. With "none" it starts no job: it makes the disk list
// 640 x 360 and says "ready".
//
// It talks to the test through the pipe ORDANIX_DRIVER_PIPE: "held" when
// both jobs are held, or "error: ..." when something went wrong. In the mode
// "report-quit" (ORDANIX_DRIVER_MODE) it then raises an exception on the main
// loop and answers the report's dialog with Quit; in the mode "signal" the
// test sends the signal. Outputs go to the folder ORDANIX_DRIVER_WORK.

#include <dlfcn.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/App.h"
#include "app/AppSetup.h"
#include "controls/FilesListbox.h"
#include "controls/BrowserToolbars.h"
#include "corvane/corvane.h"
#include "diskswin/DisksWin.h"
#include "fileswin/FilesWin.h"
#include "fileswin/tests/FilesWinAccess.h"
#include "framework/RecordingUi.h"
#include "framework/RuntimeException.h"
#include "framework/Ui.h"

namespace {

namespace fs = std::filesystem;

std::mutex gLock;
std::condition_variable gLetGo;
int gHeld = 0;
bool gReleased = false;
bool gCopyHeld = false;
bool gCatalogueHeld = false;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void tell(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(std::atoi(env("ORDANIX_DRIVER_PIPE").c_str()), text.data(), text.size());
}

void raiseOnMainLoop() {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { throw RuntimeException("raised on purpose by the quit test"); },
      Qt::QueuedConnection);
}

// On a worker thread, inside the library call.
void holdHere() {
  std::unique_lock<std::mutex> hold(gLock);
  if (gReleased) return;
  if (++gHeld == 2) {
    tell("held");
    if (env("ORDANIX_DRIVER_MODE") == "report-quit") raiseOnMainLoop();
  }
  gLetGo.wait(hold, [] { return gReleased; });
}

void letGo() {
  {
    std::lock_guard<std::mutex> hold(gLock);
    gReleased = true;
  }
  gLetGo.notify_all();
}

int rowNamed(const FilesListbox& list, const QString& name) {
  for (int r = 0; r < list.ListCount(); ++r)
    if (list.Cell(r, 0) == name) return r;
  return -1;
}

void answerTheReportWithQuit() {
  auto ui = std::make_shared<RecordingUi>();
  ui->QueueAnswer(Ui::Answer::Alternate);  // the report's "Quit"
  Ui::SetCurrent(ui);
}

// Create Report asks before it replaces a report an earlier run left in
// work: Yes, and then, when the mode wants it, the internal-error report's
// "Quit".
void answerTheQuestionToReplace(const fs::path& work, bool thenQuit) {
  bool earlierReport = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(work, ec)) earlierReport |= entry.path().extension() == ".csv";
  if (!earlierReport && !thenQuit) return;
  auto ui = std::make_shared<RecordingUi>();
  if (earlierReport) ui->QueueAnswer(Ui::Answer::Action);
  if (thenQuit) ui->QueueAnswer(Ui::Answer::Alternate);
  Ui::SetCurrent(ui);
}

void driveWithoutJobs() {
  DisksWin* disks = DisksWin::Existing();
  if (!disks || !disks->isVisible()) {
    tell("error: no disk list");
    return;
  }
  disks->resize(640, 360);
  if (disks->width() != 640 || disks->height() != 360) {
    tell("error: the disk list is " + std::to_string(disks->width()) + " x " + std::to_string(disks->height()));
    return;
  }
  tell("ready");
  if (env("ORDANIX_DRIVER_MODE") == "report-quit") {
    answerTheReportWithQuit();
    raiseOnMainLoop();
  }
}

void drive() {
  if (env("ORDANIX_DRIVER_JOBS") == "none") {
    driveWithoutJobs();
    return;
  }
  std::vector<FilesWin*> browsers;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* browser = dynamic_cast<FilesWin*>(w); browser && browser->isVisible()) browsers.push_back(browser);
  if (browsers.size() != 2 || !CurrentApp()) {
    tell("error: expected two browser windows, found " + std::to_string(browsers.size()));
    return;
  }
  const fs::path work = env("ORDANIX_DRIVER_WORK");
  answerTheQuestionToReplace(work, env("ORDANIX_DRIVER_MODE") == "report-quit");
  // Changed since the last save: lost unless the way out writes them.
  CurrentApp()->Prefs().SetValue("LastBrowserPath", std::string("/from/quit-test"));
  CurrentApp()->Prefs().SetValue("LastBrowserBlockStart", int64_t(40));

  FilesWin::AskSavePath = [work](QWidget*, const FilesWin::SaveRequest& request) -> std::optional<fs::path> {
    return work / request.proposedName;
  };
  // The job's own hold (copyIntoFile, writeDB below) decides when the test hears of it.
  FilesWin* copier = browsers[0];
  Controls(copier).dirs->setFocus();
  Controls(copier).dirs->SetExpanded(0, true);  // the volume: its "root" folder shows
  Controls(copier).dirs->SetListIndex(rowNamed(*Controls(copier).dirs, QStringLiteral("root")));  // its entries fill the list
  if (copier->ListingBusy()) {
    // Read on the list's thread when the look-ahead has not read it yet.
    QEventLoop loop;
    copier->ListingShown = [&] { loop.quit(); };
    QTimer::singleShot(60000, &loop, [&] { loop.quit(); });
    loop.exec();
    copier->ListingShown = nullptr;
  }
  const int row = rowNamed(*Controls(copier).flat, QStringLiteral("random.bin"));
  Controls(copier).flat->setFocus();
  Controls(copier).flat->SetListIndex(row);
  Controls(copier).tb->ToolSave->trigger();
  if (row < 0 || !copier->IsBusy()) {
    tell("error: the copy did not start (random.bin at row " + std::to_string(row) + " of " +
         std::to_string(Controls(copier).flat->ListCount()) + ", selection " + (copier->Selection() ? "set" : "none") +
         ", Copy Files " + (Controls(copier).tb->ToolSave->isEnabled() ? "enabled" : "disabled") + ")");
    return;
  }
  FilesWin* cataloguer = browsers[1];
  Controls(cataloguer).tb->ToolWriteReport->trigger();
  if (!cataloguer->IsBusy()) tell("error: the catalogue did not start");
}

// After the program's start-up work, which its first zero timer runs.
void start() {
  // Queued: it runs while the program waits for its jobs after the main loop.
  QObject::connect(
      qApp, &QCoreApplication::aboutToQuit, qApp,
      [] {
        if (env("ORDANIX_DRIVER_JOBS") == "stuck")
          tell("waiting");
        else
          letGo();
      },
      Qt::QueuedConnection);
  QMetaObject::invokeMethod(
      qApp, [] { QTimer::singleShot(0, qApp, [] { QTimer::singleShot(0, qApp, [] { drive(); }); }); },
      Qt::QueuedConnection);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start)

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

namespace {

CorvaneProgressProc gProgress = nullptr;

void progressHeld(double progress, int32_t* abort) {
  gProgress(progress, abort);
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(gLock);
    first = !gCatalogueHeld;
    gCatalogueHeld = true;
  }
  if (*abort || !first) return;
  holdHere();
  gProgress(progress, abort);  // asked again: the stop flag is set by now
}
}  // namespace

extern "C" {

bool copyIntoFile(CorvaneDisk* disk, uint64_t block, int32_t byteCount, int32_t fd, int64_t fdOffset) {
  static const auto next = real<bool (*)(CorvaneDisk*, uint64_t, int32_t, int32_t, int64_t)>("copyIntoFile");
  const bool ok = next(disk, block, byteCount, fd, fdOffset);
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(gLock);
    first = !gCopyHeld;
    gCopyHeld = true;
  }
  if (ok && first) holdHere();
  return ok;
}

bool writeDB(CorvaneDisk* disk, int32_t volumeIndex, const char* dbPath, int32_t volumeRowID,
             CorvaneProgressProc progress) {
  static const auto next = real<bool (*)(CorvaneDisk*, int32_t, const char*, int32_t, CorvaneProgressProc)>("writeDB");
  gProgress = progress;
  return next(disk, volumeIndex, dbPath, volumeRowID, progress ? &progressHeld : nullptr);
}

}  // extern "C"
