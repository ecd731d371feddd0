#pragma once
// SIGTERM, SIGINT and SIGHUP ask the main loop to quit instead of ending the
// process on the spot. The handler only writes the signal's number into a
// pipe that the main loop watches; what quitting means (stopping the work
// that runs, writing the preferences) runs there, on the main thread.

#include <functional>

namespace QuitSignals {

// Installs the handlers, except for a signal that is ignored at the time
// (the program was started so); onSignal runs on the main thread, once per
// signal received, with its number. A second call only replaces onSignal.
// Needs the Qt application object.
void Install(std::function<void(int signalNumber)> onSignal);

}  // namespace QuitSignals
