/*
 * Reads an error's code, domain and description, answering 0 or empty text when the wrapper holds
 * no reference.
 */
#include "corefoundation/CFError.h"

#include "corefoundation/CFString.h"
#include "platform/cf/CoreFoundationLayer.h"

namespace CoreFoundation {

uint32_t CFError::ClassID() { return static_cast<uint32_t>(CFErrorGetTypeID()); }

int32_t CFError::Code() const { return Reference() ? static_cast<int32_t>(CFErrorGetCode(Reference())) : 0; }

std::string CFError::Description() const {
  if (!Reference()) return "";
  const void* text = CFErrorCopyDescription(Reference());
  // This guard releases the copied description when the function returns, also if the conversion
  // throws.
  struct Give {
    const void* r;
    ~Give() {
      if (r) CFRelease(r);
    }
  } give{text};
  return StringFromCFString(text);
}

std::string CFError::Domain() const {
  return Reference() ? StringFromBorrowedCFString(CFErrorGetDomain(Reference())) : "";
}

}  // namespace CoreFoundation
