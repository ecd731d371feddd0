/*
 * Builds the disk images the partition tests read, as plain files in a temporary folder. Run
 * launches the real partitioning and formatting tools with the sbin folders put in front of PATH.
 * The Make functions use it to format separate sparse volume files, which CopyVolume then places
 * into an image at a byte offset. Byte helpers lay out MBR, GPT, Apple map and HFS header
 * structures directly, and OpenContainer opens a finished image for the code under test.
 */
#include "partitions/tests/DiskImageKit.h"
#include "testkit/Fixtures.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, which Run copies into the child's environment with its PATH entry
// replaced.
extern char** environ;

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace DiskImageKit {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in the buffer itself, so the path is taken from pattern
  // only after it succeeds; a failure throws.
  std::string pattern = (fs::temp_directory_path() / "ordanix-parts-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  mPath = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when something cannot be removed.
  std::error_code ec;
  fs::remove_all(mPath, ec);
}

int Run(const std::vector<std::string>& argv, const std::string& stdinText, std::string* output) {
  int inPipe[2], outPipe[2];
  if (::pipe(inPipe) != 0) return -1;
  if (::pipe(outPipe) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return -1;
  }
  // Everything the child needs is made before the fork: only exec-safe calls follow it.
  // The tools live in /usr/sbin, which a plain user's PATH may lack.
  std::string program = argv.at(0);
  // Only a bare name is looked up: the first executable copy in these four folders wins, and a
  // name found in none is left for execvpe to search on the rebuilt PATH.
  if (program.find('/') == std::string::npos) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
      std::string candidate = std::string(dir) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
    }
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The sbin folders go in front of the caller's PATH, so /home/u/bin becomes
  // PATH=/usr/sbin:/sbin:/home/u/bin; with no PATH set the tail is /usr/bin:/bin.
  const char* oldPath = std::getenv("PATH");
  std::string path = std::string("PATH=/usr/sbin:/sbin:") + (oldPath ? oldPath : "/usr/bin:/bin");
  std::vector<std::string> envText;
  // Every existing PATH entry is dropped so the child gets exactly the one built above.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "PATH=", 5) != 0) envText.emplace_back(*e);
  envText.push_back(path);
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  // In the child, stdout and stderr share one pipe, so output holds both interleaved; when exec
  // fails the child exits with 127, which Run then answers as the status.
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(outPipe[1], 2);
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    ::execvpe(program.c_str(), args.data(), env.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  // All input is written before any output is read; a failed write stops early, and closing the
  // write end afterwards gives the child end of file.
  size_t written = 0;
  while (written < stdinText.size()) {
    ssize_t n = ::write(inPipe[1], stdinText.data() + written, stdinText.size() - written);
    if (n <= 0) break;
    written += size_t(n);
  }
  ::close(inPipe[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(outPipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  ::close(outPipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = text;
  // A child ended by a signal rather than by exit answers -1, the same as a failed pipe or fork.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ASSERT_EQ returns only from this helper, not from the calling test, so callers check
// HasFailure() afterwards to stop.
void RunOrFail(const std::vector<std::string>& argv, const std::string& stdinText) {
  std::string output;
  int rc = Run(argv, stdinText, &output);
  ASSERT_EQ(rc, 0) << argv[0] << " failed:\n" << output;
}

bool HaveTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// O_TRUNC discards earlier contents and ftruncate sets the length without writing data, so the
// file reads as zeros; calling it again resets an image.
void CreateFile(const fs::path& file, int64_t size) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::runtime_error("cannot create " + file.string());
  ::close(fd);
}

// The file is not truncated: bytes outside the written range stay, and a write past the end grows
// it.
void WriteBytes(const fs::path& file, int64_t offset, const Bytes& bytes) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
  ::close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short write to " + file.string());
}

Bytes ReadBytes(const fs::path& file, int64_t offset, size_t length) {
  Bytes bytes(length);
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  ssize_t n = ::pread(fd, bytes.data(), length, offset);
  ::close(fd);
  // A read at or past the end, or a failed one, answers a shorter or empty buffer.
  bytes.resize(n > 0 ? size_t(n) : 0);
  return bytes;
}

void CopyVolume(const fs::path& volume, const fs::path& image, int64_t offset) {
  int in = ::open(volume.c_str(), O_RDONLY);
  int out = ::open(image.c_str(), O_RDWR);
  if (in < 0 || out < 0) throw std::runtime_error("cannot copy " + volume.string());
  off_t end = ::lseek(in, 0, SEEK_END);
  off_t pos = 0;
  Bytes buffer(1 << 20);
  // Only data extents are copied, so holes in the volume stay unwritten in the image; byte p of
  // the volume lands at offset + p.
  while (pos < end) {
    // SEEK_DATA fails when no data lies at or after pos, which ends the walk.
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = end;
    for (off_t p = data; p < hole;) {
      size_t want = static_cast<size_t>(std::min<off_t>(hole - p, off_t(buffer.size())));
      ssize_t n = ::pread(in, buffer.data(), want, p);
      if (n <= 0 || ::pwrite(out, buffer.data(), size_t(n), offset + p) != n) {
        ::close(in);
        ::close(out);
        throw std::runtime_error("copy failed");
      }
      p += n;
    }
    pos = hole;
  }
  ::close(in);
  ::close(out);
}

// Lowest byte first: PutLE(b, 8, 2048, 4) writes 00 08 00 00 at bytes 8 to 11.
void PutLE(Bytes& b, size_t offset, uint64_t value, int width) {
  if (b.size() < offset + size_t(width)) b.resize(offset + size_t(width));
  for (int i = 0; i < width; ++i) b[offset + size_t(i)] = uint8_t(value >> (8 * i));
}

void PutBE(Bytes& b, size_t offset, uint64_t value, int width) {
  if (b.size() < offset + size_t(width)) b.resize(offset + size_t(width));
  for (int i = 0; i < width; ++i) b[offset + size_t(i)] = uint8_t(value >> (8 * (width - 1 - i)));
}

void PutText(Bytes& b, size_t offset, const std::string& text) {
  if (b.size() < offset + text.size()) b.resize(offset + text.size());
  std::memcpy(b.data() + offset, text.data(), text.size());
}

void MakeFAT(const fs::path& file, int64_t size, int fatBits, const std::string& label) {
  CreateFile(file, size);
  std::vector<std::string> argv = {"mkfs.fat", "-F", std::to_string(fatBits)};
  if (!label.empty()) argv.insert(argv.end(), {"-n", label});
  argv.push_back(file.string());
  RunOrFail(argv);
}

void MakeExFAT(const fs::path& file, int64_t size) {
  CreateFile(file, size);
  RunOrFail({"mkfs.exfat", "-L", "EXVOL", file.string()});
}

void MakeExt(const fs::path& file, int64_t size, const std::string& kind, const std::string& label) {
  CreateFile(file, size);
  RunOrFail({"mkfs." + kind, "-q", "-F", "-L", label, file.string()});
}

void MakeNTFS(const fs::path& file, int64_t size) {
  CreateFile(file, size);
  RunOrFail({"mkntfs", "-q", "-F", "-Q", "-L", "NTVOL", file.string()});
}

void MakeAPFS(const fs::path& file, int64_t size) {
  CreateFile(file, size);
  RunOrFail({"mkapfs", "-L", "testvol", file.string()});
}

// Boot code is cut at 446 bytes so it cannot reach the slot table, and slots past the fourth are
// ignored. Slot i starts at byte 446 + 16 × i, and only its status, type, first sector and count
// are set.
Bytes MBRBlock(const std::vector<MBRSlot>& slots, const Bytes& bootCode) {
  Bytes b(512, 0);
  std::copy(bootCode.begin(), bootCode.begin() + std::min<size_t>(bootCode.size(), 446), b.begin());
  for (size_t i = 0; i < slots.size() && i < 4; ++i) {
    size_t e = 446 + 16 * i;
    b[e] = slots[i].status;
    b[e + 4] = slots[i].type;
    PutLE(b, e + 8, slots[i].firstSector, 4);
    PutLE(b, e + 12, slots[i].sectorCount, 4);
  }
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

void WriteGPT(const fs::path& image, const GPTLayout& layout, const std::vector<GPTPart>& parts) {
  uint64_t sectors = fs::file_size(image) / layout.sectorSize;
  // One protective slot of type EE starts at sector 1 and covers the rest of the disk, capped at
  // the 32-bit maximum a slot holds.
  Bytes mbr = MBRBlock({{0, 0xEE, 1, uint32_t(std::min<uint64_t>(sectors - 1, 0xFFFFFFFF))}});
  WriteBytes(image, 0, mbr);
  Bytes header(layout.sectorSize, 0);
  PutText(header, 0, layout.signature);
  PutLE(header, 8, layout.revision, 4);
  PutLE(header, 12, layout.headerSize, 4);
  // Current header at 1, backup at the last sector, usable range 34 to sectors - 34 whatever
  // entryLBA is: a 4 MiB image of 512-byte sectors gets 8191 and 8158. The CRC fields stay zero.
  PutLE(header, 24, 1, 8);
  PutLE(header, 32, sectors - 1, 8);
  PutLE(header, 40, 34, 8);
  PutLE(header, 48, sectors - 34, 8);
  PutLE(header, 72, layout.entryLBA, 8);
  PutLE(header, 80, layout.entryCount, 4);
  PutLE(header, 84, layout.entrySize, 4);
  WriteBytes(image, layout.sectorSize, header);
  Bytes entries;
  // Damaged layouts keep a stride the test can write.
  const size_t stride = layout.entrySize >= 128 && layout.entrySize <= 4096 ? layout.entrySize : 128;
  for (size_t i = 0; i < parts.size(); ++i) {
    // With entrySize 64 or 0 the entries still go at 128-byte steps; with 256 each takes 256 bytes
    // and its tail stays zero.
    size_t e = i * stride;
    const GPTPart& p = parts[i];
    entries.resize(std::max(entries.size(), e + stride));
    std::copy(p.typeGUID.begin(), p.typeGUID.end(), entries.begin() + long(e));
    std::copy(p.uniqueGUID.begin(), p.uniqueGUID.end(), entries.begin() + long(e) + 16);
    PutLE(entries, e + 32, p.firstLBA, 8);
    PutLE(entries, e + 40, p.lastLBA, 8);
    PutLE(entries, e + 48, p.attributes, 8);
    // Names are cut at 36 UTF-16 units, each stored as two little-endian bytes, so a 36-unit name
    // leaves no zero after it.
    for (size_t c = 0; c < p.name.size() && c < 36; ++c) PutLE(entries, e + 56 + 2 * c, p.name[c], 2);
  }
  // Entries are written only as far as the image reaches; the image never grows.
  const uint64_t size = fs::file_size(image);
  // The start is compared in sectors before it is multiplied into bytes, so a huge entryLBA skips
  // the write instead of overflowing; an array at sector 8190 of a 4 MiB image gets at most the
  // 1024 bytes left.
  if (!entries.empty() && layout.entryLBA < size / layout.sectorSize) {
    uint64_t at = layout.entryLBA * layout.sectorSize;
    entries.resize(std::min<uint64_t>(entries.size(), size - at));
    WriteBytes(image, int64_t(at), entries);
  }
}

void WriteAPM(const fs::path& image, bool driverDescriptor, const std::vector<APMPart>& parts, int32_t mapEntries,
              uint32_t mapStart) {
  if (driverDescriptor) {
    Bytes ddm(512, 0);
    PutText(ddm, 0, "ER");
    PutBE(ddm, 2, 512, 2);
    WriteBytes(image, 0, ddm);
  }
  // The map's own entry, 63 blocks long, always comes first, so the caller's first part lands in
  // block 2.
  std::vector<APMPart> all = {{mapStart, 63, "Apple_partition_map", "Apple"}};
  all.insert(all.end(), parts.begin(), parts.end());
  int32_t count = mapEntries != 0 ? mapEntries : int32_t(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    Bytes e(512, 0);
    PutText(e, 0, "PM");
    PutBE(e, 4, uint32_t(count), 4);
    PutBE(e, 8, all[i].start, 4);
    PutBE(e, 12, all[i].count, 4);
    PutText(e, 16, all[i].name.substr(0, 31));
    PutText(e, 48, all[i].type.substr(0, 32));
    // Entries always go to blocks 1, 2, 3 and on; mapStart changes only the start recorded in the
    // map's own entry, so mapStart 2 gives a map in block 1 that claims to start at 2.
    WriteBytes(image, int64_t(512 * (i + 1)), e);
  }
}

void WriteHFSHeader(const fs::path& image, int64_t offset, uint16_t signature, bool journaled) {
  Bytes h(512, 0);
  PutBE(h, 0, signature, 2);
  // 0x4244, which the tests use for classic HFS, gets version 0; every other signature gets 4.
  PutBE(h, 2, signature == 0x4244 ? 0 : 4, 2);
  PutBE(h, 8, journaled ? 0x4846534A : 0x31302E30, 4);  // "HFSJ" or "10.0"
  WriteBytes(image, offset + 1024, h);
}

}  // namespace DiskImageKit

#include "containers/Container.h"
#include "devices/LocalFile.h"

namespace DiskImageKit {

std::filesystem::path FixturesDir() {
  return testkit::ApfsFixturesDir();
}

std::shared_ptr<Container> OpenContainer(const std::filesystem::path& image, int32_t blockSize) {
  auto file = std::make_shared<LocalFile>(image, false, blockSize);
  if (!file->Open()) throw std::runtime_error("cannot open " + image.string() + ": " + file->LastErrorMsg());
  return std::make_shared<Container>(file, blockSize, false);
}

}  // namespace DiskImageKit
