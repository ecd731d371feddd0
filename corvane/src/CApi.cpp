// The exported C interface: handles, records, the message queue and the lock.
// No exception leaves these functions.
#include <climits>
#include <cstring>
#include <exception>
#include <set>

#include "corvane/internal/Handle.h"
#include "corvane/internal/Layouts.h"

namespace corvane {
namespace L = layout;

void DiskState::Queue(std::string message) {
    if (messages.size() >= kMaxMessages) messages.pop_front();
    messages.push_back(std::move(message));
}

const std::string &DiskState::KeepName(std::string text) {
    // Per thread: a browsing thread's calls must not overwrite the name that the
    // copying thread is still reading out of its record.
    thread_local std::array<std::string, 16> recent;
    thread_local size_t next = 0;
    std::string &slot = recent[next];
    next = (next + 1) % recent.size();
    slot = std::move(text);
    return slot;
}

void FillLibString(CorvaneLibString &slot, const std::string &stored) {
    std::memset(&slot, 0, sizeof slot);
    if (stored.size() <= sizeof slot.shortForm.text) {
        slot.shortForm.form = static_cast<uint8_t>(2 * stored.size());
        std::memcpy(slot.shortForm.text, stored.data(), stored.size());
    } else {
        slot.longForm.form = 1;
        slot.longForm.length = static_cast<int32_t>(std::min<size_t>(stored.size(), INT32_MAX));
        slot.longForm.text = stored.c_str();
    }
}

namespace {

int32_t EntryType(uint16_t dtType) {
    switch (dtType) {
    case L::drec::DtDir: return CORVANE_TYPE_FOLDER;
    case L::drec::DtReg: return CORVANE_TYPE_FILE;
    case L::drec::DtLnk: return CORVANE_TYPE_SYMLINK;
    default: return CORVANE_TYPE_OTHER;
    }
}

int32_t EntryTypeFromMode(const InodeRecord &inode) {
    if (inode.IsDirectory()) return CORVANE_TYPE_FOLDER;
    if (inode.IsRegular()) return CORVANE_TYPE_FILE;
    if (inode.IsSymlink()) return CORVANE_TYPE_SYMLINK;
    return CORVANE_TYPE_OTHER;
}

// Runs body under the disk's lock; an escaping exception becomes a message.
template <class R, class F>
R Guarded(CorvaneDisk *disk, R failure, F &&body) {
    if (!disk || !disk->state) return failure;
    DiskState &s = *disk->state;
    std::lock_guard<std::mutex> guard(s.lock);
    try {
        return body(s);
    } catch (const std::exception &e) {
        try {
            s.Queue(std::string("internal failure: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return failure;
}

// Why the calling thread's last openDisk answered null; there is no handle
// to queue it on.
std::string &OpenFailure() {
    thread_local std::string text;
    return text;
}

CorvaneDisk *OpenDiskOnSource(std::unique_ptr<ByteSource> source, const char *path, uint64_t offset,
                              uint32_t *blockSize) {
    auto state = std::make_shared<DiskState>();
    auto container = Container::Open(std::move(source), offset, state->openNotes);
    if (!container) {
        OpenFailure() = container.Message();
        return nullptr;
    }
    state->container = std::move(*container);
    // What opening passed over is the caller's to know before any other call.
    for (const auto &note : state->openNotes) state->Queue(note);
    state->path = path;
    state->offset = offset;
    state->volumeNames.resize(static_cast<size_t>(state->container->VolumeCount()));
    if (blockSize) *blockSize = state->container->BlockSize();
    return new CorvaneDisk{std::move(state)};
}

Volume *VolumeOrMessage(DiskState &s, int32_t index) {
    auto vol = s.container->GetVolume(index);
    if (!vol) {
        s.Queue(vol.Message());
        return nullptr;
    }
    return *vol;
}

}  // namespace
}  // namespace corvane

using namespace corvane;

extern "C" {

CorvaneDisk *openDisk(const char *path, uint64_t offset, uint32_t *blockSize) {
    if (blockSize) *blockSize = 0;
    OpenFailure().clear();
    if (!path) return nullptr;
    try {
        auto source = OpenFileSource(path);
        if (!source) {
            OpenFailure() = source.Message();
            return nullptr;
        }
        return OpenDiskOnSource(std::move(*source), path, offset, blockSize);
    } catch (...) {
        return nullptr;
    }
}

CorvaneDisk *openDiskWithReader(CorvaneReadProc read, void *context, uint64_t size, uint64_t offset,
                                uint32_t *blockSize) {
    if (blockSize) *blockSize = 0;
    OpenFailure().clear();
    if (!read) return nullptr;
    try {
        return OpenDiskOnSource(MakeCallbackSource(read, context, size), "", offset, blockSize);
    } catch (...) {
        return nullptr;
    }
}

void closeDisk(CorvaneDisk *disk) {
    if (!disk) return;
    {
        // Wait for a call that another thread may still be making.
        std::lock_guard<std::mutex> guard(disk->state->lock);
    }
    delete disk;
}

int32_t readVolumes(CorvaneDisk *disk, int64_t flags) {
    return Guarded(disk, int32_t(0), [&](DiskState &s) {
        for (const auto &note : s.openNotes) s.Queue(note);
        int32_t count = s.container->VolumeCount();
        if (count == 0) s.Queue("the container holds no volume");
        return count;
    });
}

bool getVolumeInfo(CorvaneDisk *disk, int32_t index, void *buffer, int32_t bufferSize) {
    return Guarded(disk, false, [&](DiskState &s) {
        if (!buffer || bufferSize < int32_t(sizeof(CorvaneVolumeInfo))) {
            s.Queue("getVolumeInfo: buffer of " + std::to_string(bufferSize) + " bytes, expected " +
                    std::to_string(sizeof(CorvaneVolumeInfo)));
            return false;
        }
        auto summary = s.container->GetVolumeSummary(index);
        if (!summary) {
            s.Queue(summary.Message());
            return false;
        }
        CorvaneVolumeInfo info;
        std::memset(&info, 0, sizeof info);
        std::memcpy(info.uuid, summary->uuid, sizeof info.uuid);
        info.role = summary->role;
        info.volumeFlags = static_cast<uint16_t>(
            (summary->CaseSensitive() ? CORVANE_VOLUME_CASE_SENSITIVE : 0) |
            (summary->Encrypted() ? CORVANE_VOLUME_ENCRYPTED : 0) |
            (summary->NormalizationInsensitive() ? CORVANE_VOLUME_NORMALIZATION_INSENSITIVE : 0) |
            ((summary->incompatFeatures & L::apsb::IncompatSealed) ? CORVANE_VOLUME_SEALED : 0));
        info.fsIndex = summary->fsIndex;
        info.created = summary->created;
        std::string &name = s.volumeNames[static_cast<size_t>(index)];
        name = summary->name;
        FillLibString(info.name, name);
        std::memcpy(buffer, &info, sizeof info);
        return true;
    });
}

CorvaneDir *openDir(CorvaneDisk *disk, int32_t volumeIndex, uint64_t inode) {
    return Guarded(disk, static_cast<CorvaneDir *>(nullptr), [&](DiskState &s) -> CorvaneDir * {
        Volume *vol = VolumeOrMessage(s, volumeIndex);
        if (!vol) return nullptr;
        auto dir = std::make_unique<CorvaneDir>();
        dir->disk = disk->state;
        dir->inode = inode;
        std::vector<DirEntryRecord> records;
        Notes notes;
        if (inode == L::inode::RootDirParent) {
            // The top level has no directory records: its members are the special
            // inodes (root folder, private folder, ...) whose parent is 1.
            std::set<uint64_t> seen;
            for (uint64_t id = L::inode::RootDir; id < L::inode::MinUserInode; ++id) {
                auto rec = vol->LookupInode(id);
                if (!rec) {
                    s.Queue(rec.Message());
                    continue;
                }
                if (!*rec || (*rec)->parentId != L::inode::RootDirParent) continue;
                dir->entries.push_back({id, EntryTypeFromMode(**rec), (*rec)->name});
                seen.insert(id);
            }
            auto st = vol->ListDirectory(inode, records, notes);
            if (!st) s.Queue(st.Message());
            for (auto &r : records)
                if (!seen.count(r.fileId)) dir->entries.push_back({r.fileId, EntryType(r.dtType), r.name});
        } else {
            auto rec = vol->LookupInode(inode);
            if (!rec) {
                s.Queue(rec.Message());
                return nullptr;
            }
            if (!*rec) {
                s.Queue("volume '" + vol->Summary().name + "': no inode " + std::to_string(inode));
                return nullptr;
            }
            if (!(*rec)->IsDirectory()) return dir.release();  // a file lists nothing
            auto st = vol->ListDirectory(inode, records, notes);
            if (!st) {
                s.Queue("folder " + std::to_string(inode) + ": " + st.Message());
                return nullptr;
            }
            dir->entries.reserve(records.size());
            for (auto &r : records) dir->entries.push_back({r.fileId, EntryType(r.dtType), std::move(r.name)});
        }
        for (auto &n : notes) s.Queue(std::move(n));
        if (dir->entries.size() > size_t(INT32_MAX)) {
            s.Queue("folder " + std::to_string(inode) + " has too many entries");
            return nullptr;
        }
        return dir.release();
    });
}

void closeDir(CorvaneDir *dir) { delete dir; }

int32_t dirEntryCount(CorvaneDir *dir) { return dir ? static_cast<int32_t>(dir->entries.size()) : 0; }

bool getDirEntry(CorvaneDir *dir, int32_t index, void *buffer, int32_t bufferSize) {
    if (!dir) return false;
    std::string problem;
    if (!buffer || bufferSize < int32_t(sizeof(CorvaneFileReference)))
        problem = "getDirEntry: buffer of " + std::to_string(bufferSize) + " bytes, expected " +
                  std::to_string(sizeof(CorvaneFileReference));
    else if (index < 0 || size_t(index) >= dir->entries.size())
        problem = "entry " + std::to_string(index) + " of folder " + std::to_string(dir->inode) +
                  " does not exist (it has " + std::to_string(dir->entries.size()) + ")";
    if (!problem.empty()) {
        if (auto state = dir->disk.lock()) {
            std::lock_guard<std::mutex> guard(state->lock);
            try {
                state->Queue(std::move(problem));
            } catch (...) {
            }
        }
        return false;
    }
    const auto &e = dir->entries[size_t(index)];
    CorvaneFileReference ref;
    std::memset(&ref, 0, sizeof ref);
    ref.parentID = dir->inode;
    ref.ID = e.id;
    ref.type = e.type;
    FillLibString(ref.name, e.name);  // the text lives as long as the directory handle
    std::memcpy(buffer, &ref, sizeof ref);
    return true;
}

bool getAttributes(CorvaneDisk *disk, int32_t volumeIndex, uint64_t inode, void *buffer, int32_t bufferSize) {
    return Guarded(disk, false, [&](DiskState &s) {
        if (!buffer || bufferSize < int32_t(sizeof(CorvaneFileAttributes))) {
            s.Queue("getAttributes: buffer of " + std::to_string(bufferSize) + " bytes, expected " +
                    std::to_string(sizeof(CorvaneFileAttributes)));
            return false;
        }
        CorvaneFileAttributes a;
        std::memset(&a, 0, sizeof a);
        Volume *vol = VolumeOrMessage(s, volumeIndex);
        if (!vol) return false;
        if (inode > L::inode::RootDirParent) {
            auto rec = vol->LookupInode(inode);
            if (!rec) {
                s.Queue(rec.Message());
                return false;
            }
            if (*rec) {
                const InodeRecord &r = **rec;
                a.found = 1;
                a.inodeID = inode;
                a.DataID = r.privateId;
                a.ParID = r.parentId;
                a.Created = r.created;
                a.Modified = r.modified;
                a.Changed = r.changed;
                a.Accessed = r.accessed;
                if (r.dstream) {
                    a.LogicalSize = r.dstream->size;
                    a.PhysicalSize = r.dstream->allocedSize;
                }
                a.uid = static_cast<int32_t>(r.uid);
                a.gid = static_cast<int32_t>(r.gid);
                a.mode = r.mode;
                a.bsdFlags = r.bsdFlags;
                a.LinkCount = r.IsDirectory() ? 1 : r.nlinkOrChildren;
                if (vol->Summary().Encrypted()) a.flags |= CORVANE_ATTR_ENCRYPTED;
                if (r.IsCompressed()) {
                    // Never let a compressed file pass for an empty one.
                    a.flags |= CORVANE_ATTR_COMPRESSED;
                    auto header = vol->Compression(r);
                    if (header && *header) {
                        a.LogicalSize = (*header)->uncompressedSize;
                    } else {
                        s.Queue("inode " + std::to_string(inode) + ": " +
                                (header ? std::string("no compression header") : header.Message()));
                        a.flags |= CORVANE_ATTR_MESSAGE_QUEUED;
                        if (a.LogicalSize == 0) a.LogicalSize = r.uncompressedSize;
                    }
                    if (!r.dstream) {
                        auto fork = vol->FindXattr(inode, kResourceForkAttribute);
                        if (fork && *fork) a.PhysicalSize = (*fork)->isStream ? (*fork)->dstream.allocedSize
                                                                               : (*fork)->Size();
                    }
                }
                FillLibString(a.Name, DiskState::KeepName(r.name));
            }
        }
        std::memcpy(buffer, &a, sizeof a);
        return true;
    });
}

bool getExtents(CorvaneDisk *disk, int32_t volumeIndex, uint64_t dataStreamID, int32_t bufferBytes, void *buffer,
                int32_t recordSize, int32_t *count) {
    return Guarded(disk, false, [&](DiskState &s) {
        if (!count || bufferBytes < 0 || recordSize != int32_t(sizeof(CorvaneExtentRecord))) {
            s.Queue("getExtents: record size " + std::to_string(recordSize) + ", expected " +
                    std::to_string(sizeof(CorvaneExtentRecord)));
            return false;
        }
        *count = 0;
        Volume *vol = VolumeOrMessage(s, volumeIndex);
        if (!vol) return false;
        std::vector<FileExtentRecord> extents;
        auto st = vol->ListExtents(dataStreamID, extents);
        if (!st) {
            s.Queue(st.Message());
            return false;
        }
        // Holes are left out: callers fill the gaps with zeros, and block 0 is not data.
        size_t n = 0;
        for (const auto &e : extents) n += e.IsHole() ? 0 : 1;
        if (n > size_t(INT32_MAX / int32_t(sizeof(CorvaneExtentRecord)))) {
            s.Queue("data stream " + std::to_string(dataStreamID) + " has too many extents");
            return false;
        }
        *count = static_cast<int32_t>(n);
        if (n * sizeof(CorvaneExtentRecord) > size_t(bufferBytes) || !buffer) return true;
        bool encrypted = vol->Summary().Encrypted();
        auto *out = static_cast<uint8_t *>(buffer);
        for (const auto &e : extents) {
            if (e.IsHole()) continue;
            // A crypto id means encrypted data only on an encrypted volume, as
            // readFileData decides; elsewhere the data is plain.
            CorvaneExtentRecord r{e.logicalOffset, e.length, e.physBlock, encrypted ? e.cryptoId : 0};
            if (encrypted && r.cryptoID == 0) r.cryptoID = L::fext::SoftwareCryptoId;
            std::memcpy(out, &r, sizeof r);
            out += sizeof r;
        }
        return true;
    });
}

bool readIntoMemory(CorvaneDisk *disk, uint64_t block, int32_t byteCount, void *buffer) {
    return Guarded(disk, false, [&](DiskState &s) {
        if (byteCount < 0 || (byteCount > 0 && !buffer)) {
            s.Queue("readIntoMemory: " + std::to_string(byteCount) + " bytes into " +
                    (buffer ? "a buffer" : "no buffer"));
            return false;
        }
        auto st = s.container->ReadBytes(block, size_t(byteCount), static_cast<uint8_t *>(buffer));
        if (!st) {
            s.Queue(st.Message());
            return false;
        }
        return true;
    });
}

bool copyIntoFile(CorvaneDisk *disk, uint64_t block, int32_t byteCount, int32_t fd, int64_t fdOffset) {
    return Guarded(disk, false, [&](DiskState &s) {
        if (byteCount < 0 || fd < 0 || fdOffset < 0) return false;
        return s.container->CopyBytesToFile(block, size_t(byteCount), fd, uint64_t(fdOffset));
    });
}

uint64_t containerReach(CorvaneDisk *disk) {
    return Guarded(disk, uint64_t(0), [&](DiskState &s) { return s.container->Reach(); });
}

const char *lastMessage(CorvaneDisk *disk) {
    if (!disk) return OpenFailure().empty() ? nullptr : OpenFailure().c_str();
    // A copy per thread: another thread's clearMessages or failing call on the
    // same handle must not free the text while this caller is still copying it.
    thread_local std::string answered;
    return Guarded(disk, static_cast<const char *>(nullptr), [&](DiskState &s) -> const char * {
        if (s.messages.empty()) return nullptr;
        answered = s.messages.back();
        return answered.c_str();
    });
}

void clearMessages(CorvaneDisk *disk) {
    Guarded(disk, 0, [&](DiskState &s) {
        s.messages.clear();
        return 0;
    });
}

}  // extern "C"
