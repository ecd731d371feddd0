/* libcorvane: read-only access to APFS containers.
 *
 * A plain C interface with unmangled names. Every record is little-endian and
 * is written by the library into a buffer that the caller supplies together
 * with its size. Boolean answers count by their lowest bit only.
 *
 * Handles: a disk handle (openDisk) owns one message queue and one lock; calls
 * on one handle may come from two threads. What opening had to pass over (a
 * damaged block 0, a damaged or foreign checkpoint) is queued by openDisk, in
 * one message that names the checkpoint read, and queued again by readVolumes. A directory handle (openDir) holds a
 * snapshot of its listing and may be closed before or after its disk.
 */
#ifndef CORVANE_CORVANE_H
#define CORVANE_CORVANE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(CORVANE_BUILDING)
#define CORVANE_API __attribute__((visibility("default")))
#else
#define CORVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CorvaneDisk CorvaneDisk; /* opaque disk handle */
typedef struct CorvaneDir CorvaneDir;   /* opaque directory handle */

/* ---- Records ------------------------------------------------------------ */

/* A string of the library in a 24-byte slot.
 * Byte 0, bit 0 clear: short form; byte 0 holds twice the length, the text
 * follows from byte 1 (at most 23 bytes). Bit 0 set: long form; the length is
 * the Int32 at byte 4 and the text's address the 64-bit pointer at byte 8.
 * No NUL terminator is required in either form. A long-form text stays valid
 * until the next call on the same handle other than lastMessage and
 * clearMessages. */
typedef union CorvaneLibString {
    uint8_t raw[24];
    struct {
        uint8_t form;      /* 2 × length */
        char text[23];
    } shortForm;
    struct {
        uint8_t form;      /* bit 0 set */
        uint8_t pad[3];
        int32_t length;
        const char *text;  /* 64 bits on the platforms we build for */
        uint64_t reserved;
    } longForm;
} CorvaneLibString;

/* getVolumeInfo, 56 bytes. */
typedef struct CorvaneVolumeInfo {
    uint8_t uuid[16];      /* volume UUID as stored on disk */
    uint16_t role;         /* volume role bits as stored on disk */
    uint16_t volumeFlags;  /* CORVANE_VOLUME_* */
    uint32_t fsIndex;      /* index in the container's volume table */
    uint64_t created;      /* nanoseconds since 1970-01-01 UTC */
    CorvaneLibString name;
} CorvaneVolumeInfo;

#define CORVANE_VOLUME_CASE_SENSITIVE 0x0001u
#define CORVANE_VOLUME_ENCRYPTED 0x0002u
#define CORVANE_VOLUME_NORMALIZATION_INSENSITIVE 0x0004u
#define CORVANE_VOLUME_SEALED 0x0008u

/* Entry types of CorvaneFileReference.type. */
#define CORVANE_TYPE_OTHER 0   /* FIFO, socket, device node, ... */
#define CORVANE_TYPE_FOLDER 1
#define CORVANE_TYPE_FILE 2
#define CORVANE_TYPE_SYMLINK 3

/* getDirEntry, 48 bytes. */
typedef struct CorvaneFileReference {
    uint64_t parentID;     /* inode number of the listed directory */
    uint64_t ID;           /* inode (object) number of the entry */
    int32_t type;          /* CORVANE_TYPE_* */
    int32_t reserved;
    CorvaneLibString name;
} CorvaneFileReference;

/* Bits of CorvaneFileAttributes.flags. */
#define CORVANE_ATTR_MESSAGE_QUEUED 0x1  /* a message was queued while reading this inode */
#define CORVANE_ATTR_COMPRESSED 0x2      /* decmpfs: LogicalSize is the uncompressed size */
#define CORVANE_ATTR_ENCRYPTED 0x4       /* the data needs a key */

/* getAttributes, 128 bytes. */
typedef struct CorvaneFileAttributes {
    uint64_t found;        /* 0: no such inode, the rest is meaningless */
    uint64_t inodeID;      /* the inode number asked for */
    uint64_t DataID;       /* data stream id, the key getExtents takes */
    uint64_t ParID;        /* parent directory's inode number */
    uint64_t Created;      /* nanoseconds since 1970-01-01 UTC */
    uint64_t Modified;
    uint64_t Changed;      /* inode change time */
    uint64_t Accessed;
    uint64_t LogicalSize;  /* bytes of data (uncompressed size when compressed) */
    uint64_t PhysicalSize; /* bytes allocated to the data */
    int32_t uid;
    int32_t gid;
    int32_t mode;
    uint32_t bsdFlags;
    int32_t LinkCount;
    int32_t flags;         /* CORVANE_ATTR_* */
    CorvaneLibString Name;
} CorvaneFileAttributes;

/* getExtents fills an array of these, back to back; 32 bytes each. Holes of
 * sparse files are not listed: the gaps between records read as zeros. */
typedef struct CorvaneExtentRecord {
    uint64_t logicalOffset; /* byte offset within the data stream */
    uint64_t length;        /* bytes */
    uint64_t physBlock;     /* first container block */
    uint64_t cryptoID;      /* 0: plain data; otherwise encrypted */
} CorvaneExtentRecord;

/* writeDB's progress callback: store 0 in *abort to go on, non-zero to stop. */
typedef void (*CorvaneProgressProc)(double progress, int32_t *abort);

/* The source of openDiskWithReader: stores count bytes of the source from
 * offset on into buffer and answers 1 only when all of them were stored, 0
 * otherwise. The library's side of the contract:
 * - it checks offset + count <= size (the size given to openDiskWithReader)
 *   before every call, so the callback is never asked past the end;
 * - a call that answers 0 becomes the library's usual read-error message;
 * - calls may come from any thread, but never two at once for one handle.
 * The caller's side: the callback never calls into the library and never
 * throws (or otherwise unwinds through the library); context stays valid
 * until closeDisk of the handle has returned. */
typedef int32_t (*CorvaneReadProc)(void *context, uint64_t offset, uint64_t count, void *buffer);

/* ---- Functions ---------------------------------------------------------- */

CORVANE_API CorvaneDisk *openDisk(const char *path, uint64_t offset, uint32_t *blockSize);
/* openDisk over a source of size bytes read through read(context, ...). */
CORVANE_API CorvaneDisk *openDiskWithReader(CorvaneReadProc read, void *context, uint64_t size, uint64_t offset,
                                            uint32_t *blockSize);
CORVANE_API void closeDisk(CorvaneDisk *disk);
/* How many bytes from the offset it was opened at the disk may read, opening
 * included (every block count a superblock it tried named); UINT64_MAX where
 * that does not fit, 0 for no disk. */
CORVANE_API uint64_t containerReach(CorvaneDisk *disk);
CORVANE_API int32_t readVolumes(CorvaneDisk *disk, int64_t flags);
CORVANE_API bool getVolumeInfo(CorvaneDisk *disk, int32_t index, void *buffer, int32_t bufferSize);
CORVANE_API CorvaneDir *openDir(CorvaneDisk *disk, int32_t volumeIndex, uint64_t inode);
CORVANE_API void closeDir(CorvaneDir *dir);
CORVANE_API int32_t dirEntryCount(CorvaneDir *dir);
CORVANE_API bool getDirEntry(CorvaneDir *dir, int32_t index, void *buffer, int32_t bufferSize);
CORVANE_API bool getAttributes(CorvaneDisk *disk, int32_t volumeIndex, uint64_t inode, void *buffer,
                               int32_t bufferSize);
CORVANE_API bool getExtents(CorvaneDisk *disk, int32_t volumeIndex, uint64_t dataStreamID,
                            int32_t bufferBytes, void *buffer, int32_t recordSize, int32_t *count);
CORVANE_API bool readIntoMemory(CorvaneDisk *disk, uint64_t block, int32_t byteCount, void *buffer);
/* The bytes readIntoMemory would give, written into the file open for
 * writing as fd at byte fdOffset without passing through the caller: inside
 * the kernel, where the container lies in a plain file. False, with nothing
 * queued, when that cannot be done (another kind of source, a range past the
 * container's end, a kernel or file system that refuses): the caller then
 * reads with readIntoMemory and writes itself; fd's bytes in that range are
 * undefined until it has. */
CORVANE_API bool copyIntoFile(CorvaneDisk *disk, uint64_t block, int32_t byteCount, int32_t fd, int64_t fdOffset);
CORVANE_API bool writeDB(CorvaneDisk *disk, int32_t volumeIndex, const char *dbPath, int32_t volumeRowID,
                         CorvaneProgressProc progress);
/* Reads a regular file's logical bytes, whatever its storage (plain, sparse or
 * compressed), from byteOffset on; *bytesRead is short only at the end of the
 * file. */
CORVANE_API bool readFileData(CorvaneDisk *disk, int32_t volumeIndex, uint64_t inode, uint64_t byteOffset,
                              int32_t byteCount, void *buffer, int32_t *bytesRead);
/* The newest queued message, or NULL. The text is the calling thread's own
 * copy: it stays valid until that thread's next lastMessage, whatever other
 * threads do on the handle meanwhile. With a NULL disk: why the calling
 * thread's last openDisk or openDiskWithReader answered NULL (valid until its
 * next open). */
CORVANE_API const char *lastMessage(CorvaneDisk *disk);
CORVANE_API void clearMessages(CorvaneDisk *disk);

#ifdef __cplusplus
} /* extern "C" */

namespace Corvane {
using libString = CorvaneLibString;
using volumeInfo = CorvaneVolumeInfo;
using fileReference = CorvaneFileReference;
using fileAttributes = CorvaneFileAttributes;
using extentRecord = CorvaneExtentRecord;
} // namespace Corvane

#define CORVANE_STATIC_ASSERT static_assert
#else
#define CORVANE_STATIC_ASSERT _Static_assert
#endif

/* The records are laid out byte for byte; these pin the layout. */
CORVANE_STATIC_ASSERT(sizeof(void *) == 8, "the long-form string keeps a 64-bit pointer");
CORVANE_STATIC_ASSERT(sizeof(CorvaneLibString) == 24, "libString is 24 bytes");
CORVANE_STATIC_ASSERT(offsetof(CorvaneLibString, longForm.length) == 4, "long-form length at 4");
CORVANE_STATIC_ASSERT(offsetof(CorvaneLibString, longForm.text) == 8, "long-form pointer at 8");
CORVANE_STATIC_ASSERT(offsetof(CorvaneLibString, shortForm.text) == 1, "short-form text at 1");

CORVANE_STATIC_ASSERT(sizeof(CorvaneVolumeInfo) == 56, "volumeInfo is 56 bytes");
CORVANE_STATIC_ASSERT(offsetof(CorvaneVolumeInfo, created) == 24, "volumeInfo.created at 24");
CORVANE_STATIC_ASSERT(offsetof(CorvaneVolumeInfo, name) == 32, "volumeInfo.name at 32");

CORVANE_STATIC_ASSERT(sizeof(CorvaneFileReference) == 48, "fileReference is 48 bytes");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileReference, ID) == 8, "fileReference.ID at 8");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileReference, type) == 16, "fileReference.type at 16");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileReference, name) == 24, "fileReference.name at 24");

CORVANE_STATIC_ASSERT(sizeof(CorvaneFileAttributes) == 128, "fileAttributes is 128 bytes");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileAttributes, found) == 0, "found at 0");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileAttributes, DataID) == 16, "DataID at 16");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileAttributes, ParID) == 24, "ParID at 24");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileAttributes, Created) == 32, "Created at 32");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileAttributes, Modified) == 40, "Modified at 40");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileAttributes, LogicalSize) == 64, "LogicalSize at 64");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileAttributes, PhysicalSize) == 72, "PhysicalSize at 72");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileAttributes, uid) == 80, "uid at 80");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileAttributes, gid) == 84, "gid at 84");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileAttributes, mode) == 88, "mode at 88");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileAttributes, LinkCount) == 96, "LinkCount at 96");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileAttributes, flags) == 100, "flags at 100");
CORVANE_STATIC_ASSERT(offsetof(CorvaneFileAttributes, Name) == 104, "Name at 104");

CORVANE_STATIC_ASSERT(sizeof(CorvaneExtentRecord) == 32, "extentRecord is 32 bytes");
CORVANE_STATIC_ASSERT(offsetof(CorvaneExtentRecord, length) == 8, "length at 8");
CORVANE_STATIC_ASSERT(offsetof(CorvaneExtentRecord, physBlock) == 16, "physBlock at 16");
CORVANE_STATIC_ASSERT(offsetof(CorvaneExtentRecord, cryptoID) == 24, "cryptoID at 24");

#undef CORVANE_STATIC_ASSERT

#endif /* CORVANE_CORVANE_H */
