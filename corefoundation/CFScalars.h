#pragma once
// Numbers, Booleans and null. The shared constant objects (true, false,
// NaN, the infinities, null) are looked up by name once per process.

#include "corefoundation/CFType.h"

namespace CoreFoundation {

class CFNumber : public CFType, public CFPropertyList {
 public:
  CFNumber(const void* ref, bool hasOwnership) : CFType(ref, hasOwnership, ClassID()) {}
  // From an Int32, Int64, Single or Double value; TypeMismatchException
  // (empty message) for any other kind.
  explicit CFNumber(const Variant& value);

  const void* Reference() const override { return CFType::Reference(); }
  double DoubleValue() const;
  int64_t Int64Value() const;
  int32_t IntegerValue() const;
  bool IsFloat() const;
  int32_t Type() const;
  Variant Value() const;  // nil when the nearest kind cannot hold it exactly

  static std::shared_ptr<CFNumber> NaN();
  static std::shared_ptr<CFNumber> NegativeInfinity();
  static std::shared_ptr<CFNumber> PositiveInfinity();
  static uint32_t ClassID();

 protected:
  uint32_t EventClassID() const override { return ClassID(); }
  Variant EventVariantValue() const override { return Value(); }

 private:
  static std::shared_ptr<CFNumber> SpecialValue(const std::string& name);
  static const void* Created(const Variant& value);
};

class CFBoolean : public CFType, public CFPropertyList {
 public:
  CFBoolean(const void* ref, bool hasOwnership) : CFType(ref, hasOwnership, ClassID()) {}

  const void* Reference() const override { return CFType::Reference(); }
  bool Operator_Convert() const;
  explicit operator bool() const { return Operator_Convert(); }

  static std::shared_ptr<CFBoolean> GetTrue();
  static std::shared_ptr<CFBoolean> GetFalse();
  static uint32_t ClassID();

 protected:
  uint32_t EventClassID() const override { return ClassID(); }
  Variant EventVariantValue() const override { return Variant(Operator_Convert()); }

 private:
  static std::shared_ptr<CFBoolean> Get(bool value);
};

class CFNull : public CFType {
 public:
  CFNull(const void* ref, bool hasOwnership) : CFType(ref, hasOwnership, ClassID()) {}

  // Always the shared null object, whatever the wrapper was made with.
  const void* Reference() const override { return CFNullRef(); }

  static uint32_t ClassID();

 protected:
  uint32_t EventClassID() const override { return ClassID(); }

 private:
  static const void* CFNullRef();
  static const void* NewCFNullRef();
};

using CFNumberPtr = std::shared_ptr<CFNumber>;
using CFBooleanPtr = std::shared_ptr<CFBoolean>;
using CFNullPtr = std::shared_ptr<CFNull>;

// Reads a Core Foundation constant stored at the address that the Carbon
// bundle gives for `name`: the object, or NULL when it is not exported.
const void* ConstantReference(const std::string& name);

}  // namespace CoreFoundation
