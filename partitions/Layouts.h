#pragma once
// Byte offsets of the on-disk structures that the partition-map readers and
// the volume recognisers look at. Layouts only; the parsing lives beside each reader.

#include <cstddef>
#include <cstdint>

namespace Layouts {

// Block 0 of a disk with an MBR (little-endian).
namespace MBR {
inline constexpr size_t BootCodeSize = 446;  // searched for the boot-loader texts
inline constexpr size_t LBATag = 2;          // "LBA:" followed by a 32-bit block number
inline constexpr size_t LBAValue = 6;
inline constexpr size_t IPodSectorSize = 11;  // 16 bits
inline constexpr size_t IPodTag = 430;        // "Apple iPod", 10 bytes
inline constexpr size_t FirstEntry = 446;
inline constexpr size_t EntrySize = 16;
inline constexpr size_t EntryStatus = 0;      // bit 0x80: active
inline constexpr size_t EntryType = 4;
inline constexpr size_t EntryFirstSector = 8;  // 32 bits
inline constexpr size_t EntrySectorCount = 12;  // 32 bits
inline constexpr size_t Signature = 510;       // bytes 55 AA
inline constexpr size_t MinSize = 512;
}  // namespace MBR

// GPT header at the start of block 1 and its entries (little-endian).
namespace GPT {
inline constexpr size_t Signature = 0;  // "EFI PART"
inline constexpr size_t Revision = 8;   // 0x10000
inline constexpr size_t HeaderSize = 12;  // 92
inline constexpr size_t EntryArrayLBA = 72;  // 64 bits
inline constexpr size_t EntryCount = 80;
inline constexpr size_t EntrySize = 84;
inline constexpr uint32_t ExpectedRevision = 0x10000;
inline constexpr uint32_t ExpectedHeaderSize = 92;

inline constexpr size_t EntryTypeGUID = 0;    // 16 bytes, all zero: free entry
inline constexpr size_t EntryUniqueGUID = 16;  // 16 bytes
inline constexpr size_t EntryFirstLBA = 32;
inline constexpr size_t EntryLastLBA = 40;     // inclusive
inline constexpr size_t EntryAttributes = 48;
inline constexpr size_t EntryName = 56;        // 72 bytes UTF-16LE
inline constexpr size_t EntryNameSize = 72;
inline constexpr size_t MinEntrySize = 128;
}  // namespace GPT

// One entry of an Apple Partition Map, one per 512-byte block (big-endian).
namespace APM {
inline constexpr size_t Unit = 512;
inline constexpr size_t Signature = 0;    // "PM"
inline constexpr size_t Reserved = 2;     // 16 bits, 0
inline constexpr size_t MapEntries = 4;   // 32 bits
inline constexpr size_t FirstBlock = 8;   // 32 bits, 512-byte units
inline constexpr size_t BlockCount = 12;  // 32 bits
inline constexpr size_t Type = 48;        // text up to its first zero byte
inline constexpr int32_t MaxEntries = 256;
}  // namespace APM

// Driver descriptor in block 0 of an Apple-partitioned disk.
namespace DDM {
inline constexpr size_t Signature = 0;  // "ER"
}

// Magics that the volume probe finds in a partition's block 0.
namespace Volume {
inline constexpr size_t APFSMagic = 32;  // "NXSB"
}

// FAT12/16/32 and exFAT boot sector (little-endian).
namespace FAT {
inline constexpr size_t ExFATName = 3;  // "EXFAT"
inline constexpr size_t BytesPerSector = 11;
inline constexpr size_t SectorsPerCluster = 13;
inline constexpr size_t ReservedSectors = 14;
inline constexpr size_t FatCount = 16;
inline constexpr size_t RootEntries = 17;
inline constexpr size_t TotalSectors16 = 19;
inline constexpr size_t FatSectors16 = 22;
inline constexpr size_t TotalSectors32 = 32;
inline constexpr size_t FatSectors32 = 36;
inline constexpr size_t ExtBootSig16 = 38;
inline constexpr size_t Label16 = 43;
inline constexpr size_t RootCluster32 = 44;
inline constexpr size_t TypeText16 = 54;
inline constexpr size_t ExtBootSig32 = 66;
inline constexpr size_t Label32 = 71;
inline constexpr size_t TypeText32 = 82;
inline constexpr size_t LabelSize = 11;
inline constexpr size_t BootSignature = 510;

// Directory entry, 32 bytes.
inline constexpr size_t DirEntrySize = 32;
inline constexpr size_t DirAttributes = 11;
inline constexpr size_t DirClusterHigh = 20;
inline constexpr size_t DirClusterLow = 26;
inline constexpr size_t DirFileSize = 28;
}  // namespace FAT

// NTFS boot sector.
namespace NTFS {
inline constexpr size_t OEMName = 3;  // "NTFS    "
inline constexpr size_t BootSignature = 510;
}  // namespace NTFS

// HFS, HFS+ and HFSX volume header at byte 1024 (big-endian).
namespace HFS {
inline constexpr size_t HeaderOffset = 1024;
inline constexpr size_t Signature = 0;
inline constexpr size_t LastMountedVersion = 8;
inline constexpr uint16_t SigHFS = 0x4244;      // "BD"
inline constexpr uint16_t SigHFSPlus = 0x482B;  // "H+"
inline constexpr uint16_t SigHFSX = 0x4858;     // "HX"
inline constexpr uint32_t Journaled = 0x4846534A;  // "HFSJ"
}  // namespace HFS

// ext2/3/4 superblock at byte 1024 (little-endian).
namespace Ext {
inline constexpr size_t BlockCount = 4;
inline constexpr size_t FirstDataBlock = 20;
inline constexpr size_t LogBlockSize = 24;
inline constexpr size_t Magic = 56;
inline constexpr size_t State = 58;
inline constexpr size_t RevisionLevel = 76;
inline constexpr size_t VolumeName = 120;
inline constexpr size_t VolumeNameSize = 16;
inline constexpr uint16_t MagicValue = 0xEF53;
}  // namespace Ext

}  // namespace Layouts
