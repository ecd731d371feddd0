#include "framework/RuntimeException.h"

RuntimeException::RuntimeException(std::string message)
    : Message(std::move(message)), Stack(CaptureCallStack(1)) {}
