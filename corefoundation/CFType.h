#pragma once
// Base of the wrappers of Core Foundation references. A wrapper owns exactly
// one retain of the reference it holds (or holds none) and gives it back
// when it dies. A wrapper that holds no reference is the family's empty
// state: it answers neutral values and compares equal to nil.

#include <cstdint>
#include <memory>
#include <string>

#include "framework/Object.h"
#include "framework/RuntimeException.h"
#include "framework/Variant.h"

namespace CoreFoundation {

class CFType;
using CFTypePtr = std::shared_ptr<CFType>;

// Marks the wrappers whose values may be stored in a property list.
class CFPropertyList {
 public:
  virtual ~CFPropertyList() = default;
  virtual const void* Reference() const = 0;
};

class CFType : public Object {
 public:
  // Adopts `ref` after checking its type; a plain CFType accepts no type, so
  // any non-NULL reference raises TypeMismatchException here.
  CFType(const void* ref, bool hasOwnership);
  ~CFType() override;
  CFType(const CFType&) = delete;
  CFType& operator=(const CFType&) = delete;

  virtual bool Equals(const CFTypePtr& other) const;
  virtual uint32_t Hash() const;
  // Kept for old callers: compare with nil (IsNil) instead.
  virtual bool IsNULL() const { return Reference() == nullptr; }
  // Identity: 0 exactly when both wrap the same reference (or both none).
  virtual int32_t Operator_Compare(const CFTypePtr& other) const;
  const void* Operator_Convert() const { return Reference(); }
  virtual int32_t RefCount() const;
  virtual const void* Reference() const { return mRef; }
  virtual void Release();
  virtual void Retain();
  virtual void Show() const;
  virtual uint32_t TypeID() const;
  virtual Variant VariantValue() const { return EventVariantValue(); }

  std::string Description() const;
  bool HoldsReference() const { return Reference() != nullptr; }

  static CFTypePtr FromHandle(const void* handle);
  static CFTypePtr NewObject(const void* ref, bool hasOwnership, int32_t mutability);
  static int32_t RefCount(const void* ref);
  static void Release(const void* ref);
  static void Retain(const void* ref);
  static std::string TypeDescription(uint32_t typeID);

  // The Core Foundation type id that this class accepts (0: none).
  uint32_t ClassIDOfInstance() const { return EventClassID(); }

 protected:
  CFType() = default;  // holds no reference
  CFType(const void* ref, bool hasOwnership, uint32_t expectedTypeID);
  void AdoptNoVerify(const void* ref, bool hasOwnership);
  static const void* VerifyType(const void* ref, uint32_t expectedTypeID);

  virtual uint32_t EventClassID() const { return 0; }
  virtual Variant EventVariantValue() const { return Variant(); }

 private:
  const void* mRef = nullptr;
};

// True when the wrapper is nil or holds no reference: the comparison with nil.
inline bool IsNil(const CFTypePtr& w) { return !w || w->Operator_Compare(nullptr) == 0; }

// "&h" texts of the framework: upper-case hexadecimal without leading zeros.
std::string HexText(const void* p);

}  // namespace CoreFoundation
