// Two processes share the preferences of one application through the file
// under a temporary XDG config folder.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

struct HelperRun {
  int exitCode;
  std::string errors;
};

HelperRun RunHelper(const QString& home, const QString& configHome, const char* mode) {
  QProcess helper;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home);
  if (configHome.isEmpty()) env.remove(QStringLiteral("XDG_CONFIG_HOME"));
  else env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
  helper.setProcessEnvironment(env);
  // The helper is built beside the test program.
  QString program = QString::fromStdString(
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "cf_prefs_helper").string());
  helper.start(program, {QString::fromLatin1(mode)});
  if (!helper.waitForFinished(60000)) return {-1, "helper did not finish: " + helper.errorString().toStdString() + " " + program.toStdString()};
  return {helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1,
          helper.readAllStandardError().toStdString()};
}

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PreferencesRoundTrip, SecondProcessReadsWhatTheFirstSynchronised) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  QString config = home.path() + QStringLiteral("/config");
  HelperRun written = RunHelper(home.path(), config, "write");
  ASSERT_EQ(written.exitCode, 0) << written.errors;

  std::filesystem::path file =
      std::filesystem::path(config.toStdString()) / "Ordanix" / "org.ordanix.cf_prefs_helper.plist";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::string text = ReadText(file);
  EXPECT_NE(text.find("<integer>1099511627776</integer>"), std::string::npos) << text;
  // Nothing is left beside the file from the atomic write.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);

  HelperRun readBack = RunHelper(home.path(), config, "read");
  EXPECT_EQ(readBack.exitCode, 0) << readBack.errors;
}

TEST(PreferencesRoundTrip, FallsBackToHomeConfigWithoutXdgVariable) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  ASSERT_EQ(RunHelper(home.path(), QString(), "write").exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(home.path().toStdString()) / ".config" / "Ordanix" /
                                      "org.ordanix.cf_prefs_helper.plist"));
  HelperRun readBack = RunHelper(home.path(), QString(), "read");
  EXPECT_EQ(readBack.exitCode, 0) << readBack.errors;
}

TEST(PreferencesRoundTrip, ReaderFailsWhenNothingWasStored) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  HelperRun readBack = RunHelper(home.path(), home.path() + QStringLiteral("/config"), "read");
  EXPECT_NE(readBack.exitCode, 0);
}

}  // namespace
