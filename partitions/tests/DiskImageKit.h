#pragma once
// Makers of test disk images: plain files in a temporary folder, filled by the
// real tools where Debian has them and byte by byte where none exists.
// No root rights and no loop devices are needed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace DiskImageKit {

inline constexpr int64_t MiB = 1 << 20;

using Bytes = std::vector<uint8_t>;

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return mPath; }
  std::filesystem::path operator/(const std::string& name) const { return mPath / name; }

 private:
  std::filesystem::path mPath;
};

// Runs a program with an argument vector (no shell); stdinText is fed to it.
// Answers the exit status (-1 when it could not run); output gets stdout and stderr.
int Run(const std::vector<std::string>& argv, const std::string& stdinText = {}, std::string* output = nullptr);
// Runs and fails the current test with the tool's output when it does not exit with 0.
void RunOrFail(const std::vector<std::string>& argv, const std::string& stdinText = {});
bool HaveTool(const std::string& name);

// Sparse file of the given size.
void CreateFile(const std::filesystem::path& file, int64_t size);
void WriteBytes(const std::filesystem::path& file, int64_t offset, const Bytes& bytes);
Bytes ReadBytes(const std::filesystem::path& file, int64_t offset, size_t length);
// Copies a volume file into an image at a byte offset, skipping holes.
void CopyVolume(const std::filesystem::path& volume, const std::filesystem::path& image, int64_t offset);

// Little- and big-endian stores into a byte buffer, growing it as needed.
void PutLE(Bytes& b, size_t offset, uint64_t value, int width);
void PutBE(Bytes& b, size_t offset, uint64_t value, int width);
void PutText(Bytes& b, size_t offset, const std::string& text);

// ---- Volumes made with real tools (size in bytes) ----
void MakeFAT(const std::filesystem::path& file, int64_t size, int fatBits, const std::string& label);
void MakeExFAT(const std::filesystem::path& file, int64_t size);
void MakeExt(const std::filesystem::path& file, int64_t size, const std::string& kind, const std::string& label);
void MakeNTFS(const std::filesystem::path& file, int64_t size);
void MakeAPFS(const std::filesystem::path& file, int64_t size);

// ---- Structures built byte by byte ----
struct MBRSlot {
  uint8_t status = 0;
  uint8_t type = 0;
  uint32_t firstSector = 0;
  uint32_t sectorCount = 0;
};
// A 512-byte block 0 with four slots, boot code bytes at its start and 55 AA.
Bytes MBRBlock(const std::vector<MBRSlot>& slots, const Bytes& bootCode = {});

struct GPTPart {
  Bytes typeGUID;  // 16 bytes
  Bytes uniqueGUID;
  uint64_t firstLBA = 0;
  uint64_t lastLBA = 0;
  uint64_t attributes = 0;
  std::u16string name;
};
inline const Bytes kAPFSType = {0xEF, 0x57, 0x34, 0x7C, 0x00, 0x00, 0xAA, 0x11,
                                0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
inline const Bytes kBasicDataType = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                     0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
struct GPTLayout {
  uint32_t sectorSize = 512;
  uint64_t entryLBA = 2;
  uint32_t entryCount = 128;
  uint32_t entrySize = 128;
  uint32_t revision = 0x10000;
  uint32_t headerSize = 92;
  std::string signature = "EFI PART";
};
// Protective MBR, header at block 1 and the entry array, in sectorSize blocks.
void WriteGPT(const std::filesystem::path& image, const GPTLayout& layout, const std::vector<GPTPart>& parts);

struct APMPart {
  uint32_t start = 0;  // 512-byte units
  uint32_t count = 0;
  std::string type;
  std::string name;
};
// Apple map from 512-byte block 1: its own entry first, then parts; with or without "ER" in block 0.
// mapEntries overrides the stored count (0: the real count).
void WriteAPM(const std::filesystem::path& image, bool driverDescriptor, const std::vector<APMPart>& parts,
              int32_t mapEntries = 0, uint32_t mapStart = 1);

// HFS family volume header at byte 1024 of a volume that starts at offset.
void WriteHFSHeader(const std::filesystem::path& image, int64_t offset, uint16_t signature, bool journaled);

}  // namespace DiskImageKit

class Container;
namespace DiskImageKit {
// The folder of the real macOS APFS images (testkit/Fixtures.h).
std::filesystem::path FixturesDir();
// A physical container over an image file, read through the product's own file reader.
std::shared_ptr<Container> OpenContainer(const std::filesystem::path& image, int32_t blockSize);
}  // namespace DiskImageKit
