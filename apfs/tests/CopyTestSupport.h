// Helpers of the copy-out tests: fixture paths, image patching, checksums and
// a whole copy job run the way the file browser's copy thread runs it.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "apfs/CopiedItem.h"
#include "testkit/Fixtures.h"
#include "apfs/Corvane.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

// After our headers: Qt defines macros with common names.
#include <QCryptographicHash>

namespace copytest {

namespace fs = std::filesystem;

inline fs::path FixtureDir() { return testkit::ApfsFixturesDir(); }

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// The entry that stands for a volume's root, as the browser's tree makes it.
inline Corvane::APFSDirEntryRef VolumeRoot(const Corvane::APFSVolumeRef& vol) {
  return std::make_shared<Corvane::APFSDirEntry>(vol->WeakRef(), vol->name);
}

// Every file of gpt-features.img (path below the volume root) with the
// checksum the fixtures' README gives it.
inline std::map<std::string, std::string> GptFeaturesChecksums() {
  return {{"hello.txt", "25364e43b2cfa0c8cafbbfd4017149c3214727f6d9a57cfc8fafc8a56af0815f"},
          {"hardlink-to-hello", "25364e43b2cfa0c8cafbbfd4017149c3214727f6d9a57cfc8fafc8a56af0815f"},
          {"dir1/nested/deep.txt", "30cf6f2de471343739bcc1dde393c0c0771814ac3ad798f68c8a74495174521a"},
          {"ünïcødé/файл.txt", "cc4c4f3164ed1354d2a85f7531e127626a39a27857b85efa368b6f237c6bb9c5"},
          {"empty.txt", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
          {"random.bin", "99f7fea86c625dbcea4f1d8d47a6c41a3f2a2b04664ebd2b53642c25e689781b"},
          {"script.sh", "b4d644d4279594903f1a9911956432d9473041f2984fc6014c14d7402c7d126c"},
          {"bigattr.txt", "04aebeb2dd97388480684f50c389dff001fed5927891d7a0e17122249c7f3558"},
          {"rsrc.txt", "c4e2d89a6204e5164209f33f20214affbd437398c25e6e88ea7d3c158aa07e34"},
          {"compressed.txt", "23f90f8b2c3a4b5f3b5e156339994afd5c2718b378aca6f0e17111f80a70d4ec"}};
}

inline std::string Sha256(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

inline int64_t MtimeNs(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

inline int64_t AtimeNs(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return int64_t(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
}

// A fresh, empty folder under the system's temporary folder.
inline fs::path FreshDir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("ordanix-copy-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// APFS object checksum over bytes 8 to the end of a block, stored at byte 0.
inline uint64_t ObjectChecksum(const uint8_t* block, size_t size) {
  const uint64_t mod = 0xFFFFFFFFull;
  uint64_t sum1 = 0, sum2 = 0;
  for (size_t i = 8; i + 4 <= size; i += 4) {
    uint32_t w;
    std::memcpy(&w, block + i, 4);
    sum1 = (sum1 + w) % mod;
    sum2 = (sum2 + sum1) % mod;
  }
  uint64_t c1 = mod - ((sum1 + sum2) % mod);
  uint64_t c2 = mod - ((sum1 + c1) % mod);
  return (c2 << 32) | c1;
}

// Replaces every occurrence of each pair's first text by its second (same
// length) inside the image's 4096-byte blocks, in one pass, keeping each
// touched object's checksum valid. Answers the number of replacements.
inline int PatchImage(const fs::path& image, const std::vector<std::pair<std::string, std::string>>& patches) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<uint8_t> block(4096);
  int patched = 0;
  for (uint64_t at = 0;; at += block.size()) {
    f.seekg(std::streamoff(at));
    if (!f.read(reinterpret_cast<char*>(block.data()), std::streamsize(block.size()))) break;
    static const std::vector<uint8_t> zeros(4096, 0);
    if (std::memcmp(block.data(), zeros.data(), block.size()) == 0) continue;  // most of an image
    uint64_t stored;
    std::memcpy(&stored, block.data(), 8);
    bool wasValid = false, checked = false, changed = false;
    for (const auto& [from, to] : patches) {
      for (uint8_t* p = block.data(); (p = static_cast<uint8_t*>(::memmem(p, size_t(block.data() + block.size() - p),
                                                                       from.data(), from.size())));
           p += from.size()) {
        if (!checked) {
          wasValid = stored != 0 && stored == ObjectChecksum(block.data(), block.size());
          checked = true;
        }
        std::memcpy(p, to.data(), to.size());
        changed = true;
        ++patched;
      }
    }
    if (!changed) continue;
    if (wasValid) {
      uint64_t sum = ObjectChecksum(block.data(), block.size());
      std::memcpy(block.data(), &sum, 8);
    }
    f.seekp(std::streamoff(at));
    f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
  }
  return patched;
}

inline int PatchImage(const fs::path& image, const std::string& from, const std::string& to) {
  return PatchImage(image, {{from, to}});
}

// A chain of folders "x", each beside a folder "y", under a folder "top" of
// the root. Once the image is written, MakeEachListedTwice makes every "y"
// record name the "x" beside it, as a damaged image may: a walk that does not
// notice a folder met again doubles at every level.
struct FoldersListedTwice {
  std::vector<uint64_t> kept, doubled;
  uint64_t deepest = 0;  // the last "x"
};

inline FoldersListedTwice AddFoldersListedTwice(ApfsBuilder::Volume& volume, int levels) {
  FoldersListedTwice f;
  uint64_t parent = volume.AddFolder(ApfsBuilder::RootFolder, "top");
  for (int i = 0; i < levels; ++i) {
    const uint64_t x = volume.AddFolder(parent, "x");
    f.doubled.push_back(volume.AddFolder(parent, "y"));
    f.kept.push_back(x);
    parent = x;
  }
  f.deepest = parent;
  return f;
}

// The number of records patched: one a level when all went well.
inline int MakeEachListedTwice(const fs::path& image, const FoldersListedTwice& f, uint64_t dateAdded) {
  auto record = [&](uint64_t id) {
    return std::string(reinterpret_cast<const char*>(&id), 8) +
           std::string(reinterpret_cast<const char*>(&dateAdded), 8) + std::string("\x04\0", 2);
  };
  std::vector<std::pair<std::string, std::string>> patches;
  for (size_t i = 0; i < f.doubled.size(); ++i) patches.emplace_back(record(f.doubled[i]), record(f.kept[i]));
  return PatchImage(image, patches);
}

struct CopyResult {
  bool cancelled = false;
  std::string errMsg;
  int64_t logical = 0;
  int64_t bytesDone = 0;
};

// The three passes in the order the copy thread runs them, with cancel as
// the window's stop flag.
inline CopyResult Copy(const Corvane::APFSDirEntryRef& entry, const fs::path& dest, std::atomic<bool>& cancel) {
  std::atomic<int64_t> done{0};
  CopyResult r;
  auto tree = CopiedItem::Gather(entry, cancel);
  int64_t physical = 0;
  if (!cancel) tree->AddSize(entry->Volume(), r.logical, physical, cancel);
  if (!cancel) tree->Write(dest, done, cancel, r.errMsg);
  r.cancelled = cancel;
  r.bytesDone = done;
  return r;
}

inline CopyResult Copy(const Corvane::APFSDirEntryRef& entry, const fs::path& dest) {
  std::atomic<bool> cancel{false};
  return Copy(entry, dest, cancel);
}

// The entry at a path below the volume's root folder ("" is the root folder).
inline Corvane::APFSDirEntryRef EntryAt(const Corvane::APFSVolumeRef& vol, const std::string& path,
                                        std::vector<Corvane::APFSDirectoryRef>& keep) {
  auto top = vol->ReadDir(1);
  keep.push_back(top);
  Corvane::APFSDirEntryRef cur;
  for (int32_t i = 0; i < top->Count(); ++i)
    if (top->Entry(i)->name == "root") cur = top->Entry(i);
  size_t pos = 0;
  while (cur && pos < path.size()) {
    size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() : slash + 1;
    auto dir = vol->ReadDir(cur->ID);
    keep.push_back(dir);
    cur = nullptr;
    for (int32_t i = 0; i < dir->Count(); ++i)
      if (dir->Entry(i)->name == part) cur = dir->Entry(i);
  }
  return cur;
}

}  // namespace copytest
