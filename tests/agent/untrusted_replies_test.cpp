// Model replies are untrusted: every odd reply of the local model, the
// helper model and Connected AI ends in the stated outcome of its caller.
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/answer_material.h"
#include "internal/agent/fixed_replies.h"
#include "internal/agent/writer_prompts.h"
#include "internal/core/strings.h"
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

struct oddReply {
  const char* name;
  std::string text;
  bool blank;  // nothing but white space
  bool huge;
  // Expected verdict when the reply is given to the judge. Only the fenced object differs from the
  // default: it can be read but does not say "sufficient", which counts as insufficient and not as
  // a judge that failed.
  reflectOutcome judge = reflectJudgeUnavailable;
};

// The last text needs its length of 12, since the NUL would otherwise end it after "before".
std::vector<oddReply> oddReplies() {
  return {
      {"fenced json", "```json\n{\"answer\": \"x\"}\n```", false, false, reflectInsufficient},
      {"prose around json", "Sure: {\"sufficient\": true} done", false, false},
      {"wrong types", R"({"sufficient": "yes", "better_query": 7})", false, false},
      {"empty", "", true, false},
      {"white space", " \n\t ", true, false},
      {"1 MiB", std::string(1 << 20, 'z'), false, true},
      {"invalid utf-8", "answer \xff\xfe\xc3 here", false, false},
      {"nul byte", std::string("before\0after", 12), false, false},
  };
}

class UntrustedReplies : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use the members
  // without checking them.
  void SetUp() override {
    auto s = OllamaStandIn::Start();
    ASSERT_OK(s);
    ollama = std::move(*s);
    llm::ClientOptions co;
    co.Warmup = false;
    agent.LLM = std::make_shared<llm::Client>(ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, co);
    auto o = OpenAIStandIn::Start();
    ASSERT_OK(o);
    openai = std::move(*o);
    connected = llm::NewOpenAIAt("sk-standin-0123456789abcdef", "gpt-4.1-mini", openai->URL() + "/v1/responses");
  }
  std::unique_ptr<OllamaStandIn> ollama;
  std::unique_ptr<OpenAIStandIn> openai;
  std::shared_ptr<const llm::Writer> connected;
  Agent agent;
};

TEST_F(UntrustedReplies, LocalWriterFallbackAndRewrite) {
  const std::vector<Turn> none;
  for (const oddReply& c : oddReplies()) {
    SCOPED_TRACE(c.name);
    // The answer writer hands any text on; a blank one is no answer.
    ollama->QueueGenerate({GenerateReply::WithText(c.text)});
    writtenAnswer w = synthesizeWithTiming({}, "Q", none, {}, learning::DefaultPolicy(), {}, "guided", agent.LLM, false,
                                           {}, 10s, 10s);
    // A streamed line beyond 1 MiB ends the local stream with an error.
    if (c.huge) {
      EXPECT_ERR(w.err);
      EXPECT_EQ(w.text, "");
    } else {
      ASSERT_OK(w.err);
      EXPECT_EQ(core::TrimSpace(w.text).empty(), c.blank);
    }

    ollama->QueueGenerate({GenerateReply::WithText(c.text)});
    Reply r =
        fallbackAnswerWithReasonTiming({}, "Q", none, {}, {}, "guided", agent.LLM, "local", 10s, 10s, false, false);
    // The fallback turns both a blank reply and a failed stream into a fixed message and marks the
    // answer as not complete.
    if (c.blank || c.huge) {
      EXPECT_TRUE(r.Answer.starts_with("VE MO could not complete the general answer.")) << r.Answer;
      EXPECT_FALSE(r.answerComplete);
    } else {
      EXPECT_TRUE(r.Answer.starts_with("⚠️ General answer")) << r.Answer.substr(0, 80);
      EXPECT_TRUE(r.answerComplete);
    }

    // A rewrite that is blank or too long is refused by the retrieval loop.
    ollama->QueueGenerate({GenerateReply::WithText(c.text)});
    // The rewrite call itself succeeds even for blank and huge replies; turning them down is left
    // to nextSearchRewrite.
    auto q = improveSearchQuery(agent, {}, "original question");
    ASSERT_OK(q);
    // A new set for each reply, so a refusal cannot come from a query seen in an earlier round.
    searchQuerySet seen;
    auto next = nextSearchRewrite("original question", *q, seen);
    // For the other replies either outcome is accepted here.
    if (c.blank || c.huge) {
      EXPECT_FALSE(next.has_value());
    }

    // The judge reads none of these as a verdict.
    ollama->QueueGenerate({GenerateReply::WithText(c.text)});
    store::Hit h;
    h.Payload["text"] = core::json::Value(std::string("passage"));
    EXPECT_EQ(reflect(agent, {}, "Q", {h}).outcome, c.judge);
  }
}

TEST_F(UntrustedReplies, ConnectedWriterFallback) {
  for (const oddReply& c : oddReplies()) {
    SCOPED_TRACE(c.name);
    openai->QueueResponses({OpenAIStandIn::ResponsesReply::WithText(c.text)});
    Reply r =
        fallbackAnswerWithReasonTiming({}, "Q", {}, {}, {}, "open", connected, "connected", 10s, 10s, false, false);
    // Unlike on the local path, the 1 MiB reply is accepted as an answer here, so blank text is
    // the one kind that ends in an error.
    if (c.blank) {
      EXPECT_EQ(r.AnswerMode, "connected_error");
      EXPECT_TRUE(r.Answer.starts_with("OpenAI request did not complete: ")) << r.Answer;
    } else {
      EXPECT_EQ(r.AnswerMode, "connected");
      // The failure message is cut to 80 bytes, since one of the replies is 1 MiB long.
      EXPECT_TRUE(r.Answer.starts_with("⚠️ General context")) << r.Answer.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace vemo::agent
