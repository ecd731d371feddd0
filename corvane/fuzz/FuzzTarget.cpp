// libFuzzer entry: the input stands for a container image (see ExpandBlocks);
// it is put in an anonymous memory file that the library opens by path.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "corvane/fuzz/ContainerExercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // One memory file serves every input, emptied before each: a sparse file
    // in which only the given blocks take memory.
    static const int fd = memfd_create("corvane-fuzz", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    bool written = true, any = false;
    corvane::fuzz::ForEachFuzzBlock({data, size}, [&](uint32_t index, std::span<const uint8_t> block) {
        any = true;
        written = written && pwrite(fd, block.data(), block.size(), off_t(index) * off_t(block.size())) ==
                                 ssize_t(block.size());
    });
    if (!any || !written) return 0;
    corvane::fuzz::ExerciseLimits limits;
    limits.maxEntries = 2000;
    limits.maxReadBytes = 64 * 1024;
    corvane::fuzz::ExerciseContainer(path, 0, limits);
    return 0;
}
