#include "foundation/Exceptions.h"

#include "foundation/Debugging.h"

namespace Exceptions {

void Assert(bool condition, const std::string& message) {
  if (condition) return;
  throw Debugging::InternalError("Assertion failed: " + message, false);
}

}  // namespace Exceptions
