#pragma once
// Bundles: the main bundle (the installed tree the program runs from), the
// system bundles that export Core Foundation's constants by name, folder
// bundles, their folders, information dictionary and code.

#include <string>

#include "corefoundation/CFType.h"

namespace CoreFoundation {

class CFArray;
class CFDictionary;
class CFURL;

class CFBundle : public CFType {
 public:
  CFBundle(const void* ref, bool hasOwnership) : CFType(ref, hasOwnership, ClassID()) {}
  CFBundle();  // the main bundle, or none

  // The address of the exported variable `name`, or nil. Nothing retained.
  virtual void* DataPointerNotRetained(const std::string& name) const;
  virtual void* FunctionPointerForName(const std::string& name) const;
  // The string constant exported as `name`, retained for the caller; a new
  // empty string (also owned by the caller) when there is none.
  virtual const void* StringPointerRetained(const std::string& name) const;

  std::string Identifier() const;
  std::shared_ptr<CFURL> URL() const;
  virtual std::shared_ptr<CFURL> ExecutableFile() const;
  virtual std::shared_ptr<CFURL> FrameworksDirectory() const;
  virtual std::shared_ptr<CFURL> ResourcesDirectory() const;
  virtual std::shared_ptr<CFURL> SupportFilesDirectory() const;
  virtual std::shared_ptr<CFDictionary> InfoDictionary() const;
  virtual CFTypePtr InfoDictionaryValue(const std::string& key) const;
  virtual bool Load();
  // Not provided: always raises RuntimeException.
  virtual std::shared_ptr<CFURL> Resource(const std::string& name, const std::string& type,
                                          const std::string& subfolder) const;

  static std::shared_ptr<CFBundle> Application();
  static std::shared_ptr<CFBundle> NewCFBundleFromID(const std::string& id);
  static std::shared_ptr<CFBundle> CarbonFramework();
  static std::shared_ptr<CFBundle> NewCFBundleFromURL(const std::shared_ptr<CFURL>& folder);
  static std::shared_ptr<CFArray> NewCFBundlesFromFolder(const std::shared_ptr<CFURL>& folder);
  static uint32_t ClassID();

 protected:
  uint32_t EventClassID() const override { return ClassID(); }

 private:
  static std::shared_ptr<CFURL> MakeCFURL(const void* ref, bool isOwned);
};

using CFBundlePtr = std::shared_ptr<CFBundle>;

}  // namespace CoreFoundation
