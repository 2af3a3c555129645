// The cross-perspective analysis and the topic study against the Qdrant and
// Ollama stand-ins, a real manifest, rulebook store, learning store and
// telemetry in a temporary folder. Passages are placed at chosen scores
// against the topic's stand-in embedding.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/agent/analysis.h"
#include "internal/agent/commands.h"
#include "internal/agent/telemetry.h"
#include "internal/agent/topic_study.h"
#include "internal/agent/working_knowledge.h"
#include "internal/core/json_value.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/learning/learning_json.h"
#include "internal/learning/patterns.h"
#include "internal/learning/policy_store.h"
#include "internal/llm/llm.h"
#include "internal/persist/persist_json.h"
#include "internal/store/store.h"
#include "tests/support/assertions.h"
#include "tests/support/cosine.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/service_standins.h"
#include "tests/support/temp_dir.h"

namespace vemo::agent {
namespace {

using core::json::Value;
using demo::OllamaStandIn;
using demo::QdrantStandIn;

// The vectors built at a chosen cosine are measured against an embedding of this length, and the
// services are started with the same number, so a change here carries through to the dot product
// loop in the threshold test.
constexpr size_t kAnalysisRunDim = 64;
constexpr const char* kAnalysisRunCollection = "vemo";
constexpr std::string_view kTopic = "water rights";
// The start of the system prompt that marks a generate call as the comparison writer's. If the
// prompt's opening words change, writeComparison no longer matches and the writer receives "{}"
// instead of the chosen text.
constexpr std::string_view kAnalyst = "You are VE MO, a careful analyst";
// Opens the answer of a finished analysis but is not part of the pattern's stored text.
// FullRunFilesAPatternProposal checks both sides: the answer is this notice, a blank line and then
// the pattern text.
const std::string kNotice =
    "\u26a0\ufe0f Analysis proposal \u2014 VE MO derived this comparison from your original passages. It is not "
    "itself a source, and it becomes Working Knowledge only if you approve it on the Learning screen.";

core::Context bg() { return core::Context::Background(); }

// One callback call, copied into owned strings because the callback only receives views. The
// defaulted equality lets a test compare a whole run of events in one expectation.
struct Event {
  std::string kind, text;
  friend bool operator==(const Event&, const Event&) = default;
};

class Analysis : public ::testing::Test {
 protected:
  // Builds a complete agent per test. The two services start first because the clients need their
  // URLs, and the clients exist before the learning store, which is given both.
  void SetUp() override {
    auto services = testsupport::StartServiceStandIns(kAnalysisRunDim, kAnalysisRunCollection);
    ASSERT_OK(services);
    ollama_ = std::move(services->ollama);
    qdrant_ = std::move(services->qdrant);
    llm::ClientOptions lo;
    lo.Warmup = false;
    agent_.LLM = std::make_shared<llm::Client>(ollama_->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
    agent_.Store = std::make_shared<store::Client>(qdrant_->URL(), kAnalysisRunCollection);
    agent_.Manifest = indexer::LoadManifest(dir_.path());
    agent_.Policies = learning::LoadPolicyStore(dir_.path() + "/policy.json", dir_.path());
    agent_.Learning = learning::LoadLearningWithHooks(dir_.path(), agent_.LLM, agent_.Store, hooks());
    // A learning store that failed to load is still returned and keeps its error, so the error has
    // to be asked for here. RefusedProposal relies on the same behaviour.
    ASSERT_OK(agent_.Learning->PersistenceError());
    agent_.Telemetry = LoadTelemetry(dir_.path());
    // Cosines passed to leaf() and note() hold only for a search on kTopic, since the points are
    // placed around this embedding. A run on another topic scores them against a different vector.
    query_ = demo::HashEmbed(kTopic, kAnalysisRunDim);
    writeComparison("Perspective A says the river is shared [1]. Perspective B agrees [4].");
  }

  // Replaces the learning store's file writer so that one particular save can fail. The lambda
  // captures the fixture and reads failWithdrawal_ at each save, so a test can set the flag after
  // SetUp has loaded the store.
  learning::learningHooks hooks() {
    learning::learningHooks h;
    h.writeJSON = [this](const std::string& path, const learning::learningDisk& doc, mode_t mode) -> core::Error {
      // A document with no proposals and no patterns is what remains once the only proposal is
      // withdrawn from a store without notes. Filing that proposal writes a document holding one,
      // so it still succeeds; a test that seeds a note first would not hit this failure.
      if (failWithdrawal_ && doc.Proposals.empty() && !doc.Patterns) return core::NewError("disk went away");
      return persist::WriteJSON(path, doc, mode);
    };
    return h;
  }

  // The writer answers the analysis with text; every other generate call
  // gets the stand-in's default.
  void writeComparison(std::string text) {
    // The text is captured by value because the handler runs long after this function's parameter
    // is gone.
    ollama_->SetGenerate([text](const OllamaStandIn::GenerateCall& call) {
      if (call.System.starts_with(kAnalyst)) return OllamaStandIn::GenerateReply::WithText(text);
      return OllamaStandIn::GenerateReply::WithText("{}");
    });
  }

  // A record of the document at hash ("h-" and the id when empty).
  void document(const std::string& id, const std::string& system, const std::string& hash = "") {
    indexer::DocRecord r;
    r.Origin = "upload://" + id;
    r.DocID = id;
    r.Title = "Title " + id;
    r.SourceType = "book";
    r.System = system;
    r.Hash = hash.empty() ? "h-" + id : hash;
    r.IndexedAt = core::Now();
    ASSERT_OK(agent_.Manifest->Record(r));
  }

  // Stores one point at the given cosine to the topic. The counter is raised once for the ID and
  // then reused for the vector, so the first point gets an ID ending in 000000000001 and a vector
  // built with 1.
  void put(double cosine, store::PayloadMap payload) {
    store::Point p;
    p.ID = fmt::format("00000000-0000-0000-0000-{:012d}", ++ids_);
    p.Vector = testsupport::VectorAtCosine(query_, cosine, ids_);
    p.Payload = std::move(payload);
    std::vector<store::Point> one{std::move(p)};
    ASSERT_OK(agent_.Store->Upsert(one));
  }

  // Adds a passage of a document. With no hash given the content_hash key is left out altogether
  // rather than stored empty, and that absence is what makes the analysis take the hash from the
  // manifest.
  void leaf(double cosine, const std::string& doc, const std::string& system, const std::string& text,
            const std::string& hash = "") {
    store::PayloadMap p = {
        {"level", Value("leaf")},  {"doc_id", Value(doc)}, {"title", Value("Title " + doc)},
        {"system", Value(system)}, {"text", Value(text)},  {"section_path", Value("Chapter " + doc)}};
    if (!hash.empty()) p["content_hash"] = Value(hash);
    put(cosine, std::move(p));
  }

  // A validated note learning.json holds, its point at the given cosine
  // (its title is "working knowledge: " and the topic).
  void note(double cosine, const std::string& topic, const std::string& text) {
    learning::Pattern n;
    n.Topic = topic;
    n.Text = text;
    n.Status = "validated";
    // The store is asked first because the point below must carry the ID it returns. Upserting
    // under that ID replaces a point already held there, which leaves the note at exactly the
    // cosine the test chose.
    learning::PatternResult added = agent_.Learning->AddPattern(bg(), n);
    ASSERT_OK(added.err);
    store::Point p;
    p.ID = added.pattern.ID;
    p.Vector = testsupport::VectorAtCosine(query_, cosine, ++ids_);
    p.Payload = learning::patternPayload(added.pattern);
    std::vector<store::Point> one{std::move(p)};
    ASSERT_OK(agent_.Store->Upsert(one));
  }

  // Perspectives A (three passages, two of one document), B (two) and C
  // (only below min_score).
  void threePerspectives() {
    // The sources are numbered by perspective and then by falling score: A's passages become 1 to
    // 3 and B's 4 and 5. A draft that cites [4] therefore cites "B passage one.", and changing the
    // number of A passages shifts B's citations in the tests that use this data.
    document("docA1", "A", "hash-A1");
    document("docA2", "A");
    document("docB1", "B", "hash-B1");
    document("docC1", "C", "hash-C1");
    leaf(0.90, "docA1", "A", "A passage one about the river.", "hash-A1");
    leaf(0.85, "docA1", "A", "A passage two.", "hash-A1");
    leaf(0.80, "docA2", "A", "A passage three.");  // no content hash: the manifest's
    leaf(0.70, "docB1", "B", "B passage one.", "hash-B1");
    leaf(0.60, "docB1", "B", "B passage two.", "hash-B1");
    leaf(0.20, "docC1", "C", "C is far away.", "hash-C1");
  }

  // Runs one analysis and records its events. The list is emptied first, so events_ describes the
  // latest run only. Usage and error replies are expected to be marked as command replies too.
  Reply run(std::string_view topic = kTopic, core::Context ctx = bg()) {
    events_.clear();
    Reply r = analyze(agent_, ctx, topic, [this](std::string_view k, std::string_view t) {
      events_.push_back({std::string(k), std::string(t)});
    });
    EXPECT_TRUE(r.Command);
    return r;
  }

  // Flattens sources to strings such as "1:A one." so that numbering, order and text are checked
  // together.
  std::vector<std::string> texts(const std::vector<Source>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources) out.push_back(std::to_string(s.N) + ":" + s.Text);
    return out;
  }

  // Declared before the agent and therefore destroyed after it, so the folder outlives the agent's
  // own references to the stores that work in it.
  vemo::testing::TempDir dir_;
  std::unique_ptr<OllamaStandIn> ollama_;
  std::unique_ptr<QdrantStandIn> qdrant_;
  Agent agent_;
  std::vector<float> query_;
  // Shared by put() and note(), which each raise it once. The threshold test depends on this to
  // predict the vector of the next note.
  uint64_t ids_ = 0;
  bool failWithdrawal_ = false;
  std::vector<Event> events_;
};

// A topic of blanks counts as empty. Both early exits, bad usage and an absent learning store, are
// taken before a search is sent.
TEST_F(Analysis, UsageAndMissingLearningStore) {
  EXPECT_EQ(run("").Answer, "Usage: !analyze <topic>");
  EXPECT_EQ(run(" \t").Answer, "Usage: !analyze <topic>");
  EXPECT_FALSE(run("").Trace.has_value());
  agent_.Learning = nullptr;
  EXPECT_EQ(run().Answer,
            "Analysis is unavailable because the Learning layer is not ready. No analysis or proposal was created.");
  EXPECT_EQ(qdrant_->Calls(QdrantStandIn::kSearch), 0);
}

// Perspectives come from the manifest's records, and only A is recorded here. The shortcut for
// validated patterns is tried before perspectives are counted, which explains the single search.
TEST_F(Analysis, OnePerspectiveGivesTheFixedReplyWithoutAnySearch) {
  document("docA1", "A");
  leaf(0.9, "docA1", "A", "text");
  // Forgets the requests made so far, so that the count below covers this run alone.
  qdrant_->ClearRecord();
  Reply r = run();
  EXPECT_EQ(r.Answer,
            "Comparing sources needs at least two perspectives in your library. Set a perspective on the Knowledge "
            "base screen, or import again \u2014 VE MO suggests one for each new source.");
  ASSERT_TRUE(r.Trace.has_value());
  EXPECT_EQ(r.Trace->front(), "policy v1 loaded \u00b7 route: ANALYZE");
  // Only the shortcut search ran.
  EXPECT_EQ(qdrant_->Requests(QdrantStandIn::kSearch).size(), 1u);
  EXPECT_FALSE(r.Proposal.has_value());
}

// Both perspectives are recorded, but B's only passage, at 0.3, scores too low to be evidence. The
// reply still returns A's source, and the writer is not called.
TEST_F(Analysis, OnlyOnePerspectiveWithMaterial) {
  document("docA1", "A");
  document("docB1", "B");
  leaf(0.9, "docA1", "A", "A one.");
  leaf(0.3, "docB1", "B", "B below min_score.");
  Reply r = run();
  EXPECT_EQ(r.Answer,
            "Only one perspective had material on \"water rights\" \u2014 comparing sources needs at least two. "
            "Rephrase the topic, or set a different perspective on the Knowledge base screen.");
  ASSERT_TRUE(r.Sources.has_value());
  EXPECT_EQ(texts(*r.Sources), (std::vector<std::string>{"1:A one."}));
  EXPECT_EQ(r.Trace->back(), "evidence from 1/2 perspectives: A");
  EXPECT_TRUE(ollama_->GenerateCalls().empty());

  // Without a manifest there are no perspectives to name, even though the passages are still in
  // the store, so the reply changes to the one for a library with too few perspectives.
  agent_.Manifest = nullptr;
  EXPECT_TRUE(run().Answer.starts_with("Comparing sources needs at least two perspectives"));
}

// The perspectives exist as records without any stored passage. The trace line ends in a colon and
// a space because the list of names is empty.
TEST_F(Analysis, NoPerspectiveWithMaterial) {
  document("docA1", "A");
  document("docB1", "B");
  Reply r = run();
  EXPECT_TRUE(r.Answer.starts_with("No perspective had material on \"water rights\" \u2014 ")) << r.Answer;
  EXPECT_EQ(r.Trace->back(), "evidence from 0/2 perspectives: ");
}

TEST_F(Analysis, FullRunFilesAPatternProposal) {
  threePerspectives();
  const std::string comparison =
      "1. Active conclusion\nPerspective A calls the river shared [1]. Perspective B agrees [4].";
  writeComparison(comparison);
  Reply r = run();

  ASSERT_TRUE(r.Sources.has_value());
  EXPECT_EQ(texts(*r.Sources),
            (std::vector<std::string>{"1:A passage one about the river.", "2:A passage two.", "3:A passage three.",
                                      "4:B passage one.", "5:B passage two."}));
  EXPECT_EQ((*r.Sources)[0].Section, "A \u00b7 Chapter docA1");
  EXPECT_EQ((*r.Sources)[0].Title, "Title docA1");
  // Cited follows the markers in the draft: [1] and [4] set it on those two sources, and the
  // second one stays false.
  EXPECT_TRUE((*r.Sources)[0].Cited);
  EXPECT_FALSE((*r.Sources)[1].Cited);
  EXPECT_TRUE((*r.Sources)[3].Cited);
  EXPECT_NEAR((*r.Sources)[0].Score, 0.90, 1e-5);

  EXPECT_TRUE(r.Answer.starts_with(kNotice + "\n\n")) << r.Answer;
  ASSERT_TRUE(r.Proposal.has_value());
  EXPECT_EQ(r.Proposal->Kind, "pattern");
  EXPECT_EQ(r.Proposal->Summary, "Pattern from analysis: water rights");
  ASSERT_TRUE(r.Proposal->Pattern.has_value());

  // Read back from the learning store.
  auto pending = agent_.Learning->PendingProposals();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ID, r.Proposal->ID);
  ASSERT_TRUE(pending[0].Pattern.has_value());
  const learning::Pattern& p = *pending[0].Pattern;
  EXPECT_EQ(p.Topic, "water rights");
  EXPECT_EQ(r.Answer, kNotice + "\n\n" + p.Text);
  EXPECT_EQ(p.Text.find("Analysis proposal"), std::string::npos);
  EXPECT_EQ(p.Systems, (std::vector<std::string>{"A", "B"}));
  // docA2 is listed although the draft cites none of its passages: the documents come from all
  // sources given to the writer, not just the cited ones.
  EXPECT_EQ(p.DocIDs, (std::vector<std::string>{"docA1", "docA2", "docB1"}));
  EXPECT_EQ(p.Origin, "local_model");
  // Five passages give three references, one per document. Each takes its document's first,
  // best-scoring passage, so docA1 is quoted from the one at 0.90 and docB1 from the one at 0.70.
  ASSERT_EQ(p.SourceRefs.size(), 3u);
  EXPECT_EQ(p.SourceRefs[0].DocID, "docA1");
  EXPECT_EQ(p.SourceRefs[0].ContentHash, "hash-A1");
  EXPECT_EQ(p.SourceRefs[0].Title, "Title docA1");
  EXPECT_EQ(p.SourceRefs[0].Section, "A \u00b7 Chapter docA1");
  EXPECT_EQ(p.SourceRefs[0].Excerpt, compactExcerpt("A passage one about the river.", 500));
  EXPECT_EQ(p.SourceRefs[1].DocID, "docA2");
  EXPECT_EQ(p.SourceRefs[1].ContentHash, "h-docA2") << "from the manifest";
  EXPECT_EQ(p.SourceRefs[2].DocID, "docB1");
  EXPECT_EQ(p.SourceRefs[2].Excerpt, "B passage one.");
  for (const auto& ref : p.SourceRefs) EXPECT_TRUE(ref.Basis.empty());

  // The writer saw the prompt of the numbered sources.
  auto calls = ollama_->GenerateCalls();
  ASSERT_EQ(calls.size(), 1u);
  // Rebuilding the prompt from the returned sources shows that the writer and the reader were
  // given the same numbered list, so a [4] means the same passage to both.
  EXPECT_EQ(calls[0].Prompt, comparisonPrompt("water rights", *r.Sources));

  // Events: status lines, progress, one final token, the statistics line.
  std::vector<Event> head = {{"status", "embedding topic"},
                             {"status", "searching perspective: A"},
                             {"status", "searching perspective: B"},
                             {"status", "searching perspective: C"},
                             {"status", "evidence from 2/3 perspectives: A, B"},
                             {"status", "writing analysis"}};
  // Guards the iterators below. Six opening events plus at least one progress event, the token and
  // the statistics line make nine or more.
  ASSERT_GT(events_.size(), head.size() + 2);
  EXPECT_EQ(std::vector<Event>(events_.begin(), events_.begin() + head.size()), head);
  std::vector<Event> tail(events_.begin() + head.size(), events_.end());
  int tokens = 0, progress = 0;
  for (const Event& e : tail) {
    if (e.kind == "token") ++tokens;
    if (e.kind == "progress") ++progress;
  }
  EXPECT_EQ(tokens, 1);
  // Integer division: one progress event per ten full words of the draft, so a draft of 10 to 19
  // words gives one.
  EXPECT_EQ(progress, comparisonWordCount(comparison) / 10);
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], (Event{"token", r.Answer}));
  EXPECT_EQ(tail.back().kind, "status");
  EXPECT_TRUE(tail.back().text.starts_with("LLM read ")) << tail.back().text;
  EXPECT_EQ(r.Trace->back(), tail.back().text);
  EXPECT_EQ((*r.Trace)[1], "evidence from 2/3 perspectives: A, B");
}

TEST_F(Analysis, ValidatedPatternShortcutAtThreshold) {
  threePerspectives();
  // Just under the threshold, so the note must not answer and the full analysis runs.
  note(0.7499, "Just below", "below");
  Reply below = run();
  EXPECT_TRUE(below.Answer.starts_with(kNotice)) << below.Answer;

  // A note whose score is at least 0.75 (the stored vector is 32-bit, so
  // the cosine is raised until the store reports 0.75 or a hair above).
  double cosine = 0.75;
  // Steps up by a ten-millionth and measures the cosine of the 32-bit vector itself, because
  // rounding can leave a vector requested at 0.75 slightly below it.
  for (;; cosine += 1e-7) {
    // note() raises the counter before building its vector, so ids_ + 1 gives the very vector it
    // will store. Adding another point between this loop and that call would break the match.
    std::vector<float> v = testsupport::VectorAtCosine(query_, cosine, ids_ + 1);
    double dot = 0, qn = 0, vn = 0;
    for (size_t i = 0; i < kAnalysisRunDim; ++i) {
      dot += double(v[i]) * query_[i];
      qn += double(query_[i]) * query_[i];
      vn += double(v[i]) * v[i];
    }
    if (dot / std::sqrt(qn * vn) >= 0.75) break;
  }
  note(cosine, "River note", "The river is shared.");
  // Confirms the score as the store reports it. The earlier note at 0.7499 also has level
  // "pattern", but a limit of 1 returns the higher one.
  auto found = agent_.Store->Search(query_, store::EqualsFilter({{"level", Value("pattern")}}), 1);
  ASSERT_OK(found);
  ASSERT_GE((*found)[0].Score, 0.75);
  ASSERT_LT((*found)[0].Score, 0.7501);
  size_t generates = ollama_->GenerateCalls().size();
  Reply r = run();
  EXPECT_EQ(r.Answer, "From your validated pattern (working knowledge: River note):\n\nThe river is shared.");
  EXPECT_EQ(r.Trace->back(), "existing validated pattern covers this (0.75) \u2014 no re-analysis");
  EXPECT_FALSE(r.Sources.has_value());
  EXPECT_FALSE(r.Proposal.has_value());
  // An unchanged count shows that the answer came from the note without asking the model.
  EXPECT_EQ(ollama_->GenerateCalls().size(), generates);

  // Strict mode never tries it: one search per perspective only.
  ASSERT_OK(agent_.Policies->SetEvidenceMode("strict").err);
  qdrant_->ClearRecord();
  Reply strict = run();
  // One search each for A, B and C. A fourth would mean that the shortcut had been tried.
  EXPECT_EQ(qdrant_->Requests(QdrantStandIn::kSearch).size(), 3u);
  EXPECT_EQ((*strict.Trace)[1],
            "Sources-only: the validated-pattern shortcut is skipped \u2014 analysis derives from original passages "
            "only");
  EXPECT_FALSE(strict.Answer.starts_with("From your validated pattern"));
}

TEST_F(Analysis, WriterFailureAndCancellation) {
  threePerspectives();
  ollama_->FailWith(OllamaStandIn::kGenerate, 0, 500, "model exploded");
  Reply r = run();
  EXPECT_TRUE(r.Answer.starts_with("Analysis failed: ")) << r.Answer;
  EXPECT_NE(r.Answer.find("model exploded"), std::string::npos);
  // The evidence gathered before the writer failed is still returned, all five passages of it.
  EXPECT_EQ(r.Sources->size(), 5u);
  EXPECT_TRUE(agent_.Learning->PendingProposals().empty());
  ollama_->ClearFaults(OllamaStandIn::kGenerate);

  // Cancelled while the comparison streams.
  std::string longText;
  // Sixty words are enough for several progress events, and the delay between pieces leaves text
  // still to come when the first of them cancels the run.
  for (int i = 0; i < 60; ++i) longText += "word" + std::to_string(i) + " ";
  ollama_->SetGenerate([longText](const OllamaStandIn::GenerateCall&) {
    OllamaStandIn::GenerateReply g = OllamaStandIn::GenerateReply::WithText(longText);
    g.PieceDelay = std::chrono::milliseconds(5);
    return g;
  });
  auto [ctx, cancel] = core::WithCancel(bg());
  Reply cancelled = analyze(agent_, ctx, kTopic, [&](std::string_view kind, std::string_view) {
    if (kind == "progress") cancel();
  });
  EXPECT_TRUE(cancelled.Answer.starts_with("Analysis failed: ")) << cancelled.Answer;
  EXPECT_FALSE(cancelled.Proposal.has_value());
  EXPECT_TRUE(agent_.Learning->PendingProposals().empty());

  // Cancelled before the embedding.
  auto [ended, stop] = core::WithCancel(bg());
  stop();
  // Uses a context that has already ended and an empty callback. The wording of the reply is left
  // open; what matters is that no proposal is returned or filed.
  Reply early = analyze(agent_, ended, kTopic, {});
  EXPECT_TRUE(early.Command);
  EXPECT_FALSE(early.Proposal.has_value());
  EXPECT_TRUE(agent_.Learning->PendingProposals().empty());
}

TEST_F(Analysis, ContradictoryAbsenceClaimStops) {
  threePerspectives();
  // Source 1 reads "A passage one about the river.", so a sentence that cites [1] while denying
  // any mention of the river contradicts its own citation.
  writeComparison("Perspective A says nothing about the river does not mention the river passage [1].");
  Reply r = run();
  EXPECT_EQ(r.Answer,
            "I stopped this comparison because the draft said a cited passage omitted a detail that the passage "
            "contains. Try again or inspect the passages directly.");
  EXPECT_FALSE(r.Proposal.has_value());
  EXPECT_TRUE(agent_.Learning->PendingProposals().empty());
  EXPECT_EQ(r.Trace->back(), "comparison consistency check stopped a contradictory cited absence claim");
  int tokens = 0;
  for (const Event& e : events_) tokens += e.kind == "token";
  // The refusal is sent as the only token and is also the last event, so the rejected draft never
  // reaches the callback as a token and no statistics line follows.
  EXPECT_EQ(tokens, 1);
  EXPECT_EQ(events_.back(), (Event{"token", r.Answer}));
}

TEST_F(Analysis, LongComparisonIsShortened) {
  threePerspectives();
  std::string s1, s2;
  for (int i = 0; i < 150; ++i) s1 += "alpha" + std::to_string(i) + " ";
  for (int i = 0; i < 150; ++i) s2 += "beta" + std::to_string(i) + " ";
  // Two sentences of about 150 words each. The cut falls no later than the end of the first, so
  // not one "beta" word survives, yet the shortened comparison is still filed as a proposal.
  writeComparison(s1 + "[1]. " + s2 + "[4].");
  Reply r = run();
  EXPECT_NE(std::find(r.Trace->begin(), r.Trace->end(), "comparison shortened to the requested concise length"),
            r.Trace->end());
  EXPECT_EQ(r.Answer.find("beta"), std::string::npos);
  ASSERT_TRUE(r.Proposal.has_value());
}

TEST_F(Analysis, RefusedProposal) {
  threePerspectives();
  // A file holding just "null" loads into a store that carries a persistence error. The comparison
  // is written and shown all the same; only filing is refused, and the reason is added to the
  // answer.
  dir_.Write("broken/learning.json", "null");
  agent_.Learning = learning::LoadLearning(dir_ / "broken", agent_.LLM, agent_.Store);
  ASSERT_ERR(agent_.Learning->PersistenceError());
  Reply r = run();
  EXPECT_TRUE(r.Answer.starts_with(kNotice)) << r.Answer;
  const std::string tail = "\n\nThe analysis was not added for review: " + agent_.Learning->requireHealthy().message();
  EXPECT_TRUE(r.Answer.ends_with(tail)) << r.Answer;
  EXPECT_FALSE(r.Proposal.has_value());
}

TEST_F(Analysis, HostileTopics) {
  threePerspectives();
  // One mebibyte of text, bytes that are not valid UTF-8, and 64 NUL characters. The last is built
  // by count because a string literal converted from a pointer would end at its first NUL.
  const std::vector<std::string> topics = {std::string(1 << 20, 'x'), "\xff\xfe river", std::string(64, '\0')};
  for (const std::string& topic : topics) {
    size_t before = agent_.Learning->PendingProposals().size();
    Reply r = run(topic);
    EXPECT_FALSE(r.Answer.empty());
    // A proposal in the reply and a new pending entry must go together: exactly one more with it,
    // no change without it.
    if (r.Proposal) {
      EXPECT_EQ(agent_.Learning->PendingProposals().size(), before + 1);
    } else {
      EXPECT_EQ(agent_.Learning->PendingProposals().size(), before) << r.Answer.substr(0, 200);
    }
    // A study may succeed or fail on these topics, but a failure has to be the ordinary "produced
    // no pattern" error. Messages are cut to 200 bytes because they may repeat the huge topic.
    core::Error err = StudyTopic(agent_, bg(), topic);
    if (err) {
      EXPECT_NE(err.message().find("produced no pattern"), std::string::npos) << err.message().substr(0, 200);
    }
  }
}

TEST_F(Analysis, CommandRunsTheAnalysis) {
  threePerspectives();
  // The doubled space and the trailing one are dropped, as the summary below shows a clean "water
  // rights".
  Reply r = handleCommand(agent_, bg(), "!analyze  water rights ", {});
  EXPECT_TRUE(r.Command);
  ASSERT_TRUE(r.Proposal.has_value());
  EXPECT_EQ(r.Proposal->Summary, "Pattern from analysis: water rights");
}

// A study runs the analysis, withdraws the proposal it filed and keeps the result as a candidate
// note. Nothing is left pending, and the note's text is the draft without the notice.
TEST_F(Analysis, StudyStoresOneCandidateNote) {
  threePerspectives();
  ASSERT_OK(StudyTopic(agent_, bg(), kTopic));
  EXPECT_TRUE(agent_.Learning->PendingProposals().empty());
  auto notes = agent_.Learning->ListPatterns();
  ASSERT_EQ(notes.size(), 1u);
  const learning::Pattern& n = notes[0];
  EXPECT_EQ(n.Status, "candidate");
  EXPECT_EQ(n.Origin, "local_model");
  EXPECT_EQ(n.Topic, "water rights");
  EXPECT_EQ(n.Text, "Perspective A says the river is shared [1]. Perspective B agrees [4].");
  EXPECT_EQ(n.Systems, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(n.DocIDs, (std::vector<std::string>{"docA1", "docA2", "docB1"}));
  ASSERT_EQ(n.SourceRefs.size(), 3u);
  EXPECT_EQ(n.SourceRefs[1].ContentHash, "h-docA2");
  EXPECT_FALSE(n.ID.empty());
}

TEST_F(Analysis, StudyWithdrawalFails) {
  threePerspectives();
  failWithdrawal_ = true;
  core::Error err = StudyTopic(agent_, bg(), kTopic);
  ASSERT_ERR(err);
  EXPECT_TRUE(err.message().starts_with("withdraw study proposal: ")) << err.message();
  // An empty list here shows that the withdrawal comes before the note is added, so a failed
  // withdrawal leaves no note behind.
  EXPECT_TRUE(agent_.Learning->ListPatterns().empty());
}

TEST_F(Analysis, StudyProducesNoPattern) {
  // One perspective.
  document("docA1", "A");
  leaf(0.9, "docA1", "A", "A one.");
  core::Error err = StudyTopic(agent_, bg(), "rivers \"x\"");
  ASSERT_ERR(err);
  const std::string fixed =
      "Comparing sources needs at least two perspectives in your library. Set a perspective on the Knowledge base "
      "screen, or import again \u2014 VE MO suggests one for each new source.";
  // The topic is quoted with its inner quotation marks escaped, and the reason is the first line
  // of the reply, here cut at 120 bytes because the reply has no line break.
  EXPECT_EQ(err.message(), "study of \"rivers \\\"x\\\"\" produced no pattern: " + fixed.substr(0, 120));

  // Empty topic, shortcut, writer failure, contradiction stop, refused proposal.
  document("docB1", "B");
  leaf(0.8, "docB1", "B", "B one.");
  EXPECT_EQ(StudyTopic(agent_, bg(), "").message(), "study of \"\" produced no pattern: Usage: !analyze <topic>");

  // Citation [3] exists only once the passage below is stored: "A one." is 1, "B one." at 0.8 is
  // 2, and "B says one thing." at 0.7 is 3. That passage contains the "one" which the draft
  // denies.
  writeComparison("B does not mention the one [3].");
  leaf(0.7, "docB1", "B", "B says one thing.");
  err = StudyTopic(agent_, bg(), kTopic);
  EXPECT_EQ(err.message(),
            "study of \"water rights\" produced no pattern: I stopped this comparison because the draft said a cited "
            "passage omitted a detail that the passage contains. Try again o");

  ollama_->FailWith(OllamaStandIn::kGenerate, 0, 500, "down");
  err = StudyTopic(agent_, bg(), kTopic);
  EXPECT_TRUE(err.message().starts_with("study of \"water rights\" produced no pattern: Analysis failed: "))
      << err.message();
  ollama_->ClearFaults(OllamaStandIn::kGenerate);

  // At 0.95 the note is well above the shortcut threshold. It is added last because it would
  // otherwise answer the earlier studies of the same topic.
  note(0.95, "Known", "Known text");
  err = StudyTopic(agent_, bg(), kTopic);
  // The shortcut reply has a blank line before the note's text, so the error keeps the heading and
  // drops "Known text".
  EXPECT_TRUE(err.message().ends_with("From your validated pattern (working knowledge: Known):")) << err.message();
  EXPECT_EQ(agent_.Learning->ListPatterns().size(), 1u) << "only the note seeded above";
  EXPECT_TRUE(agent_.Learning->PendingProposals().empty());
}

// The 120 limit applies only where no usable break is found. With a break after 122 characters the
// whole 122 are kept, while 121 characters without one are cut to 120. A break at the very start
// does not end the line, so it stays and counts as one of the 120, leaving 119 letters.
TEST(FirstLine, Cases) {
  struct Case {
    std::string text, want;
  };
  const std::string a120(120, 'a');
  const std::vector<Case> cases = {
      {"", ""},
      {"one\ntwo", "one"},
      {"\nstarts with a break", "\nstarts with a break"},
      {a120, a120},
      {a120 + "b", a120},
      {a120 + "bc\nd", a120 + "bc"},
      {"\n" + a120, "\n" + std::string(119, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(firstLine(c.text), c.want) << c.text;
}

// A perspective whose best passages are a removed document's (more than
// one search's worth) and one whose best is an older version of a recorded
// document: the comparison is made, cited and filed from the recorded
// passages alone.
TEST_F(Analysis, PassagesTheRecordsDoNotNameAreNeverCompared) {
  document("docA1", "A");
  document("docB1", "B", "hash-B1");
  // Scores of 0.95, 0.94 and 0.93 all rank above A's recorded passage at 0.90. No record names
  // docGone, so the search has to look past all three to reach it.
  for (int i = 0; i < 3; ++i) leaf(0.95 - i * 0.01, "docGone", "A", "A removed passage " + std::to_string(i + 1) + ".");
  leaf(0.90, "docA1", "A", "A recorded passage.", "h-docA1");
  // The record for docB1 holds hash-B1, so this passage is skipped despite its higher score and
  // the one at 0.80 is used.
  leaf(0.92, "docB1", "B", "B older version passage.", "hash-B0");
  leaf(0.80, "docB1", "B", "B recorded passage.", "hash-B1");
  // One passage per perspective remains, so B's is number 2 here and not 4 as in the shared data.
  writeComparison("Perspective A says the river is shared [1]. Perspective B agrees [2].");

  Reply r = run();
  ASSERT_TRUE(r.Sources.has_value());
  EXPECT_EQ(texts(*r.Sources), (std::vector<std::string>{"1:A recorded passage.", "2:B recorded passage."}));
  EXPECT_TRUE(r.Answer.starts_with(kNotice)) << r.Answer;
  auto calls = ollama_->GenerateCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Prompt, comparisonPrompt("water rights", *r.Sources));
  ASSERT_TRUE(r.Proposal.has_value() && r.Proposal->Pattern.has_value());
  const learning::Pattern& p = *r.Proposal->Pattern;
  EXPECT_EQ(p.DocIDs, (std::vector<std::string>{"docA1", "docB1"}));
  ASSERT_EQ(p.SourceRefs.size(), 2u);
  EXPECT_EQ(p.SourceRefs[1].ContentHash, "hash-B1");
}

}  // namespace
}  // namespace vemo::agent
