#pragma once
// The flat list's listing of one folder: the entries with their inodes' values,
// kept compactly and turned into texts and tags only for the rows the list
// asks for, read and sorted in parts side by side through the container's
// reader handles; and the thread that reads the listing asked for last and
// hands it to the main thread. No widgets: the window places the rows.

#include <QCollator>
#include <QLocale>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apfs/Corvane.h"
#include "controls/HierListbox.h"
#include "controls/ListRows.h"

class AsciiCollation;

// What the Kind column calls an entry, and the word a message uses for it:
// by the library's type, and for its other type (FIFO, socket, device) by
// the file-type bits of the inode's mode.
struct EntryKind {
  std::string_view name;
  QString text;  // name, made once
  std::string_view word;
};
const EntryKind& entryKind(int32_t type, int32_t mode);

// Below this many entries a listing is read by one thread alone: helpers
// would cost more than they save.
constexpr int32_t kListingInPartsFrom = 2048;

// How a listing is sorted, taken from the list on the main thread: threads
// that read a listing make collators of their own from it.
struct FlatOrder {
  int column = -1;
  bool ascending = true;
  const AsciiCollation* ascii = nullptr;  // used when every text of the column fits
  QLocale locale;
  Qt::CaseSensitivity caseSensitivity = Qt::CaseSensitive;
  bool numericMode = false;
  bool ignorePunctuation = false;

  static FlatOrder Of(const HierListbox& list);
  QCollator Collator() const;
};

// A folder's listing, read and sorted: its rows in the list's order. An
// entry the library refuses, or whose inode it refuses, has no row; the
// first such refusal is the listing's failure.
struct FlatListing {
  uint64_t id = 0;  // the number the listing was asked for by
  Corvane::APFSVolumeRef volume;
  uint64_t folder = 0;
  int column = -1;  // the sort it was read for
  bool ascending = true;
  Corvane::APFSDirectoryRef dir;
  int32_t count = 0;  // of entries the folder holds
  bool unreadable = false;  // the library could not read the folder itself: no count, no rows
  std::vector<ListRow> rows;
  std::exception_ptr failure;
  std::string readersMessage;  // what opening the folder on the list's thread left
  bool stopped = false;        // given up for a newer listing: nothing to show
};

// Reads dir's entries and their inodes and sorts the rows by order, a large
// folder in up to maxParts parts side by side, part p through reader handle
// firstReader + p. Gives up, with stopped set, once stop() answers true.
FlatListing ReadListing(Corvane::APFSDirectoryRef dir, const FlatOrder& order, int firstReader, int maxParts,
                        const std::function<bool()>& stop);

// The thread that reads listings: the one asked for last, with its own
// directory of the folder and reader handles 1 and up. A newer request makes
// it give up the one it reads; what it read is handed to `arrived` on the
// main thread, never after the reader is gone. It also lets go of replaced
// listings, whose values take a while to free.
class FlatListingReader {
 public:
  explicit FlatListingReader(std::function<void(FlatListing&)> arrived);
  // Gives up the read under way and waits for the thread.
  ~FlatListingReader();
  FlatListingReader(const FlatListingReader&) = delete;
  FlatListingReader& operator=(const FlatListingReader&) = delete;

  // Asks for folder's listing under the number id, newer than any before;
  // false when no thread can be had.
  bool Request(uint64_t id, Corvane::APFSVolumeRef volume, uint64_t folder, const FlatOrder& order);
  // Only the listing numbered id is still wanted (a listing made elsewhere
  // has numbered id: none read here is).
  void Want(uint64_t id);
  // Frees rows and dir on the thread; false, leaving them, when no thread can be had.
  bool LetGo(std::vector<ListRow>& rows, Corvane::APFSDirectoryRef& dir);

  // Called on the thread as it starts reading a folder, by inode.
  static std::function<void(uint64_t)> ReadStartsForTesting;

 private:
  struct Request_ {
    uint64_t id = 0;
    Corvane::APFSDiskRef disk;  // keeps the container open while the thread reads
    Corvane::APFSVolumeRef volume;
    uint64_t folder = 0;
    FlatOrder order;
  };
  bool start();
  void run();

  std::function<void(FlatListing&)> mArrived;
  std::shared_ptr<int> mAlive = std::make_shared<int>(0);  // hand-offs on their way check it
  std::mutex mLock;
  std::condition_variable mWake;
  std::optional<Request_> mNext;
  std::vector<std::vector<ListRow>> mDropped;
  std::vector<Corvane::APFSDirectoryRef> mDroppedDirs;
  bool mStop = false;
  std::atomic<uint64_t> mWanted{0};
  std::thread mThread;
};
