// Runs the real checkers over a built image: apfsck for consistency, The
// Sleuth Kit for what an independent reader makes of the tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ImageCheck {

struct ProgramResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

// Runs `argv` directly (no shell) with stdout and stderr captured and, when
// given, `input` as its standard input.
ProgramResult Run(const std::vector<std::string>& argv, const std::string& input = {});

// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  std::filesystem::path operator/(const std::string& name) const { return mPath / name; }

private:
  std::filesystem::path mPath;
};

// apfsck over a container that starts at byte `offset` of `image` (copied
// out first when the offset is not zero). `flags` are apfsck's report flags.
ProgramResult Apfsck(const std::filesystem::path& image, uint64_t offset = 0, const std::string& flags = "-cuw");
// The same, expected to pass with nothing to say.
void ExpectApfsckClean(const std::filesystem::path& image, uint64_t offset = 0, const std::string& flags = "-cuw");

struct Listed {
  char Type = '?'; // 'r', 'd', 'l' as fls prints them
  uint64_t Inode = 0;
  uint64_t Size = 0;
  uint32_t Uid = 0, Gid = 0;
};

// Every path below the root of the volume whose superblock is at `vsbBlock`,
// as `fls -r -p -l -P apfs` lists it.
std::map<std::string, Listed> Fls(const std::filesystem::path& image, uint64_t vsbBlock, uint64_t offset = 0);
// The bytes of a file (or "inode-type-id" attribute) as icat reads them.
std::string Icat(const std::filesystem::path& image, uint64_t vsbBlock, const std::string& what, uint64_t offset = 0);
// istat's report of one inode.
std::string Istat(const std::filesystem::path& image, uint64_t vsbBlock, uint64_t inode, uint64_t offset = 0);

std::string ReadFile(const std::filesystem::path& path, uint64_t offset, size_t length);

} // namespace ImageCheck
