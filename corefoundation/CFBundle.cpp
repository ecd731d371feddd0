/*
 * Wraps Core Foundation bundle calls for the main bundle, for bundles found by identifier or
 * folder, and for the bundle returned by CarbonFramework, which the other wrappers use to look up
 * exported constants and callback tables by name. Every instance accessor first checks Reference()
 * and answers empty, false or nil for a wrapper that holds none. Results from the library's Get
 * functions are wrapped without ownership, and those from Copy and Create functions are wrapped as
 * owned. Both cached bundles live in heap-held statics that are never destroyed.
 */
#include "corefoundation/CFBundle.h"

#include <cstring>

#include "corefoundation/CFArray.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFError.h"
#include "corefoundation/CFString.h"
#include "corefoundation/CFURL.h"
#include "platform/cf/CoreFoundationLayer.h"

namespace CoreFoundation {

// The type ID is queried once, on the first call, and kept in a function-local static.
uint32_t CFBundle::ClassID() {
  static const uint32_t id = static_cast<uint32_t>(CFBundleGetTypeID());
  return id;
}

// The system lends the main bundle; the wrapper takes a retain of its own.
CFBundle::CFBundle() : CFType(CFBundleGetMainBundle(), false, ClassID()) {}

std::shared_ptr<CFBundle> CFBundle::Application() {
  // The main bundle is wrapped on the first call, and the same pointer is handed out afterwards;
  // because it is leaked, it stays valid during static destruction.
  static auto* cached = new std::shared_ptr<CFBundle>(std::make_shared<CFBundle>());
  return *cached;
}

std::shared_ptr<CFBundle> CFBundle::NewCFBundleFromID(const std::string& id) {
  TempString text(id);
  // A failed string conversion gives a wrapper without reference; the looked-up bundle is a Get
  // result, so it is not owned.
  return std::make_shared<CFBundle>(text.ref ? CFBundleGetBundleWithIdentifier(text.ref) : nullptr, false);
}

std::shared_ptr<CFBundle> CFBundle::CarbonFramework() {
  static auto* cached = new std::shared_ptr<CFBundle>(NewCFBundleFromID("com.apple.Carbon"));
  return *cached;
}

void* CFBundle::DataPointerNotRetained(const std::string& name) const {
  if (!Reference()) return nullptr;
  TempString text(name);
  return text.ref ? CFBundleGetDataPointerForName(Reference(), text.ref) : nullptr;
}

void* CFBundle::FunctionPointerForName(const std::string& name) const {
  if (!Reference()) return nullptr;
  TempString text(name);
  return text.ref ? CFBundleGetFunctionPointerForName(Reference(), text.ref) : nullptr;
}

const void* CFBundle::StringPointerRetained(const std::string& name) const {
  void* at = DataPointerNotRetained(name);
  if (!at) return CFStringCreateWithCString(nullptr, "", kCFStringEncodingUTF8);
  const void* ref;
  // The exported symbol is a variable that holds the string reference, so the reference is copied
  // out of it; memcpy makes no assumption about that address's alignment.
  std::memcpy(&ref, at, sizeof ref);
  return CFRetain(ref);
}

std::string CFBundle::Identifier() const {
  return Reference() ? StringFromBorrowedCFString(CFBundleGetIdentifier(Reference())) : "";
}

std::shared_ptr<CFURL> CFBundle::URL() const {
  if (!Reference()) return nullptr;
  auto url = std::make_shared<CFURL>(CFBundleCopyBundleURL(Reference()), true);
  // A Copy result that came back null becomes nil rather than an empty wrapper.
  return url->Reference() ? url : nullptr;
}

std::shared_ptr<CFURL> CFBundle::MakeCFURL(const void* ref, bool isOwned) {
  return ref ? std::make_shared<CFURL>(ref, isOwned) : nullptr;
}

std::shared_ptr<CFURL> CFBundle::ExecutableFile() const {
  return Reference() ? MakeCFURL(CFBundleCopyExecutableURL(Reference()), true) : nullptr;
}

std::shared_ptr<CFURL> CFBundle::FrameworksDirectory() const {
  return Reference() ? MakeCFURL(CFBundleCopyPrivateFrameworksURL(Reference()), true) : nullptr;
}

std::shared_ptr<CFURL> CFBundle::ResourcesDirectory() const {
  return Reference() ? MakeCFURL(CFBundleCopyResourcesDirectoryURL(Reference()), true) : nullptr;
}

std::shared_ptr<CFURL> CFBundle::SupportFilesDirectory() const {
  return Reference() ? MakeCFURL(CFBundleCopySupportFilesDirectoryURL(Reference()), true) : nullptr;
}

std::shared_ptr<CFDictionary> CFBundle::InfoDictionary() const {
  if (!Reference()) return nullptr;
  // Unlike the URL getters, this returns a wrapper even when the bundle gives no dictionary.
  return std::make_shared<CFDictionary>(CFBundleGetInfoDictionary(Reference()), false);
}

CFTypePtr CFBundle::InfoDictionaryValue(const std::string& key) const {
  if (!Reference()) return nullptr;
  TempString k(key);
  const void* value = k.ref ? CFBundleGetValueForInfoDictionaryKey(Reference(), k.ref) : nullptr;
  return value ? CFType::NewObject(value, false, 0) : nullptr;
}

bool CFBundle::Load() {
  if (!Reference()) return false;
  const void* error = nullptr;
  bool loaded = CFBundleLoadExecutableAndReturnError(Reference(), &error);
  // The error is an owned out value; the temporary owning wrapper ends with the statement and
  // releases it.
  if (error) CFError dropped(error, true);  // released unread
  return loaded;
}

std::shared_ptr<CFURL> CFBundle::Resource(const std::string&, const std::string&, const std::string&) const {
  throw RuntimeException();
}

std::shared_ptr<CFBundle> CFBundle::NewCFBundleFromURL(const std::shared_ptr<CFURL>& folder) {
  if (!folder) return nullptr;
  const void* ref = folder->Reference() ? CFBundleCreate(nullptr, folder->Reference()) : nullptr;
  // A failed creation still yields a wrapper, one without reference, whereas
  // NewCFBundlesFromFolder answers nil.
  return std::make_shared<CFBundle>(ref, true);
}

std::shared_ptr<CFArray> CFBundle::NewCFBundlesFromFolder(const std::shared_ptr<CFURL>& folder) {
  if (!folder || !folder->Reference()) return nullptr;
  const void* array = CFBundleCreateBundlesFromDirectory(nullptr, folder->Reference(), nullptr);
  return array ? std::make_shared<CFArray>(array, true) : nullptr;
}

}  // namespace CoreFoundation
