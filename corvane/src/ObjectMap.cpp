// The object map: virtual object ids to block numbers, newest version not
// newer than the checkpoint.
#include "corvane/internal/Layouts.h"
#include "corvane/internal/Reader.h"

namespace corvane {
namespace L = layout;

ObjectMap::ObjectMap(Container &container, uint64_t treeOid, uint64_t xid)
    : mContainer(container),
      mTree(container, nullptr, treeOid, L::obj::TypeOmap, L::omap::KeySize, L::omap::ValSizeBytes), mXid(xid) {}

Result<std::unique_ptr<ObjectMap>> ObjectMap::Load(Container &container, uint64_t omapPaddr, uint64_t xid) {
    auto block = container.ReadObjectBlock(omapPaddr, "object map");
    if (!block) return block.Err();
    Bytes b(*block);
    uint32_t type = LoadU32(b, L::obj::Type);
    if ((type & L::obj::TypeMask) != L::obj::TypeOmap)
        return Fail("object map at block " + std::to_string(omapPaddr) + ": found object type " +
                    std::to_string(type & L::obj::TypeMask));
    uint32_t treeType = LoadU32(b, L::omap::TreeType);
    uint64_t treeOid = LoadU64(b, L::omap::TreeOid);
    if ((treeType & L::obj::StorageMask) != L::obj::Physical)
        return Fail("object map at block " + std::to_string(omapPaddr) + ": its tree is not a physical object");
    std::unique_ptr<ObjectMap> map(new ObjectMap(container, treeOid, xid));
    auto st = map->mTree.CheckRoot();
    if (!st) return Fail("object map at block " + std::to_string(omapPaddr) + ": " + st.Message());
    return map;
}

Result<OmapMapping> ObjectMap::Lookup(uint64_t oid) const {
    if (auto it = mMemo.find(oid); it != mMemo.end()) return it->second;
    std::optional<OmapMapping> found;
    uint64_t xid = mXid;
    auto test = [oid, xid](Bytes key) {
        uint64_t k = LoadU64(key, L::omap::KeyOid), kx = LoadU64(key, L::omap::KeyXid);
        if (k < oid) return -1;
        if (k > oid || kx > xid) return 1;
        return 0;
    };
    // A key's head is its object id: the transaction decides between equal ones.
    BTree::HeadKey head{oid, false};
    auto st = mTree.Walk(test, [&](Bytes, Bytes value) {
        if (value.size() < L::omap::ValSizeBytes) return true;
        OmapMapping m{LoadU64(value, L::omap::ValPaddr), LoadU32(value, L::omap::ValFlags),
                      LoadU32(value, L::omap::ValSize)};
        found = m;  // later keys carry newer transactions
        return true;
    }, &head);
    if (!st) return st.Err();
    if (!found || (found->flags & L::omap::ValDeleted))
        return Fail("object " + std::to_string(oid) + " is not in the object map");
    if (found->paddr == 0 || found->paddr >= mContainer.BlockCount())
        return Fail("object " + std::to_string(oid) + " maps to block " + std::to_string(found->paddr) +
                    ", outside the container");
    // As many mappings as the node cache can hold nodes of 4 KiB: a tree that
    // fits the cache never has its mappings looked up twice.
    if (mMemo.size() >= Container::kNodeCacheCeiling / 4096) mMemo.clear();
    mMemo.emplace(oid, *found);
    return *found;
}

}  // namespace corvane
