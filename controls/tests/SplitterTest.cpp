#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <limits>
#include <vector>

#include "controls/PlacedControls.h"
#include "controls/VeskSplitter.h"
#include "controls/WindowHelpers.h"
#include "controls/tests/WidgetTests.h"

using namespace WindowHelpers;

namespace {

constexpr LockFlags kLeftTopBottom{true, true, false, true};
constexpr LockFlags kAllSides{true, true, true, true};
constexpr LockFlags kLeftBottom{true, false, false, true};
constexpr LockFlags kLeftRightBottom{true, false, true, true};

QRect RecordedRect(const QWidget* w) { return {GetLeft(w), GetTop(w), GetWidth(w), GetHeight(w)}; }

// A window of 600 x 300 laid out like the file browser: a tree and its label
// left of a vertical bar, a list and its label right of it.
struct Browser {
  QApplication& app = WidgetTests::App();
  QWidget window;
  PlacedControls* layer = new PlacedControls(&window, 600, 300);
  QWidget* tree = place(new QWidget(&window), {20, 0, 180, 280}, kLeftTopBottom);
  QWidget* list = place(new QWidget(&window), {210, 0, 390, 280}, kAllSides);
  QWidget* listLabel = place(new QWidget(&window), {210, 280, 390, 20}, kLeftRightBottom);
  VeskSplitter* bar = place(new VeskSplitter(&window), {200, 0, 10, 280}, kLeftTopBottom);
  QWidget* treeLabel = place(new QWidget(&window), {20, 280, 180, 20}, kLeftBottom);
  std::vector<int> moves;
  std::vector<QRect> listAtMove;

  explicit Browser(bool attach = true) {
    bar->Open = [this, attach] {
      if (!attach) return;
      for (QWidget* c : {tree, list, listLabel, treeLabel}) bar->Attach(c, false);
    };
    bar->Moved = [this](int delta) {
      moves.push_back(delta);
      listAtMove.push_back(RecordedRect(list));
    };
  }
  template <class W>
  W* place(W* w, QRect at, LockFlags locks) {
    layer->Place(w, at, locks);
    return w;
  }
  void show() { WidgetTests::ShowActive(&window); }

  // Presses the bar at grab and moves the pointer by the given window
  // distances, one move event each, then releases.
  void drag(QPoint grab, std::initializer_list<int> steps) {
    QTest::mousePress(bar, Qt::LeftButton, {}, grab);
    QPoint pointer = bar->mapToGlobal(grab);
    for (int step : steps) {
      pointer += bar->IsVertical() ? QPoint(step, 0) : QPoint(0, step);
      QTest::mouseMove(bar, bar->mapFromGlobal(pointer));
    }
    QTest::mouseRelease(bar, Qt::LeftButton, {}, bar->mapFromGlobal(pointer));
  }
};

}  // namespace

TEST(Splitter, OpensAttachesAndDragsTheControlsOnBothSides) {
  Browser b;
  b.show();
  EXPECT_EQ(b.moves, std::vector<int>({0}));
  EXPECT_TRUE(b.bar->IsVertical());

  b.drag({5, 140}, {30, 20});
  EXPECT_EQ(RecordedRect(b.bar), QRect(250, 0, 10, 280));
  EXPECT_EQ(RecordedRect(b.tree), QRect(20, 0, 230, 280));
  EXPECT_EQ(RecordedRect(b.treeLabel), QRect(20, 280, 230, 20));
  EXPECT_EQ(RecordedRect(b.list), QRect(260, 0, 340, 280));
  EXPECT_EQ(RecordedRect(b.listLabel), QRect(260, 280, 340, 20));
  EXPECT_EQ(b.list->geometry(), QRect(260, 0, 340, 280));
  // Each step raised Moved after the controls had changed.
  EXPECT_EQ(b.moves, std::vector<int>({0, 30, 20}));
  EXPECT_EQ(b.listAtMove.at(1), QRect(240, 0, 360, 280));

  b.drag({2, 10}, {-100});
  EXPECT_EQ(b.bar->Position(), 150);
  EXPECT_EQ(RecordedRect(b.tree), QRect(20, 0, 130, 280));
  EXPECT_EQ(RecordedRect(b.list), QRect(160, 0, 440, 280));
}

TEST(Splitter, TheBarStaysWithinItsLimits) {
  struct Case {
    const char* name;
    int minTopLeft, minBottomRight, windowWidth, target;
    int expectedLeft;
  };
  const Case cases[] = {
      {"no limits, far left", 0, 0, 600, -500, 0},
      {"no limits, far right", 0, 0, 600, 5000, 590},
      {"left limit", 120, 0, 600, 10, 120},
      {"right limit", 0, 100, 600, 580, 490},
      {"window too small: the right limit wins", 150, 150, 250, 200, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b;
    b.bar->MinTopLeft = c.minTopLeft;
    b.bar->MinBottomRight = c.minBottomRight;
    b.show();
    b.window.resize(c.windowWidth, 300);
    b.bar->Reposition(c.target);
    EXPECT_EQ(b.bar->Position(), c.expectedLeft);
    EXPECT_EQ(GetLeft(b.list), c.expectedLeft + 10);
    EXPECT_EQ(GetLeft(b.list) + GetWidth(b.list), c.windowWidth);  // the list still ends at the window's edge
  }

  Browser b;
  b.bar->MinTopLeft = 200;
  b.show();
  b.drag({5, 5}, {-40});  // limited to no move at all
  EXPECT_EQ(b.bar->Position(), 200);
  EXPECT_EQ(b.moves, std::vector<int>({0}));
}

TEST(Splitter, AListSqueezedToNothingComesBackAtItsWidth) {
  Browser b;
  b.show();
  b.drag({5, 100}, {-200});  // the bar stops at 0; the tree (from 20) would be 20 below nothing
  EXPECT_EQ(b.bar->Position(), 0);
  EXPECT_EQ(GetWidth(b.tree), -20);
  EXPECT_EQ(b.tree->width(), 0);
  b.drag({5, 100}, {200});
  EXPECT_EQ(b.tree->geometry(), QRect(20, 0, 180, 280));
  EXPECT_EQ(b.list->geometry(), QRect(210, 0, 390, 280));
}

TEST(Splitter, AnAttachedControlDeletedLaterIsPassedOver) {
  Browser b;
  b.show();
  delete b.listLabel;
  b.drag({5, 100}, {25});
  EXPECT_EQ(RecordedRect(b.list), QRect(235, 0, 365, 280));
  EXPECT_EQ(b.bar->Position(), 225);
}

TEST(Splitter, WithNothingAttachedTheControlsAlongsideInTheSameParentFollow) {
  Browser b(false);
  QWidget* panel = b.place(new QWidget(&b.window), {0, 0, 1, 1}, {});
  QWidget* tooTall = b.place(new QWidget(&b.window), {215, 0, 50, 281}, {});
  QWidget* otherParent = b.place(new QWidget(panel), {215, 0, 50, 100}, {});
  b.show();
  b.bar->Reposition(230);
  EXPECT_EQ(RecordedRect(b.tree), QRect(20, 0, 210, 280));
  EXPECT_EQ(RecordedRect(b.list), QRect(240, 0, 360, 280));
  EXPECT_EQ(RecordedRect(b.listLabel), QRect(210, 280, 390, 20));  // below the bar's span
  EXPECT_EQ(RecordedRect(tooTall), QRect(215, 0, 50, 281));
  EXPECT_EQ(RecordedRect(otherParent), QRect(215, 0, 50, 100));
}

TEST(Splitter, ASideIsDecidedOnceATieCountsAsRight) {
  Browser b(false);
  // Centre 205 = the bar's centre: a tie, so right of the bar.
  QWidget* tie = b.place(new QWidget(&b.window), {185, 10, 40, 20}, {});
  QWidget* small = b.place(new QWidget(&b.window), {300, 40, 20, 20}, {});
  b.show();
  b.bar->Reposition(210);
  EXPECT_EQ(RecordedRect(tie), QRect(195, 10, 30, 20));
  EXPECT_EQ(RecordedRect(small), QRect(310, 40, 10, 20));

  b.bar->Reposition(510);
  EXPECT_EQ(RecordedRect(small), QRect(610, 40, -290, 20));
  // Its centre (465) now lies left of the bar's (515), yet it stays a right control.
  b.bar->Reposition(520);
  EXPECT_EQ(RecordedRect(small), QRect(620, 40, -300, 20));

  // Decided anew: left of the bar, so it widens where it stands.
  b.bar->ResetDocks();
  b.bar->Reposition(530);
  EXPECT_EQ(RecordedRect(small), QRect(620, 40, -290, 20));
}

TEST(Splitter, AHorizontalBarMovesItsMovedControlsBelowWithItAndThoseAboveTheOtherWay) {
  QApplication& app = WidgetTests::App();
  (void)app;
  QWidget window;
  auto* layer = new PlacedControls(&window, 300, 300);
  auto* bar = new VeskSplitter(&window);
  auto* above = new QWidget(&window);
  auto* below = new QWidget(&window);
  auto* movedAbove = new QWidget(&window);
  auto* movedBelow = new QWidget(&window);
  layer->Place(above, {0, 0, 300, 100}, {});
  layer->Place(bar, {0, 100, 20, 20}, {});  // as wide as high: horizontal
  layer->Place(below, {0, 120, 300, 180}, {});
  layer->Place(movedAbove, {100, 80, 50, 10}, {});
  layer->Place(movedBelow, {100, 130, 50, 10}, {});
  bar->Open = [&] {
    for (QWidget* c : {above, below}) bar->Attach(c, false);
    for (QWidget* c : {movedAbove, movedBelow}) bar->Attach(c, true);
  };
  WidgetTests::ShowActive(&window);
  EXPECT_FALSE(bar->IsVertical());

  bar->Reposition(130);
  EXPECT_EQ(RecordedRect(bar), QRect(0, 130, 20, 20));
  EXPECT_EQ(RecordedRect(above), QRect(0, 0, 300, 130));
  EXPECT_EQ(RecordedRect(below), QRect(0, 150, 300, 150));
  EXPECT_EQ(RecordedRect(movedAbove), QRect(100, 50, 50, 10));
  EXPECT_EQ(RecordedRect(movedBelow), QRect(100, 160, 50, 10));
  EXPECT_NEAR(bar->PositionRatio(), 150.0 / 280.0, 1e-12);
}

TEST(Splitter, RatiosAndTheDisabledBar) {
  Browser b;
  b.show();
  // Far edge 210 in a room of 590.
  EXPECT_DOUBLE_EQ(b.bar->PositionRatio(), 210.0 / 590.0);
  double ratio = b.bar->PositionRatio();
  b.bar->Reposition(333);
  b.bar->RepositionRatio(ratio);
  EXPECT_EQ(b.bar->Position(), 200);
  b.bar->RepositionRatio(0.5);
  EXPECT_EQ(b.bar->Position(), 285);  // 0.5 x 590 - 10
  b.bar->RepositionRatio(std::numeric_limits<double>::quiet_NaN());
  b.bar->RepositionRatio(std::numeric_limits<double>::infinity());
  EXPECT_EQ(b.bar->Position(), 285);

  b.bar->setEnabled(false);
  b.moves.clear();
  b.bar->Reposition(100);
  b.bar->RepositionRatio(0.9);
  b.drag({5, 5}, {-50});
  EXPECT_EQ(b.bar->Position(), 285);
  EXPECT_DOUBLE_EQ(b.bar->PositionRatio(), 295.0 / 590.0);
  EXPECT_TRUE(b.moves.empty());
}

TEST(Splitter, CursorAndDots) {
  Browser b;
  b.show();
  // A real pointer entering the bar.
  QTest::mouseMove(&b.window, {100, 100});
  QTest::mouseMove(&b.window, {205, 100});
  EXPECT_TRUE(b.bar->testAttribute(Qt::WA_SetCursor));
  EXPECT_EQ(b.bar->cursor().shape(), Qt::SplitHCursor);

  // Three dots 5 pixels apart around the centre (5, 140), each grey with a
  // dark upper-left and a white lower-right pixel.
  QImage image = b.bar->grab().toImage();
  for (int cy : {135, 140, 145}) {
    EXPECT_EQ(image.pixel(4, cy - 1) & 0xFFFFFF, 0x333333u) << cy;
    EXPECT_EQ(image.pixel(5, cy - 1) & 0xFFFFFF, 0x808080u) << cy;
    EXPECT_EQ(image.pixel(4, cy) & 0xFFFFFF, 0x808080u) << cy;
    EXPECT_EQ(image.pixel(5, cy) & 0xFFFFFF, 0xFFFFFFu) << cy;
  }
  WidgetTests::SaveScreen(b.bar, "splitter-bar");

  b.bar->setEnabled(false);
  QImage disabled = b.bar->grab().toImage();
  EXPECT_NE(disabled.pixel(4, 139) & 0xFFFFFF, 0x333333u);
  QTest::mouseMove(&b.window, {100, 100});
  QTest::mouseMove(&b.window, {205, 100});
  EXPECT_FALSE(b.bar->testAttribute(Qt::WA_SetCursor));
}
