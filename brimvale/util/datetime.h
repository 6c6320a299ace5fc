#pragma once
// Naive local date-times (no time zone), as recordings and log lines carry them.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale {

struct LocalDateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;

  auto operator<=>(const LocalDateTime&) const = default;

  // Throws DateParseError naming the faulty field when the values are no real date-time.
  static LocalDateTime checked(int year, int month, int day, int hour, int minute, int second);

  // Seconds since 1970-01-01 00:00:00 of the same naive clock (for differences).
  std::int64_t seconds_since_epoch() const;
  static LocalDateTime from_seconds_since_epoch(std::int64_t seconds);
  LocalDateTime plus_seconds(std::int64_t seconds) const;

  // "2024-08-10 14:23:05"
  std::string iso_text() const;
  // "10.08.2024 14:23:05"
  std::string german_text() const;
};

// True when the values name a real calendar date and clock time.
bool is_valid_datetime(int year, int month, int day, int hour, int minute, int second);

// Parses "YYYY-MM-DD HH:MM:SS" (the form iso_text writes); absent when it does not fit.
std::optional<LocalDateTime> parse_iso_datetime(std::string_view text);

// The current UTC time as "2025-03-15T14:02:33Z" (fraction of the second dropped).
std::string utc_timestamp();

// The local wall-clock time now, with milliseconds (0..999).
struct LocalNow {
  LocalDateTime datetime;
  int millisecond = 0;
};
LocalNow local_now();

}  // namespace brimvale
