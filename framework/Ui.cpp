#include "framework/Ui.h"

#include <cstdio>
#include <mutex>

namespace Ui {

namespace {

// Without a window system the texts still reach someone.
class ConsoleUi : public Interface {
 public:
  void MessageBox(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  Answer ShowMessageDialog(const MessageDialog& dialog) override {
    std::fprintf(stderr, "%s\n%s\n", dialog.Message.c_str(), dialog.Explanation.c_str());
    return Answer::Action;
  }
  void Beep() override {}
};

std::mutex gLock;
std::shared_ptr<Interface> gCurrent;

}  // namespace

void SetCurrent(std::shared_ptr<Interface> ui) {
  std::lock_guard<std::mutex> hold(gLock);
  gCurrent = std::move(ui);
}

std::shared_ptr<Interface> Current() {
  std::lock_guard<std::mutex> hold(gLock);
  if (!gCurrent) gCurrent = std::make_shared<ConsoleUi>();
  return gCurrent;
}

void MessageBox(const std::string& text) { Current()->MessageBox(text); }
Answer ShowMessageDialog(const MessageDialog& dialog) { return Current()->ShowMessageDialog(dialog); }
void Beep() { Current()->Beep(); }

}  // namespace Ui
