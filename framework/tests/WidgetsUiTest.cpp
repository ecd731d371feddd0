/*
 * Drives WidgetsUi's modal message dialogs from inside their own event loop. A 20 ms timer polls
 * for the active modal box, then presses a button by caption or sends Return to it. Meanwhile the
 * test blocks in ShowMessageDialog or MessageBox and checks the answer returned. Each press is
 * scheduled before the blocking call, because that call returns only once the box is answered.
 */
#include "framework/WidgetsUi.h"
#include "testkit/WidgetsApp.h"

#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace {

QApplication& App() { return testkit::WidgetsApp(); }

// Presses the button with this caption in the modal box once it is shown.
void PressWhenShown(const QString& caption, QString* seenText = nullptr) {
  // Runs inside the dialog's nested event loop; until a modal box is active it reschedules itself,
  // so a box that never shows keeps it polling.
  QTimer::singleShot(20, [caption, seenText] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      PressWhenShown(caption, seenText);
      return;
    }
    // Records the message and explanation joined by "|"; a MessageBox with no explanation leaves a
    // trailing "|".
    if (seenText) *seenText = box->text() + "|" + box->informativeText();
    for (auto* button : box->findChildren<QPushButton*>())
      if (button->text() == caption) button->click();
  });
}

}  // namespace

TEST(WidgetsUi, TheDialogAnswersTheButtonPressed) {
  App();
  auto ui = WidgetsUi::Make();
  Ui::MessageDialog dialog;
  dialog.Message = "Failed Assertion";
  dialog.Explanation = "details";
  dialog.ActionCaption = "Ignore";
  dialog.AlternateCaption = "Quit";
  dialog.AlternateVisible = true;

  QString seen;
  PressWhenShown("Quit", &seen);
  EXPECT_EQ(ui->ShowMessageDialog(dialog), Ui::Answer::Alternate);
  EXPECT_EQ(seen, "Failed Assertion|details");
  PressWhenShown("Ignore");
  EXPECT_EQ(ui->ShowMessageDialog(dialog), Ui::Answer::Action);

  PressWhenShown("OK", &seen);
  ui->MessageBox("Internal error\n\nx");
  EXPECT_EQ(seen, "Internal error\n\nx|");
}

// Return presses the action button, or Cancel where the dialog says so (a
// question whose action cannot be undone).
TEST(WidgetsUi, ReturnAnswersTheDefaultButton) {
  App();
  auto ui = WidgetsUi::Make();
  for (bool cancelIsDefault : {false, true}) {
    SCOPED_TRACE(cancelIsDefault);
    Ui::MessageDialog dialog;
    dialog.Message = "x already exists.";
    dialog.ActionCaption = "Yes";
    dialog.CancelCaption = "No";
    dialog.CancelVisible = true;
    dialog.CancelIsDefault = cancelIsDefault;
    // Reschedules itself through the captured std::function, which stays in scope because
    // ShowMessageDialog blocks until answered.
    std::function<void()> pressReturn = [&] {
      QWidget* box = QApplication::activeModalWidget();
      if (!box) {
        QTimer::singleShot(20, pressReturn);
        return;
      }
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
      QApplication::sendEvent(box, &press);
    };
    QTimer::singleShot(20, pressReturn);
    EXPECT_EQ(ui->ShowMessageDialog(dialog), cancelIsDefault ? Ui::Answer::Cancel : Ui::Answer::Action);
  }
}
