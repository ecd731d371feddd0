#pragma once
// The veil a window lays over itself while a job runs: a darkened cover
// with a line of text above the middle, over the busy controls the window
// puts on it (a turning wheel, a bar, Cancel). Also that wheel, and a label
// that ends a text too long for it with "…". Widgets only: the window says
// when the veil shows and what it says; nothing here knows of jobs.

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

// A turning wheel of twelve spokes, turning while it is shown.
class BusyWheel : public QWidget {
 public:
  explicit BusyWheel(QWidget* parent);

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QTimer mTurn;
  int mStep = 0;
};

// A one-line label that ends a text too long for it with "…" rather than
// cutting it off where a word may seem to end.
class ElidingLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class BusyOverlay : public QWidget {
 public:
  explicit BusyOverlay(QWidget* parent);

  // The text painted above the middle, white, in the font of FontOf (the
  // window's Cancel button) at 20 points.
  void SetText(const QString& text);
  const QString& Text() const { return mText; }
  void SetFontOf(QWidget* widget) { mFontOf = widget; }
  // Only an active veil is painted.
  void SetActive(bool active);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString mText;
  QPointer<QWidget> mFontOf;
  bool mActive = false;
};
