#include "internal/demo/qdrant_standin.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/core/crypto.h"
#include "internal/demo/qdrant_model.h"
#include "tests/demo/http.h"
#include "tests/support/assertions.h"
#include "tests/support/rawclient.h"
#include "tests/support/wait.h"

namespace vemo::demo {
namespace {

using core::json::Value;

// Gives a test its own server and its own collection, so writes, faults and recorded requests from
// one test cannot reach another.
class QdrantTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test body, so the bodies use q_ and base_ without
  // checking them.
  void SetUp() override {
    auto q = QdrantStandIn::Start();
    ASSERT_OK(q);
    q_ = std::move(*q);
    base_ = q_->URL() + "/collections/vemo";
    // The size of 4 is relied on further down: vectors have four numbers, and the dimension errors
    // are expected to say "expected dim: 4".
    auto r = call("PUT", base_, R"({"vectors": {"size": 4, "distance": "Cosine"}})");
    ASSERT_EQ(r.StatusCode, 200) << r.Body;
  }

  // Takes the points as the text of a JSON array and splices it into the body unescaped, so a test
  // can send malformed points as easily as good ones. The response comes back unchecked; callers
  // that need the write assert on its status.
  httpclient::Response upsert(const std::string& points) {
    return call("PUT", base_ + "/points?wait=true", R"({"points": )" + points + "}");
  }

  // Ids of a scroll over everything matching filter (one page of 100).
  std::string ids(const std::string& filter) {
    // The filter is spliced in as raw JSON, so "null" is a valid argument and stands for no
    // filter. A refused request comes back as text such as "status 400: ...", which cannot equal a
    // list of ids and so shows the server's error in the failed comparison.
    auto r =
        call("POST", base_ + "/points/scroll", R"({"limit": 100, "with_payload": false, "filter": )" + filter + "}");
    if (r.StatusCode != 200) return "status " + std::to_string(r.StatusCode) + ": " + r.Body;
    std::string out;
    // Held in a Value of its own because the document parse returns is a temporary that ends with
    // this statement, while the loop below still needs the items.
    Value points = at(parse(r.Body), "result.points");
    for (const Value& p : points.Items()) {
      if (!out.empty()) out += ",";
      // Encoding keeps the JSON type visible: an integer id gives 9, a UUID gives its text in
      // quotes. The ids stay in the order the server sent them, so comparing the string checks the
      // order too.
      out += EncodeJSON(*p.Find("id"));
    }
    return out;
  }

  // Owns the server; it stays up until the fixture is destroyed, after the test body has ended.
  std::unique_ptr<QdrantStandIn> q_;
  // URL of the collection that upsert and ids talk to. A test that wants them to work on another
  // collection assigns a new URL here.
  std::string base_;
};

// Faults set before the routes exist are what the very first requests
// meet: numbered calls first, the standing fault for the rest, and a later
// standing fault replaces the earlier one in one step.
TEST(QdrantStandInStart, FaultsSetBeforeTheRoutesAnswerTheFirstRequests) {
  QdrantStandIn::Options o;
  o.Configure = [](QdrantStandIn& s) {
    s.FailCall(QdrantStandIn::kRoot, 1, {.Status = 502});
    s.SetFault(QdrantStandIn::kRoot, {.Status = 503});
    s.SetFault(QdrantStandIn::kRoot, {.Status = 504});
  };
  auto q = QdrantStandIn::Start(o);
  ASSERT_OK(q);
  // The first GET meets the fault numbered 1 and gives 502. The second has no numbered fault and
  // meets the standing one, which is 504 because that replaced 503.
  EXPECT_EQ(call("GET", (*q)->URL() + "/").StatusCode, 502);
  EXPECT_EQ(call("GET", (*q)->URL() + "/").StatusCode, 504);
  (*q)->SetFault(QdrantStandIn::kRoot, {});
  // A default Fault set as the standing one lets the route answer normally again.
  EXPECT_EQ(call("GET", (*q)->URL() + "/").StatusCode, 200);
  // Cleared before the route exists: nothing is kept for it.
  o.Configure = [](QdrantStandIn& s) {
    s.SetFault(QdrantStandIn::kRoot, {.Status = 503});
    s.ClearFaults(QdrantStandIn::kRoot);
  };
  auto plain = QdrantStandIn::Start(o);
  ASSERT_OK(plain);
  EXPECT_EQ(call("GET", (*plain)->URL() + "/").StatusCode, 200);
}

// A server held until it is opened answers a request that came early with
// the routes it has by then, never with a 404 of a server that had none.
TEST(QdrantStandInStart, ARequestBeforeTheRoutesWaitsForThem) {
  ScriptedServer::Options o;
  o.HoldUntilOpen = true;
  auto ts = ScriptedServer::Start(o);
  ASSERT_OK(ts);
  // The request runs on a thread of its own because it cannot return until Open is called further
  // down on this one. The URL is copied into the lambda, so the thread does not touch ts.
  std::future<int> early =
      std::async(std::launch::async, [url = (*ts)->URL()] { return call("GET", url + "/").StatusCode; });
  // A timeout is the wanted outcome: any answer within these 200 ms, even an error status, would
  // make the future ready.
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  Reply ready;
  ready.Body = "ready";
  // The route has to be in place before Open, since the waiting request is answered with the
  // routes that exist at that moment.
  ASSERT_OK((*ts)->Route("GET /", ready));
  (*ts)->Open();
  EXPECT_EQ(early.get(), 200);
}

TEST_F(QdrantTest, CollectionLifecycleAndEnvelopes) {
  // Asks for a different size and distance on purpose. The read of the collection below still has
  // to show 4 and Cosine, so the refused PUT must not have altered the existing configuration.
  auto again = call("PUT", base_, R"({"vectors": {"size": 8, "distance": "Dot"}})");
  EXPECT_EQ(again.StatusCode, 409);
  EXPECT_EQ(at(parse(again.Body), "status.error").String(), "Wrong input: Collection `vemo` already exists!");
  // An error keeps the usual envelope: result is present as null and the text sits in
  // status.error.
  EXPECT_TRUE(at(parse(again.Body), "result").IsNull());

  auto info = call("GET", base_);
  ASSERT_EQ(info.StatusCode, 200);
  Value v = parse(info.Body);
  EXPECT_EQ(at(v, "status").String(), "ok");
  // The time differs from run to run, so just its type is checked. The points count below is
  // compared as encoded text, which tells the integer 0 from 0.0.
  EXPECT_TRUE(at(v, "time").IsNumber());
  EXPECT_EQ(EncodeJSON(at(v, "result.points_count")), "0");
  EXPECT_EQ(at(v, "result.config.params.vectors.size").Uint64(), 4u);
  EXPECT_EQ(at(v, "result.config.params.vectors.distance").String(), "Cosine");

  // Size 0 is well-formed JSON with a value out of range, which gives 422. The unknown distance
  // name in the next request cannot be read as a distance at all, which gives 400. The two cases
  // also have different message prefixes.
  auto bad = call("PUT", q_->URL() + "/collections/other", R"({"vectors": {"size": 0, "distance": "Cosine"}})");
  EXPECT_EQ(bad.StatusCode, 422);
  EXPECT_TRUE(at(parse(bad.Body), "status.error").String().starts_with("Validation error in JSON body: "));
  bad = call("PUT", q_->URL() + "/collections/other", R"({"vectors": {"size": 4, "distance": "Cosinus"}})");
  EXPECT_EQ(bad.StatusCode, 400);
  EXPECT_TRUE(at(parse(bad.Body), "status.error").String().starts_with("Format error in JSON body: "));

  EXPECT_EQ(call("DELETE", base_).StatusCode, 200);
  EXPECT_FALSE(q_->HasCollection("vemo"));
  // Every collection-scoped call answers the same 404 for a missing collection.
  struct Case {
    const char* method;
    std::string path;
    std::string body;
  } cases[] = {
      {"GET", "", ""},
      {"PUT", "/points?wait=true", R"({"points": []})"},
      {"POST", "/points/search", R"({"vector": [1,0,0,0], "limit": 3})"},
      {"POST", "/points/scroll", R"({"limit": 3})"},
      {"POST", "/points/delete?wait=true", R"({"filter": {}})"},
      {"POST", "/points/payload?wait=true", R"({"payload": {}, "filter": {}})"},
      {"POST", "/snapshots?wait=true", ""},
  };
  // The bodies have the shape their routes take, so the missing collection is what decides the
  // answer. An empty path addresses the collection itself.
  for (const auto& c : cases) {
    auto r = call(c.method, base_ + c.path, c.body);
    EXPECT_EQ(r.StatusCode, 404) << c.method << " " << c.path;
    EXPECT_EQ(at(parse(r.Body), "status.error").String(), "Not found: Collection `vemo` doesn't exist!") << c.path;
  }
}

TEST_F(QdrantTest, UpsertNormalisesVectorsAndCanonicalisesIds) {
  // The three ids use three accepted spellings: 32 hex digits without hyphens, an unsigned integer
  // and a urn:uuid form. The integer is 2^64 - 1, which would change if it passed through a double
  // on the way in or out.
  auto r = upsert(R"([
    {"id": "0123456789ABCDEF0123456789ABCDEF", "vector": [3, 4, 0, 0], "payload": {"n": 7, "f": 0.5, "w": 2.0, "b": true, "o": {"x": [1, "a"]}, "z": null}},
    {"id": 18446744073709551615, "vector": [0, 0, 0, 0]},
    {"id": "urn:uuid:00000000-0000-0000-0000-00000000000A", "vector": [0, 0, 0, 2]}])");
  ASSERT_EQ(r.StatusCode, 200) << r.Body;
  Value res = parse(r.Body);
  EXPECT_EQ(at(res, "result.status").String(), "completed");
  EXPECT_TRUE(at(res, "result.operation_id").IsNumber());

  // The request does not mention with_payload, yet the expected text has payloads: scroll includes
  // them by default, while search has to be asked for them.
  auto s = call("POST", base_ + "/points/scroll", R"({"limit": 10, "with_vector": true})");
  ASSERT_EQ(s.StatusCode, 200);
  // Integer ids first; UUIDs lower-case and hyphenated; vectors unit length
  // (zero stays zero); payload values keep their JSON types.
  EXPECT_NE(s.Body.find(R"({"id":18446744073709551615,"payload":{},"vector":[0.0,0.0,0.0,0.0]})"), std::string::npos)
      << s.Body;
  // [0, 0, 0, 2] has length 2, so it is stored as [0, 0, 0, 1]. The zero vector above has no
  // length to divide by and is kept as it is.
  EXPECT_NE(s.Body.find(R"({"id":"00000000-0000-0000-0000-00000000000a","payload":{},"vector":[0.0,0.0,0.0,1.0]})"),
            std::string::npos)
      << s.Body;
  // [3, 4, 0, 0] has length 5 and becomes [0.6, 0.8, 0, 0]. Payload keys come out in sorted order,
  // not in the order they were sent, and 7 and 2.0 stay an integer and a float.
  EXPECT_NE(
      s.Body.find(
          R"("id":"01234567-89ab-cdef-0123-456789abcdef","payload":{"b":true,"f":0.5,"n":7,"o":{"x":[1,"a"]},"w":2.0,"z":null},"vector":[0.6,0.8,0.0,0.0])"),
      std::string::npos)
      << s.Body;
  Value pts = at(parse(s.Body), "result.points");
  // Fatal, because the next lines index into the list. The order is the integer id, then the UUID
  // starting with 00000000, then the one starting with 01234567, although they were sent in
  // another order.
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_TRUE(pts.Items()[0].Find("id")->IsNumber());
  EXPECT_EQ(pts.Items()[1].Find("id")->String(), "00000000-0000-0000-0000-00000000000a");

  // Replacing a point replaces its payload whole.
  ASSERT_EQ(upsert(R"([{"id": "01234567-89ab-cdef-0123-456789abcdef", "vector": [1, 0, 0, 0], "payload": {"k": "v"}}])")
                .StatusCode,
            200);
  auto pts2 = q_->Points("vemo");
  ASSERT_TRUE(pts2.has_value());
  // The replaced point is the last one in id order, hence back(). It was first stored under an
  // upper-case spelling without hyphens and is replaced here under the canonical one, so both must
  // lead to the same point. None of its six earlier keys may survive.
  EXPECT_EQ(EncodeJSON(pts2->back().Payload), R"({"k":"v"})");

  // An id has to be an unsigned integer or a UUID; "42" is a string but no UUID, so a number
  // written as text is refused rather than converted. The error field holds the start of the
  // expected message, since the rest may quote the input.
  struct Bad {
    std::string points;
    int status;
    std::string error;
  } bad[] = {
      {R"([{"id": "42", "vector": [1,0,0,0]}])", 400, "Format error in JSON body: "},
      {R"([{"id": -1, "vector": [1,0,0,0]}])", 400, "Format error in JSON body: "},
      {R"([{"id": 1.5, "vector": [1,0,0,0]}])", 400, "Format error in JSON body: "},
      {R"([{"id": 1, "vector": [1,0,0]}])", 400, "Wrong input: Vector dimension error: expected dim: 4, got 3"},
  };
  for (const auto& b : bad) {
    auto e = upsert(b.points);
    EXPECT_EQ(e.StatusCode, b.status) << b.points;
    EXPECT_TRUE(at(parse(e.Body), "status.error").String().starts_with(b.error)) << e.Body;
  }
  EXPECT_NE(upsert(R"([{"id": "42", "vector": [1,0,0,0]}])").Body.find("is not a valid point ID"), std::string::npos);
  // A rejected request changes nothing, even its valid points.
  EXPECT_EQ(upsert(R"([{"id": 7, "vector": [1,0,0,0]}, {"id": 8, "vector": [1]}])").StatusCode, 400);
  // Still the three points of the first upsert: the replacement added none, and id 7 was not
  // stored although its own vector was fine, because id 8 in the same request has one number
  // instead of four.
  EXPECT_EQ(q_->PointCount("vemo"), 3);
}

TEST_F(QdrantTest, SearchScoresByCosineBestFirst) {
  ASSERT_EQ(upsert(R"([
    {"id": 1, "vector": [3, 4, 0, 0], "payload": {"level": "leaf"}},
    {"id": 2, "vector": [10, 0, 0, 0], "payload": {"level": "leaf"}},
    {"id": 3, "vector": [-1, 0, 0, 0], "payload": {"level": "doc_summary"}},
    {"id": 4, "vector": [0, 0, 0, 0], "payload": {"level": "leaf"}}])")
                .StatusCode,
            200);
  // Both sides are scaled to unit length, so the query counts as [1, 0, 0, 0] and the scores are
  // 0.6 for id 1, 1 for id 2, -1 for id 3 and 0 for id 4. Best first gives 2, 1, 4, and the limit
  // of 3 leaves out id 3.
  auto r = call("POST", base_ + "/points/search", R"({"vector": [2, 0, 0, 0], "limit": 3, "with_payload": true})");
  ASSERT_EQ(r.StatusCode, 200) << r.Body;
  Value hits = at(parse(r.Body), "result");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(EncodeJSON(at(hits, "0.id")), "2");
  // Scores are compared at float precision because 0.6 has no exact binary form. The zero score
  // further down can be compared exactly.
  EXPECT_FLOAT_EQ(static_cast<float>(at(hits, "0.score").Float64()), 1.0f);
  EXPECT_EQ(EncodeJSON(at(hits, "1.id")), "1");
  EXPECT_FLOAT_EQ(static_cast<float>(at(hits, "1.score").Float64()), 0.6f);
  EXPECT_EQ(EncodeJSON(at(hits, "2.id")), "4");  // a zero vector scores 0, above -1
  EXPECT_EQ(at(hits, "2.score").Float64(), 0.0);
  EXPECT_EQ(at(hits, "0.payload.level").String(), "leaf");
  EXPECT_TRUE(at(hits, "0.version").IsNumber());
  // The vector was not asked for, so the member is missing altogether rather than null.
  EXPECT_EQ(hits.Items()[0].Find("vector"), nullptr);

  // Ids 2 and 1 score 1 and 0.6 and stay. Id 4 has the right level but scores 0, below the
  // threshold, and id 3 fails the filter as well. The limit of 10 plays no part.
  r = call("POST", base_ + "/points/search",
           R"({"vector": [1, 0, 0, 0], "limit": 10, "score_threshold": 0.5,
               "filter": {"must": [{"key": "level", "match": {"any": ["leaf"]}}]}})");
  hits = at(parse(r.Body), "result");
  ASSERT_EQ(hits.size(), 2u) << r.Body;
  EXPECT_EQ(hits.Items()[0].Find("payload"), nullptr);  // with_payload defaults to false here

  // A limit of 0 is readable but out of range, so 422; leaving the limit out of a search is a
  // format error, so 400. Scroll differs here and has a default limit.
  r = call("POST", base_ + "/points/search", R"({"vector": [1, 0, 0, 0], "limit": 0})");
  EXPECT_EQ(r.StatusCode, 422);
  r = call("POST", base_ + "/points/search", R"({"vector": [1, 0, 0, 0]})");
  EXPECT_EQ(r.StatusCode, 400);
  r = call("POST", base_ + "/points/search", R"({"vector": [1, 0], "limit": 2})");
  EXPECT_EQ(at(parse(r.Body), "status.error").String(), "Wrong input: Vector dimension error: expected dim: 4, got 2");
}

// A search gives, over many points, what scoring every point and a stable
// sort of them all give: the same points in the same order with the same
// scores to the bit, ties in id order, under filters the level and
// document indexes answer alone, with other conditions or not at all, with
// offsets, thresholds and the other distances. The vectors are mostly 0,
// as the demo embeddings are, with many repeated (ties).
TEST(QdrantStandInSearch, ManyPointsGiveWhatScoringEveryPointGives) {
  auto started = QdrantStandIn::Start();
  ASSERT_OK(started);
  QdrantStandIn& q = **started;
  constexpr int kDim = 24;
  // A fixed seed and plain use of rng() keep the data the same on every platform: the standard
  // defines the output of mt19937, but not the results of its distribution classes.
  std::mt19937 rng(5);
  auto sparse = [&rng] {
    std::vector<int> v(kDim, 0);
    // One number in three is drawn from -4 to 4 and the others are 0. Since a draw can be 0 as
    // well, about 7 of the 24 numbers end up nonzero.
    for (int& x : v) x = rng() % 3 == 0 ? static_cast<int>(rng() % 9) - 4 : 0;
    return v;
  };
  std::vector<std::vector<int>> shapes;
  // 400 points share 40 vectors, about ten points to a vector, so equal scores are common and the
  // order within ties is really tested.
  for (int i = 0; i < 40; ++i) shapes.push_back(sparse());
  std::string points = "[";
  for (int id = 1; id <= 400; ++id) {
    const std::vector<int>& v = shapes[rng() % shapes.size()];
    // Ids divisible by 3 are leaves, which makes 133 leaves and 267 summaries. The document ids
    // run from d0 to d6 by the remainder of the id divided by 7, so level and document cut across
    // each other.
    points += fmt::format(R"({}{{"id": {}, "vector": [{}], "payload": {{"level": "{}", "doc_id": "d{}"}}}})",
                          id == 1 ? "" : ",", id, fmt::join(v, ","), id % 3 == 0 ? "leaf" : "doc_summary", id % 7);
  }
  points += "]";
  // The same points go into one collection for each distance, named after it. The loop variable
  // serves as collection name, as distance in the request and as input to ParseDistance.
  for (const char* distance : {"Cosine", "Dot", "Euclid"}) {
    SCOPED_TRACE(distance);
    const std::string base = q.URL() + "/collections/" + distance;
    ASSERT_EQ(call("PUT", base, fmt::format(R"({{"vectors": {{"size": {}, "distance": "{}"}}}})", kDim, distance))
                  .StatusCode,
              200);
    ASSERT_EQ(call("PUT", base + "/points?wait=true", R"({"points": )" + points + "}").StatusCode, 200);
    // The reference calculation starts from the vectors as the server holds them, not from the
    // ones sent, so whatever storing did to them is already included.
    auto stored = q.Points(distance);
    ASSERT_TRUE(stored);
    const qdrant::Distance d = *qdrant::ParseDistance(distance);
    struct Case {
      std::string filter;  // JSON, or "null"
      int limit, offset;
      // The worst score still accepted: a lower bound where higher is better, an upper bound for a
      // distance where lower is better. Without a value, no threshold is sent.
      std::optional<double> threshold;
    };
    // The limit of 400 exceeds the 267 summaries, so in that case the threshold alone shortens the
    // list and the whole of it is compared. The offset of 7 with limit 5 asks for places 8 to 12.
    // The level "nothing" must give an empty result, not an error.
    const Case cases[] = {
        {"null", 10, 0, std::nullopt},
        {R"({"must": [{"key": "level", "match": {"value": "doc_summary"}}]})", 6, 0, std::nullopt},
        {R"({"must": [{"key": "level", "match": {"value": "doc_summary"}}]})", 5, 7, std::nullopt},
        {R"({"must": [{"key": "level", "match": {"value": "doc_summary"}}]})", 400, 0, 0.2},
        {R"({"must": [{"key": "level", "match": {"value": "doc_summary"}}], "must_not": [{"key": "doc_id", "match": {"value": "d2"}}]})",
         12, 0, std::nullopt},
        {R"({"must": [{"key": "doc_id", "match": {"value": "d3"}}]})", 8, 2, std::nullopt},
        {R"({"should": [{"key": "doc_id", "match": {"value": "d1"}}, {"key": "doc_id", "match": {"value": "d4"}}]})", 9, 0,
         std::nullopt},
        {R"({"must": [{"key": "level", "match": {"value": "nothing"}}]})", 3, 0, std::nullopt},
    };
    // Round 0 uses an all-zero query. Under Dot it scores every point 0, so the whole result is
    // one tie and id order alone decides. The other rounds use random queries.
    for (int round = 0; round < 4; ++round) {
      const std::vector<int> query = round == 0 ? std::vector<int>(kDim, 0) : sparse();
      std::vector<float> qv(query.begin(), query.end());
      // The query gets the same preparation for its distance that scoring expects, while the
      // stored vectors are used as they are.
      const std::vector<float> pq = qdrant::Preprocess(d, qv);
      for (const Case& c : cases) {
        SCOPED_TRACE(c.filter + " round " + std::to_string(round));
        auto f = qdrant::ParseFilter(parse(c.filter));
        ASSERT_TRUE(f);
        // Every point scored, in id order, then a stable sort of them all.
        std::vector<std::pair<float, std::string>> want;
        for (const auto& p : *stored) {
          auto id = qdrant::ParseID(p.ID);
          if (!qdrant::Matches(*f, *id, p.Payload)) continue;
          const float sc = qdrant::Score(d, pq, p.Vector);
          // A score equal to the threshold is kept. With a distance where lower is better the
          // comparison turns round and larger scores are dropped.
          if (c.threshold && (qdrant::HigherIsBetter(d) ? sc < *c.threshold : sc > *c.threshold)) continue;
          want.emplace_back(sc, EncodeJSON(p.ID));
        }
        // The sort has to be stable: the input is in id order, and points with equal scores must
        // keep it. std::sort could return them in any order.
        std::stable_sort(want.begin(), want.end(), [d](const auto& a, const auto& b) {
          return qdrant::HigherIsBetter(d) ? a.first > b.first : a.first < b.first;
        });
        // The offset is capped at the number of matches, since erasing past the end would be
        // undefined. The offset is applied before the limit, so the limit counts from the first
        // point after it.
        want.erase(want.begin(), want.begin() + std::min<size_t>(want.size(), c.offset));
        if (want.size() > static_cast<size_t>(c.limit)) want.resize(c.limit);
        std::string body = fmt::format(R"({{"vector": [{}], "limit": {}, "offset": {}, "filter": {})",
                                       fmt::join(query, ","), c.limit, c.offset, c.filter);
        // fmt writes a double with as many digits as are needed to read the same value back, so
        // the server compares with the same threshold as the loop above.
        if (c.threshold) body += fmt::format(R"(, "score_threshold": {})", *c.threshold);
        auto r = call("POST", base + "/points/search", body + "}");
        ASSERT_EQ(r.StatusCode, 200) << r.Body;
        std::vector<std::pair<float, std::string>> got;
        const Value hits = at(parse(r.Body), "result");
        for (const Value& h : hits.Items()) {
          // The score travels as JSON text and is read as a double; turning it back into a float
          // allows the exact comparison with the locally computed score. Ids are compared in their
          // encoded form on both sides.
          got.emplace_back(static_cast<float>(h.Find("score")->Float64()), EncodeJSON(*h.Find("id")));
        }
        EXPECT_EQ(got, want) << r.Body;
      }
    }
  }
}

TEST_F(QdrantTest, FilterLanguage) {
  // The points differ in the ways a filter can trip over: n is an integer, a string and a float;
  // tags is filled, empty or missing; level is a string, null or missing; and id 6 has no payload
  // at all.
  ASSERT_EQ(upsert(R"([
    {"id": 1, "vector": [1,0,0,0], "payload": {"doc_id": "d1", "level": "leaf", "tags": ["law", "tax"], "n": 7}},
    {"id": 2, "vector": [1,0,0,0], "payload": {"doc_id": "d1", "level": "doc_summary", "n": "7"}},
    {"id": 3, "vector": [1,0,0,0], "payload": {"doc_id": "d2", "level": "leaf", "tags": [], "n": 7.5}},
    {"id": 4, "vector": [1,0,0,0], "payload": {"doc_id": "d2", "level": "concept", "flag": true, "meta": {"lang": "de"}}},
    {"id": 5, "vector": [1,0,0,0], "payload": {"level": null}},
    {"id": 6, "vector": [1,0,0,0]}])")
                .StatusCode,
            200);
  struct Case {
    const char* name;
    const char* filter;
    // The matching ids in scroll order, joined by commas; an empty string means that nothing
    // matches.
    const char* want;
  } cases[] = {
      {"no filter", "null", "1,2,3,4,5,6"},
      {"empty must", R"({"must": []})", "1,2,3,4,5,6"},
      {"empty should matches nothing", R"({"should": []})", ""},
      {"must value", R"({"must": [{"key": "level", "match": {"value": "leaf"}}]})", "1,3"},
      {"single condition object", R"({"must": {"key": "level", "match": {"value": "leaf"}}})", "1,3"},
      {"must_not keeps missing and null", R"({"must_not": [{"key": "level", "match": {"value": "leaf"}}]})", "2,4,5,6"},
      {"two musts",
       R"({"must": [{"key": "doc_id", "match": {"value": "d1"}}, {"key": "level", "match": {"value": "leaf"}}]})", "1"},
      {"array element value", R"({"must": [{"key": "tags", "match": {"value": "law"}}]})", "1"},
      {"array element any", R"({"must": [{"key": "tags", "match": {"any": ["tax", "x"]}}]})", "1"},
      {"empty any", R"({"must": [{"key": "level", "match": {"any": []}}]})", ""},
      {"integer is type-strict", R"({"must": [{"key": "n", "match": {"value": 7}}]})", "1"},
      {"string is type-strict", R"({"must": [{"key": "n", "match": {"value": "7"}}]})", "2"},
      {"bool", R"({"must": [{"key": "flag", "match": {"value": true}}]})", "4"},
      {"except skips missing and null", R"({"must": [{"key": "level", "match": {"except": ["leaf"]}}]})", "2,4"},
      {"should",
       R"({"should": [{"key": "level", "match": {"value": "leaf"}}, {"key": "doc_id", "match": {"value": "d2"}}]})",
       "1,3,4"},
      {"nested filter",
       R"({"must": [{"should": [{"key": "level", "match": {"value": "concept"}}, {"key": "flag", "match": {"value": true}}]}, {"key": "doc_id", "match": {"value": "d2"}}]})",
       "4"},
      {"must and must_not",
       R"({"must": [{"key": "doc_id", "match": {"value": "d1"}}], "must_not": [{"key": "tags", "match": {"value": "law"}}]})",
       "2"},
      {"has_id", R"({"must": [{"has_id": [4, 2, 99]}]})", "2,4"},
      {"is_empty", R"({"must": [{"is_empty": {"key": "tags"}}]})", "2,3,4,5,6"},
      {"is_null", R"({"must": [{"is_null": {"key": "level"}}]})", "5"},
      {"range over ints and floats", R"({"must": [{"key": "n", "range": {"gte": 7}}]})", "1,3"},
      {"nested key", R"({"must": [{"key": "meta.lang", "match": {"value": "de"}}]})", "4"},
  };
  // Missing values explain the less obvious rows. Ids 5 and 6 have no level to compare, so a match
  // on "leaf" fails for them and must_not keeps them, while except needs a value that is there and
  // returns just 2 and 4. In the range from 7 upwards, 7 and 7.5 count but the string "7" does
  // not. An empty tags array counts as empty, just like a missing one.
  for (const auto& c : cases) EXPECT_EQ(ids(c.filter), c.want) << c.name;

  // Unknown names must be refused rather than skipped: if "mustnt" were ignored, the request would
  // return points its sender meant to leave out. A float as match value, a list of mixed types and
  // a key without a condition are errors too.
  const char* invalid[] = {
      R"({"must": [{"key": "n", "match": {"value": 7.5}}]})",
      R"({"must": [{"key": "n", "match": {"any": ["a", 1]}}]})",
      R"({"mustnt": []})",
      R"({"must": [{"key": "n"}]})",
      R"({"must": [{"nonsense": 1}]})",
  };
  for (const char* f : invalid) {
    auto r = call("POST", base_ + "/points/scroll", std::string(R"({"limit": 5, "filter": )") + f + "}");
    EXPECT_EQ(r.StatusCode, 400) << f;
    EXPECT_TRUE(at(parse(r.Body), "status.error").IsString()) << r.Body;
  }

  // Count takes the same filter language; ids 3 and 4 carry d2.
  auto count =
      call("POST", base_ + "/points/count", R"({"filter": {"must": [{"key": "doc_id", "match": {"value": "d2"}}]}})");
  EXPECT_EQ(at(parse(count.Body), "result.count").Uint64(), 2u) << count.Body;
}

TEST_F(QdrantTest, ScrollPagesInIdOrder) {
  std::string points = "[";
  std::vector<std::string> want;
  // Multiples of 3 leave gaps between the integer ids, which allows an offset further down that
  // names no stored point.
  for (int i = 1; i <= 10; ++i) {
    points += "{\"id\":" + std::to_string(i * 3) +
              ",\"vector\":[1,0,0,0],\"payload\":{\"odd\":" + (i % 2 ? "true" : "false") + "}},";
    want.push_back(std::to_string(i * 3));
  }
  // The UUIDs are sent in descending order and with upper-case hex digits, while the expected list
  // has them ascending and lower-case. A scroll that followed insertion order or echoed the text
  // it was sent would fail.
  for (int i = 15; i >= 1; --i) {
    std::string uuid = fmt::format("\"{:08X}-0000-0000-0000-000000000000\"", i);
    points += "{\"id\":" + uuid + ",\"vector\":[1,0,0,0],\"payload\":{\"odd\":" + (i % 2 ? "true" : "false") + "}}";
    // The integer points above each end in a comma because these follow; the last UUID closes the
    // array.
    points += i > 1 ? "," : "]";
  }
  for (int i = 1; i <= 15; ++i) want.push_back(fmt::format("\"{:08x}-0000-0000-0000-000000000000\"", i));
  ASSERT_EQ(upsert(points).StatusCode, 200);

  // Three pages of 10, 10 and 5, each next_page_offset the first id of the
  // next page; the last page says null.
  std::vector<std::string> got;
  std::vector<size_t> sizes;
  // The next page's start as JSON text; empty for the first page, which sends no offset.
  std::string offset;
  // Three pages are enough. The bound of five keeps a server that does not stop offering a next
  // page from looping forever.
  for (int page = 0; page < 5; ++page) {
    std::string body = R"({"limit": 10, "with_payload": ["odd", "absent"])";
    if (!offset.empty()) body += ", \"offset\": " + offset;
    auto r = call("POST", base_ + "/points/scroll", body + "}");
    ASSERT_EQ(r.StatusCode, 200) << r.Body;
    Value res = at(parse(r.Body), "result");
    sizes.push_back(res.Find("points")->size());
    for (const Value& p : res.Find("points")->Items()) {
      got.push_back(EncodeJSON(*p.Find("id")));
      EXPECT_EQ(p.Find("payload")->size(), 1u);  // only the listed key the point has
      EXPECT_EQ(p.Find("vector"), nullptr);
    }
    // The member has to be there on the last page as well, holding null; a missing member is not
    // accepted as the end.
    ASSERT_NE(res.Find("next_page_offset"), nullptr);
    if (res.Find("next_page_offset")->IsNull()) break;
    // The encoded form keeps the quotes round a UUID, so the text can go straight into the next
    // body.
    offset = EncodeJSON(*res.Find("next_page_offset"));
    // got already includes this page, so its size is the index of the first id not yet seen. After
    // the first page that is want[10], the first UUID, so the cursor also crosses from integers to
    // UUIDs here.
    EXPECT_EQ(offset, want[got.size()]);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));

  // The points marked odd are 3, 9, 15, 21, 27 and the UUIDs with odd numbers. From 4 onwards a
  // page of five is 9, 15, 21, 27 and UUID 1, which leaves UUID 3 as the next offset: the offset
  // names the next match, not the next stored point.
  auto r = call("POST", base_ + "/points/scroll",
                R"({"limit": 5, "filter": {"must": [{"key": "odd", "match": {"value": true}}]}, "offset": 4})");
  Value res = at(parse(r.Body), "result");
  EXPECT_EQ(res.Find("points")->size(), 5u);
  EXPECT_EQ(EncodeJSON(at(res, "points.0.id")), "9");  // offset 4 need not exist: the page starts at 9
  EXPECT_EQ(EncodeJSON(at(res, "points.4.id")), "\"00000001-0000-0000-0000-000000000000\"");
  EXPECT_EQ(EncodeJSON(*res.Find("next_page_offset")), "\"00000003-0000-0000-0000-000000000000\"");
  r = call(
      "POST", base_ + "/points/scroll",
      R"({"limit": 8, "filter": {"must": [{"key": "odd", "match": {"value": true}}]}, "offset": "000000010000000000000000000000000"})");
  EXPECT_EQ(r.StatusCode, 400);  // 33 hex digits is not an id
  // 32 hex digits without hyphens are accepted as an offset too. From UUID 1 there are eight odd
  // ones left, 1 to f, exactly the limit, so a full page alone must not be taken as a sign that
  // more follows.
  r = call(
      "POST", base_ + "/points/scroll",
      R"({"limit": 8, "filter": {"must": [{"key": "odd", "match": {"value": true}}]}, "offset": "00000001000000000000000000000000"})");
  res = at(parse(r.Body), "result");
  // Exactly limit matches left: a full page and null.
  EXPECT_EQ(res.Find("points")->size(), 8u);
  EXPECT_TRUE(res.Find("next_page_offset")->IsNull()) << r.Body;

  r = call("POST", base_ + "/points/scroll", R"({"limit": 0})");
  EXPECT_EQ(r.StatusCode, 422);
  r = call("POST", base_ + "/points/scroll", R"({"with_payload": false})");
  EXPECT_EQ(at(parse(r.Body), "result.points").size(), 10u);  // limit defaults to 10
  EXPECT_EQ(at(parse(r.Body), "result.points.0").Find("payload"), nullptr);
}

TEST_F(QdrantTest, PayloadEdits) {
  ASSERT_EQ(upsert(R"([
    {"id": 1, "vector": [1,0,0,0], "payload": {"doc_id": "d1", "a": 1, "keep": "x"}},
    {"id": 2, "vector": [0,1,0,0], "payload": {"doc_id": "d1", "a": 2}},
    {"id": 3, "vector": [0,0,1,0], "payload": {"doc_id": "d2", "a": 3}}])")
                .StatusCode,
            200);
  // Reads one payload back over HTTP as encoded text. Keys come out sorted, so the expected
  // strings below do not depend on the order of the edits.
  auto payloadOf = [&](int id) {
    auto r = call("GET", base_ + "/points/" + std::to_string(id));
    return EncodeJSON(at(parse(r.Body), "result.payload"));
  };

  // Merge by ids: new keys added, listed keys replaced, null removes.
  auto r =
      call("POST", base_ + "/points/payload?wait=true", R"({"payload": {"a": null, "b": {"n": 1}}, "points": [1]})");
  ASSERT_EQ(r.StatusCode, 200) << r.Body;
  EXPECT_EQ(payloadOf(1), R"({"b":{"n":1},"doc_id":"d1","keep":"x"})");
  // By filter.
  r = call("POST", base_ + "/points/payload?wait=true",
           R"({"payload": {"perspective": "law"}, "filter": {"must": [{"key": "doc_id", "match": {"value": "d1"}}]}})");
  ASSERT_EQ(r.StatusCode, 200);
  // The filter on d1 picks ids 1 and 2; id 3 must not have received the key.
  EXPECT_EQ(ids(R"({"must": [{"key": "perspective", "match": {"value": "law"}}]})"), "1,2");
  // A missing id: 404, and the ids before it in the request were changed.
  r = call("POST", base_ + "/points/payload?wait=true", R"({"payload": {"c": 1}, "points": [3, 99, 2]})");
  EXPECT_EQ(r.StatusCode, 404);
  EXPECT_EQ(at(parse(r.Body), "status.error").String(), "Not found: No point with id 99 found");
  // Ids are worked through in request order without undoing anything: 3 gets the key, 99 stops the
  // request and 2 is not reached. Upsert behaves differently and stores nothing if one of its
  // points is bad.
  EXPECT_EQ(ids(R"({"must": [{"key": "c", "match": {"value": 1}}]})"), "3");
  r = call("POST", base_ + "/points/payload?wait=true", R"({"payload": {"c": 1}})");
  EXPECT_EQ(r.StatusCode, 400);
  EXPECT_NE(r.Body.find("Either list of point ids or filter must be provided"), std::string::npos);

  // Delete keys; the filter member must be present and not null when no ids.
  r = call("POST", base_ + "/points/payload/delete?wait=true", R"({"keys": ["perspective"], "filter": null})");
  // In a scroll a null filter selects every point. Here it is refused, so a null sent by mistake
  // cannot strip the keys from the whole collection.
  EXPECT_EQ(r.StatusCode, 400);
  r = call("POST", base_ + "/points/payload/delete?wait=true",
           R"({"keys": ["perspective", "nope"], "filter": {"must": [{"key": "a", "match": {"value": 2}}]}})");
  ASSERT_EQ(r.StatusCode, 200);
  // The filter on a = 2 picks id 2 alone, so id 1 keeps its perspective. The key "nope", which no
  // point has, is passed over without an error.
  EXPECT_EQ(payloadOf(2), R"({"a":2,"doc_id":"d1"})");
  EXPECT_EQ(payloadOf(1), R"({"b":{"n":1},"doc_id":"d1","keep":"x","perspective":"law"})");

  // PUT overwrites the whole payload; the vector stays.
  r = call("PUT", base_ + "/points/payload?wait=true", R"({"payload": {"only": true}, "points": [1]})");
  ASSERT_EQ(r.StatusCode, 200);
  EXPECT_EQ(payloadOf(1), R"({"only":true})");
  // Id 1 is the lowest and therefore the front. Its vector already had unit length, so exact
  // comparison works.
  EXPECT_EQ(q_->Points("vemo")->front().Vector, (std::vector<float>{1, 0, 0, 0}));

  // Delete points by filter and by ids (unknown ids are no error).
  r = call("POST", base_ + "/points/delete?wait=true",
           R"({"filter": {"must": [{"key": "doc_id", "match": {"any": ["d2"]}}]}})");
  ASSERT_EQ(r.StatusCode, 200);
  EXPECT_EQ(ids("null"), "1,2");
  r = call("POST", base_ + "/points/delete?wait=true", R"({"points": [2, 77]})");
  ASSERT_EQ(r.StatusCode, 200);
  EXPECT_EQ(ids("null"), "1");
  EXPECT_EQ(at(parse(call("GET", base_).Body), "result.points_count").Uint64(), 1u);
  // Fetching by a list is lenient: the deleted id 2 is left out and the repeated id 1 comes back
  // once. Fetching the same deleted id by its own URL, further down, gives 404.
  r = call("POST", base_ + "/points", R"({"ids": [2, 1, 1], "with_payload": ["only"]})");
  EXPECT_EQ(at(parse(r.Body), "result").size(), 1u);
  EXPECT_EQ(EncodeJSON(at(parse(r.Body), "result.0")), R"({"id":1,"payload":{"only":true}})");
  r = call("GET", base_ + "/points/2");
  EXPECT_EQ(r.StatusCode, 404);
  EXPECT_EQ(at(parse(r.Body), "status.error").String(), "Not found: No point with id 2 found");
}

// The vectors of a collection share one block, each point in its slot: a
// point replaced or removed frees its slot for the next one stored, and
// every point keeps its own vector through that, through search, and
// through a collection put back whole as a start loads it (whose block the
// stand-in keeps, and goes on filling, an empty one too).
TEST_F(QdrantTest, VectorsStayWithTheirPointsThroughEveryChange) {
  // Point id with the vector [1, 0, 0, tag] (scaled to unit length).
  auto store = [&](const std::string& collection, int id, int tag) {
    return call("PUT", q_->URL() + "/collections/" + collection + "/points?wait=true",
                fmt::format(R"({{"points":[{{"id":{},"vector":[1,0,0,{}]}}]}})", id, tag))
        .StatusCode;
  };
  // Reads the tags back from the stored vectors. Scaling divides the first and last number by the
  // same length, so their ratio is still the tag, and lround removes the rounding error. A vector
  // that ended up with the wrong point shows as a wrong tag under that id.
  auto tags = [&](const std::string& collection) {
    std::map<int, int> out;
    // value_or returns a vector by value, which the loop keeps alive although the optional from
    // Points is gone by then. A missing collection yields an empty map.
    for (const QdrantStandIn::StoredPoint& p : q_->Points(collection).value_or(std::vector<QdrantStandIn::StoredPoint>{}))
      out[static_cast<int>(p.ID.Int64())] = static_cast<int>(std::lround(p.Vector[3] / p.Vector[0]));
    return out;
  };
  for (int id = 1; id <= 4; ++id) ASSERT_EQ(store("vemo", id, id), 200);
  ASSERT_EQ(store("vemo", 2, 20), 200);
  ASSERT_EQ(call("POST", base_ + "/points/delete?wait=true", R"({"points":[1]})").StatusCode, 200);
  // Three new points follow one replacement and one deletion, more than the slots those can have
  // freed, so the block has to reuse room and grow as well.
  for (int id = 5; id <= 7; ++id) ASSERT_EQ(store("vemo", id, id), 200);
  EXPECT_EQ(tags("vemo"), (std::map<int, int>{{2, 20}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}}));
  // The query has the direction of tag 20, so id 2 scores 1. The closest other point, tag 7,
  // scores 141 / sqrt(401 * 50), about 0.996, well outside the tolerance below; a mixed-up vector
  // would therefore be noticed.
  auto hit = call("POST", base_ + "/points/search", R"({"vector":[1,0,0,20],"limit":1,"with_vector":true})");
  ASSERT_EQ(hit.StatusCode, 200) << hit.Body;
  EXPECT_EQ(at(parse(hit.Body), "result.0.id").Int64(), 2) << hit.Body;
  EXPECT_NEAR(at(parse(hit.Body), "result.0.score").Float64(), 1.0, 1e-5) << hit.Body;

  // The collection read as a program keeps it and put back under another
  // name, then changed again.
  QdrantStandIn::KeptCollection kept;
  ASSERT_OK(q_->WithCollectionsHeld([&](const std::vector<std::string>&, const QdrantStandIn::KeptReader& read) {
    return read(
        "vemo",
        [&](const QdrantStandIn::KeptCollection& c, uint64_t) {
          // Size and Distance are taken from this callback; the points and their vectors arrive
          // one at a time in the next one.
          kept.Size = c.Size;
          kept.Distance = c.Distance;
          return core::Error();
        },
        [&](const QdrantStandIn::KeptPoint& p, std::span<const float> v) {
          kept.Points.push_back(p);
          // The numbers are copied out of the span into one flat block. Points and Vectors grow in
          // the same order, so the vector of point i starts at i * Size; PutKeptCollection depends
          // on that pairing.
          kept.Vectors.insert(kept.Vectors.end(), v.begin(), v.end());
          return core::Error();
        });
  }));
  ASSERT_OK(q_->PutKeptCollection("copy", kept));
  EXPECT_EQ(tags("copy"), tags("vemo"));
  // The restored collection now goes through a replacement, a deletion and two inserts, which
  // shows that its block can still be changed and extended after loading.
  ASSERT_EQ(store("copy", 3, 30), 200);
  ASSERT_EQ(call("POST", q_->URL() + "/collections/copy/points/delete?wait=true", R"({"points":[4]})").StatusCode, 200);
  for (int id = 8; id <= 9; ++id) ASSERT_EQ(store("copy", id, id), 200);
  EXPECT_EQ(tags("copy"), (std::map<int, int>{{2, 20}, {3, 30}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}}));

  // An empty collection has an empty block.
  QdrantStandIn::KeptCollection empty;
  // Size and Distance are needed even without points: the first point stored later is checked and
  // scaled by them.
  empty.Size = 4;
  empty.Distance = "Cosine";
  ASSERT_OK(q_->PutKeptCollection("empty", empty));
  EXPECT_EQ(q_->PointCount("empty"), 0);
  ASSERT_EQ(store("empty", 1, 1), 200);
  EXPECT_EQ(tags("empty"), (std::map<int, int>{{1, 1}}));

  // A block that is not Size numbers for each point is refused whole.
  for (const int extra : {-1, 1, -4}) {
    // kept holds six points, hence 24 numbers. The cases give 23, 25 and 20. The last is a whole
    // number of vectors but one vector short, so checking that the length divides by Size would
    // not be enough.
    QdrantStandIn::KeptCollection bad = kept;
    if (extra < 0) bad.Vectors.resize(bad.Vectors.size() - static_cast<size_t>(-extra));
    if (extra > 0) bad.Vectors.resize(bad.Vectors.size() + static_cast<size_t>(extra));
    EXPECT_ERR(q_->PutKeptCollection("bad", bad)) << extra;
    EXPECT_FALSE(q_->HasCollection("bad")) << extra;
  }
}

// A filter on one document id, or on one level, looks only at the points
// that name it; after every kind of change it must still find exactly the
// points whose payload names it (compared with a look at every stored
// point), by scroll, count and search alike.
TEST_F(QdrantTest, DocumentAndLevelFiltersFollowEveryChange) {
  for (const std::string key : {"doc_id", "level"}) {
    SCOPED_TRACE(key);
    const std::string collection = "indexed-" + key;
    // Points the fixture at this collection, because ids builds its URL from base_.
    base_ = q_->URL() + "/collections/" + collection;
    ASSERT_EQ(call("PUT", base_, R"({"vectors": {"size": 4, "distance": "Cosine"}})").StatusCode, 200);
    // Works out the right answer without any filter code: it reads the stored points and looks at
    // the payload itself. A point counts when the key holds the name or an array containing it; a
    // number such as 7 does not count. The result has the same form as that of ids.
    auto expected = [&](const std::string& name) {
      std::string out;
      const auto points = q_->Points(collection);
      for (const auto& p : *points) {
        const Value* d = p.Payload.Find(key);
        bool named = d && d->IsString() && d->String() == name;
        if (d && d->IsArray()) {
          for (const Value& e : d->Items()) named = named || (e.IsString() && e.String() == name);
        }
        if (!named) continue;
        if (!out.empty()) out += ",";
        out += EncodeJSON(p.ID);
      }
      return out;
    };
    auto keyFilter = [&](const std::string& name) {
      return R"({"must": [{"key": ")" + key + R"(", "match": {"value": ")" + name + R"("}}]})";
    };
    // The ids a search with the filter finds, in id order.
    auto searched = [&](const std::string& name) {
      // With at most four points and a limit of 100, the limit cuts nothing and no threshold is
      // sent, so the filter alone decides what is found.
      auto r = call("POST", base_ + "/points/search",
                    R"({"vector": [1,1,1,1], "limit": 100, "filter": )" + keyFilter(name) + "}");
      if (r.StatusCode != 200) return "status " + std::to_string(r.StatusCode) + ": " + r.Body;
      std::vector<uint64_t> found;
      const Value hits = at(parse(r.Body), "result");
      for (const Value& p : hits.Items()) found.push_back(p.Find("id")->Uint64());
      // Search returns points by score, so they are sorted to compare with the list in id order.
      std::sort(found.begin(), found.end());
      std::string out;
      for (uint64_t id : found) out += (out.empty() ? "" : ",") + std::to_string(id);
      return out;
    };
    struct Step {
      const char* what;
      const char* method;
      const char* path;
      const char* body;  // KEY stands for the key filtered on
    };
    // The steps build on one another. Point 2 moves from d1 to d2, 1 goes to d3, then 2 and 3 go
    // to d4, 3 to d1, 1 loses the key, 1 and 4 get d1, 4 is cleared, and deleting d1 removes 1 and
    // 3. What remains is 2 with d4 and 4 with an empty payload. The merge and the delete by filter
    // change the very entries the filter finds, so the matches must not shift while they are being
    // worked on.
    const Step steps[] = {
        {"upsert", "PUT", "/points?wait=true",
         R"({"points": [{"id": 1, "vector": [1,0,0,0], "payload": {"KEY": "d1"}},
                        {"id": 2, "vector": [0,1,0,0], "payload": {"KEY": "d1"}},
                        {"id": 3, "vector": [0,0,1,0], "payload": {"KEY": ["d2", "d3"]}},
                        {"id": 4, "vector": [0,0,0,1], "payload": {"KEY": 7}}]})"},
        {"upsert moves a point", "PUT", "/points?wait=true",
         R"({"points": [{"id": 2, "vector": [0,1,0,0], "payload": {"KEY": "d2"}}]})"},
        {"merge renames", "POST", "/points/payload?wait=true", R"({"payload": {"KEY": "d3"}, "points": [1]})"},
        {"merge by the filter", "POST", "/points/payload?wait=true",
         R"({"payload": {"KEY": "d4"}, "filter": {"must": [{"key": "KEY", "match": {"value": "d2"}}]}})"},
        {"overwrite", "PUT", "/points/payload?wait=true", R"({"payload": {"KEY": "d1"}, "points": [3]})"},
        {"key deleted", "POST", "/points/payload/delete?wait=true", R"({"keys": ["KEY"], "points": [1]})"},
        {"key back", "POST", "/points/payload?wait=true", R"({"payload": {"KEY": "d1"}, "points": [1, 4]})"},
        {"cleared", "POST", "/points/payload/clear?wait=true", R"({"points": [4]})"},
        {"deleted by the filter", "POST", "/points/delete?wait=true",
         R"({"filter": {"must": [{"key": "KEY", "match": {"value": "d1"}}]}})"},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      std::string body = step.body;
      // The search resumes at the replaced text. That ends because neither doc_id nor level
      // contains "KEY" in capitals.
      for (size_t pos = body.find("KEY"); pos != std::string::npos; pos = body.find("KEY", pos)) {
        body.replace(pos, 3, key);
      }
      auto r = call(step.method, base_ + step.path, body);
      ASSERT_EQ(r.StatusCode, 200) << r.Body;
      // All four names are checked after each step, including ones the step did not touch or left
      // without points, so an entry that stayed behind under an old name is found as well.
      for (const char* name : {"d1", "d2", "d3", "d4"}) {
        const std::string want = expected(name);
        EXPECT_EQ(ids(keyFilter(name)), want) << name;
        EXPECT_EQ(searched(name), want) << name;
        auto count = call("POST", base_ + "/points/count", R"({"filter": )" + keyFilter(name) + "}");
        // The list has one comma fewer than ids, hence the + 1. The empty list needs its own case,
        // or it would count as one.
        EXPECT_EQ(at(parse(count.Body), "result.count").Uint64(),
                  want.empty() ? 0u : static_cast<uint64_t>(std::count(want.begin(), want.end(), ',') + 1))
            << name;
      }
    }
    // The filter together with other conditions, and paged.
    EXPECT_EQ(ids(R"({"must": [{"key": ")" + key + R"(", "match": {"value": "d4"}}], "must_not": [{"has_id": [2]}]})"),
              "");
    // Point 2 is the one left with d4. The offset is inclusive, so a page that starts at 2
    // contains it.
    auto page = call("POST", base_ + "/points/scroll",
                     R"({"limit": 1, "offset": 2, "with_payload": false, "filter": )" + keyFilter("d4") + "}");
    EXPECT_EQ(EncodeJSON(at(parse(page.Body), "result.points.0.id")), "2");
    EXPECT_EQ(at(parse(page.Body), "result.points").size(), 1u);
  }
}

TEST_F(QdrantTest, SnapshotRoundTrip) {
  // The first vector becomes numbers without an exact binary form once scaled, so the exact
  // comparison after recovery holds only if the snapshot keeps the floats bit for bit.
  ASSERT_EQ(upsert(R"([
    {"id": "01234567-89ab-cdef-0123-000000010000", "vector": [0.1, 0.2, 0.3, 0.4], "payload": {"doc_id": "d1", "n": 1}},
    {"id": 9, "vector": [1, 1, 1, 1], "payload": {"doc_id": "d2", "tags": ["a"]}}])")
                .StatusCode,
            200);
  // A copy of the state at snapshot time; the recovered collection is measured against it.
  auto before = q_->Points("vemo");

  auto created = call("POST", base_ + "/snapshots?wait=true");
  ASSERT_EQ(created.StatusCode, 200) << created.Body;
  Value desc = at(parse(created.Body), "result");
  std::string name = desc.Find("name")->String();
  EXPECT_TRUE(name.starts_with("vemo-5822734108417931-")) << name;
  EXPECT_TRUE(name.ends_with(".snapshot"));
  EXPECT_EQ(desc.Find("checksum")->String().size(), 64u);
  EXPECT_EQ(desc.Find("creation_time")->String().size(), 19u);  // no zone designator
  EXPECT_TRUE(std::filesystem::exists(q_->SnapshotDir() + "/vemo/" + name));

  auto listed = call("GET", base_ + "/snapshots");
  EXPECT_EQ(at(parse(listed.Body), "result.0.name").String(), name);

  auto download = call("GET", base_ + "/snapshots/" + name);
  ASSERT_EQ(download.StatusCode, 200);
  EXPECT_EQ(download.Headers.Get("Content-Type"), "application/octet-stream");
  // The advertised checksum is the SHA-256 of the file's bytes exactly as they are downloaded.
  EXPECT_EQ(core::SHA256Hex(download.Body), desc.Find("checksum")->String());
  std::string file = q_->SnapshotDir() + "/saved.snapshot";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is uploaded.
  std::ofstream(file, std::ios::binary) << download.Body;

  // Change the collection, then recover it from the uploaded file: the
  // points come back exactly and the later point is gone.
  ASSERT_EQ(upsert(R"([{"id": 10, "vector": [0, 0, 0, 1]}])").StatusCode, 200);
  ASSERT_EQ(call("POST", base_ + "/points/payload?wait=true",
                 R"({"payload": {"n": 2}, "points": ["01234567-89ab-cdef-0123-000000010000"]})")
                .StatusCode,
            200);
  // Sends the saved file as a multipart form to the given URL. The lambda returns a value, which
  // rules out the ASSERT macros; a failed transfer is reported by EXPECT_OK and gives back a
  // default Response.
  auto upload = [&](const std::string& url) {
    httpclient::Request req;
    req.Method = "POST";
    req.URL = url;
    req.Body = httpclient::Multipart{{}, {{"snapshot", "saved.snapshot", file, ""}}};
    auto res = testClient().Do(core::Context::Background(), req);
    EXPECT_OK(res);
    return res ? *res : httpclient::Response{};
  };
  auto up = upload(base_ + "/snapshots/upload?priority=snapshot");
  ASSERT_EQ(up.StatusCode, 200) << up.Body;
  EXPECT_EQ(at(parse(up.Body), "result").Bool(), true);
  auto after = q_->Points("vemo");
  ASSERT_TRUE(after.has_value());
  // Fatal, since the loop below uses one index for both lists. The equal size also shows that id
  // 10, stored after the snapshot, is gone.
  ASSERT_EQ(after->size(), before->size());
  for (size_t i = 0; i < after->size(); ++i) {
    EXPECT_EQ((*after)[i].ID, (*before)[i].ID);
    EXPECT_EQ((*after)[i].Vector, (*before)[i].Vector);
    EXPECT_EQ(EncodeJSON((*after)[i].Payload), EncodeJSON((*before)[i].Payload));
  }
  // The uploaded file is kept and listed.
  EXPECT_EQ(at(parse(call("GET", base_ + "/snapshots").Body), "result").size(), 2u);

  // A missing collection is created from the snapshot.
  up = upload(q_->URL() + "/collections/restored/snapshots/upload?priority=snapshot");
  ASSERT_EQ(up.StatusCode, 200) << up.Body;
  EXPECT_EQ(q_->PointCount("restored"), 2);
  // Checksum and vector config are checked.
  up = upload(base_ + "/snapshots/upload?priority=snapshot&checksum=" + std::string(64, '0'));
  EXPECT_EQ(up.StatusCode, 400);
  EXPECT_TRUE(at(parse(up.Body), "status.error").String().starts_with("Checksum mismatch: expected ")) << up.Body;
  ASSERT_EQ(
      call("PUT", q_->URL() + "/collections/small", R"({"vectors": {"size": 2, "distance": "Cosine"}})").StatusCode,
      200);
  // The collection has vectors of 2 numbers and the snapshot has 4. An existing collection is not
  // converted or replaced by a snapshot of another shape.
  up = upload(q_->URL() + "/collections/small/snapshots/upload?priority=snapshot");
  EXPECT_EQ(up.StatusCode, 400);
  EXPECT_TRUE(at(parse(up.Body), "status.error")
                  .String()
                  .starts_with("Wrong input: Snapshot is not compatible with existing collection"));

  // Recovery from a file location restores the same way.
  ASSERT_EQ(call("POST", base_ + "/points/delete?wait=true", R"({"points": [9]})").StatusCode, 200);
  auto rec =
      call("PUT", base_ + "/snapshots/recover", R"({"location": "file://)" + file + R"(", "priority": "snapshot"})");
  ASSERT_EQ(rec.StatusCode, 200) << rec.Body;
  // Point 9 was deleted just before, leaving one point, so a count of 2 shows that the recovery
  // really took place.
  EXPECT_EQ(q_->PointCount("vemo"), 2);

  auto missing = call("GET", base_ + "/snapshots/nope.snapshot");
  EXPECT_EQ(missing.StatusCode, 404);
  EXPECT_EQ(at(parse(missing.Body), "status.error").String(), "Not found: Snapshot nope.snapshot not found");
  EXPECT_EQ(call("DELETE", base_ + "/snapshots/" + name + "?wait=true").StatusCode, 200);
  // The second delete finds nothing, which confirms that the first removed the snapshot.
  EXPECT_EQ(call("DELETE", base_ + "/snapshots/" + name + "?wait=true").StatusCode, 404);
}

TEST_F(QdrantTest, SnapshotsOfAnySizeStreamBothWays) {
  ASSERT_EQ(upsert(R"([{"id": 1, "vector": [1, 0, 0, 0], "payload": {"doc_id": "d1"}},
                       {"id": 9, "vector": [0, 1, 0, 0], "payload": {"doc_id": "d2"}}])")
                .StatusCode,
            200);
  // Larger than anything the harness records whole.
  const uint64_t padding = 80ull << 20;
  q_->SetSnapshotPadding(padding);
  auto created = call("POST", base_ + "/snapshots?wait=true");
  ASSERT_EQ(created.StatusCode, 200) << created.Body;
  Value desc = at(parse(created.Body), "result");
  const std::string name = desc.Find("name")->String();
  const std::string onDisk = q_->SnapshotDir() + "/vemo/" + name;
  // Strictly larger, because the archive holds the points in addition to the padding.
  EXPECT_GT(std::filesystem::file_size(onDisk), padding);
  // Reads the points straight from the file on disk, without a server call, so it shows that the
  // padding does not hinder reading them.
  auto points = QdrantStandIn::ReadSnapshotPoints(onDisk);
  ASSERT_OK(points);
  ASSERT_EQ(points->size(), 2u);
  EXPECT_EQ(EncodeJSON((*points)[1].ID), "9");
  EXPECT_EQ(EncodeJSON((*points)[1].Payload), R"({"doc_id":"d2"})");

  // The download streams the file.
  const std::string saved = q_->SnapshotDir() + "/saved.snapshot";
  {
    // The block matters: out is closed at its end, so the file is complete before the upload below
    // reads it.
    std::ofstream out(saved, std::ios::binary);
    core::Sha256Hasher hash;
    // Each piece is hashed and written as it arrives, so the whole body does not have to be held
    // in memory here. Returning an empty error lets the transfer go on.
    httpclient::StreamHandler h{.OnResponse = nullptr, .OnChunk = [&](std::string_view piece) -> core::Error {
                                  hash.Write(piece);
                                  out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                                  return {};
                                }};
    auto r = testClient().Stream(
        core::Context::Background(),
        httpclient::Request{.Method = "GET", .URL = base_ + "/snapshots/" + name, .Headers = {}, .Body = {}}, h);
    ASSERT_OK(r);
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(hash.SumHex(), desc.Find("checksum")->String());
  }

  // The upload streams too: the collection comes back from the big file.
  ASSERT_EQ(call("POST", base_ + "/points/delete?wait=true", R"({"points": [9]})").StatusCode, 200);
  auto upload = [&](const std::string& file) {
    httpclient::Request req{.Method = "POST",
                            .URL = base_ + "/snapshots/upload?priority=snapshot",
                            .Headers = {},
                            .Body = httpclient::Multipart{{}, {{"snapshot", "big.snapshot", file, ""}}}};
    auto res = testClient().Do(core::Context::Background(), req);
    EXPECT_OK(res);
    return res ? *res : httpclient::Response{};
  };
  auto up = upload(saved);
  ASSERT_EQ(up.StatusCode, 200) << up.Body;
  EXPECT_EQ(q_->PointCount("vemo"), 2);
  EXPECT_EQ(q_->Requests(QdrantStandIn::kUploadSnapshot).back().Body, "");  // streamed, not recorded

  // A prepared file is served as the next snapshot; deleting it removes
  // only the name on Qdrant.
  q_->SetSnapshotPadding(0);
  // Saved is the padded download, not a newly built archive. With the padding set back to 0, the
  // large content served next can only come from this file.
  q_->ServeSnapshotFile(saved);
  created = call("POST", base_ + "/snapshots?wait=true");
  ASSERT_EQ(created.StatusCode, 200) << created.Body;
  const std::string served = at(parse(created.Body), "result.name").String();
  auto download = call("GET", base_ + "/snapshots/" + served);
  ASSERT_EQ(download.StatusCode, 200);
  // The checksum is that of the first snapshot, because the saved file is a byte-for-byte copy of
  // it.
  EXPECT_EQ(core::SHA256Hex(download.Body), desc.Find("checksum")->String());
  EXPECT_EQ(call("DELETE", base_ + "/snapshots/" + served + "?wait=true").StatusCode, 200);
  EXPECT_TRUE(std::filesystem::exists(saved));

  // Anything but a snapshot archive is refused.
  const std::string junk = q_->SnapshotDir() + "/junk.snapshot";
  std::ofstream(junk) << "{\"not\": \"a tar\"}";
  up = upload(junk);
  EXPECT_EQ(up.StatusCode, 400);
  EXPECT_EQ(at(parse(up.Body), "status.error").String(), "Bad request: Invalid snapshot file: not a snapshot archive");
}

TEST_F(QdrantTest, RecordsRequestsAndInjectsFailures) {
  q_->ClearRecord();
  // Only the second search fails, so the searches before and after it show that the fault does not
  // stick.
  q_->FailWith(QdrantStandIn::kSearch, 2, 500, "Service internal error: disk on fire");
  std::string search = R"({"vector": [1, 0, 0, 0], "limit": 3})";
  EXPECT_EQ(call("POST", base_ + "/points/search", search).StatusCode, 200);
  auto failed = call("POST", base_ + "/points/search", search);
  EXPECT_EQ(failed.StatusCode, 500);
  EXPECT_EQ(at(parse(failed.Body), "status.error").String(), "Service internal error: disk on fire");
  EXPECT_EQ(call("POST", base_ + "/points/search", search).StatusCode, 200);

  auto recorded = q_->Requests(QdrantStandIn::kSearch);
  ASSERT_EQ(recorded.size(), 3u);
  // A request answered with an injected fault is recorded like the others, with its call number
  // and its body.
  EXPECT_EQ(recorded[1].Call, 2);
  EXPECT_EQ(recorded[1].Body, search);
  EXPECT_EQ(recorded[1].Headers.Get("Content-Type"), "application/json");

  // Calls are numbered for each route on its own and start at 1: three searches have been made,
  // yet the next upsert is call 1.
  q_->FailCall(QdrantStandIn::kUpsert, 1, Fault{.Drop = true});
  std::string points = R"({"points": [{"id": 1, "vector": [1, 0, 0, 0]}]})";
  EXPECT_ERR(testsupport::RawRequest(q_->Port(), "PUT", "/collections/vemo/points?wait=true", "", points));
  EXPECT_EQ(q_->PointCount("vemo"), 0);  // dropped before the work was done
  EXPECT_EQ(call("PUT", base_ + "/points?wait=true", points).StatusCode, 200);
  EXPECT_EQ(q_->PointCount("vemo"), 1);
  // A reply cut short comes after the work: the write happened, the client
  // cannot know.
  q_->FailCall(QdrantStandIn::kUpsert, 3, Fault{.TruncateAfter = 10});
  // The dropped request used up number 1 and the successful one number 2, so this is upsert call
  // 3.
  EXPECT_ERR(testsupport::RawRequest(q_->Port(), "PUT", "/collections/vemo/points?wait=true", "",
                        R"({"points": [{"id": 2, "vector": [0, 1, 0, 0]}]})"));
  EXPECT_EQ(q_->PointCount("vemo"), 2);

  auto root = call("GET", q_->URL() + "/");
  EXPECT_EQ(root.Body, R"({"title":"qdrant - vector search engine","version":"1.18.2"})");
}

// A request HoldWhen takes is neither worked nor answered: it waits until
// its client hangs up, and what it asked for is still undone after that;
// the requests it lets through are served as usual.
TEST_F(QdrantTest, AHeldRequestChangesNothingAndEndsWhenItsClientLeaves) {
  std::promise<void> heldNow;
  std::future<void> held = heldNow.get_future();
  // Atomic because the predicate that counts with it is called by the server, away from this
  // thread.
  std::atomic<int> upserts{0};
  q_->HoldWhen([&](const RecordedRequest& r) {
    // Other routes return before the counter is touched. The first upsert sees 0 and is held;
    // later ones see 1 or more and pass. Letting them pass also keeps set_value from being called
    // twice, which would throw.
    if (r.Route != QdrantStandIn::kUpsert || upserts++ > 0) return false;
    heldNow.set_value();
    return true;
  });
  const std::string points = R"({"points": [{"id": 1, "vector": [1, 0, 0, 0]}]})";
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The held request blocks its caller, so it runs on another thread, which gets its own copy of
  // the context. The future yields whether any response came back at all.
  std::future<bool> answered = std::async(std::launch::async, [&, ctx = ctx] {
    httpclient::Request req{.Method = "PUT", .URL = base_ + "/points?wait=true", .Headers = {}, .Body = points};
    req.Headers.Set("Content-Type", "application/json");
    return testClient().Do(ctx, req).has_value();
  });
  // Waits until the server really has the request, otherwise the checks below could run before it
  // arrived. The two minutes are used up only if something is wrong.
  ASSERT_EQ(held.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  // Searches are not held meanwhile.
  EXPECT_EQ(call("POST", base_ + "/points/search", R"({"vector": [1, 0, 0, 0], "limit": 3})").StatusCode, 200);
  // Must come before cancel: it shows that the request is still open while the search has already
  // been answered.
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Ending the context makes the client give up, so Do returns without a response and answered
  // becomes false.
  cancel();
  EXPECT_FALSE(answered.get());
  // The server notices the hang-up in its own time. Waiting until no request is active makes sure
  // that a late write would already show in the count below.
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return q_->Server().Active() == 0; }, std::chrono::minutes(2)));
  EXPECT_EQ(q_->PointCount("vemo"), 0);
  // The same request again is the second upsert, so the predicate lets it through and the point is
  // stored this time.
  EXPECT_EQ(call("PUT", base_ + "/points?wait=true", points).StatusCode, 200);
  EXPECT_EQ(q_->PointCount("vemo"), 1);
}

}  // namespace
}  // namespace vemo::demo
