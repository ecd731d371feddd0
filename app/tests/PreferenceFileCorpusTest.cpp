// Every input of the preference-file fuzz corpus through the fuzzer's own
// harness: both stores read it, hand out its values and write it back.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "app/fuzz/PreferenceFileHarness.h"

namespace {

// The corpus is replayed in shards, each its own test, so that no one test
// runs long on a loaded machine: shard k takes every kShards-th input, in
// the order of their names.
constexpr int kShards = 6;

class PreferenceFileCorpus : public ::testing::TestWithParam<int> {};

TEST_P(PreferenceFileCorpus, EveryInputRunsClean) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(ORDANIX_PREFS_FUZZ_CORPUS))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  size_t inputs = 0, accepted = 0;
  for (size_t i = static_cast<size_t>(GetParam()); i < files.size(); i += kShards) {
    SCOPED_TRACE(files[i].filename().string());
    std::ifstream in(files[i], std::ios::binary);
    std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), {}};
    accepted += PreferenceFileHarness::RunOne(data.data(), data.size()) ? 1 : 0;
    ++inputs;
  }
  // The named seeds are mostly files the stores accept (the fuzzer's finds
  // mostly not); a corpus of refusals alone would test little.
  EXPECT_GE(inputs, 20u);
  EXPECT_GE(accepted, 2u);
}

INSTANTIATE_TEST_SUITE_P(Shards, PreferenceFileCorpus, ::testing::Range(0, kShards));

}  // namespace
