// Containers made by mkapfs: empty volumes with labels, case-sensitive or not.
#include "corvane/tests/TestSupport.h"

namespace corvane::test {
namespace {

// The same image path serves every case, so each pass deletes it and creates a fresh empty file
// before formatting.
TEST(Mkapfs, LabelsAndCaseSensitivity) {
    struct Case {
        std::string label;
        bool caseSensitive;
    } cases[] = {{"short", false}, {"A label that needs the long form of a string", true}};
    TempDir tmp;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fs::path image = tmp.Path() / "mk.img";
        fs::remove(image);
        { std::ofstream(image).close(); }
        // 128u << 20 is 134217728 bytes.
        fs::resize_file(image, 128u << 20);
        QStringList args{"-L", QString::fromStdString(c.label)};
        if (c.caseSensitive) args << "-s";
        args << QString::fromStdString(image.string());
        QByteArray out;
        // -1 means the tool could not be run at all, which skips the test instead of failing it.
        int rc = RunTool("mkapfs", args, &out);
        if (rc == -1) GTEST_SKIP() << "mkapfs is not installed";
        ASSERT_EQ(rc, 0) << out.toStdString();

        uint32_t bs = 0;
        DiskPtr d = Open(image, 0, &bs);
        ASSERT_TRUE(d);
        EXPECT_EQ(bs, 4096u);
        ASSERT_EQ(readVolumes(d.get(), 0), 1);
        EXPECT_EQ(lastMessage(d.get()), nullptr);
        CorvaneVolumeInfo vi;
        ASSERT_TRUE(getVolumeInfo(d.get(), 0, &vi, sizeof vi));
        // The second label is 44 characters long.
        EXPECT_EQ(LibText(vi.name), c.label);
        EXPECT_EQ((vi.volumeFlags & CORVANE_VOLUME_CASE_SENSITIVE) != 0, c.caseSensitive);
        EXPECT_EQ(vi.volumeFlags & CORVANE_VOLUME_ENCRYPTED, 0);
        EXPECT_NE(vi.created, 0u);
        // Listing inode 1 gives two entries, and the first must be "root".
        auto top = List(d.get(), 0, 1);
        ASSERT_EQ(top.size(), 2u);
        EXPECT_EQ(top[0].name, "root");
        // The fresh root, inode 2, has no entries, yet openDir must still succeed on it without
        // leaving a message.
        EXPECT_TRUE(List(d.get(), 0, 2).empty());
        DirPtr root(openDir(d.get(), 0, 2));
        EXPECT_TRUE(root);
        EXPECT_EQ(lastMessage(d.get()), nullptr);
    }
}

}  // namespace
}  // namespace corvane::test
