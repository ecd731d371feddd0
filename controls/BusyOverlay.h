#pragma once
// The veil over a window while a job runs: dimmed, with a line of text, a
// turning wheel or a progress bar, and Cancel. It touches only its own children,
// placed in the layer of the content it covers; the window sets the text and bar.

#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>

class PlacedControls;
class QProgressBar;

class BusyOverlay : public QWidget {
 public:
  // Hidden, over the whole content of layer, with its wheel, bar and Cancel
  // placed in layer after it.
  explicit BusyOverlay(PlacedControls& layer);

  QPushButton* CancelButton() const { return mCancel; }
  QWidget* Wheel() const { return mWheel; }
  QProgressBar* Bar() const { return mBar; }

  // The text painted above the wheel or the bar, centred on the content.
  void SetText(const QString& text);
  QString Text() const { return mText; }

  // Centres the wheel, the bar and Cancel in the content and shows the bar
  // (showBar) or the wheel.
  void Arrange(bool showBar);
  // Centres them again, after the content changed its size.
  void Relayout();

  // Called when Cancel is pressed.
  std::function<void()> Cancel;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPushButton* mCancel;
  QWidget* mWheel;
  QProgressBar* mBar;
  QString mText;
  bool mShowsBar = false;
};
