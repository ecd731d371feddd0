#pragma once
// A one-line label that ends a text too long for it with "…" rather than
// cutting it off where a word may seem to end; its tooltip shows it whole.
// It only paints and answers its own tooltip.

#include <QLabel>

class ElidingLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};
