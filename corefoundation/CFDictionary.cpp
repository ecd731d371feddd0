/*
 * Builds immutable and mutable dictionaries whose keys and values are retained through the
 * standard callback tables, fetched by name from the CarbonFramework bundle. Lookups and edits
 * take wrappers. They treat a nil wrapper, or one without reference, as unusable and then answer
 * false or do nothing instead of raising.
 */
#include "corefoundation/CFDictionary.h"

#include "corefoundation/CFBundle.h"
#include "platform/cf/CoreFoundationLayer.h"

namespace CoreFoundation {

namespace {

// The symbol's address is itself the callback table, so unlike the string and number constants, no
// pointer is read out of it.
const void* Callbacks(const char* name) {
  void* at = CFBundle::CarbonFramework()->DataPointerNotRetained(name);
  if (!at) throw NilObjectException(std::string(name) + " not found");  // keys would go unretained
  return at;
}

const void* CreateDictionary(const std::vector<CFTypePtr>& keys, const std::vector<CFTypePtr>& values) {
  // All checks run before CFDictionaryCreate, so a mismatch or a nil entry raises without leaving
  // a dictionary behind; with 2 keys and 3 values, not even the callbacks are looked up.
  if (keys.size() != values.size()) throw OutOfBoundsException();
  auto keyCallbacks = static_cast<const CFDictionaryKeyCallBacks*>(Callbacks("kCFTypeDictionaryKeyCallBacks"));
  auto valueCallbacks = static_cast<const CFDictionaryValueCallBacks*>(Callbacks("kCFTypeDictionaryValueCallBacks"));
  std::vector<const void*> keyRefs, valueRefs;
  keyRefs.reserve(keys.size());
  valueRefs.reserve(values.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i] || !keys[i]->Reference()) throw NilObjectException();
    keyRefs.push_back(keys[i]->Reference());
    if (!values[i] || !values[i]->Reference()) throw NilObjectException();
    valueRefs.push_back(values[i]->Reference());
  }
  // Empty vectors pass null arrays with a count of 0 and give an empty dictionary.
  return CFDictionaryCreate(nullptr, keyRefs.empty() ? nullptr : keyRefs.data(),
                            valueRefs.empty() ? nullptr : valueRefs.data(), static_cast<CFIndex>(keys.size()),
                            keyCallbacks, valueCallbacks);
}

// Null for a nil wrapper or for one without reference, so callers test both with one call.
const void* Usable(const CFTypePtr& w) { return w ? w->Reference() : nullptr; }

}  // namespace

uint32_t CFDictionary::ClassID() {
  static const uint32_t id = static_cast<uint32_t>(CFDictionaryGetTypeID());
  return id;
}

const void* CFDictionary::DefaultCallbacks(const char* name) { return Callbacks(name); }

CFDictionary::CFDictionary(const std::vector<CFTypePtr>& keys, const std::vector<CFTypePtr>& values)
    : CFType(CreateDictionary(keys, values), true, ClassID()) {}

// A nil source, or one without reference, gives an owned wrapper that holds no reference.
CFDictionary::CFDictionary(const std::shared_ptr<CFDictionary>& dictionary)
    : CFType(Usable(dictionary) ? CFDictionaryCreateCopy(nullptr, dictionary->Reference()) : nullptr, true,
             ClassID()) {}

int32_t CFDictionary::Count() const {
  return Reference() ? static_cast<int32_t>(CFDictionaryGetCount(Reference())) : 0;
}

bool CFDictionary::HasKey(const CFTypePtr& key) const {
  return Reference() && Usable(key) && CFDictionaryContainsKey(Reference(), key->Reference());
}

bool CFDictionary::HasValue(const CFTypePtr& value) const {
  return Reference() && Usable(value) && CFDictionaryContainsValue(Reference(), value->Reference());
}

// Uses the same named callback tables as the immutable constructor, so a missing table raises here
// too.
CFMutableDictionary::CFMutableDictionary()
    : CFDictionary(CFDictionaryCreateMutable(
                       nullptr, 0,
                       static_cast<const CFDictionaryKeyCallBacks*>(Callbacks("kCFTypeDictionaryKeyCallBacks")),
                       static_cast<const CFDictionaryValueCallBacks*>(Callbacks("kCFTypeDictionaryValueCallBacks"))),
                   true) {}

CFMutableDictionary::CFMutableDictionary(const std::shared_ptr<CFDictionary>& dictionary)
    : CFDictionary(Usable(dictionary) ? CFDictionaryCreateMutableCopy(nullptr, 0, dictionary->Reference()) : nullptr,
                   true) {}

void CFMutableDictionary::SetValue(const CFTypePtr& key, const CFTypePtr& value) {
  // A nil key or value is ignored rather than raised, unlike in the immutable constructor.
  if (!Reference() || !Usable(key) || !Usable(value)) return;
  CFDictionarySetValue(Reference(), key->Reference(), value->Reference());
}

void CFMutableDictionary::Remove(const CFTypePtr& key) {
  if (!Reference() || !Usable(key)) return;
  CFDictionaryRemoveValue(Reference(), key->Reference());
}

void CFMutableDictionary::Clear() {
  if (Reference()) CFDictionaryRemoveAllValues(Reference());
}

}  // namespace CoreFoundation
