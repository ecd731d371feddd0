// Helpers shared by the library's tests: fixture paths, images made with the
// real tools, reading a whole file through the C interface, checksums.
#pragma once

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "testkit/Fixtures.h"

namespace corvane::test {

namespace fs = std::filesystem;

inline fs::path FixtureDir() { return testkit::ApfsFixturesDir(); }

#define CORVANE_REQUIRE_FIXTURES()                                                       \
    do {                                                                                 \
        if (::corvane::test::FixtureDir().empty()) GTEST_SKIP() << "APFS fixtures not found"; \
    } while (0)

inline std::vector<uint8_t> ReadHostFile(const fs::path &p, uint64_t offset = 0, size_t count = SIZE_MAX) {
    std::ifstream in(p, std::ios::binary);
    std::error_code ec;
    uint64_t size = fs::file_size(p, ec);
    if (ec || offset > size) return {};
    std::vector<uint8_t> out(std::min<uint64_t>(count, size - offset));
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char *>(out.data()), std::streamsize(out.size()));
    return out;
}

// Overwrites bytes of an existing file in place.
inline void PatchHostFile(const fs::path &p, uint64_t offset, const std::vector<uint8_t> &bytes) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

inline void WriteHostFile(const fs::path &p, const std::vector<uint8_t> &bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (char *made = ::mkdtemp(buf.data())) mPath = made;
    }
    ~TempDir() {
        std::error_code ec;
        if (!mPath.empty()) fs::remove_all(mPath, ec);
    }
    const fs::path &Path() const { return mPath; }

private:
    fs::path mPath;
};

// Runs a program with an argument vector; answers its exit code (-1 when it could not run).
inline int RunTool(const QString &program, const QStringList &args, QByteArray *output = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000)) return -1;
    p.waitForFinished(120000);
    if (output) *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

inline std::string Sha256Hex(const std::vector<uint8_t> &bytes) {
    QByteArray h = QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size())),
        QCryptographicHash::Sha256);
    return h.toHex().toStdString();
}

inline std::string Text(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

// The text of a library string, decoded the way the application's binding does.
inline std::string LibText(const CorvaneLibString &s) {
    if (s.raw[0] & 1) return s.longForm.text ? std::string(s.longForm.text, size_t(s.longForm.length)) : std::string();
    return std::string(s.shortForm.text, s.raw[0] / 2);
}

struct DiskCloser {
    void operator()(CorvaneDisk *d) const { closeDisk(d); }
};
using DiskPtr = std::unique_ptr<CorvaneDisk, DiskCloser>;
struct DirCloser {
    void operator()(CorvaneDir *d) const { closeDir(d); }
};
using DirPtr = std::unique_ptr<CorvaneDir, DirCloser>;

inline DiskPtr Open(const fs::path &p, uint64_t offset = 0, uint32_t *blockSize = nullptr) {
    uint32_t bs = 0;
    DiskPtr d(openDisk(p.c_str(), offset, &bs));
    if (blockSize) *blockSize = bs;
    return d;
}

inline std::string Message(CorvaneDisk *d) {
    const char *m = lastMessage(d);
    return m ? m : "";
}

struct Listed {
    uint64_t id;
    int32_t type;
    std::string name;
};

inline std::vector<Listed> List(CorvaneDisk *d, int vol, uint64_t inode) {
    std::vector<Listed> out;
    DirPtr dir(openDir(d, vol, inode));
    if (!dir) return out;
    for (int i = 0; i < dirEntryCount(dir.get()); ++i) {
        CorvaneFileReference r;
        if (!getDirEntry(dir.get(), i, &r, sizeof r)) break;
        out.push_back({r.ID, r.type, LibText(r.name)});
    }
    return out;
}

inline const Listed *Find(const std::vector<Listed> &entries, const std::string &name) {
    for (auto &e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

inline CorvaneFileAttributes Attributes(CorvaneDisk *d, int vol, uint64_t inode) {
    CorvaneFileAttributes a;
    std::memset(&a, 0xAB, sizeof a);
    EXPECT_TRUE(getAttributes(d, vol, inode, &a, sizeof a)) << Message(d);
    return a;
}

inline std::vector<CorvaneExtentRecord> Extents(CorvaneDisk *d, int vol, uint64_t dataId) {
    int32_t count = 0;
    EXPECT_TRUE(getExtents(d, vol, dataId, 0, nullptr, 32, &count)) << Message(d);
    std::vector<CorvaneExtentRecord> ex(size_t(count > 0 ? count : 0));
    int32_t again = 0;
    EXPECT_TRUE(getExtents(d, vol, dataId, int32_t(ex.size() * 32), ex.data(), 32, &again));
    EXPECT_EQ(again, count);
    return ex;
}

// The whole logical content of a plain or sparse file, the way the copy-out reads it:
// extents through readIntoMemory, gaps as zeros, cut at the logical size.
inline std::vector<uint8_t> ReadFile(CorvaneDisk *d, int vol, uint64_t inode, uint32_t blockSize = 4096) {
    CorvaneFileAttributes a = Attributes(d, vol, inode);
    std::vector<uint8_t> out(a.LogicalSize, 0);
    for (const auto &e : Extents(d, vol, a.DataID)) {
        if (e.logicalOffset >= a.LogicalSize) continue;
        uint64_t n = std::min<uint64_t>(e.length, a.LogicalSize - e.logicalOffset);
        std::vector<uint8_t> buf(n);
        EXPECT_TRUE(readIntoMemory(d, e.physBlock, int32_t(n), buf.data())) << Message(d);
        std::copy(buf.begin(), buf.end(), out.begin() + long(e.logicalOffset));
    }
    return out;
}

// Resolves a slash-separated path below the root folder (inode 2).
inline uint64_t Lookup(CorvaneDisk *d, int vol, const std::string &path) {
    uint64_t cur = 2;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t slash = path.find('/', pos);
        std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        auto entries = List(d, vol, cur);
        const Listed *e = Find(entries, part);
        if (!e) return 0;
        cur = e->id;
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return cur;
}

}  // namespace corvane::test
