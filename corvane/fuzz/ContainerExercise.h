// Drives every read path of the C interface over one container: the fuzz
// target and the damage tests share it, so whatever the fuzzer explores the
// test suite replays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "corvane/corvane.h"

namespace corvane::fuzz {

struct ExerciseLimits {
    size_t maxEntries = 20000;     // directory entries visited in all
    size_t maxReadBytes = 1 << 20; // data bytes read per file
};

struct ExerciseReport {
    bool opened = false;
    int volumes = 0;
    size_t entries = 0;
    size_t filesRead = 0;
    size_t messages = 0;
};

// Opens the container at byteOffset of path and walks, lists and reads it.
ExerciseReport ExerciseContainer(const std::string &path, uint64_t byteOffset, const ExerciseLimits &limits = {});
// The same over a disk already opened (any entry point); closes it.
ExerciseReport ExerciseDisk(CorvaneDisk *disk, uint32_t blockSize, const ExerciseLimits &limits = {});

// The fuzz input format: records of a little-endian u32 block number followed
// by one 4096-byte block; the blocks not given are zero. Keeps inputs small
// while the image they stand for is a whole container. Without trailing bytes
// after the last record, every block's checksum is recomputed, so that
// mutations reach the parsers behind the checksum test.
constexpr size_t kBlock = 4096;
constexpr uint32_t kMaxFuzzBlock = 1u << 14;
struct FuzzImage {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blocks;
    uint64_t size = 0;  // bytes of the image the blocks stand for
};
FuzzImage ParseFuzzInput(std::span<const uint8_t> input);
// The same records one by one, without a copy of the whole input: block is
// valid only during the call (one buffer serves every record).
void ForEachFuzzBlock(std::span<const uint8_t> input,
                      const std::function<void(uint32_t index, std::span<const uint8_t> block)> &visit);
std::vector<uint8_t> ExpandBlocks(std::span<const uint8_t> input);             // to a whole image
std::vector<uint8_t> CompactBlocks(std::span<const uint8_t> image);            // the non-zero blocks

}  // namespace corvane::fuzz
