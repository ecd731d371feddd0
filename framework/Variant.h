#pragma once
// The framework's dynamically typed value. Type codes follow the framework:
// 0 nil, 2 Int32, 3 Int64, 4 Single, 5 Double, 6 Currency, 7 Date, 8 String,
// 9 object, 11 Boolean, 16 Color. Unsigned 64-bit integers are kept as such
// (type code 3, read back unchanged). Arrays are told apart by IsArray()
// before the type code is looked at.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "framework/Date.h"
#include "framework/Object.h"

struct Currency {
  int64_t scaled = 0;  // value × 10,000
  bool operator==(const Currency&) const = default;
};

struct Color {
  uint32_t rgb = 0;  // 0xRRGGBB
  bool operator==(const Color&) const = default;
};

class Variant;
using VariantArray = std::vector<Variant>;

class Variant {
 public:
  enum Type : int32_t {
    TypeNil = 0,
    TypeInt32 = 2,
    TypeInt64 = 3,
    TypeSingle = 4,
    TypeDouble = 5,
    TypeCurrency = 6,
    TypeDate = 7,
    TypeString = 8,
    TypeObject = 9,
    TypeBoolean = 11,
    TypeColor = 16,
  };

  Variant() = default;
  Variant(std::nullptr_t) {}
  Variant(int32_t v) : mValue(v) {}
  Variant(int64_t v) : mValue(v) {}
  Variant(uint64_t v) : mValue(v) {}
  Variant(float v) : mValue(v) {}
  Variant(double v) : mValue(v) {}
  Variant(Currency v) : mValue(v) {}
  Variant(bool v) : mValue(v) {}
  Variant(Color v) : mValue(v) {}
  Variant(std::string v) : mValue(std::move(v)) {}
  Variant(const char* v) : mValue(std::string(v)) {}
  Variant(DateRef v) : mValue(std::move(v)) {}
  Variant(ObjectRef v) : mValue(std::move(v)) {}
  template <typename T, typename = std::enable_if_t<std::is_base_of_v<Object, T> && !std::is_base_of_v<Date, T>>>
  Variant(std::shared_ptr<T> v) : mValue(ObjectRef(std::move(v))) {}
  Variant(VariantArray v) : mValue(std::make_shared<VariantArray>(std::move(v))) {}
  Variant(std::shared_ptr<VariantArray> v) : mValue(std::move(v)) {}

  int32_t TypeCode() const;
  bool IsNil() const;
  bool IsArray() const { return std::holds_alternative<std::shared_ptr<VariantArray>>(mValue); }
  bool IsNumeric() const;
  bool IsUInt64() const { return std::holds_alternative<uint64_t>(mValue); }
  // The text itself when the value is held as a text, else null.
  const std::string* TextIf() const { return std::get_if<std::string>(&mValue); }

  // Conversions in the framework's manner: numbers convert between each
  // other, texts parse as numbers, anything else gives the neutral value.
  int32_t Int32Value() const { return static_cast<int32_t>(Int64Value()); }
  int64_t Int64Value() const;
  uint64_t UInt64Value() const;
  double DoubleValue() const;
  float SingleValue() const { return static_cast<float>(DoubleValue()); }
  bool BooleanValue() const;
  Currency CurrencyValue() const;
  Color ColorValue() const;
  std::string StringValue() const;  // the framework's text of the value
  DateRef DateValue() const;
  ObjectRef ObjectValue() const;
  std::shared_ptr<VariantArray> ArrayValue() const;

  template <typename T>
  std::shared_ptr<T> As() const {
    return std::dynamic_pointer_cast<T>(ObjectValue());
  }

  // The framework's comparison: numbers by value, texts by their bytes,
  // dates by moment, objects and arrays by identity.
  bool operator==(const Variant& other) const;
  bool operator!=(const Variant& other) const { return !(*this == other); }

 private:
  std::variant<std::monostate, int32_t, int64_t, uint64_t, float, double, Currency, bool, Color,
               std::string, DateRef, ObjectRef, std::shared_ptr<VariantArray>>
      mValue;
};
