/*
 * Does the arithmetic, calendar conversion, formatting and parsing behind durations and zoned
 * times. An instant is held as seconds since 0001-01-01 UTC plus nanoseconds in [0, 1e9), and
 * fromAbs stores beside it the zone offset and name in effect at that instant. The calendar
 * accessors add that stored offset and split the sum into a day number and a second of the day,
 * while Date goes the other way, from loose fields to an instant. Format cuts a layout into
 * elements with nextStdChunk and prints each from those accessors; ParseRFC3339 reads its fields
 * in order, then builds the result through Date and Add. The state shared between calls is the C
 * library's zone rules, loaded by the first local lookup.
 */
#include "internal/core/time.h"

#include <time.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace vemo::core {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr int64_t kUnixToAbs = 62135596800;
// 719162 days, an exact quotient because both epochs fall on a UTC midnight. wallClock subtracts
// it to turn days since year 1 into days since 1970.
constexpr int64_t kDaysYear1ToUnix = kUnixToAbs / kSecondsPerDay;

constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

// Rounds toward negative infinity, where C++ division truncates toward zero: floorDiv(-1, 400) is
// -1, not 0. The calendar functions rely on it to get a non-negative remainder for dates before
// year 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of the proleptic Gregorian date y-m-01 (m in 1..12).
int64_t daysFromCivil(int64_t y, int m) {
  // Years are counted from March 1, so January and February belong to the year before. The leap
  // day then comes last and cannot shift the months in front of it.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Days before the month within the March-based year: March gives 2 / 5 = 0, April 155 / 5 = 31,
  // May 308 / 5 = 61.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make one 400-year era, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For 1970-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 =
  // 0.
  return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil, with the day of the month included. Day 0 becomes 719468, which is era
// 4 and doe 135080, then yoe 369, doy 306 and mp 10, giving 1970-01-01.
CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365: one for each four years, given back for each
  // century, and one for the last day of the era. Without the final term that day would count as a
  // year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the year before, so they get their calendar year back
  // here.
  return CivilDate{yoe + era * 400 + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Expects month in 1..12, as it indexes the table without a check; ParseRFC3339 rejects other
// months before it calls this.
int daysIn(int month, int64_t year) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kLen[month - 1];
}

// The defaults are the answer when the C library cannot convert an instant: UTC with offset 0.
struct LocalZone {
  int32_t offset = 0;
  std::string name = "UTC";
};

// The local zone in effect at the given Unix second. The zone rules are
// read once per process, as Go loads its Local zone once; a program (or a
// test) that changes TZ calls tzset() itself. Reading them on every call
// stats /etc/localtime each time, which dominated time parsing.
LocalZone localZoneAt(int64_t unixSec) {
  static std::once_flag loaded;
  // POSIX does not require localtime_r to load the zone rules itself, so tzset has to run before
  // the first conversion.
  std::call_once(loaded, [] { tzset(); });
  LocalZone z;
  time_t t = static_cast<time_t>(unixSec);
  struct tm tm {};
  // Fails when the year does not fit the int in struct tm, as with saturated times.
  if (localtime_r(&t, &tm) == nullptr) return z;
  // tm_gmtoff counts seconds east of UTC, the sign convention used for offsets throughout.
  z.offset = static_cast<int32_t>(tm.tm_gmtoff);
  z.name = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return z;
}

// Splits lo into base-sized carries into hi, leaving lo in [0, base).
void norm(__int128& hi, __int128& lo, __int128 base) {
  __int128 q = lo / base;
  lo -= q * base;
  // Division truncates toward zero, so a negative lo leaves a negative remainder. With lo = -1 and
  // base 12, q is 0 and lo becomes 11 while hi loses 1.
  if (lo < 0) {
    lo += base;
    --q;
  }
  hi += q;
}

// Appends x in decimal, zero-padded to width digits. The sign is not counted in the width, so -5
// at width 2 gives "-05", and width 0 means no padding.
void appendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b.push_back('-');
    // Negating as unsigned is defined for INT64_MIN too, whose magnitude has no int64_t value.
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  // A do loop, so that zero still yields one digit. Digits come out lowest first and are copied
  // back in reverse below.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; ++i) b.push_back('0');
  while (n > 0) b.push_back(buf[--n]);
}

}  // namespace

// ---- Duration ----

double Duration::Seconds() const {
  int64_t sec = ns_ / kNanosPerSecond;
  int64_t nsec = ns_ % kNanosPerSecond;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

// Split as in Seconds: 90 s gives 1 + 3e10 / 6e10 = 1.5.
double Duration::Minutes() const {
  int64_t m = ns_ / Minute.ns_;
  int64_t nsec = ns_ % Minute.ns_;
  return static_cast<double>(m) + static_cast<double>(nsec) / (60 * 1e9);
}

double Duration::Hours() const {
  int64_t h = ns_ / Hour.ns_;
  int64_t nsec = ns_ % Hour.ns_;
  return static_cast<double>(h) + static_cast<double>(nsec) / (60 * 60 * 1e9);
}

namespace {

// Writes the fraction of v / 10^prec backwards into buf ending at w, dropping
// trailing zeros (and the dot when nothing remains); returns the new start and v / 10^prec.
int fmtFrac(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Stays on from the first non-zero digit met from the right, so inner zeros are kept and
    // trailing ones dropped. With v = 1500 and prec = 3 this writes ".5" and leaves v = 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes v backwards ending at w and returns the new start. Zero has its own case because the loop
// would write nothing for it.
int fmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills the buffer from its end backwards, smallest unit first. For 90 s, fmtFrac strips nine
// zeros and leaves 90, then 90 % 60 writes "30s" and the remaining 1 writes "1m", giving "1m30s".
std::string Duration::String() const {
  char buf[40];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns_);
  const bool neg = ns_ < 0;
  // Unsigned negation gives the right magnitude for the minimum duration as well.
  if (neg) u = 0 - u;
  // Below one second a single unit is used, the largest that leaves a non-zero whole part: 1500 ns
  // prints as "1.5µs".
  if (u < static_cast<uint64_t>(Second.ns_)) {
    int prec = 0;
    buf[--w] = 's';
    // Zero would otherwise take the nanosecond branch and print as "0ns".
    if (u == 0) return "0s";
    if (u < static_cast<uint64_t>(Microsecond.ns_)) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(Millisecond.ns_)) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, because the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    // Higher units appear only when something remains for them, but the lower ones are kept once a
    // higher one is there: 3600 s prints as "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {
// x+x < y computed without overflow, as unsigned.
bool lessThanHalf(int64_t x, int64_t y) {
  // Holds for x >= 0 and y > 0: twice an int64_t maximum still fits in 64 unsigned bits.
  return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
}
}  // namespace

// Rounds to the nearest multiple of m, halves away from zero: 1.5 s rounded to 1 s has r = 0.5 s,
// which is not less than half, so the result is 2 s. A result out of range saturates, and m <= 0
// returns the value unchanged.
Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  int64_t r = ns_ % m.ns_;
  if (ns_ < 0) {
    // The remainder has the sign of ns_, so r becomes a distance. For -1700 ms and m = 1 s, r is
    // 700 ms, more than half, and the result is -1700 - 300 = -2000 ms.
    r = -r;
    if (lessThanHalf(r, m.ns_)) return Duration(ns_ + r);
    int64_t d1;
    if (!__builtin_sub_overflow(ns_, m.ns_ - r, &d1)) return Duration(d1);
    return MinDuration;
  }
  if (lessThanHalf(r, m.ns_)) return Duration(ns_ - r);
  int64_t d1;
  if (!__builtin_add_overflow(ns_, m.ns_ - r, &d1)) return Duration(d1);
  return MaxDuration;
}

Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  // Rounds toward zero, since the remainder has the sign of ns_: -1.7 s truncated to 1 s is -1 s.
  return Duration(ns_ - ns_ % m.ns_);
}

Duration Duration::Abs() const {
  if (ns_ >= 0) return *this;
  // The minimum has no positive counterpart in 64 bits, so negating it would overflow.
  if (ns_ == INT64_MIN) return MaxDuration;
  return Duration(-ns_);
}

// ---- Time ----

Time fromAbs(int64_t sec, int32_t nsec, const Location& loc) {
  Time t;
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.kind_ = loc.kind();
  switch (loc.kind()) {
    case Location::Kind::UTC:
      t.offset_ = 0;
      t.zone_ = "UTC";
      break;
    case Location::Kind::Fixed:
      t.offset_ = loc.offset();
      t.zone_ = loc.name();
      break;
    case Location::Kind::Local: {
      LocalZone z = localZoneAt(sec - kUnixToAbs);
      t.offset_ = z.offset;
      t.zone_ = std::move(z.name);
      break;
    }
  }
  return t;
}

namespace {

// Rebuilds a Location from a Time's own fields so that arithmetic keeps its zone. For Local the
// old offset and name are dropped and fromAbs looks them up again, which lets a time moved across
// a DST change take the new offset.
Location locationOf(Location::Kind kind, int32_t offset, const std::string& zone) {
  switch (kind) {
    case Location::Kind::UTC:
      return Location::UTC();
    case Location::Kind::Local:
      return Location::Local();
    case Location::Kind::Fixed:
      break;
  }
  return Location::Fixed(zone, offset);
}

// Saturating addition of seconds, as Go's Time.addSec.
int64_t addSec(int64_t sec, int64_t d) {
  int64_t sum;
  if (!__builtin_add_overflow(sec, d, &sum)) return sum;
  // The sum can overflow only in the direction of d, so the sign of d picks the limit.
  return d > 0 ? INT64_MAX : -INT64_MAX;
}

}  // namespace

Duration Time::Sub(const Time& u) const {
  // The gap is computed in 128 bits because, in nanoseconds, it leaves the int64_t range after
  // about 292 years; the result then saturates.
  __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  if (d > INT64_MAX) return MaxDuration;
  if (d < INT64_MIN) return MinDuration;
  return Duration(static_cast<int64_t>(d));
}

Time Time::Add(Duration d) const {
  int64_t dsec = d.Nanoseconds() / kNanosPerSecond;
  // nsec_ is in [0, 1e9) and the remainder in (-1e9, 1e9), so a single carry or borrow is enough.
  // Adding -0.5 s to nsec_ = 200000000 gives -300000000, which becomes 700000000 with one second
  // borrowed.
  int64_t nsec = nsec_ + d.Nanoseconds() % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  return fromAbs(addSec(sec_, dsec), static_cast<int32_t>(nsec), locationOf(kind_, offset_, zone_));
}

// Works on wall clock fields, so adding a day keeps the clock reading over a DST change, where Add
// of 24 hours would not. Excess days run on through Date: January 31 plus one month is February
// 31, which is March 3 in a common year.
Time Time::AddDate(int years, int months, int days) const {
  CivilDate d = Date();
  // The namespace is spelled out because the member Date hides the free function. Widening to
  // int64_t keeps the month and day sums from overflowing int.
  return core::Date(d.year + years, d.month + static_cast<int64_t>(months), d.day + static_cast<int64_t>(days), Hour(),
                    Minute(), Second(), nsec_, locationOf(kind_, offset_, zone_));
}

// These three keep the instant and change only the zone it is shown in.
Time Time::UTC() const { return fromAbs(sec_, nsec_, Location::UTC()); }
Time Time::Local() const { return fromAbs(sec_, nsec_, Location::Local()); }
Time Time::In(const Location& loc) const { return fromAbs(sec_, nsec_, loc); }

int64_t Time::Unix() const { return addSec(sec_, -kUnixToAbs); }

// Unsigned arithmetic wraps instead of overflowing; the result is exact while it fits int64_t,
// roughly the years 1678 to 2262. Half a second before 1970 is second -1 with nsec_ 500000000,
// giving -500000000.
int64_t Time::UnixNano() const {
  uint64_t s = static_cast<uint64_t>(Unix());
  return static_cast<int64_t>(s * static_cast<uint64_t>(kNanosPerSecond) + static_cast<uint64_t>(nsec_));
}
int64_t Time::UnixMilli() const {
  uint64_t s = static_cast<uint64_t>(Unix());
  // nsec_ counts forward from the second, so dropping its low digits rounds toward the past: 1 ns
  // before 1970 gives -1000 + 999 = -1.
  return static_cast<int64_t>(s * 1000 + static_cast<uint64_t>(nsec_ / 1000000));
}
int64_t Time::UnixMicro() const {
  uint64_t s = static_cast<uint64_t>(Unix());
  return static_cast<int64_t>(s * 1000000 + static_cast<uint64_t>(nsec_ / 1000));
}

namespace {

// The wall clock of an instant in a zone: days since 1970-01-01 and the
// second of that day. Computed in 128 bits so saturated times do not overflow.
struct WallClock {
  int64_t unixDays;
  int64_t secOfDay;
};

WallClock wallClock(int64_t sec, int32_t offset) {
  const __int128 w = static_cast<__int128>(sec) + offset;
  __int128 days = w / kSecondsPerDay;
  __int128 rem = w - days * kSecondsPerDay;
  // Moves a negative remainder into [0, 86400) by borrowing a day: w = -1 becomes day -1, second
  // 86399.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  return WallClock{static_cast<int64_t>(days) - kDaysYear1ToUnix, static_cast<int64_t>(rem)};
}

}  // namespace

// The accessors from here to YearDay each derive the wall clock anew from sec_ and the stored
// offset_, with no zone lookup.
CivilDate Time::Date() const { return civilFromDays(wallClock(sec_, offset_).unixDays); }
int Time::Hour() const { return static_cast<int>(wallClock(sec_, offset_).secOfDay / 3600); }
int Time::Minute() const { return static_cast<int>(wallClock(sec_, offset_).secOfDay % 3600 / 60); }
int Time::Second() const { return static_cast<int>(wallClock(sec_, offset_).secOfDay % 60); }
int Time::Weekday() const {
  // Sunday is 0, so Thursday is 4. The remainder is negative well before 1970: day -5 gives -1,
  // which becomes 6, a Saturday.
  const int64_t w = (wallClock(sec_, offset_).unixDays + 4) % 7;  // 1970-01-01 was a Thursday
  return static_cast<int>(w < 0 ? w + 7 : w);
}
int Time::YearDay() const {
  const int64_t unixDays = wallClock(sec_, offset_).unixDays;
  // Subtracts January 1 of the same local year; the 1 added makes that day number 1.
  return static_cast<int>(unixDays - daysFromCivil(civilFromDays(unixDays).year, 1) + 1);
}

Time Now() {
  struct timespec ts {};
  // This is the settable wall clock and no monotonic reading is kept, so Since can shrink or turn
  // negative when the system clock is set back.
  clock_gettime(CLOCK_REALTIME, &ts);
  return fromAbs(static_cast<int64_t>(ts.tv_sec) + kUnixToAbs, static_cast<int32_t>(ts.tv_nsec), Location::Local());
}

Time Unix(int64_t sec, int64_t nsec) {
  // Accepts nsec outside one second and carries the excess into sec: Unix(5, -1) becomes second 4
  // with 999999999 ns.
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    int64_t n = nsec / kNanosPerSecond;
    nsec -= n * kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --n;
    }
    sec = addSec(sec, n);
  }
  return fromAbs(addSec(sec, kUnixToAbs), static_cast<int32_t>(nsec), Location::Local());
}

// Quotient and remainder share a sign, and Unix does the borrowing: -1 ms is passed as (0,
// -1000000) and ends up as second -1 with 999000000 ns.
Time UnixMilli(int64_t msec) { return Unix(msec / 1000, (msec % 1000) * 1000000); }
Time UnixMicro(int64_t usec) { return Unix(usec / 1000000, (usec % 1000000) * 1000); }

Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec, int64_t nsec,
          const Location& loc) {
  // Fields may lie outside their usual ranges. The month is made zero-based so that it can be
  // carried in base 12: month 14 of 2023 is m = 13, which becomes m = 1 of 2024, February.
  __int128 y = year, m = static_cast<__int128>(month) - 1, d = day, h = hour, mi = min, s = sec, ns = nsec;
  norm(y, m, 12);
  // The carries must run from the smallest unit up, as each one can push the next out of range.
  norm(s, ns, kNanosPerSecond);
  norm(mi, s, 60);
  norm(h, mi, 60);
  norm(d, h, 24);
  // Clamp absurd years so the day arithmetic stays within 128 bits; such
  // results are not meaningful in Go either (its int arithmetic wraps).
  const __int128 kYearLimit = static_cast<__int128>(1) << 40;
  if (y > kYearLimit) y = kYearLimit;
  if (y < -kYearLimit) y = -kYearLimit;
  // Days are not carried into months but added to the first of the month, so day 0 is the last day
  // of the month before and February 30 runs into March.
  __int128 days = daysFromCivil(static_cast<int64_t>(y), static_cast<int>(m) + 1) + (d - 1);
  __int128 unix = days * kSecondsPerDay + h * 3600 + mi * 60 + s;
  int64_t wall = static_cast<int64_t>(unix);  // wraps like Go for absurd inputs
  switch (loc.kind()) {
    case Location::Kind::UTC:
      break;
    case Location::Kind::Fixed:
      // Offsets count east of UTC, so the wall clock less the offset is the UTC second.
      wall = addSec(wall, -static_cast<int64_t>(loc.offset()));
      break;
    case Location::Kind::Local: {
      // Go's rule: take the offset in effect at the wall clock read as UTC,
      // then the offset in effect at the instant that gives. A wall clock
      // skipped by DST thus moves forward; a repeated one takes the later offset.
      const int32_t guess = localZoneAt(wall).offset;
      // Take a zone that moves from +1h to +2h at 01:00 UTC, and the skipped wall clock 02:30.
      // Read as UTC it gives +2h, the instant 00:30 UTC then gives +1h, and the result is 01:30
      // UTC, shown as 03:30.
      wall = addSec(wall, -static_cast<int64_t>(localZoneAt(addSec(wall, -static_cast<int64_t>(guess))).offset));
      break;
    }
  }
  return fromAbs(addSec(wall, kUnixToAbs), static_cast<int32_t>(ns), loc);
}

Duration Since(const Time& t) { return Now().Sub(t); }
Duration Until(const Time& t) { return t.Sub(Now()); }

// Months count from 1. A number out of range yields a marker text instead of reading past the
// table.
std::string_view MonthName(int month) {
  if (month < 1 || month > 12) return "%!Month";
  return kMonths[month - 1];
}

// Days count from 0 for Sunday, matching Time::Weekday.
std::string_view WeekdayName(int weekday) {
  if (weekday < 0 || weekday > 6) return "%!Weekday";
  return kDays[weekday];
}

// ---- Formatting ----

namespace {

// Each value is one piece of the reference time "Mon Jan 2 15:04:05 MST 2006" as a layout may
// spell it.
enum Std {
  stdNone,
  stdLongMonth,              // "January"
  stdMonth,                  // "Jan"
  stdNumMonth,               // "1"
  stdZeroMonth,              // "01"
  stdLongWeekDay,            // "Monday"
  stdWeekDay,                // "Mon"
  stdDay,                    // "2"
  stdUnderDay,               // "_2"
  stdZeroDay,                // "02"
  stdUnderYearDay,           // "__2"
  stdZeroYearDay,            // "002"
  stdHour,                   // "15"
  stdHour12,                 // "3"
  stdZeroHour12,             // "03"
  stdMinute,                 // "4"
  stdZeroMinute,             // "04"
  stdSecond,                 // "5"
  stdZeroSecond,             // "05"
  stdLongYear,               // "2006"
  stdYear,                   // "06"
  stdPM,                     // "PM"
  stdpm,                     // "pm"
  stdTZ,                     // "MST"
  stdISO8601TZ,              // "Z0700"
  stdISO8601SecondsTZ,       // "Z070000"
  stdISO8601ShortTZ,         // "Z07"
  stdISO8601ColonTZ,         // "Z07:00"
  stdISO8601ColonSecondsTZ,  // "Z07:00:00"
  stdNumTZ,                  // "-0700"
  stdNumSecondsTz,           // "-070000"
  stdNumShortTZ,             // "-07"
  stdNumColonTZ,             // "-07:00"
  stdNumColonSecondsTZ,      // "-07:00:00"
  stdFracSecond0,            // ".0", ".00", ... fixed digits
  stdFracSecond9,            // ".9", ".99", ... trailing zeros dropped
};

// One step through a layout: the literal text before an element, the element, and the layout still
// to be read. The views point into the layout, which must outlive the chunk. fracDigits and
// fracSep matter only for the two fraction elements.
struct Chunk {
  std::string_view prefix;
  Std std = stdNone;
  int fracDigits = 0;
  char fracSep = '.';
  std::string_view suffix;
};

// Keeps words that merely begin like a name literal: the "Mon" in "Month" is not a weekday.
bool startsWithLowerCase(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Finds the leftmost element of the layout. Where spellings share a beginning, the longer is
// tested first. When no element is left, the whole text comes back as prefix with stdNone.
Chunk nextStdChunk(std::string_view layout) {
  auto at = [&](size_t i, std::string_view lit) { return layout.substr(i).starts_with(lit); };
  auto chunk = [&](size_t i, Std std, size_t len) {
    return Chunk{layout.substr(0, i), std, 0, '.', layout.substr(i + len)};
  };
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return chunk(i, stdLongMonth, 7);
          if (!startsWithLowerCase(layout.substr(i + 3))) return chunk(i, stdMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return chunk(i, stdLongWeekDay, 6);
          if (!startsWithLowerCase(layout.substr(i + 3))) return chunk(i, stdWeekDay, 3);
        }
        if (at(i, "MST")) return chunk(i, stdTZ, 3);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std kStd0x[] = {stdZeroMonth,  stdZeroDay,    stdZeroHour12,
                                           stdZeroMinute, stdZeroSecond, stdYear};
          // The second digit, '1' to '6', picks entry 0 to 5 of the table, so "01" is the month
          // and "06" the two-digit year.
          return chunk(i, kStd0x[layout[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return chunk(i, stdZeroYearDay, 3);
        break;
      case '1':
        if (at(i, "15")) return chunk(i, stdHour, 2);
        return chunk(i, stdNumMonth, 1);
      case '2':
        if (at(i, "2006")) return chunk(i, stdLongYear, 4);
        return chunk(i, stdDay, 1);
      case '_':
        if (at(i, "_2")) {
          // Here the underscore is plain text before a long year, so the element starts one byte
          // later and the underscore joins the prefix.
          if (at(i, "_2006")) return chunk(i + 1, stdLongYear, 4);
          return chunk(i, stdUnderDay, 2);
        }
        if (at(i, "__2")) return chunk(i, stdUnderYearDay, 3);
        break;
      case '3':
        return chunk(i, stdHour12, 1);
      case '4':
        return chunk(i, stdMinute, 1);
      case '5':
        return chunk(i, stdSecond, 1);
      case 'P':
        if (at(i, "PM")) return chunk(i, stdPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return chunk(i, stdpm, 2);
        break;
      case '-':
        // The longer forms come first; testing "-07" earlier would match all of them and leave the
        // remaining zeros as literal text. The 'Z' case below follows the same order.
        if (at(i, "-070000")) return chunk(i, stdNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return chunk(i, stdNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return chunk(i, stdNumTZ, 5);
        if (at(i, "-07:00")) return chunk(i, stdNumColonTZ, 6);
        if (at(i, "-07")) return chunk(i, stdNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return chunk(i, stdISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return chunk(i, stdISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return chunk(i, stdISO8601TZ, 5);
        if (at(i, "Z07:00")) return chunk(i, stdISO8601ColonTZ, 6);
        if (at(i, "Z07")) return chunk(i, stdISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // Only a fraction when the run of digits ends here.
          if (!isDigitAt(layout, j)) {
            // fracDigits leaves out the separator, and fracSep remembers which one was used:
            // ",000" gives 3 and a comma.
            Chunk c{layout.substr(0, i), ch == '0' ? stdFracSecond0 : stdFracSecond9, static_cast<int>(j - (i + 1)),
                    layout[i], layout.substr(j)};
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{layout, stdNone, 0, '.', {}};
}

void appendNano(std::string& b, int nanosec, const Chunk& c) {
  const bool trim = c.std == stdFracSecond9;
  int n = c.fracDigits;
  // With the nines form a zero fraction prints nothing, not even the separator.
  if (trim && (n == 0 || nanosec == 0)) return;
  const size_t start = b.size();
  b.push_back(c.fracSep);
  appendInt(b, nanosec, 9);
  // All nine digits are written, then cut to n, so the value is truncated and not rounded.
  // 120000000 under ".999" goes from ".120000000" to ".120", and trimming leaves ".12".
  if (n < 9) b.resize(b.size() - 9 + n);
  if (trim) {
    while (b.size() > start && b.back() == '0') b.pop_back();
    // The cut can leave only zeros, as with 1000 ns under ".999", and then the separator goes as
    // well.
    if (b.size() > start && b.back() == c.fracSep) b.pop_back();
  }
}

}  // namespace

// Each pass appends the literal prefix, prints one element and continues with the suffix, so the
// layout shrinks until it is empty or holds no more elements.
std::string Time::Format(std::string_view layout) const {
  std::string b;
  b.reserve(layout.size() + 10);
  const CivilDate date = Date();
  const int hour = Hour(), min = Minute(), sec = Second();
  while (!layout.empty()) {
    Chunk c = nextStdChunk(layout);
    b.append(c.prefix);
    // The prefix then was the whole rest of the layout, which is why it is appended before this
    // test.
    if (c.std == stdNone) break;
    layout = c.suffix;
    switch (c.std) {
      case stdYear: {
        int64_t y = date.year % 100;
        // The remainder of a negative year is negative, and the two-digit form carries no sign:
        // year -5 prints as "05".
        if (y < 0) y = -y;
        appendInt(b, y, 2);
        break;
      }
      case stdLongYear:
        appendInt(b, date.year, 4);
        break;
      case stdMonth:
        b.append(MonthName(date.month).substr(0, 3));
        break;
      case stdLongMonth:
        b.append(MonthName(date.month));
        break;
      case stdNumMonth:
        appendInt(b, date.month, 0);
        break;
      case stdZeroMonth:
        appendInt(b, date.month, 2);
        break;
      case stdWeekDay:
        b.append(WeekdayName(Weekday()).substr(0, 3));
        break;
      case stdLongWeekDay:
        b.append(WeekdayName(Weekday()));
        break;
      case stdDay:
        appendInt(b, date.day, 0);
        break;
      case stdUnderDay:
        // The padding is done here because appendInt pads with zeros, not spaces.
        if (date.day < 10) b.push_back(' ');
        appendInt(b, date.day, 0);
        break;
      case stdZeroDay:
        appendInt(b, date.day, 2);
        break;
      case stdUnderYearDay: {
        int yd = YearDay();
        // The two tests add up: day 5 gets two spaces, day 50 one.
        if (yd < 100) b.push_back(' ');
        if (yd < 10) b.push_back(' ');
        appendInt(b, yd, 0);
        break;
      }
      case stdZeroYearDay:
        appendInt(b, YearDay(), 3);
        break;
      case stdHour:
        appendInt(b, hour, 2);
        break;
      case stdHour12:
        // Hours 0 and 12 both read as 12; 13 reads as 1.
        appendInt(b, hour % 12 == 0 ? 12 : hour % 12, 0);
        break;
      case stdZeroHour12:
        appendInt(b, hour % 12 == 0 ? 12 : hour % 12, 2);
        break;
      case stdMinute:
        appendInt(b, min, 0);
        break;
      case stdZeroMinute:
        appendInt(b, min, 2);
        break;
      case stdSecond:
        appendInt(b, sec, 0);
        break;
      case stdZeroSecond:
        appendInt(b, sec, 2);
        break;
      case stdPM:
        b.append(hour >= 12 ? "PM" : "AM");
        break;
      case stdpm:
        b.append(hour >= 12 ? "pm" : "am");
        break;
      case stdISO8601TZ:
      case stdISO8601ColonTZ:
      case stdISO8601SecondsTZ:
      case stdISO8601ShortTZ:
      case stdISO8601ColonSecondsTZ:
      case stdNumTZ:
      case stdNumColonTZ:
      case stdNumSecondsTz:
      case stdNumShortTZ:
      case stdNumColonSecondsTZ: {
        const bool iso = c.std == stdISO8601TZ || c.std == stdISO8601ColonTZ || c.std == stdISO8601SecondsTZ ||
                         c.std == stdISO8601ShortTZ || c.std == stdISO8601ColonSecondsTZ;
        // Only the 'Z' forms shorten a zero offset, whatever the kind of zone; the '-' forms print
        // it as digits, such as "+0000".
        if (iso && offset_ == 0) {
          b.push_back('Z');
          break;
        }
        // Whole minutes east of UTC: -19800 s gives -330, printed as '-', then 330 / 60 = "05" and
        // 330 % 60 = "30".
        int zone = offset_ / 60;
        int absoffset = offset_;
        if (zone < 0) {
          b.push_back('-');
          zone = -zone;
          absoffset = -absoffset;
        } else {
          b.push_back('+');
        }
        appendInt(b, zone / 60, 2);
        if (c.std == stdISO8601ColonTZ || c.std == stdNumColonTZ || c.std == stdISO8601ColonSecondsTZ ||
            c.std == stdNumColonSecondsTZ) {
          b.push_back(':');
        }
        if (c.std != stdNumShortTZ && c.std != stdISO8601ShortTZ) appendInt(b, zone % 60, 2);
        if (c.std == stdISO8601SecondsTZ || c.std == stdNumSecondsTz || c.std == stdNumColonSecondsTZ ||
            c.std == stdISO8601ColonSecondsTZ) {
          if (c.std == stdNumColonSecondsTZ || c.std == stdISO8601ColonSecondsTZ) b.push_back(':');
          appendInt(b, absoffset % 60, 2);
        }
        break;
      }
      case stdTZ: {
        // The conditional makes a temporary string, and binding it to a const reference keeps it
        // alive to the end of this block.
        const std::string& name = kind_ == Location::Kind::UTC ? std::string("UTC") : zone_;
        if (!name.empty()) {
          b.append(name);
          break;
        }
        // A zone without a name, such as the fixed one ParseRFC3339 makes, shows its offset
        // instead: 19800 s prints as "+0530".
        int zone = offset_ / 60;
        if (zone < 0) {
          b.push_back('-');
          zone = -zone;
        } else {
          b.push_back('+');
        }
        appendInt(b, zone / 60, 2);
        appendInt(b, zone % 60, 2);
        break;
      }
      case stdFracSecond0:
      case stdFracSecond9:
        appendNano(b, nsec_, c);
        break;
      case stdNone:
        break;
    }
  }
  return b;
}

std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

std::string Time::FormatRFC3339Nano() const { return Format(RFC3339Nano); }
std::string Time::FormatRFC3339() const { return Format(RFC3339); }

namespace {

// Rejects times that four year digits and a two-digit zone hour cannot carry; the formatting
// functions make no such check. who names the calling method at the start of the error text.
Result<std::string> strictRFC3339(const Time& t, std::string_view who) {
  const int64_t year = t.Year();
  if (year < 0 || year > 9999) return std::unexpected(NewError(std::string(who) + ": year outside of range [0,9999]"));
  if (t.Offset() <= -24 * 3600 || t.Offset() >= 24 * 3600) {
    return std::unexpected(NewError(std::string(who) + ": timezone hour outside of range [0,23]"));
  }
  return t.FormatRFC3339Nano();
}

}  // namespace

Result<std::string> Time::MarshalText() const { return strictRFC3339(*this, "Time.MarshalText"); }

Result<std::string> Time::MarshalJSON() const {
  auto s = strictRFC3339(*this, "Time.MarshalJSON");
  if (!s) return s;
  // RFC 3339 text contains no quote or backslash, so the quotes can go around it without escaping.
  return "\"" + *s + "\"";
}

// ---- Parsing ----

namespace {

// The time package's own quoting for error texts: bytes of non-ASCII and
// control characters as \xNN, '"' and '\' backslashed.
std::string timeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b = "\"";
  // Read as unsigned char so that bytes from 0x80 up compare as such where char is signed. The
  // micro sign, for example, comes out as \xc2\xb5.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      b += "\\x";
      b.push_back(kHex[c >> 4]);
      b.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') b.push_back('\\');
    b.push_back(static_cast<char>(c));
  }
  b.push_back('"');
  return b;
}

}  // namespace

// value is a cursor that moves along s; the first field to fail decides the error, which quotes
// both the whole input and the text left at that point. The fields are first read as a UTC time,
// then shifted by the parsed offset.
Result<Time> ParseRFC3339(std::string_view s) {
  std::string_view value = s;
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return std::unexpected(NewError("parsing time " + timeQuote(s) + " as " + timeQuote(RFC3339) + ": cannot parse " +
                                    timeQuote(rest) + " as " + timeQuote(elem)));
  };
  auto failure = [&](std::string_view message) {
    return std::unexpected(NewError("parsing time " + timeQuote(s) + std::string(message)));
  };
  // Reads exactly n digits from value.
  auto digits = [&](size_t n, int64_t& out) {
    // On failure neither value nor out changes, which is what allows the hour to be tried with two
    // digits and then with one.
    if (value.size() < n) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (value[i] < '0' || value[i] > '9') return false;
      v = v * 10 + (value[i] - '0');
    }
    out = v;
    value.remove_prefix(n);
    return true;
  };
  auto literal = [&](char c) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
    return true;
  };

  int64_t year, month, day, hour, min, sec;
  if (!digits(4, year)) return cannot(value, "2006");
  if (!literal('-')) return cannot(value, "-");
  if (!digits(2, month)) return cannot(value, "01");
  // Checked at once, while the day waits until the whole text has been read, so a malformed time
  // or zone is reported ahead of a day such as February 30.
  if (month < 1 || month > 12) return failure(": month out of range");
  if (!literal('-')) return cannot(value, "-");
  if (!digits(2, day)) return cannot(value, "02");
  if (!literal('T')) return cannot(value, "T");
  // The hour, alone in the layout, may have one digit.
  if (!digits(2, hour) && !digits(1, hour)) return cannot(value, "15");
  if (hour > 23) return failure(": hour out of range");
  if (!literal(':')) return cannot(value, ":");
  if (!digits(2, min)) return cannot(value, "04");
  if (min > 59) return failure(": minute out of range");
  if (!literal(':')) return cannot(value, ":");
  if (!digits(2, sec)) return cannot(value, "05");
  if (sec > 59) return failure(": second out of range");

  // A fraction the layout does not name is still read, after '.' or ','.
  int64_t nsec = 0;
  // A separator with no digit after it is not consumed, and the zone check below then reports it.
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigitAt(value, 1)) {
    size_t n = 1;
    int scale = 0;
    while (n < value.size() && isDigitAt(value, n)) {
      // Digits after the ninth are consumed but dropped, so finer fractions are truncated.
      if (scale < 9) {
        nsec = nsec * 10 + (value[n] - '0');
        ++scale;
      }
      ++n;
    }
    // Scales short fractions up to nanoseconds: ".25" is 25 after two digits and becomes
    // 250000000.
    for (; scale < 9; ++scale) nsec *= 10;
    value.remove_prefix(n);
  }

  bool utc = false;
  int32_t offset = 0;
  if (literal('Z')) {
    utc = true;
  } else {
    // ±hh:mm, in Go's order of checks: the shape, both numbers, then the
    // ranges (which win over a bad number or sign; 24 hours and 60 minutes
    // pass), then the sign.
    const std::string_view zone = value;
    // Six bytes are required here, which also keeps the substr calls below within range.
    if (value.size() < 6 || value[3] != ':') return cannot(zone, "Z07:00");
    const char sign = value[0];
    value.remove_prefix(1);
    // Start at zero because the range checks below read them even when their digits could not be
    // parsed.
    int64_t hh = 0, mm = 0;
    bool ok = digits(2, hh);
    value = zone.substr(4);
    ok = ok && digits(2, mm);
    value = zone.substr(6);
    if (mm > 60) return failure(": time zone offset minute out of range");
    if (hh > 24) return failure(": time zone offset hour out of range");
    if (!ok || (sign != '+' && sign != '-')) return cannot(zone, "Z07:00");
    // In seconds: "+05:30" gives (5 * 60 + 30) * 60 = 19800.
    offset = static_cast<int32_t>((hh * 60 + mm) * 60);
    if (sign == '-') offset = -offset;
  }
  if (!value.empty()) return failure(": extra text: " + timeQuote(value));
  // daysIn needs the year as well, for February 29; the month was checked above.
  if (day < 1 || day > daysIn(static_cast<int>(month), year)) return failure(": day out of range");

  Time t = Date(year, month, day, hour, min, sec, nsec, Location::UTC());
  if (utc) return t;
  // Subtracts the offset to get the instant: 12:00 at +02:00 is 10:00 UTC.
  t = t.Add(Duration(-static_cast<int64_t>(offset) * kNanosPerSecond));
  // When the local zone has this same offset at that instant, the result is a Local time and gets
  // its zone name; otherwise it keeps a fixed zone with no name.
  if (localZoneAt(t.Unix()).offset == offset) return t.Local();
  return t.In(Location::Fixed("", offset));
}

namespace {

// [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+ with units ns, us, µs, μs, ms, s, m, h.
// Which rule broke decides Go's error text.
enum class durationFault { none, invalid, missingUnit, unknownUnit };

// Returns nanoseconds, or nullopt with the reason in fault. That reason starts as invalid, so a
// plain nullopt return reports it. badUnit is set only for unknownUnit and points into s.
std::optional<int64_t> parseDurationNanos(std::string_view s, durationFault* fault, std::string_view* badUnit) {
  *fault = durationFault::invalid;
  // 2^63, the magnitude of the lowest int64_t. Magnitudes are kept unsigned so that this value can
  // be reached for negative input.
  constexpr uint64_t limit = uint64_t(1) << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already gone, so "+0" and "-0"
  // pass too.
  if (s == "0") {
    *fault = durationFault::none;
    return 0;
  }
  if (s.empty()) return std::nullopt;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Testing before the multiplication keeps the 64-bit product from wrapping.
      if (v > limit / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > limit) return std::nullopt;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits only stop adding precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Surplus digits are still stepped over so that the unit after them is found.
        if (overflow) continue;
        if (f > (limit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > limit) {
          overflow = true;
          continue;
        }
        f = y;
        // Stays the power of ten for the digits held in f: ".25" gives f = 25 and scale = 100.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A dot needs a digit on at least one side: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return std::nullopt;
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) ++k;
    if (k == 0) {
      *fault = durationFault::missingUnit;
      return std::nullopt;
    }
    // The unit runs up to the next digit or dot, so "1h30m" yields "h" first. A space counts as
    // part of it, which makes "1 h" an unknown unit.
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000;
    } else if (u == "m") {
      unit = 60ull * 1000000000;
    } else if (u == "h") {
      unit = 3600ull * 1000000000;
    } else {
      *fault = durationFault::unknownUnit;
      *badUnit = u;
      return std::nullopt;
    }
    // Division tests for overflow before the multiplication takes place.
    if (v > limit / unit) return std::nullopt;
    v *= unit;
    // For "1.5h", v is 3.6e12 and f = 5 with scale 10 adds 5 * 3.6e11 = 1.8e12. Anything below a
    // nanosecond is cut off by the conversion.
    if (f > 0) {
      // float64 keeps fractions of hours nanosecond-accurate.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > limit) return std::nullopt;
    }
    d += v;
    if (d > limit) return std::nullopt;
  }
  if (neg) {
    *fault = durationFault::none;
    // Negated as unsigned, so a magnitude of 2^63 turns into INT64_MIN without signed overflow.
    return static_cast<int64_t>(0 - d);
  }
  // Positive values end one lower, at 2^63 - 1.
  if (d > limit - 1) return std::nullopt;
  *fault = durationFault::none;
  return static_cast<int64_t>(d);
}

}  // namespace

// Turns the fault into an error text that quotes the full input, and for an unknown unit the unit
// too.
Result<Duration> ParseDuration(std::string_view s) {
  durationFault fault = durationFault::none;
  std::string_view unit;
  std::optional<int64_t> v = parseDurationNanos(s, &fault, &unit);
  if (v) return Duration(*v);
  switch (fault) {
    case durationFault::missingUnit:
      return std::unexpected(NewError("time: missing unit in duration " + timeQuote(s)));
    case durationFault::unknownUnit:
      return std::unexpected(NewError("time: unknown unit " + timeQuote(unit) + " in duration " + timeQuote(s)));
    default:
      return std::unexpected(NewError("time: invalid duration " + timeQuote(s)));
  }
}

}  // namespace vemo::core
