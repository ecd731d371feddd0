// Queries on a volume's file-system tree.
#include <algorithm>
#include <cstring>

#include "corvane/internal/Layouts.h"
#include "corvane/internal/Reader.h"

namespace corvane {
namespace L = layout;

namespace {

// Orders a record key against the prefix (object id, record type).
int ComparePrefix(uint64_t head, uint64_t oid, uint8_t type) {
    uint64_t kid = head & L::jkey::ObjIdMask;
    uint8_t ktype = static_cast<uint8_t>(head >> L::jkey::TypeShift);
    if (kid != oid) return kid < oid ? -1 : 1;
    if (ktype != type) return ktype < type ? -1 : 1;
    return 0;
}

}  // namespace

Status Volume::WalkPrefix(uint64_t oid, uint8_t type, const BTree::Visitor &visit) {
    auto test = [oid, type](Bytes key) { return ComparePrefix(LoadU64(key, L::jkey::ObjIdAndType), oid, type); };
    if (oid > L::jkey::ObjIdMask || type > 15) return mTree->Walk(test, visit);  // no key has such a prefix
    // The prefix is all of a key's head: the heads decide alone.
    BTree::HeadKey head{(oid << 4) | type, true};
    return mTree->Walk(test, visit, &head);
}

Result<std::optional<InodeRecord>> Volume::LookupInode(uint64_t id) {
    std::optional<Result<InodeRecord>> parsed;
    auto st = WalkPrefix(id, L::jkey::TypeInode, [&](Bytes, Bytes value) {
        parsed.emplace(ParseInode(id, value));
        return false;
    });
    if (!st) return st.Err();
    if (!parsed) return std::optional<InodeRecord>();
    if (!*parsed) return parsed->Err();
    return std::optional<InodeRecord>(std::move(parsed->Value()));
}

Status Volume::ListDirectory(uint64_t parent, std::vector<DirEntryRecord> &out, Notes &notes) {
    bool hashed = mSummary.HashedDirKeys();
    return WalkPrefix(parent, L::jkey::TypeDirRec, [&](Bytes key, Bytes value) {
        auto rec = ParseDirRecord(key, value, hashed);
        if (rec) out.push_back(std::move(*rec));
        else notes.push_back(rec.Message());
        return true;
    });
}

Status Volume::ListExtents(uint64_t streamId, std::vector<FileExtentRecord> &out) {
    std::string error;
    auto collect = [&](Result<FileExtentRecord> rec) {
        if (!rec) {
            error = rec.Message();
            return false;
        }
        out.push_back(*rec);
        return true;
    };
    if (mSummary.Sealed()) {
        if (!mFextTree) return Fail("data stream " + std::to_string(streamId) + ": " + mFextTreeProblem);
        auto st = mFextTree->Walk(
            [streamId](Bytes key) {
                uint64_t id = LoadU64(key, L::fexttree::KeyPrivateId);
                return id < streamId ? -1 : id > streamId ? 1 : 0;
            },
            [&](Bytes key, Bytes value) { return collect(ParseFextTreeRecord(key, value)); });
        if (!st) return Fail("data stream " + std::to_string(streamId) + ": file-extent tree: " + st.Message());
        if (!error.empty()) return Fail("data stream " + std::to_string(streamId) + ": " + error);
        return {};
    }
    auto st = WalkPrefix(streamId, L::jkey::TypeFileExtent, [&](Bytes key, Bytes value) {
        auto rec = ParseFileExtent(key, value);
        if (!rec) {
            error = rec.Message();
            return false;
        }
        out.push_back(*rec);
        return true;
    });
    if (!st) return st;
    if (!error.empty()) return Fail("data stream " + std::to_string(streamId) + ": " + error);
    return {};
}

Status Volume::ListXattrs(uint64_t id, std::vector<XattrRecord> &out, Notes &notes) {
    return WalkPrefix(id, L::jkey::TypeXattr, [&](Bytes key, Bytes value) {
        auto rec = ParseXattr(key, value);
        if (rec) out.push_back(std::move(*rec));
        else notes.push_back(rec.Message());
        return true;
    });
}

Result<std::optional<XattrRecord>> Volume::FindXattr(uint64_t id, std::string_view name) {
    std::optional<XattrRecord> found;
    std::string error;
    auto st = WalkPrefix(id, L::jkey::TypeXattr, [&](Bytes key, Bytes value) {
        ByteReader k(key, L::xattr::KeyNameLen);
        uint16_t n = k.U16();
        if (NameFromBytes(k.Take(n)) != name) return true;
        auto rec = ParseXattr(key, value);
        if (rec) found = std::move(*rec);
        else error = rec.Message();
        return false;
    });
    if (!st) return st.Err();
    if (!error.empty()) return Fail(error);
    return found;
}

Status Volume::ReadStream(uint64_t streamId, uint64_t streamSize, uint64_t offset, std::span<uint8_t> out) {
    if (offset > streamSize || out.size() > streamSize - offset)
        return Fail("read of " + std::to_string(out.size()) + " bytes at " + std::to_string(offset) +
                    " reaches past the end of a stream of " + std::to_string(streamSize) + " bytes");
    if (out.empty()) return {};  // its data may be null: nothing to clear or read
    if (mSummary.Encrypted())
        return Fail("data stream " + std::to_string(streamId) + " lies on an encrypted volume and needs its key");
    if (mCachedStream != streamId || streamId == 0) {
        std::vector<FileExtentRecord> extents;
        auto st = ListExtents(streamId, extents);
        if (!st) return st;
        // A stream with data records every stretch, holes included: with no
        // record at all its data cannot be found, which is not a hole.
        if (extents.empty())
            return Fail("data stream " + std::to_string(streamId) + " of " + std::to_string(streamSize) +
                        " bytes has no extent records; its data cannot be found");
        mCachedExtents = std::move(extents);
        mCachedStream = streamId;
    }
    const auto &extents = mCachedExtents;
    std::memset(out.data(), 0, out.size());  // parts no extent covers are holes
    uint64_t end = offset + out.size();
    uint64_t bs = mContainer.BlockSize();
    // Extents come in key order; start at the last one that begins at or before offset.
    auto first = std::upper_bound(extents.begin(), extents.end(), offset,
                                  [](uint64_t off, const FileExtentRecord &e) { return off < e.logicalOffset; });
    if (first != extents.begin()) --first;
    for (auto it = first; it != extents.end(); ++it) {
        const FileExtentRecord &e = *it;
        if (e.logicalOffset >= end) break;
        uint64_t eEnd = e.logicalOffset + std::min(e.length, UINT64_MAX - e.logicalOffset);
        if (eEnd <= offset || e.logicalOffset >= end || e.IsHole()) continue;
        uint64_t from = std::max(offset, e.logicalOffset), to = std::min(end, eEnd);
        uint64_t delta = from - e.logicalOffset;
        uint64_t block = e.physBlock + delta / bs;
        if (block < e.physBlock) return Fail("data stream " + std::to_string(streamId) + ": extent out of range");
        uint64_t inBlock = delta % bs;
        // Read whole blocks from the first one, then keep the wanted part.
        std::vector<uint8_t> buf(static_cast<size_t>(inBlock + (to - from)));
        auto rd = mContainer.ReadBytes(block, buf.size(), buf.data());
        if (!rd) return Fail("data stream " + std::to_string(streamId) + ": " + rd.Message());
        std::memcpy(out.data() + (from - offset), buf.data() + inBlock, static_cast<size_t>(to - from));
    }
    return {};
}

Status Volume::ReadXattrData(const XattrRecord &attr, uint64_t offset, std::span<uint8_t> out) {
    if (!attr.isStream) {
        if (offset > attr.inlineData.size() || out.size() > attr.inlineData.size() - offset)
            return Fail("read past the end of attribute '" + attr.name + "'");
        if (!out.empty()) std::memcpy(out.data(), attr.inlineData.data() + offset, out.size());
        return {};
    }
    return ReadStream(attr.streamId, attr.dstream.size, offset, out);
}

Result<std::optional<CompressionHeader>> Volume::Compression(const InodeRecord &inode) {
    if (!inode.IsCompressed()) return std::optional<CompressionHeader>();
    auto attr = FindXattr(inode.id, kCompressionAttribute);
    if (!attr) return attr.Err();
    if (!*attr)
        return Fail("inode " + std::to_string(inode.id) + " is flagged compressed but has no " +
                    std::string(kCompressionAttribute) + " attribute");
    uint8_t header[L::decmpfs::HeaderSize];
    if ((*attr)->Size() < sizeof header)
        return Fail("inode " + std::to_string(inode.id) + ": compression attribute of " +
                    std::to_string((*attr)->Size()) + " bytes");
    auto st = ReadXattrData(**attr, 0, header);
    if (!st) return st.Err();
    auto h = ParseCompressionHeader(Bytes(header, sizeof header));
    if (!h) return Fail("inode " + std::to_string(inode.id) + ": " + h.Message());
    return std::optional<CompressionHeader>(*h);
}

Status Volume::ForEachRecord(const BTree::Visitor &visit) {
    return mTree->Scan(visit);
}

}  // namespace corvane
