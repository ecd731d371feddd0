#pragma once
// A new file beside a path that takes the path's name only when it is
// complete, so whatever stood there stays as it was until then, and for good
// when the new file is given up.
//
// The file is made unnamed (O_TMPFILE) where the file system allows, so a
// process killed outright leaves nothing named behind; elsewhere it gets a
// short name of our own, so any name the folder accepts can be the target.
// An existing target is replaced only when it is a regular file, not a mount
// point, that this process may write and may take the name from (folder
// rights, the sticky bit's rule, immutable and append-only flags), all
// checked before the file is made and again before it is named; and only
// the very file looked at then (device and inode) is moved aside. Until it is
// named the file is private (0600), so nobody reads it half-written through
// a name of ours; when named, a replaced file's access ACL, mode, owner and
// group carry over where this process may set them, and a new one gets what
// the folder gives a new file (0666 less the umask, or its default ACL).

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

class PendingFile {
 public:
  explicit PendingFile(std::filesystem::path target);
  ~PendingFile();  // a file not yet named goes
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Why an existing target could not be replaced, "" when it could or when
  // its folder cannot be reached: the checks Create makes of the target,
  // without making anything.
  static std::string Refusal(const std::filesystem::path& target);

  // Makes the new file, open for reading and writing. False: ErrorText says
  // why, and nothing was made.
  bool Create();
  // As Create, but always under a name of our own (OwnPath): for a file that
  // other code opens by its path while it is written. The target is looked
  // at only when the file is placed; Refusal asks first.
  bool CreateNamed();
  int Fd() const { return mFd; }
  // The file's path while it has a name of our own, else empty.
  std::filesystem::path OwnPath() const;
  // Gives the file the target's name, in one step that replaces an older
  // regular file, and closes it. durable: the folder is flushed too.
  bool Commit(bool durable);
  // Commit in two halves, for files that take their names together. Place
  // gives the file the target's name and keeps an older file under a name
  // of our own; replace false: only onto nothing (an older file is refused
  // in words). Then Settle removes the older file, or Undo gives the name
  // back to it and removes ours. A placed file neither settled nor undone
  // is undone when this goes (a job that did not finish keeps the older
  // file). durable: the file and the folder are flushed first, and a file
  // that can't be flushed is not named.
  bool Place(bool durable, bool replace = true);
  void Settle();
  bool Undo();
  // Closes the file and removes it; the target stays as it was.
  void Abandon();
  // For files that take their names together: looks at the target, gives
  // the file its final attributes and flushes it, so that every one is on
  // disk before the first is named; they are then placed one after another
  // with durable false, and the folder flushed once (FlushFolder), so that
  // nothing forces the first name to disk alone. False: not to be named.
  bool Flush();
  void FlushFolder();

  // Where a failed Place, Undo or Abandon left files other than where they
  // were: an older file kept under a name of ours, and the new file that
  // could not be taken away (at the target, or under a name of ours).
  // Empty when there is none.
  const std::filesystem::path& OlderKeptAs() const { return mOlderKeptAs; }
  const std::filesystem::path& NewLeftAs() const { return mNewLeftAs; }

  // Why the last step failed, and where it left files other than where
  // they were (OlderKeptAs, NewLeftAs); Cause: the why alone.
  std::string ErrorText() const;
  const std::string& Cause() const { return mError; }

  // A short name of our own for a file or folder beside the target, so
  // that a target of the longest name the folder takes has room for it.
  static std::string OwnName();
  // Renames from to to in dir only where nothing stands at to; where the
  // file system can't promise that, looks first. False: errno says why.
  static bool RenameNoReplace(int dir, const char* from, const char* to);

  // Tests: make every new file with a name of our own, as where the file
  // system has no unnamed files.
  static void NamedFilesOnlyForTesting(bool on);
  // Tests: a replaced file's ACL can't be given to the new one, as where
  // setting it fails.
  static void AclsRefusedForTesting(bool on);
  // Tests: called in Place (and Commit) between the last look at the name
  // and the link.
  static inline std::function<void()> BeforeLinkForTesting;
  // Tests: asked before each rename or exchange of names made here (and by
  // RenameNoReplace), with the two names as given; an errno fails that call
  // as the kernel would, 0 lets it run.
  static inline std::function<int(const char* from, const char* to)> RenameFailureForTesting;
  const std::filesystem::path& Target() const { return mTarget; }

 private:
  bool fail(std::string message);
  bool namesAFile();
  bool openFolder();
  bool checkTarget(struct stat& old, bool& exists);
  bool makeFile();
  void takeOver(const struct stat& old);
  bool linkUnderOwnName();
  bool linkAs(const std::string& name);
  bool renameOwnName(bool replace);
  static bool renameIn(int dir, const char* from, const char* to, unsigned flags);
  enum class Swap { Done, Failed, NotRegular, NotLookedAt };
  Swap swapWithOlder(const struct stat& looked);
  bool failPlace(Swap how, int error);
  void giveFinalAttributes(bool replacing, const struct stat& old);
  void giveNewFileAttributes();
  bool stillOurs(const std::string& name) const;
  std::string targetAtFolder() const;

  std::filesystem::path mTarget;
  std::filesystem::path mFolder;
  std::string mName;       // the target's name inside mFolder
  std::string mOwnName;    // our file's name in the folder while it has one
  int mDir = -1;
  int mFd = -1;
  std::string mOlderName;  // a replaced file's name of ours after Place
  bool mUnnamed = false;   // made with O_TMPFILE
  bool mNamedOnly = false; // CreateNamed
  bool mPlaced = false;
  std::filesystem::path mOlderKeptAs;
  std::filesystem::path mNewLeftAs;
  std::string mError;
};
