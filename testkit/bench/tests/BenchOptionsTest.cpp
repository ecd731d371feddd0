// Each benchmark and test tool, run in an empty folder of its own: --help
// prints the usage and ends with 0; an unknown option or stray arguments end
// with 2 and the usage; and the folder is still empty afterwards, since none
// of them may start work (a benchmark image, a work file) on a command line
// it does not understand.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Tool {
  std::string name, path;
};

void PrintTo(const Tool& tool, std::ostream* os) { *os << tool.name; }

std::vector<Tool> Tools() {
  std::vector<Tool> tools;
  for (const QString& pair : QString(BENCH_TOOLS).split(',', Qt::SkipEmptyParts)) {
    qsizetype eq = pair.indexOf('=');
    tools.push_back({pair.left(eq).toStdString(), pair.mid(eq + 1).toStdString()});
  }
  return tools;
}

class BenchOptions : public ::testing::TestWithParam<Tool> {};

TEST_P(BenchOptions, HelpAndRefusalsDoNoWork) {
  struct Case {
    QStringList args;
    int status;
    bool usageOnStdout;
  };
  const Case cases[] = {
      {{"--help"}, 0, true},
      {{"-h"}, 0, true},
      {{"--no-such-option"}, 2, false},
      {{"--no-such-option", "--help-me"}, 2, false},
      {{"stray-one", "stray-two", "stray-three", "stray-four"}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(GetParam().name + " " + c.args.join(' ').toStdString());
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcess p;
    p.setWorkingDirectory(folder.path());
    p.start(QString::fromStdString(GetParam().path), c.args);
    ASSERT_TRUE(p.waitForStarted(30000));
    // A tool that starts work instead does not end by itself soon: it is
    // stopped, and the test fails on its status and its files.
    if (!p.waitForFinished(120000)) {
      p.kill();
      p.waitForFinished(-1);
      ADD_FAILURE() << "still running after 120 s";
    }
    std::string out = p.readAllStandardOutput().toStdString(), err = p.readAllStandardError().toStdString();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), c.status) << out << err;
    EXPECT_NE((c.usageOnStdout ? out : err).find("usage:"), std::string::npos) << out << err;
    if (c.usageOnStdout) {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList());
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, BenchOptions, ::testing::ValuesIn(Tools()),
                         [](const ::testing::TestParamInfo<Tool>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
