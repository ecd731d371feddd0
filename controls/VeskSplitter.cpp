#include "controls/VeskSplitter.h"

#include <QMouseEvent>
#include <QPainter>

#include <cmath>
#include <limits>

#include "controls/PlacedControls.h"
#include "controls/WindowHelpers.h"

using namespace WindowHelpers;

VeskSplitter::VeskSplitter(QWidget* parent) : QWidget(parent) {}

bool VeskSplitter::IsVertical() const { return GetWidth(this) < GetHeight(this); }

int VeskSplitter::Position() const { return IsVertical() ? GetLeft(this) : GetTop(this); }

double VeskSplitter::PositionRatio() const {
  auto* layer = PlacedControls::Of(this);
  if (!layer) return 0;
  if (IsVertical())
    return double(GetLeft(this) + GetWidth(this)) / double(layer->Width() - GetWidth(this));
  return double(GetTop(this) + GetHeight(this)) / double(layer->Height() - GetHeight(this));
}

void VeskSplitter::Reposition(int pos) {
  if (!isEnabled()) return;
  drag(pos - (IsVertical() ? GetLeft(this) : GetTop(this)));
}

void VeskSplitter::RepositionRatio(double ratio) {
  auto* layer = PlacedControls::Of(this);
  if (!isEnabled() || !layer) return;
  double pos = IsVertical() ? ratio * (layer->Width() - GetWidth(this)) - GetWidth(this)
                            : ratio * (layer->Height() - GetHeight(this)) - GetHeight(this);
  // A ratio that is not a number, or a window no wider than the bar, gives
  // no place to go; converting it would be undefined.
  if (!std::isfinite(pos) || std::fabs(pos) > std::numeric_limits<int>::max() / 2) return;
  Reposition(static_cast<int>(std::lround(pos)));
}

void VeskSplitter::ResetDocks() { mDockingSide.clear(); }

void VeskSplitter::Attach(QWidget* ctl, bool moves) {
  mAttached.emplace_back(ctl);
  if (moves) mCtrlsToMove.emplace_back(ctl);
}

void VeskSplitter::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (mOpened) return;
  mOpened = true;
  mDockingSide.clear();
  pickCursor();
  if (Open) Open();
  if (Moved) Moved(0);
}

void VeskSplitter::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  pickCursor();
}

void VeskSplitter::pickCursor() {
  if (isEnabled() && !isHidden()) setCursor(IsVertical() ? Qt::SplitHCursor : Qt::SplitVCursor);
  else unsetCursor();
}

void VeskSplitter::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !isEnabled() || isHidden()) {
    event->ignore();
    return;
  }
  QPoint at = event->position().toPoint();
  mXAnchor = at.x();
  mYAnchor = at.y();
  mPressed = true;
}

void VeskSplitter::mouseMoveEvent(QMouseEvent* event) {
  if (!mPressed) return;
  // In the bar's own coordinates: once the bar has followed, the grabbed
  // point is under the pointer again.
  QPoint at = event->position().toPoint();
  drag(IsVertical() ? at.x() - mXAnchor : at.y() - mYAnchor);
}

void VeskSplitter::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) mPressed = false;
}

void VeskSplitter::drag(int delta) {
  auto* layer = PlacedControls::Of(this);
  if (!isEnabled() || !mOpened || !layer) return;
  bool vertical = IsVertical();
  int start = vertical ? GetLeft(this) : GetTop(this);
  int extent = vertical ? GetWidth(this) : GetHeight(this);
  int room = vertical ? layer->Width() : layer->Height();
  if (start + delta < MinTopLeft) delta = MinTopLeft - start;
  // The far limit comes last and wins when the window is too small for both.
  if (room - MinBottomRight < start + extent + delta) delta = room - MinBottomRight - start - extent;
  if (delta == 0) return;
  split(delta, vertical);
  if (Moved) Moved(delta);
}

bool VeskSplitter::isAttached(const QWidget* c, const std::vector<QPointer<QWidget>>& list) const {
  for (const auto& entry : list)
    if (entry == c) return true;
  return false;
}

bool VeskSplitter::isAffected(QWidget* c, bool vertical) const {
  if (c == this) return false;
  if (!mAttached.empty()) return isAttached(c, mAttached);
  if (GetParent(c) != GetParent(this)) return false;
  if (vertical)
    return GetTop(c) >= GetTop(this) && GetTop(c) + GetHeight(c) <= GetTop(this) + GetHeight(this);
  return GetLeft(c) >= GetLeft(this) && GetLeft(c) + GetWidth(c) <= GetLeft(this) + GetWidth(this);
}

void VeskSplitter::split(int delta, bool vertical) {
  auto* layer = PlacedControls::Of(this);
  for (int i = 0; i < layer->ControlCount(); ++i) {
    QWidget* c = layer->Control(i);
    if (!c || !isAffected(c, vertical)) continue;
    auto side = mDockingSide.find(c);
    if (side == mDockingSide.end()) {
      bool farSide = vertical ? GetLeft(c) + GetWidth(c) / 2 >= GetLeft(this) + GetWidth(this) / 2
                              : GetTop(c) + GetHeight(c) / 2 >= GetTop(this) + GetHeight(this) / 2;
      side = mDockingSide.insert(c, farSide);
    }
    bool farSide = side.value();
    if (isAttached(c, mCtrlsToMove)) {
      // Beside a vertical bar moved controls go with it on either side;
      // beside a horizontal bar those above it go the other way.
      if (vertical) SetLeft(c, GetLeft(c) + delta);
      else SetTop(c, GetTop(c) + (farSide ? delta : -delta));
      continue;
    }
    if (vertical) {
      int width = GetWidth(c);
      if (farSide) {
        SetLeft(c, GetLeft(c) + delta);
        width -= delta;
      } else {
        width += delta;
      }
      RelayoutByDelta(c, width, GetHeight(c));
    } else {
      int height = GetHeight(c);
      if (farSide) {
        SetTop(c, GetTop(c) + delta);
        height -= delta;
      } else {
        height += delta;
      }
      RelayoutByDelta(c, GetWidth(c), height);
    }
  }
  if (vertical) SetLeft(this, GetLeft(this) + delta);
  else SetTop(this, GetTop(this) + delta);
}

void VeskSplitter::paintEvent(QPaintEvent*) {
  if (!isActiveWindow() || !isEnabled() || isHidden()) return;
  QPainter g(this);
  // Each dot: grey 2 x 2 with a dark upper-left and a white lower-right pixel.
  auto dot = [&g](int x, int y) {
    g.fillRect(x - 1, y - 1, 2, 2, QColor(0x80, 0x80, 0x80));
    g.fillRect(x - 1, y - 1, 1, 1, QColor(0x33, 0x33, 0x33));
    g.fillRect(x, y, 1, 1, QColor(0xFF, 0xFF, 0xFF));
  };
  int cx = width() / 2;
  int cy = height() / 2;
  dot(cx, cy);
  if (IsVertical()) {
    dot(cx, cy - 5);
    dot(cx, cy + 5);
  } else {
    dot(cx + 5, cy);
    dot(cx - 5, cy);
  }
}
