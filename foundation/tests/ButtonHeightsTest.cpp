#include "foundation/ButtonHeights.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "framework/RuntimeException.h"

TEST(Globals, FixButtonHeights) {
  static int argc = 1;
  static char name[] = "button_heights_tests";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  QWidget window;
  struct Case {
    int height, top;
    int expectedHeight, expectedTop;
  };
  const Case cases[] = {{18, 100, 20, 99}, {19, 100, 20, 100}, {15, 100, 20, 98}, {20, 100, 20, 100}, {22, 100, 22, 100}};
  std::vector<QPushButton*> buttons;
  for (const Case& c : cases) {
    auto* b = new QPushButton("b", &window);
    b->setGeometry(10, c.top, 80, c.height);
    buttons.push_back(b);
  }
  auto* label = new QLabel("short", &window);
  label->setGeometry(10, 50, 80, 12);

  Globals::FixButtonHeights(&window);
  for (size_t i = 0; i < buttons.size(); ++i) {
    EXPECT_EQ(buttons[i]->height(), cases[i].expectedHeight) << i;
    EXPECT_EQ(buttons[i]->y(), cases[i].expectedTop) << i;
  }
  EXPECT_EQ(label->height(), 12);
  EXPECT_EQ(label->y(), 50);
  EXPECT_THROW(Globals::FixButtonHeights(nullptr), NilObjectException);
}
