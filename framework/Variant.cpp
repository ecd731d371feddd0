/*
 * Implements Variant's conversions and comparison over its std::variant of numbers, texts,
 * colours, dates, objects and arrays. Most accessors visit the held alternative with a set of
 * lambdas. Several fall back on others: UInt64Value, CurrencyValue and ColorValue use Int64Value
 * or DoubleValue, and BooleanValue uses DoubleValue. operator== picks one comparison from the type
 * codes of both sides, in a fixed order. A null date or object reference reports TypeNil, so it
 * compares equal to an empty Variant.
 */
#include "framework/Variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

// Merges the given lambdas into one visitor whose call operator is overloaded for each
// alternative; the deduction guide below lets Overloaded{...} be written without template
// arguments.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Whole numbers below 1e15 in magnitude print with no decimals and no exponent (3.0 gives "3",
// 1e14 gives "100000000000000"); anything else uses 15 significant digits (2.5 gives "2.5", 1e20
// gives "1e+20").
std::string DoubleText(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", v);
    return text;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", v);
  return text;
}

}  // namespace

// A uint64_t reports TypeInt64, so IsUInt64 is what tells it apart; an array reports TypeObject,
// so IsArray must be asked first.
int32_t Variant::TypeCode() const {
  return std::visit(
      Overloaded{[](std::monostate) { return TypeNil; }, [](int32_t) { return TypeInt32; },
                 [](int64_t) { return TypeInt64; }, [](uint64_t) { return TypeInt64; },
                 [](float) { return TypeSingle; }, [](double) { return TypeDouble; },
                 [](Currency) { return TypeCurrency; }, [](bool) { return TypeBoolean; },
                 [](Color) { return TypeColor; }, [](const std::string&) { return TypeString; },
                 [](const DateRef& d) { return d ? TypeDate : TypeNil; },
                 [](const ObjectRef& o) { return o ? TypeObject : TypeNil; },
                 [](const std::shared_ptr<VariantArray>&) { return TypeObject; }},
      mValue);
}

bool Variant::IsNil() const { return TypeCode() == TypeNil; }

bool Variant::IsNumeric() const {
  switch (TypeCode()) {
    case TypeInt32:
    case TypeInt64:
    case TypeSingle:
    case TypeDouble:
    case TypeCurrency:
      return true;
    default:
      return false;
  }
}

// Floats and doubles truncate toward zero, and non-finite values give 0. Currency divides its
// scaled value with truncation: 25000 gives 2 and -25000 gives -2. A uint64_t above the signed
// range wraps: 2^63 gives INT64_MIN.
int64_t Variant::Int64Value() const {
  return std::visit(
      Overloaded{[](int32_t v) -> int64_t { return v; }, [](int64_t v) { return v; },
                 [](uint64_t v) { return static_cast<int64_t>(v); },
                 [](float v) { return std::isfinite(v) ? static_cast<int64_t>(v) : int64_t{0}; },
                 [](double v) { return std::isfinite(v) && std::fabs(v) < 9.2e18 ? static_cast<int64_t>(v) : int64_t{0}; },
                 [](Currency v) { return v.scaled / 10000; }, [](bool v) -> int64_t { return v ? 1 : 0; },
                 [](Color v) -> int64_t { return v.rgb; },
                 [](const std::string& s) {
                   int64_t v = 0;
                   const char* b = s.data();
                   while (b < s.data() + s.size() && (*b == ' ' || *b == '\t')) ++b;
                   // Leading blanks are skipped above, and parsing stops at the first non-digit,
                   // so "42abc" gives 42 and "3.9" gives 3. With no digits or an out-of-range
                   // number, v stays 0; a leading "+" also yields 0.
                   std::from_chars(b, s.data() + s.size(), v);
                   return v;
                 },
                 [](const auto&) -> int64_t { return 0; }},
      mValue);
}

// Anything other than a held uint64_t goes through Int64Value, so -1 becomes 18446744073709551615.
uint64_t Variant::UInt64Value() const {
  if (auto* u = std::get_if<uint64_t>(&mValue)) return *u;
  return static_cast<uint64_t>(Int64Value());
}

// sscanf skips leading whitespace and accepts fractions and exponents; text with no number leaves
// v at 0. A currency of 25000 gives 2.5, and a colour gives 0.
double Variant::DoubleValue() const {
  return std::visit(
      Overloaded{[](int32_t v) -> double { return v; }, [](int64_t v) { return static_cast<double>(v); },
                 [](uint64_t v) { return static_cast<double>(v); }, [](float v) -> double { return v; },
                 [](double v) { return v; }, [](Currency v) { return static_cast<double>(v.scaled) / 10000.0; },
                 [](bool v) -> double { return v ? 1 : 0; },
                 [](const std::string& s) {
                   double v = 0;
                   std::sscanf(s.c_str(), "%lf", &v);
                   return v;
                 },
                 [](const DateRef& d) { return d ? d->TotalSeconds() : 0.0; },
                 [](const auto&) -> double { return 0; }},
      mValue);
}

// Only the exact texts "True" and "true" are true, so "1" is false. Numbers are compared with zero
// as doubles, so 0.5 is true.
bool Variant::BooleanValue() const {
  if (auto* b = std::get_if<bool>(&mValue)) return *b;
  if (auto* s = std::get_if<std::string>(&mValue)) return *s == "True" || *s == "true";
  if (IsNumeric()) return DoubleValue() != 0;
  return false;
}

Currency Variant::CurrencyValue() const {
  if (auto* c = std::get_if<Currency>(&mValue)) return *c;
  // Rounds to the nearest scaled unit, halves away from zero: 1.23456 gives 12345.6, which rounds
  // to 12346.
  return Currency{static_cast<int64_t>(std::llround(DoubleValue() * 10000.0))};
}

Color Variant::ColorValue() const {
  if (auto* c = std::get_if<Color>(&mValue)) return *c;
  // The text form of a colour ("&cRRGGBB") reads back as that colour.
  if (auto* s = std::get_if<std::string>(&mValue); s && s->size() == 8 && (*s)[0] == '&' && ((*s)[1] == 'c' || (*s)[1] == 'C')) {
    uint32_t rgb = 0;
    auto [end, err] = std::from_chars(s->data() + 2, s->data() + s->size(), rgb, 16);
    // The six digits after "&c" must be consumed entirely as hexadecimal in either case, so
    // "&c00ff80" gives 0x00FF80.
    if (err == std::errc() && end == s->data() + s->size()) return Color{rgb};
  }
  // Other values keep only their low 24 bits: 0x1234567 gives 0x234567.
  return Color{static_cast<uint32_t>(Int64Value() & 0xFFFFFF)};
}

// A colour prints as "&c" followed by six uppercase hex digits, the form ColorValue reads back. A
// float widens to double first, so 0.1f prints as "0.100000001490116".
std::string Variant::StringValue() const {
  return std::visit(
      Overloaded{[](std::monostate) { return std::string(); },
                 [](int32_t v) { return std::to_string(v); }, [](int64_t v) { return std::to_string(v); },
                 [](uint64_t v) { return std::to_string(v); }, [](float v) { return DoubleText(v); },
                 [](double v) { return DoubleText(v); },
                 [](Currency v) { return DoubleText(static_cast<double>(v.scaled) / 10000.0); },
                 [](bool v) { return std::string(v ? "True" : "False"); },
                 [](Color v) {
                   char text[16];
                   std::snprintf(text, sizeof text, "&c%06X", v.rgb);
                   return std::string(text);
                 },
                 [](const std::string& s) { return s; },
                 [](const DateRef& d) { return d ? d->SQLDateTime() : std::string(); },
                 [](const auto&) { return std::string(); }},
      mValue);
}

DateRef Variant::DateValue() const {
  if (auto* d = std::get_if<DateRef>(&mValue)) return *d;
  // An object reference that points to a Date is also returned as a date.
  if (auto* o = std::get_if<ObjectRef>(&mValue)) return std::dynamic_pointer_cast<Date>(*o);
  return nullptr;
}

ObjectRef Variant::ObjectValue() const {
  if (auto* o = std::get_if<ObjectRef>(&mValue)) return *o;
  // A date is returned as its object reference.
  if (auto* d = std::get_if<DateRef>(&mValue)) return *d;
  return nullptr;
}

std::shared_ptr<VariantArray> Variant::ArrayValue() const {
  if (auto* a = std::get_if<std::shared_ptr<VariantArray>>(&mValue)) return *a;
  return nullptr;
}

bool Variant::operator==(const Variant& other) const {
  // Two texts, the common case of dictionary keys: compared in place, not copied.
  if (auto* s = std::get_if<std::string>(&mValue))
    if (auto* t = std::get_if<std::string>(&other.mValue)) return *s == *t;
  // Nil equals only nil, and a null object or date reference counts as nil.
  if (IsNil() || other.IsNil()) return IsNil() && other.IsNil();
  // Arrays compare by identity: two arrays are equal only when they share the same storage.
  if (IsArray() || other.IsArray()) return ArrayValue() == other.ArrayValue();
  int32_t a = TypeCode(), b = other.TypeCode();
  if (a == TypeString && b == TypeString) return StringValue() == other.StringValue();
  // Both dates are non-null here, because TypeDate is only reported for a non-null reference; they
  // are compared by the Date values themselves.
  if (a == TypeDate && b == TypeDate) return *DateValue() == *other.DateValue();
  // A date against an object compares pointers, so it is equal only when both refer to the same
  // Date.
  if (a == TypeObject || b == TypeObject) return ObjectValue() == other.ObjectValue();
  // A boolean equals only another boolean: true differs from 1 and from "True".
  if (a == TypeBoolean || b == TypeBoolean) return a == b && BooleanValue() == other.BooleanValue();
  bool aInt = a == TypeInt32 || a == TypeInt64, bInt = b == TypeInt32 || b == TypeInt64;
  // Mixed signed and unsigned integers compare as unsigned. Without the check, INT64_MIN would
  // convert to 2^63 and match a uint64_t of 2^63.
  if (aInt && bInt && (IsUInt64() || other.IsUInt64())) {
    // A value above the signed range never equals a negative one.
    if ((!IsUInt64() && Int64Value() < 0) || (!other.IsUInt64() && other.Int64Value() < 0)) return false;
    return UInt64Value() == other.UInt64Value();
  }
  // Plain integers compare as int64 to keep precision that doubles lose: 2^53+1 differs from 2^53
  // here.
  if ((a == TypeInt32 || a == TypeInt64) && (b == TypeInt32 || b == TypeInt64))
    return Int64Value() == other.Int64Value();
  // A text against a number compares texts: "5" equals 5 and 5.0, since both print as "5", but
  // "5.50" differs from 5.5.
  if (a == TypeString || b == TypeString) return StringValue() == other.StringValue();
  // The remaining numeric pairs compare as doubles, so 5 equals 5.0, while 0.1f differs from 0.1.
  return DoubleValue() == other.DoubleValue();
}
