#pragma once
// Damaged images for the browser's failure paths: one volume whose folder
// "docs" holds 300 files, written by the image builder, with one leaf of the
// file-system tree made to fail its checksum. The leaf is found by its keys,
// so a test damages the records it means: the folder's own entries (the
// folder cannot be read) or its files' inodes (its listing fails part-way).
// DamageEntriesOf makes a folder of any image unreadable the same way.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testkit/apfsbuilder/ApfsBuilder.h"
#include "testkit/apfsbuilder/ApfsFormat.h"

namespace damagedimage {

// The records of one leaf: (object id, record type) of each key.
struct LeafKey {
  uint64_t id = 0;
  uint64_t type = 0;
};

// Every leaf of a file-system tree in the file: its byte offset and keys.
inline std::vector<std::pair<off_t, std::vector<LeafKey>>> FsTreeLeaves(int fd) {
  namespace F = ApfsBuilder::Format;
  std::vector<std::pair<off_t, std::vector<LeafKey>>> leaves;
  std::vector<uint8_t> block(F::BlockSize);
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, block.data() + at, 2);
    return v;
  };
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, block.data() + at, 4);
    return v;
  };
  for (off_t at = 0; ::pread(fd, block.data(), F::BlockSize, at) == F::BlockSize; at += F::BlockSize) {
    const uint16_t flags = u16(32);
    if ((u32(24) & 0xffff) != F::TypeBtreeNode || u32(28) != F::TypeFsTree || !(flags & F::NodeLeaf) ||
        (flags & (F::NodeFixedKv | F::NodeNoHeader)))
      continue;
    const uint32_t keys = u32(36);
    const size_t toc = F::NodeHeaderSize + u16(40);
    const size_t keyArea = toc + u16(42);
    std::vector<LeafKey> found;
    for (uint32_t k = 0; k < keys && toc + 8 * (k + 1) <= keyArea; ++k) {
      const size_t key = keyArea + u16(toc + 8 * k);
      if (key + 8 > F::BlockSize) break;
      uint64_t idAndType;
      std::memcpy(&idAndType, block.data() + key, 8);
      found.push_back({idAndType & ((uint64_t{1} << F::RecTypeShift) - 1), idAndType >> F::RecTypeShift});
    }
    leaves.emplace_back(at, std::move(found));
  }
  return leaves;
}

enum class Damage {
  FolderEntries,  // a leaf of docs' entries alone: docs cannot be read
  FileInodes,     // a leaf of its files' records alone: some inodes fail
};

struct Image {
  std::filesystem::path path;
  uint64_t docs = 0;  // the folder's inode
};

// Flips a byte in the middle one of the leaves of the image at `path` that
// hold only records `named` picks, so that its checksum fails.
inline void DamageLeafOf(const std::filesystem::path& path, const std::function<bool(const LeafKey&)>& named) {
  const int fd = ::open(path.c_str(), O_RDWR);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return;
  std::vector<off_t> chosen;
  for (const auto& [at, keys] : FsTreeLeaves(fd)) {
    bool all = !keys.empty();
    for (const LeafKey& k : keys) all = all && named(k);
    if (all) chosen.push_back(at);
  }
  EXPECT_GE(chosen.size(), 1u) << "leaves holding only the damaged records";
  if (!chosen.empty()) {
    const off_t at = chosen[chosen.size() / 2];
    uint8_t byte = 0;
    EXPECT_EQ(::pread(fd, &byte, 1, at + 200), 1);
    byte ^= 0x5a;
    EXPECT_EQ(::pwrite(fd, &byte, 1, at + 200), 1);
  }
  ::close(fd);
}

// A folder that cannot be read: its entries (it needs a few hundred, to
// fill leaves of their own) in a leaf that fails its checksum.
inline void DamageEntriesOf(const std::filesystem::path& path, uint64_t folder) {
  DamageLeafOf(path, [folder](const LeafKey& k) {
    return k.id == folder && k.type == ApfsBuilder::Format::RecDirRec;
  });
}

// Writes the image and damages the records that `damage` names.
inline Image Build(const std::filesystem::path& path, Damage damage) {
  Image image{path, 0};
  ApfsBuilder::Container c;
  ApfsBuilder::Volume& v = c.AddVolume("Damaged");
  image.docs = v.AddFolder(ApfsBuilder::RootFolder, "docs");
  v.AddFolder(ApfsBuilder::RootFolder, "intact");
  for (int i = 0; i < 300; ++i) v.AddFile(image.docs, "file " + std::to_string(i), "x");
  c.Write(path.string(), {});
  if (damage == Damage::FolderEntries)
    DamageEntriesOf(path, image.docs);
  else
    DamageLeafOf(path, [&](const LeafKey& k) { return k.id > image.docs + 1; });  // "intact" is docs + 1
  return image;
}

}  // namespace damagedimage
