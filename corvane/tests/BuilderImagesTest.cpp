// Images written by our builder from a tree described here: whatever the tree
// holds must come back through the library, and The Sleuth Kit must agree.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "corvane/fuzz/ContainerExercise.h"
#include "corvane/internal/Handle.h"
#include "corvane/internal/Layouts.h"
#include "corvane/internal/Reader.h"
#include "corvane/tests/TestSupport.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

namespace corvane::test {
namespace {
namespace B = ApfsBuilder;

// These tests describe trees with the APFS builder, write them as images in a temporary directory
// and read them back. They read through the C-style handle calls (Open, readVolumes, List,
// Attributes, ReadFile) and also straight through Container::Open, comparing against what was
// added. Some tests patch blocks in the written image, such as volume flags, a tree root's node
// count or a child pointer, and reseal each checksum. They then check that the library answers
// with messages rather than wrong data. Pattern gives each absolute file offset a fixed byte, so
// the builder can fill data with it and any slice can be predicted by PatternBytes.
void Pattern(uint64_t offset, std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(((offset + i) * 2654435761u) >> 13);
}
// Returns n pattern bytes as they lie at offset, so PatternBytes(off, len) equals exactly what the
// builder writes at off when given Pattern, for any slice of a file.
std::vector<uint8_t> PatternBytes(uint64_t offset, uint64_t n) {
    std::vector<uint8_t> v(n);
    Pattern(offset, v);
    return v;
}

// Volume options from a name, case sensitivity and role; every other option keeps the builder's
// default.
B::VolumeOptions Named(std::string name, bool caseSensitive = false, uint16_t role = B::Role::None) {
    B::VolumeOptions o;
    o.Name = std::move(name);
    o.CaseSensitive = caseSensitive;
    o.Role = role;
    return o;
}

// What a test expects of one object of the model tree.
struct Expected {
    // Path from the root with no leading slash; the check loop splits it at the last slash to find
    // the folder to list.
    std::string path;
    // Inode that lookup by path must return; hard links carry their target's inode.
    uint64_t inode;
    int32_t type;
    // Also the logical size the file must report.
    std::vector<uint8_t> content;  // regular files
};

class BuilderImage : public ::testing::Test {
protected:
    // Scratch directory that holds each test's images.
    TempDir tmp;
};

// A model tree with nested, empty, block-sized, odd-sized, long-named, non-ASCII, sparse,
// hard-linked and symlinked entries, plus one inline and one stream attribute, checked through the
// handle calls, the container API and The Sleuth Kit.
TEST_F(BuilderImage, ModelTreeComesBackWhole) {
    B::Container c;
    B::Volume &v = c.AddVolume(Named("Model volume with a name longer than a slot", false, B::Role::Data));
    std::vector<Expected> expect;
    // Adds a file and records what must come back for it; the builder gets the data as a string,
    // while the vector is kept for the comparison.
    auto file = [&](uint64_t parent, const std::string &path, const std::string &name, std::vector<uint8_t> data,
                    const B::Metadata &meta = {}) {
        uint64_t id = v.AddFile(parent, name, std::string(data.begin(), data.end()), meta);
        expect.push_back({path, id, CORVANE_TYPE_FILE, std::move(data)});
        return id;
    };
    uint64_t docs = v.AddFolder(B::RootFolder, "docs");
    expect.push_back({"docs", docs, CORVANE_TYPE_FOLDER, {}});
    // Only b's path is recorded; folder a is still covered by the Sleuth Kit comparison, which
    // walks every folder.
    uint64_t deep = v.AddFolder(v.AddFolder(docs, "a"), "b");
    expect.push_back({"docs/a/b", deep, CORVANE_TYPE_FOLDER, {}});
    // Owner, permissions and nanosecond times are checked against the attributes further down.
    uint64_t note = file(docs, "docs/note.txt", "note.txt", {'h', 'i', '\n'},
                         {.Permissions = 0600, .Uid = 501, .Gid = 20, .CreateTime = 1111111111000000001ull,
                          .ModifyTime = 1222222222000000002ull});
    file(deep, "docs/a/b/empty", "empty", {});
    file(B::RootFolder, "one-block", "one-block", PatternBytes(0, 4096));
    // 3 * 4096 + 17 = 12305 bytes: three whole blocks and a 17-byte tail in a fourth.
    file(B::RootFolder, "odd-size", "odd-size", PatternBytes(0, 3 * 4096 + 17));
    // 255 bytes of 'n', long enough to need the long name form looked for below; in the root, its
    // path and name are the same.
    std::string longName(255, 'n');
    file(B::RootFolder, longName, longName, {'x'});
    // Each name is also its file's content, so a read that mixed up two files would show.
    for (std::string name : {"Ünïcødé", "файл", "文件", "😀 emoji", "name:with:colons"})
        file(B::RootFolder, name, name, std::vector<uint8_t>(name.begin(), name.end()));
    // A sparse file with a hole at the start, one in the middle and one at the end.
    uint64_t sparse = v.AddSparseFile(B::RootFolder, "sparse.bin", 9 << 20, {{1 << 20, 8192}, {5 << 20, 100}},
                                      Pattern);
    // Expected sparse contents: 9 << 20 = 9437184 zero bytes with the pattern copied in at 1 MiB
    // for 8192 bytes and at 5 MiB for 100 bytes; everything else stays a hole.
    std::vector<uint8_t> sparseBytes(9 << 20, 0);
    for (auto [off, len] : {std::pair<uint64_t, uint64_t>{1 << 20, 8192}, {5 << 20, 100}}) {
        auto part = PatternBytes(off, len);
        std::copy(part.begin(), part.end(), sparseBytes.begin() + long(off));
    }
    expect.push_back({"sparse.bin", sparse, CORVANE_TYPE_FILE, sparseBytes});
    // With these two links the note has three names, so its link count is checked as 3.
    v.AddHardLink(B::RootFolder, "note-link", note);
    v.AddHardLink(deep, "note-link-2", note);
    expect.push_back({"note-link", note, CORVANE_TYPE_FILE, {'h', 'i', '\n'}});
    expect.push_back({"docs/a/b/note-link-2", note, CORVANE_TYPE_FILE, {'h', 'i', '\n'}});
    uint64_t link = v.AddSymlink(B::RootFolder, "to-note", "docs/note.txt");
    expect.push_back({"to-note", link, CORVANE_TYPE_SYMLINK, {}});
    // One value small enough to stay in its record and 10000 bytes forced into a data stream of
    // their own.
    v.SetXattr(note, "com.example.small", "inline value", B::XattrStorage::Inline);
    v.SetXattr(note, "com.example.stream", std::string(10000, 'S'), B::XattrStorage::Stream);

    // The write result gives the newest transaction and the volume superblock block compared
    // against below.
    B::WriteResult written = c.Write((tmp.Path() / "model.img").string(), {});
    DiskPtr d = Open(tmp.Path() / "model.img");
    ASSERT_TRUE(d);
    ASSERT_EQ(readVolumes(d.get(), 0), 1);
    CorvaneVolumeInfo vi;
    ASSERT_TRUE(getVolumeInfo(d.get(), 0, &vi, sizeof vi));
    EXPECT_EQ(LibText(vi.name), "Model volume with a name longer than a slot");
    EXPECT_EQ(vi.role, B::Role::Data);
    EXPECT_EQ(vi.created, c.DefaultTime);

    for (const auto &e : expect) {
        SCOPED_TRACE(e.path);
        // Lookup by path must reach the inode recorded when the object was added.
        ASSERT_EQ(Lookup(d.get(), 0, e.path), e.inode);
        size_t slash = e.path.rfind('/');
        std::string parentPath = slash == std::string::npos ? "" : e.path.substr(0, slash);
        // Root entries have no slash, so their parent is 2, the root folder id that is also passed
        // to openDir.
        uint64_t parent = parentPath.empty() ? 2 : Lookup(d.get(), 0, parentPath);
        auto siblings = List(d.get(), 0, parent);
        // For a root entry slash is npos, and npos + 1 wraps to 0, so the whole path is taken as
        // the name.
        const Listed *listed = Find(siblings, e.path.substr(slash + 1));
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->type, e.type);
        if (e.type == CORVANE_TYPE_FILE) {
            // For sparse.bin the size is the full 9 MiB, holes included, and the read must return
            // zeros in them.
            EXPECT_EQ(Attributes(d.get(), 0, e.inode).LogicalSize, e.content.size());
            EXPECT_TRUE(ReadFile(d.get(), 0, e.inode) == e.content);
        }
    }
    // The long name comes back in the long form and stays valid with the record.
    DirPtr root(openDir(d.get(), 0, 2));
    bool sawLong = false;
    // Walks the raw directory entries because only these expose the raw name bytes; the low bit of
    // the first raw byte marks the long form.
    for (int i = 0; i < dirEntryCount(root.get()); ++i) {
        CorvaneFileReference r;
        ASSERT_TRUE(getDirEntry(root.get(), i, &r, sizeof r));
        if ((r.name.raw[0] & 1) && LibText(r.name) == longName) sawLong = true;
    }
    EXPECT_TRUE(sawLong);

    CorvaneFileAttributes a = Attributes(d.get(), 0, note);
    // Regular-file type bits 0100000 plus the 0600 permissions given to AddFile.
    EXPECT_EQ(a.mode, 0100600);
    EXPECT_EQ(a.uid, 501);
    EXPECT_EQ(a.gid, 20);
    EXPECT_EQ(a.Created, 1111111111000000001ull);
    EXPECT_EQ(a.Modified, 1222222222000000002ull);
    EXPECT_EQ(a.LinkCount, 3);
    // The parent is docs, where the file was created, not either folder holding a hard link.
    EXPECT_EQ(a.ParID, docs);
    EXPECT_EQ(LibText(a.Name), "note.txt");

    // Holes are not listed as extents: nothing may ever be read from block 0 for them.
    for (const auto &x : Extents(d.get(), 0, Attributes(d.get(), 0, sparse).DataID)) EXPECT_NE(x.physBlock, 0u);

    auto src = OpenFileSource((tmp.Path() / "model.img").string());
    ASSERT_TRUE(src.Ok());
    Notes notes;
    // Opens the same image again through the container API to compare its transaction and volume
    // superblock block with the write result.
    auto cont = Container::Open(std::move(*src), 0, notes);
    ASSERT_TRUE(cont.Ok());
    EXPECT_EQ((*cont)->Xid(), written.NewestXid);
    Volume *vol = *(*cont)->GetVolume(0);
    EXPECT_EQ(vol->Summary().superblockPaddr, written.Volumes[0].SuperblockBlock);
    auto small = vol->FindXattr(note, "com.example.small");
    ASSERT_TRUE(small.Ok() && *small);
    EXPECT_FALSE((*small)->isStream);
    EXPECT_EQ(std::string((*small)->inlineData.begin(), (*small)->inlineData.end()), "inline value");
    auto stream = vol->FindXattr(note, "com.example.stream");
    ASSERT_TRUE(stream.Ok() && *stream);
    EXPECT_TRUE((*stream)->isStream);
    // The buffer is sized by the attribute's Size(), and the read must fill it with the 10000 'S'
    // bytes written.
    std::vector<uint8_t> streamData((*stream)->Size());
    ASSERT_TRUE(vol->ReadXattrData(**stream, 0, streamData).Ok());
    EXPECT_EQ(streamData, std::vector<uint8_t>(10000, 'S'));
    // A symlink's target is kept as an inline attribute whose bytes, read as a name, give the path
    // passed to AddSymlink.
    auto target = vol->FindXattr(link, kSymlinkAttribute);
    ASSERT_TRUE(target.Ok() && *target);
    EXPECT_EQ(std::string(NameFromBytes((*target)->inlineData)), "docs/note.txt");
    std::vector<uint8_t> tail(4096);
    // Offset (9 << 20) - 4096 = 9433088 is the last block of the file, inside the trailing hole,
    // so all 4096 bytes must read as zero.
    ASSERT_TRUE(vol->ReadStream(Attributes(d.get(), 0, sparse).DataID, 9 << 20, (9 << 20) - 4096, tail).Ok());
    EXPECT_EQ(tail, std::vector<uint8_t>(4096, 0));

    // The Sleuth Kit lists the same names with the same inode numbers.
    QByteArray out;
    // Asks fls for a recursive listing with full paths of the volume at the superblock block the
    // builder reported; its output is shown if it fails.
    ASSERT_EQ(RunTool("fls", {"-P", "apfs", "-B", QString::number(written.Volumes[0].SuperblockBlock), "-r", "-p",
                              QString::fromStdString((tmp.Path() / "model.img").string())},
                      &out),
              0)
        << out.toStdString();
    std::set<std::pair<std::string, uint64_t>> tsk, ours;
    for (const QByteArray &line : out.split('\n')) {
        // For a line such as 'r/r 17:<tab>docs/note.txt', the inode lies between the fourth
        // character and the colon, and the path follows the tab.
        int colon = line.indexOf(':'), tab = line.indexOf('\t');
        // Lines lacking a colon or a tab, such as the empty piece after the final newline, are
        // skipped.
        if (colon < 0 || tab < 0) continue;
        QByteArray num = line.mid(4, colon - 4).trimmed();
        tsk.insert({line.mid(tab + 1).toStdString(), num.toULongLong()});
    }
    // Builds the same set of (path, inode) pairs from our listing, descending into folders only,
    // so hard links appear once per name and symlinks are not followed.
    std::function<void(uint64_t, const std::string &)> walk = [&](uint64_t dir, const std::string &prefix) {
        for (const auto &e : List(d.get(), 0, dir)) {
            ours.insert({prefix + e.name, e.id});
            if (e.type == CORVANE_TYPE_FOLDER) walk(e.id, prefix + e.name + "/");
        }
    };
    walk(2, "");
    // Both sets hold every folder, file, link and symlink with its inode; any entry in only one of
    // them fails the test.
    EXPECT_EQ(ours, tsk);
}

// So many entries that the file-system tree needs index nodes, which the builder's reported depth
// of at least two confirms.
TEST_F(BuilderImage, ManyEntriesGiveIndexNodes) {
    B::Container c;
    B::Volume &v = c.AddVolume(Named("Many"));
    constexpr int kFolders = 3, kFiles = 12000;
    uint64_t folders[kFolders];
    for (int f = 0; f < kFolders; ++f) folders[f] = v.AddFolder(B::RootFolder, "folder-" + std::to_string(f));
    std::map<uint64_t, std::string> files;
    for (int i = 0; i < kFiles; ++i) {
        std::string name = "entry-" + std::to_string(i);
        // 12000 files are dealt 4000 to each folder by i % 3; only every 500th gets its own name
        // as content, and the others are empty. The map is keyed by the inode AddFile returns.
        files[v.AddFile(folders[i % kFolders], name, i % 500 == 0 ? name : "")] = name;
    }
    B::WriteResult written = c.Write((tmp.Path() / "many.img").string(), {});
    ASSERT_GE(written.Volumes[0].FsTreeDepth, 2u);

    DiskPtr d = Open(tmp.Path() / "many.img");
    ASSERT_TRUE(d);
    ASSERT_EQ(readVolumes(d.get(), 0), 1);
    std::set<uint64_t> seen;
    for (int f = 0; f < kFolders; ++f) {
        auto entries = List(d.get(), 0, folders[f]);
        EXPECT_EQ(entries.size(), size_t(kFiles / kFolders));
        for (const auto &e : entries) {
            // files[e.id] inserts an empty name for an id never added, so an unknown entry fails
            // this comparison.
            ASSERT_EQ(files[e.id], e.name);
            seen.insert(e.id);
        }
    }
    EXPECT_EQ(seen.size(), size_t(kFiles));
    // Checks the lowest and highest inode and the one 5000 places into the sorted map; if one of
    // them is entry-0, its content is checked too.
    for (uint64_t id : {files.begin()->first, files.rbegin()->first, std::next(files.begin(), 5000)->first}) {
        CorvaneFileAttributes a = Attributes(d.get(), 0, id);
        EXPECT_EQ(LibText(a.Name), files[id]);
        if (files[id] == "entry-0") {
            EXPECT_EQ(Text(ReadFile(d.get(), 0, id)), "entry-0");
        }
    }
}

// A long name in a getAttributes record stays readable while another thread
// reads the attributes of many other files on the same handle.
TEST_F(BuilderImage, LongNamesSurviveTheOtherThreadsCalls) {
    B::Container c;
    B::Volume &v = c.AddVolume(Named("Names"));
    std::vector<uint64_t> ids;
    for (int i = 0; i < 40; ++i)
        ids.push_back(v.AddFile(B::RootFolder, "a name longer than a slot " + std::to_string(i), ""));
    c.Write((tmp.Path() / "names.img").string(), {});
    DiskPtr d = Open(tmp.Path() / "names.img");
    ASSERT_TRUE(d);
    ASSERT_EQ(readVolumes(d.get(), 0), 1);
    // The low bit of the first raw byte set shows that this name is in the long form, so the check
    // below concerns a long name.
    CorvaneFileAttributes mine = Attributes(d.get(), 0, ids[0]);
    ASSERT_NE(mine.Name.raw[0] & 1, 0);
    // Another thread reads the attributes of all 40 files on the same handle before mine's name is
    // read again.
    std::thread other([&] {
        for (uint64_t id : ids) Attributes(d.get(), 0, id);
    });
    other.join();
    EXPECT_EQ(LibText(mine.Name), "a name longer than a slot 0");
}

TEST_F(BuilderImage, VolumesOffsetsAndCheckpoints) {
    // Builds write options from an offset and the two damage switches; the block count and the
    // checkpoint layout keep their defaults.
    auto options = [](uint64_t offset, bool staleZero, bool damagedNewest) {
        B::WriteOptions o;
        o.Offset = offset;
        o.StaleBlockZero = staleZero;
        o.DamagedNewestCheckpoint = damagedNewest;
        return o;
    };
    struct Case {
        const char *what;
        B::WriteOptions options;
    } cases[] = {
        {"plain", options(0, false, false)},
        {"at an offset", options((1 << 20) + 512, false, false)},
        {"stale block 0", options(0, true, false)},
        {"damaged newest checkpoint", options(0, false, true)},
        {"both", options(0, true, true)},
    };
    // The at-an-offset case starts the container at (1 << 20) + 512 = 1049088 bytes, which is not
    // a multiple of 4096.
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        B::Container c;
        std::vector<uint64_t> files;
        for (int i = 0; i < 3; ++i) {
            // Only volume 1 is case-sensitive, and each volume's flags are checked against that.
            B::Volume &v = c.AddVolume(Named("Vol" + std::to_string(i), i == 1));
            files.push_back(v.AddFile(B::RootFolder, "f.txt", "volume " + std::to_string(i) + "\n"));
        }
        fs::path p = tmp.Path() / "v.img";
        // Every case reuses one path, so the previous case's image is removed before writing.
        fs::remove(p);
        B::WriteResult written = c.Write(p.string(), cs.options);
        uint32_t bs = 0;
        // Open reports the block size it found, which must be 4096 whatever the offset or damage.
        DiskPtr d = Open(p, cs.options.Offset, &bs);
        ASSERT_TRUE(d);
        EXPECT_EQ(bs, 4096u);
        ASSERT_EQ(readVolumes(d.get(), 0), 3);
        for (int i = 0; i < 3; ++i) {
            CorvaneVolumeInfo vi;
            ASSERT_TRUE(getVolumeInfo(d.get(), i, &vi, sizeof vi));
            EXPECT_EQ(LibText(vi.name), "Vol" + std::to_string(i));
            EXPECT_EQ((vi.volumeFlags & CORVANE_VOLUME_CASE_SENSITIVE) != 0, i == 1);
            EXPECT_EQ(Text(ReadFile(d.get(), i, files[size_t(i)])), "volume " + std::to_string(i) + "\n");
        }
        auto src = OpenFileSource(p.string());
        ASSERT_TRUE(src.Ok());
        Notes notes;
        auto cont = Container::Open(std::move(*src), cs.options.Offset, notes);
        ASSERT_TRUE(cont.Ok());
        // In every case the container must settle on the transaction the builder reports as
        // NewestXid.
        EXPECT_EQ((*cont)->Xid(), written.NewestXid);
    }
}

// Opening says whatever made it read another checkpoint than a whole
// container's newest (which one was passed over, why, and which transaction
// is read), in one message; a whole image, real or built, says nothing.
TEST_F(BuilderImage, WhatOpeningPassedOverIsSaidAndAWholeImageSaysNothing) {
    // Writes a two-volume image, one volume holding a file and one empty, with the given options,
    // and returns its path; moved places the checkpoint descriptor area after the data.
    auto built = [&](const char *name, bool staleZero, bool damagedNewest, bool moved, uint64_t offset) {
        B::Container c;
        c.AddVolume(Named("One")).AddFile(B::RootFolder, "f.txt", "one\n");
        c.AddVolume(Named("Two"));
        B::WriteOptions o;
        o.Offset = offset;
        o.StaleBlockZero = staleZero;
        o.DamagedNewestCheckpoint = damagedNewest;
        o.DescriptorAreaAfterData = moved;
        fs::path p = tmp.Path() / name;
        c.Write(p.string(), o);
        return p;
    };
    // A copy of the real bare container with one byte of a block flipped.
    auto bare = [&](const char *name, uint64_t block, size_t at) {
        // Flips bit 0x10 of the byte at block * 4096 + at in a copy, leaving the fixture
        // untouched; at() throws if the offset lies outside the fixture.
        std::vector<uint8_t> bytes = ReadHostFile(FixtureDir() / "bare-container.raw");
        bytes.at(block * 4096 + at) ^= 0x10;
        fs::path p = tmp.Path() / name;
        WriteHostFile(p, bytes);
        return p;
    };
    struct Case {
        const char *what;
        fs::path image;
        uint64_t offset;
        std::string message;  // "" for none
    };
    // Each expected message names, in order, the checkpoints passed over and why, then the
    // transaction read and the block of its checkpoint.
    std::vector<Case> cases = {
        {"built", built("plain.img", false, false, false, 0), 0, ""},
        {"built at an offset", built("offset.img", false, false, false, 1 << 20), 1 << 20, ""},
        {"built, checkpoint area after the data", built("moved.img", false, false, true, 0), 0, ""},
        {"damaged newest checkpoint", built("damaged.img", false, true, false, 0), 0,
         "checkpoint 4 at block 4 fails its checksum, passed over; "
         "the container is read as of transaction 3 (the checkpoint at block 2)"},
        {"stale block 0", built("stale.img", true, false, false, 0), 0,
         "block 0 holds the older checkpoint 2; the container is read as of transaction 3 (the checkpoint at block 4)"},
        {"stale block 0 and a damaged newest checkpoint", built("both.img", true, true, false, 0), 0,
         "checkpoint 4 at block 6 fails its checksum, passed over; block 0 holds the older checkpoint 2; "
         "the container is read as of transaction 3 (the checkpoint at block 4)"},
    };
    // Fixture images are added only when the fixture directory is known; the GPT images are opened
    // 40 * 512 = 20480 bytes in.
    if (!FixtureDir().empty()) {
        cases.push_back({"real bare container", FixtureDir() / "bare-container.raw", 0, ""});
        cases.push_back({"real GPT image", FixtureDir() / "gpt-features.img", 40 * 512, ""});
        cases.push_back({"real case-sensitive GPT image", FixtureDir() / "gpt-case-sensitive.img", 40 * 512, ""});
        cases.push_back({"real container, block 0 damaged", bare("block0.img", 0, 2000), 0,
                         "container superblock at block 0 is damaged; using the copy at block 2; "
                         "the container is read as of transaction 4 (the checkpoint at block 8)"});
        cases.push_back({"real container, newest checkpoint damaged", bare("newest.img", 8, 3000), 0,
                         "checkpoint 4 at block 8 fails its checksum, passed over; "
                         "the container is read as of transaction 3 (the checkpoint at block 6)"});
    }
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        DiskPtr d = Open(k.image, k.offset);
        ASSERT_TRUE(d);
        // Said at once, and again by readVolumes, whatever was cleared between.
        EXPECT_EQ(Message(d.get()), k.message);
        // The message must come back after readVolumes even though it was cleared here.
        clearMessages(d.get());
        const int32_t volumes = readVolumes(d.get(), 0);
        ASSERT_GE(volumes, 1);
        for (int32_t i = 0; i < volumes; ++i) {
            CorvaneVolumeInfo vi;
            EXPECT_TRUE(getVolumeInfo(d.get(), i, &vi, sizeof vi));
        }
        EXPECT_EQ(Message(d.get()), k.message);
    }
}

// Compressed files, small and large, must report their uncompressed size and the compressed flag
// instead of looking empty.
TEST_F(BuilderImage, CompressedFilesAreNeverTakenForEmpty) {
    B::Container c;
    B::Volume &v = c.AddVolume(Named("Z"));
    std::string small = "small compressed text\n";
    std::string large;
    // The numbers 0 to 19999, one per line: 108890 bytes in all.
    for (int i = 0; i < 20000; ++i) large += std::to_string(i) + "\n";
    uint64_t s = v.AddCompressedFile(B::RootFolder, "small.txt", small);
    uint64_t l = v.AddCompressedFile(B::RootFolder, "large.txt", large);
    c.Write((tmp.Path() / "z.img").string(), {});
    DiskPtr d = Open(tmp.Path() / "z.img");
    ASSERT_TRUE(d);
    ASSERT_EQ(readVolumes(d.get(), 0), 1);
    for (auto [id, size] : {std::pair<uint64_t, size_t>{s, small.size()}, {l, large.size()}}) {
        CorvaneFileAttributes a = Attributes(d.get(), 0, id);
        EXPECT_EQ(a.LogicalSize, size);
        EXPECT_NE(a.flags & CORVANE_ATTR_COMPRESSED, 0);
        // The message-queued flag must stay clear: reading these attributes queued nothing.
        EXPECT_EQ(a.flags & CORVANE_ATTR_MESSAGE_QUEUED, 0);
    }
}

// Recomputes the Fletcher-64 sum over the block and stores it little-endian in the first eight
// bytes, so a patched block still passes its checksum when opened.
void Reseal(std::vector<uint8_t> &block) {
    uint64_t sum = Fletcher64(block);
    for (int i = 0; i < 8; ++i) block[size_t(i)] = uint8_t(sum >> (8 * i));
}

// The block of the newest copy of a volume's file-system tree root.
uint64_t FsTreeRootBlock(const fs::path &image, uint64_t blockCount, uint64_t rootOid) {
    // Only the image's data ranges are read: its holes hold no node.
    uint64_t rootAt = 0, bestXid = 0;
    // Returns 0 if the image cannot be opened; callers assert that the result is not 0.
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<uint8_t> chunk(256 * 4096);
    // The scan starts at block 1, so block 0 is never taken as the root.
    off_t at = 4096;
    const off_t end = off_t(blockCount * 4096);
    while (at < end) {
        // SEEK_DATA jumps to the next offset that is not a hole; it fails once no data remains,
        // which ends the scan.
        off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        // Rounded down to a block boundary so each 4096-byte slice read is a whole block.
        data = data / 4096 * 4096;
        // Reads up to 256 blocks, never past blockCount blocks.
        ssize_t n = ::pread(fd, chunk.data(), size_t(std::min<off_t>(off_t(chunk.size()), end - data)), data);
        // A read shorter than one block ends the scan; a partial block at the end is ignored.
        if (n < 4096) break;
        for (ssize_t o = 0; o + 4096 <= n; o += 4096) {
            Bytes blk(chunk.data() + o, 4096);
            // A match is a B-tree object of the file-system tree subtype with the given oid; >=
            // lets a later block win a tie, and the highest transaction is kept.
            if ((LoadU32(blk, layout::obj::Type) & layout::obj::TypeMask) == layout::obj::TypeBtree &&
                LoadU32(blk, layout::obj::Subtype) == layout::obj::TypeFsTree && LoadU64(blk, layout::obj::Oid) == rootOid &&
                LoadU64(blk, layout::obj::Xid) >= bestXid) {
                rootAt = uint64_t(data + o) / 4096;
                bestXid = LoadU64(blk, layout::obj::Xid);
            }
        }
        // Moves past the whole blocks just read; the next SEEK_DATA skips any hole after them.
        at = data + off_t(n / 4096 * 4096);
    }
    ::close(fd);
    return rootAt;
}

// Every folder listed and every entry's attributes read, folders in the order
// found (as the browser and the copy-out go), entries in listing order.
size_t WalkEverything(CorvaneDisk *d) {
    // folders grows while it is walked, so indexing by next rather than by iterator stays valid
    // and gives breadth-first order.
    size_t entries = 0;
    std::vector<uint64_t> folders{B::RootFolder};
    for (size_t next = 0; next < folders.size(); ++next) {
        for (const auto &e : List(d, 0, folders[next])) {
            CorvaneFileAttributes a = Attributes(d, 0, e.id);
            EXPECT_EQ(a.found, 1u);
            if (e.type == CORVANE_TYPE_FOLDER) folders.push_back(e.id);
            entries++;
        }
    }
    // The count covers every listed entry in every folder; the root folder itself is not counted.
    return entries;
}

// Inode numbers are handed out across the folders in turn, so each folder's
// entries lie all over the tree: the walk must still read each node once,
// the node cache being sized from what the trees hold. A tree root that
// claims more nodes than the container has blocks cannot make it grow past
// its bound.
TEST_F(BuilderImage, WalkReadsEachNodeOnce) {
    B::Container c;
    B::Volume &v = c.AddVolume(Named("Spread"));
    // 6000 files dealt round-robin, 200 to each of 30 folders, so consecutive inodes land in
    // different folders.
    constexpr int kFolders = 30, kFiles = 6000;
    std::vector<uint64_t> folders;
    for (int f = 0; f < kFolders; ++f) folders.push_back(v.AddFolder(B::RootFolder, "folder-" + std::to_string(f)));
    for (int i = 0; i < kFiles; ++i) v.AddFile(folders[size_t(i % kFolders)], "entry-" + std::to_string(i), "");
    fs::path image = tmp.Path() / "spread.img";
    B::WriteOptions options;
    options.BlockCount = 300000;  // room to claim more nodes than the cache's bound holds (a sparse file)
    B::WriteResult written = c.Write(image.string(), options);
    ASSERT_GE(written.Volumes[0].FsTreeDepth, 2u);

    DiskPtr d = Open(image);
    ASSERT_TRUE(d);
    ASSERT_EQ(readVolumes(d.get(), 0), 1);
    EXPECT_EQ(WalkEverything(d.get()), size_t(kFolders + kFiles));
    // Reaches the container behind the handle to read its node-read counter and its cache.
    const Container &walked = *d->state->container;
    // Equal counts mean every node read went into the cache and no node was read twice.
    EXPECT_EQ(walked.NodeReads(), walked.Cache().Count());
    EXPECT_GE(walked.Cache().Count(), written.Volumes[0].FsTreeNodes);
    EXPECT_LE(walked.NodeReads(), written.Volumes[0].FsTreeNodes + 8) << "the object map trees are tiny";

    // The cache follows the node count that the tree root claims, up to its bound.
    uint64_t rootAt = 0;
    {
        auto src = OpenFileSource(image.string());
        Notes notes;
        auto cont = Container::Open(std::move(*src), 0, notes);
        ASSERT_TRUE(cont.Ok());
        rootAt = FsTreeRootBlock(image, written.BlockCount, (*(*cont)->GetVolume(0))->Summary().rootTreeOid);
    }
    ASSERT_NE(rootAt, 0u);
    // Writes a node count little-endian 32 bytes into the 40-byte trailer at the end of the root
    // block, reseals it and reopens the image. It returns the cache's byte bound, or 0 if the
    // container or the volume fails to open. Each call overwrites the previous claim.
    auto claim = [&](uint64_t nodes) -> size_t {
        auto block = ReadHostFile(image, rootAt * 4096, 4096);
        for (int i = 0; i < 8; ++i) block[4096 - 40 + 32 + size_t(i)] = uint8_t(nodes >> (8 * i));
        Reseal(block);
        PatchHostFile(image, rootAt * 4096, block);
        auto src = OpenFileSource(image.string());
        Notes notes;
        auto cont = Container::Open(std::move(*src), 0, notes);
        if (!cont.Ok() || !(*cont)->GetVolume(0).Ok()) return 0;
        return (*cont)->Cache().MaxBytes();
    };
    // A claim of 1000 nodes leaves the bound at the floor.
    EXPECT_EQ(claim(1000), Container::kNodeCacheFloor);
    // 100000 nodes of 4096 bytes: at least 409600000 bytes, with the claim still below the image's
    // 300000 blocks.
    EXPECT_GE(claim(100000), size_t(100000) * 4096);
    // A claim far past the container's block count is held at the ceiling.
    EXPECT_EQ(claim(UINT64_MAX), Container::kNodeCacheCeiling);
}

// copyIntoFile writes what readIntoMemory reads, at the offset asked for, and
// says no, queueing nothing, where it cannot: past the container's end, into
// a pipe, into a file not open for writing.
TEST_F(BuilderImage, CopyIntoFileGivesWhatReadIntoMemoryReads) {
    B::Container c;
    B::Volume &v = c.AddVolume(Named("Copy"));
    // A 40000-byte file filled by Pattern from offset 0; it must lie in one extent, so block + 2
    // below is still inside its data.
    uint64_t f = v.AddFile(B::RootFolder, "f.bin", 40000, Pattern);
    fs::path image = tmp.Path() / "copy.img";
    B::WriteResult written = c.Write(image.string(), {});
    DiskPtr d = Open(image);
    ASSERT_TRUE(d);
    ASSERT_EQ(readVolumes(d.get(), 0), 1);
    auto extents = Extents(d.get(), 0, Attributes(d.get(), 0, f).DataID);
    ASSERT_EQ(extents.size(), 1u);
    uint64_t block = extents[0].physBlock;

    fs::path out = tmp.Path() / "out.bin";
    int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    struct Case {
        uint64_t block;
        int32_t bytes;
        int64_t at;
    } cases[] = {{block, 40000, 0}, {block + 2, 8192, 100000}, {block, 1, 200007}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.at);
        ASSERT_TRUE(copyIntoFile(d.get(), k.block, k.bytes, fd, k.at));
        std::vector<uint8_t> expect(size_t(k.bytes));
        ASSERT_TRUE(readIntoMemory(d.get(), k.block, k.bytes, expect.data()));
        EXPECT_EQ(ReadHostFile(out, uint64_t(k.at), size_t(k.bytes)), expect);
    }
    // The later cases write only past byte 40000, so the first 40000 bytes still hold the whole
    // file.
    EXPECT_EQ(ReadHostFile(out, 0, 40000), PatternBytes(0, 40000));

    // Cleared so the last check sees only what the refused calls below queue.
    clearMessages(d.get());
    // Starting at the last block, 8192 bytes run one block past the container's end.
    EXPECT_FALSE(copyIntoFile(d.get(), written.BlockCount - 1, 8192, fd, 0));
    EXPECT_FALSE(copyIntoFile(d.get(), UINT64_MAX / 2, 4096, fd, 0));
    // A negative byte count and, next, a negative file offset are refused.
    EXPECT_FALSE(copyIntoFile(d.get(), block, -1, fd, 0));
    EXPECT_FALSE(copyIntoFile(d.get(), block, 4096, fd, -1));
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // A pipe cannot be written at an offset, so the copy must be refused.
    EXPECT_FALSE(copyIntoFile(d.get(), block, 4096, pipeFds[1], 0));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    int readOnly = ::open(out.c_str(), O_RDONLY);
    EXPECT_FALSE(copyIntoFile(d.get(), block, 4096, readOnly, 0));
    ::close(readOnly);
    ::close(fd);
    // None of the refused calls queued a message.
    EXPECT_EQ(lastMessage(d.get()), nullptr);
}

// A volume flagged encrypted: what can be listed is listed, extents carry a crypto
// id, and reading data asks for a key. When its tree nodes are encrypted too, the
// listing itself answers with a message.
TEST_F(BuilderImage, EncryptedVolume) {
    B::Container c;
    B::Volume &v = c.AddVolume(Named("Secret"));
    uint64_t f = v.AddFile(B::RootFolder, "f.txt", std::string(5000, 'e'));
    fs::path image = tmp.Path() / "enc.img";
    B::WriteResult written = c.Write(image.string(), {});
    uint64_t vsb = written.Volumes[0].SuperblockBlock;
    auto sb = ReadHostFile(image, vsb * 4096, 4096);
    // Clears the unencrypted bit in the superblock's flags byte and reseals it, so the volume
    // reads as encrypted while its tree nodes stay plain.
    sb[layout::apsb::FsFlags] &= uint8_t(~layout::apsb::FlagUnencrypted);
    Reseal(sb);
    PatchHostFile(image, vsb * 4096, sb);

    {
        DiskPtr d = Open(image);
        ASSERT_TRUE(d);
        ASSERT_EQ(readVolumes(d.get(), 0), 1);
        CorvaneVolumeInfo vi;
        ASSERT_TRUE(getVolumeInfo(d.get(), 0, &vi, sizeof vi));
        EXPECT_NE(vi.volumeFlags & CORVANE_VOLUME_ENCRYPTED, 0);
        // The root still lists its one file because its nodes are readable.
        auto root = List(d.get(), 0, 2);
        ASSERT_EQ(root.size(), 1u);
        CorvaneFileAttributes a = Attributes(d.get(), 0, f);
        EXPECT_EQ(a.LogicalSize, 5000u);
        EXPECT_NE(a.flags & CORVANE_ATTR_ENCRYPTED, 0);
        auto ex = Extents(d.get(), 0, a.DataID);
        ASSERT_FALSE(ex.empty());
        for (const auto &e : ex) EXPECT_NE(e.cryptoID, 0u);

        auto src = OpenFileSource(image.string());
        ASSERT_TRUE(src.Ok());
        Notes notes;
        auto cont = Container::Open(std::move(*src), 0, notes);
        ASSERT_TRUE(cont.Ok());
        Volume *vol = *(*cont)->GetVolume(0);
        std::vector<uint8_t> buf(16);
        // Reading the data through the container API must fail with a message that asks for a key.
        auto st = vol->ReadStream(a.DataID, a.LogicalSize, 0, buf);
        ASSERT_FALSE(st.Ok());
        EXPECT_NE(st.Message().find("key"), std::string::npos);
    }

    // Now the volume's object map says its tree nodes are encrypted.
    uint64_t omapPaddr = LoadU64(sb, layout::apsb::OmapOid);
    auto omap = ReadHostFile(image, omapPaddr * 4096, 4096);
    uint64_t treeAt = LoadU64(omap, layout::omap::TreeOid);
    auto tree = ReadHostFile(image, treeAt * 4096, 4096);
    NodeExpectation expect{treeAt, 0, layout::obj::TypeOmap, true, 0, 16, 16};
    // Parsing the object map's tree node gives each item's value offset within the block.
    auto node = ParseNode(tree, treeAt, expect);
    ASSERT_TRUE(node.Ok()) << node.Message();
    // ORs the encrypted flag into the byte at each value's offset, so every volume tree node it
    // maps counts as encrypted.
    for (const auto &item : (*node)->items) tree[item.valueOffset] |= uint8_t(layout::omap::ValEncrypted);
    Reseal(tree);
    PatchHostFile(image, treeAt * 4096, tree);
    DiskPtr d = Open(image);
    ASSERT_TRUE(d);
    ASSERT_EQ(readVolumes(d.get(), 0), 1);
    CorvaneVolumeInfo vi;
    // The volume's name is still readable, but opening the root folder must fail with a message
    // about a key.
    EXPECT_TRUE(getVolumeInfo(d.get(), 0, &vi, sizeof vi));
    EXPECT_EQ(LibText(vi.name), "Secret");
    EXPECT_FALSE(DirPtr(openDir(d.get(), 0, 2)));
    EXPECT_NE(Message(d.get()).find("key"), std::string::npos) << Message(d.get());
}

// A damaged index node whose two children are one node: the walk must stop with
// a message instead of reading the subtree twice or looping.
TEST_F(BuilderImage, SharedChildIsCaught) {
    B::Container c;
    B::Volume &v = c.AddVolume(Named("Loop"));
    uint64_t folder = v.AddFolder(B::RootFolder, "f");
    // 3000 entries in one folder push the tree past one level, so its root is an index node with
    // children.
    for (int i = 0; i < 3000; ++i) v.AddFile(folder, "entry-" + std::to_string(i), "");
    B::WriteResult written = c.Write((tmp.Path() / "loop.img").string(), {});
    ASSERT_GE(written.Volumes[0].FsTreeDepth, 2u);

    fs::path image = tmp.Path() / "loop.img";
    auto src = OpenFileSource(image.string());
    ASSERT_TRUE(src.Ok());
    Notes notes;
    auto cont = Container::Open(std::move(*src), 0, notes);
    ASSERT_TRUE(cont.Ok());
    Volume *vol = *(*cont)->GetVolume(0);
    // Point the tree root's second child at its first.
    uint64_t rootOid = vol->Summary().rootTreeOid;
    uint64_t rootAt = FsTreeRootBlock(image, written.BlockCount, rootOid);
    ASSERT_NE(rootAt, 0u);
    auto rootBlock = ReadHostFile(image, rootAt * 4096, 4096);
    NodeExpectation any{rootOid, 0, layout::obj::TypeFsTree, true, -1, 0, 0};
    auto node = ParseNode(rootBlock, rootAt, any);
    ASSERT_TRUE(node.Ok());
    ASSERT_GE((*node)->Count(), 2u);
    size_t v0 = (*node)->items[0].valueOffset, v1 = (*node)->items[1].valueOffset;
    // Copies the first child's 8-byte pointer over the second's, so both index entries name one
    // node.
    std::copy_n(rootBlock.begin() + long(v0), 8, rootBlock.begin() + long(v1));
    // Reseals the patched root as Reseal does, so it passes its checksum when opened.
    uint64_t sum = Fletcher64(rootBlock);
    for (int i = 0; i < 8; ++i) rootBlock[size_t(i)] = uint8_t(sum >> (8 * i));
    PatchHostFile(image, rootAt * 4096, rootBlock);

    auto src2 = OpenFileSource(image.string());
    ASSERT_TRUE(src2.Ok());
    Notes notes2;
    auto damaged = Container::Open(std::move(*src2), 0, notes2);
    ASSERT_TRUE(damaged.Ok());
    auto dv = (*damaged)->GetVolume(0);
    ASSERT_TRUE(dv.Ok());
    size_t records = 0;
    // Counts records while walking the whole tree; the walk must end in failure, naming a node
    // reached twice.
    auto st = (*dv)->ForEachRecord([&](Bytes, Bytes) {
        records++;
        return true;
    });
    ASSERT_FALSE(st.Ok());
    EXPECT_NE(st.Message().find("reached twice"), std::string::npos) << st.Message();

    // The fuzz exercise run over the damaged image must still open it.
    auto report = fuzz::ExerciseContainer(image.string(), 0);
    EXPECT_TRUE(report.opened);
}

}  // namespace
}  // namespace corvane::test
