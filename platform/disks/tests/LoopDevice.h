#pragma once
// A real read-only loop device over an image file, for the length of a test:
// attached with losetup, detached when the object goes; and a file system
// mounted on one. Only root may; where that is not allowed WhyNot says why,
// for GTEST_SKIP.

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/disks/CommandRunner.h"

namespace testloop {

class LoopDevice {
 public:
  // options: more of losetup's ("-o", "1M", "--sizelimit", "1M").
  // writable: without "-r".
  explicit LoopDevice(const std::filesystem::path& image, const std::vector<std::string>& options = {},
                      bool writable = false) {
    if (::geteuid() != 0) {
      mWhyNot = "loop devices need root";
      return;
    }
    std::vector<std::string> argv = {"losetup", "-f", "--show"};
    if (!writable) argv.push_back("-r");
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image.string());
    CommandRunner::Result r = CommandRunner::Run(argv, 60000, false);
    // The device's name has a line of its own among any warnings.
    std::string path;
    for (size_t at = 0; at < r.output.size() && path.empty();) {
      const size_t end = std::min(r.output.find('\n', at), r.output.size());
      if (r.output.compare(at, 9, "/dev/loop") == 0) path = r.output.substr(at, end - at);
      at = end + 1;
    }
    if (!r.started || r.exitCode != 0 || path.empty()) {
      mWhyNot = "losetup failed: " + r.output;
      return;
    }
    mPath = path;
  }
  ~LoopDevice() {
    if (mPartitionsAdded) CommandRunner::Run({"partx", "-d", mPath}, 60000, false);
    if (!mPath.empty()) CommandRunner::Run({"losetup", "-d", mPath}, 60000, false);
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool Attached() const { return !mPath.empty(); }
  const std::string& WhyNot() const { return mWhyNot; }
  const std::string& Path() const { return mPath; }           // "/dev/loop3"
  std::string Name() const { return mPath.substr(5); }         // "loop3"

  // The device of partition n ("/dev/loop3p1"), added with partx where the
  // kernel did not read the table itself; "" when there is none.
  std::string Partition(int n) {
    const std::string path = mPath + "p" + std::to_string(n);
    if (mPath.empty()) return "";
    if (!std::filesystem::exists(path) && !mPartitionsAdded) {
      mPartitionsAdded = true;
      CommandRunner::Run({"partx", "-a", mPath}, 60000, false);
    }
    return std::filesystem::exists(path) ? path : "";
  }

  // Puts another image of the same size under the device without detaching
  // it (no other process can take the device in between): the kernel counts
  // that as a new medium. "" on success, else the reason.
  std::string ChangeImage(const std::filesystem::path& image) {
    int dev = ::open(mPath.c_str(), O_RDONLY | O_CLOEXEC);
    int file = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    std::string error;
    if (dev < 0 || file < 0 || ::ioctl(dev, LOOP_CHANGE_FD, file) != 0) error = std::strerror(errno);
    if (file >= 0) ::close(file);
    if (dev >= 0) ::close(dev);
    return error;
  }

 private:
  std::string mPath;
  std::string mWhyNot;
  bool mPartitionsAdded = false;
};

// A new file system on a device, mounted on folder for the length of a
// test (root only); unmounted when the object goes, before the loop device
// under it is detached. type: "ext4", or "btrfs" (its data and metadata
// mixed, so that a device of a few MiB takes one).
class MountedFileSystem {
 public:
  MountedFileSystem(const std::string& device, const std::filesystem::path& folder,
                    const std::string& type = "ext4") {
    using Argv = std::vector<std::string>;
    const Argv mkfs = type == "btrfs" ? Argv{"mkfs.btrfs", "-q", "-f", "--mixed", device}
                                      : Argv{"mkfs." + type, "-q", "-F", device};
    CommandRunner::Result r = CommandRunner::Run(mkfs, 60000, false);
    if (!r.started || r.exitCode != 0) {
      mWhyNot = mkfs[0] + (r.started ? " failed: " + r.output : " is not installed");
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (::mount(device.c_str(), folder.c_str(), type.c_str(), MS_NOSUID | MS_NODEV, nullptr) != 0) {
      mWhyNot = "mount -t " + type + " failed: " + std::strerror(errno);
      return;
    }
    mFolder = folder;
  }
  // An overlay of lower and upper (its work folder beside upper) on folder.
  static MountedFileSystem Overlay(const std::filesystem::path& lower, const std::filesystem::path& upper,
                                   const std::filesystem::path& folder) {
    MountedFileSystem overlay;
    const std::filesystem::path work = upper.parent_path() / (upper.filename().string() + "-work");
    std::error_code ec;
    for (const auto& f : {lower, upper, work, folder}) std::filesystem::create_directories(f, ec);
    const std::string options =
        "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
    if (::geteuid() != 0) overlay.mWhyNot = "overlays need root";
    else if (::mount("overlay", folder.c_str(), "overlay", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      overlay.mWhyNot = std::string("mount -t overlay failed: ") + std::strerror(errno);
    else
      overlay.mFolder = folder;
    return overlay;
  }
  // What a mount command (a FUSE file system's) mounts on folder, the last
  // of argv; unmounted as any other.
  static MountedFileSystem ByCommand(const std::vector<std::string>& argv) {
    MountedFileSystem mounted;
    std::error_code ec;
    std::filesystem::create_directories(argv.back(), ec);
    if (::geteuid() != 0) {
      mounted.mWhyNot = "mounts need root";
      return mounted;
    }
    CommandRunner::Result r = CommandRunner::Run(argv, 60000, false);
    if (!r.started) mounted.mWhyNot = argv[0] + " is not installed";
    else if (r.exitCode != 0) mounted.mWhyNot = argv[0] + " failed: " + r.output;
    else mounted.mFolder = argv.back();
    return mounted;
  }
  MountedFileSystem(MountedFileSystem&& other) noexcept
      : mFolder(std::exchange(other.mFolder, {})), mWhyNot(std::move(other.mWhyNot)) {}
  ~MountedFileSystem() {
    // Lazily where something still holds it, so the test's folder goes anyway.
    if (!mFolder.empty() && ::umount2(mFolder.c_str(), 0) != 0) ::umount2(mFolder.c_str(), MNT_DETACH);
  }
  MountedFileSystem(const MountedFileSystem&) = delete;
  MountedFileSystem& operator=(const MountedFileSystem&) = delete;

  bool Mounted() const { return !mFolder.empty(); }
  const std::string& WhyNot() const { return mWhyNot; }

 private:
  MountedFileSystem() = default;
  std::filesystem::path mFolder;
  std::string mWhyNot;
};

}  // namespace testloop
