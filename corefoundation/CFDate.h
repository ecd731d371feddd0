#pragma once
// Dates: Core Foundation's absolute time (seconds since 2001-01-01 UTC) to
// and from the framework's Date (seconds since 1904-01-01 UTC).

#include "corefoundation/CFType.h"
#include "framework/Date.h"

namespace CoreFoundation {

class CFDate : public CFType, public CFPropertyList {
 public:
  CFDate(const void* ref, bool hasOwnership) : CFType(ref, hasOwnership, ClassID()) {}
  CFDate();                            // now
  explicit CFDate(const DateRef& d);   // nil: now
  explicit CFDate(double absoluteTime);

  const void* Reference() const override { return CFType::Reference(); }
  double AbsoluteTime() const;  // 0 without reference
  // A new Date of the wrapped moment; nil without reference.
  DateRef Operator_Convert() const;

  static double CurrentAbsoluteTime();
  static double AbsoluteTimeIntervalSince1904();
  static double AbsoluteTimeIntervalSince1970();
  static uint32_t ClassID();

 protected:
  uint32_t EventClassID() const override { return ClassID(); }
  Variant EventVariantValue() const override;
};

using CFDatePtr = std::shared_ptr<CFDate>;

}  // namespace CoreFoundation
