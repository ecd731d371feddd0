#pragma once
// The folder of the real macOS-made APFS images: $ORDANIX_FIXTURES_DIR, else
// shared/fixtures/apfs beside the source tree.

#include <cstdlib>
#include <filesystem>

namespace testkit {

inline std::filesystem::path ApfsFixturesDir() {
  if (const char* dir = std::getenv("ORDANIX_FIXTURES_DIR"); dir && *dir) return dir;
#ifdef ORDANIX_TEST_SOURCE_DIR
  std::filesystem::path top = ORDANIX_TEST_SOURCE_DIR;
#else
  const char* source = std::getenv("ORDANIX_SOURCE_DIR");
  std::filesystem::path top = source ? source : ".";
#endif
  return std::filesystem::weakly_canonical(top / ".." / "shared" / "fixtures" / "apfs");
}

}  // namespace testkit
