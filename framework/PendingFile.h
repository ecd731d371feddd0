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
// checked before the file is made and again before it is named. A replaced
// file's access ACL, mode, owner and group carry over where this process may
// set them; a new one gets 0666 less the umask.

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
  int Fd() const { return mFd; }
  // Gives the file the target's name, in one step that replaces an older
  // regular file, and closes it. durable: the folder is flushed too.
  bool Commit(bool durable);
  // Closes the file and removes it; the target stays as it was.
  void Abandon();

  const std::string& ErrorText() const { return mError; }

  // Tests: make every new file with a name of our own, as where the file
  // system has no unnamed files.
  static void NamedFilesOnlyForTesting(bool on);
  // Tests: a replaced file's ACL can't be given to the new one, as where
  // setting it fails.
  static void AclsRefusedForTesting(bool on);
  // Tests: called in Commit between the last look at the name and the link.
  static inline std::function<void()> BeforeLinkForTesting;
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
  bool replaceOlder();
  std::string targetAtFolder() const;

  std::filesystem::path mTarget;
  std::filesystem::path mFolder;
  std::string mName;       // the target's name inside mFolder
  std::string mOwnName;    // our file's name in the folder while it has one
  int mDir = -1;
  int mFd = -1;
  bool mUnnamed = false;   // made with O_TMPFILE
  std::string mError;
};
