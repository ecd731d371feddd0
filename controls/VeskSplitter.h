#pragma once
// A bar that the user drags to share a window's room between the controls on
// its two sides. It is a placed control (PlacedControls); a vertical bar
// (narrower than high) splits left from right, any other one top from bottom.
// Every step of a drag resizes the attached controls (or, with none attached,
// the controls alongside the bar) through WindowHelpers, so their own children
// follow their lock flags, then moves the bar. It opens when it is first
// shown: then its users attach their controls in Open.

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

class VeskSplitter : public QWidget {
 public:
  explicit VeskSplitter(QWidget* parent = nullptr);

  // Least distance between the window's left (top) edge and the bar, and
  // between the bar and the window's right (bottom) edge.
  int MinTopLeft = 0;
  int MinBottomRight = 0;

  // Raised when the splitter opens, then Moved(0); Moved follows every drag
  // step that moved the bar, with the distance (positive: right or down).
  std::function<void()> Open;
  std::function<void(int delta)> Moved;

  bool IsVertical() const;
  // The bar's Left (vertical) or Top (horizontal).
  int Position() const;
  // The bar's far edge as a share of the room the window leaves it.
  double PositionRatio() const;
  // Move the bar as a drag would; nothing while disabled.
  void Reposition(int pos);
  void RepositionRatio(double ratio);
  // Decide every control's side anew at the next split (after Open only).
  void ResetDocks();
  // A control to resize (moves false) or only to move by the bar's step
  // (against it when the control lies above a horizontal bar).
  void Attach(QWidget* ctl, bool moves);

 protected:
  void showEvent(QShowEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void pickCursor();
  void drag(int delta);
  void split(int delta, bool vertical);
  bool isAffected(QWidget* c, bool vertical) const;
  bool isAttached(const QWidget* c, const std::vector<QPointer<QWidget>>& list) const;

  bool mOpened = false;
  bool mPressed = false;
  int mXAnchor = 0;
  int mYAnchor = 0;
  // True when the control lies right of (below) the bar; decided once per control.
  QHash<const QWidget*, bool> mDockingSide;
  std::vector<QPointer<QWidget>> mAttached;
  std::vector<QPointer<QWidget>> mCtrlsToMove;
};
