#pragma once
// Every foundation test runs under a temporary HOME and XDG_DATA_HOME, so the
// log file lands there and never in the user's own data folder.

#include <filesystem>

namespace TestHome {

// The temporary home of this test program.
std::filesystem::path Home();
// Where the log file of this test program is written.
std::filesystem::path LogFile();

}  // namespace TestHome
