#pragma once
// The one way to check an invariant: a failed check raises Debugging::InternalError.

#include <string>

namespace Exceptions {

// Does nothing when condition holds; otherwise raises a Debugging::InternalError
// with "Assertion failed: " + message (reported when it is made).
void Assert(bool condition, const std::string& message);

}  // namespace Exceptions
