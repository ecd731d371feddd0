#pragma once
// The Core Foundation wrappers and the module routines that make
// property-list values from framework values.

#include "corefoundation/CFArray.h"
#include "corefoundation/CFBundle.h"
#include "corefoundation/CFData.h"
#include "corefoundation/CFDate.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFError.h"
#include "corefoundation/CFScalars.h"
#include "corefoundation/CFString.h"
#include "corefoundation/CFType.h"
#include "corefoundation/CFURL.h"

namespace CoreFoundation {

struct CFRange32 {
  int32_t location;
  int32_t length;
};

// The shared true or false object, never a new wrapper.
std::shared_ptr<CFBoolean> CFBooleanFromBoolean(bool b);
std::shared_ptr<CFNumber> CFNumberFromDouble(double x);
std::shared_ptr<CFNumber> CFNumberFromInt64(int64_t n);
CFRange32 MakeCFRange(int32_t location, int32_t length);
// The Core Foundation version number of the running system; 0 when unknown.
double VersionNumber();

}  // namespace CoreFoundation
