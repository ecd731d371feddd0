#pragma once
// A fixed list of parent byte extents whose concatenation is the child's byte space.

#include "containers/ContainerMapping.h"
#include "containers/ExtentsCollection.h"

class StaticExtentsMapping : public ContainerMapping {
 public:
  // One extent; a negative offset or length fails an assertion.
  StaticExtentsMapping(int64_t offset, int64_t length);
  // Holds the collection itself; the caller must not change it afterwards.
  explicit StaticExtentsMapping(ExtentsCollectionRef extents);

  int64_t FirstExtentOffset() override;
  bool GetExtent(int64_t offset, int64_t length, int64_t& mappedOffset, int64_t& mappedLength,
                 int64_t& extentStart) override;
  bool HasSingleExtent() override { return extents->Count() == 1; }
  bool IsEqualTo(const ContainerMapping& other) override;
  int64_t TotalLength() override { return extents->TotalLength(); }

  const ExtentsCollection& Extents() const { return *extents; }

 private:
  ExtentsCollectionRef extents;
};
