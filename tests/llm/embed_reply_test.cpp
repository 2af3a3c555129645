// The embedding reply: the on-demand reader against the Go-compatible decoder
// on the stand-in's replies, on hand-made variants and on damaged replies.
#include "internal/llm/embed_reply.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "internal/httpclient/httpclient.h"
#include "internal/llm/llm.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"

namespace vemo::llm {
namespace {

// Renders a reply as text so that two replies compare with one EXPECT_EQ. Floats go in as bit
// patterns, so 0 (00000000) and -0 (80000000) differ and a last-bit rounding difference shows.
// Each vector ends its line, which keeps [[1],[2]] apart from [[1,2]].
std::string describe(const EmbedReply& r) {
  std::string out = "error=" + r.Error + "\n";
  for (const auto& v : r.Embeddings) {
    for (float f : v) out += fmt::format("{:08x},", std::bit_cast<uint32_t>(f));
    out += "\n";
  }
  return out;
}

// See tests/store/reply_test.cpp: whatever the reader takes equals the
// decoder's records; the entry point answers as the decoder does.
bool agree(const std::string& name, const std::string& body) {
  EmbedReply ref;
  core::Error refErr = DecodeEmbedReplyReference(body, ref);
  // The reader works on its own copy, which is then compared with the original: the bytes must be
  // unchanged whether the reply was taken or refused.
  std::string copy = body;
  EmbedReply fast;
  bool took = ReadEmbedReplyOnDemand(copy, fast);
  EXPECT_EQ(copy, body) << name;
  // A refusal is no failure here. It is returned, and the caller decides whether this body had to
  // be taken.
  if (took) {
    EXPECT_OK(refErr) << name << ": taken on demand, refused by the decoder";
    EXPECT_EQ(describe(fast), describe(ref)) << name;
  }
  copy = body;
  EmbedReply got;
  core::Error err = DecodeEmbedReply(copy, got);
  // Messages and records are both compared even when decoding failed, so whatever a failed decode
  // leaves in the reply must match too.
  EXPECT_EQ(err.message(), refErr.message()) << name;
  EXPECT_EQ(describe(got), describe(ref)) << name;
  return took;
}

TEST(EmbedReply, EveryStandInReplyShapeIsReadOnDemandAsTheDecoderReadsIt) {
  auto o = demo::OllamaStandIn::Start();
  ASSERT_OK(o);
  (*o)->FailWith(demo::OllamaStandIn::kEmbed, 4, 500, "model \"x\" not found, try pulling it first");
  httpclient::Client http;
  struct Case {
    const char* name;
    std::string request;
  };
  // The order matters: the failure above is set for call 4, and the error case sends the fourth
  // embed request. The EmbedBatch after the loop comes later and must succeed.
  const std::vector<Case> cases = {
      {"one input", R"({"model":"bge-m3:latest","input":["The tax law of notes."],"keep_alive":"30m"})"},
      {"a batch", R"({"model":"bge-m3:latest","input":["a","b b b","\u00e9t\u00e9 \ud83d\ude00","","x"]})"},
      {"a plain string", R"({"model":"bge-m3:latest","input":"One text."})"},
      {"an error reply", R"({"model":"bge-m3:latest","input":["a"]})"},
  };
  for (const auto& tc : cases) {
    httpclient::Request req;
    req.Method = "POST";
    req.URL = (*o)->URL() + "/api/embed";
    req.Headers.Set("Content-Type", "application/json");
    req.Body = tc.request;
    auto resp = http.Do(core::Context::Background(), req);
    ASSERT_OK(resp);
    // The status is not checked, so the body of the failed call is read as well. The outer
    // EXPECT_TRUE is needed because agree also passes when the reader refuses.
    EXPECT_TRUE(agree(tc.name, resp->Body)) << tc.name << ": refused on demand: " << resp->Body;
  }

  // Through the client: one vector per input, of the model's size.
  Client c((*o)->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, ClientOptions{.Warmup = false});
  auto vs = c.EmbedBatch(core::Context::Background(), {"one", "two three"});
  ASSERT_OK(vs);
  ASSERT_EQ(vs->size(), 2u);
  EXPECT_EQ((*vs)[1].size(), 1024u);
}

TEST(EmbedReply, VariantsAreReadAsTheDecoderReadsThemOrRefused) {
  struct Case {
    const char* name;
    std::string body;
    int onDemand;  // 1 taken, 0 refused, -1 either
  };
  // The tie case holds values halfway between two floats: 16777217 lies between 16777216 and
  // 16777218 and rounds to the even 16777216, while -16777219 rounds to -16777220.
  const std::vector<Case> cases = {
      {"full reply", R"({"model":"m","embeddings":[[0.1,-0.2],[3e-5,1]],"total_duration":1,"load_duration":2,"prompt_eval_count":3})",
       1},
      {"error only", R"({"error":"model \"m\" not found"})", 1},
      {"error null", R"({"error":null,"embeddings":[]})", 1},
      {"null embeddings", R"({"embeddings":null})", 1},
      {"null vector and element", R"({"embeddings":[null,[1,null]]})", 1},
      {"empty object", "{}", 1},
      {"vectors of unequal length", R"({"embeddings":[[1],[1,2,3],[]]})", 1},
      {"float ties and long literals", R"({"embeddings":[[16777217,-16777219,0.100000001490116119384765625]]})", 1},
      {"key by case folding", R"({"Embeddings":[[1]]})", 0},
      {"repeated key", R"({"embeddings":[[1]],"embeddings":[[2,3]]})", 0},
      {"error as number", R"({"error":5})", 0},
      {"float past float32", R"({"embeddings":[[1e39]]})", 0},
      {"vector of text", R"({"embeddings":[["1"]]})", 0},
      {"top an array", "[[1]]", 0},
      {"empty", "", 0},
      {"trailing value", R"({"embeddings":[]}{})", -1},
      {"bad unknown member", R"({"model":tru,"embeddings":[]})", 0},
  };
  for (const auto& tc : cases) {
    bool took = agree(tc.name, tc.body);
    // With -1 the reader may do either; agree has already held the outcome against the decoder.
    if (tc.onDemand >= 0) {
      EXPECT_EQ(took, tc.onDemand == 1) << tc.name;
    }
  }
}

TEST(EmbedReply, DamagedRepliesGetTheDecodersAnswer) {
  const std::string reply =
      R"({"model":"bge-m3:latest","embeddings":[[0.012345678,-0.5,1e-7,-0],[2.5E+1,0.75]],"total_duration":1234,"load_duration":5,"prompt_eval_count":2})";
  // If the whole reply were refused, the damage below would hardly exercise the reader, so the
  // test stops here.
  ASSERT_TRUE(agree("whole", reply));
  // Covers each proper prefix, from the empty text to the reply without its last brace.
  for (size_t n = 0; n < reply.size(); ++n) agree(fmt::format("cut at {}", n), reply.substr(0, n));
  // Besides JSON's own characters there is a raw control byte, which a JSON string may not hold, a
  // lone UTF-8 lead byte and a byte that never occurs in UTF-8.
  const std::string alphabet = "{}[],:\"\\ -+.eE0123456789tfnulx\x01\xc3\xff";
  // The fixed seed repeats the same damage on each run, so a failing name can be reproduced.
  std::mt19937 rng(41);
  for (int i = 0; i < 2000; ++i) {
    std::string damaged = reply;
    // Taken from the undamaged length, so the index is valid for replacing, inserting before it
    // and erasing.
    size_t at = rng() % damaged.size();
    char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0:
        damaged[at] = c;
        break;
      case 1:
        damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at), c);
        break;
      default:
        damaged.erase(at, 1);
    }
    agree(fmt::format("damage {}: {}", i, damaged), damaged);
  }
}

// Vector elements of every form a float literal takes, inside long vectors
// (where the reader gathers digits eight bytes at a time and no element
// ends the input): each vector is read bit for bit as the decoder reads it.
TEST(EmbedReply, RandomElementsInLongVectorsAreReadAsTheDecoderReadsThem) {
  std::mt19937_64 rng(4141);
  // Values at the limits of rounding: 7e-46 is just under half the smallest float and becomes 0,
  // while 1e-45 is above half and becomes that smallest float. 1e-400 is below even the double
  // range.
  const std::vector<std::string> edges = {
      "0", "-0", "-0.0", "0e0", "1e-45", "-1e-45", "7e-46", "1.4e-45", "1.1754942e-38", "1.17549435e-38",
      "3.4028235e38", "3.4028234663852886e38", "16777217", "-16777219", "0.100000001490116119384765625",
      "0.30000000000000004", "9007199254740993", "12345678901234567890123", "1e22", "1e23", "1e-22", "1e-23",
      "123456789.123456789e-17", "0.000000000000000000000000000001", "4.9e-324", "1e-400", "2.5E+1", "5e-1"};
  auto digits = [&](size_t n) {
    std::string d;
    for (size_t k = 0; k < n; ++k) d += static_cast<char>('0' + rng() % 10);
    return d;
  };
  auto element = [&]() -> std::string {
    char buf[64];
    switch (rng() % 6) {
      case 0: {  // any finite float, shortest form
        float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
        // NaN and infinity have no JSON literal.
        if (!std::isfinite(f)) f = 0.5f;
        // to_chars writes no terminating zero, so the string is built from the start and the
        // returned end.
        return std::string(buf, std::to_chars(buf, buf + sizeof buf, f).ptr);
      }
      case 1: {  // a unit vector's element, shortest form
        // Gives values within about 0.0303 of zero, near 1/sqrt(1024) = 0.03125, the typical
        // element of a unit vector with 1024 elements.
        float f = static_cast<float>(static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 3.3e7);
        return std::string(buf, std::to_chars(buf, buf + sizeof buf, f).ptr);
      }
      case 2: {  // as a double prints it: 17 digits
        // The mask keeps the sign and clears the highest and lowest exponent bits. The exponent
        // field is then at most 0x3fe, so the value is below 1 in size, and often far below the
        // float range.
        double d = std::bit_cast<double>(rng() & 0xbfefffffffffffffULL);
        if (!std::isfinite(d) || std::abs(d) > 1e38) d = 0.25;
        return fmt::format("{:.16e}", d);
      }
      case 3: {  // digit runs of every length around eight, with an exponent
        std::string whole = digits(1 + rng() % 20);
        // JSON allows a leading zero only when it is the whole integer part, so "07" becomes "37"
        // and "0" stays.
        if (whole.size() > 1 && whole[0] == '0') whole[0] = '3';
        std::string lit = (rng() % 2 ? "-" : "") + whole + "." + digits(1 + rng() % 24);
        // The exponent runs from -60 to 9. With at most 20 whole digits the value stays under
        // 1e29, inside the float range.
        if (rng() % 2) lit += fmt::format("e{}", static_cast<int>(rng() % 70) - 60);
        return lit;
      }
      case 4:
        return edges[rng() % edges.size()];
      default:
        return rng() % 8 == 0 ? "null" : fmt::format("{}", static_cast<int64_t>(rng() % 4000000) - 2000000);
    }
  };
  // Half the entries are empty, so compact and spaced separators mix within one vector.
  const char* spaces[] = {"", "", "", " ", "\n  ", "\t"};
  for (int reply = 0; reply < 40; ++reply) {
    std::string body = R"({"model":"m","embeddings":[)";
    for (int v = 0; v < 4; ++v) {
      if (v > 0) body += ',';
      body += '[';
      for (int i = 0; i < 512; ++i) {
        if (i > 0) body += std::string(spaces[rng() % 6]) + "," + spaces[rng() % 6];
        body += element();
      }
      body += ']';
    }
    body += R"(],"prompt_eval_count":3})";
    // Each generated element is valid and fits a float, so a refusal is a failure here, not just a
    // disagreement.
    EXPECT_TRUE(agree(fmt::format("reply {}", reply), body)) << "refused on demand: reply " << reply;
  }
}

}  // namespace
}  // namespace vemo::llm
