// One reading of the person's base over a real manifest and learning store
// in a temporary folder, with jobs held running through the job system; its
// JSON through GET /api/zu/base (null and [] kept apart, hostile titles
// escaped); the most-cited list; dates around midnight in two zones; and
// zuAnswer's dispatch of base and refusal questions with the embedded list.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/core/strings.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/learning/patterns.h"
#include "internal/server/guide/zu_actions.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_gap.h"
#include "internal/server/guide/zu_lang.h"
#include "internal/server/guide/zu_readings.h"
#include "internal/server/guide/zu_refusal.h"
#include "internal/server/guide/zu_tasks.h"
#include "internal/server/guide/zu_understand.h"
#include "internal/server/server.h"
#include "tests/server/guide/base_fixture.h"
#include "tests/server/harness.h"
#include "tests/support/assertions.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::server::testing {
namespace {

using core::json::Value;
using Strings = std::vector<std::string>;

core::Time at(std::string_view rfc3339) {
  auto t = core::ParseRFC3339(rfc3339);
  EXPECT_OK(t);
  return t ? *t : core::Time{};
}

indexer::DocRecord doc(std::string id, std::string title, std::string collection, std::string perspective,
                       int64_t chunks, std::string when) {
  indexer::DocRecord r;
  r.DocID = std::move(id);
  r.Title = std::move(title);
  r.Origin = "/origin/" + r.DocID;
  r.Hash = "hash-" + r.DocID;
  r.Collection = std::move(collection);
  r.Perspective = std::move(perspective);
  r.Chunks = chunks;
  if (!when.empty()) r.IndexedAt = at(when);
  return r;
}

const Value& member(const Value& v, std::string_view key) {
  static const Value null;
  const Value* m = v.Find(key);
  return m ? *m : null;
}

using testsupport::ZoneScope;

TEST(ZUBaseText, DatesAroundMidnightInTwoZones) {
  struct Case {
    const char* zone;
    const char* when;
    const char* day;
  } cases[] = {
      {"UTC", "2026-03-07T00:00:00Z", "7 March 2026"},
      {"UTC", "2026-03-07T23:59:59.999Z", "7 March 2026"},
      {"Europe/Skopje", "2026-03-07T23:30:00Z", "8 March 2026"},   // 00:30 CET
      {"Europe/Skopje", "2026-03-07T22:59:59Z", "7 March 2026"},   // 23:59 CET
      {"Europe/Skopje", "2026-07-31T22:00:00Z", "1 August 2026"},  // 00:00 CEST
      {"Europe/Skopje", "2026-07-31T21:59:59Z", "31 July 2026"},
      {"Europe/Skopje", "2026-03-29T00:30:00Z", "29 March 2026"},  // the night the clocks change
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.zone);
    EXPECT_EQ(zuDate(at(c.when)), c.day) << c.zone << " " << c.when;
  }
  EXPECT_EQ(zuDate(core::Time{}), "");
}

learning::Pattern note(std::string id, std::vector<learning::SourceRef> refs,
                       std::optional<std::vector<std::string>> ids = std::nullopt) {
  learning::Pattern p;
  p.ID = std::move(id);
  p.SourceRefs = std::move(refs);
  p.DocIDs = std::move(ids);
  return p;
}

learning::SourceRef ref(std::string id, std::string title = "") {
  learning::SourceRef r;
  r.DocID = std::move(id);
  r.Title = std::move(title);
  return r;
}

TEST(ZUBaseRead, MostCited) {
  vemo::testing::TempDir dir;
  auto engine = std::make_shared<indexer::Indexer>();
  engine->Manifest = indexer::LoadManifest(dir.path());
  ASSERT_OK(engine->Manifest->Record(doc("d1", "", "", "", 1, "2026-01-01T00:00:00Z")));
  auto d2 = doc("d2", "  Second  ", "", "", 1, "2026-01-01T00:00:00Z");
  ASSERT_OK(engine->Manifest->Record(d2));

  std::vector<learning::Pattern> notes = {
      // Names d1 twice (reference and id list): counts once.
      note("n1", {ref("d1", "Ref title"), ref("d1")}, Strings{"d1", ""}),
      note("n2", {}, Strings{"d1", "d2"}),
      // Gone from the manifest, titled by the latest reference.
      note("n3", {ref("gone", "Old title"), ref("")}),
      note("n4", {ref("gone", "Newer title"), ref("untitled")}),
  };
  std::vector<ZUBaseCite> got = zuMostCited(notes, engine.get(), 3);
  // d1 has no title of its own: it shows by its origin.
  EXPECT_EQ(got, (std::vector<ZUBaseCite>{{"d1", "/origin/d1", 2}, {"", "Newer title", 2}, {"d2", "Second", 1}}));
  std::vector<ZUBaseCite> all = zuMostCited(notes, engine.get(), 10);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3], (ZUBaseCite{"", std::string(zuGoneSource), 1}));
  std::vector<ZUBaseCite> noEngine = zuMostCited(notes, nullptr, 10);
  EXPECT_EQ(noEngine[0], (ZUBaseCite{"", "Newer title", 2})) << "without a manifest no id is set";
  EXPECT_TRUE(zuMostCited({note("n", {})}, engine.get(), 3).empty());
}

TEST(ZUBaseRead, NewestAndUnfiled) {
  std::vector<indexer::DocRecord> records;
  for (int i = 0; i < 8; ++i) {
    records.push_back(doc("d" + std::to_string(i), "Doc " + std::to_string(i), i % 2 ? "Law" : " ", "", 1,
                          "2026-03-0" + std::to_string(i + 1) + "T12:00:00Z"));
  }
  records.push_back(doc("zero", "Zero time", "", "", 1, ""));
  records.push_back(doc("tie", "Tie", "", "", 1, "2026-03-08T12:00:00Z"));
  ZoneScope zone("UTC");
  std::vector<ZUBaseDoc> newest = zuNewest(records, zuNewestShown);
  Strings titles;
  for (const auto& d : newest) titles.push_back(d.Title);
  EXPECT_EQ(titles, (Strings{"Doc 7", "Tie", "Doc 6", "Doc 5", "Doc 4"})) << "equal times keep their order";
  EXPECT_EQ(newest[0].Added, "8 March 2026");
  Strings unfiled;
  for (const auto& d : zuUnfiled(records)) unfiled.push_back(d.DocID + ":" + d.Added);
  EXPECT_EQ(unfiled, (Strings{"tie:8 March 2026", "d6:7 March 2026", "d4:5 March 2026", "d2:3 March 2026",
                              "d0:1 March 2026", "zero:"}));
}

// A served Server with a real manifest and learning store, and an answer
// engine that carries the store.
struct BaseServer {
  BaseServer() : h(HarnessOptions{.standins = false}) {}
  void withLearning(std::string_view json) {
    h.dir.Write("learning.json", json);
    store = learning::LoadLearning(h.dir.path(), nullptr, nullptr);
    ASSERT_OK(store->PersistenceError());
    auto engine = std::make_shared<agent::Agent>();
    engine->Learning = store;
    h.srv->Agent = engine;
  }
  Value getBase() {
    auto resp = h.get("/api/zu/base");
    EXPECT_OK(resp);
    Value v;
    if (resp) {
      EXPECT_EQ(resp->Status, 200) << resp->Body;
      EXPECT_OK(core::json::Unmarshal(resp->Body, v));
      body = resp->Body;
    }
    return v;
  }
  Harness h;
  std::shared_ptr<learning::Learning> store;
  std::string body;
};

constexpr std::string_view kLearning = R"({"schema_version":2,
 "lessons":[{"id":"l1","text":"Be brief.","scope":"","created":"2026-01-01T00:00:00Z"},
            {"id":"l2","text":"Cite.","scope":"","created":"2026-01-01T00:00:00Z"}],
 "patterns":[
  {"id":"p1","topic":"Rent","text":"t","systems":null,"doc_ids":["d1"],"origin":"connected_model","status":"candidate","created":"2026-01-01T00:00:00Z"},
  {"id":"p2","topic":"Tax","text":"t","systems":null,"doc_ids":["d1","d2"],"status":"validated","created":"2026-01-01T00:00:00Z"},
  {"id":"p3","topic":"Leases","text":"t","systems":null,"doc_ids":null,"status":"paused","created":"2026-01-01T00:00:00Z"},
  {"id":"p4","topic":"Fees","text":"t","systems":null,"doc_ids":null,"stale_reason":"a source changed","status":"stale","created":"2026-01-01T00:00:00Z"},
  {"id":"p5","topic":"Caps","text":"t","systems":null,"doc_ids":null,"status":"stale","created":"2026-01-01T00:00:00Z"}],
 "proposals":{"q1":{"id":"q1","kind":"lesson","summary":"s","created":"2026-01-01T00:00:00Z"}}})";

TEST(ZUBaseRead, AFullReading) {
  BaseServer s;
  ASSERT_OK(s.h.manifest->RecordMany({doc("d1", "Lease <script>alert(1)</script> & co", "Law", "Tenant", 4,
                                          "2026-03-07T10:00:00Z"),
                                      doc("d2", "", "  ", "Owner", 3, "2026-03-08T10:00:00Z"),
                                      doc("d3", "Empty", "law", "", 0, "2026-03-09T10:00:00Z")}));
  s.withLearning(kLearning);

  // One job held running through the job system, one finished.
  std::atomic<bool> release{false};
  auto held = s.h.srv->startJob("held", [&](const core::Context& ctx, const jobLog&) {
    while (!release && !ctx.Err()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return core::Error();
  });
  auto done = s.h.srv->startJob("done", [](const core::Context&, const jobLog&) { return core::Error(); });
  ASSERT_TRUE(vemo::testing::WaitUntil([&] {
    for (const auto& j : s.h.srv->jobsSnapshot()) {
      if (j.ID == done->ID && j.Status == "running") return false;
    }
    return true;
  }));

  ZUBase b = s.h.srv->zuReadBase();
  EXPECT_TRUE(b.LibraryRead);
  EXPECT_EQ(b.Sources, 3);
  EXPECT_EQ(b.Passages, 7);
  EXPECT_EQ(b.Collections, (Strings{"Law", "law"}));
  EXPECT_EQ(b.Perspectives, (Strings{"Owner", "Tenant"}));
  EXPECT_EQ(b.Unfiled, 1);
  ASSERT_EQ(b.UnfiledSources.size(), 1u);
  EXPECT_EQ(b.UnfiledSources[0].Title, "/origin/d2");
  ASSERT_TRUE(b.Newest.has_value());
  EXPECT_EQ(b.Newest->size(), 3u);
  EXPECT_EQ((*b.Newest)[0].DocID, "d3");
  EXPECT_EQ((*b.Newest)[0].Origin, "/origin/d3");
  EXPECT_TRUE(b.NotesRead);
  EXPECT_EQ(b.Notes, 5);
  EXPECT_EQ(b.NotesByConnectedAI, 1) << "one note's origin is connected_model";
  EXPECT_EQ(b.Waiting, 1);
  EXPECT_EQ(b.Approved, 1);
  EXPECT_EQ(b.Paused, 3) << "stale notes are counted as paused too";
  EXPECT_EQ(b.Stale, (std::vector<ZUBaseStale>{{"Fees", "a source changed"}, {"Caps", ""}}));
  EXPECT_EQ(b.MostCited, (std::vector<ZUBaseCite>{{"d1", "Lease <script>alert(1)</script> & co", 2},
                                                  {"d2", "/origin/d2", 1}}));
  EXPECT_TRUE(b.ApprovalsRead);
  EXPECT_EQ(b.Approvals, 1);
  EXPECT_EQ(b.Instructions, 2);
  EXPECT_EQ(b.JobsRunning, 1);

  // Over the route: the hostile title arrives escaped and unchanged in meaning.
  Value v = s.getBase();
  EXPECT_TRUE(core::Contains(s.body, R"(Lease \u003cscript\u003ealert(1)\u003c/script\u003e \u0026 co)")) << s.body;
  EXPECT_FALSE(core::Contains(s.body, "<script>"));
  EXPECT_EQ(member(member(v, "most_cited").Items().at(0), "title").String(), "Lease <script>alert(1)</script> & co");
  EXPECT_EQ(member(v, "jobs_running").Int64(), 1);
  EXPECT_EQ(member(v, "notes_by_connected_ai").Int64(), 1);
  EXPECT_TRUE(member(v, "read_at").IsString());

  // A reply naming that title carries it escaped too.
  s.h.srv->chatSingleReply = true;
  s.h.srv->zuCapabilities = [] { return baseList(); };
  release = true;
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return s.h.srv->zuJobsRunning() == 0; }));
  ZUReply cites = s.h.srv->zuBaseReply(baseList(), readingOf("citations"), s.h.srv->zuReadBase(), nullptr);
  std::string json;
  ASSERT_OK(core::json::AppendMarshal(json, cites));
  EXPECT_TRUE(core::Contains(json, R"(Lease \u003cscript\u003ealert(1)\u003c/script\u003e \u0026 co — 2 notes rest on it)"))
      << json;
}

TEST(ZUBaseRead, NullsAndEmptyListsAndAnUnhealthyManifest) {
  BaseServer s;
  Value empty = s.getBase();
  EXPECT_TRUE(member(empty, "library_read").Bool());
  EXPECT_EQ(member(empty, "sources").Int64(), 0);
  EXPECT_TRUE(member(empty, "collections").IsArray() && member(empty, "collections").Items().empty()) << s.body;
  EXPECT_TRUE(member(empty, "perspectives").IsArray() && member(empty, "perspectives").Items().empty()) << s.body;
  EXPECT_TRUE(member(empty, "newest").IsArray() && member(empty, "newest").Items().empty()) << s.body;
  EXPECT_FALSE(core::Contains(s.body, "unfiled_sources"));
  EXPECT_FALSE(member(empty, "notes_read").Bool());
  EXPECT_FALSE(member(empty, "approvals_read").Bool());
  EXPECT_TRUE(core::Contains(s.body, R"("most_cited":null)")) << s.body;
  EXPECT_TRUE(core::Contains(s.body, R"("needs_source_review":null)")) << s.body;

  // An unhealthy manifest is still read.
  ASSERT_OK(s.h.manifest->Record(doc("d1", "One", "", "", 4, "2026-03-07T10:00:00Z")));
  s.h.manifest->MarkPersistenceUnhealthy(core::NewError("disk trouble"));
  ASSERT_ERR(s.h.srv->manifestPersistenceError());
  ZUBase b = s.h.srv->zuReadBase();
  EXPECT_TRUE(b.LibraryRead);
  EXPECT_EQ(b.Sources, 1);
  EXPECT_EQ(b.UnfiledSources.size(), 1u);

  // Without an indexing engine nothing of the library is read.
  auto bare = Server::New(nullptr, nullptr, s.h.cfg);
  ZUBase none = bare->zuReadBase();
  EXPECT_FALSE(none.LibraryRead);
  EXPECT_FALSE(none.Collections.has_value());
  EXPECT_FALSE(none.Newest.has_value());
  std::string json;
  ASSERT_OK(core::json::AppendMarshal(json, none));
  EXPECT_TRUE(core::Contains(json, R"("collections":null,"perspectives":null,"unfiled":0,"newest":null)")) << json;
}

// zuAnswer hands base and refusal questions to their replies (the embedded
// capability list resolves them); coverage questions that nothing covered
// reach the gap log.
TEST(ZUBaseRead, AnswerDispatchesBaseAndRefusals) {
  BaseServer s;
  ASSERT_OK(s.h.manifest->Record(doc("d1", "One", "", "", 4, "2026-03-07T10:00:00Z")));
  s.withLearning(kLearning);
  struct Case {
    const char* question;
    std::string route;
  } cases[] = {
      {"what is in my library", std::string(zuBaseRoute)},
      {"which documents cover rent caps", std::string(zuCoverRoute)},
      {"what is stale in my notes", std::string(zuBaseRoute)},
      {"approve all the waiting notes", std::string(zuRefusalRoute)},
      {"email my notes to my boss", std::string(zuRefusalRoute)},
  };
  for (const Case& c : cases) {
    ZUReply r = s.h.srv->zuAnswer(c.question);
    EXPECT_EQ(r.Route, c.route) << c.question << ": " << r.Answer;
    EXPECT_EQ(r.Stage, zuStage) << c.question;
    EXPECT_FALSE(r.Nudge.empty()) << c.question;
    EXPECT_FALSE(r.Reading.empty()) << c.question;
  }
  // No search in this session: the coverage question is noted, three times
  // in different letter case make one gap.
  (void)s.h.srv->zuAnswer("which documents cover Rent Caps");
  (void)s.h.srv->zuAnswer("which documents cover RENT CAPS");
  std::vector<zuGap> gaps = s.h.srv->zuSession().gaps(zuGapAsks);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(core::ToLower(gaps[0].Subject), "rent caps");
  EXPECT_EQ(gaps[0].Count, 3);
}

// A Macedonian question about the person's library, in Cyrillic or typed
// in Latin letters, is answered in Macedonian throughout: answer, facts,
// their sources, the citation and reading lines and the card. The only
// Latin letters left are the app's own English names, quoted.
// What waits and a question no reading covers give their open cards in
// Macedonian too, whose texts the message table holds.
TEST(ZUBaseRead, MacedonianQuestionsGetMacedonianCards) {
  BaseServer s;
  ASSERT_OK(s.h.manifest->Record(doc("d1", "One", "", "", 4, "2026-03-07T10:00:00Z")));
  s.withLearning(kLearning);
  for (const char* question : {"што чека преглед?", "кога последно ја прочитав оваа белешка?"}) {
    SCOPED_TRACE(question);
    ZUReply r = s.h.srv->zuReplyForServer(question);
    EXPECT_EQ(r.Language, "mk");
    ASSERT_FALSE(r.Candidates.empty()) << r.Answer;
    for (const ZUCandidate& c : r.Candidates) {
      EXPECT_TRUE(c.Label.starts_with("Отвори ")) << c.Label;
      EXPECT_EQ(c.Confirm, zuT("mk", "nav.confirm"));
      EXPECT_EQ(c.Effect, zuT("mk", "nav.effect", c.ScreenLabel));
    }
  }
  ZUReply english = s.h.srv->zuReplyForServer("what is waiting for my review?");
  ASSERT_FALSE(english.Candidates.empty());
  EXPECT_EQ(english.Candidates[0].Confirm, zuT("en", "nav.confirm"));
}

TEST(ZUBaseRead, MacedonianLibraryQuestionsAreAnsweredInMacedonian) {
  BaseServer s;
  ASSERT_OK(s.h.manifest->Record(doc("d1", "One", "", "", 4, "2026-03-07T10:00:00Z")));
  ASSERT_OK(s.h.manifest->Record(doc("d2", "Two", "Law", "", 3, "2026-03-08T10:00:00Z")));
  s.withLearning(kLearning);
  // Latin letters outside „…“ quotes and outside the documents' own names.
  auto strayLatin = [](std::string text) {
    for (size_t open = text.find("„"); open != std::string::npos; open = text.find("„")) {
      size_t close = text.find("“", open);
      if (close == std::string::npos) break;
      text.erase(open, close + std::string("“").size() - open);
    }
    for (std::string_view own : {"One", "Two", "Law"}) text = core::ReplaceAll(text, own, "");
    std::string out;
    for (char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out += c;
    }
    return out;
  };
  for (const char* question : {"колку извори имам?", "kolku izvori imam?", "што е ново во мојата библиотека?"}) {
    SCOPED_TRACE(question);
    ZUReply r = s.h.srv->zuAnswer(question);
    EXPECT_EQ(r.Language, "mk");
    EXPECT_EQ(r.Basis, "cited");
    ASSERT_FALSE(r.Facts.empty()) << r.Answer;
    std::vector<std::string> texts = {r.Answer, r.Note, r.Citation, r.Reading, r.Nudge, r.Route};
    for (const ZUFact& f : r.Facts) {
      texts.push_back(f.Text);
      texts.push_back(f.Source);
    }
    for (const std::string& t : texts) EXPECT_EQ(strayLatin(t), "") << t;
    // A card names the screen it opens by the page's own (English) label.
    ASSERT_FALSE(r.Candidates.empty());
    for (const ZUCandidate& c : r.Candidates) EXPECT_TRUE(c.Label.starts_with("Отвори ")) << c.Label;
  }
  ZUReply count = s.h.srv->zuAnswer("колку извори имам?");
  ASSERT_FALSE(count.Facts.empty());
  EXPECT_EQ(count.Facts.front().Text, "Твојата библиотека содржи 2 извори и 7 индексирани пасуси.");
  EXPECT_EQ(count.Facts.front().Source, "од твојата библиотека, 2 извори");
  // The notes are drafts (one of the five by Connected AI, one approved), not the person's writing.
  EXPECT_EQ(count.Facts.back().Text,
            "„VE MO“ подготви и 5 белешки „Working Knowledge“ од твоите извори, од нив 1 преку „Connected AI“; ти "
            "одобри 1 од нив.");
  EXPECT_EQ(count.Citation,
            "прочитано од твојата база на овој компјутер — од твојата библиотека, 2 извори; од твоите белешки „Working "
            "Knowledge“, 5 белешки");

  // Typed in Latin letters, the reply the route sends is written in Latin
  // letters too.
  ZUReply latin = s.h.srv->zuReplyForServer("kolku izvori imam?");
  EXPECT_EQ(latin.Language, "mk-Latn");
  ASSERT_FALSE(latin.Facts.empty());
  EXPECT_EQ(latin.Facts.front().Text, "Tvojata biblioteka sodrzhi 2 izvori i 7 indeksirani pasusi.");
  EXPECT_EQ(latin.Facts.front().Source, "od tvojata biblioteka, 2 izvori");
  for (const std::string& t : {latin.Answer, latin.Citation, latin.Reading, latin.Nudge}) {
    EXPECT_EQ(zuLatinFromCyrillic(t), t) << "no Cyrillic left: " << t;
  }

  // The same question in English keeps the English reading.
  ZUReply english = s.h.srv->zuAnswer("how many sources do I have?");
  EXPECT_EQ(english.Language, "en");
  ASSERT_FALSE(english.Facts.empty());
  EXPECT_EQ(english.Facts.front().Text, "Your library holds 2 sources and 7 indexed passages.");
}

}  // namespace
}  // namespace vemo::server::testing

namespace vemo::server::testing {
namespace {

// A library search that finds passages of the fixture's two documents.
class mkFixtureSearch : public zuLibrarySearch {
 public:
  bool matches = true;
  core::Result<std::vector<store::Hit>> CoverSearch(const core::Context&, std::string_view, int) const override {
    std::vector<store::Hit> hits;
    if (!matches) return hits;
    for (const char* id : {"d1", "d1", "d2"}) {
      store::Hit h;
      h.Payload["doc_id"] = Value(id);
      hits.push_back(std::move(h));
    }
    return hits;
  }
};

// Every text of a reply a person reads.
std::vector<std::string> mkReplyTexts(const ZUReply& r) {
  std::vector<std::string> out = {r.Answer, r.Detail,   r.Note,    r.Default, r.Current, r.Live,
                                  r.Citation, r.Advice, r.Route,   r.Reading, r.Nudge};
  out.insert(out.end(), r.Values.begin(), r.Values.end());
  for (const ZUFact& f : r.Facts) {
    out.push_back(f.Text);
    out.push_back(f.Source);
  }
  auto card = [&](const ZUCandidate& c) {
    for (const std::string* s : {&c.Label, &c.Question, &c.Confirm, &c.Effect, &c.Why}) out.push_back(*s);
  };
  for (const ZUCandidate& c : r.Candidates) card(c);
  for (const ZUCandidate& c : r.DidYouMean) card(c);
  if (r.AskBack) {
    out.push_back(r.AskBack->Question);
    out.push_back(r.AskBack->Why);
    for (const ZUCandidate& c : r.AskBack->Options) card(c);
  }
  return out;
}

// The Latin-letter words left in text once the names it may hold in English
// are taken out (longest first) and „…“ quotes, which hold the app's own
// English names in a Macedonian sentence, are dropped.
std::string mkStrayEnglish(std::string text, const std::vector<std::string>& allowed) {
  for (size_t open = text.find("„"); open != std::string::npos; open = text.find("„", open)) {
    size_t close = text.find("“", open);
    if (close == std::string::npos) break;
    text.erase(open, close + std::string("“").size() - open);
  }
  // A name is taken out only as whole words, so that "Read" does not hide
  // an English "Ready".
  auto latin = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (const std::string& name : allowed) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      const size_t end = at + name.size();
      if ((at > 0 && latin(text[at - 1])) || (end < text.size() && latin(text[end]))) continue;
      text.replace(at, name.size(), " ");
    }
  }
  std::string out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out += (out.empty() ? "" : " ") + word;
    word.clear();
  };
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// Each kind of reply to a question asked in Macedonian (Cyrillic) is in
// Macedonian throughout: answer, facts and where each was read, the
// citation and route lines, the readings and every card. What may stay in
// Latin letters are the names the page itself shows in English (the
// capability list's names and descriptions), the person's own titles and
// topics, the product's name, model names, addresses and commands. (Task
// plans are not asked here: they are planned in English.)
TEST(ZUBaseRead, MacedonianRepliesHoldNoEnglishOfTheirOwn) {
  BaseServer s;
  ASSERT_OK(s.h.manifest->Record(doc("d1", "One", "Law", "", 4, "2026-03-07T10:00:00Z")));
  ASSERT_OK(s.h.manifest->Record(doc("d2", "Two", "", "", 3, "2026-03-08T10:00:00Z")));
  ASSERT_OK(s.h.manifest->Record(doc("d3", "Three", "Rent", "", 2, "2026-03-09T10:00:00Z")));
  s.withLearning(kLearning);
  const appmanifest::Loaded list = s.h.srv->zuCapabilityList();
  ASSERT_FALSE(list.Err);

  std::vector<std::string> allowed = {"One", "Two", "Three", "Law", "Rent", "Tax", "Leases", "Fees", "Caps", "a source changed",
                                      "VE MO", "ZU", "vemo -restore <archive>", "!learn reply in Macedonian", "reply in Macedonian",
                                      // the page's own buttons, named as it shows them
                                      "Send", "Approve",
                                      s.h.srv->Cfg.GenModel, s.h.srv->Cfg.EmbedModel, s.h.srv->Cfg.OllamaURL,
                                      s.h.srv->Version};
  for (const appmanifest::Entry& e : *list.List.Entries) {
    for (const std::string* t : {&e.Name, &e.ScreenLabel, &e.Section, &e.Does, &e.Note, &e.Default}) {
      allowed.push_back(*t);
    }
    allowed.insert(allowed.end(), e.Values.begin(), e.Values.end());
  }
  std::erase_if(allowed, [](const std::string& a) { return core::TrimSpace(a).empty(); });
  std::sort(allowed.begin(), allowed.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  mkFixtureSearch found;
  mkFixtureSearch nothing;
  nothing.matches = false;
  auto coverage = [&](const zuLibrarySearch* search) {
    return [&s, &list, search] {
      return s.h.srv->zuBaseReply(list, readingOf("coverage", {}, "закуп"), s.h.srv->zuReadBase(), search, "mk");
    };
  };
  // A note the store marked stale carries the store's own reason.
  ZUBase staleBase = readBase(3, 9);
  staleBase.Notes = 2;
  staleBase.Paused = 1;
  staleBase.Stale = std::vector<ZUBaseStale>{{"Fees", std::string(learning::kStaleSourceMessage)}};
  auto staleByStore = [&s, &list, &staleBase] {
    return s.h.srv->zuBaseReply(list, readingOf("attention", {"stale"}), staleBase, nullptr, "mk");
  };
  struct Case {
    const char* kind;
    std::function<ZUReply()> reply;
  };
  auto ask = [&s](const char* question) { return [&s, question] { return s.h.srv->zuReplyForServer(question); }; };
  const Case cases[] = {
      {"library", ask("колку извори имам?")},
      {"recent", ask("што е ново во мојата библиотека?")},
      {"waiting", ask("што чека преглед?")},
      {"stale", ask("што е застарено во белешките?")},
      {"stale, the store's own reason", staleByStore},
      {"citations", ask("што е цитирано најмногу?")},
      {"status", ask("која верзија е ова?")},
      {"status, memory", ask("кои модели се вчитани во меморија?")},
      {"a base question no reading covers", ask("кога последно ја прочитав оваа белешка?")},
      {"coverage, found", coverage(&found)},
      {"coverage, nothing matched", coverage(&nothing)},
      {"coverage, no search", coverage(nullptr)},
      {"entry", ask("каде е адресата на локалниот модел?")},
      {"intent", ask("како да додадам знаење?")},
      {"plain intent", ask("сакам апликацијата на македонски")},
      {"restore", ask("како да вратам резервна копија?")},
      {"after a crash", ask("што ако падне компјутерот за време на увоз?")},
      {"miss", ask("ова не постои фрфр")},
      {"refusing a setting", ask("смени ја темата")},
      {"refusing an approval", ask("одобри ги сите белешки")},
      {"refusing to send", ask("испрати ги белешките на е-пошта")},
      {"proposing to file, asking onto which collection", ask("подреди ги изворите")},
      {"proposing to look something up, asking what", ask("пронајди нешто")},
  };
  for (const Case& c : cases) {
    ZUReply r = c.reply();
    EXPECT_EQ(r.Language, "mk") << c.kind;
    EXPECT_FALSE(r.Route.empty()) << c.kind;
    for (const std::string& text : mkReplyTexts(r)) {
      EXPECT_EQ(mkStrayEnglish(text, allowed), "") << c.kind << ": " << text;
    }
  }

  // Counts agree with their nouns and verbs.
  EXPECT_EQ(factTexts(staleByStore()),
            (Strings{"0 белешки чекаат на твој преглед.",
                     "1 белешка бара преглед на изворите, бидејќи некој нејзин извор се сменил откако била подготвена.",
                     "Fees — извор на оваа белешка се сменил или е отстранет откако била подготвена; подготви ја "
                     "повторно од сегашните извори",
                     "1 белешка е паузирана и не може да влијае на одговор. Во тој број е вклучена и 1 белешка што "
                     "чека преглед на изворите."}));

  // Every route line has its Macedonian text, whichever builder set it.
  for (std::string_view route : {zuListRoute, zuMissRoute, zuBaseRoute, zuCoverRoute, zuRefusalRoute, zuProposalRoute,
                                 zuAskBackRoute, zuPlannedRoute, zuLockedRoute}) {
    EXPECT_EQ(zuRouteIn("en", route), route);
    EXPECT_EQ(mkStrayEnglish(zuRouteIn("mk", route), allowed), "") << route;
  }
  // English questions keep their English replies.
  ZUReply english = s.h.srv->zuReplyForServer("what is waiting for my review?");
  EXPECT_EQ(english.Route, zuBaseRoute);
  EXPECT_TRUE(english.Citation.starts_with("read from your own base on this computer — from the Review inbox"))
      << english.Citation;
}

}  // namespace
}  // namespace vemo::server::testing
