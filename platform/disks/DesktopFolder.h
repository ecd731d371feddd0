#pragma once
// The user's Desktop folder, for the per-disk error logs. Honours
// XDG_DESKTOP_DIR (environment first, then user-dirs.dirs), else ~/Desktop;
// the home folder when there is no Desktop folder at all.

#include <filesystem>

namespace DesktopFolder {

std::filesystem::path Path();

}  // namespace DesktopFolder
