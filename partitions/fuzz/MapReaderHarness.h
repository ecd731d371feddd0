#pragma once
// One run of the partition-map reader over arbitrary bytes: the first byte picks
// the disk's block size, the rest is the disk. Shared by the libFuzzer target and
// the corpus replay test.

#include <cstddef>
#include <cstdint>

namespace MapReaderHarness {
void RunOne(const uint8_t* data, size_t size);
}
