#include "internal/agent/writer_prompts.h"

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/llm/llm.h"
#include "internal/llm/openai.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/openai_standin.h"

namespace vemo::agent {
namespace {

using namespace std::chrono_literals;
using demo::OllamaStandIn;
using demo::OpenAIStandIn;
using GenerateReply = OllamaStandIn::GenerateReply;

// The rule lines shared by the expected prompts below, compared byte for byte, so a change of
// wording in the prompt builder has to be repeated here. The text ends in a newline because each
// test appends its own further rules straight after it.
constexpr std::string_view kFixedRules =
    "- Original sources are evidence. Working Knowledge is an owner-reviewed note: treat lower validation bands as "
    "provisional. 'Owner verified' means the owner checked the note's stated fact, quotation, attribution, or "
    "representation of a named viewpoint; do not broaden that claim beyond its wording.\n"
    "- Cite sources inline. Citation requirement: every substantive sentence or bullet that uses passage "
    "information must contain its matching [1], [2], and so on. Headings do not need citations. Use only numbers "
    "that appear below. One citation cannot cover a different sentence or bullet. Example of the shape only, never "
    "to be copied: <your own sentence about the passage> [1].\n"
    "- Write the answer in the same language as the question. Keep names, numbers, quoted phrases and the citation "
    "markers exactly as they appear in the passages.\n";

// The empty Section of the second source is deliberate: the passage header keeps its separators,
// giving "(Notes —  · Working Knowledge)" with two spaces. The URLs are filled in so that their
// absence from the prompts means something.
std::vector<Source> twoSources() {
  return {Source{.N = 1,
                 .Title = "Budget memo",
                 .Section = "Costs",
                 .URL = "https://example.invalid/memo",
                 .Text = "Travel costs rose by 4%.",
                 .Basis = "original source"},
          Source{.N = 2,
                 .Title = "Notes",
                 .Section = "",
                 .URL = "https://example.invalid/notes",
                 .Text = "Bern is the capital.",
                 .Basis = "Working Knowledge"}};
}

std::vector<Turn> history() { return {{"user", "what about travel?"}, {"assistant", "Travel rose [1]."}}; }

// Replaces the default synthesis rules with two known ones, so the expected prompts don't shift
// when the default policy's rules change.
learning::Policy rulebook() {
  learning::Policy p = learning::DefaultPolicy();
  p.SynthesisRules = std::vector<std::string>{"Prefer short answers.", "Name the document."};
  return p;
}

class WriterCalls : public ::testing::Test {
 protected:
  // A fatal assertion only leaves SetUp, but GoogleTest then skips the test body, so no test runs
  // with a null server. Of the model names given to the client, the tests expect "qwen2.5:3b" to
  // write answers and "qwen2.5:1.5b" to judge passages and rewrite queries.
  void SetUp() override {
    OllamaStandIn::Options o;
    o.Installed.push_back(OllamaStandIn::CompletionModel("qwen2.5:1.5b"));
    auto s = OllamaStandIn::Start(o);
    ASSERT_OK(s);
    ollama = std::move(*s);
    llm::ClientOptions co;
    co.Warmup = false;
    agent.LLM = std::make_shared<llm::Client>(ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "qwen2.5:1.5b", 0, 0, co);
  }
  // Leaves out generate calls with an empty prompt, so the counts in the tests cover only calls
  // that ask the model something.
  std::vector<OllamaStandIn::GenerateCall> asked() {
    std::vector<OllamaStandIn::GenerateCall> out;
    for (auto& c : ollama->GenerateCalls()) {
      if (!c.Prompt.empty()) out.push_back(c);
    }
    return out;
  }

  std::unique_ptr<OllamaStandIn> ollama;
  Agent agent;
};

TEST_F(WriterCalls, LocalWriterStreamsAGuidedPromptWithRulesHistoryAndLessons) {
  // The reply has to be queued before the call, since the answer is requested and read inside
  // synthesizeWithTiming.
  ollama->QueueGenerate({GenerateReply::WithText("Travel costs rose [1].")});
  std::vector<std::string> tokens;
  Emit emit = [&](std::string_view k, std::string_view t) {
    if (k == "token") tokens.emplace_back(t);
  };
  // The mode is written "Guided" with a capital and still selects the guided prompt.
  writtenAnswer got = synthesizeWithTiming({}, "How did travel costs change?", history(), twoSources(), rulebook(),
                                           {"Say percent, not pct."}, "Guided", agent.LLM, false, emit, 10s, 10s);
  ASSERT_OK(got.err);
  EXPECT_EQ(got.text, "Travel costs rose [1].");
  // The pieces keep their leading spaces, so joining the four gives exactly got.text; a consumer
  // must not add separators of its own.
  EXPECT_EQ(tokens, (std::vector<std::string>{"Travel", " costs", " rose", " [1]."}));
  EXPECT_GT(got.stats.PromptTokens, 0);
  EXPECT_GT(got.stats.OutputTokens, 0);

  auto calls = asked();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Model, "qwen2.5:3b");
  EXPECT_EQ(calls[0].System, "You are VE MO, a careful assistant that answers from provided sources.");
  // The order is part of the check: fixed rules, then policy rules as further bullets, then
  // conversation, lessons, passages and question. The "assistant" role is shown to the model as
  // "VE MO" and "user" as "User".
  const std::string want = std::string("Answer the question using ONLY the numbered passages.\nRules:\n") +
                           std::string(kFixedRules) +
                           "- Prefer short answers.\n"
                           "- Name the document.\n"
                           "\nConversation so far (context for the question):\n"
                           "User: what about travel?\n"
                           "VE MO: Travel rose [1].\n"
                           "Learned remarks to respect:\n"
                           "- Say percent, not pct.\n"
                           "\nPassages:\n"
                           "[1] (Budget memo — Costs · original source) Travel costs rose by 4%.\n\n"
                           "[2] (Notes —  · Working Knowledge) Bern is the capital.\n\n"
                           "Question: How did travel costs change?\nAnswer:";
  EXPECT_EQ(calls[0].Prompt, want);
}

TEST_F(WriterCalls, StrictLocalPromptDropsHistoryAndLessonsButKeepsRules) {
  ollama->QueueGenerate({GenerateReply::WithText("ok [1].")});
  // History and a lesson are passed in on purpose, so their absence from the prompt is the work of
  // strict mode and not of missing input. " STRICT " also shows that case and surrounding spaces
  // are ignored, and the empty emit that streaming to a callback is optional.
  writtenAnswer got = synthesizeWithTiming({}, "Q?", history(), twoSources(), rulebook(), {"a lesson"}, " STRICT ",
                                           agent.LLM, false, {}, 10s, 10s);
  ASSERT_OK(got.err);
  auto calls = asked();
  ASSERT_EQ(calls.size(), 1u);
  const std::string want = std::string("Answer the question using ONLY the numbered passages.\nRules:\n") +
                           std::string(kFixedRules) +
                           "- Prefer short answers.\n- Name the document.\n"
                           "\nPassages:\n"
                           "[1] (Budget memo — Costs · original source) Travel costs rose by 4%.\n\n"
                           "[2] (Notes —  · Working Knowledge) Bern is the capital.\n\n"
                           "Question: Q?\nAnswer:";
  EXPECT_EQ(calls[0].Prompt, want);
}

TEST(WriterPrompt, OpenModeOpening) {
  // With no history, lessons, policy rules or sources, only the opening, the fixed rules and the
  // frame remain. The first check runs on into "Original sources" to show that the rules follow
  // the opening directly; the last shows that an empty source list leaves the "Passages:" heading
  // with nothing under it.
  const std::string p = writerPrompt("Q", {}, {}, learning::Policy{}, {}, "open", false);
  EXPECT_TRUE(p.starts_with(
      "Answer from the numbered passages first. You may add brief general context only when useful, but put it under "
      "the heading 'General context (not from your documents)' and never attach a source citation to it.\nRules:\n- "
      "Original sources"));
  EXPECT_TRUE(p.ends_with("\nPassages:\nQuestion: Q\nAnswer:"));
}

TEST(ConnectedWriter, GetsOnlyTheFixedRulesPassagesAndQuestion) {
  auto s = OpenAIStandIn::Start();
  ASSERT_OK(s);
  auto openai = std::move(*s);
  openai->SetResponseText("Travel costs rose by 4% [1].");
  std::shared_ptr<const llm::Writer> writer =
      llm::NewOpenAIAt("sk-standin-0123456789abcdef", "gpt-4.1-mini", openai->URL() + "/v1/responses");
  std::vector<std::string> tokens;
  Emit emit = [&](std::string_view k, std::string_view t) {
    if (k == "token") tokens.emplace_back(t);
  };
  // Hands over the same history and rulebook as the guided local test, plus a lesson. None of them
  // may appear in the request when the connected flag is true, even though the mode is "guided".
  writtenAnswer got = synthesizeWithTiming({}, "How did travel costs change?", history(), twoSources(), rulebook(),
                                           {"a lesson"}, "guided", writer, true, emit, 10s, 10s);
  ASSERT_OK(got.err);
  EXPECT_EQ(got.text, "Travel costs rose by 4% [1].");
  // Here the whole answer reaches emit as one token, unlike the word-sized pieces of the local
  // writer.
  EXPECT_EQ(tokens, std::vector<std::string>{"Travel costs rose by 4% [1]."});
  auto calls = openai->ResponsesCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Instructions, "You are VE MO, a careful assistant that answers from provided sources.");
  // In place of the owner's two synthesis rules there is one built-in line about saying so when
  // the passages give no support.
  const std::string want = std::string("Answer the question using ONLY the numbered passages.\nRules:\n") +
                           std::string(kFixedRules) +
                           "- If the passages do not support an answer, say so plainly instead of guessing.\n"
                           "\nPassages:\n"
                           "[1] (Budget memo — Costs · original source) Travel costs rose by 4%.\n\n"
                           "[2] (Notes —  · Working Knowledge) Bern is the capital.\n\n"
                           "Question: How did travel costs change?\nAnswer:";
  EXPECT_EQ(calls[0].Input, want);
  // Already implied by the exact match above, but it states the rule by itself: source URLs stay
  // out of the request, and this should still hold if the expected text is ever edited.
  EXPECT_EQ(calls[0].Input.find("example.invalid"), std::string::npos);
}

TEST_F(WriterCalls, ReflectReadsTheHelperModelsVerdict) {
  store::Hit longHit;
  longHit.Score = 0.9;
  // 310 letters plus "TAIL" make 314 characters, past the 300 that the prompt keeps of a passage,
  // so both the last ten letters and the marker must vanish.
  longHit.Payload["text"] = core::json::Value(std::string(310, 'a') + "TAIL");
  store::Hit noText;
  // A number where text is expected must not fail the call; the hit keeps its place as "[2] " with
  // nothing after it.
  noText.Payload["text"] = core::json::Value(int64_t{7});
  // One reply covers three tolerances: the code fence is stripped, the key "Sufficient" matches
  // despite its capital, and " q2 " is trimmed to "q2".
  ollama->QueueGenerate({GenerateReply::WithText("```json\n{\"Sufficient\": false, \"better_query\": \" q2 \"}\n```")});
  reflectVerdict v = reflect(agent, {}, "the question", {longHit, noText});
  EXPECT_EQ(v.outcome, reflectRewrite);
  EXPECT_EQ(v.betterQuery, "q2");
  auto calls = asked();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Model, "qwen2.5:1.5b");
  EXPECT_EQ(calls[0].Format, "json");
  EXPECT_EQ(calls[0].System,
            R"(You judge retrieval quality. Reply with JSON only: {"sufficient": true/false, "better_query": "..."})");
  EXPECT_EQ(calls[0].Prompt, "Question: the question\nPassages:\n[1] " + std::string(300, 'a') +
                                 "\n[2] \n\nCan these passages answer the question?");

  // No hits: no call.
  EXPECT_EQ(reflect(agent, {}, "q", {}).outcome, reflectInsufficient);
  // The count is still one from the first reflection, which proves that an empty hit list is
  // answered without asking the model.
  EXPECT_EQ(asked().size(), 1u);
  // A failed call.
  ollama->QueueGenerate({GenerateReply::Failure(500, "model crashed")});
  EXPECT_EQ(reflect(agent, {}, "q", {longHit}).outcome, reflectJudgeUnavailable);
}

// Feeds raw replies straight to the decoder. A reply that can't be decoded gives
// reflectJudgeUnavailable, which is kept apart from reflectInsufficient, a readable reply that
// says no but offers no usable query.
TEST(ReflectReply, UntrustedRepliesTable) {
  struct tc {
    const char* name;
    std::string raw;
    reflectOutcome want;
    // Left empty in most rows, and compared even then: the "sufficient" row supplies the query "x"
    // and still expects none back.
    std::string query = "";
  };
  // A missing "sufficient" reads as false, which is why the 1 MiB row is a rewrite. The two
  // invalid bytes each become U+FFFD, three bytes apiece. The NUL row passes its length, 21,
  // because a plain literal would end at the NUL and test a shorter string.
  const std::vector<tc> cases = {
      {"sufficient", R"({"sufficient": true, "better_query": "x"})", reflectSufficient},
      {"fenced json", "```json\n{\"sufficient\": true}\n```", reflectSufficient},
      {"rewrite", R"({"sufficient": false, "better_query": "budget 2024"})", reflectRewrite, "budget 2024"},
      {"blank query", R"({"sufficient": false, "better_query": "  "})", reflectInsufficient},
      {"other keys ignored", R"({"SUFFICIENT": false, "reason": 3})", reflectInsufficient},
      {"prose around json", "Sure! {\"sufficient\": true}", reflectJudgeUnavailable},
      {"string for bool", R"({"sufficient": "true"})", reflectJudgeUnavailable},
      {"number for query", R"({"sufficient": false, "better_query": 5})", reflectJudgeUnavailable},
      {"empty", "", reflectJudgeUnavailable},
      {"a list", "[true]", reflectJudgeUnavailable},
      {"invalid utf-8", "{\"sufficient\": false, \"better_query\": \"\xff\xfe\"}", reflectRewrite,
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"nul byte", std::string("{\"sufficient\": tr\0ue}", 21), reflectJudgeUnavailable},
      {"1 MiB", "{\"better_query\": \"" + std::string(1 << 20, 'q') + "\"}", reflectRewrite, std::string(1 << 20, 'q')},
      {"1 MiB of junk", std::string(1 << 20, '{'), reflectJudgeUnavailable},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    reflectVerdict v = decodeReflectReply(c.raw);
    EXPECT_EQ(v.outcome, c.want);
    // Compares inside EXPECT_TRUE and prints only the size, so a failing 1 MiB row doesn't dump
    // both strings into the log.
    EXPECT_TRUE(v.betterQuery == c.query) << v.betterQuery.size() << " bytes";
  }
}

TEST_F(WriterCalls, ImproveSearchQueryTrimsTheReplyOrReturnsTheError) {
  ollama->QueueGenerate({GenerateReply::WithText("  travel budget changes \n")});
  auto q = improveSearchQuery(agent, {}, "travel?");
  ASSERT_OK(q);
  EXPECT_EQ(*q, "travel budget changes");
  auto calls = asked();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Model, "qwen2.5:1.5b");
  // Unlike the reflection call, which asks for "json", this one sets no format, as the reply is
  // taken as plain text.
  EXPECT_EQ(calls[0].Format, "");
  EXPECT_EQ(calls[0].System, "You improve search queries. Reply with only the improved query.");
  EXPECT_EQ(calls[0].Prompt,
            "No passages were found for: travel?\nWrite a broader or differently-worded search query:");

  ollama->QueueGenerate({GenerateReply::Failure(500, "model crashed")});
  EXPECT_ERR(improveSearchQuery(agent, {}, "travel?"));
}

}  // namespace
}  // namespace vemo::agent
