// Benchmark of libcorvane beside The Sleuth Kit and dd on one image:
// walking every folder (openDir/getDirEntry/getAttributes against fls -r) and
// reading one big file (getExtents/readIntoMemory against icat, and dd of the
// same bytes inside the image). Each figure is given as minimum, median and
// maximum of --runs runs (at least 3), warm (from the page cache) and cold
// (the image's pages dropped before each run); ours and the peer's runs take
// turns, so neither always runs second. fls is a new process at each run, so
// the walk is also timed as the first walk of a new process of ours (a child
// run of this program), beside the warm walk of a process that walked before.
// What the walk found is compared with fls's listing, and the bytes the file
// read gets with those of icat and dd; a difference fails the benchmark.
//
//   corvane_bench --image PATH [--runs R] [--only walk|read] [--file NAME]
//                 [--entries N] [--folders M] [--size BYTES] [--fragment BLOCKS]
// An image that exists is only read. When PATH does not exist, an image is
// built there first (N entries in M folders and a file NAME of BYTES, in
// pieces of BLOCKS blocks when given) and kept for later runs.
#include <QString>
#include <QStringList>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corvane/bench/WalkAll.h"
#include "corvane/corvane.h"
#include "corvane/internal/Handle.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"
#include "testkit/apfsbuilder/Manifest.h"
#include "testkit/bench/BenchArgs.h"
#include "testkit/bench/BenchClock.h"
#include "testkit/bench/FlsListing.h"

namespace {

using bench::Clock;
using bench::Samples;
using bench::Seconds;
using bench::TimeTool;

struct Options {
    std::string image;
    std::string only;
    std::string file = "big.bin";
    uint64_t entries = 1000000, folders = 400, size = 1ull << 30, fragment = 0;
    int runs = bench::kMinRuns;
};

void Build(const Options &o) {
    ApfsBuilder::Container c;
    ApfsBuilder::VolumeOptions vo;
    vo.Name = "bench";
    ApfsBuilder::Volume &v = c.AddVolume(vo);
    std::vector<uint64_t> ids;
    for (uint64_t f = 0; f < o.folders; ++f)
        ids.push_back(v.AddFolder(ApfsBuilder::RootFolder, "folder-" + std::to_string(f)));
    for (uint64_t i = 0; i < o.entries; ++i) {
        std::string name = "entry-" + std::to_string(i) + ".txt";
        v.AddFile(ids[i % o.folders], name, i % 100 == 0 ? name + "\n" : "");
    }
    uint64_t big = v.AddFile(ApfsBuilder::RootFolder, o.file, o.size, ApfsBuilder::PatternBytes);
    if (o.fragment) v.Fragment(big, o.fragment);
    c.Write(o.image, {});
}

CorvaneDisk *OpenImage(const std::string &image) {
    uint32_t bs = 0;
    CorvaneDisk *d = openDisk(image.c_str(), 0, &bs);
    if (d && readVolumes(d, 0) < 1) {
        closeDisk(d);
        d = nullptr;
    }
    return d;
}

corvane::Container &ContainerOf(CorvaneDisk *d) { return *d->state->container; }

using bench::LibText;
using bench::Walk;
using bench::WalkAll;

uint64_t FindInRoot(CorvaneDisk *d, const std::string &name) {
    CorvaneDir *dir = openDir(d, 0, 2);
    uint64_t found = 0;
    for (int32_t i = 0; i < dirEntryCount(dir) && !found; ++i) {
        CorvaneFileReference r;
        if (getDirEntry(dir, i, &r, sizeof r) && LibText(r.name) == name) found = r.ID;
    }
    closeDir(dir);
    return found;
}

struct FileLayout {
    uint64_t size = 0;
    std::vector<CorvaneExtentRecord> extents;
};

FileLayout Layout(CorvaneDisk *d, uint64_t inode) {
    FileLayout f;
    CorvaneFileAttributes a;
    if (!getAttributes(d, 0, inode, &a, sizeof a)) return f;
    int32_t count = 0;
    getExtents(d, 0, a.DataID, 0, nullptr, 32, &count);
    f.extents.resize(size_t(count));
    if (!getExtents(d, 0, a.DataID, count * 32, f.extents.data(), 32, &count)) f.extents.clear();
    f.size = a.LogicalSize;
    return f;
}

// Reads the whole file the way the copy-out does: extents from the library,
// then 256 blocks per read. Answers the bytes read.
uint64_t ReadFile(CorvaneDisk *d, uint64_t inode, uint32_t bs) {
    FileLayout f = Layout(d, inode);
    std::vector<uint8_t> buf(size_t(bs) * 256);
    uint64_t remaining = f.size, sum = 0;
    for (const auto &e : f.extents) {
        uint64_t left = std::min(e.length, remaining), block = e.physBlock;
        while (left > 0) {
            int32_t n = int32_t(std::min<uint64_t>(left, buf.size()));
            if (!readIntoMemory(d, block, n, buf.data())) return 0;
            sum += buf[size_t(n) - 1];
            left -= uint64_t(n);
            remaining -= uint64_t(n);
            block += uint64_t(n) / bs;
        }
    }
    return f.size - remaining + (sum & 0);
}

// The file's bytes as the library reads them, beside icat's (the whole file
// in order) and dd's (the span of the extents inside the image, each
// extent's bytes compared where the extent lies). Untimed. Prints what
// differs and answers false then.
bool CompareRead(CorvaneDisk *d, uint32_t bs, const FileLayout &f, uint64_t first, const QStringList &icatArgs,
                 const QStringList &ddArgs) {
    struct Piece {
        uint64_t at, length, fileOffset;
        bench::Hasher ours, dd;
    };
    std::vector<Piece> pieces;
    bench::Hasher whole;
    std::vector<uint8_t> buf(size_t(bs) * 256);
    // Holes between the extents read as zeros, as icat writes them.
    uint64_t at = 0;
    auto zeros = [&](uint64_t until) {
        std::fill(buf.begin(), buf.end(), 0);
        for (; at < until; at += std::min<uint64_t>(until - at, buf.size()))
            whole.Add(buf.data(), size_t(std::min<uint64_t>(until - at, buf.size())));
    };
    for (const auto &e : f.extents) {
        if (e.logicalOffset < at || e.logicalOffset >= f.size) continue;
        zeros(e.logicalOffset);
        uint64_t left = std::min(e.length, f.size - at), block = e.physBlock;
        Piece p{(e.physBlock - first) * bs, left, at, {}, {}};
        while (left > 0) {
            int32_t n = int32_t(std::min<uint64_t>(left, buf.size()));
            if (!readIntoMemory(d, block, n, buf.data())) {
                std::printf("  the library could not read block %llu\n", (unsigned long long)block);
                return false;
            }
            p.ours.Add(buf.data(), size_t(n));
            whole.Add(buf.data(), size_t(n));
            left -= uint64_t(n);
            at += uint64_t(n);
            block += uint64_t(n) / bs;
        }
        pieces.push_back(std::move(p));
    }
    zeros(f.size);
    bool same = true;

    bench::Hasher icat;
    if (!bench::StreamTool("icat", icatArgs, [&](const char *data, size_t n) { icat.Add(data, n); })) {
        std::printf("  icat failed: its bytes are not compared\n");
        same = false;
    } else if (icat.Value() != whole.Value()) {
        std::printf("  the file's bytes DIFFER from icat's: %llu bytes read, icat wrote %llu\n",
                    (unsigned long long)whole.Bytes(), (unsigned long long)icat.Bytes());
        same = false;
    }

    std::vector<Piece *> byPlace;
    for (auto &p : pieces) byPlace.push_back(&p);
    std::sort(byPlace.begin(), byPlace.end(), [](const Piece *a, const Piece *b) { return a->at < b->at; });
    for (size_t k = 1; k < byPlace.size(); ++k)
        if (byPlace[k - 1]->at + byPlace[k - 1]->length > byPlace[k]->at) {
            std::printf("  the file's extents overlap in the image: not compared with dd\n");
            return same;
        }
    size_t k = 0;
    uint64_t pos = 0;
    auto consume = [&](const char *data, size_t n) {
        uint64_t end = pos + n;
        while (k < byPlace.size() && byPlace[k]->at < end) {
            Piece &p = *byPlace[k];
            uint64_t from = std::max(p.at, pos), to = std::min(p.at + p.length, end);
            if (from < to) p.dd.Add(data + (from - pos), size_t(to - from));
            if (p.at + p.length > end) break;
            ++k;
        }
        pos = end;
    };
    if (!bench::StreamTool("dd", ddArgs, consume)) {
        std::printf("  dd failed: its bytes are not compared\n");
        return false;
    }
    int shown = 0;
    for (const auto &p : pieces)
        if (p.ours.Value() != p.dd.Value()) {
            same = false;
            if (shown++ < 5)
                std::printf("  the file's bytes %llu to %llu DIFFER from dd's of image block %llu\n",
                            (unsigned long long)p.fileOffset, (unsigned long long)(p.fileOffset + p.length),
                            (unsigned long long)(first + p.at / bs));
        }
    return same;
}

void PrintRow(const char *what, const Samples &s, const char *unit) {
    std::printf("  %-28s %s %s\n", what, s.Text("%.3f").c_str(), unit);
}

void PrintRatio(const char *what, const Samples &ours, const Samples &theirs) {
    if (ours.Failed() || theirs.Failed()) return;
    std::printf("  %-28s %.2f (medians)\n", what, ours.Median() / theirs.Median());
}

// Times fn repeated until the sample lasts a second, so that process starts
// and timer noise cannot decide a ratio. Answers the seconds of one
// repetition; repeats gets the most repetitions a sample needed.
template <class F>
double TimedSample(F &&fn, int &repeats) {
    auto t = Clock::now();
    int n = 0;
    do {
        if (!fn()) return -1;
        ++n;
    } while (Seconds(t) < 1.0);
    repeats = std::max(repeats, n);
    return Seconds(t) / n;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    bool walkOnce = false;
    bench::Args args("corvane_bench",
                     "usage: corvane_bench --image PATH [--runs R] [--only walk|read] [--file NAME]\n"
                     "       [--entries N] [--folders M] [--size BYTES] [--fragment BLOCKS]\n"
                     "Walks every folder of the image's first volume beside fls -r, and reads one file\n"
                     "beside icat and dd. An image that exists is only read; when PATH does not exist,\n"
                     "one of N entries in M folders and a file NAME of BYTES is built there and kept.\n");
    args.Text("--image", o.image)
        .Text("--only", o.only)
        .Text("--file", o.file)
        .Number("--entries", o.entries)
        .Number("--folders", o.folders, uint64_t(1))
        .Number("--size", o.size)
        .Number("--fragment", o.fragment)
        .Number("--runs", o.runs, bench::kMinRuns)
        .Flag("--walk-once", walkOnce);  // a child run: one walk in a new process, its seconds printed
    if (int status = args.Parse(argc, argv); status >= 0) return status;
    if (o.image.empty()) return args.Fail("--image is required");
    if (!o.only.empty() && o.only != "walk" && o.only != "read") return args.Fail("--only takes walk or read");

    if (walkOnce) {
        CorvaneDisk *d = OpenImage(o.image);
        if (!d) return 1;
        auto t = Clock::now();
        Walk w = WalkAll(d);
        std::printf("%.6f %llu\n", Seconds(t), (unsigned long long)w.entries);
        closeDisk(d);
        return 0;
    }
    if (!std::filesystem::exists(o.image)) {
        std::printf("building %s: %llu entries in %llu folders and %s of %llu bytes\n", o.image.c_str(),
                    (unsigned long long)o.entries, (unsigned long long)o.folders, o.file.c_str(),
                    (unsigned long long)o.size);
        auto t = Clock::now();
        Build(o);
        std::printf("built in %.1f s\n", Seconds(t));
    }

    CorvaneDisk *d = OpenImage(o.image);
    if (!d) {
        std::fprintf(stderr, "cannot open %s\n", o.image.c_str());
        return 1;
    }
    uint32_t bs = ContainerOf(d).BlockSize();
    auto summary = ContainerOf(d).GetVolumeSummary(0);
    if (!summary) {
        std::fprintf(stderr, "cannot read volume 0: %s\n", summary.Message().c_str());
        return 1;
    }
    std::printf("%s: volume '%s', %llu files, %llu folders (as its superblock counts them)\n", o.image.c_str(),
                summary->name.c_str(), (unsigned long long)summary->numFiles,
                (unsigned long long)summary->numDirectories);
    QString img = QString::fromStdString(o.image), vsb = QString::number(summary->superblockPaddr);
    bool cold = true, failed = false;

    if (o.only.empty() || o.only == "walk") {
        // Every folder listed and every entry's attributes read, on a new
        // handle each run: nothing cached inside the library. The first walk
        // of a process also pays for the pages its memory grows into, which
        // a process that walked before has: fls pays it at every run, so a
        // child run of ours, a new process too, is timed beside it.
        Samples ours[2], first[2], firstProcess[2], fls[2];
        Walk w;
        uint64_t nodeReads = 0, nodesHeld = 0;
        auto oursRun = [&](bool c) {
            if (c) cold &= bench::DropFromPageCache(o.image);
            closeDisk(d);
            d = OpenImage(o.image);
            auto t = Clock::now();
            w = WalkAll(d);
            ours[c].Add(Seconds(t));
            nodeReads = ContainerOf(d).NodeReads();
            nodesHeld = ContainerOf(d).Cache().Count();
        };
        auto firstRun = [&](bool c) {
            if (c) cold &= bench::DropFromPageCache(o.image);
            double whole = -1, walk = bench::TimeChild({"--walk-once", "--image", img}, &whole);
            first[c].Add(walk);
            firstProcess[c].Add(walk < 0 ? -1 : whole);
        };
        QStringList flsArgs = {"-P", "apfs", "-B", vsb, "-r", "-p", img};
        auto flsRun = [&](bool c) {
            if (c) cold &= bench::DropFromPageCache(o.image);
            fls[c].Add(TimeTool("fls", flsArgs));
        };
        std::function<void(bool)> turns[3] = {oursRun, firstRun, flsRun};
        for (int temp = 0; temp < 2; ++temp)
            for (int r = 0; r < o.runs; ++r)
                for (int k = 0; k < 3; ++k) turns[(k + r) % 3](temp == 1);
        std::printf("\nwalk of %llu entries (%llu folders), %d runs each, seconds\n", (unsigned long long)w.entries,
                    (unsigned long long)w.folders, o.runs);
        const char *names[2] = {"warm", "cold"};
        for (int c = 0; c < 2; ++c) {
            auto row = [&](const char *what, const Samples &s) {
                PrintRow((std::string(what) + " " + names[c]).c_str(), s, "s");
            };
            row("corvane", ours[c]);
            row("corvane first walk", first[c]);
            row("  its whole process", firstProcess[c]);
            row("fls -r", fls[c]);
            PrintRatio((std::string("corvane/fls ") + names[c]).c_str(), ours[c], fls[c]);
            PrintRatio((std::string("first walk/fls ") + names[c]).c_str(), first[c], fls[c]);
        }
        std::printf("  (corvane: a process that walked before; first walk: a new process, the walk alone;\n"
                    "   its whole process: start, opening the image, the walk and the exit, as fls's figure)\n");
        if (!ours[0].Failed() && w.entries)
            std::printf("  per entry (warm median)  %.3f us\n", ours[0].Median() * 1e6 / double(w.entries));
        std::printf("  nodes read in one walk   %llu, of %llu distinct nodes held (%.2f reads per node)\n",
                    (unsigned long long)nodeReads, (unsigned long long)nodesHeld,
                    nodesHeld ? double(nodeReads) / double(nodesHeld) : 0.0);

        // What the walk found against fls's listing, as sets of paths.
        bool listed = false;
        std::string listing = bench::ToolOutput("fls", flsArgs, &listed);
        size_t deleted = 0;
        std::vector<std::string> theirs = bench::FlsPaths(listing, &deleted), mine;
        for (auto &path : bench::WalkPaths(d)) mine.push_back(bench::AsFlsWrites(std::move(path)));
        std::string diff = bench::ListDifference(mine, theirs, "corvane's walk", "fls -r -p");
        if (!listed) {
            std::printf("  fls failed: the walk is not compared\n");
            failed = true;
        } else if (!diff.empty()) {
            std::printf("  the walk's paths DIFFER from fls -r -p's:\n%s", diff.c_str());
            failed = true;
        } else {
            std::printf("  the walk's %zu paths equal fls -r -p's (not compared: the root folder itself and the\n"
                        "  private folder beside it, which neither lists; %zu entries fls marks deleted)\n",
                        mine.size(), deleted);
        }
    }

    if (o.only.empty() || o.only == "read") {
        uint64_t big = FindInRoot(d, o.file);
        FileLayout f = Layout(d, big);
        if (!big || f.extents.empty()) {
            std::fprintf(stderr, "no file %s with data in the volume's root folder\n", o.file.c_str());
            return 1;
        }
        // dd reads the same blocks inside the image: the span of the extents.
        uint64_t first = UINT64_MAX, end = 0;
        for (const auto &e : f.extents) {
            first = std::min(first, e.physBlock);
            end = std::max(end, e.physBlock + (e.length + bs - 1) / bs);
        }
        uint64_t spanBytes = (end - first) * bs;
        QStringList ddArgs = {"if=" + img, "of=/dev/null", "bs=1M", "iflag=skip_bytes,count_bytes",
                              "skip=" + QString::number(first * bs), "count=" + QString::number(spanBytes)};
        QStringList icatArgs = {"-P", "apfs", "-B", vsb, img, QString::number(big)};
        Samples ours[2], icat[2], dd[2];
        int oursRepeats = 0, icatRepeats = 0, ddRepeats = 0;
        uint64_t bytes = 0;
        auto oursRun = [&](Samples &s, bool isCold) {
            if (isCold) {
                cold &= bench::DropFromPageCache(o.image);
                auto t = Clock::now();
                bytes = ReadFile(d, big, bs);
                s.Add(bytes ? Seconds(t) : -1);
                return;
            }
            s.Add(TimedSample([&] { return (bytes = ReadFile(d, big, bs)) != 0; }, oursRepeats));
        };
        auto toolRun = [&](Samples &s, bool isCold, const char *tool, const QStringList &args, int &repeats) {
            if (isCold) {
                cold &= bench::DropFromPageCache(o.image);
                s.Add(TimeTool(tool, args));
                return;
            }
            s.Add(TimedSample([&] { return TimeTool(tool, args) >= 0; }, repeats));
        };
        for (int temp = 0; temp < 2; ++temp)
            for (int r = 0; r < o.runs; ++r) {
                bool c = temp == 1;
                if (r % 2 == 0) oursRun(ours[temp], c);
                toolRun(icat[temp], c, "icat", icatArgs, icatRepeats);
                toolRun(dd[temp], c, "dd", ddArgs, ddRepeats);
                if (r % 2 == 1) oursRun(ours[temp], c);
            }
        double mib = double(bytes) / (1 << 20);
        std::printf("\nread of %s: %.0f MiB in %zu extents; dd reads their span of %.0f MiB in the image\n",
                    o.file.c_str(), mib, f.extents.size(), double(spanBytes) / (1 << 20));
        std::printf("%d runs each, seconds per read (warm samples repeat a read for a second: corvane up to x%d, icat x%d, "
                    "dd x%d)\n",
                    o.runs, oursRepeats, icatRepeats, ddRepeats);
        const char *names[2] = {"warm", "cold"};
        for (int temp = 0; temp < 2; ++temp) {
            std::string a = std::string("corvane ") + names[temp], b = std::string("icat ") + names[temp],
                        c = std::string("dd ") + names[temp];
            PrintRow(a.c_str(), ours[temp], "s");
            PrintRow(b.c_str(), icat[temp], "s");
            PrintRow(c.c_str(), dd[temp], "s");
            if (!ours[temp].Failed() && !dd[temp].Failed())
                std::printf("  %-24s %.0f MiB/s against dd's %.0f MiB/s: %.2f of dd (medians)\n",
                            (std::string("throughput ") + names[temp]).c_str(), mib / ours[temp].Median(),
                            double(spanBytes) / (1 << 20) / dd[temp].Median(), dd[temp].Median() / ours[temp].Median());
        }
        QStringList ddToOutput = ddArgs;
        ddToOutput.removeAll("of=/dev/null");
        if (CompareRead(d, bs, f, first, icatArgs, ddToOutput))
            std::printf("  the file's bytes equal icat's, and dd's of the same blocks (by hash)\n");
        else
            failed = true;
    }
    if (!cold) std::printf("\nwarning: the image's pages could not be dropped: the cold runs are not cold\n");
    closeDisk(d);
    return failed ? 1 : 0;
}
