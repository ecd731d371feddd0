#pragma once
// The user's folders as the XDG base-directory and user-dirs conventions
// place them. A folder that cannot be determined (no HOME and no XDG
// variable) raises NilObjectException.

#include <filesystem>

namespace SystemFolders {

// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path DataHome();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path ConfigHome();
// XDG_DESKTOP_DIR from the environment or from user-dirs.dirs in the config
// folder, else ~/Desktop. The folder need not exist.
std::filesystem::path DesktopFolder();
// The application's data folder: "Ordanix" inside DataHome(), created when
// missing (a failed creation is ignored; the path is answered either way).
std::filesystem::path AppDataFolder();

}  // namespace SystemFolders
