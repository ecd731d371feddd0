#pragma once
// The preferences of the current application, over our Core Foundation
// layer (a property-list file per user). Used by the preference store.

#include <memory>
#include <string>

#include "corefoundation/CFType.h"
#include "framework/Variant.h"

namespace CFPreferences {

// The current application's identifier, looked up once; null when the
// look-up failed (never retried).
const void* AppID();
// The stored value, or null when missing or of a type that no property
// list holds.
std::shared_ptr<CoreFoundation::CFPropertyList> Value(const std::string& key);
// Stores the value; null removes the key. Marks the preferences changed.
void SetValue(const std::string& key, const std::shared_ptr<CoreFoundation::CFPropertyList>& value);
// Writes the changes out; false (and still changed) when that fails.
bool Sync();
Variant ValueOrDefault(const std::string& key, const Variant& defaultValue);
bool IsDirty();

}  // namespace CFPreferences
