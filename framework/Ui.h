#pragma once
// The few user-interface services that the non-window code needs: a plain
// message box, the two-button message dialog and the beep. The application
// installs the Qt Widgets implementation (framework/WidgetsUi.h); tests install
// a RecordingUi. Until one is installed the messages go to standard error and
// every dialog answers its action button.

#include <QObject>
#include <QPointer>

#include <memory>
#include <string>

namespace Ui {

// Closed: the dialog went away without any of its buttons (closed by the
// window system, or Escape without a cancel button).
enum class Answer { Action, Alternate, Cancel, Closed };

enum class IconKind { Default, Question, Note, Stop };

struct MessageDialog {
  std::string Title;        // window title, may be empty
  std::string Message;      // the bold first line
  std::string Explanation;  // the text below it
  // An empty caption shows the platform's own caption for that button.
  std::string ActionCaption = "OK";
  std::string AlternateCaption;
  bool AlternateVisible = false;
  std::string CancelCaption = "Cancel";
  bool CancelVisible = false;
  // Return answers Cancel, not Action: for a question whose action cannot be undone.
  bool CancelIsDefault = false;
  IconKind Icon = IconKind::Default;  // Default: the dialog's own look, no icon chosen
  // Shown first, then the dialog is modal to it; nullptr: modal to the application.
  QPointer<QObject> Parent;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // Modal; returns when the user dismisses it.
  virtual void MessageBox(const std::string& text) = 0;
  // Modal; answers the button pressed.
  virtual Answer ShowMessageDialog(const MessageDialog& dialog) = 0;
  virtual void Beep() = 0;
};

// Installs the implementation used from now on (nullptr: back to standard error).
void SetCurrent(std::shared_ptr<Interface> ui);
std::shared_ptr<Interface> Current();

// Shortcuts to the current implementation; callable from any thread.
void MessageBox(const std::string& text);
Answer ShowMessageDialog(const MessageDialog& dialog);
void Beep();

}  // namespace Ui
