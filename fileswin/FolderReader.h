#pragma once
// The tree's look-ahead: up to four threads that read folders through the
// container's reader handles (each folder's count and whether it holds
// folders; for a whole-subtree walk also the folders inside it, queued next,
// each once) and hand what they read to the main thread through a callback.
// A job is known by an opaque key held weakly (the window's row tag): a job
// whose key is gone is passed over. Nothing here knows of rows or widgets.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "apfs/Corvane.h"

// What was read for one job.
struct FolderRead {
  std::weak_ptr<void> key;
  std::weak_ptr<Corvane::APFSDisk> container;  // read from; its owner drops reads of another
  uint64_t walk = 0;  // the walk it was read for; 0 for none
  uint64_t inode = 0;
  Corvane::APFSDirectoryRef dir;  // read through a reader handle, the main thread's once handed over
  int32_t count = 0;
  bool counted = false;  // count is the library's; not for a folder it could not read
  bool folders = false;
  std::string message;  // the library's, queued while reading
  std::string failure;  // what the read threw
};

class FolderReader {
 public:
  struct Job {
    std::weak_ptr<void> key;  // empty for a walk's folder
    Corvane::APFSVolumeRef volume;
    uint64_t inode = 0;
    uint64_t walk = 0;  // the walk it serves; 0 for none
    int depth = 0;      // of the walk's rows that show the folder
  };

  // `arrived` runs on the main thread when reads wait in Take(), never once
  // the reader is gone; a walk's folders are read ahead to maxDepth.
  FolderReader(int maxDepth, std::function<void()> arrived);
  // Each thread ends after the folder it reads.
  ~FolderReader();
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  // Queues jobs, read through disk's reader handles; with first, before
  // those queued. A walk's folder is read only while that walk goes on, and
  // once. With no thread to be had they are read here and now.
  void Queue(const Corvane::APFSDiskRef& disk, std::vector<Job> jobs, bool first);
  // What was read since the last call.
  std::vector<FolderRead> Take();
  // Nothing queued, read or waiting to be taken.
  bool Idle();
  // The walk whose folders are read ahead from now on; none before is.
  void StartWalk(uint64_t walk);
  // The walk's folders not read yet are read no more.
  void EndWalk(uint64_t walk);
  // Every job not taken yet is dropped, and no walk goes on.
  void Clear();

  // Called on a thread as it starts reading a folder, by inode.
  static std::function<void(uint64_t)> ReadsForTesting;

 private:
  struct Queued {
    std::weak_ptr<void> key;
    Corvane::APFSDiskRef disk;  // keeps the container open while a thread reads
    Corvane::APFSVolumeRef volume;
    uint64_t inode = 0;
    uint64_t walk = 0;
    int depth = 0;
  };
  void work(int reader);

  const int mMaxDepth;
  std::function<void()> mArrived;
  std::shared_ptr<int> mAlive = std::make_shared<int>(0);  // hand-offs on their way check it
  std::mutex mLock;
  std::condition_variable mWake;
  std::deque<Queued> mJobs;
  std::vector<FolderRead> mFound;
  int mReading = 0;       // jobs taken and not yet found
  bool mStop = false;
  bool mHanding = false;  // a hand-off to the main thread is on its way
  uint64_t mWalk = 0;     // the walk whose folders are read ahead
  std::unordered_set<uint64_t> mWalkQueued;  // its folders queued or read
  std::vector<std::thread> mWorkers;
};
