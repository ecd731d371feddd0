#pragma once
// Timing helpers shared by the benchmark programs.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Runs a tool with its output thrown away; answers the seconds it took, or -1
// when it could not start or did not succeed.
inline double TimeTool(const QString& program, const QStringList& args) {
  QProcess p;
  p.setStandardOutputFile(QProcess::nullDevice());
  p.setStandardErrorFile(QProcess::nullDevice());
  auto t = Clock::now();
  p.start(program, args);
  if (!p.waitForStarted(10000)) return -1;
  p.waitForFinished(-1);
  double s = Seconds(t);
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? s : -1;
}

}  // namespace bench
