#pragma once
// The texts the browser shows for an entry that are not its name: its kind
// and the word a message uses for it, and its dates in local time. Pure
// texts: they read nothing of the container and touch no control.

#include <QLocale>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/NanoDate.h"

// What the Kind column calls an entry, and the word a message uses for it:
// by the library's type, and for its other type (FIFO, socket, device) by
// the file-type bits of the inode's mode.
struct EntryKind {
  std::string_view name;
  QString text;  // name, made once
  std::string_view word;
};
const EntryKind& entryKind(int32_t type, int32_t mode);

// The date and time texts of the flat list in local time. Qt's local-time
// conversion reads the zone anew on every call, which would cost more than
// the library's whole listing: the zone's offset comes from localtime_r,
// and the date text is kept for the day and the whole text for the second.
class DateTexts {
 public:
  QString Text(const std::shared_ptr<NanoDate>& date) { return date ? Text(date->Nanoseconds()) : QString(); }
  QString Text(uint64_t ns);

 private:
  // The locale's short time format with seconds, taken apart once: hours
  // (H, HH, h, hh), minutes, seconds, AM/PM and literal text.
  enum class Part { Literal, Hour24, Hour24Two, Hour12, Hour12Two, Minute, MinuteTwo, Second, SecondTwo, AmPm, ampm };
  void parseTimeFormat();
  void appendNumber(int n, bool two);
  void appendTime(int h, int m, int sec);

  // The zone's offset from UTC at a moment. localtime_r takes a lock of the
  // C library on every call, which the listing's threads would queue on:
  // zones change their offset at whole quarter hours, so the offset is
  // asked once per quarter hour, and where its two ends differ, per second.
  static std::optional<int64_t> offsetAt(int64_t secs);
  std::optional<int64_t> zoneOffset(int64_t secs);

  QLocale mLocale;
  std::vector<std::pair<Part, QString>> mTimeParts;
  std::unordered_map<int64_t, QString> mDayTexts;
  std::unordered_map<int64_t, std::optional<int64_t>> mOffsets;
  QString mText;
  int64_t mSecs = 0;
  bool mHave = false;
};
