/*
 * Pins how media type strings are parsed and written, using tables of literal input beside the
 * exact result wanted. A parse is judged by three parts of the returned MediaType (err, mediaType
 * and params), while formatting is judged by one string, in which empty means refused. The table
 * loops add the row's input or type to the failure message, so a broken row can be found. The last
 * test joins both directions, feeding what FormatMediaType writes back into ParseMediaType.
 */
#include "internal/net/mime.h"

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

namespace vemo::net {
namespace {

using Params = std::map<std::string, std::string>;

// Rows that must parse without error. The type and the parameter names come back in lower case
// while values keep theirs, so "Charset=UTF-8" gives charset with the value UTF-8. Success does
// not mean that a parameter survived: an extended value in iso-8859-1, or one with the bad escape
// %zz, is dropped silently and leaves params empty.
TEST(ParseMediaType, AcceptsAsGo) {
  struct Case {
    std::string_view in;
    std::string_view type;
    Params params;
  };
  // Numbered pieces are joined in order up to the first gap: f*0=a, f*1=b and f*3=d give "ab",
  // since piece 2 is absent. A piece whose name ends in a star is percent-decoded and a plain one
  // is taken as written, so title*0*, title*1* and title*2 together give "This is even more
  // ***fun*** isn't it!". The charset and language prefix stands on the first piece alone.
  const Case cases[] = {
      {"Text/HTML; Charset=UTF-8", "text/html", {{"charset", "UTF-8"}}},
      {"form-data; name=\"foo\"", "form-data", {{"name", "foo"}}},
      {" form-data ; name=foo", "form-data", {{"name", "foo"}}},
      {"FORM-DATA;name=\"foo\"", "form-data", {{"name", "foo"}}},
      {"form-data; key=value;  blah=\"value\";name=\"foo\" ",
       "form-data",
       {{"key", "value"}, {"blah", "value"}, {"name", "foo"}}},
      {"attachment", "attachment", {}},
      {"text/plain;", "text/plain", {}},
      {"text/plain ; ", "text/plain", {}},
      {"form-data; name=\"foo\";", "form-data", {{"name", "foo"}}},
      {"text/html; charset=\"\"", "text/html", {{"charset", ""}}},
      {"text/html; charset = \"utf-8\"", "text/html", {{"charset", "utf-8"}}},
      // Equal repeats are tolerated.
      {"text/html; charset=utf-8; charset=utf-8", "text/html", {{"charset", "utf-8"}}},
      // Backslashes: escapes only before tspecials, literal otherwise.
      {"attachment; filename=\"C:\\dev\\go\\robots.txt\"", "attachment", {{"filename", "C:\\dev\\go\\robots.txt"}}},
      {"attachment; filename=\"C:\\\\dev\\\\go\\\\robots.txt\"",
       "attachment",
       {{"filename", "C:\\dev\\go\\robots.txt"}}},
      {"attachment; filename=\"\\\"quoted\\\"\"", "attachment", {{"filename", "\"quoted\""}}},
      {"attachment; filename=\"a;b=c\"", "attachment", {{"filename", "a;b=c"}}},
      // RFC 2231.
      {"message/external-body; access-type=URL; "
       "URL*0=\"ftp://\";URL*1=\"cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar\"",
       "message/external-body",
       {{"access-type", "URL"}, {"url", "ftp://cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar"}}},
      {"application/x-stuff; title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A",
       "application/x-stuff",
       {{"title", "This is ***fun***"}}},
      {"application/x-stuff; title*0*=us-ascii'en'This%20is%20even%20more%20; title*1*=%2A%2A%2Afun%2A%2A%2A%20; "
       "title*2=\"isn't it!\"",
       "application/x-stuff",
       {{"title", "This is even more ***fun*** isn't it!"}}},
      {"attachment; filename*=UTF-8''%E2%82%AC%20rates", "attachment", {{"filename", "\xE2\x82\xAC rates"}}},
      {"attachment; filename*=iso-8859-1'en'%A3%20rates", "attachment", {}},
      {"attachment; filename*=utf-8''%zz", "attachment", {}},
      {"text/plain; f*0=a; f*1=b; f*3=d", "text/plain", {{"f", "ab"}}},
      // Unicode white space is trimmed; the Kelvin sign lower-cases to 'k'.
      {"\xC2\xA0text/plain\xE2\x80\x83", "text/plain", {}},
      {"text/\xE2\x84\xAA", "text/k", {}},
  };
  for (const Case& c : cases) {
    MediaType got = ParseMediaType(c.in);
    EXPECT_OK(got.err) << c.in;
    EXPECT_EQ(got.mediaType, c.type) << c.in;
    EXPECT_EQ(got.params, c.params) << c.in;
  }
}

// Two kinds of failure differ in what they still return. A broken type or a repeated name with a
// different value gives an empty mediaType, while a malformed parameter keeps the type already
// read.
TEST(ParseMediaType, ErrorsAsGo) {
  struct Case {
    std::string_view in;
    std::string_view err;
    std::string_view type;  // still returned for an invalid parameter
  };
  // Names are compared after lower-casing, so Key=a and KEY=b collide. In the row with a non-ASCII
  // letter the token ends at byte C3, which is why the complaint is about a missing slash.
  const Case cases[] = {
      {"", "mime: no media type", ""},
      {"  ", "mime: no media type", ""},
      {"/html", "mime: no media type", ""},
      {"; charset=x", "mime: no media type", ""},
      {"text html", "mime: expected slash after first token", ""},
      {"text/", "mime: expected token after slash", ""},
      {"text/html x", "mime: unexpected content after media subtype", ""},
      {"text/html/x", "mime: unexpected content after media subtype", ""},
      {"t\xC3\xA9xt/html", "mime: expected slash after first token", ""},
      {"foo; key=val1; key=the-key-appears-again-which-is-bogus", "mime: duplicate parameter name", ""},
      {"foo; Key=a; KEY=b", "mime: duplicate parameter name", ""},
      {"text/html; charset", "mime: invalid media parameter", "text/html"},
      {"text/html; charset=", "mime: invalid media parameter", "text/html"},
      {"text/html; =x", "mime: invalid media parameter", "text/html"},
      {"text/html; ; charset=x", "mime: invalid media parameter", "text/html"},
      {"text/html; charset=\"utf-8", "mime: invalid media parameter", "text/html"},
      {"text/html; a=\"x\ny\"", "mime: invalid media parameter", "text/html"},
      {"text/html; a=b c", "mime: invalid media parameter", "text/html"},
  };
  for (const Case& c : cases) {
    MediaType got = ParseMediaType(c.in);
    // ASSERT stops here when a row parses, because the next line reads the message of an error
    // that must exist.
    ASSERT_ERR(got.err) << c.in;
    EXPECT_EQ(got.err.message(), c.err) << c.in;
    EXPECT_EQ(got.mediaType, c.type) << c.in;
    // Parameters read before the failure are discarded too: "foo; Key=a; KEY=b" does not return
    // key=a.
    EXPECT_TRUE(got.params.empty()) << c.in;
  }
  // The rows compare text only; this checks that callers can match the error by
  // ErrInvalidMediaParameter instead.
  EXPECT_ERR_IS(ParseMediaType("text/html; charset").err, ErrInvalidMediaParameter);
}

TEST(FormatMediaType, AsGo) {
  struct Case {
    std::string_view type;
    Params params;
    std::string_view want;
  };
  // A value takes the plainest form that can hold it: bare as a token, quoted with backslashes
  // before quotes and backslashes, or percent-encoded when it has non-ASCII or control bytes. A
  // tab needs only quotes, and so does an empty value. The ctl row passes the length 17 so that
  // the string keeps its final NUL byte.
  const Case cases[] = {
      {"noslash", {{"X", "Y"}}, "noslash; x=Y"},
      {"foo bar/baz", {}, ""},
      {"foo/bar baz", {}, ""},
      {"foo/", {}, ""},
      {"foo/BAR", {}, "foo/bar"},
      {"foo/BAR", {{"X", "Y"}}, "foo/bar; x=Y"},
      {"foo/BAR", {{"space", "With space"}}, "foo/bar; space=\"With space\""},
      {"foo/BAR", {{"quote", "With \"quote"}}, "foo/bar; quote=\"With \\\"quote\""},
      {"foo/BAR", {{"bslash", "With \\backslash"}}, "foo/bar; bslash=\"With \\\\backslash\""},
      {"foo/BAR", {{"", "empty attribute"}}, ""},
      {"foo/BAR", {{"bad attribute", "baz"}}, ""},
      {"foo/BAR",
       {{"nonascii", "not an ascii character: \xC3\xA4"}},
       "foo/bar; nonascii*=utf-8''not%20an%20ascii%20character%3A%20%C3%A4"},
      {"foo/BAR",
       {{"ctl", std::string("newline: \n nil: \0", 17)}},
       "foo/bar; ctl*=utf-8''newline%3A%20%0A%20nil%3A%20%00"},
      {"attachment",
       {{"filename", "\xE6\x95\xB0\xE6\x8D\xAE.png"}},
       "attachment; filename*=utf-8''%E6%95%B0%E6%8D%AE.png"},
      {"foo/bar", {{"c", "cv"}, {"a", "av"}, {"b", "bv"}}, "foo/bar; a=av; b=bv; c=cv"},
      {"foo", {{"bar", ""}}, "foo; bar=\"\""},
      {"foo", {{"tab", "a\tb"}}, "foo; tab=\"a\tb\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatMediaType(c.type, c.params), c.want) << c.type;
  }
}

TEST(FormatMediaType, RoundTripsThroughParse) {
  // One value for each written form: filename is percent-encoded, name is quoted and size stays
  // bare. The keys are lower case already, since parsing would lower them and the maps would then
  // differ.
  const Params params = {{"filename", "r\xC3\xA9sum\xC3\xA9 \"final\".pdf"}, {"name", "a\\b"}, {"size", "10"}};
  std::string formatted = FormatMediaType("Attachment", params);
  MediaType back = ParseMediaType(formatted);
  ASSERT_OK(back.err) << formatted;
  EXPECT_EQ(back.mediaType, "attachment");
  EXPECT_EQ(back.params, params) << formatted;
}

}  // namespace
}  // namespace vemo::net
