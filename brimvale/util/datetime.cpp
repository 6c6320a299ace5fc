/*
 * Handles civil date-times without any time zone attached. LocalDateTime holds plain fields:
 * checked validates them with a message per field, and the epoch conversions go through
 * std::chrono's proleptic Gregorian calendar as if the fields were UTC, so plus_seconds ignores
 * daylight-saving shifts. parse_iso_datetime reads only the exact "YYYY-MM-DD HH:MM:SS" layout
 * that iso_text writes. The clock functions read the current time through the platform helpers
 * utc_time and local_time.
 */
#include "brimvale/util/datetime.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "brimvale/util/errors.h"
#include "brimvale/util/platform.h"

namespace brimvale {

// The year is checked first so that only years 1..9999 reach chrono. Month and day are cast to
// unsigned, so negative inputs become huge values, which the explicit range checks reject.
// date.ok() handles month lengths and leap years: 2024-02-29 passes, 2023-02-29 fails.
bool is_valid_datetime(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  if (year < 1 || year > 9999) return false;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  return month >= 1 && month <= 12 && day >= 1 && date.ok() && hour >= 0 && hour <= 23 &&
         minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

LocalDateTime LocalDateTime::checked(int year, int month, int day, int hour, int minute,
                                     int second) {
  if (year < 1 || year > 9999) throw DateParseError(fmt::format("year {} is out of range", year));
  if (month < 1 || month > 12) throw DateParseError("month must be in 1..12");
  // The day is checked with a midnight time, so this check reports only the day; hour, minute and
  // second get their own messages below.
  if (!is_valid_datetime(year, month, day, 0, 0, 0))
    throw DateParseError("day is out of range for month");
  if (hour < 0 || hour > 23) throw DateParseError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw DateParseError("minute must be in 0..59");
  if (second < 0 || second > 59) throw DateParseError("second must be in 0..59");
  return LocalDateTime{year, month, day, hour, minute, second};
}

// Whole days since 1970-01-01, times 86400, plus the time of day; there are no leap seconds.
// Example: 1970-01-02 00:00:01 gives 86401.
std::int64_t LocalDateTime::seconds_since_epoch() const {
  using namespace std::chrono;
  const sys_days days{year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                     std::chrono::day(static_cast<unsigned>(day))}};
  return static_cast<std::int64_t>(days.time_since_epoch().count()) * 86400 + hour * 3600 +
         minute * 60 + second;
}

LocalDateTime LocalDateTime::from_seconds_since_epoch(std::int64_t seconds) {
  using namespace std::chrono;
  // Integer division truncates toward zero, so a negative remainder is moved into the previous
  // day. For example, -1 gives days -1 and rest 86399, which is 1969-12-31 23:59:59.
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const year_month_day date{sys_days{std::chrono::days{days}}};
  return LocalDateTime{static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                       static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(rest / 3600),
                       static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60)};
}

LocalDateTime LocalDateTime::plus_seconds(std::int64_t seconds) const {
  return from_seconds_since_epoch(seconds_since_epoch() + seconds);
}

std::string LocalDateTime::iso_text() const {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, hour, minute, second);
}

std::string LocalDateTime::german_text() const {
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", day, month, year, hour, minute, second);
}

// Exactly 19 characters with fixed separators, and every number position must be a digit, so signs
// and spaces fail. Calendar validity is checked after the digits are read.
std::optional<LocalDateTime> parse_iso_datetime(std::string_view text) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  auto number = [&](size_t at, size_t length, int& out) {
    out = 0;
    for (size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  LocalDateTime value;
  if (!number(0, 4, value.year) || !number(5, 2, value.month) || !number(8, 2, value.day) ||
      !number(11, 2, value.hour) || !number(14, 2, value.minute) || !number(17, 2, value.second))
    return std::nullopt;
  if (!is_valid_datetime(value.year, value.month, value.day, value.hour, value.minute, value.second))
    return std::nullopt;
  return value;
}

std::string utc_timestamp() {
  const std::time_t now = std::time(nullptr);
  const std::tm utc = utc_time(now);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets. The "T…Z" form differs from
  // iso_text's layout.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

LocalNow local_now() {
  const auto now = std::chrono::system_clock::now();
  const auto since = now.time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // The milliseconds come from the same time point as the seconds, so the two parts always belong
  // to one moment.
  const int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
  const std::tm local = local_time(seconds);
  return LocalNow{LocalDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                local.tm_min, local.tm_sec},
                  millis};
}

}  // namespace brimvale
