// The real ordanix program, run as a child process (an argument vector, its
// own home and config folders): what it says before any window, and how it
// ends while a copy and a catalogue are running.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corefoundation/PlistXml.h"
#include "framework/Dictionary.h"
#include "testkit/Fixtures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 120000;  // only reached when something is broken

struct Child {
  pid_t pid = -1;
  int pidfd = -1;
};

// The test's own environment with these changes (an empty value unsets).
std::vector<std::string> environment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!changes.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (!value.empty()) env.push_back(name + "=" + value);
  return env;
}

// Starts the program; its standard output and error go to outFd and errFd
// where those are not -1.
Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int outFd = -1,
            int errFd = -1) {
  std::vector<char*> argv{const_cast<char*>(ORDANIX_PROGRAM)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, ORDANIX_PROGRAM, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  EXPECT_GE(child.pidfd, 0) << std::strerror(errno);
  return child;
}

// Waits for the child to end; answers its wait status (-1: it did not end).
int finish(Child& child) {
  pollfd ended{child.pidfd, POLLIN, 0};
  if (::poll(&ended, 1, kWaitMs) != 1) {
    ADD_FAILURE() << "the program did not end";
    ::kill(child.pid, SIGKILL);
  }
  int status = -1;
  ::waitpid(child.pid, &status, 0);
  ::close(child.pidfd);
  return status;
}

// Everything the fd gives until its end.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The next line the fd gives, or "" at its end or after kWaitMs.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, kWaitMs) != 1) return line;
    if (::read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the program to its end with these arguments and no display at all.
Outcome runWithoutDisplay(const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  Child child = spawn(args, environment({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}),
                      out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  // What it prints is a few lines, far below a pipe's buffer.
  Outcome run{0, "", readAll(err[0])};
  run.out = readAll(out[0]);
  ::close(out[0]);
  ::close(err[0]);
  run.status = finish(child);
  return run;
}

int lineCount(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(Program, WithoutADisplayItSaysSoInOneLineAndExitsWithOne) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"some.img"}, {"--", "--foo"}}) {
    const Outcome run = runWithoutDisplay(args);
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status) << ": " << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    EXPECT_EQ(lineCount(run.err), 1) << run.err;
    EXPECT_NE(run.err.find("display"), std::string::npos) << run.err;
  }
  // These need none.
  for (const auto& [option, printed] : {std::pair{"--help", "Usage: ordanix"}, std::pair{"--version", "Ordanix "}}) {
    const Outcome run = runWithoutDisplay({option});
    ASSERT_TRUE(WIFEXITED(run.status)) << option;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << option;
    EXPECT_EQ(run.out.rfind(printed, 0), 0u) << run.out;
    EXPECT_EQ(run.err, "") << option;
  }
}

TEST(Program, AnUnknownOptionIsNamedWithTheUsageAndExitsWithTwo) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--foo"}, {"disk.img", "-x"}}) {
    const std::string option = args.back();
    const Outcome run = runWithoutDisplay(args);
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status) << ": " << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 2) << option;
    EXPECT_EQ(run.err.rfind("ordanix: unknown option " + option + "\n", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Usage: ordanix"), std::string::npos) << run.err;
  }
}

// Quitting while a copy and a catalogue run: the program gets
// QuitDriver.cpp preloaded, which starts the two jobs and holds them where
// they write until the program stops them.
class ProgramQuit : public ::testing::TestWithParam<std::pair<std::string, int>> {
 protected:
  void SetUp() override {
    const std::string name = GetParam().first;
    mHome = fs::path(ORDANIX_TEST_BUILD_DIR) / "testhome" / "program-quit" / name;
    fs::remove_all(mHome);
    fs::create_directories(mHome / "work");
    // A report of that name from an earlier run, not the job's to delete.
    std::ofstream(mHome / "work" / "gpt-features.img.csv") << "older report\n";
  }

  std::string stored(const char* key) {
    for (const auto& entry : fs::directory_iterator(mHome / "config" / "Ordanix")) {
      if (entry.path().extension() != ".plist") continue;
      auto dict = std::make_shared<Dictionary>();
      if (!PlistXml::ReadFile(dict, entry.path())) return "<unreadable>";
      return dict->Lookup(key, "<missing>").StringValue();
    }
    return "<no file>";
  }

  fs::path mHome;
};

TEST_P(ProgramQuit, StopsTheJobsLetsTheirCleanUpRunAndWritesThePreferences) {
  const int signalNumber = GetParam().second;
  int talk[2];
  ASSERT_EQ(::pipe(talk), 0);
  ASSERT_EQ(::fcntl(talk[0], F_SETFD, FD_CLOEXEC), 0);  // the write end goes to the program
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string image = (testkit::ApfsFixturesDir() / "gpt-features.img").string();
  Child child = spawn({image, image},
                      environment({{"HOME", mHome.string()},
                                   {"XDG_CONFIG_HOME", (mHome / "config").string()},
                                   {"XDG_DATA_HOME", (mHome / "data").string()},
                                   {"XDG_DESKTOP_DIR", (mHome / "Desktop").string()},
                                   {"QT_QPA_PLATFORM", "offscreen"},
                                   {"LD_PRELOAD", ORDANIX_QUIT_DRIVER},
                                   // The driver comes before the sanitizer's runtime.
                                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                                   {"ORDANIX_DRIVER_PIPE", std::to_string(talk[1])},
                                   {"ORDANIX_DRIVER_WORK", (mHome / "work").string()},
                                   {"ORDANIX_DRIVER_MODE", signalNumber == 0 ? "report-quit" : "signal"}}));
  ::close(talk[1]);
  const std::string heard = readLine(talk[0]);
  EXPECT_EQ(heard, "held");
  if (heard == "held" && signalNumber != 0) ::kill(child.pid, signalNumber);
  if (heard != "held") ::kill(child.pid, SIGKILL);
  const int status = finish(child);
  ::close(talk[0]);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), signalNumber != 0 ? 128 + signalNumber : 2);

  // The half copy and the catalogue's files are gone; the older report stays.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(mHome / "work")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"gpt-features.img.csv"});
  std::ifstream older(mHome / "work" / "gpt-features.img.csv");
  std::stringstream text;
  text << older.rdbuf();
  EXPECT_EQ(text.str(), "older report\n");

  EXPECT_EQ(stored("LastBrowserPath"), "/from/quit-test");
  EXPECT_EQ(stored("LastBrowserBlockStart"), "40");
}

INSTANTIATE_TEST_SUITE_P(EveryWayOutWithJobs, ProgramQuit,
                         ::testing::Values(std::pair<std::string, int>{"ReportQuit", 0},
                                           std::pair<std::string, int>{"SIGTERM", SIGTERM},
                                           std::pair<std::string, int>{"SIGINT", SIGINT},
                                           std::pair<std::string, int>{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return info.param.first; });

}  // namespace
