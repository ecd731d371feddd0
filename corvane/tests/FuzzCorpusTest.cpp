// Replays the fuzzer's seed corpus (and whatever crash inputs were added to it).
#include <sys/mman.h>
#include <unistd.h>

#include "corvane/fuzz/ContainerExercise.h"
#include "corvane/tests/TestSupport.h"

namespace corvane::test {
namespace {

TEST(FuzzCorpus, EveryInputRunsClean) {
    const char *src = std::getenv("ORDANIX_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    fs::path corpus = fs::path(src) / "corvane/fuzz/corpus";
    size_t inputs = 0, opened = 0;
    for (const auto &entry : fs::directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
        SCOPED_TRACE(entry.path().filename().string());
        auto image = fuzz::ExpandBlocks(ReadHostFile(entry.path()));
        TempDir tmp;
        fs::path p = tmp.Path() / "image";
        WriteHostFile(p, image);
        auto report = fuzz::ExerciseContainer(p.string(), 0);
        opened += report.opened;
        inputs++;
    }
    EXPECT_GE(inputs, 2u);
    EXPECT_GE(opened, 2u);
}

}  // namespace
}  // namespace corvane::test
