#pragma once
// Object model shared by the files of the layer. Every reference handed out
// points at a CFObject; the kinds below add their payload.

#include <QString>
#include <QUrl>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cf/CoreFoundationLayer.h"

namespace cfl {

enum TypeId : CFTypeID {
  kTypeString = 1,
  kTypeNumber,
  kTypeBoolean,
  kTypeNull,
  kTypeData,
  kTypeDate,
  kTypeArray,
  kTypeDictionary,
  kTypeURL,
  kTypeBundle,
  kTypeError,
  kTypeLocale,
  kTypeLast = kTypeLocale
};

struct CFObject {
  // immortal: a shared constant, retain and release do nothing; counted:
  // included in OxCFLiveObjectCount (objects that live for the process are not).
  explicit CFObject(CFTypeID id, bool immortal = false, bool counted = true);
  virtual ~CFObject();
  CFObject(const CFObject&) = delete;
  CFObject& operator=(const CFObject&) = delete;

  virtual bool Equal(const CFObject& other) const { return this == &other; }
  virtual CFHashCode Hash() const { return reinterpret_cast<uintptr_t>(this) >> 4; }
  virtual QString Describe() const;

  const CFTypeID typeID;
  const bool immortal;
  bool counted;
  std::atomic<long> retainCount{1};
};

struct StringObj : CFObject {
  explicit StringObj(QString t, bool mutableString = false, bool isImmortal = false)
      : CFObject(kTypeString, isImmortal), text(std::move(t)), isMutable(mutableString) {}
  bool Equal(const CFObject& other) const override;
  CFHashCode Hash() const override;
  QString Describe() const override { return text; }
  QString text;
  bool isMutable;
};

struct NumberObj : CFObject {
  NumberObj(CFNumberType stored, bool isFloat, int64_t i, double d, bool isImmortal = false)
      : CFObject(kTypeNumber, isImmortal), storedType(stored), floating(isFloat), intValue(i), doubleValue(d) {}
  bool Equal(const CFObject& other) const override;
  CFHashCode Hash() const override;
  QString Describe() const override;
  CFNumberType storedType;  // canonical: SInt8/16/32/64, Float32/64
  bool floating;
  int64_t intValue;
  double doubleValue;
};

struct BooleanObj : CFObject {
  explicit BooleanObj(bool v) : CFObject(kTypeBoolean, true), value(v) {}
  QString Describe() const override { return value ? QStringLiteral("true") : QStringLiteral("false"); }
  bool value;
};

struct DataObj : CFObject {
  DataObj(std::vector<uint8_t> b, bool m) : CFObject(kTypeData), bytes(std::move(b)), isMutable(m) {}
  bool Equal(const CFObject& other) const override;
  CFHashCode Hash() const override { return bytes.size(); }
  QString Describe() const override;
  std::vector<uint8_t> bytes;
  bool isMutable;
};

struct DateObj : CFObject {
  explicit DateObj(double t) : CFObject(kTypeDate), at(t) {}
  bool Equal(const CFObject& other) const override;
  CFHashCode Hash() const override { return static_cast<CFHashCode>(static_cast<int64_t>(at)); }
  QString Describe() const override;
  double at;
};

struct ArrayObj : CFObject {
  ArrayObj(const CFArrayCallBacks* cb, bool m);
  ~ArrayObj() override;
  bool Equal(const CFObject& other) const override;
  CFHashCode Hash() const override { return values.size(); }
  QString Describe() const override;
  const void* Retained(const void* v) const;
  void Released(const void* v) const;
  CFArrayCallBacks callBacks{};
  bool hasCallBacks;
  bool isMutable;
  std::vector<const void*> values;
};

struct DictionaryObj : CFObject {
  DictionaryObj(const CFDictionaryKeyCallBacks* kcb, const CFDictionaryValueCallBacks* vcb, bool m);
  ~DictionaryObj() override;
  bool Equal(const CFObject& other) const override;
  CFHashCode Hash() const override { return entries.size(); }
  QString Describe() const override;
  long Find(const void* key) const;
  void Set(const void* key, const void* value);
  void RemoveAt(size_t index);
  void Clear();
  struct Entry {
    const void* key;
    const void* value;
    CFHashCode hash;
  };
  CFDictionaryKeyCallBacks keyCallBacks{};
  CFDictionaryValueCallBacks valueCallBacks{};
  bool hasKeyCallBacks, hasValueCallBacks;
  bool isMutable;
  std::vector<Entry> entries;  // in insertion order
};

struct ErrorObj : CFObject {
  ErrorObj(QString d, CFIndex c) : CFObject(kTypeError), domain(new StringObj(std::move(d))), code(c) {}
  ~ErrorObj() override;
  QString Describe() const override;
  StringObj* domain;
  CFIndex code;
};

struct URLObj : CFObject {
  URLObj(QString text, const URLObj* baseURL);
  ~URLObj() override;
  bool Equal(const CFObject& other) const override;
  CFHashCode Hash() const override;
  QString Describe() const override { return string->text; }
  QUrl Absolute() const;
  StringObj* string;  // the text as given
  const URLObj* base;  // retained, or null
};

struct LocaleObj : CFObject {
  LocaleObj() : CFObject(kTypeLocale, true) {}
  QString Describe() const override { return QStringLiteral("system locale"); }
};

inline CFObject* Obj(CFTypeRef ref) { return static_cast<CFObject*>(const_cast<void*>(ref)); }
template <typename T>
T* As(CFTypeRef ref, CFTypeID id) {
  CFObject* o = Obj(ref);
  return o && o->typeID == id ? static_cast<T*>(o) : nullptr;
}

StringObj* NewString(const QString& text);
// Takes an object that lives until the process ends (and what it holds) out
// of the live-object count.
void KeepForProcess(CFTypeRef ref);
QString TextOf(CFStringRef ref);  // "" for NULL or a non-string
// An immutable copy; NULL when the value is no property list or nests too deep
// (a mutable array can hold itself).
CFTypeRef DeepCopyPropertyList(CFTypeRef value, int depth = 0);
inline constexpr int kMaxPropertyListDepth = 256;

// Property-list XML of the preference files (plist 1.0 form).
std::string PropertyListToXml(CFDictionaryRef dict);
CFMutableDictionaryRef PropertyListFromXml(const std::string& xml);  // NULL when refused

}  // namespace cfl
