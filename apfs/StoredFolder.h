#pragma once
// The refusal that the jobs writing out of an open container share: their
// folder may not lie on a file system stored in what the window reads.

#include <filesystem>
#include <string>

#include "platform/disks/SourceIdentity.h"

// Why nothing may be written into folder: it is on a file system stored in
// the source, which is only ever read. job names what would be done there
// ("write the catalogue", "copy"). "" when it is not, or cannot be reached.
std::string StoredFolderRefusal(const std::filesystem::path& folder, const SourceIdentity& source,
                                const std::string& job);
