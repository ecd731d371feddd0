// What a reader of an opened container sees, as text: the volumes, the first
// volume's root through every handle of the disk (names, kinds, sizes), and
// a checksum of each file's bytes there. A child that reads the image one
// way and the test that reads it another compare these texts.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "apfs/Corvane.h"

namespace heldsource {

inline std::string ReportOf(const Corvane::APFSDiskRef& disk) {
  if (!disk) return "no disk\n";
  std::string text;
  for (const Corvane::APFSVolumeRef& volume : disk->Volumes) text += "volume " + volume->name + "\n";
  if (disk->Volumes.empty()) return text;
  const Corvane::APFSVolumeRef volume = disk->Volumes.front();
  for (int reader = 0; reader <= Corvane::APFSDisk::kReaders; ++reader) {
    text += "reader " + std::to_string(reader) + ":";
    const Corvane::APFSDirectoryRef root = volume->ReadDir(2, reader);
    for (int32_t i = 0; i < root->Count(); ++i) {
      const Corvane::APFSDirEntryRef entry = root->Entry(i);
      Corvane::APFSiNode::Values values;
      const bool found = Corvane::APFSiNode::ReadValues(volume, entry->ID, reader, values);
      text += " " + entry->name + "/" + std::to_string(entry->type) + "/" +
              (found ? std::to_string(values.LogicalSize) : std::string("?"));
    }
    const std::string& message = root->Message();
    text += message.empty() ? "\n" : " (" + message + ")\n";
  }
  // The bytes of every file of the root, through the disk's own handle.
  const Corvane::APFSDirectoryRef root = volume->ReadDir(2);
  for (int32_t i = 0; i < root->Count(); ++i) {
    const Corvane::APFSDirEntryRef entry = root->Entry(i);
    Corvane::APFSiNode::Values values;
    if (entry->type != CORVANE_TYPE_FILE || !Corvane::APFSiNode::ReadValues(volume, entry->ID, 0, values)) continue;
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    std::vector<uint8_t> piece(65536);
    uint64_t at = 0;
    while (at < values.LogicalSize) {
      int32_t got = 0;
      std::string why;
      if (!volume->ReadFileData(entry->ID, at, static_cast<int32_t>(piece.size()), piece.data(), got, why) ||
          got <= 0)
        break;
      for (int32_t k = 0; k < got; ++k) hash = (hash ^ piece[static_cast<size_t>(k)]) * 1099511628211ull;
      at += static_cast<uint64_t>(got);
    }
    text += "data " + entry->name + " " + std::to_string(at) + " " + std::to_string(hash) + "\n";
  }
  return text;
}

}  // namespace heldsource
