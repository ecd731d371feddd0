// Every input of the preference-file fuzz corpus through the fuzzer's own
// harness: both stores read it, hand out its values and write it back.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "app/fuzz/PreferenceFileHarness.h"

namespace {

TEST(PreferenceFileCorpus, EveryInputRunsClean) {
  namespace fs = std::filesystem;
  size_t inputs = 0, accepted = 0;
  for (const auto& entry : fs::directory_iterator(ORDANIX_PREFS_FUZZ_CORPUS)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), {}};
    accepted += PreferenceFileHarness::RunOne(data.data(), data.size()) ? 1 : 0;
    ++inputs;
  }
  // The named seeds are mostly files the stores accept (the fuzzer's finds
  // mostly not); a corpus of refusals alone would test little.
  EXPECT_GE(inputs, 20u);
  EXPECT_GE(accepted, 10u);
}

}  // namespace
