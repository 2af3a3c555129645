#include "internal/agent/semantic_support.h"

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/llm/llm.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"

namespace vemo::agent {
namespace {

using namespace std::chrono_literals;
using demo::OllamaStandIn;
using GenerateReply = OllamaStandIn::GenerateReply;

store::Hit semanticSupportHit(double score, std::string text) {
  store::Hit h;
  h.Score = score;
  h.Payload["text"] = core::json::Value(std::move(text));
  return h;
}

// Notes are compared as whole strings, so a change of wording or punctuation in the code that
// emits them has to be repeated here.
const std::string kNoteSkipped =
    "semantic support: skipped — answer budget too low to check the passages and still write the answer";
// Covers a judge that returns an error as well as one that runs out of time.
const std::string kNoteFailed =
    "semantic support: could not check whether the passages answer the question — nothing was admitted, the honest "
    "refusal stands";
// Means the reply could not be decoded at all; a decoded reply that confirms no passage gives
// kNoteNothing instead.
const std::string kNoteUnreadable =
    "semantic support: the answering-passage check returned an unreadable reply — nothing was admitted";
const std::string kNoteNothing = "semantic support: no passage was confirmed to answer — the honest refusal stands";

// GoogleTest builds a new fixture for each test, so queued replies, recorded calls and notes do
// not leak from one test to the next. Within a test they accumulate.
class SemanticSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OllamaStandIn::Start();
    ASSERT_OK(s);
    ollama = std::move(*s);
    llm::ClientOptions co;
    co.Warmup = false;
    // The two qwen names differ so that a test can tell from the recorded call which model was
    // asked.
    agent.LLM = std::make_shared<llm::Client>(ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "qwen2.5:1.5b", 0, 0, co);
  }
  // Leaves out calls with an empty prompt, which Ollama uses to load a model without generating
  // text, so the result counts real questions.
  std::vector<OllamaStandIn::GenerateCall> asked() {
    std::vector<OllamaStandIn::GenerateCall> out;
    for (auto& c : ollama->GenerateCalls()) {
      if (!c.Prompt.empty()) out.push_back(c);
    }
    return out;
  }
  // The reply has to be queued before the call that will consume it. The spaces around the
  // question are deliberate: the expected prompt shows it trimmed.
  std::pair<std::vector<store::Hit>, bool> admit(const std::vector<store::Hit>& hits, std::string reply,
                                                 const core::Context& ctx = core::Context::Background()) {
    ollama->QueueGenerate({GenerateReply::WithText(std::move(reply))});
    return admitThroughSemanticSupport(agent, ctx, "  Who chairs the board?  ", hits, noteFn(), 0.5);
  }
  noteFunc noteFn() {
    // Copies the text into an owned string, since a string_view need not outlive the call. The
    // callback holds this and must not be used after the fixture is gone.
    return [this](std::string_view n) { notes.emplace_back(n); };
  }

  std::unique_ptr<OllamaStandIn> ollama;
  Agent agent;
  std::vector<std::string> notes;
};

// Ordered best first, with five hits above the 0.5 floor and one below. The first has padding and
// a line break to exercise trimming and white space matching.
const std::vector<store::Hit> kFive = {
    semanticSupportHit(0.9, "  The board is chaired by Ana Petrova since 2021.\nShe was re-elected.  "),
    semanticSupportHit(0.8, "Board meetings take place monthly in Skopje."),
    semanticSupportHit(0.7, "The budget grew by four percent."),
    semanticSupportHit(0.6, "Fourth passage."),
    semanticSupportHit(0.55, "Fifth passage."),
    semanticSupportHit(0.2, "Below the floor.")};

TEST_F(SemanticSupport, AdmitsAVerifiedPassageAndCarriesTheUnjudged) {
  // Three of the five hits are judged. Passage 1 is admitted although its verdict reads "Answers "
  // and its quote has different spacing; 2 (partial) and 3 (no) are dropped, and a missing quote
  // on a "no" does no harm. Hits 4 and 5 were not judged and follow behind, giving the scores 0.9,
  // 0.6 and 0.55.
  auto [admitted, ok] = admit(
      kFive,
      R"({"verdicts":[{"passage":1,"verdict":"Answers ","quote":"The board is chaired by  Ana Petrova\nsince 2021."},{"passage":2,"verdict":"partial","quote":""},{"passage":3,"verdict":"no"}]})");
  ASSERT_TRUE(ok);
  ASSERT_EQ(admitted.size(), 3u);
  EXPECT_EQ(admitted[0].Score, 0.9);
  EXPECT_EQ(admitted[1].Score, 0.6);
  EXPECT_EQ(admitted[2].Score, 0.55);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "semantic support: judged 3 of 5 above-floor passage(s) — the strongest, as many as the "
                       "check's own time ceiling can read; 1 of 3 above-floor passage(s) judged to answer; 1 quote(s) "
                       "verified",
                       "semantic support: kept 1 passage(s) as answering evidence — admitted on meaning, not exact "
                       "wording",
                       "evidence: 2 further above-floor passage(s) went unjudged for lack of time and are carried "
                       "behind the answering one(s) — the answer writer receives all 3"}));
  auto calls = asked();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Model, "qwen2.5:3b");
  EXPECT_EQ(calls[0].Format, "json");
  const core::json::Value* predict = calls[0].Options.Find("num_predict");
  ASSERT_NE(predict, nullptr);
  EXPECT_EQ(predict->Int64(), 640);
  EXPECT_EQ(calls[0].System, semanticSupportSystemPrompt());
  EXPECT_TRUE(calls[0].System.starts_with("You decide whether each numbered passage"));
  EXPECT_TRUE(calls[0].System.ends_with("add nothing that is not in them."));
  EXPECT_EQ(std::count(calls[0].System.begin(), calls[0].System.end(), '\n'), 6);
  // Outer spaces of a passage are trimmed, but the line break inside the first one stays. The
  // unjudged hits do not appear.
  EXPECT_EQ(calls[0].Prompt,
            "Question: Who chairs the board?\n\nPassages:\n"
            "[1] The board is chaired by Ana Petrova since 2021.\nShe was re-elected.\n"
            "[2] Board meetings take place monthly in Skopje.\n"
            "[3] The budget grew by four percent.\n"
            "\nReply with the verdicts as JSON:");
}

TEST_F(SemanticSupport, VerdictOutcomesAndNotes) {
  struct tc {
    const char* name;
    std::string reply;
    bool ok;
    std::vector<std::string> notes;
  };
  // Three hits all fit into one check, so no row expects the notes about unjudged passages.
  const std::vector<store::Hit> three = {kFive[0], kFive[1], kFive[2]};
  // In the first row passages 4 and 0 do not exist and the quote for 1 differs in case, which
  // makes 3 not found; "Board meetings" and "a b c" make 2 too short. The quote "x" for passage 0
  // counts as not found, so the range is tested before the length. Judged counts verdicts, not
  // passages, hence 5 of 3. In the fenced row "was re-elected." does occur in the passage, yet two
  // words are too few. The NUL row gives its length, 16, to keep the bytes after the NUL.
  const std::vector<tc> cases = {
      {"not found, too short, out of range",
       R"({"verdicts":[{"passage":4,"verdict":"answers","quote":"The board is chaired by"},)"
       R"({"passage":0,"verdict":"answers","quote":"x"},)"
       R"({"passage":1,"verdict":"answers","quote":"the board is chaired by Ana Petrova"},)"
       R"({"passage":2,"verdict":"answers","quote":"Board meetings"},)"
       R"({"passage":3,"verdict":"answers","quote":"a b c"}]})",
       false,
       {"semantic support: 5 of 3 above-floor passage(s) judged to answer; 0 quote(s) verified, 3 discarded as not "
        "found in the passage, 2 discarded as too short to be the answering sentence",
        kNoteNothing}},
      {"a repeated verdict changes nothing once verified",
       R"([{"passage":2,"verdict":"answers","quote":"take place monthly in Skopje."},)"
       R"({"passage":2,"verdict":"answers","quote":"nothing like it at all"}] trailing words)",
       true,
       {"semantic support: 2 of 3 above-floor passage(s) judged to answer; 1 quote(s) verified",
        "semantic support: kept 1 passage(s) as answering evidence — admitted on meaning, not exact wording"}},
      {"prose around the object",
       "Here you go: {\"verdicts\":[{\"passage\":3,\"verdict\":\"ANSWERS\",\"quote\":\"budget grew by four "
       "percent.\"}]} hope it helps",
       true,
       {"semantic support: 1 of 3 above-floor passage(s) judged to answer; 1 quote(s) verified",
        "semantic support: kept 1 passage(s) as answering evidence — admitted on meaning, not exact wording"}},
      {"object without verdicts",
       R"({"result":"none"})",
       false,
       {"semantic support: 0 of 3 above-floor passage(s) judged to answer; 0 quote(s) verified", kNoteNothing}},
      {"no json", "The first passage answers.", false, {kNoteUnreadable}},
      {"empty", "   ", false, {kNoteUnreadable}},
      {"passage as a string",
       R"({"verdicts":[{"passage":"1","verdict":"answers","quote":"x y z"}]})",
       false,
       {kNoteUnreadable}},
      {"fenced json",
       "```json\n{\"verdicts\":[{\"passage\":1,\"verdict\":\"answers\",\"quote\":\"was re-elected.\"}]}\n```",
       false,
       {"semantic support: 1 of 3 above-floor passage(s) judged to answer; 0 quote(s) verified, 1 discarded as too "
        "short to be the answering sentence",
        kNoteNothing}},
      {"1 MiB quote",
       "{\"verdicts\":[{\"passage\":1,\"verdict\":\"answers\",\"quote\":\"" + std::string(1 << 20, 'w') + " x y\"}]}",
       false,
       {"semantic support: 1 of 3 above-floor passage(s) judged to answer; 0 quote(s) verified, 1 discarded as not "
        "found in the passage",
        kNoteNothing}},
      {"1 MiB of brackets", std::string(1 << 20, '['), false, {kNoteUnreadable}},
      {"nul byte", std::string("{\"verdicts\":[\0]}", 16), false, {kNoteUnreadable}},
      {"invalid utf-8",
       "{\"verdicts\":[{\"passage\":1,\"verdict\":\"answers\",\"quote\":\"\xff\xfe board is chaired\"}]}",
       false,
       {"semantic support: 1 of 3 above-floor passage(s) judged to answer; 0 quote(s) verified, 1 discarded as not "
        "found in the passage",
        kNoteNothing}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so notes left from the previous row would break the exact
    // comparison.
    notes.clear();
    auto [admitted, ok] = admit(three, c.reply);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(admitted.empty(), !c.ok);
    EXPECT_EQ(notes, c.notes);
  }
}

TEST_F(SemanticSupport, NothingAboveTheFloorOrNoClientAsksNothing) {
  // The sole hit scores 0.1, under the floor, and this ends quietly without a note.
  auto [none, ok] = admitThroughSemanticSupport(agent, {}, "q", {semanticSupportHit(0.1, "x")}, noteFn(), 0.5);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(notes.empty());
  // A default Agent has no LLM client set.
  Agent bare;
  EXPECT_FALSE(admitThroughSemanticSupport(bare, {}, "q", kFive, noteFn(), 0.5).second);
  EXPECT_FALSE(admitThroughSemanticSupport(agent, {}, "q", kFive, nullptr, 0.5).second);
  EXPECT_TRUE(notes.empty());
  // Proves that these refusals happened before any request was sent.
  EXPECT_TRUE(asked().empty());
}

TEST_F(SemanticSupport, FailedAndStalledJudge) {
  ollama->QueueGenerate({GenerateReply::Failure(500, "model crashed")});
  EXPECT_FALSE(admitThroughSemanticSupport(agent, {}, "q", kFive, noteFn(), 0.5).second);
  EXPECT_EQ(notes, std::vector<std::string>{kNoteFailed});

  notes.clear();
  demo::Fault stall;
  stall.Stall = true;
  ollama->SetFault(OllamaStandIn::kGenerate, stall);
  core::Context ctx = withSemanticSupportJudgeBudget(core::Context::Background(), 100ms);
  EXPECT_EQ(semanticSupportJudgeBudget(ctx), 100ms);
  EXPECT_EQ(semanticSupportJudgeBudget(core::Context::Background()), 20s);
  EXPECT_FALSE(admitThroughSemanticSupport(agent, ctx, "q", kFive, noteFn(), 0.5).second);
  EXPECT_EQ(notes, std::vector<std::string>{kNoteFailed});
}

TEST(SemanticSupportAffordable, DeadlineEdges) {
  std::vector<std::string> notes;
  noteFunc note = [&](std::string_view n) { notes.emplace_back(n); };
  // A context without a deadline can afford the check and adds no note.
  EXPECT_TRUE(semanticSupportAffordable(core::Context::Background(), note));
  {
    // The limit lies between 65 s and 70 s of remaining time. The gap absorbs the moment that
    // passes between creating the context and checking it.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 65s);
    EXPECT_FALSE(semanticSupportAffordable(ctx, note));
    cancel();
  }
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 70s);
    EXPECT_TRUE(semanticSupportAffordable(ctx, note));
    cancel();
  }
  EXPECT_EQ(notes, std::vector<std::string>{kNoteSkipped});
}

TEST(SemanticSupportPrompt, CutsLongPassagesAtACharacterBoundary) {
  std::string text(1399, 'a');
  text += "ж";  // bytes 1,400 and 1,401
  // Stopping after byte 1,400 would split the two-byte letter, so the whole letter is left out and
  // 1,399 bytes remain.
  const std::string p = buildSemanticSupportPrompt("q", {semanticSupportHit(1, text + " tail")});
  EXPECT_EQ(p, "Question: q\n\nPassages:\n[1] " + std::string(1399, 'a') + "\n\nReply with the verdicts as JSON:");
}

TEST(SemanticSupportQuotes, SubstantialAndVerified) {
  // A quote needs at least three words and ten characters, spaces not counted: 2 + 3 + 5 passes, 1
  // + 2 + 3 does not.
  EXPECT_FALSE(semanticSupportQuoteSubstantial("two words"));
  EXPECT_FALSE(semanticSupportQuoteSubstantial("a bb ccc"));     // 6 characters
  EXPECT_TRUE(semanticSupportQuoteSubstantial("ab cde fghij"));  // 10 characters
  EXPECT_TRUE(semanticSupportQuoteSubstantial("жж жжж жжжжж"));  // characters, not bytes
  // 2 + 3 + 4 is 9 characters but 18 bytes, so counting bytes would wrongly let it through.
  EXPECT_FALSE(semanticSupportQuoteSubstantial("жж жжж жжжж"));
  const std::string passage = "The board is chaired\n by   Ana Petrova.";
  EXPECT_TRUE(semanticSupportQuoteVerified("chaired by Ana Petrova.", passage));
  // White space is forgiven, but case and punctuation have to match the passage.
  EXPECT_FALSE(semanticSupportQuoteVerified("Chaired by Ana Petrova.", passage));
  EXPECT_FALSE(semanticSupportQuoteVerified("chaired by Ana Petrova!", passage));
  // Composed and decomposed forms are one text after NFC.
  EXPECT_TRUE(semanticSupportQuoteVerified("Caf\u00e9 opens at nine", "The Cafe\u0301 opens at nine daily."));
  EXPECT_EQ(normalizeQuoteForVerification(" a\t\nb  c "), "a b c");
}

}  // namespace
}  // namespace vemo::agent
