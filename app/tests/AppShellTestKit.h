#pragma once
// What the application-shell tests share: a window factory that records what
// the application asks of it (and shows the plain stand-in disk list), a
// recording Ui and URL opener, and the set-up made once per test process.

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/App.h"
#include "app/AppSetup.h"
#include "app/WindowFactory.h"
#include "framework/RecordingUi.h"

namespace appshelltest {

struct Browser {
  std::string path;
  int64_t byteOffset;
  bool operator==(const Browser&) const = default;
};
inline void PrintTo(const Browser& b, std::ostream* os) { *os << b.path << " at " << b.byteOffset; }

class RecordingWindows : public WindowFactory {
 public:
  void ShowDisks(const std::shared_ptr<DisksHost>& host) override {
    ++disksShown;
    mReal->ShowDisks(host);
  }
  bool DisksWindowIsOpen() override { return mReal->DisksWindowIsOpen(); }
  void OpenBrowser(const std::string& path, int64_t byteOffset, int sourceFd) override {
    browsers.push_back({path, byteOffset});
    if (opening) opening(path, byteOffset, sourceFd);
  }
  bool OpenPathDialog(std::string& path, std::string& sectorOffset) override {
    offered.emplace_back(path, sectorOffset);
    path = typedPath;
    sectorOffset = typedOffset;
    return confirm;
  }

  int disksShown = 0;
  std::vector<Browser> browsers;
  // Called after a browser is recorded, with all the window would be given.
  std::function<void(const std::string& path, int64_t byteOffset, int sourceFd)> opening;
  std::vector<std::pair<std::string, std::string>> offered;
  std::string typedPath, typedOffset;
  bool confirm = true;

 private:
  std::shared_ptr<WindowFactory> mReal = BrowserWindows();
};

// Made once per process: the application object, its menu bar and handlers.
struct Shell {
  std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
  std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
  std::vector<std::string> urls;
};
Shell& TheShell();
inline Shell& shell() { return TheShell(); }

// Closes every window and lets Qt deliver what that posts.
void CloseAllWindows();

// screens/ of the build folder.
std::filesystem::path ScreensFolder();

}  // namespace appshelltest
