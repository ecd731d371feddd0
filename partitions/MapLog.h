#pragma once
// Messages of the map readers for the system log.
// Levels follow the platform's numbering: 1000 emergency up to 1007 debug (1004 warning).

#include <cstdint>
#include <functional>
#include <string>

namespace MapLog {

inline constexpr int32_t LevelWarning = 1004;

using Sink = std::function<void(int32_t level, const std::string& message)>;

void Log(int32_t level, const std::string& message);
// Replaces where messages go (an empty sink restores the system log); answers the previous sink.
Sink SetSink(Sink sink);

}  // namespace MapLog
