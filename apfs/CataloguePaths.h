#pragma once
// The full path of every folder of a catalogued volume: the folders' parent
// links with their missing-parent and loop guards, read from the database's
// `named` rows and written to its `path` table. Touches that database only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SQLiteDatabase;

// One folder of a volume while its path is worked out. Parent and children
// refer to each other strongly until Release cuts the links.
class DumpedDirItem {
 public:
  DumpedDirItem(int64_t parID, int64_t id, std::string name);
  virtual ~DumpedDirItem() = default;

  // Cuts the links of this folder and of every folder below it.
  virtual void Release();
  // The folder's path, worked out once; RuntimeException naming the folder
  // when a parent folder is missing or the parents form a loop.
  virtual std::string Path();

  std::shared_ptr<DumpedDirItem> parent;
  std::vector<std::shared_ptr<DumpedDirItem>> children;
  int64_t id = 0;
  std::string name;
  int64_t parID = 0;

 private:
  std::string ownPath() const;  // from parID alone, for folders at the top
  std::string _path;
  bool mOnChain = false;  // set while Path walks through this folder
};

// Writes the path of every entry of the volume at volumeRowID (folders alone
// when foldersOnly) into the path table, in one transaction. False with error
// holding the database's message or the folder whose parents are broken.
bool WriteFolderPaths(SQLiteDatabase& db, int32_t volumeRowID, bool foldersOnly, std::string& error);
