#pragma once
// The life of the program around the event loop: set-up in its fixed order,
// the documents of the command line, the first window, the event loop, and
// the write-back of the preferences on the way out. Also the getters that
// the rest of the program reaches the application object and three named
// menu items through.

#include <QApplication>

#include <filesystem>
#include <vector>

class App;
class QAction;

// The QApplication of the program: no exception crosses Qt's event loop;
// each goes to the application object's report.
class OrdanixApplication : public QApplication {
 public:
  OrdanixApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// The registered application object; null before CreateAppObject.
App* CurrentApp();
// The menu items of these names, looked up anew on every call; null when
// the menu bar lacks them.
QAction* AppAbout();
QAction* EditSelectAll();
QAction* FileNew();

// The set-up steps before the event loop, in this order.
void InitApp();
void InitFileTypes();
void CreateAppObject();
void InstallMenuHandlers();

// InitApp, then (as the event loop's first work) the application's open
// event, the documents, and the disk list when no window is open; then the
// event loop. SIGTERM, SIGINT and SIGHUP end the loop with 128 + their
// number (those ignored at start stay ignored). Every way out stops the
// running jobs, lets their clean-up run (SIGINT or SIGTERM again ends that
// wait) and writes the preferences back. Answers the exit code. An exception
// that escapes the set-up reaches the caller.
int AppSetup(const std::vector<std::filesystem::path>& documents);
