#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/json.h"
#include "tests/core/json_test_types.h"
#include "tests/support/assertions.h"

namespace vemo::core::json {
namespace {

using testing::LLM;

// A source that hands out at most `chunk` bytes per read.
Decoder::ReadFunc chunkedSource(std::string data, size_t chunk) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), chunk, pos](char* buf, size_t size) -> Result<size_t> {
    size_t n = std::min({chunk, size, data.size() - *pos});
    data.copy(buf, n, *pos);
    *pos += n;
    return n;
  };
}

// Decodes every value of the stream as a dynamic value; the last entry is
// the error that ended the stream.
std::vector<std::string> decodeAll(Decoder& d) {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    Value v;
    Error err = d.Decode(v);
    if (err && !err.As<UnmarshalTypeError>()) {
      out.push_back("error: " + err.message());
      return out;
    }
    out.push_back(Marshal(v).value_or("?"));
  }
  return out;
}

TEST(JSONDecoder, ReadsOneValueAtATime) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"ndjson", "{\"a\":1}\n{\"a\":2}\n", {R"({"a":1})", R"({"a":2})", "error: EOF"}},
      {"no separators", "{\"a\":1}[2]\"s\"{}", {R"({"a":1})", "[2]", R"("s")", "{}", "error: EOF"}},
      {"scalars need a delimiter", " 12 true\tnull\r\n-1.5e3", {"12", "true", "null", "-1500", "error: EOF"}},
      {"empty", "", {"error: EOF"}},
      {"only space", " \n ", {"error: EOF"}},
      {"cut inside a value", "{\"a\":1} {\"a\":", {R"({"a":1})", "error: unexpected EOF"}},
      {"cut inside a literal", "[1] tru", {"[1]", "error: unexpected EOF"}},
      {"syntax error after a value", "{} x {}", {"{}", "error: invalid character 'x' looking for beginning of value"}},
      {"junk glued to a scalar", "1x", {"1", "error: invalid character 'x' looking for beginning of value"}},
      {"depth", std::string(10001, '['), {"error: invalid character '[' exceeded max depth"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder whole(c.in);
    EXPECT_EQ(decodeAll(whole), c.want);
    for (size_t chunk : {1u, 3u, 4096u}) {
      SCOPED_TRACE(chunk);
      Decoder streamed(chunkedSource(c.in, chunk));
      EXPECT_EQ(decodeAll(streamed), c.want);
    }
  }
}

TEST(JSONDecoder, ErrorsAfterDecodeFollowGo) {
  // A type error belongs to one value; the stream goes on.
  Decoder d("{\"model\":1} {\"model\":\"b\"}");
  LLM a;
  EXPECT_EQ(d.Decode(a).message(), "json: cannot unmarshal number into Go struct field LLM.model of type string");
  LLM b;
  EXPECT_OK(d.Decode(b));
  EXPECT_EQ(b.Model, "b");

  // A syntax error ends the stream for good.
  Decoder s("[1] [1,] [2]");
  std::vector<int> v;
  ASSERT_OK(s.Decode(v));
  Error err = s.Decode(v);
  EXPECT_EQ(err.message(), "invalid character ']' looking for beginning of value");
  EXPECT_EQ(err.As<SyntaxError>()->Offset, 8);  // counted from the start of the stream
  EXPECT_EQ(s.Decode(v).message(), "invalid character ']' looking for beginning of value");

  // Unknown fields refused per decoder.
  Decoder u("{\"modell\":\"x\"}");
  u.DisallowUnknownFields();
  EXPECT_EQ(u.Decode(a).message(), R"(json: unknown field "modell")");

  // A failing source ends the stream with its error.
  const Error broken = NewError("connection reset");
  int calls = 0;
  Decoder f([&](char* buf, size_t) -> Result<size_t> {
    if (calls++ == 0) {
      buf[0] = '[';
      return 1;
    }
    return std::unexpected(broken);
  });
  EXPECT_ERR_IS(f.Decode(v), broken);
  EXPECT_ERR_IS(f.Decode(v), broken);
}

TEST(JSONDecoder, MoreOffsetAndBuffered) {
  const std::string in = "{\"model\":\"a\"}  [1] ]";
  Decoder d(in);
  EXPECT_TRUE(d.More());
  LLM l;
  ASSERT_OK(d.Decode(l));
  EXPECT_EQ(l.Model, "a");
  EXPECT_EQ(d.InputOffset(), 13);
  EXPECT_EQ(d.Buffered(), "  [1] ]");
  EXPECT_TRUE(d.More());
  std::vector<int> v;
  ASSERT_OK(d.Decode(v));
  EXPECT_EQ(v, std::vector<int>{1});
  EXPECT_FALSE(d.More());  // ']' ends a surrounding array

  // Top-level scalars end only where the next byte (or the end) shows it.
  Decoder n(chunkedSource("123 456", 2));
  int64_t x = 0;
  ASSERT_OK(n.Decode(x));
  EXPECT_EQ(x, 123);
  EXPECT_EQ(n.InputOffset(), 3);
  ASSERT_OK(n.Decode(x));
  EXPECT_EQ(x, 456);
  EXPECT_FALSE(n.More());
  EXPECT_ERR_IS(n.Decode(x), ErrEOF);
}

TEST(JSONDecoder, LargeStreamedValues) {
  // Values larger than one read, across many reads.
  std::string in;
  for (int i = 0; i < 50; ++i)
    in += "{\"model\":\"" + std::string(3000 + i, 'x') + "\",\"ctx\":" + std::to_string(i) + "}\n";
  Decoder d(chunkedSource(in, 700));
  for (int i = 0; i < 50; ++i) {
    LLM l;
    ASSERT_OK(d.Decode(l)) << i;
    EXPECT_EQ(l.Model.size(), 3000u + i);
    EXPECT_EQ(l.Ctx, i);
  }
  LLM l;
  EXPECT_ERR_IS(d.Decode(l), ErrEOF);
  EXPECT_EQ(d.InputOffset(), static_cast<int64_t>(in.size()) - 1);
}

}  // namespace
}  // namespace vemo::core::json
