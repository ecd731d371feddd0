// libFuzzer entry: the input stands for a container image (see ExpandBlocks).
// The library reads that image through its reader callback, straight from
// the input's blocks: no file and no system call per input, which took a
// third of the time. (The tests replay the corpus through the path entry:
// FuzzCorpus.EveryInputRunsClean.)
#include <algorithm>
#include <cstring>
#include <vector>

#include "corvane/fuzz/ContainerExercise.h"

namespace {

using corvane::fuzz::kBlock;

// The image: its given blocks (checksums fixed as the input asks) in one
// buffer kept from input to input, and for each image block the given block
// that holds it (a later one wins); the others read as zeros.
struct SparseImage {
    std::vector<uint8_t> blocks;
    std::vector<int32_t> holder;  // by image block: index into blocks, or -1
    uint64_t size = 0;

    void Load(std::span<const uint8_t> input) {
        blocks.clear();
        std::fill(holder.begin(), holder.end(), -1);
        size = 0;
        corvane::fuzz::ForEachFuzzBlock(input, [&](uint32_t index, std::span<const uint8_t> block) {
            if (holder.size() <= index) holder.resize(size_t(index) + 1, -1);
            holder[index] = int32_t(blocks.size() / kBlock);
            blocks.insert(blocks.end(), block.begin(), block.end());
            size = std::max<uint64_t>(size, (uint64_t(index) + 1) * kBlock);
        });
    }

    // The library asks only inside the size it was given.
    static int32_t Read(void *context, uint64_t offset, uint64_t count, void *buffer) {
        const auto *self = static_cast<const SparseImage *>(context);
        auto *out = static_cast<uint8_t *>(buffer);
        while (count > 0) {
            const uint64_t index = offset / kBlock, within = offset % kBlock;
            const size_t n = size_t(std::min<uint64_t>(count, kBlock - within));
            const int32_t at = index < self->holder.size() ? self->holder[index] : -1;
            if (at < 0) std::memset(out, 0, n);
            else std::memcpy(out, self->blocks.data() + size_t(at) * kBlock + within, n);
            out += n;
            offset += n;
            count -= n;
        }
        return 1;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static SparseImage image;
    image.Load({data, size});
    if (image.size == 0) return 0;
    uint32_t blockSize = 0;
    CorvaneDisk *disk = openDiskWithReader(&SparseImage::Read, &image, image.size, 0, &blockSize);
    corvane::fuzz::ExerciseLimits limits;
    limits.maxEntries = 2000;
    limits.maxReadBytes = 64 * 1024;
    corvane::fuzz::ExerciseDisk(disk, blockSize, limits);
    return 0;
}
