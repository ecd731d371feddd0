#pragma once
// Files shipped beside the executable. On Linux the bundle is the install
// tree: the program in bin/, its resources in share/ordanix/.

#include <filesystem>
#include <string>

// The resources folder of the running executable's bundle.
std::filesystem::path ResourcesFolder();

// The schema script of a new catalogue database; read on the first call and
// kept; "" when the file is missing or unreadable.
std::string DbStructureSql();

// Points the getters at another folder and forgets what they read, so a
// test can show a bundle without the script.
void SetResourcesFolderForTesting(const std::filesystem::path& folder);
