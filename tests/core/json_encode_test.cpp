/*
 * Pins the exact text the JSON encoder produces: string escapes, number formats, member order,
 * null against empty, omitted members, raw fragments and indentation. Expected texts are mostly
 * compared whole, with failures checked through the returned error. Several tests also send text
 * through Unmarshal, so a decoder change can break them too. Config, LLM and Sparse bring default
 * member values that show up in the expected texts, so a changed default there needs new
 * expectations here. The last group exercises the dynamic Value: key order, mutation and number
 * conversion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "internal/core/json.h"
#include "tests/core/json_test_types.h"
#include "tests/support/assertions.h"

namespace vemo::core::json {
namespace {

using testing::Config;
using testing::LLM;
using testing::Sparse;

// On failure this reports the error and returns "<error>", so the caller's comparison fails with
// readable text instead of reading a result that holds no value.
std::string mustMarshal(const auto& v) {
  Result<std::string> r = Marshal(v);
  EXPECT_OK(r);
  return r.value_or("<error>");
}

TEST(JSONEncode, StringEscaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"html, line separator, invalid byte", "<b>&\xE2\x80\xA8\xff", R"("\u003cb\u003e\u0026\u2028\ufffd")"},
      {"paragraph separator",
       "a\xE2\x80\xA9"
       "b",
       R"("a\u2029b")"},
      {"short forms", "\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")"},
      {"other controls lower-case hex", std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"DEL and slash raw", "\x7f/", "\"\x7f/\""},
      {"valid UTF-8 raw", "\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA7", "\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA7\""},
      {"U+FFFD itself raw", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"each invalid byte", "\xE2\x82X\xED\xA0\x80", R"("\ufffd\ufffdX\ufffd\ufffd\ufffd")"},
      {"cut at end", "a\xF0\x9F\x98", R"("a\ufffd\ufffd\ufffd")"},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mustMarshal(c.in), c.want);
  }
  // The example from the decoding side, through a map (keys escape too).
  std::map<std::string, std::string> m{{"t", "<b>&\xE2\x80\xA8\xff"}, {"<k>", "\n"}};
  // The keys sort by their unescaped bytes, so "<k>" (0x3C) comes before "t" (0x74).
  EXPECT_EQ(mustMarshal(m), R"({"\u003ck\u003e":"\n","t":"\u003cb\u003e\u0026\u2028\ufffd"})");
  // Without HTML escaping (Encoder.SetEscapeHTML(false)) only <>& change.
  std::string out;
  ASSERT_OK(Encode(out, std::string("<&>\xE2\x80\xA8"), EncodeOptions{.EscapeHTML = false}));
  EXPECT_EQ(out, "\"<&>\\u2028\"\n");
}

TEST(JSONEncode, Float64UsesGoFormat) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21: 1e20 prints 21
  // digits while 1e21 turns to an exponent, and 0.000001 stays plain while 9.99e-7 does not.
  // Exponents carry no leading zero, so 1e-7 and not 1e-07. The literal 9007199254740993 is 2^53 +
  // 1, which a double cannot hold; it is already 9007199254740992 before encoding.
  const Case cases[] = {
      {1.0, "1"},
      {0.35, "0.35"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {9.99e-7, "9.99e-7"},
      {1.5e-10, "1.5e-10"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {123456789.0, "123456789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {-2.5, "-2.5"},
      {123456789012345680000.0, "123456789012345680000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(mustMarshal(c.in), c.want);
  }
}

TEST(JSONEncode, Float32UsesShortestFloat32Digits) {
  struct Case {
    float in;
    const char* want;
  };
  // The float nearest to 1e-6 lies slightly below it, so testing the plain-notation limit on the
  // widened double would wrongly give an exponent. Likewise 1e20f is really 100000002004087734272,
  // but its shortest digits are just 1, padded with zeros.
  const Case cases[] = {
      {0.1f, "0.1"},       {1.0f / 3, "0.33333334"},         {16777216.0f, "16777216"},
      {1e21f, "1e+21"},    {1e20f, "100000000000000000000"}, {1e-7f, "1e-7"},
      {1e-6f, "0.000001"}, {3.4028235e38f, "3.4028235e+38"}, {-0.0f, "-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(mustMarshal(c.in), c.want);
  }
  // Elements must take the float path as well: widened to double, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(mustMarshal(std::vector<float>{0.1f, 0.2f, -1.5f}), "[0.1,0.2,-1.5]");
}

TEST(JSONEncode, NonFiniteFloatsFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Marshal(nan).error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(Marshal(inf).error().message(), "json: unsupported value: +Inf");
  EXPECT_EQ(Marshal(-inf).error().message(), "json: unsupported value: -Inf");
  EXPECT_EQ(Marshal(std::numeric_limits<float>::quiet_NaN()).error().message(), "json: unsupported value: NaN");
  Config c;
  // The bad number sits inside a record, after members such as gen_model that encode without
  // trouble, so the error has to surface from the middle of the output.
  c.Temperature = nan;
  EXPECT_ERR(Marshal(c));
  EXPECT_ERR(MarshalIndent(c));
  // Starting with text shows that a failed Encode leaves the caller's string as it was, with no
  // half-written record appended.
  std::string out = "kept";
  EXPECT_ERR(Encode(out, c));
  EXPECT_EQ(out, "kept");
}

TEST(JSONEncode, IntegersAreExact) {
  EXPECT_EQ(mustMarshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  // A detour through double would show here: 9223372036854775807 would round up to
  // 9223372036854775808.
  EXPECT_EQ(mustMarshal(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(mustMarshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(mustMarshal(-1), "-1");
  // Value has to keep signed and unsigned integers in forms of their own, since neither of these
  // two limits fits a double exactly.
  EXPECT_EQ(mustMarshal(Value(std::numeric_limits<int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(mustMarshal(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

TEST(JSONEncode, RecordsInDeclarationOrder) {
  Config c;
  c.Labels["b"] = "2";
  c.Labels["B"] = "3";
  // The outer record keeps z before a as given, while the inner map sorts, so y and b come out as
  // b, y.
  c.Extra = Value::NewRecord({{"z", 1}, {"a", Value::NewMap({{"y", true}, {"b", nullptr}})}});
  c.Raw.Bytes = "{ \"x\" : [ 1 , 2 ] }";
  EXPECT_EQ(mustMarshal(c),
            R"({"gen_model":"llama","vector_dim":768,"chunk_tokens":512,"max_bytes":0,"temperature":0.5,"scale":1,)"
            R"("debug":false,"system":"","key":"","tags":["x","y"],"labels":{"B":"3","a":"1","b":"2"},"limit":null,)"
            R"("paths":null,"llm":{"model":"m","ctx":4096},"extra":{"z":1,"a":{"b":null,"y":true}},)"
            R"("raw":{"x":[1,2]}})");

  EXPECT_EQ(MarshalIndent(c).value(), R"({
  "gen_model": "llama",
  "vector_dim": 768,
  "chunk_tokens": 512,
  "max_bytes": 0,
  "temperature": 0.5,
  "scale": 1,
  "debug": false,
  "system": "",
  "key": "",
  "tags": [
    "x",
    "y"
  ],
  "labels": {
    "B": "3",
    "a": "1",
    "b": "2"
  },
  "limit": null,
  "paths": null,
  "llm": {
    "model": "m",
    "ctx": 4096
  },
  "extra": {
    "z": 1,
    "a": {
      "b": null,
      "y": true
    }
  },
  "raw": {
    "x": [
      1,
      2
    ]
  }
})");
}

TEST(JSONEncode, NilAndEmptyStayApart) {
  Config c;
  c.Tags.clear();
  c.Labels.clear();
  // This engages the optional with an empty list, which prints as []; the untouched limit stays
  // null.
  c.Paths.emplace();
  c.Extra = Value::NewArray();
  std::string out = mustMarshal(c);
  EXPECT_NE(out.find(R"("tags":[],"labels":{},"limit":null,"paths":[],)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("extra":[])"), std::string::npos) << out;
  // Empty containers stay compact when indented.
  std::string indented = MarshalIndent(c).value();
  EXPECT_NE(indented.find("\"tags\": [],\n  \"labels\": {},\n"), std::string::npos) << indented;

  // The same for maps that may be nil.
  std::optional<std::map<std::string, int>> m;
  EXPECT_EQ(mustMarshal(m), "null");
  // Decoding an object, even an empty one, engages the optional; decoding null resets it.
  ASSERT_OK(Unmarshal("{}", m));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(mustMarshal(m), "{}");
  ASSERT_OK(Unmarshal("null", m));
  EXPECT_FALSE(m.has_value());

  // Round trips keep null and [] apart.
  for (const char* in : {R"({"paths":null})", R"({"paths":[]})", R"({"paths":["a"]})"}) {
    Config d;
    ASSERT_OK(Unmarshal(in, d));
    std::string enc = mustMarshal(d);
    // The outer braces are cut off, so {"paths":null} is looked up as "paths":null within the full
    // encoding of all members.
    EXPECT_NE(enc.find(std::string(in).substr(1, std::string(in).size() - 2)), std::string::npos) << enc;
  }
}

TEST(JSONEncode, OmitEmpty) {
  // Only rec is left, because a record does not count as empty whatever its members hold.
  EXPECT_EQ(mustMarshal(Sparse{}), R"({"rec":{"model":"m","ctx":4096}})");
  Sparse s;
  s.NV.emplace();      // empty nil-able slice: dropped like an empty slice
  s.Any = Value(0.0);  // a non-nil interface holding zero is kept
  s.P = 0;             // a non-nil pointer to zero is kept
  EXPECT_EQ(mustMarshal(s), R"({"p":0,"any":0,"rec":{"model":"m","ctx":4096}})");
  Sparse full;
  full.S = "s";
  full.I = -1;
  full.F = 0.5;
  full.B = true;
  full.V = {1};
  full.M = {{"k", 2}};
  full.NV = std::vector<int>{3};
  // A raw value is judged by its byte length, not by its meaning, so these four bytes are kept and
  // print as null.
  full.Raw.Bytes = "null";
  EXPECT_EQ(mustMarshal(full), R"({"s":"s","i":-1,"f":0.5,"b":true,"v":[1],"m":{"k":2},"nv":[3],"raw":null,)"
                               R"("rec":{"model":"m","ctx":4096}})");
}

TEST(JSONEncode, RawMessages) {
  struct Case {
    std::string raw;
    std::string want;  // empty: error expected
    std::string wantErr;
  };
  // Raw text is validated and compacted but not rewritten: 2.50 and -0 keep their spelling and the
  // invalid byte 0xff passes through, unlike in an ordinary string. Only <, >, & and U+2028 are
  // escaped. No bytes at all encode as null.
  const Case cases[] = {
      {"", "null", ""},
      {" null ", "null", ""},
      {"{\"a\" : \"<x>&\xE2\x80\xA8\" }", R"({"a":"\u003cx\u003e\u0026\u2028"})", ""},
      {"[1, 2.50, -0]", "[1,2.50,-0]", ""},
      {"\"\xff\"", "\"\xff\"", ""},
      {"x", "",
       "json: error calling MarshalJSON for type json.RawMessage: invalid character 'x' looking for "
       "beginning of value"},
      {"{} {}", "",
       "json: error calling MarshalJSON for type json.RawMessage: invalid character '{' after "
       "top-level value"},
      {"[1,", "", "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<std::string> got = Marshal(RawMessage{c.raw});
    if (c.wantErr.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_ERR(got);
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
  // MarshalIndent re-indents embedded raw values with the rest.
  std::map<std::string, RawMessage> m{{"r", RawMessage{"{\"a\":[1,{}], \"b\" : {\"c\":[]}}"}}};
  // The spacing inside the raw text is dropped first, and the nested lines are indented relative
  // to the member that holds them.
  EXPECT_EQ(MarshalIndent(m).value(),
            "{\n  \"r\": {\n    \"a\": [\n      1,\n      {}\n    ],\n    \"b\": {\n      \"c\": []\n    }\n  }\n}");
}

TEST(JSONEncode, EncodeAppendsNewline) {
  std::string out;
  // Both calls write to the same string, so this also shows that Encode appends rather than
  // replaces.
  ASSERT_OK(Encode(out, LLM{}));
  ASSERT_OK(Encode(out, std::vector<int>{}));
  EXPECT_EQ(out, "{\"model\":\"m\",\"ctx\":4096}\n[]\n");
  out.clear();
  ASSERT_OK(Encode(out, LLM{}, EncodeOptions{.Prefix = "", .Indent = "  "}));
  EXPECT_EQ(out, "{\n  \"model\": \"m\",\n  \"ctx\": 4096\n}\n");
  // The prefix starts every line but the first, which is left for the caller to place.
  EXPECT_EQ(MarshalIndent(LLM{}, ">", "\t").value(), "{\n>\t\"model\": \"m\",\n>\t\"ctx\": 4096\n>}");
  EXPECT_EQ(MarshalIndent(std::vector<int>{}).value(), "[]");
  // Commas, colons and brackets inside a string must not cause line breaks.
  EXPECT_EQ(MarshalIndent(std::string("a,b:{c}[]")).value(), R"("a,b:{c}[]")");
}

TEST(JSONEncode, CompactAndIndentMatchGo) {
  std::string dst = "pre:";
  // Compact appends after "pre:", keeps the space inside the string and leaves < and > unescaped,
  // unlike marshalling a raw value.
  ASSERT_OK(Compact(dst, " { \"a\" : [ 1 , \"<x> y\" ] , \"b\" : { } } \n"));
  EXPECT_EQ(dst, "pre:{\"a\":[1,\"<x> y\"],\"b\":{}}");
  // The opening brace is valid so far and the error shows only at the end of input; the
  // destination must still come back unchanged.
  EXPECT_ERR(Compact(dst, "{"));
  EXPECT_EQ(dst, "pre:{\"a\":[1,\"<x> y\"],\"b\":{}}");

  // Go's Indent drops leading space, keeps trailing space.
  std::string ind;
  ASSERT_OK(Indent(ind, "  [1,{\"a\":[]} ,  {}]  \n", "", "  "));
  EXPECT_EQ(ind, "[\n  1,\n  {\n    \"a\": []\n  },\n  {}\n]  \n");

  // The fast re-indenter used by MarshalIndent agrees with the general one.
  const char* docs[] = {
      R"({"a":[1,2,{"b":"c,:{}[]\"\\"}],"d":{},"e":[],"f":{"g":[[]]}})",
      R"([[[1]],[],{"x":null},"s",-1.5e-7,true])",
      R"("just a string")",
      "12",
      R"({"":{"":[{"":""}]}})",
  };
  // The samples have no space between tokens. The first has an escaped quote, then an escaped
  // backslash right before the closing quote, which trips a scanner that only looks at the
  // previous byte.
  for (const char* d : docs) {
    SCOPED_TRACE(d);
    std::string general;
    ASSERT_OK(Indent(general, d, "#", "\t"));
    EXPECT_EQ(detail::IndentCompact(d, "#", "\t"), general);
  }
}

TEST(JSONEncode, RoundTrip) {
  Config c;
  c.GenModel = "m\xC3\xA9<>&\n\xE2\x80\xA8";
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit integer, so
  // the minimum cannot be a plain negated literal.
  c.VectorDim = -9223372036854775807 - 1;
  c.MaxBytes = 18446744073709551615u;
  c.Temperature = 0.1 + 0.2;
  c.Scale = 0.1f;
  c.Tags = {"", "a\"b"};
  c.Labels = {{"\xF0\x9F\x98\x80", "x"}, {"", ""}};
  c.Limit = -3;
  c.Paths.emplace();
  c.Llm = {"q", 0};
  c.Extra = Value::NewMap({{"n", 1.5}, {"a", Value::NewArray({"s", nullptr, false})}});
  c.Raw.Bytes = R"({"k":[1,"\u003c"]})";
  for (bool indent : {false, true}) {
    std::string enc = indent ? MarshalIndent(c).value() : mustMarshal(c);
    Config back;
    // A list is replaced when decoded, so this entry must be gone afterwards.
    back.Tags = {"stale"};
    back.Labels.clear();  // maps merge
    ASSERT_OK(Unmarshal(enc, back)) << enc;
    if (indent) back.Raw.Bytes = c.Raw.Bytes;  // raw bytes keep the indentation
    EXPECT_TRUE(back == c) << enc;
    EXPECT_EQ(mustMarshal(back), mustMarshal(c));
  }
}

TEST(JSONValue, MapsSortRecordsKeepOrder) {
  Value m = Value::NewMap();
  m.Set("b", 1);
  m.Set("a", 2);
  m.Set("\xC3\xA9", 3);
  m.Set("B", 4);
  m.Set("a", 5);
  // Order is by unsigned byte: B (0x42), a, b, then the two-byte key starting with 0xC3. The
  // second Set of "a" replaced the 2.
  EXPECT_EQ(mustMarshal(m), "{\"B\":4,\"a\":5,\"b\":1,\"\xC3\xA9\":3}");
  Value r = Value::NewRecord();
  r.Set("b", 1);
  r.Set("a", 2);
  r.Set("b", 3);
  // Setting an existing key of a record changes the value in place, so b stays first.
  EXPECT_EQ(mustMarshal(r), R"({"b":3,"a":2})");
  EXPECT_TRUE(r.IsRecord());
  EXPECT_FALSE(m.IsRecord());
  EXPECT_EQ(m.Find("a")->Int64(), 5);
  EXPECT_EQ(m.Find("zz"), nullptr);
  EXPECT_TRUE(m.Erase("a"));
  EXPECT_FALSE(m.Erase("a"));
  // Set on null makes a map; Append on null makes an array.
  Value n;
  n.Set("z", nullptr);
  n.Set("y", Value::NewArray());
  // The keys went in as z, y and come out sorted, which shows that null turned into a map and not
  // a record.
  EXPECT_EQ(mustMarshal(n), R"({"y":[],"z":null})");
  Value a;
  a.Append("x");
  a.Append(1.5);
  EXPECT_EQ(mustMarshal(a), R"(["x",1.5])");
  // Mutators reshape a value of another kind instead of failing.
  Value s("text");
  s.Set("k", 1);
  EXPECT_EQ(mustMarshal(s), R"({"k":1})");
  s.Append(2);
  // Reshaping discards the old content: neither "text" nor the member k survives.
  EXPECT_EQ(mustMarshal(s), "[2]");
  // Decoded objects are maps: duplicate keys keep the last, output is sorted.
  Value d;
  ASSERT_OK(Unmarshal(R"({"b":1,"a":{"y":1,"x":2},"b":2})", d));
  EXPECT_EQ(mustMarshal(d), R"({"a":{"x":2,"y":1},"b":2})");
}

TEST(JSONValue, MapKeysOrderBytewiseBeyondTheirFirstEightBytes) {
  // Keys that agree in their first eight bytes, differ only in length, hold
  // NUL or bytes from 0x80 up, and repeat; small maps and large ones.
  const std::vector<std::string> tricky = {
      "abcdefgh",       "abcdefghi",  std::string("abcdefgh\0", 9), "abcdefg", std::string("abc\0", 4),
      "abc",            "",           std::string("\0", 1),        "\xEF\xBF\xBD", "\x7F",
      "abcdefgh\xC3\xA9", "abcdefghZ",  "sha256",                   "size",    "source",
      "status",         "score",      "abcdefgh",                   "",        "abcdefghi",
  };
  struct Case {
    const char* name;
    size_t count;  // members taken from the list, cycling
    size_t stride;
  };
  // The list has 20 entries and each larger stride shares no factor with 20, so 20 steps visit
  // every entry once; 19 walks it backwards as 0, 19, 18. Three keys occur twice in the list
  // itself, so even 20 members hold only 17 distinct keys.
  const Case cases[] = {{"one", 1, 1}, {"in order of the list", 20, 1}, {"shuffled", 20, 7},
                        {"large with repeats", 90, 13}, {"reversed", 20, 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Members members;
    std::map<std::string, int> want;  // the last of equal keys, bytewise order
    std::string text = "{";
    for (size_t i = 0; i < c.count; ++i) {
      const std::string& key = tricky[(i * c.stride) % tricky.size()];
      members.emplace_back(key, static_cast<int>(i));
      // std::map compares strings by unsigned bytes and assignment overwrites, so it serves as an
      // independent reference for both order and duplicates.
      want[key] = static_cast<int>(i);
      text += (i ? "," : "") + mustMarshal(Value(key)) + ":" + std::to_string(i);
    }
    text += "}";
    Value decoded;
    ASSERT_OK(Unmarshal(text, decoded));
    // A map built from members and one decoded from text must agree, so both get the same checks.
    for (const Value& m : {Value::NewMap(members), decoded}) {
      // This must stop the test on a mismatch, as the loop below indexes Fields() by position.
      ASSERT_EQ(m.size(), want.size());
      size_t i = 0;
      for (const auto& [key, value] : want) {
        EXPECT_EQ(m.Fields()[i].first, key) << i;
        EXPECT_EQ(m.Fields()[i].second.Int64(), value) << i;
        ++i;
      }
    }
  }
}

TEST(JSONValue, NumbersDecodeAsFloat64AndTruncate) {
  Value v;
  ASSERT_OK(Unmarshal(R"([3, 3.9, -3.9, 1e300, -1e300, 9007199254740993, "7", 0.5e1])", v));
  const auto& items = v.Items();
  ASSERT_EQ(items.size(), 8u);
  // Even a literal without a fraction decodes as a float.
  EXPECT_EQ(items[0].numberForm(), Value::NumberForm::Float);
  EXPECT_EQ(items[0].Int64(), 3);
  EXPECT_EQ(items[1].Int64(), 3);
  EXPECT_EQ(items[2].Int64(), -3);
  // Values beyond the integer range saturate at its ends instead of overflowing.
  EXPECT_EQ(items[3].Int64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(items[4].Int64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(items[5].Int64(), 9007199254740992);  // float64 precision, as Go
  EXPECT_EQ(items[6].Int64(), 0);                 // strings are not numbers
  EXPECT_EQ(items[7].Int64(), 5);
  // A negative number clamps to zero when read as unsigned.
  EXPECT_EQ(items[2].Uint64(), 0u);
  EXPECT_EQ(mustMarshal(v), R"([3,3.9,-3.9,1e+300,-1e+300,9007199254740992,"7",5])");
  // Equality compares numbers by value across forms.
  EXPECT_EQ(Value(3), Value(3.0));
  EXPECT_NE(Value(3), Value(3.5));
  // These two share the same 64 bits, so a comparison after a cast would wrongly call them equal.
  EXPECT_NE(Value(-1), Value(std::numeric_limits<uint64_t>::max()));
}

}  // namespace
}  // namespace vemo::core::json
