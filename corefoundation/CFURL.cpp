/*
 * Builds URLs from text, from file-system paths and from base URLs, and reads them back as texts,
 * paths, components and resource properties. Text enters through TempString, so bytes that are not
 * UTF-8 give a wrapper with no reference instead of an exception. Results of Core Foundation Copy
 * calls are adopted with ownership, and results of Get calls without it. The component reads share
 * StringValue(copier), which calls one of the Copy* functions and releases what it returns after
 * converting it.
 */
#include "corefoundation/CFURL.h"

#include <vector>

#include "corefoundation/CFString.h"
#include "platform/cf/CoreFoundationLayer.h"

namespace CoreFoundation {

namespace {

const void* CreateWithString(const std::shared_ptr<CFURL>& base, const std::string& s) {
  TempString text(s);
  // Text that is not valid UTF-8 produces no URL, and the caller's wrapper ends up holding no
  // reference.
  if (!text.ref) return nullptr;
  // With a nil base, or a base that holds no reference, NULL is passed and the text is read as a
  // URL on its own.
  return CFURLCreateWithString(nullptr, text.ref, base ? base->Reference() : nullptr);
}

std::string FileURLText(const std::filesystem::path& item) {
  if (item.empty()) return "";
  // absolute resolves a relative path against the current directory. is_directory reads the file
  // system, so a path that does not exist is treated as a file.
  auto url = CFURL::CreateFromPOSIXPath(std::filesystem::absolute(item).string(),
                                        std::filesystem::is_directory(item));
  // The file URL is turned into text here and parsed again by CreateWithString in the constructor.
  return url->StringValue();
}

const void* Need(const CFURL* url) {
  if (!url) throw NilObjectException();
  // A nil pointer throws. A wrapper that holds no reference passes NULL on to the Copy call.
  return url->Reference();
}

}  // namespace

uint32_t CFURL::ClassID() {
  static const uint32_t id = static_cast<uint32_t>(CFURLGetTypeID());
  return id;
}

CFURL::CFURL(const std::shared_ptr<CFURL>& base, const std::string& s)
    : CFType(CreateWithString(base, s), true, ClassID()) {}

CFURL::CFURL(const std::string& s) : CFURL(nullptr, s) {}

CFURL::CFURL(const std::filesystem::path& item)
    : CFType(item.empty() ? nullptr : CreateWithString(nullptr, FileURLText(item)), true, ClassID()) {}

std::shared_ptr<CFURL> CFURL::CreateFromFilesystemPath(const std::string& path, int32_t pathStyle, bool isDirectory) {
  TempString text(path);
  // When creation fails, ref stays NULL and the result is a wrapper with no reference rather than
  // nil.
  const void* ref = text.ref ? CFURLCreateWithFileSystemPath(nullptr, text.ref, pathStyle, isDirectory) : nullptr;
  return std::make_shared<CFURL>(ref, true);
}

std::shared_ptr<CFURL> CFURL::CreateFromPOSIXPath(const std::string& path, bool isDirectory) {
  return CreateFromFilesystemPath(path, kCFURLPOSIXPathStyle, isDirectory);
}

std::shared_ptr<CFURL> CFURL::CreateFromHFSPath(const std::string& path, bool isDirectory) {
  return CreateFromFilesystemPath(path, kCFURLHFSPathStyle, isDirectory);
}

std::shared_ptr<CFURL> CFURL::AbsoluteURL() const {
  // The copy is a new reference, so it is adopted with ownership. An empty wrapper gives another
  // empty wrapper, never nil.
  return std::make_shared<CFURL>(Reference() ? CFURLCopyAbsoluteURL(Reference()) : nullptr, true);
}

std::shared_ptr<CFURL> CFURL::BaseURL() const {
  if (!Reference()) return nullptr;
  // A Get result is not owned, so false makes the wrapper take its own retain.
  auto base = std::make_shared<CFURL>(CFURLGetBaseURL(Reference()), false);
  // With no base, the Get call gives NULL and the empty wrapper is turned into nil.
  return base->Reference() ? base : nullptr;
}

std::string CFURL::RelativeURL() const {
  if (!Reference()) return "";
  // The text is borrowed from the URL, hence no ownership.
  return CFString(CFURLGetString(Reference()), false).StringValue();
}

std::string CFURL::StringValue() const { return Reference() ? AbsoluteURL()->RelativeURL() : ""; }

std::optional<std::filesystem::path> CFURL::Item() const {
  // Non-file URLs return none before any path conversion is tried.
  if (!Reference() || Scheme() != "file") return std::nullopt;
  std::string path = Path(true);
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

std::string CFURL::Path(bool resolveAgainstBase) const {
  if (!Reference()) return "";
  std::vector<uint8_t> buffer(1024);
  // Up to seven sizes, 1 KiB to 64 KiB; a URL without file-system form
  // fails them all and gives "".
  for (;;) {
    if (CFURLGetFileSystemRepresentation(Reference(), resolveAgainstBase, buffer.data(),
                                         static_cast<CFIndex>(buffer.size())))
      return std::string(reinterpret_cast<const char*>(buffer.data()));
    if (buffer.size() >= 65536) return "";
    // assign both doubles the size and zeroes the buffer before the next attempt.
    buffer.assign(buffer.size() * 2, 0);
  }
}

std::string CFURL::StringValue(CopyStringValueDelegate copier) const {
  if (!Reference()) return "";
  // The copier returns an owned string, or NULL when the URL lacks the part, which gives "".
  const void* s = copier(this);
  if (!s) return "";
  struct Give {
    const void* r;
    ~Give() { CFRelease(r); }
  } give{s};
  return StringFromCFString(s);
}

std::string CFURL::Scheme() const { return StringValue(&CFURL::CopyScheme); }

std::string CFURL::ResourceText(const char* key) const {
  if (!Reference()) return "";
  TempString k(key);
  const void* value = nullptr;
  // A failed copy or a missing value gives "". A value that is not a string makes the CFString
  // constructor below throw TypeMismatchException.
  if (!CFURLCopyResourcePropertyForKey(Reference(), k.ref, &value, nullptr) || !value) return "";
  return CFString(value, true).StringValue();
}

// Both read a localized text resource property of the item the URL names.
std::string CFURL::Kind() const { return ResourceText("NSURLLocalizedTypeDescriptionKey"); }
std::string CFURL::LabelName() const { return ResourceText("NSURLLocalizedLabelKey"); }

// Each copier checks url through Need and hands back the Copy result unchanged, for the caller to
// release.
const void* CFURL::CopyHostName(const CFURL* url) { return CFURLCopyHostName(Need(url)); }
const void* CFURL::CopyNetLocation(const CFURL* url) { return CFURLCopyNetLocation(Need(url)); }
const void* CFURL::CopyPassword(const CFURL* url) { return CFURLCopyPassword(Need(url)); }
const void* CFURL::CopyScheme(const CFURL* url) { return CFURLCopyScheme(Need(url)); }
const void* CFURL::CopyUserName(const CFURL* url) { return CFURLCopyUserName(Need(url)); }
const void* CFURL::CopyQueryString(const CFURL* url) {
  return CFURLCopyQueryString(Need(url), nullptr);  // every escape kept
}

}  // namespace CoreFoundation
