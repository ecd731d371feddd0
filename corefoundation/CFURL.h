#pragma once
// URLs: texts, file-system paths and their parts.

#include <filesystem>
#include <optional>
#include <string>

#include "corefoundation/CFType.h"

namespace CoreFoundation {

class CFURL : public CFType {
 public:
  using CopyStringValueDelegate = const void* (*)(const CFURL* url);

  CFURL(const void* ref, bool hasOwnership) : CFType(ref, hasOwnership, ClassID()) {}
  // `s` relative to `base` (nil: none). A text that is no URL gives a
  // wrapper without reference.
  CFURL(const std::shared_ptr<CFURL>& base, const std::string& s);
  // Literal texts must not fall into (reference, ownership) above.
  CFURL(const std::shared_ptr<CFURL>& base, const char* s) : CFURL(base, std::string(s)) {}
  CFURL(std::nullptr_t, const char* s) : CFURL(std::shared_ptr<CFURL>(), std::string(s)) {}
  explicit CFURL(const std::string& s);
  // The "file" URL of an item; an empty path gives a wrapper without reference.
  explicit CFURL(const std::filesystem::path& item);

  std::shared_ptr<CFURL> AbsoluteURL() const;  // never nil
  std::shared_ptr<CFURL> BaseURL() const;      // nil when there is none
  std::string RelativeURL() const;
  std::string StringValue() const;  // the absolute URL text
  // The local item of a "file" URL; none for other URLs.
  std::optional<std::filesystem::path> Item() const;
  std::string Path(bool resolveAgainstBase) const;
  std::string Scheme() const;
  std::string Kind() const;
  std::string LabelName() const;

  static std::shared_ptr<CFURL> CreateFromPOSIXPath(const std::string& path, bool isDirectory);
  static std::shared_ptr<CFURL> CreateFromHFSPath(const std::string& path, bool isDirectory);
  static uint32_t ClassID();

  // Component copiers: a new string the caller owns, or NULL when the URL
  // lacks the part. NilObjectException for a nil url.
  static const void* CopyHostName(const CFURL* url);
  static const void* CopyNetLocation(const CFURL* url);
  static const void* CopyPassword(const CFURL* url);
  static const void* CopyQueryString(const CFURL* url);
  static const void* CopyScheme(const CFURL* url);
  static const void* CopyUserName(const CFURL* url);

  std::string StringValue(CopyStringValueDelegate copier) const;

 protected:
  uint32_t EventClassID() const override { return ClassID(); }
  Variant EventVariantValue() const override { return Variant(StringValue()); }

 private:
  static std::shared_ptr<CFURL> CreateFromFilesystemPath(const std::string& path, int32_t pathStyle,
                                                         bool isDirectory);
  std::string ResourceText(const char* key) const;
};

using CFURLPtr = std::shared_ptr<CFURL>;

}  // namespace CoreFoundation
