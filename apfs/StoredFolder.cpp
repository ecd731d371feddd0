#include "apfs/StoredFolder.h"

#include <sys/stat.h>

std::string StoredFolderRefusal(const std::filesystem::path& folder, const SourceIdentity& source,
                                const std::string& job) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return "";
  std::string stored;
  // By the folder, not only its device number: a btrfs subvolume's number
  // is one the mount table does not show.
  switch (source.PartStoringFolder(folder)) {
    case SourceIdentity::Part::None: return "";
    case SourceIdentity::Part::Source:
      stored = source.blockDevice ? "on the disk" : "in the disk image";
      break;
    case SourceIdentity::Part::FileBehind: stored = "in the disk image behind the disk"; break;
    case SourceIdentity::Part::SameDisk: stored = "on the disk"; break;
  }
  return "Can't " + job + " there: the folder " + folder.string() + " is on a file system stored " + stored +
         " that is open in this window. Choose a folder on another disk.";
}
