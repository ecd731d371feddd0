#pragma once
// Strings: text crosses between the framework (UTF-8 std::string) and
// Core Foundation here.

#include <string>

#include "corefoundation/CFType.h"

namespace CoreFoundation {

inline constexpr uint32_t kUTF8Encoding = 0x08000100;
inline constexpr uint32_t kLatin1Encoding = 0x0201;

class CFString : public CFType, public CFPropertyList {
 public:
  CFString(const void* ref, bool hasOwnership) : CFType(ref, hasOwnership, ClassID()) {}
  // A new string of the text up to its first NUL byte, read in `encoding`;
  // holds no reference when the bytes are not valid in it.
  explicit CFString(const std::string& s, uint32_t encoding = kUTF8Encoding);

  const void* Reference() const override { return CFType::Reference(); }
  std::string StringValue() const;
  std::string Operator_Convert() const { return StringValue(); }

  static uint32_t ClassID();

 protected:
  CFString() = default;
  uint32_t EventClassID() const override { return ClassID(); }
  Variant EventVariantValue() const override { return Variant(StringValue()); }
};

class CFMutableString : public CFString {
 public:
  CFMutableString(const void* ref, bool hasOwnership) : CFString(ref, hasOwnership) {}
  explicit CFMutableString(int32_t capacity);
  explicit CFMutableString(const std::string& s);

  void Append(const std::string& s);
  void ToLowercase();
  void ToUppercase();
};

using CFStringPtr = std::shared_ptr<CFString>;
using CFMutableStringPtr = std::shared_ptr<CFMutableString>;

std::shared_ptr<CFString> CFStringFromString(const std::string& s);

// A temporary Core Foundation string for one call, released on every way out.
struct TempString {
  explicit TempString(const std::string& s);
  ~TempString();
  TempString(const TempString&) = delete;
  TempString& operator=(const TempString&) = delete;
  const void* ref;
};
// UTF-8 text of a string reference; "" for NULL; TypeMismatchException for
// another type. The reference's retain count is not touched.
std::string StringFromCFString(const void* ref);
std::string StringFromBorrowedCFString(const void* ref);

}  // namespace CoreFoundation
