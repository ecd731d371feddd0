#pragma once
// One input as a preference file: both preference stores read it the way
// they do at start-up, every value is read through the store's getters, the
// store writes it back and what it wrote must read back the same. Shared by
// the libFuzzer target and the corpus replay test; a broken promise aborts.

#include <cstddef>
#include <cstdint>

namespace PreferenceFileHarness {

// True when the file back end's reader accepted the input.
bool RunOne(const uint8_t* data, size_t size);

}  // namespace PreferenceFileHarness
