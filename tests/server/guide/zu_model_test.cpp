// The writer hand-off's pure parts: the request and its byte count, the
// prompt, the material's bounds, one run of a writer (errors, blank text,
// the deadline), the two cards, the parameter count read from a model
// description and the advice.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/server/guide/zu_model.h"
#include "tests/support/assertions.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;

// Numbers from 1, so the text of the last fact kept tells which ones survived a cut: twelve kept
// out of thirteen end in "Fact 12". With n at 0 the loop does not run and the list is empty.
std::vector<ZUFact> factsOf(int n) {
  std::vector<ZUFact> out;
  for (int i = 1; i <= n; ++i) out.push_back({"Fact " + std::to_string(i), "from your library, which holds 3 sources"});
  return out;
}

// Gives 0 when the error is not a zuActError, so a wrong error type shows up as a failed status
// comparison instead of a null dereference.
int statusOf(const core::Error& err) {
  const zuActError* r = err.As<zuActError>();
  return r ? r->Status : 0;
}

TEST(ZUModelRequest, LinesBytesPacketAndPrompt) {
  // The question is 21 bytes of plain ASCII. The non-ASCII characters sit in the two facts, which
  // is where a count of characters and a count of bytes would part.
  zuMaterial m{"what is in my library", {{"Rent — 3 passages", "from the search"}, {"Ünïcode title", "here"}}};
  ZUModelRequest r = zuRequestFor("OpenAI", "gpt-5.6-terra", m);
  ASSERT_EQ(r.Material.size(), 2u);
  EXPECT_EQ(r.Material[0], "Rent — 3 passages — from the search");
  EXPECT_EQ(r.Instruction.size(), 312u) << "the fixed instruction is ASCII, 312 characters";
  // Bytes, not characters: the em dash counts three, each accented letter two.
  EXPECT_EQ(std::string("Rent — 3 passages — from the search").size(), 39u);
  EXPECT_EQ(std::string("Ünïcode title — here").size(), 24u);
  // The sum is 396: the question, the instruction and each material line. The headings, dashes and
  // line breaks that zuOutboundPrompt adds around them are not part of the count.
  const int64_t want = 21 + 312 + 39 + 24;
  EXPECT_EQ(r.PayloadBytes, want);
  EXPECT_EQ(r.RequestCount, 1);

  // The token is set only now, so the two JSON texts below come from the same request and differ
  // in how they treat the token.
  r.ApprovalToken = "abc";
  std::string withToken = core::json::Marshal(r).value();
  std::string packet = core::json::Marshal(zuApprovalPacket(r)).value();
  EXPECT_NE(withToken.find("\"approval_token\":\"abc\""), std::string::npos);
  EXPECT_EQ(packet.find("approval_token"), std::string::npos) << "an empty token is left out of the digest's JSON";
  // The digest is taken over this JSON, so the order of the fields matters as much as their
  // values: moving one changes the bytes. This check pins the start, and the closing brace in the
  // last one pins payload_bytes as the final field.
  EXPECT_TRUE(packet.starts_with("{\"provider\":\"OpenAI\",\"model\":\"gpt-5.6-terra\",\"question\":")) << packet;
  EXPECT_NE(packet.find("\"request_count\":1,\"payload_bytes\":" + std::to_string(want) + "}"), std::string::npos);

  // The prompt holds the question and the lines but not the fixed instruction, which reaches the
  // writer separately as its system text.
  EXPECT_EQ(zuOutboundPrompt(r),
            "Question: what is in my library\n\nLines read from the library on this computer:\n"
            "- Rent — 3 passages — from the search\n- Ünïcode title — here\n");
}

TEST(ZUMaterial, Bounds) {
  // Two lines are the least a writer is given. One line is refused with 409 and a singular "1
  // line"; an empty list is refused too, with the plural "0 lines".
  auto one = zuMaterialOf("q", factsOf(1));
  ASSERT_ERR(one);
  EXPECT_EQ(statusOf(one.error()), 409);
  EXPECT_EQ(one.error().message(),
            "there is not enough here for a model to work from: what I read for that now runs to 1 line. Ask me again "
            "and I will read your base fresh.");
  auto none = zuMaterialOf("q", {});
  ASSERT_ERR(none);
  EXPECT_NE(none.error().message().find("runs to 0 lines."), std::string::npos);
  auto two = zuMaterialOf("q", factsOf(2));
  ASSERT_OK(two);
  EXPECT_EQ(two->Facts.size(), 2u);
  // Too many facts is not an error: the first twelve are kept in order and the thirteenth is
  // dropped.
  auto thirteen = zuMaterialOf("q", factsOf(13));
  ASSERT_OK(thirteen);
  ASSERT_EQ(thirteen->Facts.size(), 12u);
  EXPECT_EQ(thirteen->Facts.back().Text, "Fact 12");
  ZUModelRequest r = zuRequestFor("p", "m", *thirteen);
  int64_t bytes = 1 + 312;
  for (const ZUFact& f : factsOf(12)) bytes += static_cast<int64_t>(zuMaterialLine(f).size());
  EXPECT_EQ(r.PayloadBytes, bytes) << "only the twelve lines used are counted";
}

// A writer whose behaviour each step of the test replaces by assigning script. The script has to
// be set before a run, since calling an empty std::function throws.
class scriptedWriter : public zuWriter {
 public:
  std::function<core::Result<std::string>(const core::Context&, std::string_view, std::string_view)> script;
  core::Result<std::string> Write(const core::Context& ctx, std::string_view system,
                                  std::string_view prompt) const override {
    return script(ctx, system, prompt);
  }
};

TEST(ZURun, OneRunAndItsRefusals) {
  // The result is dereferenced without a check, which holds because two facts are enough for
  // zuMaterialOf to succeed.
  ZUModelRequest req = zuRequestFor("Private on this computer", "qwen2.5:3b", *zuMaterialOf("q", factsOf(2)));
  // A null writer is an expected input: it comes back as a 503 with its own message, and nothing
  // is called.
  auto none = zuRun(core::Context::Background(), nullptr, req);
  ASSERT_ERR(none);
  EXPECT_EQ(statusOf(none.error()), 503);
  EXPECT_EQ(none.error().message(), "the writer is not available in this session, so I cannot put this into words");

  scriptedWriter w;
  std::string sys, prompt;
  // The views are copied into strings that outlive the call, so the test can compare them after
  // the run has returned.
  w.script = [&](const core::Context&, std::string_view s, std::string_view p) -> core::Result<std::string> {
    sys = s;
    prompt = p;
    return std::string("  \n A paragraph. \t\n");
  };
  // The reply is trimmed at both ends before it is returned. The writer must have received the
  // fixed instruction and exactly the prompt that zuOutboundPrompt builds for the same request.
  auto ok = zuRun(core::Context::Background(), &w, req);
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, "A paragraph.");
  EXPECT_EQ(sys, zuWriterInstruction);
  EXPECT_EQ(prompt, zuOutboundPrompt(req));

  // Only whitespace is left after the call, so trimming leaves nothing. That counts as a failed
  // run, not as a successful empty paragraph.
  w.script = [](const core::Context&, std::string_view, std::string_view) -> core::Result<std::string> {
    return std::string(" \n\t ");
  };
  auto blank = zuRun(core::Context::Background(), &w, req);
  ASSERT_ERR(blank);
  EXPECT_EQ(statusOf(blank.error()), 503);
  EXPECT_EQ(blank.error().message(), "the writer gave nothing back, so there is nothing to show you");

  // The writer's own message is passed on word for word; the run adds the 503 status to it.
  w.script = [](const core::Context&, std::string_view, std::string_view) -> core::Result<std::string> {
    return std::unexpected(core::NewError("OpenAI rate limit reached; wait briefly, then review a new request"));
  };
  auto failed = zuRun(core::Context::Background(), &w, req);
  ASSERT_ERR(failed);
  EXPECT_EQ(statusOf(failed.error()), 503);
  EXPECT_EQ(failed.error().message(), "OpenAI rate limit reached; wait briefly, then review a new request");

  // The deadline is taken from the caller's context and reaches the writer.
  w.script = [](const core::Context& ctx, std::string_view, std::string_view) -> core::Result<std::string> {
    return std::unexpected(ctx.Wait());
  };
  // The script does nothing but wait for its context to end, so the 30ms given here is what brings
  // it back, and the context's error becomes the run's message.
  auto late = zuRun(core::Context::Background(), &w, req, 30ms);
  ASSERT_ERR(late);
  EXPECT_EQ(late.error().message(), "context deadline exceeded");
}

TEST(ZUWriterCards, WriteAndConnected) {
  // The question is trimmed for the card, and the count of 4 appears in the effect text. The next
  // card uses 1 to cover the singular "1 line".
  ZUCandidate w = zuWriteCandidate("  how big is my library ", "qwen2.5:3b", 4);
  EXPECT_EQ(w.Kind, "write");
  EXPECT_EQ(w.Label, "Put this in a paragraph (qwen2.5:3b, on this computer)");
  EXPECT_EQ(w.Question, "how big is my library");
  EXPECT_EQ(w.Effect,
            "Gives your question and the 4 lines above to qwen2.5:3b on this computer, and shows what it writes. "
            "Nothing leaves this computer, nothing is saved, and nothing in your library, your notes or your settings "
            "changes.");
  EXPECT_TRUE(w.Screen.empty());
  ZUCandidate c = zuConnectedCandidate("q", "OpenAI", "gpt-5.6-terra", 1);
  EXPECT_EQ(c.Kind, "connected");
  EXPECT_EQ(c.Label, "Show me what would go to OpenAI gpt-5.6-terra");
  EXPECT_EQ(c.Effect, "Shows the exact request: your question, the 1 line above and the fixed instruction. This button "
                      "sends nothing.");
  // A card cannot be offered when its question is blank after trimming or when the model name is
  // empty; the connected card also needs a provider.
  EXPECT_FALSE(zuWriteCandidate(" \t", "m", 3).Offerable());
  EXPECT_FALSE(zuWriteCandidate("q", "", 3).Offerable());
  EXPECT_FALSE(zuConnectedCandidate("q", "", "m", 3).Offerable());
  EXPECT_FALSE(zuConnectedCandidate("q", "OpenAI", "", 3).Offerable());
  EXPECT_FALSE(zuConnectedCandidate("  ", "OpenAI", "m", 3).Offerable());
}

TEST(ZUBillions, ReadFromDescriptions) {
  // A size is a number directly followed by b or B with no letter or digit after it. So "2bit" and
  // "x1b5" give 0, but the search goes on and finds the 2b in "x1b5 and 2b". A letter in front
  // does not matter, as "ü3b" shows. In "v1.2.3b" the value is the leading 1.2.
  struct Case {
    const char* text;
    // 0 stands for no size found, so "model:0b" cannot be told apart from a name without a size.
    double want;
  } cases[] = {
      {"7.6B", 7.6},
      {"llama3.2:3b", 3},
      {"qwen2.5:7b-instruct", 7},
      {"phi3:3.8b", 3.8},
      {"x1b5", 0},
      {"x1b5 and 2b", 2},
      {"QWEN2.5:14B", 14},
      {"mistral", 0},
      {"", 0},
      {"model:0b", 0},
      {"v1.2.3b", 1.2},
      {"70b", 70},
      {"gemma:2bit", 0},
      {"ü3b", 3},
      {"7", 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(zuBillions(c.text), c.want) << c.text;
  // A whole number is written without a decimal point; other values keep their decimal.
  EXPECT_EQ(zuBillionsText(7), "7B");
  EXPECT_EQ(zuBillionsText(3.8), "3.8B");
  EXPECT_EQ(zuBillionsText(13), "13B");
  EXPECT_EQ(zuBillionsText(0.5), "0.5B");
}

TEST(ZUAdvice, WhenAndWhat) {
  // Each later case changes a few fields of a copy or starts afresh, so the reason for advice, or
  // for none, can be traced to those fields. An empty string means no advice.
  zuModelFacts base;
  base.writer = "qwen2.5:14b";
  base.billions = 14;
  EXPECT_EQ(zuAdvice(base, 12), "") << "neither slow nor small";

  zuModelFacts slow = base;
  slow.measured = true;
  slow.tokS = 24.9;
  EXPECT_EQ(zuAdvice(slow, 3), "") << "three lines are not broad";
  // Four lines are the fewest that count as broad. No measuring time is set here, so the speed
  // sentence carries no date.
  EXPECT_EQ(zuAdvice(slow, 4),
            "This is a broad question: what I read for it runs to 4 lines. The writer on this computer is qwen2.5:14b. "
            "This app measured it here at 24.9 tokens a second, below the 25 a second it treats as fast. A stronger "
            "local model would likely handle it better. I do not switch models: the Models card in Settings is where "
            "the writer is chosen.");
  slow.tokS = 25;
  EXPECT_EQ(zuAdvice(slow, 4), "") << "exactly 25 is fast";

  zuModelFacts small;
  small.writer = "llama3.2:3b";
  small.billions = 3;
  // residentRead says the memory state is known, and resident stays false, so the text says the
  // model would load first. No reported parameters are set either, so the size is credited to the
  // model's name.
  small.residentRead = true;
  small.connected = true;
  small.connectedProvider = "OpenAI";
  small.connectedModel = "gpt-5.6-terra";
  EXPECT_EQ(zuAdvice(small, 5),
            "This is a broad question: what I read for it runs to 5 lines. The writer on this computer is "
            "llama3.2:3b; its own name says 3B, at the small end of what this app runs. It is not held in memory at "
            "the moment, so it would load first. A stronger local model, or OpenAI gpt-5.6-terra for this one "
            "request, would likely handle it better. I do not switch models: the Models card in Settings is where the "
            "writer is chosen.");

  zuModelFacts reported;
  reported.writer = "custom";
  reported.residentRead = true;
  reported.resident = true;
  reported.parameters = "6.7B";
  reported.billions = 6.7;
  reported.measured = true;
  // Printed as 12.2, not 12.3: 12.25 is exact in binary, and the tie is rounded to the even digit.
  reported.tokS = 12.25;
  reported.measuredAt = core::Unix(1772884800, 0);  // 7 March 2026, midday UTC
  std::string a = zuAdvice(reported, 4);
  EXPECT_NE(a.find("The writer on this computer is custom; the local AI reports it as 6.7B, at the small end of what "
                   "this app runs. This app measured it here at 12.2 tokens a second on 7 March 2026, below"),
            std::string::npos)
      << a;
  EXPECT_EQ(a.find("not held in memory"), std::string::npos);

  zuModelFacts seven = reported;
  seven.parameters = "7B";
  seven.billions = 7;
  // Without this the copied speed of 12.25 would still call for advice. With it off, size is the
  // only possible reason left, and 7 is just outside the small range that 6.7 falls in.
  seven.measured = false;
  EXPECT_EQ(zuAdvice(seven, 4), "") << "7B is not small";
  // A simulated writer (demo services) gets no advice about its size or
  // speed, however small its name says it is.
  zuModelFacts simulated = small;
  simulated.measured = true;
  simulated.tokS = 3;
  // Broad, slow at 3 tokens a second and small at 3B, this writer would get advice on both counts;
  // this flag alone silences it.
  simulated.simulated = true;
  EXPECT_EQ(zuAdvice(simulated, 12), "") << "simulated writer";
  zuModelFacts empty;
  empty.billions = 3;
  EXPECT_EQ(zuAdvice(empty, 12), "") << "no writer, no advice";
}

}  // namespace
}  // namespace vemo::server
