#pragma once
// Timing helpers shared by the benchmark programs that run other tools.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testkit/bench/BenchStats.h"

namespace bench {

// Runs a tool with an argument vector, its output thrown away or written to
// stdoutFile; answers the seconds it took, or -1 when it could not start or
// did not succeed.
inline double TimeTool(const QString& program, const QStringList& args, const QString& stdoutFile = {}) {
  QProcess p;
  p.setStandardOutputFile(stdoutFile.isEmpty() ? QProcess::nullDevice() : stdoutFile);
  p.setStandardErrorFile(QProcess::nullDevice());
  auto t = Clock::now();
  p.start(program, args);
  if (!p.waitForStarted(10000)) return -1;
  p.waitForFinished(-1);
  double s = Seconds(t);
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? s : -1;
}

// StreamCommand with Qt's strings.
inline bool StreamTool(const QString& program, const QStringList& args,
                       const std::function<void(const char*, size_t)>& consume) {
  std::vector<std::string> argv{program.toStdString()};
  for (const auto& a : args) argv.push_back(a.toStdString());
  return StreamCommand(argv, consume);
}

// A tool's whole standard output, for listings; empty when it failed.
inline std::string ToolOutput(const QString& program, const QStringList& args, bool* ok = nullptr) {
  std::string out;
  bool done = StreamTool(program, args, [&](const char* data, size_t n) { out.append(data, n); });
  if (ok) *ok = done;
  return done ? out : std::string();
}

// The seconds a child run of this program printed as the first word of its
// output (a measurement in a new process, as the peer's process is new at
// each run); -1 when it failed. processSeconds gets the child's whole time,
// start and exit included.
inline double TimeChild(const QStringList& args, double* processSeconds = nullptr) {
  static const QString self = QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string());
  QProcess p;
  p.setStandardErrorFile(QProcess::nullDevice());
  auto t = Clock::now();
  p.start(self, args);
  if (!p.waitForStarted(10000)) return -1;
  p.waitForFinished(-1);
  if (processSeconds) *processSeconds = Seconds(t);
  double s = -1;
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0 ||
      std::sscanf(p.readAllStandardOutput().constData(), "%lf", &s) != 1)
    return -1;
  return s;
}

}  // namespace bench
