#pragma once
// A whole-subtree expansion's decisions (Alt+Right). Its rows come as the
// look-ahead reads their folders, but each folder is opened, or not, in the
// order of the depth-first walk that reads every folder in one go: the
// guards (the depth, a folder inside itself, a folder met before in the
// same walk) then keep the same rows whichever read ends first. It knows a
// row by its tag, held weakly, and the folder it shows; it reaches the tree
// only through the Tree it is given. No widgets, no threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apfs/Corvane.h"
#include "fileswin/FolderReader.h"

class SubtreeWalk {
 public:
  struct Row {
    std::weak_ptr<void> key;  // the row's tag: a collapsed row's part of the walk is passed over
    uint64_t folder = 0;
  };
  // What the walk asks of the tree.
  class Tree {
   public:
    virtual ~Tree() = default;
    // The row that shows key now, looked for from hint; -1 when it is gone.
    virtual int RowOf(const void* key, int hint) = 0;
    // Shows what was read for the row: its count, whether it holds folders.
    virtual void Place(int row, const FolderRead& read) = 0;
    // Whether the row can be opened: a folder row not open yet.
    virtual bool Closed(int row) = 0;
    // Opens the row; its rows come back through Opened before this returns.
    virtual void Open(int row) = 0;
  };

  // A walk from the row topRow that shows the folder top, under the folders
  // above it; it opens rows to maxDepth.
  SubtreeWalk(uint64_t id, Corvane::APFSVolumeRef volume, std::vector<uint64_t> above, uint64_t top, int topRow,
              int maxDepth);

  uint64_t Id() const { return mId; }
  const std::string& Message() const { return mMessage; }  // the library's newest
  const std::string& Failure() const { return mFailure; }  // the first read that failed
  void Failed(const std::string& why) {
    if (mFailure.empty()) mFailure = why;
  }

  // The rows of the opened folder `folder`, at depth, in its order: gives
  // the jobs for their folders not read yet, to be read first.
  std::vector<FolderReader::Job> Opened(uint64_t folder, int depth, std::vector<Row> rows);
  // What the reader read for one of the walk's folders.
  void Read(FolderRead read);

  enum class Step { Waiting, Paused, Done };
  // Passes the rows read, in the walk's order, placing what was read and
  // opening the rows the walk opens, until a row whose folder is not read
  // yet (Waiting), the time `until` (Paused) or the end (Done).
  Step Advance(Tree& tree, std::chrono::steady_clock::time_point until);

  // For a walk ended early: what was read for its rows not passed yet, and
  // the rows whose folders were not read at all, as ordinary jobs.
  void Leftovers(std::vector<FolderRead>& read, std::vector<FolderReader::Job>& unread);

 private:
  struct Frame {
    uint64_t folder = 0;    // the opened folder whose rows these are
    int depth = 0;          // of its rows
    std::vector<Row> rows;  // in the folder's order
    size_t next = 0;        // the first row not yet passed
  };
  bool inChain(uint64_t folder) const;

  const uint64_t mId;
  const Corvane::APFSVolumeRef mVolume;
  const std::vector<uint64_t> mAbove;  // the folders above the walk's top row
  const int mMaxDepth;
  std::unordered_set<uint64_t> mListed;
  std::vector<Frame> mFrames;  // from the top row down to the folder being walked
  // What the look-ahead read, by folder, and the walk's rows of each folder.
  std::unordered_map<uint64_t, FolderRead> mRead;
  std::unordered_map<uint64_t, std::vector<std::weak_ptr<void>>> mRowsOf;
  // What was read for rows the walk has not come to yet.
  std::unordered_map<const void*, FolderRead> mFound;
  int mHint = -1;  // where the next row to pass most likely is
  std::string mMessage;
  std::string mFailure;
  bool mAdvancing = false;
};
