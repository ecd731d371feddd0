#include "framework/WidgetsUi.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <functional>

namespace {

// Widgets live on the main thread: run fn there and wait for it.
void OnMainThread(const std::function<void()>& fn) {
  auto* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(app, fn, Qt::BlockingQueuedConnection);
}

QString Text(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

class QtWidgetsUi : public Ui::Interface {
 public:
  void MessageBox(const std::string& text) override {
    OnMainThread([&] {
      QMessageBox box;
      box.setText(Text(text));
      box.setStandardButtons(QMessageBox::Ok);
      box.exec();
    });
  }

  Ui::Answer ShowMessageDialog(const Ui::MessageDialog& dialog) override {
    Ui::Answer answer = Ui::Answer::Cancel;
    OnMainThread([&] {
      QMessageBox box;
      if (!dialog.Title.empty()) box.setWindowTitle(Text(dialog.Title));
      box.setText(Text(dialog.Message));
      box.setInformativeText(Text(dialog.Explanation));
      QPushButton* action = box.addButton(Text(dialog.ActionCaption), QMessageBox::AcceptRole);
      QPushButton* alternate = nullptr;
      if (dialog.AlternateVisible) alternate = box.addButton(Text(dialog.AlternateCaption), QMessageBox::DestructiveRole);
      if (dialog.CancelVisible) box.addButton(Text(dialog.CancelCaption), QMessageBox::RejectRole);
      box.setDefaultButton(action);
      box.exec();
      auto* clicked = box.clickedButton();
      if (clicked == action) answer = Ui::Answer::Action;
      else if (alternate && clicked == alternate) answer = Ui::Answer::Alternate;
      else answer = Ui::Answer::Cancel;  // the cancel button, or the box closed
    });
    return answer;
  }

  void Beep() override {
    OnMainThread([] { QApplication::beep(); });
  }
};

}  // namespace

namespace WidgetsUi {

std::shared_ptr<Ui::Interface> Make() { return std::make_shared<QtWidgetsUi>(); }

}  // namespace WidgetsUi

#if defined(__SANITIZE_ADDRESS__)
// Qt's font set-up keeps fontconfig's caches for the life of the process;
// they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
