// Untrusted model replies in question preparation: what the follow-up
// rewrite and the model router make of fenced, wordy, huge, invalid UTF-8
// and NUL replies, and of the rewrite's length limit. Every reply still
// encodes to valid JSON.
#include <gtest/gtest.h>

#include "internal/agent/answer_json.h"
#include "internal/core/json.h"
#include "internal/core/utf8.h"
#include "tests/agent/pipeline_fixture.h"

namespace vemo::agent::testing {
namespace {

// Exactly 1,048,576 bytes, far past the rewrite's limit. It holds no letter of "GLOBAL", so the
// router test can reuse it both as a reply without the word and as padding in front of it.
const std::string kMiB(1 << 20, 'z');

class PipelineModelReplies : public PipelineTest {
 protected:
  // The fatal assertion protects the dereference below it. Inside a helper it leaves just this
  // function, so the calling test goes on with its next case.
  static void expectValidJSON(const Reply& r) {
    auto json = core::json::Marshal(r);
    ASSERT_OK(json);
    EXPECT_TRUE(core::ValidUTF8(*json));
  }
};

// Each case arms one model reply, asks the same follow-up and looks at three places: the prompt
// the rewriter got, the trace line that reports the rewrite, and the text embedded for the search.
// A rejected rewrite leaves no trace line and the question as typed is searched.
TEST_F(PipelineModelReplies, FollowUpRewrite) {
  const std::string asked = "And the tide?";
  const std::string prefix = "follow-up condensed: \"And the tide?\" -> ";
  struct Case {
    const char* name;
    GenerateReply reply;
    std::string note;      // empty: the rewrite is not used
    // Left empty for the fenced, invalid UTF-8 and NUL replies, which skips the embedding check
    // for them.
    std::string searched;  // the text embedded for the search, when plain
  };
  // The reply is trimmed first, so the blank one counts as no rewrite. The length bound is
  // exclusive: 299 bytes are used, 300 are not. The trace quotes the rewrite with escapes (a
  // newline as \n, NUL as \x00) and cuts it to 120 characters, while the search still gets all
  // 299. The NUL text needs its explicit length, 4 + 1 + 5 = 10, or the string would end at
  // "tide".
  const std::vector<Case> cases = {
      {"plain", GenerateReply::WithText("  When does the harbour tide turn?\n"),
       prefix + "\"When does the harbour tide turn?\"", "When does the harbour tide turn?"},
      {"fenced", GenerateReply::WithText("```\nWhen does the tide turn?\n```"),
       prefix + "\"```\\nWhen does the tide turn?\\n```\"", ""},
      {"prose around", GenerateReply::WithText("Sure! Standalone: When does the tide turn? Hope this helps."),
       prefix + "\"Sure! Standalone: When does the tide turn? Hope this helps.\"",
       "Sure! Standalone: When does the tide turn? Hope this helps."},
      {"1 MiB", GenerateReply::WithText(kMiB), "", asked},
      // The model server's JSON arrives with each invalid byte read as U+FFFD.
      {"invalid UTF-8", GenerateReply::WithText("tide \xff\xfe times"), prefix + "\"tide \uFFFD\uFFFD times\"", ""},
      {"NUL", GenerateReply::WithText(std::string("tide\0times", 10)), prefix + "\"tide\\x00times\"", ""},
      {"exactly 300 bytes", GenerateReply::WithText(std::string(300, 'a')), "", asked},
      {"299 bytes, quoted cut to 120", GenerateReply::WithText(std::string(299, 'a')),
       prefix + "\"" + std::string(120, 'a') + "\"", std::string(299, 'a')},
      {"blank", GenerateReply::WithText(" \n\t"), "", asked},
      {"failed", GenerateReply::Failure(500, "model crashed"), "", asked},
  };
  const std::vector<Turn> history = {{"user", "Tell me about the harbour."}, {"assistant", "It has a tide."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply(modelRole::rewrite, c.reply);
    // Cleared before the question so that the first recorded embedding further down belongs to
    // this case.
    ollama_->ClearRecord();
    const size_t before = calls(modelRole::rewrite).size();
    passage("doc", 1, "The harbour tide turns at noon.", 0.55, asked);
    Reply r = ask(asked, {}, history);
    ASSERT_EQ(calls(modelRole::rewrite).size(), before + 1);
    const std::string prompt = calls(modelRole::rewrite).back().Prompt;
    EXPECT_EQ(prompt,
              "Conversation:\nUser: Tell me about the harbour.\nVE MO: It has a tide.\nFollow-up: And the "
              "tide?\nStandalone version:");
    bool noted = false;
    for (const std::string& line : *r.Trace) {
      if (!line.starts_with("follow-up condensed: ")) continue;
      noted = true;
      EXPECT_EQ(line, c.note);
    }
    // The loop checks the wording of a note that is there; this catches a missing note, and one
    // written for a rejected rewrite.
    EXPECT_EQ(noted, !c.note.empty());
    if (!c.searched.empty()) {
      auto embeds = ollama_->Requests(OllamaStandIn::kEmbed);
      ASSERT_FALSE(embeds.empty());
      // The encoded form includes the surrounding quotes, so a longer text that merely contains
      // the expected one does not match.
      EXPECT_NE(embeds.front().Body.find(core::json::Marshal(c.searched).value()), std::string::npos);
    }
    expectValidJSON(r);
  }
}

// The word GLOBAL anywhere in the reply, in either case, picks the global route, even next to
// LOCAL. Without it the keyword rule's result stands.
TEST_F(PipelineModelReplies, Router) {
  struct Case {
    const char* name;
    GenerateReply reply;
    std::string route;  // the start of the route line
  };
  const std::string global = "route: GLOBAL (llm router, ";
  // A model that answers LOCAL and one that fails both end with this label, so the trace does not
  // tell them apart.
  const std::string local = "route: LOCAL (keyword rule, ";
  // The rewrite's 300-byte limit does not apply here: 294 + 6 bytes are still read, and so is the
  // word behind a whole mebibyte.
  const std::vector<Case> cases = {
      {"one word", GenerateReply::WithText("GLOBAL"), global},
      {"fenced", GenerateReply::WithText("```\nGLOBAL\n```"), global},
      {"prose, lower case", GenerateReply::WithText("I would say this is global."), global},
      {"local", GenerateReply::WithText("LOCAL"), local},
      {"both words", GenerateReply::WithText("LOCAL, not GLOBAL"), global},
      {"1 MiB", GenerateReply::WithText(kMiB), local},
      {"1 MiB ending in the word", GenerateReply::WithText(kMiB + "GLOBAL"), global},
      {"invalid UTF-8", GenerateReply::WithText("\xff\xfeGLOBAL\xc3"), global},
      {"NUL", GenerateReply::WithText(std::string("\0GLOBAL", 7)), global},
      {"exactly 300 bytes", GenerateReply::WithText(std::string(294, 'x') + "GLOBAL"), global},
      {"failed", GenerateReply::Failure(500, "model crashed"), local},
  };
  passage("doc", 1, "Harbour tides turn twice a day.", 0.55, "Tell me about harbour tides");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply(modelRole::router, c.reply);
    const size_t before = calls(modelRole::router).size();
    Reply r = ask("Tell me about harbour tides");
    ASSERT_EQ(calls(modelRole::router).size(), before + 1);
    EXPECT_EQ(calls(modelRole::router).back().Prompt,
              "Does this question ask about themes, comparisons or patterns ACROSS many documents (GLOBAL), or about "
              "specific facts likely found in one place (LOCAL)?\nQuestion: Tell me about harbour tides\nAnswer LOCAL "
              "or GLOBAL:");
    // Counted because a second route line with the right start would otherwise pass unnoticed.
    int routes = 0;
    for (const std::string& line : *r.Trace) {
      if (!line.starts_with("route: ")) continue;
      ++routes;
      EXPECT_TRUE(line.starts_with(c.route)) << line;
    }
    EXPECT_EQ(routes, 1);
    expectValidJSON(r);
  }

  // The rules decide first; the model is asked only when neither applies
  // and the rulebook allows it.
  const size_t asked = calls(modelRole::router).size();
  // Entry 0 of the trace is the policy line and entry 1 the route. at() throws on a shorter trace
  // instead of reading past its end.
  Reply keyword = ask("Summarize the common themes of harbour tides");
  EXPECT_TRUE(keyword.Trace->at(1).starts_with("route: GLOBAL (keyword rule, ")) << keyword.Trace->at(1);
  Reply direct = ask("Who keeps the harbour tide tables?");
  EXPECT_TRUE(direct.Trace->at(1).starts_with("route: LOCAL (direct question rule, ")) << direct.Trace->at(1);
  // Changing the policy raises its version to 2. The question is the one that reached the model in
  // each case above, so the switch alone explains the difference.
  setPolicy([](learning::Policy& p) { p.UseLLMRouter = false; });
  Reply off = ask("Tell me about harbour tides");
  EXPECT_TRUE(traceHas(off.Trace, "policy v2 loaded"));
  // Compared with the count taken after the loop, so it covers the keyword, the direct and the
  // switched-off question together.
  EXPECT_EQ(calls(modelRole::router).size(), asked);
  EXPECT_TRUE(off.Trace->at(1).starts_with(local)) << off.Trace->at(1);
}

}  // namespace
}  // namespace vemo::agent::testing
