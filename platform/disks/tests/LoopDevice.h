#pragma once
// A real read-only loop device over an image file, for the length of a test:
// attached with losetup, detached when the object goes. Only root may; where
// that is not allowed WhyNot says why, for GTEST_SKIP.

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/disks/CommandRunner.h"

namespace testloop {

class LoopDevice {
 public:
  explicit LoopDevice(const std::filesystem::path& image) {
    if (::geteuid() != 0) {
      mWhyNot = "loop devices need root";
      return;
    }
    CommandRunner::Result r = CommandRunner::Run({"losetup", "-r", "-f", "--show", image.string()}, 60000, false);
    std::string path = r.output.substr(0, r.output.find('\n'));
    if (!r.started || r.exitCode != 0 || path.rfind("/dev/loop", 0) != 0) {
      mWhyNot = "losetup failed: " + r.output;
      return;
    }
    mPath = path;
  }
  ~LoopDevice() {
    if (!mPath.empty()) CommandRunner::Run({"losetup", "-d", mPath}, 60000, false);
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool Attached() const { return !mPath.empty(); }
  const std::string& WhyNot() const { return mWhyNot; }
  const std::string& Path() const { return mPath; }           // "/dev/loop3"
  std::string Name() const { return mPath.substr(5); }         // "loop3"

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
};

}  // namespace testloop
