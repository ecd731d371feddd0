/*
 * Implements containers as chains that end at a disk that every level shares. A physical container
 * reads disk bytes directly, while each child maps its byte range through its mapper onto its
 * parent. Reads and disk-extent queries resolve a byte position by walking every mapper down the
 * chain with getPhysDiskMapping, while ParentExtents applies only this level's mapper. The child
 * constructor first runs initPhysical on the parent's disk, then sets block size and mapper and
 * recounts its length. Position arithmetic throws OutOfBoundsException when a result passes int64,
 * and ReadBlocks turns that and a missing disk into a null result.
 */
#include "containers/Container.h"

#include "containers/DataCache.h"
#include "foundation/Exceptions.h"
#include "foundation/Globals.h"
#include "framework/RuntimeException.h"

namespace {

// Multiplies a block number or count by a block size; a product beyond int64 throws instead of
// wrapping.
int64_t checkedProduct(int64_t a, int64_t b) {
  int64_t p;
  if (__builtin_mul_overflow(a, b, &p)) throw OutOfBoundsException("block position out of range");
  return p;
}

// Only checks that start plus length fits in int64; the sum itself is discarded.
void checkEnd(int64_t start, int64_t length) {
  int64_t end;
  if (__builtin_add_overflow(start, length, &end)) throw OutOfBoundsException("block range out of range");
}

}  // namespace

Container::Container(DiskAccessorRef d, int64_t blockSize, bool closeOnDestruct) {
  initPhysical(std::move(d), blockSize, closeOnDestruct);
}

void Container::initPhysical(DiskAccessorRef d, int64_t blockSize, bool closeOnDestruct) {
  // The block size is stored as int32, so values of 2^31 or more are refused.
  Exceptions::Assert(static_cast<double>(blockSize) < 2147483648.0, "blocksize too big");
  if (!d) throw NilObjectException("container without a disk");
  disk = std::move(d);
  // A non-positive block size falls back to the disk's own, e.g. 0 on a 512-byte disk gives 512.
  mBlockSize = static_cast<int32_t>(blockSize <= 0 ? disk->PhysBlockSize() : blockSize);
  setTotalLength();
  mIsPhysical = true;
  mCloseOnDestruct = closeOnDestruct;
}

Container::Container(ContainerRef parent, ContainerMappingRef mapper, int64_t blockSize) {
  Exceptions::Assert(static_cast<double>(blockSize) < 2147483648.0, "blocksize too big");
  Exceptions::Assert(parent != nullptr && mapper != nullptr, "must provide both parent and mapper");
  Exceptions::Assert(blockSize > 0, "blocksize must be positive");
  // Takes the parent's disk through the physical setup with closeOnDestruct false, so a child
  // never closes the shared disk; block size, length and physical flag are then set again for this
  // child.
  initPhysical(parent->disk, 0, false);
  mParent = std::move(parent);
  mBlockSize = static_cast<int32_t>(blockSize);
  mMapper = std::move(mapper);
  setTotalLength();
  // A child counts as physical only when its bytes are the parent's bytes at the same block size:
  // one extent starting at parent offset 0, over a physical parent.
  mIsPhysical = mParent->IsPhysical() && mParent->mBlockSize == mBlockSize && mMapper->HasSingleExtent() &&
                mMapper->FirstExtentOffset() == 0;
}

Container::~Container() {
  if (mCloseOnDestruct && disk) disk->Close();
}

DiskAccessor& Container::theDisk() {
  if (!disk) throw NilObjectException("container without a disk");
  return *disk;
}

void Container::setTotalLength() {
  // With a mapper the length is the mapping's total; without one it is the disk's block count
  // times its block size.
  int64_t bytes = mMapper ? mMapper->TotalLength() : checkedProduct(theDisk().PhysBlockCount(), theDisk().PhysBlockSize());
  // A disk that is not open may not know its block size yet.
  mTotalBlocks = mBlockSize > 0 ? Globals::DivRoundUp(bytes, mBlockSize) : 0;
}

void Container::getPhysDiskMapping(int64_t offsetIn, int64_t lengthIn, int64_t& physOffset, int64_t& physLength,
                                   int64_t& extentStart) {
  Exceptions::Assert(lengthIn > 0, "lengthIn = 0");
  extentStart = 0;
  physOffset = offsetIn;
  physLength = lengthIn;
  // Each level's mapper rewrites the range into its parent's coordinates in place, until the level
  // without a mapper is reached; the length can only shrink, to the part that stays inside one
  // extent at every level.
  for (Container* level = this; level->mMapper; level = level->mParent.get()) {
    if (!level->mMapper->GetExtent(physOffset, physLength, physOffset, physLength, extentStart)) {
      // Zero length tells callers that the offset fell outside some level's mapping.
      physLength = 0;
      return;
    }
  }
}

DataCacheRef Container::ReadBlocks(int64_t blk, int32_t count, bool report) {
  try {
    // Computed in 64 bits, then required to fit the int32 length that the buffer and the disk read
    // take.
    const int64_t byteCount = static_cast<int64_t>(count) * mBlockSize;
    if (byteCount > INT32_MAX) throw OutOfBoundsException("read too large");
    const int64_t start = checkedProduct(blk, mBlockSize);
    checkEnd(start, byteCount);
    // The buffer holds this container through shared_from_this, so the container must already be
    // owned by a shared_ptr.
    auto buffer = std::make_shared<DataCache>(shared_from_this(), blk, count);
    const int64_t diskEnd = theDisk().PhysByteSize();
    int64_t done = 0, left = byteCount;
    // Each pass reads one contiguous disk run: 8 blocks of 512 bytes over extents of 1024 and 3072
    // bytes take two passes.
    while (left > 0) {
      int64_t physOffset = 0, physLength = 0, extentStart = 0;
      getPhysDiskMapping(start + done, left, physOffset, physLength, extentStart);
      if (physLength <= 0) return nullptr;  // outside the mapping
      if (physLength > left) physLength = left;
      // On a physical container over a 10000-byte disk, a 512-byte read at 9728 gets 272 bytes;
      // the next pass starts at rest 0 and returns the partial buffer.
      if (physOffset + physLength > diskEnd) {
        int64_t rest = diskEnd - physOffset;
        // The disk ends here: a read that got some bytes keeps zeros for the
        // rest; one that starts at the very end has read nothing at all.
        if (rest == 0) return done > 0 ? buffer : nullptr;
        if (rest > 0) physLength = rest;
      }
      // done is both the byte count read so far and the write position in the buffer, so runs land
      // back to back.
      if (!disk->ReadData(physOffset, static_cast<int32_t>(physLength), buffer.get(), static_cast<int32_t>(done),
                          report))
        return nullptr;
      left -= physLength;
      done += physLength;
    }
    return buffer;
  } catch (const OutOfBoundsException&) {
    return nullptr;
  } catch (const NilObjectException&) {
    return nullptr;
  }
}

int64_t Container::PhysBlockSize() { return theDisk().PhysBlockSize(); }

// Without a parent, this answers true and ParentBlockSize answers this container's own block size.
bool Container::ParentIsPhysical() { return mParent ? mParent->IsPhysical() : true; }

int64_t Container::ParentBlockSize() { return mParent ? mParent->BlockSize() : BlockSize(); }

ExtentsCollectionRef Container::ParentExtents(int64_t blk, int64_t count) {
  int64_t start = checkedProduct(blk, mBlockSize);
  int64_t length = checkedProduct(count, mBlockSize);
  checkEnd(start, length);
  auto result = std::make_shared<ExtentsCollection>();
  while (length > 0) {
    int64_t offset = start, piece = length, extentStart = 0;
    // Only this level's mapper is applied, so offsets are parent bytes, not disk bytes; without a
    // mapper the whole range is one piece at the same offset.
    if (mMapper && !mMapper->GetExtent(start, length, offset, piece, extentStart)) break;
    if (piece <= 0) break;
    result->Add(offset, piece);
    start += piece;
    length -= piece;
  }
  return result;
}

int64_t Container::ParentBlockAt(int64_t blk) {
  const int64_t parentBlockSize = ParentBlockSize();
  if (parentBlockSize <= 0) return 0;
  auto extents = ParentExtents(blk, 1);
  // Parent offset of the block's first byte over the parent block size: parent byte 8192 with
  // 512-byte parent blocks gives 16.
  if (extents->Count() > 0) return extents->AtOffset(0)->Offset() / parentBlockSize;
  // The block just past the end has no mapping, so its position is taken from the last block's
  // offset plus one block size.
  if (blk == BlockCount() && blk >= 1) {
    auto last = ParentExtents(blk - 1, 1);
    if (last->Count() > 0) return (last->AtOffset(0)->Offset() + mBlockSize) / parentBlockSize;
  }
  return 0;
}

ExtentsCollectionRef Container::PhysExtents(int64_t blk, int64_t count, bool allowEmpty) {
  int64_t start = checkedProduct(blk, mBlockSize);
  int64_t length = checkedProduct(count, mBlockSize);
  checkEnd(start, length);
  // Container bytes are disk bytes here, so no mapping is walked.
  if (mIsPhysical) return std::make_shared<ExtentsCollection>(start, length < 0 ? 0 : length);

  bool endMarker = false;
  // A zero count asks for a position, so a real byte stands in for it. The end position maps the
  // byte one disk block before the end and adds that block back below. The last block maps its
  // final disk block, and other blocks map one byte when allowEmpty is set. With 4 blocks of 4096
  // and 512-byte disk blocks, the end maps byte 15872.
  if (count <= 0) {
    if (blk == BlockCount()) {
      start -= PhysBlockSize();
      length = 1;
      endMarker = true;
    } else if (blk == BlockCount() - 1) {
      start += mBlockSize - PhysBlockSize();
      length = 1;
    } else if (allowEmpty) {
      length = 1;
    } else {
      Exceptions::Assert(false, "must not ask for empty extents");
    }
  }
  auto result = std::make_shared<ExtentsCollection>();
  while (length > 0) {
    int64_t physOffset = 0, physLength = 0, extentStart = 0;
    getPhysDiskMapping(start, length, physOffset, physLength, extentStart);
    if (endMarker) {
      // A zero-length extent at the disk position just past the container's end.
      result->Add(physOffset + PhysBlockSize(), 0);
      break;
    }
    // Stops at the first byte outside the mapping, so the result may cover less than asked.
    if (physLength <= 0) break;
    result->Add(physOffset, physLength);
    start += physLength;
    length -= physLength;
  }
  return result;
}

// Fewer than two extents, so an empty container also counts as single.
bool Container::IsSinglePhysExtent() { return PhysExtents(0, BlockCount(), false)->Count() < 2; }

int64_t Container::PhysStartOfContainer(int32_t unit) {
  // Disk position of the container's first byte, or nothing when no byte maps.
  auto first = PhysExtents(0, 1, false)->AtOffset(0);
  if (!first) throw OutOfBoundsException("container has no disk extent");
  return first->Offset() / (unit > 0 ? unit : 1);
}

std::string Container::PhysDescription() {
  return BaseDisk()->LocalShortName() + " (" + PhysExtents(0, BlockCount(), false)->Description(mBlockSize, true, true) +
         ")";
}

bool Container::IsEqualTo(const ContainerRef& other) {
  if (!other) throw NilObjectException("IsEqualTo without a container");
  // Same object matches at once; otherwise block size, parent (compared recursively), disk and
  // mapper must all match. Two parentless containers with the same block size and disk match.
  if (other.get() == this) return true;
  if (mBlockSize != other->mBlockSize) return false;
  bool sameParent = mParent == other->mParent ||
                    (mParent && other->mParent && mParent->IsEqualTo(other->mParent));
  if (!sameParent) return false;
  if (!theDisk().IsEqualTo(other->disk)) return false;
  return mMapper == other->mMapper || (mMapper && other->mMapper && mMapper->IsEqualTo(*other->mMapper));
}

ContainerRef Container::Clone(int32_t blockSize) {
  // The copy shares disk, parent and mapper and recounts its blocks for the new size, e.g. 4096
  // bytes as 512-byte blocks make 8.
  ContainerRef copy(new Container());
  copy->disk = disk;
  copy->mParent = mParent;
  copy->mMapper = mMapper;
  copy->mBlockSize = blockSize > 0 ? blockSize : mBlockSize;
  copy->setTotalLength();
  return copy;
}

// These forward to the disk, so every container of a chain reports the same state unless a
// subclass overrides the names.
std::string Container::LocalName() { return theDisk().LocalName(); }
std::string Container::LocalShortName() { return theDisk().LocalShortName(); }
std::string Container::LocalPath() { return theDisk().LocalPath(); }
bool Container::IsBusy() { return theDisk().IsBusy(); }
bool Container::IsLocal() { return theDisk().IsLocal(); }
std::string Container::LastErrorMsg() { return theDisk().LastErrorMsg(); }
void Container::ResetError() { theDisk().ResetError(); }
