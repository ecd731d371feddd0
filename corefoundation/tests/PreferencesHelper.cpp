// One side of the two-process preference round trip. "write" stores a set
// of values through the preference calls and synchronises; "read" reads
// them back through the wrappers and compares. Exit code 0 on success.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "corefoundation/CoreFoundation.h"
#include "framework/Dictionary.h"
#include "platform/cf/CoreFoundationLayer.h"

using namespace CoreFoundation;

namespace {

const char* const kText = "Grüße, 日本語 ✓";

const void* AppID() { return ConstantReference("kCFPreferencesCurrentApplication"); }

void Set(const char* key, const CFTypePtr& value) {
  CFString k{std::string(key)};
  auto plist = std::dynamic_pointer_cast<CFPropertyList>(value);
  CFPreferencesSetAppValue(k.Reference(), plist ? plist->Reference() : nullptr, AppID());
}

Variant Get(const char* key) {
  CFString k{std::string(key)};
  const void* copy = CFPreferencesCopyAppValue(k.Reference(), AppID());
  if (!copy) return Variant();
  CFTypePtr wrapper = CFType::NewObject(copy, true, 0);
  if (!std::dynamic_pointer_cast<CFPropertyList>(wrapper)) return Variant();
  return wrapper->VariantValue();
}

int Fail(const char* what) {
  std::fprintf(stderr, "round trip: %s\n", what);
  return 1;
}

int Write() {
  Set("Offset", CFNumberFromInt64(int64_t{1} << 40));
  Set("Ratio", CFNumberFromDouble(0.1 + 0.2));
  Set("Flag", CFBooleanFromBoolean(true));
  Set("Text", CFStringFromString(kText));
  auto list = std::make_shared<CFMutableArray>(3);
  list->Append(CFNumberFromInt64(-7));
  list->Append(CFStringFromString("zwei"));
  list->Append(CFBooleanFromBoolean(false));
  Set("List", list);
  auto inner = std::make_shared<CFMutableDictionary>();
  inner->SetValue(CFStringFromString("Depth"), CFNumberFromInt64(2));
  auto outer = std::make_shared<CFMutableDictionary>();
  outer->SetValue(CFStringFromString("Inner"), inner);
  outer->SetValue(CFStringFromString("Name"), CFStringFromString(kText));
  Set("Nested", outer);
  return CFPreferencesAppSynchronize(AppID()) ? 0 : Fail("synchronise failed");
}

int Read() {
  Variant offset = Get("Offset");
  if (offset.TypeCode() != Variant::TypeInt64 || offset.Int64Value() != (int64_t{1} << 40)) return Fail("Offset");
  Variant ratio = Get("Ratio");
  if (ratio.TypeCode() != Variant::TypeDouble || ratio.DoubleValue() != 0.1 + 0.2) return Fail("Ratio");
  Variant flag = Get("Flag");
  if (flag.TypeCode() != Variant::TypeBoolean || !flag.BooleanValue()) return Fail("Flag");
  if (Get("Text").StringValue() != kText) return Fail("Text");
  Variant list = Get("List");
  if (!list.IsArray() || list.ArrayValue()->size() != 3) return Fail("List");
  const VariantArray& items = *list.ArrayValue();
  if (items[0].TypeCode() != Variant::TypeInt64 || items[0].Int64Value() != -7 || items[1].StringValue() != "zwei" ||
      items[2].TypeCode() != Variant::TypeBoolean || items[2].BooleanValue())
    return Fail("List items");
  auto nested = Get("Nested").As<Dictionary>();
  if (!nested || nested->Count() != 2) return Fail("Nested");
  auto inner = nested->Lookup("Inner", Variant()).As<Dictionary>();
  if (!inner || inner->Lookup("Depth", Variant()).Int64Value() != 2) return Fail("Nested Inner");
  if (nested->Lookup("Name", Variant()).StringValue() != kText) return Fail("Nested Name");
  if (!Get("Missing").IsNil()) return Fail("Missing");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: write | read");
  if (std::strcmp(argv[1], "write") == 0) return Write();
  if (std::strcmp(argv[1], "read") != 0) return Fail("usage: write | read");
  Get("Missing");  // loads the stored values first
  long before = OxCFLiveObjectCount();
  int status = Read();
  // Every wrapper and copy made while reading gave its references back.
  if (status == 0 && OxCFLiveObjectCount() != before) return Fail("references left over");
  return status;
}
