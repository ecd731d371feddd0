// Each read's message goes to the read that made it: the flat list's parts
// and the tree's look-ahead read a damaged image through the same reader
// handles at once, and neither ever gets the other's message.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "apfs/Corvane.h"
#include "fileswin/FlatListing.h"
#include "fileswin/FolderReader.h"
#include "fileswin/tests/BrowserTestKit.h"
#include "framework/MemoryBlock.h"
#include "framework/RuntimeException.h"
#include "imagecodec/LocalCompressedFile.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSmallFolders = 48;
constexpr int kBigFiles = 2400;  // read in parts, side by side

// A volume whose root holds "big" (kBigFiles files) and "many" (the small
// folders, each with a few files), with one leaf of the file-system tree
// damaged: some inodes of big's files fail their checksum, while big's own
// listing and every small folder stay intact.
struct DamagedImage {
  fs::path plain;
  fs::path compressed;
  uint64_t big = 0;
  std::vector<uint64_t> folders;
};

// Whether the damage is as wanted: the folders all read without a word,
// and some, not all, of big's files refuse their inodes.
bool DamagedAsWanted(const DamagedImage& d, std::string& why) {
  auto disk = Corvane::APFSDisk::Open(d.plain.string(), 0, why);
  if (!disk) return false;
  Corvane::APFSVolumeRef volume = disk->Volumes.at(0);
  std::vector<uint64_t> intact = d.folders;
  intact.push_back(d.big);
  for (uint64_t folder : intact) {
    Corvane::APFSDirectoryRef dir = volume->ReadDir(folder, 0);
    if (!dir->Valid() || !dir->Message().empty() || dir->ContainsFolders()) return false;
  }
  Corvane::APFSDirectoryRef big = volume->ReadDir(d.big, 0);
  if (big->Count() != kBigFiles) return false;
  int refused = 0;
  for (int32_t i = 0; i < big->Count(); ++i) {
    Corvane::APFSiNode::Values values;
    try {
      Corvane::APFSiNode::ReadValues(volume, big->Entry(i)->ID, 0, values);
    } catch (const std::exception&) {
      ++refused;
    }
  }
  return refused > 0 && refused < kBigFiles / 4;
}

DamagedImage BuildDamaged(const fs::path& dir) {
  DamagedImage d;
  d.plain = dir / "damaged.img";
  ApfsBuilder::Container c;
  ApfsBuilder::Volume& v = c.AddVolume("Damaged");
  // The small folders first: their records lie before those of big's files.
  const uint64_t many = v.AddFolder(ApfsBuilder::RootFolder, "many");
  for (int i = 0; i < kSmallFolders; ++i) {
    d.folders.push_back(v.AddFolder(many, "folder " + std::to_string(i)));
    for (int k = 0; k < 3; ++k) v.AddFile(d.folders.back(), "file " + std::to_string(k), "x");
  }
  d.big = v.AddFolder(ApfsBuilder::RootFolder, "big");
  for (int i = 0; i < kBigFiles; ++i) v.AddFile(d.big, "file " + std::to_string(i), "y");
  c.Write(d.plain.string(), {});

  // The leaves of the file-system tree, from the middle outwards: one of
  // them holds only inodes of big's files.
  std::vector<off_t> leaves;
  {
    const int fd = ::open(d.plain.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::vector<char> block(4096);
    for (off_t at = 0; (at = ::lseek(fd, at, SEEK_DATA)) >= 0 && ::pread(fd, block.data(), 4096, at) == 4096;
         at += 4096) {
      uint32_t type = 0, subtype = 0;
      uint16_t level = 1;
      std::memcpy(&type, block.data() + 24, 4);
      std::memcpy(&subtype, block.data() + 28, 4);
      std::memcpy(&level, block.data() + 34, 2);
      if ((type & 0xffff) == 3 && subtype == 0x0e && level == 0) leaves.push_back(at);
    }
    ::close(fd);
  }
  std::stable_sort(leaves.begin(), leaves.end(), [mid = leaves.size() / 2, &leaves](off_t a, off_t b) {
    auto distance = [&](off_t x) {
      const auto i = static_cast<ptrdiff_t>(std::find(leaves.begin(), leaves.end(), x) - leaves.begin());
      return std::abs(i - static_cast<ptrdiff_t>(mid));
    };
    return distance(a) < distance(b);
  });
  bool damaged = false;
  for (off_t leaf : leaves) {
    const int fd = ::open(d.plain.c_str(), O_RDWR | O_CLOEXEC);
    char byte = 0;
    EXPECT_EQ(::pread(fd, &byte, 1, leaf + 200), 1);
    const char flipped = static_cast<char>(byte ^ 0x5a);
    EXPECT_EQ(::pwrite(fd, &flipped, 1, leaf + 200), 1);
    ::close(fd);
    std::string why;
    if (DamagedAsWanted(d, why)) {
      damaged = true;
      break;
    }
    const int back = ::open(d.plain.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::pwrite(back, &byte, 1, leaf + 200), 1);
    ::close(back);
  }
  EXPECT_TRUE(damaged) << "no leaf of the tree holds big's inodes alone";

  d.compressed = dir / "damaged.oimg";
  // Written here by the writer the image tool uses: a child forked beside
  // this process's threads is what ThreadSanitizer cannot follow.
  const int plain = ::open(d.plain.c_str(), O_RDONLY | O_CLOEXEC);
  const int64_t total = static_cast<int64_t>(fs::file_size(d.plain));
  LocalCompressedFile image(d.compressed, true, 512, total, LocalCompressedFile::Type::ZLib);
  EXPECT_TRUE(image.Open()) << image.LastErrorMsg();
  MemoryBlock buffer(4 << 20);
  for (int64_t at = 0; at < total;) {
    const ssize_t n = ::pread(plain, buffer.Data(), std::min<size_t>(buffer.Size(), size_t(total - at)), at);
    if (n <= 0 || !image.WriteData(at, static_cast<int32_t>(n), &buffer, 0)) {
      ADD_FAILURE() << "the compressed copy failed at byte " << at << ": " << image.LastErrorMsg();
      break;
    }
    at += n;
  }
  ::close(plain);
  EXPECT_TRUE(image.Finish()) << image.LastErrorMsg();
  return d;
}

// Holds each read of the look-ahead until the list's thread begins a
// listing, so that the two read at once.
void ReadTogether() {
  auto begin = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  std::shared_future<void> begun = begin->get_future().share();
  FlatListingReader::ReadStartsForTesting = [begin, once](uint64_t) {
    std::call_once(*once, [&] { begin->set_value(); });
  };
  FolderReader::ReadsForTesting = [begun](uint64_t) { begun.wait(); };
}

class ReadMessagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testkit::WidgetsApp();
    // A folder of this process's own: CTest runs each test of the suite as a
    // process of its own, side by side.
    const fs::path home = fs::path(ORDANIX_TEST_BUILD_DIR) / "testhome";
    fs::create_directories(home);
    std::string folder = (home / "read-messages-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    sDir = new fs::path(folder);
    sImage = new DamagedImage(BuildDamaged(*sDir));
  }
  static void TearDownTestSuite() {
    if (sDir) fs::remove_all(*sDir);
    delete sImage;
    delete sDir;
    sImage = nullptr;
    sDir = nullptr;
  }
  void SetUp() override {
    ui.reset();
    StartBrowserTest("read-messages-windows", ui);
  }
  void TearDown() override {
    CloseWindows(windows);
    FolderReader::ReadsForTesting = nullptr;
    FlatListingReader::ReadStartsForTesting = nullptr;
  }

  static fs::path* sDir;
  static DamagedImage* sImage;
  std::shared_ptr<RecordingUi> ui;
  std::vector<QPointer<FilesWin>> windows;
};

fs::path* ReadMessagesTest::sDir = nullptr;
DamagedImage* ReadMessagesTest::sImage = nullptr;

}  // namespace

// Rounds of the flat list reading big in parts through reader handles 1 to 4
// while the look-ahead reads the small folders through the same handles,
// over and over until the listing is in: every folder the tree read is
// intact, so it reports nothing, and the listing's failure is the library's
// reason for the inode it could not read, never a stand-in.
TEST_F(ReadMessagesTest, EveryMessageGoesToTheReadThatMadeIt) {
  const DamagedImage& image = *sImage;
  struct Case {
    const char* name;
    fs::path path;
    int rounds;
  };
  for (const Case& c : {Case{"plain", image.plain, 6}, Case{"compressed", image.compressed, 3}}) {
    SCOPED_TRACE(c.name);
    std::string err;
    Corvane::APFSDiskRef disk = Corvane::APFSDisk::Open(c.path.string(), 0, err);
    ASSERT_TRUE(disk) << err;
    Corvane::APFSVolumeRef volume = disk->Volumes.at(0);
    std::mt19937 random(7331);
    int treeReads = 0;
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      QEventLoop loop;
      QTimer::singleShot(60000, &loop, [&] { loop.exit(1); });
      std::vector<FolderRead> reads;
      std::vector<std::shared_ptr<int>> keys;
      std::optional<FlatListing> listing;
      ReadTogether();
      FolderReader* tree = nullptr;
      // The small folders in an order of the round's own, queued again each
      // time the tree has read them all while the listing is still being read.
      auto queueFolders = [&] {
        std::vector<uint64_t> order = image.folders;
        std::shuffle(order.begin(), order.end(), random);
        std::vector<FolderReader::Job> jobs;
        for (uint64_t folder : order) {
          keys.push_back(std::make_shared<int>(0));
          jobs.push_back({keys.back(), volume, folder, 0, 0});
        }
        tree->Queue(disk, std::move(jobs), false);
      };
      auto settled = [&] {
        if (listing && tree->Idle()) loop.exit(0);
      };
      // Made anew each round, on the heap: a lock at the address of the last
      // round's is a new lock.
      auto reader = std::make_unique<FolderReader>(8, [&] {
        for (FolderRead& f : tree->Take()) reads.push_back(std::move(f));
        if (!listing && tree->Idle()) queueFolders();
        settled();
      });
      tree = reader.get();
      auto list = std::make_unique<FlatListingReader>([&](FlatListing& arrived) {
        listing = std::move(arrived);
        settled();
      });
      queueFolders();
      ASSERT_TRUE(list->Request(1, volume, image.big, FlatOrder{}));
      ASSERT_EQ(loop.exec(), 0);

      for (const FolderRead& f : reads) {
        EXPECT_EQ(f.message, "") << "folder " << f.inode;
        EXPECT_EQ(f.failure, "") << "folder " << f.inode;
        EXPECT_EQ(f.count, 3) << "folder " << f.inode;
      }
      treeReads += static_cast<int>(reads.size());
      ASSERT_TRUE(listing->failure);
      const std::string why = ExceptionText(listing->failure);
      EXPECT_NE(why.find("checksum mismatch"), std::string::npos) << why;
      EXPECT_EQ(why.find("refused"), std::string::npos) << why;
      EXPECT_EQ(listing->readersMessage, "");  // big itself is intact
    }
    EXPECT_GE(treeReads, c.rounds * kSmallFolders);
    EXPECT_EQ(disk->LastMessage(), "");  // none of it is the window's
  }
}

// In the window: big listed by a double-click on the list's thread while the
// tree's look-ahead reads the small folders. The line under the tree ends
// with the listing's failure and its reason, with the one beep for it.
TEST_F(ReadMessagesTest, TheWindowShowsTheListingsOwnFailureOnly) {
  FilesWin* win = OpenBrowser(windows, sImage->plain, 0);
  ASSERT_TRUE(ListRoot(win));
  HierListbox& dirs = *Controls(win).dirs;
  HierListbox& flat = *Controls(win).flat;
  dirs.SetExpanded(RowNamed(dirs, "root"), true);
  ASSERT_TRUE(WaitForCounts(win));
  ui->Clear();
  // "many" opened in the tree, and big double-clicked in the list.
  ReadTogether();
  dirs.SetExpanded(RowNamed(dirs, "many"), true);
  Focus(&flat);
  flat.SetListIndex(RowNamed(flat, "big"));
  flat.DoubleClick();
  ASSERT_TRUE(win->ListingBusy());
  ASSERT_TRUE(WaitForListing(win));
  ASSERT_TRUE(WaitForCounts(win));
  SavePicture(win, "read-messages-listing-failure.png");

  const std::string label = Controls(win).leftMsgLbl->text().toStdString();
  EXPECT_NE(label.find("checksum mismatch"), std::string::npos) << label;
  EXPECT_EQ(label.find("refused"), std::string::npos) << label;
  EXPECT_EQ(ui->Beeps(), 1);
  int folders = 0;
  for (int r = 0; r < dirs.ListCount(); ++r) {
    if (!dirs.Cell(r, 0).startsWith("folder ")) continue;
    EXPECT_EQ(dirs.Cell(r, 1), "3") << r;
    ++folders;
  }
  EXPECT_EQ(folders, kSmallFolders);
}
