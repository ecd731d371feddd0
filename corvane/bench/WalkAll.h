// The benchmarks' walk of a container's first volume: every folder listed,
// every entry's attributes read, through the C interface.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "corvane/corvane.h"

namespace bench {

struct Walk {
    uint64_t entries = 0;
    uint64_t folders = 0;
    uint64_t bytes = 0;
};

inline Walk WalkAll(CorvaneDisk *d) {
    Walk w;
    std::deque<uint64_t> folders{2};
    while (!folders.empty()) {
        uint64_t id = folders.front();
        folders.pop_front();
        CorvaneDir *dir = openDir(d, 0, id);
        int32_t n = dirEntryCount(dir);
        for (int32_t i = 0; i < n; ++i) {
            CorvaneFileReference r;
            CorvaneFileAttributes a;
            if (!getDirEntry(dir, i, &r, sizeof r) || !getAttributes(d, 0, r.ID, &a, sizeof a)) continue;
            w.entries++;
            w.bytes += a.LogicalSize;
            if (r.type == CORVANE_TYPE_FOLDER) {
                w.folders++;
                folders.push_back(r.ID);
            }
        }
        closeDir(dir);
    }
    return w;
}

inline std::string LibText(const CorvaneLibString &s) {
    return (s.raw[0] & 1) ? std::string(s.longForm.text, size_t(s.longForm.length))
                          : std::string(s.shortForm.text, s.raw[0] / 2);
}

// The same walk, answering the path of every entry below the root
// ("folder/name"), for comparing with another tool's listing. Not timed:
// making the strings is no part of a walk.
inline std::vector<std::string> WalkPaths(CorvaneDisk *d) {
    std::vector<std::string> paths;
    std::deque<std::pair<uint64_t, std::string>> folders{{2, ""}};
    while (!folders.empty()) {
        auto [id, prefix] = std::move(folders.front());
        folders.pop_front();
        CorvaneDir *dir = openDir(d, 0, id);
        int32_t n = dirEntryCount(dir);
        for (int32_t i = 0; i < n; ++i) {
            CorvaneFileReference r;
            CorvaneFileAttributes a;
            if (!getDirEntry(dir, i, &r, sizeof r) || !getAttributes(d, 0, r.ID, &a, sizeof a)) continue;
            paths.push_back(prefix + LibText(r.name));
            if (r.type == CORVANE_TYPE_FOLDER) folders.emplace_back(r.ID, paths.back() + "/");
        }
        closeDir(dir);
    }
    return paths;
}

}  // namespace bench
