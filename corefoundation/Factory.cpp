// The wrapper factory: the one place that knows every wrapper class, and the
// operations of other classes that hand out wrappers of run-time types.

#include <cstring>
#include <vector>

#include "corefoundation/CoreFoundation.h"
#include "framework/Dictionary.h"
#include "platform/cf/CoreFoundationLayer.h"

namespace CoreFoundation {

// Chooses the wrapper class from the run-time type id. mutability selects the mutable classes: any
// non-zero value does so for arrays and dictionaries, but only 2 does so for data and strings. So
// mutability 1 gives a CFMutableArray for an array but a plain CFString for a string. NULL gives
// an empty plain wrapper.
CFTypePtr CFType::NewObject(const void* ref, bool hasOwnership, int32_t mutability) {
  if (!ref) return CFTypePtr(new CFType());
  if (!hasOwnership) CFRetain(ref);  // from here on the reference is ours to hand over
  uint32_t t = static_cast<uint32_t>(CFGetTypeID(ref));
  // Every branch passes ownership true because the retain has already been taken above.
  if (t == CFArray::ClassID()) {
    if (mutability != 0) return std::make_shared<CFMutableArray>(ref, true);
    return std::make_shared<CFArray>(ref, true);
  }
  if (t == CFBoolean::ClassID()) {
    // Taken by its value: any true reference gives the shared true object.
    bool value = CFBooleanGetValue(ref);
    CFRelease(ref);  // the shared objects hold their own retain
    // Callers therefore may receive a shared object rather than a fresh wrapper.
    return value ? CFBoolean::GetTrue() : CFBoolean::GetFalse();
  }
  if (t == CFBundle::ClassID()) return std::make_shared<CFBundle>(ref, true);
  if (t == CFData::ClassID()) {
    if (mutability == 2) return std::make_shared<CFMutableData>(ref, true);
    return std::make_shared<CFData>(ref, true);
  }
  if (t == CFDate::ClassID()) return std::make_shared<CFDate>(ref, true);
  if (t == CFDictionary::ClassID()) {
    if (mutability != 0) return std::make_shared<CFMutableDictionary>(ref, true);
    return std::make_shared<CFDictionary>(ref, true);
  }
  if (t == CFNumber::ClassID()) return std::make_shared<CFNumber>(ref, true);
  if (t == CFString::ClassID()) {
    if (mutability == 2) return std::make_shared<CFMutableString>(ref, true);
    return std::make_shared<CFString>(ref, true);
  }
  if (t == CFURL::ClassID()) return std::make_shared<CFURL>(ref, true);
  // The null wrapper reports the shared null object whatever reference it is handed.
  if (t == CFNull::ClassID()) return std::make_shared<CFNull>(ref, true);
  // A plain wrapper takes any type, without a check.
  CFTypePtr plain(new CFType());
  // AdoptNoVerify skips VerifyType, which for a plain CFType expecting id 0 would reject any
  // reference.
  plain->AdoptNoVerify(ref, true);
  return plain;
}

// A borrowed handle: NewObject takes its own retain and always chooses the immutable classes.
CFTypePtr CFType::FromHandle(const void* handle) { return NewObject(handle, false, 0); }

// ---------------------------------------------------------------- arrays

CFTypePtr CFArray::CFValue(int32_t index) const { return NewObject(Value(index), false, 0); }

Variant CFArray::EventVariantValue() const {
  VariantArray values;
  // Each element is borrowed, wrapped with its own retain, and converted through VariantValue, so
  // nested arrays and dictionaries become nested framework values.
  for (int32_t i = 0, n = Count(); i < n; ++i) values.push_back(CFValue(i)->VariantValue());
  return Variant(std::move(values));
}

// ---------------------------------------------------------------- dictionaries

std::vector<CFTypePtr> CFDictionary::Keys() const {
  std::vector<CFTypePtr> keys;
  int32_t n = Count();
  if (!Reference() || n <= 0) return keys;
  // Sized from Count, because CFDictionaryGetKeysAndValues fills one slot per key. Passing nullptr
  // for values skips copying them.
  std::vector<const void*> refs(static_cast<size_t>(n));  // one pointer-sized slot per key
  CFDictionaryGetKeysAndValues(Reference(), refs.data(), nullptr);
  keys.reserve(refs.size());
  // Each key gets its own retain through NewObject, so it stays valid independently of the
  // dictionary.
  for (const void* k : refs) keys.push_back(NewObject(k, false, 0));
  return keys;
}

CFTypePtr CFDictionary::Lookup(const CFTypePtr& key, const CFTypePtr& defaultValue) const {
  const void* value = nullptr;
  // An empty dictionary wrapper, a nil key, a key with no reference or an absent key all fall back
  // to defaultValue.
  if (Reference() && key && key->Reference() && CFDictionaryGetValueIfPresent(Reference(), key->Reference(), &value))
    return NewObject(value, false, 0);
  return defaultValue;
}

CFTypePtr CFDictionary::Value(const CFTypePtr& key) const { return Lookup(key, nullptr); }

Variant CFDictionary::EventVariantValue() const {
  auto dict = std::make_shared<Dictionary>();
  // Each key is looked up again through Value, and both sides are converted with VariantValue, so
  // nested dictionaries become nested framework Dictionaries.
  for (const CFTypePtr& k : Keys()) dict->SetValue(k->VariantValue(), Value(k)->VariantValue());
  return Variant(dict);
}

// ---------------------------------------------------------------- module routines

std::shared_ptr<CFBoolean> CFBooleanFromBoolean(bool b) { return b ? CFBoolean::GetTrue() : CFBoolean::GetFalse(); }

// Unlike CFBooleanFromBoolean, each call creates a new number and nothing is shared.
std::shared_ptr<CFNumber> CFNumberFromDouble(double x) { return std::make_shared<CFNumber>(Variant(x)); }

std::shared_ptr<CFNumber> CFNumberFromInt64(int64_t n) { return std::make_shared<CFNumber>(Variant(n)); }

CFRange32 MakeCFRange(int32_t location, int32_t length) { return CFRange32{location, length}; }

double VersionNumber() {
  // Looks up the exported version constant in the Core Foundation bundle by its symbol name. The
  // result is its address, or NULL.
  void* at = CFBundle::NewCFBundleFromID("com.apple.CoreFoundation")->DataPointerNotRetained(
      "kCFCoreFoundationVersionNumber");
  double version = 0;
  // memcpy reads the double without assumptions about alignment or aliasing. When the symbol is
  // missing, version stays 0.
  if (at) std::memcpy(&version, at, sizeof version);
  return version;
}

}  // namespace CoreFoundation
