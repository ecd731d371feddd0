/*
 * Resolves the user's data, config, desktop and application folders from XDG variables, falling
 * back to folders under HOME. The environment is read afresh on every call, so a changed variable
 * takes effect at once; only absolute values count. The desktop folder can also come from
 * XDG_DESKTOP_DIR lines in user-dirs.dirs, each parsed by ParseUserDir. Home throws
 * NilObjectException when HOME is unset or relative, and every fallback goes through it.
 */
#include "platform/system/SystemFolders.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "framework/RuntimeException.h"

namespace SystemFolders {

namespace {

// The conventions ignore relative values.
const char* AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // An empty value also counts as unset, because its first character is the terminator, not '/'.
  return value && value[0] == '/' ? value : nullptr;
}

std::filesystem::path Home() {
  const char* home = AbsoluteEnv("HOME");
  if (!home) throw NilObjectException("no home folder (HOME is not set)");
  return home;
}

std::filesystem::path FromEnvOrHome(const char* name, const char* underHome) {
  // A set variable is answered without touching HOME, so it works even when HOME is missing.
  if (const char* value = AbsoluteEnv(name)) return value;
  return Home() / underHome;
}

// One value of user-dirs.dirs: "$HOME/rest" or "/absolute", in double quotes.
bool ParseUserDir(const std::string& value, std::filesystem::path& out) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
  std::string inner = value.substr(1, value.size() - 2);
  std::string unescaped;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    unescaped += inner[i];
  }
  // "$HOME" must be followed by nothing or by '/'. So "$HOMEX/a" is rejected, "$HOME/" gives HOME
  // itself, and "$HOME/Desk" gives HOME/Desk.
  if (unescaped.rfind("$HOME", 0) == 0) {
    std::string rest = unescaped.substr(5);
    if (!rest.empty() && rest[0] != '/') return false;
    out = Home();
    if (rest.size() > 1) out /= rest.substr(1);
    return true;
  }
  // Any other value must be absolute.
  if (!unescaped.empty() && unescaped[0] == '/') {
    out = unescaped;
    return true;
  }
  return false;
}

}  // namespace

std::filesystem::path DataHome() { return FromEnvOrHome("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path ConfigHome() { return FromEnvOrHome("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path DesktopFolder() {
  if (const char* value = AbsoluteEnv("XDG_DESKTOP_DIR")) return value;
  // When the file is missing, the stream fails, the loop never runs and the default is used.
  std::ifstream dirs(ConfigHome() / "user-dirs.dirs");
  std::string line;
  std::filesystem::path found;
  while (std::getline(dirs, line)) {
    // Leading blanks are allowed; empty and comment lines are skipped.
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    static const std::string key = "XDG_DESKTOP_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    // Trailing blanks and a CR are cut before the quote check; an all-blank value is erased
    // entirely, because npos + 1 is 0.
    value.erase(value.find_last_not_of(" \t\r") + 1);
    std::filesystem::path parsed;
    if (ParseUserDir(value, parsed)) found = parsed;  // the last valid line wins, as in a shell
  }
  if (!found.empty()) return found;
  return Home() / "Desktop";
}

std::filesystem::path AppDataFolder() {
  std::filesystem::path folder = DataHome() / "Ordanix";
  std::error_code ignored;
  // Errors go to `ignored`, so an existing folder or a failed creation still returns the path.
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

}  // namespace SystemFolders
