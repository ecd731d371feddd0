/*
 * Converts between Core Foundation absolute time and Date by adding or subtracting the offset
 * kCFAbsoluteTimeIntervalSince1904, which is read once from the CarbonFramework bundle as a
 * double. For example, a Date whose TotalSeconds is that offset plus 60 becomes absolute time 60,
 * and converting back gives the offset plus 60.
 */
#include "corefoundation/CFDate.h"

#include <cstring>

#include "corefoundation/CFBundle.h"
#include "platform/cf/CoreFoundationLayer.h"

namespace CoreFoundation {

namespace {

// A missing symbol reads as 0, so the conversions would then pass seconds through unchanged.
double ConstantDouble(const char* name) {
  void* at = CFBundle::CarbonFramework()->DataPointerNotRetained(name);
  double d = 0;
  if (at) std::memcpy(&d, at, sizeof d);
  return d;
}

}  // namespace

uint32_t CFDate::ClassID() {
  static const uint32_t id = static_cast<uint32_t>(CFDateGetTypeID());
  return id;
}

double CFDate::AbsoluteTimeIntervalSince1904() {
  // Cached on first use, including a 0 from a failed lookup.
  static const double interval = ConstantDouble("kCFAbsoluteTimeIntervalSince1904");
  return interval;
}

double CFDate::AbsoluteTimeIntervalSince1970() {
  static const double interval = ConstantDouble("kCFAbsoluteTimeIntervalSince1970");
  return interval;
}

double CFDate::CurrentAbsoluteTime() { return CFAbsoluteTimeGetCurrent(); }

CFDate::CFDate(double absoluteTime) : CFType(CFDateCreate(nullptr, absoluteTime), true, ClassID()) {}

CFDate::CFDate() : CFDate(CurrentAbsoluteTime()) {}

CFDate::CFDate(const DateRef& d)
    : CFDate(d ? d->TotalSeconds() - AbsoluteTimeIntervalSince1904() : CurrentAbsoluteTime()) {}

double CFDate::AbsoluteTime() const { return Reference() ? CFDateGetAbsoluteTime(Reference()) : 0; }

DateRef CFDate::Operator_Convert() const {
  if (!Reference()) return nullptr;
  return std::make_shared<Date>(AbsoluteTime() + AbsoluteTimeIntervalSince1904());
}

Variant CFDate::EventVariantValue() const { return Variant(Operator_Convert()); }

}  // namespace CoreFoundation
