// The container superblock and the checkpoint descriptor area: which
// checkpoint is the newest one that can be read.
#include <algorithm>

#include "corvane/internal/Layouts.h"
#include "corvane/internal/Reader.h"

namespace corvane {
namespace L = layout;

namespace {

constexpr uint32_t kMaxDescBlocks = 1u << 16;
// Of the checkpoint area, read at once: below the allocators' threshold for a
// mapping of its own, which would cost every open a map, page faults and an unmap.
constexpr uint32_t kDescBytesPerRead = 64 * 1024;
constexpr uint64_t kProbeBlocks = 1024;  // where to look for a copy when block 0 is unusable

struct SuperblockCopy {
    uint64_t paddr = 0;
    uint64_t xid = 0;
    std::vector<uint8_t> block;
};

bool LooksLikeSuperblock(Bytes b) {
    return b.size() >= L::nx::End && LoadU32(b, L::nx::Magic) == L::nx::MagicValue &&
           (LoadU32(b, L::obj::Type) & L::obj::TypeMask) == L::obj::TypeNxSuperblock;
}

// Block 0 that once was a container superblock: the object header still
// names one although its magic or checksum is gone.
bool LooksLikeDamagedSuperblock(Bytes b) {
    return LoadU64(b, L::obj::Oid) == 1 && (LoadU32(b, L::obj::Type) & L::obj::TypeMask) == L::obj::TypeNxSuperblock;
}

bool AllZero(Bytes b) {
    for (uint8_t byte : b)
        if (byte != 0) return false;
    return true;
}

bool SameUuid(Bytes a, Bytes b) {
    for (uint32_t i = 0; i < 16; ++i)
        if (a[L::nx::Uuid + i] != b[L::nx::Uuid + i]) return false;
    return true;
}

bool ValidBlockSize(uint32_t bs) {
    return bs >= L::nx::MinBlockSize && bs <= L::nx::MaxBlockSize && (bs & (bs - 1)) == 0;
}

std::string Hex32(uint32_t v) {
    static const char *digits = "0123456789abcdef";
    std::string s = "0x";
    for (int i = 7; i >= 0; --i) s += digits[(v >> (4 * i)) & 0xf];
    return s;
}

// What opening found on its way, for the one note that says it: a damaged
// area can hold thousands of bad superblocks, so only the first few are
// told and the rest counted.
class Findings {
public:
    void Add(std::string what) {
        if (mSaid.size() < kTold) mSaid.push_back(std::move(what));
        else ++mMore;
    }
    bool Empty() const { return mSaid.empty(); }
    // Each finding followed by "; ", ready for what follows them.
    std::string Text() const {
        std::string text;
        for (const std::string &s : mSaid) text += s + "; ";
        if (mMore) text += std::to_string(mMore) + " more like these; ";
        return text;
    }
    // The findings alone, when nothing follows them.
    std::string Alone() const {
        std::string text = Text();
        if (text.size() >= 2) text.resize(text.size() - 2);
        return text;
    }

private:
    static constexpr size_t kTold = 4;
    std::vector<std::string> mSaid;
    size_t mMore = 0;
};

}  // namespace

Container::Container(std::unique_ptr<ByteSource> source, uint64_t byteOffset)
    : mSource(std::move(source)), mByteOffset(byteOffset), mCache(kNodeCacheFloor) {}

Container::~Container() = default;

Status Container::ReadRaw(uint64_t block, size_t count, uint8_t *out) {
    uint64_t pos = block * mBlockSize;
    if (block != 0 && pos / block != mBlockSize) return Fail("block " + std::to_string(block) + " is out of range");
    if (mByteOffset + pos < pos) return Fail("block " + std::to_string(block) + " is out of range");
    return mSource->ReadAt(mByteOffset + pos, count, out);
}

void Container::Reaches(uint64_t blocks, uint64_t blockSize) {
    const uint64_t bytes = blocks > UINT64_MAX / blockSize ? UINT64_MAX : blocks * blockSize;
    mReach = std::max(mReach, bytes);
}

Status Container::CheckRange(uint64_t block, size_t count) const {
    // Blocks from block to the end, in bytes only where that cannot overflow
    // (a damaged block count can be near 2^64).
    bool fits = block < mBlockCount;
    if (fits) {
        uint64_t left = mBlockCount - block;
        fits = left > UINT64_MAX / mBlockSize || count <= left * mBlockSize;
    }
    if (!fits)
        return Fail("read of " + std::to_string(count) + " bytes at block " + std::to_string(block) +
                    " reaches past the container's end (" + std::to_string(mBlockCount) + " blocks)");
    return {};
}

Status Container::ReadBytes(uint64_t block, size_t count, uint8_t *out) {
    auto st = CheckRange(block, count);
    if (!st) return st;
    return ReadRaw(block, count, out);
}

bool Container::CopyBytesToFile(uint64_t block, size_t count, int fd, uint64_t fdOffset) {
    if (!CheckRange(block, count)) return false;
    uint64_t pos = block * mBlockSize;  // cannot overflow: the range lies inside the container
    if (mByteOffset + pos < pos) return false;
    return mSource->CopyToFile(mByteOffset + pos, count, fd, fdOffset);
}

Result<std::vector<uint8_t>> Container::ReadObjectBlock(uint64_t paddr, const char *what) {
    std::vector<uint8_t> block(mBlockSize);
    if (paddr == 0 || paddr >= mBlockCount)
        return Fail(std::string(what) + ": block " + std::to_string(paddr) + " lies outside the container");
    auto st = ReadRaw(paddr, block.size(), block.data());
    if (!st) return Fail(std::string(what) + " at block " + std::to_string(paddr) + ": " + st.Message());
    if (!ChecksumOk(block))
        return Fail(std::string(what) + " at block " + std::to_string(paddr) + ": checksum mismatch");
    return block;
}

Result<std::shared_ptr<const Node>> Container::ReadNode(uint64_t paddr, const NodeExpectation &expect, bool keep) {
    if (auto hit = mCache.Find(paddr)) {
        // A cached node was checked against another reader's expectation: recheck what differs.
        bool isRoot = (hit->flags & L::btree::FlagRoot) != 0;
        bool hitNoHeader = (hit->flags & L::btree::FlagNoHeader) != 0;
        if (hit->oid == expect.oid && hit->subtype == expect.subtype && isRoot == expect.root &&
            hitNoHeader == expect.noHeader && (expect.level < 0 || hit->level == expect.level) &&
            (expect.maxXid == 0 || hit->xid <= expect.maxXid))
            return hit;
    }
    Result<std::vector<uint8_t>> block = std::vector<uint8_t>();
    if (expect.noHeader) {
        // No checksum to verify: ParseNode checks that the header is empty.
        if (paddr == 0 || paddr >= mBlockCount)
            return Fail("B-tree node: block " + std::to_string(paddr) + " lies outside the container");
        block->resize(mBlockSize);
        auto st = ReadRaw(paddr, block->size(), block->data());
        if (!st) return Fail("B-tree node at block " + std::to_string(paddr) + ": " + st.Message());
    } else {
        block = ReadObjectBlock(paddr, "B-tree node");
        if (!block) return block.Err();
    }
    ++mNodeReads;
    auto node = ParseNode(std::move(*block), paddr, expect);
    if (!node) return node.Err();
    if (keep) mCache.Insert(*node);
    return node;
}

void Container::ExpectTree(uint64_t nodes) {
    // The count comes from the disk: no tree has more nodes than the container has blocks.
    mTreeNodes += std::min(nodes, mBlockCount);
    // A node takes its block and about half as much again for its parsed slots.
    uint64_t perNode = uint64_t(mBlockSize) * 3 / 2;
    uint64_t want = mTreeNodes > kNodeCacheCeiling / perNode ? kNodeCacheCeiling : mTreeNodes * perNode;
    mCache.Grow(static_cast<size_t>(std::min<uint64_t>(want, kNodeCacheCeiling)));
}

Result<std::unique_ptr<Container>> Container::Open(std::unique_ptr<ByteSource> source, uint64_t byteOffset,
                                                   Notes &notes) {
    std::unique_ptr<Container> c(new Container(std::move(source), byteOffset));
    uint64_t sourceSize = c->mSource->Size();
    if (byteOffset >= sourceSize || sourceSize - byteOffset < L::nx::MinBlockSize)
        return Fail("no APFS container at byte " + std::to_string(byteOffset) + ": the source has only " +
                    std::to_string(sourceSize) + " bytes");

    // Block 0 names the checkpoint areas; when it is damaged, look for a copy near the start.
    std::vector<uint8_t> first(L::nx::MinBlockSize);
    c->Reaches(1, first.size());
    auto st = c->mSource->ReadAt(byteOffset, first.size(), first.data());
    if (!st) return st.Err();
    std::optional<SuperblockCopy> anchor;
    uint32_t blockSize = 0;
    std::string damage;  // what is wrong with block 0, when a copy has to be found
    // What was passed over or read otherwise than a whole container is read:
    // said in one note, with the checkpoint that is read, so that the one
    // message a caller shows tells all of it.
    Findings found;
    if (LooksLikeSuperblock(first) && ValidBlockSize(LoadU32(first, L::nx::BlockSize))) {
        blockSize = LoadU32(first, L::nx::BlockSize);
        c->Reaches(1, blockSize);
        std::vector<uint8_t> whole(blockSize);
        if (c->mSource->ReadAt(byteOffset, whole.size(), whole.data()) && ChecksumOk(whole))
            anchor = SuperblockCopy{0, LoadU64(whole, L::obj::Xid), whole};
        else
            damage = "container superblock at block 0 is damaged";
    } else {
        uint32_t magic = LoadU32(first, L::nx::Magic);
        if (magic == L::nx::MagicValue)
            damage = "container superblock at block 0 has an implausible block size";
        else if (AllZero(first))
            damage = "block 0 of the container is all zeros";
        else if (LooksLikeDamagedSuperblock(first))
            damage = "container superblock at block 0 has a damaged magic (" + Hex32(magic) + ")";
        else
            // Neither a container superblock nor an erased one: not taken for a container.
            return Fail("no APFS container at byte " + std::to_string(byteOffset) +
                        ": expected the magic 'NXSB' at byte 32, found " + Hex32(magic));
    }
    if (!anchor) {
        blockSize = L::nx::MinBlockSize;
        uint64_t blocks = std::min<uint64_t>(kProbeBlocks, (sourceSize - byteOffset) / blockSize);
        c->Reaches(blocks, blockSize);
        std::vector<uint8_t> probe(blockSize);
        for (uint64_t i = 1; i < blocks && !anchor; ++i) {
            if (!c->mSource->ReadAt(byteOffset + i * blockSize, probe.size(), probe.data())) break;
            if (LooksLikeSuperblock(probe) && LoadU32(probe, L::nx::BlockSize) == blockSize && ChecksumOk(probe))
                anchor = SuperblockCopy{i, LoadU64(probe, L::obj::Xid), probe};
        }
        if (!anchor)
            return Fail("no APFS container at byte " + std::to_string(byteOffset) + ": " + damage +
                        " and no valid copy was found in its first " + std::to_string(blocks) + " blocks");
        found.Add(damage + "; using the copy at block " + std::to_string(anchor->paddr));
    }

    Bytes a(anchor->block);
    c->mBlockSize = blockSize;
    c->mBlockCount = LoadU64(a, L::nx::BlockCount);
    c->Reaches(c->mBlockCount, blockSize);
    if (c->mBlockCount < 2) return Fail("container claims " + std::to_string(c->mBlockCount) + " blocks");
    uint32_t descBlocks = LoadU32(a, L::nx::XpDescBlocks);
    uint64_t descBase = LoadU64(a, L::nx::XpDescBase);
    if (descBlocks & L::nx::XpDescTreeFlag)
        return Fail("checkpoint descriptor area kept as a tree is not supported");
    if (descBlocks == 0 || descBlocks > kMaxDescBlocks || descBase >= c->mBlockCount ||
        descBlocks > c->mBlockCount - descBase)
        return Fail("checkpoint descriptor area (" + std::to_string(descBlocks) + " blocks at block " +
                    std::to_string(descBase) + ") lies outside the container of " +
                    std::to_string(c->mBlockCount) + " blocks");

    // Every valid superblock in the area is a candidate; the newest that opens wins.
    // Blocks past the source's end hold nothing: a damaged area that reaches
    // beyond it costs no failed read for each of them.
    const uint64_t sourceBlocks = (sourceSize - byteOffset) / blockSize;
    const uint32_t readable =
        descBase >= sourceBlocks ? 0 : static_cast<uint32_t>(std::min<uint64_t>(descBlocks, sourceBlocks - descBase));
    if (readable < descBlocks)
        // The newest checkpoint may have been there.
        found.Add("blocks " + std::to_string(descBase + readable) + " to " +
                        std::to_string(descBase + descBlocks - 1) +
                        " of the checkpoint area lie past the end of the source");
    // The area is read in runs of blocks; a run that fails is read block by
    // block, so that one bad block hides no superblock beside it.
    std::vector<SuperblockCopy> candidates;
    // Superblocks of the area that cannot be used; those newer than the
    // checkpoint read in the end are named in its note.
    struct Refused {
        uint64_t paddr, xid;
        std::string why;
    };
    std::vector<Refused> refused;
    const uint32_t perRead = std::min(readable, std::max<uint32_t>(1, kDescBytesPerRead / blockSize));
    // Not cleared first: a run is used only where its read succeeded.
    std::unique_ptr<uint8_t[]> run(new uint8_t[size_t(perRead) * blockSize]);
    for (uint32_t first = 0; first < readable; first += perRead) {
        const uint32_t count = std::min(perRead, readable - first);
        const bool whole = bool(c->ReadRaw(descBase + first, size_t(count) * blockSize, run.get()));
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t paddr = descBase + first + i;
            std::span<uint8_t> buf(run.get() + size_t(i) * blockSize, blockSize);
            if (!whole) {
                auto st = c->ReadRaw(paddr, buf.size(), buf.data());
                if (!st) {
                    // It may have held the newest checkpoint.
                    found.Add("block " + std::to_string(paddr) + " of the checkpoint area cannot be read (" +
                                    st.Message() + ")");
                    continue;
                }
            }
            if (!LooksLikeSuperblock(buf) && !LooksLikeDamagedSuperblock(buf)) continue;
            const uint64_t xid = LoadU64(buf, L::obj::Xid);
            if (!ChecksumOk(buf))
                refused.push_back({paddr, xid, "fails its checksum"});
            else if (!LooksLikeSuperblock(buf))
                refused.push_back({paddr, xid, "has a damaged magic (" + Hex32(LoadU32(buf, L::nx::Magic)) + ")"});
            else if (LoadU32(buf, L::nx::BlockSize) != blockSize)
                refused.push_back({paddr, xid, "names a block size of " + std::to_string(LoadU32(buf, L::nx::BlockSize)) +
                                                   " bytes, not " + std::to_string(blockSize)});
            else
                candidates.push_back(SuperblockCopy{paddr, xid, {buf.begin(), buf.end()}});
        }
    }
    // The newest first, as the candidates are tried.
    std::stable_sort(refused.begin(), refused.end(), [](const Refused &x, const Refused &y) { return x.xid > y.xid; });
    if (candidates.empty()) {
        found.Add("no valid superblock in the checkpoint area; using block " + std::to_string(anchor->paddr));
        candidates.push_back(*anchor);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const SuperblockCopy &x, const SuperblockCopy &y) { return x.xid > y.xid; });

    // Block 0 only leads to the checkpoint area: the block count and all the
    // rest come from the checkpoint, which must belong to the same container.
    const uint64_t anchorCount = c->mBlockCount;
    std::vector<uint64_t> passedOver;  // checkpoints that are valid blocks but were not read
    for (auto &cand : candidates) {
        Bytes s(cand.block);
        const std::string which = "checkpoint " + std::to_string(cand.xid) + " at block " + std::to_string(cand.paddr);
        auto passOver = [&](const std::string &why) {
            found.Add(which + " " + why + ", passed over");
            passedOver.push_back(cand.xid);
        };
        if (!SameUuid(s, a)) {
            passOver("belongs to another container (its UUID differs from block " + std::to_string(anchor->paddr) +
                     "'s)");
            continue;
        }
        uint64_t blockCount = LoadU64(s, L::nx::BlockCount);
        if (blockCount < 2) {
            passOver("claims " + std::to_string(blockCount) + " blocks");
            continue;
        }
        c->mBlockCount = blockCount;
        c->Reaches(blockCount, blockSize);
        c->mXid = cand.xid;
        c->mSuperblockPaddr = cand.paddr;
        auto omap = ObjectMap::Load(*c, LoadU64(s, L::nx::OmapOid), cand.xid);
        if (!omap) {
            passOver("cannot be read: " + omap.Message());
            continue;
        }
        c->mOmap = std::move(*omap);
        if (blockCount != anchorCount)
            found.Add("block " + std::to_string(anchor->paddr) + " names " + std::to_string(anchorCount) +
                            " blocks, checkpoint " + std::to_string(cand.xid) + " names " +
                            std::to_string(blockCount) + " (the container was resized); using the checkpoint's");
        // Damaged superblocks newer than this one stood for checkpoints that are not read.
        for (const Refused &r : refused)
            if (r.xid > cand.xid)
                found.Add("checkpoint " + std::to_string(r.xid) + " at block " + std::to_string(r.paddr) + " " +
                                r.why + ", passed over");
        // Block 0 that names another checkpoint is stale, or stands for one
        // that the area lost.
        const bool named = std::find(passedOver.begin(), passedOver.end(), anchor->xid) != passedOver.end() ||
                           std::any_of(refused.begin(), refused.end(),
                                       [&](const Refused &r) { return r.xid == anchor->xid; });
        if (anchor->paddr == 0 && anchor->xid != cand.xid && !named)
            found.Add(anchor->xid < cand.xid
                                ? "block 0 holds the older checkpoint " + std::to_string(anchor->xid)
                                : "block 0 holds checkpoint " + std::to_string(anchor->xid) +
                                      ", which the checkpoint area does not hold intact");
        if (!found.Empty())
            notes.push_back(found.Text() + "the container is read as of transaction " + std::to_string(cand.xid) +
                            " (the checkpoint at block " + std::to_string(cand.paddr) + ")");
        uint32_t maxFs = std::min<uint32_t>(LoadU32(s, L::nx::MaxFileSystems), L::nx::FsOidsMax);
        if (maxFs == 0) maxFs = L::nx::FsOidsMax;
        for (uint32_t i = 0; i < maxFs; ++i) {
            uint64_t oid = LoadU64(s, L::nx::FsOids + 8 * i);
            if (oid != 0) c->mFsOids.push_back(oid);
        }
        c->mVolumes.resize(c->mFsOids.size());
        return c;
    }
    // What was passed over on the way is why nothing opened; every
    // checkpoint tried is among it already.
    return Fail("no readable checkpoint: " + found.Alone());
}

}  // namespace corvane
