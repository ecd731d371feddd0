#pragma once
// The ordanix command line: --help, --version and "--" (the end of the
// options), then the sources to open. Qt never sees these arguments.

#include <filesystem>
#include <string>
#include <vector>

struct CommandLine {
  enum class Action { Run, Help, Version, UnknownOption };
  Action action = Action::Run;
  // The sources in the order given, made absolute (AbsoluteSourcePath).
  std::vector<std::filesystem::path> sources;
  // With UnknownOption: the first argument that looked like an option.
  std::string unknownOption;

  // Reads args (without the program's name). An argument that starts with
  // "-" (but is not "-" alone) before any "--" is an option.
  static CommandLine Parse(const std::vector<std::string>& args, const std::filesystem::path& workingFolder);

  // What --help prints.
  static std::string Usage();

  // Whether Qt has a display to open: DISPLAY, WAYLAND_DISPLAY or
  // QT_QPA_PLATFORM set and not empty.
  static bool HasDisplay();
};

// path made absolute against workingFolder, without looking at the file
// system: "." steps and doubled or trailing separators go; ".." steps stay,
// since only the kernel knows what they lead to when a step before them is
// a symbolic link ("link/../x.img" is beside the link's target, not beside
// the link).
std::filesystem::path AbsoluteSourcePath(const std::filesystem::path& path,
                                         const std::filesystem::path& workingFolder);
