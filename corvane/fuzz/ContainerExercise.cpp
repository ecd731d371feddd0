#include "corvane/fuzz/ContainerExercise.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "corvane/corvane.h"
#include "corvane/internal/Reader.h"

namespace corvane::fuzz {

namespace {

void Drain(CorvaneDisk *d, ExerciseReport &report) {
    if (const char *m = lastMessage(d)) {
        report.messages++;
        volatile size_t n = std::strlen(m);  // the text must be readable
        (void)n;
    }
    clearMessages(d);
}

void ReadData(CorvaneDisk *d, int vol, const CorvaneFileAttributes &a, const ExerciseLimits &limits,
              ExerciseReport &report) {
    int32_t count = 0;
    if (!getExtents(d, vol, a.DataID, 0, nullptr, 32, &count) || count <= 0) return;
    std::vector<CorvaneExtentRecord> ex(size_t(std::min(count, 4096)));
    int32_t again = 0;
    if (!getExtents(d, vol, a.DataID, int32_t(ex.size() * 32), ex.data(), 32, &again)) return;
    if (again != count || size_t(count) > ex.size()) return;
    size_t budget = limits.maxReadBytes;
    std::vector<uint8_t> buf;
    for (const auto &e : ex) {
        if (budget == 0) break;
        size_t n = size_t(std::min<uint64_t>(e.length, budget));
        buf.resize(n);
        readIntoMemory(d, e.physBlock, int32_t(n), buf.data());
        budget -= n;
    }
    report.filesRead++;
}

// The logical bytes through readFileData: the path of compressed files and
// their piece tables, which extents alone never reach.
// buf: the walk's one read buffer, of min(maxReadBytes, 64 KiB) bytes.
void ReadLogical(CorvaneDisk *d, int vol, uint64_t inode, const CorvaneFileAttributes &a,
                 const ExerciseLimits &limits, std::vector<uint8_t> &buf) {
    uint64_t end = std::min<uint64_t>(a.LogicalSize, limits.maxReadBytes);
    for (uint64_t at = 0; at < end || at == 0; at += buf.size()) {
        int32_t got = 0;
        if (!readFileData(d, vol, inode, at, int32_t(buf.size()), buf.data(), &got) || got <= 0) break;
    }
    // A read from the middle of a piece and one past the end.
    int32_t got = 0;
    readFileData(d, vol, inode, a.LogicalSize / 2 + 1, 100, buf.data(), &got);
    readFileData(d, vol, inode, a.LogicalSize + 1, 100, buf.data(), &got);
}

}  // namespace

ExerciseReport ExerciseContainer(const std::string &path, uint64_t byteOffset, const ExerciseLimits &limits) {
    uint32_t blockSize = 0;
    CorvaneDisk *d = openDisk(path.c_str(), byteOffset, &blockSize);
    return ExerciseDisk(d, blockSize, limits);
}

ExerciseReport ExerciseDisk(CorvaneDisk *d, uint32_t blockSize, const ExerciseLimits &limits) {
    ExerciseReport report;
    if (!d) return report;
    report.opened = true;
    report.volumes = readVolumes(d, 0);
    Drain(d, report);
    // Raw reads at the edges of the container.
    std::vector<uint8_t> block(blockSize ? blockSize + 1 : 1);
    readIntoMemory(d, 0, int32_t(block.size()), block.data());
    readIntoMemory(d, UINT64_MAX / 2, 16, block.data());
    Drain(d, report);

    std::vector<uint8_t> readBuffer(std::min<size_t>(limits.maxReadBytes, 1 << 16));
    for (int v = 0; v < report.volumes && v < 100; ++v) {
        CorvaneVolumeInfo vi;
        if (!getVolumeInfo(d, v, &vi, sizeof vi)) {
            Drain(d, report);
            continue;
        }
        std::deque<uint64_t> folders{1};
        std::unordered_set<uint64_t> seen{1};
        while (!folders.empty() && report.entries < limits.maxEntries) {
            uint64_t folder = folders.front();
            folders.pop_front();
            CorvaneDir *dir = openDir(d, v, folder);
            int32_t n = dirEntryCount(dir);
            for (int32_t i = 0; i < n && report.entries < limits.maxEntries; ++i) {
                CorvaneFileReference ref;
                if (!getDirEntry(dir, i, &ref, sizeof ref)) continue;
                report.entries++;
                CorvaneFileAttributes a;
                if (getAttributes(d, v, ref.ID, &a, sizeof a) && a.found) {
                    if (ref.type == CORVANE_TYPE_FILE) {
                        ReadData(d, v, a, limits, report);
                        ReadLogical(d, v, ref.ID, a, limits, readBuffer);
                    }
                }
                if (ref.type == CORVANE_TYPE_FOLDER && seen.insert(ref.ID).second) folders.push_back(ref.ID);
            }
            getDirEntry(dir, n, nullptr, 0);
            closeDir(dir);
            Drain(d, report);
        }
    }
    closeDisk(d);
    return report;
}

void ForEachFuzzBlock(std::span<const uint8_t> input,
                      const std::function<void(uint32_t index, std::span<const uint8_t> block)> &visit) {
    const size_t record = 4 + kBlock;
    const bool fixChecksums = input.size() % record == 0;
    std::array<uint8_t, kBlock> block;
    for (size_t pos = 0; input.size() - pos >= record; pos += record) {
        uint32_t index = uint32_t(input[pos]) | uint32_t(input[pos + 1]) << 8 | uint32_t(input[pos + 2]) << 16 |
                         uint32_t(input[pos + 3]) << 24;
        std::memcpy(block.data(), input.data() + pos + 4, kBlock);
        if (fixChecksums) {
            uint64_t sum = Fletcher64(block);
            for (int i = 0; i < 8; ++i) block[size_t(i)] = uint8_t(sum >> (8 * i));
        }
        visit(index % kMaxFuzzBlock, block);
    }
}

FuzzImage ParseFuzzInput(std::span<const uint8_t> input) {
    FuzzImage image;
    ForEachFuzzBlock(input, [&](uint32_t index, std::span<const uint8_t> block) {
        image.blocks.emplace_back(index, std::vector<uint8_t>(block.begin(), block.end()));
        image.size = std::max<uint64_t>(image.size, (uint64_t(index) + 1) * kBlock);
    });
    return image;
}

std::vector<uint8_t> ExpandBlocks(std::span<const uint8_t> input) {
    FuzzImage parsed = ParseFuzzInput(input);
    std::vector<uint8_t> image(parsed.size, 0);
    for (const auto &[index, block] : parsed.blocks)
        std::memcpy(image.data() + size_t(index) * kBlock, block.data(), kBlock);
    return image;
}

std::vector<uint8_t> CompactBlocks(std::span<const uint8_t> image) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i * kBlock + kBlock <= image.size() && i < kMaxFuzzBlock; ++i) {
        auto b = image.subspan(i * kBlock, kBlock);
        if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) continue;
        for (int k = 0; k < 4; ++k) out.push_back(uint8_t(i >> (8 * k)));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

}  // namespace corvane::fuzz
