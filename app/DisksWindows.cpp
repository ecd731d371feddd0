// The disk list window and the open-by-path dialog as the application opens
// them; file browser windows come from the factory handed in.

#include "app/App.h"
#include "app/AppSetup.h"
#include "app/MenuBar1.h"
#include "app/WindowFactory.h"
#include "diskswin/DisksWin.h"
#include "diskswin/EnterPathDlg.h"

namespace {

class DisksWindowsFactory : public WindowFactory {
 public:
  explicit DisksWindowsFactory(std::shared_ptr<WindowFactory> browsers) : mBrowsers(std::move(browsers)) {
    DisksWin::SetServices({
        [] { return CurrentApp() ? &CurrentApp()->Prefs() : nullptr; },
        [](const std::string& path, int64_t byteOffset, int sourceFd) {
          WindowFactory::Current().OpenBrowser(path, byteOffset, sourceFd);
        },
        [](QWidget* window) { MenuBar1::InstallOn(window); },
    });
  }

  void ShowDisks(const std::shared_ptr<DisksHost>& host) override { DisksWin::Instance()->ShowDisks(host); }
  bool DisksWindowIsOpen() override { return DisksWin::Existing() && DisksWin::Existing()->isVisible(); }
  void OpenBrowser(const std::string& path, int64_t byteOffset, int sourceFd) override {
    mBrowsers->OpenBrowser(path, byteOffset, sourceFd);
  }
  bool OpenPathDialog(std::string& path, std::string& sectorOffset) override {
    return EnterPathDlg::Enter(path, sectorOffset);
  }
  void StoreWindowSizes() override {
    if (DisksWin* disks = DisksWin::Existing(); disks && disks->isVisible()) disks->StoreSize();
    mBrowsers->StoreWindowSizes();
  }

 private:
  std::shared_ptr<WindowFactory> mBrowsers;
};

}  // namespace

std::shared_ptr<WindowFactory> DisksWindows(std::shared_ptr<WindowFactory> browsers) {
  return std::make_shared<DisksWindowsFactory>(std::move(browsers));
}
