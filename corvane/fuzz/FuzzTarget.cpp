// libFuzzer entry: the input stands for a container image (see ExpandBlocks);
// it is put in an anonymous memory file that the library opens by path.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "corvane/fuzz/ContainerExercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto image = corvane::fuzz::ExpandBlocks({data, size});
    if (image.empty()) return 0;
    int fd = memfd_create("corvane-fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < image.size()) {
        ssize_t n = write(fd, image.data() + done, image.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    corvane::fuzz::ExerciseLimits limits;
    limits.maxEntries = 2000;
    limits.maxReadBytes = 64 * 1024;
    corvane::fuzz::ExerciseContainer("/proc/self/fd/" + std::to_string(fd), 0, limits);
    close(fd);
    return 0;
}
