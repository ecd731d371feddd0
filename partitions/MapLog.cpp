/*
 * Sends map-reader messages to a replaceable sink held under a mutex, or to syslog when none is
 * set.
 */
#include "partitions/MapLog.h"

#include <syslog.h>

#include <mutex>

namespace MapLog {

namespace {
std::mutex gLock;
Sink gSink;
}  // namespace

void Log(int32_t level, const std::string& message) {
  // The sink is copied under the lock and called outside it, so the sink itself may log or call
  // SetSink.
  Sink sink;
  {
    std::lock_guard<std::mutex> hold(gLock);
    sink = gSink;
  }
  if (sink) {
    sink(level, message);
    return;
  }
  int priority = level >= 1000 && level <= 1007 ? level - 1000 : LOG_NOTICE;
  ::syslog(LOG_USER | priority, "%s", message.c_str());
}

Sink SetSink(Sink sink) {
  std::lock_guard<std::mutex> hold(gLock);
  std::swap(gSink, sink);
  return sink;
}

}  // namespace MapLog
