#include "framework/UrlOpener.h"

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <mutex>

namespace UrlOpener {

namespace {

std::mutex gLock;
Opener gOpener;

// xdg-open answers at once when it cannot start, and by its exit status
// when no program takes the address; a browser it starts may run for long,
// so the status is waited for on the main loop, never here.
bool OpenWithSystem(const std::string& url, std::function<void()> failed) {
  QUrl address(QString::fromStdString(url), QUrl::StrictMode);
  if (!address.isValid()) return false;
  auto* process = new QProcess(QCoreApplication::instance());
  process->setProgram(QStringLiteral("xdg-open"));
  process->setArguments({address.toString(QUrl::FullyEncoded)});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  auto done = [process, failed](bool ok) {
    process->disconnect();
    process->deleteLater();
    if (!ok && failed) failed();
  };
  QObject::connect(process, &QProcess::errorOccurred, process, [done](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) done(false);
  });
  QObject::connect(process, &QProcess::finished, process, [done](int code, QProcess::ExitStatus status) {
    done(status == QProcess::NormalExit && code == 0);
  });
  process->start();
  return true;
}

Opener current() {
  std::lock_guard<std::mutex> hold(gLock);
  return gOpener;
}

}  // namespace

bool Open(const std::string& url) {
  Opener opener = current();
  return opener ? opener(url) : OpenWithSystem(url, nullptr);
}

void Open(const std::string& url, std::function<void()> failed) {
  Opener opener = current();
  const bool handedOver = opener ? opener(url) : OpenWithSystem(url, failed);
  if (!handedOver && failed) failed();
}

void SetOpener(Opener opener) {
  std::lock_guard<std::mutex> hold(gLock);
  gOpener = std::move(opener);
}

}  // namespace UrlOpener
