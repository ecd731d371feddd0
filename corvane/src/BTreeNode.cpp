// One B-tree node: header, table of contents, keys growing up from the table
// and values growing down from the end (or from the info block of a root).
#include "corvane/internal/Layouts.h"
#include "corvane/internal/Reader.h"

namespace corvane {
namespace L = layout;

namespace {
std::string At(uint64_t paddr) { return "B-tree node at block " + std::to_string(paddr); }
}  // namespace

uint64_t HeadOf(Bytes key, uint32_t subtype) {
    uint64_t head = LoadU64(key, 0);
    if (subtype != L::obj::TypeFsTree) return head;
    return ((head & L::jkey::ObjIdMask) << 4) | (head >> L::jkey::TypeShift);
}

Result<std::shared_ptr<const Node>> ParseNode(std::vector<uint8_t> block, uint64_t paddr,
                                               const NodeExpectation &expect) {
    auto node = std::make_shared<Node>();
    node->paddr = paddr;
    Bytes b(block);
    if (b.size() < L::btree::Data + L::btree::InfoSize) return Fail(At(paddr) + ": block too small");
    node->oid = LoadU64(b, L::obj::Oid);
    node->xid = LoadU64(b, L::obj::Xid);
    node->type = LoadU32(b, L::obj::Type);
    node->subtype = LoadU32(b, L::obj::Subtype);
    node->flags = LoadU16(b, L::btree::Flags);
    node->level = LoadU16(b, L::btree::Level);
    uint32_t keyCount = LoadU32(b, L::btree::KeyCount);
    uint32_t tocOffset = LoadU16(b, L::btree::TocOffset);
    uint32_t tocLength = LoadU16(b, L::btree::TocLength);

    uint32_t kind = node->type & L::obj::TypeMask;
    bool isRoot = (node->flags & L::btree::FlagRoot) != 0;
    bool noHeader = (node->flags & L::btree::FlagNoHeader) != 0;
    if (noHeader != expect.noHeader)
        return Fail(At(paddr) + (expect.noHeader ? ": the object map says it has no header, the node disagrees"
                                                 : ": header-less node where the object map names a header"));
    if (noHeader) {
        // Nothing in the header to check, and nothing may stand there; the
        // node takes the identity it was reached by.
        for (uint32_t i = 0; i < L::obj::Size; ++i)
            if (b[i] != 0) return Fail(At(paddr) + ": header-less node with bytes in its header");
        node->oid = expect.oid;
        node->subtype = expect.subtype;
        kind = isRoot ? L::obj::TypeBtree : L::obj::TypeBtreeNode;
    }
    if (kind != L::obj::TypeBtree && kind != L::obj::TypeBtreeNode)
        return Fail(At(paddr) + ": expected a B-tree node, found object type " + std::to_string(kind));
    if ((kind == L::obj::TypeBtree) != isRoot)
        return Fail(At(paddr) + ": root flag and object type disagree");
    if (node->oid != expect.oid)
        return Fail(At(paddr) + ": expected object id " + std::to_string(expect.oid) + ", found " +
                    std::to_string(node->oid));
    if (expect.maxXid != 0 && node->xid > expect.maxXid)
        return Fail(At(paddr) + ": transaction " + std::to_string(node->xid) + " is newer than the checkpoint's " +
                    std::to_string(expect.maxXid));
    if (node->subtype != expect.subtype)
        return Fail(At(paddr) + ": expected tree subtype " + std::to_string(expect.subtype) + ", found " +
                    std::to_string(node->subtype));
    if (isRoot != expect.root)
        return Fail(At(paddr) + (expect.root ? ": expected a root node" : ": root node below another node"));
    if (node->level > L::btree::MaxLevel)
        return Fail(At(paddr) + ": level " + std::to_string(node->level) + " is implausible");
    if (expect.level >= 0 && node->level != expect.level)
        return Fail(At(paddr) + ": level " + std::to_string(node->level) + " where level " +
                    std::to_string(expect.level) + " was expected");
    bool leafFlag = (node->flags & L::btree::FlagLeaf) != 0;
    if (leafFlag != (node->level == 0))
        return Fail(At(paddr) + ": leaf flag and level " + std::to_string(node->level) + " disagree");

    uint32_t valueEnd = static_cast<uint32_t>(b.size());
    if (isRoot) {
        valueEnd -= L::btree::InfoSize;
        Bytes info = b.subspan(valueEnd, L::btree::InfoSize);
        node->hasInfo = true;
        node->infoKeySize = LoadU32(info, L::btree::InfoKeySize);
        node->infoValueSize = LoadU32(info, L::btree::InfoValSize);
        node->infoNodeCount = LoadU64(info, L::btree::InfoNodeCount);
    }
    bool fixed = (node->flags & L::btree::FlagFixedKv) != 0;
    uint32_t keySize = expect.fixedKeySize, valueSize = expect.fixedValueSize;
    if (fixed && (keySize == 0 || valueSize == 0)) {
        keySize = node->infoKeySize;
        valueSize = node->infoValueSize;
    }
    if (fixed && (keySize == 0 || valueSize == 0 || keySize > 256 || valueSize > 256))
        return Fail(At(paddr) + ": fixed record sizes " + std::to_string(keySize) + "/" + std::to_string(valueSize) +
                    " are implausible");

    uint32_t tocStart = L::btree::Data + tocOffset;
    uint32_t keyStart = tocStart + tocLength;
    if (keyStart > valueEnd)
        return Fail(At(paddr) + ": table of contents (" + std::to_string(tocLength) + " bytes at " +
                    std::to_string(tocStart) + ") reaches past the node");
    uint32_t entrySize = fixed ? L::btree::TocEntryFixed : L::btree::TocEntryVariable;
    if (uint64_t(keyCount) * entrySize > tocLength)
        return Fail(At(paddr) + ": " + std::to_string(keyCount) + " keys do not fit a table of " +
                    std::to_string(tocLength) + " bytes");

    node->items.reserve(keyCount);
    node->heads.reserve(keyCount);
    ByteReader toc(b.subspan(tocStart, tocLength));
    for (uint32_t i = 0; i < keyCount; ++i) {
        uint32_t kOff, kLen, vOff, vLen;
        if (fixed) {
            kOff = toc.U16();
            kLen = keySize;
            vOff = toc.U16();
            vLen = node->level == 0 ? valueSize : L::btree::ChildOidSize;
        } else {
            kOff = toc.U16();
            kLen = toc.U16();
            vOff = toc.U16();
            vLen = toc.U16();
        }
        if (!toc.Ok()) return Fail(At(paddr) + ": table of contents cut short");
        uint64_t kBegin = uint64_t(keyStart) + kOff;
        if (kBegin + kLen > valueEnd)
            return Fail(At(paddr) + ": key " + std::to_string(i) + " lies outside the node");
        Node::Slot slot{static_cast<uint32_t>(kBegin), kLen, 0, 0};
        if (vOff == L::btree::InvalidOffset) {
            if (node->level != 0) return Fail(At(paddr) + ": index entry " + std::to_string(i) + " has no child");
        } else {
            if (vOff > valueEnd - keyStart || vLen > vOff)
                return Fail(At(paddr) + ": value " + std::to_string(i) + " lies outside the node");
            slot.valueOffset = valueEnd - vOff;
            slot.valueLength = vLen;
        }
        if (node->level != 0 && slot.valueLength < L::btree::ChildOidSize)
            return Fail(At(paddr) + ": index entry " + std::to_string(i) + " too short for a child pointer");
        node->items.push_back(slot);
        node->heads.push_back(HeadOf(b.subspan(slot.keyOffset, slot.keyLength), node->subtype));
    }
    node->block = std::move(block);
    return std::shared_ptr<const Node>(std::move(node));
}

std::shared_ptr<const Node> NodeCache::Find(uint64_t paddr) {
    auto it = mIndex.find(paddr);
    if (it == mIndex.end()) return nullptr;
    const auto &node = mSlots[it->second];
    node->used = true;
    return node;
}

void NodeCache::Insert(std::shared_ptr<const Node> node) {
    if (mIndex.count(node->paddr)) return;
    mBytes += node->MemoryBytes();
    uint32_t at;
    if (!mFree.empty()) {
        at = mFree.back();
        mFree.pop_back();
    } else {
        at = static_cast<uint32_t>(mSlots.size());
        mSlots.emplace_back();
    }
    mIndex.emplace(node->paddr, at);
    node->used = true;  // read to be used now: it is not the first to go
    mSlots[at] = std::move(node);
    // Make room; the node just added stays even when it alone is too big. Two
    // passes of the hand find an unused node whatever the flags were.
    for (size_t steps = 0; mBytes > mMaxBytes && mIndex.size() > 1 && steps < 2 * mSlots.size(); ++steps) {
        mHand = (mHand + 1) % mSlots.size();
        auto &s = mSlots[mHand];
        if (!s || mHand == at) continue;
        if (s->used) {
            s->used = false;
            continue;
        }
        mBytes -= s->MemoryBytes();
        mIndex.erase(s->paddr);
        s.reset();
        mFree.push_back(static_cast<uint32_t>(mHand));
    }
}

}  // namespace corvane
