// apfs-build: makes an APFS image from a preset or a manifest.
//   apfs-build [options] <preset> <image>
//   apfs-build [options] --manifest <file> <image>
// The manifest format is described in Manifest.h.
// Presets:
//   small         folders, files, a sparse file, links, attributes, names in several scripts
//   many-entries  --entries N files spread over --folders M folders (default 1000000 / 400)
//   big-file      one file of --size bytes (default 1 GiB) of a deterministic pattern
//   compressed    zlib-compressed files, one inline and one in the resource fork
//   bench         many-entries and big-file in one volume
// Options:
//   --offset BYTES       put the container at this byte offset of the file
//   --blocks N           container size in 4096-byte blocks (default: fits the content)
//   --stale-block-zero   block 0 holds an older checkpoint's superblock
//   --damaged-checkpoint a newer checkpoint with a broken checksum follows the valid one
//   --moved-descriptors  the checkpoint descriptor area starts after the data area, not at block 1
//   --case-sensitive     the volume is case-sensitive
//   --encrypted          the volume is marked encrypted, file data scrambled (no key exists)
//   --volumes N          N volumes with the same content (default 1)
//   --fragment BLOCKS    big-file and bench: the big file in extents of BLOCKS blocks, neighbours swapped on disk
#include "testkit/apfsbuilder/ApfsBuilder.h"
#include "testkit/apfsbuilder/Manifest.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

namespace {

constexpr auto Pattern = ApfsBuilder::PatternBytes;

void Small(ApfsBuilder::Volume& v) {
  using ApfsBuilder::RootFolder;
  uint64_t docs = v.AddFolder(RootFolder, "docs");
  uint64_t hello = v.AddFile(docs, "hello.txt", "hello from the builder\n");
  v.SetXattr(hello, "com.example.colour", "blue");
  v.SetXattr(hello, "com.example.big", std::string(6000, 'A'));
  v.AddHardLink(RootFolder, "hello-link", hello);
  v.AddSymlink(RootFolder, "to-hello", "docs/hello.txt");
  v.AddSparseFile(RootFolder, "sparse.bin", 5 << 20, {{1 << 20, 4096}, {3 << 20, 100}}, Pattern);
  uint64_t scripts = v.AddFolder(RootFolder, "scripts");
  for (const char* name : {"Ünïcødé.txt", "файл.txt", "αρχείο.txt", "文件.txt", "ファイル.txt", "파일.txt",
                           "ملف.txt", "קובץ.txt", "फ़ाइल.txt", "😀.txt"})
    v.AddFile(scripts, name, std::string(name) + "\n");
}

void Compressed(ApfsBuilder::Volume& v) {
  std::string text;
  for (int i = 1; i <= 30000; ++i)
    text += std::to_string(i) + "\n";
  v.AddCompressedFile(ApfsBuilder::RootFolder, "compressed-inline.txt", text.substr(0, 2000));
  v.AddCompressedFile(ApfsBuilder::RootFolder, "compressed-fork.txt", text);
}

void Many(ApfsBuilder::Volume& v, uint64_t entries, uint64_t folders) {
  std::vector<uint64_t> ids;
  for (uint64_t f = 0; f < folders; ++f)
    ids.push_back(v.AddFolder(ApfsBuilder::RootFolder, "folder-" + std::to_string(f)));
  for (uint64_t i = 0; i < entries; ++i) {
    std::string name = "entry-" + std::to_string(i) + ".txt";
    if (i % 100 == 0)
      v.AddFile(ids[i % folders], name, name + "\n");
    else
      v.AddFile(ids[i % folders], name, "");
  }
}

const char* const Usage =
    "usage: apfs-build [options] small|compressed|many-entries|big-file|bench <image>\n"
    "       apfs-build [options] --manifest <file> <image>\n"
    "options: --offset BYTES, --blocks N, --entries N, --folders M, --size BYTES, --volumes N,\n"
    "         --fragment BLOCKS, --stale-block-zero, --damaged-checkpoint, --moved-descriptors,\n"
    "         --case-sensitive, --encrypted, --sealed\n";

// A command line that is not understood: the usage follows, status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

} // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(Usage, stdout);
      return 0;
    }
  ApfsBuilder::WriteOptions options;
  uint64_t entries = 1000000, folders = 400, size = 1ull << 30, volumes = 1, fragment = 0;
  bool caseSensitive = false, encrypted = false, sealed = false;
  std::string preset, image, manifest;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto next = [&]() -> uint64_t {
        if (i + 1 >= argc)
          throw UsageError(a + " needs a value");
        std::string v = argv[++i];
        if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
          throw UsageError(a + " takes a whole number, not '" + v + "'");
        return std::stoull(v);
      };
      if (a == "--offset")
        options.Offset = next();
      else if (a == "--blocks")
        options.BlockCount = next();
      else if (a == "--entries")
        entries = next();
      else if (a == "--folders")
        folders = next();
      else if (a == "--size")
        size = next();
      else if (a == "--volumes")
        volumes = next();
      else if (a == "--fragment")
        fragment = next();
      else if (a == "--manifest") {
        if (i + 1 >= argc)
          throw UsageError("--manifest needs a file");
        manifest = argv[++i];
      } else if (a == "--stale-block-zero")
        options.StaleBlockZero = true;
      else if (a == "--damaged-checkpoint")
        options.DamagedNewestCheckpoint = true;
      else if (a == "--moved-descriptors")
        options.DescriptorAreaAfterData = true;
      else if (a == "--case-sensitive")
        caseSensitive = true;
      else if (a == "--encrypted")
        encrypted = true;
      else if (a == "--sealed")
        sealed = true;
      else if (a.starts_with("-"))
        throw UsageError("unknown option " + a);
      else if (preset.empty() && manifest.empty())
        preset = a;
      else if (image.empty())
        image = a;
      else
        throw UsageError("too many arguments");
    }
    if (!manifest.empty() && image.empty() && !preset.empty())
      std::swap(image, preset);
    if (image.empty() || folders == 0 || volumes == 0)
      throw UsageError(image.empty() ? "no image named" : "--folders and --volumes take at least 1");
    if (manifest.empty() && preset != "small" && preset != "compressed" && preset != "many-entries" &&
        preset != "big-file" && preset != "bench")
      throw UsageError("unknown preset " + preset);
    ApfsBuilder::Container container;
    if (!manifest.empty()) {
      std::ifstream in(manifest);
      if (!in)
        throw std::runtime_error("cannot read " + manifest);
      ApfsBuilder::LoadManifest(container, in);
      volumes = 0;
    }
    for (uint64_t n = 0; n < volumes; ++n) {
      ApfsBuilder::VolumeOptions vo;
      vo.Name = volumes == 1 ? preset : preset + "-" + std::to_string(n + 1);
      vo.CaseSensitive = caseSensitive;
      vo.Encrypted = encrypted;
      vo.Sealed = sealed;
      ApfsBuilder::Volume& v = container.AddVolume(vo);
      if (preset == "small")
        Small(v);
      else if (preset == "compressed")
        Compressed(v);
      else if (preset == "many-entries")
        Many(v, entries, folders);
      else if (preset == "big-file" || preset == "bench") {
        if (preset == "bench")
          Many(v, entries, folders);
        uint64_t big = v.AddFile(ApfsBuilder::RootFolder, "big.bin", size, Pattern);
        if (fragment)
          v.Fragment(big, fragment);
      } else
        throw std::runtime_error("unknown preset " + preset);
    }
    ApfsBuilder::WriteResult r = container.Write(image, options);
    std::printf("%s: %llu blocks, %llu used, checkpoint xid %llu\n", image.c_str(),
                (unsigned long long)r.BlockCount, (unsigned long long)r.UsedBlocks, (unsigned long long)r.NewestXid);
    for (const auto& v : r.Volumes)
      std::printf("volume %s: superblock at block %llu, file-system tree depth %llu (%llu nodes)\n", v.Name.c_str(),
                  (unsigned long long)v.SuperblockBlock, (unsigned long long)v.FsTreeDepth,
                  (unsigned long long)v.FsTreeNodes);
    return 0;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "apfs-build: %s\n%s", e.what(), Usage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "apfs-build: %s\n", e.what());
    return 1;
  }
}
