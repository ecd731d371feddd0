// readFileData: a regular file's logical bytes, whatever its storage.
#include <cstring>
#include <exception>
#include <mutex>

#include "corvane/internal/Decompress.h"
#include "corvane/internal/Handle.h"

using namespace corvane;

extern "C" bool readFileData(CorvaneDisk *disk, int32_t volumeIndex, uint64_t inode, uint64_t byteOffset,
                             int32_t byteCount, void *buffer, int32_t *bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (!disk || !disk->state) return false;
    DiskState &s = *disk->state;
    std::lock_guard<std::mutex> guard(s.lock);
    try {
        const std::string where = "readFileData of inode " + std::to_string(inode) + ": ";
        if (!bytesRead || byteCount < 0 || (byteCount > 0 && !buffer)) {
            s.Queue(where + "bad arguments");
            return false;
        }
        auto vol = s.container->GetVolume(volumeIndex);
        if (!vol) {
            s.Queue(vol.Message());
            return false;
        }
        auto rec = (*vol)->LookupInode(inode);
        if (!rec) {
            s.Queue(where + rec.Message());
            return false;
        }
        if (!*rec) {
            s.Queue(where + "no such inode");
            return false;
        }
        const InodeRecord &r = **rec;
        if (!r.IsRegular()) {
            s.Queue(where + "not a regular file");
            return false;
        }
        auto header = (*vol)->Compression(r);
        if (!header) {
            s.Queue(where + header.Message());
            return false;
        }
        uint64_t size = *header ? (*header)->uncompressedSize : (r.dstream ? r.dstream->size : 0);
        if (!*header && (*vol)->Summary().Encrypted()) {
            s.Queue(where + "the data is encrypted and needs a key");
            return false;
        }
        if (byteOffset >= size) return true;
        size_t n = static_cast<size_t>(std::min<uint64_t>(uint64_t(byteCount), size - byteOffset));
        std::span<uint8_t> out(static_cast<uint8_t *>(buffer), n);
        Status st = *header ? ReadCompressedData(**vol, r, **header, byteOffset, out)
                            : (*vol)->ReadStream(r.privateId, size, byteOffset, out);
        if (!st) {
            s.Queue(st.Message());
            return false;
        }
        *bytesRead = static_cast<int32_t>(n);
        return true;
    } catch (const std::exception &e) {
        try {
            s.Queue(std::string("internal failure: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return false;
}
