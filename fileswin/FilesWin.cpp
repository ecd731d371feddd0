#include "fileswin/FilesWin.h"

#include <sys/stat.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QHelpEvent>
#include <QLocale>
#include <QPainter>
#include <QProgressBar>
#include <QStyle>
#include <QTimer>
#include <QToolTip>

#include <QCollator>
#include <QElapsedTimer>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "apfs/CopiedItem.h"
#include "apfs/DumpedDB.h"
#include "app/Resources.h"
#include "controls/BrowserToolbars.h"
#include "controls/FilesListbox.h"
#include "controls/PlacedControls.h"
#include "controls/VeskSplitter.h"
#include "controls/WindowHelpers.h"
#include "diskswin/FileTypes.h"
#include "fileswin/AsciiCollation.h"
#include "foundation/Deferrer.h"
#include "foundation/Utilities.h"
#include "framework/EventLoop.h"
#include "framework/MenuActions.h"
#include "framework/RuntimeException.h"
#include "framework/Ui.h"

namespace fs = std::filesystem;
using Corvane::APFSDirectoryRef;
using Corvane::APFSDirEntry;
using Corvane::APFSDirEntryRef;
using Corvane::APFSiNode;
using Corvane::APFSiNodeRef;

using TreeTag = EntryPair<APFSDirectoryRef>;
using FlatTag = EntryPair<APFSiNodeRef>;

// The tree's look-ahead: every folder row that an expansion adds has its own
// directory read on worker threads, each with a reader handle of its own, to
// learn its item count and whether it holds folders. The main thread only
// queues folders and places what comes back; what the two share lies under
// `lock`. A job knows its row by the row's tag, held weakly: a row that is
// gone (collapsed, the window refilled) is passed over. A whole-subtree
// walk's reads are known by their folder instead: a worker that has read a
// folder of the walk queues the folders inside it at once, so the reads run
// ahead of the rows, each folder once.
// What the look-ahead read for one row, or for one folder of a walk.
struct FilesWin::LookAheadFound {
  std::weak_ptr<TreeTag> tag;
  uint64_t walk = 0;
  uint64_t inode = 0;
  APFSDirectoryRef dir;
  int32_t count = 0;
  bool folders = false;
  std::string message;  // the library's, queued while reading
  std::string failure;  // what the read threw
};

struct FilesWin::LookAhead {
  struct Job {
    std::weak_ptr<TreeTag> tag;
    Corvane::APFSDiskRef disk;  // keeps the container open while a worker reads
    Corvane::APFSVolumeRef volume;
    uint64_t inode = 0;
    uint64_t walk = 0;
    int depth = 0;  // of the rows that show the folder, for a walk's job
  };
  using Found = LookAheadFound;

  std::mutex lock;
  std::condition_variable wake;
  std::deque<Job> jobs;
  std::vector<Found> found;
  int reading = 0;      // jobs taken and not yet found
  bool stop = false;
  bool handing = false;  // a hand-off to the main thread is on its way
  std::weak_ptr<LookAhead> self;
  uint64_t walk = 0;      // the walk whose folders are read ahead
  std::unordered_set<uint64_t> walkQueued;  // its folders queued or read
  std::vector<std::thread> workers;

  bool Idle() {
    std::lock_guard<std::mutex> hold(lock);
    return jobs.empty() && reading == 0 && found.empty();
  }
};

// A whole-subtree expansion under way. Its rows are added as the folders
// they show are read, but each is opened, or not, in the order of the
// depth-first walk that reads every folder in one go: the guards (the depth,
// a folder inside itself, a folder met before in the same walk) then keep
// the same rows whichever read ends first. A row of the walk is known by its
// tag, held weakly: a collapsed row's part of the walk is passed over.
struct FilesWin::DeepWalk {
  struct Frame {
    uint64_t folder = 0;  // the opened folder whose rows these are
    int depth = 0;        // of its rows
    std::vector<std::weak_ptr<TreeTag>> rows;  // in the folder's order
    size_t next = 0;      // the first row not yet passed
  };
  uint64_t id = 0;
  Corvane::APFSVolumeRef volume;
  std::vector<uint64_t> above;  // the folders above the walk's top row
  std::unordered_set<uint64_t> listed;
  std::vector<Frame> frames;  // from the top row down to the folder being walked
  // What the look-ahead read, by folder, and the walk's rows of each folder.
  std::unordered_map<uint64_t, LookAhead::Found> read;
  std::unordered_map<uint64_t, std::vector<std::weak_ptr<TreeTag>>> rowsOf;
  // What was read for rows the walk has not come to yet.
  std::unordered_map<const TreeTag*, LookAhead::Found> found;
  int hint = -1;  // where the next row to pass most likely is
  std::string message;
  std::string failure;
  bool advancing = false;
  bool resumeQueued = false;

  bool InChain(uint64_t folder) const {
    if (std::find(above.begin(), above.end(), folder) != above.end()) return true;
    return std::any_of(frames.begin(), frames.end(), [&](const Frame& f) { return f.folder == folder; });
  }
};

namespace {

constexpr int kDesignWidth = 947;
constexpr int kDesignHeight = 538;

const QString kProcessing = QStringLiteral("Processing. This can take several minutes.");
const QString kWritingFiles = QStringLiteral("Writing Files\u2026");

// The text of whatever a job or a listing threw.
std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const RuntimeException& r) {
    return r.Message.empty() ? std::string(r.ClassName()) : r.Message;
  } catch (const std::exception& s) {
    return s.what();
  } catch (...) {
    return "An exception of unknown kind";
  }
}

// The window's sizes (row heights, column widths) count a point as one
// pixel: so does its font, or dates and sizes no longer fit their columns.
QFont systemFont(int points) {
  QFont f = QApplication::font();
  f.setPixelSize(points);
  return f;
}

// The last component of a path, after its last "/" and then its last "\".
std::string lastPathComponent(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  const size_t backslash = base.find_last_of('\\');
  return backslash == std::string::npos ? base : base.substr(backslash + 1);
}

// A count with the locale's thousands grouping.
QString groupedCount(int32_t n) { return QLocale().toString(n); }

// The date and time texts of the flat list in local time. Qt's local-time
// conversion reads the zone anew on every call, which would cost more than
// the library's whole listing: the zone's offset comes from localtime_r,
// and the date text is kept for the day and the whole text for the second.
class DateTexts {
 public:
  QString Text(const std::shared_ptr<NanoDate>& date) { return date ? Text(date->Nanoseconds()) : QString(); }
  QString Text(uint64_t ns) {
    const int64_t secs = static_cast<int64_t>(ns / 1000000000u);
    if (mHave && secs == mSecs) return mText;
    std::optional<int64_t> offset = zoneOffset(secs);
    if (!offset) return {};
    const int64_t localSecs = secs + *offset;
    const int64_t day = localSecs >= 0 ? localSecs / 86400 : (localSecs - 86399) / 86400;
    if (mTimeParts.empty()) parseTimeFormat();
    auto known = mDayTexts.find(day);
    if (known == mDayTexts.end()) {
      if (mDayTexts.size() >= 4096) mDayTexts.clear();
      known = mDayTexts.emplace(day, mLocale.toString(QDate(1970, 1, 1).addDays(day), QStringLiteral("d MMM yyyy")))
                  .first;
    }
    const int inDay = static_cast<int>(localSecs - day * 86400);
    mText = known->second;
    mText += QLatin1Char(' ');
    appendTime(inDay / 3600, inDay / 60 % 60, inDay % 60);
    mSecs = secs;
    mHave = true;
    return mText;
  }

 private:
  // The locale's short time format with seconds, taken apart once: hours
  // (H, HH, h, hh), minutes, seconds, AM/PM and literal text.
  enum class Part { Literal, Hour24, Hour24Two, Hour12, Hour12Two, Minute, MinuteTwo, Second, SecondTwo, AmPm, ampm };
  void parseTimeFormat() {
    QString format = mLocale.timeFormat(QLocale::ShortFormat);
    if (!format.contains(QLatin1Char('s'))) {
      const qsizetype at = format.indexOf(QStringLiteral("mm"));
      if (at >= 0) format.insert(at + 2, QStringLiteral(":ss"));
    }
    for (qsizetype i = 0; i < format.size();) {
      const QChar c = format[i];
      qsizetype run = 1;
      while (i + run < format.size() && format[i + run] == c) ++run;
      const bool two = run >= 2;
      if (c == QLatin1Char('H')) mTimeParts.push_back({two ? Part::Hour24Two : Part::Hour24, {}});
      else if (c == QLatin1Char('h')) mTimeParts.push_back({two ? Part::Hour12Two : Part::Hour12, {}});
      else if (c == QLatin1Char('m')) mTimeParts.push_back({two ? Part::MinuteTwo : Part::Minute, {}});
      else if (c == QLatin1Char('s')) mTimeParts.push_back({two ? Part::SecondTwo : Part::Second, {}});
      else if (c == QLatin1Char('A') || c == QLatin1Char('a')) {
        mTimeParts.push_back({c == QLatin1Char('A') ? Part::AmPm : Part::ampm, {}});
        if (i + 1 < format.size() && (format[i + 1] == QLatin1Char('P') || format[i + 1] == QLatin1Char('p'))) run = 2;
        else run = 1;
      } else if (c == QLatin1Char('t')) {
        // No zone names: the dates are local.
      } else if (c == QLatin1Char('\'')) {
        const qsizetype end = format.indexOf(QLatin1Char('\''), i + 1);
        const qsizetype stop = end < 0 ? format.size() : end;
        mTimeParts.push_back({Part::Literal, format.mid(i + 1, stop - i - 1)});
        run = stop - i + 1;
      } else {
        mTimeParts.push_back({Part::Literal, QString(run, c)});
      }
      i += run;
    }
    // A format of nothing usable shows the time as 24-hour digits.
    if (mTimeParts.empty())
      mTimeParts = {{Part::Hour24Two, {}}, {Part::Literal, QStringLiteral(":")}, {Part::MinuteTwo, {}},
                    {Part::Literal, QStringLiteral(":")}, {Part::SecondTwo, {}}};
  }
  void appendNumber(int n, bool two) {
    if (two || n >= 10) mText += QLatin1Char(char('0' + n / 10));
    mText += QLatin1Char(char('0' + n % 10));
  }
  void appendTime(int h, int m, int sec) {
    for (const auto& [part, text] : mTimeParts) {
      switch (part) {
        case Part::Literal: mText += text; break;
        case Part::Hour24: appendNumber(h, false); break;
        case Part::Hour24Two: appendNumber(h, true); break;
        case Part::Hour12: appendNumber(h % 12 == 0 ? 12 : h % 12, false); break;
        case Part::Hour12Two: appendNumber(h % 12 == 0 ? 12 : h % 12, true); break;
        case Part::Minute: appendNumber(m, false); break;
        case Part::MinuteTwo: appendNumber(m, true); break;
        case Part::Second: appendNumber(sec, false); break;
        case Part::SecondTwo: appendNumber(sec, true); break;
        case Part::AmPm: mText += h < 12 ? mLocale.amText().toUpper() : mLocale.pmText().toUpper(); break;
        case Part::ampm: mText += h < 12 ? mLocale.amText().toLower() : mLocale.pmText().toLower(); break;
      }
    }
  }

  // The zone's offset from UTC at a moment. localtime_r takes a lock of the
  // C library on every call, which the listing's threads would queue on:
  // zones change their offset at whole quarter hours, so the offset is
  // asked once per quarter hour, and where its two ends differ, per second.
  static std::optional<int64_t> offsetAt(int64_t secs) {
    const time_t t = static_cast<time_t>(secs);
    struct tm local {};
    if (!localtime_r(&t, &local)) return std::nullopt;
    return static_cast<int64_t>(local.tm_gmtoff);
  }
  std::optional<int64_t> zoneOffset(int64_t secs) {
    const int64_t quarter = secs >= 0 ? secs / 900 : (secs - 899) / 900;
    auto known = mOffsets.find(quarter);
    if (known == mOffsets.end()) {
      if (mOffsets.size() >= 65536) mOffsets.clear();
      std::optional<int64_t> first = offsetAt(quarter * 900), last = offsetAt(quarter * 900 + 899);
      known = mOffsets.emplace(quarter, first && last && *first == *last ? first : std::nullopt).first;
    }
    return known->second ? known->second : offsetAt(secs);
  }

  QLocale mLocale;
  std::vector<std::pair<Part, QString>> mTimeParts;
  std::unordered_map<int64_t, QString> mDayTexts;
  std::unordered_map<int64_t, std::optional<int64_t>> mOffsets;
  QString mText;
  int64_t mSecs = 0;
  bool mHave = false;
};


// A turning wheel of twelve spokes: the overlay's busy indicator.
class BusyWheel : public QWidget {
 public:
  explicit BusyWheel(QWidget* parent) : QWidget(parent) {
    mTurn.setInterval(80);
    QObject::connect(&mTurn, &QTimer::timeout, this, [this] {
      mStep = (mStep + 1) % 12;
      update();
    });
  }

 protected:
  void showEvent(QShowEvent*) override { mTurn.start(); }
  void hideEvent(QHideEvent*) override { mTurn.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    const double r = std::min(width(), height()) / 2.0;
    for (int i = 0; i < 12; ++i) {
      QColor c(Qt::white);
      c.setAlphaF(0.25 + 0.75 * ((i + 12 - mStep) % 12) / 11.0);
      p.setPen(QPen(c, r / 5, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.85));
      p.rotate(30);
    }
  }

 private:
  QTimer mTurn;
  int mStep = 0;
};

// A one-line label that ends a text too long for it with "…" rather than
// cutting it off where a word may seem to end; its tooltip shows it whole.
class ElidingLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent* event) override {
    const QRect area = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    if (shown == text()) {
      QLabel::paintEvent(event);
      return;
    }
    QPainter p(this);
    style()->drawItemText(&p, area, QStyle::visualAlignment(layoutDirection(), alignment()) | Qt::TextSingleLine,
                          palette(), isEnabled(), shown, foregroundRole());
  }
};

}  // namespace

// The veil over the window while a job runs.
class BusyOverlay : public QWidget {
 public:
  BusyOverlay(QWidget* parent, FilesWin* win) : QWidget(parent), mWin(win) {}

 protected:
  void paintEvent(QPaintEvent*) override { mWin->paintOverlay(this); }

 private:
  FilesWin* mWin;
};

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

FilesWin::ReportTarget FilesWin::CheckReportTarget(const fs::path& file, const SourceIdentity& source) {
  if (std::string why = DumpedDB::OutputRefusal(file, source); !why.empty()) return {ReportTarget::Step::Refuse, why};
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return {ReportTarget::Step::AskReplace, {}};
  return {};
}

FilesWin::FilesWin(const std::string& path, int64_t offset) : mPath(path), mOfs(offset), mGuard(this) {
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
  if (!mPath.empty()) openDisk(mPath, mOfs);
  mReady = true;
  updateControls();
  show();
}

FilesWin::~FilesWin() {
  // The look-ahead's workers end after the folder they are reading.
  mWalk.reset();
  stopLookAhead();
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

  busyOverlay = new BusyOverlay(content, this);
  busyOverlay->setFocusPolicy(Qt::NoFocus);
  busyOverlay->hide();
  mLayer->Place(busyOverlay, {0, 0, kDesignWidth, kDesignHeight}, {true, true, true, true});
  cancelBut = new QPushButton(QStringLiteral("Cancel"), busyOverlay);
  cancelBut->setAutoDefault(false);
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
  if (mLookAhead) {
    std::lock_guard<std::mutex> hold(mLookAhead->lock);
    mLookAhead->jobs.clear();
    mLookAhead->walk = 0;
    mLookAhead->walkQueued.clear();
  }
  dirs->DeleteAllRows();
  clearListing();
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
  updateControls();
}

void FilesWin::dirs_ExpandRow(int row) {
  // Expansions nest when a whole subtree opens; a damaged folder ends its
  // own, keeps the rows read so far, and is named once all have ended.
  ++mExpandDepth;
  try {
    expandRow(row);
  } catch (...) {
    if (mExpandError.empty()) mExpandError = exceptionText(std::current_exception());
  }
  if (--mExpandDepth == 0 && !mExpandError.empty()) {
    if (mWalkExpanding && mWalk) {
      // Shown once, when the walk ends.
      if (mWalk->failure.empty()) mWalk->failure = mExpandError;
    } else {
      leftMsgLbl->setText(QString::fromStdString(mExpandError));
      Ui::Beep();
    }
    mExpandError.clear();
  }
}

FilesWin::LookAhead& FilesWin::lookAhead() {
  if (!mLookAhead) {
    mLookAhead = std::make_shared<LookAhead>();
    mLookAhead->self = mLookAhead;
  }
  return *mLookAhead;
}

void FilesWin::startLookAhead(std::vector<LookAheadJob> jobs, bool first) {
  if (jobs.empty()) return;
  LookAhead& la = lookAhead();
  {
    std::lock_guard<std::mutex> hold(la.lock);
    // A walk's folder is read once, and only while that walk goes on.
    std::erase_if(jobs, [&](const LookAheadJob& j) {
      return j.walk && (j.walk != la.walk || !la.walkQueued.insert(j.inode).second);
    });
    if (first) {
      for (auto j = jobs.rbegin(); j != jobs.rend(); ++j)
        la.jobs.push_front({std::move(j->tag), mDisk, std::move(j->volume), j->inode, j->walk, j->depth});
    } else {
      for (auto& j : jobs) la.jobs.push_back({std::move(j.tag), mDisk, std::move(j.volume), j.inode, j.walk, j.depth});
    }
  }
  if (jobs.empty()) return;
  la.wake.notify_all();
  while (la.workers.size() < static_cast<size_t>(Corvane::APFSDisk::kReaders)) {
    const int reader = static_cast<int>(la.workers.size()) + 1;
    try {
      la.workers.emplace_back([this, &la, reader] { lookAheadWorker(la, reader); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (la.workers.empty()) {
    // No thread to be had: the folders are read here and now.
    lookAheadWorker(la, 0);
  }
}

void FilesWin::lookAheadWorker(LookAhead& la, int reader) {
  for (;;) {
    LookAhead::Job job;
    {
      std::unique_lock<std::mutex> hold(la.lock);
      if (reader == 0 && la.jobs.empty()) break;
      la.wake.wait(hold, [&] { return la.stop || !la.jobs.empty(); });
      if (la.stop) return;
      job = std::move(la.jobs.front());
      la.jobs.pop_front();
      ++la.reading;
    }
    LookAhead::Found f;
    f.tag = job.tag;
    f.walk = job.walk;
    f.inode = job.inode;
    std::vector<uint64_t> inside;  // a walk's folders within this one
    if ((job.walk || !job.tag.expired()) && job.volume) {
      try {
        f.dir = job.volume->ReadDir(job.inode, reader);
        f.count = f.dir->Count();
        f.folders = f.dir->ContainsFolders();
      } catch (...) {
        f.failure = exceptionText(std::current_exception());
      }
      if (job.walk && f.folders && f.failure.empty()) {
        // The walk will most likely open it: its entries are read here, so
        // that adding its rows takes the main thread no reading, and its
        // folders are read next. An entry that fails fails there again, and
        // is reported then.
        try {
          for (int32_t i = 0; i < f.count; ++i) {
            APFSDirEntryRef e = f.dir->Entry(i);
            if (e && e->IsFolder()) inside.push_back(e->ID);
          }
        } catch (...) {
        }
      }
      if (job.disk) f.message = job.disk->TakeMessage(reader);
    }
    bool handOver = false;
    bool queued = false;
    {
      std::lock_guard<std::mutex> hold(la.lock);
      la.found.push_back(std::move(f));
      --la.reading;
      handOver = !std::exchange(la.handing, true);
      // Rows at the depth limit are shown but not opened: nothing inside
      // them is read for the walk.
      if (job.walk && job.walk == la.walk && job.depth < kMaxTreeDepth) {
        for (uint64_t folder : inside) {
          if (!la.walkQueued.insert(folder).second) continue;
          la.jobs.push_back({{}, job.disk, job.volume, folder, job.walk, job.depth + 1});
          queued = true;
        }
      }
    }
    if (queued) la.wake.notify_all();
    // The call is made, and dropped, on the main thread: the look-ahead is
    // the window's alone and goes with it, so while it is there the window
    // is too.
    if (handOver && reader != 0) {
      EventLoop::PostToMain([this, alive = la.self] {
        if (!alive.expired()) lookAheadArrived();
      });
    }
  }
  if (reader == 0) lookAheadArrived();
}

void FilesWin::lookAheadArrived() {
  if (!mLookAhead) return;
  std::vector<LookAhead::Found> batch;
  {
    std::lock_guard<std::mutex> hold(mLookAhead->lock);
    batch.swap(mLookAhead->found);
    mLookAhead->handing = false;
  }
  std::string message, failure;
  std::vector<LookAhead::Found> others;
  for (auto& f : batch) {
    if (f.walk) {
      // The walk places it when it comes to the folder's rows; a read for a
      // walk that has ended is dropped.
      if (!mWalk || f.walk != mWalk->id) continue;
      if (!f.message.empty()) mWalk->message = f.message;
      if (!f.failure.empty() && mWalk->failure.empty()) mWalk->failure = f.failure;
      auto rows = mWalk->rowsOf.find(f.inode);
      if (rows != mWalk->rowsOf.end()) {
        for (const auto& weak : rows->second) {
          if (auto tag = weak.lock()) {
            LookAhead::Found& at = mWalk->found[tag.get()];
            at = f;
            at.tag = tag;
          }
        }
      }
      mWalk->read[f.inode] = std::move(f);
      continue;
    }
    if (!f.message.empty()) message = f.message;
    if (!f.failure.empty()) failure = f.failure;
    others.push_back(std::move(f));
  }
  placeFound(others);
  // While a walk goes on the tree is sorted once, at its end.
  if (dirs->SortedColumn() == 1 && !mWalk) dirs->Sort();
  if (!failure.empty()) message = failure;
  if (!message.empty()) {
    leftMsgLbl->setText(QString::fromStdString(message));
    Ui::Beep();
  }
  advanceWalk();
  settledCheck();
}

void FilesWin::placeFound(std::vector<LookAhead::Found>& batch) {
  std::unordered_map<const TreeTag*, LookAhead::Found*> byTag;
  for (auto& f : batch)
    if (auto tag = f.tag.lock()) byTag[tag.get()] = &f;
  for (int r = 0; r < dirs->ListCount() && !byTag.empty(); ++r) {
    auto tag = dirs->RowTag(r).As<TreeTag>();
    auto at = tag ? byTag.find(tag.get()) : byTag.end();
    if (at == byTag.end()) continue;
    placeFound(r, *tag, *at->second);
    byTag.erase(at);
  }
}

void FilesWin::placeFound(int row, TreeTag& tag, const LookAhead::Found& f) {
  // A row opened meanwhile (selected or expanded) keeps the directory its
  // listing shows; both read the same folder.
  if (!tag.Right && f.dir) tag.Right = f.dir;
  if (f.dir) {
    dirs->SetCell(row, 1, groupedCount(f.count));
    dirs->SetCellTag(row, 1, f.count);
  }
  if (!f.folders) dirs->SetRowFolder(row, false);
}

void FilesWin::settledCheck() {
  if (!LookAheadBusy() && LookAheadSettled) LookAheadSettled();
}

bool FilesWin::LookAheadBusy() const { return mWalk || (mLookAhead && !mLookAhead->Idle()); }

uint64_t FilesWin::startWalk(int row) {
  endWalk(false);
  mWalk = std::make_unique<DeepWalk>();
  DeepWalk& w = *mWalk;
  w.id = ++mWalks;
  {
    LookAhead& la = lookAhead();
    std::lock_guard<std::mutex> hold(la.lock);
    la.walk = w.id;
    la.walkQueued.clear();
  }
  // The folders above the top row, found by walking up.
  for (int r = row - 1, depth = dirs->RowDepth(row) - 1; r >= 0 && depth >= 0; --r) {
    if (dirs->RowDepth(r) != depth) continue;
    if (APFSDirEntryRef e = treeDirEntry(r)) w.above.push_back(e->ID);
    --depth;
  }
  if (APFSDirEntryRef e = treeDirEntry(row)) w.listed.insert(e->ID);
  w.hint = row + 1;
  return w.id;
}

void FilesWin::endWalk(bool finished) {
  if (!mWalk) return;
  std::unique_ptr<DeepWalk> w = std::move(mWalk);
  if (mLookAhead) {
    // Its folders not read yet are read no more.
    std::lock_guard<std::mutex> hold(mLookAhead->lock);
    if (mLookAhead->walk == w->id) {
      mLookAhead->walk = 0;
      mLookAhead->walkQueued.clear();
    }
    std::erase_if(mLookAhead->jobs, [&](const LookAhead::Job& j) { return j.walk == w->id; });
  }
  if (!finished) {
    // Ended by another walk or a refill: its rows the walk has not come to
    // get what was read for them, or are read as any expansion's rows.
    std::vector<LookAhead::Found> left;
    std::vector<LookAheadJob> again;
    for (auto& [inode, rows] : w->rowsOf) {
      for (const auto& weak : rows) {
        auto tag = weak.lock();
        if (!tag) continue;
        auto f = w->found.find(tag.get());
        if (f != w->found.end() && f->second.tag.lock() == tag) left.push_back(std::move(f->second));
        else if (!w->read.count(inode)) again.push_back({tag, w->volume, inode, 0, 0});
      }
    }
    placeFound(left);
    startLookAhead(std::move(again), false);
    return;
  }
  dirs->Sort();
  if (!w->failure.empty()) {
    fetchLastError();
    leftMsgLbl->setText(QString::fromStdString(w->failure));
    Ui::Beep();
  } else {
    showErrorsOr(w->message);
  }
}

int FilesWin::rowOfTag(const TreeTag* tag, int hint) const {
  auto at = [&](int r) { return dirs->RowTag(r).As<TreeTag>().get() == tag; };
  if (hint >= 0 && hint < dirs->ListCount() && at(hint)) return hint;
  for (int r = 0; r < dirs->ListCount(); ++r)
    if (at(r)) return r;
  return -1;
}

void FilesWin::advanceWalk() {
  if (!mWalk || mWalk->advancing) return;
  DeepWalk& w = *mWalk;
  w.advancing = true;
  // The main thread answers input between slices of the walk.
  QElapsedTimer slice;
  slice.start();
  bool paused = false;
  while (!w.frames.empty()) {
    if (slice.elapsed() >= 10) {
      paused = true;
      break;
    }
    DeepWalk::Frame& frame = w.frames.back();
    if (frame.next >= frame.rows.size()) {
      w.frames.pop_back();
      continue;
    }
    std::shared_ptr<TreeTag> tag = frame.rows[frame.next].lock();
    if (!tag) {
      ++frame.next;
      continue;
    }
    auto at = w.found.find(tag.get());
    if (at == w.found.end() || at->second.tag.lock() != tag) break;  // not read yet
    const LookAhead::Found f = std::move(at->second);
    w.found.erase(at);
    ++frame.next;
    const int depth = frame.depth;
    const int row = rowOfTag(tag.get(), w.hint);
    if (row < 0) continue;
    placeFound(row, *tag, f);
    w.hint = row + 1;
    const uint64_t id = tag->Left ? tag->Left->ID : 0;
    if (f.folders && dirs->RowIsFolder(row) && !dirs->Expanded(row) && depth < kMaxTreeDepth && !w.InChain(id) &&
        w.listed.insert(id).second) {
      mWalkExpanding = true;
      struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
      } reset{mWalkExpanding};
      dirs->SetExpanded(row, true);
    }
  }
  w.advancing = false;
  if (paused) {
    if (!std::exchange(w.resumeQueued, true)) {
      QMetaObject::invokeMethod(
          this,
          [this, id = w.id] {
            if (!mWalk || mWalk->id != id) return;
            mWalk->resumeQueued = false;
            advanceWalk();
            settledCheck();
          },
          Qt::QueuedConnection);
    }
    return;
  }
  if (w.frames.empty()) endWalk(true);
}

void FilesWin::stopLookAhead() {
  if (!mLookAhead) return;
  {
    std::lock_guard<std::mutex> hold(mLookAhead->lock);
    mLookAhead->stop = true;
    mLookAhead->jobs.clear();
  }
  mLookAhead->wake.notify_all();
  for (auto& t : mLookAhead->workers) t.join();
  mLookAhead.reset();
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
    walk = mWalk->id;
  } else if (dirs->DeepExpand && mExpandDepth <= 1) {
    walk = startWalk(row);
    mWalk->volume = volume;
    top = true;
  }
  std::vector<ListRow> rows;
  std::vector<LookAheadJob> jobs;
  std::vector<std::weak_ptr<TreeTag>> walkRows;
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
      if (walk) walkRows.push_back(tag);
      else jobs.push_back({tag, volume, entry->ID, 0, 0});
    }
  } catch (...) {
    if (top) endWalk(false);
    throw;
  }
  dirs->AddRows(std::move(rows));
  if (walk && mWalk) {
    // A folder read ahead already has its result; the others are read first.
    DeepWalk& w = *mWalk;
    const int depth = dirs->RowDepth(row) + 1;
    for (const auto& weak : walkRows) {
      auto tag = weak.lock();
      const uint64_t folder = tag->Left->ID;
      w.rowsOf[folder].push_back(tag);
      auto read = w.read.find(folder);
      if (read == w.read.end()) {
        jobs.push_back({{}, volume, folder, walk, depth});
        continue;
      }
      LookAhead::Found& at = w.found[tag.get()];
      at = read->second;
      at.tag = tag;
    }
    APFSDirEntryRef self = treeDirEntry(row);
    w.frames.push_back({self ? self->ID : 0, depth, std::move(walkRows)});
  }
  // The tree is sorted after an expansion, and a walk's messages are shown,
  // once the walk has ended.
  if (mExpandDepth <= 1 && !mWalk) dirs->Sort();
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
  try {
    listDirEntries(treeDirContents(dirs->ListIndex()));
  } catch (...) {
    leftMsgLbl->setText(QString::fromStdString(exceptionText(std::current_exception())));
    Ui::Beep();
    return;
  }
  // The narrow "Items" cell cannot hold why a volume cannot be listed.
  const QString problem = volumeProblem(dirs->ListIndex());
  if (!problem.isEmpty()) leftMsgLbl->setText(problem);
}

QString FilesWin::volumeProblem(int row) const {
  APFSDirEntryRef entry = treeDirEntry(row);
  APFSDirectoryRef root = treeDirContents(row);
  if (!entry || entry->type != Corvane::kVolumeRootType || !root || root->Valid()) return {};
  return dirs->Cell(row, 1);
}

// ---- The flat list ------------------------------------------------------------------------

void FilesWin::clearListing() {
  flat->DeleteAllRows();
  flatLbl->clear();
  leftMsgLbl->clear();
  mCurrentFlatDir.reset();
}

namespace {

// Below this many entries a listing is read on the main thread alone: the
// helpers would cost more than they save.
constexpr int32_t kParallelFrom = 2048;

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

  static int KindIndex(int32_t type) {
    return type == 1 ? 0 : type == 2 ? 1 : type == 3 ? 2 : type == Corvane::kVolumeRootType ? 3 : 4;
  }
  static std::string_view KindName(int32_t type) {
    static constexpr std::string_view names[] = {"Folder", "File", "Symlink", "Volume", ""};
    return names[KindIndex(type)];
  }
  static const QString& KindText(int32_t type) {
    // Shared, not made anew for every row.
    static const QString kinds[] = {QStringLiteral("Folder"), QStringLiteral("File"), QStringLiteral("Symlink"),
                                    QStringLiteral("Volume"), QString()};
    return kinds[KindIndex(type)];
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
      case 1: return KindText(Entries[i]->type);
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

// A collator of this thread's own, set as the lists' one.
QCollator threadCollator() {
  const QCollator& lists = HierListbox::Collator();
  QCollator own(lists.locale());
  own.setCaseSensitivity(lists.caseSensitivity());
  own.setNumericMode(lists.numericMode());
  own.setIgnorePunctuation(lists.ignorePunctuation());
  return own;
}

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

void FilesWin::listDirEntries(const APFSDirectoryRef& dir) {
  // The rows shown until now are released with their values once the new
  // ones are placed: they cost little to drop.
  std::vector<ListRow> old = flat->TakeAllRows();
  flatLbl->clear();
  flat->SetColumnAlignment(2, HierListbox::Alignment::Right);
  flat->SetColumnAlignmentOffset(2, -4);
  for (int c : {1, 3, 4}) flat->SetColumnAlignmentOffset(c, 4);
  mCurrentFlatDir = dir;
  std::string readersMessage;
  if (dir) {
    Corvane::APFSVolumeRef volume = dir->Volume();
    Corvane::APFSDiskRef disk = volume ? volume->Disk() : nullptr;
    const int32_t count = dir->Count();
    // The entries, once each; one the library refuses ends the listing there.
    std::vector<APFSDirEntryRef> entries;
    entries.reserve(static_cast<size_t>(count));
    std::exception_ptr entryFailure;
    for (int32_t i = 0; i < count && !entryFailure; ++i) {
      try {
        entries.push_back(dir->Entry(i));
      } catch (...) {
        entryFailure = std::current_exception();
      }
    }
    auto source = std::make_shared<FlatRows>(volume, std::move(entries));
    FlatRows& flatRows = *source;
    const size_t n = flatRows.Entries.size();
    const int parts = n < static_cast<size_t>(kParallelFrom) || !disk
                          ? 1
                          : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1,
                                       Corvane::APFSDisk::kReaders);
    // Each part reads a run of inode numbers: neighbours in the library's
    // tree, so each reader handle walks its own share of it.
    std::vector<std::pair<uint64_t, uint32_t>> byInode(n);
    for (size_t i = 0; i < n; ++i) byInode[i] = {flatRows.Entries[i]->ID, static_cast<uint32_t>(i)};
    if (parts > 1) std::sort(byInode.begin(), byInode.end());
    const int column = flat->SortedColumn();
    const bool ascending = flat->SortAscending();
    // Texts compare by ASCII weights when every text of the column allows.
    const AsciiCollation* ascii = AsciiCollation::For(HierListbox::Collator());
    auto textOf = [&](uint32_t i) -> std::string_view {
      if (column == 0) return flatRows.Entries[i]->name;
      if (column == 1) return FlatRows::KindName(flatRows.Entries[i]->type);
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
    RunParts(parts, [&](int part) {
      const size_t from = n * static_cast<size_t>(part) / static_cast<size_t>(parts);
      const size_t to = n * static_cast<size_t>(part + 1) / static_cast<size_t>(parts);
      std::optional<QCollator> collator;
      if (column >= 0 && !ascii) collator = threadCollator();
      auto& failure = failures[static_cast<size_t>(part)];
      auto& order = orders[static_cast<size_t>(part)];
      order.reserve(to - from);
      for (size_t k = from; k < to; ++k) {
        const uint32_t i = byInode[k].second;
        FlatRows::Row& row = flatRows.Rows[i];
        // An entry whose inode the library does not know keeps its row, with
        // no size and no dates.
        try {
          if (volume) row.found = APFSiNode::ReadValues(volume, flatRows.Entries[i]->ID, part, row.inode);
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
        order.push_back(i);
      }
      if (column >= 0) std::sort(order.begin(), order.end(), before);
      else std::sort(order.begin(), order.end());
    });
    for (int part = 1; part < parts && disk; ++part) {
      std::string message = disk->TakeMessage(part);
      if (!message.empty()) readersMessage = message;
    }
    auto placed = [&](uint32_t i) {
      ListRow row;
      row.source = source;
      row.sourceIndex = i;
      return row;
    };
    auto failure = *std::min_element(failures.begin(), failures.end(),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (failure.second || entryFailure) {
      // The rows before the failing entry stay, in the library's order, the
      // failing one with its name only; the listing ends with the failure.
      const size_t stop = failure.second ? failure.first : n;
      std::vector<ListRow> shown;
      shown.reserve(stop + 1);
      for (size_t i = 0; i < stop; ++i) shown.push_back(placed(static_cast<uint32_t>(i)));
      if (failure.second) {
        ListRow named;
        named.cells.push_back(QString::fromStdString(flatRows.Entries[stop]->name));
        shown.push_back(std::move(named));
      }
      flat->AddRows(std::move(shown));
      if (!readersMessage.empty()) leftMsgLbl->setText(QString::fromStdString(readersMessage));
      std::rethrow_exception(failure.second ? failure.second : entryFailure);
    }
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
    std::vector<ListRow> sorted;
    sorted.reserve(n);
    for (uint32_t i : orders[0]) sorted.push_back(placed(i));
    flat->AddRows(std::move(sorted));
    flatLbl->setText(QStringLiteral("%1 item%2").arg(count).arg(count == 1 ? "" : "s"));
  }
  old.clear();
  updateControls();
  showErrorsOr(readersMessage);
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
    listDirEntries(volume->ReadDir(entry->ID));
  } catch (...) {
    leftMsgLbl->setText(QString::fromStdString(exceptionText(std::current_exception())));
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

// ---- Jobs ---------------------------------------------------------------------------------

bool FilesWin::mayReplaceDisk() {
  if (!mIsBusy) return true;
  Ui::Beep();  // the job works on the open container
  return false;
}

void FilesWin::writeFiles() {
  if (mIsBusy) return;
  APFSDirEntryRef entry = Selection();
  if (!entry) {
    Ui::Beep();
    Ui::MessageBox("Please select exactly one item");
    return;
  }
  // The copy never replaces a file (it takes a free "_$" name beside it),
  // so the dialog must not offer to.
  std::optional<fs::path> dest = AskSavePath(this, {entry->name, {}, "", false});
  if (!dest) return;
  if (entry->IsFolder()) {
    std::error_code ec;
    if (fs::is_directory(*dest, ec)) {
      Ui::Beep();
      Ui::MessageBox(
          "There exists already a folder at the chosen destination. Please remove it first or choose another "
          "destination.");
      return;
    }
    if (!fs::exists(fs::symlink_status(*dest, ec))) fs::create_directory(*dest, ec);
  }
  progressCtrl->setRange(0, 0);
  progressCtrl->setValue(0);
  mShowProgressBar = true;
  mOverlayText = kProcessing;
  mIsBusy = true;
  updateControls();
  repaint();
  copyProgressTimer.SetMode(Timer::Mode::Multiple);
  mStop = false;
  mCopyTotal = 0;
  mCopied = 0;
  mCopySrc = entry;
  mCopyDest = *dest;
  mCopyWrittenName.clear();
  mJobDisk = mDisk;
  startJob(copyThread);
}

void FilesWin::copyInThread() {
  std::string errMsg;
  try {
    CopiedItemRef root = CopiedItem::Gather(mCopySrc, mStop);
    if (!mStop) {
      Corvane::APFSVolumeRef volume = mCopySrc->Volume();
      if (!volume) throw RuntimeException("The volume of " + mCopySrc->name + " is no longer open.");
      int64_t logical = 0, physical = 0;
      root->AddSize(volume, logical, physical, mStop);
      mCopyTotal = logical;
    }
    if (!mStop) {
      root->Write(mCopyDest, mCopied, mStop, errMsg);
      mCopyWrittenName = root->WrittenName;
    }
  } catch (...) {
    if (errMsg.empty()) errMsg = exceptionText(std::current_exception());
  }
  handBack(errMsg);
}

void FilesWin::copyProgressUpdate() {
  if (!mIsBusy || !mShowProgressBar) return;
  const int64_t copied = mCopied.load();
  const int64_t total = mCopyTotal.load();
  if (progressCtrl->value() <= 0 && copied >= 1 && mOverlayText != kWritingFiles) {
    mOverlayText = kWritingFiles;
    busyOverlay->update();
  }
  const ProgressBarRange bar = ScaleForBar(copied, total);
  progressCtrl->setRange(0, bar.maximum);
  progressCtrl->setValue(bar.value);
}

FilesWin::ProgressBarRange FilesWin::ScaleForBar(int64_t copied, int64_t total) {
  // The bar counts in int: both counts are shifted alike, so the bar shows
  // the true share of totals of 2^31 bytes and more.
  total = std::max<int64_t>(total, 0);
  copied = std::clamp<int64_t>(copied, 0, total);
  int shift = 0;
  while ((total >> shift) > INT_MAX) ++shift;
  return {static_cast<int>(total >> shift), static_cast<int>(copied >> shift)};
}

void FilesWin::writeReport() {
  if (mIsBusy || !mDisk) return;
  SaveRequest request;
  request.proposedName = lastPathComponent(mDisk->Path()) + "." + DatabaseFileTypes::SQLite().Extensions;
  request.nameFilters = DatabaseFileTypes::NameFilters();
  request.defaultSuffix = DatabaseFileTypes::SQLite().Extensions;
  // A name that will be refused is refused before anyone asks whether to
  // replace it: the question comes below.
  request.confirmOverwrite = false;
  std::optional<fs::path> file = AskSavePath(this, request);
  if (!file) return;
  // The source is only ever read: the job checks this again before it
  // deletes anything, this check gives the answer before the job starts.
  const ReportTarget target = CheckReportTarget(*file, mDisk->Identity());
  if (target.step == ReportTarget::Step::Refuse) {
    Ui::Beep();
    reportError(target.why);
    return;
  }
  if (target.step == ReportTarget::Step::AskReplace && !askReplace(*file)) return;
  mWrittenDB = *file;
  mStop = false;
  mShowProgressBar = false;
  mOverlayText = kProcessing;
  mJobDisk = mDisk;
  mIsBusy = true;
  updateControls();
  repaint();
  startJob(reportThread);
}

bool FilesWin::askReplace(const fs::path& file) {
  // The file dialog's own question, asked once the name is known to be allowed.
  Ui::MessageDialog question;
  question.Title = "Create Report";
  question.Message = file.filename().string() + " already exists.";
  question.Explanation = "Do you want to replace it?";
  question.ActionCaption = "Yes";
  question.CancelCaption = "No";
  question.CancelVisible = true;
  question.CancelIsDefault = true;
  question.Icon = Ui::IconKind::Question;
  question.Parent = this;
  return Ui::ShowMessageDialog(question) == Ui::Answer::Action;
}

void FilesWin::reportInThread() {
  std::string msg;
  try {
    // The writer takes the one-at-a-time claim before it touches a file,
    // replaces the chosen database, writes both files and deletes what it
    // made when the job fails or is stopped.
    DumpedDB writer;
    if (!writer.WriteCatalogue(mJobDisk, mWrittenDB, [this] { return mStop.load(); })) msg = writer.ErrorMsg;
  } catch (...) {
    msg = exceptionText(std::current_exception());
  }
  handBack(msg);
}

void FilesWin::startJob(Thread& thread) {
  // The thread of the job before has handed back; it may still be
  // returning, so it is waited for before it runs again.
  thread.Join();
  bool started = false;
  try {
    started = thread.Start();
  } catch (...) {
  }
  if (!started) threadFinished(Variant(std::string("The job could not be started: no worker thread.")));
}

void FilesWin::handBack(const std::string& msg) {
  // The worker's last act on the window: the call runs on the main loop,
  // and not at all when the window is gone by then.
  QPointer<FilesWin> guard = mGuard;
  Deferrer::Enqueue(0, Deferrer::DeferredProc2([guard](Variant result) {
                      if (guard) guard->threadFinished(result);
                    }),
                    Variant(msg));
}

void FilesWin::threadFinished(const Variant& result) {
  const std::string text = result.StringValue();
  mCopySrc.reset();
  mJobDisk.reset();
  mIsBusy = false;
  updateControls();
  // The label under the tree is brought up to date before the box shows,
  // so that no older message stands beside it; what the library left of the
  // job's own failure is said once, in the box.
  const std::string left = fetchLastError();
  const bool repeated = !left.empty() && text.find(left) != std::string::npos;
  leftMsgLbl->setText(repeated ? QString() : QString::fromStdString(left));
  if (!left.empty() && !repeated) Ui::Beep();
  if (!text.empty()) reportError(text);
  if (text.empty() && !mCopyWrittenName.empty()) {
    fs::path chosen = mCopyDest.lexically_normal();
    if (!chosen.has_filename()) chosen = chosen.parent_path();
    if (mCopyWrittenName != chosen.filename().string())
      Ui::MessageBox("\"" + chosen.filename().string() + "\" exists already, so the copy was saved beside it as \"" +
                     mCopyWrittenName + "\".");
  }
  mCopyWrittenName.clear();
}

void FilesWin::reportError(const std::string& msg) { Ui::MessageBox("An error occured\n\n" + msg); }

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

void FilesWin::paintOverlay(QWidget* overlay) {
  if (!mIsBusy) return;
  QPainter p(overlay);
  p.fillRect(overlay->rect(), QColor::fromRgba(0x80404040));
  QFont font = cancelBut->font();
  font.setPointSize(20);
  p.setFont(font);
  p.setPen(Qt::white);
  const QFontMetrics metrics(font);
  const int textWidth = metrics.horizontalAdvance(mOverlayText);
  const int x = (overlay->width() - textWidth) / 2;
  const int y = (overlay->height() - metrics.height()) / 2 - 40;
  p.drawText(QRect(x, y, textWidth + 1, metrics.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
             mOverlayText);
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
    if (cell.isValid() && cell.column() == 1) text = volumeProblem(cell.row());
  } else if (watched == leftMsgLbl) {
    text = leftMsgLbl->text();
  }
  if (text.isEmpty()) QToolTip::hideText();
  else QToolTip::showText(help->globalPos(), text, static_cast<QWidget*>(watched));
  return true;
}
