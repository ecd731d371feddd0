#pragma once
// The command lines of the benchmark programs and test tools, read the same
// way: --help (or -h) prints the usage to standard output and ends with 0; an
// unknown option, a missing or bad value or a stray argument prints what is
// wrong and the usage to standard error and ends with 2. Both happen before
// the program does any work. No Qt here: the device benchmark has none.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace bench {

class Args {
 public:
  // usage: the whole text printed for --help, "usage: NAME ..." lines first.
  Args(std::string program, std::string usage) : mProgram(std::move(program)), mUsage(std::move(usage)) {
    if (mUsage.empty() || mUsage.back() != '\n') mUsage += '\n';
  }

  // --name VALUE. A value that looks like an option is refused: a mistyped
  // command line must not make a file named "--help".
  Args& Text(const char* name, std::string& out) {
    mOptions.push_back({name, true, [&out](const std::string& v) {
                          out = v;
                          return std::string();
                        }});
    return *this;
  }
  // --name N, a whole number from min to max.
  template <class T>
  Args& Number(const char* name, T& out, T min = 0, T max = std::numeric_limits<T>::max()) {
    static_assert(std::is_integral_v<T>);
    mOptions.push_back({name, true, [&out, min, max, name](const std::string& v) {
                          uint64_t n = 0;
                          if (!ParseNumber(v, n) || n < uint64_t(min) || n > uint64_t(max))
                            return std::string(name) + " takes a whole number " +
                                   (max == std::numeric_limits<T>::max()
                                        ? "of at least " + std::to_string(min)
                                        : "from " + std::to_string(min) + " to " + std::to_string(max)) +
                                   ", not '" + v + "'";
                          out = T(n);
                          return std::string();
                        }});
    return *this;
  }
  // --name, without a value.
  Args& Flag(const char* name, bool& out) {
    mOptions.push_back({name, false, [&out](const std::string&) {
                          out = true;
                          return std::string();
                        }});
    return *this;
  }
  // An argument that is not an option, in the order declared; it may be left
  // out (the program checks what it needs). More of them than declared are refused.
  Args& Positional(std::string& out) {
    mPositional.push_back(&out);
    return *this;
  }

  // Answers -1 when the program goes on; otherwise the status for main to
  // return, the usage or the fault already printed.
  int Parse(int argc, char** argv) const {
    size_t positional = 0;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--help" || a == "-h") {
        std::fputs(mUsage.c_str(), stdout);
        return 0;
      }
    }
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a.size() > 1 && a[0] == '-') {
        const Option* o = nullptr;
        for (const auto& candidate : mOptions)
          if (a == candidate.name) o = &candidate;
        if (!o) return Fail("unknown option " + a);
        std::string value;
        if (o->takesValue) {
          if (i + 1 >= argc || (argv[i + 1][0] == '-' && argv[i + 1][1] == '-'))
            return Fail(a + " needs a value");
          value = argv[++i];
        }
        std::string fault = o->set(value);
        if (!fault.empty()) return Fail(fault);
      } else if (positional < mPositional.size()) {
        *mPositional[positional++] = a;
      } else {
        return Fail("unexpected argument '" + a + "'");
      }
    }
    return -1;
  }

  // Prints what is wrong and the usage; answers the status 2.
  int Fail(const std::string& what) const {
    std::fprintf(stderr, "%s: %s\n%s", mProgram.c_str(), what.c_str(), mUsage.c_str());
    return 2;
  }

  // A whole number written in digits alone.
  static bool ParseNumber(const std::string& v, uint64_t& n) {
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    n = std::strtoull(v.c_str(), nullptr, 10);
    return errno == 0;
  }

 private:
  struct Option {
    const char* name;
    bool takesValue;
    std::function<std::string(const std::string&)> set;  // the fault, or empty
  };
  std::string mProgram, mUsage;
  std::vector<Option> mOptions;
  std::vector<std::string*> mPositional;
};

}  // namespace bench
