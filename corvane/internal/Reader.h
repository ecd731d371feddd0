// The library's reader of APFS containers, for use inside corvane/.
// Not thread-safe: the C interface serialises calls with the disk handle's lock
// (see Handle.h). Every failure is a Result carrying a message; damaged records
// that can be passed over are reported through a Notes list instead.
#pragma once

#include <cstdint>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane/corvane.h"
#include "corvane/internal/ByteReader.h"
#include "corvane/internal/Result.h"

namespace corvane {

using Notes = std::vector<std::string>;

// ---- Source of bytes -------------------------------------------------------

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual Status ReadAt(uint64_t offset, size_t count, uint8_t *out) = 0;
    virtual uint64_t Size() const = 0;
    // Copies count bytes at offset into the file open as fd, at fdOffset,
    // inside the kernel. False when this source cannot: the caller then
    // reads and writes itself, and fd's bytes in that range are undefined.
    virtual bool CopyToFile(uint64_t offset, size_t count, int fd, uint64_t fdOffset) {
        (void)offset, (void)count, (void)fd, (void)fdOffset;
        return false;
    }
};

// Opens a file or block device read-only.
Result<std::unique_ptr<ByteSource>> OpenFileSource(const std::string &path);
std::unique_ptr<ByteSource> MakeMemorySource(std::vector<uint8_t> bytes);
// Reads through the caller's callback (openDiskWithReader).
std::unique_ptr<ByteSource> MakeCallbackSource(CorvaneReadProc read, void *context, uint64_t size);

// ---- Checksums -------------------------------------------------------------

uint64_t Fletcher64(Bytes object);   // over bytes 8..end of an object
bool ChecksumOk(Bytes object);        // compares with the stored value at byte 0

// ---- B-tree nodes ----------------------------------------------------------

struct Node {
    uint64_t paddr = 0;
    uint64_t oid = 0;
    uint64_t xid = 0;
    uint32_t type = 0;
    uint32_t subtype = 0;
    uint16_t flags = 0;
    uint16_t level = 0;
    std::vector<uint8_t> block;
    struct Slot {
        uint32_t keyOffset, keyLength, valueOffset, valueLength;
    };
    std::vector<Slot> items;  // every slot lies inside block, checked when parsed
    // Each key's first eight bytes as a number in key order (see HeadOf): a
    // search that can decide on them reads one dense array instead of the
    // scattered keys.
    std::vector<uint64_t> heads;
    // From the info block of a root node.
    bool hasInfo = false;
    uint32_t infoKeySize = 0;
    uint32_t infoValueSize = 0;
    uint64_t infoNodeCount = 0;  // the tree's node count as stored: a hint, never trusted

    // Set on every use, cleared by the node cache's clock hand.
    mutable bool used = false;
    // An index node's children as read before, by slot: a walk goes down
    // without asking the object map and the cache again. A link holds its
    // child weakly (the cache decides what stays) and counts only for the
    // tree that made it, since the same block could be reached through
    // another object map.
    struct ChildLink {
        std::weak_ptr<const Node> node;
        uint64_t tree = 0;
    };
    mutable std::vector<ChildLink> children;

    bool IsLeaf() const { return level == 0; }
    size_t MemoryBytes() const {
        return sizeof(Node) + block.capacity() + items.capacity() * sizeof(Slot) + heads.capacity() * 8 +
               (level ? items.size() * sizeof(ChildLink) : 0);
    }
    size_t Count() const { return items.size(); }
    Bytes Key(size_t i) const { return Bytes(block).subspan(items[i].keyOffset, items[i].keyLength); }
    Bytes Value(size_t i) const { return Bytes(block).subspan(items[i].valueOffset, items[i].valueLength); }
};

struct NodeExpectation {
    uint64_t oid = 0;          // the oid the header must carry
    uint64_t maxXid = 0;       // a node newer than the checkpoint is stale or foreign
    uint32_t subtype = 0;      // tree kind (object map or file-system tree)
    bool root = false;
    int level = -1;            // -1: any level
    uint32_t fixedKeySize = 0; // for trees of fixed-size records
    uint32_t fixedValueSize = 0;
    // Stored without an object header (the object map says so; the nodes of
    // a sealed volume's file-system tree): no checksum, oid or type to check.
    bool noHeader = false;
};

// A key's first eight bytes as a number that sorts as the keys do: in a
// file-system tree the object id (low 60 bits) then the record type (high 4
// bits); in other trees the number as stored (the object map's object id).
// A key shorter than eight bytes has head 0.
uint64_t HeadOf(Bytes key, uint32_t subtype);

// Validates the header, the table of contents and every key and value position.
Result<std::shared_ptr<const Node>> ParseNode(std::vector<uint8_t> block, uint64_t paddr,
                                               const NodeExpectation &expect);

// Parsed nodes by block number, with a bound on the memory they take. When
// full, a clock hand passes over the nodes: one used since its last pass
// stays, the first one not used goes (close to least recently used, but a
// hit only sets a flag instead of reordering a list).
class NodeCache {
public:
    explicit NodeCache(size_t maxBytes) : mMaxBytes(maxBytes) {}
    std::shared_ptr<const Node> Find(uint64_t paddr);
    void Insert(std::shared_ptr<const Node> node);
    size_t BytesHeld() const { return mBytes; }
    size_t MaxBytes() const { return mMaxBytes; }
    size_t Count() const { return mIndex.size(); }
    void Grow(size_t maxBytes) { mMaxBytes = std::max(mMaxBytes, maxBytes); }

private:
    size_t mMaxBytes;
    size_t mBytes = 0;
    std::vector<std::shared_ptr<const Node>> mSlots;  // null: free
    std::vector<uint32_t> mFree;                      // indexes of free slots
    std::unordered_map<uint64_t, uint32_t> mIndex;    // block number to slot
    size_t mHand = 0;
};

class Container;
class ObjectMap;

// One B-tree: a walk visits, in key order, the records that a range test
// accepts. The test answers -1 below the range, 0 inside, +1 above it.
class BTree {
public:
    using RangeTest = std::function<int(Bytes key)>;
    using Visitor = std::function<bool(Bytes key, Bytes value)>;  // false stops the walk
    // The range as a node head (see HeadOf): keys whose head is below it lie
    // below the range, above it above. An equal head puts the key in the
    // range when `decides`, otherwise the range test is asked.
    struct HeadKey {
        uint64_t value = 0;
        bool decides = false;
    };

    BTree(Container &container, const ObjectMap *omap, uint64_t rootOid, uint32_t subtype,
          uint32_t fixedKeySize, uint32_t fixedValueSize);
    Status Walk(const RangeTest &test, const Visitor &visit, const HeadKey *head = nullptr) const;
    // A walk over every record, each leaf read once: the leaves do not
    // displace what the node cache holds for lookups.
    Status Scan(const Visitor &visit) const;
    Status CheckRoot() const;

private:
    Result<std::shared_ptr<const Node>> ReadChild(uint64_t oid, int level, bool root, bool keep = true) const;
    Result<std::shared_ptr<const Node>> Child(const Node &parent, size_t slot, bool keep) const;
    // The range test travels in the walk's state.
    Status WalkNode(const Node &node, const Visitor &visit, struct WalkState &state, int depth) const;

    Container &mContainer;
    const ObjectMap *mOmap;  // null: child pointers are block numbers
    uint64_t mRootOid;
    uint32_t mSubtype;
    uint32_t mFixedKeySize;
    uint32_t mFixedValueSize;
    uint64_t mId;  // names this tree in its nodes' child links
    // Every walk starts here: kept once read, outside the node cache.
    mutable std::shared_ptr<const Node> mRoot;
};

// ---- Object map ------------------------------------------------------------

struct OmapMapping {
    uint64_t paddr = 0;
    uint32_t flags = 0;
    uint32_t size = 0;
};

class ObjectMap {
public:
    static Result<std::unique_ptr<ObjectMap>> Load(Container &container, uint64_t omapPaddr, uint64_t xid);
    // The newest mapping of oid not newer than the checkpoint.
    Result<OmapMapping> Lookup(uint64_t oid) const;

private:
    ObjectMap(Container &container, uint64_t treeOid, uint64_t xid);
    Container &mContainer;
    BTree mTree;
    uint64_t mXid;
    mutable std::unordered_map<uint64_t, OmapMapping> mMemo;
};

// ---- File-system records ---------------------------------------------------

struct Dstream {
    uint64_t size = 0;
    uint64_t allocedSize = 0;
    uint64_t defaultCryptoId = 0;
};

struct InodeRecord {
    uint64_t id = 0;
    uint64_t parentId = 0;
    uint64_t privateId = 0;  // the data stream id
    uint64_t created = 0, modified = 0, changed = 0, accessed = 0;
    uint64_t internalFlags = 0;
    int32_t nlinkOrChildren = 0;
    uint32_t bsdFlags = 0;
    uint32_t uid = 0, gid = 0;
    uint16_t mode = 0;
    uint64_t uncompressedSize = 0;
    std::string name;
    std::optional<Dstream> dstream;
    uint64_t sparseBytes = 0;

    bool IsDirectory() const;
    bool IsRegular() const;
    bool IsSymlink() const;
    bool IsCompressed() const;  // flagged compressed by its BSD flags
};
Result<InodeRecord> ParseInode(uint64_t id, Bytes value);

struct DirEntryRecord {
    uint64_t parentId = 0;
    uint64_t fileId = 0;
    uint64_t dateAdded = 0;
    uint16_t dtType = 0;
    std::string name;
};
Result<DirEntryRecord> ParseDirRecord(Bytes key, Bytes value, bool hashedKeys);

struct XattrRecord {
    std::string name;
    uint16_t flags = 0;
    bool isStream = false;
    std::vector<uint8_t> inlineData;  // embedded attributes
    uint64_t streamId = 0;            // stream attributes
    Dstream dstream;
    uint64_t Size() const { return isStream ? dstream.size : inlineData.size(); }
};
Result<XattrRecord> ParseXattr(Bytes key, Bytes value);

struct FileExtentRecord {
    uint64_t logicalOffset = 0;
    uint64_t length = 0;
    uint64_t physBlock = 0;  // 0: a hole
    uint64_t cryptoId = 0;
    bool IsHole() const { return physBlock == 0; }
};
Result<FileExtentRecord> ParseFileExtent(Bytes key, Bytes value);
Result<FileExtentRecord> ParseFextTreeRecord(Bytes key, Bytes value);

struct CompressionHeader {
    uint32_t type = 0;
    uint64_t uncompressedSize = 0;
};
// Recognises the header of a com.apple.decmpfs attribute.
Result<CompressionHeader> ParseCompressionHeader(Bytes attributeStart);

constexpr std::string_view kSymlinkAttribute = "com.apple.fs.symlink";
constexpr std::string_view kCompressionAttribute = "com.apple.decmpfs";
constexpr std::string_view kResourceForkAttribute = "com.apple.ResourceFork";

// ---- Volumes and the container ---------------------------------------------

struct VolumeSummary {
    uint64_t fsOid = 0;
    uint64_t superblockPaddr = 0;
    uint32_t fsIndex = 0;
    std::string name;
    uint8_t uuid[16] = {};
    uint64_t created = 0;
    uint64_t lastModified = 0;
    uint16_t role = 0;
    uint64_t fsFlags = 0;
    uint64_t incompatFeatures = 0;
    uint64_t numFiles = 0, numDirectories = 0, numSymlinks = 0;
    uint64_t omapPaddr = 0;
    uint64_t rootTreeOid = 0;
    uint32_t rootTreeType = 0;
    uint64_t fextTreeOid = 0;  // sealed volumes: where the file extents are

    bool Encrypted() const;
    bool Sealed() const;
    bool CaseSensitive() const;
    bool NormalizationInsensitive() const;
    bool HashedDirKeys() const;
};

class Volume {
public:
    const VolumeSummary &Summary() const { return mSummary; }

    // nullopt when the volume has no such inode.
    Result<std::optional<InodeRecord>> LookupInode(uint64_t id);
    // The records whose parent is parent, in tree order. Damaged records are
    // left out and named in notes.
    Status ListDirectory(uint64_t parent, std::vector<DirEntryRecord> &out, Notes &notes);
    // Every extent of a data stream, holes included, in logical order: from
    // the file-extent tree on a sealed volume, else from the file-system tree.
    Status ListExtents(uint64_t streamId, std::vector<FileExtentRecord> &out);
    Status ListXattrs(uint64_t id, std::vector<XattrRecord> &out, Notes &notes);
    Result<std::optional<XattrRecord>> FindXattr(uint64_t id, std::string_view name);
    // Reads bytes of a data stream of the given logical size; holes read as zeros.
    Status ReadStream(uint64_t streamId, uint64_t streamSize, uint64_t offset, std::span<uint8_t> out);
    Status ReadXattrData(const XattrRecord &attr, uint64_t offset, std::span<uint8_t> out);
    // The decmpfs header when the inode is compressed; nullopt for plain files.
    Result<std::optional<CompressionHeader>> Compression(const InodeRecord &inode);
    // Every record of the file-system tree in key order (for the catalogue writer).
    Status ForEachRecord(const BTree::Visitor &visit);

private:
    friend class Container;
    Volume(Container &container, VolumeSummary summary);
    Status Open();  // loads the object map and checks the tree root
    Status WalkPrefix(uint64_t oid, uint8_t type, const BTree::Visitor &visit);

    Container &mContainer;
    VolumeSummary mSummary;
    std::unique_ptr<ObjectMap> mOmap;
    std::unique_ptr<BTree> mTree;
    // Sealed volumes: the file-extent tree, or why it cannot be read.
    std::unique_ptr<BTree> mFextTree;
    std::string mFextTreeProblem;
    // The extents of the stream read last: a file is read in many pieces.
    uint64_t mCachedStream = 0;
    std::vector<FileExtentRecord> mCachedExtents;
};

class Container {
public:
    // Opens the container whose block 0 lies at byteOffset of the source.
    static Result<std::unique_ptr<Container>> Open(std::unique_ptr<ByteSource> source, uint64_t byteOffset,
                                                  Notes &notes);
    ~Container();

    uint32_t BlockSize() const { return mBlockSize; }
    uint64_t BlockCount() const { return mBlockCount; }
    uint64_t Xid() const { return mXid; }
    uint64_t SuperblockPaddr() const { return mSuperblockPaddr; }
    // Bytes from the container's start that opening it again and reading it
    // may touch: the largest block count any superblock it tried named, and
    // the blocks searched for a copy of block 0. Saturates at UINT64_MAX.
    uint64_t Reach() const { return mReach; }

    int VolumeCount() const { return static_cast<int>(mFsOids.size()); }
    // The volume at index; opened on first use and kept.
    Result<Volume *> GetVolume(int index);
    // Summary only: works also where the file-system tree cannot be read.
    Result<VolumeSummary> GetVolumeSummary(int index);

    // Bytes from the start of a container block; refused past the container's end.
    Status ReadBytes(uint64_t block, size_t count, uint8_t *out);
    // The same bytes into the file fd at fdOffset without passing through
    // memory, where the source allows; false when not done (see ByteSource).
    bool CopyBytesToFile(uint64_t block, size_t count, int fd, uint64_t fdOffset);
    // One whole block that must be an object with a valid checksum.
    Result<std::vector<uint8_t>> ReadObjectBlock(uint64_t paddr, const char *what);
    // A parsed B-tree node through the node cache; one read with keep false
    // is not added to it.
    Result<std::shared_ptr<const Node>> ReadNode(uint64_t paddr, const NodeExpectation &expect, bool keep = true);
    const NodeCache &Cache() const { return mCache; }
    // Nodes read from the source so far (cache misses): a walk in folder
    // order should read each node of the trees about once.
    uint64_t NodeReads() const { return mNodeReads; }
    // A tree of about `nodes` nodes is in use: the node cache grows to hold
    // every tree opened so far, between kNodeCacheFloor and kNodeCacheCeiling.
    void ExpectTree(uint64_t nodes);
    static constexpr size_t kNodeCacheFloor = size_t(64) << 20;
    static constexpr size_t kNodeCacheCeiling = size_t(1) << 30;
    uint64_t NewTreeId() { return ++mTreeIds; }

private:
    Container(std::unique_ptr<ByteSource> source, uint64_t byteOffset);
    Status ReadRaw(uint64_t block, size_t count, uint8_t *out);
    Status CheckRange(uint64_t block, size_t count) const;
    void Reaches(uint64_t blocks, uint64_t blockSize);

    std::unique_ptr<ByteSource> mSource;
    uint64_t mByteOffset;
    uint32_t mBlockSize = 4096;
    uint64_t mBlockCount = 0;
    uint64_t mReach = 0;
    uint64_t mXid = 0;
    uint64_t mSuperblockPaddr = 0;
    std::unique_ptr<ObjectMap> mOmap;
    std::vector<uint64_t> mFsOids;
    std::vector<std::unique_ptr<Volume>> mVolumes;
    NodeCache mCache;
    uint64_t mNodeReads = 0;
    uint64_t mTreeNodes = 0;  // sum of the node counts of the trees opened
    uint64_t mTreeIds = 0;
};

}  // namespace corvane
