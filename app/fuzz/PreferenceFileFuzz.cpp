// libFuzzer entry point for the preference file: both stores' readers and
// what the stores do with what they read.

#include <cstddef>
#include <cstdint>

#include "app/fuzz/PreferenceFileHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PreferenceFileHarness::RunOne(data, size);
  return 0;
}
