#include "controls/BusyOverlay.h"

#include <QPainter>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>

#include "controls/PlacedControls.h"
#include "controls/WindowHelpers.h"

namespace {

// A turning wheel of twelve spokes: the overlay's busy indicator.
class BusyWheel : public QWidget {
 public:
  explicit BusyWheel(QWidget* parent) : QWidget(parent) {
    mTurn.setInterval(80);
    QObject::connect(&mTurn, &QTimer::timeout, this, [this] {
      mStep = (mStep + 1) % 12;
      update();
    });
  }

 protected:
  void showEvent(QShowEvent*) override { mTurn.start(); }
  void hideEvent(QHideEvent*) override { mTurn.stop(); }
  void paintEvent(QPaintEvent*) override {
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

 private:
  QTimer mTurn;
  int mStep = 0;
};

}  // namespace

BusyOverlay::BusyOverlay(PlacedControls& layer) : QWidget(layer.Content()) {
  setFocusPolicy(Qt::NoFocus);
  hide();
  layer.Place(this, {0, 0, layer.Width(), layer.Height()}, {true, true, true, true});
  mCancel = new QPushButton(QStringLiteral("Cancel"), this);
  mCancel->setAutoDefault(false);
  layer.Place(mCancel, {0, 0, 80, 20}, {true, true, false, false});
  mWheel = new BusyWheel(this);
  layer.Place(mWheel, {0, 0, 32, 32}, {true, true, false, false});
  mBar = new QProgressBar(this);
  mBar->setRange(0, 100);
  mBar->setValue(0);
  mBar->setTextVisible(false);
  layer.Place(mBar, {0, 0, 100, 20}, {true, true, false, false});
  connect(mCancel, &QPushButton::clicked, this, [this] {
    if (Cancel) Cancel();
  });
}

void BusyOverlay::SetText(const QString& text) {
  mText = text;
  update();
}

void BusyOverlay::Arrange(bool showBar) {
  mShowsBar = showBar;
  Relayout();
  mBar->setVisible(showBar);
  mWheel->setVisible(!showBar);
}

void BusyOverlay::Relayout() {
  const int w = parentWidget()->width();
  const int h = parentWidget()->height();
  WindowHelpers::SetLeft(mWheel, (w - mWheel->width()) / 2);
  WindowHelpers::SetTop(mWheel, (h - mWheel->height()) / 2);
  WindowHelpers::SetLeft(mCancel, (w - mCancel->width()) / 2);
  WindowHelpers::SetTop(mCancel, WindowHelpers::GetTop(mWheel) + mWheel->height() + 30);
  if (mShowsBar) {
    WindowHelpers::RelayoutByDelta(mBar, 200, WindowHelpers::GetHeight(mBar));
    WindowHelpers::SetLeft(mBar, (w - 200) / 2);
    WindowHelpers::SetTop(mBar, (h - WindowHelpers::GetHeight(mBar)) / 2);
  }
}

void BusyOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(0x80404040));
  QFont font = mCancel->font();
  font.setPointSize(20);
  p.setFont(font);
  p.setPen(Qt::white);
  const QFontMetrics metrics(font);
  const int textWidth = metrics.horizontalAdvance(mText);
  const int x = (width() - textWidth) / 2;
  const int y = (height() - metrics.height()) / 2 - 40;
  p.drawText(QRect(x, y, textWidth + 1, metrics.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, mText);
}
