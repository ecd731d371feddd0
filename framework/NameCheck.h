#pragma once
// May this process take a name away from the file that has it, by removing
// it or by renaming another file over it? The folder decides, not the file:
// write and search rights on the folder (a read-only mount too), the sticky
// bit's rule (only the file's or the folder's owner), and the immutable and
// append-only flags of the file and of its folder. A file the user may not
// write can still lose its name; one the user may write cannot always.
//
// Asked before a job deletes or writes anything, so that a job that would be
// refused at its last step is refused at its first.

#include <filesystem>
#include <string>

// "" when the name may be taken, or when nothing stands there; else why not:
// "<path>: <reason in words>".
std::string NameRemovalRefusal(const std::filesystem::path& name);

// May files be made in folder and then renamed or removed there, as a file
// that is written under a name of its own and named at the end must be?
// "" when they may, or when the folder can't be asked; else why not, in
// words: "the folder <folder> is append-only, ..." or "... is immutable, ...".
std::string FolderNamingRefusal(const std::filesystem::path& folder);
