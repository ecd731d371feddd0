/*
 * Maps a child's byte offsets onto parent byte positions through one shared ExtentsCollection,
 * built from a single extent or taken from the caller and refused when null. GetExtent finds the
 * extent holding a child offset and reports the parent position and how much of the request fits
 * before that extent ends.
 */
#include "containers/StaticExtentsMapping.h"

#include "foundation/Exceptions.h"
#include "framework/RuntimeException.h"

StaticExtentsMapping::StaticExtentsMapping(int64_t offset, int64_t length)
    : extents(std::make_shared<ExtentsCollection>()) {
  extents->Add(offset, length);
}

StaticExtentsMapping::StaticExtentsMapping(ExtentsCollectionRef e) : extents(std::move(e)) {
  if (!extents) throw NilObjectException("mapping without extents");
}

int64_t StaticExtentsMapping::FirstExtentOffset() {
  IntRange extent(0, 0);
  int64_t inExtent = 0;
  bool found = extents->FindExtentAtOffset(0, extent, inExtent);
  Exceptions::Assert(found, "extents missing");
  return extent.Offset();
}

bool StaticExtentsMapping::GetExtent(int64_t offset, int64_t length, int64_t& mappedOffset, int64_t& mappedLength,
                                     int64_t& extentStart) {
  if (length < 0 || offset < 0) throw OutOfBoundsException("negative child range");
  IntRange extent(0, 0);
  int64_t inExtent = 0;
  if (!extents->FindExtentAtOffset(offset, extent, inExtent)) return false;
  int64_t rest = extent.Length() - inExtent;
  // Example: extents (100,50),(300,100); offset 40, length 100 lies 40 into the first extent, rest
  // 10, giving parent offset 140 and length 10.
  mappedLength = length < rest ? length : rest;
  mappedOffset = extent.Offset() + inExtent;
  extentStart = extent.Offset();
  return true;
}

bool StaticExtentsMapping::IsEqualTo(const ContainerMapping& other) {
  if (&other == this) return true;
  auto* o = dynamic_cast<const StaticExtentsMapping*>(&other);
  return o && extents->IsEqualTo(*o->extents);
}
