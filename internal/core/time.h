// Durations and wall-clock times with the semantics of Go's time package.
//
// Duration is a signed count of nanoseconds; Time is an instant (seconds from
// 0001-01-01T00:00:00Z plus nanoseconds) together with the zone it is shown in
// (UTC, the process's local zone as TZ/tzdata describe it, or a fixed offset).
// Both are plain values, safe to copy and read from any thread. Functions that
// consult the local zone call tzset() and localtime_r(), which glibc makes
// thread-safe; changing TZ while other threads run is not.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/core/error.h"

namespace vemo::core {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}
  // Any std::chrono duration, truncated toward zero to whole nanoseconds.
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit by design
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;

  // Go's Duration.String: "0s", "999ns", "1.5µs" (U+00B5), "500ms", "1.2s",
  // "1m0s", "1h0m0.5s", "-1.5s". No days.
  std::string String() const;

  // Nearest multiple of m, halves away from zero; saturates at the int64
  // limits. m <= 0 returns the duration unchanged.
  Duration Round(Duration m) const;
  // Toward zero to a multiple of m; m <= 0 returns the duration unchanged.
  Duration Truncate(Duration m) const;
  // Absolute value; the minimum duration gives the maximum.
  Duration Abs() const;

  // Arithmetic wraps on overflow, as Go's int64 does.
  friend constexpr Duration operator+(Duration a, Duration b) { return Duration(wrapAdd(a.ns_, b.ns_)); }
  friend constexpr Duration operator-(Duration a, Duration b) { return Duration(wrapSub(a.ns_, b.ns_)); }
  friend constexpr Duration operator-(Duration a) { return Duration(wrapSub(0, a.ns_)); }
  friend constexpr Duration operator*(Duration a, int64_t k) { return Duration(wrapMul(a.ns_, k)); }
  friend constexpr Duration operator*(int64_t k, Duration a) { return Duration(wrapMul(a.ns_, k)); }
  // Division by zero and by -1 of the minimum are the caller's to avoid.
  friend constexpr Duration operator/(Duration a, int64_t k) { return Duration(a.ns_ / k); }
  friend constexpr int64_t operator/(Duration a, Duration b) { return a.ns_ / b.ns_; }
  friend constexpr Duration operator%(Duration a, Duration b) { return Duration(a.ns_ % b.ns_); }
  constexpr Duration& operator+=(Duration b) { return *this = *this + b; }
  constexpr Duration& operator-=(Duration b) { return *this = *this - b; }
  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  static constexpr int64_t wrapAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  }
  static constexpr int64_t wrapSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
  }
  static constexpr int64_t wrapMul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
  }
  int64_t ns_ = 0;
};

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000000};
inline constexpr Duration Second{1000000000};
inline constexpr Duration Minute{60 * 1000000000LL};
inline constexpr Duration Hour{3600 * 1000000000LL};
inline constexpr Duration MinDuration{INT64_MIN};
inline constexpr Duration MaxDuration{INT64_MAX};

// Where a time is shown: UTC, the local zone, or a fixed offset with an
// optional name. The default Location is UTC.
class Location {
 public:
  enum class Kind { UTC, Local, Fixed };
  Location() = default;
  static Location UTC() { return Location(); }
  static Location Local() { return Location(Kind::Local, "", 0); }
  // offsetSeconds east of UTC; name may be empty (then "MST" prints ±hhmm).
  static Location Fixed(std::string name, int32_t offsetSeconds) {
    return Location(Kind::Fixed, std::move(name), offsetSeconds);
  }
  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  int32_t offset() const { return offset_; }

 private:
  Location(Kind k, std::string name, int32_t offset) : kind_(k), name_(std::move(name)), offset_(offset) {}
  Kind kind_ = Kind::UTC;
  std::string name_;
  int32_t offset_ = 0;
};

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z (IsZero() is true).
  Time() = default;

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // Instant comparisons: zones do not matter.
  bool Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  bool Before(const Time& u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }
  bool After(const Time& u) const { return u.Before(*this); }
  // -1, 0 or +1.
  int Compare(const Time& u) const { return Before(u) ? -1 : (After(u) ? 1 : 0); }
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // t - u; saturates at MinDuration/MaxDuration when it does not fit.
  Duration Sub(const Time& u) const;
  // t + d, same zone (the local offset is recomputed for the new instant).
  Time Add(Duration d) const;
  // Same wall-clock time y years, m months and d days later in this time's
  // zone, normalised like Go: 31 January + 1 month is 3 March (2 March in a
  // leap year); in the local zone the wall clock is kept across DST changes.
  Time AddDate(int years, int months, int days) const;

  // The same instant shown in UTC / the local zone / a given location.
  Time UTC() const;
  Time Local() const;
  Time In(const Location& loc) const;

  // Seconds (nanoseconds, milliseconds, microseconds) since 1970-01-01 UTC.
  // UnixNano of a time outside about 1678..2262 is not representable and wraps.
  int64_t Unix() const;
  int64_t UnixNano() const;
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;

  // Fields of the wall clock in this time's zone.
  CivilDate Date() const;
  int64_t Year() const { return Date().year; }
  int Month() const { return Date().month; }
  int Day() const { return Date().day; }
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366
  // Seconds east of UTC, and the zone's abbreviation ("" when unnamed).
  int32_t Offset() const { return offset_; }
  const std::string& ZoneName() const { return zone_; }
  Location::Kind ZoneKind() const { return kind_; }

  // Go's Time.Format with a Go layout. Understood: 2006 06 01 1 Jan January 02
  // _2 2 002 Mon Monday 15 03 3 04 4 05 5 PM pm MST, the zone forms Z07:00
  // Z0700 Z07 -07:00 -0700 -07 (and their :ss/ss variants), and fractions
  // .000 / .999 (or with a comma). Everything else is copied.
  std::string Format(std::string_view layout) const;
  // Go's Time.String: "2006-01-02 15:04:05.999999999 -0700 MST" (there is
  // no monotonic clock reading, so never a trailing " m=+…").
  std::string String() const;
  // Format(RFC3339Nano) and Format(RFC3339).
  std::string FormatRFC3339Nano() const;
  std::string FormatRFC3339() const;

  // Go's Time.MarshalText / MarshalJSON: RFC3339Nano text (quoted for JSON).
  // Fails for years outside 0..9999 ("Time.MarshalJSON: year outside of range
  // [0,9999]") and zone offsets of 24 hours or more.
  Result<std::string> MarshalText() const;
  Result<std::string> MarshalJSON() const;

  // Internal representation: seconds since 0001-01-01T00:00:00Z and 0..999999999.
  int64_t AbsSeconds() const { return sec_; }

 private:
  friend Time fromAbs(int64_t sec, int32_t nsec, const Location& loc);
  int64_t sec_ = 0;     // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;    // 0..999999999
  int32_t offset_ = 0;  // seconds east of UTC at this instant
  Location::Kind kind_ = Location::Kind::UTC;
  std::string zone_ = "UTC";
};

inline constexpr std::string_view RFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view RFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

// The current time (CLOCK_REALTIME) in the local zone.
Time Now();
// The local time of sec seconds and nsec nanoseconds since 1970-01-01 UTC;
// nsec outside 0..999999999 is carried into the seconds.
Time Unix(int64_t sec, int64_t nsec);
Time UnixMilli(int64_t msec);
Time UnixMicro(int64_t usec);
// The time of the given wall clock in loc. Every field may be out of its
// usual range and is normalised (month 13 is January of the next year,
// day 0 the last day of the previous month). In the local zone a wall clock
// skipped or repeated by a DST change resolves as Go does.
Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec, int64_t nsec,
          const Location& loc);

// Elapsed time since / until t against the wall clock.
// Go's time.ParseDuration: "1h30m", "1.5s", "-300ms", "2h45m0.5s"; units ns,
// us (µs, μs), ms, s, m, h. Errors: `time: invalid duration "x"`,
// `time: missing unit in duration "1"`, `time: unknown unit "d" in duration "1d"`.
// The texts quote as the time package does, not as %q: every byte of a
// non-ASCII or control character as \xNN ("\uFFFD" -> "\xef\xbf\xbd").
Result<Duration> ParseDuration(std::string_view s);

Duration Since(const Time& t);
Duration Until(const Time& t);

// Go's time.Parse(time.RFC3339, s), which is also what Go 1.22's
// Time.UnmarshalJSON and UnmarshalText accept:
// "2006-01-02T15:04:05[.fraction](Z|±hh:mm)" with upper-case T and Z, a
// fraction of any length (digits beyond nine dropped), and the parsed offset
// kept. "Z" gives UTC; an offset equal to the local zone's at that instant
// gives the local zone, any other a fixed zone. Like Go's layout parser it
// is looser than RFC 3339: a one-digit hour ("T1:12:34Z"), a ',' before the
// fraction, and offsets up to +24:00 and +00:60 are accepted (a 24-hour
// offset then fails MarshalJSON, as in Go). Errors read like Go's: parsing time "x"
// as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006".
Result<Time> ParseRFC3339(std::string_view s);

// English month and weekday names ("January", "Sunday"), independent of the C locale.
std::string_view MonthName(int month);
std::string_view WeekdayName(int weekday);

}  // namespace vemo::core

// {fmt} prints a Duration and a Time as their String() (Go's %v).
template <>
struct fmt::formatter<vemo::core::Duration> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vemo::core::Duration& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(d.String(), ctx);
  }
};
template <>
struct fmt::formatter<vemo::core::Time> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vemo::core::Time& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.String(), ctx);
  }
};
