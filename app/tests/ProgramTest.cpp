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
// where those are not -1. The signals of ignored are ignored when it starts,
// as nohup or a script's background job leaves them: this process ignores
// them while it spawns, and the child inherits that.
Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int outFd = -1,
            int errFd = -1, const std::vector<int>& ignored = {}) {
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
  std::vector<struct sigaction> before(ignored.size());
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (size_t i = 0; i < ignored.size(); ++i) EXPECT_EQ(::sigaction(ignored[i], &ignore, &before[i]), 0);
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, ORDANIX_PROGRAM, &actions, nullptr, argv.data(), envp.data()), 0);
  for (size_t i = 0; i < ignored.size(); ++i) ::sigaction(ignored[i], &before[i], nullptr);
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

// A home of its own for one run of the program, emptied, with a work folder.
fs::path freshHome(const std::string& name) {
  const fs::path home = fs::path(ORDANIX_TEST_BUILD_DIR) / "testhome" / "program-quit" / name;
  fs::remove_all(home);
  fs::create_directories(home / "work");
  return home;
}

// The program's environment with QuitDriver.cpp preloaded, talking through
// talkFd, in the given mode and with the given jobs.
std::vector<std::string> driverEnvironment(const fs::path& home, int talkFd, const std::string& mode,
                                           const std::string& jobs) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return environment({{"HOME", home.string()},
                      {"XDG_CONFIG_HOME", (home / "config").string()},
                      {"XDG_DATA_HOME", (home / "data").string()},
                      {"XDG_DESKTOP_DIR", (home / "Desktop").string()},
                      {"QT_QPA_PLATFORM", "offscreen"},
                      {"LD_PRELOAD", ORDANIX_QUIT_DRIVER},
                      // The driver comes before the sanitizer's runtime.
                      {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                      {"ORDANIX_DRIVER_PIPE", std::to_string(talkFd)},
                      {"ORDANIX_DRIVER_WORK", (home / "work").string()},
                      {"ORDANIX_DRIVER_MODE", mode},
                      {"ORDANIX_DRIVER_JOBS", jobs}});
}

// The value stored under key in the preference file of the run in home.
std::string stored(const fs::path& home, const char* key) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home / "config" / "Ordanix", ec)) {
    if (entry.path().extension() != ".plist") continue;
    auto dict = std::make_shared<Dictionary>();
    if (!PlistXml::ReadFile(dict, entry.path())) return "<unreadable>";
    return dict->Lookup(key, "<missing>").StringValue();
  }
  return "<no file>";
}

std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The driver's end of a pipe: the write end is inherited by the program.
struct Talk {
  int fd[2] = {-1, -1};
  Talk() {
    EXPECT_EQ(::pipe(fd), 0);
    EXPECT_EQ(::fcntl(fd[0], F_SETFD, FD_CLOEXEC), 0);
  }
  ~Talk() {
    if (fd[0] >= 0) ::close(fd[0]);
    if (fd[1] >= 0) ::close(fd[1]);
  }
  // After the spawn: only the program holds the write end, so its end is seen.
  void Spawned() {
    ::close(fd[1]);
    fd[1] = -1;
  }
  std::string Heard() { return readLine(fd[0]); }
};

// Quitting while a copy and a catalogue run: the program gets
// QuitDriver.cpp preloaded, which starts the two jobs and holds them where
// they write until the program stops them.
class ProgramQuit : public ::testing::TestWithParam<std::pair<std::string, int>> {
 protected:
  void SetUp() override {
    mHome = freshHome(GetParam().first);
    // A report of that name from an earlier run, not the job's to delete.
    std::ofstream(mHome / "work" / "gpt-features.img.csv") << "older report\n";
  }

  std::string stored(const char* key) { return ::stored(mHome, key); }

  fs::path mHome;
};

TEST_P(ProgramQuit, StopsTheJobsLetsTheirCleanUpRunAndWritesThePreferences) {
  const int signalNumber = GetParam().second;
  Talk talk;
  const std::string image = (testkit::ApfsFixturesDir() / "gpt-features.img").string();
  Child child = spawn({image, image},
                      driverEnvironment(mHome, talk.fd[1], signalNumber == 0 ? "report-quit" : "signal", "held"));
  talk.Spawned();
  const std::string heard = talk.Heard();
  EXPECT_EQ(heard, "held");
  if (heard == "held" && signalNumber != 0) ::kill(child.pid, signalNumber);
  if (heard != "held") ::kill(child.pid, SIGKILL);
  const int status = finish(child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), signalNumber != 0 ? 128 + signalNumber : 2);

  // The half copy and the catalogue's files are gone; the older report stays.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(mHome / "work")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"gpt-features.img.csv"});
  EXPECT_EQ(fileText(mHome / "work" / "gpt-features.img.csv"), "older report\n");

  EXPECT_EQ(stored("LastBrowserPath"), "/from/quit-test");
  EXPECT_EQ(stored("LastBrowserBlockStart"), "40");
}

INSTANTIATE_TEST_SUITE_P(EveryWayOutWithJobs, ProgramQuit,
                         ::testing::Values(std::pair<std::string, int>{"ReportQuit", 0},
                                           std::pair<std::string, int>{"SIGTERM", SIGTERM},
                                           std::pair<std::string, int>{"SIGINT", SIGINT},
                                           std::pair<std::string, int>{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return info.param.first; });

// Jobs that never stop (a read that hangs): SIGINT or SIGTERM during the
// wait for them ends it; the preferences are written, the log names what
// was left, and the exit code is that of the way out that began.
TEST(ProgramQuitStuck, AnotherSignalEndsTheWaitForJobsThatDoNotStop) {
  struct Case {
    const char* name;
    int first;  // 0: the report's Quit after an internal error
    int second;
    int exitCode;
  };
  for (const Case& k : {Case{"stuck-SIGTERM", SIGTERM, SIGTERM, 128 + SIGTERM},
                        Case{"stuck-SIGINT", SIGINT, SIGINT, 128 + SIGINT},
                        Case{"stuck-ReportQuit", 0, SIGINT, 2}}) {
    SCOPED_TRACE(k.name);
    const fs::path home = freshHome(k.name);
    Talk talk;
    const std::string image = (testkit::ApfsFixturesDir() / "gpt-features.img").string();
    Child child = spawn({image, image}, driverEnvironment(home, talk.fd[1], k.first == 0 ? "report-quit" : "signal",
                                                          "stuck"));
    talk.Spawned();
    const std::string held = talk.Heard();
    EXPECT_EQ(held, "held");
    if (held == "held" && k.first != 0) ::kill(child.pid, k.first);
    const std::string waiting = held == "held" ? talk.Heard() : "";
    EXPECT_EQ(waiting, "waiting");
    ::kill(child.pid, waiting == "waiting" ? k.second : SIGKILL);
    const int status = finish(child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), k.exitCode);

    EXPECT_EQ(stored(home, "LastBrowserPath"), "/from/quit-test");
    const std::string log = fileText(home / "data" / "Ordanix" / "logfile.txt");
    EXPECT_NE(log.find("Quit: asked again"), std::string::npos) << log;
    const std::string copy = (home / "work" / "random.bin").string();
    const std::string database = (home / "work" / "gpt-features.img.sqlite").string();
    EXPECT_NE(log.find("the copy of \"random.bin\" to " + copy + " "), std::string::npos) << log;
    EXPECT_NE(log.find("the catalogue " + database + " "), std::string::npos) << log;
  }
}

// Started under nohup (SIGHUP ignored) or as a background job of a script
// (SIGINT ignored), the program keeps that signal ignored; the others still
// end it.
TEST(ProgramSignals, ASignalIgnoredAtStartStaysIgnored) {
  struct Case {
    int ignored;
    int ender;
  };
  for (const Case& k : {Case{SIGHUP, SIGTERM}, Case{SIGINT, SIGTERM}, Case{SIGTERM, SIGINT}}) {
    SCOPED_TRACE(strsignal(k.ignored));
    const fs::path home = freshHome(std::string("ignored-") + sigabbrev_np(k.ignored));
    Talk talk;
    Child child = spawn({}, driverEnvironment(home, talk.fd[1], "signal", "none"), -1, -1, {k.ignored});
    talk.Spawned();
    const std::string heard = talk.Heard();
    EXPECT_EQ(heard, "ready");
    // The kernel's word: SigIgn in the status file is the mask of ignored signals.
    const std::string status = fileText("/proc/" + std::to_string(child.pid) + "/status");
    const size_t at = status.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    const uint64_t ignoredMask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    EXPECT_TRUE(ignoredMask & (uint64_t(1) << (k.ignored - 1))) << status.substr(at, 25);
    // An ignored signal is dropped when sent; the other one then ends the
    // program with its own exit code.
    ::kill(child.pid, heard == "ready" ? k.ignored : SIGKILL);
    ::kill(child.pid, k.ender);
    const int ended = finish(child);
    ASSERT_TRUE(WIFEXITED(ended)) << "ended by signal " << WTERMSIG(ended);
    EXPECT_EQ(WEXITSTATUS(ended), 128 + k.ender);
  }
}

// The disk list's size is kept on every way out, as File > Quit keeps it.
TEST(ProgramSignals, EveryWayOutKeepsTheDiskListsSize) {
  for (int signalNumber : {SIGTERM, SIGHUP, 0}) {
    SCOPED_TRACE(signalNumber == 0 ? "the report's Quit" : strsignal(signalNumber));
    const fs::path home = freshHome(std::string("disks-size-") + (signalNumber ? sigabbrev_np(signalNumber) : "quit"));
    Talk talk;
    Child child = spawn({}, driverEnvironment(home, talk.fd[1], signalNumber == 0 ? "report-quit" : "signal", "none"));
    talk.Spawned();
    const std::string heard = talk.Heard();
    EXPECT_EQ(heard, "ready");
    if (heard != "ready") ::kill(child.pid, SIGKILL);
    else if (signalNumber != 0) ::kill(child.pid, signalNumber);
    const int status = finish(child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), signalNumber == 0 ? 2 : 128 + signalNumber);
    EXPECT_EQ(stored(home, "DisksWin Width"), "640");
    EXPECT_EQ(stored(home, "DisksWin Height"), "360");
  }
}

}  // namespace
