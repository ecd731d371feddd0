#pragma once
// The main event loop and the hand-off of work to the main thread (over Qt).

#include <functional>

namespace EventLoop {

// Makes the Qt application object when there is none yet (tests, tools).
// Must first be called on the thread that runs the main event loop.
void EnsureApplication();

bool IsMainThread();

// Runs fn on the main thread on a later pass of the event loop; callable
// from any thread.
void PostToMain(std::function<void()> fn);

// Serves the main event loop for about ms milliseconds (tests and the
// cooperative yield of long loops on the main thread).
void ProcessEvents(int ms = 0);

// Serves the main event loop until done() answers true or ms have passed;
// answers done().
bool ProcessEventsUntil(const std::function<bool()>& done, int ms);

// Runs the main event loop until Quit; answers the exit code to end the
// process with.
int Run();

// Asks the application to quit with this exit code: the running main loop
// ends and Run answers the code. Without a running main loop the process
// ends at once. The code is kept, so a later ExitProcess with 0 (the
// application's own close handling) still ends the process with it.
void Quit(int exitCode);

// The exit code asked for by Quit, or 0.
int RequestedExitCode();

// Ends the process at once (the application's immediate exit). A nonzero
// code asked for by Quit wins over the code given here.
[[noreturn]] void ExitProcess(int exitCode);

}  // namespace EventLoop
