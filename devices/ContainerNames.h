#pragma once
// The two display names shared by disks and containers.

#include <string>

class ContainerNames {
 public:
  virtual ~ContainerNames() = default;
  virtual std::string LocalName() = 0;       // long display name
  virtual std::string LocalShortName() = 0;  // short name
};
