#include "app/CommandLine.h"

#include <cstdlib>

namespace fs = std::filesystem;

CommandLine CommandLine::Parse(const std::vector<std::string>& args, const fs::path& workingFolder) {
  CommandLine line;
  bool options = true;
  for (const std::string& arg : args) {
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "--help") {
      return {Action::Help, {}, {}};
    } else if (options && arg == "--version") {
      return {Action::Version, {}, {}};
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return {Action::UnknownOption, {}, arg};
    } else {
      line.sources.push_back(AbsoluteSourcePath(arg, workingFolder));
    }
  }
  return line;
}

std::string CommandLine::Usage() {
  return "Usage: ordanix [--] [IMAGE-FILE | DEVICE | MOUNTED-VOLUME-FOLDER]...\n"
         "Opens a browser window for every APFS container of each source given;\n"
         "without one, the list of disks. \"--\" ends the options, so a source\n"
         "whose name starts with \"-\" can follow it.\n"
         "  --help     this text\n"
         "  --version  the version\n";
}

bool CommandLine::HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

fs::path AbsoluteSourcePath(const fs::path& path, const fs::path& workingFolder) {
  const fs::path whole = path.is_absolute() || workingFolder.empty() ? path : workingFolder / path;
  // Walking the steps drops doubled separators; "." and the empty step of a
  // trailing separator name the folder before them.
  fs::path plain = whole.root_path();
  for (const fs::path& step : whole.relative_path())
    if (!step.empty() && step != ".") plain /= step;
  return plain.empty() ? whole : plain;
}
