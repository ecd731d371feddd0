#pragma once
// The framework's date: a moment counted in seconds (with fraction) since
// 1904-01-01 00:00:00 UTC. Calendar fields are given in UTC.

#include <cstdint>
#include <memory>
#include <string>

#include "framework/Object.h"

class Date : public Object {
 public:
  static constexpr double kSeconds1904To1970 = 2082844800.0;

  Date();  // now
  explicit Date(double totalSeconds) : mTotalSeconds(totalSeconds) {}
  Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

  double TotalSeconds() const { return mTotalSeconds; }
  void SetTotalSeconds(double seconds) { mTotalSeconds = seconds; }

  // Seconds since 1970-01-01 00:00:00 UTC.
  double UnixSeconds() const { return mTotalSeconds - kSeconds1904To1970; }
  static std::shared_ptr<Date> FromUnixSeconds(double seconds) {
    return std::make_shared<Date>(seconds + kSeconds1904To1970);
  }

  int Year() const;
  int Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;

  // "YYYY-MM-DD HH:MM:SS" in UTC.
  std::string SQLDateTime() const;

  int Compare(const Date& other) const {
    return mTotalSeconds < other.mTotalSeconds ? -1 : mTotalSeconds > other.mTotalSeconds ? 1 : 0;
  }
  bool operator==(const Date& other) const { return Compare(other) == 0; }

 private:
  struct Fields {
    int year, month, day, hour, minute, second;
  };
  Fields Split() const;
  double mTotalSeconds = 0;
};

using DateRef = std::shared_ptr<Date>;

// The local wall-clock time now in SQL form, for log lines.
std::string LocalSQLDateTimeNow();
