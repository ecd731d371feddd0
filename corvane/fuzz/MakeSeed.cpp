// Writes the fuzz input form of a container image: make-seed <image> <byte offset> <output>.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "corvane/fuzz/ContainerExercise.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <image> <byte offset> <output>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t offset = std::strtoull(argv[2], nullptr, 10);
    if (!in.eof() && !in.good()) return 1;
    if (offset > image.size()) return 1;
    std::vector<uint8_t> container(image.begin() + long(offset), image.end());
    auto seed = corvane::fuzz::CompactBlocks(container);
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(seed.data()), std::streamsize(seed.size()));
    return out ? 0 : 1;
}
