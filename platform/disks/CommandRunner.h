#pragma once
// Runs another program with an argument vector (never through a shell) and
// collects its output, serving the main event loop while it runs.

#include <string>
#include <vector>

namespace CommandRunner {

struct Result {
  bool started = false;
  int exitCode = -1;   // -1 when it did not end normally
  bool timedOut = false;
  std::string output;  // standard output and standard error together
};

// argv[0] is looked up in PATH. The child is killed after timeoutMs.
Result Run(const std::vector<std::string>& argv, int timeoutMs, bool serveEvents);

}  // namespace CommandRunner
