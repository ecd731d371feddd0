#include "foundation/Utilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "framework/RuntimeException.h"
#include "framework/Ui.h"

namespace Utilities {

namespace {

// Format(value, "-,###.0"): sign, grouped thousands, one decimal.
std::string GroupedOneDecimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", std::fabs(value));
  std::string digits(text);
  size_t point = digits.find('.');
  std::string whole = digits.substr(0, point);
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  bool negative = value < 0 && digits != "0.0";
  return (negative ? "-" : "") + grouped + digits.substr(point);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string ByteSizeText(uint64_t bytes) {
  static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB"};
  constexpr int lastUnit = 4;
  if (bytes == 0) return std::string("Zero ") + units[0];
  uint64_t v = bytes;
  uint64_t previous = 0;
  int i = 0;
  std::string s;
  while (true) {
    s = VariantToString(Variant(v));
    if (s.size() < 4) {
      if (i >= 1 && s.size() <= 2) s = GroupedOneDecimal(static_cast<double>(previous + 64) / KiloFactor);
      break;
    }
    // From 1000 TB on there is no larger unit: whole terabytes.
    if (i == lastUnit) break;
    previous = v;
    v /= KiloFactor;
    ++i;
  }
  return s + " " + units[i];
}

std::string VariantToString(const Variant& value) { return value.StringValue(); }

std::string StripExtension(const std::string& name) {
  size_t firstDot = name.find('.');
  if (firstDot == std::string::npos || firstDot == 0) return name;
  return name.substr(0, name.rfind('.'));
}

std::string FolderItemPath(const std::filesystem::path& item) {
  if (item.empty()) throw NilObjectException();
  return item.string();
}

std::string ReadWholeFile(const std::filesystem::path& file) {
  if (file.empty()) return {};
  std::error_code error;
  auto status = std::filesystem::status(file, error);
  if (error || !std::filesystem::exists(status)) return {};
  if (std::filesystem::is_directory(status)) {
    Ui::MessageBox("Expected file is a directory: " + FolderItemPath(file));
    return {};
  }
  // A device or pipe would never end: only regular files are read.
  if (!std::filesystem::is_regular_file(status)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return {};
  return content.str();
}

bool WriteWholeFile(const std::filesystem::path& file, const std::string& text) {
  if (file.empty()) return false;
  std::error_code error;
  std::filesystem::path target = file;
  // Replace what a link points to, not the link.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, error))) {
    target = std::filesystem::canonical(file, error);
    if (error) return false;
  }
  auto status = std::filesystem::status(target, error);
  if (std::filesystem::is_directory(status)) return false;
  bool existed = std::filesystem::exists(status);
  if (existed && !std::filesystem::is_regular_file(status)) return false;

  // The new content goes into a file beside the old one and replaces it by
  // rename only once it is complete on disk: a failure leaves the old file.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path folder = target.parent_path();
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = true;
  if (existed) {
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0) (void)::fchmod(fd, old.st_mode & 07777);
  }
  ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  struct stat written {};
  ok = ok && ::fstat(fd, &written) == 0 && static_cast<uint64_t>(written.st_size) == text.size();
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace Utilities
