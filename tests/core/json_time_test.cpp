/*
 * Checks how Time values pass through Marshal and Unmarshal, alone, as record members and as
 * vector elements. Stamped and its Record specialization supply a plain Time, an optional one and
 * two ordinary fields, so the tests can see what is omitted, what null does and where decoding
 * stops. Expected output is compared as exact text, including field order and error messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/core/json_time.h"
#include "tests/support/assertions.h"

namespace vemo::core::json {
namespace {

struct Stamped {
  std::string Name;
  Time At;
  std::optional<Time> Seen;
  int64_t N = 0;
};

}  // namespace
}  // namespace vemo::core::json

// The namespaces are closed and reopened around this because the specialization cannot sit inside
// the unnamed one. Stamped is still reachable by its qualified name, since members of an unnamed
// namespace are visible in the enclosing one.
template <>
struct vemo::core::json::Record<vemo::core::json::Stamped> {
  using T = vemo::core::json::Stamped;
  static constexpr std::string_view Name = "Stamped";
  static auto Fields() {
    // At and Seen both carry OmitEmpty, but the tests expect it to drop only an unset Seen; a zero
    // At is still written.
    return std::tuple{Field("name", &T::Name), Field("at", &T::At, OmitEmpty), Field("seen", &T::Seen, OmitEmpty),
                      Field("n", &T::N)};
  }
};

namespace vemo::core::json {
namespace {

TEST(JSONTime, EncodesAsRFC3339Nano) {
  Stamped s;
  EXPECT_EQ(Marshal(s).value(), R"({"name":"","at":"0001-01-01T00:00:00Z","n":0})");  // never omitted
  // Half a second is written as .5, with trailing zeros dropped, while the nine significant digits
  // of Seen below are all kept. Its offset is given in seconds, so 3600 becomes +01:00.
  s.At = Date(2026, 3, 7, 9, 5, 29, 500000000, Location::UTC());
  s.Seen = Date(2026, 3, 7, 10, 5, 29, 123456789, Location::Fixed("", 3600));
  EXPECT_EQ(Marshal(s).value(),
            R"({"name":"","at":"2026-03-07T09:05:29.5Z","seen":"2026-03-07T10:05:29.123456789+01:00","n":0})");
  // The first year that needs five digits. The message shows Marshal's own prefix in front of the
  // error from the time value.
  s.At = Date(10000, 1, 1, 0, 0, 0, 0, Location::UTC());
  Result<std::string> out = Marshal(s);
  ASSERT_ERR(out);
  EXPECT_EQ(out.error().message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(JSONTime, DecodesKeepingTheOffset) {
  Stamped s;
  ASSERT_OK(Unmarshal(R"({"at":"2026-03-07T10:05:29.500+01:00","seen":"2026-03-07T09:05:29Z"})", s));
  // 10:05:29.5 at +01:00 is 09:05:29.5 UTC. Equal compares instants, so the offset itself is
  // checked by the Marshal below.
  EXPECT_TRUE(s.At.Equal(Date(2026, 3, 7, 9, 5, 29, 500000000, Location::UTC())));
  ASSERT_TRUE(s.Seen.has_value());
  EXPECT_EQ(Marshal(s).value(),
            R"({"name":"","at":"2026-03-07T10:05:29.5+01:00","seen":"2026-03-07T09:05:29Z","n":0})");
  // null keeps the value (and resets the pointer).
  ASSERT_OK(Unmarshal(R"({"at":null,"seen":null})", s));
  EXPECT_EQ(s.At.FormatRFC3339Nano(), "2026-03-07T10:05:29.5+01:00");
  EXPECT_FALSE(s.Seen.has_value());
}

TEST(JSONTime, BadValuesStopDecoding) {
  struct Case {
    const char* in;
    std::string wantErr;
  };
  const Case cases[] = {
      {R"({"at":5,"name":"after"})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"at":{},"name":"after"})", "Time.UnmarshalJSON: input is not a JSON string"},
      // A type error seen first is superseded by the failure that stops decoding.
      {R"({"n":"x","at":[],"name":"after"})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"at":"yesterday","name":"after"})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Stamped s;
    Error err = Unmarshal(c.in, s);
    EXPECT_EQ(err.message(), c.wantErr);
    // Name follows At in the input, so an empty string here shows that decoding ended at the bad
    // time.
    EXPECT_EQ(s.Name, "");  // nothing after the failing field
  }
  // The bytes between the quotes are parsed as they are, escapes included.
  Stamped s;
  // The escape stands for a hyphen, so this text would be a valid time if it were unescaped first.
  EXPECT_ERR(Unmarshal(R"({"at":"2026\u002d03-07T09:05:29Z"})", s));
  // Inside a slice the failure also stops the slice.
  std::vector<Time> ts;
  EXPECT_ERR(Unmarshal(R"(["2026-03-07T09:05:29Z", 1, "2026-03-07T09:05:29Z"])", ts));
  // The element for the failing 1 has already been added when decoding stops, and the third is not
  // reached, hence two rather than one or three.
  EXPECT_EQ(ts.size(), 2u);
}

// Go's table of times UnmarshalJSON reads although RFC 3339 does not allow
// them; a 24-hour offset is read but cannot be written back.
TEST(JSONTime, ReadsWhatGosLayoutParserReads) {
  const struct {
    const char* in;
    const char* err;  // nullptr: decodes
  } cases[] = {
      {R"("2000-01-01T1:12:34Z")", nullptr},
      {R"("2000-01-01T00:00:00,000Z")", nullptr},
      {R"("2000-01-01T00:00:00+24:00")", nullptr},
      {R"("2000-01-01T00:00:00+00:60")", nullptr},
      {R"("2000-01-01T00:00:00+123:45")",
       R"(parsing time "2000-01-01T00:00:00+123:45" as "2006-01-02T15:04:05Z07:00": cannot parse "+123:45" as "Z07:00")"},
      {"{}", "Time.UnmarshalJSON: input is not a JSON string"},
      {"[]", "Time.UnmarshalJSON: input is not a JSON string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Time t;
    Error err = Unmarshal(c.in, t);
    // An Error that holds no failure gives "<nil>" as its message, so one comparison covers both
    // outcomes.
    EXPECT_EQ(err.message(), c.err ? c.err : "<nil>");
  }
  Time t;
  ASSERT_FALSE(Unmarshal(R"("2000-01-01T00:00:00+24:00")", t));
  EXPECT_EQ(t.Offset(), 24 * 3600);
  // Midnight at 24 hours ahead of UTC is midnight UTC one day earlier.
  EXPECT_TRUE(t.Equal(Date(1999, 12, 31, 0, 0, 0, 0, Location::UTC())));
  EXPECT_EQ(
      Marshal(t).error().message(),
      "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: timezone hour outside of range [0,23]");
  ASSERT_FALSE(Unmarshal(R"("2000-01-01T00:00:00+00:60")", t));
  // Sixty minutes are folded into the offset as 3600 seconds, so the value comes back as +01:00
  // and not as it was read.
  EXPECT_EQ(Marshal(t).value(), R"("2000-01-01T00:00:00+01:00")");
}

}  // namespace
}  // namespace vemo::core::json
