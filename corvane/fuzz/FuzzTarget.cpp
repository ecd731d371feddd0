// libFuzzer entry: the input stands for a container image (see ExpandBlocks);
// it is put in an anonymous memory file that the library opens by path.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "corvane/fuzz/ContainerExercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto image = corvane::fuzz::ParseFuzzInput({data, size});
    if (image.blocks.empty()) return 0;
    int fd = memfd_create("corvane-fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    // A sparse memory file: only the given blocks take memory.
    if (ftruncate(fd, off_t(image.size)) == 0) {
        for (const auto &[index, block] : image.blocks)
            if (pwrite(fd, block.data(), block.size(), off_t(index) * off_t(corvane::fuzz::kBlock)) < 0) break;
        corvane::fuzz::ExerciseLimits limits;
        limits.maxEntries = 2000;
        limits.maxReadBytes = 64 * 1024;
        corvane::fuzz::ExerciseContainer("/proc/self/fd/" + std::to_string(fd), 0, limits);
    }
    close(fd);
    return 0;
}
