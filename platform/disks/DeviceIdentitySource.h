#pragma once
// Product names and serial numbers of the machine's block devices, read from
// sysfs and udev's database in one walk. Folders are parameters for tests.

#include <filesystem>
#include <map>
#include <string>

struct DeviceIdentity {
  std::string product;  // as recorded, maybe with blanks around it
  std::string serial;
  bool known = false;   // the device records any identity at all
};

namespace DeviceIdentitySource {

// Kernel name (e.g. "sda") to identity, for every entry of the block folder.
std::map<std::string, DeviceIdentity> ReadAll(const std::filesystem::path& sysBlockFolder,
                                              const std::filesystem::path& udevDataFolder);

}  // namespace DeviceIdentitySource
