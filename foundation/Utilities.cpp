#include "foundation/Utilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "framework/AtomicFile.h"
#include "framework/RuntimeException.h"
#include "framework/Ui.h"

namespace Utilities {

namespace {

// n / divisor rounded half up, without the overflow of n + divisor / 2.
uint64_t DivRoundHalfUp(uint64_t n, uint64_t divisor) {
  return n / divisor + (n % divisor >= divisor - divisor / 2 ? 1 : 0);
}

}  // namespace

// The unit is the largest whose exact value is at least 1; below 100 of it
// the number has one decimal, from 100 on none, and either is rounded half
// up. A whole number that rounds to 1000 is the next unit's "1.0". So no
// size shows more than half its last digit away from the truth, and a larger
// size never shows a smaller number: 99,999 bytes are "100.0 KB", 999,500
// bytes "1.0 MB".
std::string ByteSizeText(uint64_t bytes) {
  static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB"};
  constexpr int lastUnit = 4;
  if (bytes == 0) return std::string("Zero ") + units[0];
  if (bytes == 1) return "1 byte";
  int i = 0;
  uint64_t unit = 1;
  while (i < lastUnit && bytes / unit >= static_cast<uint64_t>(KiloFactor)) {
    unit *= KiloFactor;
    ++i;
  }
  if (i == 0) return std::to_string(bytes) + " " + units[0];
  if (bytes / unit < 100) {
    const uint64_t tenths = DivRoundHalfUp(bytes, unit / 10);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[i];
  }
  // From 1000 TB on there is no larger unit: whole terabytes.
  const uint64_t whole = DivRoundHalfUp(bytes, unit);
  if (whole == static_cast<uint64_t>(KiloFactor) && i < lastUnit) return std::string("1.0 ") + units[i + 1];
  return std::to_string(whole) + " " + units[i];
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

  return ReplaceFileAtomically(target, text);
}

}  // namespace Utilities
