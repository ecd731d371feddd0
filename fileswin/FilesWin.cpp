#include "fileswin/FilesWin.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCollator>
#include <QFileDialog>
#include <QHelpEvent>
#include <QLocale>
#include <QProgressBar>
#include <QToolTip>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "app/Resources.h"
#include "controls/BrowserToolbars.h"
#include "controls/BusyOverlay.h"
#include "controls/FilesListbox.h"
#include "controls/PlacedControls.h"
#include "controls/VeskSplitter.h"
#include "controls/WindowHelpers.h"
#include "fileswin/FlatListing.h"
#include "fileswin/FolderReader.h"
#include "fileswin/SubtreeWalk.h"
#include "framework/EventLoop.h"
#include "framework/MenuActions.h"
#include "framework/RuntimeException.h"
#include "framework/Ui.h"

namespace fs = std::filesystem;
using Corvane::APFSDirectoryRef;
using Corvane::APFSDirEntry;
using Corvane::APFSDirEntryRef;
using TreeTag = EntryPair<APFSDirectoryRef>;

// The tree as a whole-subtree walk sees it.
class FilesWin::WalkTree : public SubtreeWalk::Tree {
 public:
  explicit WalkTree(FilesWin& win) : mWin(win) {}
  int RowOf(const void* key, int hint) override { return mWin.rowOfTag(static_cast<const TreeTag*>(key), hint); }
  void Place(int row, const FolderRead& read) override {
    if (auto tag = mWin.dirs->RowTag(row).As<TreeTag>()) mWin.placeFound(row, *tag, read);
  }
  bool Closed(int row) override { return mWin.dirs->RowIsFolder(row) && !mWin.dirs->Expanded(row); }
  void Open(int row) override {
    mWin.mWalkExpanding = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{mWin.mWalkExpanding};
    mWin.dirs->SetExpanded(row, true);
  }

 private:
  FilesWin& mWin;
};

namespace {

constexpr int kDesignWidth = 947;
constexpr int kDesignHeight = 538;

// The window's sizes (row heights, column widths) count a point as one
// pixel: so does its font, or dates and sizes no longer fit their columns.
QFont systemFont(int points) {
  QFont f = QApplication::font();
  f.setPixelSize(points);
  return f;
}

// A count with the locale's thousands grouping.
QString groupedCount(int32_t n) { return QLocale().toString(n); }

}  // namespace

std::function<std::optional<fs::path>(QWidget*, const FilesWin::SaveRequest&)> FilesWin::AskSavePath =
    [](QWidget* parent, const SaveRequest& request) -> std::optional<fs::path> {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  QStringList filters;
  for (const std::string& f : request.nameFilters) filters << QString::fromStdString(f);
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  if (!request.defaultSuffix.empty()) dialog.setDefaultSuffix(QString::fromStdString(request.defaultSuffix));
  if (!request.confirmOverwrite) dialog.setOption(QFileDialog::DontConfirmOverwrite);
  dialog.selectFile(QString::fromStdString(request.proposedName));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return fs::path(dialog.selectedFiles().first().toStdString());
};

FilesWin::FilesWin(const std::string& path, int64_t offset, int sourceFd)
    : mPath(path), mOfs(offset), mGuard(this) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::WindowMinimizeButtonHint);
  setMinimumSize(64, 64);
  setMaximumSize(32000, 32000);
  reportThread.Priority = 10;
  reportThread.Run = [this] { reportInThread(); };
  copyThread.Priority = 10;
  copyThread.Run = [this] { copyInThread(); };
  copyProgressTimer.SetPeriod(100);
  copyProgressTimer.Action = [this] { copyProgressUpdate(); };

  createControls();
  MenuActions::Bind(this, QStringLiteral("FileClose"), [this] {
    close();
    return true;
  });

  // The window's open handling.
  if (!mPath.empty()) openDisk(mPath, mOfs, sourceFd);
  mReady = true;
  updateControls();
  show();
}

FilesWin::~FilesWin() {
  // The look-ahead's workers end after the folder they are reading.
  mWalk.reset();
  mReader.reset();
  mFlatReader.reset();
  // Only reached with a job running when the window is deleted directly:
  // the job is stopped and waited for before the fields it uses go.
  mStop = true;
  copyThread.Join();
  reportThread.Join();
}

void FilesWin::createControls() {
  tb = new FileBrowserToolbar(this);
  addToolBar(tb);
  tb_Open();
  for (QAction* item : {static_cast<QAction*>(tb->ToolSave), static_cast<QAction*>(tb->ToolWriteReport)}) {
    connect(item, &QAction::triggered, this, [this, item] {
      // tb_Action: by the item's name.
      if (item->objectName() == QLatin1String("ToolSave")) writeFiles();
      else if (item->objectName() == QLatin1String("ToolWriteReport")) writeReport();
    });
  }

  auto* content = new QWidget(this);
  setCentralWidget(content);
  mLayer = new PlacedControls(content, kDesignWidth, kDesignHeight);

  dirs = new FilesListbox(content);
  dirs->SetHierarchical(true);
  dirs->SetColumnCount(2);
  dirs->SetColumnWidths(QStringLiteral("*,50"));
  dirs->SetHeadings(QStringLiteral("Folder\tItems"));
  dirs->SetSortedColumn(0);
  dirs->SetRowHeight(20);
  dirs->setFont(systemFont(11));
  dirs->BackgroundColor = Color{0xE4E9ED};
  dirs->setFocusPolicy(Qt::StrongFocus);
  mLayer->Place(dirs, {2, 0, 249, 518}, {true, true, false, true});

  flat = new FilesListbox(content);
  flat->SetColumnCount(5);
  flat->SetColumnWidths(QStringLiteral("*,60,80,160,160"));
  flat->SetHeadings(QStringLiteral("Name\tKind\tSize\tDate Modified\tDate Created"));
  flat->SetSortedColumn(0);
  flat->SetRowHeight(20);
  flat->setFont(systemFont(11));
  flat->BackgroundColor = Color{0xFEFEFE};
  flat->AlternatingRowColors = true;
  flat->AlternateRowColor = Color{0xF2F2F2};
  mLayer->Place(flat, {271, 0, 674, 518}, {true, true, true, true});
  setTabOrder(dirs, flat);

  flatLbl = new QLabel(content);
  flatLbl->setFont(systemFont(12));
  flatLbl->setAutoFillBackground(true);
  mLayer->Place(flatLbl, {271, 517, 676, 20}, {true, false, true, true});

  splitter1 = new VeskSplitter(content);
  splitter1->MinTopLeft = 0;
  splitter1->MinBottomRight = 0;
  mLayer->Place(splitter1, {251, 0, 20, 518}, {true, true, false, true});

  leftMsgLbl = new ElidingLabel(content);
  leftMsgLbl->setFont(systemFont(12));
  leftMsgLbl->setAutoFillBackground(true);
  mLayer->Place(leftMsgLbl, {3, 517, 251, 21}, {true, false, false, true});
  // A reason is often longer than the tree is wide: the label's menu copies
  // it whole, to be quoted in the examiner's notes.
  auto* copyMessage = new QAction(QStringLiteral("Copy"), leftMsgLbl);
  copyMessage->setObjectName(QStringLiteral("CopyMessage"));
  connect(copyMessage, &QAction::triggered, this,
          [this] { QGuiApplication::clipboard()->setText(leftMsgLbl->text()); });
  leftMsgLbl->addAction(copyMessage);
  leftMsgLbl->setContextMenuPolicy(Qt::ActionsContextMenu);

  busyOverlay = new BusyOverlay(content);
  busyOverlay->setFocusPolicy(Qt::NoFocus);
  busyOverlay->hide();
  mLayer->Place(busyOverlay, {0, 0, kDesignWidth, kDesignHeight}, {true, true, true, true});
  cancelBut = new QPushButton(QStringLiteral("Cancel"), busyOverlay);
  cancelBut->setAutoDefault(false);
  busyOverlay->SetFontOf(cancelBut);
  mLayer->Place(cancelBut, {0, 0, 80, 20}, {true, true, false, false});
  busyWheel = new BusyWheel(busyOverlay);
  mLayer->Place(busyWheel, {0, 0, 32, 32}, {true, true, false, false});
  progressCtrl = new QProgressBar(busyOverlay);
  progressCtrl->setRange(0, 100);
  progressCtrl->setValue(0);
  progressCtrl->setTextVisible(false);
  mLayer->Place(progressCtrl, {0, 0, 100, 20}, {true, true, false, false});

  // Wiring.
  dirs->ExpandRow = [this](int row) { dirs_ExpandRow(row); };
  dirs->IsFolder = [](int) { return true; };  // the tree lists folders only
  dirs->Change = [this] { dirs_Change(); };
  dirs->GotFocus = [this] { updateControls(); };
  flat->Change = [this] { updateControls(); };
  flat->GotFocus = [this] { updateControls(); };
  flat->DoubleClick = [this] { doOpenSelectedDir(); };
  splitter1->Open = [this] {
    for (QWidget* c : {static_cast<QWidget*>(dirs), static_cast<QWidget*>(flat), static_cast<QWidget*>(flatLbl),
                       static_cast<QWidget*>(leftMsgLbl)})
      splitter1->Attach(c, false);
  };
  connect(cancelBut, &QPushButton::clicked, this, [this] { cancelBut_Action(); });
  // Texts too long for their place are shown whole in a tooltip.
  dirs->viewport()->installEventFilter(this);
  leftMsgLbl->installEventFilter(this);

  resize(kDesignWidth, kDesignHeight + tb->sizeHint().height());
}

// ---- The tree -----------------------------------------------------------------------------

void FilesWin::listVolumes() {
  // Nothing of the container shown before may stay: no row of it can be
  // opened or copied once it is released, and no folder of it is read ahead.
  mWalk.reset();
  if (mReader) mReader->Clear();
  dirs->DeleteAllRows();
  clearListing();
  // What opening passed over (a damaged checkpoint or block 0) is shown at
  // once, before a volume's own message can take its place; so is why
  // nothing opened, which the title alone shows cut short.
  const std::string opened = mDisk ? fetchLastError() : mOpenFailure;
  if (mDisk) {
    dirs->SetColumnAlignment(1, HierListbox::Alignment::Right);
    dirs->SetColumnAlignmentOffset(1, -4);
    for (const auto& volume : mDisk->Volumes) {
      if (!volume) continue;
      APFSDirectoryRef root = volume->ReadDir(1);
      dirs->AddFolder(QString::fromStdString(volume->name));
      const int row = dirs->LastIndex();
      auto entry = std::make_shared<APFSDirEntry>(volume->WeakRef(), volume->name);
      dirs->SetRowTag(row, std::make_shared<TreeTag>(entry, root));
      if (!root->Valid()) dirs->SetCell(row, 1, QString::fromStdString(fetchLastError()));
    }
  }
  leftMsgLbl->setText(QString::fromStdString(opened));
  updateControls();
}

void FilesWin::dirs_ExpandRow(int row) {
  // Expansions nest when a whole subtree opens; a damaged folder ends its
  // own, keeps the rows read so far, and is named once all have ended.
  ++mExpandDepth;
  try {
    expandRow(row);
  } catch (...) {
    if (mExpandError.empty()) mExpandError = ExceptionText(std::current_exception());
  }
  if (--mExpandDepth == 0 && !mExpandError.empty()) {
    if (mWalkExpanding && mWalk) {
      // Shown once, when the walk ends.
      mWalk->Failed(mExpandError);
    } else {
      leftMsgLbl->setText(QString::fromStdString(mExpandError));
      Ui::Beep();
    }
    mExpandError.clear();
  }
}

FolderReader& FilesWin::folderReader() {
  if (!mReader) mReader = std::make_unique<FolderReader>(kMaxTreeDepth, [this] { lookAheadArrived(); });
  return *mReader;
}

void FilesWin::startLookAhead(std::vector<FolderReader::Job> jobs, bool first) {
  if (!jobs.empty()) folderReader().Queue(mDisk, std::move(jobs), first);
}

void FilesWin::lookAheadArrived() {
  if (!mReader) return;
  std::vector<FolderRead> batch = mReader->Take();
  // A read still under way when another container was opened here speaks
  // of a container no longer shown: its damage is not this one's.
  std::erase_if(batch, [&](const FolderRead& f) {
    return f.container.owner_before(mDisk) || mDisk.owner_before(f.container) || !mDisk;
  });
  std::string message, failure;
  std::vector<FolderRead> others;
  for (auto& f : batch) {
    if (f.walk) {
      // The walk places it when it comes to the folder's rows; a read for a
      // walk that has ended is dropped.
      if (mWalk && f.walk == mWalk->Id()) mWalk->Read(std::move(f));
      continue;
    }
    if (!f.message.empty()) message = f.message;
    if (!f.failure.empty()) failure = f.failure;
    others.push_back(std::move(f));
  }
  placeFound(others);
  // While a walk goes on the tree is sorted once, at its end.
  if (dirs->SortedColumn() == 1 && !mWalk) sortTree();
  if (!failure.empty()) message = failure;
  if (!message.empty()) {
    leftMsgLbl->setText(QString::fromStdString(message));
    Ui::Beep();
  }
  advanceWalk();
  settledCheck();
}

void FilesWin::placeFound(std::vector<FolderRead>& batch) {
  std::unordered_map<const void*, FolderRead*> byTag;
  for (auto& f : batch)
    if (auto tag = f.key.lock()) byTag[tag.get()] = &f;
  for (int r = 0; r < dirs->ListCount() && !byTag.empty(); ++r) {
    auto tag = dirs->RowTag(r).As<TreeTag>();
    auto at = tag ? byTag.find(tag.get()) : byTag.end();
    if (at == byTag.end()) continue;
    placeFound(r, *tag, *at->second);
    byTag.erase(at);
  }
}

void FilesWin::placeFound(int row, TreeTag& tag, const FolderRead& f) {
  // A row opened meanwhile (selected or expanded) keeps the directory its
  // listing shows; both read the same folder.
  if (!tag.Right && f.dir) tag.Right = f.dir;
  if (f.counted) {
    dirs->SetCell(row, 1, groupedCount(f.count));
    dirs->SetCellTag(row, 1, f.count);
  } else if (f.dir) {
    // A folder the library could not read holds no number of items: a 0
    // would say it is empty. Its cell's tooltip says why.
    dirs->SetCell(row, 1, QString());
    dirs->SetCellTag(row, 1, Variant());
  }
  if (!f.folders) dirs->SetRowFolder(row, false);
}

void FilesWin::settledCheck() {
  if (!LookAheadBusy() && LookAheadSettled) LookAheadSettled();
}

bool FilesWin::LookAheadBusy() const { return mWalk || (mReader && !mReader->Idle()); }

uint64_t FilesWin::startWalk(int row, const Corvane::APFSVolumeRef& volume) {
  endWalk(false);
  const uint64_t id = ++mWalks;
  folderReader().StartWalk(id);
  // The folders above the top row, found by walking up.
  std::vector<uint64_t> above;
  for (int r = row - 1, depth = dirs->RowDepth(row) - 1; r >= 0 && depth >= 0; --r) {
    if (dirs->RowDepth(r) != depth) continue;
    if (APFSDirEntryRef e = treeDirEntry(r)) above.push_back(e->ID);
    --depth;
  }
  APFSDirEntryRef top = treeDirEntry(row);
  mWalk = std::make_unique<SubtreeWalk>(id, volume, std::move(above), top ? top->ID : 0, row, kMaxTreeDepth);
  return id;
}

void FilesWin::endWalk(bool finished) {
  if (!mWalk) return;
  std::unique_ptr<SubtreeWalk> w = std::move(mWalk);
  if (mReader) mReader->EndWalk(w->Id());  // its folders not read yet are read no more
  if (!finished) {
    // Ended by another walk or a refill: its rows the walk has not come to
    // get what was read for them, or are read as any expansion's rows.
    std::vector<FolderRead> left;
    std::vector<FolderReader::Job> again;
    w->Leftovers(left, again);
    placeFound(left);
    startLookAhead(std::move(again), false);
    return;
  }
  sortTree();
  if (!w->Failure().empty()) {
    fetchLastError();
    leftMsgLbl->setText(QString::fromStdString(w->Failure()));
    Ui::Beep();
  } else {
    showErrorsOr(w->Message());
  }
}

void FilesWin::sortByName(std::vector<ListRow>& rows) const {
  // As the list's own sort orders rows without number tags: by the lists'
  // collation, stably.
  const QCollator& collator = HierListbox::Collator();
  std::vector<QCollatorSortKey> keys;
  keys.reserve(rows.size());
  for (const ListRow& r : rows) keys.push_back(collator.sortKey(r.cells.empty() ? QString() : r.cells[0]));
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const bool ascending = dirs->SortAscending();
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int c = keys[a].compare(keys[b]);
    return ascending ? c < 0 : c > 0;
  });
  std::vector<ListRow> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows.swap(sorted);
}

void FilesWin::sortTree() {
  // The row the user has selected moves with the sort; one in view stays there.
  const int before = dirs->ListIndex();
  const QRect shown = before >= 0 ? dirs->visualRect(dirs->model()->index(before, 0)) : QRect();
  const bool inView = shown.isValid() && dirs->viewport()->rect().intersects(shown);
  dirs->Sort();
  const int after = dirs->ListIndex();
  if (inView && after >= 0 && after != before) dirs->scrollTo(dirs->model()->index(after, 0));
}

int FilesWin::rowOfTag(const TreeTag* tag, int hint) const {
  // Searched outwards from the hint: a folder's rows lie together, sorted.
  const int n = dirs->ListCount();
  auto at = [&](int r) { return r >= 0 && r < n && dirs->RowTag(r).As<TreeTag>().get() == tag; };
  hint = std::clamp(hint, 0, std::max(n - 1, 0));
  for (int d = 0; hint + d < n || hint - d >= 0; ++d) {
    if (at(hint + d)) return hint + d;
    if (d > 0 && at(hint - d)) return hint - d;
  }
  return -1;
}

void FilesWin::advanceWalk() {
  if (!mWalk) return;
  // The main thread answers input between slices of the walk.
  WalkTree tree(*this);
  const SubtreeWalk::Step step = mWalk->Advance(tree, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
  if (step == SubtreeWalk::Step::Paused) {
    if (!std::exchange(mWalkResumeQueued, true)) {
      QMetaObject::invokeMethod(
          this,
          [this] {
            // Whichever walk goes on by then: a newer one waits for this call.
            mWalkResumeQueued = false;
            if (!mWalk) return;
            advanceWalk();
            settledCheck();
          },
          Qt::QueuedConnection);
    }
    return;
  }
  if (step == SubtreeWalk::Step::Done && mWalk) endWalk(true);
}

void FilesWin::expandRow(int row) {
  APFSDirectoryRef dir = treeDirContents(row);
  if (dir) addDirContents(row, dir);
}

void FilesWin::addDirContents(int row, const APFSDirectoryRef& dir) {
  Corvane::APFSVolumeRef volume = dir->Volume();
  if (!volume) return;
  // Alt+Right starts a whole-subtree walk here; the walk comes back to open
  // each of its folders as their reads arrive.
  uint64_t walk = 0;
  bool top = false;
  if (mWalkExpanding && mWalk) {
    walk = mWalk->Id();
  } else if (dirs->DeepExpand && mExpandDepth <= 1) {
    walk = startWalk(row, volume);
    top = true;
  }
  std::vector<ListRow> rows;
  std::vector<FolderReader::Job> jobs;
  std::vector<SubtreeWalk::Row> walkRows;
  try {
    const int32_t count = dir->Count();
    for (int32_t i = 0; i < count; ++i) {
      APFSDirEntryRef entry = dir->Entry(i);
      // The tree lists folders only; other entries' directories are not read.
      if (!entry || !entry->IsFolder()) continue;
      // The row comes at once, able to expand; its count and whether it
      // holds folders follow from the look-ahead.
      auto tag = std::make_shared<TreeTag>(entry, nullptr);
      ListRow r;
      r.cells.push_back(QString::fromStdString(entry->name));
      r.folder = true;
      r.tag = Variant(tag);
      rows.push_back(std::move(r));
      if (walk) walkRows.push_back({tag, entry->ID});
      else jobs.push_back({tag, volume, entry->ID, 0, 0});
    }
  } catch (...) {
    if (top) endWalk(false);
    throw;
  }
  // A walk sorts the tree once, at its end: its rows come in their final
  // order by name already, so keys pressed meanwhile go where they will stay.
  if (walk && dirs->SortedColumn() == 0) sortByName(rows);
  dirs->AddRows(std::move(rows));
  if (walk && mWalk) {
    APFSDirEntryRef self = treeDirEntry(row);
    std::vector<FolderReader::Job> first =
        mWalk->Opened(self ? self->ID : 0, dirs->RowDepth(row) + 1, std::move(walkRows));
    jobs.insert(jobs.end(), std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
  }
  // The tree is sorted after an expansion, and a walk's messages are shown,
  // once the walk has ended.
  if (mExpandDepth <= 1 && !mWalk) sortTree();
  if (!walk) showErrors();
  startLookAhead(std::move(jobs), walk != 0);
  if (top) advanceWalk();
}

APFSDirEntryRef FilesWin::treeDirEntry(int row) const {
  if (row < 0 || row >= dirs->ListCount()) return nullptr;
  auto tag = dirs->RowTag(row).As<TreeTag>();
  return tag ? tag->Left : nullptr;
}

APFSDirectoryRef FilesWin::treeDirContents(int row) const {
  if (row < 0 || row >= dirs->ListCount()) return nullptr;
  auto tag = dirs->RowTag(row).As<TreeTag>();
  if (!tag) return nullptr;
  if (!tag->Right && tag->Left) {
    // Wanted before the look-ahead came to it: read here.
    if (Corvane::APFSVolumeRef volume = tag->Left->Volume()) tag->Right = volume->ReadDir(tag->Left->ID);
  }
  return tag->Right;
}

void FilesWin::dirs_Change() {
  const int row = dirs->ListIndex();
  auto tag = row >= 0 && row < dirs->ListCount() ? dirs->RowTag(row).As<TreeTag>() : nullptr;
  try {
    // A folder read already and small is listed at once; any other is read
    // on the list's thread while the window goes on answering.
    Corvane::APFSVolumeRef volume = tag && tag->Left ? tag->Left->Volume() : nullptr;
    if (volume && (!tag->Right || tag->Right->Count() >= ListOnWorkerFrom)) requestListing(volume, tag->Left->ID);
    else listDirEntries(treeDirContents(row));
  } catch (...) {
    leftMsgLbl->setText(QString::fromStdString(ExceptionText(std::current_exception())));
    Ui::Beep();
    return;
  }
  // The narrow "Items" cell cannot hold why a volume cannot be listed.
  const QString problem = rowProblem(dirs->ListIndex());
  if (!problem.isEmpty()) leftMsgLbl->setText(problem);
}

QString FilesWin::rowProblem(int row) const {
  // Asked for every row the pointer rests on: only a volume's row reads
  // anything, a folder's row tells what its read gave.
  if (row < 0 || row >= dirs->ListCount()) return {};
  APFSDirEntryRef entry = treeDirEntry(row);
  if (entry && entry->type == Corvane::kVolumeRootType) {
    APFSDirectoryRef root = treeDirContents(row);
    if (!root || root->Valid()) return {};
    return dirs->Cell(row, 1);
  }
  auto tag = dirs->RowTag(row).As<TreeTag>();
  if (!tag || !tag->Right || tag->Right->KnownCount()) return {};
  return QString::fromStdString(unreadableWhy(*tag->Right));
}

std::string FilesWin::unreadableWhy(Corvane::APFSDirectory& dir) {
  if (!dir.Message().empty()) return dir.Message();
  return "This folder could not be read.";
}

// ---- The flat list ------------------------------------------------------------------------

void FilesWin::clearListing() {
  supersedeListing();
  flat->DeleteAllRows();
  flatLbl->clear();
  leftMsgLbl->clear();
  mCurrentFlatDir.reset();
}

int32_t FilesWin::ListOnWorkerFrom = kListingInPartsFrom;

bool FilesWin::ListingBusy() const { return mFlatPending != 0; }

uint64_t FilesWin::supersedeListing() {
  ++mListings;
  mFlatPending = 0;
  if (mFlatReader) mFlatReader->Want(mListings);
  return mListings;
}

void FilesWin::prepareFlat() {
  flatLbl->clear();
  flat->SetColumnAlignment(2, HierListbox::Alignment::Right);
  flat->SetColumnAlignmentOffset(2, -4);
  for (int c : {1, 3, 4}) flat->SetColumnAlignmentOffset(c, 4);
}

FlatListingReader& FilesWin::flatReader() {
  if (!mFlatReader) {
    mFlatReader = std::make_unique<FlatListingReader>([this](FlatListing& listing) { listingArrived(listing); });
    mFlatReader->Want(mListings);
  }
  return *mFlatReader;
}

void FilesWin::letGo(std::vector<ListRow> rows, APFSDirectoryRef dir) {
  // A large listing's values take a while to free: the reader's thread does it.
  if (rows.size() >= static_cast<size_t>(kListingInPartsFrom)) flatReader().LetGo(rows, dir);
}

std::string FilesWin::placeListing(FlatListing& listing) {
  mCurrentFlatDir = listing.dir;
  const int32_t read = static_cast<int32_t>(listing.rows.size());
  flat->AddRows(std::move(listing.rows));
  const int32_t count = listing.count;
  const QString items = QStringLiteral("item%1").arg(count == 1 ? "" : "s");
  // The count line never claims more than was read, whichever thread read
  // it; nothing is loading any more either.
  flatLbl->clear();
  if (listing.unreadable) {
    // An empty list alone would pass for an empty folder.
    flatLbl->setText(QStringLiteral("The folder could not be read"));
    return unreadableWhy(*listing.dir);
  }
  if (listing.failure) {
    if (listing.dir)
      flatLbl->setText(QStringLiteral("%1 of %2 %3; the rest could not be read")
                           .arg(groupedCount(read), groupedCount(count), items));
    return ExceptionText(listing.failure);
  }
  flatLbl->setText(QStringLiteral("%1 %2").arg(groupedCount(count), items));
  return {};
}

void FilesWin::listDirEntries(const APFSDirectoryRef& dir) {
  // A listing still being read for the list is not shown.
  supersedeListing();
  // The rows shown until now are released with their values once the new
  // ones are placed: they cost little to drop.
  std::vector<ListRow> old = flat->TakeAllRows();
  APFSDirectoryRef oldDir = std::move(mCurrentFlatDir);
  prepareFlat();
  mCurrentFlatDir = dir;
  std::string problem;
  if (dir) {
    FlatListing listing = ReadListing(dir, FlatOrder::Of(*flat), 0, Corvane::APFSDisk::kReaders, nullptr);
    problem = placeListing(listing);
  }
  letGo(std::move(old), std::move(oldDir));
  updateControls();
  // What went wrong with the folder is said each time it is listed; the
  // library's note on it, queued when it was opened, says the same.
  if (!problem.empty()) fetchLastError();
  showErrorsOr(problem);
  if (ListingShown) ListingShown();
}

void FilesWin::requestListing(const Corvane::APFSVolumeRef& volume, uint64_t folder) {
  const uint64_t id = supersedeListing();
  std::vector<ListRow> old = flat->TakeAllRows();
  APFSDirectoryRef oldDir = std::move(mCurrentFlatDir);
  prepareFlat();
  if (!flatReader().Request(id, volume, folder, FlatOrder::Of(*flat))) {
    // No thread to be had: read here and now.
    listDirEntries(volume->ReadDir(folder));
    return;
  }
  mFlatPending = id;
  // The list says it is loading; the rest of the window goes on answering.
  // A message shown before goes now: one that comes meanwhile (from the
  // tree's look-ahead) is not taken away when the listing ends.
  flatLbl->setText(QStringLiteral("Loading\u2026"));
  leftMsgLbl->clear();
  letGo(std::move(old), std::move(oldDir));
  updateControls();
}

void FilesWin::listingArrived(FlatListing& listing) {
  if (listing.id != mListings) {
    // A newer listing was asked for.
    letGo(std::move(listing.rows), std::move(listing.dir));
    return;
  }
  if (listing.column != flat->SortedColumn() || listing.ascending != flat->SortAscending()) {
    // Sorted anew by the user meanwhile: read again in the new order.
    requestListing(listing.volume, listing.folder);
    return;
  }
  mFlatPending = 0;
  const std::string problem = placeListing(listing);
  updateControls();
  std::string text = fetchLastError();
  if (!problem.empty()) text = problem;
  if (text.empty()) text = listing.readersMessage;
  if (!text.empty()) {
    leftMsgLbl->setText(QString::fromStdString(text));
    Ui::Beep();
  }
  if (ListingShown) ListingShown();
}

Corvane::APFSDirEntryRef FilesWin::Selection() const {
  for (FilesListbox* list : {flat, dirs}) {
    if (!list->HasFocus()) continue;
    if (list->SelCount() != 1) return nullptr;
    auto tag = list->RowTag(list->ListIndex()).As<EntryPairBase>();
    return tag ? tag->Left : nullptr;
  }
  return nullptr;
}

void FilesWin::doOpenSelectedDir() {
  APFSDirEntryRef entry = Selection();
  Corvane::APFSVolumeRef volume = entry ? entry->Volume() : nullptr;
  if (!entry || !entry->IsFolder() || !volume) {
    Ui::Beep();
    return;
  }
  try {
    // A folder not read yet, of any size: read on the list's thread.
    requestListing(volume, entry->ID);
  } catch (...) {
    leftMsgLbl->setText(QString::fromStdString(ExceptionText(std::current_exception())));
    Ui::Beep();
  }
}

std::string FilesWin::fetchLastError() {
  if (!mDisk) return "";
  std::string text = mDisk->LastMessage();
  mDisk->ClearMessages();
  return text;
}

bool FilesWin::showErrors() { return showErrorsOr(""); }

bool FilesWin::showErrorsOr(const std::string& elsewhere) {
  std::string text = fetchLastError();
  if (text.empty()) text = elsewhere;
  leftMsgLbl->setText(QString::fromStdString(text));
  if (text.empty()) return false;
  Ui::Beep();
  return true;
}

// ---- Busy state ---------------------------------------------------------------------------

void FilesWin::updateControls() {
  // Disabling a list moves the focus, whose events call back here; the
  // outer call finishes the work.
  if (!mReady || mUpdating) return;
  mUpdating = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{mUpdating};
  if (mIsBusy && !mWasBusy) mDirsHadFocus = dirs->HasFocus();
  dirs->setEnabled(!mIsBusy);
  flat->setEnabled(!mIsBusy);
  if (!mIsBusy && mWasBusy) {
    if (mDirsHadFocus) dirs->setFocus();
    else flat->setFocus();
  }
  if (QAction* save = toolbuttonNamed(QStringLiteral("ToolSave"))) save->setEnabled(!mIsBusy && Selection());
  if (QAction* report = toolbuttonNamed(QStringLiteral("ToolWriteReport"))) report->setEnabled(!mIsBusy && mDisk);
  if (mIsBusy != mWasBusy) {
    mWasBusy = mIsBusy;
    if (mIsBusy) {
      layoutOverlay();
      progressCtrl->setVisible(mShowProgressBar);
      busyWheel->setVisible(!mShowProgressBar);
    } else {
      copyProgressTimer.SetMode(Timer::Mode::Off);
    }
  }
  splitter1->setEnabled(!mIsBusy);
  busyOverlay->SetActive(mIsBusy);
  busyOverlay->setVisible(mIsBusy);
  if (mIsBusy) busyOverlay->raise();
}

void FilesWin::layoutOverlay() {
  const int w = centralWidget()->width();
  const int h = centralWidget()->height();
  WindowHelpers::SetLeft(busyWheel, (w - busyWheel->width()) / 2);
  WindowHelpers::SetTop(busyWheel, (h - busyWheel->height()) / 2);
  WindowHelpers::SetLeft(cancelBut, (w - cancelBut->width()) / 2);
  WindowHelpers::SetTop(cancelBut, WindowHelpers::GetTop(busyWheel) + busyWheel->height() + 30);
  if (mShowProgressBar) {
    WindowHelpers::RelayoutByDelta(progressCtrl, 200, WindowHelpers::GetHeight(progressCtrl));
    WindowHelpers::SetLeft(progressCtrl, (w - 200) / 2);
    WindowHelpers::SetTop(progressCtrl, (h - WindowHelpers::GetHeight(progressCtrl)) / 2);
  }
}

void FilesWin::cancelBut_Action() { mStop = true; }

QAction* FilesWin::toolbuttonNamed(const QString& name) const { return ToolItemNamed(*tb, name); }

void FilesWin::tb_Open() {
  WindowHelpers::ToolbarOpened(tb);
  auto iconOf = [](const PictureRef& pic) { return pic ? QIcon(QPixmap::fromImage(*pic)) : QIcon(); };
  tb->ToolSave->setIcon(iconOf(icon_copy()));
  tb->ToolWriteReport->setIcon(iconOf(icon_csv()));
}

// ---- Window events ------------------------------------------------------------------------

void FilesWin::closeEvent(QCloseEvent* event) {
  if (mIsBusy) {
    Ui::Beep();
    event->ignore();
    return;
  }
  // Quitting goes on in the application, which writes the preferences and
  // ends the program once the last window has closed.
  event->accept();
}

void FilesWin::resizeEvent(QResizeEvent* event) {
  DiskBrowser::resizeEvent(event);
  updateControls();
  // The overlay's text is centred on the window when painted: the wheel,
  // the bar and Cancel follow, or the text comes to lie over them.
  if (mReady && mIsBusy && mWasBusy) layoutOverlay();
}

bool FilesWin::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::ToolTip) return DiskBrowser::eventFilter(watched, event);
  auto* help = static_cast<QHelpEvent*>(event);
  QString text;
  if (watched == dirs->viewport()) {
    const QModelIndex cell = dirs->indexAt(help->pos());
    if (cell.isValid() && cell.column() == 1) text = rowProblem(cell.row());
  } else if (watched == leftMsgLbl) {
    text = leftMsgLbl->text();
  }
  if (text.isEmpty()) QToolTip::hideText();
  else QToolTip::showText(help->globalPos(), text, static_cast<QWidget*>(watched));
  return true;
}
