/*
 * Shared behaviour of the file-system objects. The constructor makes sure block 0 of the window is
 * at hand. GetUsedBlockRange drives a subclass's AddUsedBlocks and caches the result. Notify turns
 * notice code 1 into a BlockHasChanged call. Otherwise the base offers no volume: empty info, no
 * resize, size -1.
 */
#include "partitions/FileSystem.h"

#include "containers/Container.h"
#include "containers/DataCache.h"
#include "containers/ExtentsCollection.h"
#include "foundation/Exceptions.h"

FileSystem::FileSystem(std::shared_ptr<Container> c, std::shared_ptr<DataCache> block0, PartitionDesc* part)
    : blk0(std::move(block0)), cont(std::move(c)), partDesc(part) {
  // Block 0 is read only when none was passed in and the container holds at least one block, so
  // blk0 can still be null afterwards.
  if (!blk0 && cont && cont->BlockCount() > 0) blk0 = cont->ReadBlockAt(0, false);
}

FileSystem::~FileSystem() = default;

bool FileSystem::AddUsedBlocks(bool, ExtentsCollection&, const std::shared_ptr<Container>&) {
  Exceptions::Assert(false, "needs overriding");
  return false;
}

std::string FileSystem::Info() { return {}; }

bool FileSystem::GetUsedBlockRange(int64_t& count) {
  count = 0;
  ExtentsCollection extents;
  if (!AddUsedBlocks(false, extents, cont)) return false;
  // CachedUsedSize keeps the mapped length, while count gets the total length. If AddUsedBlocks
  // fails, count stays 0 and the cache is left as it was.
  cachedUsedSize = extents.MappedLength();
  count = extents.TotalLength();
  return true;
}

bool FileSystem::SetVolumeSizeInBlocks(int64_t) { return false; }

int64_t FileSystem::VolumeSizeInBlocks() { return -1; }

void FileSystem::Notify(int32_t code, const Variant&) {
  if (code == 1 && BlockHasChanged) BlockHasChanged();
}
