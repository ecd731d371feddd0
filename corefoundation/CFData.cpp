/*
 * Copies bytes between MemoryBlock and Core Foundation data objects and edits growable data in
 * place. Immutable data built from a nil block holds no reference, while the growable constructors
 * always create an object, empty when there is nothing to copy. Each edit does nothing for a
 * wrapper without reference, and Delete and Replace validate their range with CheckRange before
 * touching the bytes.
 */
#include "corefoundation/CFData.h"

#include "platform/cf/CoreFoundationLayer.h"

namespace CoreFoundation {

namespace {

const void* CopyOf(const MemoryBlockRef& block) {
  if (!block) return nullptr;
  return CFDataCreate(nullptr, block->Data(), static_cast<CFIndex>(block->Size()));
}

// An empty or nil block still yields empty growable data rather than none.
const void* GrowableCopyOf(const MemoryBlockRef& block) {
  const void* data = CFDataCreateMutable(nullptr, 0);
  if (data && block && block->Size() > 0) CFDataAppendBytes(data, block->Data(), static_cast<CFIndex>(block->Size()));
  return data;
}

}  // namespace

uint32_t CFData::ClassID() {
  static const uint32_t id = static_cast<uint32_t>(CFDataGetTypeID());
  return id;
}

CFData::CFData(const MemoryBlockRef& block) : CFType(CopyOf(block), true, ClassID()) {}

int32_t CFData::Length() const { return Reference() ? static_cast<int32_t>(CFDataGetLength(Reference())) : 0; }

MemoryBlockRef CFData::Data() const {
  if (!Reference()) return std::make_shared<MemoryBlock>(0);
  CFIndex length = CFDataGetLength(Reference());
  // A zero or negative length returns an empty block without calling CFDataGetBytes.
  if (length <= 0) return std::make_shared<MemoryBlock>(0);
  auto block = std::make_shared<MemoryBlock>(static_cast<size_t>(length));
  CFDataGetBytes(Reference(), CFRange{0, length}, block->Data());
  return block;
}

CFMutableData::CFMutableData() : CFData(CFDataCreateMutable(nullptr, 0), true) {}

CFMutableData::CFMutableData(const std::shared_ptr<CFData>& source)
    : CFData(source && source->Reference() ? CFDataCreateMutableCopy(nullptr, 0, source->Reference())
                                           : CFDataCreateMutable(nullptr, 0),
             true) {}

CFMutableData::CFMutableData(const MemoryBlockRef& block) : CFData(GrowableCopyOf(block), true) {}

void CFMutableData::CheckRange(int32_t location, int32_t length) const {
  int32_t size = Length();
  // Written as a subtraction so that location + length cannot overflow. With 10 bytes, location 8
  // and length 3 fail because 3 > 10 - 8, while location 10 with length 0 passes as an empty range
  // at the end.
  if (location < 0 || length < 0 || location > size || length > size - location) throw OutOfBoundsException();
}

void CFMutableData::Append(const void* bytes, int32_t count) {
  // Null bytes or a non-positive count are ignored silently rather than raised.
  if (!Reference() || !bytes || count <= 0) return;
  CFDataAppendBytes(Reference(), static_cast<const uint8_t*>(bytes), count);
}

void CFMutableData::Append(const std::string& text) {
  if (!Reference() || text.empty()) return;
  CFDataAppendBytes(Reference(), reinterpret_cast<const uint8_t*>(text.data()), static_cast<CFIndex>(text.size()));
}

void CFMutableData::Delete(int32_t location, int32_t length) {
  if (!Reference()) return;
  CheckRange(location, length);
  CFDataDeleteBytes(Reference(), CFRange{location, length});
}

void CFMutableData::Replace(int32_t location, int32_t length, const void* bytes, int32_t count) {
  if (!Reference()) return;
  // Null bytes turn the replacement into a deletion of the same range, and count is then not
  // examined.
  if (!bytes) {
    Delete(location, length);
    return;
  }
  CheckRange(location, length);
  // A negative count is refused only after the range has passed its check.
  if (count < 0) throw OutOfBoundsException();
  CFDataReplaceBytes(Reference(), CFRange{location, length}, static_cast<const uint8_t*>(bytes), count);
}

}  // namespace CoreFoundation
