#pragma once
// The base of the file browser window: it owns the opened APFS container,
// opens one from a source path and a byte offset, puts the outcome in the
// window title, has its subclass list the volumes, and opens a file dropped
// on the window in its place (the whole file, at offset 0).

#include <QMainWindow>

#include <cstdint>
#include <string>

#include "apfs/Corvane.h"

class DiskBrowser : public QMainWindow {
 public:
  explicit DiskBrowser(QWidget* parent = nullptr);
  ~DiskBrowser() override;

  // The open container, or nil.
  Corvane::APFSDiskRef Disk() const { return mDisk; }

 protected:
  // Releases the container shown until now, opens the one at offset of
  // path, titles the window and calls listVolumes, whatever the outcome.
  // With sourceFd (not -1) the file behind that descriptor is read, and
  // path only names it.
  void openDisk(const std::string& path, int64_t offset, int sourceFd = -1);
  // Fills the window for the container just opened; Disk() may be nil.
  virtual void listVolumes() {}
  // Whether a dropped file may replace the container now; a subclass that
  // works on the container refuses (and says so).
  virtual bool mayReplaceDisk() { return true; }

  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

  Corvane::APFSDiskRef mDisk;
  // The library's reason why the last opening gave no container; "" when
  // it gave one, or gave no reason.
  std::string mOpenFailure;
};
