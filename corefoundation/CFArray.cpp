#include "corefoundation/CFArray.h"

#include "corefoundation/CFBundle.h"
#include "corefoundation/CFString.h"
#include "platform/cf/CoreFoundationLayer.h"

namespace CoreFoundation {

namespace {

const void* ArrayCallbacks() {
  return CFBundle::NewCFBundleFromID("com.apple.CoreFoundation")->DataPointerNotRetained("kCFTypeArrayCallBacks");
}

const void* CreateArray(const std::vector<CFTypePtr>& values) {
  const void* callbacks = ArrayCallbacks();
  if (!callbacks) throw NilObjectException("array callbacks not found");
  // One slot of the pointer's own size per element.
  std::vector<const void*> refs;
  refs.reserve(values.size());
  for (const auto& v : values) {
    if (!v || !v->Reference()) throw NilObjectException();
    refs.push_back(v->Reference());
  }
  return CFArrayCreate(nullptr, refs.empty() ? nullptr : refs.data(), static_cast<CFIndex>(refs.size()),
                       static_cast<const CFArrayCallBacks*>(callbacks));
}

std::vector<CFTypePtr> StringWrappers(const std::vector<std::string>& texts) {
  std::vector<CFTypePtr> values;
  values.reserve(texts.size());
  for (const auto& t : texts) values.push_back(std::make_shared<CFString>(t));
  return values;
}

}  // namespace

uint32_t CFArray::ClassID() {
  static const uint32_t id = static_cast<uint32_t>(CFArrayGetTypeID());
  return id;
}

CFArray::CFArray(const std::vector<CFTypePtr>& values) : CFType(CreateArray(values), true, ClassID()) {}

CFArray::CFArray(const std::vector<std::string>& values) : CFArray(StringWrappers(values)) {}

const void* CFArray::DefaultCallbacks() const { return ArrayCallbacks(); }

const void* CFArray::RequiredCallbacks() const {
  const void* callbacks = DefaultCallbacks();
  if (!callbacks) throw NilObjectException("array callbacks not found");
  return callbacks;
}

int32_t CFArray::Count() const { return Reference() ? static_cast<int32_t>(CFArrayGetCount(Reference())) : 0; }

const void* CFArray::Value(int32_t index) const {
  if (!Reference()) return nullptr;
  if (index < 0 || index >= Count()) throw OutOfBoundsException();
  return CFArrayGetValueAtIndex(Reference(), index);
}

const void* CFArray::CFStringRefValue(int32_t index) const {
  const void* r = Value(index);
  if (r && CFGetTypeID(r) == CFStringGetTypeID()) return CFRetain(r);
  const void* desc = r ? CFCopyTypeIDDescription(CFGetTypeID(r)) : nullptr;
  std::string name = desc ? StringFromCFString(desc) : std::string();
  if (desc) CFRelease(desc);
  throw TypeMismatchException("Value &h" + HexText(r) + " at index " + std::to_string(index) +
                              " has unexpected type " + name + ".");
}

std::vector<std::string> CFArray::StringValues() const {
  std::vector<std::string> texts;
  for (int32_t i = 0, n = Count(); i < n; ++i) {
    const void* s = CFStringRefValue(i);
    texts.push_back(StringFromCFString(s));
    CFRelease(s);
  }
  return texts;
}

std::shared_ptr<CFArray> CFArray::Clone() const {
  if (Operator_Compare(nullptr) != 0) return std::make_shared<CFArray>(CFArrayCreateCopy(nullptr, Reference()), true);
  return std::make_shared<CFArray>(nullptr, true);
}

CFMutableArray::CFMutableArray(int32_t capacity)
    : CFArray(CFArrayCreateMutable(nullptr, capacity < 0 ? 0 : capacity,
                                   static_cast<const CFArrayCallBacks*>(ArrayCallbacks())),
              true) {
  if (!ArrayCallbacks()) throw NilObjectException("array callbacks not found");
}

void CFMutableArray::Append(const CFTypePtr& value) {
  if (!value || !value->Reference()) throw NilObjectException();
  if (!Reference()) return;
  CFArrayAppendValue(Reference(), value->Reference());
}

void CFMutableArray::SetValue(int32_t index, const CFTypePtr& value) {
  if (index < 0 || index >= Count()) throw OutOfBoundsException();
  if (!value || !value->Reference()) throw NilObjectException();
  CFArraySetValueAtIndex(Reference(), index, value->Reference());
}

}  // namespace CoreFoundation
