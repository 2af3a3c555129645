#include "internal/agent/answer_material.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/core/json.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/learning/learning_json.h"
#include "internal/learning/patterns.h"
#include "internal/persist/persist_json.h"
#include "internal/store/store.h"
#include "tests/support/assertions.h"
#include "tests/support/cosine.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::agent {
namespace {

namespace json = core::json;
using demo::QdrantStandIn;

std::string compact(const json::Value& v) { return json::Marshal(v).value(); }

store::Hit hit(double score, std::string doc, std::string hash = "", json::Value chunk = json::Value()) {
  store::Hit h;
  h.Score = score;
  if (!doc.empty()) h.Payload["doc_id"] = json::Value(doc);
  if (!hash.empty()) {
    h.Payload["content_hash"] = json::Value(hash);
    h.Payload["level"] = json::Value("leaf");
  }
  if (!chunk.IsNull()) h.Payload["chunk_index"] = chunk;
  return h;
}

std::vector<std::string> docs(const std::vector<store::Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) {
    auto it = h.Payload.find("text");
    out.push_back(it != h.Payload.end() ? it->second.String() : h.Payload.at("doc_id").String());
  }
  return out;
}

TEST(AnswerMaterial, BuildFilter) {
  struct Case {
    const char* name;
    std::string route;
    std::map<std::string, std::string> derived;
    std::vector<std::string> concepts;
    bool allowDerived;
    std::string want;
  };
  const Case cases[] = {
      {"local", "LOCAL", {}, {}, true, R"({"must":[{"key":"level","match":{"any":["leaf"]}}]})"},
      {"global, derived allowed",
       "GLOBAL",
       {},
       {},
       true,
       R"({"must":[{"key":"level","match":{"any":["doc_summary"]}}]})"},
      {"global, strict", "GLOBAL", {}, {}, false, R"({"must":[{"key":"level","match":{"any":["leaf"]}}]})"},
      {"other route text", "global", {}, {}, true, R"({"must":[{"key":"level","match":{"any":["leaf"]}}]})"},
      {"concepts and derived",
       "LOCAL",
       {{"source_type", "web"}},
       {"c1", "c2"},
       true,
       R"({"must":[{"key":"level","match":{"any":["leaf"]}},{"key":"concept_id","match":{"any":["c1","c2"]}},)"
       R"({"key":"source_type","match":{"value":"web"}}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(buildFilter(c.route, c.derived, c.concepts, c.allowDerived)), c.want) << c.name;
  }
  EXPECT_EQ(compact(approvedPatternFilter()),
            R"({"must":[{"key":"level","match":{"value":"pattern"}},{"key":"status","match":{"value":"validated"}}]})");
}

TEST(AnswerMaterial, NormalizedChunkIndex) {
  struct Case {
    const char* name;
    json::Value value;
    std::optional<int64_t> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"float whole", json::Value(2.0), 2},
      {"float minus one", json::Value(-1.0), -1},
      {"float fraction", json::Value(2.5), std::nullopt},
      {"float 2^63", json::Value(9223372036854775808.0), std::nullopt},
      {"float -2^63", json::Value(-9223372036854775808.0), std::numeric_limits<int64_t>::min()},
      {"NaN", json::Value(nan), std::nullopt},
      {"infinity", json::Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {"int64", json::Value(int64_t{-7}), -7},
      {"int8", json::Value(int8_t{5}), 5},
      {"uint32", json::Value(uint32_t{4000000000u}), 4000000000},
      {"uint64 that fits", json::Value(uint64_t{1} << 62), int64_t{1} << 62},
      {"uint64 too large", json::Value(std::numeric_limits<uint64_t>::max()), std::nullopt},
      {"text", json::Value("3"), std::nullopt},
      {"null", json::Value(), std::nullopt},
      {"bool", json::Value(true), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizedChunkIndex(c.value), c.want) << c.name;
}

TEST(AnswerMaterial, CollapseKeepsTheFirstOfEqualPassages) {
  std::vector<store::Hit> hits = {
      hit(0.9, "a", "h1", json::Value(0.0)),
      hit(0.8, "b", "h1", json::Value(0.0)),  // same passage
      hit(0.7, "c", "h1", json::Value(1.0)),  // other chunk
      hit(0.6, "d", "h2", json::Value(2.5)),
      hit(0.5, "e", "h2", json::Value(2.5)),  // fraction: no key
      hit(0.4, "f", "h3"),
      hit(0.3, "g", "h3"),  // no chunk index
      hit(0.2, "h", "h4", json::Value("1")),
      hit(0.1, "i", "h4", json::Value("1")),  // text: no key
  };
  EXPECT_EQ(docs(collapseEquivalentOriginalHits(hits)),
            (std::vector<std::string>{"a", "c", "d", "e", "f", "g", "h", "i"}));
  auto diffLevel = hits[1];
  diffLevel.Payload["level"] = json::Value("doc_summary");
  EXPECT_EQ(docs(collapseEquivalentOriginalHits({hits[0], diffLevel})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(collapseEquivalentOriginalHits({}).size(), 0u);
}

std::vector<store::Hit> sevenAndThree() {
  std::vector<store::Hit> hits;
  for (int i = 0; i < 7; ++i) {
    hits.push_back(hit(0.9 - i * 0.01, "A"));
    hits.back().Payload["text"] = json::Value("A" + std::to_string(i + 1));
  }
  for (const char* d : {"B", "C", "D"}) hits.push_back(hit(0.5, d));
  return hits;
}

TEST(AnswerMaterial, DiversityCapsEachDocumentAtThree) {
  using V = std::vector<std::string>;
  EXPECT_EQ(docs(diversifyOriginalHits(sevenAndThree(), 5)), (V{"A1", "A2", "A3", "B", "C"}));
  EXPECT_EQ(docs(diversifyOriginalHits(sevenAndThree(), 8)), (V{"A1", "A2", "A3", "B", "C", "D", "A4", "A5"}));
  EXPECT_EQ(diversifyOriginalHits(sevenAndThree(), 0).size(), 10u);
  EXPECT_EQ(diversifyOriginalHits(sevenAndThree(), 10).size(), 10u);
  // Hits without a document id never share a group.
  std::vector<store::Hit> unscoped(6, hit(0.5, ""));
  for (int i = 0; i < 6; ++i) unscoped[i].Payload["text"] = json::Value(std::to_string(i));
  EXPECT_EQ(docs(diversifyOriginalHits(unscoped, 5)), (V{"0", "1", "2", "3", "4"}));
}

TEST(AnswerMaterial, MergeIsStableAndCut) {
  std::vector<store::Hit> a = {hit(0.8, "a1"), hit(0.5, "a2")};
  std::vector<store::Hit> b = {hit(0.9, "b1"), hit(0.5, "b2"), hit(0.1, "b3")};
  using V = std::vector<std::string>;
  EXPECT_EQ(docs(mergeHits(a, b, 0)), (V{"b1", "a1", "a2", "b2", "b3"}));
  EXPECT_EQ(docs(mergeHits(a, b, 3)), (V{"b1", "a1", "a2"}));
  EXPECT_EQ(docs(mergeHits(a, a, 0)), (V{"a1", "a1", "a2", "a2"})) << "no de-duplication";
}

TEST(AnswerMaterial, NextSearchRewrite) {
  searchQuerySet seen;
  EXPECT_EQ(nextSearchRewrite("budget memo", "  travel rules 2023 \n", seen), "travel rules 2023");
  EXPECT_EQ(seen, searchQuerySet{"travel rules 2023"});
  struct Case {
    const char* name;
    std::string candidate;
  };
  const Case refused[] = {
      {"already tried", "Travel rules, 2023?"},
      {"same as the current query but for case and punctuation", "BUDGET: memo!"},
      {"empty", "   "},
      {"punctuation only", "?!..."},
      {"501 bytes", std::string(501, 'a')},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(nextSearchRewrite("budget memo", c.candidate, seen), std::nullopt) << c.name;
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(nextSearchRewrite("budget memo", std::string(500, 'a'), seen), std::string(500, 'a'));
  EXPECT_EQ(nextSearchRewrite("", std::string("\xff\0x", 3), seen), std::string("\xff\0x", 3));
}

TEST(AnswerMaterial, PrefersLocalRoute) {
  struct Case {
    const char* question;
    bool want;
  };
  const Case cases[] = {
      {"Who wrote it", true},        {"  WHAT is this", true},
      {"@notes budget", true},       {"the budget @notes", false},
      {"say \"hello\"", true},       {"say \u201chello\u201d", true},
      {"show \u201d", true},         {"according to the memo", true},
      {"how many cats", true},       {"how come", false},
      {"whom did she meet", false},  {"who", false},
      {"Explain the budget", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(prefersLocalRoute(c.question), c.want) << c.question;
}

// Whether a change of the learning store (which needs the write side of
// its change lock) can run now: it must finish within a few seconds.
bool writerCanRun(learning::Learning& l) {
  auto done = std::async(std::launch::async, [&] { return l.DeleteLesson("no-such-lesson"); });
  return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

constexpr size_t kAnswerMaterialDim = 64;
const std::string kQuestion = "what does the budget memo say about travel";

class AnswerMaterialSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto q = QdrantStandIn::Start();
    ASSERT_OK(q);
    qdrant = std::move(*q);
    ASSERT_OK(qdrant->CreateCollection("vemo", kAnswerMaterialDim));
    agent.Store = std::make_shared<store::Client>(qdrant->URL(), "vemo");
    learning = learning::LoadLearning(dir.path(), nullptr, agent.Store);
    ASSERT_OK(learning->PersistenceError());
    agent.Learning = learning;
    query = demo::HashEmbed(kQuestion, kAnswerMaterialDim);
  }

  void put(double cosine, store::PayloadMap payload) {
    store::Point p;
    p.ID = "00000000-0000-0000-0000-" + fmt::format("{:012d}", ++ids);
    p.Vector = testsupport::VectorAtCosine(query, cosine, ids);
    p.Payload = std::move(payload);
    std::vector<store::Point> one{std::move(p)};
    ASSERT_OK(agent.Store->Upsert(one));
  }
  void leaf(double cosine, std::string doc, std::string text, int chunk, std::string hash = "") {
    put(cosine, {{"level", json::Value("leaf")},
                 {"doc_id", json::Value(doc)},
                 {"text", json::Value(text)},
                 {"chunk_index", json::Value(double(chunk))},
                 {"content_hash", json::Value(hash.empty() ? text : hash)}});
  }
  // A note learning.json holds (written whole and loaded again, as this
  // fixture's store has no model to embed with), its point at the cosine.
  void note(double cosine, std::string text, std::string status = "validated") {
    learning::Pattern n;
    n.ID = fmt::format("00000000-0000-4000-8000-{:012d}", ++ids);
    n.Topic = "topic of " + text;
    n.Text = std::move(text);
    n.Status = std::move(status);
    notes.push_back(n);
    learning::learningDisk doc;
    doc.SchemaVersion = 2;
    doc.Patterns = notes;
    ASSERT_OK(persist::WriteJSON(dir / "learning.json", doc, 0600));
    learning = learning::LoadLearning(dir.path(), nullptr, agent.Store);
    ASSERT_OK(learning->PersistenceError());
    agent.Learning = learning;
    store::Point p{n.ID, testsupport::VectorAtCosine(query, cosine, ids), learning::patternPayload(n)};
    std::vector<store::Point> one{std::move(p)};
    ASSERT_OK(agent.Store->Upsert(one));
  }
  // Seven passages of document A, then three of B, C and D.
  void sevenAndThree() {
    for (int i = 0; i < 7; ++i) leaf(0.95 - i * 0.01, "A", "A" + std::to_string(i + 1), i);
    leaf(0.85, "B", "B", 0);
    leaf(0.84, "C", "C", 0);
    leaf(0.83, "D", "D", 0);
  }
  materialSearch search(std::string route = "LOCAL", std::map<std::string, std::string> derived = {},
                        bool allowDerived = true, int limit = 5, core::Context ctx = {}) {
    return agent.searchAnswerMaterialContext(ctx, query, route, derived, {}, allowDerived, limit);
  }

  vemo::testing::TempDir dir;
  std::unique_ptr<QdrantStandIn> qdrant;
  std::shared_ptr<learning::Learning> learning;
  Agent agent;
  std::vector<float> query;
  int ids = 0;
  std::vector<learning::Pattern> notes;
};

TEST_F(AnswerMaterialSearch, AsksOnceForThreeTimesTheLimitWithTheFilter) {
  sevenAndThree();
  std::vector<std::string> concepts = {"c9"};
  auto got = agent.searchAnswerMaterialContext({}, query, "LOCAL", {{"source_type", "web"}}, concepts, true, 5);
  ASSERT_OK(got.err);
  auto sent = qdrant->Requests(QdrantStandIn::kSearch);
  ASSERT_EQ(sent.size(), 1u) << "a derived filter adds no note search";
  json::Value body;
  ASSERT_OK(json::Unmarshal(sent[0].Body, body));
  EXPECT_EQ(body.Find("limit")->Int64(), 15);
  EXPECT_EQ(compact(*body.Find("filter")), compact(buildFilter("LOCAL", {{"source_type", "web"}}, concepts, true)));
}

TEST_F(AnswerMaterialSearch, SevenHitsOfOneDocument) {
  sevenAndThree();
  agent.Learning = nullptr;
  using V = std::vector<std::string>;
  auto five = search("LOCAL", {}, true, 5);
  ASSERT_OK(five.err);
  EXPECT_EQ(docs(five.hits), (V{"A1", "A2", "A3", "B", "C"}));
  auto eight = search("LOCAL", {}, true, 8);
  ASSERT_OK(eight.err);
  EXPECT_EQ(docs(eight.hits), (V{"A1", "A2", "A3", "B", "C", "D", "A4", "A5"}));
  EXPECT_NEAR(eight.hits[0].Score, 0.95, 1e-5) << "the stored cosine is the score";
}

TEST_F(AnswerMaterialSearch, EqualPassagesOfTwoDocumentsComeBackOnce) {
  leaf(0.9, "A", "same text", 0, "h");
  leaf(0.89, "B", "same text again", 0, "h");
  leaf(0.8, "B", "other", 1, "h");
  auto got = search("LOCAL", {}, false, 5);
  ASSERT_OK(got.err);
  EXPECT_EQ(docs(got.hits), (std::vector<std::string>{"same text", "other"}));
}

TEST_F(AnswerMaterialSearch, ValidatedNotesJoinOnlyWhenAllowed) {
  leaf(0.8, "A", "passage", 0);
  leaf(0.7, "B", "passage two", 0);
  note(0.99, "note");
  note(0.98, "draft note", "candidate");
  put(0.97, {{"level", json::Value("doc_summary")}, {"doc_id", json::Value("S")}, {"text", json::Value("summary")}});
  using V = std::vector<std::string>;

  auto with = search("LOCAL", {}, true, 2);
  ASSERT_OK(with.err);
  EXPECT_EQ(docs(with.hits), (V{"note", "passage"}));
  EXPECT_TRUE(writerCanRun(*learning)) << "the read is given back";
  auto sent = qdrant->Requests(QdrantStandIn::kSearch);
  json::Value body;
  ASSERT_OK(json::Unmarshal(sent[1].Body, body));
  EXPECT_EQ(body.Find("limit")->Int64(), 2) << "the note search is not over-fetched";
  EXPECT_EQ(compact(*body.Find("filter")), compact(approvedPatternFilter()));

  EXPECT_EQ(docs(search("GLOBAL", {}, true, 5).hits), (V{"note", "summary"}));
  EXPECT_EQ(docs(search("LOCAL", {}, false, 5).hits), (V{"passage", "passage two"})) << "strict";
  EXPECT_EQ(docs(search("GLOBAL", {}, false, 5).hits), (V{"passage", "passage two"})) << "strict, global";
  EXPECT_EQ(docs(search("LOCAL", {{"doc_id", "A"}}, true, 5).hits), (V{"passage"})) << "derived filter";
  agent.Learning = nullptr;
  EXPECT_EQ(docs(search("LOCAL", {}, true, 5).hits), (V{"passage", "passage two"})) << "no learning store";
}

// The read is taken after the passage search and held through the note
// search alone: a change started during a slow passage search runs at once,
// one started during a slow note search waits for it.
TEST_F(AnswerMaterialSearch, ReadHeldForTheNoteSearchAlone) {
  leaf(0.8, "A", "passage", 0);
  note(0.99, "note");
  for (int slow : {1, 2}) {
    SCOPED_TRACE(slow == 1 ? "slow passage search" : "slow note search");
    const int before = qdrant->Calls(QdrantStandIn::kSearch);
    // The slow search lasts 3 s, or 10 s where the change must not wait for
    // it: a change that waits takes about that long, one that does not is
    // done well within it even on a loaded machine (a file write and its
    // sync).
    const auto delay = std::chrono::milliseconds(slow == 1 ? 10000 : 3000);
    qdrant->FailCall(QdrantStandIn::kSearch, before + slow, {.Delay = delay});
    std::chrono::steady_clock::duration writerTook{};
    std::jthread writer([&] {
      while (qdrant->Calls(QdrantStandIn::kSearch) < before + slow) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const auto start = std::chrono::steady_clock::now();
      (void)learning->DeleteLesson("no-such-lesson");
      writerTook = std::chrono::steady_clock::now() - start;
    });
    auto got = search();
    writer.join();
    ASSERT_OK(got.err);
    EXPECT_EQ(docs(got.hits), (std::vector<std::string>{"note", "passage"}));
    if (slow == 1) {
      EXPECT_LT(writerTook, std::chrono::milliseconds(7500));
    } else {
      EXPECT_GE(writerTook, std::chrono::milliseconds(1000));
    }
  }
}

TEST_F(AnswerMaterialSearch, UnhealthyOrBusyLearningStoreOmitsNotes) {
  leaf(0.8, "A", "passage", 0);
  note(0.99, "note");
  dir.Write("broken/learning.json", "null");
  agent.Learning = learning::LoadLearning(dir / "broken", nullptr, agent.Store);
  ASSERT_ERR(agent.Learning->PersistenceError());
  auto got = search();
  ASSERT_OK(got.err);
  EXPECT_EQ(docs(got.hits), (std::vector<std::string>{"passage"}));
  EXPECT_EQ(qdrant->Calls(QdrantStandIn::kSearch), 1) << "no note search";

  // Busy: a change holds the write side while its store request is slow,
  // for seconds past the search's own deadline: the search's passage
  // request fits that deadline on a loaded machine, its wait for the read
  // side never does.
  agent.Learning = learning;
  qdrant->FailCall(QdrantStandIn::kScroll, 1, {.Delay = std::chrono::milliseconds(6000)});
  std::jthread change([&] { (void)learning->DeleteLesson("no-such-lesson"); });
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return qdrant->Calls(QdrantStandIn::kScroll) >= 1; }))
      << "the learning change never reached its store request";
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(1500));
  core::CancelScope scope(cancel);
  got = search("LOCAL", {}, true, 5, ctx);
  ASSERT_OK(got.err);
  EXPECT_EQ(docs(got.hits), (std::vector<std::string>{"passage"}));
  EXPECT_EQ(qdrant->Calls(QdrantStandIn::kSearch), 2) << "no note search either time";
  change.join();
  EXPECT_TRUE(writerCanRun(*learning));
}

TEST_F(AnswerMaterialSearch, AFailedSearchFailsTheWholeCall) {
  leaf(0.8, "A", "passage", 0);
  note(0.99, "note");
  qdrant->FailWith(QdrantStandIn::kSearch, 2, 500, "notes broke");
  auto got = search();
  EXPECT_ERR(got.err);
  EXPECT_TRUE(got.hits.empty());
  EXPECT_TRUE(writerCanRun(*learning)) << "the read is given back after a failed note search";

  qdrant->FailWith(QdrantStandIn::kSearch, 3, 500, "passages broke");
  got = search();
  EXPECT_ERR(got.err);
  EXPECT_TRUE(got.hits.empty());
  EXPECT_EQ(qdrant->Calls(QdrantStandIn::kSearch), 3) << "no note search after a failed passage search";
  EXPECT_TRUE(writerCanRun(*learning));
}

// Whatever the index holds, a document point is kept only while its
// document's record names its version; other levels pass untouched.
TEST(AnswerMaterial, KeepRecordedHitsDropsWhatNoRecordNames) {
  auto at = [](std::string level, std::string doc, std::string hash) {
    store::Hit h;
    h.Payload["text"] = json::Value(level + ":" + doc + ":" + hash);
    if (!level.empty()) h.Payload["level"] = json::Value(level);
    if (!doc.empty()) h.Payload["doc_id"] = json::Value(doc);
    if (!hash.empty()) h.Payload["content_hash"] = json::Value(hash);
    return h;
  };
  std::map<std::string, int> asked;
  const recordedHashOf hashOf = [&](std::string_view doc) -> std::optional<std::string> {
    ++asked[std::string(doc)];
    if (doc == "A") return "hA";
    if (doc == "B") return "hB";
    return std::nullopt;
  };
  const std::vector<store::Hit> hits = {
      at("leaf", "A", "hA"),          // its record's version: kept
      at("leaf", "B", "hB-old"),      // an older version: dropped
      at("leaf", "R", "hR"),          // a removed document: dropped
      at("doc_summary", "A", "hA"),   // the summary of the recorded version: kept
      at("doc_summary", "R", "hR"),   // a removed document's summary: dropped
      at("", "A", "hA"),              // no level reads as a document point
      at("leaf", "A", ""),            // no version: judged by its document
      at("leaf", "R", ""),            // no version, no record: dropped
      at("leaf", "", "hA"),           // no document: dropped
      at("pattern", "pattern-1", ""), // a note: not a document point
      at("concept", "concept-1", ""), // a concept: not a document point
      at("leaf", "A", "hA"),
  };
  const std::vector<std::string> want = {"leaf:A:hA",          "doc_summary:A:hA",   ":A:hA", "leaf:A:",
                                         "pattern:pattern-1:", "concept:concept-1:", "leaf:A:hA"};
  EXPECT_EQ(docs(keepRecordedHits(hits, hashOf)), want);
  EXPECT_EQ(asked, (std::map<std::string, int>{{"A", 1}, {"B", 1}, {"R", 1}})) << "once per document";
}

// The answer search over a library whose index holds a removed note's
// passages (the best of all; the first equal to a recorded passage, same
// text and place) and an older version's: neither is handed on, the limit
// is filled from recorded passages by asking the store again with the
// dropped documents and versions left out and a page twice as wide, until
// it is filled or the index has no more: never an empty answer while a
// recorded passage exists.
TEST_F(AnswerMaterialSearch, PassagesTheRecordsDoNotNameAreNeverCited) {
  agent.Learning = nullptr;
  agent.Manifest = indexer::LoadManifest(dir.path() + "/library");
  ASSERT_OK(agent.Manifest->PersistenceError());
  auto record = [&](std::string doc, std::string hash) {
    indexer::DocRecord r;
    r.DocID = std::move(doc);
    r.Title = r.DocID;
    r.SourceType = "book";
    r.Origin = "/notes/" + r.DocID + ".md";
    r.Hash = std::move(hash);
    r.IndexedAt = core::Now();
    ASSERT_OK(agent.Manifest->Record(r));
  };
  record("kept", "h-kept");
  record("changed", "h-new");
  for (int i = 0; i < 12; ++i) {
    leaf(0.99 - i * 0.005, "removed", "removed " + std::to_string(i + 1), i, i == 0 ? "h-kept" : "h-removed");
  }
  leaf(0.92, "changed", "changed old 1", 0, "h-old");
  leaf(0.91, "changed", "changed old 2", 1, "h-old");
  leaf(0.90, "kept", "kept 1", 0, "h-kept");
  leaf(0.89, "kept", "kept 2", 1, "h-kept");
  leaf(0.88, "kept", "kept 3", 2, "h-kept");

  auto limitsAsked = [&] {
    std::vector<int64_t> out;
    for (const auto& r : qdrant->Requests(QdrantStandIn::kSearch)) {
      json::Value body;
      EXPECT_OK(json::Unmarshal(r.Body, body));
      out.push_back(body.Find("limit") ? body.Find("limit")->Int64() : -1);
    }
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    int limit;
    V want;
    std::vector<int64_t> asked;
  };
  const Case cases[] = {
      // 14 dropped of a full page of 15; the second page, without them,
      // holds the three recorded passages and ends the index; kept 1 stays
      // though removed 1 is the same passage.
      {5, {"kept 1", "kept 2", "kept 3"}, {15, 30}},
      {3, {"kept 1", "kept 2", "kept 3"}, {9, 18}},
      {2, {"kept 1", "kept 2"}, {6, 12}},
      // A first page of removed passages only: the second, without them,
      // reaches the recorded one.
      {1, {"kept 1"}, {3, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    qdrant->ClearRecord();
    auto got = search("LOCAL", {}, false, c.limit);
    ASSERT_OK(got.err);
    EXPECT_EQ(docs(got.hits), c.want);
    EXPECT_EQ(limitsAsked(), c.asked);
  }
  // The second search of the last case left out what the first dropped: the
  // removed note, by its id.
  const auto sent = qdrant->Requests(QdrantStandIn::kSearch);
  ASSERT_EQ(sent.size(), 2u);
  json::Value second;
  ASSERT_OK(json::Unmarshal(sent[1].Body, second));
  EXPECT_EQ(compact(*second.Find("filter")->Find("must_not")),
            R"([{"key":"doc_id","match":{"any":["removed"]}}])");

  // The records as they stand when the question is asked: once the removed
  // note's passages are gone and the changed note's record names the older
  // version, nothing is dropped and one request of three times the limit is
  // all.
  ASSERT_OK(agent.Store->DeleteByDoc("removed"));
  record("changed", "h-old");
  qdrant->ClearRecord();
  auto got = search("LOCAL", {}, false, 2);
  ASSERT_OK(got.err);
  EXPECT_EQ(docs(got.hits), (V{"changed old 1", "changed old 2"}));
  EXPECT_EQ(limitsAsked(), (std::vector<int64_t>{6}));
}

}  // namespace
}  // namespace vemo::agent
