#include "framework/RuntimeException.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace {

// "Module::Routine(args)" from backtrace_symbols' "file(mangled+0x12) [addr]".
std::string FrameName(const char* symbol) {
  std::string text(symbol);
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1)
    return "_" + text;  // no symbol: an anonymous frame
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : "_" + mangled;
  // The library's spelling of std::string makes frame names unreadable.
  static const std::string longString =
      "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  for (size_t at; (at = name.find(longString)) != std::string::npos;) name.replace(at, longString.size(), "std::string");
  // The framework writes module paths with points.
  std::string dotted;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") == 0) {
      dotted += '.';
      ++i;
    } else {
      dotted += name[i];
    }
  }
  return dotted;
}

}  // namespace

std::vector<std::string> CaptureCallStack(int skipFrames) {
  void* frames[64];
  int count = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  std::vector<std::string> names;
  if (!symbols) return names;
  int first = 1;
  // Under a sanitizer the first frame may be its interceptor: start after our own frame.
  for (int i = 0; i < count && i < 4; ++i)
    if (FrameName(symbols.get()[i]).rfind("CaptureCallStack", 0) == 0) first = i + 1;
  for (int i = first + skipFrames; i < count; ++i) names.push_back(FrameName(symbols.get()[i]));
  return names;
}
