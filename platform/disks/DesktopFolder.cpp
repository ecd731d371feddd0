#include "platform/disks/DesktopFolder.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace DesktopFolder {

namespace {

std::filesystem::path home() {
  const char* h = std::getenv("HOME");
  return h && *h ? std::filesystem::path(h) : std::filesystem::path("/");
}

// The XDG_DESKTOP_DIR line of user-dirs.dirs: XDG_DESKTOP_DIR="$HOME/Desktop".
std::filesystem::path fromUserDirs() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path file =
      (config && *config ? std::filesystem::path(config) : home() / ".config") / "user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DESKTOP_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) return home() / value.substr(value.size() > 5 && value[5] == '/' ? 6 : 5);
    if (!value.empty() && value[0] == '/') return value;
  }
  return {};
}

}  // namespace

std::filesystem::path Path() {
  const char* env = std::getenv("XDG_DESKTOP_DIR");
  if (env && *env == '/') return env;
  std::error_code ec;
  std::filesystem::path configured = fromUserDirs();
  if (!configured.empty() && std::filesystem::is_directory(configured, ec)) return configured;
  std::filesystem::path desktop = home() / "Desktop";
  if (std::filesystem::is_directory(desktop, ec)) return desktop;
  return home();
}

}  // namespace DesktopFolder
