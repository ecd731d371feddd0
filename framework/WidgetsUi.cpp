#include "framework/WidgetsUi.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "framework/EventLoop.h"

namespace {

// Widgets live on the main thread: run fn there and wait for it. The wait
// ends when the call has run, or was dropped unrun, on the main thread.
void OnMainThread(const std::function<void()>& fn) {
  auto* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) {
    fn();
    return;
  }
  struct Waiter {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
  };
  struct TellWhenGone {
    explicit TellWhenGone(Waiter* w) : waiter(w) {}
    TellWhenGone(const TellWhenGone&) = delete;
    TellWhenGone& operator=(const TellWhenGone&) = delete;
    Waiter* waiter;
    ~TellWhenGone() {
      std::lock_guard<std::mutex> hold(waiter->lock);
      waiter->done = true;
      waiter->changed.notify_all();
    }
  };
  Waiter waiter;
  {
    auto tell = std::make_shared<TellWhenGone>(&waiter);
    EventLoop::PostToMain([&fn, tell] { fn(); });
  }
  std::unique_lock<std::mutex> hold(waiter.lock);
  waiter.changed.wait(hold, [&] { return waiter.done; });
}

QString Text(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Escape and the window's close button press the cancel button when there is
// one; otherwise they close the box without a button (QMessageBox would press
// a lone OK button instead, which the caller would take for the user's yes).
class AnswerBox : public QMessageBox {
 public:
  explicit AnswerBox(QWidget* parent) : QMessageBox(parent) {}
  void SetCancel(QAbstractButton* cancel) { mCancel = cancel; }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->matches(QKeySequence::Cancel)) {
      close();
      return;
    }
    QMessageBox::keyPressEvent(event);
  }
  void closeEvent(QCloseEvent* event) override {
    if (mCancel) {
      event->ignore();
      mCancel->click();  // closes the box with the cancel answer
      return;
    }
    QDialog::closeEvent(event);  // rejects: no button clicked
  }

 private:
  QAbstractButton* mCancel = nullptr;
};

QMessageBox::Icon BoxIcon(Ui::IconKind kind) {
  switch (kind) {
    case Ui::IconKind::Question: return QMessageBox::Question;
    case Ui::IconKind::Note: return QMessageBox::Information;
    case Ui::IconKind::Stop: return QMessageBox::Critical;
    case Ui::IconKind::Default: break;
  }
  return QMessageBox::NoIcon;
}

// An empty caption takes the platform's text of the matching standard button.
QAbstractButton* AddButton(QMessageBox& box, const std::string& caption, QMessageBox::StandardButton standard,
                           QMessageBox::ButtonRole role) {
  if (caption.empty()) return box.addButton(standard);
  return box.addButton(Text(caption), role);
}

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
    Ui::Answer answer = Ui::Answer::Closed;
    OnMainThread([&] {
      QWidget* parent = nullptr;
      if (auto* widget = qobject_cast<QWidget*>(dialog.Parent.data())) {
        parent = widget->window();
        parent->show();
      }
      AnswerBox box(parent);
      if (parent) box.setWindowModality(Qt::WindowModal);
      if (!dialog.Title.empty()) box.setWindowTitle(Text(dialog.Title));
      box.setIcon(BoxIcon(dialog.Icon));
      box.setText(Text(dialog.Message));
      box.setInformativeText(Text(dialog.Explanation));
      QAbstractButton* action = AddButton(box, dialog.ActionCaption, QMessageBox::Ok, QMessageBox::AcceptRole);
      QAbstractButton* alternate = nullptr;
      QAbstractButton* cancel = nullptr;
      if (dialog.AlternateVisible)
        alternate = AddButton(box, dialog.AlternateCaption, QMessageBox::Discard, QMessageBox::DestructiveRole);
      if (dialog.CancelVisible) cancel = AddButton(box, dialog.CancelCaption, QMessageBox::Cancel, QMessageBox::RejectRole);
      box.setDefaultButton(qobject_cast<QPushButton*>(dialog.CancelIsDefault && cancel ? cancel : action));
      box.SetCancel(cancel);
      box.exec();
      // Told apart by identity: a box closed without a button answers Closed,
      // never a button that was not there.
      auto* clicked = box.clickedButton();
      if (!clicked) answer = Ui::Answer::Closed;
      else if (clicked == action) answer = Ui::Answer::Action;
      else if (clicked == alternate) answer = Ui::Answer::Alternate;
      else if (clicked == cancel) answer = Ui::Answer::Cancel;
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
