#include "devices/LocalDisks.h"

#include <algorithm>
#include <set>

#include "devices/DeviceRegistry.h"
#include "devices/LocalFile.h"

LocalDisks::LocalDisks(DeviceCatalog& catalog) : mCatalog(catalog) {}

LocalDisks::~LocalDisks() {
  for (const Found& f : foundDisks) f.device->ForgetDiskInfo();
  for (const auto& entry : attachedFiles) entry.second->ForgetDiskInfo();
}

void LocalDisks::FindDisks(std::vector<DiskAccessorRef>& disks) {
  std::set<std::string> seen;
  for (const DeviceCatalog::Disk& disk : mCatalog.WholeDisks()) {
    auto device = std::make_shared<LocalDevice>(disk);
    if (!device->Open()) continue;
    const std::string name = device->LocalName();
    seen.insert(name);
    auto known = std::find_if(foundDisks.begin(), foundDisks.end(), [&](const Found& f) { return f.name == name; });
    if (known != foundDisks.end()) {
      // The same medium: the new probe is dropped and callers keep their
      // object. A node that now holds another medium (a loop device or card
      // reader given a new one) is a new disk, whose map is read anew.
      if (known->device->OpenedMedium() == device->OpenedMedium()) continue;
      known->device->ForgetDiskInfo();
      known->device = device;
      DeviceRegistry::DiskListChanged();
      continue;
    }
    auto at = std::find_if(foundDisks.begin(), foundDisks.end(), [&](const Found& f) { return f.number > disk.number; });
    foundDisks.insert(at, Found{disk.number, name, device});
    DeviceRegistry::DiskListChanged();
  }
  for (auto it = foundDisks.begin(); it != foundDisks.end();) {
    if (seen.count(it->name)) {
      ++it;
    } else {
      it->device->ForgetDiskInfo();
      it = foundDisks.erase(it);
      DeviceRegistry::DiskListChanged();
    }
  }
  // An image file replaced by another at the same path is a new source too,
  // classified as a dropped file is. One that no longer opens stays as it
  // was; its reads fail.
  for (auto& [name, source] : attachedFiles) {
    if (!source->MediumChanged()) continue;
    const std::filesystem::path file = source->LocalPath();
    std::shared_ptr<LocalDiskBase> fresh = LocalFile::Construct(file, LocalFile::ProbeBlockSize(file));
    if (!fresh || fresh->LocalName() != name || !fresh->Open()) continue;
    source->Close();
    source->ForgetDiskInfo();
    source = fresh;
  }
  disks.clear();
  for (const Found& f : foundDisks) disks.push_back(f.device);
  for (const auto& [name, source] : attachedFiles) disks.push_back(source);
}

bool LocalDisks::IsAttached(const std::string& name) const {
  return std::any_of(attachedFiles.begin(), attachedFiles.end(), [&](const auto& entry) { return entry.first == name; });
}

bool LocalDisks::AddFile(const std::shared_ptr<LocalDiskBase>& source) {
  if (!source) return false;
  const std::string name = source->LocalName();
  for (const auto& entry : attachedFiles)
    if (entry.first == name) return false;
  if (!source->Open()) return false;
  attachedFiles.emplace_back(name, source);
  return true;
}

void LocalDisks::RemoveDisk(const std::shared_ptr<LocalDevice>& device) {
  if (!device) return;
  device->Close();
  device->ForgetDiskInfo();
  const std::string name = device->LocalName();
  foundDisks.erase(std::remove_if(foundDisks.begin(), foundDisks.end(), [&](const Found& f) { return f.name == name; }),
                   foundDisks.end());
}

void LocalDisks::RemoveFile(const std::shared_ptr<LocalDiskBase>& source) {
  if (!source) return;
  source->Close();
  source->ForgetDiskInfo();
  const std::string name = source->LocalName();
  attachedFiles.erase(std::remove_if(attachedFiles.begin(), attachedFiles.end(),
                                     [&](const auto& entry) { return entry.first == name; }),
                      attachedFiles.end());
}

void LocalDisks::Remove(const DiskAccessorRef& disk) {
  if (auto device = std::dynamic_pointer_cast<LocalDevice>(disk)) RemoveDisk(device);
  else if (auto source = std::dynamic_pointer_cast<LocalDiskBase>(disk)) RemoveFile(source);
}
