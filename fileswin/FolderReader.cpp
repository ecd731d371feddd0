#include "fileswin/FolderReader.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "framework/EventLoop.h"
#include "framework/RuntimeException.h"

std::function<void(uint64_t)> FolderReader::ReadsForTesting;

FolderReader::FolderReader(int maxDepth, std::function<void()> arrived)
    : mMaxDepth(maxDepth), mArrived(std::move(arrived)) {}

FolderReader::~FolderReader() {
  {
    std::lock_guard<std::mutex> hold(mLock);
    mStop = true;
    mJobs.clear();
  }
  mWake.notify_all();
  for (auto& t : mWorkers) t.join();
}

void FolderReader::Queue(const Corvane::APFSDiskRef& disk, std::vector<Job> jobs, bool first) {
  if (jobs.empty()) return;
  {
    std::lock_guard<std::mutex> hold(mLock);
    std::erase_if(jobs, [&](const Job& j) { return j.walk && (j.walk != mWalk || !mWalkQueued.insert(j.inode).second); });
    if (first) {
      for (auto j = jobs.rbegin(); j != jobs.rend(); ++j)
        mJobs.push_front({std::move(j->key), disk, std::move(j->volume), j->inode, j->walk, j->depth});
    } else {
      for (auto& j : jobs) mJobs.push_back({std::move(j.key), disk, std::move(j.volume), j.inode, j.walk, j.depth});
    }
  }
  if (jobs.empty()) return;
  mWake.notify_all();
  while (mWorkers.size() < static_cast<size_t>(Corvane::APFSDisk::kReaders)) {
    const int reader = static_cast<int>(mWorkers.size()) + 1;
    try {
      mWorkers.emplace_back([this, reader] { work(reader); });
    } catch (const std::system_error&) {
      break;
    }
  }
  // No thread to be had: the folders are read here and now.
  if (mWorkers.empty()) work(0);
}

std::vector<FolderRead> FolderReader::Take() {
  std::vector<FolderRead> batch;
  std::lock_guard<std::mutex> hold(mLock);
  batch.swap(mFound);
  mHanding = false;
  return batch;
}

bool FolderReader::Idle() {
  std::lock_guard<std::mutex> hold(mLock);
  return mJobs.empty() && mReading == 0 && mFound.empty();
}

void FolderReader::StartWalk(uint64_t walk) {
  std::lock_guard<std::mutex> hold(mLock);
  mWalk = walk;
  mWalkQueued.clear();
}

void FolderReader::EndWalk(uint64_t walk) {
  std::lock_guard<std::mutex> hold(mLock);
  if (mWalk == walk) {
    mWalk = 0;
    mWalkQueued.clear();
  }
  std::erase_if(mJobs, [&](const Queued& j) { return j.walk == walk; });
}

void FolderReader::Clear() {
  std::lock_guard<std::mutex> hold(mLock);
  mJobs.clear();
  mWalk = 0;
  mWalkQueued.clear();
}

void FolderReader::work(int reader) {
  for (;;) {
    Queued job;
    {
      std::unique_lock<std::mutex> hold(mLock);
      if (reader == 0 && mJobs.empty()) break;
      mWake.wait(hold, [&] { return mStop || !mJobs.empty(); });
      if (mStop) return;
      job = std::move(mJobs.front());
      mJobs.pop_front();
      ++mReading;
    }
    FolderRead f;
    f.key = job.key;
    f.container = job.disk;
    f.walk = job.walk;
    f.inode = job.inode;
    std::vector<uint64_t> inside;  // a walk's folders within this one
    if ((job.walk || !job.key.expired()) && job.volume) {
      if (auto hook = ReadsForTesting) hook(job.inode);
      try {
        f.dir = job.volume->ReadDir(job.inode, reader);
        if (std::optional<int32_t> count = f.dir->KnownCount()) {
          f.count = *count;
          f.counted = true;
        }
        f.folders = f.dir->ContainsFolders();
      } catch (...) {
        f.failure = ExceptionText(std::current_exception());
      }
      if (job.walk && f.folders && f.failure.empty()) {
        // The walk will most likely open it: its entries are read here, so
        // that adding its rows takes the main thread no reading, and its
        // folders are read next. An entry that fails fails there again, and
        // is reported then.
        try {
          for (int32_t i = 0; i < f.count; ++i) {
            Corvane::APFSDirEntryRef e = f.dir->Entry(i);
            if (e && e->IsFolder()) inside.push_back(e->ID);
          }
        } catch (...) {
        }
      }
      // The folder's own message, taken with its reading: nothing another
      // thread read through the same handle.
      if (f.dir) f.message = f.dir->Message();
    }
    bool handOver = false;
    bool queued = false;
    {
      std::lock_guard<std::mutex> hold(mLock);
      mFound.push_back(std::move(f));
      --mReading;
      handOver = !std::exchange(mHanding, true);
      // Rows at the depth limit are shown but not opened: nothing inside
      // them is read for the walk.
      if (job.walk && job.walk == mWalk && job.depth < mMaxDepth) {
        for (uint64_t folder : inside) {
          if (!mWalkQueued.insert(folder).second) continue;
          mJobs.push_back({{}, job.disk, job.volume, folder, job.walk, job.depth + 1});
          queued = true;
        }
      }
    }
    if (queued) mWake.notify_all();
    // Made, and dropped, on the main thread, and only while the reader is
    // there: its owner is then there too.
    if (handOver && reader != 0) {
      EventLoop::PostToMain([this, alive = std::weak_ptr<int>(mAlive)] {
        if (!alive.expired()) mArrived();
      });
    }
  }
  if (reader == 0) mArrived();
}
