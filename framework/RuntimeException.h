#pragma once
// The framework's exception kinds. Every kind knows its full class name, so
// readable names can be made from it, and carries the call stack (frame names,
// innermost first) captured when it was made.

#include <exception>
#include <string>
#include <vector>

// A standard exception too, so that no caller that catches those misses one.
class RuntimeException : public std::exception {
 public:
  explicit RuntimeException(std::string message = {});
  ~RuntimeException() override = default;

  // The message, or the class name when there is none.
  const char* what() const noexcept override { return Message.empty() ? ClassName() : Message.c_str(); }

  // Full class name as the framework's type information gives it.
  virtual const char* ClassName() const { return "RuntimeException"; }

  std::string Message;
  std::vector<std::string> Stack;  // frame names, innermost first
  int32_t ErrorNumber = 0;
};

#define ORDANIX_EXCEPTION_KIND(Name, Base)                                  \
  class Name : public Base {                                                \
   public:                                                                  \
    explicit Name(std::string message = {}) : Base(std::move(message)) {}   \
    const char* ClassName() const override { return #Name; }                \
  };

ORDANIX_EXCEPTION_KIND(IllegalCastException, RuntimeException)
ORDANIX_EXCEPTION_KIND(KeyNotFoundException, RuntimeException)
ORDANIX_EXCEPTION_KIND(NilObjectException, RuntimeException)
ORDANIX_EXCEPTION_KIND(OutOfBoundsException, RuntimeException)
ORDANIX_EXCEPTION_KIND(OutOfMemoryException, RuntimeException)
ORDANIX_EXCEPTION_KIND(StackOverflowException, RuntimeException)
ORDANIX_EXCEPTION_KIND(TypeMismatchException, RuntimeException)
ORDANIX_EXCEPTION_KIND(UnsupportedFormatException, RuntimeException)
ORDANIX_EXCEPTION_KIND(InvalidParentException, RuntimeException)
ORDANIX_EXCEPTION_KIND(EndException, RuntimeException)
ORDANIX_EXCEPTION_KIND(IOException, RuntimeException)
ORDANIX_EXCEPTION_KIND(UnsupportedOperationException, RuntimeException)

// The text of whatever was thrown: a framework exception's message (or its
// class name), a standard one's what(), or a word that the kind is unknown.
std::string ExceptionText(std::exception_ptr e);

// Frame names of the current call stack, innermost first (see CallStack.cpp).
std::vector<std::string> CaptureCallStack(int skipFrames = 0);
