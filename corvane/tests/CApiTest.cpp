// The promises of the C interface that callers rely on, over the bare container.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "corvane/internal/Handle.h"
#include "corvane/internal/Layouts.h"
#include "corvane/tests/TestSupport.h"

namespace corvane::test {
namespace {

// Checks both encodings of the library string. The low bit of the first byte picks the form. A
// short form keeps the text inside the struct, and a long form keeps an int32 length and a pointer
// to the caller's text. Lengths 23 and 24 sit on either side of the boundary, and the invalid
// UTF-8 cases show that bytes pass through unchecked.
TEST(LibString, ShortAndLongForms) {
    struct Case {
        std::string text;
        bool longForm;
    } cases[] = {
        {"", false},
        {"a", false},
        {std::string(23, 'x'), false},  // the most the slot holds
        {std::string(24, 'y'), true},
        {"\xff\xfe not UTF-8 \xc3", false},
        {std::string(300, 'z') + "\xff", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.size());
        CorvaneLibString s;
        // Poisons the struct first, so any field that FillLibString leaves unwritten shows up as
        // 0x5a bytes rather than as a lucky zero.
        std::memset(&s, 0x5a, sizeof s);
        FillLibString(s, c.text);
        // A set low bit in the first byte marks the long form, and a clear one marks the short
        // form.
        EXPECT_EQ((s.raw[0] & 1) != 0, c.longForm);
        EXPECT_EQ(LibText(s), c.text);
        if (c.longForm) {
            int32_t length;
            const char *p;
            // In the long form the length sits at byte 4 and the pointer at byte 8, copied out
            // with memcpy because the raw bytes need not be aligned for these types.
            std::memcpy(&length, s.raw + 4, 4);
            std::memcpy(&p, s.raw + 8, 8);
            EXPECT_EQ(length, int32_t(c.text.size()));
            EXPECT_EQ(p, c.text.c_str());  // points at the stored text, no copy that could dangle
        } else {
            // The short form keeps twice the length in the first byte, which leaves the low bit
            // clear. For example, 23 bytes store 46 and the empty string stores 0.
            EXPECT_EQ(s.raw[0], 2 * c.text.size());
        }
    }
}

// Every promise holds for both entry points: a path, and the caller's
// callback (here over the image's bytes in memory).
enum class Entry { Path, Callback };

// A callback source over bytes held in memory. The call counter is atomic because the two-thread
// tests read through one handle at once. Read answers 1 when it copied the bytes and 0 when the
// range lies outside the vector.
struct MemoryImage {
    std::vector<uint8_t> bytes;
    std::atomic<int> calls{0};
    static int32_t Read(void *context, uint64_t offset, uint64_t count, void *buffer) {
        auto *self = static_cast<MemoryImage *>(context);
        self->calls++;
        // The library keeps inside the size it was given.
        if (offset > self->bytes.size() || count > self->bytes.size() - offset) return 0;
        std::memcpy(buffer, self->bytes.data() + offset, count);
        return 1;
    }
};

// Runs every test twice, once opening the fixture by path and once through MemoryImage, so both
// entry points must keep the same promises.
class BareContainer : public ::testing::TestWithParam<Entry> {
protected:
    void SetUp() override {
        if (FixtureDir().empty()) GTEST_SKIP() << "APFS fixtures not found";
        fs::path image = FixtureDir() / "bare-container.raw";
        if (GetParam() == Entry::Path) {
            disk = Open(image);
        } else {
            // The handle reads these bytes through the callback for as long as it stays open, so
            // they live in the fixture rather than in SetUp.
            memory.bytes = ReadHostFile(image);
            uint32_t bs = 0;
            disk.reset(openDiskWithReader(&MemoryImage::Read, &memory, memory.bytes.size(), 0, &bs));
            // The block size comes back through the out parameter. The fixture uses 4096-byte
            // blocks.
            EXPECT_EQ(bs, 4096u);
            // A count above zero shows that opening really went through the callback.
            EXPECT_GT(memory.calls.load(), 0);
        }
        ASSERT_TRUE(disk);
        // Volumes must be read before any call that names volume 0. The fixture holds exactly one
        // volume.
        ASSERT_EQ(readVolumes(disk.get(), 0), 1);
        // Starts each test with an empty message queue, since many tests expect lastMessage to
        // answer null.
        clearMessages(disk.get());
    }
    void TearDown() override { disk.reset(); }  // closed before the memory it reads
    CorvaneDisk *D() { return disk.get(); }
    MemoryImage memory;
    DiskPtr disk;
};

// Names the two instances Path and Callback instead of 0 and 1 in the test output.
INSTANTIATE_TEST_SUITE_P(EntryPoints, BareContainer, ::testing::Values(Entry::Path, Entry::Callback),
                         [](const auto &info) { return info.param == Entry::Path ? "Path" : "Callback"; });

// A missing inode is not an error. The call succeeds, sets found to 0 over the 0xff poison, and
// queues no message. Inode 0, UINT64_MAX and small reserved numbers all take this path.
TEST_P(BareContainer, MissingInodesAnswerNotFound) {
    for (uint64_t inode : {uint64_t(0), uint64_t(1), uint64_t(4), uint64_t(999999), UINT64_MAX}) {
        SCOPED_TRACE(inode);
        CorvaneFileAttributes a;
        std::memset(&a, 0xff, sizeof a);
        ASSERT_TRUE(getAttributes(D(), 0, inode, &a, sizeof a));
        EXPECT_EQ(a.found, 0u);
    }
    EXPECT_EQ(lastMessage(D()), nullptr);
}

// Inode 1 is the parent of the top level. Listing it yields exactly root (2) and private-dir (3),
// in that order and both folders, and root reports 1 as its parent.
TEST_P(BareContainer, TopLevelListsRootAndPrivateFolder) {
    auto top = List(D(), 0, 1);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].id, 2u);
    EXPECT_EQ(top[0].name, "root");
    EXPECT_EQ(top[1].id, 3u);
    EXPECT_EQ(top[1].name, "private-dir");
    for (auto &e : top) EXPECT_EQ(e.type, CORVANE_TYPE_FOLDER);
    EXPECT_EQ(Attributes(D(), 0, 2).ParID, 1u);
}

// A directory opened on a file (inode 18) is empty and queues nothing. A missing inode fails with
// a message that names it. Volume indexes 7 and -1 are refused, and null handles answer 0 or
// false.
TEST_P(BareContainer, OpenDirOnFileAndOnMissingInode) {
    DirPtr file(openDir(D(), 0, 18));
    ASSERT_TRUE(file);
    EXPECT_EQ(dirEntryCount(file.get()), 0);
    EXPECT_EQ(lastMessage(D()), nullptr);

    DirPtr missing(openDir(D(), 0, 4242));
    EXPECT_FALSE(missing);
    EXPECT_NE(Message(D()).find("4242"), std::string::npos);

    EXPECT_FALSE(DirPtr(openDir(D(), 7, 2)));
    EXPECT_FALSE(DirPtr(openDir(D(), -1, 2)));
    EXPECT_EQ(dirEntryCount(nullptr), 0);
    CorvaneFileReference r;
    EXPECT_FALSE(getDirEntry(nullptr, 0, &r, sizeof r));
}

// Two listings of the same folder agree in order. Entries can be fetched by index in any order and
// repeated, and each names folder 2 as its parent.
TEST_P(BareContainer, EntriesAreStableAndRandomlyAccessible) {
    auto first = List(D(), 0, 2);
    auto second = List(D(), 0, 2);
    ASSERT_EQ(first.size(), 4u);
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].name, second[i].name);

    DirPtr dir(openDir(D(), 0, 2));
    ASSERT_TRUE(dir);
    for (int i : {3, 0, 2, 3, 1}) {
        CorvaneFileReference r;
        ASSERT_TRUE(getDirEntry(dir.get(), i, &r, sizeof r));
        EXPECT_EQ(LibText(r.name), first[size_t(i)].name);
        EXPECT_EQ(r.ID, first[size_t(i)].id);
        EXPECT_EQ(r.parentID, 2u);
    }
    CorvaneFileReference r;
    // Index 4 is one past the last of the four entries.
    EXPECT_FALSE(getDirEntry(dir.get(), 4, &r, sizeof r));
    EXPECT_FALSE(getDirEntry(dir.get(), -1, &r, sizeof r));
    // A record buffer size below the struct size is refused rather than written partly.
    EXPECT_FALSE(getDirEntry(dir.get(), 0, &r, 47));
    // The refusals above leave at least one message on the disk.
    EXPECT_NE(Message(D()), "");
}

// The directory handle keeps what it read, so counting and fetching still work after the disk that
// produced it is closed.
TEST_P(BareContainer, DirectoryOutlivesItsDisk) {
    DirPtr dir(openDir(D(), 0, 16));
    ASSERT_TRUE(dir);
    disk.reset();
    ASSERT_EQ(dirEntryCount(dir.get()), 3);
    CorvaneFileReference r;
    ASSERT_TRUE(getDirEntry(dir.get(), 0, &r, sizeof r));
    EXPECT_FALSE(LibText(r.name).empty());
    // The message needs a disk, so this failure shows only as a false return.
    EXPECT_FALSE(getDirEntry(dir.get(), 9, &r, sizeof r));  // no disk left to take the message
}

// Extents of inode 19. A buffer too small for one 32-byte record still reports the count and
// leaves every byte untouched, so the caller can size a buffer and call again.
TEST_P(BareContainer, ExtentCountComesBackWhenTheBufferIsTooSmall) {
    uint8_t sentinel[32];
    std::memset(sentinel, 0xcd, sizeof sentinel);
    int32_t count = -1;
    ASSERT_TRUE(getExtents(D(), 0, 19, 31, sentinel, 32, &count));
    EXPECT_EQ(count, 1);
    for (uint8_t b : sentinel) EXPECT_EQ(b, 0xcd);

    ASSERT_TRUE(getExtents(D(), 0, 19, 32, sentinel, 32, &count));
    CorvaneExtentRecord e;
    std::memcpy(&e, sentinel, sizeof e);
    // Block 96 is where the file's data starts; the two-thread test reads the same bytes from
    // there.
    EXPECT_EQ(e.physBlock, 96u);

    // A missing inode answers success with a count of 0, and then a null buffer of size 0 is
    // accepted.
    EXPECT_TRUE(getExtents(D(), 0, 123456, 0, nullptr, 32, &count));
    EXPECT_EQ(count, 0);
    // These are refused: a record size of 24 instead of 32, a null count pointer, and a negative
    // buffer size.
    EXPECT_FALSE(getExtents(D(), 0, 19, 64, sentinel, 24, &count));
    EXPECT_FALSE(getExtents(D(), 0, 19, 64, sentinel, 32, nullptr));
    EXPECT_FALSE(getExtents(D(), 0, 19, -1, sentinel, 32, &count));
}

// The image holds 1014 blocks (0 to 1013). A read may span blocks and end anywhere up to the last
// byte of block 1013, and not one byte further. A block number whose byte offset would wrap past
// 2^64 must be refused, not wrapped.
TEST_P(BareContainer, RawReads) {
    struct Case {
        uint64_t block;
        int32_t bytes;
        bool ok;
    } cases[] = {
        {0, 40, true},          // any byte count from the start of a block
        {0, 5000, true},        // across a block boundary
        {0, 0, true},
        {1013, 4096, true},     // the last block
        {1013, 4097, false},    // one byte past the end
        {1014, 1, false},
        {UINT64_MAX / 4096 + 1, 16, false},  // block number whose byte offset overflows
        {UINT64_MAX, 16, false},
        {0, -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.block);
        // Keeps the buffer at least one byte long, so data() points somewhere even for the 0 and
        // -1 cases.
        std::vector<uint8_t> buf(size_t(std::max(c.bytes, 1)));
        clearMessages(D());
        EXPECT_EQ(readIntoMemory(D(), c.block, c.bytes, buf.data()), c.ok);
        // Every failed read queues a message and every successful one queues none; the queue is
        // cleared before each case for this reason.
        EXPECT_EQ(lastMessage(D()) != nullptr, !c.ok);
    }
    std::vector<uint8_t> head(40);
    ASSERT_TRUE(readIntoMemory(D(), 0, 40, head.data()));
    // Bytes 32 to 35 of block 0 hold the container magic, the same field named by the refusal of a
    // non-container.
    EXPECT_EQ(std::string(head.begin() + 32, head.begin() + 36), "NXSB");
}

// Attribute and volume info calls refuse a buffer smaller than their record or a null buffer.
// Volume index 1 is refused because the container has only volume 0.
TEST_P(BareContainer, RecordBuffersTooSmallAreRefused) {
    CorvaneFileAttributes a;
    EXPECT_FALSE(getAttributes(D(), 0, 18, &a, 127));
    EXPECT_FALSE(getAttributes(D(), 0, 18, nullptr, 128));
    CorvaneVolumeInfo vi;
    EXPECT_FALSE(getVolumeInfo(D(), 0, &vi, 55));
    EXPECT_FALSE(getVolumeInfo(D(), 1, &vi, 56));
    EXPECT_NE(Message(D()), "");
    clearMessages(D());
    // Clearing leaves lastMessage answering null.
    EXPECT_EQ(lastMessage(D()), nullptr);
}

// Opening fails for each of these without a disk handle, so the reason goes to the message slot
// read through lastMessage(nullptr).
TEST(CApi, NullHandlesAndRefusedSources) {
    uint32_t bs = 77;
    EXPECT_EQ(openDisk(nullptr, 0, &bs), nullptr);
    // A failed open zeroes the block size out parameter, here over a starting value of 77.
    EXPECT_EQ(bs, 0u);
    EXPECT_EQ(openDisk("/nonexistent/corvane.img", 0, &bs), nullptr);
    TempDir tmp;
    WriteHostFile(tmp.Path() / "zeros.img", std::vector<uint8_t>(1 << 16));
    EXPECT_EQ(openDisk((tmp.Path() / "zeros.img").c_str(), 0, &bs), nullptr);
    EXPECT_EQ(openDisk((tmp.Path() / "zeros.img").c_str(), 1 << 20, &bs), nullptr);  // offset past the end
    EXPECT_EQ(openDisk(tmp.Path().c_str(), 0, &bs), nullptr);                         // a folder
    EXPECT_NE(std::string(lastMessage(nullptr)).find("is neither a file nor a block device"), std::string::npos);
    // A named pipe is refused at once, not waited on for a writer.
    fs::path fifo = tmp.Path() / "pipe";
    // A named pipe would block an ordinary open until a writer appears, so a refusal here also
    // shows that the type is checked first.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(openDisk(fifo.c_str(), 0, &bs), nullptr);
    EXPECT_EQ(std::string(lastMessage(nullptr)), fifo.string() + " is neither a file nor a block device");
    // Plainly not a container: refused with the reason.
    WriteHostFile(tmp.Path() / "text.img", std::vector<uint8_t>(1 << 16, 'x'));
    EXPECT_EQ(openDisk((tmp.Path() / "text.img").c_str(), 0, &bs), nullptr);
    EXPECT_NE(std::string(lastMessage(nullptr)).find("expected the magic 'NXSB' at byte 32"), std::string::npos);
    EXPECT_EQ(openDiskWithReader(nullptr, nullptr, 1 << 20, 0, &bs), nullptr);

    // A source whose every read fails, and one smaller than a block.
    auto failing = [](void *, uint64_t, uint64_t, void *) -> int32_t { return 0; };
    // A reader that fails every call is refused at the first read, the one at byte 0.
    EXPECT_EQ(openDiskWithReader(failing, nullptr, 1 << 20, 0, &bs), nullptr);
    EXPECT_NE(std::string(lastMessage(nullptr)).find("read error at byte 0"), std::string::npos);
    MemoryImage tiny;
    tiny.bytes.assign(100, 0);
    // A source of 100 bytes cannot hold even one 4096-byte block.
    EXPECT_EQ(openDiskWithReader(&MemoryImage::Read, &tiny, tiny.bytes.size(), 0, &bs), nullptr);

    CorvaneFileAttributes a;
    // Every entry point accepts a null handle and answers 0, false or null. The close and clear
    // calls simply return.
    EXPECT_EQ(readVolumes(nullptr, 0), 0);
    EXPECT_FALSE(getAttributes(nullptr, 0, 2, &a, sizeof a));
    EXPECT_FALSE(readIntoMemory(nullptr, 0, 1, &a));
    EXPECT_EQ(openDir(nullptr, 0, 2), nullptr);
    clearMessages(nullptr);
    closeDisk(nullptr);
    closeDir(nullptr);
}

// The library keeps inside the size it declared: a source declared smaller
// than its bytes is never asked past that size, and such reads fail.
TEST(CApi, CallbackIsNeverAskedPastTheDeclaredSize) {
    CORVANE_REQUIRE_FIXTURES();
    struct Guarded {
        std::vector<uint8_t> bytes;
        uint64_t declared = 0;
        int beyond = 0;
        static int32_t Read(void *context, uint64_t offset, uint64_t count, void *buffer) {
            auto *self = static_cast<Guarded *>(context);
            // Counts overreach instead of refusing it, so a read past the declared size would show
            // in beyond rather than as a failure.
            if (offset > self->declared || count > self->declared - offset) self->beyond++;
            std::memcpy(buffer, self->bytes.data() + offset, count);
            return 1;
        }
    } source;
    source.bytes = ReadHostFile(FixtureDir() / "bare-container.raw");
    source.declared = 500 * 4096;  // the container claims 1014 blocks
    uint32_t bs = 0;
    DiskPtr d(openDiskWithReader(&Guarded::Read, &source, source.declared, 0, &bs));
    ASSERT_TRUE(d);
    uint8_t buf[4096];
    // Block 499 is the last whole block inside the declared 500. Block 500, and one extra byte
    // from block 499, both fall outside.
    EXPECT_TRUE(readIntoMemory(d.get(), 499, 4096, buf));
    EXPECT_FALSE(readIntoMemory(d.get(), 500, 4096, buf));
    EXPECT_FALSE(readIntoMemory(d.get(), 499, 4097, buf));
    EXPECT_NE(Message(d.get()).find("read past the end"), std::string::npos);
    // The two refused reads were stopped by the library, not passed to the callback.
    EXPECT_EQ(source.beyond, 0);
}

// The checkpoint area is read in runs of blocks: a block of it that cannot be
// read hides no superblock beside it, and the container opens as it would
// without the bad block.
TEST(CApi, AnUnreadableBlockInTheCheckpointAreaHidesNoSuperblock) {
    CORVANE_REQUIRE_FIXTURES();
    struct BadBlock {
        std::vector<uint8_t> bytes;
        uint64_t bad = 0;
        static int32_t Read(void *context, uint64_t offset, uint64_t count, void *buffer) {
            auto *self = static_cast<BadBlock *>(context);
            // Fails any read that overlaps the bad block, including one spanning many blocks. So a
            // run read over the checkpoint area fails as a whole unless the library retries its
            // blocks one by one.
            if (offset < (self->bad + 1) * 4096 && offset + count > self->bad * 4096) return 0;
            std::memcpy(buffer, self->bytes.data() + offset, count);
            return 1;
        }
    } source;
    source.bytes = ReadHostFile(FixtureDir() / "bare-container.raw");
    // Base and length of the checkpoint descriptor area, as block 0 records them.
    const uint64_t base = LoadU64(source.bytes, layout::nx::XpDescBase);
    const uint32_t count = LoadU32(source.bytes, layout::nx::XpDescBlocks);
    // Each block of the area that holds no superblock, in turn, is the bad one.
    int tried = 0;
    for (uint64_t b = base; b < base + count; ++b) {
        std::span<const uint8_t> block(source.bytes.data() + b * 4096, 4096);
        // Blocks holding a superblock are skipped; a failed superblock read is a separate matter
        // from what this test checks.
        if (LoadU32(block, layout::nx::Magic) == layout::nx::MagicValue) continue;
        SCOPED_TRACE(b);
        source.bad = b;
        uint32_t bs = 0;
        DiskPtr d(openDiskWithReader(&BadBlock::Read, &source, source.bytes.size(), 0, &bs));
        ASSERT_TRUE(d);
        EXPECT_EQ(readVolumes(d.get(), 0), 1);
        EXPECT_EQ(Message(d.get()).find("no valid superblock"), std::string::npos) << Message(d.get());
        // The damaged source must settle on the same superblock as an unharmed open of the
        // fixture.
        EXPECT_EQ(d->state->container->SuperblockPaddr(), Open(FixtureDir() / "bare-container.raw")->state->container->SuperblockPaddr());
        tried++;
    }
    // Guards against a fixture whose area held only superblocks, which would make the loop prove
    // nothing.
    EXPECT_GT(tried, 0);
}

// A catalogue callback can interleave with browsing: two threads share one handle.
TEST_P(BareContainer, TwoThreadsOnOneHandle) {
    // Failures are counted in an atomic and asserted after the join, instead of asserting inside
    // the threads.
    std::atomic<int> failures{0};
    auto browse = [&] {
        for (int i = 0; i < 200; ++i) {
            // Folder 16 holds three entries and inode 19 is the 22-byte file, so each check has
            // one fixed answer.
            if (List(D(), 0, 16).size() != 3) failures++;
            CorvaneFileAttributes a;
            if (!getAttributes(D(), 0, 19, &a, sizeof a) || a.LogicalSize != 22) failures++;
            uint8_t buf[64];
            if (!readIntoMemory(D(), 96, 22, buf) || std::memcmp(buf, "This is another file.\n", 22) != 0)
                failures++;
            readIntoMemory(D(), 5000, 1, buf);  // queues a message
            // Clears only now and then, so that clears and new messages from the other thread
            // interleave.
            if (lastMessage(D()) == nullptr && i % 7 == 0) clearMessages(D());
        }
    };
    std::thread t1(browse), t2(browse);
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
}

// The text lastMessage answers is the caller's to copy even when the other
// thread clears the queue or queues further messages meanwhile.
TEST_P(BareContainer, MessageTextSurvivesTheOtherThreadsClear) {
    // Queues one message and keeps its text, both as a copy and as the raw pointer lastMessage
    // answers.
    uint8_t buf[8];
    ASSERT_FALSE(readIntoMemory(D(), 5000, 1, buf));
    std::string expected = Message(D());
    ASSERT_FALSE(expected.empty());
    const char *text = lastMessage(D());
    std::thread other([&] {
        clearMessages(D());
        for (int i = 0; i < 300; ++i) readIntoMemory(D(), 6000 + uint64_t(i), 1, buf);
        clearMessages(D());
    });
    other.join();
    // The pointer taken before the other thread cleared and refilled the queue must still read the
    // original text.
    EXPECT_EQ(std::string(text), expected);
    // The other thread's final clear leaves the queue empty.
    EXPECT_EQ(lastMessage(D()), nullptr);
}

}  // namespace
}  // namespace corvane::test
