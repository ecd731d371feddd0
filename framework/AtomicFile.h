#pragma once
// Replacing a file's content without ever losing the old one.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

// Writes the bytes into a new file beside target, flushes it to disk, checks
// its length, renames it over target and flushes the folder. On any failure
// the old file stays as it was and the new one is removed. An existing file
// keeps its permissions; a new one gets newFileMode (less the umask).
bool ReplaceFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t newFileMode = 0666);
