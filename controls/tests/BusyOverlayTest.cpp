#include <gtest/gtest.h>

#include <QHelpEvent>
#include <QProgressBar>
#include <QToolTip>

#include "controls/BusyOverlay.h"
#include "controls/ElidingLabel.h"
#include "controls/PlacedControls.h"
#include "controls/tests/WidgetTests.h"
#include "framework/EventLoop.h"

namespace {

// A window content of 400 x 300 that places its controls, with an overlay.
struct OverlayWindow {
  QApplication& app = WidgetTests::App();
  QWidget window;
  PlacedControls* layer = new PlacedControls(&window, 400, 300);
  BusyOverlay* overlay = new BusyOverlay(*layer);

  void expectCentred(bool bar) {
    const QSize area = window.size();
    EXPECT_EQ(overlay->size(), area);
    QWidget* wheel = overlay->Wheel();
    EXPECT_EQ(wheel->pos(), QPoint((area.width() - wheel->width()) / 2, (area.height() - wheel->height()) / 2));
    QPushButton* cancel = overlay->CancelButton();
    EXPECT_EQ(cancel->pos(), QPoint((area.width() - cancel->width()) / 2, wheel->y() + wheel->height() + 30));
    EXPECT_EQ(overlay->Bar()->isVisible(), bar);
    EXPECT_EQ(wheel->isVisible(), !bar);
    if (bar) {
      EXPECT_EQ(overlay->Bar()->width(), 200);
      EXPECT_EQ(overlay->Bar()->x(), (area.width() - 200) / 2);
      EXPECT_EQ(overlay->Bar()->y(), (area.height() - overlay->Bar()->height()) / 2);
    }
  }
};

}  // namespace

// The overlay covers its content, and the wheel or the bar with Cancel under
// it stay centred as the content changes its size.
TEST(BusyOverlay, KeepsWheelOrBarAndCancelCentred) {
  for (bool bar : {false, true}) {
    SCOPED_TRACE(bar ? "bar" : "wheel");
    OverlayWindow w;
    w.overlay->SetText(QStringLiteral("Processing."));
    WidgetTests::ShowActive(&w.window);
    EXPECT_FALSE(w.overlay->isVisible());
    w.overlay->Arrange(bar);
    w.overlay->show();
    w.overlay->raise();
    w.expectCentred(bar);
    for (QSize size : {QSize(700, 500), QSize(150, 90), QSize(401, 301)}) {
      w.window.resize(size);
      ASSERT_TRUE(EventLoop::ProcessEventsUntil([&] { return w.overlay->size() == size; }, 10000));
      w.overlay->Relayout();
      w.expectCentred(bar);
    }
    WidgetTests::SaveScreen(&w.window, bar ? "busy-overlay-bar" : "busy-overlay-wheel");
  }
}

TEST(BusyOverlay, CancelCallsBackOncePerPress) {
  OverlayWindow w;
  int cancels = 0;
  w.overlay->Cancel = [&] { ++cancels; };
  WidgetTests::ShowActive(&w.window);
  w.overlay->Arrange(false);
  w.overlay->show();
  QTest::mouseClick(w.overlay->CancelButton(), Qt::LeftButton);
  EXPECT_EQ(cancels, 1);
  QTest::mouseClick(w.overlay->CancelButton(), Qt::LeftButton);
  EXPECT_EQ(cancels, 2);
}

// A text too long for the label ends in "…" as the font elides it, one that
// fits is drawn as a plain label draws it; the tooltip holds the whole text.
TEST(ElidingLabel, ElidesALongTextAndShowsItWholeInItsTooltip) {
  WidgetTests::App();
  QWidget window;
  window.resize(400, 100);
  auto* label = new ElidingLabel(&window);
  auto* plain = new QLabel(&window);
  for (QLabel* l : {static_cast<QLabel*>(label), plain}) {
    l->setAutoFillBackground(true);
    l->resize(120, 21);
  }
  plain->move(0, 40);
  WidgetTests::ShowActive(&window);

  const QString text = QStringLiteral("Volume \"Data\" could not be read: the object map is damaged");
  for (const QString& t : {QStringLiteral("Short"), text}) {
    SCOPED_TRACE(t.toStdString());
    label->setText(t);
    plain->setText(label->fontMetrics().elidedText(t, Qt::ElideRight, label->contentsRect().width()));
    EXPECT_EQ(label->grab().toImage(), plain->grab().toImage());
  }
  EXPECT_TRUE(plain->text().endsWith(QChar(0x2026)));

  const QPoint at = label->rect().center();
  QHelpEvent help(QEvent::ToolTip, at, label->mapToGlobal(at));
  QApplication::sendEvent(label, &help);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), text);

  label->clear();
  QApplication::sendEvent(label, &help);
  ASSERT_TRUE(EventLoop::ProcessEventsUntil([] { return !QToolTip::isVisible(); }, 10000));
}
