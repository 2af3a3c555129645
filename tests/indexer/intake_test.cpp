#include "internal/indexer/intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/indexer/links.h"
#include "internal/indexer/queue.h"
#include "internal/indexer/systems.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "tests/indexer/engine_fixture.h"

namespace vemo::indexer {
namespace {

using demo::OllamaStandIn;
using demo::QdrantStandIn;
using IntakeReply = OllamaStandIn::GenerateReply;
using core::json::Value;
using testing::EngineTest;

// The check's prompt is this text followed directly by the comparison, so a change of wording or
// of the blank line at its end breaks the exact match in CandidateOutcomes.
constexpr std::string_view kCuriosityPromptHead =
    "Does this comparison reveal a genuine contradiction between the two systems?\n\n";

// One recorded call of OnPattern. The members own their text, because the callback receives string
// views that need not outlive the call.
struct PatternCall {
  std::string topic, text, category;
  std::vector<std::string> systems, docIDs;
};

class IntakeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the seeding would go on with a half-built engine.
    if (HasFatalFailure()) return;
    // The guideline is quoted at the start of the note prompt, where the first intake test looks
    // for it.
    ix_.Guideline = "be brief";
    // This is none of the known categories, so it normalises to "connection". Comparisons then
    // carry the general instruction and patterns are offered under "connection".
    ix_.ConnectionCategory = "anything";
    n_ = addDoc("/lib/rules.md", "Tax rules 2026", "Tax", "tax law deductions income rates and audits for households");
    a_ = addDoc("/lib/guide.md", "Deductions guide", "Tax", "tax law deductions income rates for households");
    b_ = addDoc("/lib/audits.md", "Income audits", "Audit", "tax law income audits and deductions for households");
    d_ = addDoc("/lib/credits.md", "Tax credits", "Tax", "tax law rates and credits for households income");
    c_ = addDoc("/lib/roses.md", "Garden roses", "Garden", "garden roses pruning watering spring blossoms");
    // The related documents in score order: the fixture's texts must give
    // three above 0.5 and one below.
    const auto nv = embed(summaries_[n_.DocID]);
    std::vector<std::pair<double, std::string>> scored;
    // The 0.5 bound is asserted here for each of the three, so a change to a summary text or to
    // the embedding fails in SetUp under the document's title, not later as a puzzling list
    // mismatch.
    for (const DocRecord* r : {&a_, &b_, &d_}) {
      const double s = cosine(nv, embed(summaries_[r->DocID]));
      ASSERT_GE(s, 0.5) << r->Title;
      scored.emplace_back(s, r->DocID);
    }
    ASSERT_LT(cosine(nv, embed(summaries_[c_.DocID])), 0.5);
    // Highest score first, which is the order in which intake is expected to link and compare. The
    // tests name relatives by their place in this order, not as a_, b_ or d_, because the scores
    // decide who comes first.
    std::sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    // These are copies: a later change to b_, as in ConnectionScope, does not reach order_.
    for (const auto& [s, id] : scored) order_.push_back(byID(id));

    ollama_->SetGenerate([this](const OllamaStandIn::GenerateCall& call) { return answer(call); });
    // The limit is a variable outside the fixture that one test shortens, so it is set to its
    // default both before and after each test.
    optionalCuriosityTimeout = defaultOptionalCuriosityTimeout;
  }
  void TearDown() override { optionalCuriosityTimeout = defaultOptionalCuriosityTimeout; }

  // A document needs both halves to take part: the manifest record supplies the hash for link
  // evidence, and the summary point is what the search finds. The text is also kept in summaries_,
  // so that resetLinks can store the same point again and expected scores can be computed from it.
  // EXPECT is used because a function that returns a value cannot use ASSERT.
  DocRecord addDoc(const std::string& origin, const std::string& title, const std::string& system,
                   const std::string& summary) {
    DocRecord r = record(origin, title, system);
    EXPECT_OK(ix_.Manifest->Record(r));
    storeSummary(r, summary);
    summaries_[r.DocID] = summary;
    return r;
  }
  // An unknown id yields n_ rather than an error, so pass only ids of the five seeded documents.
  const DocRecord& byID(const std::string& id) const {
    for (const DocRecord* r : {&n_, &a_, &b_, &c_, &d_}) {
      if (r->DocID == id) return *r;
    }
    return n_;
  }
  // Stores the summary point again without lists.
  void resetLinks() {
    // The texts are unchanged, so the scores and the order of the relatives stay as SetUp found
    // them. Manifest records are not touched: a document removed there stays removed.
    for (const DocRecord* r : {&n_, &a_, &b_, &c_, &d_}) storeSummary(*r, summaries_[r->DocID]);
  }

  // The scripted model: the note, comparisons that name the other source,
  // and the contradiction check's reply.
  IntakeReply answer(const OllamaStandIn::GenerateCall& call) {
    // Guards the two reply strings, which setCuriosityReply and SoftStops change under the same
    // mutex.
    std::lock_guard lock(mu_);
    if (call.System.starts_with("You catalogue")) return IntakeReply::WithText(noteReply_);
    if (call.System.starts_with("You compare")) {
      // Cuts the header of the second source out of the prompt. From "Perspective B — Audit
      // (source "Income audits"):" the reply becomes "compared with Perspective B — Audit (source
      // "Income audits")". The spaces and newline put around it let the tests tell trimmed text
      // from the text as generated.
      const size_t from = call.Prompt.find("Perspective B");
      const size_t to = call.Prompt.find(":\n", from);
      return IntakeReply::WithText("  compared with " + call.Prompt.substr(from, to - from) + "  \n");
    }
    if (call.System.starts_with("You detect contradictions")) return IntakeReply::WithText(curiosityReply_);
    // A prompt the script does not know comes back as a server error instead of text that might
    // pass for a real answer.
    return IntakeReply::Failure(500, "unexpected prompt");
  }
  void setCuriosityReply(std::string reply) {
    std::lock_guard lock(mu_);
    curiosityReply_ = std::move(reply);
  }
  // Filters what calls() returns, so a test that expects an exact number calls markCalls first to
  // leave earlier requests out.
  std::vector<OllamaStandIn::GenerateCall> callsOf(std::string_view systemStart) const {
    std::vector<OllamaStandIn::GenerateCall> out;
    for (auto& c : calls()) {
      if (c.System.starts_with(systemStart)) out.push_back(c);
    }
    return out;
  }

  // OnPattern that records its calls and answers from results in order
  // (then success).
  void recordPatterns(std::vector<core::Error> results = {}) {
    patterns_.clear();
    patternResults_ = std::move(results);
    ix_.OnPattern = [this](const core::Context&, std::string_view topic, std::string_view text,
                           std::string_view category, const std::vector<std::string>& systems,
                           const std::vector<std::string>& docIDs) -> core::Error {
      patterns_.push_back({std::string(topic), std::string(text), std::string(category), systems, docIDs});
      // The call has just been added, so the first call reads result 0.
      const size_t i = patterns_.size() - 1;
      return i < patternResults_.size() ? patternResults_[i] : core::Error();
    };
  }

  // Takes the Indexer as an argument so that tests can run intake on a copy with its own task
  // identity or callback. The document under intake is n_ in each case.
  core::Error runIntake(Indexer& ix, const core::Context& ctx = core::Context::Background()) {
    return intake(ix, ctx, n_.DocID, n_.Title, n_.System, summaries_[n_.DocID]);
  }
  core::Error runIntake() { return runIntake(ix_); }

  // Reads a link list back from the stored summary point. An absent key gives an empty list, while
  // a value of another type is reported as a failure.
  Value::Array list(const std::string& docID, const char* key) {
    store::PayloadMap p = summaryPayload(docID);
    auto it = p.find(key);
    if (it == p.end()) return {};
    EXPECT_TRUE(it->second.IsArray()) << key;
    return it->second.Items();
  }
  static std::vector<std::string> ids(const Value::Array& entries) {
    std::vector<std::string> out;
    // An entry without a doc_id shows up as "?" in the comparison instead of crashing the test on
    // a null pointer.
    for (const Value& e : entries) out.push_back(e.Find("doc_id") ? e.Find("doc_id")->String() : "?");
    return out;
  }
  // The form of a topic when the two titles differ. Equal titles get their origins added, which
  // NeverPairsASourceWithItself spells out by hand.
  std::string topicWith(const DocRecord& other) const { return n_.Title + " × " + other.Title; }

  // n_ is the document under intake, a_, b_ and d_ are its relatives, and c_ shares no subject
  // with it and must stay unlinked.
  DocRecord n_, a_, b_, c_, d_;
  std::vector<DocRecord> order_;  // a_, b_, d_ by score
  std::map<std::string, std::string> summaries_;
  std::mutex mu_;
  // The padding is there so that a test can see the note being trimmed before it is stored in the
  // manifest.
  std::string noteReply_ = "  A catalogue note.\n";
  // By default no contradiction is found, so "contradicts" lists stay empty unless a test sets
  // another reply.
  std::string curiosityReply_ = R"({"contradiction": false, "question": ""})";
  std::vector<PatternCall> patterns_;
  std::vector<core::Error> patternResults_;
};

// Both normalisers get the same inputs. They trim, ignore case and match whole words, and each
// falls back to its general value. " AGREEMENT " becomes the category "agreement", but as a scope
// it is unknown and gives "all"; the plural "contradictions" is no known category and gives
// "connection".
TEST(IntakeNormalize, ScopeAndCategory) {
  struct Case {
    const char* in;
    const char* scope;
    const char* category;
  } cases[] = {
      {"", "all", "connection"},
      {"  Collection ", "collection", "connection"},
      {"none", "all", "connection"},
      {"all", "all", "connection"},
      {" AGREEMENT ", "all", "agreement"},
      {"difference", "all", "difference"},
      {"Contradiction", "all", "contradiction"},
      {"contradictions", "all", "connection"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeConnectionScope(c.in), c.scope) << c.in;
    EXPECT_EQ(normalizeConnectionCategory(c.in), c.category) << c.in;
  }
  // These sentences end the comparison prompt, so they are compared word for word.
  EXPECT_EQ(connectionInstruction("agreement"),
            "Identify only genuine agreements, including limits or differently defined terms.");
  EXPECT_EQ(connectionInstruction("difference"),
            "Identify important differences in claims, definitions, assumptions, or use.");
  EXPECT_EQ(connectionInstruction("contradiction"),
            "Identify direct contradictions and state exactly which source supports each side.");
  EXPECT_EQ(connectionInstruction("connection"),
            "Identify meaningful links, agreements, differences, contradictions, and complementary uses.");
}

// Decides whether an error ends the whole intake. A cancelled job wins over whatever error came
// back, even over success. On a live job, only an error that wraps the cancellation counts.
TEST(IntakeCancellation, Rule) {
  auto [cancelled, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  const core::Error plain = core::NewError("model busy");
  const core::Error wrapped = core::Errorf("ollama generate: {}", core::ErrCanceled);
  const core::Error deadline = core::Errorf("ollama generate: {}", core::ErrDeadlineExceeded);
  const core::Context live;
  EXPECT_FALSE(intakeCancellation(live, core::Error()));
  EXPECT_FALSE(intakeCancellation(live, plain));
  // A deadline that ran out inside a model call is an ordinary failure while the job itself is
  // live, so intake may log it and go on.
  EXPECT_FALSE(intakeCancellation(live, deadline));
  // Here the wrapped error comes back unchanged with its context, whereas a cancelled job below
  // replaces the error with the bare cancellation.
  EXPECT_EQ(intakeCancellation(live, wrapped), wrapped);
  EXPECT_EQ(intakeCancellation(cancelled, plain), core::ErrCanceled);
  EXPECT_EQ(intakeCancellation(cancelled, core::Error()), core::ErrCanceled);
}

TEST(RunOptionalCuriosity, ChildDeadlineIsNotTheJobs) {
  auto [job, cancel] = core::WithCancel(core::Context::Background());
  // Cancels the job when the test ends, whichever way it leaves the scope.
  core::CancelScope scope(cancel);
  auto r =
      runOptionalCuriosity(job, 30 * core::Millisecond, [](const core::Context& child) -> core::Result<std::string> {
        // Blocks until the child context ends. The job has no deadline of its own and nobody
        // cancels it here, so the 30 ms bound is the one thing that can release this wait.
        if (core::Error err = child.Wait()) return std::unexpected(core::Errorf("generate: {}", err));
        return "never";
      });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::ErrDeadlineExceeded)) << r.error().message();
  // The child's expiry must not travel up to the job, or one slow optional check would end the
  // whole intake.
  EXPECT_FALSE(job.Done());

  // A zero or negative limit is replaced by the default instead of expiring at once. The callback
  // reports the milliseconds left: with a bound of 12 s it sees slightly under 12000, and the
  // lower limit of 11000 leaves a slow machine a second of delay.
  for (core::Duration given : {core::Duration(), -core::Second}) {
    // Keeps the child context beyond the call, so that its state after the return can be examined.
    std::optional<core::Context> seen;
    auto limit = runOptionalCuriosity(job, given, [&seen](const core::Context& child) -> core::Result<std::string> {
      seen = child;
      auto left = *child.Deadline() - core::Clock::now();
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    });
    ASSERT_TRUE(limit.has_value());
    EXPECT_GT(std::stoll(*limit), 11000);
    EXPECT_LE(std::stoll(*limit), 12000);
    // The child is released as the call returns, long before its deadline.
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->Err(), core::ErrCanceled);
    EXPECT_FALSE(job.Done());
  }
}

// Follows one complete run from the search request to the stored note, then runs intake again to
// show that repeating it adds no duplicates.
TEST_F(IntakeTest, LinksBothWaysNoteAndReplacementInPlace) {
  // An existing link on the first related document stays in front.
  const DocRecord& first = order_[0];
  storeSummary(
      first, summaries_[first.DocID],
      {{"related_docs", Value::NewArray({Value::NewMap({{"doc_id", Value("x-doc")}, {"title", Value("X")}})})}});
  markCalls();
  ASSERT_OK(runIntake());

  auto searches = qdrant_->Requests(QdrantStandIn::kSearch);
  ASSERT_EQ(searches.size(), 1u);
  auto body = demo::ParseJSONExact(searches[0].Body);
  ASSERT_OK(body);
  // Limits the search to the summary points of whole documents. With the scope left at its default
  // there is no collection condition.
  EXPECT_EQ(demo::EncodeJSON(*body->Find("filter")),
            R"({"must":[{"key":"level","match":{"value":"doc_summary"}}]})");
  EXPECT_EQ(body->Find("limit")->Int64(), 6);

  const Value::Array mine = list(n_.DocID, "related_docs");
  EXPECT_EQ(ids(mine), (std::vector<std::string>{order_[0].DocID, order_[1].DocID, order_[2].DocID}));
  for (size_t i = 0; i < mine.size(); ++i) {
    SCOPED_TRACE(order_[i].Title);
    const Value& e = mine[i];
    EXPECT_EQ(*e.Find("title"), Value(order_[i].Title));
    EXPECT_EQ(*e.Find("system"), Value(order_[i].System));
    // The stored score comes from the search and the expected one is computed here, so a small
    // rounding difference is allowed.
    EXPECT_NEAR(e.Find("score")->Float64(), cosine(embed(summaries_[n_.DocID]), embed(summaries_[order_[i].DocID])),
                1e-5);
    EXPECT_EQ(*e.Find("machine_generated"), Value(true));
    // The time must be in UTC, parse as RFC 3339 and be less than a minute old, since the exact
    // moment cannot be known.
    auto at = core::ParseRFC3339(e.Find("created_at")->String());
    ASSERT_OK(at);
    EXPECT_TRUE(e.Find("created_at")->String().ends_with("Z"));
    EXPECT_LT(core::Since(*at), core::Minute);
    // The evidence ties the link to the content versions of both documents, with the document
    // under intake first. The doubled braces are how fmt writes a single brace.
    EXPECT_EQ(demo::EncodeJSON(*e.Find("evidence")),
              fmt::format(R"([{{"content_hash":"{}","doc_id":"{}"}},{{"content_hash":"{}","doc_id":"{}"}}])", n_.Hash,
                          n_.DocID, order_[i].Hash, order_[i].DocID));
    // The other side of the pair names this document with the same facts.
    const Value::Array theirs = list(order_[i].DocID, "related_docs");
    // The new link is the last entry: on the first relative it follows the seeded "x-doc", and on
    // the other two it is the only one.
    const Value& back = theirs.back();
    EXPECT_EQ(*back.Find("doc_id"), Value(n_.DocID));
    EXPECT_EQ(*back.Find("title"), Value(n_.Title));
    EXPECT_EQ(*back.Find("system"), Value(n_.System));
    EXPECT_EQ(*back.Find("score"), *e.Find("score"));
    EXPECT_EQ(*back.Find("created_at"), *e.Find("created_at"));
    EXPECT_EQ(*back.Find("evidence"), *e.Find("evidence"));
  }
  // This document scores below 0.5, so it gets no link back either.
  EXPECT_TRUE(list(c_.DocID, "related_docs").empty());
  EXPECT_EQ(ids(list(first.DocID, "related_docs")), (std::vector<std::string>{"x-doc", n_.DocID}));
  EXPECT_TRUE(logged("edges stored: 3 related document(s)")) << log();

  auto notes = callsOf("You catalogue");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].System, "You catalogue sources for a personal knowledge base. Be concrete and brief.");
  // The relatives are listed as title and system in score order, separated by semicolons, so links
  // have to be worked out before the note is requested.
  EXPECT_EQ(notes[0].Prompt,
            fmt::format("User guideline: be brief\nNew source \"Tax rules 2026\" (system: Tax). Its summary:\n{}\n\n"
                        "Related sources already in the base: {} ({}); {} ({}); {} ({})\n\nWrite 3-5 sentences: what "
                        "this source is, its key concepts, and how it relates to the existing material.",
                        summaries_[n_.DocID], order_[0].Title, order_[0].System, order_[1].Title, order_[1].System,
                        order_[2].Title, order_[2].System));
  std::optional<DocRecord> rec = ix_.Manifest->Get(n_.DocID);
  ASSERT_TRUE(rec.has_value());
  // The reply was "  A catalogue note.\n"; the manifest holds it trimmed.
  EXPECT_EQ(rec->Intake, "A catalogue note.");
  EXPECT_TRUE(logged("intake analysis stored for \"Tax rules 2026\"")) << log();
  // No OnPattern is installed in this test, so intake reports just the analysis stage and asks the
  // model for no comparison.
  EXPECT_EQ(stages_, (std::vector<std::string>{"analyzing 0/1", "analyzing 1/1"}));
  EXPECT_TRUE(callsOf("You compare").empty());

  // Running intake again replaces the entries in place.
  ASSERT_OK(runIntake());
  EXPECT_EQ(ids(list(n_.DocID, "related_docs")),
            (std::vector<std::string>{order_[0].DocID, order_[1].DocID, order_[2].DocID}));
  EXPECT_EQ(ids(list(first.DocID, "related_docs")), (std::vector<std::string>{"x-doc", n_.DocID}));
  EXPECT_EQ(ids(list(order_[1].DocID, "related_docs")), (std::vector<std::string>{n_.DocID}));
}

// The scope decides which summaries the search may return, and a collection scope without a
// collection stops intake before it searches or generates anything.
TEST_F(IntakeTest, ConnectionScope) {
  recordPatterns();
  ix_.ConnectionScope = " COLLECTION";
  markCalls();
  ASSERT_OK(runIntake());
  EXPECT_TRUE(logged("connection search skipped for \"Tax rules 2026\": choose a collection first")) << log();
  EXPECT_EQ(qdrant_->Calls(QdrantStandIn::kSearch), 0);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(patterns_.empty());
  EXPECT_TRUE(list(n_.DocID, "related_docs").empty());

  // Only summaries filed in the collection are found.
  b_.Collection = "Cases";
  storeSummary(b_, summaries_[b_.DocID]);
  // The spaces must be trimmed before the name goes into the filter, because the stored collection
  // is "Cases" and the match is on the whole value.
  ix_.Collection = " Cases ";
  ASSERT_OK(runIntake());
  auto searches = qdrant_->Requests(QdrantStandIn::kSearch);
  ASSERT_EQ(searches.size(), 1u);
  auto body = demo::ParseJSONExact(searches[0].Body);
  ASSERT_OK(body);
  EXPECT_EQ(
      demo::EncodeJSON(*body->Find("filter")),
      R"({"must":[{"key":"level","match":{"value":"doc_summary"}},{"key":"collection","match":{"value":"Cases"}}]})");
  // The other two relatives score above 0.5 as well, so it is the filter that leaves them out.
  EXPECT_EQ(ids(list(n_.DocID, "related_docs")), (std::vector<std::string>{b_.DocID}));

  // Unknown scopes fall back to "all". The collection is still set on ix_ at this point, so its
  // absence from the request shows that the scope alone decides.
  for (const char* scope : {"none", "everything"}) {
    // Empties the record of requests, so that each round can expect exactly one search.
    qdrant_->ClearRecord();
    ix_.ConnectionScope = scope;
    ASSERT_OK(runIntake());
    auto s = qdrant_->Requests(QdrantStandIn::kSearch);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].Body.find("collection"), std::string::npos) << scope;
  }
}

// With its relatives deleted, the document still gets its note, and the prompt says "none found
// yet". The connection stage is reported as 0/0 so that progress does not end at the analysis, and
// no line about stored edges appears.
TEST_F(IntakeTest, NoRelatedDocument) {
  for (const DocRecord* r : {&a_, &b_, &d_}) ASSERT_OK(ix_.Store->DeleteByDoc(r->DocID));
  recordPatterns();
  markCalls();
  ASSERT_OK(runIntake());
  auto notes = callsOf("You catalogue");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].Prompt.find("Related sources already in the base: none found yet\n\n"), std::string::npos);
  EXPECT_TRUE(callsOf("You compare").empty());
  EXPECT_EQ(stages_.back(), "finding_connections 0/0");
  EXPECT_FALSE(logged("edges stored: 0 related document(s)"));
}

// A source is never paired with itself: a summary point of its own file
// under another id and the same text imported from another place are not
// compared; a different document of the same title is, and the pattern
// names both by where they come from.
TEST_F(IntakeTest, NeverPairsASourceWithItself) {
  // Clears away the usual relatives, leaving the three points stored below as the only ones close
  // enough to matter.
  for (const DocRecord* r : {&a_, &b_, &d_}) ASSERT_OK(ix_.Store->DeleteByDoc(r->DocID));
  const std::string text = summaries_[n_.DocID];
  auto withOrigin = [](const DocRecord& r) {
    return store::PayloadMap{{"origin", Value(r.Origin)}};
  };
  // Same origin as n_ but another id: this is the same file under an id it no longer has, so
  // comparing ids alone would miss it.
  DocRecord stale = record(n_.Origin, n_.Title, n_.System);
  stale.DocID = DocIDFor("an earlier id of " + n_.Origin);
  storeSummary(stale, text, withOrigin(stale));
  // Another place and another title, but the content hash of n_, so it is the same text imported
  // twice.
  DocRecord copy = record("/copies/rules.md", "Tax rules 2026 (copy)", n_.System);
  copy.Hash = n_.Hash;
  storeSummary(copy, text, withOrigin(copy));
  const DocRecord namesake = record("/archive/rules.md", n_.Title, "Tax");
  // Links need the other document's hash from the manifest as evidence, so the one document
  // expected to be paired has to be recorded there.
  ASSERT_OK(ix_.Manifest->Record(namesake));
  // The extra word makes the text differ from that of n_ while the two stay close enough to be
  // related.
  storeSummary(namesake, text + " archived", withOrigin(namesake));

  recordPatterns();
  markCalls();
  ASSERT_OK(runIntake());
  // Both titles are equal, so the topic adds each origin in brackets; otherwise it would read "Tax
  // rules 2026 × Tax rules 2026".
  const std::string topic = "Tax rules 2026 (/lib/rules.md) × Tax rules 2026 (/archive/rules.md)";
  ASSERT_EQ(patterns_.size(), 1u);
  EXPECT_EQ(patterns_[0].topic, topic);
  EXPECT_EQ(patterns_[0].docIDs, (std::vector<std::string>{n_.DocID, namesake.DocID}));
  EXPECT_EQ(callsOf("You compare").size(), 1u);
  EXPECT_TRUE(logged("candidate pattern stored: " + topic));
  EXPECT_EQ(ids(list(n_.DocID, "related_docs")), std::vector<std::string>{namesake.DocID});
}

// Shows how the result of OnPattern steers the loop over the relatives. A stored candidate is
// counted and checked for contradictions, a refusal ends the loop quietly, another error moves on
// to the next relative, and a cancellation ends intake with an error.
TEST_F(IntakeTest, CandidateOutcomes) {
  struct Case {
    const char* name;
    std::vector<core::Error> results;
    bool cancelJobInCallback;
    bool wantCancelled;
    // The number of times OnPattern was called, whatever it returned.
    size_t wantOffered;
    // A contradiction check follows a stored candidate, so refused and failed ones add nothing
    // here.
    size_t wantChecks;
    // Each of these must appear in the log; further lines are allowed.
    std::vector<std::string> wantLines;
    // Compared in full, but with the stages of the note left out.
    std::vector<std::string> wantStages;
  };
  const std::string first = topicWith(order_[0]), second = topicWith(order_[1]), third = topicWith(order_[2]);
  // There are three relatives, yet the target is two: the loop stops once two candidates have been
  // stored.
  const std::vector<std::string> twoCounted = {"finding_connections 0/2", "finding_connections 1/2",
                                               "finding_connections 2/2"};
  // In the failed store case the first relative yields nothing, so the count stays at 0/2 and the
  // third relative gets its turn. That makes three offers but two checks, and the stages still end
  // at 2/2. With no failure the third relative is not offered at all.
  const std::vector<Case> cases = {
      {"stored",
       {},
       false,
       false,
       2,
       2,
       {"candidate pattern stored: " + first, "candidate pattern stored: " + second},
       twoCounted},
      {"refused ends the comparisons",
       {NewCandidateNotStoredError("  duplicate note ")},
       false,
       false,
       1,
       0,
       {"candidate pattern not stored: " + first + " — candidate pattern was not stored: duplicate note"},
       {"finding_connections 0/2"}},
      {"failed store moves on without counting",
       {core::NewError("disk full")},
       false,
       false,
       3,
       2,
       {"storing candidate pattern " + core::Quote(first) + " failed: disk full", "candidate pattern stored: " + second,
        "candidate pattern stored: " + third},
       twoCounted},
      {"cancellation from the callback",
       {core::Errorf("store note: {}", core::ErrCanceled)},
       false,
       true,
       1,
       0,
       {},
       {"finding_connections 0/2"}},
      {"job cancelled while storing",
       {core::NewError("interrupted")},
       true,
       true,
       1,
       0,
       {},
       {"finding_connections 0/2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recordPatterns(c.results);
    auto [job, cancelJob] = core::WithCancel(core::Context::Background());
    core::CancelScope release(cancelJob);
    if (c.cancelJobInCallback) {
      // Wraps the recorder so that the job is cancelled while the callback runs. The callback then
      // returns a plain "interrupted" error, so it must be the state of the job, not the error,
      // that makes intake report a cancellation.
      ix_.OnPattern = [inner = ix_.OnPattern, cancel = cancelJob](
                          const core::Context& ctx, std::string_view t, std::string_view x, std::string_view k,
                          const std::vector<std::string>& s, const std::vector<std::string>& d) {
        cancel();
        return inner(ctx, t, x, k, s, d);
      };
    }
    // Log lines and stages would otherwise pile up from case to case. The links need no reset,
    // since each run replaces them in place.
    lines_.clear();
    stages_.clear();
    markCalls();
    core::Error err = runIntake(ix_, job);
    if (c.wantCancelled) {
      EXPECT_TRUE(err.Is(core::ErrCanceled)) << err.message();
    } else {
      EXPECT_OK(err);
    }
    EXPECT_EQ(patterns_.size(), c.wantOffered);
    EXPECT_EQ(callsOf("You detect contradictions").size(), c.wantChecks);
    for (const auto& line : c.wantLines) EXPECT_TRUE(logged(line)) << line << "\n" << log();
    // Keeps only the connection stages; the note reports its own stages earlier in the same list.
    std::vector<std::string> found;
    for (const auto& st : stages_) {
      if (st.starts_with("finding_connections")) found.push_back(st);
    }
    EXPECT_EQ(found, c.wantStages);
  }

  // What the callback and the comparison saw, from the first case's shape.
  recordPatterns();
  markCalls();
  ASSERT_OK(runIntake());
  ASSERT_FALSE(patterns_.empty());
  const PatternCall& p = patterns_[0];
  EXPECT_EQ(p.topic, first);
  // The callback gets the comparison trimmed, while the check further down gets it with its
  // padding.
  EXPECT_EQ(p.text, "compared with Perspective B — " + order_[0].System + " (source \"" + order_[0].Title + "\")");
  EXPECT_EQ(p.category, "connection");
  EXPECT_EQ(p.systems, (std::vector<std::string>{n_.System, order_[0].System}));
  EXPECT_EQ(p.docIDs, (std::vector<std::string>{n_.DocID, order_[0].DocID}));
  auto compares = callsOf("You compare");
  ASSERT_FALSE(compares.empty());
  EXPECT_EQ(compares[0].System,
            "You compare selected personal sources. Cite which source says what and never treat similarity as proof.");
  // The document under intake is side A and the relative side B, each with its full summary. The
  // closing sentence is the "connection" instruction, which the unknown category set in SetUp
  // leads to.
  EXPECT_EQ(
      compares[0].Prompt,
      fmt::format("Perspective A — Tax (source \"Tax rules 2026\"):\n{}\n\nPerspective B — {} (source \"{}\"):\n{}"
                  "\n\nIdentify meaningful links, agreements, differences, contradictions, and complementary uses.",
                  summaries_[n_.DocID], order_[0].System, order_[0].Title, summaries_[order_[0].DocID]));
  // The check gets the comparison as generated, in JSON mode.
  auto checks = callsOf("You detect contradictions");
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0].System,
            "You detect contradictions. Reply JSON only: {\"contradiction\":true/false,\"question\":\"<the one "
            "question to investigate>\"}");
  EXPECT_EQ(checks[0].Format, "json");
  EXPECT_EQ(checks[0].Prompt, std::string(kCuriosityPromptHead) + "  compared with Perspective B — " +
                                  order_[0].System + " (source \"" + order_[0].Title + "\")  \n");
}

// One failed comparison costs only that candidate, while a note that cannot be saved ends the run
// before any comparison. In both cases intake itself returns success.
TEST_F(IntakeTest, FailedComparisonAndUnsavedNote) {
  recordPatterns();
  const std::string firstTitle = order_[0].Title;
  ollama_->SetGenerate([this, firstTitle](const OllamaStandIn::GenerateCall& call) {
    // The system prompt is tested too, because the note prompt also names this relative.
    if (call.System.starts_with("You compare") &&
        call.Prompt.find("(source \"" + firstTitle + "\")") != std::string::npos) {
      return IntakeReply::Failure(500, "compare failed");
    }
    return answer(call);
  });
  ASSERT_OK(runIntake());
  EXPECT_TRUE(logged("cross-analysis with " + core::Quote(firstTitle) + " failed: ollama generate: compare failed"))
      << log();
  // The failed comparison does not count towards the two candidates, so the second and third
  // relatives are offered.
  ASSERT_EQ(patterns_.size(), 2u);
  EXPECT_EQ(patterns_[0].topic, topicWith(order_[1]));
  EXPECT_EQ(patterns_[1].topic, topicWith(order_[2]));

  // A note that cannot be saved ends intake without an error.
  persist::fileOps failing;
  failing.createTmp = [](const std::string&, const std::string&) -> core::Result<persist::fileHandlePtr> {
    return std::unexpected(core::NewError("disk full"));
  };
  failing.openAppend = [](const std::string&) -> core::Result<persist::fileHandlePtr> {
    return std::unexpected(core::NewError("disk full"));
  };
  ix_.Manifest->SetFileOps(failing);
  lines_.clear();
  stages_.clear();
  // Empties the record but leaves the callback installed, so an empty list at the end proves that
  // no candidate was offered.
  patterns_.clear();
  ASSERT_OK(runIntake());
  EXPECT_TRUE(
      logged("intake analysis for \"Tax rules 2026\" could not be saved: save manifest records: "
             "open manifest journal: disk full"))
      << log();
  EXPECT_FALSE(logged("intake analysis stored for \"Tax rules 2026\""));
  // The stage stays at 0/1, since the analysis counts as finished only once the note is saved.
  EXPECT_EQ(stages_, (std::vector<std::string>{"analyzing 0/1"}));
  EXPECT_TRUE(patterns_.empty());
}

// Decides which model replies count as a contradiction. A reply must be one JSON object with a
// true boolean and a question that is non-empty text; anything else is treated as no
// contradiction, and intake still succeeds.
TEST_F(IntakeTest, ContradictionReplies) {
  recordPatterns();
  const std::string q = "Which rate applies in 2026?";
  struct Case {
    const char* name;
    std::string reply;
    bool wantLinked;
  } cases[] = {
      {"contradiction with a question", R"({"contradiction": true, "question": "Which rate applies in 2026?"})", true},
      {"keys in any case, other keys ignored",
       "  {\"Contradiction\": true, \"QUESTION\": \"Which rate applies in 2026?\", \"extra\": [1]}\n", true},
      {"no question", R"({"contradiction": true})", false},
      {"empty question", R"({"contradiction": true, "question": ""})", false},
      {"false", R"({"contradiction": false, "question": "Which rate applies in 2026?"})", false},
      {"boolean as text", R"({"contradiction": "true", "question": "Which rate applies in 2026?"})", false},
      {"question as a list", R"({"contradiction": true, "question": ["Which rate applies in 2026?"]})", false},
      {"not JSON", "Yes, they contradict each other.", false},
      {"an array", R"([true, "Which rate applies in 2026?"])", false},
      {"trailing text", R"({"contradiction": true, "question": "Which rate applies in 2026?"} ok)", false},
      {"null", "null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Links and the queue file from the previous case would otherwise make a rejected reply look
    // accepted.
    resetLinks();
    std::filesystem::remove(dir_ / "curiosity.json");
    setCuriosityReply(c.reply);
    lines_.clear();
    ASSERT_OK(runIntake());
    const Value::Array mine = list(n_.DocID, "contradicts");
    if (!c.wantLinked) {
      EXPECT_TRUE(mine.empty());
      EXPECT_TRUE(list(order_[0].DocID, "contradicts").empty());
      EXPECT_EQ(CountCuriosity(dir_.path()), 0);
      continue;
    }
    // Both comparisons found it: two links on this document, one on each
    // other, and the question queued once.
    EXPECT_EQ(ids(mine), (std::vector<std::string>{order_[0].DocID, order_[1].DocID}));
    // The question is stored on the link itself, so it can be read without the queue.
    EXPECT_EQ(*mine[0].Find("question"), Value(q));
    EXPECT_EQ(*mine[0].Find("title"), Value(order_[0].Title));
    // Unlike a "related_docs" entry, a "contradicts" entry carries no system.
    EXPECT_EQ(mine[0].Find("system"), nullptr);
    EXPECT_EQ(*mine[0].Find("machine_generated"), Value(true));
    const Value::Array theirs = list(order_[0].DocID, "contradicts");
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(*theirs[0].Find("doc_id"), Value(n_.DocID));
    EXPECT_EQ(*theirs[0].Find("title"), Value(n_.Title));
    EXPECT_EQ(*theirs[0].Find("evidence"), *mine[0].Find("evidence"));
    // Both comparisons return the same question, and queuing it a second time does not add an
    // entry.
    EXPECT_EQ(CountCuriosity(dir_.path()), 1);
    auto queued = DequeueCuriosity(dir_.path());
    ASSERT_OK(queued);
    ASSERT_TRUE(queued->has_value());
    EXPECT_EQ((*queued)->Topic, q);
    // The systems and documents are those of the first comparison, so the repeated question did
    // not overwrite them.
    EXPECT_EQ((*queued)->Systems, (std::vector<std::string>{n_.System, order_[0].System}));
    EXPECT_EQ((*queued)->DocIDs, (std::vector<std::string>{n_.DocID, order_[0].DocID}));
    // Finishes the dequeued item here, because the next case removes only the queue file.
    ASSERT_OK(CompleteCuriosity(dir_.path(), **queued));
    EXPECT_TRUE(logged("curiosity queued: " + q)) << log();
  }
}

// Covers the optional check when it is too slow, when it fails and when the job is cancelled
// during it. The first two are logged and leave the candidate stored; the third ends intake.
TEST_F(IntakeTest, ContradictionCheckLimitAndCancellation) {
  recordPatterns();
  // Calls of one intake: the note, then per comparison the comparison and
  // the check.
  optionalCuriosityTimeout = 200 * core::Millisecond;
  // Calls are numbered from the current count: base+1 is the note, base+2 the first comparison,
  // base+3 its check, base+4 the second comparison and base+5 its check. The first check therefore
  // stalls and the second gets an error reply.
  int base = ollama_->Calls(OllamaStandIn::kGenerate);
  ollama_->FailCall(OllamaStandIn::kGenerate, base + 3, {.Stall = true});
  ollama_->FailWith(OllamaStandIn::kGenerate, base + 5, 500, "plumbing model missing");
  ASSERT_OK(runIntake());
  // The model server and the bound in words; the client's "deadline" never.
  EXPECT_TRUE(logged("The model server (Ollama) did not answer within 200 ms, so the optional contradiction check was "
                     "left out — the import and its review candidate are complete"))
      << log();
  EXPECT_EQ(log().find("deadline"), std::string::npos) << log();
  EXPECT_TRUE(logged("optional contradiction check skipped: ollama generate: plumbing model missing")) << log();
  // Both candidates were stored before their checks ran, so a check that is left out takes nothing
  // away.
  EXPECT_EQ(patterns_.size(), 2u);

  // A job cancelled while the check waits is cancelled, not timed out.
  optionalCuriosityTimeout = 30 * core::Second;
  lines_.clear();
  patterns_.clear();
  // The counter has moved on during the first run, so the base must be read again.
  base = ollama_->Calls(OllamaStandIn::kGenerate);
  ollama_->FailCall(OllamaStandIn::kGenerate, base + 3, {.Stall = true});
  auto [job, cancel] = core::WithCancel(core::Context::Background());
  // Cancels the job once the check has reached the stalled model.
  std::jthread canceller([this, cancel = cancel, stalled = base + 3](std::stop_token stop) {
    while (!stop.stop_requested() && ollama_->Calls(OllamaStandIn::kGenerate) < stalled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Leaves a short while for the client to be waiting on the stalled reply before the job is
    // cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  core::Error err = runIntake(ix_, job);
  EXPECT_TRUE(err.Is(core::ErrCanceled)) << err.message();
  // Well under the 30 s limit, so the cancellation must have interrupted the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(log().find("did not answer"), std::string::npos) << log();
  // The first candidate was stored before its check stalled, and the second was not reached.
  EXPECT_EQ(patterns_.size(), 1u);
}

// Runs intake as a queued task, interrupts it after one stored candidate and runs it again. The
// keys saved with the task keep that candidate from being offered twice, while the rest of the
// work is still done.
TEST_F(IntakeTest, DeferredRetrySkipsStoredCandidate) {
  setCuriosityReply(R"({"contradiction": true, "question": "Which rate?"})");
  Enrich queued;
  queued.DocID = n_.DocID;
  queued.ContentHash = n_.Hash;
  queued.Kind = "run_intake";
  ASSERT_OK(EnqueueEnrich(dir_.path(), queued));
  // Taking the task from the queue puts it in flight, and the keys of stored candidates are
  // recorded on that in-flight entry.
  auto task = DequeueEnrich(dir_.path());
  ASSERT_OK(task);
  ASSERT_TRUE(task->has_value());
  // Works on a copy, so the task's identity and stored keys stay out of ix_, from which the retry
  // later takes a fresh copy.
  Indexer job = ix_;
  (*task)->Apply(&job);
  // The first run stores the first candidate, then stops (a crash).
  recordPatterns({core::Error(), core::Errorf("power lost: {}", core::ErrCanceled)});
  // The copy was made before the recorder was installed, so it has to be handed over.
  job.OnPattern = ix_.OnPattern;
  ASSERT_TRUE(runIntake(job).Is(core::ErrCanceled));
  auto key = intakeCandidateKey(ix_, topicWith(order_[0]), "connection", {n_.DocID, order_[0].DocID});
  ASSERT_OK(key);
  EXPECT_TRUE(job.intakeStoredCandidates.contains(*key));

  // After the restart the recovered task runs again on a fresh copy.
  ASSERT_OK(RecoverDeferredWork(dir_.path()));
  auto again = DequeueEnrich(dir_.path());
  ASSERT_OK(again);
  ASSERT_TRUE(again->has_value());
  // The key comes from the saved task, not from memory, which is what lets it survive a restart.
  EXPECT_EQ((*again)->StoredCandidateKeys, (std::vector<std::string>{*key}));
  Indexer retry = ix_;
  (*again)->Apply(&retry);
  // Removes the links of the first run, so the "contradicts" list checked below must have been
  // written by the retry.
  resetLinks();
  recordPatterns();
  retry.OnPattern = ix_.OnPattern;
  lines_.clear();
  markCalls();
  ASSERT_OK(runIntake(retry));
  EXPECT_TRUE(logged("candidate pattern already stored before retry: " + topicWith(order_[0]))) << log();
  // The skipped candidate still counts as one of the two, so only the second relative is offered
  // and the third is not reached.
  ASSERT_EQ(patterns_.size(), 1u);
  EXPECT_EQ(patterns_[0].topic, topicWith(order_[1]));
  // The skipped candidate's contradiction check still ran.
  EXPECT_EQ(callsOf("You detect contradictions").size(), 2u);
  EXPECT_EQ(ids(list(n_.DocID, "contradicts")), (std::vector<std::string>{order_[0].DocID, order_[1].DocID}));
  // The task has not been completed, so its in-flight entry now holds the old key and the one
  // added by the retry.
  auto inflight = platform::ReadFile(dir_ / "enrich_inflight.json");
  ASSERT_OK(inflight);
  auto second = intakeCandidateKey(ix_, topicWith(order_[1]), "connection", {n_.DocID, order_[1].DocID});
  ASSERT_OK(second);
  EXPECT_NE(inflight->find(*key), std::string::npos);
  EXPECT_NE(inflight->find(*second), std::string::npos);
}

// The key identifies a candidate by topic, category and the current content of each source, so a
// changed document gives a new key. The rest of the test covers the errors when such a version
// cannot be established and when a stored key has no matching task.
TEST_F(IntakeTest, CandidateIdentity) {
  // The key in the test's own terms.
  DocRecord spaced = record("/lib/spaced.md", "Spaced", "Tax");
  // Whitespace around the hash shows where it is trimmed: in the key, but not in the link
  // evidence.
  spaced.Hash = "  " + spaced.Hash + "\n";
  ASSERT_OK(ix_.Manifest->Record(spaced));
  // The parts are the trimmed topic, the lower-cased category and then the id and hash of each
  // document, joined by NUL so that neighbouring parts cannot run together. The NUL is added as a
  // char, because a string literal would end at it.
  std::string material = std::string("Topic") + '\0' + "agreement" + '\0' + n_.DocID + '\0' + n_.Hash + '\0' +
                         spaced.DocID + '\0' + std::string(core::TrimSpace(spaced.Hash));
  auto key = intakeCandidateKey(ix_, "  Topic ", " Agreement", {n_.DocID, spaced.DocID});
  ASSERT_OK(key);
  EXPECT_EQ(*key, HashContent(material));
  EXPECT_EQ(key->size(), 64u);

  auto ev = machineEdgeEvidence(ix_, {n_.DocID, spaced.DocID});
  ASSERT_OK(ev);
  EXPECT_EQ(*ev->Evidence.Items()[1].Find("content_hash"), Value(spaced.Hash));

  DocRecord blank = record("/lib/blank.md", "Blank", "Tax");
  // A hash of spaces counts as no version at all, and a document missing from the manifest gets
  // the same message from the key function.
  blank.Hash = "   ";
  ASSERT_OK(ix_.Manifest->Record(blank));
  EXPECT_EQ(intakeCandidateKey(ix_, "t", "", {n_.DocID, blank.DocID}).error().message(),
            "source " + blank.DocID + " has no current content version");
  EXPECT_EQ(intakeCandidateKey(ix_, "t", "", {"missing"}).error().message(),
            "source missing has no current content version");
  EXPECT_EQ(machineEdgeEvidence(ix_, {n_.DocID, blank.DocID}).error().message(),
            "cannot bind machine-generated link to current source " + blank.DocID);
  Indexer bare = ix_;
  // Drops the manifest from this copy only; ix_ keeps its own pointer.
  bare.Manifest.reset();
  EXPECT_EQ(intakeCandidateKey(bare, "t", "", {n_.DocID}).error().message(), "source manifest is unavailable");
  EXPECT_EQ(machineEdgeEvidence(bare, {n_.DocID}).error().message(), "manifest is unavailable for link evidence");

  // Recording a stored candidate needs the running task's identity.
  Indexer import = ix_;
  // An intake without a task, such as a direct import, has nothing to retry, so recording succeeds
  // without remembering the key.
  EXPECT_OK(recordStoredIntakeCandidate(import, n_.DocID, "k"));
  EXPECT_TRUE(import.intakeStoredCandidates.empty());
  Indexer other = ix_;
  // The task names another document than the one being run, so recording the key would mark the
  // wrong task.
  other.intakeTaskDocID = a_.DocID;
  other.intakeTaskContentHash = a_.Hash;
  EXPECT_EQ(recordStoredIntakeCandidate(other, n_.DocID, "k").message(),
            "deferred intake identity does not match the running source");
  other.intakeTaskDocID = n_.DocID;
  // A blank hash is refused even with the right document id, since it names no content version.
  other.intakeTaskContentHash = " ";
  EXPECT_EQ(recordStoredIntakeCandidate(other, n_.DocID, "k").message(),
            "deferred intake identity does not match the running source");
  // Nothing in flight: intake stops after the first stored candidate.
  other.intakeTaskContentHash = n_.Hash;
  recordPatterns();
  other.OnPattern = ix_.OnPattern;
  // The identity now matches, but no task was ever dequeued, so the key cannot be saved. Intake
  // stops rather than go on with a candidate that a retry would store again.
  core::Error err = runIntake(other);
  EXPECT_EQ(err.message(),
            "record stored candidate before remaining intake work: matching intake in-flight task is "
            "unavailable");
  EXPECT_EQ(patterns_.size(), 1u);
}

// Damage in the link data is a hard error, unlike a failing model or search: intake returns it and
// does not go on to the note.
TEST_F(IntakeTest, DamagedListsAndEvidenceStopIntake) {
  const DocRecord& first = order_[0];
  const DocRecord& second = order_[1];
  const DocRecord& third = order_[2];
  struct Case {
    const char* name;
    // Runs after resetLinks, so each case starts from intact lists. The case that removes a
    // manifest record stands last, because resetLinks does not bring the record back.
    std::function<void()> damage;
    std::string want;
    // Pairs fully linked before the damaged one is reached. With the second relative damaged the
    // first pair is already stored, so the log reports 1.
    int wantPairs;
  } cases[] = {
      {"first other's list is not a list",
       [&] {
         storeSummary(first, summaries_[first.DocID], {{"related_docs", Value("oops")}});
       },
       "related_docs payload is not an edge list", 0},
      {"second other's list holds a number",
       [&] {
         storeSummary(second, summaries_[second.DocID], {{"related_docs", Value::NewArray({Value(1)})}});
       },
       "related_docs links for " + second.DocID + " contain an invalid edge", 1},
      {"third other has left the manifest", [&] { ASSERT_OK(ix_.Manifest->Remove(third.DocID)); },
       "prepare related-document evidence: cannot bind machine-generated link to current source " + third.DocID,
       0},  // the count is reported only when an append fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetLinks();
    c.damage();
    lines_.clear();
    markCalls();
    core::Error err = runIntake();
    EXPECT_EQ(err.message(), c.want);
    std::vector<std::string> counts;
    for (const auto& l : lines_) {
      if (l.starts_with("edges stored")) counts.push_back(l);
    }
    EXPECT_EQ(counts, c.wantPairs > 0
                          ? std::vector<std::string>{fmt::format("edges stored: {} related document(s)", c.wantPairs)}
                          : std::vector<std::string>{});
    // Links come before the note, so a failed link means the note is not even requested.
    EXPECT_TRUE(callsOf("You catalogue").empty());
  }
}

// A failing embedder, search or writer is logged and intake returns success, so an import is not
// lost over it. Only the cancelled job at the end gives an error.
TEST_F(IntakeTest, SoftStops) {
  recordPatterns();
  // The 0 names no particular call; the fault lasts until ClearFaults.
  ollama_->FailWith(OllamaStandIn::kEmbed, 0, 500, "embedder down");
  ASSERT_OK(runIntake());
  EXPECT_TRUE(logged("intake skipped for \"Tax rules 2026\": ollama embed: embedder down")) << log();
  ollama_->ClearFaults(OllamaStandIn::kEmbed);

  lines_.clear();
  qdrant_->FailWith(QdrantStandIn::kSearch, 0, 500, "index busy");
  ASSERT_OK(runIntake());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("intake skipped for \"Tax rules 2026\": ")) << lines_[0];
  qdrant_->ClearFaults(QdrantStandIn::kSearch);

  lines_.clear();
  {
    std::lock_guard lock(mu_);
    noteReply_ = "unused";
  }
  ollama_->SetGenerate([](const OllamaStandIn::GenerateCall&) { return IntakeReply::Failure(500, "writer crashed"); });
  ASSERT_OK(runIntake());
  EXPECT_TRUE(logged("intake analysis failed for \"Tax rules 2026\": ollama generate: writer crashed")) << log();
  EXPECT_TRUE(patterns_.empty());
  // The failed note leaves the manifest record without one, and no candidate was offered after it.
  EXPECT_EQ(ix_.Manifest->Get(n_.DocID).value().Intake, "");

  auto [job, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  EXPECT_TRUE(runIntake(ix_, job).Is(core::ErrCanceled));
}

// The entry point that takes only an id: it needs the document in the manifest and its summary in
// the store, and reports each as an error when missing.
TEST_F(IntakeTest, IntakeDoc) {
  EXPECT_EQ(IntakeDoc(ix_, core::Context::Background(), "nope").message(), "document nope not in the manifest");
  DocRecord bare = record("/lib/bare.md", "Bare \"doc\"", "Tax");
  ASSERT_OK(ix_.Manifest->Record(bare));
  EXPECT_EQ(IntakeDoc(ix_, core::Context::Background(), bare.DocID).message(),
            "no summary stored for \"Bare \\\"doc\\\"\" yet");
  ASSERT_OK(IntakeDoc(ix_, core::Context::Background(), n_.DocID));
  EXPECT_EQ(ix_.Manifest->Get(n_.DocID).value().Intake, "A catalogue note.");
  EXPECT_EQ(list(n_.DocID, "related_docs").size(), 3u);
}

// --- The lists themselves ---

TEST(DocumentEdges, Shapes) {
  // A missing list and a null payload both read as an empty list, because a document without links
  // is normal.
  EXPECT_TRUE(documentEdges(nullptr, "related_docs")->empty());
  const Value null;
  EXPECT_TRUE(documentEdges(&null, "related_docs")->empty());
  // Only the outer shape is checked here: entries that are not objects pass, and appendEdge
  // rejects them later.
  const Value arr = Value::NewArray({Value(1), Value("x")});
  EXPECT_EQ(documentEdges(&arr, "related_docs")->size(), 2u);
  for (const Value& bad : {Value("x"), Value(3), Value(true), Value::NewMap({{"doc_id", Value("a")}})}) {
    EXPECT_EQ(documentEdges(&bad, "contradicts").error().message(), "contradicts payload is not an edge list");
  }
}

// A new edge replaces the entry with the same doc_id in place and is added at the end otherwise.
// Other lists and the rest of the payload stay as they are.
TEST_F(IntakeTest, AppendEdgeReplacesByDocID) {
  auto edge = [](Value id, const char* title) {
    return Value::NewRecord({{"doc_id", std::move(id)}, {"title", Value(title)}});
  };
  // The middle entry has the number 5 as its id, to show that ids are matched as text and not
  // converted.
  storeSummary(
      a_, summaries_[a_.DocID],
      {{"related_docs", Value::NewArray({edge(Value("p"), "P"), edge(Value(5), "five"), edge(Value("q"), "Q")})},
       {"contradicts", Value::NewArray({edge(Value("p"), "keep")})}});
  ASSERT_OK(appendEdge(ix_, a_.DocID, "related_docs", edge(Value("q"), "Q2")));
  // The text "5" does not match the number 5, so this edge becomes a fourth entry and "five" stays
  // where it was.
  ASSERT_OK(appendEdge(ix_, a_.DocID, "related_docs", edge(Value("5"), "text five")));
  Value::Array got = list(a_.DocID, "related_docs");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(*got[2].Find("title"), Value("Q2"));
  EXPECT_EQ(*got[1].Find("title"), Value("five"));
  EXPECT_EQ(*got[3].Find("title"), Value("text five"));
  EXPECT_EQ(ids(list(a_.DocID, "contradicts")), (std::vector<std::string>{"p"}));
  EXPECT_EQ(summaryPayload(a_.DocID)["text"], Value(summaries_[a_.DocID]));

  // Absent list: created.
  ASSERT_OK(appendEdge(ix_, b_.DocID, "contradicts", edge(Value("z"), "Z")));
  EXPECT_EQ(ids(list(b_.DocID, "contradicts")), (std::vector<std::string>{"z"}));

  EXPECT_EQ(appendEdge(ix_, "feedfacefeedfacefeedfacefeedface", "related_docs", edge(Value("z"), "Z")).message(),
            "store related_docs link for feedfacefeedfacefeedfacefeedface: document summary is unavailable");
  // One invalid entry blocks the whole append, even though an entry for "z" exists and could have
  // been replaced.
  storeSummary(c_, summaries_[c_.DocID], {{"related_docs", Value::NewArray({Value("bad"), edge(Value("z"), "Z")})}});
  EXPECT_EQ(appendEdge(ix_, c_.DocID, "related_docs", edge(Value("z"), "Z")).message(),
            "related_docs links for " + c_.DocID + " contain an invalid edge");
  qdrant_->FailWith(QdrantStandIn::kScroll, 0, 500, "scroll broke");
  core::Error read = appendEdge(ix_, a_.DocID, "related_docs", edge(Value("z"), "Z"));
  EXPECT_TRUE(read.message().starts_with("read related_docs links for " + a_.DocID + ": ")) << read.message();
  qdrant_->ClearFaults(QdrantStandIn::kScroll);
  // The read now works and the write fails, so the message starts with "store" instead of "read".
  // The status error stays reachable through the added context.
  qdrant_->FailWith(QdrantStandIn::kSetPayload, 0, 500, "locked");
  core::Error write = appendEdge(ix_, a_.DocID, "related_docs", edge(Value("z"), "Z"));
  EXPECT_TRUE(write.message().starts_with("store related_docs link for " + a_.DocID + ": ")) << write.message();
  EXPECT_NE(write.As<store::StatusError>(), nullptr);
}

// A full list loses its weakest entry to a stronger one (the oldest among
// equals, any entry without a score first), keeps its entries when the new
// one is the weakest (nothing is written then), and a list kept longer than
// the cap is brought down to it by the next append.
TEST_F(IntakeTest, AppendEdgeKeepsTheStrongestEntriesUpToTheCap) {
  // Without a score the key is left out altogether, which is the shape of a "contradicts" entry.
  auto scored = [](const std::string& id, std::optional<double> score) {
    Value e = Value::NewRecord({{"doc_id", Value(id)}, {"title", Value(id)}});
    if (score) e.Set("score", Value(*score));
    return e;
  };
  // n entries "e0".."e<n-1>" scored by scoreOf.
  auto full = [&](size_t n, const std::function<std::optional<double>(size_t)>& scoreOf) {
    Value::Array out;
    for (size_t i = 0; i < n; ++i) out.push_back(scored("e" + std::to_string(i), scoreOf(i)));
    return out;
  };
  auto idsOf = [](const Value::Array& entries) {
    std::vector<std::string> out;
    for (const Value& e : entries) out.push_back(e.Find("doc_id")->String());
    return out;
  };
  const size_t cap = maxDocumentEdges;
  struct Case {
    const char* name;
    Value::Array stored;
    Value edge;
    // Ids that must disappear from the stored list; the remaining ones must keep their order.
    std::vector<std::string> gone;  // stored entries no longer in the list
    // False only when the new edge is itself the weakest, in which case the stored list must stay
    // untouched.
    bool edgeKept;
  };
  // In the first case e7 scores 0.5 - 0.4 = 0.1 and gives way to 0.6. In the oversized case the
  // list holds cap + 3 entries and the new one makes cap + 4, so the four lowest go: 0.500, 0.501,
  // 0.502 and 0.503. Replacing e4 with a score of 0.1 does not make the list longer, so nothing is
  // dropped although 0.1 is now the weakest.
  const Case cases[] = {
      {"the weakest goes for a stronger one", full(cap, [](size_t i) { return 0.5 + (i == 7 ? -0.4 : 0.0); }),
       scored("new", 0.6), {"e7"}, true},
      {"the oldest of equals goes", full(cap, [](size_t) { return 0.5; }), scored("new", 0.5), {"e0"}, true},
      {"an entry without a score goes first", full(cap, [](size_t i) { return i == 9 ? std::nullopt : std::optional(0.9); }),
       scored("new", 0.1), {"e9"}, true},
      {"contradictions keep the newest", full(cap, [](size_t) { return std::nullopt; }), scored("new", std::nullopt),
       {"e0"}, true},
      {"a weaker new entry is not kept", full(cap, [](size_t) { return 0.5; }), scored("new", 0.2), {}, false},
      {"a list from before the cap comes down to it", full(cap + 3, [](size_t i) { return 0.5 + 0.001 * i; }),
       scored("new", 0.9), {"e0", "e1", "e2", "e3"}, true},
      {"a replaced entry takes its place in a full list", full(cap, [](size_t) { return 0.5; }), scored("e4", 0.1), {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeSummary(a_, summaries_[a_.DocID], {{"related_docs", Value::NewArray(c.stored)}});
    const int writes = qdrant_->Calls(QdrantStandIn::kSetPayload);
    ASSERT_OK(appendEdge(ix_, a_.DocID, "related_docs", c.edge));
    const std::vector<std::string> got = idsOf(list(a_.DocID, "related_docs"));
    EXPECT_LE(got.size(), cap);
    std::vector<std::string> want;
    // Builds the expected list: the stored order without the dropped ids, then the new edge at the
    // end unless it replaced an entry in place.
    for (const std::string& id : idsOf(c.stored)) {
      if (std::find(c.gone.begin(), c.gone.end(), id) == c.gone.end()) want.push_back(id);
    }
    const std::string edgeID = c.edge.Find("doc_id")->String();
    if (c.edgeKept && std::find(want.begin(), want.end(), edgeID) == want.end()) want.push_back(edgeID);
    EXPECT_EQ(got, want);
    // An edge that is not kept must cost no write at all.
    EXPECT_EQ(qdrant_->Calls(QdrantStandIn::kSetPayload) - writes, c.edgeKept ? 1 : 0);
  }
}

// --- Reverse-link clean-up ---

class ReverseEdgesTest : public EngineTest {
 protected:
  Value edge(const std::string& id) {
    return Value::NewRecord({{"doc_id", Value(id)}, {"title", Value("t")}, {"machine_generated", Value(true)}});
  }
  // Documents whose summary points the store returns in this order.
  std::vector<DocRecord> docs(int n) {
    std::vector<DocRecord> out;
    for (int i = 0; i < n; ++i) out.push_back(record("/r/" + std::to_string(i), "Doc " + std::to_string(i)));
    // The store returns points in id order, so after sorting d[0] is cleaned before d[1], and d[1]
    // before d[2]. The failure tests depend on this to know what has already been changed.
    std::sort(out.begin(), out.end(),
              [](const DocRecord& a, const DocRecord& b) { return pointID(a.DocID, -1) < pointID(b.DocID, -1); });
    return out;
  }
  Value::Array listOf(const std::string& docID, const char* key) {
    store::PayloadMap p = summaryPayload(docID);
    auto it = p.find(key);
    // An absent list and an empty one look the same here, so a test that must tell them apart
    // looks at the payload itself.
    return it == p.end() ? Value::Array{} : it->second.Items();
  }
  static std::vector<std::string> ids(const Value::Array& entries) {
    std::vector<std::string> out;
    for (const Value& e : entries) out.push_back(e.Find("doc_id")->String());
    return out;
  }
};

// Removes the links that point to deleted documents from all other summaries and returns each
// changed point as it was before, so that a caller can restore it.
TEST_F(ReverseEdgesTest, DropsLinksToRemovedDocuments) {
  auto d = docs(4);  // d[3] is removed
  const std::string gone = d[3].DocID;
  // The removed id stands twice in one list and once in the other; all three entries must go.
  storeSummary(d[0], "zero",
               {{"related_docs", Value::NewArray({edge(gone), edge(d[1].DocID), edge(gone)})},
                {"contradicts", Value::NewArray({edge(gone)})}});
  // A null list is treated as empty, and this point has no link to the removed document, so it is
  // not written.
  storeSummary(d[1], "one", {{"related_docs", Value::NewArray({edge(d[0].DocID)})}, {"contradicts", Value()}});
  storeSummary(d[2], "two");
  storeSummary(d[3], "three", {{"related_docs", Value::NewArray({edge(d[0].DocID)})}});

  // Blank ids are dropped after trimming. With none left, the call returns before it scans the
  // store.
  EXPECT_TRUE(RemoveReverseEdgesToDocuments(ix_, {" ", ""})->empty());
  EXPECT_EQ(qdrant_->Calls(QdrantStandIn::kScroll), 0);

  auto snapshots = RemoveReverseEdgesToDocuments(ix_, {"  " + gone + " ", ""});
  ASSERT_OK(snapshots);
  ASSERT_EQ(snapshots->size(), 1u);
  EXPECT_EQ((*snapshots)[0].ID, pointID(d[0].DocID, -1));
  // The snapshot still has all three entries, so it was taken before the change.
  EXPECT_EQ((*snapshots)[0].Payload.at("related_docs").size(), 3u);
  EXPECT_EQ(ids(listOf(d[0].DocID, "related_docs")), (std::vector<std::string>{d[1].DocID}));
  EXPECT_TRUE(listOf(d[0].DocID, "contradicts").empty());
  // An emptied list is stored as an empty list; its key is not deleted.
  EXPECT_EQ(summaryPayload(d[0].DocID).count("contradicts"), 1u);
  EXPECT_EQ(ids(listOf(d[1].DocID, "related_docs")), (std::vector<std::string>{d[0].DocID}));
  // Links among removed documents themselves are left alone.
  EXPECT_EQ(ids(listOf(gone, "related_docs")), (std::vector<std::string>{d[0].DocID}));
  // Both lists of the point change in a single write, and no other point is written.
  EXPECT_EQ(qdrant_->Calls(QdrantStandIn::kSetPayload), 1);
}

// A damaged list is found only after earlier points have been cleaned, so the clean-up must put
// those back and return the error.
TEST_F(ReverseEdgesTest, DamagedListRestoresAndCompensates) {
  auto d = docs(4);
  const std::string gone = d[3].DocID;
  const Value::Array before = {edge("keep"), edge(gone)};
  struct Case {
    const char* name;
    Value damaged;  // the third document's related_docs
    // Makes the write that puts the points back fail as well.
    bool failRestore;
    std::string wantFirstLine;
  } cases[] = {
      {"entry that is not an object", Value::NewArray({edge(gone), Value(7)}), false,
       "clean reverse links on " + d[2].DocID + ": related_docs contains an invalid edge"},
      {"list that is not a list", Value("broken"), false,
       "clean reverse links on " + d[2].DocID + ": related_docs payload is not an edge list"},
      {"restore fails too", Value::NewArray({Value::NewArray()}), true,
       "clean reverse links on " + d[2].DocID + ": related_docs contains an invalid edge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two points hold valid links to the removed document and come before the damaged
    // third one, so both have been changed when the error occurs.
    storeSummary(d[0], "zero", {{"related_docs", Value::NewArray(before)}});
    storeSummary(d[1], "one", {{"contradicts", Value::NewArray(before)}});
    storeSummary(d[2], "two", {{"related_docs", c.damaged}});
    if (c.failRestore) {
      // Set after the summaries are stored, since storing them uses upserts too. The next upsert
      // is then the restore.
      qdrant_->FailWith(QdrantStandIn::kUpsert, qdrant_->Calls(QdrantStandIn::kUpsert) + 1, 500, "disk full");
    }
    auto r = RemoveReverseEdgesToDocuments(ix_, {gone});
    ASSERT_FALSE(r.has_value());
    const std::string msg = r.error().message();
    // The original error stays on the first line, and a failed restore is added on a line of its
    // own.
    EXPECT_EQ(msg.substr(0, msg.find('\n')), c.wantFirstLine);
    if (!c.failRestore) {
      EXPECT_EQ(msg, c.wantFirstLine);
      EXPECT_EQ(ids(listOf(d[0].DocID, "related_docs")), (std::vector<std::string>{"keep", gone}));
      EXPECT_EQ(ids(listOf(d[1].DocID, "contradicts")), (std::vector<std::string>{"keep", gone}));
      // After a successful restore the store is as before, so the manifest reports no lasting
      // problem.
      EXPECT_OK(ix_.Manifest->PersistenceError());
      continue;
    }
    EXPECT_NE(msg.find("\ncompensation failed (restore reverse document links): "), std::string::npos) << msg;
    EXPECT_NE(msg.find("disk full"), std::string::npos) << msg;
    // A failed restore leaves links half cleaned, so it is also recorded in the manifest, where it
    // can be seen after this call has returned.
    core::Error health = ix_.Manifest->PersistenceError();
    ASSERT_ERR(health);
    EXPECT_NE(health.message().find("restore reverse document links: "), std::string::npos) << health.message();
    // The changes stay as they were made: the restore did not happen.
    EXPECT_EQ(ids(listOf(d[0].DocID, "related_docs")), (std::vector<std::string>{"keep"}));
  }
}

// The write itself fails here, on the second point. That point is restored along with the first,
// because an error reply does not prove that nothing was written.
TEST_F(ReverseEdgesTest, FailedWriteRestoresThatPointToo) {
  auto d = docs(3);
  const std::string gone = d[2].DocID;
  storeSummary(d[0], "zero", {{"related_docs", Value::NewArray({edge(gone), edge("keep")})}});
  storeSummary(d[1], "one", {{"contradicts", Value::NewArray({edge(gone)})}});
  const int upserts = qdrant_->Calls(QdrantStandIn::kUpsert);
  // The first write from here, for d[0], succeeds, and the second, for d[1], fails.
  qdrant_->FailWith(QdrantStandIn::kSetPayload, qdrant_->Calls(QdrantStandIn::kSetPayload) + 2, 500, "locked");
  auto r = RemoveReverseEdgesToDocuments(ix_, {gone});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("clean reverse links on " + d[1].DocID + ": ")) << r.error().message();
  EXPECT_NE(r.error().As<store::StatusError>(), nullptr);
  auto restores = qdrant_->Requests(QdrantStandIn::kUpsert);
  // One upsert carries both points, so the restore is a single request.
  ASSERT_EQ(qdrant_->Calls(QdrantStandIn::kUpsert), upserts + 1);
  const std::string& body = restores.back().Body;
  EXPECT_NE(body.find(pointID(d[0].DocID, -1)), std::string::npos);
  EXPECT_NE(body.find(pointID(d[1].DocID, -1)), std::string::npos);
  EXPECT_EQ(ids(listOf(d[0].DocID, "related_docs")), (std::vector<std::string>{gone, "keep"}));
  EXPECT_EQ(ids(listOf(d[1].DocID, "contradicts")), (std::vector<std::string>{gone}));
}

// The scan comes first, so when it fails nothing has been changed and there is nothing to restore.
TEST_F(ReverseEdgesTest, ScanFailure) {
  qdrant_->FailWith(QdrantStandIn::kScroll, 0, 500, "scroll broke");
  auto r = RemoveReverseEdgesToDocuments(ix_, {"x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("scan document summaries for reverse links: ")) << r.error().message();
}

}  // namespace
}  // namespace vemo::indexer
