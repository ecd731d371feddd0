#pragma once
// Files shipped beside the executable. On Linux the bundle is the install
// tree: the program in bin/, its resources in share/ordanix/.

#include <filesystem>
#include <memory>
#include <string>

class QImage;

// The resources folder of the running executable's bundle.
std::filesystem::path ResourcesFolder();

// The schema script of a new catalogue database; read on the first call and
// kept; "" when the file is missing or unreadable.
std::string DbStructureSql();

// The pictures of the resources folder, each from the PNG file of its name
// (ordanix_app_pictures). A picture is loaded on the first call and the same
// object comes back on every later call; nullptr when it cannot be loaded,
// with one line in the system log, and the next call tries again.
using PictureRef = std::shared_ptr<const QImage>;
PictureRef icon_eye_64();
PictureRef icon_sync_64();
PictureRef icon_copy();
PictureRef icon_csv();
PictureRef icon_app();
PictureRef icon_disk1();
PictureRef icon_disk2();
PictureRef icon_file();
PictureRef icon_folder();
PictureRef icon_part();

// Points the getters at another folder and forgets what they read, so a
// test can show a bundle without the script.
void SetResourcesFolderForTesting(const std::filesystem::path& folder);

// Forgets the pictures loaded so far, so that a test sees the getters'
// first load whatever ran before it in the process.
void ForgetPicturesForTesting();
