#include "app/App.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <string_view>
#include <vector>

#include "app/AboutWin.h"
#include "app/AppSetup.h"
#include "controls/FileIcon.h"
#include "devices/LocalDisks.h"
#include "fileswin/FilesWin.h"
#include "diskswin/EnterPathDlg.h"
#include "diskswin/FileTypes.h"
#include "foundation/Debugging.h"
#include "foundation/Globals.h"
#include "framework/EventLoop.h"
#include "framework/MenuActions.h"
#include "framework/Ui.h"
#include "framework/UrlOpener.h"
#include "platform/system/SystemFolders.h"

App::App() = default;

App::~App() = default;

void App::Event_Open() {
  InitStripeRowColor();
  FileIcon::Init();
  theLocalDisks = std::make_shared<LocalDisks>();
  // Linux has one device node per disk, so nothing reads "Use rdisk"; the
  // key is kept, stored as it is on first use, for the preference files.
  if (!Prefs().HasKey("Use rdisk")) Prefs().SetValue("Use rdisk", true);
  if (QAction* about = AppAbout()) {
    QString caption = about->text();
    if (qsizetype at = caption.indexOf(QStringLiteral("^1")); at >= 0)
      about->setText(caption.replace(at, 2, QString::fromUtf8(kProductName)));
  }
}

void App::Event_Activate() { Prefs().Sync(false); }

void App::Event_NewDocument() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) return;
  showDisks();
}

void App::Event_OpenDocument(const std::filesystem::path& file) { ShowAPFSContainers(file); }

void App::Event_Close() {
  WritePreferencesBack();
  EventLoop::Quit(0);
}

bool App::Event_UnhandledException(std::exception_ptr e) { return Debugging::ReportUnhandledException(e); }

void App::Event_EnableMenuItems() { MenuActions::UpdateEnabling(); }

void App::showDisks() { WindowFactory::Current().ShowDisks(theLocalDisks); }

bool App::_FileNew_Action() {
  showDisks();
  return true;
}

bool App::_FileOpenPath_Action() {
  std::string path = Prefs().Value("LastBrowserPath", "/dev/", false).StringValue();
  const int64_t start = Prefs().Value("LastBrowserBlockStart", int32_t(0), false).Int64Value();
  std::string offsetText = Globals::Int64ToText(start);
  if (!WindowFactory::Current().OpenPathDialog(path, offsetText)) return true;
  int64_t sectors = 0, byteOffset = 0;
  if (!ParseSectorOffset(offsetText, sectors, byteOffset)) {
    Ui::Beep();
    Ui::MessageBox("\"" + offsetText +
                   "\" is not a sector offset: type a whole number of 512-byte sectors, 0 or more.");
    return true;
  }
  Prefs().SetValue("LastBrowserPath", path);
  Prefs().SetValue("LastBrowserBlockStart", sectors);
  WindowFactory::Current().OpenBrowser(path, byteOffset, -1);
  return true;
}

// The dialog's own rule, so that what it accepts and what is opened and
// stored are one reading of the text.
bool App::ParseSectorOffset(const std::string& text, int64_t& sectors, int64_t& byteOffset) {
  int64_t value = 0;
  if (!EnterPathDlg::ParseSectorOffset(text, value)) return false;
  sectors = value;
  byteOffset = value * 512;  // fits: the dialog's rule keeps value at most INT64_MAX / 512
  return true;
}

bool App::_FileOpenFile_Action() {
  QFileDialog dialog(QApplication::activeWindow(), QStringLiteral("Open File"));
  dialog.setFileMode(QFileDialog::ExistingFile);
  QStringList filters;
  for (const std::string& f : DiskFileTypes::NameFilters()) filters << QString::fromStdString(f);
  dialog.setNameFilters(filters);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return true;
  ShowAPFSContainers(dialog.selectedFiles().first().toStdString());
  return true;
}

bool App::_AppAbout_Action() {
  AboutWin* about = AboutWin::Instance();
  about->show();
  about->raise();
  about->activateWindow();
  return true;
}

// Without a browser or mail program nothing at all would happen: the user
// gets the address instead.
bool App::_HelpVisitWebSite_Action() {
  UrlOpener::Open(kWebSite, [] {
    Ui::Beep();
    Ui::MessageBox(std::string("No web browser could be started to show ") + kWebSite + ".");
  });
  return true;
}

bool App::_HelpContactSupport_Action() {
  UrlOpener::Open(kSupportMail, [] {
    const std::string address = std::string(kSupportMail).substr(std::string_view("mailto:").size());
    Ui::Beep();
    Ui::MessageBox("No e-mail program could be started to write to " + address + ".");
  });
  return true;
}

SmartPreferences& App::Prefs() {
  if (!mPrefs) mPrefs = std::make_unique<SmartPreferences>(kProductName, false);
  return *mPrefs;
}

std::optional<std::filesystem::path> App::SupportFolder(bool create) { return Prefs().AppSupportFolder(create); }

std::filesystem::path App::DataFolder() { return SystemFolders::AppDataFolder(); }

bool App::Quit() {
  // Front to back; a window that refuses (a running job) stops the quit.
  QWidgetList windows;
  if (QWidget* front = QApplication::activeWindow()) windows << front;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && !windows.contains(w)) windows << w;
  for (QWidget* w : windows)
    if (w->isVisible() && !w->close()) return false;
  WritePreferencesBack();
  EventLoop::Quit(0);
  return true;
}

void App::StopRunningJobs() {
  std::vector<QPointer<FilesWin>> stopping;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* browser = dynamic_cast<FilesWin*>(w);
    if (!browser || !browser->IsBusy()) continue;
    browser->StopJob();
    stopping.emplace_back(browser);
  }
  auto allStopped = [&stopping] {
    for (const auto& browser : stopping)
      if (browser && browser->IsBusy()) return false;
    return true;
  };
  // Each worker deletes what it wrote and hands back through the main loop,
  // so the loop is served (user input left aside: no new job may start)
  // until every window is idle. A job stuck in a read is not waited for
  // without end.
  QDeadlineTimer deadline(kJobStopWaitMs);
  QTimer wake;
  wake.setSingleShot(true);
  wake.start(kJobStopWaitMs);
  while (!allStopped() && !deadline.hasExpired() && !mEndJobWait)
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
  if (allStopped()) return;
  try {
    Debugging::LogLine(mEndJobWait ? "Quit: asked again, so the jobs still running were not waited for"
                                   : "Quit: a job did not stop in time");
    for (const auto& browser : stopping) {
      if (!browser || !browser->IsBusy()) continue;
      // Names from the disk may hold line ends; a log line stays one line.
      std::string job = browser->JobOutputs();
      std::replace_if(job.begin(), job.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, '?');
      Debugging::LogLine("Quit: left running, what it wrote may stay: " + job);
    }
  } catch (...) {
  }
}

void App::WritePreferencesBack() {
  WindowFactory::Current().StoreWindowSizes();
  if (mPrefs && mPrefs->IsDirty()) mPrefs->Sync(false);
}
