/*
 * Checks durations, calendar arithmetic, time zones, and the formatting and parsing of times
 * against results that follow Go's time package. A Time stands for an instant plus a zone:
 * equality looks at the instant alone, while formatting and the calendar fields depend on the
 * zone. Tests that need a particular local zone create a ZoneScope before they build local times.
 * Expected texts are exact, error messages included, and the later tests push the types to the
 * ends of the 64-bit range.
 */
#include "internal/core/time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>

#include "tests/support/assertions.h"
#include "tests/support/scoped_env.h"

namespace vemo::core {
namespace {

using testsupport::ZoneScope;

// A parse failure is recorded but does not stop the test; the caller goes on with the zero time,
// so its own comparisons may fail as well.
Time mustParse(std::string_view s) {
  Result<Time> t = ParseRFC3339(s);
  EXPECT_OK(t) << s;
  return t.value_or(Time{});
}

TEST(Duration, StringMatchesGo) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Below one second the largest fitting unit is used with a decimal fraction, as in 1.5ms. From
  // one second up the text is built from hours, minutes and seconds, and the smaller parts stay
  // even when zero: 1h0m0s. There is no unit above hours, so 100 hours stay 100h0m0s.
  const Case cases[] = {
      {Duration(0), "0s"},
      {Nanosecond, "1ns"},
      {Duration(999), "999ns"},
      {Microsecond, "1µs"},
      {Duration(1500), "1.5µs"},
      {500 * Millisecond, "500ms"},
      {Duration(1500000), "1.5ms"},
      {Duration(1200000000), "1.2s"},
      {30 * Second, "30s"},
      {60 * Second, "1m0s"},
      {90 * Second, "1m30s"},
      {2 * Minute, "2m0s"},
      {4 * Minute + 500 * Millisecond, "4m0.5s"},
      {30 * Minute, "30m0s"},
      {Hour, "1h0m0s"},
      {100 * Hour, "100h0m0s"},
      {Hour + 500 * Millisecond, "1h0m0.5s"},
      {Hour + Nanosecond, "1h0m0.000000001s"},
      {-Duration(1500000000), "-1.5s"},
      {-Duration(1), "-1ns"},
      {MaxDuration, "2562047h47m16.854775807s"},
      {MinDuration, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    // Streams the raw nanoseconds, since the formatted text is the very thing that may be wrong.
    EXPECT_EQ(c.d.String(), c.want) << c.d.Nanoseconds();
  }
}

// Round goes to the nearest multiple and takes halves away from zero, so 1250ms by 100ms is 1300ms
// and -1250ms is -1300ms. Truncate cuts towards zero for both signs.
TEST(Duration, RoundAndTruncate) {
  struct Case {
    Duration d, m, round, trunc;
  };
  const Duration ms = Millisecond;
  // A zero or negative step leaves the duration unchanged. Near the limits the nearest multiple
  // may not fit into 64 bits; Round then yields MaxDuration or MinDuration instead of wrapping,
  // while Truncate moves towards zero and has no such problem.
  const Case cases[] = {
      {1250 * ms, 100 * ms, 1300 * ms, 1200 * ms},
      {1249 * ms, 100 * ms, 1200 * ms, 1200 * ms},
      {-1250 * ms, 100 * ms, -1300 * ms, -1200 * ms},
      {-1249 * ms, 100 * ms, -1200 * ms, -1200 * ms},
      {1250 * ms, Duration(0), 1250 * ms, 1250 * ms},
      {1250 * ms, -Second, 1250 * ms, 1250 * ms},
      {90 * Minute, Hour, 2 * Hour, Hour},
      {MaxDuration, Hour, MaxDuration, Duration(INT64_MAX - INT64_MAX % (3600 * 1000000000LL))},
      {MinDuration, Hour, MinDuration, Duration(INT64_MIN - INT64_MIN % (3600 * 1000000000LL))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.String() + " by " + c.m.String());
    EXPECT_EQ(c.d.Round(c.m), c.round);
    EXPECT_EQ(c.d.Truncate(c.m), c.trunc);
  }
}

TEST(Duration, ConversionsAndArithmetic) {
  using namespace std::chrono_literals;
  EXPECT_EQ(Duration(1500ms), 1500 * Millisecond);
  EXPECT_EQ(Duration(2h), 2 * Hour);
  // Fractional chrono seconds are converted to whole nanoseconds, here 250000000.
  EXPECT_EQ(Duration(std::chrono::duration<double>(0.25)), 250 * Millisecond);
  EXPECT_EQ((90 * Second).Chrono(), std::chrono::nanoseconds(90000000000));
  EXPECT_DOUBLE_EQ((1500 * Millisecond).Seconds(), 1.5);
  EXPECT_DOUBLE_EQ((90 * Second).Minutes(), 1.5);
  EXPECT_DOUBLE_EQ((90 * Minute).Hours(), 1.5);
  // Milliseconds returns a whole number and drops the rest, so 1.5 ms counts as 1, while Seconds,
  // Minutes and Hours keep the fraction.
  EXPECT_EQ((1500 * Microsecond).Milliseconds(), 1);
  EXPECT_EQ(MaxDuration + Nanosecond, MinDuration);  // wraps like Go
  // The magnitude of MinDuration is one nanosecond more than 64 bits can hold, so Abs gives the
  // largest duration instead.
  EXPECT_EQ(MinDuration.Abs(), MaxDuration);
  // Dividing two durations gives a plain number, not another duration.
  EXPECT_EQ((Hour / Minute), 60);
  EXPECT_EQ(fmt::format("took {}", 1500 * Microsecond), "took 1.5ms");
}

TEST(Time, ZeroTime) {
  // A default-constructed Time is midnight UTC on 1 January of year 1, not the Unix epoch. It
  // therefore has a large negative Unix value, and Unix(0, 0) does not count as zero.
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_TRUE(Date(1, 1, 1, 0, 0, 0, 0, Location::UTC()).IsZero());
  EXPECT_TRUE(mustParse("0001-01-01T00:00:00Z").IsZero());
  EXPECT_FALSE(Unix(0, 0).IsZero());
  EXPECT_FALSE(zero.Add(Nanosecond).IsZero());
  // Weekdays count from Sunday as 0.
  EXPECT_EQ(zero.Weekday(), 1);  // a Monday
  ASSERT_OK(zero.MarshalJSON());
  EXPECT_EQ(*zero.MarshalJSON(), "\"0001-01-01T00:00:00Z\"");
}

TEST(Time, CivilArithmeticAgreesWithItselfAcrossAllYears) {
  // Every day from year 1 to 9999: fields round-trip and days are consecutive.
  int64_t prev = Date(1, 1, 1, 0, 0, 0, 0, Location::UTC()).Unix() - 86400;
  for (int64_t y = 1; y <= 9999; ++y) {
    // A century year is a leap year only when 400 divides it: 2000 is one and 1900 is not. The
    // test derives the month lengths itself so that it does not lean on the code it checks.
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    const int len[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int m = 1; m <= 12; ++m) {
      for (int d = 1; d <= len[m - 1]; ++d) {
        Time t = Date(y, m, d, 0, 0, 0, 0, Location::UTC());
        // Each date must lie exactly 86400 seconds after the one before it, so a single skipped or
        // doubled day anywhere shows up. ASSERT stops at the first, because one shift could spoil
        // millions of later dates.
        ASSERT_EQ(t.Unix(), prev + 86400) << y << "-" << m << "-" << d;
        prev = t.Unix();
        // This is the way back, from the instant to year, month and day, so both directions are
        // checked for each date.
        CivilDate c = t.Date();
        ASSERT_TRUE(c.year == y && c.month == m && c.day == d) << y << "-" << m << "-" << d;
      }
    }
  }
  EXPECT_EQ(Date(9999, 12, 31, 23, 59, 59, 0, Location::UTC()).Unix(), 253402300799);
}

// The C library serves as an independent reference, which the self-consistency test above lacks: a
// constant offset in both directions would pass there but not here.
TEST(Time, AgreesWithTimegmInTheCommonRange) {
  for (int64_t y = 1900; y <= 2200; y += 7) {
    for (int m = 1; m <= 12; m += 5) {
      // The braces zero the fields that are not set below, so timegm does not read indeterminate
      // values.
      struct tm tm {};
      // struct tm counts years from 1900 and months from 0, whereas Date takes the plain year and
      // months from 1.
      tm.tm_year = static_cast<int>(y - 1900);
      tm.tm_mon = m - 1;
      // Day 28 exists in each month, so no normalisation takes part in the comparison.
      tm.tm_mday = 28;
      tm.tm_hour = 13;
      tm.tm_min = 14;
      tm.tm_sec = 15;
      EXPECT_EQ(Date(y, m, 28, 13, 14, 15, 0, Location::UTC()).Unix(), timegm(&tm)) << y << "-" << m;
    }
  }
}

TEST(Time, DateNormalisesOutOfRangeFields) {
  struct Case {
    int64_t y, mo, d, h, mi, s, ns;
    const char* want;
  };
  // Out-of-range fields carry into the next larger one. Month 0 is December of the year before and
  // -11 is January 2025; day 0 is the last day of the previous month. In the row with 59 s and
  // 1500000000 ns the sum is 60.5 s, which moves on to minute 1 and leaves 0.5 s.
  const Case cases[] = {
      {2026, 13, 1, 0, 0, 0, 0, "2027-01-01T00:00:00Z"},
      {2026, 0, 1, 0, 0, 0, 0, "2025-12-01T00:00:00Z"},
      {2026, 3, 0, 0, 0, 0, 0, "2026-02-28T00:00:00Z"},
      {2024, 2, 30, 0, 0, 0, 0, "2024-03-01T00:00:00Z"},
      {2026, 1, 1, -1, 0, 0, 0, "2025-12-31T23:00:00Z"},
      {2026, 1, 1, 0, 0, 59, 1500000000, "2026-01-01T00:01:00.5Z"},
      {2026, 1, 1, 0, 0, 0, -1, "2025-12-31T23:59:59.999999999Z"},
      {2026, -11, 1, 0, 0, 0, 0, "2025-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Date(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns, Location::UTC()).FormatRFC3339Nano(), c.want);
  }
}

TEST(Time, RFC3339Formatting) {
  const Location plus1 = Location::Fixed("", 3600);
  struct Case {
    Time t;
    const char* nano;
    const char* plain;
  };
  // The nano form drops trailing zeros, and the point too when nothing is left: 120000 ns prints
  // as .00012. The plain form cuts the fraction without rounding, so .999999999 stays at second
  // 29. A zero offset prints as Z even for a fixed zone with a name.
  const Case cases[] = {
      {Date(2026, 3, 7, 9, 5, 29, 500000000, Location::UTC()), "2026-03-07T09:05:29.5Z", "2026-03-07T09:05:29Z"},
      {Date(2026, 3, 7, 10, 5, 29, 123456789, plus1), "2026-03-07T10:05:29.123456789+01:00",
       "2026-03-07T10:05:29+01:00"},
      {Date(2026, 3, 7, 10, 5, 29, 0, plus1), "2026-03-07T10:05:29+01:00", "2026-03-07T10:05:29+01:00"},
      {Date(2026, 3, 7, 10, 5, 29, 999999999, plus1), "2026-03-07T10:05:29.999999999+01:00",
       "2026-03-07T10:05:29+01:00"},
      {Date(2026, 3, 7, 10, 5, 29, 120000, Location::Fixed("", -(5 * 3600 + 30 * 60))),
       "2026-03-07T10:05:29.00012-05:30", "2026-03-07T10:05:29-05:30"},
      {Date(2026, 3, 7, 10, 5, 29, 0, Location::Fixed("X", 0)), "2026-03-07T10:05:29Z", "2026-03-07T10:05:29Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.plain);
  }
}

// Layouts are written as the sample time Mon Jan 2 15:04:05 2006 in zone MST, and each recognised
// part is replaced by the matching field. Separators such as / and : are copied as they are.
TEST(Time, OtherLayouts) {
  ZoneScope tz("Europe/Berlin");
  // The time is built after tz so that Local means Berlin, which is one hour ahead of UTC in
  // March. That is why the UTC text further down shows 08:05.
  const Time winter = Date(2026, 3, 7, 9, 5, 29, 500000000, Location::Local());
  EXPECT_EQ(winter.Format("2006-01-02"), "2026-03-07");
  EXPECT_EQ(winter.Format("20060102-150405"), "20260307-090529");
  EXPECT_EQ(winter.Format("2006/01/02 15:04:05 "), "2026/03/07 09:05:29 ");
  EXPECT_EQ(winter.Format("2 January 2006"), "7 March 2026");
  EXPECT_EQ(winter.Format("2006-01-02 15:04 MST"), "2026-03-07 09:05 CET");
  // _2 pads the day with a blank, 3 is the unpadded twelve-hour clock, and 002 is the day of the
  // year: 31 + 28 + 7 = 66.
  EXPECT_EQ(winter.Format("Mon Jan _2 3:04:05.000 PM -0700 Monday 002"),
            "Sat Mar  7 9:05:29.500 AM +0100 Saturday 066");
  // On 1 July the same zone is on summer time, so its name becomes CEST. A lower-case pm in the
  // layout gives a lower-case result.
  EXPECT_EQ(Date(2026, 7, 1, 21, 0, 0, 0, Location::Local()).Format("2006-01-02 15:04 MST 03pm"),
            "2026-07-01 21:00 CEST 09pm");
  EXPECT_EQ(winter.UTC().Format("2006-01-02 15:04 MST"), "2026-03-07 08:05 UTC");
  // A fixed zone without a name prints its offset where the layout asks for MST. The clock moves
  // from 08:05 UTC to 11:05.
  EXPECT_EQ(winter.In(Location::Fixed("", 3 * 3600)).Format("2006-01-02 15:04 MST"), "2026-03-07 11:05 +0300");
  EXPECT_EQ(Date(2026, 12, 24, 0, 0, 0, 0, Location::UTC()).Format("2 January 2006"), "24 December 2026");
  EXPECT_EQ(winter.String(), "2026-03-07 09:05:29.5 +0100 CET");
  EXPECT_EQ(fmt::format("{}", Time{}), "0001-01-01 00:00:00 +0000 UTC");
  {
    // The abbreviation of this zone is itself the text +03, shorter than the +0300 printed for a
    // nameless fixed zone.
    ZoneScope istanbul("Europe/Istanbul");
    EXPECT_EQ(Date(2026, 3, 7, 9, 5, 0, 0, Location::Local()).Format("2006-01-02 15:04 MST"), "2026-03-07 09:05 +03");
  }
  {
    ZoneScope utc("UTC");
    const Time t = Date(2026, 3, 7, 9, 5, 0, 0, Location::Local());
    EXPECT_EQ(t.Format("2006-01-02 15:04 MST"), "2026-03-07 09:05 UTC");
    EXPECT_EQ(t.FormatRFC3339Nano(), "2026-03-07T09:05:00Z");
  }
}

TEST(Time, ParseRFC3339Accepts) {
  // With UTC as the local zone, the offsets in the table are not those of the local zone, apart
  // from the zero offset.
  ZoneScope tz("UTC");
  struct Case {
    const char* in;
    const char* formatted;  // RFC3339Nano of the parsed time
    int64_t unix;
    int nsec;
  };
  // Many rows name one instant in different ways: 10:05:29+01:00, 03:35:29-05:30 and 09:05:29Z all
  // give 1772874329. Digits after the ninth decimal are cut, not rounded, so .1234567899999 keeps
  // 123456789 ns. Year 0 is accepted.
  const Case cases[] = {
      {"2026-03-07T09:05:29Z", "2026-03-07T09:05:29Z", 1772874329, 0},
      {"2026-03-07T10:05:29.500+01:00", "2026-03-07T10:05:29.5+01:00", 1772874329, 500000000},
      {"2026-03-07T10:05:29.123456789+01:00", "2026-03-07T10:05:29.123456789+01:00", 1772874329, 123456789},
      {"2026-03-07T09:05:29.1234567899999Z", "2026-03-07T09:05:29.123456789Z", 1772874329, 123456789},
      {"2026-03-07T03:35:29.000-05:30", "2026-03-07T03:35:29-05:30", 1772874329, 0},
      {"2026-03-07T09:05:29+00:00", "2026-03-07T09:05:29Z", 1772874329, 0},
      {"2024-02-29T23:59:59.9Z", "2024-02-29T23:59:59.9Z", 1709251199, 900000000},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", -62167219200, 0},
      // Go's layout parser is looser than RFC 3339: a one-digit hour, a
      // comma before the fraction, offsets of 24 hours and of 60 minutes.
      {"2026-03-07T9:05:29Z", "2026-03-07T09:05:29Z", 1772874329, 0},
      {"2026-03-07T09:05:29,25Z", "2026-03-07T09:05:29.25Z", 1772874329, 250000000},
      {"2026-03-08T09:05:29+24:00", "2026-03-08T09:05:29+24:00", 1772874329, 0},
      {"2026-03-07T10:05:29+00:60", "2026-03-07T10:05:29+01:00", 1772874329, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Time t = mustParse(c.in);
    EXPECT_EQ(t.FormatRFC3339Nano(), c.formatted);
    EXPECT_EQ(t.Unix(), c.unix);
    EXPECT_EQ(t.Nanosecond(), c.nsec);
    // Re-parsing the formatted text gives the same instant and offset.
    Time again = mustParse(t.FormatRFC3339Nano());
    // Equality compares instants and would miss a changed offset, so the offset is checked
    // separately on the next line.
    EXPECT_EQ(again, t);
    EXPECT_EQ(again.Offset(), t.Offset());
  }
}

TEST(Time, ParsedOffsetIsKeptAndEqualityIsByInstant) {
  ZoneScope tz("Europe/Berlin");
  // Three spellings of one instant: 10:05 at +01:00, 09:05 UTC and 12:05 at +03:00.
  Time a = mustParse("2026-03-07T10:05:29.5+01:00");
  Time b = mustParse("2026-03-07T09:05:29.500Z");
  Time c = mustParse("2026-03-07T12:05:29.5+03:00");
  EXPECT_TRUE(a.Equal(b));
  // The operator has the meaning of Equal: zone and offset play no part.
  EXPECT_TRUE(a == c);
  EXPECT_EQ(a.Offset(), 3600);
  EXPECT_EQ(c.Offset(), 3 * 3600);
  // +01:00 is Berlin's offset at that instant, so the local zone (and its name) is used.
  EXPECT_EQ(a.ZoneKind(), Location::Kind::Local);
  EXPECT_EQ(a.Format("15:04 MST"), "10:05 CET");
  // Berlin is not at +03:00 at this instant, so the parsed offset is kept as a fixed zone without
  // a name, and MST prints +0300.
  EXPECT_EQ(c.ZoneKind(), Location::Kind::Fixed);
  EXPECT_EQ(c.Format("15:04 MST"), "12:05 +0300");
  // A trailing Z gives UTC rather than the local zone.
  EXPECT_EQ(b.Format("15:04 MST"), "09:05 UTC");
  EXPECT_TRUE(a.Before(a.Add(Nanosecond)));
  EXPECT_TRUE(a.Add(Nanosecond).After(c));
  EXPECT_EQ(a.Compare(c), 0);
}

TEST(Time, ParseRFC3339RejectsWithGoTexts) {
  struct Case {
    const char* in;
    const char* err;
  };
  // The common start of the messages is kept out of the table and put in front again when they are
  // compared.
  const char* p = "parsing time ";
  // There are two kinds of message. When the text does not match, it quotes the layout, the unread
  // rest and the layout part that was due: in T9:5:29Z the one-digit hour passes, but the rest
  // 5:29Z fails as 04. When a number is well formed but impossible, such as 29 February 2026 or
  // second 60, the message just names the field.
  const Case cases[] = {
      {"", R"("" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-03-07", R"("2026-03-07" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2026-03-07t09:05:29Z",
       R"("2026-03-07t09:05:29Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t09:05:29Z" as "T")"},
      {"2026-03-07 09:05:29Z",
       R"("2026-03-07 09:05:29Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 09:05:29Z" as "T")"},
      {"2026-03-07T09:05:29z",
       R"("2026-03-07T09:05:29z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2026-03-07T09:05:29", R"("2026-03-07T09:05:29" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-03-07T09:05:29.Z",
       R"("2026-03-07T09:05:29.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-03-07T09:05:29+0100",
       R"("2026-03-07T09:05:29+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2026-03-07T9:5:29Z", R"("2026-03-07T9:5:29Z" as "2006-01-02T15:04:05Z07:00": cannot parse "5:29Z" as "04")"},
      {"2026-03-07Tx:05:29Z",
       R"("2026-03-07Tx:05:29Z" as "2006-01-02T15:04:05Z07:00": cannot parse "x:05:29Z" as "15")"},
      {"26-03-07T09:05:29Z",
       R"("26-03-07T09:05:29Z" as "2006-01-02T15:04:05Z07:00": cannot parse "26-03-07T09:05:29Z" as "2006")"},
      {"2026-3-07T09:05:29Z",
       R"("2026-3-07T09:05:29Z" as "2006-01-02T15:04:05Z07:00": cannot parse "3-07T09:05:29Z" as "01")"},
      {"2026-13-07T09:05:29Z", R"("2026-13-07T09:05:29Z": month out of range)"},
      {"2026-00-07T09:05:29Z", R"("2026-00-07T09:05:29Z": month out of range)"},
      {"2026-02-29T09:05:29Z", R"("2026-02-29T09:05:29Z": day out of range)"},
      {"2026-04-31T09:05:29Z", R"("2026-04-31T09:05:29Z": day out of range)"},
      {"2026-04-00T09:05:29Z", R"("2026-04-00T09:05:29Z": day out of range)"},
      {"2026-03-07T24:00:00Z", R"("2026-03-07T24:00:00Z": hour out of range)"},
      {"2026-03-07T23:60:00Z", R"("2026-03-07T23:60:00Z": minute out of range)"},
      {"2026-03-07T23:59:60Z", R"("2026-03-07T23:59:60Z": second out of range)"},
      {"2026-03-07T09:05:29+25:00", R"("2026-03-07T09:05:29+25:00": time zone offset hour out of range)"},
      {"2026-03-07T09:05:29-01:61", R"("2026-03-07T09:05:29-01:61": time zone offset minute out of range)"},
      // The ranges are checked before the numbers and the sign, minutes last.
      {"2026-03-07T09:05:29+99:99", R"("2026-03-07T09:05:29+99:99": time zone offset minute out of range)"},
      {"2026-03-07T09:05:29*25:00", R"("2026-03-07T09:05:29*25:00": time zone offset hour out of range)"},
      {"2026-03-07T09:05:29*01:00",
       R"("2026-03-07T09:05:29*01:00" as "2006-01-02T15:04:05Z07:00": cannot parse "*01:00" as "Z07:00")"},
      {"2026-03-07T09:05:29+1x:00",
       R"("2026-03-07T09:05:29+1x:00" as "2006-01-02T15:04:05Z07:00": cannot parse "+1x:00" as "Z07:00")"},
      {"2026-03-07T09:05:29+123:45",
       R"("2026-03-07T09:05:29+123:45" as "2006-01-02T15:04:05Z07:00": cannot parse "+123:45" as "Z07:00")"},
      {"2026-03-07T09:05:29,Z",
       R"("2026-03-07T09:05:29,Z" as "2006-01-02T15:04:05Z07:00": cannot parse ",Z" as "Z07:00")"},
      {"2026-03-07T09:05:29Zjunk", R"("2026-03-07T09:05:29Zjunk": extra text: "junk")"},
      {"2026-03-07T09:05:29\xff",
       R"("2026-03-07T09:05:29\xff" as "2006-01-02T15:04:05Z07:00": cannot parse "\xff" as "Z07:00")"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseRFC3339(c.in);
    // Asserted first because error() may be read only when there is one.
    ASSERT_ERR(t) << c.in;
    EXPECT_EQ(t.error().message(), std::string(p) + c.err);
  }
}

// AddDate changes the calendar fields and then normalises them as Date does. 31 January plus one
// month is 31 February, which runs over by three days in 2026 and by two in the leap year 2024,
// giving 3 March and 2 March.
TEST(Time, AddDateNormalisesLikeGo) {
  EXPECT_EQ(Date(2026, 1, 31, 12, 0, 0, 0, Location::UTC()).AddDate(0, 1, 0).Format("2006-01-02 15:04"),
            "2026-03-03 12:00");
  EXPECT_EQ(Date(2024, 1, 31, 12, 0, 0, 0, Location::UTC()).AddDate(0, 1, 0).Format("2006-01-02 15:04"),
            "2024-03-02 12:00");
  // 29 February does not exist in 2025, so the day carries over to 1 March instead of stopping at
  // the end of February.
  EXPECT_EQ(Date(2024, 2, 29, 0, 0, 0, 0, Location::UTC()).AddDate(1, 0, 0).Format("2006-01-02"), "2025-03-01");
  // The step back over the month end leaves the time of day alone, down to the 7 nanoseconds.
  EXPECT_EQ(Date(2026, 3, 1, 0, 0, 0, 7, Location::UTC()).AddDate(0, 0, -1).FormatRFC3339Nano(),
            "2026-02-28T00:00:00.000000007Z");
  // Thirteen months back from January 2026 crosses two year boundaries and lands in December 2024.
  EXPECT_EQ(Date(2026, 1, 1, 0, 0, 0, 0, Location::UTC()).AddDate(0, -13, 0).Format("2006-01-02"), "2024-12-01");
  const Location fixed = Location::Fixed("", -3600);
  // The day is added to the wall clock of the time's own zone, here one hour behind UTC, and the
  // zone is kept.
  EXPECT_EQ(Date(2026, 1, 1, 0, 30, 0, 0, fixed).AddDate(0, 0, 1).FormatRFC3339(), "2026-01-02T00:30:00-01:00");
}

TEST(Time, AddDateKeepsWallClockAcrossDST) {
  ZoneScope tz("Europe/Berlin");
  // Spring forward (29 March 2026): seven calendar days back is 167 hours.
  Time spring = Date(2026, 3, 30, 12, 0, 0, 0, Location::Local());
  // The wall clock stays at 12:00 while the offset changes from +02:00 to +01:00. In UTC that is
  // 10:00 against 11:00 a week earlier, so the gap is 7 * 24 - 1 = 167 hours.
  Time weekBefore = spring.AddDate(0, 0, -7);
  EXPECT_EQ(spring.FormatRFC3339(), "2026-03-30T12:00:00+02:00");
  EXPECT_EQ(weekBefore.FormatRFC3339(), "2026-03-23T12:00:00+01:00");
  EXPECT_EQ(spring.Sub(weekBefore), 167 * Hour);
  // Fall back (25 October 2026): 169 hours.
  Time autumn = Date(2026, 10, 28, 12, 0, 0, 0, Location::Local());
  Time autumnBefore = autumn.AddDate(0, 0, -7);
  EXPECT_EQ(autumnBefore.FormatRFC3339(), "2026-10-21T12:00:00+02:00");
  // Here the clocks went back in between, so the same seven days last 168 + 1 hours.
  EXPECT_EQ(autumn.Sub(autumnBefore), 169 * Hour);
  // The zone name is worked out again for the new date; the later time it was derived from is in
  // CET.
  EXPECT_EQ(autumnBefore.Format("MST"), "CEST");
  // A skipped wall clock moves forward; a repeated one takes the later (standard) offset.
  EXPECT_EQ(Date(2026, 3, 29, 2, 30, 0, 0, Location::Local()).FormatRFC3339(), "2026-03-29T03:30:00+02:00");
  // On this night 02:30 occurs twice, first at +02:00 and an hour later at +01:00.
  EXPECT_EQ(Date(2026, 10, 25, 2, 30, 0, 0, Location::Local()).FormatRFC3339(), "2026-10-25T02:30:00+01:00");
  // Add moves the instant; the offset follows the zone.
  Time beforeJump = Date(2026, 3, 29, 1, 30, 0, 0, Location::Local());
  // One hour after 01:30+01:00 is 00:30 to 01:30 in UTC, which the clock shows as 03:30 because
  // the hour from 02:00 was skipped.
  EXPECT_EQ(beforeJump.Add(Hour).FormatRFC3339(), "2026-03-29T03:30:00+02:00");
}

TEST(Time, UnixConversions) {
  ZoneScope tz("UTC");
  // Nanoseconds may be negative or above one second and are carried into the seconds: one second
  // minus one nanosecond ends in .999999999, and 2500000000 ns become 2.5 s.
  EXPECT_EQ(Unix(1, -1).FormatRFC3339Nano(), "1970-01-01T00:00:00.999999999Z");
  EXPECT_EQ(Unix(0, 2500000000).FormatRFC3339Nano(), "1970-01-01T00:00:02.5Z");
  EXPECT_EQ(Unix(-1, 0).FormatRFC3339Nano(), "1969-12-31T23:59:59Z");
  Time t = Unix(1772874329, 123456789);
  EXPECT_EQ(t.UnixNano(), 1772874329123456789);
  // Digits below the requested unit are dropped: 123456789 ns count as 123 ms here and as 123456
  // us below.
  EXPECT_EQ(t.UnixMilli(), 1772874329123);
  EXPECT_EQ(t.UnixMicro(), 1772874329123456);
  EXPECT_EQ(UnixMilli(1772874329123), Unix(1772874329, 123000000));
  // A time before the epoch keeps its nanoseconds positive: -1 us is second -1 plus 999999000 ns.
  EXPECT_EQ(UnixMicro(-1), Unix(-1, 999999000));
  EXPECT_EQ(t.Sub(Unix(1772874328, 0)), Duration(1123456789));
  // A Duration covers about 292 years either way. Differences of nearly ten thousand years do not
  // fit, so Sub gives the limit with the right sign instead of a wrapped number.
  EXPECT_EQ(Time{}.Sub(Date(9999, 1, 1, 0, 0, 0, 0, Location::UTC())), MinDuration);
  EXPECT_EQ(Date(9999, 1, 1, 0, 0, 0, 0, Location::UTC()).Sub(Time{}), MaxDuration);
}

TEST(Time, NowUsesLocalZone) {
  ZoneScope tz("Europe/Berlin");
  Time now = Now();
  const int64_t before = ::time(nullptr);
  // The two clock readings are taken one after the other and may fall in different seconds, so a
  // small tolerance is needed.
  EXPECT_NEAR(static_cast<double>(now.Unix()), static_cast<double>(before), 2.0);
  EXPECT_EQ(now.ZoneKind(), Location::Kind::Local);
  // Which name and offset apply depends on the date the test is run, so both winter and summer
  // values are accepted.
  EXPECT_TRUE(now.ZoneName() == "CET" || now.ZoneName() == "CEST") << now.ZoneName();
  EXPECT_TRUE(now.Offset() == 3600 || now.Offset() == 7200);
  EXPECT_EQ(now.UTC().Offset(), 0);
  // Converting to UTC changes how the time is shown, not the instant, so the two compare equal.
  EXPECT_EQ(now.UTC(), now);
  {
    ZoneScope tokyo("Asia/Tokyo");
    EXPECT_EQ(Now().Offset(), 9 * 3600);
    // Local() applies the zone in force at the time of the call, so a time taken under Berlin now
    // shows Tokyo's offset.
    EXPECT_EQ(now.Local().Offset(), 9 * 3600);
  }
}

TEST(Time, MarshalRejectsYearsOutsideFourDigits) {
  struct Case {
    Time t;
    const char* err;  // empty when accepted
  };
  // The year must be 0 to 9999 and the offset must stay below 24 hours. ParseRFC3339 accepts
  // +24:00, so a time can be parsed that cannot be marshalled again.
  const Case cases[] = {
      {Date(10000, 1, 1, 0, 0, 0, 0, Location::UTC()), "Time.MarshalJSON: year outside of range [0,9999]"},
      {Date(-1, 12, 31, 0, 0, 0, 0, Location::UTC()), "Time.MarshalJSON: year outside of range [0,9999]"},
      {Date(0, 1, 1, 0, 0, 0, 0, Location::UTC()), ""},
      {Date(9999, 12, 31, 23, 59, 59, 0, Location::UTC()), ""},
      {Date(2026, 1, 1, 0, 0, 0, 0, Location::Fixed("", 24 * 3600)),
       "Time.MarshalJSON: timezone hour outside of range [0,23]"},
  };
  for (const Case& c : cases) {
    Result<std::string> j = c.t.MarshalJSON();
    // An empty text marks a row that has to succeed; the JSON is then the RFC 3339 text in quotes.
    if (*c.err == 0) {
      ASSERT_OK(j);
      EXPECT_EQ(*j, "\"" + c.t.FormatRFC3339Nano() + "\"");
    } else {
      ASSERT_ERR(j) << *j;
      EXPECT_EQ(j.error().message(), c.err);
    }
  }
  // Format has no such limit and writes a negative year with a minus sign and four digits.
  EXPECT_EQ(Date(-1, 12, 31, 0, 0, 0, 0, Location::UTC()).Format("2006-01-02"), "-0001-12-31");
  Result<std::string> text = Date(10000, 1, 1, 0, 0, 0, 0, Location::UTC()).MarshalText();
  ASSERT_ERR(text);
  // MarshalText applies the same rule, but the message names the method that was called.
  EXPECT_EQ(text.error().message(), "Time.MarshalText: year outside of range [0,9999]");
}

}  // namespace
}  // namespace vemo::core

namespace vemo::core {
namespace {

TEST(Time, ExtremeValuesDoNotOverflow) {
  ZoneScope tz("Europe/Berlin");
  // Inputs at the ends of the 64-bit range, where adding a carry, an offset or the shift between
  // the epochs would overflow. Signed overflow is undefined behaviour in C++, so the code has to
  // avoid it and not just produce an odd date.
  const Time cases[] = {
      Unix(INT64_MAX, INT64_MAX),
      Unix(INT64_MIN, INT64_MIN),
      Time{}.Add(MinDuration),
      Unix(INT64_MAX, 0).Add(MaxDuration),
      Date(INT64_MAX, INT64_MAX, INT64_MAX, 0, 0, 0, 0, Location::Local()),
      Date(INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, 0, 0, 0, Location::UTC()),
  };
  for (const Time& t : cases) {
    EXPECT_FALSE(t.FormatRFC3339Nano().empty());
    // All of these times lie outside years 0 to 9999, even the zero time moved back by some 292
    // years, so marshalling has to fail. The calls after this have no expected value; they merely
    // have to return.
    EXPECT_ERR(t.MarshalJSON());
    (void)t.UnixNano();
    (void)t.UnixMilli();
    (void)t.AddDate(1, 1, 1);
  }
}

}  // namespace
}  // namespace vemo::core

namespace vemo::core {
namespace {

TEST(ParseDuration, GoTable) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // A sign applies to the whole text, so -2m3.4s is -(120 + 3.4) seconds. Digits may be missing on
  // one side of the point, and the micro sign is accepted as U+00B5 and as U+03BC. A bare 0 needs
  // no unit, though 3 does. The last row fits because the negative range reaches one further than
  // the positive.
  const Case ok[] = {
      {"0", 0},
      {"5s", 5'000'000'000},
      {"30s", 30'000'000'000},
      {"1478s", 1478'000'000'000},
      {"-5s", -5'000'000'000},
      {"+5s", 5'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},
      {"13\u03bcs", 13'000},
      {"14ms", 14'000'000},
      {"3h30m", 12'600'000'000'000},
      {"1h0m0.5s", 3'600'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    ASSERT_OK(d);
    // Compared as raw nanoseconds, so the check does not depend on how a duration is formatted.
    EXPECT_EQ(d->Nanoseconds(), c.want);
  }
  struct Bad {
    const char* in;
    const char* text;
  };
  // There are three kinds of failure: no usable number or one that does not fit, a number without
  // a unit, and an unknown unit, which is quoted by itself before the whole input. Days are not a
  // unit, so 1d belongs to the last kind.
  const Bad bad[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      // The time package quotes byte by byte: every byte of a non-ASCII
      // character, valid or not, as \xNN; '"' and '\' backslashed.
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"\uFFFD hello \uFFFD world", R"(time: invalid duration "\xef\xbf\xbd hello \xef\xbf\xbd world")"},
      {"1\u00e9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"2\"", R"(time: unknown unit "\"" in duration "2\"")"},
      {"3\\", R"(time: unknown unit "\\" in duration "3\\")"},
      {"4\t", R"(time: unknown unit "\x09" in duration "4\x09")"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    ASSERT_ERR(d);
    // The whole text is compared, so a change in quoting fails here just as a change in wording
    // does.
    EXPECT_EQ(d.error().message(), c.text);
  }
}

}  // namespace
}  // namespace vemo::core
