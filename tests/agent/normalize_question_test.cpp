#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/question_normalization.h"
#include "internal/core/quote.h"
#include "internal/llm/llm.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"

namespace vemo::agent {
namespace {

using namespace std::chrono_literals;
using demo::OllamaStandIn;
using GenerateReply = OllamaStandIn::GenerateReply;

class NormalizeQuestion : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = OllamaStandIn::Start();
    ASSERT_OK(o);
    ollama = std::move(*o);
    // The second model name is the one the clean-up request must carry, as the first test checks.
    agent.LLM = std::make_shared<llm::Client>(ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0);
  }
  // The generate calls with a prompt (the client's warm-up loads have none).
  std::vector<OllamaStandIn::GenerateCall> asked() {
    std::vector<OllamaStandIn::GenerateCall> out;
    for (auto& c : ollama->GenerateCalls()) {
      if (!c.Prompt.empty()) out.push_back(c);
    }
    return out;
  }
  // Queues the reply first, then asks; the other way round the call would find no scripted answer.
  normalizedQuestion reply(std::string text, std::string_view question = "whre is the budgt memo") {
    ollama->QueueGenerate({GenerateReply::WithText(std::move(text))});
    return agent.normalizeQuestion({}, question);
  }

  // Declared before the agent so that it is destroyed after it: the server outlives the client
  // that talks to it.
  std::unique_ptr<OllamaStandIn> ollama;
  Agent agent;
};

TEST_F(NormalizeQuestion, AcceptsACleanedQuestionAndSaysSo) {
  // The typed text has outer spaces and a newline. Both the prompt and the note must show it
  // trimmed.
  auto got = reply(R"({"question":"where is the budget memo"})", "  whre is the budgt memo \n");
  EXPECT_EQ(got.question, "where is the budget memo");
  EXPECT_EQ(got.note, R"(question normalized: "whre is the budgt memo" -> "where is the budget memo")");
  auto calls = asked();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Model, "qwen2.5:3b");
  EXPECT_EQ(calls[0].Format, "json");
  EXPECT_EQ(calls[0].Prompt, "Question: whre is the budgt memo\nCleaned question as JSON:");
  EXPECT_EQ(calls[0].System, questionNormalizationSystemPrompt());
  EXPECT_TRUE(calls[0].System.starts_with(
      "You clean up ONE search question before it is used to search a private document library. Reply with JSON "
      "only, exactly: {\"question\":\"<the cleaned question>\"}\nRules:\n- Write the cleaned question"));
  EXPECT_TRUE(calls[0].System.ends_with("\n- If the question is already clean, repeat it unchanged."));
  const core::json::Value* predict = calls[0].Options.Find("num_predict");
  ASSERT_NE(predict, nullptr);
  EXPECT_EQ(predict->Int64(), 96);
}

TEST_F(NormalizeQuestion, NoModelCallForQuestionsItWouldNotClean) {
  // Blank text, questions made only of common function words, and 401 characters, one over the
  // limit. Each comes back exactly as typed, outer whitespace included, and without a note.
  const std::string cases[] = {"", "   \n", "what is the", "who was it", std::string(401, 'a')};
  for (const std::string& q : cases) {
    auto got = agent.normalizeQuestion({}, q);
    EXPECT_EQ(got.question, q);
    EXPECT_EQ(got.note, "");
  }
  EXPECT_EQ(asked().size(), 0u);
  // 400 characters (two bytes each) are still cleaned.
  ollama->QueueGenerate({GenerateReply::WithText("{}")});
  std::string q;
  // Makes 400 characters but 800 bytes, so a limit counted in bytes would wrongly skip the model
  // call.
  for (int i = 0; i < 400; ++i) q += "\u00e4";
  agent.normalizeQuestion({}, q);
  EXPECT_EQ(asked().size(), 1u);
  // This Agent has no LLM set, and must return the question instead of using the null client.
  Agent none;
  EXPECT_EQ(none.normalizeQuestion({}, "whre is the memo").question, "whre is the memo");
}

TEST_F(NormalizeQuestion, RepliesReadLenientlyOrRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the question returned
  };
  const std::string typed = "whre is the budgt memo";
  // A reply is accepted when a JSON object can be found in it, even inside a fence or prose and
  // with the key "Question". A string that adds a word, such as "annual", is refused, and one that
  // differs only in case and punctuation changes nothing. The NUL row passes its length, 40,
  // because a plain literal would end at the NUL.
  const Case cases[] = {
      {"fenced", "```json\n{\"question\":\"where is the budget memo\"}\n```", "where is the budget memo"},
      {"prose around", "Here you go: {\"Question\": \"where is the budget memo\"} done", "where is the budget memo"},
      {"wrong type", R"({"question":["where is the budget memo"]})", typed},
      {"number", R"({"question":5})", typed},
      {"empty reply", "", typed},
      {"empty question", R"({"question":" "})", typed},
      {"1 MiB", "{\"question\":\"" + std::string(1 << 20, 'w') + "\"}", typed},
      {"invalid UTF-8 reads as U+FFFD", "{\"question\":\"where is the budget \xff\xfe\"}",
       "where is the budget \uFFFD\uFFFD"},
      {"NUL", std::string("{\"question\":\"where\0 is the budget memo\"}", 40), typed},
      {"added a word", R"({"question":"where is the annual budget memo"})", typed},
      {"only case and punctuation", R"({"question":"Whre is the budgt memo?"})", typed},
      {"not JSON", "where is the budget memo", typed},
  };
  for (const Case& c : cases) {
    auto got = reply(c.text, typed);
    EXPECT_EQ(got.question, c.want) << c.name;
    // The note is empty exactly when the typed question is kept, so a note always reports a real
    // change.
    EXPECT_EQ(got.note.empty(), c.want == typed) << c.name;
  }
}

TEST_F(NormalizeQuestion, ModelFailuresLeaveTheQuestion) {
  // A server error is not passed on: the caller just gets the typed question and no note.
  ollama->QueueGenerate({GenerateReply::Failure(500, "model crashed")});
  auto got = agent.normalizeQuestion({}, "whre is the budgt memo");
  EXPECT_EQ(got.question, "whre is the budgt memo");
  EXPECT_EQ(got.note, "");

  // A stalled model ends at the deadline.
  ollama->SetFault(OllamaStandIn::kGenerate, {.Stall = true});
  // The stall is set only after the failure case, as it would hold up that call too. The 200 ms
  // deadline is what ends this one.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 200ms);
  core::CancelScope scope(cancel);
  const auto start = std::chrono::steady_clock::now();
  got = agent.normalizeQuestion(ctx, "whre is the budgt memo");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the stall itself never ends
  EXPECT_EQ(got.question, "whre is the budgt memo");
  EXPECT_EQ(got.note, "");
}

TEST_F(NormalizeQuestion, NoteQuotesAtMost120BytesOfEachSide) {
  // 119 ASCII bytes, then "é" across bytes 120 and 121, and more.
  std::string typed = "whre  " + std::string(113, 'x') + "\u00e9 budgt memo with \"quotes\"";
  std::string cleaned = "where " + std::string(113, 'x') + "\u00e9 budget memo with \"quotes\"";
  auto got = reply("{\"question\":" + core::Quote(cleaned) + "}", typed);
  // The question itself comes back whole; only the note is shortened.
  ASSERT_EQ(got.question, cleaned);
  // Both sides end after 119 bytes, since a cut at 120 would split the two-byte "é". "whre" is
  // followed by two spaces so that both prefixes are 6 bytes long, and 6 + 113 = 119.
  const std::string wantNote = "question normalized: " + core::Quote("whre  " + std::string(113, 'x')) + " -> " +
                               core::Quote("where " + std::string(113, 'x'));
  EXPECT_EQ(got.note, wantNote);
}

}  // namespace
}  // namespace vemo::agent
