// The whole-subtree walk's decisions without a window: a tree of rows in
// memory, and the reads handed to the walk in many orders.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fileswin/SubtreeWalk.h"

namespace {

// Folders by inode and the folders in each, in the library's order.
using Folders = std::map<uint64_t, std::vector<uint64_t>>;

// The rows the walk sees, as a tree list keeps them.
class Rows : public SubtreeWalk::Tree {
 public:
  struct R {
    std::shared_ptr<int> key = std::make_shared<int>(0);
    uint64_t folder = 0;
    int depth = 0;
    bool canOpen = true;
    bool open = false;
  };
  Rows(const Folders& folders, uint64_t top) : mFolders(folders) { rows.push_back({std::make_shared<int>(0), top, 0}); }

  int RowOf(const void* key, int) override {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].key.get() == key) return static_cast<int>(i);
    return -1;
  }
  void Place(int row, const FolderRead& read) override { rows[size_t(row)].canOpen = read.folders; }
  bool Closed(int row) override { return rows[size_t(row)].canOpen && !rows[size_t(row)].open; }
  void Open(int row) override {
    R& r = rows[size_t(row)];
    r.open = true;
    const int depth = r.depth + 1;
    const uint64_t folder = r.folder;
    std::vector<R> added;
    std::vector<SubtreeWalk::Row> walkRows;
    auto in = mFolders.find(folder);
    if (in != mFolders.end()) {
      for (uint64_t child : in->second) {
        added.push_back({std::make_shared<int>(0), child, depth});
        walkRows.push_back({added.back().key, child});
      }
    }
    rows.insert(rows.begin() + row + 1, added.begin(), added.end());
    for (const FolderReader::Job& job : walk->Opened(folder, depth, std::move(walkRows))) asked.push_back(job.inode);
  }

  std::string Shown() const {
    std::string text;
    for (const R& r : rows)
      text += std::string(size_t(r.depth) * 2, ' ') + std::to_string(r.folder) + (r.open ? " open" : "") + "\n";
    return text;
  }

  std::vector<R> rows;
  SubtreeWalk* walk = nullptr;
  std::deque<uint64_t> asked;  // folders the walk asked to be read

 private:
  const Folders& mFolders;
};

FolderRead ReadOf(const Folders& folders, uint64_t walk, uint64_t inode) {
  FolderRead f;
  f.walk = walk;
  f.inode = inode;
  auto in = folders.find(inode);
  f.folders = in != folders.end() && !in->second.empty();
  f.count = f.folders ? static_cast<int32_t>(in->second.size()) : 0;
  return f;
}

// Walks from the folder `top` to maxDepth, its reads handed over in the
// order `order` picks them ("ahead": every folder read before any row comes).
std::string Walk(const Folders& folders, uint64_t top, std::vector<uint64_t> above, int maxDepth,
                 const std::string& order, unsigned seed = 0) {
  Rows tree(folders, top);
  SubtreeWalk walk(1, nullptr, std::move(above), top, 0, maxDepth);
  tree.walk = &walk;
  if (order == "ahead") {
    for (const auto& [inode, inside] : folders) walk.Read(ReadOf(folders, 1, inode));
    for (const auto& [inode, inside] : folders)
      for (uint64_t child : inside) walk.Read(ReadOf(folders, 1, child));
  }
  tree.Open(0);
  std::mt19937 random(seed);
  const auto never = std::chrono::steady_clock::time_point::max();
  for (int steps = 0; steps < 10000; ++steps) {
    if (walk.Advance(tree, never) == SubtreeWalk::Step::Done) return tree.Shown();
    if (tree.asked.empty()) return "stuck\n" + tree.Shown();
    uint64_t next;
    if (order == "first" || order == "ahead") {
      next = tree.asked.front();
      tree.asked.pop_front();
    } else if (order == "last") {
      next = tree.asked.back();
      tree.asked.pop_back();
    } else {
      const size_t at = random() % tree.asked.size();
      next = tree.asked[at];
      tree.asked.erase(tree.asked.begin() + static_cast<ptrdiff_t>(at));
    }
    walk.Read(ReadOf(folders, 1, next));
  }
  return "endless\n";
}

}  // namespace

// The walk's rows and the folders it opens are those of the depth-first walk
// in the folders' own order, whichever read ends first: a folder listed
// twice opens where it is met first (under "a", deeper than its other place
// under "b"), a folder that lists one above it is not opened again, and no
// row below the depth limit opens.
TEST(SubtreeWalkTest, OpensTheSameRowsWhicheverReadEndsFirst) {
  // 1 top: 2 a, 3 b; a: 4 deep; deep: 5 inner; inner: 6 inside; inside: 2 (a
  // again, as a damaged image may say); b: 5 inner again, 7 plain.
  const Folders folders = {{1, {2, 3}}, {2, {4}}, {3, {5, 7}}, {4, {5}}, {5, {6}}, {6, {2}}, {7, {}}};
  const std::string whole =
      "1 open\n"
      "  2 open\n"
      "    4 open\n"
      "      5 open\n"
      "        6 open\n"
      "          2\n"
      "  3 open\n"
      "    5\n"
      "    7\n";
  const std::string toDepth2 =
      "1 open\n"
      "  2 open\n"
      "    4\n"
      "  3 open\n"
      "    5\n"
      "    7\n";
  for (const char* order : {"ahead", "first", "last"}) {
    SCOPED_TRACE(order);
    EXPECT_EQ(Walk(folders, 1, {}, 256, order), whole);
    EXPECT_EQ(Walk(folders, 1, {}, 2, order), toDepth2);
  }
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("random order " + std::to_string(seed));
    EXPECT_EQ(Walk(folders, 1, {}, 256, "random", seed), whole);
  }
  // Walked from "inner": the folder above it that "inside" lists is in the
  // chain above, and stays closed.
  EXPECT_EQ(Walk(folders, 5, {4, 2, 1}, 256, "first"), "5 open\n  6 open\n    2\n");
}

// A row collapsed while the walk waits for it is passed over; the walk goes
// on with the rows after it. Ended early, the walk gives back what it read
// for rows it has not come to, and the rows whose folders were never read.
TEST(SubtreeWalkTest, PassesOverGoneRowsAndGivesBackWhatIsLeft) {
  const Folders folders = {{1, {2, 3, 4}}, {2, {5}}, {3, {6}}, {4, {}}};
  Rows tree(folders, 1);
  SubtreeWalk walk(1, nullptr, {}, 1, 0, 256);
  tree.walk = &walk;
  tree.Open(0);
  const auto never = std::chrono::steady_clock::time_point::max();
  // Folder 3 read, 2 not: the walk waits at 2's row.
  walk.Read(ReadOf(folders, 1, 3));
  EXPECT_EQ(walk.Advance(tree, never), SubtreeWalk::Step::Waiting);
  EXPECT_FALSE(tree.rows[2].open);
  // 2's row goes (collapsed with its parent's part): 3 is opened next.
  tree.rows.erase(tree.rows.begin() + 1);
  EXPECT_EQ(walk.Advance(tree, never), SubtreeWalk::Step::Waiting);  // waits for 6
  EXPECT_TRUE(tree.rows[1].open);
  EXPECT_EQ(tree.rows[1].folder, 3u);
  // Ended now: 4's row read for nothing yet, 6's neither; 4 read meanwhile.
  walk.Read(ReadOf(folders, 1, 4));
  std::vector<FolderRead> left;
  std::vector<FolderReader::Job> unread;
  walk.Leftovers(left, unread);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].inode, 4u);
  EXPECT_TRUE(left[0].key.lock());
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].inode, 6u);
  EXPECT_EQ(unread[0].walk, 0u);  // read as any row's folder
  EXPECT_TRUE(unread[0].key.lock());
}
