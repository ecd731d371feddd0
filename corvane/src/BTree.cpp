// Range walks over a B-tree. Child levels must fall by exactly one and no node
// may be reached twice in one walk, so a damaged tree ends in a message.
#include <algorithm>
#include <unordered_set>

#include "corvane/internal/Layouts.h"
#include "corvane/internal/Reader.h"

namespace corvane {
namespace L = layout;

struct WalkState {
    bool done = false;
    bool scan = false;  // every record: leaves are not kept in the node cache
    const BTree::RangeTest *test = nullptr;
    const BTree::HeadKey *head = nullptr;

    // Where slot i's key lies against the range.
    int Compare(const Node &node, size_t i) const {
        if (head) {
            uint64_t h = node.heads[i];
            if (h != head->value) return h < head->value ? -1 : 1;
            if (head->decides) return 0;
        }
        return (*test)(node.Key(i));
    }
    // A lookup visits a handful of nodes: those are kept in a small array, a
    // range over many leaves moves them into a set.
    static constexpr size_t kInline = 16;
    uint64_t few[kInline];
    size_t fewCount = 0;
    std::unordered_set<uint64_t> many;

    // False when paddr was visited before.
    bool Visit(uint64_t paddr) {
        if (many.empty()) {
            if (std::find(few, few + fewCount, paddr) != few + fewCount) return false;
            if (fewCount < kInline) {
                few[fewCount++] = paddr;
                return true;
            }
            many.insert(few, few + fewCount);
        }
        return many.insert(paddr).second;
    }
};

BTree::BTree(Container &container, const ObjectMap *omap, uint64_t rootOid, uint32_t subtype,
             uint32_t fixedKeySize, uint32_t fixedValueSize)
    : mContainer(container), mOmap(omap), mRootOid(rootOid), mSubtype(subtype), mFixedKeySize(fixedKeySize),
      mFixedValueSize(fixedValueSize), mId(container.NewTreeId()) {}

Result<std::shared_ptr<const Node>> BTree::Child(const Node &parent, size_t slot, bool keep) const {
    if (parent.children.size() != parent.Count()) parent.children.resize(parent.Count());
    Node::ChildLink &link = parent.children[slot];
    if (link.tree == mId) {
        if (auto child = link.node.lock()) {
            child->used = true;
            return child;
        }
    }
    auto child = ReadChild(LoadU64(parent.Value(slot), 0), parent.level - 1, false, keep);
    if (child && keep) link = {*child, mId};
    return child;
}

Result<std::shared_ptr<const Node>> BTree::ReadChild(uint64_t oid, int level, bool root, bool keep) const {
    uint64_t paddr = oid;
    bool noHeader = false;
    if (mOmap) {
        auto mapping = mOmap->Lookup(oid);
        if (!mapping) return mapping.Err();
        if (mapping->flags & L::omap::ValEncrypted)
            return Fail("tree node " + std::to_string(oid) + " is encrypted and needs a key");
        paddr = mapping->paddr;
        noHeader = (mapping->flags & L::omap::ValNoHeader) != 0;
    }
    NodeExpectation expect;
    expect.oid = oid;
    expect.maxXid = mContainer.Xid();
    expect.subtype = mSubtype;
    expect.root = root;
    expect.level = level;
    expect.fixedKeySize = mFixedKeySize;
    expect.fixedValueSize = mFixedValueSize;
    expect.noHeader = noHeader;
    return mContainer.ReadNode(paddr, expect, keep);
}

Status BTree::CheckRoot() const {
    if (mRoot) return {};
    auto root = ReadChild(mRootOid, -1, true);
    if (!root) return root.Err();
    mContainer.ExpectTree((*root)->infoNodeCount);
    mRoot = *root;
    return {};
}

Status BTree::Walk(const RangeTest &test, const Visitor &visit, const HeadKey *head) const {
    auto st = CheckRoot();
    if (!st) return st;
    WalkState state;
    state.test = &test;
    state.head = head;
    state.Visit(mRoot->paddr);
    return WalkNode(*mRoot, visit, state, 0);
}

Status BTree::Scan(const Visitor &visit) const {
    auto st = CheckRoot();
    if (!st) return st;
    WalkState state;
    state.scan = true;
    RangeTest all = [](Bytes) { return 0; };
    state.test = &all;
    state.Visit(mRoot->paddr);
    return WalkNode(*mRoot, visit, state, 0);
}

Status BTree::WalkNode(const Node &node, const Visitor &visit, WalkState &state, int depth) const {
    size_t n = node.Count();
    // The keys are sorted: search for the first one not below the range.
    size_t lo = 0, hi = n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (state.Compare(node, mid) < 0) lo = mid + 1;
        else hi = mid;
    }
    if (node.IsLeaf()) {
        for (size_t i = lo; i < n && !state.done; ++i) {
            int c = state.Compare(node, i);
            if (c < 0) continue;
            if (c > 0) {
                state.done = true;
                break;
            }
            if (!visit(node.Key(i), node.Value(i))) state.done = true;
        }
        return {};
    }
    // Child i holds the keys from key i up to key i+1: start at the last child whose
    // first key lies below the range.
    size_t start = lo == 0 ? 0 : lo - 1;
    for (size_t i = start; i < n && !state.done; ++i) {
        if (state.Compare(node, i) > 0) {
            state.done = true;
            break;
        }
        auto child = Child(node, i, !(state.scan && node.level == 1));
        if (!child)
            return Fail(child.Message() + " (child " + std::to_string(i) + " of the level-" +
                        std::to_string(node.level) + " node at block " + std::to_string(node.paddr) + ")");
        if (!state.Visit((*child)->paddr))
            return Fail("B-tree node at block " + std::to_string((*child)->paddr) + " is reached twice");
        auto st = WalkNode(**child, visit, state, depth + 1);
        if (!st) return st;
    }
    return {};
}

}  // namespace corvane
