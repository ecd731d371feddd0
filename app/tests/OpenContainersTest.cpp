// Opening images, devices and mounted volumes: which browser windows open
// at which byte offsets, and the messages when none does.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>

#include <cstring>
#include <fstream>
#include <set>

#include "apfs/Corvane.h"
#include "app/tests/AppShellTestKit.h"
#include "fileswin/FilesWin.h"
#include "fileswin/tests/FilesWinAccess.h"
#include "imagecodec/CompressedImageWriter.h"
#include "partitions/tests/DiskImageKit.h"
#include "testkit/Fixtures.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

namespace {

using appshelltest::Browser;
namespace fs = std::filesystem;

// Every refusal names its source; the library's words, where it gave some,
// follow the line that names it.
constexpr const char* kNoAPFSHead = "This disk image does not appear to have any APFS partitions: ";
std::string noAPFS(const fs::path& source) { return kNoAPFSHead + source.string() + "\n\n<library>"; }
std::string folderRefused(const fs::path& folder) {
  return "Can't open directories, but only image files and volumes (disks): " + folder.string();
}
std::string unreadable(const fs::path& source) { return "Can't open or read this disk image: " + source.string(); }
constexpr const char* kErrorsHead = "There were errors opening the APFS container at byte 0 of ";
constexpr const char* kErrorsTail = "\n\nMake sure the APFS volumes in this container are not mounted.";
// The errors box with the library's own words in the middle left out.
std::string errorsBox(const fs::path& source) { return kErrorsHead + source.string() + ".\n\n<library>" + kErrorsTail; }

// The message boxes shown, the library's words in a box replaced by
// "<library>" once the box's layout around them is checked: they are there,
// and they say at which byte the container was looked for.
std::vector<std::string> shownBoxes(const RecordingUi& ui) {
  std::vector<std::string> boxes = ui.MessageBoxes();
  const std::string tail = kErrorsTail;
  for (std::string& box : boxes) {
    const size_t words = box.find("\n\n");
    if (words == std::string::npos) continue;
    const bool errors = box.rfind(kErrorsHead, 0) == 0 && box.size() >= words + 2 + tail.size() &&
                        box.compare(box.size() - tail.size(), tail.size(), tail) == 0;
    const bool refused = box.rfind(kNoAPFSHead, 0) == 0;
    const size_t end = errors ? box.size() - tail.size() : box.size();
    const std::string library = box.substr(words + 2, end - words - 2);
    if (!(errors || refused) || library.empty()) continue;
    EXPECT_TRUE(errors || library.find("at byte 0") != std::string::npos) << box;
    box = box.substr(0, words + 2) + "<library>" + (errors ? tail : "");
  }
  return boxes;
}

// A volume as a window shows it: its name and the names in its root folder.
struct Shown {
  std::string volume;
  std::set<std::string> root;
  bool operator==(const Shown&) const = default;
};
void PrintTo(const Shown& s, std::ostream* os) {
  *os << s.volume << " {";
  for (const std::string& name : s.root) *os << " " << name;
  *os << " }";
}
Shown shownBy(const Corvane::APFSDiskRef& disk) {
  if (!disk || disk->Volumes.empty()) return {"(nothing open)", {}};
  const Corvane::APFSVolumeRef volume = disk->Volumes.front();
  Shown shown{volume->name, {}};
  const Corvane::APFSDirectoryRef root = volume->ReadDir(2);
  for (int32_t i = 0; i < root->Count(); ++i) shown.root.insert(root->Entry(i)->name);
  return shown;
}

class OpenContainersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell().windows->browsers.clear();
    shell().ui->Clear();
    CurrentApp()->SetSystemTables({});
  }
  static appshelltest::Shell& shell() { return appshelltest::TheShell(); }
  static fs::path fixture(const char* name) { return testkit::ApfsFixturesDir() / name; }

  // A GPT disk of 512-byte sectors with two APFS containers (at sectors 40
  // and 8232) and a data partition between them.
  fs::path twoContainerImage() {
    const fs::path image = mDir / "two-containers.img";
    DiskImageKit::CreateFile(image, 10 << 20);
    auto part = [](const DiskImageKit::Bytes& type, uint8_t id, uint64_t first, uint64_t last) {
      DiskImageKit::GPTPart p;
      p.typeGUID = type;
      p.uniqueGUID = DiskImageKit::Bytes(16, id);
      p.firstLBA = first;
      p.lastLBA = last;
      return p;
    };
    DiskImageKit::WriteGPT(image, {}, {part(DiskImageKit::kAPFSType, 1, 40, 40 + 8112 - 1),
                                       part(DiskImageKit::kBasicDataType, 2, 8152, 8231),
                                       part(DiskImageKit::kAPFSType, 3, 8232, 8232 + 8112 - 1)});
    DiskImageKit::CopyVolume(fixture("bare-container.raw"), image, 40 * 512);
    DiskImageKit::CopyVolume(fixture("bare-container.raw"), image, 8232 * 512);
    return image;
  }

  DiskImageKit::TempDir mDir;
};

TEST_F(OpenContainersTest, ImagesFilesAndFoldersGiveWindowsOrTheirMessage) {
  std::ofstream(mDir / "notes.txt") << "just some text, no disk here\n";
  std::ofstream(mDir / "empty.img");
  fs::create_directory(mDir / "folder");
  ASSERT_EQ(::mkfifo((mDir / "fifo").c_str(), 0600), 0);
  // A listening socket: opening it fails at once instead of blocking.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (mDir / "sock").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    fs::path path;
    std::vector<Browser> browsers;
    std::vector<std::string> messages;
    int beeps;
  };
  const fs::path gpt = fixture("gpt-features.img"), bare = fixture("bare-container.raw");
  const fs::path two = twoContainerImage();
  // The same disk in our compressed image format opens the same way.
  const fs::path packed = mDir / "gpt-features.oimg";
  {
    std::ifstream in(gpt, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    CompressedImageWriter writer(packed, CompressedImageWriter::Type::ZLib, 512, bytes.size());
    ASSERT_TRUE(writer.Open());
    ASSERT_TRUE(writer.Write(bytes.data(), bytes.size()));
    ASSERT_TRUE(writer.Close()) << writer.ErrorText();
  }
  const std::vector<Case> cases = {
      {gpt, {{gpt.string(), 20480}}, {}, 0},
      {packed, {{packed.string(), 20480}}, {}, 0},
      {two, {{two.string(), 40 * 512}, {two.string(), 8232 * 512}}, {}, 0},
      {bare, {{bare.string(), 0}}, {}, 0},
      // The library, tried on the whole source, says why it is no container.
      {mDir / "notes.txt", {}, {noAPFS(mDir / "notes.txt")}, 1},
      {mDir / "empty.img", {}, {noAPFS(mDir / "empty.img")}, 1},
      {mDir / "folder", {}, {folderRefused(mDir / "folder")}, 1},
      {mDir / "missing.img", {}, {unreadable(mDir / "missing.img")}, 1},
      {mDir / "fifo", {}, {unreadable(mDir / "fifo")}, 1},  // never waits for a writer
      {mDir / "sock", {}, {unreadable(mDir / "sock")}, 1},
      {"/dev/null", {}, {unreadable(fs::path("/dev/null"))}, 1},  // a character device
  };
  for (const Case& k : cases) {
    SetUp();
    CurrentApp()->ShowAPFSContainers(k.path);
    EXPECT_EQ(shell().windows->browsers, k.browsers) << k.path;
    EXPECT_EQ(shownBoxes(*shell().ui), k.messages) << k.path;
    EXPECT_EQ(shell().ui->Beeps(), k.beeps) << k.path;
  }
  ::close(sock);

  // A relative path is made absolute; opening twice opens twice.
  SetUp();
  const fs::path before = fs::current_path();
  fs::current_path(gpt.parent_path());
  CurrentApp()->ShowAPFSContainers("gpt-features.img");
  CurrentApp()->ShowAPFSContainers("gpt-features.img");
  fs::current_path(before);
  EXPECT_EQ(shell().windows->browsers, (std::vector<Browser>{{gpt.string(), 20480}, {gpt.string(), 20480}}));
}

TEST_F(OpenContainersTest, AContainerTheMapMissesIsTriedWholeAndTheLibrarysWordsShown) {
  // Without its magic in block 0 the container is in no map; the library,
  // tried on the whole source, opens it from the copy in block 2 and says so.
  const fs::path image = mDir / "damaged-block0.raw";
  fs::copy_file(fixture("bare-container.raw"), image);
  fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);
  DiskImageKit::WriteBytes(image, 32, DiskImageKit::Bytes{'X', 'X', 'X', 'X'});
  CurrentApp()->ShowAPFSContainers(image);
  EXPECT_EQ(shell().windows->browsers, (std::vector<Browser>{{image.string(), 0}}));
  EXPECT_EQ(shownBoxes(*shell().ui), std::vector<std::string>{errorsBox(image)});
  EXPECT_EQ(shell().ui->Beeps(), 0);
  ASSERT_EQ(shell().ui->MessageBoxes().size(), 1u);
  EXPECT_NE(shell().ui->MessageBoxes()[0].find("block 0"), std::string::npos) << shell().ui->MessageBoxes()[0];
}

// Sources handed over together, as "ordanix a.img b.img c.img" hands them:
// each that fails is told once, by a message that names it.
TEST_F(OpenContainersTest, SourcesThatFailTogetherAreEachNamedOnce) {
  std::ofstream(mDir / "a.img") << "no disk here\n";
  std::ofstream(mDir / "b.img");
  // A GPT disk whose only partition holds data: its map reads, no container.
  const fs::path c = mDir / "c.img";
  DiskImageKit::CreateFile(c, 1 << 20);
  DiskImageKit::GPTPart data;
  data.typeGUID = DiskImageKit::kBasicDataType;
  data.uniqueGUID = DiskImageKit::Bytes(16, 7);
  data.firstLBA = 40;
  data.lastLBA = 1000;
  DiskImageKit::WriteGPT(c, {}, {data});
  fs::create_directory(mDir / "d");

  for (const char* name : {"a.img", "b.img", "c.img", "missing.img", "d"})
    CurrentApp()->Event_OpenDocument(mDir / name);
  EXPECT_TRUE(shell().windows->browsers.empty());
  EXPECT_EQ(shownBoxes(*shell().ui), (std::vector<std::string>{noAPFS(mDir / "a.img"), noAPFS(mDir / "b.img"),
                                                                noAPFS(mDir / "c.img"),
                                                                unreadable(mDir / "missing.img"),
                                                                folderRefused(mDir / "d")}));
  EXPECT_EQ(shell().ui->Beeps(), 5);
}

// A container whose newest checkpoint is damaged is found as a container and
// opens as of the checkpoint before, without a box: its window's line under
// the tree says so.
TEST_F(OpenContainersTest, AContainerOpenedAsOfAnOlderCheckpointSaysSoInItsWindow) {
  ApfsBuilder::Container container;
  container.AddVolume("Kept").AddFile(ApfsBuilder::RootFolder, "kept.txt", "kept\n");
  const fs::path image = mDir / "damaged-checkpoint.img";
  ApfsBuilder::WriteOptions options;
  options.DamagedNewestCheckpoint = true;
  container.Write(image.string(), options);

  shell().windows->opening = [](const std::string& path, int64_t offset, int sourceFd) {
    BrowserWindows()->OpenBrowser(path, offset, sourceFd);
  };
  CurrentApp()->ShowAPFSContainers(image);
  shell().windows->opening = nullptr;
  EXPECT_EQ(shell().windows->browsers, (std::vector<Browser>{{image.string(), 0}}));
  EXPECT_EQ(shell().ui->MessageBoxes(), std::vector<std::string>{});
  std::vector<FilesWin*> windows;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* browser = dynamic_cast<FilesWin*>(w); browser && browser->isVisible()) windows.push_back(browser);
  ASSERT_EQ(windows.size(), 1u);
  const std::string line = Controls(windows[0]).leftMsgLbl->text().toStdString();
  EXPECT_NE(line.find("fails its checksum, passed over"), std::string::npos) << line;
  EXPECT_NE(line.find("read as of transaction 3"), std::string::npos) << line;
  EXPECT_TRUE(windows[0]->grab().save(
      QString::fromStdString((appshelltest::ScreensFolder() / "app-window-of-damaged-checkpoint.png").string())));
  appshelltest::CloseAllWindows();
}

TEST_F(OpenContainersTest, AMountedVolumeOpensEveryContainerOfItsWholeDisk) {
  // A fake kernel: /mnt/apfs is mounted from the second partition of sdb,
  // /mnt/ram is a tmpfs, /mnt/gone is on a disk that cannot be opened.
  const fs::path dev = mDir / "dev", sys = mDir / "sys", mnt = mDir / "mnt";
  for (const char* d : {"apfs", "ram", "gone", "plain"}) fs::create_directories(mnt / d);
  fs::create_directories(dev);
  fs::create_symlink(twoContainerImage(), dev / "sdb");  // the whole disk
  auto addDevice = [&](const std::string& folder, bool partition) {
    fs::create_directories(sys / "devices" / folder);
    fs::create_directories(sys / "class/block");
    fs::create_directory_symlink(fs::path("../../devices") / folder, sys / "class/block" / fs::path(folder).filename());
    if (partition) std::ofstream(sys / "devices" / folder / "partition") << "2\n";
  };
  addDevice("sdb", false);
  addDevice("sdb/sdb2", true);
  addDevice("sdc", false);
  addDevice("sdc/sdc1", true);
  std::ofstream(mDir / "mountinfo") << "1 0 8:18 / " << (mnt / "apfs").string() << " rw - apfs " << (dev / "sdb2").string()
                                    << " rw\n"
                                    << "2 0 0:40 / " << (mnt / "ram").string() << " rw - tmpfs tmpfs rw\n"
                                    << "3 0 8:33 / " << (mnt / "gone").string() << " rw - ext4 "
                                    << (dev / "sdc1").string() << " rw\n";
  CurrentApp()->SetSystemTables({mDir / "mountinfo", sys / "class/block", dev});

  CurrentApp()->ShowAPFSContainers(mnt / "apfs/");
  // Every container of the disk, not only the one of the mounted volume.
  EXPECT_EQ(shell().windows->browsers,
            (std::vector<Browser>{{(dev / "sdb").string(), 40 * 512}, {(dev / "sdb").string(), 8232 * 512}}));
  EXPECT_TRUE(shell().ui->MessageBoxes().empty());

  // A ".." after a symbolic link leads where the kernel says: jump/.. is mnt.
  fs::create_directory_symlink(mnt / "ram", mDir / "jump");
  SetUp();
  CurrentApp()->SetSystemTables({mDir / "mountinfo", sys / "class/block", dev});
  CurrentApp()->ShowAPFSContainers(mDir / "jump/../apfs");
  EXPECT_EQ(shell().windows->browsers,
            (std::vector<Browser>{{(dev / "sdb").string(), 40 * 512}, {(dev / "sdb").string(), 8232 * 512}}));
  EXPECT_TRUE(shell().ui->MessageBoxes().empty());

  struct Case {
    const char* folder;
    std::string message;
  };
  for (const Case& k : {Case{"ram", folderRefused(mnt / "ram")}, Case{"plain", folderRefused(mnt / "plain")},
                        Case{"gone", "Can't open or read from " + (dev / "sdc").string()}}) {
    SetUp();
    CurrentApp()->SetSystemTables({mDir / "mountinfo", sys / "class/block", dev});
    CurrentApp()->ShowAPFSContainers(mnt / k.folder);
    EXPECT_TRUE(shell().windows->browsers.empty()) << k.folder;
    EXPECT_EQ(shell().ui->MessageBoxes(), std::vector<std::string>{k.message}) << k.folder;
    EXPECT_EQ(shell().ui->Beeps(), 1) << k.folder;
  }
}

// Another image renamed onto the path after its map was read, before the
// windows open (the factory's hook stands in that gap): every window reads
// the image whose map was read, by the map's road (a plain and a compressed
// image) and by the road of the whole source handed to the library.
TEST_F(OpenContainersTest, TheWindowsReadTheImageWhoseMapWasRead) {
  // Two bare containers alike but for their volume and file names, block 0
  // spoilt in both: no map finds them, the library does.
  auto bare = [&](const fs::path& image, const std::string& name) {
    ApfsBuilder::Container container;
    container.AddVolume(name).AddFile(ApfsBuilder::RootFolder, name + ".txt", "from " + name + "\n");
    container.Write(image.string(), {});
    DiskImageKit::WriteBytes(image, 32, DiskImageKit::Bytes{'X', 'X', 'X', 'X'});
    return image;
  };
  auto copy = [&](const char* name, const fs::path& to) {
    fs::copy_file(fixture(name), to);
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
    return to;
  };
  auto pack = [&](const char* name, const fs::path& to) {
    std::ifstream in(fixture(name), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    CompressedImageWriter writer(to, CompressedImageWriter::Type::ZLib, 512, bytes.size());
    EXPECT_TRUE(writer.Open() && writer.Write(bytes.data(), bytes.size()) && writer.Close()) << writer.ErrorText();
    return to;
  };
  struct Case {
    const char* road;
    fs::path image, other;
    int64_t offset;
    size_t boxes;  // the library's words on the spoilt block 0
  };
  const Case cases[] = {
      {"the map", copy("gpt-features.img", mDir / "gpt.img"), copy("gpt-case-sensitive.img", mDir / "gpt-other.img"),
       20480, 0},
      {"the whole source", bare(mDir / "bare.img", "Scanned"), bare(mDir / "bare-other.img", "Other"), 0, 1},
      {"a compressed image's map", pack("gpt-features.img", mDir / "gpt.oimg"),
       pack("gpt-case-sensitive.img", mDir / "gpt-other.oimg"), 20480, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.road);
    SetUp();
    std::string err;
    const Shown scanned = shownBy(Corvane::APFSDisk::Open(k.image.string(), k.offset, err));
    const Shown other = shownBy(Corvane::APFSDisk::Open(k.other.string(), k.offset, err));
    ASSERT_NE(scanned, other);

    shell().windows->opening = [&](const std::string& path, int64_t offset, int sourceFd) {
      if (fs::exists(k.other)) fs::rename(k.other, k.image);
      BrowserWindows()->OpenBrowser(path, offset, sourceFd);
    };
    CurrentApp()->ShowAPFSContainers(k.image);
    shell().windows->opening = nullptr;
    EXPECT_EQ(shell().windows->browsers, (std::vector<Browser>{{k.image.string(), k.offset}}));
    EXPECT_EQ(shell().ui->MessageBoxes().size(), k.boxes);
    EXPECT_FALSE(fs::exists(k.other)) << "the other image is at the path now";

    std::vector<FilesWin*> windows;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* browser = dynamic_cast<FilesWin*>(w); browser && browser->isVisible()) windows.push_back(browser);
    EXPECT_EQ(windows.size(), 1u);
    for (FilesWin* window : windows) {
      EXPECT_EQ(window->windowTitle().toStdString(), k.image.string());
      EXPECT_EQ(shownBy(window->Disk()), scanned);
      const fs::path picture = appshelltest::ScreensFolder() / ("app-window-of-scanned-image-" +
                                                                std::to_string(&k - cases) + ".png");
      EXPECT_TRUE(window->grab().save(QString::fromStdString(picture.string())));
    }
    appshelltest::CloseAllWindows();
  }
}

TEST_F(OpenContainersTest, ContainersOfADiskWith4096ByteSectorsOpenAtTheirByteOffset) {
  // A real block device of 4096-byte sectors: a loop device over an image
  // with a GPT in 4096-byte blocks and an APFS container at block 6.
  const fs::path image = mDir / "4k.img";
  DiskImageKit::CreateFile(image, 8 << 20);
  DiskImageKit::GPTLayout layout;
  layout.sectorSize = 4096;
  DiskImageKit::GPTPart part;
  part.typeGUID = DiskImageKit::kAPFSType;
  part.uniqueGUID = DiskImageKit::Bytes(16, 0x42);
  part.firstLBA = 6;
  part.lastLBA = 6 + 1014 - 1;
  DiskImageKit::WriteGPT(image, layout, {part});
  DiskImageKit::CopyVolume(fixture("bare-container.raw"), image, 6 * 4096);

  std::string device;
  if (DiskImageKit::Run({"losetup", "--find", "--show", "--read-only", "--sector-size", "4096", image.string()}, {},
                        &device) != 0)
    GTEST_SKIP() << "no loop device here: " << device;
  while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
  CurrentApp()->ShowAPFSContainers(device);
  DiskImageKit::Run({"losetup", "--detach", device});
  EXPECT_EQ(shell().windows->browsers, (std::vector<Browser>{{device, 6 * 4096}}));
  EXPECT_TRUE(shell().ui->MessageBoxes().empty());
}

}  // namespace
