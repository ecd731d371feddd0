// The binding over the real library and the macOS-made images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "apfs/Corvane.h"
#include "testkit/Fixtures.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"
#include "apfs/tests/CatalogueFile.h"
#include "framework/RuntimeException.h"

using namespace Corvane;

namespace {

std::string Fixture(const char* name) { return (testkit::ApfsFixturesDir() / name).string(); }

// Fills the whole string with 0xEE, then writes the form byte and the given bytes after it, so any
// byte read past those written shows up as 0xEE in the result.
libString ShortSlot(uint8_t form, const char* bytes, size_t n) {
  libString s;
  std::memset(&s, 0xEE, sizeof s);
  s.raw[0] = form;
  std::memcpy(s.raw + 1, bytes, n);
  return s;
}

APFSDirEntryRef FindEntry(const APFSDirectoryRef& dir, const std::string& name) {
  for (int32_t i = 0; i < dir->Count(); ++i)
    if (dir->Entry(i)->name == name) return dir->Entry(i);
  return nullptr;
}

}  // namespace

// The expectations show that the short form's first byte, not the bytes written, decides the
// length: 0x0A keeps five of the eleven bytes, and 0x04 keeps both 0xFF and 0xFE unchecked.
TEST(StringFromLib, ShortLongAndDamagedForms) {
  EXPECT_EQ(StringFromLib(ShortSlot(0, "", 0)), "");
  EXPECT_EQ(StringFromLib(ShortSlot(0x0A, "hello world", 11)), "hello");
  EXPECT_EQ(StringFromLib(ShortSlot(0x04, "\xff\xfe", 2)), std::string("\xff\xfe"));  // not validated
  // A short form that claims more than the slot holds stops at the slot.
  EXPECT_EQ(StringFromLib(ShortSlot(0xFE, "abc", 3)).size(), 23u);

  static const char text[] = "abcdef";
  libString l;
  // The 0x55 pattern gives the long form's unset bytes a known value, so only form, length and
  // text decide the result.
  std::memset(&l, 0x55, sizeof l);
  l.longForm.form = 0x0B;
  l.longForm.length = 3;
  l.longForm.text = text;
  EXPECT_EQ(StringFromLib(l), "abc");
  // A null text pointer gives an empty string even though the length still says 3.
  l.longForm.text = nullptr;
  EXPECT_EQ(StringFromLib(l), "");
}

TEST(APFSDisk, OpensTheBareContainerAndListsItsRoot) {
  std::string err;
  auto disk = APFSDisk::Open(Fixture("bare-container.raw"), 0, err);
  ASSERT_TRUE(disk) << err;
  EXPECT_EQ(disk->BlockSize(), 4096);
  EXPECT_EQ(disk->Description(), disk->Path());
  ASSERT_EQ(disk->Volumes.size(), 1u);
  auto vol = disk->Volumes[0];
  EXPECT_EQ(vol->name, "apfs_test");
  EXPECT_EQ(vol->Index(), 0);
  EXPECT_EQ(vol->Disk(), disk);
  // WeakRef must lock to the very object in Volumes, so entries that hold the volume weakly reach
  // the same volume.
  EXPECT_EQ(vol->WeakRef().lock(), vol);

  // Inode 1 holds the volume's "root" and "private-dir"; the root folder is 2.
  auto top = vol->ReadDir(1);
  ASSERT_TRUE(FindEntry(top, "root"));
  auto root = vol->ReadDir(2);
  ASSERT_TRUE(root->Valid());
  EXPECT_EQ(root->Count(), 4);
  EXPECT_TRUE(root->ContainsFolders());
  auto first = root->Entry(2);
  // A second Entry call for the same index returns the same pointer, not a new entry.
  EXPECT_EQ(root->Entry(2), first);  // cached
  EXPECT_EQ(first->Directory(), root);
  EXPECT_EQ(first->Volume(), vol);

  auto link = FindEntry(root, "a_link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->type, CORVANE_TYPE_SYMLINK);
  EXPECT_FALSE(link->IsFolder());

  // An entry built by hand from the volume's weak reference and name stands for the volume itself:
  // it counts as a folder, has no parent directory, yet still reaches its volume.
  APFSDirEntry rootEntry(vol->WeakRef(), vol->name);
  EXPECT_TRUE(rootEntry.IsFolder());
  EXPECT_EQ(rootEntry.Directory(), nullptr);
  EXPECT_EQ(rootEntry.Volume(), vol);
}

// A directory the library refuses lists nothing, but has no count: an empty
// folder's 0 is a count, a refused one's is not.
TEST(APFSDirectory, ARefusedDirectoryHasNoCount) {
  std::string err;
  auto disk = APFSDisk::Open(Fixture("bare-container.raw"), 0, err);
  ASSERT_TRUE(disk) << err;
  auto vol = disk->Volumes.at(0);
  auto root = vol->ReadDir(2);
  // Asking for an inode that does not exist gives a directory that is not valid, rather than a
  // null pointer.
  auto none = vol->ReadDir(0xFFFFFFF0u);  // no such inode
  EXPECT_FALSE(none->Valid());
  EXPECT_EQ(none->Count(), 0);
  EXPECT_EQ(none->KnownCount(), std::nullopt);
  EXPECT_EQ(root->KnownCount(), std::optional<int32_t>(4));

  ApfsBuilder::Container container;
  auto& volume = container.AddVolume("Empty");
  const uint64_t empty = volume.AddFolder(ApfsBuilder::RootFolder, "empty");
  // The process id in the file name keeps test runs going on at the same time from writing the
  // same image.
  auto image = std::filesystem::temp_directory_path() / ("ordanix-empty-" + std::to_string(::getpid()) + ".apfs");
  container.Write(image.string(), {});
  auto built = APFSDisk::Open(image.string(), 0, err);
  ASSERT_TRUE(built) << err;
  auto folder = built->Volumes.at(0)->ReadDir(empty);
  EXPECT_TRUE(folder->Valid());
  EXPECT_EQ(folder->KnownCount(), std::optional<int32_t>(0));
  std::filesystem::remove(image);
}

TEST(APFSiNode, ReadsAttributesAndExtentsThatReadBackTheData) {
  std::string err;
  auto disk = APFSDisk::Open(Fixture("bare-container.raw"), 0, err);
  ASSERT_TRUE(disk) << err;
  auto vol = disk->Volumes[0];
  auto node = APFSiNode::Read(vol, 19);  // a_directory/another_file
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Name, "another_file");
  EXPECT_EQ(node->LogicalSize, 22u);
  EXPECT_EQ(node->mode, 0100644);
  EXPECT_EQ(node->uid, 99);
  EXPECT_EQ(node->OwnID, 19);
  EXPECT_EQ(node->Created->ns, 1642144781217430182);
  EXPECT_EQ(node->Modified->ns, 1642144781220637293);

  auto ext = vol->ReadExtents(node->DataID);
  ASSERT_EQ(ext->Count(), 1);
  // Seeding the outputs with 7 shows that a GetExtent call given an out-of-range index leaves its
  // outputs untouched.
  uint64_t off = 7, len = 7, blk = 7, crypto = 7;
  EXPECT_FALSE(ext->GetExtent(-1, off, len, blk, crypto));
  EXPECT_FALSE(ext->GetExtent(1, off, len, blk, crypto));
  EXPECT_EQ(off, 7u);
  ASSERT_TRUE(ext->GetExtent(0, off, len, blk, crypto));
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(len, 4096u);
  EXPECT_EQ(blk, 96u);
  EXPECT_EQ(crypto, 0u);
  // Reads at the extent's block but only the 22 bytes of LogicalSize, though the extent covers
  // 4096.
  auto data = disk->Read(blk, 22);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->StringValue(0, 22), "This is another file.\n");

  EXPECT_EQ(APFSiNode::Read(vol, 987654321), nullptr);  // no such inode
  // Block 1 << 30 lies past this small container, so both Read and ReadInto must fail there.
  EXPECT_EQ(disk->Read(1u << 30, 4096), nullptr);       // past the container
  std::string why;
  EXPECT_FALSE(disk->ReadInto(1u << 30, 4096, std::string(4096, '\0').data(), &why));
  EXPECT_NE(why, "");
  EXPECT_EQ(disk->LastMessage(), "");  // the reason went to the read, not to the window
}

TEST(APFSDisk, RefusesWhatIsNoContainer) {
  auto path = std::filesystem::temp_directory_path() / "ordanix-binding-not-apfs.bin";
  {
    std::ofstream out(path, std::ios::binary);
    std::string zeros(65536, '\0');
    out << zeros;
  }
  // The error starts with text in it, to show that Open replaces it rather than appending to it.
  std::string err = "caller's";
  EXPECT_EQ(APFSDisk::Open(path.string(), 0, err), nullptr);
  EXPECT_EQ(err, "no APFS container at byte 0: block 0 of the container is all zeros and no valid copy was found "
                 "in its first 16 blocks");
  EXPECT_EQ(APFSDisk::Open("/nonexistent/ordanix.img", 0, err), nullptr);
  EXPECT_EQ(err, "cannot open /nonexistent/ordanix.img: No such file or directory");
  std::filesystem::remove(path);
  // The container of the GPT image lies at byte 20480.
  EXPECT_TRUE(APFSDisk::Open(Fixture("gpt-features.img"), 20480, err));
}

TEST(APFSVolume, OutlivingItsDiskFailsCleanly) {
  std::string err;
  auto disk = APFSDisk::Open(Fixture("bare-container.raw"), 0, err);
  ASSERT_TRUE(disk);
  auto vol = disk->Volumes[0];
  auto root = vol->ReadDir(1);
  auto entry = root->Entry(0);
  disk.reset();
  // Once the last strong reference to the disk is gone, the volume cannot reach it, and reads
  // through the volume throw NilObjectException instead of crashing.
  EXPECT_EQ(vol->Disk(), nullptr);
  EXPECT_THROW(vol->ReadDir(1), NilObjectException);
  EXPECT_THROW(vol->ReadExtents(1), NilObjectException);
  // Dropping the directory takes away the entry's parent as well, yet fields the entry already
  // copied, such as its name, stay readable.
  root.reset();  // closes the handle; the entry keeps its fields
  EXPECT_EQ(entry->Directory(), nullptr);
  EXPECT_THROW(entry->Volume(), NilObjectException);
  EXPECT_FALSE(entry->name.empty());
}

TEST(APFSVolume, ReadsLongExtentListsWhole) {
  // 65 data ranges with holes between them: more extents than the first request holds.
  ApfsBuilder::Container container;
  ApfsBuilder::VolumeOptions options;
  options.Name = "Extents";
  auto& volume = container.AddVolume(options);
  std::vector<ApfsBuilder::DataRange> ranges;
  // Each range is one 4096-byte block at every other block offset, 0, 8192, 16384 and on, so a
  // hole separates each pair of extents.
  for (uint64_t i = 0; i < 65; ++i) ranges.push_back({i * 2 * 4096, 4096});
  // f64 uses the first 64 ranges and f65 all 65, so both counts are read back through ReadExtents.
  for (uint64_t count : {64u, 65u}) {
    std::vector<ApfsBuilder::DataRange> some(ranges.begin(), ranges.begin() + long(count));
    volume.AddSparseFile(ApfsBuilder::RootFolder, "f" + std::to_string(count), count * 2 * 4096, some,
                         [](uint64_t offset, std::span<uint8_t> out) {
                           // Every byte of a block holds the block's index plus one; for f65 the
                           // last range starts at block 128, so its bytes read 129, as the check
                           // below expects.
                           for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t((offset + i) / 4096 + 1);
                         });
  }
  auto image = std::filesystem::temp_directory_path() / ("ordanix-extents-" + std::to_string(::getpid()) + ".apfs");
  container.Write(image.string(), {});
  std::string err;
  auto disk = APFSDisk::Open(image.string(), 0, err);
  ASSERT_TRUE(disk) << err;
  auto vol = disk->Volumes[0];
  for (uint64_t count : {64u, 65u}) {
    auto node = APFSiNode::Read(vol, volume.Lookup("f" + std::to_string(count)));
    ASSERT_TRUE(node);
    auto ext = vol->ReadExtents(node->DataID);
    ASSERT_EQ(ext->Count(), int32_t(count));
    // The extent buffer holds 32 bytes per extent: 65 extents give 2080 bytes.
    EXPECT_EQ(ext->Buffer().Size(), count * 32);
    uint64_t off = 0, len = 0, blk = 0, crypto = 0;
    ASSERT_TRUE(ext->GetExtent(int32_t(count) - 1, off, len, blk, crypto));
    EXPECT_EQ(off, (count - 1) * 2 * 4096);
    EXPECT_EQ(len, 4096u);
    auto data = disk->Read(blk, 4096);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->UInt8Value(4095), uint8_t((count - 1) * 2 + 1));
  }
  std::filesystem::remove(image);
}

namespace {

// The progress callback takes no context argument, so the disk it drops and the call count live at
// file scope.
APFSDiskRef gDiskToDrop;
int gProgressCalls = 0;

// The reset happens on every call, but only the first one lets go of anything; setting abort to 0
// lets the dump go on.
void DropTheDiskOnFirstProgress(double, int32_t* abort) {
  ++gProgressCalls;
  gDiskToDrop.reset();  // the window lets go of the disk while the job runs
  *abort = 0;
}

}  // namespace

// DumpCatalog must succeed even though the only outside reference to the disk is dropped during
// its first progress call; the disk goes away only after the call returns.
TEST(APFSVolume, ACallInProgressKeepsItsDiskOpen) {
  char pattern[] = "/tmp/ordanix-binding-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path folder = pattern, db = folder / "catalogue.sqlite";
  // DumpCatalog writes into an existing catalogue, so an empty one made from the schema script is
  // needed first.
  ASSERT_TRUE(MakeCatalogueFile(db));
  std::string err;
  gDiskToDrop = APFSDisk::Open(Fixture("bare-container.raw"), 0, err);
  ASSERT_TRUE(gDiskToDrop);
  auto vol = gDiskToDrop->Volumes[0];
  gProgressCalls = 0;
  std::string note;
  EXPECT_TRUE(vol->DumpCatalog(db.string(), 1, DropTheDiskOnFirstProgress, note)) << note;
  EXPECT_GT(gProgressCalls, 0);
  EXPECT_EQ(vol->Disk(), nullptr);  // gone once the call let go of it
  std::filesystem::remove_all(folder);
}
