// The tree's look-ahead without a window: folders queued by key, read on
// its threads and handed back on the main thread; keys gone, a walk's
// folders read ahead to a depth, and the reader closed while it reads.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apfs/Corvane.h"
#include "fileswin/FolderReader.h"
#include "fileswin/tests/BrowserTestKit.h"
#include "framework/EventLoop.h"
#include "testkit/WidgetsApp.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

namespace fs = std::filesystem;

namespace {

// Folder i of the root holds i files, and the folder "sub" (itself holding
// the folder "deeper") when i is a multiple of 3.
struct Tree {
  fs::path image;
  std::map<uint64_t, int> filesOf;  // by the root's folders' inodes
  std::set<uint64_t> all;           // every folder but the root
};

Tree BuildTree(const std::string& name, int folders) {
  Tree t;
  t.image = fs::path(ORDANIX_TEST_BUILD_DIR) / "testhome" / ("folder-reader-" + name + ".img");
  fs::create_directories(t.image.parent_path());
  ApfsBuilder::Container c;
  ApfsBuilder::Volume& v = c.AddVolume("Reader");
  for (int i = 0; i < folders; ++i) {
    const uint64_t f = v.AddFolder(ApfsBuilder::RootFolder, "folder " + std::to_string(i));
    t.filesOf[f] = i;
    t.all.insert(f);
    for (int k = 0; k < i; ++k) v.AddFile(f, "file " + std::to_string(k), "x");
    if (i % 3 == 0) {
      const uint64_t sub = v.AddFolder(f, "sub");
      t.all.insert(sub);
      t.all.insert(v.AddFolder(sub, "deeper"));
    }
  }
  c.Write(t.image.string(), {});
  return t;
}

class FolderReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { testkit::WidgetsApp(); }
  void TearDown() override { FolderReader::ReadsForTesting = nullptr; }

  void Open(const Tree& tree) {
    std::string message;
    disk = Corvane::APFSDisk::Open(tree.image.string(), 0, message);
    ASSERT_TRUE(disk) << message;
    ASSERT_FALSE(disk->Volumes.empty());
    volume = disk->Volumes[0];
  }

  // Serves the main loop, gathering what the reader hands back, until it is idle.
  bool Gather(FolderReader& reader) {
    QEventLoop loop;
    waiting = &loop;
    QTimer::singleShot(60000, &loop, [&] { loop.exit(1); });
    const bool idle = reader.Idle() || loop.exec() == 0;
    waiting = nullptr;
    return idle;
  }
  std::function<void()> Arrived(FolderReader*& reader) {
    return [this, &reader] {
      EXPECT_TRUE(EventLoop::IsMainThread());
      ++handOffs;
      for (FolderRead& f : reader->Take()) read.push_back(std::move(f));
      if (waiting && reader->Idle()) waiting->exit(0);
    };
  }

  Corvane::APFSDiskRef disk;
  Corvane::APFSVolumeRef volume;
  std::vector<FolderRead> read;
  int handOffs = 0;
  QEventLoop* waiting = nullptr;
};

}  // namespace

// Every folder queued is read once, with its exact count and whether it
// holds folders, and comes back on the main thread with its key; a job
// whose key is gone before a thread takes it is passed over unread.
TEST_F(FolderReaderTest, ReadsEachQueuedFolderOnceAndPassesOverGoneKeys) {
  const Tree tree = BuildTree("keys", 60);
  Open(tree);
  FolderReader* at = nullptr;
  FolderReader reader(8, Arrived(at));
  at = &reader;
  std::vector<std::shared_ptr<int>> keys;
  std::vector<FolderReader::Job> jobs;
  std::map<const void*, uint64_t> inodeOfKey;
  for (const auto& [inode, files] : tree.filesOf) {
    keys.push_back(std::make_shared<int>(files));
    inodeOfKey[keys.back().get()] = inode;
    jobs.push_back({keys.back(), volume, inode, 0, 0});
  }
  // Every other key goes before the jobs are queued.
  std::vector<FolderReader::Job> gone;
  for (size_t i = 0; i < jobs.size(); i += 2) {
    auto key = std::make_shared<int>(-1);
    gone.push_back({key, volume, jobs[i].inode, 0, 0});
  }
  reader.Queue(disk, gone, false);  // keys already gone: nothing is read
  reader.Queue(disk, jobs, false);
  ASSERT_TRUE(Gather(reader));
  EXPECT_GE(handOffs, 1);
  std::set<uint64_t> counted;
  int passedOver = 0;
  for (const FolderRead& f : read) {
    auto key = f.key.lock();
    if (!key) {
      EXPECT_FALSE(f.dir);
      ++passedOver;
      continue;
    }
    SCOPED_TRACE(f.inode);
    EXPECT_EQ(inodeOfKey[key.get()], f.inode);
    ASSERT_TRUE(f.dir);
    const int files = tree.filesOf.at(f.inode);
    EXPECT_EQ(f.count, files + (files % 3 == 0 ? 1 : 0));
    EXPECT_EQ(f.folders, files % 3 == 0);
    EXPECT_EQ(f.failure, "");
    EXPECT_TRUE(counted.insert(f.inode).second);
  }
  EXPECT_EQ(counted.size(), tree.filesOf.size());
  EXPECT_EQ(passedOver, int(gone.size()));
  EXPECT_TRUE(reader.Idle());
}

// A walk's folders are read ahead: each folder read queues the folders in
// it, each read once, down to the depth limit, and none once the walk ends.
TEST_F(FolderReaderTest, AWalksFoldersAreReadAheadOnceToItsDepth) {
  const Tree tree = BuildTree("walk", 30);
  Open(tree);
  for (int depth : {8, 1}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    read.clear();
    FolderReader* at = nullptr;
    FolderReader reader(depth, Arrived(at));
    at = &reader;
    reader.StartWalk(7);
    // The root twice: the second is dropped, as is a job of another walk.
    reader.Queue(disk, {{{}, volume, ApfsBuilder::RootFolder, 7, 0}, {{}, volume, ApfsBuilder::RootFolder, 7, 0},
                        {{}, volume, ApfsBuilder::RootFolder, 8, 0}}, false);
    ASSERT_TRUE(Gather(reader));
    std::multiset<uint64_t> inodes;
    for (const FolderRead& f : read) {
      EXPECT_EQ(f.walk, 7u);
      inodes.insert(f.inode);
    }
    std::multiset<uint64_t> want{ApfsBuilder::RootFolder};
    if (depth > 1) {
      want.insert(tree.all.begin(), tree.all.end());
    } else {
      for (const auto& [inode, files] : tree.filesOf) want.insert(inode);  // the root's folders alone
    }
    EXPECT_EQ(inodes, want);
  }

  // Ended after the root was read: nothing inside it is read.
  read.clear();
  FolderReader* at = nullptr;
  FolderReader reader(8, Arrived(at));
  at = &reader;
  Gate gate([](uint64_t inode) { return inode == ApfsBuilder::RootFolder; });
  FolderReader::ReadsForTesting = gate.Hook();
  reader.StartWalk(3);
  reader.Queue(disk, {{{}, volume, ApfsBuilder::RootFolder, 3, 0}}, false);
  ASSERT_TRUE(gate.WaitHeld());
  reader.EndWalk(3);
  gate.Open();
  ASSERT_TRUE(Gather(reader));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].inode, ApfsBuilder::RootFolder);
}

// Closed while its threads read: it waits for them, and what they hand off
// meanwhile never reaches the owner that is gone.
TEST_F(FolderReaderTest, ClosedWhileItReadsHandsNothingBack) {
  const Tree tree = BuildTree("close", 60);
  Open(tree);
  auto reader = std::make_unique<FolderReader>(8, [this] { ++handOffs; });
  Gate gate([](uint64_t) { return true; });
  FolderReader::ReadsForTesting = gate.Hook();
  std::vector<std::shared_ptr<int>> keys;
  std::vector<FolderReader::Job> jobs;
  for (const auto& [inode, files] : tree.filesOf) {
    keys.push_back(std::make_shared<int>(files));
    jobs.push_back({keys.back(), volume, inode, 0, 0});
  }
  reader->Queue(disk, jobs, false);
  ASSERT_TRUE(gate.WaitHeld());
  gate.Open();
  const int before = handOffs;
  reader.reset();
  QApplication::processEvents();  // the hand-offs that were on their way
  EXPECT_EQ(handOffs, before);
}
