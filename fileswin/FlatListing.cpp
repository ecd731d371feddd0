#include "fileswin/FlatListing.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "controls/FilesListbox.h"
#include "fileswin/AsciiCollation.h"
#include "fileswin/DateTexts.h"
#include "foundation/Utilities.h"
#include "framework/EventLoop.h"

using Corvane::APFSDirectoryRef;
using Corvane::APFSDirEntryRef;
using Corvane::APFSiNode;
using Corvane::APFSiNodeRef;
using FlatTag = EntryPair<APFSiNodeRef>;

const EntryKind& entryKind(int32_t type, int32_t mode) {
  static const EntryKind kinds[] = {
      {"Folder", QStringLiteral("Folder"), "folder"},
      {"File", QStringLiteral("File"), "file"},
      {"Symlink", QStringLiteral("Symlink"), "symbolic link"},
      {"Volume", QStringLiteral("Volume"), "volume"},
      {"FIFO", QStringLiteral("FIFO"), "FIFO"},
      {"Socket", QStringLiteral("Socket"), "socket"},
      // One word, as the others, to fit the narrow column; a message tells the two apart.
      {"Device", QStringLiteral("Device"), "character device"},
      {"Device", QStringLiteral("Device"), "block device"},
      {"", QString(), "special file"},
  };
  switch (type) {
    case CORVANE_TYPE_FOLDER: return kinds[0];
    case CORVANE_TYPE_FILE: return kinds[1];
    case CORVANE_TYPE_SYMLINK: return kinds[2];
    case Corvane::kVolumeRootType: return kinds[3];
    case CORVANE_TYPE_OTHER:
      switch (mode & 0170000) {
        case 0010000: return kinds[4];
        case 0140000: return kinds[5];
        case 0020000: return kinds[6];
        case 0060000: return kinds[7];
      }
  }
  return kinds[8];
}

namespace {

// Runs part(0) ... part(parts - 1) at once: part 0 on this thread, the others
// on threads of their own (or here, when no thread can be had); returns when
// all have ended. A part's exception is its own business.
void RunParts(int parts, const std::function<void(int)>& part) {
  std::vector<std::thread> helpers;
  std::vector<int> inline_;
  for (int p = 1; p < parts; ++p) {
    try {
      helpers.emplace_back(part, p);
    } catch (const std::system_error&) {
      inline_.push_back(p);
    }
  }
  part(0);
  for (int p : inline_) part(p);
  for (auto& t : helpers) t.join();
}

// The flat list's rows as values: each entry with its inode's attributes,
// read once; texts, sort tags and row tags are made when the list asks.
class FlatRows : public RowSource {
 public:
  struct Row {
    APFSiNode::Values inode;
    bool found = false;  // the library knows the inode
  };
  FlatRows(Corvane::APFSVolumeRef volume, std::vector<APFSDirEntryRef> entries)
      : Volume(std::move(volume)), Entries(std::move(entries)), Rows(Entries.size()) {}

  const Corvane::APFSVolumeRef Volume;
  const std::vector<APFSDirEntryRef> Entries;
  std::vector<Row> Rows;  // by entry, filled before the list sees them

  bool IsFile(uint32_t i) const { return Entries[i]->type == 2; }

  const EntryKind& Kind(uint32_t i) const {
    return entryKind(Entries[i]->type, Rows[i].found ? Rows[i].inode.mode : 0);
  }
  // The sort key of a column with a number tag: size, modified, created.
  std::optional<int64_t> Number(uint32_t i, int column) const {
    const Row& r = Rows[i];
    if (column == 2) return static_cast<int64_t>(IsFile(i) && r.found ? r.inode.LogicalSize : 0);
    if (column == 3 && r.found) return static_cast<int64_t>(r.inode.Modified);
    if (column == 4 && r.found) return static_cast<int64_t>(r.inode.Created);
    return std::nullopt;
  }

  QString Cell(uint32_t i, int column) const override {
    const Row& r = Rows[i];
    switch (column) {
      case 0: return QString::fromStdString(Entries[i]->name);
      case 1: return Kind(i).text;
      case 2:
        return IsFile(i) && r.found ? QString::fromStdString(Utilities::ByteSizeText(r.inode.LogicalSize))
                                    : QStringLiteral("--");
      case 3: return r.found ? mDates.Text(r.inode.Modified) : QString();
      case 4: return r.found ? mDates.Text(r.inode.Created) : QString();
      default: return {};
    }
  }
  Variant CellTag(uint32_t i, int column) const override {
    std::optional<int64_t> n = Number(i, column);
    return n ? Variant(*n) : Variant();
  }
  // The pair (entry, inode), made once for the rows that are asked for it.
  Variant RowTag(uint32_t i) const override {
    if (mTags.empty()) mTags.resize(Entries.size());
    if (!mTags[i])
      mTags[i] = std::make_shared<FlatTag>(Entries[i], Rows[i].found ? APFSiNode::Make(Volume, Rows[i].inode) : nullptr);
    return Variant(mTags[i]);
  }

 private:
  mutable DateTexts mDates;
  mutable std::vector<std::shared_ptr<FlatTag>> mTags;
};

// A row's place under the list's sort column, by the file list's rule
// (FilesListbox): a number tag by its value, else the cell's text by the
// lists' collation: by ASCII weights where they give the collator's order,
// else by its sort key.
struct FlatSortKey {
  bool number = false;
  int64_t value = 0;
  std::optional<QCollatorSortKey> text;
};

}  // namespace

FlatOrder FlatOrder::Of(const HierListbox& list) {
  const QCollator& lists = HierListbox::Collator();
  FlatOrder o;
  o.column = list.SortedColumn();
  o.ascending = list.SortAscending();
  o.ascii = AsciiCollation::For(lists);
  o.locale = lists.locale();
  o.caseSensitivity = lists.caseSensitivity();
  o.numericMode = lists.numericMode();
  o.ignorePunctuation = lists.ignorePunctuation();
  return o;
}

QCollator FlatOrder::Collator() const {
  QCollator own(locale);
  own.setCaseSensitivity(caseSensitivity);
  own.setNumericMode(numericMode);
  own.setIgnorePunctuation(ignorePunctuation);
  return own;
}

FlatListing ReadListing(Corvane::APFSDirectoryRef dir, const FlatOrder& order, int firstReader, int maxParts,
                        const std::function<bool()>& stop) {
  FlatListing listing;
  listing.dir = std::move(dir);
  Corvane::APFSDirectory& folder = *listing.dir;
  Corvane::APFSVolumeRef volume = folder.Volume();
  Corvane::APFSDiskRef disk = volume ? volume->Disk() : nullptr;
  auto stopped = [&] { return stop && stop(); };
  const std::optional<int32_t> known = folder.KnownCount();
  listing.unreadable = !known;
  const int32_t count = known.value_or(0);
  listing.count = count;
  // The entries, once each; one the library refuses is left out, and the
  // first such refusal is kept.
  std::vector<APFSDirEntryRef> entries;
  entries.reserve(static_cast<size_t>(count));
  std::exception_ptr entryFailure;
  for (int32_t i = 0; i < count; ++i) {
    if (i % 1024 == 0 && stopped()) {
      listing.stopped = true;
      return listing;
    }
    try {
      entries.push_back(folder.Entry(i));
    } catch (...) {
      if (!entryFailure) entryFailure = std::current_exception();
    }
  }
  auto source = std::make_shared<FlatRows>(volume, std::move(entries));
  FlatRows& flatRows = *source;
  const size_t n = flatRows.Entries.size();
  const int parts = n < static_cast<size_t>(kListingInPartsFrom) || !disk
                        ? 1
                        : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, maxParts);
  // Each part reads a run of inode numbers: neighbours in the library's
  // tree, so each reader handle walks its own share of it.
  std::vector<std::pair<uint64_t, uint32_t>> byInode(n);
  for (size_t i = 0; i < n; ++i) byInode[i] = {flatRows.Entries[i]->ID, static_cast<uint32_t>(i)};
  if (parts > 1) std::sort(byInode.begin(), byInode.end());
  const int column = order.column;
  const bool ascending = order.ascending;
  // Texts compare by ASCII weights when every text of the column allows.
  const AsciiCollation* ascii = order.ascii;
  auto textOf = [&](uint32_t i) -> std::string_view {
    if (column == 0) return flatRows.Entries[i]->name;
    if (column == 1) return flatRows.Kind(i).name;
    return {};  // a date of a row without inode
  };
  if (ascii && column >= 0)
    for (size_t i = 0; i < n && ascii; ++i)
      if (!ascii->Fits(textOf(static_cast<uint32_t>(i)))) ascii = nullptr;
  std::vector<FlatSortKey> keys(column >= 0 ? n : 0);
  auto compare = [&](uint32_t a, uint32_t b) {
    const FlatSortKey& ka = keys[a];
    const FlatSortKey& kb = keys[b];
    if (ka.number != kb.number) return ka.number ? -1 : 1;
    if (ka.number) return ka.value < kb.value ? -1 : (ka.value > kb.value ? 1 : 0);
    if (ascii) return ascii->Compare(textOf(a), textOf(b));
    return ka.text->compare(*kb.text);
  };
  auto before = [&](uint32_t a, uint32_t b) {
    const int c = compare(a, b);
    if (c != 0) return ascending ? c < 0 : c > 0;
    return a < b;  // equal keys keep the library's order, as the list's stable sort does
  };
  std::vector<std::vector<uint32_t>> orders(static_cast<size_t>(parts));
  // The first entry of each part whose inode the library refused.
  std::vector<std::pair<size_t, std::exception_ptr>> failures(static_cast<size_t>(parts), {n, nullptr});
  std::atomic<bool> given{false};
  RunParts(parts, [&](int part) {
    const size_t from = n * static_cast<size_t>(part) / static_cast<size_t>(parts);
    const size_t to = n * static_cast<size_t>(part + 1) / static_cast<size_t>(parts);
    const int reader = firstReader + part;
    std::optional<QCollator> collator;
    if (column >= 0 && !ascii) collator = order.Collator();
    auto& failure = failures[static_cast<size_t>(part)];
    auto& rowOrder = orders[static_cast<size_t>(part)];
    rowOrder.reserve(to - from);
    for (size_t k = from; k < to; ++k) {
      if ((k - from) % 256 == 0 && (given.load(std::memory_order_relaxed) || stopped())) {
        given = true;
        return;
      }
      const uint32_t i = byInode[k].second;
      FlatRows::Row& row = flatRows.Rows[i];
      // An entry whose inode the library does not know keeps its row, with
      // no size and no dates.
      try {
        if (volume) row.found = APFSiNode::ReadValues(volume, flatRows.Entries[i]->ID, reader, row.inode);
      } catch (...) {
        if (i < failure.first) failure = {i, std::current_exception()};
        continue;
      }
      if (column >= 0) {
        FlatSortKey& key = keys[i];
        if (std::optional<int64_t> number = flatRows.Number(i, column)) {
          key.number = true;
          key.value = *number;
        } else if (collator) {
          const std::string_view text = textOf(i);
          key.text = collator->sortKey(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        }
      }
      rowOrder.push_back(i);
    }
    if (column >= 0) std::sort(rowOrder.begin(), rowOrder.end(), before);
    else std::sort(rowOrder.begin(), rowOrder.end());
  });
  if (given) {
    listing.stopped = true;
    return listing;
  }
  auto placed = [&](uint32_t i) {
    ListRow row;
    row.source = source;
    row.sourceIndex = i;
    return row;
  };
  // The rows read are sorted like any listing; the first entry that failed
  // (in the library's order) says why the others are missing.
  auto failure = *std::min_element(failures.begin(), failures.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
  listing.failure = failure.second ? failure.second : entryFailure;
  // The parts' orders merged into the list's order, and the rows placed in
  // one step: the list's own sort would find nothing to move.
  // Merged pairwise, the pairs of a round side by side.
  while (orders.size() > 1) {
    std::vector<std::vector<uint32_t>> merged((orders.size() + 1) / 2);
    RunParts(static_cast<int>(merged.size()), [&](int pair) {
      const size_t a = 2 * static_cast<size_t>(pair);
      if (a + 1 == orders.size()) {
        merged[static_cast<size_t>(pair)] = std::move(orders[a]);
        return;
      }
      auto& out = merged[static_cast<size_t>(pair)];
      out.resize(orders[a].size() + orders[a + 1].size());
      if (column >= 0)
        std::merge(orders[a].begin(), orders[a].end(), orders[a + 1].begin(), orders[a + 1].end(), out.begin(), before);
      else
        std::merge(orders[a].begin(), orders[a].end(), orders[a + 1].begin(), orders[a + 1].end(), out.begin());
    });
    orders = std::move(merged);
  }
  listing.rows.reserve(orders[0].size());
  for (uint32_t i : orders[0]) listing.rows.push_back(placed(i));
  return listing;
}

std::function<void(uint64_t)> FlatListingReader::ReadStartsForTesting;

FlatListingReader::FlatListingReader(std::function<void(FlatListing&)> arrived) : mArrived(std::move(arrived)) {}

FlatListingReader::~FlatListingReader() {
  {
    std::lock_guard<std::mutex> hold(mLock);
    mStop = true;
    mNext.reset();
  }
  mWanted = 0;
  mWake.notify_all();
  if (mThread.joinable()) mThread.join();
}

bool FlatListingReader::start() {
  if (mThread.joinable()) return true;
  try {
    mThread = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void FlatListingReader::Want(uint64_t id) { mWanted = id; }

bool FlatListingReader::Request(uint64_t id, Corvane::APFSVolumeRef volume, uint64_t folder, const FlatOrder& order) {
  if (!start()) return false;
  mWanted = id;
  {
    std::lock_guard<std::mutex> hold(mLock);
    Corvane::APFSDiskRef disk = volume ? volume->Disk() : nullptr;
    mNext = Request_{id, std::move(disk), std::move(volume), folder, order};
  }
  mWake.notify_one();
  return true;
}

bool FlatListingReader::LetGo(std::vector<ListRow>& rows, APFSDirectoryRef& dir) {
  if (!start()) return false;
  {
    std::lock_guard<std::mutex> hold(mLock);
    mDropped.push_back(std::move(rows));
    if (dir) mDroppedDirs.push_back(std::move(dir));
  }
  mWake.notify_one();
  return true;
}

void FlatListingReader::run() {
  for (;;) {
    Request_ request;
    {
      std::unique_lock<std::mutex> hold(mLock);
      mWake.wait(hold, [&] { return mStop || mNext || !mDropped.empty() || !mDroppedDirs.empty(); });
      if (!mDropped.empty() || !mDroppedDirs.empty()) {
        std::vector<std::vector<ListRow>> rows = std::move(mDropped);
        std::vector<APFSDirectoryRef> dirs = std::move(mDroppedDirs);
        mDropped.clear();
        mDroppedDirs.clear();
        hold.unlock();
        rows.clear();
        dirs.clear();
        continue;
      }
      if (mStop) return;
      request = std::move(*mNext);
      mNext.reset();
    }
    const uint64_t id = request.id;
    auto stop = [&] { return mWanted.load() != id; };
    if (stop()) continue;
    if (auto hook = ReadStartsForTesting) hook(request.folder);
    auto listing = std::make_shared<FlatListing>();
    try {
      // A directory of the thread's own: the tree's copy is the main thread's.
      APFSDirectoryRef dir = request.volume->ReadDir(request.folder, 1);
      std::string opened = dir->Message();
      *listing = ReadListing(std::move(dir), request.order, 1, Corvane::APFSDisk::kReaders, stop);
      listing->readersMessage = std::move(opened);
    } catch (...) {
      listing->failure = std::current_exception();
    }
    // A listing given up is let go of here.
    if (listing->stopped || stop()) continue;
    listing->id = id;
    listing->volume = std::move(request.volume);
    listing->folder = request.folder;
    listing->column = request.order.column;
    listing->ascending = request.order.ascending;
    // Handed over and dropped on the main thread, and only while the reader
    // is there: its owner is then there too.
    EventLoop::PostToMain([this, alive = std::weak_ptr<int>(mAlive), listing] {
      if (!alive.expired()) mArrived(*listing);
    });
  }
}
