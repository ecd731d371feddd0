// The browser window's two jobs, copying the selected entry out and writing
// the catalogue: their inputs, their worker threads and the hand-back of
// their outcome on the main loop. Part of the window (FilesWin.h).

#include <QProgressBar>

#include <climits>
#include <filesystem>
#include <optional>
#include <system_error>

#include "apfs/CopiedItem.h"
#include "apfs/DumpedDB.h"
#include "controls/BrowserToolbars.h"
#include "controls/BusyOverlay.h"
#include "diskswin/FileTypes.h"
#include "fileswin/FilesWin.h"
#include "fileswin/FlatListing.h"
#include "foundation/Deferrer.h"
#include "framework/RuntimeException.h"
#include "framework/Ui.h"

namespace fs = std::filesystem;
using Corvane::APFSDirEntryRef;

namespace {

const QString kProcessing = QStringLiteral("Processing. This can take several minutes.");
const QString kWritingFiles = QStringLiteral("Writing Files\u2026");

// The last component of a path, after its last "/" and then its last "\".
std::string lastPathComponent(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  const size_t backslash = base.find_last_of('\\');
  return backslash == std::string::npos ? base : base.substr(backslash + 1);
}

}  // namespace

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
  // Only folders and regular files are copied: anything else alone would
  // end as a copy that wrote nothing and said so nowhere.
  if (entry->type != CORVANE_TYPE_FILE && !entry->IsFolder()) {
    int32_t mode = 0;
    try {
      Corvane::APFSVolumeRef volume = entry->Volume();
      if (Corvane::APFSiNodeRef inode = volume ? Corvane::APFSiNode::Read(volume, entry->ID) : nullptr)
        mode = inode->mode;
    } catch (...) {
      // Unknown mode: named a special file.
    }
    Ui::Beep();
    Ui::MessageBox("\"" + entry->name + "\" is a " + std::string(entryKind(entry->type, mode).word) +
                   ": links and special files are not copied.");
    return;
  }
  // The copy never replaces a file (it takes a free "_$" name beside it),
  // so the dialog must not offer to.
  std::optional<fs::path> dest = AskSavePath(this, {entry->name, {}, "", false});
  if (!dest) return;
  // The source is only ever read: asked before the folder below is made,
  // and again by the copy right before it makes anything.
  if (std::string why = CopiedItem::DestinationRefusal(*dest, mDisk->Identity()); !why.empty()) {
    Ui::Beep();
    reportError(why);
    return;
  }
  mCopyFolderMade.reset();
  if (entry->IsFolder()) {
    std::error_code ec;
    if (fs::is_directory(*dest, ec)) {
      Ui::Beep();
      Ui::MessageBox(
          "There exists already a folder at the chosen destination. Please remove it first or choose another "
          "destination.");
      return;
    }
    // Nothing is made where anything is (a file, a symbolic link): the copy
    // then says what is in its way.
    mCopyFolderMade = CopiedItem::MakeFolder(*dest);
  }
  progressCtrl->setRange(0, 0);
  progressCtrl->setValue(0);
  mShowProgressBar = true;
  busyOverlay->SetText(kProcessing);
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
  bool copied = false;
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
      copied = !mStop && errMsg.empty();
    }
  } catch (...) {
    if (errMsg.empty()) errMsg = ExceptionText(std::current_exception());
  }
  // The folder made above for the copy is removed while it holds nothing,
  // as the copy's own folders are: left, it would block the next try.
  if (!copied && mCopyFolderMade) CopiedItem::RemoveMadeFolder(mCopyDest, *mCopyFolderMade);
  handBack(errMsg);
}

void FilesWin::copyProgressUpdate() {
  if (!mIsBusy || !mShowProgressBar) return;
  const int64_t copied = mCopied.load();
  const int64_t total = mCopyTotal.load();
  if (progressCtrl->value() <= 0 && copied >= 1) busyOverlay->SetText(kWritingFiles);
  const ProgressBarRange bar = ScaleForBar(copied, total);
  progressCtrl->setRange(0, bar.maximum);
  progressCtrl->setValue(bar.value);
}

QString FilesWin::OverlayText() const { return busyOverlay->Text(); }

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
  if (target.step == ReportTarget::Step::AskReplace && !askReplace(target.existing)) return;
  mWrittenDB = *file;
  mReplaceAgreed = target.existing;
  mStop = false;
  mShowProgressBar = false;
  busyOverlay->SetText(kProcessing);
  mJobDisk = mDisk;
  mIsBusy = true;
  updateControls();
  repaint();
  startJob(reportThread);
}

FilesWin::ReportTarget FilesWin::CheckReportTarget(const fs::path& file, const SourceIdentity& source) {
  if (std::string why = DumpedDB::OutputRefusal(file, source); !why.empty()) return {ReportTarget::Step::Refuse, why, {}};
  // A file the job could not replace is refused now, not after the user
  // agreed and the job had deleted the older database.
  if (std::string why = DumpedDB::ReplaceRefusal(file); !why.empty()) return {ReportTarget::Step::Refuse, why, {}};
  std::vector<fs::path> existing = DumpedDB::ExistingOutputs(file);
  if (!existing.empty()) return {ReportTarget::Step::AskReplace, {}, std::move(existing)};
  return {};
}

bool FilesWin::askReplace(const std::vector<fs::path>& existing) {
  // The file dialog's own question, asked once the name is known to be
  // allowed, for every file the job would replace, not only the one chosen.
  std::string names;
  for (size_t i = 0; i < existing.size(); ++i) {
    if (i > 0) names += i + 1 == existing.size() ? " and " : ", ";
    names += existing[i].filename().string();
  }
  const bool one = existing.size() == 1;
  Ui::MessageDialog question;
  question.Title = "Create Report";
  question.Message = names + (one ? " already exists." : " already exist.");
  question.Explanation = one ? "Do you want to replace it?" : "Do you want to replace them?";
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
    // writes both files under names of their own, names them only when the
    // whole job has finished, and removes what it made when it fails or is
    // stopped.
    DumpedDB writer;
    if (!writer.WriteCatalogue(mJobDisk, mWrittenDB, [this] { return mStop.load(); }, mReplaceAgreed))
      msg = writer.ErrorMsg;
  } catch (...) {
    msg = ExceptionText(std::current_exception());
  }
  handBack(msg);
}

std::string FilesWin::JobOutputs() const {
  if (!mIsBusy) return "";
  if (mCopySrc && mCopySrc->IsFolder())
    return "the copy of the folder \"" + mCopySrc->name + "\" into " + mCopyDest.string();
  if (mCopySrc)
    return "the copy of \"" + mCopySrc->name + "\" to " + mCopyDest.string() +
           " (or beside it, its name ending in \"_$\" and a number, when the name was taken)";
  return "the catalogue " + mWrittenDB.string() + " and its report " + DumpedDB::ReportFileFor(mWrittenDB).string() +
         " (built under names of their own beside them until the job ends)";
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
