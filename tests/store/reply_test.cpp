// The store's point-carrying replies: the on-demand reader against the
// Go-compatible decoder on the stand-in's replies, on hand-made variants and
// on damaged replies.
#include "internal/store/reply.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "internal/core/json.h"
#include "internal/httpclient/httpclient.h"
#include "internal/store/store.h"
#include "tests/support/assertions.h"
#include "internal/demo/qdrant_standin.h"

namespace vemo::store {
namespace {

using core::json::Value;

// Everything a record holds, floats by their bits (so -0 and 0 differ) and
// payloads in Go's JSON form.
std::string describe(const ScrollPage& page) {
  std::string out;
  for (const auto& p : page.Points) {
    out += "id=" + p.ID + " vector=";
    // Eight hex digits and a comma for each float: 1.0f gives 3f800000 and -0.0f gives 80000000,
    // which a decimal comparison could miss.
    for (float f : p.Vector) out += fmt::format("{:08x},", std::bit_cast<uint32_t>(f));
    auto payload = core::json::Marshal(p.Payload);
    out += " payload=" + (payload ? *payload : "?") + "\n";
  }
  return out + "next=" + page.NextPageOffset.Bytes;
}

// Scores are doubles, hence sixteen hex digits where vector floats take eight. The order of the
// hits is part of the text, so a reordered list counts as different.
std::string describe(const std::vector<Hit>& hits) {
  std::string out;
  for (const auto& h : hits) {
    auto payload = core::json::Marshal(h.Payload);
    out += fmt::format("score={:016x} payload={}\n", std::bit_cast<uint64_t>(h.Score), payload ? *payload : "?");
  }
  return out;
}

// Both replies decoded three ways: on demand alone, by the decoder alone and
// through the public entry point. Returns whether the on-demand reader took
// the body; checks that whatever it took equals the decoder's records and
// that the entry point gives the decoder's records and error text.
template <class Out, class ReadFast, class ReadRef, class Decode>
bool agree(const std::string& name, const std::string& body, ReadFast readFast, ReadRef readRef, Decode decode) {
  Out ref;
  // The reference runs first: its records and its error are the yardstick for both later reads.
  core::Error refErr = readRef(body, ref);
  // The reader works on a copy, so a write into its buffer shows up against the untouched body.
  std::string copy = body;
  Out fast;
  bool took = readFast(copy, fast);
  EXPECT_EQ(copy, body) << name << ": the reader changed the body";
  // A refusal is no failure here: fast is then ignored, and the caller judges from the returned
  // flag whether refusing was right.
  if (took) {
    EXPECT_OK(refErr) << name << ": taken on demand, refused by the decoder";
    EXPECT_EQ(describe(fast), describe(ref)) << name;
  }
  // The entry point starts from the original text again, even if the reader above altered its
  // copy.
  copy = body;
  Out got;
  core::Error err = decode(copy, got);
  EXPECT_EQ(err.message(), refErr.message()) << name;
  // This runs after a failed decode too, so whatever an error leaves behind in the output must
  // match as well.
  EXPECT_EQ(describe(got), describe(ref)) << name;
  return took;
}

// Out has to be named because no argument reveals it. The functions go in the order agree expects:
// on demand, reference, public entry point.
bool agreeScroll(const std::string& name, const std::string& body) {
  return agree<ScrollPage>(name, body, ReadScrollReplyOnDemand, DecodeScrollReplyReference, DecodeScrollReply);
}
bool agreeSearch(const std::string& name, const std::string& body) {
  return agree<std::vector<Hit>>(name, body, ReadSearchReplyOnDemand, DecodeSearchReplyReference, DecodeSearchReply);
}

// Talks to the server directly instead of through the store's Client, so a test can choose the
// request text and gets the raw reply. A transport failure is recorded and gives an empty string;
// a status other than 200 is recorded too, but its body is still returned.
std::string send(const httpclient::Client& http, std::string method, const std::string& url, const std::string& body) {
  httpclient::Request req;
  req.Method = std::move(method);
  req.URL = url;
  req.Headers.Set("Content-Type", "application/json");
  req.Body = body;
  auto resp = http.Do(core::Context::Background(), req);
  EXPECT_OK(resp);
  // EXPECT_OK records a failure and carries on, so this return keeps the lines below from reading
  // a response that is not there.
  if (!resp) return {};
  EXPECT_EQ(resp->StatusCode, 200) << resp->Body;
  return resp->Body;
}

// The steps depend on each other: the collection must exist before points are put, and the points
// before the reads.
TEST(StoreReply, EveryStandInReplyShapeIsReadOnDemandAsTheDecoderReadsIt) {
  auto q = demo::QdrantStandIn::Start();
  ASSERT_OK(q);
  Client c((*q)->URL(), "vemo");
  // The dimension of 4 matches the four floats each point below carries.
  ASSERT_OK(c.EnsureCollection(4));
  httpclient::Client http;
  const std::string points = (*q)->URL() + "/collections/vemo/points";
  // Integer and UUID ids; floats in every form the writer has (whole, tiny,
  // huge, negative zero); payloads with nesting, escapes, non-ASCII text and
  // every JSON kind.
  send(http, "PUT", points + "?wait=true", R"({"points":[
    {"id":7,"vector":[1,0,-0.0,2.5e-8],"payload":{"doc_id":"a","level":"leaf","n":3,"x":-1.5e300,
      "tags":["é","\u00e9\"\\\n"],"deep":{"b":[true,false,null,{"c":"\ud83d\ude00"}]},"none":null}},
    {"id":"01234567-89ab-cdef-0123-456789abcdef","vector":[0.1,0.2,0.30000001,3.4028235e38],
      "payload":{"doc_id":"b","level":"leaf","text":"Tax law <notes> & more","chunk_index":0}},
    {"id":12345678901,"vector":[-0.5,0.5,-0.25,1e-45],"payload":{}}]})");

  struct Case {
    const char* name;
    std::string path;
    std::string request;
  };
  // Three points against a limit of 2 leave one over for the second case, which starts at the UUID
  // id; a limit of 10 fits them all in one page. The other cases drop vectors, narrow the payload
  // or match nothing, because absent members and empty lists are reply shapes too.
  const std::vector<Case> scrolls = {
      {"scroll with vectors, first page", "/scroll", R"({"limit":2,"with_payload":true,"with_vector":true})"},
      {"scroll with vectors, last page", "/scroll",
       R"({"limit":2,"with_payload":true,"with_vector":true,"offset":"01234567-89ab-cdef-0123-456789abcdef"})"},
      {"scroll without vectors", "/scroll", R"({"limit":10,"with_payload":true})"},
      {"scroll of chosen payload keys", "/scroll", R"({"limit":10,"with_payload":["doc_id","level"]})"},
      {"scroll without payload", "/scroll", R"({"limit":10,"with_payload":false,"with_vector":true})"},
      {"scroll by filter", "/scroll",
       R"({"limit":10,"with_payload":true,"with_vector":true,"filter":{"must":[{"key":"doc_id","match":{"value":"b"}}]}})"},
      {"scroll of nothing", "/scroll",
       R"({"limit":10,"with_payload":true,"filter":{"must":[{"key":"doc_id","match":{"value":"none"}}]}})"},
  };
  for (const auto& tc : scrolls) {
    std::string body = send(http, "POST", points + tc.path, tc.request);
    // agree passes quietly on a refusal, so being taken is demanded here.
    EXPECT_TRUE(agreeScroll(tc.name, body)) << tc.name << ": refused on demand: " << body;
  }
  // Search hits sit directly in the result array, while a scroll nests its points and offset
  // inside result, so searches go through their own reader. The last case leaves with_payload out
  // altogether.
  const std::vector<Case> searches = {
      {"search", "/search", R"({"vector":[1,0,0,0],"limit":10,"with_payload":true})"},
      {"search with vectors", "/search", R"({"vector":[0,1,0,0],"limit":10,"with_payload":true,"with_vector":true})"},
      {"search without payload", "/search", R"({"vector":[0,1,0,0],"limit":2})"},
  };
  for (const auto& tc : searches) {
    std::string body = send(http, "POST", points + tc.path, tc.request);
    EXPECT_TRUE(agreeSearch(tc.name, body)) << tc.name << ": refused on demand: " << body;
  }

  // Through the client (the collection keeps unit vectors): ids as stored.
  auto all = c.LeafVectors(10);
  ASSERT_OK(all);
  // Two of the three stored points count: the one with the empty payload has no level of leaf.
  ASSERT_EQ(all->IDs.size(), 2u);
  // The ids may come in either order. If the first is not 7, seven becomes 1 and the next check
  // still demands 7 there; 1 - seven is then the other point.
  size_t seven = all->IDs[0] == "7" ? 0 : 1;
  EXPECT_EQ(all->IDs[seven], "7");
  EXPECT_EQ(all->IDs[1 - seven], "01234567-89ab-cdef-0123-456789abcdef");
  // An ordinary comparison takes -0 and 0 as equal, hence the bits: only the sign bit is set.
  // Scaling a vector to unit length keeps a zero's sign.
  EXPECT_EQ(std::bit_cast<uint32_t>(all->Vectors[seven][2]), 0x80000000u);  // -0 kept
  EXPECT_EQ(all->Vectors[1 - seven].size(), 4u);
}

// Replies the stand-in does not send but a store may: each is either read on
// demand exactly as the decoder reads it or refused, and the entry point
// always answers as the decoder does.
TEST(StoreReply, VariantsAreReadAsTheDecoderReadsThemOrRefused) {
  // Among the rows expected to be refused are folded keys, repeated members outside a payload,
  // values of the wrong kind and numbers out of range. A key repeated inside a payload is taken.
  struct Case {
    const char* name;
    std::string body;
    int onDemand;  // 1 taken, 0 refused, -1 either
  };
  // Some rows sit on rounding edges. 16777217 lies halfway between the float32 neighbours 16777216
  // and 16777218 and rounds to the even one, 16777216; 16777219 goes up to 16777220 by the same
  // rule. 3.5e38 is past the float32 maximum of about 3.4028e38, and 1e400 past that of float64,
  // about 1.8e308.
  const std::vector<Case> cases = {
      {"members in another order, unknown members of every kind",
       R"({"time":1e-3,"usage":{"a":[1,{"b":null}]},"result":{"next_page_offset":5,"extra":[],"points":[{"payload":{"k":1},"shard_key":null,"vector":[1.5],"version":3,"id":"x"}]},"status":"ok"})",
       1},
      {"escaped keys", R"({"res\u0075lt":{"p\u006fints":[{"id":"a","vector":[1]}],"next_page_offset":null}})", 1},
      {"nulls everywhere", R"({"result":{"points":[null,{"id":null,"vector":null,"payload":null}],"next_page_offset":null}})",
       1},
      {"null result", R"({"result":null})", 1},
      {"null elements of a vector", R"({"result":{"points":[{"vector":[1,null,2]}]}})", 1},
      {"space around everything", " \n{ \"result\" : { \"points\" : [ { \"vector\" : [ 1 , -0 , 2e3 ] } ] } } \n", 1},
      {"offset as text", R"({"result":{"points":[],"next_page_offset":"0123-\u0041"}})", 1},
      {"offset as object", R"({"result":{"points":[],"next_page_offset":{"a":1}}})", 0},
      {"key by case folding", R"({"Result":{"points":[{"id":"a"}]}})", 0},
      {"point key by case folding", R"({"result":{"points":[{"ID":"a","Vector":[1]}]}})", 0},
      {"key folding onto k", "{\"result\":{\"points\":[],\"next_page_offset\":1,\"\xe2\x84\xaa" "ey\":2}}", 0},
      {"repeated key", R"({"result":{"points":[{"id":"a"}]},"result":{"points":[{"id":"b"}]}})", 0},
      {"repeated vector", R"({"result":{"points":[{"vector":[1,2],"vector":[3]}]}})", 0},
      {"repeated payload merges", R"({"result":{"points":[{"payload":{"a":1},"payload":{"b":2}}]}})", 0},
      {"repeated payload key, last wins", R"({"result":{"points":[{"payload":{"a":1,"a":2}}]}})", 1},
      {"float past float32", R"({"result":{"points":[{"vector":[1,3.5e38]}]}})", 0},
      {"float under float32", R"({"result":{"points":[{"vector":[1e-50,-1e-50]}]}})", -1},
      {"float tie", R"({"result":{"points":[{"vector":[16777217,16777219,1.6777217e7]}]}})", 1},
      {"long float literals", R"({"result":{"points":[{"vector":[0.10000000149011611938953494,1234567890123456789012]}]}})",
       1},
      {"payload number past float64", R"({"result":{"points":[{"payload":{"a":1e400}}]}})", 0},
      {"string vector", R"({"result":{"points":[{"vector":"1"}]}})", 0},
      {"number id", R"({"result":{"points":[{"id":-0.5e+3}]}})", 1},
      {"bool id", R"({"result":{"points":[{"id":true}]}})", 0},
      {"points an object", R"({"result":{"points":{}}})", 0},
      {"result an array", R"({"result":[]})", 0},
      {"top an array", R"([])", 0},
      {"top null", "null", 0},
      {"empty", "", 0},
      {"only space", "  ", 0},
      {"trailing value", R"({"result":{"points":[]}} {"x":1})", -1},
      {"trailing junk", R"({"result":{"points":[]}}])", -1},
      {"lone surrogate", R"({"result":{"points":[{"id":"\ud800"}]}})", 0},
      {"invalid UTF-8", "{\"result\":{\"points\":[{\"id\":\"a\xff\"}]}}", 0},
      {"control character", "{\"result\":{\"points\":[{\"id\":\"a\x01\"}]}}", 0},
      {"bad escape", R"({"result":{"points":[{"id":"\x"}]}})", 0},
      {"leading zero", R"({"result":{"points":[{"vector":[01]}]}})", 0},
      {"bare minus in an unknown member", R"({"time":-,"result":{"points":[]}})", 0},
      {"bracket mismatch in an unknown member", R"({"usage":{"a":1],"result":{"points":[]}})", 0},
      {"comma before the end", R"({"result":{"points":[{"vector":[1,]}]}})", 0},
      {"unclosed", R"({"result":{"points":[)", 0},
      {"deep unknown member", std::string(R"({"x":)") + std::string(2000, '[') + std::string(2000, ']') + "}", -1},
  };
  for (const auto& tc : cases) {
    bool took = agreeScroll(tc.name, tc.body);
    // Rows marked -1, such as floats too small for float32 or text after the first value, leave
    // the path open; for them the checks inside agree are the whole test.
    if (tc.onDemand >= 0) {
      EXPECT_EQ(took, tc.onDemand == 1) << tc.name;
    }
  }

  // A score is held to the float64 range, so 1e999 is refused. Null hits and null scores must be
  // taken and give the decoder's records.
  const std::vector<Case> searches = {
      {"hits", R"({"result":[{"id":1,"version":2,"score":0.75,"payload":{"a":"b"},"vector":null},{"score":-1e-5}],"status":"ok"})",
       1},
      {"no hits", R"({"result":[],"time":0})", 1},
      {"null hit", R"({"result":[null,{"score":1}]})", 1},
      {"null score", R"({"result":[{"score":null,"payload":{"a":1}}]})", 1},
      {"score as text", R"({"result":[{"score":"1"}]})", 0},
      {"score past float64", R"({"result":[{"score":1e999}]})", 0},
      {"score by case folding", R"({"result":[{"Score":1}]})", 0},
  };
  for (const auto& tc : searches) {
    bool took = agreeSearch(tc.name, tc.body);
    if (tc.onDemand >= 0) {
      EXPECT_EQ(took, tc.onDemand == 1) << tc.name;
    }
  }
}

// A reply cut short at every byte and damaged at random bytes: whatever the
// reader takes, the decoder takes the same way; everything else gets the
// decoder's error.
TEST(StoreReply, DamagedRepliesGetTheDecodersAnswer) {
  // Both id forms, nested and null payloads, an escape, exponents and a negative zero give the
  // cuts and edits varied text to break.
  const std::string reply =
      R"({"result":{"points":[{"id":"01234567-89ab-cdef-0123-456789abcdef","version":1,"payload":{"doc_id":"d","n":[1,2.5,{"t":"\u00e9x"}],"ok":true},"vector":[0.25,-1.5e-7,3,-0.0]},{"id":42,"payload":null,"vector":[1e1]}],"next_page_offset":43},"status":"ok","time":0.000123})";
  // If the whole reply were refused, the damage below might hardly exercise the on-demand path, so
  // the test stops here.
  ASSERT_TRUE(agreeScroll("whole", reply));
  // Lengths run from 0, the empty body, to one byte short of the whole. The result is dropped
  // because either path is acceptable; agree records a mismatch itself.
  for (size_t n = 0; n < reply.size(); ++n) agreeScroll(fmt::format("cut at {}", n), reply.substr(0, n));
  // Mostly characters with a meaning in JSON, so an edit can leave the text nearly valid; the last
  // three are a control byte and two bytes that can break UTF-8.
  const std::string alphabet = "{}[],:\"\\ -+.eE0123456789tfnulx\x01\xc3\xff";
  // The fixed seed repeats the same edits on each run, since the standard defines this generator's
  // sequence.
  std::mt19937 rng(41);
  for (int i = 0; i < 3000; ++i) {
    std::string damaged = reply;
    // One to three edits, applied in turn to the same copy, so a later one may shift or undo an
    // earlier one.
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The size is read afresh because inserts and erases change it. It cannot reach zero: at
      // most three bytes go from a far longer reply.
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
    }
    agreeScroll(fmt::format("damage {}: {}", i, damaged), damaged);
  }
}

}  // namespace
}  // namespace vemo::store
