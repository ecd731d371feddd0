#pragma once
// The file browser window: one APFS container, its volumes and folders in
// the tree on the left, the entries of one folder on the right, and two jobs
// on worker threads: copying the selected entry out, and writing the
// catalogue database with its CSV report. One job runs at a time; while it
// runs an overlay with progress and Cancel covers the window, and the window
// refuses to close.
//
// The workers share only atomics with the window (the stop flag, the byte
// counters) and what was set before they started; they touch no control and
// hand their result back through a deferred call on the main loop. The
// folders are read on threads behind hand-offs of their own: the tree's by
// FolderReader, the list's by FlatListingReader; SubtreeWalk decides what a
// whole-subtree expansion opens. The window wires them to its controls.

#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apfs/CopiedItem.h"
#include "apfs/Corvane.h"
#include "controls/FilesListbox.h"
#include "controls/ListRows.h"
#include "fileswin/DiskBrowser.h"
#include "fileswin/FolderReader.h"
#include "framework/Thread.h"
#include "framework/Timer.h"
#include "framework/Variant.h"

class FilesListbox;
class FileBrowserToolbar;
class VeskSplitter;
class QProgressBar;
class QAction;
class PlacedControls;
class BusyOverlay;
class SubtreeWalk;
struct FlatListing;
class FlatListingReader;

class FilesWin : public DiskBrowser {
 public:
  // Opens the container at offset of path (nothing when path is empty) and
  // shows the window. With sourceFd (not -1, the caller's still) the window
  // reads the file behind it, the one a partition map was read from, and
  // path only names it.
  FilesWin(const std::string& path, int64_t offset, int sourceFd = -1);
  ~FilesWin() override;

  // The one selected entry of the list that holds the window's focus; nil
  // when neither list has it or it has no single selected row.
  Corvane::APFSDirEntryRef Selection() const;
  bool IsBusy() const { return mIsBusy; }
  // Asks the running job to stop, as Cancel does: its worker deletes what it
  // was writing and hands back; IsBusy() is false once threadFinished ran.
  void StopJob() { mStop = true; }
  // The running job and the files it writes, in words for the log (what may
  // stay half-written when the job is not waited for); "" when none runs.
  std::string JobOutputs() const;

  // The save dialog: the proposed name, the dialog's name filters (none:
  // any name), the suffix added to a name without one, and whether the
  // dialog asks before an existing file is chosen; nothing when the user
  // cancelled. Tests put their own in place.
  struct SaveRequest {
    std::string proposedName;
    std::vector<std::string> nameFilters;
    std::string defaultSuffix;
    bool confirmOverwrite = true;
  };
  static std::function<std::optional<std::filesystem::path>(QWidget* parent, const SaveRequest&)> AskSavePath;

  // What Create Report does with the name chosen in its dialog, in this
  // order: refuse a name it may not write or a file there it could not
  // replace (why says so), ask before replacing what is there (existing:
  // the database, its journals and its report that stand there), or write.
  struct ReportTarget {
    enum class Step { Refuse, AskReplace, Write };
    Step step = Step::Write;
    std::string why;
    std::vector<std::filesystem::path> existing;
  };
  static ReportTarget CheckReportTarget(const std::filesystem::path& file, const SourceIdentity& source);

  // The text painted on the overlay.
  QString OverlayText() const;

  // The progress bar's maximum and value for a copy of total bytes.
  struct ProgressBarRange {
    int maximum;
    int value;
    bool operator==(const ProgressBarRange&) const = default;
  };
  static ProgressBarRange ScaleForBar(int64_t copied, int64_t total);

  // How deep a tree expanded whole goes, as deep as a copy walks.
  static constexpr int kMaxTreeDepth = 256;

  // Whether the tree's look-ahead still reads folders or has results to
  // place, or a whole-subtree expansion still goes on; LookAheadSettled is
  // called on the main thread once the last of them is done (tests wait on
  // it).
  bool LookAheadBusy() const;
  std::function<void()> LookAheadSettled;

  // A folder's listing is read on a thread of the list's own unless the
  // folder was read already and holds fewer entries than this; the list
  // says "Loading…" meanwhile, and the listing asked for last is shown.
  static int32_t ListOnWorkerFrom;
  // Whether a listing is being read on that thread; ListingShown is called
  // on the main thread once a listing is in the list (tests wait on it).
  bool ListingBusy() const;
  std::function<void()> ListingShown;

 protected:
  void listVolumes() override;
  bool mayReplaceDisk() override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The controls; its tests reach them through FilesWinAccess.
  friend struct FilesWinAccess;
  FilesListbox* dirs = nullptr;
  FilesListbox* flat = nullptr;
  QLabel* flatLbl = nullptr;
  QLabel* leftMsgLbl = nullptr;
  VeskSplitter* splitter1 = nullptr;
  FileBrowserToolbar* tb = nullptr;
  BusyOverlay* busyOverlay = nullptr;
  QPushButton* cancelBut = nullptr;
  QWidget* busyWheel = nullptr;
  QProgressBar* progressCtrl = nullptr;

  void createControls();

  // The tree.
  FolderReader& folderReader();  // made on first use
  // With first, the jobs go before those already queued (a walk's next rows).
  void startLookAhead(std::vector<FolderReader::Job> jobs, bool first);
  void lookAheadArrived();
  void settledCheck();
  // Count and folder mark of the rows whose folders were read: by a search
  // of the tree, or at a row already found.
  void placeFound(std::vector<FolderRead>& batch);
  void placeFound(int row, EntryPair<Corvane::APFSDirectoryRef>& tag, const FolderRead& f);
  // Whole-subtree expansion: the rows come as the look-ahead reads their
  // folders, and each folder is opened, or not, in the order a depth-first
  // walk would meet it, so that the result does not depend on which read
  // ends first.
  class WalkTree;
  uint64_t startWalk(int row, const Corvane::APFSVolumeRef& volume);
  void endWalk(bool finished);
  void advanceWalk();
  int rowOfTag(const EntryPair<Corvane::APFSDirectoryRef>* tag, int hint) const;
  // Sorts the tree, keeping the selected row in view if it was.
  void sortTree();
  void sortByName(std::vector<ListRow>& rows) const;
  void expandRow(int row);
  void addDirContents(int row, const Corvane::APFSDirectoryRef& dir);
  Corvane::APFSDirEntryRef treeDirEntry(int row) const;
  Corvane::APFSDirectoryRef treeDirContents(int row) const;
  void dirs_ExpandRow(int row);
  void dirs_Change();
  // Why a row's volume or folder cannot be listed; "" when it can, or its
  // folder is not read yet.
  QString rowProblem(int row) const;
  // Why the library could not read dir, in its words where it gave any.
  static std::string unreadableWhy(Corvane::APFSDirectory& dir);

  // The flat list and the library's messages.
  void listDirEntries(const Corvane::APFSDirectoryRef& dir);
  void doOpenSelectedDir();
  std::string fetchLastError();
  bool showErrors();
  // showErrors, with a message queued elsewhere (on a reader handle) shown
  // when the container's own queue is empty.
  bool showErrorsOr(const std::string& elsewhere);
  // Empties the flat list and both labels.
  void clearListing();
  // The listing asked for last, read on the reader's thread and handed back.
  void requestListing(const Corvane::APFSVolumeRef& volume, uint64_t folder);
  FlatListingReader& flatReader();  // made on first use
  void listingArrived(FlatListing& listing);
  // Places the rows and the count line; gives what went wrong with the
  // folder, "" when nothing did.
  std::string placeListing(FlatListing& listing);
  // A listing being read is no longer wanted; gives the next listing's number.
  uint64_t supersedeListing();
  void prepareFlat();
  // Lets go of a replaced listing's rows, a large one on the reader's thread.
  void letGo(std::vector<ListRow> rows, Corvane::APFSDirectoryRef dir);

  // The jobs (FilesWinJobs.cpp).
  void writeFiles();
  void copyInThread();
  void copyProgressUpdate();
  void writeReport();
  // The question before the files that exist are replaced, naming each.
  bool askReplace(const std::vector<std::filesystem::path>& existing);
  void reportInThread();
  // Starts thread for a job whose fields are set; a thread that cannot
  // start ends the job at once with a message.
  void startJob(Thread& thread);
  void handBack(const std::string& msg);
  void threadFinished(const Variant& result);
  void reportError(const std::string& msg);

  // Busy state.
  void updateControls();
  // Centres the wheel, the bar and Cancel in the window.
  void layoutOverlay();
  void cancelBut_Action();
  QAction* toolbuttonNamed(const QString& name) const;
  void tb_Open();

  std::string mPath;
  int64_t mOfs = 0;
  bool mIsBusy = false;
  bool mReady = false;
  bool mShowProgressBar = false;
  bool mWasBusy = false;
  bool mDirsHadFocus = false;
  bool mUpdating = false;
  int mExpandDepth = 0;
  std::string mExpandError;
  std::unique_ptr<FolderReader> mReader;
  std::unique_ptr<FlatListingReader> mFlatReader;
  uint64_t mListings = 0;     // the number of the listing asked for last
  uint64_t mFlatPending = 0;  // that listing, while its thread reads it
  std::unique_ptr<SubtreeWalk> mWalk;
  uint64_t mWalks = 0;
  bool mWalkExpanding = false;  // the walk is opening a row
  bool mWalkResumeQueued = false;

  // The running job's inputs, set before its thread starts.
  Corvane::APFSDirEntryRef mCopySrc;
  std::filesystem::path mCopyDest;
  std::string mCopyWrittenName;  // set by the copy before it hands back
  std::optional<CopiedItem::MadeFolder> mCopyFolderMade;  // mCopyDest, when made for a folder's copy
  std::filesystem::path mWrittenDB;
  std::vector<std::filesystem::path> mReplaceAgreed;  // what the user agreed the job replaces
  Corvane::APFSDiskRef mJobDisk;  // keeps the container open under the job

  // Shared with the running job.
  std::atomic<bool> mStop{false};
  std::atomic<int64_t> mCopied{0};
  std::atomic<int64_t> mCopyTotal{0};

  Corvane::APFSDirectoryRef mCurrentFlatDir;
  PlacedControls* mLayer = nullptr;
  QPointer<FilesWin> mGuard;

  Thread reportThread;
  Thread copyThread;
  Timer copyProgressTimer;
};
