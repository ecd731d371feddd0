#pragma once
// A block device of BlockCount blocks of BlockSize bytes. Physical when made
// directly over a disk (its bytes are the disk's bytes), else a child made
// over a parent container and a mapping of its bytes onto the parent's.
// Every container of a chain reads the same disk. Containers are always held
// by std::shared_ptr: every read buffer keeps its container alive.

#include <cstdint>
#include <memory>
#include <string>

#include "containers/ContainerMapping.h"
#include "containers/ExtentsCollection.h"
#include "devices/ContainerNames.h"
#include "devices/DiskAccessor.h"

class Container;
class DataCache;
using ContainerRef = std::shared_ptr<Container>;
using DataCacheRef = std::shared_ptr<DataCache>;

class Container : public ContainerNames, public std::enable_shared_from_this<Container> {
 public:
  // Physical container; a blockSize of 0 or less takes the disk's block size.
  Container(DiskAccessorRef disk, int64_t blockSize, bool closeOnDestruct);
  // Child container; blockSize must be positive.
  Container(ContainerRef parent, ContainerMappingRef mapper, int64_t blockSize);
  ~Container() override;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // A new buffer of count blocks from block blk, or nothing when the disk
  // fails, the range leaves the mapping or a position is out of bounds. A
  // read that reaches the disk's end returns the bytes that exist; the rest
  // of the buffer stays zero.
  virtual DataCacheRef ReadBlocks(int64_t blk, int32_t count, bool report);
  virtual DataCacheRef ReadBlockAt(int64_t blk, bool report) { return ReadBlocks(blk, 1, report); }

  virtual int64_t BlockCount() { return mTotalBlocks; }
  virtual int64_t BlockSize() { return mBlockSize; }
  virtual int64_t ByteSize() { return mTotalBlocks * mBlockSize; }
  virtual int64_t PhysBlockSize();
  virtual bool IsPhysical() { return mIsPhysical; }
  virtual ContainerRef Parent() { return mParent; }
  virtual DiskAccessorRef BaseDisk() { return disk; }
  virtual bool ParentIsPhysical();
  virtual int64_t ParentBlockSize();
  // The parent block that holds the first byte of block blk.
  virtual int64_t ParentBlockAt(int64_t blk);
  // Parent byte ranges of count blocks from blk, not clipped to the parent.
  virtual ExtentsCollectionRef ParentExtents(int64_t blk, int64_t count);
  // Disk byte ranges of count blocks from blk.
  virtual ExtentsCollectionRef PhysExtents(int64_t blk, int64_t count, bool allowEmpty);
  virtual bool IsSinglePhysExtent();
  // Disk byte offset of the first byte, divided by unit.
  virtual int64_t PhysStartOfContainer(int32_t unit);
  virtual std::string PhysDescription();
  virtual bool IsEqualTo(const ContainerRef& other);
  // A container over the same disk, parent and mapping; blockSize > 0 replaces the block size.
  virtual ContainerRef Clone(int32_t blockSize);

  std::string LocalName() override;
  std::string LocalShortName() override;
  virtual std::string LocalPath();
  virtual bool IsBusy();
  virtual bool IsLocal();
  virtual std::string LastErrorMsg();
  virtual void ResetError();

 protected:
  void setTotalLength();

 private:
  Container() = default;
  DiskAccessor& theDisk();
  // Resolves one byte range down the chain to the disk; physLength 0 when the
  // offset lies outside the mapping of some level.
  void getPhysDiskMapping(int64_t offsetIn, int64_t lengthIn, int64_t& physOffset, int64_t& physLength,
                          int64_t& extentStart);
  void initPhysical(DiskAccessorRef d, int64_t blockSize, bool closeOnDestruct);

  DiskAccessorRef disk;
  int32_t mBlockSize = 0;
  bool mIsPhysical = false;
  ContainerMappingRef mMapper;
  ContainerRef mParent;
  int64_t mTotalBlocks = 0;
  bool mCloseOnDestruct = false;
};
