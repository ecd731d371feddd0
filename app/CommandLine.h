#pragma once
// The ordanix command line: --help, --version and "--" (the end of the
// options), then the sources to open. Qt never sees these arguments.

#include <filesystem>
#include <string>
#include <vector>

struct CommandLine {
  enum class Action { Run, Help, Version, UnknownOption };
  Action action = Action::Run;
  // The sources in the order given, absolute and normalised.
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

// path made absolute against workingFolder and normalised without looking at
// the file system: "." and ".." steps and doubled or trailing separators go,
// symbolic links stay as they are named.
std::filesystem::path NormalisedSourcePath(const std::filesystem::path& path,
                                           const std::filesystem::path& workingFolder);
