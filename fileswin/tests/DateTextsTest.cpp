// The flat list's date texts against Qt's own formatting of the same moment,
// across zones, changes of their offsets and the clocks of three locales.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "fileswin/DateTexts.h"

namespace {

// Sets the zone that local time means in this process, as the C library reads it.
void PinZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// Qt's text of the same moment in the same zone and locale, with seconds.
QString Expected(const QLocale& locale, const QByteArray& zone, int64_t secs) {
  const QDateTime when = QDateTime::fromSecsSinceEpoch(secs, QTimeZone(zone));
  QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
  if (!timeFormat.contains('s')) timeFormat.insert(timeFormat.indexOf("mm") + 2, ":ss");
  return locale.toString(when.date(), "d MMM yyyy") + " " + locale.toString(when.time(), timeFormat);
}

}  // namespace

// Every moment reads as Qt would write it in that zone and locale: across a
// change of the zone's offset (an hour, half an hour, one within a quarter
// hour), in zones off by 45 minutes, at midnight and noon of a 12-hour
// clock, and with the seconds' fraction ignored. One object serves each
// zone's moments in turn, so that what it keeps for a day, a quarter hour
// or a second is used again.
TEST(DateTexts, FollowTheZoneAndTheLocalesClock) {
  struct Case {
    const char* zone;
    std::vector<int64_t> secs;
  };
  const Case cases[] = {
      {"UTC", {0, 43199, 43200, 86399, 86400, 1614834367, 18446744072}},
      // Clocks go forward at 07:00 UTC and back at 06:00 UTC.
      {"America/New_York", {1615705198, 1615705199, 1615705200, 1615705201, 1636264799, 1636264800, 1636268399,
                            1636268400}},
      // Back by half an hour at 15:00 UTC, forward by half an hour at 15:30 UTC.
      {"Australia/Lord_Howe", {1617461999, 1617462000, 1617463799, 1617463800, 1633188599, 1633188600}},
      {"Asia/Kathmandu", {1614834367, 1614853799, 1614853800}},
      {"Pacific/Chatham", {1617458399, 1617458400, 1617462000}},
      // Off by 44 minutes 30 seconds until 7 January 1972: a change within a quarter hour.
      {"Africa/Monrovia", {63593069, 63593070, 63593071, 63594000}},
  };
  const QLocale locales[] = {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German),
                             QLocale(QLocale::Korean)};
  for (const QLocale& locale : locales) {
    QLocale::setDefault(locale);
    for (const Case& c : cases) {
      SCOPED_TRACE(locale.name().toStdString() + " " + c.zone);
      PinZone(c.zone);
      DateTexts texts;
      for (int64_t s : c.secs) {
        SCOPED_TRACE(s);
        const QString expected = Expected(locale, c.zone, s);
        const uint64_t ns = static_cast<uint64_t>(s) * 1000000000u;
        EXPECT_EQ(texts.Text(ns), expected);
        EXPECT_EQ(texts.Text(ns + 999999999u), expected);
        EXPECT_EQ(texts.Text(std::make_shared<NanoDate>(ns)), expected);
      }
    }
  }
  QLocale::setDefault(QLocale::c());
  EXPECT_EQ(DateTexts().Text(std::shared_ptr<NanoDate>()), QString());
}
