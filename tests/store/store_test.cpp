// The vector-store client against the Qdrant stand-in over real HTTP.
#include "internal/store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "tests/support/assertions.h"
#include "internal/demo/qdrant_standin.h"
#include "internal/demo/standin.h"
#include "internal/demo/scripted_server.h"
#include "tests/support/wait.h"

namespace vemo::store {
namespace {

using core::json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using demo::QdrantStandIn;

constexpr const char* kDocA = "0123456789abcdef0123456789abcdef";
constexpr const char* kDocB = "fedcba9876543210fedcba9876543210";
constexpr int kDim = 4;

// UUID-shaped point ids as the indexer makes them: the document id's first
// 20 digits, then the passage number plus one and four zeros.
std::string pointID(std::string_view doc, int passage) {
  return fmt::format("{}-{}-{}-{}-{:08x}0000", doc.substr(0, 8), doc.substr(8, 4), doc.substr(12, 4), doc.substr(16, 4),
                     passage + 1);
}

std::vector<float> unit(int axis) {
  std::vector<float> v(kDim, 0.0f);
  v[static_cast<size_t>(axis % kDim)] = 1.0f;
  return v;
}

Point leaf(std::string_view doc, int passage, PayloadMap extra = {}) {
  PayloadMap p{{"doc_id", Value(doc)}, {"level", Value("leaf")}, {"chunk_index", Value(passage)}};
  for (auto& [k, v] : extra) p[k] = v;
  return Point{pointID(doc, passage), unit(passage), std::move(p)};
}

Point levelPoint(std::string_view doc, int n, std::string_view level) {
  return Point{pointID(doc, n), unit(n), PayloadMap{{"doc_id", Value(doc)}, {"level", Value(level)}}};
}

std::vector<Point> leaves(std::string_view doc, int n) {
  std::vector<Point> out;
  for (int i = 0; i < n; ++i) out.push_back(leaf(doc, i));
  return out;
}

core::json::Value parse(const std::string& body) {
  auto v = demo::ParseJSONExact(body);
  EXPECT_OK(v) << body;
  return v ? *v : Value();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = QdrantStandIn::Start();
    ASSERT_OK(s);
    qd = std::move(*s);
    client = std::make_unique<Client>(qd->URL(), "vemo", ClientOptions{std::chrono::seconds(10)});
    ASSERT_OK(client->EnsureCollection(kDim));
    qd->ClearRecord();
  }

  void upsert(const std::vector<Point>& points) {
    for (size_t i = 0; i < points.size(); i += 5000) {
      size_t n = std::min<size_t>(5000, points.size() - i);
      ASSERT_OK(client->Upsert(std::span(points).subspan(i, n)));
    }
    qd->ClearRecord();
  }

  // Requests of a route since the last ClearRecord.
  size_t calls(const char* route) const { return qd->Requests(route).size(); }

  std::vector<Value> scrollBodies() {
    std::vector<Value> out;
    for (const auto& r : qd->Requests(QdrantStandIn::kScroll)) out.push_back(parse(r.Body));
    return out;
  }

  std::unique_ptr<QdrantStandIn> qd;
  std::unique_ptr<Client> client;
};

// The time-measuring hook sees each call once, the scrolls and searches a
// call is built on included in it.
TEST_F(StoreTest, CallTimeHookSeesEachCallOnce) {
  int stretches = 0;
  ClientOptions o{std::chrono::seconds(10)};
  o.OnCallTime = [&](core::CallClock::time_point b, core::CallClock::time_point e) {
    EXPECT_LE(b, e);
    ++stretches;
  };
  Client timed(qd->URL(), "vemo", o);
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  const std::vector<Case> cases = {
      {"Upsert", [&] { return timed.Upsert(leaves(kDocA, 3)).ok(); }},
      {"Search", [&] { return timed.Search(unit(0), Filter(), 2).has_value(); }},
      {"Count", [&] { return timed.Count().has_value(); }},
      {"CountWhere", [&] { return timed.CountWhere(Filter()).has_value(); }},
      {"DocSummary", [&] { return timed.DocSummary(kDocA).has_value(); }},
      {"DocChunks", [&] { return timed.DocChunks(kDocA).has_value(); }},
      {"DocPoints", [&] { return timed.DocPoints(kDocA).has_value(); }},
      {"DeleteByDoc", [&] { return timed.DeleteByDoc(kDocA).ok(); }},
  };
  for (const Case& c : cases) {
    stretches = 0;
    EXPECT_TRUE(c.call()) << c.name;
    EXPECT_EQ(stretches, 1) << c.name;
  }
}

TEST_F(StoreTest, EmptyCollectionGivesEmptyResults) {
  auto hits = client->Search(unit(0), Value(), 5);
  ASSERT_OK(hits);
  EXPECT_TRUE(hits->empty());
  auto count = client->Count();
  ASSERT_OK(count);
  EXPECT_EQ(*count, 0);

  auto payloads = client->PayloadsByLevel("leaf");
  ASSERT_OK(payloads);
  EXPECT_TRUE(payloads->empty());
  auto doc = client->DocPoints(kDocA);
  ASSERT_OK(doc);
  EXPECT_TRUE(doc->empty());
  auto levels = client->PointsByLevels({"lesson", "pattern"});
  ASSERT_OK(levels);
  EXPECT_TRUE(levels->empty());
  auto leafVectors = client->LeafVectors(100);
  ASSERT_OK(leafVectors);
  EXPECT_TRUE(leafVectors->IDs.empty() && leafVectors->Vectors.empty() && leafVectors->Payloads.empty());
  auto summary = client->DocSummaryPayload(kDocA);
  ASSERT_OK(summary);
  EXPECT_FALSE(summary->has_value());
  auto text = client->DocSummary(kDocA);
  ASSERT_OK(text);
  EXPECT_EQ(*text, "");
  auto paths = client->DocSectionPaths(kDocA, 5);
  ASSERT_OK(paths);
  EXPECT_TRUE(paths->empty());
  auto chunks = client->DocChunks(kDocA);
  ASSERT_OK(chunks);
  EXPECT_TRUE(chunks->empty());
  auto ids = client->AllDocIDs();
  ASSERT_OK(ids);
  EXPECT_TRUE(ids->empty());
}

TEST_F(StoreTest, EnsureCollectionSendsSizeAndCosineAndAcceptsAnExistingOne) {
  auto fresh = std::make_unique<Client>(qd->URL(), "fresh");
  ASSERT_OK(fresh->EnsureCollection(1024));
  auto reqs = qd->Requests(QdrantStandIn::kCreateCollection);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  EXPECT_EQ(reqs[0].Path, "/collections/fresh");
  EXPECT_EQ(reqs[0].Body, R"({"vectors":{"size":1024,"distance":"Cosine"}})");
  EXPECT_EQ(reqs[0].Headers.Get("Content-Type"), "application/json");

  // The store answers 409 for an existing collection, whatever its size.
  EXPECT_OK(fresh->EnsureCollection(8));
  EXPECT_EQ(calls(QdrantStandIn::kCreateCollection), 2u);
}

TEST_F(StoreTest, EnsureCollectionStatusTable) {
  struct Case {
    const char* name;
    int status;
    std::string message;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"older store: 400 already exists", 400, "Wrong input: Collection `vemo` already exists!", true},
      {"already exists in another case", 500, "Collection ALREADY EXISTS", true},
      {"409 whatever the text", 409, "conflict", true},
      {"other failure", 422, "Validation error in JSON body: size: value 0 invalid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qd->ClearFaults(QdrantStandIn::kCreateCollection);
    qd->FailWith(QdrantStandIn::kCreateCollection, 0, c.status, c.message);
    core::Error err = client->EnsureCollection(kDim);
    if (c.ok) {
      EXPECT_OK(err);
      continue;
    }
    ASSERT_ERR(err);
    std::string body = demo::QdrantError(c.status, c.message).Body;
    EXPECT_EQ(err.message(), fmt::format("qdrant ensure collection: status {}: {}", c.status, core::TrimSpace(body)));
  }
}

// The requests on the whole collection a backup and a restore make: each
// answer as the index gives it, a refusal as the index's status and text.
TEST_F(StoreTest, CollectionRequestsOfBackupsAndRestores) {
  auto errOf = [](const auto& r) { return r ? core::Error() : r.error(); };
  Client other(qd->URL(), "other", ClientOptions{std::chrono::seconds(10)});
  auto exists = client->CollectionExists();
  ASSERT_OK(exists);
  EXPECT_TRUE(*exists);
  auto missing = other.CollectionExists();
  ASSERT_OK(missing);
  EXPECT_FALSE(*missing);

  auto name = client->CreateSnapshot();
  ASSERT_OK(name);
  EXPECT_FALSE(name->empty());
  ASSERT_EQ(calls(QdrantStandIn::kCreateSnapshot), 1u);
  EXPECT_THAT(qd->Requests(QdrantStandIn::kCreateSnapshot)[0].RawQuery, HasSubstr("wait=true"));

  // A collection that is not there is deleted already.
  EXPECT_OK(other.DeleteCollection());
  EXPECT_OK(client->DeleteCollection());
  exists = client->CollectionExists();
  ASSERT_OK(exists);
  EXPECT_FALSE(*exists);

  struct refusal {
    const char* route;
    std::function<core::Error()> call;
    std::string said;
  };
  const std::vector<refusal> refusals = {
      {QdrantStandIn::kGetCollection, [&] { return errOf(client->CollectionExists()); }, "qdrant collection"},
      {QdrantStandIn::kDeleteCollection, [&] { return client->DeleteCollection(); }, "qdrant delete collection"},
      {QdrantStandIn::kCreateSnapshot, [&] { return errOf(client->CreateSnapshot()); }, "qdrant snapshot"},
  };
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.said);
    qd->FailWith(r.route, 0, 500, "disk full");
    core::Error err = r.call();
    qd->ClearFaults(r.route);
    ASSERT_ERR(err);
    ASSERT_NE(err.As<StatusError>(), nullptr);
    EXPECT_EQ(err.As<StatusError>()->Status, 500);
    EXPECT_FALSE(err.Is(ErrNoAnswer));
    EXPECT_EQ(err.message(), fmt::format("{}: status 500: {}", r.said,
                                         core::TrimSpace(demo::QdrantError(500, "disk full").Body)));
  }
  ASSERT_OK(client->EnsureCollection(kDim));
  demo::Reply nameless;
  nameless.Body = R"({"result":{"size":1},"status":"ok"})";
  qd->AnswerWith(QdrantStandIn::kCreateSnapshot, 0, nameless);
  auto unnamed = client->CreateSnapshot();
  ASSERT_ERR(unnamed);
  EXPECT_EQ(unnamed.error().message(), "qdrant snapshot response did not include a name");
}

TEST_F(StoreTest, UpsertWritesFloat32VectorsAndPointsReadBackUnchanged) {
  PayloadMap payload{{"doc_id", Value(kDocA)},
                     {"level", Value("leaf")},
                     {"chunk_index", Value(0)},
                     {"text", Value("a <b> & c")},
                     {"tags", Value(Value::Array{Value("law"), Value("tax")})},
                     {"nested", Value::NewMap({{"x", Value(1.5)}, {"ok", Value(true)}})}};
  // A unit vector whose components print differently in float32 and float64.
  std::vector<float> v{0.1f, 0.7f, 0.7f, 0.0f};
  float norm = std::sqrt(0.1f * 0.1f + 0.7f * 0.7f + 0.7f * 0.7f);
  for (float& x : v) x /= norm;
  Point p{pointID(kDocA, 0), v, payload};
  ASSERT_OK(client->Upsert(std::span(&p, 1)));

  auto reqs = qd->Requests(QdrantStandIn::kUpsert);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].RawQuery, "wait=true");
  std::string out;
  core::json::Writer w(out);
  w.Float32(v[0]);
  EXPECT_THAT(reqs[0].Body, HasSubstr("\"vector\":[" + out + ","));
  EXPECT_THAT(reqs[0].Body, HasSubstr(R"("text":"a \u003cb\u003e \u0026 c")"));

  auto back = client->DocPoints(kDocA);
  ASSERT_OK(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].ID, p.ID);
  EXPECT_EQ((*back)[0].Payload, payload);
  ASSERT_EQ((*back)[0].Vector.size(), v.size());
  for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR((*back)[0].Vector[i], v[i], 1e-6);
  auto count = client->Count();
  ASSERT_OK(count);
  EXPECT_EQ(*count, 1);
}

TEST_F(StoreTest, SearchSendsFilterOnlyWhenGivenAndKeepsTheStoresOrder) {
  std::vector<Point> points = {leaf(kDocA, 0), leaf(kDocA, 1), leaf(kDocB, 0)};
  points[1].Vector = {0.6f, 0.8f, 0.0f, 0.0f};
  points[2].Vector = {0.8f, 0.6f, 0.0f, 0.0f};
  upsert(points);

  auto all = client->Search(unit(0), Value(), 10);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_NEAR((*all)[0].Score, 1.0, 1e-6);
  EXPECT_NEAR((*all)[1].Score, 0.8, 1e-6);
  EXPECT_NEAR((*all)[2].Score, 0.6, 1e-6);
  EXPECT_EQ((*all)[1].Payload.at("doc_id"), Value(kDocB));

  auto onlyA = client->Search(unit(0), EqualsFilter({{"doc_id", Value(kDocA)}}), 1);
  ASSERT_OK(onlyA);
  ASSERT_EQ(onlyA->size(), 1u);
  EXPECT_EQ(onlyA->front().Payload.at("chunk_index").Float64(), 0);

  auto reqs = qd->Requests(QdrantStandIn::kSearch);
  ASSERT_EQ(reqs.size(), 2u);
  Value first = parse(reqs[0].Body);
  EXPECT_EQ(first.Find("filter"), nullptr);
  EXPECT_EQ(*first.Find("limit"), Value(10));
  EXPECT_EQ(*first.Find("with_payload"), Value(true));
  Value second = parse(reqs[1].Body);
  ASSERT_NE(second.Find("filter"), nullptr);
  EXPECT_EQ(core::json::Marshal(*second.Find("filter")).value(),
            R"({"must":[{"key":"doc_id","match":{"value":"0123456789abcdef0123456789abcdef"}}]})");
}

TEST_F(StoreTest, ScrollFollowsNextPageOffsetAcrossPages) {
  // 1,300 passages: pages of 512, 512 and 276.
  std::vector<Point> points = leaves(kDocA, 1300);
  // Passages of another document must not appear.
  for (int i = 0; i < 10; ++i) points.push_back(leaf(kDocB, i));
  upsert(points);

  auto got = client->DocPoints(kDocA);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1300u);
  for (int i = 0; i < 1300; ++i) ASSERT_EQ((*got)[static_cast<size_t>(i)].ID, pointID(kDocA, i)) << i;

  auto bodies = scrollBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0].Find("offset"), nullptr);
  EXPECT_EQ(*bodies[0].Find("limit"), Value(512));
  EXPECT_EQ(*bodies[0].Find("with_vector"), Value(true));
  // Each later page starts at the id the store named as the next offset.
  EXPECT_EQ(*bodies[1].Find("offset"), Value(pointID(kDocA, 512)));
  EXPECT_EQ(*bodies[2].Find("offset"), Value(pointID(kDocA, 1024)));

  // Payload scrolls page the same way and never ask for vectors.
  qd->ClearRecord();
  auto chunks = client->DocChunks(kDocA);
  ASSERT_OK(chunks);
  EXPECT_EQ(chunks->size(), 1300u);
  bodies = scrollBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0].Find("with_vector"), nullptr);
}

TEST_F(StoreTest, ScrollFailureOnALaterPageDiscardsEverything) {
  upsert(leaves(kDocA, 600));
  qd->FailWith(QdrantStandIn::kScroll, 2, 500, "Service internal error: disk");
  auto got = client->DocChunks(kDocA);
  ASSERT_ERR(got);
  EXPECT_THAT(got.error().message(), StartsWith("qdrant scroll: status 500: "));
  const StatusError* se = got.error().As<StatusError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Op, "scroll");
  EXPECT_EQ(se->Status, 500);

  qd->ClearFaults(QdrantStandIn::kScroll);
  Client quick(qd->URL(), "vemo", ClientOptions{std::chrono::milliseconds(300)});
  demo::Fault stall;
  stall.Stall = true;
  // Call numbers count from the stand-in's start.
  qd->FailCall(QdrantStandIn::kScroll, qd->Calls(QdrantStandIn::kScroll) + 2, stall);
  auto vectors = quick.LeafVectors(10'000);
  ASSERT_ERR(vectors);
  EXPECT_THAT(vectors.error().message(), StartsWith("qdrant scroll: Post \""));
  EXPECT_ERR_IS(vectors, core::ErrDeadlineExceeded);

  // A body cut short is the reader's failure, handed back unchanged.
  qd->ClearFaults(QdrantStandIn::kScroll);
  demo::Fault cut;
  cut.TruncateAfter = 100;
  qd->FailCall(QdrantStandIn::kScroll, qd->Calls(QdrantStandIn::kScroll) + 2, cut);
  auto payloads = client->DocChunks(kDocA);
  ASSERT_ERR(payloads);
  EXPECT_EQ(payloads.error().message(), "unexpected EOF");
}

// Pages handed over one at a time with only the keys asked for; the
// caller's error stops the scroll before the next page is asked for; the
// time in the caller's callback is not the client's.
TEST_F(StoreTest, EachPayloadPageHandsOverPagesWithTheKeysAskedFor) {
  std::vector<Point> points;
  for (int i = 0; i < 1100; ++i) points.push_back(levelPoint(kDocA, i, "zu_event"));
  for (int i = 0; i < 5; ++i) points.push_back(leaf(kDocB, i));
  for (Point& p : points) p.Payload["extra"] = Value("x");
  upsert(points);

  std::vector<size_t> sizes;
  size_t withLevel = 0;
  ASSERT_OK(client->EachPayloadPage("zu_event", {"doc_id"}, [&](std::vector<PayloadMap>& page) {
    sizes.push_back(page.size());
    for (const PayloadMap& p : page) {
      EXPECT_EQ(p.size(), 1u);
      EXPECT_EQ(p.at("doc_id"), Value(kDocA));
      withLevel += p.contains("level");
    }
    return core::Error{};
  }));
  EXPECT_THAT(sizes, ElementsAre(512u, 512u, 76u));
  EXPECT_EQ(withLevel, 0u);
  auto bodies = scrollBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(*bodies[0].Find("with_payload"), parse(R"(["doc_id"])"));

  // No keys: the whole payload.
  size_t seen = 0;
  ASSERT_OK(client->EachPayloadPage("leaf", {}, [&](std::vector<PayloadMap>& page) {
    for (const PayloadMap& p : page) seen += p.contains("extra") && p.contains("chunk_index");
    return core::Error{};
  }));
  EXPECT_EQ(seen, 5u);

  // The caller's error ends the scroll after the first page.
  qd->ClearRecord();
  int pages = 0;
  core::Error err = client->EachPayloadPage("zu_event", {}, [&](std::vector<PayloadMap>&) {
    ++pages;
    return core::NewError("enough");
  });
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "enough");
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(calls(QdrantStandIn::kScroll), 1u);

  // A failing later page is the scroll's error.
  qd->FailWith(QdrantStandIn::kScroll, qd->Calls(QdrantStandIn::kScroll) + 2, 500, "disk");
  err = client->EachPayloadPage("zu_event", {}, [](std::vector<PayloadMap>&) { return core::Error{}; });
  ASSERT_ERR(err);
  EXPECT_THAT(err.message(), StartsWith("qdrant scroll: status 500: "));
  qd->ClearFaults(QdrantStandIn::kScroll);

  // A callback that takes 50 ms is left out of the call's time.
  std::chrono::nanoseconds inside{0};
  ClientOptions o{std::chrono::seconds(10)};
  o.OnCallTime = [&](core::CallClock::time_point b, core::CallClock::time_point e) { inside += e - b; };
  Client timed(qd->URL(), "vemo", o);
  const auto begin = core::CallClock::now();
  ASSERT_OK(timed.EachPayloadPage("zu_event", {"doc_id"}, [](std::vector<PayloadMap>&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return core::Error{};
  }));
  const auto whole = core::CallClock::now() - begin;
  EXPECT_LE(inside + std::chrono::milliseconds(150), whole);
}

TEST_F(StoreTest, LeafVectorsReadsWholePagesUpToTheCap) {
  upsert(leaves(kDocA, 1300));
  auto none = client->LeafVectors(0);
  ASSERT_OK(none);
  EXPECT_TRUE(none->IDs.empty());
  EXPECT_EQ(calls(QdrantStandIn::kScroll), 0u);

  auto some = client->LeafVectors(600);
  ASSERT_OK(some);
  EXPECT_EQ(some->IDs.size(), 1024u);  // two whole pages
  EXPECT_EQ(some->Vectors.size(), 1024u);
  EXPECT_EQ(some->Payloads.size(), 1024u);
  EXPECT_EQ(some->Vectors[3], unit(3));
  EXPECT_EQ(calls(QdrantStandIn::kScroll), 2u);
}

TEST_F(StoreTest, PointsByLevelsRefusesMoreThan25000) {
  std::vector<Point> points;
  for (int i = 0; i < 25'000; ++i) points.push_back(levelPoint(kDocA, i, i % 2 ? "lesson" : "pattern"));
  points.push_back(levelPoint(kDocB, 0, "leaf"));
  upsert(points);

  auto exact = client->PointsByLevels({"lesson", "pattern"});
  ASSERT_OK(exact);
  EXPECT_EQ(exact->size(), 25'000u);
  EXPECT_EQ(scrollBodies().size(), 49u);
  Value any = *scrollBodies()[0].Find("filter");
  EXPECT_EQ(core::json::Marshal(any).value(), R"({"must":[{"key":"level","match":{"any":["lesson","pattern"]}}]})");

  qd->ClearRecord();
  Point extra = levelPoint(kDocB, 1, "lesson");
  ASSERT_OK(client->Upsert(std::span(&extra, 1)));
  auto over = client->PointsByLevels({"lesson", "pattern"});
  ASSERT_ERR(over);
  EXPECT_EQ(over.error().message(), "safe clear rollback limit exceeded (25000 points); no vectors were deleted");
  EXPECT_EQ(calls(QdrantStandIn::kDeletePoints), 0u);
  EXPECT_EQ(qd->PointCount("vemo"), 25'002);
}

TEST_F(StoreTest, SetPayloadByIDsSendsBatchesOf500) {
  std::vector<Point> points = leaves(kDocA, 1001);
  upsert(points);
  std::vector<std::string> ids;
  for (const auto& p : points) ids.push_back(p.ID);

  ASSERT_OK(client->SetPayloadByIDs(ids, {{"concept_id_next", Value("c-7")}}));
  auto reqs = qd->Requests(QdrantStandIn::kSetPayload);
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.RawQuery, "wait=true");
    Value body = parse(r.Body);
    sizes.push_back(body.Find("points")->size());
    EXPECT_EQ(*body.Find("payload"), Value::NewMap({{"concept_id_next", Value("c-7")}}));
  }
  EXPECT_THAT(sizes, ElementsAre(500u, 500u, 1u));
  EXPECT_EQ(*parse(reqs[2].Body).Find("points"), Value(Value::Array{Value(ids[1000])}));
  auto stored = qd->Points("vemo");
  ASSERT_TRUE(stored.has_value());
  for (const auto& p : *stored) ASSERT_EQ(*p.Payload.Find("concept_id_next"), Value("c-7"));

  // No ids: no request.
  qd->ClearRecord();
  ASSERT_OK(client->SetPayloadByIDs({}, {{"x", Value(1)}}));
  EXPECT_EQ(calls(QdrantStandIn::kSetPayload), 0u);
}

TEST_F(StoreTest, SetPayloadByIDsStopsAtTheFirstFailingBatch) {
  std::vector<Point> points = leaves(kDocA, 1001);
  upsert(points);
  std::vector<std::string> ids;
  for (const auto& p : points) ids.push_back(p.ID);
  qd->FailWith(QdrantStandIn::kSetPayload, 2, 500, "Service internal error: full");

  core::Error err = client->SetPayloadByIDs(ids, {{"mark", Value(true)}});
  ASSERT_ERR(err);
  EXPECT_THAT(err.message(), StartsWith("qdrant set payload by ids: status 500: "));
  EXPECT_EQ(calls(QdrantStandIn::kSetPayload), 2u);
  // The first batch stays changed, the rest is untouched.
  auto stored = qd->Points("vemo");
  ASSERT_TRUE(stored.has_value());
  int marked = 0;
  for (const auto& p : *stored) marked += p.Payload.Find("mark") != nullptr;
  EXPECT_EQ(marked, 500);
}

TEST_F(StoreTest, PayloadEditsByDocumentAndByFilter) {
  upsert({leaf(kDocA, 0, {{"concept_id", Value("c-1")}}), leaf(kDocA, 1, {{"concept_id", Value("c-2")}}),
          leaf(kDocB, 0, {{"concept_id", Value("c-3")}})});

  ASSERT_OK(client->SetPayloadByDoc(kDocA, {{"perspective", Value("law")}}));
  Value body = parse(qd->Requests(QdrantStandIn::kSetPayload).at(0).Body);
  EXPECT_EQ(core::json::Marshal(*body.Find("filter")).value(),
            R"({"must":[{"key":"doc_id","match":{"value":"0123456789abcdef0123456789abcdef"}}]})");

  ASSERT_OK(client->DeletePayloadKeys({"concept_id"}, EqualsFilter({{"doc_id", Value(kDocA)}})));
  auto stored = qd->Points("vemo");
  ASSERT_TRUE(stored.has_value());
  for (const auto& p : *stored) {
    bool isA = p.Payload.Find("doc_id")->String() == kDocA;
    EXPECT_EQ(p.Payload.Find("perspective") != nullptr, isA);
    EXPECT_EQ(p.Payload.Find("concept_id") == nullptr, isA);
  }

  // Without a filter the key is still sent, as null; the store refuses that.
  qd->ClearRecord();
  core::Error err = client->DeletePayloadKeys({"concept_id"}, Value());
  auto reqs = qd->Requests(QdrantStandIn::kDeletePayload);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Body, R"({"keys":["concept_id"],"filter":null})");
  ASSERT_ERR(err);
  EXPECT_THAT(err.message(), StartsWith("qdrant delete payload keys: status 400: "));
}

// The count of matching points: exact, the filter sent as given (none
// without one), nothing else; a refusal reads as the count's.
TEST_F(StoreTest, CountWhereCountsOnlyMatchingPoints) {
  upsert({leaf(kDocA, 0), leaf(kDocA, 1), leaf(kDocB, 0), levelPoint(kDocA, 5, "lesson")});
  struct Case {
    Filter filter;
    int64_t want;
    const char* body;
  } cases[] = {
      {Filter(), 4, R"({"exact":true})"},
      {EqualsFilter({{"doc_id", Value(kDocA)}}), 3, nullptr},
      {EqualsFilter({{"doc_id", Value(kDocA)}, {"level", Value("leaf")}}), 2, nullptr},
      {EqualsFilter({{"doc_id", Value("nobody")}}), 0, nullptr},
  };
  for (const Case& c : cases) {
    qd->ClearRecord();
    auto n = client->CountWhere(c.filter);
    ASSERT_OK(n);
    EXPECT_EQ(*n, c.want);
    auto reqs = qd->Requests(QdrantStandIn::kCount);
    ASSERT_EQ(reqs.size(), 1u);
    if (c.body) {
      EXPECT_EQ(reqs[0].Body, c.body);
    }
  }
  qd->FailWith(QdrantStandIn::kCount, 0, 500, "broken");
  auto failed = client->CountWhere(Filter());
  ASSERT_ERR(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("qdrant count points: status 500: "));
  ASSERT_NE(failed.error().As<StatusError>(), nullptr);
  EXPECT_EQ(failed.error().As<StatusError>()->Op, "count points");
}

TEST_F(StoreTest, DeletesByDocumentLevelsAndLevelField) {
  upsert({leaf(kDocA, 0), leaf(kDocA, 1), leaf(kDocB, 0), levelPoint(kDocB, 5, "lesson"),
          levelPoint(kDocB, 6, "zu_event")});
  ASSERT_OK(client->DeleteByDoc(kDocA));
  EXPECT_EQ(qd->PointCount("vemo"), 3);
  ASSERT_OK(client->DeleteLevels({"lesson", "concept"}));
  EXPECT_EQ(qd->PointCount("vemo"), 2);
  ASSERT_OK(client->DeleteLevelField("zu_event", "doc_id", "other"));
  EXPECT_EQ(qd->PointCount("vemo"), 2);
  ASSERT_OK(client->DeleteLevelField("zu_event", "doc_id", kDocB));
  EXPECT_EQ(qd->PointCount("vemo"), 1);
  for (const auto& r : qd->Requests(QdrantStandIn::kDeletePoints)) EXPECT_EQ(r.RawQuery, "wait=true");

  qd->ClearRecord();
  const std::vector<std::array<const char*, 3>> missing = {{"", "k", "v"}, {"l", "", "v"}, {"l", "k", ""}};
  for (const auto& m : missing) {
    core::Error err = client->DeleteLevelField(m[0], m[1], m[2]);
    ASSERT_ERR(err);
    EXPECT_EQ(err.message(), "a level, a field and a value are all required to delete part of a level");
  }
  // A blank is not empty.
  EXPECT_OK(client->DeleteLevelField("zu_event", "doc_id", " "));
  EXPECT_EQ(calls(QdrantStandIn::kDeletePoints), 1u);
}

TEST_F(StoreTest, DocSectionPathsTakesNonEmptyTextsUpToTheLimit) {
  upsert({leaf(kDocA, 0, {{"section_path", Value("")}}), leaf(kDocA, 1, {{"section_path", Value("A")}}),
          leaf(kDocA, 2, {{"section_path", Value(7)}}), leaf(kDocA, 3, {{"section_path", Value("A")}}), leaf(kDocA, 4),
          leaf(kDocA, 5, {{"section_path", Value("B")}}), leaf(kDocA, 6, {{"section_path", Value("C")}}),
          leaf(kDocB, 0, {{"section_path", Value("Z")}})});
  auto paths = client->DocSectionPaths(kDocA, 3);
  ASSERT_OK(paths);
  EXPECT_THAT(*paths, ElementsAre("A", "A", "B"));
  Value body = scrollBodies().at(0);
  EXPECT_EQ(*body.Find("with_payload"), Value(Value::Array{Value("section_path")}));

  qd->ClearRecord();
  auto none = client->DocSectionPaths(kDocA, 0);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(calls(QdrantStandIn::kScroll), 0u);
}

TEST_F(StoreTest, DocChunksOrdersByNumericChunkIndex) {
  std::vector<Point> points = {leaf(kDocA, 0), leaf(kDocA, 1), leaf(kDocA, 2), leaf(kDocA, 3)};
  points[0].Payload["chunk_index"] = Value(3);
  points[1].Payload["chunk_index"] = Value(1.0);
  points[2].Payload["chunk_index"] = Value("0");  // not a number: sorts as 0
  points[3].Payload["chunk_index"] = Value(2);
  points.push_back(Point{pointID(kDocA, 9), unit(1), {{"doc_id", Value(kDocA)}, {"level", Value("doc_summary")}}});
  upsert(points);
  auto chunks = client->DocChunks(kDocA);
  ASSERT_OK(chunks);
  ASSERT_EQ(chunks->size(), 4u);
  EXPECT_EQ((*chunks)[0].at("chunk_index"), Value("0"));
  EXPECT_EQ((*chunks)[1].at("chunk_index").Float64(), 1);
  EXPECT_EQ((*chunks)[2].at("chunk_index").Float64(), 2);
  EXPECT_EQ((*chunks)[3].at("chunk_index").Float64(), 3);
}

TEST_F(StoreTest, DocSummaryReadsTheSummaryPoint) {
  Point summary{pointID(kDocA, -1),
                unit(0),
                {{"doc_id", Value(kDocA)}, {"level", Value("doc_summary")}, {"text", Value("The gist.")}}};
  Point oddSummary{
      pointID(kDocB, -1), unit(0), {{"doc_id", Value(kDocB)}, {"level", Value("doc_summary")}, {"text", Value(42)}}};
  upsert({summary, oddSummary, leaf(kDocA, 0)});
  auto payload = client->DocSummaryPayload(kDocA);
  ASSERT_OK(payload);
  ASSERT_TRUE(payload->has_value());
  EXPECT_EQ((*payload)->at("text"), Value("The gist."));
  EXPECT_EQ(client->DocSummary(kDocA).value(), "The gist.");
  EXPECT_EQ(client->DocSummary(kDocB).value(), "");
}

TEST_F(StoreTest, AllDocIDsLeavesOutDerivedLevels) {
  auto p = [](std::string_view doc, int n, Value level) {
    PayloadMap payload{{"doc_id", Value(doc)}};
    if (!level.IsNull()) payload["level"] = level;
    return Point{pointID(doc, n), unit(n), std::move(payload)};
  };
  const std::string d1 = "11111111111111111111111111111111", d2 = "22222222222222222222222222222222",
                    d3 = "33333333333333333333333333333333", d4 = "44444444444444444444444444444444",
                    d5 = "55555555555555555555555555555555", d6 = "66666666666666666666666666666666",
                    d7 = "77777777777777777777777777777777", d8 = "88888888888888888888888888888888",
                    d9 = "99999999999999999999999999999999", da = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  std::vector<Point> points = {
      p(d1, 0, Value("lesson")),          p(d2, 0, Value("pattern")), p(d3, 0, Value("concept")),
      p(d4, 0, Value("zu_event")),        p(d5, 0, Value("leaf")),    p(d6, 0, Value("concept_staging")),
      p(d7, 0, Value("concept_retired")), p(d8, 0, Value()),          p(d9, 0, Value(3)),
      p(da, 0, Value("doc_summary"))};
  points.push_back(Point{pointID(da, 1), unit(0), {{"doc_id", Value("")}, {"level", Value("leaf")}}});
  points.push_back(Point{pointID(da, 2), unit(0), {{"doc_id", Value(12)}, {"level", Value("leaf")}}});
  upsert(points);

  auto ids = client->AllDocIDs();
  ASSERT_OK(ids);
  EXPECT_THAT(*ids, ElementsAre(d5, d6, d7, d8, d9, da));
  Value body = scrollBodies().at(0);
  EXPECT_EQ(body.Find("filter"), nullptr);
  EXPECT_EQ(*body.Find("with_payload"), Value(Value::Array{Value("doc_id"), Value("level")}));
}

TEST_F(StoreTest, StatusErrorCarriesAtMost2048BytesTrimmed) {
  // The cut falls inside a run of blanks, so trimming shortens it further.
  std::string message = std::string(2020, 'x') + std::string(100, ' ') + std::string(3000, 'y');
  qd->FailWith(QdrantStandIn::kUpsert, 0, 400, message);
  Point p = leaf(kDocA, 0);
  core::Error err = client->Upsert(std::span(&p, 1));
  ASSERT_ERR(err);
  std::string body = demo::QdrantError(400, message).Body;
  ASSERT_GT(body.size(), 2048u);
  std::string want(core::TrimSpace(std::string_view(body).substr(0, 2048)));
  ASSERT_LT(want.size(), 2048u);
  EXPECT_EQ(err.message(), "qdrant upsert: status 400: " + want);
  const StatusError* se = err.As<StatusError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Text, want);
}

TEST_F(StoreTest, MissingCollectionFailsWithTheStoresStatusAndText) {
  Client other(qd->URL(), "nope");
  auto count = other.Count();
  ASSERT_ERR(count);
  EXPECT_THAT(
      count.error().message(),
      StartsWith("qdrant count: status 404: {\"status\":{\"error\":\"Not found: Collection `nope` doesn't exist!\"},"));
  const StatusError* se = count.error().As<StatusError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Op, "count");
  EXPECT_EQ(se->Status, 404);
}

TEST_F(StoreTest, CollectionNameIsOnePathSegment) {
  // Unescaped, this name would turn a delete in it into a delete in "x".
  const std::string name = "x/points/delete?wait=true#";
  ASSERT_OK(qd->CreateCollection("x", kDim));
  ASSERT_OK(qd->CreateCollection(name, kDim));
  Client x(qd->URL(), "x");
  Client odd(qd->URL(), name);
  std::vector<Point> points = leaves(kDocA, 3);
  ASSERT_OK(x.Upsert(points));
  ASSERT_OK(odd.Upsert(points));
  qd->ClearRecord();

  ASSERT_OK(odd.DeleteByDoc(kDocA));
  EXPECT_EQ(qd->PointCount("x"), 3);
  EXPECT_EQ(qd->PointCount(name), 0);
  auto reqs = qd->Requests(QdrantStandIn::kDeletePoints);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].RawQuery, "wait=true");
  auto count = odd.Count();
  ASSERT_OK(count);
  EXPECT_EQ(*count, 0);
}

TEST(StoreTransportTest, FailuresBeforeAReplyNameTheOperation) {
  // A port that was just free: nothing listens there.
  std::string url;
  {
    auto s = QdrantStandIn::Start();
    ASSERT_OK(s);
    url = (*s)->URL();
  }
  Client c(url, "vemo", ClientOptions{std::chrono::seconds(5)});
  Point p = leaf(kDocA, 0);
  core::Error up = c.Upsert(std::span(&p, 1));
  ASSERT_ERR(up);
  EXPECT_THAT(up.message(), StartsWith("qdrant upsert: Put \"" + url + "/collections/vemo/points?wait=true\": "));
  EXPECT_THAT(up.message(), HasSubstr("connection refused"));
  auto hits = c.Search(unit(0), Value(), 1);
  ASSERT_ERR(hits);
  EXPECT_THAT(hits.error().message(), StartsWith("qdrant search: Post "));
  auto scroll = c.DocPoints(kDocA);
  ASSERT_ERR(scroll);
  EXPECT_THAT(scroll.error().message(), StartsWith("qdrant scroll: Post "));
  EXPECT_THAT(c.EnsureCollection(4).message(), StartsWith("qdrant ensure collection: Put "));
  // These hand the transport failure back unchanged.
  EXPECT_THAT(c.DeleteByDoc(kDocA).message(), StartsWith("Post \""));
  EXPECT_THAT(c.SetPayloadByIDs({p.ID}, {}).message(), StartsWith("Post \""));
  EXPECT_THAT(c.SetPayloadByDoc(kDocA, {}).message(), StartsWith("Post \""));
  EXPECT_THAT(c.DeletePayloadKeys({"k"}, Value()).message(), StartsWith("Post \""));
  auto count = c.Count();
  ASSERT_ERR(count);
  EXPECT_THAT(count.error().message(), StartsWith("Get \""));
}

TEST_F(StoreTest, EachRequestIsBoundedByTheClientsTimeOut) {
  Client quick(qd->URL(), "vemo", ClientOptions{std::chrono::milliseconds(200)});
  demo::Fault stall;
  stall.Stall = true;
  qd->SetFault(QdrantStandIn::kSearch, stall);
  auto start = std::chrono::steady_clock::now();
  auto hits = quick.Search(unit(0), Value(), 1);
  ASSERT_ERR(hits);
  EXPECT_ERR_IS(hits, core::ErrDeadlineExceeded);
  EXPECT_THAT(hits.error().message(), StartsWith("qdrant search: Post "));
  EXPECT_THAT(hits.error().message(), HasSubstr("Client.Timeout exceeded"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // the stall itself never ends
}

// A client made for a bounded task: its context ends the request in flight
// however long the time-out, and every later request fails at once.
TEST_F(StoreTest, TheClientsContextEndsItsRequests) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(300));
  core::CancelScope release(cancel);
  ClientOptions o;
  o.Timeout = std::chrono::seconds(30);
  o.Ctx = ctx;
  Client bounded(qd->URL(), "vemo", std::move(o));
  demo::Fault stall;
  stall.Stall = true;
  qd->SetFault(QdrantStandIn::kSearch, stall);
  auto hits = bounded.Search(unit(0), Value(), 1);
  EXPECT_ERR_IS(hits, core::ErrDeadlineExceeded);
  const int counts = qd->Calls(QdrantStandIn::kGetCollection);
  EXPECT_ERR_IS(bounded.Count(), core::ErrDeadlineExceeded);
  EXPECT_EQ(qd->Calls(QdrantStandIn::kGetCollection), counts) << "no request after the context ended";
  // Another client of the same store is not bound by it.
  EXPECT_OK(Client(qd->URL(), "vemo").Count());
}

// Replies the stand-in never gives: a harness route scripts them.
TEST(StoreReplyTest, UndecodableRepliesAndBodiesOfSuccessfulWrites) {
  auto srv = demo::ScriptedServer::Start();
  ASSERT_OK(srv);
  auto& s = **srv;
  ASSERT_OK(s.Route("GET /collections/{name}", demo::Reply::Text("<html>busy</html>")));
  ASSERT_OK(
      s.Route("POST /collections/{name}/points/search", demo::Reply::JSON(R"({"result":[{"score":"high"}]})")));
  ASSERT_OK(s.Route("POST /collections/{name}/points/scroll",
                    demo::Reply::JSON(R"({"result":{"points":[]}} trailing)")));
  ASSERT_OK(s.Route("PUT /collections/{name}/points", demo::Reply::Text("not json at all", 204)));
  Client c(s.URL(), "vemo", ClientOptions{std::chrono::seconds(5)});

  auto count = c.Count();
  ASSERT_ERR(count);
  EXPECT_EQ(count.error().message(), "invalid character '<' looking for beginning of value");
  auto hits = c.Search(unit(0), Value(), 1);
  ASSERT_ERR(hits);
  EXPECT_THAT(hits.error().message(), HasSubstr("json: cannot unmarshal string into Go struct field"));
  // Like Go's json.Decoder, only the first value is read.
  auto payloads = c.PayloadsByLevel("leaf");
  ASSERT_OK(payloads);
  EXPECT_TRUE(payloads->empty());
  Point p = leaf(kDocA, 0);
  EXPECT_OK(c.Upsert(std::span(&p, 1)));
}

}  // namespace
}  // namespace vemo::store

namespace vemo::store {
namespace {

// The error of a result, empty when it holds a value.
template <class T>
core::Error heldErrOf(const core::Result<T>& r) {
  return r ? core::Error() : r.error();
}

// An index that accepts a request and holds it without answering (a paused
// machine, a full disk): each operation ends at its own bound, whatever the
// others' (held at a minute here, so that one operation waiting on
// another's bound shows as a wait past the check below), and says it got
// no answer.
TEST_F(StoreTest, AHeldRequestEndsAtItsOperationsOwnBound) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds RequestBounds::*bound;
    const char* route;
    std::function<core::Error(const Client&)> call;
  };
  const std::vector<Case> cases = {
      {"upsert", &RequestBounds::Write, QdrantStandIn::kUpsert,
       [](const Client& c) { return c.Upsert(leaves(kDocA, 2)); }},
      {"search", &RequestBounds::Search, QdrantStandIn::kSearch,
       [](const Client& c) { return heldErrOf(c.Search(unit(0), Filter(), 2)); }},
      {"scroll page", &RequestBounds::ScrollPage, QdrantStandIn::kScroll,
       [](const Client& c) { return heldErrOf(c.DocChunks(kDocA)); }},
      {"payload change", &RequestBounds::Payload, QdrantStandIn::kSetPayload,
       [](const Client& c) { return c.SetPayloadByDoc(kDocA, {{"k", Value("v")}}); }},
      {"delete", &RequestBounds::Delete, QdrantStandIn::kDeletePoints,
       [](const Client& c) { return c.DeleteByDoc(kDocA); }},
      {"count", &RequestBounds::Count, QdrantStandIn::kGetCollection,
       [](const Client& c) { return heldErrOf(c.Count()); }},
      {"count where", &RequestBounds::Count, QdrantStandIn::kCount,
       [](const Client& c) { return heldErrOf(c.CountWhere(Filter())); }},
      {"collection", &RequestBounds::Collection, QdrantStandIn::kCreateCollection,
       [](const Client& c) { return c.EnsureCollection(kDim); }},
      {"collection exists", &RequestBounds::Collection, QdrantStandIn::kGetCollection,
       [](const Client& c) { return heldErrOf(c.CollectionExists()); }},
      {"delete collection", &RequestBounds::DeleteCollection, QdrantStandIn::kDeleteCollection,
       [](const Client& c) { return c.DeleteCollection(); }},
      {"snapshot", &RequestBounds::Snapshot, QdrantStandIn::kCreateSnapshot,
       [](const Client& c) { return heldErrOf(c.CreateSnapshot()); }},
  };
  upsert(leaves(kDocA, 2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.Bounds = RequestBounds{.Write = milliseconds(60'000),
                             .Search = milliseconds(60'000),
                             .ScrollPage = milliseconds(60'000),
                             .Payload = milliseconds(60'000),
                             .Delete = milliseconds(60'000),
                             .Count = milliseconds(60'000),
                             .Collection = milliseconds(60'000),
                             .DeleteCollection = milliseconds(60'000),
                             .Snapshot = milliseconds(60'000)};
    o.Bounds.*c.bound = milliseconds(300);
    Client held(qd->URL(), "vemo", o);
    qd->SetFault(c.route, {.Stall = true});
    const auto start = std::chrono::steady_clock::now();
    core::Error err = c.call(held);
    const auto waited = std::chrono::steady_clock::now() - start;
    qd->ClearFaults(c.route);
    ASSERT_ERR(err);
    EXPECT_ERR_IS(err, ErrNoAnswer);
    EXPECT_ERR_IS(err, ErrHeld);
    EXPECT_ERR_IS(err, core::ErrDeadlineExceeded);
    EXPECT_EQ(err.As<StatusError>(), nullptr);
    EXPECT_THAT(err.message(), HasSubstr("(no answer within 1s)"));
    EXPECT_GE(waited, milliseconds(300));
    EXPECT_LT(waited, milliseconds(30'000)) << "the request waited for another operation's bound";
  }
  // A refusal is an answer: a status error, never ErrNoAnswer.
  qd->FailWith(QdrantStandIn::kSearch, 0, 500, "disk full");
  auto refused = client->Search(unit(0), Filter(), 1);
  ASSERT_ERR(refused);
  EXPECT_FALSE(refused.error().Is(ErrNoAnswer));
  // Nothing listening is no answer either.
  Client nowhere("http://127.0.0.1:1", "vemo");
  auto count = nowhere.Count();
  EXPECT_ERR_IS(count, ErrNoAnswer);
  EXPECT_FALSE(count.error().Is(ErrHeld));
}

// A client derived for a job: told once its request is held, told again
// when it ends, and then ended at once by the job's end however long its
// bound. A request the index answers is never cut by the job's end, so a
// rollback after a cancel still runs.
TEST_F(StoreTest, ADerivedClientIsToldOfAHeldRequestAndEndsWithItsContext) {
  ClientOptions o;
  // Far above what an answering stand-in needs even on a loaded machine, so
  // the answered requests below are never taken for held ones.
  o.HeldAfter = std::chrono::seconds(2);
  Client base(qd->URL(), "vemo", o);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::CancelScope release(cancel);
  std::mutex mu;
  std::vector<bool> told;
  auto job = base.Derive(ctx, [&](bool held) {
    std::lock_guard l(mu);
    told.push_back(held);
  });
  auto toldNow = [&] {
    std::lock_guard l(mu);
    return told;
  };

  // An answered request is never told.
  ASSERT_OK(job->Count());
  EXPECT_TRUE(toldNow().empty());

  qd->SetFault(QdrantStandIn::kUpsert, {.Stall = true});
  core::Error err;
  std::thread write([&] { err = job->Upsert(leaves(kDocA, 1)); });
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return !toldNow().empty(); }));
  EXPECT_EQ(toldNow(), std::vector<bool>{true});
  const auto start = std::chrono::steady_clock::now();
  cancel();
  write.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "30 s is the write's bound";
  EXPECT_ERR_IS(err, core::ErrCanceled);
  EXPECT_ERR_IS(err, ErrHeld);
  EXPECT_ERR_IS(err, ErrNoAnswer);
  EXPECT_EQ(toldNow(), (std::vector<bool>{true, false}));

  // The job has ended: a request the index answers still runs, one it
  // holds ends once it is held.
  qd->ClearFaults(QdrantStandIn::kUpsert);
  EXPECT_OK(job->Upsert(leaves(kDocA, 1)));
  qd->SetFault(QdrantStandIn::kDeletePoints, {.Stall = true});
  EXPECT_ERR_IS(job->DeleteByDoc(kDocA), ErrHeld);
  EXPECT_EQ(toldNow(), (std::vector<bool>{true, false, true, false}));
  // The client it came from is not bound by the job's context.
  qd->ClearFaults(QdrantStandIn::kDeletePoints);
  EXPECT_OK(base.DeleteByDoc(kDocA));
}

}  // namespace
}  // namespace vemo::store

namespace vemo::store {
namespace {

using std::chrono::milliseconds;

// Bounds that only end a hang: every wait below ends long before them, or
// the test fails on its own check first.
RequestBounds watchHangBounds() {
  return RequestBounds{.Write = milliseconds(120'000),
                       .Search = milliseconds(120'000),
                       .ScrollPage = milliseconds(120'000),
                       .Payload = milliseconds(120'000),
                       .Delete = milliseconds(120'000),
                       .Count = milliseconds(120'000),
                       .Collection = milliseconds(120'000)};
}

// The states an observer of the watch was told, in order.
class toldStates {
 public:
  IndexWatch::Observer observer() {
    return [this](const IndexWatch::State& s) {
      std::lock_guard l(mu_);
      states_.push_back(s);
    };
  }
  std::vector<IndexWatch::State> get() const {
    std::lock_guard l(mu_);
    return states_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<IndexWatch::State> states_;
};

// Two clients of one index share its watch (one of them a job's, derived):
// each request held past HeldAfter counts until it ends, and EndHeld ends
// them all at once, long before their bounds, as requests the index did not
// answer (never as the job's cancel). The index then counts as not
// answering until a reply comes.
TEST_F(StoreTest, AWatchCountsTheHeldRequestsOfItsClientsAndEndsThemAtOnce) {
  // Without a quiet pause: the request after no answer is sent at once.
  auto watch = IndexWatch::New(milliseconds(0));
  toldStates told;
  IndexWatch::Subscription sub = watch->Subscribe(told.observer());
  ClientOptions o;
  o.Bounds = watchHangBounds();
  // Far above what an answering stand-in needs even on a loaded machine, so
  // the answered requests below are never taken for held ones.
  o.HeldAfter = std::chrono::seconds(2);
  o.Watch = watch;
  Client served(qd->URL(), "vemo", o);
  auto [jobCtx, endJob] = core::WithCancel(core::Context::Background());
  core::CancelScope release(endJob);
  auto job = served.Derive(jobCtx, [](bool) {});

  // Answered requests are never held.
  ASSERT_OK(served.Count());
  ASSERT_OK(job->Count());
  EXPECT_TRUE(told.get().empty());

  qd->SetFault(QdrantStandIn::kScroll, {.Stall = true});
  qd->SetFault(QdrantStandIn::kUpsert, {.Stall = true});
  core::Error readErr, writeErr;
  std::thread read([&] { readErr = heldErrOf(served.DocChunks(kDocA)); });
  std::thread write([&] { writeErr = job->Upsert(leaves(kDocB, 1)); });
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return watch->Now().Held == 2; })) << watch->Now().Held;
  EXPECT_TRUE(watch->Now().Troubled());
  EXPECT_FALSE(watch->Now().NotAnswering) << "no request has passed its bound";

  const auto start = std::chrono::steady_clock::now();
  watch->EndHeld();
  read.join();
  write.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "they waited for their bounds";
  for (const core::Error& err : {readErr, writeErr}) {
    EXPECT_ERR_IS(err, ErrNoAnswer);
    EXPECT_ERR_IS(err, ErrHeld);
    EXPECT_FALSE(err.Is(core::ErrCanceled)) << err.message();
  }
  EXPECT_EQ(watch->Now(), (IndexWatch::State{0, true}));
  const std::vector<IndexWatch::State> states = told.get();
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0], (IndexWatch::State{1, false}));
  EXPECT_EQ(states[1], (IndexWatch::State{2, false}));
  EXPECT_EQ(states.back(), (IndexWatch::State{0, true}));

  // A reply makes the index answering again; an observer no longer
  // subscribed is not told.
  sub.Reset();
  qd->ClearFaults(QdrantStandIn::kScroll);
  qd->ClearFaults(QdrantStandIn::kUpsert);
  EXPECT_OK(job->Count());
  EXPECT_EQ(watch->Now(), (IndexWatch::State{0, false}));
  EXPECT_EQ(told.get().size(), states.size());
}

// A request whose bound passes without an answer makes the index "not
// answering" for every client of the watch. Then one request at a time is
// sent, as a probe bounded by the client's Count bound; the others fail at
// once without being sent. A reply to the probe, whatever its status, ends
// the state.
TEST_F(StoreTest, AnIndexThatDoesNotAnswerIsAskedByOneProbeAtATime) {
  // Without a quiet pause: the next request after no answer is the probe.
  auto watch = IndexWatch::New(milliseconds(0));
  ClientOptions o;
  o.Bounds = watchHangBounds();
  o.Bounds.Search = milliseconds(300);
  o.HeldAfter = milliseconds(50);
  o.Watch = watch;
  Client quick(qd->URL(), "vemo", o);
  // Another client of the index whose probe waits: a count's bound is long.
  ClientOptions patient = o;
  patient.Bounds.Search = milliseconds(120'000);
  Client waiting(qd->URL(), "vemo", patient);
  // A third whose probe ends at its short count bound.
  ClientOptions shortCount = patient;
  shortCount.Bounds.Count = milliseconds(300);
  Client probing(qd->URL(), "vemo", shortCount);

  struct Case {
    const char* name;
    // How the index answers the probe that ends the state.
    std::function<void()> reply;
  } cases[] = {
      {"an answer", [] {}},
      {"a refusal", [&] { qd->FailWith(QdrantStandIn::kGetCollection, 0, 500, "disk full"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A search held past its bound.
    qd->SetFault(QdrantStandIn::kSearch, {.Stall = true});
    auto hits = quick.Search(unit(0), Filter(), 1);
    EXPECT_ERR_IS(hits, ErrHeld);
    EXPECT_EQ(watch->Now(), (IndexWatch::State{0, true}));

    // The probe is bounded by the count's bound, not by its own (a scroll
    // page's two minutes here).
    qd->SetFault(QdrantStandIn::kScroll, {.Stall = true});
    const int scrolls = qd->Calls(QdrantStandIn::kScroll);
    const auto start = std::chrono::steady_clock::now();
    auto chunks = probing.DocChunks(kDocA);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_ERR_IS(chunks, ErrHeld);
    EXPECT_FALSE(chunks.error().Is(ErrNotAnswering)) << "the probe was sent";
    EXPECT_EQ(qd->Calls(QdrantStandIn::kScroll), scrolls + 1);

    // While a probe waits, every other request of any client fails at
    // once, unsent.
    core::Error probeErr;
    std::thread probe([&] { probeErr = heldErrOf(waiting.DocChunks(kDocA)); });
    EXPECT_TRUE(vemo::testing::WaitUntil([&] { return watch->Now().Held == 1; }));
    const int upserts = qd->Calls(QdrantStandIn::kUpsert);
    const int counts = qd->Calls(QdrantStandIn::kGetCollection);
    core::Error refused = waiting.Upsert(leaves(kDocB, 1));
    auto counted = quick.Count();
    EXPECT_EQ(qd->Calls(QdrantStandIn::kUpsert), upserts);
    EXPECT_EQ(qd->Calls(QdrantStandIn::kGetCollection), counts);
    for (const core::Error& err : {refused, heldErrOf(counted)}) {
      EXPECT_ERR_IS(err, ErrNotAnswering);
      EXPECT_ERR_IS(err, ErrNoAnswer);
      EXPECT_ERR_IS(err, ErrHeld);
      EXPECT_THAT(err.message(), HasSubstr("the search index is not answering: a request got no answer within 1s, so "
                                           "this request was not sent"));
    }
    watch->EndHeld();
    probe.join();
    EXPECT_ERR_IS(probeErr, ErrHeld);

    // The next request is the probe again; its reply ends the state.
    qd->ClearFaults(QdrantStandIn::kSearch);
    qd->ClearFaults(QdrantStandIn::kScroll);
    c.reply();
    (void)quick.Count();
    EXPECT_EQ(watch->Now(), (IndexWatch::State{0, false}));
    qd->ClearFaults(QdrantStandIn::kGetCollection);
    EXPECT_OK(waiting.Upsert(leaves(kDocB, 1)));
  }
}

// After a request got no answer nothing is sent for the watch's quiet
// pause: work that asks request after request meets one bound, not one per
// request. While a stop or a cancel runs, nothing is sent either, not even a
// probe; once it has ended the next request is the probe again.
TEST_F(StoreTest, AfterNoAnswerNothingIsSentForAQuietPauseNorWhileAStopRuns) {
  ClientOptions o;
  o.Bounds = watchHangBounds();
  o.Bounds.Search = milliseconds(300);
  o.HeldAfter = std::chrono::seconds(2);

  // A pause far longer than the checks below take on any machine.
  o.Watch = IndexWatch::New(std::chrono::minutes(10));
  Client paused(qd->URL(), "vemo", o);
  qd->SetFault(QdrantStandIn::kSearch, {.Stall = true});
  EXPECT_ERR_IS(paused.Search(unit(0), Filter(), 1), ErrHeld);
  qd->ClearFaults(QdrantStandIn::kSearch);
  const int counts = qd->Calls(QdrantStandIn::kGetCollection);
  const int searches = qd->Calls(QdrantStandIn::kSearch);
  for (int i = 0; i < 3; ++i) {
    EXPECT_ERR_IS(paused.Count(), ErrNotAnswering);
    EXPECT_ERR_IS(paused.Search(unit(0), Filter(), 1), ErrNotAnswering);
  }
  EXPECT_EQ(qd->Calls(QdrantStandIn::kGetCollection), counts) << "a request was sent during the pause";
  EXPECT_EQ(qd->Calls(QdrantStandIn::kSearch), searches) << "a request was sent during the pause";
  // A look of its own that found the index answering ends the pause.
  paused.Options().Watch->Answered();
  EXPECT_OK(paused.Count());
  EXPECT_EQ(qd->Calls(QdrantStandIn::kGetCollection), counts + 1);

  // Without a pause, a stop in progress alone keeps every request unsent.
  o.Watch = IndexWatch::New(milliseconds(0));
  Client stopping(qd->URL(), "vemo", o);
  qd->SetFault(QdrantStandIn::kSearch, {.Stall = true});
  EXPECT_ERR_IS(stopping.Search(unit(0), Filter(), 1), ErrHeld);
  qd->ClearFaults(QdrantStandIn::kSearch);
  auto [stopCtx, stopped] = core::WithCancel(core::Context::Background());
  core::CancelScope release(stopped);
  o.Watch->EndHeldUntil(stopCtx);
  const int before = qd->Calls(QdrantStandIn::kGetCollection);
  EXPECT_ERR_IS(stopping.Count(), ErrNotAnswering);
  EXPECT_ERR_IS(stopping.Count(), ErrNotAnswering);
  EXPECT_EQ(qd->Calls(QdrantStandIn::kGetCollection), before) << "a probe was sent while the stop ran";
  stopped();
  EXPECT_OK(stopping.Count());
  EXPECT_EQ(qd->Calls(QdrantStandIn::kGetCollection), before + 1);
  EXPECT_EQ(o.Watch->Now(), (IndexWatch::State{0, false}));
}

}  // namespace
}  // namespace vemo::store
