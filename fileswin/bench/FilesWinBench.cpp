// fileswin_bench: the file browser's lists over large builder images, run by
// hand in a Release build. Usage: see kUsage.
//
// 1. A folder of 100,000 files selected in the tree, warm and cold (the
//    image's pages dropped first): the time from the request until the flat
//    list holds every row, sorted, and has painted them, and the longest time
//    the main thread did not answer meanwhile (a timer on it ticks every
//    2 ms; the request itself counts); beside the library alone listing the
//    same folder with every entry's attributes (openDir, getDirEntry,
//    getAttributes), the two taking turns in the same run. The list's names
//    are compared with the library's.
// 2. A root of 400 folders of 2,500 entries each, expanded: the longest time
//    the main thread did not answer (a timer on it ticks every 2 ms; the
//    expansion call itself counts), and the time until every folder's item
//    count is shown, warm and cold (the image's pages dropped first). The
//    counts are compared with the library's own count of each folder.
// 3. The same root expanded whole (Alt+Right): the longest main-thread stall
//    and the time until the walk has settled, warm and cold; every folder's
//    count, mark and expansion are checked.
//
// The images are made once in the work folder and kept for later runs.

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QHeaderView>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "controls/FileIcon.h"
#include "controls/FilesListbox.h"
#include "corvane/corvane.h"
#include "fileswin/FilesWin.h"
#include "fileswin/tests/FilesWinAccess.h"
#include "framework/Ui.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"
#include "testkit/bench/BenchStats.h"

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "usage: fileswin_bench [--runs N] [--work FOLDER]\n"
    "  --runs N        runs of each measurement (at least 3; default 5)\n"
    "  --work FOLDER   where the images are made and kept (default: the current folder)\n"
    "  --help          this text\n";

constexpr int kFolderEntries = 100000;
constexpr int kRootFolders = 400;
constexpr int kFilesPerFolder = 2500;
constexpr uint64_t kSecond = 1000000000ull;

ApfsBuilder::Metadata Times(uint64_t i) {
  ApfsBuilder::Metadata meta;
  meta.ModifyTime = (1600000000ull + i * 37) * kSecond + i;
  meta.CreateTime = (1500000000ull + i * 53) * kSecond;
  return meta;
}

fs::path MakeImage(const fs::path& where, const char* name, bool manyFolders) {
  const fs::path image = where / name;
  if (fs::exists(image)) return image;
  std::printf("making %s ...\n", image.c_str());
  std::fflush(stdout);
  ApfsBuilder::Container c;
  ApfsBuilder::Volume& v = c.AddVolume(manyFolders ? "Folders" : "Folder");
  if (manyFolders) {
    uint64_t n = 0;
    for (int f = 0; f < kRootFolders; ++f) {
      uint64_t folder = v.AddFolder(ApfsBuilder::RootFolder, "folder " + std::to_string(f), Times(n++));
      // Folder f holds f % 7 folders, so some rows can expand and some not.
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string name = "entry " + std::to_string(i);
        if (i < f % 7) v.AddFolder(folder, name, Times(n++));
        else v.AddFile(folder, name, "", Times(n++));
      }
    }
  } else {
    uint64_t big = v.AddFolder(ApfsBuilder::RootFolder, "big");
    for (int i = 0; i < kFolderEntries; ++i) {
      // Names in no particular order, so the list really sorts.
      const uint64_t k = (static_cast<uint64_t>(i) * 7919u) % kFolderEntries;
      v.AddFile(big, "entry " + std::to_string(k), std::string(static_cast<size_t>(i % 300), 'x'), Times(k));
    }
  }
  c.Write(image.string(), {});
  return image;
}

int RowNamed(const HierListbox& list, const QString& name) {
  for (int r = 0; r < list.ListCount(); ++r)
    if (list.Cell(r, 0) == name) return r;
  return -1;
}

uint64_t RowInode(const HierListbox& list, int row) {
  auto tag = list.RowTag(row).As<EntryPairBase>();
  return tag && tag->Left ? tag->Left->ID : 0;
}

// The library alone: the folder's entries and every entry's attributes; the
// names go to `names` when asked for.
double LibraryListing(const fs::path& image, uint64_t folderInode, std::vector<std::string>* names = nullptr) {
  uint32_t blockSize = 0;
  CorvaneDisk* disk = openDisk(image.c_str(), 0, &blockSize);
  if (!disk || readVolumes(disk, 0) < 1) return -1;
  const auto start = bench::Clock::now();
  CorvaneDir* dir = openDir(disk, 0, folderInode);
  const int32_t n = dir ? dirEntryCount(dir) : 0;
  int32_t read = 0;
  for (int32_t i = 0; i < n; ++i) {
    CorvaneFileReference ref;
    CorvaneFileAttributes attr;
    if (getDirEntry(dir, i, &ref, sizeof ref) && getAttributes(disk, 0, ref.ID, &attr, sizeof attr)) {
      ++read;
      if (names) names->push_back(Corvane::StringFromLib(ref.name));
    }
  }
  const double t = bench::Seconds(start);
  if (dir) closeDir(dir);
  closeDisk(disk);
  return read == kFolderEntries ? t : -1;
}

// The library's own count of every folder of the volume's root, by name.
std::map<std::string, int32_t> LibraryCounts(const fs::path& image) {
  std::map<std::string, int32_t> counts;
  uint32_t blockSize = 0;
  CorvaneDisk* disk = openDisk(image.c_str(), 0, &blockSize);
  if (!disk || readVolumes(disk, 0) < 1) return counts;
  if (CorvaneDir* root = openDir(disk, 0, ApfsBuilder::RootFolder)) {
    for (int32_t i = 0; i < dirEntryCount(root); ++i) {
      CorvaneFileReference ref;
      if (!getDirEntry(root, i, &ref, sizeof ref) || ref.type != CORVANE_TYPE_FOLDER) continue;
      const std::string name = Corvane::StringFromLib(ref.name);
      CorvaneDir* sub = openDir(disk, 0, ref.ID);
      counts[name] = sub ? dirEntryCount(sub) : -1;
      if (sub) closeDir(sub);
    }
    closeDir(root);
  }
  closeDisk(disk);
  return counts;
}

// Waits on the main loop until the tree's look-ahead has placed every count.
void WaitForCounts(FilesWin* win) {
  if (!win->LookAheadBusy()) return;
  QEventLoop loop;
  win->LookAheadSettled = [&] { loop.quit(); };
  loop.exec();
  win->LookAheadSettled = nullptr;
}

struct Options {
  int runs = 5;
  fs::path work = fs::current_path();
};

// False, with the reason on stderr, for anything that is not an option of ours.
bool ParseOptions(int argc, char** argv, Options& options, bool& help) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fileswin_bench: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--runs") {
      const char* v = value("--runs");
      if (!v) return false;
      char* end = nullptr;
      const long n = std::strtol(v, &end, 10);
      if (*v == '\0' || *end != '\0' || n < bench::kMinRuns || n > 1000) {
        std::fprintf(stderr, "fileswin_bench: --runs wants a number from %d to 1000, not \"%s\"\n", bench::kMinRuns, v);
        return false;
      }
      options.runs = static_cast<int>(n);
    } else if (arg == "--work") {
      const char* v = value("--work");
      if (!v) return false;
      options.work = v;
      if (!fs::is_directory(options.work)) {
        std::fprintf(stderr, "fileswin_bench: no folder %s\n", v);
        return false;
      }
    } else {
      std::fprintf(stderr, "fileswin_bench: unknown %s \"%s\"\n", arg.rfind("-", 0) == 0 ? "option" : "argument",
                   arg.c_str());
      return false;
    }
  }
  return true;
}

// The main thread's pulse: a timer on it ticks every 2 ms, and the longest
// gap between two ticks is the longest time it did not answer.
class Pulse {
 public:
  Pulse() {
    mTimer.setInterval(2);
    QObject::connect(&mTimer, &QTimer::timeout, [this] { Tick(); });
    mTimer.start();
    mSince.start();
  }
  void Tick() {
    mLongest = std::max(mLongest, mSince.nsecsElapsed());
    mSince.restart();
  }
  double Longest() const { return mLongest / 1e9; }

 private:
  QTimer mTimer;
  QElapsedTimer mSince;
  qint64 mLongest = 0;
};

// Serves the main loop until the flat list holds `rows` rows and has painted
// them; false when that does not happen within a minute.
bool WaitUntilPainted(FilesWin* win, int rows) {
  class Painted : public QObject {
   public:
    Painted(FilesWin* win, int rows, QEventLoop& loop) : mWin(win), mRows(rows), mLoop(loop) {}
    bool eventFilter(QObject*, QEvent* event) override {
      // The paint itself runs once this returns: the loop ends after it.
      if (event->type() == QEvent::Paint && !mDone && Controls(mWin).flat->ListCount() == mRows) {
        mDone = true;
        QTimer::singleShot(0, &mLoop, [this] { mLoop.exit(0); });
      }
      return false;
    }

   private:
    FilesWin* mWin;
    int mRows;
    QEventLoop& mLoop;
    bool mDone = false;
  };
  QEventLoop loop;
  Painted painted(win, rows, loop);
  Controls(win).flat->viewport()->installEventFilter(&painted);
  // Rows placed before the wait began are painted on the loop's first pass.
  if (Controls(win).flat->ListCount() == rows) Controls(win).flat->viewport()->update();
  QTimer::singleShot(60000, &loop, [&] { loop.exit(1); });
  const bool done = loop.exec() == 0;
  Controls(win).flat->viewport()->removeEventFilter(&painted);
  return done;
}

// 1. The flat list of the folder of 100,000 entries.
bool FlatList(const Options& o) {
  const fs::path folderImage = MakeImage(o.work, "fileswin-bench-folder.img", false);
  auto* win = new FilesWin(folderImage.string(), 0);
  Controls(win).dirs->setFocus();
  Controls(win).dirs->SetListIndex(0);
  Controls(win).dirs->SetExpanded(0, true);
  const int root = RowNamed(*Controls(win).dirs, "root");
  Controls(win).dirs->SetExpanded(root, true);
  const int big = RowNamed(*Controls(win).dirs, "big");
  if (big < 0) {
    std::fprintf(stderr, "no folder \"big\" in %s\n", folderImage.c_str());
    return false;
  }
  const uint64_t bigInode = RowInode(*Controls(win).dirs, big);
  std::vector<std::string> libraryNames;
  LibraryListing(folderImage, bigInode, &libraryNames);
  std::sort(libraryNames.begin(), libraryNames.end());
  bool ok = true;
  for (bool cold : {false, true}) {
    bench::Samples painted, stall, resort, library;
    for (int run = 0; run <= o.runs && ok; ++run) {
      // A new expansion opens the folder anew, so no run finds its entries read.
      Controls(win).dirs->SetListIndex(root);
      Controls(win).dirs->SetExpanded(root, false);
      Controls(win).dirs->SetExpanded(root, true);
      const int row = RowNamed(*Controls(win).dirs, "big");
      // The tree's look-ahead reads the folder too, to count it; the list is
      // timed on its own, as the library is.
      WaitForCounts(win);
      if (cold && !bench::DropFromPageCache(folderImage.string())) {
        std::fprintf(stderr, "cannot drop the pages of %s\n", folderImage.c_str());
        return false;
      }
      const auto start = bench::Clock::now();
      std::optional<Pulse> pulse;
      pulse.emplace();
      Controls(win).dirs->SetListIndex(row);
      pulse->Tick();  // the request itself counts
      const bool shown = WaitUntilPainted(win, kFolderEntries);
      const double t = bench::Seconds(start);
      const double longest = pulse->Longest();
      pulse.reset();
      // Sorted as the list's own sort has it: sorting again moves nothing.
      std::vector<QString> rows;
      for (int r = 0; r < Controls(win).flat->ListCount(); ++r) rows.push_back(Controls(win).flat->Cell(r, 0));
      Controls(win).flat->Sort();
      bool sorted = shown && Controls(win).flat->ListCount() == kFolderEntries;
      for (int r = 0; sorted && r < Controls(win).flat->ListCount(); ++r) sorted = Controls(win).flat->Cell(r, 0) == rows[size_t(r)];
      std::vector<std::string> names;
      for (const QString& s : rows) names.push_back(s.toStdString());
      std::sort(names.begin(), names.end());
      if (!sorted || names != libraryNames) ok = false;
      // The painted list sorted anew by size, as a click on its heading does,
      // and back by name.
      std::optional<Pulse> sortPulse;
      sortPulse.emplace();
      emit Controls(win).flat->header()->sectionClicked(2);
      sortPulse->Tick();
      emit Controls(win).flat->header()->sectionClicked(0);
      sortPulse->Tick();
      const double sortStall = sortPulse->Longest();
      sortPulse.reset();
      if (cold && !bench::DropFromPageCache(folderImage.string())) return false;
      const double l = LibraryListing(folderImage, bigInode);
      WaitForCounts(win);
      if (run == 0) continue;  // the first round warms the page cache
      painted.Add(ok ? t : -1);
      stall.Add(ok ? longest : -1);
      resort.Add(ok ? sortStall : -1);
      library.Add(l);
    }
    std::printf("folder of %d entries, %s, %d runs (seconds)\n", kFolderEntries, cold ? "cold" : "warm", o.runs);
    std::printf("  from the request to the list painted: %s\n", painted.Text().c_str());
    std::printf("  longest main-thread stall meanwhile: %s (aim: at most 0.100)\n", stall.Text("%.4f").c_str());
    std::printf("  sorted anew by a heading click, the longer stall of two: %s\n", resort.Text("%.4f").c_str());
    std::printf("  library listing + attributes: %s\n", library.Text().c_str());
    if (!painted.Failed() && !library.Failed())
      std::printf("  ratio of medians: %.2f\n", painted.Median() / library.Median());
    ok = ok && !painted.Failed() && !stall.Failed() && !library.Failed();
  }
  std::printf("  rows of the list against the library's listing: %s\n", ok ? "the same, sorted" : "DIFFERENT");
  delete win;
  return ok;
}

// 2. Expanding the root of 400 folders.
bool Expansion(const Options& o) {
  const fs::path image = MakeImage(o.work, "fileswin-bench-folders.img", true);
  const std::map<std::string, int32_t> libraryCounts = LibraryCounts(image);
  bool ok = libraryCounts.size() == kRootFolders;
  for (bool cold : {false, true}) {
    bench::Samples stall, counted;
    for (int run = 0; run <= o.runs && ok; ++run) {
      if (cold && !bench::DropFromPageCache(image.string())) {
        std::fprintf(stderr, "cannot drop the pages of %s\n", image.c_str());
        return false;
      }
      auto* win = new FilesWin(image.string(), 0);
      Controls(win).dirs->SetExpanded(0, true);
      const int root = RowNamed(*Controls(win).dirs, "root");
      const auto start = bench::Clock::now();
      std::optional<Pulse> pulse;
      pulse.emplace();
      Controls(win).dirs->SetExpanded(root, true);
      pulse->Tick();  // the expansion call itself counts
      WaitForCounts(win);
      const double all = bench::Seconds(start);
      const double longest = pulse->Longest();
      pulse.reset();
      // Every count exact, and a folder can expand exactly when it holds folders.
      int checked = 0;
      for (int r = root + 1; r < Controls(win).dirs->ListCount() && Controls(win).dirs->RowDepth(r) > Controls(win).dirs->RowDepth(root); ++r) {
        const std::string name = Controls(win).dirs->Cell(r, 0).toStdString();
        auto want = libraryCounts.find(name);
        const int index = std::atoi(name.c_str() + std::strlen("folder "));
        if (want == libraryCounts.end() || Controls(win).dirs->CellTag(r, 1).Int32Value() != want->second ||
            Controls(win).dirs->RowIsFolder(r) != (index % 7 != 0)) {
          std::fprintf(stderr, "row %s: count %s, folder %d\n", name.c_str(), Controls(win).dirs->Cell(r, 1).toUtf8().constData(),
                       Controls(win).dirs->RowIsFolder(r));
          ok = false;
          break;
        }
        ++checked;
      }
      if (checked != kRootFolders) ok = false;
      delete win;
      if (run == 0) continue;
      stall.Add(ok ? longest : -1);
      counted.Add(ok ? all : -1);
    }
    std::printf("root of %d folders of %d entries, %s, %d runs (seconds)\n", kRootFolders, kFilesPerFolder,
                cold ? "cold" : "warm", o.runs);
    std::printf("  longest main-thread stall during the expansion: %s (aim: at most 0.100)\n",
                stall.Text("%.4f").c_str());
    std::printf("  until every count is shown: %s%s\n", counted.Text().c_str(),
                cold ? " (aim: at most 1 cold)" : "");
    ok = ok && !stall.Failed() && !counted.Failed();
  }
  std::printf("  counts and folder marks against the library's: %s\n", ok ? "the same" : "DIFFERENT");
  return ok;
}


// 3. Expanding the root of 400 folders whole, as Alt+Right does.
bool DeepExpansion(const Options& o) {
  const fs::path image = MakeImage(o.work, "fileswin-bench-folders.img", true);
  const std::map<std::string, int32_t> libraryCounts = LibraryCounts(image);
  bool ok = libraryCounts.size() == kRootFolders;
  for (bool cold : {false, true}) {
    bench::Samples stall, settled;
    for (int run = 0; run <= o.runs && ok; ++run) {
      if (cold && !bench::DropFromPageCache(image.string())) {
        std::fprintf(stderr, "cannot drop the pages of %s\n", image.c_str());
        return false;
      }
      auto* win = new FilesWin(image.string(), 0);
      Controls(win).dirs->SetExpanded(0, true);
      WaitForCounts(win);
      const int root = RowNamed(*Controls(win).dirs, "root");
      Controls(win).dirs->SetListIndex(root);
      auto start = bench::Clock::now();
      std::optional<Pulse> pulse;
      pulse.emplace();
      Controls(win).dirs->Event_KeyDown(QString(QChar(29)), true);
      pulse->Tick();
      WaitForCounts(win);
      const double all = bench::Seconds(start);
      const double longest = pulse->Longest();
      pulse.reset();
      // Folder f holds f % 7 empty folders: it is expanded exactly when it
      // holds any, and every count is the library's.
      int folders = 0, subs = 0;
      const int rootDepth = Controls(win).dirs->RowDepth(root);
      for (int r = root + 1; r < Controls(win).dirs->ListCount() && Controls(win).dirs->RowDepth(r) > rootDepth; ++r) {
        const std::string name = Controls(win).dirs->Cell(r, 0).toStdString();
        if (Controls(win).dirs->RowDepth(r) == rootDepth + 2) {
          ok = ok && Controls(win).dirs->CellTag(r, 1).Int32Value() == 0 && !Controls(win).dirs->RowIsFolder(r);
          ++subs;
          continue;
        }
        auto want = libraryCounts.find(name);
        const int index = std::atoi(name.c_str() + std::strlen("folder "));
        if (want == libraryCounts.end() || Controls(win).dirs->CellTag(r, 1).Int32Value() != want->second ||
            Controls(win).dirs->RowIsFolder(r) != (index % 7 != 0) || Controls(win).dirs->Expanded(r) != (index % 7 != 0)) {
          std::fprintf(stderr, "row %s: count %s, folder %d, expanded %d\n", name.c_str(),
                       Controls(win).dirs->Cell(r, 1).toUtf8().constData(), Controls(win).dirs->RowIsFolder(r), Controls(win).dirs->Expanded(r));
          ok = false;
          break;
        }
        ++folders;
      }
      int wantSubs = 0;
      for (int f = 0; f < kRootFolders; ++f) wantSubs += f % 7;
      if (folders != kRootFolders || subs != wantSubs) ok = false;
      delete win;
      if (run == 0) continue;
      stall.Add(ok ? longest : -1);
      settled.Add(ok ? all : -1);
    }
    std::printf("root of %d folders of %d entries expanded whole, %s, %d runs (seconds)\n", kRootFolders,
                kFilesPerFolder, cold ? "cold" : "warm", o.runs);
    std::printf("  longest main-thread stall during the walk: %s (aim: at most 0.100)\n", stall.Text("%.4f").c_str());
    std::printf("  until the walk has settled: %s\n", settled.Text().c_str());
    ok = ok && !stall.Failed() && !settled.Failed();
  }
  std::printf("  rows, counts, marks and expansions against the library's: %s\n", ok ? "the same" : "DIFFERENT");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool help = false;
  if (!ParseOptions(argc, argv, options, help)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  FileIcon::Init();
  const bool flatOk = FlatList(options);
  const bool expansionOk = Expansion(options);
  const bool deepOk = DeepExpansion(options);
  return flatOk && expansionOk && deepOk ? 0 : 1;
}
