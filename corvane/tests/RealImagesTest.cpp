// End-to-end reads of the images written by macOS: every fact their README gives.
#include "corvane/internal/Reader.h"
#include "corvane/tests/TestSupport.h"

namespace corvane::test {
namespace {

constexpr uint64_t kGptOffset = 40 * 512;  // both GPT images: the container at LBA 40

// Formats 16 bytes as lowercase hex in 8-4-4-4-12 groups, in stored byte order with no swapping;
// dashes go before bytes 4, 6, 8 and 10.
std::string Uuid(const uint8_t *u) {
    static const char *hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[u[i] >> 4];
        s += hex[u[i] & 15];
    }
    return s;
}

// `volume` stays null when opening the container or the volume fails, so callers stop on
// ASSERT_TRUE(o.volume).
struct Opened {
    std::unique_ptr<Container> container;
    Volume *volume = nullptr;
};

// Opens the image through the internal classes to reach block count, transaction id and superblock
// address. It uses EXPECT rather than ASSERT because gtest's ASSERT returns from the function,
// which a function returning a value cannot do.
Opened OpenInternal(const std::string &file, uint64_t offset) {
    Opened o;
    auto src = OpenFileSource((FixtureDir() / file).string());
    EXPECT_TRUE(src.Ok());
    Notes notes;
    auto c = Container::Open(std::move(*src), offset, notes);
    EXPECT_TRUE(c.Ok()) << (c.Ok() ? "" : c.Message());
    if (!c) return o;
    o.container = std::move(*c);
    auto v = o.container->GetVolume(0);
    EXPECT_TRUE(v.Ok());
    if (v) o.volume = *v;
    return o;
}

// A missing attribute comes back as success with a null pointer; that case is reported as a
// failure and yields an empty vector. Otherwise the whole value is read from offset 0 in one call.
std::vector<uint8_t> Attr(Volume *v, uint64_t inode, const std::string &name) {
    auto a = v->FindXattr(inode, name);
    EXPECT_TRUE(a.Ok());
    if (!a || !*a) {
        ADD_FAILURE() << "attribute " << name << " missing on inode " << inode;
        return {};
    }
    std::vector<uint8_t> out((*a)->Size());
    EXPECT_TRUE(v->ReadXattrData(**a, 0, out).Ok());
    return out;
}

// Passes sizeof vi so the call knows the size of the caller's struct.
CorvaneVolumeInfo VolumeInfo(CorvaneDisk *d) {
    CorvaneVolumeInfo vi;
    EXPECT_TRUE(getVolumeInfo(d, 0, &vi, sizeof vi)) << Message(d);
    return vi;
}

// Offset 0: the container starts at the first byte of the file, with no partition table.
TEST(RealImages, BareContainer) {
    CORVANE_REQUIRE_FIXTURES();
    uint32_t bs = 0;
    DiskPtr d = Open(FixtureDir() / "bare-container.raw", 0, &bs);
    ASSERT_TRUE(d);
    EXPECT_EQ(bs, 4096u);
    ASSERT_EQ(readVolumes(d.get(), 0), 1);
    CorvaneVolumeInfo vi = VolumeInfo(d.get());
    EXPECT_EQ(LibText(vi.name), "apfs_test");
    EXPECT_EQ(Uuid(vi.uuid), "458ed10d-8ac3-4af1-8dfd-3954d151a3f3");
    EXPECT_EQ(vi.volumeFlags & (CORVANE_VOLUME_CASE_SENSITIVE | CORVANE_VOLUME_ENCRYPTED), 0);
    EXPECT_EQ(vi.role, 0);

    auto root = List(d.get(), 0, 2);
    std::vector<std::string> names;
    for (auto &e : root) names.push_back(e.name);
    // Sorted, so the check does not depend on the order of the listing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".fseventsd", "a_directory", "a_link", "passwords.txt"}));
    EXPECT_EQ(Find(root, ".fseventsd")->type, CORVANE_TYPE_FOLDER);
    EXPECT_EQ(Find(root, "a_directory")->type, CORVANE_TYPE_FOLDER);
    EXPECT_EQ(Find(root, "a_link")->type, CORVANE_TYPE_SYMLINK);
    EXPECT_EQ(Find(root, "passwords.txt")->type, CORVANE_TYPE_FILE);

    struct Row {
        const char *path;
        uint64_t inode;
    } rows[] = {{"a_directory", 16}, {"a_directory/a_file", 17}, {"passwords.txt", 18},
                {"a_directory/another_file", 19}, {"a_link", 20}, {"a_directory/a_resourcefork", 23}};
    for (auto &r : rows) EXPECT_EQ(Lookup(d.get(), 0, r.path), r.inode) << r.path;

    EXPECT_EQ(Text(ReadFile(d.get(), 0, 18)),
              "place,user,password\nbank,joesmith,superrich\nalarm system,-,1234\ntreasure chest,-,1111\n"
              "uber secret laire,admin,admin\n");
    EXPECT_EQ(Text(ReadFile(d.get(), 0, 17)), "This is a text file.\n\nWe should be able to parse it.\n");

    auto another = ReadFile(d.get(), 0, 19);
    EXPECT_EQ(Text(another), "This is another file.\n");
    EXPECT_EQ(Sha256Hex(another), "c7fbc0e821c0871805a99584c6a384533909f68a6bbe9a2a687d28d9f3b10c16");
    CorvaneFileAttributes a = Attributes(d.get(), 0, 19);
    EXPECT_EQ(a.found != 0, true);
    // Octal 0100644 is a regular file with rw-r--r-- permissions.
    EXPECT_EQ(a.mode, 0100644);
    EXPECT_EQ(a.uid, 99);
    EXPECT_EQ(a.gid, 99);
    // The parent is 16, a_directory, which agrees with the path table above.
    EXPECT_EQ(a.ParID, 16u);
    EXPECT_EQ(LibText(a.Name), "another_file");
    EXPECT_EQ(a.Created, 1642144781217430182u);
    EXPECT_EQ(a.Modified, 1642144781220637293u);
    auto ex = Extents(d.get(), 0, a.DataID);
    ASSERT_EQ(ex.size(), 1u);
    // 393216 / 4096 puts the single extent at physical block 96, one block long.
    EXPECT_EQ(ex[0].physBlock * 4096, 393216u);
    EXPECT_EQ(ex[0].length, 4096u);
    EXPECT_EQ(ex[0].logicalOffset, 0u);
    EXPECT_EQ(ex[0].cryptoID, 0u);

    // The resource-fork file has an empty data fork; its contents live in the
    // com.apple.ResourceFork attribute read below.
    EXPECT_EQ(Attributes(d.get(), 0, 23).LogicalSize, 0u);
    EXPECT_TRUE(Extents(d.get(), 0, Attributes(d.get(), 0, 23).DataID).empty());

    Opened o = OpenInternal("bare-container.raw", 0);
    ASSERT_TRUE(o.volume);
    EXPECT_EQ(o.container->BlockCount(), 1014u);
    EXPECT_EQ(o.container->Xid(), 4u);
    EXPECT_EQ(o.volume->Summary().superblockPaddr, 107u);
    EXPECT_EQ(Text(Attr(o.volume, 17, "myxattr")), "My extended attribute");
    EXPECT_EQ(Text(Attr(o.volume, 23, "com.apple.ResourceFork")), "My resource fork\n");
    // The stored target ends in a NUL, 24 characters plus 1, so the expected string is built with
    // an explicit length.
    EXPECT_EQ(Text(Attr(o.volume, 20, "com.apple.fs.symlink")), std::string("a_directory/another_file\0", 25));
}

// Nine paths reach eight inodes: hardlink-to-hello shares inode 16 with hello.txt, which is why
// its link count is 2 below.
TEST(RealImages, GptFeatures) {
    CORVANE_REQUIRE_FIXTURES();
    DiskPtr d = Open(FixtureDir() / "gpt-features.img", kGptOffset);
    ASSERT_TRUE(d);
    ASSERT_EQ(readVolumes(d.get(), 0), 1);
    CorvaneVolumeInfo vi = VolumeInfo(d.get());
    EXPECT_EQ(LibText(vi.name), "ACCEPT");
    EXPECT_EQ(Uuid(vi.uuid), "369159b9-e53c-4765-a5d8-1678f3ca7779");
    EXPECT_EQ(vi.volumeFlags & CORVANE_VOLUME_CASE_SENSITIVE, 0);

    struct Row {
        const char *path;
        uint64_t inode;
        uint64_t size;
        const char *sha256;
    } rows[] = {
        {"hello.txt", 16, 16, "25364e43b2cfa0c8cafbbfd4017149c3214727f6d9a57cfc8fafc8a56af0815f"},
        {"hardlink-to-hello", 16, 16, "25364e43b2cfa0c8cafbbfd4017149c3214727f6d9a57cfc8fafc8a56af0815f"},
        {"dir1/nested/deep.txt", 19, 10, "30cf6f2de471343739bcc1dde393c0c0771814ac3ad798f68c8a74495174521a"},
        {"ünïcødé/файл.txt", 21, 21, "cc4c4f3164ed1354d2a85f7531e127626a39a27857b85efa368b6f237c6bb9c5"},
        {"empty.txt", 22, 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"random.bin", 23, 1572864, "99f7fea86c625dbcea4f1d8d47a6c41a3f2a2b04664ebd2b53642c25e689781b"},
        {"script.sh", 24, 18, "b4d644d4279594903f1a9911956432d9473041f2984fc6014c14d7402c7d126c"},
        {"bigattr.txt", 28, 28, "04aebeb2dd97388480684f50c389dff001fed5927891d7a0e17122249c7f3558"},
        {"rsrc.txt", 30, 23, "c4e2d89a6204e5164209f33f20214affbd437398c25e6e88ea7d3c158aa07e34"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.path);
        ASSERT_EQ(Lookup(d.get(), 0, r.path), r.inode);
        CorvaneFileAttributes a = Attributes(d.get(), 0, r.inode);
        EXPECT_EQ(a.LogicalSize, r.size);
        // No file in the table is compressed; compressed.txt is checked separately.
        EXPECT_EQ(a.flags & CORVANE_ATTR_COMPRESSED, 0);
        EXPECT_EQ(Sha256Hex(ReadFile(d.get(), 0, r.inode)), r.sha256);
    }
    EXPECT_EQ(Lookup(d.get(), 0, "ünïcødé"), 20u);
    EXPECT_EQ(Text(ReadFile(d.get(), 0, 16)), "hello from apfs\n");
    EXPECT_EQ(Attributes(d.get(), 0, 16).LinkCount, 2);
    // 0100755 marks script.sh as a regular file with its execute bits set.
    EXPECT_EQ(Attributes(d.get(), 0, 24).mode, 0100755);
    EXPECT_EQ(Text(ReadFile(d.get(), 0, 24)), "#!/bin/sh\necho ok\n");
    auto root = List(d.get(), 0, 2);
    ASSERT_TRUE(Find(root, "link-to-hello"));
    EXPECT_EQ(Find(root, "link-to-hello")->id, 25u);
    EXPECT_EQ(Find(root, "link-to-hello")->type, CORVANE_TYPE_SYMLINK);

    // Compressed: the uncompressed size and the flag, never an empty-looking file.
    ASSERT_EQ(Lookup(d.get(), 0, "compressed.txt"), 32u);
    CorvaneFileAttributes c = Attributes(d.get(), 0, 32);
    // The size comes from the compression record, not from the data fork, which has no extents.
    EXPECT_EQ(c.LogicalSize, 23893u);
    EXPECT_NE(c.flags & CORVANE_ATTR_COMPRESSED, 0);
    EXPECT_EQ(c.flags & CORVANE_ATTR_MESSAGE_QUEUED, 0);
    EXPECT_TRUE(Extents(d.get(), 0, c.DataID).empty());

    Opened o = OpenInternal("gpt-features.img", kGptOffset);
    ASSERT_TRUE(o.volume);
    EXPECT_EQ(o.container->BlockCount(), 4086u);
    EXPECT_EQ(o.container->Xid(), 5u);
    const VolumeSummary &s = o.volume->Summary();
    EXPECT_EQ(s.superblockPaddr, 505u);
    EXPECT_EQ(s.numFiles, 9u);
    EXPECT_EQ(s.numDirectories, 3u);
    EXPECT_EQ(s.numSymlinks, 1u);
    EXPECT_EQ(Text(Attr(o.volume, 16, "com.example.test")), "value42");
    EXPECT_EQ(Text(Attr(o.volume, 25, "com.apple.fs.symlink")), std::string("hello.txt\0", 10));
    // At 6000 bytes the attribute is stored as a stream rather than inline, and it must still read
    // back whole.
    auto big = o.volume->FindXattr(28, "com.example.big");
    ASSERT_TRUE(big.Ok() && *big);
    EXPECT_TRUE((*big)->isStream);
    auto bigData = Attr(o.volume, 28, "com.example.big");
    EXPECT_EQ(bigData, std::vector<uint8_t>(6000, 'A'));
    EXPECT_EQ(Sha256Hex(bigData), "f5ddb39412a9924f220f6c16749f0ca53083cf2aa56c4e4ca3d8994141bee964");
    EXPECT_EQ(Text(Attr(o.volume, 30, "com.apple.ResourceFork")), "this is the resource fork payload\n");

    // The compression record gives kind 8 and 23893 bytes; the resource fork holding the data is
    // 10163 bytes, about 43% of that size.
    auto inode = o.volume->LookupInode(32);
    ASSERT_TRUE(inode.Ok() && *inode);
    auto comp = o.volume->Compression(**inode);
    ASSERT_TRUE(comp.Ok() && *comp);
    EXPECT_EQ((*comp)->type, 8u);
    EXPECT_EQ((*comp)->uncompressedSize, 23893u);
    auto fork = o.volume->FindXattr(32, "com.apple.ResourceFork");
    ASSERT_TRUE(fork.Ok() && *fork);
    EXPECT_EQ((*fork)->Size(), 10163u);

    // Every entry carries the provenance attribute.
    for (uint64_t id : {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 28, 30, 32}) {
        auto p = o.volume->FindXattr(id, "com.apple.provenance");
        ASSERT_TRUE(p.Ok());
        ASSERT_TRUE(*p) << "inode " << id;
        EXPECT_EQ((*p)->Size(), 11u);
    }
}

// The volume flags must show both case sensitivity and normalization insensitivity.
TEST(RealImages, GptCaseSensitive) {
    CORVANE_REQUIRE_FIXTURES();
    DiskPtr d = Open(FixtureDir() / "gpt-case-sensitive.img", kGptOffset);
    ASSERT_TRUE(d);
    ASSERT_EQ(readVolumes(d.get(), 0), 1);
    CorvaneVolumeInfo vi = VolumeInfo(d.get());
    EXPECT_EQ(LibText(vi.name), "test-disk-image-apfs-c");
    EXPECT_EQ(Uuid(vi.uuid), "b44613ca-7a4e-49f3-9794-49583b157a46");
    EXPECT_NE(vi.volumeFlags & CORVANE_VOLUME_CASE_SENSITIVE, 0);
    EXPECT_NE(vi.volumeFlags & CORVANE_VOLUME_NORMALIZATION_INSENSITIVE, 0);

    auto root = List(d.get(), 0, 2);
    // Exactly three entries, with no .fseventsd, unlike the other images.
    EXPECT_EQ(root.size(), 3u);
    EXPECT_FALSE(Find(root, ".fseventsd"));
    struct Row {
        const char *name;
        uint64_t inode;
        const char *text;
    } rows[] = {{"file-a.txt", 18, "file-a\n"}, {"file-b.txt", 17, "file-b\n"}, {"file-c.txt", 16, "file-c\n"}};
    for (auto &r : rows) {
        const Listed *e = Find(root, r.name);
        ASSERT_TRUE(e) << r.name;
        EXPECT_EQ(e->id, r.inode);
        EXPECT_EQ(Text(ReadFile(d.get(), 0, r.inode)), r.text);
    }

    Opened o = OpenInternal("gpt-case-sensitive.img", kGptOffset);
    ASSERT_TRUE(o.volume);
    EXPECT_EQ(o.container->BlockCount(), 2563u);
    EXPECT_EQ(o.container->Xid(), 4u);
    // Each image has its own superblock address: 107, 505 and 103 across the three tests.
    EXPECT_EQ(o.volume->Summary().superblockPaddr, 103u);
}

}  // namespace
}  // namespace corvane::test
