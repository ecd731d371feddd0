#include "framework/RuntimeException.h"

namespace {

// "A.KindException.KindException(...)": a constructor of an exception class
// (named ...Exception or ...Error by convention).
bool IsConstructorFrame(const std::string& frame) {
  std::string name = frame.substr(0, frame.find('('));
  auto last = name.rfind('.');
  if (last == std::string::npos || last == 0) return false;
  auto before = name.rfind('.', last - 1);
  std::string owner = name.substr(before == std::string::npos ? 0 : before + 1, last - (before == std::string::npos ? 0 : before + 1));
  auto endsWith = [&](const std::string& tail) {
    return owner.size() >= tail.size() && owner.compare(owner.size() - tail.size(), tail.size(), tail) == 0;
  };
  return !owner.empty() && owner == name.substr(last + 1) && (endsWith("Exception") || endsWith("Error"));
}

}  // namespace

RuntimeException::RuntimeException(std::string message)
    : Message(std::move(message)), Stack(CaptureCallStack(1)) {
  // The stack starts where the exception is raised, not inside the
  // constructors of its own class and its bases.
  size_t first = 0;
  while (first < Stack.size() && IsConstructorFrame(Stack[first])) ++first;
  Stack.erase(Stack.begin(), Stack.begin() + static_cast<std::ptrdiff_t>(first));
}

std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const RuntimeException& r) {
    return r.Message.empty() ? std::string(r.ClassName()) : r.Message;
  } catch (const std::exception& s) {
    return s.what();
  } catch (...) {
    return "An exception of unknown kind";
  }
}
