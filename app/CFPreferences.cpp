#include "app/CFPreferences.h"

#include "corefoundation/CFBundle.h"
#include "corefoundation/CFString.h"
#include "platform/cf/CoreFoundationLayer.h"

namespace CFPreferences {

namespace {

bool gLookedUp = false;
const void* gAppID = nullptr;
bool gChanged = false;

}  // namespace

const void* AppID() {
  if (gLookedUp) return gAppID;
  gLookedUp = true;
  if (auto carbon = CoreFoundation::CFBundle::CarbonFramework()) {
    if (void* address = carbon->DataPointerNotRetained("kCFPreferencesCurrentApplication"))
      gAppID = *static_cast<const void* const*>(address);
  }
  return gAppID;
}

std::shared_ptr<CoreFoundation::CFPropertyList> Value(const std::string& key) {
  const void* app = AppID();
  if (!app) return nullptr;
  auto keyString = CoreFoundation::CFStringFromString(key);
  const void* copy = CFPreferencesCopyAppValue(keyString->Reference(), app);
  if (!copy) return nullptr;
  auto wrapper = CoreFoundation::CFType::NewObject(copy, true, 0);
  return std::dynamic_pointer_cast<CoreFoundation::CFPropertyList>(wrapper);
}

void SetValue(const std::string& key, const std::shared_ptr<CoreFoundation::CFPropertyList>& value) {
  const void* ref = value ? value->Reference() : nullptr;
  const void* app = AppID();
  if (!app) return;
  auto keyString = CoreFoundation::CFStringFromString(key);
  CFPreferencesSetAppValue(keyString->Reference(), ref, app);
  gChanged = true;
}

bool Sync() {
  const void* app = AppID();
  if (!app) return false;
  if (!CFPreferencesAppSynchronize(app)) return false;
  gChanged = false;
  return true;
}

Variant ValueOrDefault(const std::string& key, const Variant& defaultValue) {
  auto value = Value(key);
  auto wrapper = std::dynamic_pointer_cast<CoreFoundation::CFType>(value);
  if (!wrapper || !wrapper->HoldsReference()) return defaultValue;
  return wrapper->VariantValue();
}

bool IsDirty() { return gChanged; }

}  // namespace CFPreferences
