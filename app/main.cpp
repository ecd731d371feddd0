// The ordanix program: the command line and the display are checked before
// Qt starts; then the Qt application, the set-up, the event loop and the way
// out.

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <QIcon>
#include <QPixmap>

#include "app/AppSetup.h"
#include "app/CommandLine.h"
#include "app/Resources.h"
#include "app/WindowFactory.h"
#include "foundation/Debugging.h"
#include "framework/EventLoop.h"
#include "framework/Ui.h"
#include "framework/WidgetsUi.h"

int main(int argc, char** argv) {
  std::error_code ec;
  const std::filesystem::path workingFolder = std::filesystem::current_path(ec);
  const CommandLine line = CommandLine::Parse(std::vector<std::string>(argv + 1, argv + argc), workingFolder);
  switch (line.action) {
    case CommandLine::Action::Help:
      std::fputs(CommandLine::Usage().c_str(), stdout);
      return 0;
    case CommandLine::Action::Version:
      std::printf("Ordanix %s\n", ORDANIX_VERSION);
      return 0;
    case CommandLine::Action::UnknownOption:
      std::fprintf(stderr, "ordanix: unknown option %s\n%s", line.unknownOption.c_str(), CommandLine::Usage().c_str());
      return 2;
    case CommandLine::Action::Run:
      break;
  }
  // Qt would abort with a core dump; one line says what is missing.
  if (!CommandLine::HasDisplay()) {
    std::fputs("ordanix: no display: set DISPLAY or WAYLAND_DISPLAY, or run it under xvfb-run -a\n", stderr);
    return 1;
  }

  // Qt gets the program's name only: every argument is ours.
  static int qtArgc = 1;
  static char* qtArgv[] = {argv[0], nullptr};
  OrdanixApplication application(qtArgc, qtArgv);
  QApplication::setApplicationName(QStringLiteral("Ordanix"));
  QApplication::setApplicationVersion(QStringLiteral(ORDANIX_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("ordanix"));
  if (PictureRef icon = icon_app()) QApplication::setWindowIcon(QIcon(QPixmap::fromImage(*icon)));

  Ui::SetCurrent(WidgetsUi::Make());
  WindowFactory::Install(DisksWindows(BrowserWindows()));
  int code = 1;
  try {
    code = AppSetup(line.sources);
  } catch (const RuntimeException& e) {
    std::fprintf(stderr, "ordanix: start-up failed: %s\n", Debugging::ExceptionName(&e, true).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ordanix: start-up failed: %s\n", e.what());
    return 1;
  }
  // The windows, worker threads and libraries are not torn down one by one:
  // the jobs have stopped and the preferences are written, so the process
  // ends here.
  EventLoop::ExitProcess(code);
}
