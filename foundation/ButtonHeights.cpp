#include "foundation/ButtonHeights.h"

#include <QPushButton>
#include <QWidget>

#include "framework/RuntimeException.h"

namespace Globals {

void FixButtonHeights(QWidget* window) {
  if (!window) throw NilObjectException();
  const auto buttons = window->findChildren<QPushButton*>();
  for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
    QPushButton* button = *it;
    int height = button->height();
    if (height >= 20) continue;
    button->setGeometry(button->x(), button->y() - (20 - height) / 2, button->width(), 20);
  }
}

}  // namespace Globals
