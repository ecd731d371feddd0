// Placeholder until the error report and log file are built: internal errors
// are written to standard error.
#include "foundation/Debugging.h"

#include <cstdio>

namespace Debugging {

InternalError::InternalError(const std::string& message, bool hasBeenReported)
    : RuntimeException(message), HasBeenReported(hasBeenReported) {
  ReportError("Internal Error: " + message, {}, true);
}

void ReportError(const std::string& message, const std::string& item, bool) {
  std::fprintf(stderr, "Error:\t%s%s\n", message.c_str(), item.empty() ? "" : (" [" + item + "]").c_str());
}

}  // namespace Debugging
