// The reading through a disk's own descriptor, where /proc cannot open the
// held file again, run in a child that makes it so whoever runs the tests:
// without /proc (a mount namespace of its own), and on an image made
// unreadable after it was opened (by uid 65534, where the tests run as root).

#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>

#include "apfs/tests/CopyTestSupport.h"
#include "apfs/tests/HeldSourceReport.h"

using namespace copytest;

namespace {

constexpr uint64_t kFeaturesContainer = 20480;  // the container of gpt-features.img

struct ChildRun {
  int status = -1;  // the exit status; -1: it did not run or end normally
  std::string out, errors;
};

ChildRun RunReader(const std::string& way, const fs::path& image) {
  QProcess child;
  child.start(HELD_SOURCE_READER,
              {QString::fromStdString(way), QString::fromStdString(image.string()), QString::number(kFeaturesContainer)});
  ChildRun run;
  if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit) {
    run.errors = child.readAllStandardError().toStdString();
    return run;
  }
  run.status = child.exitCode();
  run.out = child.readAllStandardOutput().toStdString();
  run.errors = child.readAllStandardError().toStdString();
  return run;
}

}  // namespace

// Every handle of the disk, its own and the readers', lists the root and
// reads the files' bytes as an ordinary opening does.
TEST(HeldSource, WithoutProcEveryHandleReadsTheImageThroughItsDescriptor) {
  if (!fs::exists(FixtureDir() / "gpt-features.img")) GTEST_SKIP() << "APFS fixtures not found";
  const fs::path dir = FreshDir("held-source");
  std::string err;
  const std::string expected =
      heldsource::ReportOf(Corvane::APFSDisk::Open((FixtureDir() / "gpt-features.img").string(), kFeaturesContainer, err));
  ASSERT_NE(expected.find("volume ACCEPT\n"), std::string::npos) << expected << err;
  ASSERT_NE(expected.find("\ndata hello.txt 16 "), std::string::npos) << expected;
  ASSERT_NE(expected.find("\nreader 4: "), std::string::npos) << expected;

  int ran = 0;
  for (const char* way : {"no-proc", "unreadable"}) {
    SCOPED_TRACE(way);
    const fs::path image = dir / (std::string(way) + ".img");
    fs::copy_file(FixtureDir() / "gpt-features.img", image);
    fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);
    const ChildRun run = RunReader(way, image);
    if (run.status == 77) {
      GTEST_LOG_(INFO) << way << " cannot be had here: " << run.errors;
      continue;
    }
    ++ran;
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.out, expected);
  }
  fs::remove_all(dir);
  if (ran == 0) GTEST_SKIP() << "neither way can be had here";
}
