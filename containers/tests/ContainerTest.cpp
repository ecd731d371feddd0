/*
 * Tests Container reads over pattern-filled images written to a temporary directory: containers
 * over a disk, children mapped through StaticExtentsMapping, BlockPartition windows, equality,
 * cloning and closing on destruction. Each byte read is compared with PatternByte of the disk
 * offset it must come from, so a wrong mapping shows as a differing byte. Further groups cover a
 * provider without a container, real APFS fixture images when present, and the DataCache class
 * notification queue.
 */
#include <gtest/gtest.h>

#include "containers/BlockPartition.h"
#include "testkit/Fixtures.h"
#include "containers/Container.h"
#include "containers/ContainerProvision.h"
#include "containers/DataCache.h"
#include "containers/StaticExtentsMapping.h"
#include "devices/LocalFile.h"
#include "devices/tests/TestImages.h"
#include "foundation/Debugging.h"

using testimages::PatternByte;

namespace {

// Fixture giving each test its own temporary directory, with XDG_DESKTOP_DIR pointed at it before
// the test body runs.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_DESKTOP_DIR", mDir.Path().c_str(), 1); }

  // An opened image source of size pattern bytes.
  DiskAccessorRef image(int64_t size, const std::string& name = "disk.img", int32_t blockSize = 512) {
    auto file = std::make_shared<LocalFile>(testimages::WritePattern(mDir / name, size), false, blockSize);
    // EXPECT, not ASSERT: gtest's ASSERT macros return from the enclosing function, which must
    // then return void.
    EXPECT_TRUE(file->Open());
    return file;
  }

  // Expects buf[i] to be the disk's byte at diskOffsetOf(i).
  template <typename F>
  static void expectDiskBytes(const DataCacheRef& buf, F diskOffsetOf, size_t count) {
    // ASSERT here ends only this helper, so a null buffer is reported once and the byte loop never
    // touches it.
    ASSERT_TRUE(buf);
    for (size_t i = 0; i < count; ++i)
      if (buf->UInt8Value(i) != PatternByte(diskOffsetOf(static_cast<int64_t>(i)))) {
        // Only the first differing byte is reported, so a wrong mapping yields one failure instead
        // of one per byte.
        ADD_FAILURE() << "byte " << i << " differs";
        return;
      }
  }

  static std::vector<IntRange> extentsOf(const ExtentsCollectionRef& c) {
    std::vector<IntRange> out;
    // ExtentAtIdx counts from 1, so the loop runs from 1 to Count inclusive.
    for (int32_t i = 1; i <= c->Count(); ++i) out.push_back(c->ExtentAtIdx(i));
    return out;
  }

  // Returns the message of a Debugging::InternalError thrown by fn, or "no assertion" when fn
  // returns; other exceptions pass through to the test.
  static std::string assertionText(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Debugging::InternalError& e) {
      return e.Message;
    }
    return "no assertion";
  }

  testimages::TempDir mDir;
};

TEST_F(ContainerTest, PhysicalReadsStopAtTheDiskEnd) {
  auto disk = image(1000);
  auto c = std::make_shared<Container>(disk, 0, false);
  EXPECT_EQ(c->BlockSize(), 512);
  // 1000 bytes over 512-byte blocks round up to 2 blocks; block size 0 gave the disk's own 512.
  EXPECT_EQ(c->BlockCount(), 2);
  EXPECT_TRUE(c->IsPhysical());

  auto second = c->ReadBlockAt(1, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Size(), 512u);
  // Block 1 covers disk bytes 512 to 999, 488 of them; its remaining 24 bytes must read as zeros.
  expectDiskBytes(second, [](int64_t i) { return 512 + i; }, 488);
  for (size_t i = 488; i < 512; ++i) EXPECT_EQ(second->UInt8Value(i), 0) << i;

  // A block that starts exactly at the disk end holds nothing of the disk:
  // no buffer, and nothing for the disk to report.
  auto big = std::make_shared<Container>(image(4096, "d4k.img"), 0, false);
  EXPECT_FALSE(big->ReadBlockAt(8, true));
  EXPECT_EQ(big->LastErrorMsg(), "");
  // A run that reaches the end keeps zeros for its blocks past the end.
  auto run = big->ReadBlocks(7, 2, true);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->UInt32Value(512), 0u);
  // Beyond the end the disk refuses.
  EXPECT_FALSE(big->ReadBlockAt(9, true));
  EXPECT_EQ(big->LastErrorMsg(), "Seek past EOF");
}

TEST_F(ContainerTest, MultiBlockReadsAndBufferLabels) {
  auto c = std::make_shared<Container>(image(64 * 1024), 0, false);
  auto buf = c->ReadBlocks(2, 4, false);
  ASSERT_TRUE(buf);
  EXPECT_EQ(buf->Size(), 2048u);
  EXPECT_EQ(buf->BlockCount(), 4);
  EXPECT_EQ(buf->BlockNumber(), 2);
  EXPECT_EQ(buf->BlockOffset(), 1024);
  EXPECT_EQ(buf->Container(), c);
  EXPECT_EQ(extentsOf(buf->PhysExtents()), (std::vector<IntRange>{{1024, 2048}}));
  expectDiskBytes(buf, [](int64_t i) { return 1024 + i; }, 2048);
  // Little-endian assembly of disk bytes 1024 to 1027; the top byte is widened to uint32_t before
  // its 24-bit shift.
  uint32_t expected = PatternByte(1024) | PatternByte(1025) << 8 | PatternByte(1026) << 16 |
                      static_cast<uint32_t>(PatternByte(1027)) << 24;
  EXPECT_EQ(buf->UInt32Value(0), expected);  // little-endian by default

  // The clone owns separate bytes: changing its first byte leaves the original untouched, while
  // extents and block number carry over.
  auto clone = buf->CloneData();
  clone->SetUInt8(0, static_cast<uint8_t>(~clone->UInt8Value(0)));
  EXPECT_EQ(buf->UInt8Value(0), PatternByte(1024));
  EXPECT_EQ(clone->PhysExtents(), buf->PhysExtents());
  EXPECT_EQ(clone->BlockNumber(), 2);

  // Relabelling to block 10 moves the extent to 10 * 512 = 5120; its length 2048 stays.
  buf->SetStartBlock(10);
  EXPECT_EQ(extentsOf(buf->PhysExtents()), (std::vector<IntRange>{{5120, 2048}}));
  EXPECT_EQ(buf->UInt8Value(1), PatternByte(1025));  // relabelled, not re-read

  MemoryBlock raw(100);
  auto loose = DataCache::FromMemoryBlock(raw);
  EXPECT_EQ(loose->BlockCount(), 1);
  EXPECT_EQ(loose->Size(), 100u);
  EXPECT_THROW(loose->BlockOffset(), NilObjectException);
  EXPECT_NE(loose->Key(), buf->Key());
}

TEST_F(ContainerTest, BadRequestsAnswerNothing) {
  auto c = std::make_shared<Container>(image(8192), 0, false);
  EXPECT_FALSE(c->ReadBlocks(-1, 1, false));
  EXPECT_FALSE(c->ReadBlocks(INT64_MAX / 2, 1, false));  // byte position overflows
  EXPECT_FALSE(c->ReadBlocks(INT64_MAX / 512, 1, false));  // so does its end
  EXPECT_THROW(c->PhysExtents(INT64_MAX / 512, 1, false), OutOfBoundsException);
  // Offset INT64_MAX - 100 plus a 1000-byte length passes the int64 limit, so the window is
  // refused at construction.
  EXPECT_THROW(std::make_shared<BlockPartition>(c, INT64_MAX - 100, 1000, 512), OutOfBoundsException);
  // 2^40 bytes is a valid position but far past the 8 KiB disk, so the window builds and only its
  // read fails.
  auto farWindow = std::make_shared<BlockPartition>(c, int64_t{1} << 40, 4096, 512);
  EXPECT_FALSE(farWindow->ReadBlockAt(0, false));  // beyond the disk
  EXPECT_FALSE(c->ReadBlocks(0, -3, false));
  EXPECT_FALSE(c->ReadBlocks(0, 1 << 23, false));  // 4 GiB does not fit one buffer
  auto empty = c->ReadBlocks(3, 0, false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Size(), 0u);
  // 2^31 does not fit an int32_t block size; INT32_MAX does, and one such block covers the whole 8
  // KiB disk.
  EXPECT_EQ(assertionText([&] { std::make_shared<Container>(c->BaseDisk(), int64_t{1} << 31, false); }),
            "Assertion failed: blocksize too big");
  EXPECT_EQ(std::make_shared<Container>(c->BaseDisk(), INT32_MAX, false)->BlockCount(), 1);
  EXPECT_EQ(assertionText([&] { std::make_shared<Container>(c, nullptr, 512); }),
            "Assertion failed: must provide both parent and mapper");
  EXPECT_EQ(assertionText([&] {
              std::make_shared<Container>(c, std::make_shared<StaticExtentsMapping>(0, 512), int64_t{1} << 31);
            }),
            "Assertion failed: blocksize too big");
}

TEST_F(ContainerTest, ChildReadsFollowScatteredExtentsInChildOrder) {
  auto parent = std::make_shared<Container>(image(64 * 1024), 0, false);
  auto extents = std::make_shared<ExtentsCollection>();
  extents->Add(4096, 1000);  // child bytes 0..999
  extents->Add(10000, 300);  // 1000..1299
  extents->Add(20000, 748);  // 1300..2047
  auto child = std::make_shared<Container>(parent, std::make_shared<StaticExtentsMapping>(extents), 512);
  EXPECT_EQ(child->BlockCount(), 4);
  EXPECT_FALSE(child->IsPhysical());
  EXPECT_FALSE(child->IsSinglePhysExtent());

  auto childToDisk = [](int64_t i) { return i < 1000 ? 4096 + i : i < 1300 ? 10000 + i - 1000 : 20000 + i - 1300; };
  auto all = child->ReadBlocks(0, 4, true);
  expectDiskBytes(all, childToDisk, 2048);
  auto middle = child->ReadBlocks(1, 2, true);
  expectDiskBytes(middle, [&](int64_t i) { return childToDisk(512 + i); }, 1024);
  // Child bytes 512 to 1535: the last 488 of the first extent (4096 + 512 = 4608), all 300 of the
  // second, the first 236 of the third.
  EXPECT_EQ(extentsOf(middle->PhysExtents()), (std::vector<IntRange>{{4608, 488}, {10000, 300}, {20000, 236}}));
  // Disk bytes 4096 to 5095 lie in 512-byte blocks 8 and 9; the description stops after the first
  // extent.
  EXPECT_EQ(child->PhysDescription(), "disk.img ([8-9, \u2026])");

  EXPECT_FALSE(child->ReadBlocks(4, 1, true));  // past the last extent
  // A run that reaches past the mapping fails whole, unlike the zero-filled tail of a physical
  // read.
  EXPECT_FALSE(child->ReadBlocks(3, 2, true));
  // Child block 3 is bytes 1536 to 2047, which sit 236 bytes into the third extent: 20000 + 236 =
  // 20236.
  EXPECT_EQ(extentsOf(child->ParentExtents(3, 1)), (std::vector<IntRange>{{20236, 512}}));

  // A grandchild resolves through both levels.
  auto grandchild = std::make_shared<Container>(child, std::make_shared<StaticExtentsMapping>(900, 200), 100);
  EXPECT_EQ(grandchild->BlockCount(), 2);
  expectDiskBytes(grandchild->ReadBlocks(0, 2, true), [&](int64_t i) { return childToDisk(900 + i); }, 200);
  // Child byte 900 sits in the first extent, so the grandchild starts at disk byte 4096 + 900 =
  // 4996.
  EXPECT_EQ(grandchild->PhysStartOfContainer(1), 4996);
  EXPECT_EQ(grandchild->BaseDisk(), parent->BaseDisk());
}

TEST_F(ContainerTest, PhysicalChildrenAndExtentsAtTheEnd) {
  auto parent = std::make_shared<Container>(image(16384), 0, false);
  auto identity = std::make_shared<Container>(parent, std::make_shared<StaticExtentsMapping>(0, 4096), 512);
  EXPECT_TRUE(identity->IsPhysical());
  // Physical: not resolved and not clipped.
  EXPECT_EQ(extentsOf(identity->PhysExtents(6, 4, false)), (std::vector<IntRange>{{3072, 2048}}));

  // The same length shifted by 1024 bytes is no longer physical, so its extents are resolved and
  // clipped.
  auto shifted = std::make_shared<Container>(parent, std::make_shared<StaticExtentsMapping>(1024, 4096), 512);
  EXPECT_FALSE(shifted->IsPhysical());
  // BlockCount is 8, and 1024 + 8 * 512 = 5120 is the mapping's end, answered as an empty extent
  // there.
  EXPECT_EQ(extentsOf(shifted->PhysExtents(shifted->BlockCount(), 0, false)), (std::vector<IntRange>{{5120, 0}}));
  EXPECT_EQ(extentsOf(shifted->PhysExtents(7, 0, false)), (std::vector<IntRange>{{4608, 1}}));
  EXPECT_EQ(assertionText([&] { shifted->PhysExtents(3, 0, false); }),
            "Assertion failed: must not ask for empty extents");
  // With the last argument true, the zero-count request at block 3 gives a one-byte extent at 1024
  // + 3 * 512 = 2560.
  EXPECT_EQ(extentsOf(shifted->PhysExtents(3, 0, true)), (std::vector<IntRange>{{2560, 1}}));
  // Blocks 6 to 9 start at 4096 and would end at 6144, cut to the mapping's end at 5120.
  EXPECT_EQ(extentsOf(shifted->PhysExtents(6, 4, false)), (std::vector<IntRange>{{4096, 1024}}));  // ends with the mapping

  auto other = std::make_shared<Container>(parent, std::make_shared<StaticExtentsMapping>(0, 4096), 1024);
  EXPECT_FALSE(other->IsPhysical());
}

TEST_F(ContainerTest, ParentBlocks) {
  auto parent = std::make_shared<Container>(image(32768), 4096, false);
  auto child = std::make_shared<Container>(parent, std::make_shared<StaticExtentsMapping>(0, 8192), 4096);
  EXPECT_EQ(child->BlockCount(), 2);
  EXPECT_EQ(child->ParentBlockAt(1), 1);
  EXPECT_EQ(child->ParentBlockAt(2), 2);
  // Block 2 starts exactly at the mapping's end and still maps; block 3 lies beyond it and yields
  // 0.
  EXPECT_EQ(child->ParentBlockAt(3), 0);
  EXPECT_EQ(child->ParentBlockSize(), 4096);
  EXPECT_TRUE(child->ParentIsPhysical());
  EXPECT_EQ(parent->ParentBlockSize(), 4096);

  auto small = std::make_shared<Container>(parent, std::make_shared<StaticExtentsMapping>(8192, 8192), 512);
  EXPECT_EQ(small->ParentBlockAt(9), 3);   // byte 8192 + 4608 of the parent
  EXPECT_EQ(small->ParentBlockAt(16), 4);  // just past the end
}

TEST_F(ContainerTest, EqualityAndClones) {
  auto disk = image(8192);
  auto twin = std::make_shared<LocalFile>(mDir / "disk.img", false, 512);
  ASSERT_TRUE(twin->Open());
  // a and b read the same file through two separate LocalFile objects with equal block sizes; c
  // differs only in block size.
  auto a = std::make_shared<Container>(disk, 512, false);
  auto b = std::make_shared<Container>(twin, 512, false);
  auto c = std::make_shared<Container>(disk, 1024, false);
  EXPECT_TRUE(a->IsEqualTo(b));
  EXPECT_FALSE(a->IsEqualTo(c));
  EXPECT_THROW(a->IsEqualTo(nullptr), NilObjectException);

  // 8192 bytes at 2048 per block make 4 blocks; a block size unlike the disk's 512 is not
  // physical.
  auto clone = a->Clone(2048);
  EXPECT_EQ(clone->BlockSize(), 2048);
  EXPECT_EQ(clone->BlockCount(), 4);
  EXPECT_FALSE(clone->IsPhysical());
  EXPECT_EQ(a->Clone(0)->BlockSize(), 512);
  expectDiskBytes(clone->ReadBlockAt(1, true), [](int64_t i) { return 2048 + i; }, 2048);

  auto other = image(8192, "other.img");
  EXPECT_FALSE(a->IsEqualTo(std::make_shared<Container>(other, 512, false)));
}

TEST_F(ContainerTest, CloseOnDestructOnlyForItsOwnContainer) {
  auto disk = image(4096);
  {
    auto keep = std::make_shared<Container>(disk, 0, false);
    auto child = std::make_shared<BlockPartition>(keep, 512, 1024, 512);
    // Leaving the scope destroys all three; keep was built not to close the disk, and neither its
    // partition nor its clone closes it.
    auto clone = keep->Clone(0);
  }
  auto buf = std::make_shared<Container>(disk, 0, false)->ReadBlockAt(0, true);
  ASSERT_TRUE(buf);  // none of them closed the disk
  // The temporary container is gone after the statement above; 4096 / 512 = 8 blocks shows the
  // buffer still reaches it.
  EXPECT_EQ(buf->Container()->BlockCount(), 8);  // the buffer keeps its container alive
  { auto owner = std::make_shared<Container>(disk, 0, true); }
  EXPECT_FALSE(std::make_shared<Container>(disk, 0, false)->ReadBlockAt(0, false));
  EXPECT_EQ(disk->LastErrorMsg(), "File is not open");
}

TEST_F(ContainerTest, PartitionWindows) {
  auto disk = image(4 * 1024 * 1024);
  auto parent = std::make_shared<Container>(disk, 0, false);
  struct Case {
    int64_t offset, length;
    int32_t blockSize;
    int64_t blocks;
    bool physical;
    std::string longSuffix, shortSuffix;
  };
  // Columns: window offset, length and block size, then expected block count, physical flag and
  // the two name suffixes.
  for (const Case& k : {
           Case{1048576, 1048576, 512, 2048, false, " ([2048-4095])", " (+2048*512)"},
           Case{1000, 4096, 512, 8, false, " ([1-8])", " (+1000)"},
           Case{0, 8192, 512, 16, true, " ([0-15])", ""},
           Case{0, 8192, 4096, 2, false, " ([0-1])", ""},
           Case{512, 8192, 512, 16, false, " ([1-16])", " (+1*512)"},
           Case{0, 1000, 512, 2, true, " ([0-0])", ""},
       }) {
    SCOPED_TRACE(k.offset);
    auto p = std::make_shared<BlockPartition>(parent, k.offset, k.length, k.blockSize);
    EXPECT_EQ(p->BlockCount(), k.blocks);
    EXPECT_EQ(p->IsPhysical(), k.physical);
    // Long names give the window's span in disk blocks, e.g. 1048576 / 512 = 2048 up to 4095;
    // short names show a block-aligned offset as count*512, other offsets in bytes, zero not at
    // all.
    EXPECT_EQ(p->LocalName(), disk->LocalName() + k.longSuffix);
    EXPECT_EQ(p->LocalShortName(), "disk.img" + k.shortSuffix);
    EXPECT_EQ(p->PhysStartOfContainer(1), k.offset);
    if (k.length >= 2 * k.blockSize)
      expectDiskBytes(p->ReadBlockAt(1, true), [&](int64_t i) { return k.offset + k.blockSize + i; }, k.blockSize);
    else  // a last block that the window covers only in part lies outside it
      EXPECT_FALSE(p->ReadBlockAt(1, true));
  }
  EXPECT_EQ(parent->PhysStartOfContainer(1), 0);

  auto one = std::make_shared<BlockPartition>(parent, 4096, 8192, 512);
  auto two = std::make_shared<BlockPartition>(parent, 4096, 8192, 512);
  // Windows with the same parent, offset, length and block size compare equal; 512 more bytes of
  // length do not.
  EXPECT_TRUE(one->IsEqualTo(two));
  EXPECT_FALSE(one->IsEqualTo(std::make_shared<BlockPartition>(parent, 4096, 8704, 512)));

  EXPECT_EQ(assertionText([&] { std::make_shared<BlockPartition>(parent, 4096, 0, 512); }),
            "Assertion failed: extents missing");
  EXPECT_EQ(std::make_shared<BlockPartition>(parent, 4096, 0, 1024)->BlockCount(), 0);
  EXPECT_EQ(assertionText([&] { std::make_shared<BlockPartition>(parent, -512, 512, 512); }),
            "Assertion failed: offset < 0");
  // A window over a window: bytes still come from the right place.
  auto inner = std::make_shared<BlockPartition>(one, 1024, 2048, 1024);
  expectDiskBytes(inner->ReadBlockAt(1, true), [](int64_t i) { return 4096 + 1024 + 1024 + i; }, 1024);
}

TEST_F(ContainerTest, StaticMappingLookups) {
  auto extents = std::make_shared<ExtentsCollection>();
  extents->Add(100, 50);
  extents->Add(300, 100);
  StaticExtentsMapping m(extents);
  struct Case {
    int64_t offset, length;
    bool found;
    int64_t mappedOffset, mappedLength, extentStart;
  };
  // Logical 0 to 49 map to 100 to 149, and 50 to 149 map to 300 to 399; each request is cut at its
  // extent's end.
  for (const Case& k : {Case{40, 100, true, 140, 10, 100}, Case{50, 20, true, 300, 20, 300},
                        Case{149, 5, true, 399, 1, 300}, Case{150, 1, false, -7, -7, -7}}) {
    // -7 marks untouched outputs: the failing lookup at 150, the total length, must leave all
    // three as they were.
    int64_t mo = -7, ml = -7, es = -7;
    EXPECT_EQ(m.GetExtent(k.offset, k.length, mo, ml, es), k.found) << k.offset;
    EXPECT_EQ(mo, k.mappedOffset);
    EXPECT_EQ(ml, k.mappedLength);
    EXPECT_EQ(es, k.extentStart);
  }
  int64_t mo, ml, es;
  EXPECT_THROW(m.GetExtent(-1, 1, mo, ml, es), OutOfBoundsException);
  EXPECT_EQ(m.TotalLength(), 150);
  EXPECT_EQ(m.FirstExtentOffset(), 100);
  EXPECT_FALSE(m.HasSingleExtent());
  EXPECT_TRUE(StaticExtentsMapping(100, 50).IsEqualTo(StaticExtentsMapping(100, 50)));
  EXPECT_FALSE(StaticExtentsMapping(100, 50).IsEqualTo(m));
  // An empty collection has no extent at logical 0, so FirstExtentOffset trips its assertion.
  EXPECT_EQ(assertionText([] { StaticExtentsMapping(std::make_shared<ExtentsCollection>()).FirstExtentOffset(); }),
            "Assertion failed: extents missing");
}

TEST_F(ContainerTest, SparseImageBeyondFourGiB) {
  // Positions past 4 GiB, beyond 32-bit byte offsets, exercise the 64-bit arithmetic.
  const int64_t marker = (int64_t{4} << 30) + 123456;
  auto file = std::make_shared<LocalFile>(testimages::WriteSparse(mDir / "big.img", int64_t{5} << 30, marker, 8192),
                                          false, 512);
  ASSERT_TRUE(file->Open());
  EXPECT_EQ(file->PhysBlockCount(), (int64_t{5} << 30) / 512);
  auto c = std::make_shared<Container>(file, 4096, false);
  EXPECT_EQ(c->BlockCount(), (int64_t{5} << 30) / 4096);
  // marker / 4096 is 1048576 + 30 (123456 / 4096 truncates to 30), so blk is block 1048607.
  const int64_t blk = marker / 4096 + 1;
  expectDiskBytes(c->ReadBlockAt(blk, true), [&](int64_t i) { return blk * 4096 + i; }, 4096);
  auto window = std::make_shared<BlockPartition>(c, int64_t{4} << 30, int64_t{1} << 30, 512);
  // Window blocks 242 and 243 start at 4 GiB + 242 * 512 on disk.
  expectDiskBytes(window->ReadBlocks(242, 2, true), [](int64_t i) { return (int64_t{4} << 30) + 242 * 512 + i; },
                  1024);
  auto last = c->ReadBlockAt(c->BlockCount() - 1, true);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->UInt64Value(4088), 0u);
}

TEST(ContainerProvider, OffersItselfAlone) {
  auto provider = std::make_shared<ContainerProvider>(nullptr, nullptr, 7);
  auto first = provider->AffectedContainerProviders();
  auto second = provider->AffectedContainerProviders();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].get(), provider.get());
  EXPECT_NE(&first, &second);
  EXPECT_EQ(provider->CurrentContainer(), nullptr);
  EXPECT_EQ(provider->CurrentBlockNumber(), 7);
  EXPECT_EQ(provider->Window(), nullptr);
}

}  // namespace

namespace {

std::filesystem::path fixture(const std::string& name) {
  return testkit::ApfsFixturesDir() / name;
}

TEST(RealImages, ApfsContainersThroughWindowsAndBlocks) {
  if (!std::filesystem::exists(fixture("gpt-features.img"))) GTEST_SKIP() << "no fixtures";
  testimages::TempDir desktop;
  setenv("XDG_DESKTOP_DIR", desktop.Path().c_str(), 1);

  // A GPT disk whose one partition (LBA 40-32727) is an APFS container.
  auto gpt = std::make_shared<LocalFile>(fixture("gpt-features.img"), false, 512);
  ASSERT_TRUE(gpt->Open());
  auto disk = std::make_shared<Container>(gpt, 0, false);
  auto header = disk->ReadBlockAt(1, true);
  ASSERT_TRUE(header);
  // LBA 1 of a GPT disk holds the header, whose first 8 bytes are the "EFI PART" signature.
  EXPECT_EQ(header->StringValue(0, 8), "EFI PART");
  // Sectors 40 to 32727 inclusive are 32688 * 512 = 16736256 bytes, which at 4096 per block is
  // 4086 blocks.
  auto part = std::make_shared<BlockPartition>(disk, 40 * 512, (32727 - 40 + 1) * int64_t{512}, 4096);
  EXPECT_EQ(part->BlockCount(), 4086);
  EXPECT_EQ(part->PhysStartOfContainer(1), 20480);
  auto nxsb = part->ReadBlockAt(0, true);
  ASSERT_TRUE(nxsb);
  // The APFS container superblock: magic at 32, block size at 36 and block count at 40, which must
  // agree with the window.
  EXPECT_EQ(nxsb->StringValue(32, 4), "NXSB");
  EXPECT_EQ(nxsb->UInt32Value(36), 4096u);
  EXPECT_EQ(nxsb->UInt64Value(40), 4086u);
  EXPECT_EQ(part->LocalShortName(), "gpt-features.img (+40*512)");

  // A bare container: a file's one extent at block 96.
  auto bare = std::make_shared<LocalFile>(fixture("bare-container.raw"), false, 512);
  ASSERT_TRUE(bare->Open());
  // Read whole with 4096-byte blocks; block 0 is the superblock and block 96 holds a file's data.
  auto container = std::make_shared<Container>(bare, 4096, false);
  EXPECT_EQ(container->BlockCount(), 1014);
  EXPECT_EQ(container->ReadBlockAt(0, true)->StringValue(32, 4), "NXSB");
  auto file = container->ReadBlockAt(96, true);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->StringValue(0, 22), "This is another file.\n");
  EXPECT_EQ(container->PhysDescription(), "bare-container.raw ([0-1013])");
}

}  // namespace

namespace {

struct CountingReceiver : NotificationReceiver {
  int calls = 0;
  void Notify(int32_t, const Variant&) override { ++calls; }
};

}  // namespace

TEST(DataCacheNotifications, ClassQueueIsSharedAndGoesWithItsLastListener) {
  auto queue = DataCache::ChunkChanged();
  // ChunkChanged hands out one queue shared by the class: repeated calls give the same pointer.
  EXPECT_EQ(queue, DataCache::ChunkChanged());
  auto receiver = std::make_shared<CountingReceiver>();
  auto handle = queue->AddListener(receiver, 1, "watcher");
  DataCache::FromMemoryBlock(MemoryBlock(16)).reset();  // a buffer going keeps a queue that has listeners
  EXPECT_EQ(queue, DataCache::ChunkChanged());
  queue->NotifyAll(Variant(int32_t{7}));
  EXPECT_EQ(receiver->calls, 1);
  handle->ReleaseNow();
  DataCache::FromMemoryBlock(MemoryBlock(16)).reset();  // ... and drops one that has none
  EXPECT_NE(queue, DataCache::ChunkChanged());
}
