// Objects, strings, numbers, Booleans, null, data, dates, arrays,
// dictionaries and errors of the layer.

#include <QStringDecoder>
#include <QDateTime>
#include <QHash>
#include <QTimeZone>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/cf/CFInternal.h"

using namespace cfl;

namespace {

// Counts live objects made as counted. Constructors add one, destructors and KeepForProcess
// subtract one, and OxCFLiveObjectCount reads the total.
std::atomic<long> gLiveObjects{0};

// Adapters with the callback signatures, used by the type callbacks below. The allocator argument
// is ignored.
const void* RetainValue(CFAllocatorRef, const void* v) { return CFRetain(v); }
void ReleaseValue(CFAllocatorRef, const void* v) { CFRelease(v); }
Boolean EqualValues(const void* a, const void* b) { return CFEqual(a, b); }
CFHashCode HashValue(const void* v) { return CFHash(v); }

// Each shared constant is built immortal, so retain and release leave it alone and it never enters
// the live count.
BooleanObj gTrue(true);
BooleanObj gFalse(false);
struct NullObj : CFObject {
  NullObj() : CFObject(kTypeNull, true) {}
  QString Describe() const override { return QStringLiteral("null"); }
} gNull;
NumberObj gNaN(kCFNumberFloat64Type, true, 0, std::numeric_limits<double>::quiet_NaN(), true);
NumberObj gNegInf(kCFNumberFloat64Type, true, 0, -std::numeric_limits<double>::infinity(), true);
NumberObj gPosInf(kCFNumberFloat64Type, true, 0, std::numeric_limits<double>::infinity(), true);
StringObj gCurrentApplication(QStringLiteral("kCFPreferencesCurrentApplication"), false, true);
LocaleObj gSystemLocale;

QString HexOf(const void* p) { return QStringLiteral("%1").arg(reinterpret_cast<quintptr>(p), 0, 16); }

// Checks length against size minus location, so the sum cannot overflow. With size 10, {8,2} and
// {10,0} pass and {8,3} fails.
bool ValidRange(CFIndex size, CFRange r) {
  return r.location >= 0 && r.length >= 0 && r.location <= size && r.length <= size - r.location;
}

}  // namespace

extern "C" {
const CFBooleanRef kCFBooleanTrue = &gTrue;
const CFBooleanRef kCFBooleanFalse = &gFalse;
const CFNullRef kCFNull = &gNull;
const CFNumberRef kCFNumberNaN = &gNaN;
const CFNumberRef kCFNumberNegativeInfinity = &gNegInf;
const CFNumberRef kCFNumberPositiveInfinity = &gPosInf;
const CFTimeInterval kCFAbsoluteTimeIntervalSince1904 = 3061152000.0;
const CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;
// Containers built with these callbacks retain what they store, release it on removal, and
// compare, hash and describe through CFEqual, CFHash and CFCopyDescription.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, RetainValue, ReleaseValue, CFCopyDescription, EqualValues};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,           RetainValue, ReleaseValue,
                                                                CFCopyDescription, EqualValues, HashValue};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, RetainValue, ReleaseValue, CFCopyDescription,
                                                                    EqualValues};
// Kept below the version from which the disk list asks about System
// Integrity Protection: Linux has none, so it must never run that check.
const double kCFCoreFoundationVersionNumber = 1000.0;
const CFStringRef kCFPreferencesCurrentApplication = &gCurrentApplication;
}

// ---------------------------------------------------------------- objects

CFObject::CFObject(CFTypeID id, bool isImmortal, bool isCounted)
    : typeID(id), immortal(isImmortal), counted(isCounted && !isImmortal) {
  // Immortal objects are never counted, whatever the caller asked for.
  if (counted) ++gLiveObjects;
}
CFObject::~CFObject() {
  if (counted) --gLiveObjects;
}
QString CFObject::Describe() const {
  return QStringLiteral("<object %1>").arg(HexOf(this));
}

CFTypeRef CFRetain(CFTypeRef cf) {
  // The count is atomic. Null and immortal objects pass through unchanged.
  if (CFObject* o = Obj(cf); o && !o->immortal) ++o->retainCount;
  return cf;
}

void CFRelease(CFTypeRef cf) {
  CFObject* o = Obj(cf);
  if (!o || o->immortal) return;
  // The object is deleted when its last reference goes. Null and immortal objects are ignored, so
  // immortal objects are never deleted.
  if (--o->retainCount == 0) delete o;
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  CFObject* o = Obj(cf);
  if (!o) return 0;
  // Immortal objects report the largest long rather than a real count.
  return o->immortal ? std::numeric_limits<long>::max() : o->retainCount.load();
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf ? Obj(cf)->typeID : 0; }

// The same pointer is always equal and null never equals non-null. Type IDs must match before
// Equal runs, which lets each override cast the other object to its own type.
Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (!a || !b) return false;
  CFObject *oa = Obj(a), *ob = Obj(b);
  return oa->typeID == ob->typeID && oa->Equal(*ob);
}

CFHashCode CFHash(CFTypeRef cf) { return cf ? Obj(cf)->Hash() : 0; }

CFStringRef CFCopyDescription(CFTypeRef cf) { return cf ? NewString(Obj(cf)->Describe()) : nullptr; }

// Names are indexed by type ID. Index 0 is unused, so IDs outside 1 to kTypeLast give null.
CFStringRef CFCopyTypeIDDescription(CFTypeID typeID) {
  static const char* const names[] = {"",       "CFString", "CFNumber", "CFBoolean", "CFNull",  "CFData", "CFDate",
                                      "CFArray", "CFDictionary", "CFURL", "CFBundle", "CFError", "CFLocale"};
  if (typeID == 0 || typeID > kTypeLast) return nullptr;
  return NewString(QString::fromLatin1(names[typeID]));
}

void CFShow(CFTypeRef cf) {
  QByteArray text = cf ? Obj(cf)->Describe().toUtf8() : QByteArray("(null)");
  std::fprintf(stderr, "%s\n", text.constData());
}

long OxCFLiveObjectCount(void) { return gLiveObjects.load(); }

// Takes the object out of the count at most once, then recurses into array values and dictionary
// keys and values. Everything a container holds is then treated as living for the process too.
void cfl::KeepForProcess(CFTypeRef ref) {
  CFObject* o = Obj(ref);
  if (!o) return;
  if (o->counted) {
    o->counted = false;
    --gLiveObjects;
  }
  if (o->typeID == kTypeArray)
    for (const void* v : static_cast<ArrayObj*>(o)->values) KeepForProcess(v);
  if (o->typeID == kTypeDictionary)
    for (const auto& e : static_cast<DictionaryObj*>(o)->entries) {
      KeepForProcess(e.key);
      KeepForProcess(e.value);
    }
}

// ---------------------------------------------------------------- strings

StringObj* cfl::NewString(const QString& text) { return new StringObj(text); }

QString cfl::TextOf(CFStringRef ref) {
  auto* s = As<StringObj>(ref, kTypeString);
  return s ? s->text : QString();
}

bool StringObj::Equal(const CFObject& other) const { return text == static_cast<const StringObj&>(other).text; }
CFHashCode StringObj::Hash() const { return qHash(text); }

CFTypeID CFStringGetTypeID(void) { return kTypeString; }

// The text ends at the first NUL byte. Invalid UTF-8 gives null, ASCII refuses any byte of 0x80 or
// above, Latin-1 maps each byte to one character, and other encodings give null.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (!cStr) return nullptr;
  QByteArray bytes(cStr);
  switch (encoding) {
    case kCFStringEncodingUTF8: {
      QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      QString text = decoder(bytes);
      if (decoder.hasError()) return nullptr;
      return NewString(text);
    }
    case kCFStringEncodingASCII:
      for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return nullptr;
      return NewString(QString::fromLatin1(bytes));
    case kCFStringEncodingISOLatin1:
      return NewString(QString::fromLatin1(bytes));
    default:
      return nullptr;  // encodings this system never hands over
  }
}

// The capacity is ignored; the string grows as needed.
CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex) { return new StringObj(QString(), true); }

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef str) {
  auto* s = As<StringObj>(str, kTypeString);
  return s ? NewString(s->text) : nullptr;
}

CFIndex CFStringGetLength(CFStringRef str) {
  auto* s = As<StringObj>(str, kTypeString);
  return s ? s->text.size() : 0;
}

// Assumes up to 3 bytes per UTF-16 unit for UTF-8 and 1 otherwise, with no room for a NUL. Length
// 10 in UTF-8 gives 30. A negative length or one whose product would overflow gives kCFNotFound.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  CFIndex perUnit = encoding == kCFStringEncodingUTF8 ? 3 : 1;
  if (length < 0 || length > std::numeric_limits<CFIndex>::max() / perUnit) return kCFNotFound;
  return length * perUnit;
}

// Writes nothing when it fails. Failure covers a non-string, no buffer, a size of 0 or less, an
// unsupported encoding, a character outside the encoding (ASCII below 0x80, Latin-1 below 0x100),
// or too little room. "é" in UTF-8 is 2 bytes, so it needs bufferSize 3.
Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  auto* s = As<StringObj>(str, kTypeString);
  if (!s || !buffer || bufferSize <= 0) return false;
  QByteArray bytes;
  if (encoding == kCFStringEncodingUTF8) {
    bytes = s->text.toUtf8();
  } else if (encoding == kCFStringEncodingISOLatin1 || encoding == kCFStringEncodingASCII) {
    char16_t limit = encoding == kCFStringEncodingASCII ? 0x80 : 0x100;
    for (QChar c : s->text)
      if (c.unicode() >= limit) return false;
    bytes = s->text.toLatin1();
  } else {
    return false;
  }
  if (bytes.size() + 1 > bufferSize) return false;
  std::memcpy(buffer, bytes.constData(), bytes.size());
  buffer[bytes.size()] = 0;
  return true;
}

void CFStringAppend(CFMutableStringRef str, CFStringRef appended) {
  auto* s = As<StringObj>(str, kTypeString);
  // An immutable string is left unchanged, and a null or non-string argument appends nothing.
  if (s && s->isMutable) s->text += TextOf(appended);
}

void CFStringLowercase(CFMutableStringRef str, CFLocaleRef) {
  auto* s = As<StringObj>(str, kTypeString);
  if (s && s->isMutable) s->text = s->text.toLower();
}

void CFStringUppercase(CFMutableStringRef str, CFLocaleRef) {
  auto* s = As<StringObj>(str, kTypeString);
  if (s && s->isMutable) s->text = s->text.toUpper();
}

CFTypeID CFLocaleGetTypeID(void) { return kTypeLocale; }
CFLocaleRef CFLocaleGetSystem(void) { return &gSystemLocale; }

// ---------------------------------------------------------------- numbers

namespace {

struct NumberKind {
  bool floating;
  int size;  // bytes
};

// Maps each accepted type to a float flag and a byte width; the C-type names share the fixed-width
// kinds. Unknown types return false, so creating or reading with them fails.
bool KindOf(CFNumberType type, NumberKind& kind) {
  switch (type) {
    case kCFNumberSInt8Type: case kCFNumberCharType: kind = {false, 1}; return true;
    case kCFNumberSInt16Type: case kCFNumberShortType: kind = {false, 2}; return true;
    case kCFNumberSInt32Type: case kCFNumberIntType: kind = {false, 4}; return true;
    case kCFNumberSInt64Type: case kCFNumberLongLongType: kind = {false, 8}; return true;
    // long, CFIndex and NSInteger have the pointer's width here: 64 bits.
    case kCFNumberLongType: case kCFNumberCFIndexType: case kCFNumberNSIntegerType:
      kind = {false, static_cast<int>(sizeof(long))}; return true;
    case kCFNumberFloat32Type: case kCFNumberFloatType: kind = {true, 4}; return true;
    case kCFNumberFloat64Type: case kCFNumberDoubleType: case kCFNumberCGFloatType: kind = {true, 8}; return true;
    default: return false;
  }
}

// kCFNumberIntType gives {false, 4}, which becomes SInt32. CGFloat gives {true, 8}, which becomes
// Float64.
CFNumberType CanonicalType(NumberKind k) {
  if (k.floating) return k.size == 4 ? kCFNumberFloat32Type : kCFNumberFloat64Type;
  switch (k.size) {
    case 1: return kCFNumberSInt8Type;
    case 2: return kCFNumberSInt16Type;
    case 4: return kCFNumberSInt32Type;
    default: return kCFNumberSInt64Type;
  }
}

// An integer and a double are the same number when the double is integral
// and in range and converts to exactly that integer.
bool SameValue(int64_t i, double d) {
  // The range test comes before the cast because converting an out-of-range double to int64 is
  // undefined. -2^63 is inside the range, 2^63 is outside, and NaN fails both comparisons. (3,
  // 3.0) is true, (3, 3.5) is false.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  return std::trunc(d) == d && static_cast<int64_t>(d) == i;
}

}  // namespace

bool NumberObj::Equal(const CFObject& other) const {
  auto& o = static_cast<const NumberObj&>(other);
  // Integers compare by value. Two floats compare by value but treat NaN as equal to NaN, unlike
  // ==. A mixed pair goes through SameValue, so SInt32 3 equals Float64 3.0.
  if (!floating && !o.floating) return intValue == o.intValue;
  if (floating && o.floating) {
    if (std::isnan(doubleValue) && std::isnan(o.doubleValue)) return true;
    return doubleValue == o.doubleValue;
  }
  return floating ? SameValue(o.intValue, doubleValue) : SameValue(intValue, o.doubleValue);
}

CFHashCode NumberObj::Hash() const {
  if (!floating) return static_cast<CFHashCode>(intValue);
  // Integral finite doubles below 9.2e18 in magnitude hash as that integer, so 3 and 3.0 hash
  // alike, as Equal needs. The bound stays under 2^63 so the cast is defined. Other doubles hash
  // by their bit pattern.
  if (std::isfinite(doubleValue) && std::trunc(doubleValue) == doubleValue && std::fabs(doubleValue) < 9.2e18)
    return static_cast<CFHashCode>(static_cast<int64_t>(doubleValue));
  uint64_t bits;
  std::memcpy(&bits, &doubleValue, sizeof bits);
  return static_cast<CFHashCode>(bits);
}

QString NumberObj::Describe() const {
  if (!floating) return QString::number(intValue);
  // Doubles are shown with 17 significant digits.
  return QString::number(doubleValue, 'g', 17);
}

CFTypeID CFNumberGetTypeID(void) { return kTypeNumber; }

// memcpy reads the value without needing aligned input. Floats are widened to double. Integers are
// sign-extended to int64 and also stored as a double, and the stored type is the canonical one.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
  NumberKind k;
  if (!valuePtr || !KindOf(type, k)) return nullptr;
  if (k.floating) {
    double d;
    if (k.size == 4) {
      float f;
      std::memcpy(&f, valuePtr, 4);
      d = f;
    } else {
      std::memcpy(&d, valuePtr, 8);
    }
    return new NumberObj(CanonicalType(k), true, 0, d);
  }
  int64_t i = 0;
  switch (k.size) {
    case 1: { int8_t v; std::memcpy(&v, valuePtr, 1); i = v; break; }
    case 2: { int16_t v; std::memcpy(&v, valuePtr, 2); i = v; break; }
    case 4: { int32_t v; std::memcpy(&v, valuePtr, 4); i = v; break; }
    default: std::memcpy(&i, valuePtr, 8); break;
  }
  return new NumberObj(CanonicalType(k), false, i, static_cast<double>(i));
}

CFNumberType CFNumberGetType(CFNumberRef number) {
  auto* n = As<NumberObj>(number, kTypeNumber);
  return n ? n->storedType : 0;
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
  auto* n = As<NumberObj>(number, kTypeNumber);
  return n && n->floating;
}

// Always writes a value, and returns false when the conversion lost something. Integer to double
// is exact only when it round-trips, so 2^53+1 fails. Float32 also needs the float to equal the
// double, which NaN is excused from.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr) {
  auto* n = As<NumberObj>(number, kTypeNumber);
  NumberKind k;
  if (!n || !valuePtr || !KindOf(type, k)) return false;
  if (k.floating) {
    double d = n->floating ? n->doubleValue : static_cast<double>(n->intValue);
    bool exact = n->floating || SameValue(n->intValue, d);
    if (k.size == 4) {
      float f = static_cast<float>(d);
      std::memcpy(valuePtr, &f, 4);
      return exact && (std::isnan(d) || static_cast<double>(f) == d);
    }
    std::memcpy(valuePtr, &d, 8);
    return exact;
  }
  int64_t i;
  bool exact = true;
  if (n->floating) {
    double d = n->doubleValue;
    // Float to integer gives 0 for NaN, saturates outside the int64 range and otherwise truncates
    // toward zero. 2.5 stores 2 and reports false.
    if (std::isnan(d)) {
      i = 0;
      exact = false;
    } else if (d >= 9223372036854775808.0) {
      i = std::numeric_limits<int64_t>::max();
      exact = false;
    } else if (d < -9223372036854775808.0) {
      i = std::numeric_limits<int64_t>::min();
      exact = false;
    } else {
      i = static_cast<int64_t>(d);
      exact = static_cast<double>(i) == d;
    }
  } else {
    i = n->intValue;
  }
  // Narrowing keeps the low bits, as a C cast would, and reports the loss.
  switch (k.size) {
    // 300 stored in one byte keeps the low byte, 44, and reports false.
    case 1: { int8_t v = static_cast<int8_t>(i); std::memcpy(valuePtr, &v, 1); exact = exact && v == i; break; }
    case 2: { int16_t v = static_cast<int16_t>(i); std::memcpy(valuePtr, &v, 2); exact = exact && v == i; break; }
    case 4: { int32_t v = static_cast<int32_t>(i); std::memcpy(valuePtr, &v, 4); exact = exact && v == i; break; }
    default: std::memcpy(valuePtr, &i, 8); break;
  }
  return exact;
}

CFTypeID CFBooleanGetTypeID(void) { return kTypeBoolean; }
Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  auto* b = As<BooleanObj>(boolean, kTypeBoolean);
  // Null or a non-Boolean reads as false.
  return b && b->value;
}
CFTypeID CFNullGetTypeID(void) { return kTypeNull; }

// ---------------------------------------------------------------- data

bool DataObj::Equal(const CFObject& other) const { return bytes == static_cast<const DataObj&>(other).bytes; }
QString DataObj::Describe() const {
  // Shows the full length but hex of at most the first 32 bytes.
  return QStringLiteral("<data %1 bytes: %2>")
      .arg(bytes.size())
      .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                          static_cast<qsizetype>(std::min<size_t>(bytes.size(), 32)))
                                   .toHex()));
}

CFTypeID CFDataGetTypeID(void) { return kTypeData; }

CFDataRef CFDataCreate(CFAllocatorRef, const uint8_t* bytes, CFIndex length) {
  // Length 0 with null bytes is allowed and gives empty data. The bytes are copied.
  if (length < 0 || (length > 0 && !bytes)) return nullptr;
  return new DataObj(std::vector<uint8_t>(bytes, bytes + length), false);
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex) { return new DataObj({}, true); }

CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef, CFIndex, CFDataRef data) {
  auto* d = As<DataObj>(data, kTypeData);
  return d ? new DataObj(d->bytes, true) : nullptr;
}

CFIndex CFDataGetLength(CFDataRef data) {
  auto* d = As<DataObj>(data, kTypeData);
  return d ? static_cast<CFIndex>(d->bytes.size()) : 0;
}

const uint8_t* CFDataGetBytePtr(CFDataRef data) {
  auto* d = As<DataObj>(data, kTypeData);
  return d ? d->bytes.data() : nullptr;
}

void CFDataGetBytes(CFDataRef data, CFRange range, uint8_t* buffer) {
  auto* d = As<DataObj>(data, kTypeData);
  // An invalid range leaves the buffer untouched.
  if (!d || !buffer || !ValidRange(static_cast<CFIndex>(d->bytes.size()), range)) return;
  std::memcpy(buffer, d->bytes.data() + range.location, static_cast<size_t>(range.length));
}

// Mutating calls ignore immutable data and ranges outside the bytes.
void CFDataAppendBytes(CFMutableDataRef data, const uint8_t* bytes, CFIndex length) {
  auto* d = As<DataObj>(data, kTypeData);
  // A length of 0 or less appends nothing.
  if (!d || !d->isMutable || !bytes || length <= 0) return;
  d->bytes.insert(d->bytes.end(), bytes, bytes + length);
}

void CFDataDeleteBytes(CFMutableDataRef data, CFRange range) {
  auto* d = As<DataObj>(data, kTypeData);
  if (!d || !d->isMutable || !ValidRange(static_cast<CFIndex>(d->bytes.size()), range)) return;
  d->bytes.erase(d->bytes.begin() + range.location, d->bytes.begin() + range.location + range.length);
}

void CFDataReplaceBytes(CFMutableDataRef data, CFRange range, const uint8_t* newBytes, CFIndex newLength) {
  auto* d = As<DataObj>(data, kTypeData);
  if (!d || !d->isMutable || !ValidRange(static_cast<CFIndex>(d->bytes.size()), range)) return;
  if (newLength < 0 || (newLength > 0 && !newBytes)) return;
  std::vector<uint8_t> incoming(newBytes, newBytes + newLength);  // may overlap the data itself
  // erase returns the position of the removed bytes, and the new bytes go in there. "abcdef" with
  // range {1,2} and "XYZ" becomes "aXYZdef".
  auto at = d->bytes.erase(d->bytes.begin() + range.location, d->bytes.begin() + range.location + range.length);
  d->bytes.insert(at, incoming.begin(), incoming.end());
}

// ---------------------------------------------------------------- dates

bool DateObj::Equal(const CFObject& other) const { return at == static_cast<const DateObj&>(other).at; }
QString DateObj::Describe() const {
  // The time is seconds after the reference date. Adding the 1970 interval gives Unix seconds,
  // which are then rounded to milliseconds.
  QDateTime t = QDateTime::fromMSecsSinceEpoch(
      static_cast<qint64>(std::llround((at + kCFAbsoluteTimeIntervalSince1970) * 1000.0)), Qt::UTC);
  return t.toString(Qt::ISODate);
}

CFTypeID CFDateGetTypeID(void) { return kTypeDate; }
CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) { return new DateObj(at); }
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date) {
  auto* d = As<DateObj>(date, kTypeDate);
  return d ? d->at : 0;
}
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
  // The reverse conversion: Unix milliseconds to seconds, minus the interval.
  return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - kCFAbsoluteTimeIntervalSince1970;
}

// ---------------------------------------------------------------- arrays

ArrayObj::ArrayObj(const CFArrayCallBacks* cb, bool m) : CFObject(kTypeArray), hasCallBacks(cb != nullptr), isMutable(m) {
  // The callbacks are copied, so the caller's struct need not outlive the array. Without
  // callbacks, values are raw pointers that are never retained and are compared by address.
  if (cb) callBacks = *cb;
}
ArrayObj::~ArrayObj() {
  for (const void* v : values) Released(v);
}
const void* ArrayObj::Retained(const void* v) const {
  return hasCallBacks && callBacks.retain ? callBacks.retain(nullptr, v) : v;
}
void ArrayObj::Released(const void* v) const {
  if (hasCallBacks && callBacks.release) callBacks.release(nullptr, v);
}
bool ArrayObj::Equal(const CFObject& other) const {
  auto& o = static_cast<const ArrayObj&>(other);
  if (values.size() != o.values.size()) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    bool same = hasCallBacks && callBacks.equal ? callBacks.equal(values[i], o.values[i]) : values[i] == o.values[i];
    if (!same) return false;
  }
  return true;
}
QString ArrayObj::Describe() const {
  QString text = QStringLiteral("(");
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += QStringLiteral(", ");
    // With callbacks each value is assumed to be an object and described; without them only
    // addresses are shown.
    text += hasCallBacks ? Obj(values[i])->Describe() : HexOf(values[i]);
  }
  return text + QStringLiteral(")");
}

CFTypeID CFArrayGetTypeID(void) { return kTypeArray; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count, const CFArrayCallBacks* callBacks) {
  if (count < 0 || (count > 0 && !values)) return nullptr;
  auto* a = new ArrayObj(callBacks, false);
  a->values.reserve(static_cast<size_t>(count));
  // Each value is retained through the callbacks as it goes in.
  for (CFIndex i = 0; i < count; ++i) a->values.push_back(a->Retained(values[i]));
  return a;
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef array) {
  auto* src = As<ArrayObj>(array, kTypeArray);
  if (!src) return nullptr;
  // The copy keeps the source's callbacks and retains each value again; the copy is immutable.
  auto* a = new ArrayObj(src->hasCallBacks ? &src->callBacks : nullptr, false);
  for (const void* v : src->values) a->values.push_back(a->Retained(v));
  return a;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks* callBacks) {
  // The capacity is only checked for sign.
  if (capacity < 0) return nullptr;
  return new ArrayObj(callBacks, true);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  auto* a = As<ArrayObj>(array, kTypeArray);
  return a ? static_cast<CFIndex>(a->values.size()) : 0;
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  auto* a = As<ArrayObj>(array, kTypeArray);
  // Null is returned both for a bad index and for a stored null.
  if (!a || index < 0 || index >= static_cast<CFIndex>(a->values.size())) return nullptr;
  return a->values[static_cast<size_t>(index)];
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
  auto* a = As<ArrayObj>(array, kTypeArray);
  if (!a || !a->isMutable) return;
  a->values.push_back(a->Retained(value));
}

void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value) {
  auto* a = As<ArrayObj>(array, kTypeArray);
  if (!a || !a->isMutable || index < 0 || index >= static_cast<CFIndex>(a->values.size())) return;
  const void* old = a->values[static_cast<size_t>(index)];
  // The new value is retained before the old one is released. Setting the value already at that
  // index therefore cannot free it.
  a->values[static_cast<size_t>(index)] = a->Retained(value);
  a->Released(old);
}

// ---------------------------------------------------------------- dictionaries

DictionaryObj::DictionaryObj(const CFDictionaryKeyCallBacks* kcb, const CFDictionaryValueCallBacks* vcb, bool m)
    : CFObject(kTypeDictionary), hasKeyCallBacks(kcb != nullptr), hasValueCallBacks(vcb != nullptr), isMutable(m) {
  if (kcb) keyCallBacks = *kcb;
  if (vcb) valueCallBacks = *vcb;
}
DictionaryObj::~DictionaryObj() { Clear(); }

// A key matches by identity. With an equal callback it also matches when the stored hash agrees
// and equal says yes. The search is linear, and the index or -1 is returned.
long DictionaryObj::Find(const void* key) const {
  bool byValue = hasKeyCallBacks && keyCallBacks.equal;
  CFHashCode h = hasKeyCallBacks && keyCallBacks.hash ? keyCallBacks.hash(key) : reinterpret_cast<uintptr_t>(key);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.key == key || (byValue && e.hash == h && keyCallBacks.equal(e.key, key))) return static_cast<long>(i);
  }
  return -1;
}

void DictionaryObj::Set(const void* key, const void* value) {
  // The value is retained first. For an existing key the old value is released after the swap and
  // the stored key object stays. A new key is retained and its hash stored for Find.
  const void* v = hasValueCallBacks && valueCallBacks.retain ? valueCallBacks.retain(nullptr, value) : value;
  long at = Find(key);
  if (at >= 0) {
    Entry& e = entries[static_cast<size_t>(at)];
    const void* old = e.value;
    e.value = v;
    if (hasValueCallBacks && valueCallBacks.release) valueCallBacks.release(nullptr, old);
    return;
  }
  const void* k = hasKeyCallBacks && keyCallBacks.retain ? keyCallBacks.retain(nullptr, key) : key;
  CFHashCode h = hasKeyCallBacks && keyCallBacks.hash ? keyCallBacks.hash(key) : reinterpret_cast<uintptr_t>(key);
  entries.push_back({k, v, h});
}

void DictionaryObj::RemoveAt(size_t index) {
  // The entry is copied out before erase so its key and value can still be released after it
  // leaves the vector.
  Entry e = entries[index];
  entries.erase(entries.begin() + static_cast<long>(index));
  if (hasKeyCallBacks && keyCallBacks.release) keyCallBacks.release(nullptr, e.key);
  if (hasValueCallBacks && valueCallBacks.release) valueCallBacks.release(nullptr, e.value);
}

void DictionaryObj::Clear() {
  std::vector<Entry> old;
  // Entries are swapped out first, so the dictionary is already empty while the releases run.
  old.swap(entries);
  for (const Entry& e : old) {
    if (hasKeyCallBacks && keyCallBacks.release) keyCallBacks.release(nullptr, e.key);
    if (hasValueCallBacks && valueCallBacks.release) valueCallBacks.release(nullptr, e.value);
  }
}

bool DictionaryObj::Equal(const CFObject& other) const {
  auto& o = static_cast<const DictionaryObj&>(other);
  if (entries.size() != o.entries.size()) return false;
  // Order does not matter. Each key is found with the other dictionary's Find, and values are
  // compared with this dictionary's equal callback or by address.
  for (const Entry& e : entries) {
    long at = o.Find(e.key);
    if (at < 0) return false;
    const void* v = o.entries[static_cast<size_t>(at)].value;
    bool same = hasValueCallBacks && valueCallBacks.equal ? valueCallBacks.equal(e.value, v) : e.value == v;
    if (!same) return false;
  }
  return true;
}

QString DictionaryObj::Describe() const {
  QString text = QStringLiteral("{");
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) text += QStringLiteral("; ");
    text += (hasKeyCallBacks ? Obj(entries[i].key)->Describe() : HexOf(entries[i].key)) + QStringLiteral(" = ") +
            (hasValueCallBacks ? Obj(entries[i].value)->Describe() : HexOf(entries[i].value));
  }
  return text + QStringLiteral("}");
}

CFTypeID CFDictionaryGetTypeID(void) { return kTypeDictionary; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  if (count < 0 || (count > 0 && (!keys || !values))) return nullptr;
  auto* d = new DictionaryObj(keyCallBacks, valueCallBacks, false);
  // Keys are set one by one, so duplicates keep the first key object and the last value.
  for (CFIndex i = 0; i < count; ++i) d->Set(keys[i], values[i]);
  return d;
}

static DictionaryObj* CopyDictionary(CFDictionaryRef dict, bool mutableCopy) {
  auto* src = As<DictionaryObj>(dict, kTypeDictionary);
  if (!src) return nullptr;
  auto* d = new DictionaryObj(src->hasKeyCallBacks ? &src->keyCallBacks : nullptr,
                              src->hasValueCallBacks ? &src->valueCallBacks : nullptr, mutableCopy);
  // Set retains each key and value again for the copy.
  for (const auto& e : src->entries) d->Set(e.key, e.value);
  return d;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef dict) { return CopyDictionary(dict, false); }

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  if (capacity < 0) return nullptr;
  return new DictionaryObj(keyCallBacks, valueCallBacks, true);
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex, CFDictionaryRef dict) {
  return CopyDictionary(dict, true);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  auto* d = As<DictionaryObj>(dict, kTypeDictionary);
  return d ? static_cast<CFIndex>(d->entries.size()) : 0;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key) {
  auto* d = As<DictionaryObj>(dict, kTypeDictionary);
  return d && d->Find(key) >= 0;
}

Boolean CFDictionaryContainsValue(CFDictionaryRef dict, const void* value) {
  auto* d = As<DictionaryObj>(dict, kTypeDictionary);
  if (!d) return false;
  // A linear scan using the value callbacks' equal, or address comparison.
  for (const auto& e : d->entries) {
    bool same = d->hasValueCallBacks && d->valueCallBacks.equal ? d->valueCallBacks.equal(e.value, value)
                                                                : e.value == value;
    if (same) return true;
  }
  return false;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value) {
  auto* d = As<DictionaryObj>(dict, kTypeDictionary);
  long at = d ? d->Find(key) : -1;
  if (at < 0) return false;
  // The value is written only when the key is found. CFDictionaryGetValue therefore gives null for
  // both a missing key and a stored null.
  if (value) *value = d->entries[static_cast<size_t>(at)].value;
  return true;
}

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
  const void* v = nullptr;
  return CFDictionaryGetValueIfPresent(dict, key, &v) ? v : nullptr;
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values) {
  auto* d = As<DictionaryObj>(dict, kTypeDictionary);
  if (!d) return;
  // The caller's arrays must hold CFDictionaryGetCount entries; they are filled in insertion
  // order.
  for (size_t i = 0; i < d->entries.size(); ++i) {
    if (keys) keys[i] = d->entries[i].key;
    if (values) values[i] = d->entries[i].value;
  }
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
  auto* d = As<DictionaryObj>(dict, kTypeDictionary);
  if (d && d->isMutable) d->Set(key, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key) {
  auto* d = As<DictionaryObj>(dict, kTypeDictionary);
  if (!d || !d->isMutable) return;
  long at = d->Find(key);
  if (at >= 0) d->RemoveAt(static_cast<size_t>(at));
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dict) {
  auto* d = As<DictionaryObj>(dict, kTypeDictionary);
  if (d && d->isMutable) d->Clear();
}

// ---------------------------------------------------------------- errors

ErrorObj::~ErrorObj() { CFRelease(domain); }
QString ErrorObj::Describe() const {
  return QStringLiteral("The operation failed (%1 error %2).").arg(domain->text).arg(code);
}

CFTypeID CFErrorGetTypeID(void) { return kTypeError; }

CFErrorRef CFErrorCreate(CFAllocatorRef, CFStringRef domain, CFIndex code, CFDictionaryRef) {
  // The domain must be a string. Its text goes into a new string owned by the error, and the
  // user-info argument is ignored.
  if (!As<StringObj>(domain, kTypeString)) return nullptr;
  return new ErrorObj(TextOf(domain), code);
}

CFIndex CFErrorGetCode(CFErrorRef err) {
  auto* e = As<ErrorObj>(err, kTypeError);
  return e ? e->code : 0;
}

CFStringRef CFErrorGetDomain(CFErrorRef err) {
  auto* e = As<ErrorObj>(err, kTypeError);
  return e ? e->domain : nullptr;
}

CFStringRef CFErrorCopyDescription(CFErrorRef err) {
  auto* e = As<ErrorObj>(err, kTypeError);
  return e ? NewString(e->Describe()) : nullptr;
}

// ---------------------------------------------------------------- property lists

CFTypeRef cfl::DeepCopyPropertyList(CFTypeRef value, int depth) {
  // The depth limit ends recursion after 256 levels, so an array that holds itself gives null
  // instead of recursing forever.
  if (depth > kMaxPropertyListDepth) return nullptr;
  switch (CFGetTypeID(value)) {
    case kTypeBoolean:
      return value;  // shared constants
    case kTypeString:
      return NewString(TextOf(value));
    case kTypeNumber: {
      auto* n = static_cast<NumberObj*>(Obj(value));
      // A fresh number with the same stored type and both values.
      return new NumberObj(n->storedType, n->floating, n->intValue, n->doubleValue);
    }
    case kTypeData:
      return new DataObj(static_cast<DataObj*>(Obj(value))->bytes, false);
    case kTypeDate:
      return new DateObj(static_cast<DateObj*>(Obj(value))->at);
    case kTypeArray: {
      auto* src = static_cast<ArrayObj*>(Obj(value));
      auto* a = new ArrayObj(&kCFTypeArrayCallBacks, false);
      for (const void* v : src->values) {
        CFTypeRef c = DeepCopyPropertyList(v, depth + 1);
        if (!c) {
          // Any element that cannot be copied releases the partial array, and the whole copy
          // fails.
          CFRelease(a);
          return nullptr;
        }
        a->values.push_back(c);  // the copy's own retain goes to the array
      }
      return a;
    }
    case kTypeDictionary: {
      auto* src = static_cast<DictionaryObj*>(Obj(value));
      auto* d = new DictionaryObj(&kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks, false);
      for (const auto& e : src->entries) {
        // Only string keys are copied. A refused key leaves k null, which skips the value and
        // fails the whole copy.
        CFTypeRef k = CFGetTypeID(e.key) == kTypeString ? DeepCopyPropertyList(e.key, depth + 1) : nullptr;
        CFTypeRef v = k ? DeepCopyPropertyList(e.value, depth + 1) : nullptr;
        if (!v) {
          // k may be null here, and CFRelease ignores null.
          CFRelease(k);
          CFRelease(d);
          return nullptr;
        }
        d->Set(k, v);
        // Set retained both through the type callbacks, so the copies' own references are
        // released.
        CFRelease(k);
        CFRelease(v);
      }
      return d;
    }
    default:
      // Null, URLs, bundles, errors, locales and the null object are not property-list values.
      return nullptr;
  }
}
