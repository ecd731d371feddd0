/*
 * Reads a report query's rows on several worker threads and hands them to the caller in block
 * order. Each worker has its own read-only SQLite connection and prepared statement. A worker
 * claims the next block number under mLock, fills it through read, and files it in mReady by
 * number. Next takes block mNext from mReady. Workers claim at most mWindow blocks past mNext, and
 * the destructor stops them through mStop before joining.
 */
#include "apfs/ReportRows.h"

#include <sqlite3.h>

#include <algorithm>
#include <new>

#include "apfs/CsvReport.h"

namespace fs = std::filesystem;

ParallelRows::ParallelRows(const fs::path& dbFile, std::string query,
                           std::optional<std::pair<int64_t, int64_t>> rowIDs, int workers)
    : mDbFile(dbFile), mQuery(std::move(query)) {
  if (!rowIDs) {
    mBlocks = 1;
  } else if (rowIDs->second >= rowIDs->first) {
    mByBlocks = true;
    mFirst = rowIDs->first;
    mLast = rowIDs->second;
    // Example: rowids 1..10000 give a span of 9999 and 9999/4096+1 = 3 blocks. The unsigned
    // subtraction cannot overflow even across the whole int64 range. If last is below first,
    // mBlocks stays 0 and Next returns false at once.
    mBlocks = (static_cast<uint64_t>(mLast) - static_cast<uint64_t>(mFirst)) / kBlockRows + 1;
  }
  mWindow = static_cast<uint64_t>(std::max(workers, 1)) * 2;
  try {
    for (int w = 0; w < workers; ++w) mThreads.emplace_back([this] { work(); });
  } catch (...) {
    // Fewer threads do the same work; none at all cannot.
    if (mThreads.empty()) throw;
  }
}

ParallelRows::~ParallelRows() {
  {
    std::lock_guard<std::mutex> guard(mLock);
    mStop = true;
  }
  mChanged.notify_all();
  for (auto& t : mThreads) t.join();
}

bool ParallelRows::Next(Block& block) {
  std::unique_lock<std::mutex> guard(mLock);
  if (mNext >= mBlocks) return false;
  // Workers may finish blocks out of order, so waiting for block mNext keeps the caller's order.
  mChanged.wait(guard, [&] { return mReady.count(mNext) != 0; });
  auto at = mReady.find(mNext);
  block = std::move(at->second);
  mReady.erase(at);
  ++mNext;
  guard.unlock();
  // Advancing mNext widens the window for workers waiting to claim another block.
  mChanged.notify_all();
  return true;
}

void ParallelRows::work() {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  std::string failure;
  if (sqlite3_open_v2(mDbFile.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, ("PRAGMA cache_size=-" + std::to_string(kCacheKiB)).c_str(), nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(db, mQuery.c_str(), -1, &st, nullptr) != SQLITE_OK)
    failure = db ? sqlite3_errmsg(db) : "out of memory";
  for (;;) {
    uint64_t b;
    {
      std::unique_lock<std::mutex> guard(mLock);
      mChanged.wait(guard, [&] { return mStop || mClaimed >= mBlocks || mClaimed < mNext + mWindow; });
      if (mStop || mClaimed >= mBlocks) break;
      b = mClaimed++;
    }
    Block block;
    block.error = failure;
    if (failure.empty()) {
      try {
        read(db, st, b, block);
      } catch (const std::bad_alloc&) {
        block = Block();
        block.error = "out of memory";
      }
    }
    {
      std::lock_guard<std::mutex> guard(mLock);
      mReady.emplace(b, std::move(block));
    }
    mChanged.notify_all();
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
}

void ParallelRows::read(sqlite3* db, sqlite3_stmt* st, uint64_t b, Block& block) const {
  if (mByBlocks) {
    // Within first..last, without overflow at either end of the range.
    uint64_t offset = b * kBlockRows, span = static_cast<uint64_t>(mLast) - static_cast<uint64_t>(mFirst);
    // The last block is clamped to the span. Example: with span 9999 and b 2, offset is 8192 and
    // span-offset is 1807, below 4095. That binds rowids first+8192 through first+9999.
    uint64_t lastOffset = span - offset < kBlockRows - 1 ? span : offset + kBlockRows - 1;
    sqlite3_bind_int64(st, 1, static_cast<int64_t>(static_cast<uint64_t>(mFirst) + offset));
    sqlite3_bind_int64(st, 2, static_cast<int64_t>(static_cast<uint64_t>(mFirst) + lastOffset));
  }
  const int columns = sqlite3_column_count(st);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    block.lines += '\n';
    for (int c = 0; c < columns; ++c) {
      if (c > 0) block.lines += ';';
      CsvReport::AppendField(block.lines, st, c);
    }
    ++block.rows;
  }
  if (rc != SQLITE_DONE) {
    const char* message = sqlite3_errmsg(db);
    block.error = message && *message ? message : "Unspecified";
  }
  // Resetting lets this worker's statement be bound and stepped again for its next block.
  sqlite3_reset(st);
}
