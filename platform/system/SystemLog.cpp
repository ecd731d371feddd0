/*
 * Writes messages to syslog, translating the framework's 1000–1007 levels, and mirrors each to an
 * optional observer. The connection opens once on the first Log. Log copies the observer under the
 * mutex and calls it unlocked, so the observer may call SetObserver.
 */
#include "platform/system/SystemLog.h"

#include <syslog.h>

#include <mutex>

namespace SystemLog {

namespace {
std::mutex gLock;
std::function<void(int, const std::string&)> gObserver;
std::once_flag gOpened;
}  // namespace

int SyslogPriority(int level) {
  // Out-of-range levels, such as 5, become LOG_DEBUG.
  if (level < LevelEmergency || level > LevelDebug) return LOG_DEBUG;
  return level - LevelEmergency;  // LOG_EMERG is 0 ... LOG_DEBUG is 7
}

void Log(int level, const std::string& message) {
  std::call_once(gOpened, [] { openlog("ordanix", LOG_PID, LOG_USER); });
  syslog(SyslogPriority(level), "%s", message.c_str());
  std::function<void(int, const std::string&)> observer;
  {
    std::lock_guard<std::mutex> hold(gLock);
    observer = gObserver;
  }
  if (observer) observer(level, message);
}

void SetObserver(std::function<void(int, const std::string&)> observer) {
  std::lock_guard<std::mutex> hold(gLock);
  gObserver = std::move(observer);
}

}  // namespace SystemLog
