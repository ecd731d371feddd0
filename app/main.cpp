// The ordanix program: the Qt application first (it takes Qt's own options
// out of the arguments), then the set-up, the event loop and the way out.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <QIcon>
#include <QPixmap>

#include "app/AppSetup.h"
#include "app/Resources.h"
#include "app/WindowFactory.h"
#include "foundation/Debugging.h"
#include "framework/EventLoop.h"
#include "framework/Ui.h"
#include "framework/WidgetsUi.h"

int main(int argc, char** argv) {
  // Answered before Qt looks for a display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Ordanix %s\n", ORDANIX_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf("Usage: ordanix [IMAGE-FILE | DEVICE | MOUNTED-VOLUME-FOLDER]...\n"
                  "Opens a browser window for every APFS container of each source given;\n"
                  "without one, the list of disks.\n");
      return 0;
    }
  }
  OrdanixApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Ordanix"));
  QApplication::setApplicationVersion(QStringLiteral(ORDANIX_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("ordanix"));
  if (PictureRef icon = icon_app()) QApplication::setWindowIcon(QIcon(QPixmap::fromImage(*icon)));

  std::vector<std::filesystem::path> documents;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(argv[i], ec);
    documents.push_back(ec ? std::filesystem::path(argv[i]) : absolute);
  }

  Ui::SetCurrent(WidgetsUi::Make());
  WindowFactory::Install(DisksWindows(BrowserWindows()));
  int code = 1;
  try {
    code = AppSetup(documents);
  } catch (const RuntimeException& e) {
    std::fprintf(stderr, "ordanix: start-up failed: %s\n", Debugging::ExceptionName(&e, true).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ordanix: start-up failed: %s\n", e.what());
    return 1;
  }
  // The windows, worker threads and libraries are not torn down one by one:
  // the preferences are written, so the process ends here.
  EventLoop::ExitProcess(code);
}
