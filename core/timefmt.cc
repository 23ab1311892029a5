/*
 * Turns wall-clock instants and durations into the text forms declared in the header. An instant
 * is split into floored Unix seconds and a non-negative nanosecond part, broken into calendar
 * fields, and written out by the append helpers. UTC fields are computed arithmetically here,
 * while local ones come from localtime_r and so depend on the process's time zone. Durations skip
 * the calendar step and share only the digit and fraction helpers.
 */
#include "core/timefmt.h"

#include <time.h>

#include <array>
#include <cstdlib>

namespace zel::timefmt {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int64_t kSecsPerDay = 86400;

// C++ division truncates toward zero, so the quotient is lowered by one when the signs differ and
// a remainder is left. Second -1 thus falls on day -1 (1969-12-31), not day 0.
int64_t floorDiv(int64_t a, int64_t b) noexcept {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Proleptic Gregorian date of a day count since 1970-01-01 (days-from-civil inverse).
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) noexcept {
  // Day zero moves to 0000-03-01, so counted years start in March and a leap day comes last. For
  // 1970-01-01, z becomes 719468, giving era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day
  // 1, month 1 and year 369 + 1600 + 1.
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  // The corrections take out leap days before dividing by 365. The last term matters only on an
  // era's final day: doe 146096 gives 145999 / 365 = 399, where 146000 / 365 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// Appends `v` in decimal, zero-padded to `width` digits (v >= 0).
void appendPadded(std::string& out, int64_t v, int width, char pad = '0') {
  // Digits come out lowest first and are emitted in reverse. The do-while gives zero one digit,
  // and a value longer than `width` is written in full.
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back(pad);
  while (n > 0) out.push_back(buf[--n]);
}

void appendYear(std::string& out, int64_t year) {
  if (year < 0) {
    out.push_back('-');
    // The sign stands outside the padding, so year -5 becomes "-0005".
    appendPadded(out, -year, 4);
  } else {
    appendPadded(out, year, 4);
  }
}

// "2006-01-02 15:04:05" by default; the separators before the time and between its fields
// vary ("2006-01-02T15-04-05" in log file names).
void appendDateTime(std::string& out, const Civil& c, char beforeTime = ' ', char timeSep = ':') {
  appendYear(out, c.year);
  out.push_back('-');
  appendPadded(out, c.month, 2);
  out.push_back('-');
  appendPadded(out, c.day, 2);
  out.push_back(beforeTime);
  appendPadded(out, c.hour, 2);
  out.push_back(timeSep);
  appendPadded(out, c.minute, 2);
  out.push_back(timeSep);
  appendPadded(out, c.second, 2);
}

// ".123" for 123'000'000 with up to `digits` digits, trailing zeros removed; nothing
// when the (truncated) fraction is zero.
void appendTrimmedFraction(std::string& out, uint64_t frac, int digits) {
  char buf[20];
  // Digits are read from the right and stored from the end of the buffer, starting at the first
  // non-zero one. For 123'400'000 with nine digits, five zeros are skipped and "1234" is kept.
  // Zeros further left are stored, so 1 becomes ".000000001".
  bool print = false;
  int w = digits;
  for (int i = 0; i < digits; ++i) {
    const char digit = static_cast<char>('0' + frac % 10);
    print = print || digit != '0';
    if (print) buf[--w] = digit;
    frac /= 10;
  }
  if (!print) return;
  out.push_back('.');
  out.append(buf + w, static_cast<size_t>(digits - w));
}

}  // namespace

void splitTime(SysTime t, int64_t& unix_seconds, int32_t& nanos) noexcept {
  const int64_t ns = t.time_since_epoch().count();
  // Flooring keeps `nanos` non-negative before the epoch: -1 ns becomes second -1 plus 999'999'999
  // ns.
  unix_seconds = floorDiv(ns, 1'000'000'000);
  nanos = static_cast<int32_t>(ns - unix_seconds * 1'000'000'000);
}

Civil utcCivil(int64_t unix_seconds, int32_t nanos) noexcept {
  Civil c;
  const int64_t days = floorDiv(unix_seconds, kSecsPerDay);
  const int64_t secs = unix_seconds - days * kSecsPerDay;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = nanos;
  return c;
}

Civil localCivil(int64_t unix_seconds, int32_t nanos) noexcept {
  const time_t tt = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // When the C library cannot convert the value, the UTC fields are returned instead, with an
  // offset of 0.
  if (localtime_r(&tt, &tm) == nullptr) return utcCivil(unix_seconds, nanos);
  Civil c;
  c.year = static_cast<int64_t>(tm.tm_year) + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanos = nanos;
  c.utc_offset_secs = static_cast<int32_t>(tm.tm_gmtoff);
  return c;
}

void appendLogTimestamp(std::string& out, SysTime t) {
  int64_t secs;
  int32_t nanos;
  splitTime(t, secs, nanos);
  const Civil c = localCivil(secs, nanos);
  out.append(kMonths[static_cast<size_t>(c.month - 1)]);
  out.push_back(' ');
  appendPadded(out, c.day, 2, ' ');
  out.push_back(' ');
  appendPadded(out, c.hour, 2);
  out.push_back(':');
  appendPadded(out, c.minute, 2);
  out.push_back(':');
  appendPadded(out, c.second, 2);
  out.push_back('.');
  appendPadded(out, c.nanos / 1000, 6);
}

std::string logTimestamp(SysTime t) {
  std::string out;
  appendLogTimestamp(out, t);
  return out;
}

void appendUtcTimestamp(std::string& out, int64_t unix_seconds, int32_t nanos) {
  appendDateTime(out, utcCivil(unix_seconds, nanos));
  // `nanos` must be 0..999'999'999, as splitTime delivers, because the cast would turn a negative
  // value into a huge one.
  appendTrimmedFraction(out, static_cast<uint64_t>(nanos), 9);
  out.append(" +0000 UTC");
}

void appendUtcTimestamp(std::string& out, SysTime t) {
  int64_t secs;
  int32_t nanos;
  splitTime(t, secs, nanos);
  appendUtcTimestamp(out, secs, nanos);
}

std::string utcTimestamp(SysTime t) {
  std::string out;
  appendUtcTimestamp(out, t);
  return out;
}

std::string utcSeconds(int64_t unix_seconds) {
  std::string out;
  appendDateTime(out, utcCivil(unix_seconds));
  out.append(" +0000 UTC");
  return out;
}

std::string utcSeconds(SysTime t) {
  int64_t secs;
  int32_t nanos;
  splitTime(t, secs, nanos);
  return utcSeconds(secs);
}

std::string utcDigits(int64_t unix_seconds) {
  const Civil c = utcCivil(unix_seconds);
  std::string out;
  appendYear(out, c.year);
  appendPadded(out, c.month, 2);
  appendPadded(out, c.day, 2);
  appendPadded(out, c.hour, 2);
  appendPadded(out, c.minute, 2);
  appendPadded(out, c.second, 2);
  return out;
}

std::string utcDigits(SysTime t) {
  int64_t secs;
  int32_t nanos;
  splitTime(t, secs, nanos);
  return utcDigits(secs);
}

std::string logFileStamp(SysTime t) {
  int64_t secs;
  int32_t nanos;
  splitTime(t, secs, nanos);
  const Civil c = localCivil(secs, nanos);
  std::string out;
  appendDateTime(out, c, 'T', '-');
  out.push_back('.');
  appendPadded(out, c.nanos / 1'000'000, 3);
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t v = d.count();
  if (v == 0) return "0s";
  // Magnitude as unsigned so that the most negative value is handled too.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  if (v < 0) out.push_back('-');
  if (u < 1'000'000'000) {
    int digits;
    std::string_view unit;
    if (u < 1'000) {
      digits = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      digits = 3;
      unit = "\u00b5s";
    } else {
      digits = 6;
      unit = "ms";
    }
    // For 1'500'000 ns, `digits` is 6 and `scale` 1'000'000, so the whole part is 1 and the
    // remainder 500'000 prints as ".5", giving "1.5ms". For "ns" the digit count is 0 and no
    // fraction is written.
    uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    appendPadded(out, static_cast<int64_t>(u / scale), 1);
    appendTrimmedFraction(out, u % scale, digits);
    out.append(unit);
    return out;
  }
  const uint64_t secs = u / 1'000'000'000;
  const uint64_t frac = u % 1'000'000'000;
  const uint64_t hours = secs / 3600;
  const uint64_t minutes = secs / 60 % 60;
  if (hours > 0) {
    appendPadded(out, static_cast<int64_t>(hours), 1);
    out.push_back('h');
  }
  // The total seconds are tested, not `minutes`, so a full hour still shows its zero minutes: 3600
  // s gives "1h0m0s".
  if (secs >= 60) {
    appendPadded(out, static_cast<int64_t>(minutes), 1);
    out.push_back('m');
  }
  appendPadded(out, static_cast<int64_t>(secs % 60), 1);
  appendTrimmedFraction(out, frac, 9);
  out.push_back('s');
  return out;
}

}  // namespace zel::timefmt

namespace zel::timefmt {

std::string pingTimestamp(SysTime t, std::chrono::nanoseconds monotonic) {
  int64_t secs;
  int32_t nanos;
  splitTime(t, secs, nanos);
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  std::string zone = "UTC";
  // UTC fields, offset 0 and the name "UTC" form a matching fallback, replaced only when the local
  // conversion works. The separate localtime_r call supplies the zone abbreviation, which Civil
  // does not carry.
  Civil c = utcCivil(secs, nanos);
  if (localtime_r(&tt, &tm) != nullptr) {
    c = localCivil(secs, nanos);
    if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') zone = tm.tm_zone;
  }
  std::string out;
  appendDateTime(out, c);
  appendTrimmedFraction(out, static_cast<uint64_t>(nanos), 9);
  int32_t off = c.utc_offset_secs;
  out.push_back(' ');
  out.push_back(off < 0 ? '-' : '+');
  // The sign is already written, and appendPadded needs a non-negative value: -12600 s becomes
  // "-0330".
  if (off < 0) off = -off;
  appendPadded(out, off / 3600, 2);
  appendPadded(out, off / 60 % 60, 2);
  out.push_back(' ');
  out.append(zone);
  out.append(" m=");
  int64_t m = monotonic.count();
  out.push_back(m < 0 ? '-' : '+');
  // Adding one before negating keeps the most negative int64_t from overflowing, and the one is
  // put back in unsigned arithmetic. For -1'500'000'000 the result prints as "-1.500000000".
  const uint64_t um = m < 0 ? static_cast<uint64_t>(-(m + 1)) + 1 : static_cast<uint64_t>(m);
  out.append(std::to_string(um / 1000000000u));
  out.push_back('.');
  appendPadded(out, static_cast<int64_t>(um % 1000000000u), 9);
  return out;
}

}  // namespace zel::timefmt
