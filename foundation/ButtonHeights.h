#pragma once
// The push-button height fix of the disk list window (needs Qt Widgets:
// link ordanix_foundation_widgets).

class QWidget;

namespace Globals {

// Raises every push button of the window lower than 20 pixels to 20,
// keeping it centred where it was. Main thread only.
void FixButtonHeights(QWidget* window);

}  // namespace Globals
