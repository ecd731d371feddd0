#include "controls/BusyOverlay.h"

#include <QPainter>
#include <QStyle>

#include <algorithm>

BusyWheel::BusyWheel(QWidget* parent) : QWidget(parent) {
  mTurn.setInterval(80);
  QObject::connect(&mTurn, &QTimer::timeout, this, [this] {
    mStep = (mStep + 1) % 12;
    update();
  });
}

void BusyWheel::showEvent(QShowEvent*) { mTurn.start(); }

void BusyWheel::hideEvent(QHideEvent*) { mTurn.stop(); }

void BusyWheel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(width() / 2.0, height() / 2.0);
  const double r = std::min(width(), height()) / 2.0;
  for (int i = 0; i < 12; ++i) {
    QColor c(Qt::white);
    c.setAlphaF(0.25 + 0.75 * ((i + 12 - mStep) % 12) / 11.0);
    p.setPen(QPen(c, r / 5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.85));
    p.rotate(30);
  }
}

void ElidingLabel::paintEvent(QPaintEvent* event) {
  const QRect area = contentsRect();
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
  if (shown == text()) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter p(this);
  style()->drawItemText(&p, area, QStyle::visualAlignment(layoutDirection(), alignment()) | Qt::TextSingleLine,
                        palette(), isEnabled(), shown, foregroundRole());
}

BusyOverlay::BusyOverlay(QWidget* parent) : QWidget(parent) {}

void BusyOverlay::SetText(const QString& text) {
  if (text == mText) return;
  mText = text;
  update();
}

void BusyOverlay::SetActive(bool active) {
  if (active == mActive) return;
  mActive = active;
  update();
}

void BusyOverlay::paintEvent(QPaintEvent*) {
  if (!mActive) return;
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(0x80404040));
  QFont font = mFontOf ? mFontOf->font() : this->font();
  font.setPointSize(20);
  p.setFont(font);
  p.setPen(Qt::white);
  const QFontMetrics metrics(font);
  const int textWidth = metrics.horizontalAdvance(mText);
  const int x = (width() - textWidth) / 2;
  const int y = (height() - metrics.height()) / 2 - 40;
  p.drawText(QRect(x, y, textWidth + 1, metrics.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, mText);
}
