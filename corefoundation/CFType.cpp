/*
 * Implements the base wrapper's ownership, type check, equality, hashing and identity ordering,
 * plus static helpers that act on raw references. A wrapper is built by running VerifyType and
 * then AdoptNoVerify, so its one retain is taken only after the type is accepted, and the
 * destructor gives that retain back. Equality compares values through CFEqual, while
 * Operator_Compare compares addresses. The static RefCount, Release and Retain do nothing when
 * given NULL.
 */
#include "corefoundation/CFType.h"

#include <cstdio>

#include "corefoundation/CFString.h"
#include "platform/cf/CoreFoundationLayer.h"

namespace CoreFoundation {

std::string HexText(const void* p) {
  char text[24];
  // %llX with no width or padding gives upper-case hex without leading zeros. 24 bytes hold the 16
  // digits of a 64-bit address plus the NUL.
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// An expected id of 0 is what makes VerifyType reject every non-NULL reference.
CFType::CFType(const void* ref, bool hasOwnership) : CFType(ref, hasOwnership, 0) {}

CFType::CFType(const void* ref, bool hasOwnership, uint32_t expectedTypeID) {
  // The check runs first, so a mismatch throws before any retain is taken.
  AdoptNoVerify(VerifyType(ref, expectedTypeID), hasOwnership);
}

CFType::~CFType() {
  if (mRef) CFRelease(mRef);
}

void CFType::AdoptNoVerify(const void* ref, bool hasOwnership) {
  // Without ownership the wrapper takes a retain of its own. With ownership it takes over the
  // retain the caller already held.
  if (!hasOwnership && ref) CFRetain(ref);
  mRef = ref;
}

const void* CFType::VerifyType(const void* ref, uint32_t expectedTypeID) {
  if (!ref) return ref;
  CFTypeID actual = CFGetTypeID(ref);
  if (actual == expectedTypeID) return ref;
  throw TypeMismatchException("CFTypeRef &h" + HexText(ref) + " has CFTypeID " + std::to_string(actual) +
                              "; CFTypeID " + std::to_string(expectedTypeID) + " was expected.");
}

bool CFType::Equals(const CFTypePtr& other) const {
  // A nil other is equal only to a wrapper that holds no reference.
  if (!other) return mRef == nullptr;
  const void* theirs = other->Reference();
  // Two empty wrappers are equal; an empty and a full one are not.
  if (!mRef || !theirs) return mRef == theirs;
  // CFEqual compares by value, so two distinct but equal strings are Equals even though
  // Operator_Compare orders them apart.
  return CFEqual(mRef, theirs);
}

// Objects that are CFEqual have the same CFHash, which keeps Hash consistent with Equals. An empty
// wrapper hashes to 0.
uint32_t CFType::Hash() const { return mRef ? static_cast<uint32_t>(CFHash(mRef)) : 0; }

int32_t CFType::Operator_Compare(const CFTypePtr& other) const {
  const void* mine = Reference();
  // Against nil, an empty wrapper gives 0 and a full one gives 1.
  if (!other) return mine ? 1 : 0;
  const void* theirs = other->Reference();
  // Ordered by address, never by a truncated difference.
  auto a = reinterpret_cast<uintptr_t>(mine), b = reinterpret_cast<uintptr_t>(theirs);
  // For example, addresses 0x1000 and 0x2000 give -1.
  return a < b ? -1 : a > b ? 1 : 0;
}

int32_t CFType::RefCount() const { return RefCount(mRef); }
void CFType::Release() { Release(mRef); }
void CFType::Retain() { Retain(mRef); }

void CFType::Show() const {
  if (mRef) CFShow(mRef);
}

uint32_t CFType::TypeID() const { return mRef ? static_cast<uint32_t>(CFGetTypeID(mRef)) : 0; }

std::string CFType::Description() const {
  // Operator_Compare with nil is 0 exactly when no reference is held.
  if (Operator_Compare(nullptr) == 0) return "";
  // CFCopyDescription returns a new string, so it is adopted with ownership and released when text
  // goes out of scope.
  CFString text(CFCopyDescription(mRef), true);
  return text.StringValue();
}

int32_t CFType::RefCount(const void* ref) {
  if (!ref) return 0;
  CFIndex n = CFGetRetainCount(ref);
  // Clamped so that a very large count cannot wrap to a negative int32.
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

void CFType::Release(const void* ref) {
  if (ref) CFRelease(ref);
}

void CFType::Retain(const void* ref) {
  if (ref) CFRetain(ref);
}

std::string CFType::TypeDescription(uint32_t typeID) {
  if (typeID == 0) return "";
  const void* desc = CFCopyTypeIDDescription(typeID);
  // StringFromCFString gives "" when no description came back.
  std::string text = StringFromCFString(desc);
  if (desc) CFRelease(desc);
  return text;
}

}  // namespace CoreFoundation
