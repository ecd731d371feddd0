#pragma once
// The flat list's date and time texts, in local time and the locale's clock
// with seconds, made fast enough for 100,000 rows. A value object of the
// main thread's; it touches nothing but the C library's zone and Qt's locale.

#include <QDate>
#include <QLocale>
#include <QString>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/NanoDate.h"

// The date and time texts of the flat list in local time. Qt's local-time
// conversion reads the zone anew on every call, which would cost more than
// the library's whole listing: the zone's offset comes from localtime_r,
// and the date text is kept for the day and the whole text for the second.
class DateTexts {
 public:
  QString Text(const std::shared_ptr<NanoDate>& date) { return date ? Text(date->Nanoseconds()) : QString(); }
  QString Text(uint64_t ns) {
    const int64_t secs = static_cast<int64_t>(ns / 1000000000u);
    if (mHave && secs == mSecs) return mText;
    std::optional<int64_t> offset = zoneOffset(secs);
    if (!offset) return {};
    const int64_t localSecs = secs + *offset;
    const int64_t day = localSecs >= 0 ? localSecs / 86400 : (localSecs - 86399) / 86400;
    if (mTimeParts.empty()) parseTimeFormat();
    auto known = mDayTexts.find(day);
    if (known == mDayTexts.end()) {
      if (mDayTexts.size() >= 4096) mDayTexts.clear();
      known = mDayTexts.emplace(day, mLocale.toString(QDate(1970, 1, 1).addDays(day), QStringLiteral("d MMM yyyy")))
                  .first;
    }
    const int inDay = static_cast<int>(localSecs - day * 86400);
    mText = known->second;
    mText += QLatin1Char(' ');
    appendTime(inDay / 3600, inDay / 60 % 60, inDay % 60);
    mSecs = secs;
    mHave = true;
    return mText;
  }

 private:
  // The locale's short time format with seconds, taken apart once: hours
  // (H, HH, h, hh), minutes, seconds, AM/PM and literal text.
  enum class Part { Literal, Hour24, Hour24Two, Hour12, Hour12Two, Minute, MinuteTwo, Second, SecondTwo, AmPm, ampm };
  void parseTimeFormat() {
    QString format = mLocale.timeFormat(QLocale::ShortFormat);
    if (!format.contains(QLatin1Char('s'))) {
      const qsizetype at = format.indexOf(QStringLiteral("mm"));
      if (at >= 0) format.insert(at + 2, QStringLiteral(":ss"));
    }
    for (qsizetype i = 0; i < format.size();) {
      const QChar c = format[i];
      qsizetype run = 1;
      while (i + run < format.size() && format[i + run] == c) ++run;
      const bool two = run >= 2;
      if (c == QLatin1Char('H')) mTimeParts.push_back({two ? Part::Hour24Two : Part::Hour24, {}});
      else if (c == QLatin1Char('h')) mTimeParts.push_back({two ? Part::Hour12Two : Part::Hour12, {}});
      else if (c == QLatin1Char('m')) mTimeParts.push_back({two ? Part::MinuteTwo : Part::Minute, {}});
      else if (c == QLatin1Char('s')) mTimeParts.push_back({two ? Part::SecondTwo : Part::Second, {}});
      else if (c == QLatin1Char('A') || c == QLatin1Char('a')) {
        mTimeParts.push_back({c == QLatin1Char('A') ? Part::AmPm : Part::ampm, {}});
        if (i + 1 < format.size() && (format[i + 1] == QLatin1Char('P') || format[i + 1] == QLatin1Char('p'))) run = 2;
        else run = 1;
      } else if (c == QLatin1Char('t')) {
        // No zone names: the dates are local.
      } else if (c == QLatin1Char('\'')) {
        const qsizetype end = format.indexOf(QLatin1Char('\''), i + 1);
        const qsizetype stop = end < 0 ? format.size() : end;
        mTimeParts.push_back({Part::Literal, format.mid(i + 1, stop - i - 1)});
        run = stop - i + 1;
      } else {
        mTimeParts.push_back({Part::Literal, QString(run, c)});
      }
      i += run;
    }
    // A format of nothing usable shows the time as 24-hour digits.
    if (mTimeParts.empty())
      mTimeParts = {{Part::Hour24Two, {}}, {Part::Literal, QStringLiteral(":")}, {Part::MinuteTwo, {}},
                    {Part::Literal, QStringLiteral(":")}, {Part::SecondTwo, {}}};
  }
  void appendNumber(int n, bool two) {
    if (two || n >= 10) mText += QLatin1Char(char('0' + n / 10));
    mText += QLatin1Char(char('0' + n % 10));
  }
  void appendTime(int h, int m, int sec) {
    for (const auto& [part, text] : mTimeParts) {
      switch (part) {
        case Part::Literal: mText += text; break;
        case Part::Hour24: appendNumber(h, false); break;
        case Part::Hour24Two: appendNumber(h, true); break;
        case Part::Hour12: appendNumber(h % 12 == 0 ? 12 : h % 12, false); break;
        case Part::Hour12Two: appendNumber(h % 12 == 0 ? 12 : h % 12, true); break;
        case Part::Minute: appendNumber(m, false); break;
        case Part::MinuteTwo: appendNumber(m, true); break;
        case Part::Second: appendNumber(sec, false); break;
        case Part::SecondTwo: appendNumber(sec, true); break;
        case Part::AmPm: mText += h < 12 ? mLocale.amText().toUpper() : mLocale.pmText().toUpper(); break;
        case Part::ampm: mText += h < 12 ? mLocale.amText().toLower() : mLocale.pmText().toLower(); break;
      }
    }
  }

  // The zone's offset from UTC at a moment. localtime_r takes a lock of the
  // C library on every call, which the listing's threads would queue on:
  // zones change their offset at whole quarter hours, so the offset is
  // asked once per quarter hour, and where its two ends differ, per second.
  static std::optional<int64_t> offsetAt(int64_t secs) {
    const time_t t = static_cast<time_t>(secs);
    struct tm local {};
    if (!localtime_r(&t, &local)) return std::nullopt;
    return static_cast<int64_t>(local.tm_gmtoff);
  }
  std::optional<int64_t> zoneOffset(int64_t secs) {
    const int64_t quarter = secs >= 0 ? secs / 900 : (secs - 899) / 900;
    auto known = mOffsets.find(quarter);
    if (known == mOffsets.end()) {
      if (mOffsets.size() >= 65536) mOffsets.clear();
      std::optional<int64_t> first = offsetAt(quarter * 900), last = offsetAt(quarter * 900 + 899);
      known = mOffsets.emplace(quarter, first && last && *first == *last ? first : std::nullopt).first;
    }
    return known->second ? known->second : offsetAt(secs);
  }

  QLocale mLocale;
  std::vector<std::pair<Part, QString>> mTimeParts;
  std::unordered_map<int64_t, QString> mDayTexts;
  std::unordered_map<int64_t, std::optional<int64_t>> mOffsets;
  QString mText;
  int64_t mSecs = 0;
  bool mHave = false;
};
