/*
 * Wraps numbers, Booleans and the null object. A number is created from a Variant according to its
 * type code and is read back at the width its stored type calls for. The shared constants (NaN,
 * the infinities, true, false and null) come from ConstantReference, are wrapped without ownership
 * and are cached in statics on first use.
 */
#include "corefoundation/CFScalars.h"

#include <cstdint>
#include <cstring>

#include "corefoundation/CFBundle.h"
#include "platform/cf/CoreFoundationLayer.h"

namespace CoreFoundation {

// The exported symbol is a variable holding an object reference; the reference stored there is
// copied out and returned unretained, or null is returned when the symbol is missing.
const void* ConstantReference(const std::string& name) {
  void* at = CFBundle::CarbonFramework()->DataPointerNotRetained(name);
  if (!at) return nullptr;
  const void* ref;
  std::memcpy(&ref, at, sizeof ref);
  return ref;
}

// ---------------------------------------------------------------- numbers

uint32_t CFNumber::ClassID() {
  static const uint32_t id = static_cast<uint32_t>(CFNumberGetTypeID());
  return id;
}

const void* CFNumber::Created(const Variant& value) {
  // Arrays are switched on -1 instead of their type code. Each listed scalar type is stored at its
  // own width, so an Int32 of 7 becomes a 32-bit signed number.
  switch (value.IsArray() ? -1 : value.TypeCode()) {
    case Variant::TypeDouble: {
      double d = value.DoubleValue();
      return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
    }
    case Variant::TypeSingle: {
      float f = value.SingleValue();
      return CFNumberCreate(nullptr, kCFNumberFloat32Type, &f);
    }
    case Variant::TypeInt32: {
      int32_t i = value.Int32Value();
      return CFNumberCreate(nullptr, kCFNumberSInt32Type, &i);
    }
    case Variant::TypeInt64: {
      // No number kind holds an unsigned value above the signed range.
      if (value.IsUInt64() && value.UInt64Value() > static_cast<uint64_t>(INT64_MAX)) throw TypeMismatchException();
      // Past the check, an unsigned value up to INT64_MAX is stored as signed; 2^63 itself was
      // refused just above.
      int64_t i = value.Int64Value();
      return CFNumberCreate(nullptr, kCFNumberSInt64Type, &i);
    }
    default:
      throw TypeMismatchException();
  }
}

CFNumber::CFNumber(const Variant& value) : CFType(Created(value), true, ClassID()) {}

double CFNumber::DoubleValue() const {
  double d = 0;
  // The conversion's success flag is not checked here, unlike in Value; without reference the
  // result is 0.
  if (Reference()) CFNumberGetValue(Reference(), kCFNumberDoubleType, &d);
  return d;
}

int64_t CFNumber::Int64Value() const {
  int64_t i = 0;
  if (Reference()) CFNumberGetValue(Reference(), kCFNumberSInt64Type, &i);
  return i;
}

int32_t CFNumber::IntegerValue() const {
  int32_t i = 0;
  if (Reference()) CFNumberGetValue(Reference(), kCFNumberSInt32Type, &i);
  return i;
}

bool CFNumber::IsFloat() const { return Reference() && CFNumberIsFloatType(Reference()); }

int32_t CFNumber::Type() const { return Reference() ? static_cast<int32_t>(CFNumberGetType(Reference())) : 0; }

Variant CFNumber::Value() const {
  if (!Reference()) return Variant();
  // The stored type selects one of four read widths, and the value is then fetched at that width
  // into an 8-byte buffer, which is large enough for the widest.
  enum Read { AsDouble, AsSingle, AsInt32, AsInt64 } read;
  switch (CFNumberGetType(Reference())) {
    case kCFNumberFloat64Type: case kCFNumberDoubleType: case kCFNumberCGFloatType:
      read = AsDouble; break;
    case kCFNumberFloat32Type: case kCFNumberFloatType:
      read = AsSingle; break;
    case kCFNumberSInt8Type: case kCFNumberSInt16Type: case kCFNumberSInt32Type:
    case kCFNumberCharType: case kCFNumberShortType: case kCFNumberIntType:
      read = AsInt32; break;
    // long, CFIndex and NSInteger are 64 bits wide here, like SInt64.
    case kCFNumberLongType: case kCFNumberCFIndexType: case kCFNumberNSIntegerType:
      // With a 64-bit long these types are read as 64-bit integers, otherwise as 32-bit ones.
      read = sizeof(long) == 8 ? AsInt64 : AsInt32; break;
    case kCFNumberSInt64Type: case kCFNumberLongLongType:
      read = AsInt64; break;
    default:
      read = AsDouble; break;
  }
  uint8_t buffer[8] = {};
  switch (read) {
    case AsDouble: {
      // A failed conversion gives an empty Variant rather than a partial value.
      if (!CFNumberGetValue(Reference(), kCFNumberFloat64Type, buffer)) return Variant();
      double d;
      std::memcpy(&d, buffer, 8);
      return Variant(d);
    }
    case AsSingle: {
      if (!CFNumberGetValue(Reference(), kCFNumberFloat32Type, buffer)) return Variant();
      float f;
      std::memcpy(&f, buffer, 4);
      // Single precision is widened, so a stored 1.5f comes back as the double 1.5.
      return Variant(static_cast<double>(f));
    }
    case AsInt32: {
      if (!CFNumberGetValue(Reference(), kCFNumberSInt32Type, buffer)) return Variant();
      int32_t i;
      std::memcpy(&i, buffer, 4);
      return Variant(i);
    }
    case AsInt64: {
      if (!CFNumberGetValue(Reference(), kCFNumberSInt64Type, buffer)) return Variant();
      int64_t i;
      std::memcpy(&i, buffer, 8);
      return Variant(i);
    }
  }
  return Variant();
}

std::shared_ptr<CFNumber> CFNumber::SpecialValue(const std::string& name) {
  const void* ref = ConstantReference(name);
  // Nil when the constant is missing; the borrowed reference is wrapped without ownership.
  return ref ? std::make_shared<CFNumber>(ref, false) : nullptr;
}

// The caches below are never destroyed: other objects may use them until exit.
std::shared_ptr<CFNumber> CFNumber::NaN() {
  // Looked up once, so a missing constant leaves nil cached for the rest of the run.
  static auto* cached = new std::shared_ptr<CFNumber>(SpecialValue("kCFNumberNaN"));
  return *cached;
}

std::shared_ptr<CFNumber> CFNumber::NegativeInfinity() {
  static auto* cached = new std::shared_ptr<CFNumber>(SpecialValue("kCFNumberNegativeInfinity"));
  return *cached;
}

std::shared_ptr<CFNumber> CFNumber::PositiveInfinity() {
  static auto* cached = new std::shared_ptr<CFNumber>(SpecialValue("kCFNumberPositiveInfinity"));
  return *cached;
}

// ---------------------------------------------------------------- Booleans

uint32_t CFBoolean::ClassID() {
  static const uint32_t id = static_cast<uint32_t>(CFBooleanGetTypeID());
  return id;
}

bool CFBoolean::Operator_Convert() const { return Reference() && CFBooleanGetValue(Reference()); }

std::shared_ptr<CFBoolean> CFBoolean::Get(bool value) {
  const void* ref = ConstantReference(value ? "kCFBooleanTrue" : "kCFBooleanFalse");
  // Unlike SpecialValue, a missing constant still gives a wrapper, one without reference.
  return std::make_shared<CFBoolean>(ref, false);
}

std::shared_ptr<CFBoolean> CFBoolean::GetTrue() {
  static auto* cached = new std::shared_ptr<CFBoolean>(Get(true));
  return *cached;
}

std::shared_ptr<CFBoolean> CFBoolean::GetFalse() {
  static auto* cached = new std::shared_ptr<CFBoolean>(Get(false));
  return *cached;
}

// ---------------------------------------------------------------- null

uint32_t CFNull::ClassID() {
  static const uint32_t id = static_cast<uint32_t>(CFNullGetTypeID());
  return id;
}

// Performs a fresh lookup on every call, while CFNullRef keeps the first result.
const void* CFNull::NewCFNullRef() { return ConstantReference("kCFNull"); }

const void* CFNull::CFNullRef() {
  static const void* ref = NewCFNullRef();
  return ref;
}

}  // namespace CoreFoundation
