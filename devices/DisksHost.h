#pragma once
// How the disk list asks for the disks to show.

#include <vector>

#include "devices/DiskAccessor.h"

class DisksHost {
 public:
  virtual ~DisksHost() = default;
  // Replaces the list's contents with the sources to show, in order.
  virtual void FindDisks(std::vector<DiskAccessorRef>& disks) = 0;
};
