#pragma once
// The report's rows read side by side: a few worker threads, each with its own
// read-only connection to the catalogue, hand blocks of finished CSV lines back
// to the caller in order. Touches the database file only, and only to read.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// The report's rows, read by several connections at once, each taking the
// next block of entries (a range of rowids of named), and handed to the
// caller in the order of the blocks: the same lines in the same order as the
// single query gives, as the query scans named in rowid order (checked before
// this is used). The workers run at most a few blocks ahead of the caller, so
// memory stays small however big the report.
class ParallelRows {
 public:
  struct Block {
    std::string lines;  // each line with a line feed before it
    uint64_t rows = 0;
    std::string error;  // the database's message when a step failed
  };

  // With a range of rowids (first, last), the query takes each block's first
  // and last rowid as ?1 and ?2; without one, it is read whole as one block.
  ParallelRows(const std::filesystem::path& dbFile, std::string query,
               std::optional<std::pair<int64_t, int64_t>> rowIDs, int workers);
  ~ParallelRows();

  // The next block in order; false when there is none left.
  bool Next(Block& block);

 private:
  static constexpr uint64_t kBlockRows = 4096;
  // Each connection's page cache: the inode index and table are looked up
  // all over, and a bigger cache saves most of the reads.
  static constexpr int kCacheKiB = 24 * 1024;

  void work();
  void read(sqlite3* db, sqlite3_stmt* st, uint64_t b, Block& block) const;

  const std::filesystem::path mDbFile;
  const std::string mQuery;
  bool mByBlocks = false;
  int64_t mFirst = 0, mLast = 0;
  uint64_t mBlocks = 0;
  uint64_t mWindow = 0;
  std::mutex mLock;
  std::condition_variable mChanged;
  std::map<uint64_t, Block> mReady;
  // Changed and read under mLock. Atomic as well for ThreadSanitizer, which
  // in a process that has started children through QProcess (the benchmark)
  // loses track of this lock and reports these flags.
  std::atomic<uint64_t> mClaimed{0};  // the next block a worker takes
  std::atomic<uint64_t> mNext{0};     // the block the caller takes next
  std::atomic<bool> mStop{false};
  std::vector<std::thread> mThreads;
};
