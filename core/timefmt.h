// Time and duration formats of the agent: every text form of a time that reaches a log
// line, a file name, the control plane or a management answer is made here, so each
// form is written (and tested) once.
//
//   logTimestamp        "Mar  7 14:05:09.123456"           local, microseconds (log "ts")
//   utcTimestamp        "2025-03-07 14:05:09.1234 +0000 UTC" UTC, fraction trimmed
//   utcSeconds          "2025-03-07 14:05:09 +0000 UTC"      UTC, whole seconds
//   utcDigits           "20250307140509"                     UTC, 14 digits
//   logFileStamp        "2025-03-07T14-05-09.123"            local, milliseconds
//   pingTimestamp       "2025-03-07 15:05:09.1234 +0100 CET m=+12.345678901"
//                                                           local, with monotonic reading
//   formatDuration      "1.5ms", "1m0s", "2h3m4.5s", "0s"
//
// Fractions are truncated, never rounded. Local forms follow the process's time zone
// (TZ), read through the C library. All functions are pure and thread-safe; the
// append* forms write into a caller's buffer so hot callers can reuse one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zel::timefmt {

// Nanosecond-resolution wall-clock instant (covers the years 1678 to 2262).
using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Unix seconds of the zero time 0001-01-01 00:00:00 UTC, shown for "never set" times.
inline constexpr int64_t kZeroTimeUnixSeconds = -62135596800;

// A calendar time broken into fields.
struct Civil {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;            // 0..999'999'999
  int32_t utc_offset_secs = 0;  // east of UTC
};

// Calendar fields of an instant given as Unix seconds plus nanoseconds, in UTC (any
// 64-bit second count) or in the local zone.
Civil utcCivil(int64_t unix_seconds, int32_t nanos = 0) noexcept;
Civil localCivil(int64_t unix_seconds, int32_t nanos = 0) noexcept;
// Splits an instant into Unix seconds (floored) and nanoseconds (0..999'999'999).
void splitTime(SysTime t, int64_t& unix_seconds, int32_t& nanos) noexcept;

// "Jan _2 15:04:05.000000" in local time: month abbreviation, day padded with a blank to
// two characters, 24-hour time, six digits of microseconds.
std::string logTimestamp(SysTime t);
void appendLogTimestamp(std::string& out, SysTime t);

// "2006-01-02 15:04:05.999999999 +0000 UTC": UTC, up to nine fraction digits with
// trailing zeros removed, the point left out when the fraction is zero.
std::string utcTimestamp(SysTime t);
void appendUtcTimestamp(std::string& out, SysTime t);
void appendUtcTimestamp(std::string& out, int64_t unix_seconds, int32_t nanos);

// "2006-01-02 15:04:05 +0000 UTC": UTC, whole seconds (any fraction dropped).
std::string utcSeconds(int64_t unix_seconds);
std::string utcSeconds(SysTime t);

// "20060102150405": UTC, whole seconds, 14 digits.
std::string utcDigits(int64_t unix_seconds);
std::string utcDigits(SysTime t);

// "2006-01-02T15-04-05.000" in local time (milliseconds), as used in log file names.
std::string logFileStamp(SysTime t);

// "2006-01-02 15:04:05.999999999 -0700 MST m=+0.000000000": local time with up to nine
// fraction digits (trailing zeros removed, the point left out when zero), the numeric zone
// offset, the zone abbreviation, then "m=", a sign and `monotonic` in seconds with nine
// decimals (the "/ping" answer's "timestamp").
std::string pingTimestamp(SysTime t, std::chrono::nanoseconds monotonic);

// A duration as hours, minutes and seconds ("1h2m3.5s", "1m0s", "4.000000001s") or, under
// one second, in the largest fitting unit of ns, µs and ms ("1.5ms", "250ns"); "0s" for
// zero; negative values get a leading "-".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace zel::timefmt
