// What stands behind the C interface's handles, for the library's own sources
// (the C interface, the catalogue writer, the file-data reader).
//
// A call that works on a disk takes std::unique_lock on state->lock, reaches
// the volume with container->GetVolume, queues its failures with Queue, and
// answers false. A long job (the catalogue) reads a batch under the lock and
// unlocks before it calls back into the application.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "corvane/internal/Reader.h"

namespace corvane {

// One opened container. Every access holds `lock`; it is never held across a
// call into the application (a progress callback), so such a callback may use
// the same handle.
struct DiskState {
    std::mutex lock;
    std::unique_ptr<Container> container;
    std::string path;
    uint64_t offset = 0;
    Notes openNotes;                          // what opening found, queued again by readVolumes
    std::deque<std::string> messages;         // oldest first; lastMessage answers the newest
    std::vector<std::string> volumeNames;     // long-form texts of getVolumeInfo, per index

    static constexpr size_t kMaxMessages = 256;
    void Queue(std::string message);          // caller holds lock
    // Keeps a text for a long-form library string; valid for the next 15 such
    // texts made on the calling thread, whatever other threads ask meanwhile.
    static const std::string &KeepName(std::string text);
};

// Fills a 24-byte library string: short form up to 23 bytes, else a pointer to
// stored, which must outlive the caller's use of the record.
void FillLibString(CorvaneLibString &slot, const std::string &stored);

}  // namespace corvane

struct CorvaneDisk {
    std::shared_ptr<corvane::DiskState> state;
};

struct CorvaneDir {
    std::weak_ptr<corvane::DiskState> disk;  // for messages only; the listing is a snapshot
    uint64_t inode = 0;
    struct Entry {
        uint64_t id;
        int32_t type;
        std::string name;
    };
    std::vector<Entry> entries;
};
