#pragma once
// A process-wide cache of the product names and serial numbers of the
// machine's block devices, keyed by kernel name ("sda"). Built in one walk
// of sysfs and udev's database; dropped when the disk list changes, and
// rebuilt at most once a second for a name it does not know.

#include <filesystem>
#include <string>

namespace DeviceRegistry {

// Sets product and serial when the cache knows the device (blanks around
// them removed); otherwise leaves both as they were.
void LookupDeviceIdentity(const std::string& bsdName, std::string& product, std::string& serial);

// Drops the cache so that the next lookup builds it again.
void DiskListChanged();

// Where identities are read from; tests point these at folders of their own.
void SetSources(const std::filesystem::path& sysBlockFolder, const std::filesystem::path& udevDataFolder);

// Walks made so far, for tests.
int RebuildCount();

// The clock of the once-a-second rebuild, in microseconds; tests set their
// own to step time forward. nullptr: the steady clock. Forgets when the last
// timed rebuild was.
void SetClockForTesting(double (*microseconds)());

}  // namespace DeviceRegistry
