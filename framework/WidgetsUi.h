#pragma once
// The Qt Widgets implementation of the Ui services. Needs a QApplication;
// calls from worker threads are carried to the main thread and wait there.

#include <memory>

#include "framework/Ui.h"

namespace WidgetsUi {

std::shared_ptr<Ui::Interface> Make();

}  // namespace WidgetsUi
