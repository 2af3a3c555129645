// Coverage: documents from hits, the coverage reading with a scripted
// search, the library search over the Qdrant and Ollama stand-ins with
// passages at chosen scores, and the gap log.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/core/crypto.h"
#include "internal/core/json_value.h"
#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/llm/llm.h"
#include "internal/server/guide/zu_gap.h"
#include "internal/server/guide/zu_readings.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "tests/server/guide/base_fixture.h"
#include "tests/server/harness.h"
#include "tests/support/assertions.h"
#include "tests/support/cosine.h"
#include "internal/demo/ollama_standin.h"
#include "tests/support/temp_dir.h"

namespace vemo::server::testing {
namespace {

using core::json::Value;
using Strings = std::vector<std::string>;

store::Hit gapHit(std::string docID, std::string title = "", double score = 0.5) {
  store::Hit h;
  h.Score = score;
  if (!docID.empty()) h.Payload["doc_id"] = Value(docID);
  if (!title.empty()) h.Payload["title"] = Value(title);
  return h;
}

std::vector<std::pair<std::string, int64_t>> counts(const std::vector<ZUBaseCite>& docs) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const ZUBaseCite& d : docs) out.emplace_back(d.Title, d.Notes);
  return out;
}

indexer::DocRecord record(std::string id, std::string title) {
  indexer::DocRecord r;
  r.DocID = std::move(id);
  r.Title = std::move(title);
  r.Origin = "/docs/" + r.DocID;
  r.Hash = "h-" + r.DocID;
  r.Chunks = 1;
  r.IndexedAt = core::Now();
  return r;
}

TEST(ZUCoverage, DocumentsFromHits) {
  vemo::testing::TempDir dir;
  auto engine = std::make_shared<indexer::Indexer>();
  engine->Manifest = indexer::LoadManifest(dir.path());
  ASSERT_OK(engine->Manifest->Record(record("m1", "  Manifest title  ")));

  // 60 hits of three documents, interleaved: 30, 20 and 10.
  std::vector<store::Hit> sixty;
  for (int i = 0; i < 60; ++i) {
    if (i % 6 < 3) {
      sixty.push_back(gapHit("a", "A"));
    } else if (i % 6 < 5) {
      sixty.push_back(gapHit("b", "B"));
    } else {
      sixty.push_back(gapHit("c", "C"));
    }
  }
  std::vector<store::Hit> seven;
  for (int d = 0; d < 7; ++d) {
    for (int k = 0; k <= d; ++k) seven.push_back(gapHit("d" + std::to_string(d), "D" + std::to_string(d)));
  }

  struct Case {
    const char* name;
    std::vector<store::Hit> hits;
    std::vector<std::pair<std::string, int64_t>> want;
  } cases[] = {
      {"sixty hits of three documents", sixty, {{"A", 30}, {"B", 20}, {"C", 10}}},
      {"seven documents, five named", seven, {{"D6", 7}, {"D5", 6}, {"D4", 5}, {"D3", 4}, {"D2", 3}}},
      {"equal counts keep the order of their best passage",
       {gapHit("x", "X"), gapHit("y", "Y"), gapHit("y", "Y"), gapHit("x", "X"), gapHit("z", "Z")},
       {{"X", 2}, {"Y", 2}, {"Z", 1}}},
      {"the manifest's title wins; untitled and id-less hits are left out",
       {gapHit("m1", "Payload title"), gapHit("gone"), gapHit(""), gapHit("gone"), gapHit("t", "T")},
       {{"Manifest title", 1}, {"T", 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(counts(zuCoverage(c.hits, engine.get(), zuCoverShown)), c.want) << c.name;
  }
  store::Hit numeric;
  numeric.Payload["doc_id"] = Value(int64_t{7});
  numeric.Payload["title"] = Value("Numbered");
  EXPECT_TRUE(zuCoverage({numeric}, nullptr, 5).empty()) << "a doc_id that is not text";
  EXPECT_EQ(zuCoverage({gapHit("m1", "Payload title")}, nullptr, 5)[0].Title, "Payload title") << "without an engine";
}

class scriptedSearch : public zuLibrarySearch {
 public:
  core::Result<std::vector<store::Hit>> result;
  mutable std::vector<std::pair<std::string, int>> calls;
  core::Result<std::vector<store::Hit>> CoverSearch(const core::Context&, std::string_view subject,
                                                    int limit) const override {
    calls.emplace_back(std::string(subject), limit);
    return result;
  }
};

TEST(ZUCoverage, TheCoverageReading) {
  const appmanifest::Loaded list = baseList();
  scriptedSearch found;
  std::vector<store::Hit> hits;
  for (int i = 0; i < 3; ++i) hits.push_back(gapHit("a", "Lease law"));
  hits.push_back(gapHit("b", "Tax <script>&"));
  found.result = hits;

  ZUReply r;
  EXPECT_EQ(zuAnswerCoverage(list, r, "rent \"caps\"", &found, readBase(4, 9), nullptr), zuCoverOutcome::named);
  EXPECT_EQ(found.calls, (std::vector<std::pair<std::string, int>>{{"rent \"caps\"", 60}}));
  EXPECT_EQ(r.Answer, "These documents hold passages that match \"rent \\\"caps\\\"\".");
  EXPECT_EQ(factTexts(r), (Strings{"Lease law — 3 matching passages", "Tax <script>& — 1 matching passage"}));
  for (const ZUFact& f : r.Facts) EXPECT_EQ(f.Source, "from a search of your library, 4 matching passages in 2 sources");
  EXPECT_EQ(cardKinds(r), (Strings{"draft", "ask", "open"}));
  EXPECT_EQ(r.Candidates[0].DocIDs, (Strings{"a", "b"}));
  EXPECT_EQ(r.Candidates[0].Label, "Draft a note on rent \"caps\"");
  EXPECT_EQ(r.Candidates[1].Question, "What do my sources say about rent \"caps\"?");
  EXPECT_EQ(r.Route, zuCoverRoute);
  EXPECT_TRUE(r.Note.starts_with("These are titles and counts."));

  scriptedSearch none;
  none.result = std::vector<store::Hit>{gapHit("gone")};
  ZUReply n;
  EXPECT_EQ(zuAnswerCoverage(list, n, "mars", &none, readBase(4, 9), nullptr), zuCoverOutcome::nothingMatched);
  EXPECT_EQ(n.Answer, "No passage in your library matched \"mars\".");
  EXPECT_EQ(factTexts(n), Strings{"Nothing matched."});
  EXPECT_EQ(n.Facts[0].Source, "from a search of your library, 0 matching passages in 0 sources");
  EXPECT_EQ(cardKinds(n), (Strings{"ask", "open"}));

  scriptedSearch failing;
  failing.result = std::unexpected(core::NewError("qdrant search: connection refused"));
  ZUReply f;
  EXPECT_EQ(zuAnswerCoverage(list, f, "mars", &failing, readBase(4, 9), nullptr), zuCoverOutcome::failed);
  EXPECT_EQ(f.Answer,
            "I could not search your library for \"mars\" just now, so I will not name any document. The search "
            "reported: qdrant search: connection refused.");
  EXPECT_TRUE(f.Facts.empty());

  ZUReply unavailable;
  EXPECT_EQ(zuAnswerCoverage(list, unavailable, "mars", nullptr, readBase(4, 9), nullptr),
            zuCoverOutcome::unavailable);
  EXPECT_EQ(unavailable.Answer, zuCannotRead("your library's search"));

  for (const ZUBase& empty : {readBase(0, 0), ZUBase{}}) {
    scriptedSearch untouched;
    ZUReply e;
    EXPECT_EQ(zuAnswerCoverage(list, e, "mars", &untouched, empty, nullptr), zuCoverOutcome::emptyLibrary);
    EXPECT_EQ(e.Answer, "Your library holds no sources yet, so nothing can cover that.");
    EXPECT_EQ(factTexts(e), Strings{"Nothing has been added to this library."});
    EXPECT_EQ(cardTargets(e), Strings{"#nav-add"});
    EXPECT_TRUE(untouched.calls.empty());
  }
}

TEST(ZUCoverage, BaseCitation) {
  EXPECT_EQ(zuBaseCitation({{"1", "A"}, {"2", "B"}, {"3", "A"}, {"4", ""}}),
            "read from your own base on this computer — A; B");
  EXPECT_EQ(zuBaseCitation({}), "read from your own base on this computer — nothing was available to read");
}

// The library search over the stand-ins: only passages ("leaf") come back,
// best first, at most the limit; a failed embedding is returned unchanged.
TEST(ZUCoverage, AgentSearchOverTheStandIns) {
  constexpr size_t dim = 16;
  HarnessOptions o{.collection = false, .serve = false};
  o.ollama.Installed = demo::OllamaStandIn::DefaultModels(dim);
  Harness h(o);
  ASSERT_OK(h.qdrant->CreateCollection("vemo", dim));
  auto agent = std::make_shared<agent::Agent>();
  agent->LLM = std::make_shared<llm::Client>(h.cfg.OllamaURL, "bge-m3:latest", "qwen2.5:3b", "", 0, 0,
                                             llm::ClientOptions{.Warmup = false});
  agent->Store = std::make_shared<store::Client>(h.cfg.QdrantURL, "vemo");
  h.srv->Agent = agent;

  const std::string subject = "rent control in the city";
  std::vector<float> q = demo::HashEmbed(subject, dim);
  std::vector<store::Point> points;
  auto add = [&](std::string doc, int n, double score, std::string level) {
    store::Point p;
    p.ID = indexer::pointID(core::SHA256Hex(doc), n);
    p.Vector = testsupport::VectorAtCosine(q, score, static_cast<uint64_t>(points.size() + 1));
    p.Payload["doc_id"] = Value(doc);
    p.Payload["title"] = Value("Title " + doc);
    p.Payload["level"] = Value(level);
    points.push_back(std::move(p));
  };
  add("a", 0, 0.9, "leaf");
  add("a", 1, 0.7, "leaf");
  add("b", 0, 0.8, "leaf");
  add("s", 0, 0.99, "summary");
  add("z", 0, 0.95, "zu_event");
  ASSERT_OK(agent->Store->Upsert(points));

  std::shared_ptr<zuLibrarySearch> search = h.srv->zuSearch();
  ASSERT_NE(search, nullptr);
  auto hits = search->CoverSearch(core::Context::Background(), subject, 2);
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].Payload.at("doc_id").String(), "a");
  EXPECT_NEAR((*hits)[0].Score, 0.9, 1e-4);
  EXPECT_EQ((*hits)[1].Payload.at("doc_id").String(), "b");

  h.ollama->FailWith(demo::OllamaStandIn::kEmbed, 0, 500, "model not loaded");
  auto failed = search->CoverSearch(core::Context::Background(), subject, 60);
  ASSERT_ERR(failed);
  EXPECT_TRUE(core::Contains(failed.error().message(), "model not loaded")) << failed.error().message();
  ZUReply r;
  EXPECT_EQ(zuAnswerCoverage(baseList(), r, subject, search.get(), readBase(3, 4), nullptr), zuCoverOutcome::failed);
  EXPECT_TRUE(core::Contains(r.Answer, "The search reported: " + failed.error().message() + "."))
      << r.Answer;
  EXPECT_TRUE(r.Answer.ends_with(".")) << r.Answer;

  zuAgentSearch none(nullptr);
  auto unavailable = none.CoverSearch(core::Context::Background(), subject, 60);
  ASSERT_ERR_IS(unavailable, errZUSearchUnavailable);
  EXPECT_EQ(unavailable.error().message(), "the library search is not available in this session");
  h.srv->Agent = nullptr;
  EXPECT_EQ(h.srv->zuSearch(), nullptr);
}

// The cover search counts only what the library records: passages of a
// document it no longer has and of an older version of one it has are
// never cover, however many of them rank first (more than a whole page of
// the search), and the recorded passages beneath them are found and
// counted.
TEST(ZUCoverage, OnlyRecordedPassagesAreCover) {
  constexpr size_t dim = 16;
  HarnessOptions o{.collection = false, .serve = false};
  o.ollama.Installed = demo::OllamaStandIn::DefaultModels(dim);
  Harness h(o);
  ASSERT_OK(h.qdrant->CreateCollection("vemo", dim));
  vemo::testing::TempDir data;
  auto agent = std::make_shared<agent::Agent>();
  agent->LLM = std::make_shared<llm::Client>(h.cfg.OllamaURL, "bge-m3:latest", "qwen2.5:3b", "", 0, 0,
                                             llm::ClientOptions{.Warmup = false});
  agent->Store = std::make_shared<store::Client>(h.cfg.QdrantURL, "vemo");
  agent->Manifest = indexer::LoadManifest(data.path());
  ASSERT_OK(agent->Manifest->PersistenceError());
  h.srv->Agent = agent;
  indexer::Indexer engine;
  engine.Manifest = agent->Manifest;
  // Recorded: "kept" at its version, "changed" at a newer one than most of
  // its passages.
  ASSERT_OK(agent->Manifest->Record(record("kept", "Rent control handbook")));
  indexer::DocRecord changed = record("changed", "Tenancy notes");
  changed.Hash = "h-changed-new";
  ASSERT_OK(agent->Manifest->Record(changed));

  const std::string subject = "rent control in the city";
  std::vector<float> q = demo::HashEmbed(subject, dim);
  std::vector<store::Point> points;
  auto add = [&](std::string doc, std::string hash, double score) {
    store::Point p;
    p.ID = indexer::pointID(core::SHA256Hex(doc + hash), static_cast<int>(points.size()));
    p.Vector = testsupport::VectorAtCosine(q, score, static_cast<uint64_t>(points.size() + 1));
    p.Payload["doc_id"] = Value(doc);
    p.Payload["title"] = Value("Title " + doc);
    p.Payload["level"] = Value("leaf");
    p.Payload["content_hash"] = Value(hash);
    points.push_back(std::move(p));
  };
  // 200 passages above the recorded ones: 120 of removed documents, 80 of
  // the older version of "changed".
  for (int i = 0; i < 120; ++i) add("removed-" + std::to_string(i % 40), "h-removed", 0.99 - 0.0001 * i);
  for (int i = 0; i < 80; ++i) add("changed", "h-changed-old", 0.98 - 0.0001 * i);
  add("kept", "h-kept", 0.7);
  add("kept", "h-kept", 0.69);
  add("changed", "h-changed-new", 0.68);
  ASSERT_OK(agent->Store->Upsert(points));

  std::shared_ptr<zuLibrarySearch> search = h.srv->zuSearch();
  ASSERT_NE(search, nullptr);
  auto hits = search->CoverSearch(core::Context::Background(), subject, zuCoverPassages);
  ASSERT_OK(hits);
  EXPECT_EQ(counts(zuCoverage(*hits, &engine, zuCoverShown)),
            (std::vector<std::pair<std::string, int64_t>>{{"Rent control handbook", 2}, {"Tenancy notes", 1}}));

  ZUReply r;
  EXPECT_EQ(zuAnswerCoverage(baseList(), r, subject, search.get(), readBase(2, 3), &engine), zuCoverOutcome::named);
  EXPECT_EQ(factTexts(r), (Strings{"Rent control handbook — 2 matching passages", "Tenancy notes — 1 matching passage"}));

  // Nothing recorded matches: nothing is named, whatever the index holds.
  ASSERT_OK(agent->Manifest->Remove("kept"));
  ASSERT_OK(agent->Manifest->Remove("changed"));
  ZUReply none;
  EXPECT_EQ(zuAnswerCoverage(baseList(), none, subject, search.get(), readBase(2, 3), &engine),
            zuCoverOutcome::nothingMatched);
  h.srv->Agent = nullptr;
}

appmanifest::Resolution coverage(std::string subject) { return readingOf("coverage", {}, std::move(subject)); }

ZUReply outcome(zuCoverOutcome o) {
  ZUReply r;
  r.Outcome = o;
  return r;
}

TEST(ZUGapLog, WhatIsNotedAndHowItIsRead) {
  core::Time now = core::Now();
  zuSessionLog log([&now] { return now; });
  auto tick = [&now] { now = now.Add(core::Second); };

  // Only what nothing covered is noted, and only for a coverage reading.
  log.noteCoverage(coverage("named"), outcome(zuCoverOutcome::named));
  log.noteCoverage(coverage("empty"), outcome(zuCoverOutcome::emptyLibrary));
  log.noteCoverage(readingOf("library", {}, "subject"), outcome(zuCoverOutcome::failed));
  log.noteCoverage(coverage("  \t "), outcome(zuCoverOutcome::failed));
  EXPECT_TRUE(log.gaps(1).empty());

  // One subject in three letter cases: one gap, kept as first asked.
  log.noteCoverage(coverage(" Rent Caps"), outcome(zuCoverOutcome::nothingMatched));
  tick();
  log.noteCoverage(coverage("rent caps "), outcome(zuCoverOutcome::failed));
  tick();
  log.noteCoverage(coverage("RENT CAPS"), outcome(zuCoverOutcome::unavailable));
  std::vector<zuGap> g = log.gaps(zuGapAsks);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Subject, " Rent Caps");
  EXPECT_EQ(g[0].Count, 3);
  EXPECT_TRUE(g[0].First.Before(g[0].Last));

  // gaps(3) over subjects noted 5, 3 and 2 times, and a second one noted 3
  // times more recently.
  auto noteTimes = [&](const std::string& s, int n) {
    for (int i = 0; i < n; ++i) {
      tick();
      log.noteCoverage(coverage(s), outcome(zuCoverOutcome::nothingMatched));
    }
  };
  noteTimes("five", 5);
  noteTimes("two", 2);
  noteTimes("three", 3);
  std::vector<std::string> order;
  for (const zuGap& x : log.gaps(3)) order.push_back(x.Subject + "=" + std::to_string(x.Count));
  EXPECT_EQ(order, (Strings{"five=5", "three=3", " Rent Caps=3"}));
}

TEST(ZUGapLog, TheFiftyFirstSubjectPushesOutTheLeastRecentlyAsked) {
  core::Time now = core::Now();
  zuSessionLog log([&now] { return now; });
  for (int i = 0; i < 50; ++i) {
    now = now.Add(core::Second);
    log.noteCoverage(coverage("s" + std::to_string(i)), outcome(zuCoverOutcome::nothingMatched));
  }
  // s0 asked again: s1 is now the least recently asked.
  now = now.Add(core::Second);
  log.noteCoverage(coverage("s0"), outcome(zuCoverOutcome::nothingMatched));
  EXPECT_EQ(log.gaps(1).size(), 50u);
  now = now.Add(core::Second);
  log.noteCoverage(coverage("s50"), outcome(zuCoverOutcome::nothingMatched));
  std::vector<zuGap> all = log.gaps(1);
  ASSERT_EQ(all.size(), 50u);
  bool hasS0 = false, hasS1 = false, hasS50 = false;
  for (const zuGap& x : all) {
    hasS0 |= x.Subject == "s0";
    hasS1 |= x.Subject == "s1";
    hasS50 |= x.Subject == "s50";
  }
  EXPECT_TRUE(hasS0);
  EXPECT_FALSE(hasS1);
  EXPECT_TRUE(hasS50);
}

}  // namespace
}  // namespace vemo::server::testing
