/*
 * Converts text between UTF-8 std::string and Core Foundation strings, and implements the
 * immutable and mutable string wrappers. Every read goes through ConvertToUtf8, which sizes its
 * buffer from the string's largest possible UTF-8 size. Every write first creates a temporary Core
 * Foundation string from the bytes. StringFromCFString checks the type before reading and names
 * the actual type in its TypeMismatchException. StringFromBorrowedCFString holds an extra retain
 * around the same read, and TempString ties the release of a created string to its scope.
 */
#include "corefoundation/CFString.h"

#include <vector>

#include "platform/cf/CoreFoundationLayer.h"

namespace CoreFoundation {

namespace {

// Steps shared by StringValue and StringFromCFString: convert into a block
// of the size bound plus one and take the bytes up to the first NUL.
std::string ConvertToUtf8(const void* ref, CFIndex bound) {
  // A bound of zero or less gives "" without allocating or calling into Core Foundation.
  if (bound <= 0) return "";
  // The extra byte leaves room for the NUL that CFStringGetCString writes after the converted
  // bytes.
  std::vector<char> block(static_cast<size_t>(bound) + 1);
  // A failed conversion gives "" rather than a partly filled buffer.
  if (!CFStringGetCString(ref, block.data(), static_cast<CFIndex>(block.size()), kCFStringEncodingUTF8)) return "";
  // Construction from the pointer stops at the first NUL, so text that contains a NUL character is
  // cut off there.
  return std::string(block.data());
}

}  // namespace

uint32_t CFString::ClassID() {
  // A function-local static, so the type id is asked for once, on first use.
  static const uint32_t id = static_cast<uint32_t>(CFStringGetTypeID());
  return id;
}

// Ownership is true: the retain from the create call becomes the wrapper's own, and no second
// retain is taken.
CFString::CFString(const std::string& s, uint32_t encoding)
    : CFType(CFStringCreateWithCString(nullptr, s.c_str(), encoding), true, ClassID()) {}

std::string CFString::StringValue() const {
  const void* ref = Reference();
  if (!ref) return "";
  CFIndex n = CFStringGetLength(ref);
  if (n == 0) return "";
  return ConvertToUtf8(ref, CFStringGetMaximumSizeForEncoding(n, kCFStringEncodingUTF8));
}

CFMutableString::CFMutableString(int32_t capacity)
    : CFString(CFStringCreateMutable(nullptr, capacity), true) {}

// Delegates with capacity 0, which Core Foundation takes as no length limit, and then appends the
// text.
CFMutableString::CFMutableString(const std::string& s) : CFMutableString(0) { Append(s); }

void CFMutableString::Append(const std::string& s) {
  // A wrapper whose creation failed holds no reference and ignores every append.
  if (!Reference()) return;
  const void* temp = CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
  if (!temp) return;  // bytes that are not UTF-8 append nothing
  CFStringAppend(Reference(), temp);
  // The temporary was created in this call, so it is released here once the append is done.
  CFRelease(temp);
}

void CFMutableString::ToLowercase() {
  // Case mapping uses the system locale. When there is no locale or no reference, the string is
  // left unchanged.
  if (const void* locale = CFLocaleGetSystem(); locale && Reference()) CFStringLowercase(Reference(), locale);
}

void CFMutableString::ToUppercase() {
  if (const void* locale = CFLocaleGetSystem(); locale && Reference()) CFStringUppercase(Reference(), locale);
}

std::shared_ptr<CFString> CFStringFromString(const std::string& s) { return std::make_shared<CFString>(s); }

std::string StringFromCFString(const void* ref) {
  if (!ref) return "";
  // The type is checked before reading, so a non-string reference is never passed to the string
  // calls.
  if (CFGetTypeID(ref) != CFStringGetTypeID()) {
    const void* desc = CFCopyTypeIDDescription(CFGetTypeID(ref));
    // The description is itself a string, so this recursive call passes the type check.
    std::string name = desc ? StringFromCFString(desc) : std::string();
    if (desc) CFRelease(desc);
    throw TypeMismatchException("CFTypeRef &h" + HexText(ref) + " has unexpected type " + name + ".");
  }
  return ConvertToUtf8(ref, CFStringGetMaximumSizeForEncoding(CFStringGetLength(ref), kCFStringEncodingUTF8));
}

std::string StringFromBorrowedCFString(const void* ref) {
  if (!ref) return "";
  // Give's destructor releases the extra retain both on return and when StringFromCFString throws,
  // so the retain count ends where it started.
  CFRetain(ref);
  struct Give {
    const void* r;
    ~Give() { CFRelease(r); }
  } give{ref};
  return StringFromCFString(ref);
}

TempString::TempString(const std::string& s)
    : ref(CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8)) {}

TempString::~TempString() {
  if (ref) CFRelease(ref);
}

}  // namespace CoreFoundation
