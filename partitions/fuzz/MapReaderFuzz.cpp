// libFuzzer entry point for the partition-map reader and the volume probes.

#include <cstddef>
#include <cstdint>

#include "partitions/fuzz/MapReaderHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MapReaderHarness::RunOne(data, size);
  return 0;
}
