// Lays out and writes a whole container in one pass over the blocks:
//   0                      container superblock
//   descriptor area        checkpoint maps and superblocks
//   data area              reaper, space manager, two empty free queues
//   internal-pool bitmaps, internal pool (chunk-info blocks, chunk bitmaps)
//   then every allocated object and file block, contiguous, up to UsedEnd.
// Everything below UsedEnd is allocated and everything above it is free,
// which keeps the space manager's bitmaps trivial to state.
#include "testkit/apfsbuilder/ApfsBuilder.h"

#include "testkit/apfsbuilder/ApfsFormat.h"
#include "testkit/apfsbuilder/BTreeWriter.h"
#include "testkit/apfsbuilder/NameKey.h"
#include "testkit/apfsbuilder/VolumeModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace ApfsBuilder {

using namespace Format;

namespace {

constexpr uint64_t BlocksPerChunk = 8ull * BlockSize;
constexpr uint64_t ChunksPerCib = (BlockSize - 40) / 32;
constexpr uint64_t CibsPerCab = (BlockSize - 40) / 8;
constexpr uint64_t MinBlockCount = 32768; // 128 MiB; smaller containers use other free-queue rules
constexpr uint64_t Xid = 3;               // newest valid checkpoint
constexpr uint64_t OidSpaceman = OidReservedCount;
constexpr uint64_t OidReaper = OidReservedCount + 1;
constexpr uint64_t OidIpFreeQueue = OidReservedCount + 2;
constexpr uint64_t OidMainFreeQueue = OidReservedCount + 3;
constexpr uint64_t FirstVirtualOid = OidReservedCount + 4;
constexpr size_t WriteChunk = 1 << 20;

uint64_t DivUp(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

void ParseUuid(const std::string& text, uint8_t* out) {
  std::string hex;
  for (char c : text)
    if (c != '-')
      hex += c;
  if (hex.size() != 32 || text.size() != 36)
    throw std::runtime_error("UUID \"" + text + "\" is not in the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
  for (int i = 0; i < 16; ++i) {
    size_t used = 0;
    int v = std::stoi(hex.substr(size_t(i) * 2, 2), &used, 16);
    if (used != 2)
      throw std::runtime_error("UUID \"" + text + "\" has a non-hex digit");
    out[i] = uint8_t(v);
  }
}

// A stable UUID from a text, so that images are reproducible.
void DeriveUuid(std::string_view seed, uint8_t* out) {
  uint32_t h = 0xffffffff;
  for (int i = 0; i < 4; ++i) {
    h = Crc32c(h, seed.data(), seed.size());
    Put32(out + i * 4, h ^ (0x9e3779b9u * uint32_t(i + 1)));
  }
  out[6] = uint8_t((out[6] & 0x0f) | 0x40);
  out[8] = uint8_t((out[8] & 0x3f) | 0x80);
}

uint16_t IpFreeQueueNodeLimit(uint64_t chunks) {
  uint16_t limit = chunks < 376 ? 1 : uint16_t(2 + 3 * (chunks - 376) / 1127);
  return limit == 2 ? 3 : limit;
}

uint16_t MainFreeQueueNodeLimit(uint64_t blocks) {
  uint16_t limit;
  if (blocks < 0x40000)
    limit = uint16_t(1 + (blocks - 1) / 4544);
  else if (blocks < 0x100000)
    limit = uint16_t(116 + (blocks - 261281) / 2272);
  else
    limit = 512;
  return limit == 2 ? 3 : limit;
}

struct PhysExtent {
  uint64_t Block;
  uint64_t Count;
  uint64_t Owner;
};

struct ExtentPlan {
  uint64_t Logical;
  uint64_t Length; // bytes, a multiple of the block size
  bool Hole;
};

} // namespace

class ContainerWriter {
public:
  ContainerWriter(Container& container, std::vector<std::unique_ptr<Volume>>& volumes, const WriteOptions& options,
                  uint64_t defaultTime)
      : mContainer(container), mVolumes(volumes), mOptions(options), mDefaultTime(defaultTime) {}
  ~ContainerWriter() {
    if (mFd >= 0)
      ::close(mFd);
  }

  WriteResult Run(const std::string& path);

private:
  struct Geometry {
    uint64_t Blocks = 0;
    uint64_t DescBase = 1, DescBlocks = 64;
    uint64_t DataBase = 0, DataBlocks = 0;
    uint64_t Chunks = 0, Cibs = 0, Cabs = 0;
    uint64_t IpBlocks = 0, IpBmSize = 0, IpBmBlocks = 0, IpBmBase = 0, IpBase = 0;
    uint32_t XidOff = 0x150, BitmapOff = 0, FreeNextOff = 0, CibAddrOff = 0;
    uint64_t SpacemanBlocks = 0;
    uint64_t ReaperBlock = 0, SpacemanBlock = 0, IpFqBlock = 0, MainFqBlock = 0, EphemeralBlocks = 0;
    uint64_t AllocStart = 0;
  };

  struct VolumeState {
    uint64_t Oid = 0;
    uint64_t SuperblockBlock = 0;
    uint64_t AllocCount = 0; // blocks the volume owns
    std::vector<PhysExtent> Extents;
    std::vector<std::pair<uint64_t, uint64_t>> NodeMap; // virtual oid -> block
    std::unique_ptr<BTreeWriter> Tree;
    uint64_t Files = 0, Folders = 0, Symlinks = 0;
    uint64_t LastModified = 0;
  };

  void Plan();
  uint64_t Alloc(uint64_t count);
  void WriteAt(uint64_t block, std::span<const uint8_t> data);
  void WriteZeros(uint64_t block, uint64_t count);
  uint64_t Time(uint64_t t) const { return t ? t : mDefaultTime; }

  VolumeInfo WriteVolume(Volume::Impl& v, VolumeState& state, uint64_t oid = 0);
  uint64_t WriteOlderState(const std::vector<uint64_t>& volumeOids);
  void EmitObject(Volume::Impl& v, VolumeState& state, uint64_t id);
  void EmitInode(Volume::Impl& v, VolumeState& state, uint32_t entryIndex);
  void EmitFolderRecords(Volume::Impl& v, VolumeState& state, uint64_t folder, const std::vector<uint32_t>& children);
  void EmitExtents(VolumeState& state, uint64_t owner, const std::vector<ExtentPlan>& plan, const Content* content,
                   const std::string* inlineData, uint64_t size);
  std::vector<ExtentPlan> PlanExtents(const Content* content, uint64_t size, uint64_t& sparseBytes) const;
  void Add(VolumeState& state, const Bytes& key, const Bytes& value) { state.Tree->Add(key.Data, value.Data); }
  BTreeResult WriteEmptyTree(uint32_t storage, uint32_t subtype, uint32_t flags, uint32_t fixedKey, uint32_t fixedValue,
                             uint64_t oid, uint64_t block);
  void WriteOmap(uint64_t block, uint32_t flags, const std::vector<std::pair<uint64_t, uint64_t>>& map,
                 uint64_t& nodeCount);
  void WriteSpaceman();
  void WriteCheckpoints(uint64_t omapBlock, uint64_t olderOmapBlock, const std::vector<uint64_t>& volumeOids);

  Container& mContainer;
  std::vector<std::unique_ptr<Volume>>& mVolumes;
  WriteOptions mOptions;
  uint64_t mDefaultTime;
  int mFd = -1;
  Geometry mGeo;
  uint64_t mNext = 0;
  uint64_t mNextOid = FirstVirtualOid;
  uint64_t mXid = Xid; // transaction the objects being written belong to
  uint64_t mUsedEnd = 0;
  uint64_t mDamagedOmap = 0;
  std::vector<uint8_t> mBuffer;
};

void ContainerWriter::Plan() {
  // Size the container to the content unless the caller fixed it.
  uint64_t blocks = mOptions.BlockCount;
  if (blocks == 0) {
    uint64_t data = 0, meta = 0;
    for (auto& volume : mVolumes) {
      Volume::Impl& v = *volume->mImpl;
      for (const Entry& e : v.Entries) {
        meta += 200 + 2 * e.Name.size();
        if (e.Content == NoIndex)
          continue;
        const Content& c = v.Contents[e.Content];
        if (c.Sparse) {
          for (const DataRange& r : c.Ranges)
            data += DivUp(r.Length, BlockSize) + 1;
        } else {
          data += DivUp(e.Size, BlockSize);
        }
        meta += 64;
      }
      for (const Xattr& x : v.Xattrs) {
        meta += 64 + x.Name.size() + (x.Stream ? 48 : x.Value.size());
        if (x.Stream)
          data += DivUp(x.Value.size(), BlockSize);
      }
    }
    blocks = data + 3 * DivUp(meta, BlockSize / 2) + 2048;
    blocks = std::max(blocks + blocks / 16, MinBlockCount);
    // Each 512 MiB of container allows one more volume.
    blocks = std::max<uint64_t>(blocks, (mVolumes.size() - 1) * (512ull << 20) / BlockSize + 1);
  }
  if (blocks < MinBlockCount)
    throw std::runtime_error("containers below 128 MiB (32768 blocks) are not supported");
  uint64_t maxVolumes = std::min<uint64_t>(100, DivUp(blocks * BlockSize, 512ull << 20));
  if (mVolumes.size() > maxVolumes)
    throw std::runtime_error("a container of " + std::to_string(blocks) + " blocks holds at most " +
                             std::to_string(maxVolumes) + " volumes");
  Geometry& g = mGeo;
  g.Blocks = blocks;
  g.Chunks = DivUp(blocks, BlocksPerChunk);
  g.Cibs = DivUp(g.Chunks, ChunksPerCib);
  g.Cabs = DivUp(g.Cibs, CibsPerCab);
  if (g.Cabs == 1)
    g.Cabs = 0;
  g.IpBlocks = (g.Chunks + g.Cibs + g.Cabs) * 3;
  g.IpBmSize = DivUp(g.IpBlocks, BlocksPerChunk);
  g.IpBmBlocks = 16 * g.IpBmSize;
  g.BitmapOff = uint32_t(g.XidOff + 8 * g.IpBmSize);
  g.FreeNextOff = uint32_t(g.BitmapOff + DivUp(2 * g.IpBmSize, 8) * 8);
  g.CibAddrOff = uint32_t(g.FreeNextOff + g.IpBmBlocks * 2);
  uint64_t addrEntries = g.Cabs ? g.Cabs : g.Cibs;
  g.SpacemanBlocks = DivUp(addrEntries * 8 + g.CibAddrOff + 8, BlockSize);
  g.EphemeralBlocks = 3 + g.SpacemanBlocks;
  g.DataBase = g.DescBase + g.DescBlocks;
  // Physical objects need block numbers above the reserved object ids, so
  // the data area stretches at least that far.
  g.DataBlocks = std::max<uint64_t>({64, g.EphemeralBlocks, OidReservedCount - g.DataBase});
  g.ReaperBlock = g.DataBase;
  g.SpacemanBlock = g.ReaperBlock + 1;
  g.IpFqBlock = g.SpacemanBlock + g.SpacemanBlocks;
  g.MainFqBlock = g.IpFqBlock + 1;
  g.IpBmBase = g.DataBase + g.DataBlocks;
  g.IpBase = g.IpBmBase + g.IpBmBlocks;
  g.AllocStart = g.IpBase + g.IpBlocks;
  if (g.AllocStart + 64 > blocks)
    throw std::runtime_error("container too small for its own metadata");
  mNext = g.AllocStart;
}

uint64_t ContainerWriter::Alloc(uint64_t count) {
  if (count > mGeo.Blocks || mNext > mGeo.Blocks - count)
    throw std::runtime_error("container of " + std::to_string(mGeo.Blocks) +
                             " blocks is full; give a larger BlockCount");
  uint64_t block = mNext;
  mNext += count;
  return block;
}

void ContainerWriter::WriteAt(uint64_t block, std::span<const uint8_t> data) {
  uint64_t offset = mOptions.Offset + block * BlockSize;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(mFd, data.data() + done, data.size() - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
    }
    done += size_t(n);
  }
}

void ContainerWriter::WriteZeros(uint64_t block, uint64_t count) {
  std::vector<uint8_t> zeros(BlockSize * 64);
  while (count) {
    uint64_t n = std::min<uint64_t>(count, 64);
    WriteAt(block, std::span(zeros.data(), n * BlockSize));
    block += n;
    count -= n;
  }
}

std::vector<ExtentPlan> ContainerWriter::PlanExtents(const Content* content, uint64_t size,
                                                     uint64_t& sparseBytes) const {
  std::vector<ExtentPlan> plan;
  sparseBytes = 0;
  uint64_t end = DivUp(size, BlockSize) * BlockSize;
  if (!content || size == 0)
    return plan;
  if (!content->Sparse) {
    plan.push_back({0, end, false});
    return plan;
  }
  uint64_t cursor = 0;
  for (const DataRange& r : content->Ranges) {
    uint64_t first = r.Offset / BlockSize * BlockSize;
    uint64_t last = DivUp(r.Offset + r.Length, BlockSize) * BlockSize;
    if (!plan.empty() && !plan.back().Hole && first <= cursor) {
      // Ranges that share or touch a block become one extent.
      if (last > cursor) {
        plan.back().Length += last - cursor;
        cursor = last;
      }
      continue;
    }
    if (first > cursor)
      plan.push_back({cursor, first - cursor, true});
    plan.push_back({first, last - first, false});
    cursor = last;
  }
  if (cursor < end)
    plan.push_back({cursor, end - cursor, true});
  for (const ExtentPlan& p : plan)
    if (p.Hole)
      sparseBytes += p.Length;
  return plan;
}

void ContainerWriter::EmitExtents(VolumeState& state, uint64_t owner, const std::vector<ExtentPlan>& plan,
                                  const Content* content, const std::string* inlineData, uint64_t size) {
  for (const ExtentPlan& p : plan) {
    uint64_t physical = 0;
    if (!p.Hole) {
      uint64_t count = p.Length / BlockSize;
      physical = Alloc(count);
      state.AllocCount += count;
      if (!state.Extents.empty() && state.Extents.back().Owner == owner &&
          state.Extents.back().Block + state.Extents.back().Count == physical) {
        // Keep one physical extent per owner when its pieces are contiguous.
        state.Extents.back().Count += count;
      } else {
        state.Extents.push_back({physical, count, owner});
      }
      // Fill the blocks one piece at a time; bytes outside data ranges stay zero.
      mBuffer.resize(WriteChunk);
      for (uint64_t done = 0; done < p.Length; done += WriteChunk) {
        uint64_t pieceStart = p.Logical + done;
        size_t pieceLen = size_t(std::min<uint64_t>(WriteChunk, p.Length - done));
        std::fill(mBuffer.begin(), mBuffer.begin() + ptrdiff_t(pieceLen), 0);
        auto fill = [&](uint64_t from, uint64_t to) {
          uint64_t a = std::max(from, pieceStart), b = std::min(to, pieceStart + pieceLen);
          if (a >= b)
            return;
          std::span<uint8_t> out(mBuffer.data() + (a - pieceStart), size_t(b - a));
          if (inlineData)
            std::memcpy(out.data(), inlineData->data() + a, out.size());
          else if (content->Generate)
            content->Generate(a, out);
          else
            std::memcpy(out.data(), content->Data.data() + a, out.size());
        };
        if (content && content->Sparse) {
          for (const DataRange& r : content->Ranges)
            fill(r.Offset, r.Offset + r.Length);
        } else {
          fill(0, size);
        }
        WriteAt(physical + done / BlockSize, std::span(mBuffer.data(), pieceLen));
      }
    }
    Bytes key, value;
    key.U64(KeyHeader(owner, RecFileExtent)).U64(p.Logical);
    value.U64(p.Length).U64(physical).U64(0);
    Add(state, key, value);
  }
}

void ContainerWriter::EmitFolderRecords(Volume::Impl& v, VolumeState& state, uint64_t folder,
                                        const std::vector<uint32_t>& children) {
  struct Keyed {
    NameKey Key;
    uint32_t Index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(children.size());
  for (uint32_t c : children)
    keyed.push_back({MakeNameKey(v.Entries[c].Name, v.Options.CaseSensitive), c});
  // Two names clash when their folded forms are equal, whatever their byte
  // lengths; the records themselves sort by hash and length first.
  std::vector<const Keyed*> byForm;
  byForm.reserve(keyed.size());
  for (const Keyed& k : keyed)
    byForm.push_back(&k);
  std::sort(byForm.begin(), byForm.end(), [](const Keyed* a, const Keyed* b) { return a->Key.Folded < b->Key.Folded; });
  for (size_t i = 1; i < byForm.size(); ++i)
    if (byForm[i - 1]->Key.Folded == byForm[i]->Key.Folded)
      throw std::runtime_error("folder " + std::to_string(folder) + " holds \"" + v.Entries[byForm[i - 1]->Index].Name +
                               "\" and \"" + v.Entries[byForm[i]->Index].Name + "\", which the volume cannot tell apart");
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return NameKeyLess(a.Key, b.Key); });
  for (size_t i = 0; i < keyed.size(); ++i) {
    const Entry& e = v.Entries[keyed[i].Index];
    const Entry& target = e.Kind == EntryKind::Link ? v.Entries[v.EntryOfInode(e.Inode)] : e;
    uint16_t type = target.Kind == EntryKind::Folder ? DtDir : target.Kind == EntryKind::Symlink ? DtLnk : DtReg;
    Bytes key, value;
    key.U64(KeyHeader(folder, RecDirRec)).U32(keyed[i].Key.LengthAndHash).Raw(e.Name).U8(0);
    value.U64(e.Inode).U64(Time(e.Meta.CreateTime)).U16(type);
    if (e.SiblingId) {
      value.U16(1).U16(8).U8(DrecXfieldSiblingId).U8(0).U16(8).U64(e.SiblingId);
    }
    Add(state, key, value);
  }
}

void ContainerWriter::EmitInode(Volume::Impl& v, VolumeState& state, uint32_t entryIndex) {
  const Entry& e = v.Entries[entryIndex];
  const Content* content = e.Content == NoIndex ? nullptr : &v.Contents[e.Content];
  uint64_t sparseBytes = 0;
  std::vector<ExtentPlan> plan = PlanExtents(content, e.Size, sparseBytes);
  bool hasStream = e.Kind == EntryKind::File && !plan.empty();
  uint64_t allocated = 0;
  for (const ExtentPlan& p : plan)
    allocated += p.Length;

  auto xattrIt = v.XattrsOf.find(e.Inode);
  std::vector<uint32_t> xattrs;
  if (xattrIt != v.XattrsOf.end())
    xattrs = xattrIt->second;
  std::sort(xattrs.begin(), xattrs.end(), [&](uint32_t a, uint32_t b) { return v.Xattrs[a].Name < v.Xattrs[b].Name; });

  uint64_t flags = 0;
  for (uint32_t x : xattrs)
    if (v.Xattrs[x].Name == "com.apple.ResourceFork")
      flags |= InodeHasRsrcFork;
    else if (v.Xattrs[x].Name == "com.apple.system.Security")
      flags |= 0x40;
  if (sparseBytes)
    flags |= InodeIsSparse;

  uint32_t links = 1;
  auto namesIt = v.NamesOf.find(e.Inode);
  if (e.Kind == EntryKind::Folder)
    links = uint32_t(v.ChildLists[e.Children].size());
  else if (namesIt != v.NamesOf.end())
    links = uint32_t(namesIt->second.size());

  uint16_t typeBits = e.Kind == EntryKind::Folder ? 0040000 : e.Kind == EntryKind::Symlink ? 0120000 : 0100000;
  uint16_t perms = e.Meta.Permissions ? uint16_t(e.Meta.Permissions & 07777)
                                      : (e.Kind == EntryKind::File ? 0644 : 0755);

  // Extended fields: name, data stream, sparse byte count, each padded to 8.
  struct Field {
    uint8_t Type, Flags;
    Bytes Data;
  };
  std::vector<Field> fields;
  {
    Field name{XfieldName, XfDoNotCopy, {}};
    name.Data.Raw(e.Name).U8(0);
    fields.push_back(std::move(name));
  }
  if (hasStream) {
    Field stream{XfieldDstream, XfSystemField, {}};
    stream.Data.U64(e.Size).U64(allocated).U64(0).U64(e.Size).U64(0);
    fields.push_back(std::move(stream));
  }
  if (sparseBytes) {
    Field sparse{XfieldSparseBytes, uint8_t(XfSystemField | XfChildrenInherit), {}};
    sparse.Data.U64(sparseBytes);
    fields.push_back(std::move(sparse));
  }

  Bytes key, value;
  key.U64(KeyHeader(e.Inode, RecInode));
  value.U64(e.Parent).U64(e.Inode);
  value.U64(Time(e.Meta.CreateTime)).U64(Time(e.Meta.ModifyTime)).U64(Time(e.Meta.ChangeTime));
  value.U64(Time(e.Meta.AccessTime));
  value.U64(flags).U32(links).U32(0).U32(0).U32(e.Meta.BsdFlags).U32(e.Meta.Uid).U32(e.Meta.Gid);
  value.U16(uint16_t(typeBits | perms)).U16(0).U64(0);
  uint16_t used = 0;
  for (const Field& f : fields)
    used = uint16_t(used + (f.Data.Size() + 7) / 8 * 8);
  value.U16(uint16_t(fields.size())).U16(used);
  for (const Field& f : fields)
    value.U8(f.Type).U8(f.Flags).U16(uint16_t(f.Data.Size()));
  for (const Field& f : fields) {
    value.Raw(f.Data.Data);
    value.Zeros((8 - f.Data.Size() % 8) % 8);
  }
  Add(state, key, value);
  state.LastModified = std::max(state.LastModified, Time(e.Meta.ModifyTime));

  for (uint32_t x : xattrs) {
    const Xattr& a = v.Xattrs[x];
    Bytes xk, xv;
    xk.U64(KeyHeader(e.Inode, RecXattr)).U16(uint16_t(a.Name.size() + 1)).Raw(a.Name).U8(0);
    if (a.Stream) {
      uint64_t size = a.Value.size();
      xv.U16(XattrDataStream).U16(48).U64(a.StreamId);
      xv.U64(size).U64(DivUp(size, BlockSize) * BlockSize).U64(0).U64(size).U64(0);
    } else {
      uint16_t xflags = XattrDataEmbedded;
      if (a.Name == "com.apple.fs.symlink")
        xflags |= XattrFileSystemOwned;
      xv.U16(xflags).U16(uint16_t(a.Value.size())).Raw(a.Value);
    }
    Add(state, xk, xv);
  }

  if (namesIt != v.NamesOf.end()) {
    for (uint32_t n : namesIt->second) {
      const Entry& name = v.Entries[n];
      Bytes sk, sv;
      sk.U64(KeyHeader(e.Inode, RecSiblingLink)).U64(name.SiblingId);
      sv.U64(name.Parent).U16(uint16_t(name.Name.size() + 1)).Raw(name.Name).U8(0);
      Add(state, sk, sv);
    }
  }

  if (hasStream) {
    Bytes dk, dv;
    dk.U64(KeyHeader(e.Inode, RecDstreamId));
    dv.U32(1);
    Add(state, dk, dv);
    EmitExtents(state, e.Inode, plan, content, nullptr, e.Size);
  }

  if (e.Kind == EntryKind::Folder)
    EmitFolderRecords(v, state, e.Inode, v.ChildLists[e.Children]);
}

void ContainerWriter::EmitObject(Volume::Impl& v, VolumeState& state, uint64_t id) {
  const Slot& slot = v.Slots[id - MinUserInode];
  switch (slot.Kind) {
  case SlotKind::Inode: {
    const Entry& e = v.Entries[slot.Index];
    if (e.Kind == EntryKind::File)
      ++state.Files;
    else if (e.Kind == EntryKind::Folder)
      ++state.Folders;
    else if (e.Kind == EntryKind::Symlink)
      ++state.Symlinks;
    EmitInode(v, state, slot.Index);
    break;
  }
  case SlotKind::Sibling: {
    Bytes key, value;
    key.U64(KeyHeader(id, RecSiblingMap));
    value.U64(v.Entries[slot.Index].Inode);
    Add(state, key, value);
    break;
  }
  case SlotKind::XattrStream: {
    const Xattr& a = v.Xattrs[slot.Index];
    std::vector<ExtentPlan> plan{{0, DivUp(a.Value.size(), BlockSize) * BlockSize, false}};
    EmitExtents(state, id, plan, nullptr, &a.Value, a.Value.size());
    break;
  }
  }
}

BTreeResult ContainerWriter::WriteEmptyTree(uint32_t storage, uint32_t subtype, uint32_t flags, uint32_t fixedKey,
                                            uint32_t fixedValue, uint64_t oid, uint64_t block) {
  BTreeWriter tree({storage, subtype, flags, fixedKey, fixedValue, mXid}, [&] { return NodePlace{oid, block}; },
                   [&](uint64_t b, std::span<const uint8_t> data) { WriteAt(b, data); });
  return tree.Finish();
}

void ContainerWriter::WriteOmap(uint64_t block, uint32_t flags, const std::vector<std::pair<uint64_t, uint64_t>>& map,
                                uint64_t& nodeCount) {
  BTreeWriter tree({ObjPhysical, TypeOmap, BtreePhysical, 16, 16, mXid},
                   [&] {
                     uint64_t b = Alloc(1);
                     return NodePlace{b, b};
                   },
                   [&](uint64_t b, std::span<const uint8_t> data) { WriteAt(b, data); });
  for (auto [oid, paddr] : map) {
    Bytes key, value;
    key.U64(oid).U64(mXid);
    value.U32(0).U32(BlockSize).U64(paddr);
    tree.Add(key.Data, value.Data);
  }
  BTreeResult root = tree.Finish();
  nodeCount = root.Nodes;
  std::vector<uint8_t> omap(BlockSize);
  uint8_t* p = omap.data();
  Put32(p + 32, flags);
  Put32(p + 36, 0);
  Put32(p + 40, ObjPhysical | TypeBtree);
  Put32(p + 44, ObjPhysical | TypeBtree);
  Put64(p + 48, root.Root.Block);
  SetHeader(omap, block, mXid, ObjPhysical | TypeOmap, 0);
  WriteAt(block, omap);
}

VolumeInfo ContainerWriter::WriteVolume(Volume::Impl& v, VolumeState& state, uint64_t oid) {
  state.Oid = oid ? oid : mNextOid++;
  state.SuperblockBlock = Alloc(1);
  uint64_t omapBlock = Alloc(1);
  uint64_t snapBlock = Alloc(1);
  WriteEmptyTree(ObjPhysical, TypeSnapMetaTree, BtreePhysical | BtreeKvNonaligned, 0, 0, snapBlock, snapBlock);
  state.AllocCount += 2;

  state.Tree = std::make_unique<BTreeWriter>(
      BTreeConfig{ObjVirtual, TypeFsTree, BtreeKvNonaligned, 0, 0, mXid},
      [&] {
        NodePlace place{mNextOid++, Alloc(1)};
        state.NodeMap.emplace_back(place.Oid, place.Block);
        return place;
      },
      [&](uint64_t b, std::span<const uint8_t> data) { WriteAt(b, data); });

  // Object 1 holds the names of the root and private folders.
  {
    std::vector<uint32_t> top{0, 1};
    EmitFolderRecords(v, state, RootDirParent, top);
  }
  EmitInode(v, state, 0);
  EmitInode(v, state, 1);
  for (uint64_t id = MinUserInode; id < v.NextId; ++id)
    EmitObject(v, state, id);
  BTreeResult fsTree = state.Tree->Finish();
  state.Tree.reset();
  state.AllocCount += fsTree.Nodes;

  // The extent reference tree: one record per run of file blocks.
  BTreeWriter extents({ObjPhysical, TypeBlockRefTree, BtreePhysical | BtreeKvNonaligned, 0, 0, mXid},
                      [&] {
                        uint64_t b = Alloc(1);
                        return NodePlace{b, b};
                      },
                      [&](uint64_t b, std::span<const uint8_t> data) { WriteAt(b, data); });
  for (const PhysExtent& x : state.Extents) {
    Bytes key, value;
    key.U64(KeyHeader(x.Block, RecExtent));
    value.U64(x.Count | (1ull << 60)).U64(x.Owner).U32(1);
    extents.Add(key.Data, value.Data);
  }
  BTreeResult extentTree = extents.Finish();
  state.AllocCount += extentTree.Nodes;
  state.Extents.clear();
  state.Extents.shrink_to_fit();

  uint64_t omapNodes = 0;
  WriteOmap(omapBlock, 0, state.NodeMap, omapNodes);
  state.AllocCount += omapNodes;

  std::vector<uint8_t> sb(BlockSize);
  uint8_t* p = sb.data();
  Put32(p + 32, VsbMagic);
  Put32(p + 36, v.Index);
  Put64(p + 40, VolFeatureHardlinkMapRecords);
  Put64(p + 56, v.Options.CaseSensitive ? VolIncompatNormalizationInsensitive : VolIncompatCaseInsensitive);
  Put64(p + 64, mDefaultTime);
  Put64(p + 88, state.AllocCount);
  Put16(p + 96, 5);  // meta crypto major version
  Put32(p + 104, 6); // protection class F: no encryption
  Put16(p + 112, 1); // key revision
  Put32(p + 116, ObjVirtual | TypeBtree);
  Put32(p + 120, ObjPhysical | TypeBtree);
  Put32(p + 124, ObjPhysical | TypeBtree);
  Put64(p + 128, omapBlock);
  Put64(p + 136, fsTree.Root.Oid);
  Put64(p + 144, extentTree.Root.Block);
  Put64(p + 152, snapBlock);
  Put64(p + 176, v.NextId);
  Put64(p + 184, state.Files);
  Put64(p + 192, state.Folders);
  Put64(p + 200, state.Symlinks);
  Put64(p + 224, state.AllocCount);
  if (v.Options.Uuid.empty())
    DeriveUuid("volume:" + v.Options.Name + ":" + std::to_string(v.Index), p + 240);
  else
    ParseUuid(v.Options.Uuid, p + 240);
  Put64(p + 256, std::max(state.LastModified, mDefaultTime));
  Put64(p + 264, VolFsUnencrypted);
  std::string formatter = "ordanix apfsbuilder";
  std::memcpy(p + 272, formatter.data(), formatter.size());
  Put64(p + 304, mDefaultTime);
  Put64(p + 312, mXid);
  std::memcpy(p + 704, v.Options.Name.data(), v.Options.Name.size());
  Put32(p + 960, 3); // next document id
  Put16(p + 964, v.Options.Role);
  SetHeader(sb, state.Oid, mXid, ObjVirtual | TypeFs, 0);
  WriteAt(state.SuperblockBlock, sb);

  VolumeInfo info;
  info.Name = v.Options.Name;
  info.SuperblockBlock = state.SuperblockBlock;
  info.ObjectId = state.Oid;
  info.FsTreeDepth = fsTree.Depth;
  info.FsTreeNodes = fsTree.Nodes;
  info.Files = state.Files;
  info.Folders = state.Folders;
  info.Symlinks = state.Symlinks;
  return info;
}

// The state of the transaction before the newest: the same volumes, freshly
// made and still empty. It lives in blocks the newest state counts as free,
// as an older checkpoint's objects are once a newer one replaced them.
uint64_t ContainerWriter::WriteOlderState(const std::vector<uint64_t>& volumeOids) {
  mXid = Xid - 1;
  uint64_t omapBlock = Alloc(1);
  std::vector<std::pair<uint64_t, uint64_t>> volumeMap;
  for (size_t i = 0; i < mVolumes.size(); ++i) {
    Volume fresh(mVolumes[i]->Options(), uint32_t(i));
    VolumeState state;
    WriteVolume(*fresh.mImpl, state, volumeOids[i]);
    volumeMap.emplace_back(state.Oid, state.SuperblockBlock);
  }
  uint64_t nodes = 0;
  WriteOmap(omapBlock, 1, volumeMap, nodes);
  mXid = Xid;
  return omapBlock;
}

void ContainerWriter::WriteSpaceman() {
  const Geometry& g = mGeo;
  uint64_t usedEnd = mUsedEnd;
  uint64_t usedChunks = DivUp(usedEnd, BlocksPerChunk);
  uint64_t firstCib = g.IpBase, firstCab = g.IpBase + g.Cibs, firstBitmap = firstCab + g.Cabs;
  if (firstBitmap + usedChunks > g.IpBase + g.IpBlocks)
    throw std::runtime_error("internal pool too small");

  // Chunk bitmaps: every block below usedEnd is in use.
  std::vector<uint8_t> block(BlockSize);
  for (uint64_t c = 0; c < usedChunks; ++c) {
    std::fill(block.begin(), block.end(), 0);
    uint64_t start = c * BlocksPerChunk;
    uint64_t used = std::min(usedEnd, start + BlocksPerChunk) - start;
    std::memset(block.data(), 0xff, used / 8);
    if (used % 8)
      block[used / 8] = uint8_t((1u << (used % 8)) - 1);
    WriteAt(firstBitmap + c, block);
  }
  // Chunk-info blocks.
  for (uint64_t i = 0; i < g.Cibs; ++i) {
    std::fill(block.begin(), block.end(), 0);
    uint8_t* p = block.data();
    uint64_t firstChunk = i * ChunksPerCib;
    uint64_t count = std::min<uint64_t>(ChunksPerCib, g.Chunks - firstChunk);
    Put32(p + 32, uint32_t(i));
    Put32(p + 36, uint32_t(count));
    for (uint64_t k = 0; k < count; ++k) {
      uint64_t chunk = firstChunk + k;
      uint64_t start = chunk * BlocksPerChunk;
      uint64_t blocks = std::min<uint64_t>(BlocksPerChunk, g.Blocks - start);
      uint64_t used = usedEnd > start ? std::min(usedEnd - start, blocks) : 0;
      uint8_t* ci = p + 40 + k * 32;
      Put64(ci + 0, Xid);
      Put64(ci + 8, start);
      Put32(ci + 16, uint32_t(blocks));
      Put32(ci + 20, uint32_t(blocks - used));
      Put64(ci + 24, chunk < usedChunks ? firstBitmap + chunk : 0);
    }
    SetHeader(block, firstCib + i, Xid, ObjPhysical | TypeSpacemanCib, 0);
    WriteAt(firstCib + i, block);
  }
  for (uint64_t j = 0; j < g.Cabs; ++j) {
    std::fill(block.begin(), block.end(), 0);
    uint8_t* p = block.data();
    uint64_t count = std::min<uint64_t>(CibsPerCab, g.Cibs - j * CibsPerCab);
    Put32(p + 32, uint32_t(j));
    Put32(p + 36, uint32_t(count));
    for (uint64_t k = 0; k < count; ++k)
      Put64(p + 40 + k * 8, firstCib + j * CibsPerCab + k);
    SetHeader(block, firstCab + j, Xid, ObjPhysical | TypeSpacemanCab, 0);
    WriteAt(firstCab + j, block);
  }
  // Internal-pool bitmap: the first IpBmSize blocks are current, the rest free.
  WriteZeros(g.IpBmBase, g.IpBmBlocks);
  {
    std::vector<uint8_t> bitmap(g.IpBmSize * BlockSize);
    uint64_t usedIp = g.Cibs + g.Cabs + usedChunks;
    for (uint64_t i = 0; i < usedIp; ++i)
      bitmap[i / 8] = uint8_t(bitmap[i / 8] | (1u << (i % 8)));
    WriteAt(g.IpBmBase, bitmap);
  }

  std::vector<uint8_t> sm(g.SpacemanBlocks * BlockSize);
  uint8_t* p = sm.data();
  Put32(p + 32, BlockSize);
  Put32(p + 36, uint32_t(BlocksPerChunk));
  Put32(p + 40, uint32_t(ChunksPerCib));
  Put32(p + 44, uint32_t(CibsPerCab));
  Put64(p + 48, g.Blocks);
  Put64(p + 56, g.Chunks);
  Put32(p + 64, uint32_t(g.Cibs));
  Put32(p + 68, uint32_t(g.Cabs));
  Put64(p + 72, g.Blocks - usedEnd);
  Put32(p + 80, g.CibAddrOff);
  Put32(p + 48 + 48 + 32, uint32_t(g.CibAddrOff + (g.Cabs ? g.Cabs : g.Cibs) * 8));
  Put32(p + 148, 16); // internal-pool bitmap transaction multiplier
  Put64(p + 152, g.IpBlocks);
  Put32(p + 160, uint32_t(g.IpBmSize));
  Put32(p + 164, uint32_t(g.IpBmBlocks));
  Put64(p + 168, g.IpBmBase);
  Put64(p + 176, g.IpBase);
  Put64(p + 200 + 8, OidIpFreeQueue);
  Put16(p + 200 + 24, IpFreeQueueNodeLimit(g.Chunks));
  Put64(p + 240 + 8, OidMainFreeQueue);
  Put16(p + 240 + 24, MainFreeQueueNodeLimit(g.Blocks));
  Put16(p + 320, uint16_t(g.IpBmSize));
  Put16(p + 322, uint16_t(g.IpBmBlocks - 1));
  Put32(p + 324, g.XidOff);
  Put32(p + 328, g.BitmapOff);
  Put32(p + 332, g.FreeNextOff);
  for (uint64_t i = 0; i < g.IpBmSize; ++i) {
    Put64(p + g.XidOff + i * 8, Xid);
    Put16(p + g.BitmapOff + i * 2, uint16_t(i));
  }
  for (uint64_t i = 0; i < g.IpBmBlocks; ++i) {
    uint16_t next = (i < g.IpBmSize || i == g.IpBmBlocks - 1) ? 0xffff : uint16_t(i + 1);
    Put16(p + g.FreeNextOff + i * 2, next);
  }
  uint64_t addrEntries = g.Cabs ? g.Cabs : g.Cibs;
  for (uint64_t i = 0; i < addrEntries; ++i)
    Put64(p + g.CibAddrOff + i * 8, (g.Cabs ? firstCab : firstCib) + i);
  SetHeader(sm, OidSpaceman, Xid, ObjEphemeral | TypeSpaceman, 0);
  WriteAt(g.SpacemanBlock, sm);

  WriteEmptyTree(ObjEphemeral, TypeSpacemanFreeQueue, BtreeEphemeral | BtreeAllowGhosts, 16, 8, OidIpFreeQueue,
                 g.IpFqBlock);
  WriteEmptyTree(ObjEphemeral, TypeSpacemanFreeQueue, BtreeEphemeral | BtreeAllowGhosts, 16, 8, OidMainFreeQueue,
                 g.MainFqBlock);

  std::vector<uint8_t> reaper(BlockSize);
  Put64(reaper.data() + 32, 1);                // next reap id
  Put32(reaper.data() + 64, 1);                // flags: BHM
  Put32(reaper.data() + 108, BlockSize - 112); // state buffer size
  SetHeader(reaper, OidReaper, Xid, ObjEphemeral | TypeNxReaper, 0);
  WriteAt(g.ReaperBlock, reaper);
}

void ContainerWriter::WriteCheckpoints(uint64_t omapBlock, uint64_t olderOmapBlock,
                                       const std::vector<uint64_t>& volumeOids) {
  const Geometry& g = mGeo;
  std::vector<uint8_t> sb(BlockSize);
  uint8_t* p = sb.data();
  Put32(p + 32, NxMagic);
  Put32(p + 36, BlockSize);
  Put64(p + 40, g.Blocks);
  Put64(p + 64, NxIncompatVersion2);
  if (mOptions.Uuid.empty())
    DeriveUuid("container", p + 72);
  else
    ParseUuid(mOptions.Uuid, p + 72);
  Put64(p + 88, mNextOid);
  Put32(p + 104, uint32_t(g.DescBlocks));
  Put32(p + 108, uint32_t(g.DataBlocks));
  Put64(p + 112, g.DescBase);
  Put64(p + 120, g.DataBase);
  Put32(p + 132, uint32_t(g.EphemeralBlocks)); // data next
  Put32(p + 140, 2);                           // descriptor length: map and superblock
  Put32(p + 144, 0);                           // data index
  Put32(p + 148, uint32_t(g.EphemeralBlocks)); // data length
  Put64(p + 152, OidSpaceman);
  Put64(p + 160, omapBlock);
  Put64(p + 168, OidReaper);
  Put32(p + 180, uint32_t(std::min<uint64_t>(100, DivUp(g.Blocks * BlockSize, 512ull << 20))));
  for (size_t i = 0; i < volumeOids.size(); ++i)
    Put64(p + 184 + i * 8, volumeOids[i]);
  Put64(p + 1312, (8ull << 32) | (4ull << 16) | 1);

  std::vector<uint8_t> map(BlockSize);
  uint8_t* m = map.data();
  struct Mapping {
    uint32_t Type, Subtype;
    uint64_t Size, Oid, Block;
  };
  const Mapping mappings[] = {
      {ObjEphemeral | TypeNxReaper, 0, BlockSize, OidReaper, g.ReaperBlock},
      {ObjEphemeral | TypeSpaceman, 0, g.SpacemanBlocks * BlockSize, OidSpaceman, g.SpacemanBlock},
      {ObjEphemeral | TypeBtree, TypeSpacemanFreeQueue, BlockSize, OidIpFreeQueue, g.IpFqBlock},
      {ObjEphemeral | TypeBtree, TypeSpacemanFreeQueue, BlockSize, OidMainFreeQueue, g.MainFqBlock},
  };
  Put32(m + 32, 1); // last map of the checkpoint
  Put32(m + 36, 4);
  for (size_t i = 0; i < 4; ++i) {
    uint8_t* e = m + 40 + i * 40;
    Put32(e + 0, mappings[i].Type);
    Put32(e + 4, mappings[i].Subtype);
    Put32(e + 8, uint32_t(mappings[i].Size));
    Put64(e + 24, mappings[i].Oid);
    Put64(e + 32, mappings[i].Block);
  }

  // One checkpoint = map block + superblock at descriptor index `index`.
  auto writeCheckpoint = [&](uint64_t xid, uint32_t index, bool damaged) {
    uint64_t mapBlock = g.DescBase + index;
    SetHeader(map, mapBlock, xid, ObjPhysical | TypeCheckpointMap, 0);
    WriteAt(mapBlock, map);
    Put64(p + 96, xid + 1);
    Put32(p + 128, index + 2); // descriptor next
    Put32(p + 136, index);     // descriptor index
    SetHeader(sb, OidNxSuperblock, xid, ObjEphemeral | TypeNxSuperblock, 0);
    if (damaged)
      sb[0] ^= 0x5a;
    WriteAt(mapBlock + 1, sb);
    return sb;
  };

  WriteZeros(g.DescBase, g.DescBlocks);
  uint32_t index = 0;
  std::vector<uint8_t> blockZero;
  if (mOptions.StaleBlockZero) {
    Put64(p + 160, olderOmapBlock);
    blockZero = writeCheckpoint(Xid - 1, index, false);
    Put64(p + 160, omapBlock);
    index += 2;
  }
  std::vector<uint8_t> newest = writeCheckpoint(Xid, index, false);
  if (blockZero.empty())
    blockZero = newest;
  if (mOptions.DamagedNewestCheckpoint) {
    // Its object map is a free, zeroed block: a reader that skipped the
    // checksum would find no volumes rather than the right ones.
    Put64(p + 160, mDamagedOmap);
    writeCheckpoint(Xid + 1, index + 2, true);
  }
  WriteAt(0, blockZero);
}

WriteResult ContainerWriter::Run(const std::string& path) {
  if (mVolumes.empty())
    throw std::runtime_error("a container needs at least one volume");
  if (mOptions.Offset % 512)
    throw std::runtime_error("container offset must be a multiple of 512");
  Plan();
  mFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (mFd < 0)
    throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  uint64_t end = mOptions.Offset + mGeo.Blocks * BlockSize;
  if (::fstat(mFd, &st) == 0 && uint64_t(st.st_size) < end && ::ftruncate(mFd, off_t(end)) != 0)
    throw std::runtime_error("cannot size " + path + ": " + std::strerror(errno));

  WriteResult result;
  uint64_t containerOmap = Alloc(1);
  std::vector<std::pair<uint64_t, uint64_t>> volumeMap;
  std::vector<uint64_t> volumeOids;
  for (auto& volume : mVolumes) {
    VolumeState state;
    result.Volumes.push_back(WriteVolume(*volume->mImpl, state));
    volumeMap.emplace_back(state.Oid, state.SuperblockBlock);
    volumeOids.push_back(state.Oid);
  }
  uint64_t omapNodes = 0;
  WriteOmap(containerOmap, 1 /* manually managed */, volumeMap, omapNodes);
  mUsedEnd = mNext;
  WriteSpaceman();
  uint64_t olderOmap = mOptions.StaleBlockZero ? WriteOlderState(volumeOids) : 0;
  if (mOptions.DamagedNewestCheckpoint) {
    mDamagedOmap = Alloc(1);
    WriteZeros(mDamagedOmap, 1);
  }
  WriteCheckpoints(containerOmap, olderOmap, volumeOids);
  if (::fsync(mFd) != 0)
    throw std::runtime_error(std::string("cannot flush the image: ") + std::strerror(errno));
  result.BlockCount = mGeo.Blocks;
  result.UsedBlocks = mUsedEnd;
  result.NewestXid = Xid;
  return result;
}

WriteResult Container::Write(const std::string& path, const WriteOptions& options) {
  ContainerWriter writer(*this, mVolumes, options, DefaultTime);
  return writer.Run(path);
}

} // namespace ApfsBuilder
