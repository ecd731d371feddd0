#include "devices/DeviceRegistry.h"

#include <chrono>
#include <map>
#include <optional>

#include "foundation/Globals.h"
#include "platform/disks/DeviceIdentitySource.h"

namespace DeviceRegistry {

namespace {

std::optional<std::map<std::string, DeviceIdentity>> gCache;
double gLastTimedRebuild = 0;  // microseconds of the steady clock
std::filesystem::path gSysBlock = "/sys/block";
std::filesystem::path gUdevData = "/run/udev/data";
int gRebuilds = 0;

double (*gClock)() = nullptr;

double nowMicroseconds() {
  if (gClock) return gClock();
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

void rebuildDeviceCache() {
  ++gRebuilds;
  gCache = DeviceIdentitySource::ReadAll(gSysBlock, gUdevData);
}

}  // namespace

void LookupDeviceIdentity(const std::string& bsdName, std::string& product, std::string& serial) {
  // A device made from a path has no kernel name and is never found.
  if (bsdName.empty()) return;
  if (!gCache) {
    rebuildDeviceCache();
  } else if (!gCache->count(bsdName) && nowMicroseconds() - gLastTimedRebuild > 1000000.0) {
    Globals::DebugMsg("re-reading the device database");
    rebuildDeviceCache();
    gLastTimedRebuild = nowMicroseconds();
  }
  auto it = gCache->find(bsdName);
  if (it == gCache->end() || !it->second.known) return;
  product = trimmed(it->second.product);
  serial = trimmed(it->second.serial);
}

void DiskListChanged() { gCache.reset(); }

void SetSources(const std::filesystem::path& sysBlockFolder, const std::filesystem::path& udevDataFolder) {
  gSysBlock = sysBlockFolder;
  gUdevData = udevDataFolder;
  gCache.reset();
}

int RebuildCount() { return gRebuilds; }

void SetClockForTesting(double (*microseconds)()) {
  gClock = microseconds;
  gLastTimedRebuild = 0;  // a time of the other clock
}

}  // namespace DeviceRegistry
