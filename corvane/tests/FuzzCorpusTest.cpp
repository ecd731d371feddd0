// Replays the fuzzer's seed corpus (and whatever crash inputs were added to it).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "corvane/fuzz/ContainerExercise.h"
#include "corvane/tests/TestSupport.h"

namespace corvane::test {
namespace {

// The corpus is replayed in shards, each its own test, so that no one test
// runs long on a loaded machine: shard k takes every kShards-th input, in
// the order of their names.
constexpr int kShards = 6;

// The corpus's inputs, in the order of their names.
std::vector<fs::path> CorpusFiles() {
    const char *src = std::getenv("ORDANIX_SOURCE_DIR");
    if (!src) return {};
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(fs::path(src) / "corvane/fuzz/corpus"))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzCorpus : public ::testing::TestWithParam<int> {};

TEST_P(FuzzCorpus, EveryInputRunsClean) {
    ASSERT_NE(std::getenv("ORDANIX_SOURCE_DIR"), nullptr);
    const std::vector<fs::path> files = CorpusFiles();
    size_t inputs = 0;
    for (size_t i = static_cast<size_t>(GetParam()); i < files.size(); i += kShards) {
        SCOPED_TRACE(files[i].filename().string());
        auto image = fuzz::ExpandBlocks(ReadHostFile(files[i]));
        TempDir tmp;
        fs::path p = tmp.Path() / "image";
        WriteHostFile(p, image);
        (void)fuzz::ExerciseContainer(p.string(), 0);
        inputs++;
    }
    EXPECT_GE(inputs, 2u);
}

// A corpus of refusals alone would test little: inputs are replayed, in the
// order of their names, until two have opened a container.
TEST(FuzzCorpusContent, SomeInputsOpenAContainer) {
    ASSERT_NE(std::getenv("ORDANIX_SOURCE_DIR"), nullptr);
    const std::vector<fs::path> files = CorpusFiles();
    size_t opened = 0;
    for (size_t i = 0; i < files.size() && opened < 2; ++i) {
        TempDir tmp;
        fs::path p = tmp.Path() / "image";
        WriteHostFile(p, fuzz::ExpandBlocks(ReadHostFile(files[i])));
        opened += fuzz::ExerciseContainer(p.string(), 0).opened;
    }
    EXPECT_GE(opened, 2u);
}

INSTANTIATE_TEST_SUITE_P(Shards, FuzzCorpus, ::testing::Range(0, kShards));

}  // namespace
}  // namespace corvane::test
