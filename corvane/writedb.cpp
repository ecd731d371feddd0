// The catalogue writer: one pass over a volume's file-system tree in key order,
// written through its own SQLite connection into tables named, inode and xattr
// of a database that the application has created. One transaction per volume.
//
// The tree is read under the disk's lock; rows are gathered in batches and
// written, and the progress callback called, with the lock released, so the
// callback may use the same handle. Every node the walk is inside of is held
// by the walk itself, and the state is kept alive by our own reference, so
// calls made meanwhile (closeDisk included) cannot pull anything from under it.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>

#include "corvane/internal/Handle.h"
#include "corvane/internal/Layouts.h"

namespace corvane {
namespace L = layout;

namespace {

constexpr size_t kBatchRecords = 1024;
constexpr int kBusyTimeoutMs = 10000;

struct NamedRow {
    uint64_t folder, inode;
    std::string name;
    int type;
};

struct InodeRow {
    InodeRecord rec;
    std::optional<uint64_t> dataLength;
};

struct XattrRow {
    uint64_t owner;
    std::string name;
    int type;
    uint64_t length;
    std::optional<std::string> data;  // symbolic-link targets only
};

// A statement that is finalised with its owner.
struct Statement {
    sqlite3_stmt *stmt = nullptr;
    Statement() = default;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement() { Finalize(); }
    void Finalize() {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
};

class CatalogueConnection {
public:
    ~CatalogueConnection() {
        if (mDb && mInTransaction) sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
        mNamed.Finalize();
        mInode.Finalize();
        mXattr.Finalize();
        if (mDb) sqlite3_close_v2(mDb);
    }

    Status Open(const char *path, int32_t volumeRowID) {
        mVolumeRowID = volumeRowID;
        // The application made the file and its tables; never create one here.
        // Used by this thread alone: no locking inside SQLite.
        int rc = sqlite3_open_v2(path, &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) return Fail(std::string("can't open the catalogue database: ") + errorText(rc));
        sqlite3_busy_timeout(mDb, kBusyTimeoutMs);
        // The catalogue is a new file that its writer deletes when the job
        // fails, so the volume's transaction needs no journal on disk and no
        // syncs; the journal in memory still lets a stopped volume roll back.
        rc = sqlite3_exec(mDb, "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;",
                          nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return Fail(std::string("catalogue database: ") + errorText(rc));
        if (auto st = prepare(mNamed, "INSERT INTO named (volume_rowid, cnid, inode_cnid, name, type) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5)");
            !st)
            return st;
        if (auto st = prepare(mInode, "INSERT INTO inode (volume_rowid, cnid, parent_cnid, name, created, modified, "
                                      "changed, accessed, uid, gid, mode, datalen, nlink, bsd_flags) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
            !st)
            return st;
        if (auto st = prepare(mXattr, "INSERT INTO xattr (volume_rowid, cnid, name, type, loglen, data) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            !st)
            return st;
        rc = sqlite3_exec(mDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return Fail(std::string("catalogue database: ") + errorText(rc));
        mInTransaction = true;
        return {};
    }

    Status Insert(const NamedRow &row) {
        sqlite3_stmt *s = mNamed.stmt;
        sqlite3_bind_int(s, 1, mVolumeRowID);
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(row.folder));
        sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(row.inode));
        bindText(s, 4, row.name);
        sqlite3_bind_int(s, 5, row.type);
        return step(s);
    }

    Status Insert(const InodeRow &row) {
        sqlite3_stmt *s = mInode.stmt;
        const InodeRecord &r = row.rec;
        sqlite3_bind_int(s, 1, mVolumeRowID);
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(r.id));
        sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(r.parentId));
        bindText(s, 4, r.name);
        sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(r.created));
        sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(r.modified));
        sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(r.changed));
        sqlite3_bind_int64(s, 8, static_cast<sqlite3_int64>(r.accessed));
        sqlite3_bind_int64(s, 9, r.uid);
        sqlite3_bind_int64(s, 10, r.gid);
        sqlite3_bind_int(s, 11, r.mode);
        if (row.dataLength) sqlite3_bind_int64(s, 12, static_cast<sqlite3_int64>(*row.dataLength));
        else sqlite3_bind_null(s, 12);
        sqlite3_bind_int(s, 13, r.nlinkOrChildren);
        sqlite3_bind_int64(s, 14, r.bsdFlags);
        return step(s);
    }

    Status Insert(const XattrRow &row) {
        sqlite3_stmt *s = mXattr.stmt;
        sqlite3_bind_int(s, 1, mVolumeRowID);
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(row.owner));
        bindText(s, 3, row.name);
        sqlite3_bind_int(s, 4, row.type);
        sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(row.length));
        if (row.data) bindText(s, 6, *row.data);
        else sqlite3_bind_null(s, 6);
        return step(s);
    }

    Status Commit() {
        int rc = sqlite3_exec(mDb, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return Fail(std::string("catalogue database: ") + errorText(rc));
        mInTransaction = false;
        return {};
    }

    // A stopped volume leaves none of its content rows behind.
    void Rollback() {
        if (mInTransaction) sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
        mInTransaction = false;
    }

private:
    const char *errorText(int rc) const { return mDb ? sqlite3_errmsg(mDb) : sqlite3_errstr(rc); }

    Status prepare(Statement &st, const char *sql) {
        int rc = sqlite3_prepare_v2(mDb, sql, -1, &st.stmt, nullptr);
        if (rc != SQLITE_OK) return Fail(std::string("catalogue database: ") + errorText(rc));
        return {};
    }

    static void bindText(sqlite3_stmt *s, int index, const std::string &text) {
        sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }

    Status step(sqlite3_stmt *s) {
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE) return Fail(std::string("catalogue database: ") + errorText(rc));
        return {};
    }

    sqlite3 *mDb = nullptr;
    bool mInTransaction = false;
    int32_t mVolumeRowID = 0;
    Statement mNamed, mInode, mXattr;
};

// Rows of one batch, in tree order.
struct Batch {
    std::vector<NamedRow> named;
    std::vector<InodeRow> inodes;
    std::vector<XattrRow> xattrs;
    size_t Records() const { return named.size() + inodes.size() + xattrs.size(); }
    void Clear() {
        named.clear();
        inodes.clear();
        xattrs.clear();
    }
};

// Turns the tree's records into rows. The records of one object come
// together (inode, then its attributes), so an inode row is held back until
// its compression header has had its chance to give the real data length.
class RowMaker {
public:
    RowMaker(bool hashedKeys, Batch &batch, Notes &notes) : mHashed(hashedKeys), mBatch(batch), mNotes(notes) {}

    void Take(Bytes key, Bytes value) {
        if (key.size() < L::jkey::Size) {
            mNotes.push_back("record with a key of " + std::to_string(key.size()) + " bytes left out");
            return;
        }
        uint64_t head = LoadU64(key, L::jkey::ObjIdAndType);
        uint64_t oid = head & L::jkey::ObjIdMask;
        auto type = static_cast<uint8_t>(head >> L::jkey::TypeShift);
        if (mPending && mPending->rec.id != oid) FlushInode();
        switch (type) {
        case L::jkey::TypeInode: {
            auto rec = ParseInode(oid, value);
            if (!rec) {
                mNotes.push_back(rec.Message());
                return;
            }
            ++mInodes;
            InodeRow row{std::move(*rec), std::nullopt};
            if (row.rec.dstream) row.dataLength = row.rec.dstream->size;
            else if (row.rec.IsCompressed()) row.dataLength = row.rec.uncompressedSize;
            else if (row.rec.IsRegular()) row.dataLength = 0;
            // The root and the private folder are entries of id 1, whose records
            // come first in key order; where a volume lacks them, the path table
            // still needs them.
            if (row.rec.parentId == L::inode::RootDirParent && !mTopEntries.contains(oid))
                mBatch.named.push_back({row.rec.parentId, oid, row.rec.name,
                                        row.rec.IsDirectory() ? L::drec::DtDir : DtTypeOf(row.rec)});
            mPending = std::move(row);
            break;
        }
        case L::jkey::TypeDirRec: {
            auto rec = ParseDirRecord(key, value, mHashed);
            if (!rec) {
                mNotes.push_back(rec.Message());
                return;
            }
            if (rec->parentId == L::inode::RootDirParent) mTopEntries.insert(rec->fileId);
            mBatch.named.push_back({rec->parentId, rec->fileId, std::move(rec->name), rec->dtType});
            break;
        }
        case L::jkey::TypeXattr: {
            auto rec = ParseXattr(key, value);
            if (!rec) {
                mNotes.push_back(rec.Message());
                return;
            }
            XattrRow row{oid, rec->name, rec->flags, rec->Size(), std::nullopt};
            if (rec->name == kSymlinkAttribute && !rec->isStream) {
                std::string target(rec->inlineData.begin(), rec->inlineData.end());
                if (!target.empty() && target.back() == '\0') target.pop_back();
                row.data = std::move(target);
            } else if (rec->name == kCompressionAttribute && !rec->isStream && mPending && mPending->rec.id == oid) {
                auto header = ParseCompressionHeader(Bytes(rec->inlineData.data(), rec->inlineData.size()));
                if (header) mPending->dataLength = header->uncompressedSize;
            }
            mBatch.xattrs.push_back(std::move(row));
            break;
        }
        default:
            break;  // extents, sibling links and the rest are not catalogued
        }
    }

    void FlushInode() {
        if (mPending) mBatch.inodes.push_back(std::move(*mPending));
        mPending.reset();
    }

    uint64_t Inodes() const { return mInodes; }

private:
    static int DtTypeOf(const InodeRecord &r) {
        if (r.IsRegular()) return L::drec::DtReg;
        if (r.IsSymlink()) return L::drec::DtLnk;
        return 0;
    }

    bool mHashed;
    Batch &mBatch;
    Notes &mNotes;
    std::optional<InodeRow> mPending;
    std::set<uint64_t> mTopEntries;  // ids listed by directory records of id 1
    uint64_t mInodes = 0;
};

Status WriteBatch(CatalogueConnection &db, const Batch &batch) {
    for (const auto &r : batch.named)
        if (auto st = db.Insert(r); !st) return st;
    for (const auto &r : batch.inodes)
        if (auto st = db.Insert(r); !st) return st;
    for (const auto &r : batch.xattrs)
        if (auto st = db.Insert(r); !st) return st;
    return {};
}

enum class Outcome { Done, Stopped, Failed };

// The walk itself; lock is held on entry and on return.
Outcome WriteVolume(std::unique_lock<std::mutex> &lock, DiskState &s, int32_t volumeIndex,
                    CatalogueConnection &db, CorvaneProgressProc progress, std::string &error, Notes &notes) {
    auto vol = s.container->GetVolume(volumeIndex);
    if (!vol) {
        error = vol.Message();
        return Outcome::Failed;
    }
    Volume &volume = **vol;
    const VolumeSummary &sum = volume.Summary();
    double expected = double(std::max<uint64_t>(1, sum.numFiles + sum.numDirectories + sum.numSymlinks));

    Batch batch;
    RowMaker maker(sum.HashedDirKeys(), batch, notes);
    bool stopped = false;
    std::string writeError;

    // Writes the gathered rows and asks the caller whether to go on, with the lock released.
    auto flush = [&]() -> bool {
        lock.unlock();
        auto st = WriteBatch(db, batch);
        batch.Clear();
        if (!st) writeError = st.Message();
        else if (progress) {
            int32_t abort = 0;
            progress(std::min(1.0, double(maker.Inodes()) / expected), &abort);
            stopped = abort != 0;
        }
        lock.lock();
        return writeError.empty() && !stopped;
    };

    auto walked = volume.ForEachRecord([&](Bytes key, Bytes value) {
        maker.Take(key, value);
        return batch.Records() < kBatchRecords || flush();
    });
    if (!writeError.empty()) {
        error = writeError;
        return Outcome::Failed;
    }
    if (stopped) return Outcome::Stopped;
    if (!walked) {
        error = "volume " + std::to_string(volumeIndex) + ": " + walked.Message();
        return Outcome::Failed;
    }
    maker.FlushInode();
    if (!flush()) {
        if (stopped) return Outcome::Stopped;
        error = writeError;
        return Outcome::Failed;
    }
    return Outcome::Done;
}

}  // namespace
}  // namespace corvane

using namespace corvane;

extern "C" bool writeDB(CorvaneDisk *disk, int32_t volumeIndex, const char *dbPath, int32_t volumeRowID,
                        CorvaneProgressProc progress) {
    if (!disk || !disk->state) return false;
    std::shared_ptr<DiskState> keep = disk->state;  // outlives a closeDisk made from the callback
    DiskState &s = *keep;
    try {
        std::unique_lock<std::mutex> lock(s.lock);
        if (!dbPath || !*dbPath) {
            s.Queue("writeDB: no database path");
            return false;
        }
        CatalogueConnection db;
        lock.unlock();
        auto opened = db.Open(dbPath, volumeRowID);
        lock.lock();
        if (!opened) {
            s.Queue(opened.Message());
            return false;
        }
        std::string error;
        Notes notes;
        Outcome outcome = WriteVolume(lock, s, volumeIndex, db, progress, error, notes);
        if (!notes.empty())
            s.Queue("catalogue of volume " + std::to_string(volumeIndex) + ": " + std::to_string(notes.size()) +
                    " damaged records left out, the first: " + notes.front());
        switch (outcome) {
        case Outcome::Stopped:
            db.Rollback();
            return true;
        case Outcome::Failed:
            db.Rollback();
            s.Queue(error);
            return false;
        case Outcome::Done:
            break;
        }
        lock.unlock();
        auto committed = db.Commit();
        lock.lock();
        if (!committed) {
            s.Queue(committed.Message());
            return false;
        }
        return true;
    } catch (const std::exception &e) {
        // The lock may or may not be held here; take it afresh to queue.
        try {
            std::unique_lock<std::mutex> relock(s.lock, std::try_to_lock);
            if (relock.owns_lock()) s.Queue(std::string("internal failure: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return false;
}
