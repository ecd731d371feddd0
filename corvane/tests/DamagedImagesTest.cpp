// Damaged copies of a real container: every damage ends in an answer and a
// message, never a crash, a hang or an unbounded allocation.
#include <fstream>
#include <random>

#include "corvane/fuzz/ContainerExercise.h"
#include "corvane/internal/Layouts.h"
#include "corvane/internal/Reader.h"
#include "corvane/tests/TestSupport.h"

namespace corvane::test {
namespace {
namespace L = layout;
constexpr size_t kBs = 4096;

// A container image in memory with helpers to damage it as a broken disk would.
struct Image {
    std::vector<uint8_t> bytes;

    std::span<uint8_t> Block(uint64_t b) { return std::span<uint8_t>(bytes).subspan(b * kBs, kBs); }
    void Reseal(uint64_t b) {
        uint64_t sum = Fletcher64(Block(b));
        for (int i = 0; i < 8; ++i) Block(b)[i] = uint8_t(sum >> (8 * i));
    }
    template <class T>
    void Put(uint64_t b, size_t at, T value, bool reseal = true) {
        for (size_t i = 0; i < sizeof(T); ++i) Block(b)[at + i] = uint8_t(uint64_t(value) >> (8 * i));
        if (reseal) Reseal(b);
    }
    uint32_t U32(uint64_t b, size_t at) { return LoadU32(Block(b), at); }
    uint64_t U64(uint64_t b, size_t at) { return LoadU64(Block(b), at); }
    uint64_t Blocks() const { return bytes.size() / kBs; }

    // The newest object with the given type, subtype and oid.
    uint64_t FindObject(uint32_t type, uint32_t subtype, uint64_t oid) {
        uint64_t best = 0, bestXid = 0;
        for (uint64_t b = 1; b < Blocks(); ++b) {
            if ((U32(b, L::obj::Type) & L::obj::TypeMask) == type && U32(b, L::obj::Subtype) == subtype &&
                U64(b, L::obj::Oid) == oid && ChecksumOk(Block(b)) && U64(b, L::obj::Xid) >= bestXid) {
                best = b;
                bestXid = U64(b, L::obj::Xid);
            }
        }
        return best;
    }

    fs::path Save(const TempDir &dir, const std::string &name) const {
        fs::path p = dir.Path() / name;
        WriteHostFile(p, bytes);
        return p;
    }
};

class Damaged : public ::testing::Test {
protected:
    void SetUp() override {
        if (FixtureDir().empty()) GTEST_SKIP() << "APFS fixtures not found";
        pristine.bytes = ReadHostFile(FixtureDir() / "bare-container.raw");
        ASSERT_EQ(pristine.Blocks(), 1014u);
        Notes notes;
        auto c = Container::Open(MakeMemorySource(pristine.bytes), 0, notes);
        ASSERT_TRUE(c.Ok());
        newestSuperblock = (*c)->SuperblockPaddr();
        auto v = (*c)->GetVolume(0);
        ASSERT_TRUE(v.Ok());
        fsRoot = pristine.FindObject(L::obj::TypeBtree, L::obj::TypeFsTree, (*v)->Summary().rootTreeOid);
        ASSERT_NE(fsRoot, 0u);
    }

    Image pristine;
    uint64_t newestSuperblock = 0;
    uint64_t fsRoot = 0;
    TempDir tmp;
};

TEST_F(Damaged, ContainerLevelDamage) {
    struct Case {
        const char *what;
        std::function<void(Image &)> damage;
        bool opens;
        const char *message;  // part of the message that readVolumes or openDisk's refusal explains
    };
    uint64_t omapBlock = pristine.U64(newestSuperblock, L::nx::OmapOid);
    Case cases[] = {
        {"block 0 checksum", [](Image &im) { im.Block(0)[2000] ^= 0x40; }, true, "block 0 is damaged"},
        {"block 0 stale copy", [&](Image &im) { im.Put<uint64_t>(0, L::obj::Xid, 1); }, true, ""},
        {"block 0 wiped", [](Image &im) { std::fill(im.Block(0).begin(), im.Block(0).end(), 0); }, true,
         "block 0 of the container is all zeros"},
        {"newest checkpoint superblock", [&](Image &im) { im.Block(newestSuperblock)[3000] ^= 1; }, true, ""},
        {"descriptor area outside",
         [&](Image &im) {
             im.Put<uint64_t>(0, L::nx::XpDescBase, 5000);
             for (uint64_t b = 1; b < 9; ++b) im.Block(b)[100] ^= 1;
         },
         false, ""},
        {"descriptor area as tree",
         [&](Image &im) {
             im.Put<uint32_t>(0, L::nx::XpDescBlocks, im.U32(0, L::nx::XpDescBlocks) | L::nx::XpDescTreeFlag);
         },
         false, ""},
        {"object map of every checkpoint",
         [&](Image &im) {
             for (uint64_t b = 1; b < im.Blocks(); ++b)
                 if ((im.U32(b, L::obj::Type) & L::obj::TypeMask) == L::obj::TypeOmap) im.Block(b)[60] ^= 1;
         },
         false, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Image im = pristine;
        c.damage(im);
        DiskPtr d = Open(im.Save(tmp, "c.img"));
        ASSERT_EQ(d != nullptr, c.opens);
        if (!d) continue;
        ASSERT_EQ(readVolumes(d.get(), 0), 1);
        EXPECT_NE(Message(d.get()).find(c.message), std::string::npos) << Message(d.get());
        auto root = List(d.get(), 0, 2);
        EXPECT_EQ(root.size(), 4u) << Message(d.get());
        EXPECT_EQ(Text(ReadFile(d.get(), 0, 19)), "This is another file.\n");
    }
    (void)omapBlock;
}

// Block 0 only leads to the checkpoint area: what it says beyond that may be
// stale (a resize), damaged or gone, and the newest checkpoint of the same
// container decides.
TEST_F(Damaged, BlockZeroOnlyLeadsToTheCheckpoints) {
    struct Case {
        const char *what;
        std::function<void(Image &)> damage;
        uint64_t xid;         // the checkpoint that must be opened
        const char *message;  // part of the notes
        uint64_t reach = 1014;  // blocks opening may read: the most any superblock tried names
    };
    Case cases[] = {
        {"stale block 0 of a smaller container",
         [](Image &im) {
             im.Put<uint64_t>(0, L::obj::Xid, 1);
             im.Put<uint64_t>(0, L::nx::BlockCount, 900);
         },
         4, "block 0 names 900 blocks, checkpoint 4 names 1014 (the container was resized)"},
        {"stale block 0 of a larger container", [](Image &im) { im.Put<uint64_t>(0, L::nx::BlockCount, 5000); }, 4,
         "block 0 names 5000 blocks, checkpoint 4 names 1014", 5000},
        {"block 0 zeroed", [](Image &im) { std::fill(im.Block(0).begin(), im.Block(0).end(), 0); }, 4,
         "block 0 of the container is all zeros; using the copy at block 2"},
        {"block 0 magic damaged", [](Image &im) { im.Put<uint32_t>(0, L::nx::Magic, 0x4253584f, false); }, 4,
         "container superblock at block 0 has a damaged magic (0x4253584f)"},
        {"newest checkpoint from another container",
         [&](Image &im) { im.Put<uint8_t>(newestSuperblock, L::nx::Uuid + 3, uint8_t(im.Block(0)[L::nx::Uuid + 3] ^ 0x5a)); },
         3, "belongs to another container (its UUID differs from block 0's)"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Image im = pristine;
        c.damage(im);
        Notes notes;
        auto container = Container::Open(MakeMemorySource(im.bytes), 0, notes);
        ASSERT_TRUE(container.Ok()) << container.Message();
        EXPECT_EQ((*container)->Xid(), c.xid);
        EXPECT_EQ((*container)->BlockCount(), 1014u);
        EXPECT_EQ((*container)->Reach(), c.reach * 4096);
        std::string all;
        for (const auto &n : notes) all += n + "\n";
        EXPECT_NE(all.find(c.message), std::string::npos) << all;
        // The same through the library's interface: the volume reads, the notes are its messages.
        DiskPtr d = Open(im.Save(tmp, "b0.img"));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(containerReach(d.get()), c.reach * 4096);
        ASSERT_EQ(readVolumes(d.get(), 0), 1);
        EXPECT_EQ(Text(ReadFile(d.get(), 0, 19)), "This is another file.\n");
    }
    EXPECT_EQ(containerReach(nullptr), 0u);
    // A block count near 2^64 saturates rather than wraps.
    Image huge = pristine;
    huge.Put<uint64_t>(0, L::nx::BlockCount, UINT64_MAX / 2);
    Notes notes;
    auto container = Container::Open(MakeMemorySource(huge.bytes), 0, notes);
    ASSERT_TRUE(container.Ok()) << container.Message();
    EXPECT_EQ((*container)->Reach(), UINT64_MAX);
}

TEST_F(Damaged, OlderCheckpointIsUsedWhenTheNewestIsBroken) {
    Image im = pristine;
    im.Block(newestSuperblock)[3000] ^= 1;
    Notes notes;
    auto c = Container::Open(MakeMemorySource(im.bytes), 0, notes);
    ASSERT_TRUE(c.Ok()) << c.Message();
    EXPECT_LT((*c)->Xid(), 4u);
}

TEST_F(Damaged, VolumeAndTreeDamage) {
    struct Case {
        const char *what;
        std::function<void(Image &)> damage;
        const char *message;
    };
    Case cases[] = {
        {"volume superblock checksum", [](Image &im) { im.Block(107)[500] ^= 2; }, "checksum"},
        {"volume superblock magic", [](Image &im) { im.Put<uint32_t>(107, L::apsb::Magic, 0x12345678); }, "APSB"},
        {"tree root checksum", [&](Image &im) { im.Block(fsRoot)[200] ^= 1; }, "checksum"},
        {"tree root key count", [&](Image &im) { im.Put<uint32_t>(fsRoot, L::btree::KeyCount, 60000); },
         "do not fit"},
        {"tree root table beyond node",
         [&](Image &im) {
             im.Put<uint16_t>(fsRoot, L::btree::TocOffset, 0xfff0);
         },
         "reaches past"},
        {"tree root level", [&](Image &im) { im.Put<uint16_t>(fsRoot, L::btree::Level, 3); }, "disagree"},
        {"tree root type", [&](Image &im) { im.Put<uint32_t>(fsRoot, L::obj::Subtype, L::obj::TypeOmap); },
         "subtype"},
        {"tree root from the future", [&](Image &im) { im.Put<uint64_t>(fsRoot, L::obj::Xid, 99); }, "newer"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Image im = pristine;
        c.damage(im);
        DiskPtr d = Open(im.Save(tmp, "v.img"));
        ASSERT_TRUE(d);
        ASSERT_EQ(readVolumes(d.get(), 0), 1);
        clearMessages(d.get());
        DirPtr dir(openDir(d.get(), 0, 2));
        EXPECT_FALSE(dir);
        EXPECT_NE(Message(d.get()).find(c.message), std::string::npos) << Message(d.get());
        CorvaneFileAttributes a;
        EXPECT_FALSE(getAttributes(d.get(), 0, 19, &a, sizeof a));
    }
}

// The descriptor area may lie anywhere: move it to free blocks near the end.
TEST_F(Damaged, CheckpointAreaElsewhere) {
    Image im = pristine;
    uint64_t base = im.U64(0, L::nx::XpDescBase);
    uint32_t count = im.U32(0, L::nx::XpDescBlocks);
    uint64_t target = im.Blocks() - count - 2;
    for (uint32_t i = 0; i < count; ++i) {
        auto to = im.Block(target + i);
        ASSERT_TRUE(std::all_of(to.begin(), to.end(), [](uint8_t b) { return b == 0; }));
    }
    for (uint32_t i = 0; i < count; ++i) {
        auto from = im.Block(base + i), to = im.Block(target + i);
        std::copy(from.begin(), from.end(), to.begin());
        std::fill(from.begin(), from.end(), 0);
        if ((im.U32(target + i, L::obj::Type) & L::obj::TypeMask) == L::obj::TypeNxSuperblock)
            im.Put<uint64_t>(target + i, L::nx::XpDescBase, target);
    }
    im.Put<uint64_t>(0, L::nx::XpDescBase, target);
    Notes notes;
    auto c = Container::Open(MakeMemorySource(im.bytes), 0, notes);
    ASSERT_TRUE(c.Ok()) << c.Message();
    EXPECT_EQ((*c)->Xid(), 4u);
    EXPECT_GE((*c)->SuperblockPaddr(), target);
    DiskPtr d = Open(im.Save(tmp, "moved.img"));
    ASSERT_TRUE(d);
    ASSERT_EQ(readVolumes(d.get(), 0), 1);
    EXPECT_EQ(List(d.get(), 0, 2).size(), 4u);
}

// A checkpoint area that runs past the end of a cut-short source may have
// held a newer checkpoint there: opening says so, and reads the newest one
// it has.
TEST_F(Damaged, ACheckpointAreaPastTheSourcesEndIsSaid) {
    Image im = pristine;
    const uint64_t base = im.U64(0, L::nx::XpDescBase);
    const uint32_t count = im.U32(0, L::nx::XpDescBlocks);
    ASSERT_EQ(newestSuperblock, base + count - 1);
    // The area's last four blocks (checkpoints 3 and 4) become the file's
    // last four; the four before them would lie past its end.
    const uint64_t moved = im.Blocks() - 4;
    for (uint64_t i = 0; i < 4; ++i) {
        auto from = im.Block(base + count - 4 + i), to = im.Block(moved + i);
        ASSERT_TRUE(std::all_of(to.begin(), to.end(), [](uint8_t b) { return b == 0; }));
        std::copy(from.begin(), from.end(), to.begin());
    }
    for (uint64_t b : {uint64_t(0), moved + 1, moved + 3}) {
        im.Put<uint64_t>(b, L::nx::XpDescBase, moved);
        im.Put<uint64_t>(b, L::nx::BlockCount, moved + count);
    }
    DiskPtr d = Open(im.Save(tmp, "cut.img"));
    ASSERT_TRUE(d);
    EXPECT_EQ(Message(d.get()), "blocks " + std::to_string(im.Blocks()) + " to " + std::to_string(moved + count - 1) +
                                    " of the checkpoint area lie past the end of the source; the container is read "
                                    "as of transaction 4 (the checkpoint at block " + std::to_string(moved + 3) + ")");
    ASSERT_EQ(readVolumes(d.get(), 0), 1);
    EXPECT_EQ(List(d.get(), 0, 2).size(), 4u);
}

// An area full of damaged superblocks newer than the one read: the newest
// few are named and the rest counted, so that the message stays one line.
TEST_F(Damaged, ManyDamagedCheckpointsAreNamedFewAndCounted) {
    Image im = pristine;
    const uint64_t base = im.U64(0, L::nx::XpDescBase);
    // Every block of the area but the newest checkpoint's two becomes a
    // superblock that fails its checksum, of checkpoints 5 to 10.
    uint64_t xid = 5;
    for (uint64_t b = base; b < newestSuperblock - 1; ++b) {
        std::copy(im.Block(newestSuperblock).begin(), im.Block(newestSuperblock).end(), im.Block(b).begin());
        im.Put<uint64_t>(b, L::obj::Xid, xid++, false);
    }
    ASSERT_EQ(xid, 11u);
    DiskPtr d = Open(im.Save(tmp, "many.img"));
    ASSERT_TRUE(d);
    auto named = [&](uint64_t checkpoint) {
        return "checkpoint " + std::to_string(checkpoint) + " at block " + std::to_string(base + checkpoint - 5) +
               " fails its checksum, passed over; ";
    };
    EXPECT_EQ(Message(d.get()), named(10) + named(9) + named(8) + named(7) +
                                    "2 more like these; the container is read as of transaction 4 (the checkpoint "
                                    "at block " + std::to_string(newestSuperblock) + ")");
    ASSERT_EQ(readVolumes(d.get(), 0), 1);
    EXPECT_EQ(List(d.get(), 0, 2).size(), 4u);
}

// A container that opens at no checkpoint is refused with what was passed
// over on the way, which is why: each clause said once.
TEST_F(Damaged, ARefusalSaysEachClauseOnce) {
    struct Case {
        const char *what;
        std::function<void(Image &)> damage;
        const char *says;  // a clause the refusal holds
    };
    const uint64_t base = pristine.U64(0, L::nx::XpDescBase);
    const Case cases[] = {
        // An acquisition that stopped after its first 20 KiB.
        {"cut short after 20 KiB", [](Image &im) { im.bytes.resize(20 * 1024); },
         "of the checkpoint area lie past the end of the source"},
        {"object map of every checkpoint",
         [](Image &im) {
             for (uint64_t b = 1; b < im.Blocks(); ++b)
                 if ((im.U32(b, L::obj::Type) & L::obj::TypeMask) == L::obj::TypeOmap) im.Block(b)[60] ^= 1;
         },
         "passed over"},
        // More checkpoints tried than the refusal names.
        {"many checkpoints without an object map",
         [&](Image &im) {
             for (uint64_t b = base; b < newestSuperblock - 1; ++b) {
                 std::copy(im.Block(newestSuperblock).begin(), im.Block(newestSuperblock).end(), im.Block(b).begin());
                 im.Put<uint64_t>(b, L::obj::Xid, 5 + b - base);
             }
             for (uint64_t b = 1; b < im.Blocks(); ++b)
                 if ((im.U32(b, L::obj::Type) & L::obj::TypeMask) == L::obj::TypeOmap) im.Block(b)[60] ^= 1;
         },
         "more like these"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Image im = pristine;
        c.damage(im);
        DiskPtr d = Open(im.Save(tmp, "refused.img"));
        ASSERT_FALSE(d);
        const std::string text = Message(nullptr);
        const std::string lead = "no readable checkpoint: ";
        ASSERT_EQ(text.rfind(lead, 0), 0u) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        std::vector<std::string> clauses;
        for (size_t from = lead.size(); from <= text.size();) {
            const size_t end = std::min(text.find("; ", from), text.size());
            clauses.push_back(text.substr(from, end - from));
            from = end + 2;
        }
        // Said once: not again, alone or inside another clause.
        for (const std::string &clause : clauses) {
            ASSERT_FALSE(clause.empty()) << text;
            size_t times = 0;
            for (size_t at = text.find(clause); at != std::string::npos; at = text.find(clause, at + 1)) ++times;
            EXPECT_EQ(times, 1u) << clause << "\nin: " << text;
        }
    }
}

TEST_F(Damaged, ContainerWithoutVolumes) {
    Image im = pristine;
    for (uint64_t b = 0; b < im.Blocks(); ++b)
        if ((im.U32(b, L::obj::Type) & L::obj::TypeMask) == L::obj::TypeNxSuperblock && ChecksumOk(im.Block(b)))
            im.Put<uint64_t>(b, L::nx::FsOids, 0);
    DiskPtr d = Open(im.Save(tmp, "novol.img"));
    ASSERT_TRUE(d);
    EXPECT_EQ(readVolumes(d.get(), 0), 0);
    EXPECT_NE(Message(d.get()).find("no volume"), std::string::npos);
    CorvaneVolumeInfo vi;
    EXPECT_FALSE(getVolumeInfo(d.get(), 0, &vi, sizeof vi));
}

TEST_F(Damaged, TruncatedSource) {
    Image im = pristine;
    im.bytes.resize(100 * kBs);  // the container claims 1014 blocks
    DiskPtr d = Open(im.Save(tmp, "t.img"));
    ASSERT_TRUE(d);
    uint8_t buf[16];
    EXPECT_FALSE(readIntoMemory(d.get(), 500, 16, buf));
    EXPECT_NE(Message(d.get()).find("past the end of the source"), std::string::npos);
    EXPECT_TRUE(readIntoMemory(d.get(), 96, 16, buf));
}

// A block count so large that the container's size in bytes wraps past 2^64:
// reads inside the source must not be refused by a wrapped limit.
TEST_F(Damaged, HugeBlockCountDoesNotWrapTheReadLimit) {
    Image im = pristine;
    for (uint64_t b = 0; b < im.Blocks(); ++b)
        if ((im.U32(b, L::obj::Type) & L::obj::TypeMask) == L::obj::TypeNxSuperblock && ChecksumOk(im.Block(b)))
            im.Put<uint64_t>(b, L::nx::BlockCount, (1ull << 52) + 5);
    DiskPtr d = Open(im.Save(tmp, "huge.img"));
    ASSERT_TRUE(d);
    ASSERT_EQ(readVolumes(d.get(), 0), 1);
    std::vector<uint8_t> buf(4 * kBs);
    EXPECT_TRUE(readIntoMemory(d.get(), 2, int32_t(buf.size()), buf.data())) << Message(d.get());
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), im.bytes.begin() + 2 * kBs));
    EXPECT_EQ(Text(ReadFile(d.get(), 0, 19)), "This is another file.\n");
    // Past the source's end the read is still refused.
    EXPECT_FALSE(readIntoMemory(d.get(), 5000, 16, buf.data()));
}

// Byte damage all over the metadata, with and without a matching checksum, so
// that every parser sees garbage that passed the checksum.
TEST_F(Damaged, ByteDamageSweep) {
    fs::path path = pristine.Save(tmp, "sweep.img");
    std::vector<uint64_t> metadata;
    for (uint64_t b = 0; b < pristine.Blocks(); ++b)
        if (ChecksumOk(pristine.Block(b))) metadata.push_back(b);
    ASSERT_GT(metadata.size(), 10u);
    std::mt19937 rng(1234);
    fuzz::ExerciseLimits limits;
    limits.maxEntries = 200;
    limits.maxReadBytes = 8192;
    size_t opened = 0, runs = 0;
    for (uint64_t b : metadata) {
        for (int round = 0; round < 12; ++round) {
            Image im;
            im.bytes.assign(pristine.Block(b).begin(), pristine.Block(b).end());
            int flips = 1 + int(rng() % 4);
            for (int f = 0; f < flips; ++f) {
                // Headers and tables sit at the start of a block: aim there more often.
                size_t at = (rng() % 2) ? 32 + rng() % 96 : rng() % kBs;
                im.bytes[at] = uint8_t(rng());
            }
            if (round % 3 != 0) im.Reseal(0);
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(std::streamoff(b * kBs));
            f.write(reinterpret_cast<const char *>(im.bytes.data()), kBs);
            f.close();
            opened += fuzz::ExerciseContainer(path.string(), 0, limits).opened ? 1 : 0;
            runs++;
        }
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(b * kBs));
        f.write(reinterpret_cast<const char *>(pristine.Block(b).data()), kBs);
    }
    EXPECT_GT(opened, runs / 2);  // most damage leaves the container readable in part
}

}  // namespace
}  // namespace corvane::test
