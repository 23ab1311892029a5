/*
 * Checks the time and duration texts against literal strings. Instants are built from Unix
 * seconds, and the tests of local forms pin TZ with a scoped object, so their results do not
 * depend on the machine's own zone. The cases concentrate on edges: instants before the epoch,
 * leap days, daylight saving, trimmed fractions and the most negative duration.
 */
#include "core/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "core/rotating_file.h"

namespace zel::timefmt {
namespace {

using std::chrono::nanoseconds;

// The total must fit in 64-bit nanoseconds, so only years from about 1678 to 2262 can be built
// this way.
SysTime at(int64_t unix_seconds, int64_t nanos = 0) {
  return SysTime(nanoseconds(unix_seconds * 1'000'000'000 + nanos));
}

constexpr int64_t k20250307_140509 = 1741356309;  // 2025-03-07 14:05:09 UTC

// Sets TZ for the life of the object and restores the previous value.
class ScopedTz {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
  // then makes the C library read the new zone. The environment is process-wide, so the change
  // reaches all threads.
  explicit ScopedTz(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Stays empty when TZ was unset, so that the destructor removes the variable instead of setting
  // it to an empty string.
  std::optional<std::string> old_;
};

TEST(TimeFmt, UtcTimestampTrimsTheFraction) {
  struct Case {
    SysTime t;
    const char* want;
  };
  const Case cases[] = {
      {at(k20250307_140509, 123'400'000), "2025-03-07 14:05:09.1234 +0000 UTC"},
      {at(k20250307_140509), "2025-03-07 14:05:09 +0000 UTC"},
      {at(k20250307_140509, 1), "2025-03-07 14:05:09.000000001 +0000 UTC"},
      {at(k20250307_140509, 999'999'999), "2025-03-07 14:05:09.999999999 +0000 UTC"},
      {at(k20250307_140509, 100'000'000), "2025-03-07 14:05:09.1 +0000 UTC"},
      {at(951782400, 500'000'000), "2000-02-29 00:00:00.5 +0000 UTC"},  // leap day
      {at(0), "1970-01-01 00:00:00 +0000 UTC"},
      // Before the epoch the second is floored, the fraction counts forward from it.
      {SysTime(nanoseconds(-1)), "1969-12-31 23:59:59.999999999 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(utcTimestamp(c.t), c.want);
}

TEST(TimeFmt, UtcSecondsAndDigits) {
  EXPECT_EQ(utcSeconds(int64_t{1709647629}), "2024-03-05 14:07:09 +0000 UTC");
  EXPECT_EQ(utcSeconds(at(1709647629, 999'999'999)), "2024-03-05 14:07:09 +0000 UTC");
  EXPECT_EQ(utcSeconds(int64_t{0}), "1970-01-01 00:00:00 +0000 UTC");
  // Years 1 and 9999 lie outside what SysTime can hold, so these cases use the overload taking
  // Unix seconds.
  EXPECT_EQ(utcSeconds(kZeroTimeUnixSeconds), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(utcSeconds(int64_t{253402300799}), "9999-12-31 23:59:59 +0000 UTC");
  EXPECT_EQ(utcDigits(int64_t{1709647629}), "20240305140709");
  EXPECT_EQ(utcDigits(at(1709647632, 5)), "20240305140712");
}

TEST(TimeFmt, LocalFormsFollowTheTimeZone) {
  {
    ScopedTz tz("XST-3");  // three hours east of UTC, no daylight saving
    EXPECT_EQ(logTimestamp(at(k20250307_140509, 123'456'789)), "Mar  7 17:05:09.123456");
    // A two-digit day fills the column that the blank takes in "Mar  7".
    EXPECT_EQ(logTimestamp(at(k20250307_140509 + 10 * 86400)), "Mar 17 17:05:09.000000");
    // 2025-12-31 22:30 UTC is already the next year here.
    EXPECT_EQ(logTimestamp(at(1767220200, 999)), "Jan  1 01:30:00.000000");
    // Truncation shows here: 123'999'999 ns gives .123, where rounding would give .124.
    EXPECT_EQ(logFileStamp(at(k20250307_140509, 123'999'999)), "2025-03-07T17-05-09.123");
    EXPECT_EQ(defaultLogFileName(at(k20250307_140509, 123'000'000)),
              "/tmp/vantrel/2025-03-07T17-05-09.123.log");
    EXPECT_EQ(localCivil(k20250307_140509).utc_offset_secs, 3 * 3600);
  }
  {
    // Daylight saving starts on 2025-03-09 in this zone.
    ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(logTimestamp(at(k20250307_140509, 1'000)), "Mar  7 09:05:09.000001");
    // The offset belongs to the instant being printed: a week later the zone is four hours behind
    // UTC instead of five, so 14:05 becomes 10:05.
    EXPECT_EQ(logTimestamp(at(k20250307_140509 + 7 * 86400)), "Mar 14 10:05:09.000000");
  }
}

TEST(TimeFmt, DurationText) {
  using namespace std::chrono_literals;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // The values sit at unit borders: 999'999'999 ns stays in ms and is not rounded up to "1s".
  // INT64_MIN has no positive int64_t counterpart, so it exercises the unsigned magnitude.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {1500us, "1.5ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {4s + 1ns, "4.000000001s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1500us, "-1.5ms"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace zel::timefmt

namespace zel::timefmt {
namespace {

TEST(TimeFmt, PingTimestamp) {
  using std::chrono::nanoseconds;
  const SysTime t(nanoseconds(int64_t{1741356309} * 1'000'000'000 + 120'000'000));
  {
    ScopedTz tz("XST-3");
    EXPECT_EQ(pingTimestamp(t, nanoseconds(1'234'567'890)),
              "2025-03-07 17:05:09.12 +0300 XST m=+1.234567890");
  }
  {
    ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
    const SysTime whole(nanoseconds(int64_t{1741356309} * 1'000'000'000));
    // The wall-clock fraction disappears when it is zero, while the monotonic part keeps its nine
    // decimals, so 5 ns reads 0.000000005.
    EXPECT_EQ(pingTimestamp(whole, nanoseconds(5)), "2025-03-07 09:05:09 -0500 EST m=+0.000000005");
    EXPECT_EQ(pingTimestamp(whole, nanoseconds(-1'500'000'000)),
              "2025-03-07 09:05:09 -0500 EST m=-1.500000000");
  }
}

}  // namespace
}  // namespace zel::timefmt
