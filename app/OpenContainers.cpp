// App::ShowAPFSContainers: from an image file, a block device or a mounted
// volume to one file browser window per APFS container.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apfs/Corvane.h"
#include "app/App.h"
#include "app/CommandLine.h"
#include "containers/Container.h"
#include "containers/BlockPartition.h"
#include "devices/LocalDevice.h"
#include "devices/LocalFile.h"
#include "framework/Ui.h"
#include "partitions/DiskPartitions.h"
#include "platform/disks/DeviceCatalog.h"
#include "platform/disks/MountLookup.h"

namespace {

void refuse(const std::string& text) {
  Ui::Beep();
  Ui::MessageBox(text);
}

// A duplicate of the descriptor a source was opened with, closed when it goes.
class HeldSource {
 public:
  explicit HeldSource(int fd) : mFd(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1) {}
  ~HeldSource() {
    if (mFd >= 0) ::close(mFd);
  }
  HeldSource(const HeldSource&) = delete;
  HeldSource& operator=(const HeldSource&) = delete;
  int Descriptor() const { return mFd; }

 private:
  int mFd;
};

}  // namespace

std::string App::diskOfMountedVolume(const std::filesystem::path& folder) {
  const std::string source = MountLookup::SourceOfMountPoint(folder, mTables.mountInfo);
  // Only volumes of block devices have a disk to read (not tmpfs, nfs, fuse...).
  if (source.rfind(mTables.devices.string() + "/", 0) != 0) return {};
  return DeviceCatalog::WholeDiskOf(source, mTables.sysClassBlock, mTables.devices);
}

void App::ShowAPFSContainers(const std::filesystem::path& file) {
  // The window's title and the library get a path that still names this
  // source when the working folder changes.
  std::error_code ec;
  const std::filesystem::path workingFolder = std::filesystem::current_path(ec);
  const std::filesystem::path given = AbsoluteSourcePath(file, ec ? std::filesystem::path() : workingFolder);

  // stat never opens, so a FIFO or a socket cannot block here.
  struct stat st {};
  const bool found = ::stat(given.c_str(), &st) == 0;
  std::string path;
  std::shared_ptr<LocalDiskBase> source;
  if (found && S_ISDIR(st.st_mode)) {
    path = diskOfMountedVolume(given);
    if (path.empty()) {
      refuse("Can't open directories, but only image files and volumes (disks): " + given.string());
      return;
    }
    source = std::make_shared<LocalDevice>(path);
    if (!source->Open()) {
      refuse("Can't open or read from " + path);
      return;
    }
  } else if (found && S_ISBLK(st.st_mode)) {
    // A device reads in its own block size (4096 on some disks).
    path = given.string();
    source = std::make_shared<LocalDevice>(path);
    if (!source->Open()) {
      refuse("Can't open or read from " + path);
      return;
    }
  } else {
    path = given.string();
    source = LocalFile::Construct(given, 512);
    if (!source->Open()) {
      refuse("Can't open or read this disk image: " + path);
      return;
    }
  }

  // The windows read the very file whose map is read here, whatever its
  // path names by the time they open it.
  const HeldSource scanned(source->MediumDescriptor());
  if (scanned.Descriptor() < 0) {
    source->Close();
    refuse("Can't open or read from " + path);
    return;
  }

  bool opened = false;
  {
    auto container = std::make_shared<Container>(source, 0, false);
    DiskPartitions map(container);
    if (map.Read()) {
      for (const PartitionDescRef& desc : map.AllParts()) {
        desc->Analyse();
        if (desc->PartTypeCode() != PartitionDesc::TypeAPFS || !desc->Partition()) continue;
        // The byte offset in the source, right whatever the disk's block size.
        WindowFactory::Current().OpenBrowser(path, desc->Partition()->PhysStartOfContainer(1), scanned.Descriptor());
        opened = true;
      }
    }
  }
  source->Close();

  if (opened) return;
  // No container in a map: the whole source is tried as one. Whatever the
  // outcome, the user is told once, by a message that names the source, so
  // that several sources opened together are told apart.
  std::string errText;
  if (Corvane::APFSDisk::OpenDescriptor(scanned.Descriptor(), path, 0, errText)) {
    WindowFactory::Current().OpenBrowser(path, 0, scanned.Descriptor());
    if (!errText.empty())
      Ui::MessageBox("There were errors opening the APFS container at byte 0 of " + path + ".\n\n" + errText +
                     "\n\nMake sure the APFS volumes in this container are not mounted.");
    return;
  }
  refuse("This disk image does not appear to have any APFS partitions: " + path +
         (errText.empty() ? std::string() : "\n\n" + errText));
}
