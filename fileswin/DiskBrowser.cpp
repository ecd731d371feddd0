#include "fileswin/DiskBrowser.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace {

// The first local file of a drag, or "" when it carries none. Any file is
// taken (disk images have no fixed extension); the library decides.
QString firstLocalFile(const QMimeData* data) {
  if (!data || !data->hasUrls()) return {};
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) return url.toLocalFile();
  return {};
}

}  // namespace

DiskBrowser::DiskBrowser(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("Untitled"));
  setAcceptDrops(true);
}

DiskBrowser::~DiskBrowser() = default;

void DiskBrowser::openDisk(const std::string& path, int64_t offset, int sourceFd) {
  mDisk.reset();  // the old container goes before the new one is opened
  std::string message;
  mDisk = sourceFd >= 0 ? Corvane::APFSDisk::OpenDescriptor(sourceFd, path, static_cast<uint64_t>(offset), message)
                        : Corvane::APFSDisk::Open(path, static_cast<uint64_t>(offset), message);
  // A failure names its source: several windows may fail side by side.
  const QString source = QStringLiteral("%1 at byte %2").arg(QString::fromStdString(path)).arg(offset);
  mOpenFailure = mDisk ? std::string() : message;
  if (mDisk) setWindowTitle(QString::fromStdString(path));
  else if (message.empty()) setWindowTitle(QStringLiteral("Not an APFS Container: %1").arg(source));
  else setWindowTitle(QStringLiteral("Not an APFS Container: %1 (%2)").arg(source, QString::fromStdString(message)));
  listVolumes();
}

void DiskBrowser::dragEnterEvent(QDragEnterEvent* event) {
  if (!firstLocalFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void DiskBrowser::dropEvent(QDropEvent* event) {
  const QString file = firstLocalFile(event->mimeData());
  if (file.isEmpty()) return;
  // A refused drop is told to the drag's source as refused, so that it
  // does not take the file for moved or copied.
  if (!mayReplaceDisk()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  openDisk(file.toStdString(), 0);
}
