/*
 * Holds one subtree walk's state. Opened pushes each opened folder's rows as a frame and returns
 * jobs for folders not read yet. Read files each result by folder and by every waiting row of it.
 * Advance passes the top frame's rows in order, placing results and opening rows the guards allow,
 * which pushes frames through Opened, so the walk goes depth-first. Leftovers hands back what an
 * early end left.
 */
#include "fileswin/SubtreeWalk.h"

#include <algorithm>
#include <utility>

SubtreeWalk::SubtreeWalk(uint64_t id, Corvane::APFSVolumeRef volume, std::vector<uint64_t> above, uint64_t top,
                         int topRow, int maxDepth)
    : mId(id), mVolume(std::move(volume)), mAbove(std::move(above)), mMaxDepth(maxDepth), mHint(topRow + 1) {
  // The top folder counts as listed, so another row of it found deeper is not opened again.
  if (top) mListed.insert(top);
}

bool SubtreeWalk::inChain(uint64_t folder) const {
  if (std::find(mAbove.begin(), mAbove.end(), folder) != mAbove.end()) return true;
  // A folder open above or along the current path is not opened inside itself, which stops a
  // cycle.
  return std::any_of(mFrames.begin(), mFrames.end(), [&](const Frame& f) { return f.folder == folder; });
}

std::vector<FolderReader::Job> SubtreeWalk::Opened(uint64_t folder, int depth, std::vector<Row> rows) {
  // A folder read ahead already has its result; the others are read first.
  std::vector<FolderReader::Job> jobs;
  for (const Row& row : rows) {
    auto key = row.key.lock();
    if (!key) continue;
    mRowsOf[row.folder].push_back(key);
    auto read = mRead.find(row.folder);
    if (read == mRead.end()) {
      jobs.push_back({{}, mVolume, row.folder, mId, depth});
      continue;
    }
    // A result already in hand is copied to this row, with this row's tag, so Advance need not
    // wait for it.
    FolderRead& at = mFound[key.get()];
    at = read->second;
    at.key = key;
  }
  mFrames.push_back({folder, depth, std::move(rows), 0});
  return jobs;
}

void SubtreeWalk::Read(FolderRead f) {
  // The newest message wins, but Failed keeps only the first failure.
  if (!f.message.empty()) mMessage = f.message;
  if (!f.failure.empty()) Failed(f.failure);
  auto rows = mRowsOf.find(f.inode);
  if (rows != mRowsOf.end()) {
    for (const auto& weak : rows->second) {
      if (auto key = weak.lock()) {
        FolderRead& at = mFound[key.get()];
        at = f;
        at.key = key;
      }
    }
  }
  // Taken before f is moved into the map.
  const uint64_t inode = f.inode;
  mRead[inode] = std::move(f);
}

SubtreeWalk::Step SubtreeWalk::Advance(Tree& tree, std::chrono::steady_clock::time_point until) {
  // Opening a row adds its frame here: the walk goes on from there.
  if (mAdvancing) return Step::Waiting;
  // Open calls back into Opened, which pushes frames. The flag stops a nested Advance from walking
  // frames while they change, and Reset clears it on every return.
  mAdvancing = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{mAdvancing};
  while (!mFrames.empty()) {
    if (std::chrono::steady_clock::now() >= until) return Step::Paused;
    Frame& frame = mFrames.back();
    if (frame.next >= frame.rows.size()) {
      mFrames.pop_back();
      continue;
    }
    const Row row = frame.rows[frame.next];
    std::shared_ptr<void> key = row.key.lock();
    if (!key) {
      ++frame.next;
      continue;
    }
    auto at = mFound.find(key.get());
    // A key that no longer matches means the address now belongs to another row, so this row still
    // waits.
    if (at == mFound.end() || at->second.key.lock() != key) return Step::Waiting;  // not read yet
    const FolderRead f = std::move(at->second);
    mFound.erase(at);
    ++frame.next;
    const int depth = frame.depth;
    const int r = tree.RowOf(key.get(), mHint);
    if (r < 0) continue;
    tree.Place(r, f);
    mHint = r + 1;
    // With depth 0 and mMaxDepth 1, a closed folder row not yet listed is opened, and its rows are
    // passed before this frame's next row.
    if (f.folders && tree.Closed(r) && depth < mMaxDepth && !inChain(row.folder) && mListed.insert(row.folder).second)
      tree.Open(r);
  }
  return Step::Done;
}

void SubtreeWalk::Leftovers(std::vector<FolderRead>& read, std::vector<FolderReader::Job>& unread) {
  for (auto& [inode, rows] : mRowsOf) {
    for (const auto& weak : rows) {
      auto key = weak.lock();
      if (!key) continue;
      auto f = mFound.find(key.get());
      // A row whose folder was read but whose result was already passed is put in neither list.
      if (f != mFound.end() && f->second.key.lock() == key) read.push_back(std::move(f->second));
      else if (!mRead.count(inode)) unread.push_back({key, mVolume, inode, 0, 0});
    }
  }
}
