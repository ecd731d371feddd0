#pragma once
// The system log (syslog). Levels follow the framework's numbering: 1000
// emergency, 1001 alert, 1002 critical, 1003 error, 1004 warning, 1005
// notice, 1006 information, 1007 debug.

#include <functional>
#include <string>

namespace SystemLog {

inline constexpr int LevelEmergency = 1000;
inline constexpr int LevelAlert = 1001;
inline constexpr int LevelCritical = 1002;
inline constexpr int LevelError = 1003;
inline constexpr int LevelWarning = 1004;
inline constexpr int LevelNotice = 1005;
inline constexpr int LevelInformation = 1006;
inline constexpr int LevelDebug = 1007;

// Writes one message; levels outside the range count as debug.
void Log(int level, const std::string& message);

// The syslog priority of a level (LOG_EMERG to LOG_DEBUG).
int SyslogPriority(int level);

// Also hands every message to this observer (tests); nullptr removes it.
void SetObserver(std::function<void(int level, const std::string& message)> observer);

}  // namespace SystemLog
