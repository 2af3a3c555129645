// Question preparation and retrieval of a whole answer over the stand-ins:
// commands and greetings, the Sources-only history rule, the Macedonian
// reading, the gate and floor, the retrieval judge and its rewrites, the
// passage fallback of the GLOBAL route, concept routing by library size, the
// score cliff and machine-suggested linked context.
#include <gtest/gtest.h>

#include "internal/agent/fixed_replies.h"
#include "internal/agent/pipeline.h"
#include "internal/appmanifest/appmanifest.h"
#include "internal/retrieval/direct_support.h"
#include "internal/store/index_watch.h"
#include "tests/agent/pipeline_fixture.h"

namespace vemo::agent::testing {
namespace {

using namespace std::chrono_literals;

// Doubles as the text that passages are scored against, so a score such as 0.55 applies to exactly
// this wording.
constexpr std::string_view kPipelineRetrievalQuestion = "What time does the harbour tide turn?";
// A passage that carries the question's own terms, and one that does not.
constexpr std::string_view kDirect = "At the harbour the tide does turn at noon each time.";
// Shares just the word "the" with the question, so the source-support valve has nothing to accept.
// Whether a question over this text is answered is then up to a judge.
constexpr std::string_view kUnrelated = "Gulls gather on the pier every morning.";

class PipelineRetrieval : public PipelineTest {
 protected:
  // Passage searches (working-note searches, which run beside each of them
  // outside strict mode, are not counted).
  int searches() const {
    // A running total since the record was last cleared. Tests that ask more than once take the
    // difference or clear the record first. The quoted word "pattern" in the request body is what
    // marks a working-note search.
    int n = 0;
    for (const auto& r : qdrant_->Requests(QdrantStandIn::kSearch)) {
      n += r.Body.find("\"pattern\"") == std::string::npos ? 1 : 0;
    }
    return n;
  }
};

// Guards the texts the other tests build on. Both hits score 0.9, well above the 0.5 floor, so the
// wording alone decides. If an edit to a constant changes its support, this test points to the
// cause.
TEST_F(PipelineRetrieval, FixtureTextsSupportTheQuestionOrNot) {
  store::Hit direct{0.9, {{"text", core::json::Value(std::string(kDirect))}}};
  store::Hit unrelated{0.9, {{"text", core::json::Value(std::string(kUnrelated))}}};
  EXPECT_TRUE(retrieval::retrievalHasDirectLexicalSupport(kPipelineRetrievalQuestion, {direct}, 0.5));
  EXPECT_FALSE(retrieval::retrievalHasDirectLexicalSupport(kPipelineRetrievalQuestion, {unrelated}, 0.5));
}

TEST_F(PipelineRetrieval, CommandsAndGreetingsNeedNoSearch) {
  struct Case {
    std::string msg;
    bool command;
    bool greeting;
  };
  // Outer spaces, case, repeated inner spaces and a closing exclamation mark do not stop a
  // greeting from being recognised, but one more word does: "hello Anna" is handled as a question.
  // A leading "!" makes a command even when its name is unknown.
  const Case cases[] = {
      {"  !lessons", true, false},     {"hello!", false, true},      {"good    morning", false, true},
      {" Hey ", false, true},          {"hello Anna", false, false}, {"good morning everyone", false, false},
      {"!unknown thing", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    // Cleared for each case so that the zero checks below are absolute.
    qdrant_->ClearRecord();
    ollama_->ClearRecord();
    Reply r = ask(c.msg);
    EXPECT_EQ(r.Command, c.command);
    const bool greeted = r.Answer == greetingAnswer;
    EXPECT_EQ(greeted, c.greeting) << r.Answer;
    // A greeting is answered with fixed text before the rulebook's line is written, so its reply
    // has no trace at all and names no evidence mode.
    if (c.greeting) {
      EXPECT_EQ(r.AnswerMode, "local");
      EXPECT_EQ(r.ResourceSummary, greetingSummary);
      EXPECT_TRUE(r.answerComplete);
      EXPECT_FALSE(r.Trace.has_value());
      EXPECT_TRUE(r.EvidenceMode.empty());
    }
    // For anything else the requests prove that the message went on to the library, even though
    // this one holds no passages.
    if (c.command || c.greeting) {
      EXPECT_EQ(qdrant_->Requests().size(), 0u);
      EXPECT_EQ(ollama_->Calls(OllamaStandIn::kEmbed), 0);
    } else {
      EXPECT_TRUE(traceHas(r.Trace, "policy v1 loaded"));
      EXPECT_GT(qdrant_->Requests().size(), 0u) << "the library was looked at";
    }
  }
}

TEST_F(PipelineRetrieval, SourcesOnlyDropsHistory) {
  ASSERT_OK(agent_.Policies->SetEvidenceMode("strict").err);
  passage("harbour", 1, std::string(kDirect), 0.55, kPipelineRetrievalQuestion);
  const std::vector<Turn> history = {{"user", "List the harbours."}, {"assistant", "Port A and Port B."}};
  const std::string excluded =
      "Sources-only: all client-supplied conversation history was excluded from evidence and context";

  // "the second one" means something only through the history, which strict mode drops. The run
  // stops and asks for a restatement instead of guessing.
  Reply leaning = ask("what about the second one?", {}, history);
  EXPECT_EQ(leaning.Answer,
            "Sources-only mode needs a complete question that stands on its own. Please restate this follow-up as a "
            "complete, standalone question.");
  EXPECT_EQ(leaning.AnswerMode, "local");
  EXPECT_TRUE(leaning.answerComplete);
  EXPECT_TRUE(traceHasInOrder(
      leaning.Trace, {"policy v1 loaded", excluded,
                      "Sources-only: the follow-up lost its antecedent \u2014 waiting for a standalone restatement"}));
  // Nothing was asked before this point in the test, so zero means that the stop comes before both
  // embedding and search.
  EXPECT_EQ(searches(), 0);
  EXPECT_EQ(ollama_->Calls(OllamaStandIn::kEmbed), 0);

  // The same history does no harm to a question that stands on its own: it is excluded again, and
  // the answer comes from the passage.
  Reply standalone = ask(kPipelineRetrievalQuestion, {}, history);
  EXPECT_EQ(standalone.Answer, "The tide turns at noon [1].");
  EXPECT_TRUE(traceHas(standalone.Trace, excluded));
  // Strict mode does not rewrite follow-ups, since the rewriter's prompt would bring the history
  // back in.
  EXPECT_TRUE(calls(modelRole::rewrite).empty());
  // Exactly one call over both questions also shows that the leaning one did not reach the writer.
  ASSERT_EQ(calls(modelRole::writer).size(), 1u);
  EXPECT_EQ(calls(modelRole::writer)[0].Prompt.find("Port A"), std::string::npos) << "history reached the writer";
}

TEST_F(PipelineRetrieval, MacedonianReading) {
  // The quotes inside the reading are there on purpose: the trace must escape them, while the
  // writer's prompt must contain them unchanged.
  const std::string reading = "кога се менува плимата \"во\" пристаништето";
  // Scored against the Cyrillic reading, not the typed text, so the 0.55 belongs to a search made
  // with the reading.
  passage("harbour", 1, std::string(kDirect), 0.55, reading);
  std::vector<std::string> asked;
  // Records what it is given and claims a reading for one exact text. The comparison includes no
  // outer spaces, so the question must arrive trimmed. It refers to locals of this test and is
  // replaced by null further down.
  agent_.MacedonianFromLatinica = [&](std::string_view q) {
    asked.emplace_back(q);
    return q == "koga se menuva plimata" ? MacedonianReading{reading, true} : MacedonianReading{std::string(q), false};
  };
  Reply r = ask("  koga se menuva plimata ");
  // One entry means that the reader was asked once, with the trimmed text. Checked before the next
  // question adds another.
  EXPECT_EQ(asked, std::vector<std::string>{"koga se menuva plimata"});
  EXPECT_TRUE(traceHas(r.Trace,
                       "Macedonian typed in Latin letters \u2014 read as \"кога се менува плимата "
                       "\\\"во\\\" пристаништето\""));
  ASSERT_FALSE(calls(modelRole::writer).empty());
  EXPECT_NE(calls(modelRole::writer).back().Prompt.find(reading), std::string::npos);

  // Not found, or no reader at all: the question stays as typed.
  Reply other = ask(kPipelineRetrievalQuestion);
  for (const std::string& line : *other.Trace) EXPECT_FALSE(line.starts_with("Macedonian")) << line;
  // Without a reader the step is skipped, so even the text that had a reading above leaves no such
  // line.
  agent_.MacedonianFromLatinica = nullptr;
  Reply none = ask("koga se menuva plimata");
  for (const std::string& line : *none.Trace) EXPECT_FALSE(line.starts_with("Macedonian")) << line;
}

// The capability list's own reading, as the launcher wires it: a question
// typed in Macedonian with Latin letters is read in Cyrillic.
TEST_F(PipelineRetrieval, MacedonianReadingThroughTheCapabilityList) {
  // Differs from the typed question in more than script: the capital and the question mark are
  // gone, and "nj" has become the single letter њ.
  const std::string reading = "како да додадам знаење";
  passage("harbour", 1, std::string(kDirect), 0.55, reading);
  // The two types hold the same pair, a text and whether it was read as Macedonian; this converts
  // one into the other.
  agent_.MacedonianFromLatinica = [](std::string_view q) {
    appmanifest::MacedonianText m = appmanifest::MacedonianFromLatinica(q);
    return MacedonianReading{m.Text, m.Macedonian};
  };
  Reply r = ask("Kako da dodadam znaenje?");
  EXPECT_TRUE(traceHas(r.Trace, "Macedonian typed in Latin letters \u2014 read as \"" + reading + "\""));
  ASSERT_FALSE(calls(modelRole::writer).empty());
  EXPECT_NE(calls(modelRole::writer).back().Prompt.find(reading), std::string::npos);

  // English stays as typed.
  Reply english = ask("how do I add knowledge");
  for (const std::string& line : *english.Trace) EXPECT_FALSE(line.starts_with("Macedonian")) << line;
  agent_.MacedonianFromLatinica = nullptr;
}

// Each case breaks one service, asks, and checks that the reply says what failed and that the
// trace holds the detail. Losing search or embedding ends the run with a fixed text. Losing the
// point count costs just the steps that depend on it.
TEST_F(PipelineRetrieval, ServiceFailures) {
  const std::string searchDown = "Local search is unavailable, so I could not look through your sources.";
  const std::string embedDown = "VE MO could not prepare this question for local search.";
  struct Case {
    const char* name;
    // Run inside the loop right before the question, since the clean-up after each case would undo
    // a fault set earlier.
    std::function<void()> arrange;
    std::string answer;  // the start of the reply's answer
    std::string line;    // the start of a trace line
  };
  const Case cases[] = {
      {"search fails", [&] { qdrant_->FailWith(QdrantStandIn::kSearch, 0, 500, "disk full"); }, searchDown,
       "local search detail: "},
      {"embedding fails", [&] { ollama_->FailWith(OllamaStandIn::kEmbed, 0, 500, "model gone"); }, embedDown,
       "local embedding detail: "},
      {"no vector store", [&] { agent_.Store = nullptr; }, searchDown, "local search detail: no vector store"},
      // Counting fails: no empty-library stop and no concept routing; the
      // question is answered.
      {"count fails", [&] { qdrant_->FailWith(QdrantStandIn::kGetCollection, 0, 500, "busy"); },
       "The tide turns at noon [1].", "concept routing skipped"},
  };
  passage("harbour", 1, std::string(kDirect), 0.55, kPipelineRetrievalQuestion);
  // Kept because one case sets the agent's store to null; the end of each pass puts it back.
  const std::shared_ptr<store::Client> storeClient = agent_.Store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const size_t writes = calls(modelRole::writer).size();
    Reply r = ask(kPipelineRetrievalQuestion);
    EXPECT_TRUE(r.Answer.starts_with(c.answer)) << r.Answer;
    bool found = false;
    for (const std::string& line : *r.Trace) found = found || line.starts_with(c.line);
    EXPECT_TRUE(found) << c.line;
    // The writer must run exactly when the reply is complete, which here is the count failure
    // alone. A failed search must not lead to a written answer.
    EXPECT_EQ(calls(modelRole::writer).size() - writes, r.answerComplete ? 1u : 0u);
    // Everything is restored after each case, whichever fault it set, so that none carries over
    // into the next.
    qdrant_->ClearFaults(QdrantStandIn::kSearch);
    qdrant_->ClearFaults(QdrantStandIn::kGetCollection);
    ollama_->ClearFaults(OllamaStandIn::kEmbed);
    agent_.Store = storeClient;
  }
}

// A search index that does not answer is named in the reply, with what the
// launcher says brings it back; the local AI, which embedded the question,
// is not blamed.
TEST_F(PipelineRetrieval, AFailedSearchNamesTheSearchIndexAndTheLaunchersWord) {
  passage("harbour", 1, std::string(kDirect), 0.55, kPipelineRetrievalQuestion);
  qdrant_->FailWith(QdrantStandIn::kSearch, 0, 503, "service unavailable");
  const std::string opening = "Local search is unavailable, so I could not look through your sources. ";
  Reply plain = ask(kPipelineRetrievalQuestion);
  // With no launcher hook set, the built-in advice follows the opening sentence. With one set, its
  // text takes that place.
  EXPECT_EQ(plain.Answer, opening + std::string(searchIndexAdvice));
  // The launcher's word is given the search's own error, which tells an
  // index that answered with a failure from one that did not answer.
  core::Error told;
  // Keeps the error for the checks below. It refers to a local of this test, so the hook is
  // cleared before the test ends.
  agent_.SearchIndexAdvice = [&told](const core::Error& err) {
    told = err;
    return std::string("VE MO is starting its search index again (1 of 3).");
  };
  Reply watched = ask(kPipelineRetrievalQuestion);
  EXPECT_EQ(watched.Answer, opening + "VE MO is starting its search index again (1 of 3).");
  // Also proves that the hook ran, because the error starts out empty.
  EXPECT_ERR(told);
  EXPECT_NE(told.message().find("503"), std::string::npos) << told.message();
  // The index did answer here, with status 503. ErrNoAnswer stands for the other case, and the
  // launcher can tell them apart by it.
  EXPECT_FALSE(told.Is(store::ErrNoAnswer)) << told.message();
  for (const Reply* r : {&plain, &watched}) EXPECT_EQ(r->Answer.find("Ollama"), std::string::npos) << r->Answer;
  agent_.SearchIndexAdvice = nullptr;
  qdrant_->ClearFaults(QdrantStandIn::kSearch);
}

// Passages above the floor carry the question's words, but none of them is
// a distinctive topic term: the wording cannot be verified, and the stops say
// so, naming the standalone version when a follow-up was rewritten.
TEST_F(PipelineRetrieval, WordingThatCannotBeVerified) {
  const std::string question = "how do cache misses affect latency";
  const std::string followUp = "And the latency?";
  const std::vector<Turn> history = {{"user", "Tell me about caches."}, {"assistant", "They hold data."}};
  // The judge has to refuse, or it would admit the passage before the wording matters.
  reply(modelRole::judge, R"({"sufficient": false})");
  // The rewrite returns the full question word for word. Follow-up and direct cases therefore
  // search the same text and meet the same 0.55 passage, and differ only in which wording the
  // messages blame.
  reply(modelRole::rewrite, question);
  passage("cachedoc", 1, "misses affect latency", 0.55, question, {{"title", core::json::Value("Cache")}});
  const std::string asWorded =
      "wording check: above-floor passages were present, but the original question had no usable distinctive topic "
      "term";
  const std::string asRewritten =
      "wording check: above-floor passages were present, but the standalone search version had no usable "
      "distinctive topic term";
  struct Case {
    const char* mode;
    bool followUp;
    std::string answer;  // the start of the reply's answer; empty: a general answer
    std::string line;
    std::string generalSystem;
  };
  // Strict appears without a follow-up, since it drops the history and makes no standalone
  // version. Strict and guided stop with a message; open goes on to a general answer whose system
  // prompt says that the wording was not verified.
  const Case cases[] = {
      {"strict", false,
       "VE MO could not find support for the question as worded, so it could not verify that wording against your "
       "documents. Try naming",
       asWorded, ""},
      {"guided", false,
       "VE MO could not find support for the question as worded, so it could not verify that wording against your "
       "documents and stopped here.",
       asWorded, ""},
      {"guided", true,
       "VE MO could not find support for the standalone search version it made from this follow-up, so it could not "
       "verify that search wording against your documents and stopped here.",
       asRewritten, ""},
      {"open", false, "", asWorded, "You are VE MO, a helpful assistant. The user's wording could not be verified"},
      {"open", true, "", asRewritten,
       "You are VE MO, a helpful assistant. The standalone search version made from the user's follow-up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.followUp ? " follow-up" : ""));
    ASSERT_OK(agent_.Policies->SetEvidenceMode(c.mode).err);
    // Taken before each question, as the calls add up over the cases.
    const size_t generals = calls(modelRole::general).size();
    Reply r = c.followUp ? ask(followUp, {}, history) : ask(question);
    EXPECT_TRUE(traceHasInOrder(r.Trace, {c.line,
                                          "retrieval was not affirmed by a judge or the source-support valve "
                                          "\u2014 weak matches were not used as evidence"}));
    if (c.answer.empty()) {
      ASSERT_EQ(calls(modelRole::general).size(), generals + 1);
      EXPECT_TRUE(calls(modelRole::general).back().System.starts_with(c.generalSystem));
      EXPECT_TRUE(r.answerComplete);
    } else {
      EXPECT_TRUE(r.Answer.starts_with(c.answer)) << r.Answer;
      // Guided mode offers general knowledge as the way on. Strict stops without that offer,
      // although neither has answered.
      EXPECT_EQ(r.NeedsGeneralPermission, std::string(c.mode) == "guided");
      EXPECT_FALSE(r.answerComplete);
    }
  }
}

// Neither the judge nor the valve admits; the semantic judge quotes the
// passage word for word and admits it, but only with time left for it.
TEST_F(PipelineRetrieval, SemanticJudgeAdmitsAQuotedPassage) {
  reply(modelRole::judge, R"({"sufficient": false})");
  // The quote must match the stored passage exactly, and 1 is the passage's number. An edit to
  // kUnrelated has to be repeated here.
  reply(modelRole::semantic,
        R"({"verdicts":[{"passage":1,"verdict":"answers","quote":"Gulls gather on the pier every morning."}]})");
  // The text lacks the question's terms, so the valve refuses it, and the general judge is set to
  // refuse as well. That leaves the semantic judge as the one way in.
  passage("gulls", 1, std::string(kUnrelated), 0.55, kPipelineRetrievalQuestion);
  Reply r = ask(kPipelineRetrievalQuestion);
  EXPECT_TRUE(r.answerComplete) << r.Answer;
  ASSERT_TRUE(r.Sources.has_value());
  EXPECT_EQ(r.Sources->front().Text, kUnrelated);
  EXPECT_EQ(calls(modelRole::semantic).size(), 1u);

  // With 30 seconds for the whole answer, the check is dropped to leave time for writing. The
  // passage then stays unadmitted and guided mode asks for permission.
  AnswerOptions tight;
  tight.LocalAnswerBudget = 30s;
  Reply skipped = ask(kPipelineRetrievalQuestion, tight);
  EXPECT_TRUE(traceHas(skipped.Trace,
                       "semantic support: skipped \u2014 answer budget too low to check the passages and still write "
                       "the answer"));
  EXPECT_TRUE(skipped.NeedsGeneralPermission);
  // Still the one call from the first question: the skip happens before the model is asked.
  EXPECT_EQ(calls(modelRole::semantic).size(), 1u);
}

// The gate is the score from which the judge may be skipped, and the floor is the least score
// evidence may have. A gate set below the floor is raised to it, and the trace says so.
TEST_F(PipelineRetrieval, GateIsClampedToTheFloor) {
  struct Case {
    double skip, minScore, top;
    std::string clamp;  // empty: no clamp note
    bool skipsJudgeFirst;
  };
  // The two notes fit a floor that is the larger of 0.50 and the minimum score: 0.3 gives 0.50 and
  // 0.7 gives 0.70. So 0.45 misses the raised gate and 0.72 passes it. A gate of 0.0 is not
  // clamped, though it is below the floor. The last two cases stand on either side of a gate of
  // 0.55.
  const Case cases[] = {
      {0.4, 0.3, 0.45, "retrieval skip threshold 0.40 was clamped to the approved 0.50 evidence floor", false},
      {0.6, 0.7, 0.72, "retrieval skip threshold 0.60 was clamped to the approved 0.70 evidence floor", true},
      {0.0, 0.35, 0.62, "", true},
      {0.55, 0.35, 0.56, "", true},
      {0.55, 0.35, 0.54, "", false},
  };
  int doc = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    setPolicy([&](learning::Policy& p) {
      p.SkipJudgeAbove = c.skip;
      p.MinScore = c.minScore;
    });
    // Removes the previous case's passage, whose score could otherwise be the best one and hide
    // c.top.
    ASSERT_OK(agent_.Store->DeleteLevels({"leaf"}));
    passage("doc" + std::to_string(++doc), 1, std::string(kUnrelated), c.top, kPipelineRetrievalQuestion);
    Reply r = ask(kPipelineRetrievalQuestion);
    bool clamped = false;
    bool topNote = false;
    for (const std::string& line : *r.Trace) {
      if (line.starts_with("retrieval skip threshold")) {
        clamped = true;
        EXPECT_EQ(line, c.clamp);
      }
      // This line says that the gate was reached, not that the judge stayed out: the valve is
      // checked next, and it does not accept this text.
      topNote = topNote || line.starts_with("top score");
    }
    EXPECT_EQ(clamped, !c.clamp.empty());
    EXPECT_EQ(topNote, c.skipsJudgeFirst);
  }
}

// With no retries the judge does not run at all, so the wording match decides alone. The four
// cases pair a score below or above the gate with a text that does or does not support the
// question.
TEST_F(PipelineRetrieval, NoRetriesLeavesTheValveToDecide) {
  struct Case {
    const char* name;
    std::string_view text;
    double score;
    std::vector<std::string> lines;
    bool answered;
  };
  // The cases above the gate read 0.60 in the trace, which is the gate of a policy that does not
  // set one here.
  const Case cases[] = {
      {"below the gate, supported",
       kDirect,
       0.55,
       {"retrieval judge did not run because max retries is 0 \u2014 checking the source-support valve",
        "max-retries-0 valve accepted exact text support at or above the evidence floor"},
       true},
      {"below the gate, unsupported",
       kUnrelated,
       0.55,
       {"retrieval judge did not run because max retries is 0 \u2014 checking the source-support valve",
        "max-retries-0 valve found no direct text support"},
       false},
      {"above the gate, unsupported",
       kUnrelated,
       0.7,
       {"top score 0.70 \u2265 0.60 \u2014 checking the source-support valve before skipping the judge",
        "source-support valve found no direct text support", "retrieval judge could not run because max retries is 0"},
       false},
      {"above the gate, supported",
       kDirect,
       0.7,
       {"judge skipped \u2014 valve accepted exact text support at or above the 0.50 floor"},
       true},
  };
  setPolicy([](learning::Policy& p) { p.MaxRetries = 0; });
  int doc = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(agent_.Store->DeleteLevels({"leaf"}));
    passage("doc" + std::to_string(++doc), 1, std::string(c.text), c.score, kPipelineRetrievalQuestion);
    Reply r = ask(kPipelineRetrievalQuestion);
    EXPECT_TRUE(traceHasInOrder(r.Trace, c.lines));
    EXPECT_EQ(r.answerComplete, c.answered) << r.Answer;
    // doc counts the cases so far, so one search per question makes the running total equal to it:
    // 3 after the third case. The valve's acceptance adds no widened search here, unlike in
    // JudgeOutcomes.
    EXPECT_EQ(searches(), doc) << "one search per question";
  }
  EXPECT_TRUE(calls(modelRole::judge).empty());
}

// Follows the loop of search, judge and rewrite. A verdict can affirm, refuse, propose another
// wording or be unreadable. When no further attempt is made, the valve decides on the text, so the
// same refusal ends in an answer for kDirect and in none for kUnrelated.
TEST_F(PipelineRetrieval, JudgeOutcomes) {
  const std::string insufficient = R"({"sufficient": false})";
  struct Case {
    const char* name;
    std::vector<std::string> verdicts;  // the judge's replies in turn
    std::string_view text;
    std::vector<std::string> lines;
    int searches;
    bool answered;
  };
  // A proposed wording counts as new only if it differs by more than case and the closing question
  // mark from those already tried. A reply with a better query and no verdict is taken as
  // insufficient. Two rewrites are searched, which makes three searches with the first; the third
  // proposal comes after the budget is spent and is not searched.
  const std::vector<Case> cases = {
      {"unreadable, supported",
       {"I cannot tell."},
       kDirect,
       {"reflect: judge unavailable \u2014 accepted only because exact query terms matched source text at or above "
        "the 0.50 floor"},
       1,
       true},
      {"unreadable, unsupported",
       {"```\nnope\n```"},
       kUnrelated,
       {"reflect: judge unavailable and no direct source support \u2014 nothing was accepted on uncertainty"},
       1,
       false},
      {"insufficient, supported",
       {insufficient},
       kDirect,
       {"reflect: judge found insufficient, but exact query terms matched the retrieved sources \u2014 kept "
        "source-backed evidence"},
       1,
       true},
      {"rewrite to the same wording",
       {R"({"sufficient": false, "better_query": "what time does the HARBOUR tide turn"})"},
       kUnrelated,
       {"reflect: insufficient, but no materially new search query was produced"},
       1,
       false},
      {"rewrite, then back to a wording tried",
       {R"({"better_query": "harbour tide schedule"})", R"({"better_query": "What time does the harbour tide turn?"})"},
       kUnrelated,
       {"reflect: insufficient \u2192 retry as: harbour tide schedule",
        "reflect: insufficient, but no materially new search query was produced"},
       2,
       false},
      {"rewrites until the retry budget is spent",
       {R"({"better_query": "harbour tide schedule"})", R"({"better_query": "harbour tide clock"})",
        R"({"better_query": "harbour tide timing"})"},
       kUnrelated,
       {"reflect: insufficient \u2192 retry as: harbour tide schedule",
        "reflect: insufficient \u2192 retry as: harbour tide clock",
        "retrieval judge proposed another rewrite after the retry budget was exhausted \u2014 evaluating the final "
        "passages through the valve"},
       3,
       false},
      {"affirmed on the second attempt",
       {R"({"better_query": "harbour tide schedule"})", R"({"sufficient": true})"},
       kUnrelated,
       {"retrieval judge affirmed attempt 2 as sufficient"},
       2,
       true},
  };
  int doc = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(agent_.Store->DeleteLevels({"leaf"}));
    // One passage for each wording searched, scoring alike against it.
    ++doc;
    passage("doc" + std::to_string(doc), 1, std::string(c.text), 0.55, kPipelineRetrievalQuestion);
    // The third proposal, "harbour tide timing", gets no passage because it is never searched.
    for (const char* w : {"harbour tide schedule", "harbour tide clock"}) {
      passage("doc" + std::to_string(doc) + w, 1, std::string(c.text), 0.55, w);
    }
    replies(modelRole::judge, c.verdicts);
    const int before = searches();
    Reply r = ask(kPipelineRetrievalQuestion);
    EXPECT_TRUE(traceHasInOrder(r.Trace, c.lines));
    EXPECT_EQ(r.answerComplete, c.answered) << r.Answer;
    // The valve's widened search counts as one more search.
    const int widened = c.answered && c.verdicts.back() != R"({"sufficient": true})" ? 1 : 0;
    EXPECT_EQ(searches() - before, c.searches + widened);
  }
}

// When a search brings back no passages there is nothing to judge, so another model role proposes
// the next wording. The same test for new wording and the same number of retries apply as for the
// judge's rewrites.
TEST_F(PipelineRetrieval, ImprovedWordingsWhenNothingIsFound) {
  struct Case {
    const char* name;
    std::vector<std::string> improvements;
    std::vector<std::string> lines;
    int searches;
  };
  // The first count is one search with no retry. In the last case two new wordings use up both
  // retries, so 1 + 2 = 3 searches.
  const std::vector<Case> cases = {
      {"the same wording",
       {"What time does the harbour tide turn"},
       {"search query improvement produced no materially new query"},
       1},
      {"a new wording, then one tried before",
       {"harbour tide times", "What time does the harbour tide turn?"},
       {"search query improved \u2192 retry as: harbour tide times",
        "search query improvement produced no materially new query"},
       2},
      {"new wordings until the retries are spent",
       {"harbour tide times", "tide tables"},
       {"search query improved \u2192 retry as: harbour tide times",
        "search query improved \u2192 retry as: tide tables", "final rewritten search found no passages to evaluate"},
       3},
  };
  // One point, far from every wording: the library is not empty, yet no
  // passage reaches the minimum score.
  passage("far", 1, "Unrelated.", 0.0, kPipelineRetrievalQuestion);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is shared because the callback works on captured copies; a plain size_t captured
    // by value could not be advanced in a lambda that is not mutable. Each case starts again at 0.
    auto n = std::make_shared<size_t>(0);
    reply(modelRole::improve, [texts = c.improvements, n](const GenerateCall&) {
      // Hands out the texts in turn and repeats the last one if asked more often, so the index
      // stays inside the list.
      return GenerateReply::WithText(texts[std::min((*n)++, texts.size() - 1)]);
    });
    const int before = searches();
    Reply r = ask(kPipelineRetrievalQuestion);
    EXPECT_TRUE(traceHasInOrder(r.Trace, c.lines));
    EXPECT_EQ(searches() - before, c.searches);
    EXPECT_TRUE(r.NeedsGeneralPermission);
  }
  // A failed improvement ends the attempts, and its note says that no judge result exists, which
  // keeps it apart from a refusal by the judge.
  reply(modelRole::improve, GenerateReply::Failure(500, "down"));
  Reply r = ask(kPipelineRetrievalQuestion);
  EXPECT_TRUE(traceHas(r.Trace, "search query improvement was unavailable \u2014 no judge result was recorded"));
}

// A GLOBAL question searches the document summaries first. There are two ways back to the
// passages: within the same attempt when no summary is found, or in a new pass when summaries were
// found but not admitted.
TEST_F(PipelineRetrieval, GlobalRouteFallsBackToPassages) {
  const std::string question = "What are the common themes of harbour tides?";
  // Neither the question nor the summary contains "noon", so the judge refuses the overview and
  // affirms the passage.
  reply(modelRole::judge, [](const GenerateCall& c) {
    return GenerateReply::WithText(c.Prompt.find("noon") != std::string::npos ? R"({"sufficient": true})"
                                                                              : R"({"sufficient": false})");
  });
  const std::string sameAttempt = "no source overviews matched \u2014 searched original passages instead";
  const std::string newPass = "whole-library overviews gave no usable support \u2014 searching the passages themselves";
  struct Case {
    const char* name;
    const char* mode;
    double summaryScore;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    bool answered;
  };
  // At 0.2 the summary stays below the minimum and is not found at all. At 0.55 it is found and
  // refused, and the new pass counts its attempts from 1 again. Strict mode leaves summaries out,
  // so neither note may appear.
  const Case cases[] = {
      {"summaries below the minimum", "guided", 0.2, {"route: GLOBAL (keyword rule", sameAttempt}, {newPass}, true},
      {"summaries admitted nothing",
       "guided",
       0.55,
       {newPass, "retrieval judge affirmed attempt 1 as sufficient"},
       {sameAttempt},
       true},
      {"strict searches passages only", "strict", 0.55, {}, {sameAttempt, newPass}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores its summary with another score, so both levels are emptied first.
    ASSERT_OK(agent_.Store->DeleteLevels({"leaf", "doc_summary"}));
    ASSERT_OK(agent_.Policies->SetEvidenceMode(c.mode).err);
    put({pointAt("tides", 0, "doc_summary", "An overview of coastal life.", c.summaryScore, question),
         pointAt("tides", 1, "leaf", "The harbour tide turns at noon.", 0.55, question)});
    Reply r = ask(question);
    std::vector<std::string> trace;
    // The route line goes on with varying text. Its first 27 characters are exactly "route: GLOBAL
    // (keyword rule", which allows a comparison of whole lines.
    for (const std::string& line : *r.Trace) trace.push_back(line.starts_with("route: ") ? line.substr(0, 27) : line);
    EXPECT_TRUE(traceHasInOrder(trace, c.lines));
    for (const std::string& line : c.absent) EXPECT_FALSE(traceHas(r.Trace, line)) << line;
    EXPECT_EQ(r.answerComplete, c.answered) << r.Answer;
    ASSERT_TRUE(r.Sources.has_value());
    // The source must be the original passage and not the summary, whichever way led there.
    EXPECT_EQ(r.Sources->front().Text, "The harbour tide turns at noon.");
  }
}

// Asks the same question at 3000 and at 3001 points to find the edge, then takes away the other
// conditions one at a time: a local question, a mode other than strict, and a concept that scores
// high enough.
TEST_F(PipelineRetrieval, ConceptRoutingNeedsALargeLibrary) {
  // Fillers of their own level count as points but are never searched.
  auto fill = [&](int n) {
    std::vector<store::Point> points;
    for (int i = 0; i < n; ++i) points.push_back(pointAt("filler", i, "filler", "x", 0.0, kPipelineRetrievalQuestion));
    put(std::move(points));
  };
  passage("harbour", 1, std::string(kDirect), 0.55, kPipelineRetrievalQuestion);
  // Kept in a variable because its id is needed again below. The trace shows the title without its
  // "concept: " prefix.
  store::Point conceptPoint =
      pointAt("concept", 0, "concept", "tides", 0.45, kPipelineRetrievalQuestion,
              {{"cid", core::json::Value("c1")}, {"title", core::json::Value("concept: Tides")}});
  put({conceptPoint});
  fill(2998);
  // One passage, one concept and 2998 fillers. Exactly 3000 points still count as a small library.
  ASSERT_EQ(qdrant_->PointCount(kCollection), 3000);
  const std::string skipped =
      "concept routing skipped \u2014 it needs a local question, a large library, and Working Knowledge";

  Reply small = ask(kPipelineRetrievalQuestion);
  EXPECT_TRUE(traceHas(small.Trace, skipped));

  // The 3001st point is the one change between the two questions, so it alone switches concept
  // routing on.
  fill(1);
  Reply large = ask(kPipelineRetrievalQuestion);
  // The passage carries no concept id: the restricted search finds nothing
  // and the whole base is searched.
  EXPECT_TRUE(traceHasInOrder(
      large.Trace, {"concept routing: Tides", "concept routing found nothing \u2014 widened to the whole base"}));
  EXPECT_TRUE(large.answerComplete);

  Reply global = ask("What are the common themes of harbour tides?");
  EXPECT_TRUE(traceHas(global.Trace, skipped));

  ASSERT_OK(agent_.Policies->SetEvidenceMode("strict").err);
  Reply strict = ask(kPipelineRetrievalQuestion);
  EXPECT_TRUE(traceHas(strict.Trace, skipped));
  // Puts the mode back, or the last question would be skipped because of strict mode and not
  // because of the weak concept.
  ASSERT_OK(agent_.Policies->SetEvidenceMode("guided").err);

  // At 0.45 the concept was used and at 0.39 it is not, so the lowest usable score lies between
  // the two.
  store::Point weak = pointAt("concept", 0, "concept", "tides", 0.39, kPipelineRetrievalQuestion,
                              {{"cid", core::json::Value("c1")}, {"title", core::json::Value("concept: Tides")}});
  // The same id makes this replace the stored concept. Under an id of its own the 0.45 point would
  // remain and still be chosen.
  weak.ID = conceptPoint.ID;
  put({weak});
  Reply unusable = ask(kPipelineRetrievalQuestion);
  EXPECT_TRUE(traceHas(unusable.Trace, "concept routing found no usable concept \u2014 searching the whole base"));
}

// Tests the cut alone first and then through a whole answer with one of the same score lists.
TEST_F(PipelineRetrieval, ScoreCliff) {
  struct Case {
    std::vector<double> scores;
    size_t kept;
  };
  // The cut falls at a clear drop between neighbours: 0.9, 0.85, 0.6, 0.58 has gaps of 0.05, 0.25
  // and 0.02 and keeps the two before the big one. Equal steps of 0.1 keep everything. Two hits
  // stay whole despite a gap of 0.4.
  const Case cases[] = {
      {{}, 0},
      {{0.9}, 1},
      {{0.9, 0.5}, 2},
      {{0.9, 0.85, 0.6, 0.58}, 2},
      {{0.9, 0.8, 0.7}, 3},
      {{0.9, 0.8, 0.7, 0.5}, 3},
      {{0.9, 0.89, 0.88, 0.87, 0.6}, 4},
  };
  for (const Case& c : cases) {
    std::vector<store::Hit> hits;
    // The payload is empty because the cut looks at the scores alone.
    for (double s : c.scores) hits.push_back({s, {}});
    EXPECT_EQ(cutCliff(hits).size(), c.kept) << ::testing::PrintToString(c.scores);
  }

  // The fourth list from above, so the trace must report 4 cut to 2 and two sources must remain.
  const double scores[] = {0.9, 0.85, 0.6, 0.58};
  for (int i = 0; i < 4; ++i) {
    passage("doc" + std::to_string(i), 1, "Gull number " + std::to_string(i) + " sleeps.", scores[i], kPipelineRetrievalQuestion);
  }
  Reply r = ask(kPipelineRetrievalQuestion);
  EXPECT_TRUE(traceHas(r.Trace, "passage budget: 4 \u2192 2 (score cliff)"));
  ASSERT_TRUE(r.Sources.has_value());
  EXPECT_EQ(r.Sources->size(), 2u);
}

// The cited document's summary carries three suggestions, and each takes another path: not an
// object, naming a document without a record, and valid. A bad suggestion is noted and passed over
// without stopping the ones after it.
TEST_F(PipelineRetrieval, LinkedContextAfterAnOutdatedLink) {
  // The assertion inside returns from the lambda alone, so a failed record is reported while the
  // test runs on.
  auto record = [&](const std::string& id, const std::string& title, const std::string& hash) {
    indexer::DocRecord d;
    d.DocID = id;
    d.Title = title;
    d.Hash = hash;
    d.Origin = "/" + id;
    ASSERT_OK(agent_.Manifest->Record(d));
  };
  // Recorded at the versions the fixture stores their points with.
  record("harbourdoc", "Harbour", docHash("harbourdoc"));
  record("tidesdoc", "Tide tables", docHash("tidesdoc"));
  core::json::Value related;
  // The hashes in the evidence are written out and must equal what docHash gives for the two
  // documents, or the valid link would count as outdated. "gonedoc" is deliberately left without a
  // record.
  ASSERT_OK(core::json::Unmarshal(
      R"(["not a link",
          {"doc_id":"gonedoc","machine_generated":true,"created_at":"2026-01-02T03:04:05Z",
           "evidence":[{"doc_id":"harbourdoc","content_hash":"hash-harbourdoc"},{"doc_id":"gonedoc","content_hash":"hg"}]},
          {"doc_id":"tidesdoc","machine_generated":true,"created_at":"2026-01-02T03:04:05Z",
           "evidence":[{"doc_id":"harbourdoc","content_hash":"hash-harbourdoc"},{"doc_id":"tidesdoc","content_hash":"hash-tidesdoc"}]}])",
      related));
  passage("harbourdoc", 1, std::string(kDirect), 0.55, kPipelineRetrievalQuestion);
  // Both summaries are scored against another text than the question, so the link, not their own
  // score, is meant to bring the second one in.
  put({pointAt("harbourdoc", 0, "doc_summary", "About the harbour.", 0.1, "unrelated", {{"related_docs", related}}),
       pointAt("tidesdoc", 0, "doc_summary", "Tide tables for the coast.", 0.1, "unrelated",
               {{"title", core::json::Value("Tide tables")}})});

  Reply r = ask(kPipelineRetrievalQuestion);
  EXPECT_TRUE(traceHasInOrder(
      r.Trace, {"machine-suggested linked context skipped: stored suggestion is malformed",
                "machine-suggested linked context skipped: A source used by this suggestion is no longer in the "
                "library.",
                "machine-suggested linked context added: Tide tables"}));
  ASSERT_TRUE(r.Sources.has_value());
  // The passage that was found and the linked summary. The linked one comes last, and its section
  // and basis mark it as a machine's suggestion.
  ASSERT_EQ(r.Sources->size(), 2u);
  const Source& linked = r.Sources->back();
  EXPECT_EQ(linked.N, 2);
  EXPECT_EQ(linked.Title, "Tide tables");
  EXPECT_EQ(linked.Section, "(a source VE MO suggested as connected)");
  EXPECT_EQ(linked.Text, "Tide tables for the coast.");
  EXPECT_EQ(linked.Basis, "AI summary of your sources (derived) \u00b7 machine-suggested connection");

  // Strict mode adds no linked context, which leaves the passage alone.
  ASSERT_OK(agent_.Policies->SetEvidenceMode("strict").err);
  Reply strict = ask(kPipelineRetrievalQuestion);
  ASSERT_TRUE(strict.Sources.has_value());
  EXPECT_EQ(strict.Sources->size(), 1u);
}

// A current link whose target's summary in the index is of another
// version than the target's record: the summary is not added.
TEST_F(PipelineRetrieval, LinkedSummaryOfAnotherVersionIsSkipped) {
  core::json::Value related;
  ASSERT_OK(core::json::Unmarshal(
      R"([{"doc_id":"tidesdoc","machine_generated":true,"created_at":"2026-01-02T03:04:05Z",
           "evidence":[{"doc_id":"harbourdoc","content_hash":"hash-harbourdoc"},{"doc_id":"tidesdoc","content_hash":"hash-tidesdoc"}]}])",
      related));
  passage("harbourdoc", 1, std::string(kDirect), 0.55, kPipelineRetrievalQuestion);
  put({pointAt("harbourdoc", 0, "doc_summary", "About the harbour.", 0.1, "unrelated", {{"related_docs", related}})});
  // The record has the same hash as the link's evidence, so the link itself is current. That makes
  // the summary's own version the one thing that is wrong.
  indexer::DocRecord tides;
  tides.DocID = "tidesdoc";
  tides.Title = "Tide tables";
  tides.Hash = docHash("tidesdoc");
  tides.Origin = "/tidesdoc";
  ASSERT_OK(agent_.Manifest->Record(tides));
  // The extra field replaces the content hash the point would normally carry with one the record
  // does not have.
  put({pointAt("tidesdoc", 0, "doc_summary", "Old tide tables for the coast.", 0.1, "unrelated",
               {{"content_hash", core::json::Value(docHash("tidesdoc") + "-old")}})});

  Reply r = ask(kPipelineRetrievalQuestion);
  EXPECT_TRUE(traceHas(r.Trace,
                       "machine-suggested linked context skipped: its summary is not of the recorded version"));
  ASSERT_TRUE(r.Sources.has_value());
  // The skipped link costs nothing else: the passage that was found stays as the single source.
  ASSERT_EQ(r.Sources->size(), 1u);
  EXPECT_EQ(r.Sources->front().Text, kDirect);
}

// Whatever the index holds beyond the records (a removed document's
// passage, one of another version than the record's, a removed copy of the
// recorded passage itself), scoring above the recorded passage: the writer
// never sees it, no source is made of it, and the answer cites the
// recorded passage. Each case adds to the index of the ones before.
TEST_F(PipelineRetrieval, PassagesTheRecordsDoNotNameAreNeverCited) {
  // Scores 0.9, below each of the passages seeded later (0.96 to 0.98). Ranking alone would put
  // them first, so they have to be dropped before the sources are numbered for [1] to mean this
  // one.
  passage("harbour", 1, std::string(kDirect), 0.9, kPipelineRetrievalQuestion);
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const std::string& text)> seed;
  };
  // The three cases differ in what no longer fits: no record for the document, a record with
  // another hash, and a hash that belongs to a different document's record. The texts differ from
  // kDirect only in the hour, so the wording check cannot tell them apart.
  const Case cases[] = {
      {"a document with no record", "At the harbour the tide does turn at six each time.",
       [&](const std::string& text) {
         passage("removednote", 1, text, 0.97, kPipelineRetrievalQuestion);
         ASSERT_OK(agent_.Manifest->Remove("removednote"));
       }},
      {"another version than the record's", "At the harbour the tide does turn at nine each time.",
       [&](const std::string& text) {
         // Storing the passage also records its document. The record is then read back and given a
         // new hash, while the point in the index keeps the old one.
         passage("changednote", 1, text, 0.96, kPipelineRetrievalQuestion);
         auto r = agent_.Manifest->Get("changednote");
         ASSERT_TRUE(r.has_value());
         r->Hash = docHash("changednote") + "-v2";
         ASSERT_OK(agent_.Manifest->Record(*r));
       }},
      {"a removed copy of the recorded passage", "At the harbour the tide does turn at seven each time.",
       [&](const std::string& text) {
         // The point carries the hash of "harbour" under another document id. A check that
         // compared hashes without the document would let it in.
         passage("copydoc", 1, text, 0.98, kPipelineRetrievalQuestion,
                 {{"content_hash", core::json::Value(docHash("harbour"))}});
         ASSERT_OK(agent_.Manifest->Remove("copydoc"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.seed(c.text);
    // A failed assertion in seed leaves just the lambda. Later cases build on what it stored, so
    // the test stops here.
    if (HasFatalFailure()) return;
    const size_t writes = calls(modelRole::writer).size();
    Reply r = ask(kPipelineRetrievalQuestion);
    EXPECT_EQ(r.Answer, "The tide turns at noon [1].");
    ASSERT_TRUE(r.Sources.has_value());
    // By the third case the index holds three better-scoring passages, and still one source is
    // expected.
    EXPECT_EQ(r.Sources->size(), 1u) << r.Answer;
    // The size check above does not stop the case, and front() on an empty list would be
    // undefined.
    if (r.Sources->empty()) continue;
    EXPECT_EQ(r.Sources->front().Text, kDirect);
    EXPECT_EQ(r.Sources->front().DocID, "harbour");
    EXPECT_TRUE(r.Sources->front().Cited);
    // Fetched once, so that the size check and both looks at the prompt concern the same list of
    // calls.
    const std::vector<GenerateCall> writer = calls(modelRole::writer);
    ASSERT_EQ(writer.size(), writes + 1);
    EXPECT_EQ(writer.back().Prompt.find(c.text), std::string::npos) << "the writer saw it";
    EXPECT_NE(writer.back().Prompt.find(kDirect), std::string::npos);
  }
}

}  // namespace
}  // namespace vemo::agent::testing
