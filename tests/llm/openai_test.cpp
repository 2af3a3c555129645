// The Connected AI writer against the OpenAI stand-in over real HTTP.
#include "internal/llm/openai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/assertions.h"
#include "internal/demo/openai_standin.h"
#include "internal/demo/standin.h"
#include "internal/demo/scripted_server.h"

namespace vemo::llm {
namespace {

using demo::OpenAIStandIn;
using Failure = demo::OpenAIStandIn::Failure;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The digits at its end are what expectFailure searches for in each error text.
constexpr const char* kKey = "sk-standin-0123456789abcdef";
constexpr const char* kModel = "gpt-4.1-mini";

// Every failure: no text, zero statistics, and the key nowhere in the text.
void expectFailure(const Generation& g, std::string_view want) {
  // The whole message is compared, so added detail such as a server's own wording would fail the
  // test.
  EXPECT_EQ(g.Err.message(), want);
  EXPECT_EQ(g.Text, "");
  EXPECT_EQ(g.Stats.PromptTokens, 0);
  EXPECT_EQ(g.Stats.OutputTokens, 0);
  EXPECT_EQ(g.Stats.OutputSeconds, 0);
  // The other keys used in these tests end in the same sixteen characters, so this one check
  // covers them too. It looks for the tail only, so a key shown in part would be found as well.
  EXPECT_THAT(g.Err.message(), Not(HasSubstr("0123456789abcdef")));
}

class OpenAITest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(OpenAIStandIn::Options options) {
    oa.reset();
    auto s = OpenAIStandIn::Start(std::move(options));
    ASSERT_OK(s);
    oa = std::move(*s);
    endpoint = oa->URL() + "/v1/responses";
  }

  // Sends a fixed instruction and question. The writer may be a temporary, as in
  // run(*NewOpenAIAt(...)), because it lives until the end of the full expression that contains
  // the call.
  Generation run(const OpenAI& w, const TokenFunc& onToken = nullptr) {
    return w.GenerateStream(core::Context::Background(), "You answer from the sources.", "What happened in March?",
                            onToken);
  }

  std::unique_ptr<OpenAIStandIn> oa;
  std::string endpoint;
};

TEST_F(OpenAITest, OneRequestOneCallbackWithTheWholeText) {
  OpenAIStandIn::ResponsesReply reply;
  reply.Reasoning = true;  // an item without content parts comes first
  reply.Texts = {"  The report was filed", " in March.\n"};
  reply.InputTokens = 812;
  reply.OutputTokens = 57;
  oa->QueueResponses({reply});
  // Key and model come with surrounding blanks and the endpoint with two extra slashes; all are
  // cleaned when the writer is built, not when it sends.
  auto w = NewOpenAIAt(std::string("  ") + kKey + "\n", std::string(" ") + kModel + " ", endpoint + "//");
  EXPECT_EQ(w->BaseURL, endpoint);
  EXPECT_EQ(w->Model, kModel);

  std::vector<std::string> pieces;
  Generation g = run(*w, [&](std::string_view p) {
    // Called once, after the whole reply was read.
    EXPECT_EQ(oa->Requests(OpenAIStandIn::kResponses).size(), 1u);
    pieces.emplace_back(p);
  });
  ASSERT_OK(g.Err);
  // The two texts are joined first and trimmed afterwards, so the outer blanks and the newline go
  // but the space before "in" stays.
  EXPECT_EQ(g.Text, "The report was filed in March.");
  EXPECT_THAT(pieces, ElementsAre("The report was filed in March."));
  EXPECT_EQ(g.Stats.PromptTokens, 812);
  EXPECT_EQ(g.Stats.OutputTokens, 57);
  // The reply arrives in one piece, so no separate prompt time is known and the elapsed time
  // counts as output.
  EXPECT_EQ(g.Stats.PromptSeconds, 0);
  EXPECT_GT(g.Stats.OutputSeconds, 0);

  auto reqs = oa->Requests(OpenAIStandIn::kResponses);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Path, "/v1/responses");
  // The key in the header is the trimmed one; its newline would not be allowed in a header value.
  EXPECT_EQ(reqs[0].Headers.Get("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(reqs[0].Headers.Get("Content-Type"), "application/json");
  // The body is compared as text, so the order of the members and "store":false are fixed by this
  // test.
  EXPECT_EQ(
      reqs[0].Body,
      R"({"model":"gpt-4.1-mini","instructions":"You answer from the sources.","input":"What happened in March?","store":false})");
}

TEST_F(OpenAITest, MissingKeyOrModelSendsNothing) {
  // Blanks alone count as a missing key, because the value is trimmed before it is checked.
  expectFailure(run(*NewOpenAIAt(" \t ", kModel, endpoint)), "OpenAI key is not available for this session");
  expectFailure(run(*NewOpenAIAt(kKey, "  ", endpoint)), "OpenAI model is not selected");
  EXPECT_TRUE(oa->Requests().empty());
}

TEST_F(OpenAITest, RepliesWithoutAnswerText) {
  OpenAIStandIn::ResponsesReply blank;
  // Joined and trimmed, these texts leave nothing, so the reply counts as having no answer
  // although it has text parts.
  blank.Texts = {"  ", "\n\t"};
  OpenAIStandIn::ResponsesReply refusal;
  refusal.Texts = {};
  // A refusal is not treated as answer text, so its wording does not reach the caller.
  refusal.Refusal = "I can't help with that.";
  oa->QueueResponses({blank, refusal});
  auto w = NewOpenAIAt(kKey, kModel, endpoint);
  int calls = 0;
  expectFailure(run(*w, [&](std::string_view) { ++calls; }), "OpenAI response did not contain answer text");
  expectFailure(run(*w, [&](std::string_view) { ++calls; }), "OpenAI response did not contain answer text");
  // The callback must stay silent on failure; otherwise a caller would show an empty answer.
  EXPECT_EQ(calls, 0);
}

TEST_F(OpenAITest, FailureStatusTable) {
  using Reply = OpenAIStandIn::ResponsesReply;
  const std::string modelMsg =
      "OpenAI could not use model \"gpt-4.1-mini\"; choose an available model in Settings, then review a new request";
  const std::string reduceMsg =
      "OpenAI rejected this request; reduce the selected material or choose another model, then review a new request";
  const std::string timedOut = "OpenAI request timed out; nothing was saved and you can review a new request to retry";
  const std::string unavailable =
      "OpenAI is temporarily unavailable; nothing was saved and you can review a new request to retry";
  const std::string credits =
      "OpenAI API credits or project budget are exhausted; the session key is still available, and nothing was saved";
  // Builds a failing reply from its parts. param and code are optional, so a case can leave them
  // out and force the decision onto the status and the message.
  auto api = [](int status, std::string message, std::string type, std::optional<std::string> param,
                std::optional<std::string> code) {
    return Reply::Failing(
        OpenAIStandIn::APIError{status, std::move(message), std::move(type), std::move(param), std::move(code)});
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  // Most statuses settle the message alone, but 400 and 429 need the reply's details. For 400 a
  // known code or parameter outweighs the wording: "string too long for this model" names the
  // model, yet its code leads to the advice to reduce the material. For 429 a quota code or the
  // word "Billing" separates spent credits from a rate limit.
  const std::vector<Case> cases = {
      {"400 unknown model", Reply::Failing(OpenAIStandIn::ErrorFor(Failure::ModelNotFound, "gpt-4.1-mini")), modelMsg},
      // The real wording says "…context window of this model…"; the code decides.
      {"400 context length", Reply::Failing(OpenAIStandIn::ErrorFor(Failure::ContextLengthExceeded)), reduceMsg},
      {"400 string above max length",
       api(400, "Invalid 'input': string too long for this model.", "invalid_request_error", "input",
           "string_above_max_length"),
       reduceMsg},
      {"400 missing model parameter", Reply::Failing(OpenAIStandIn::ErrorFor(Failure::MissingParameter, "model")),
       modelMsg},
      {"400 missing input parameter", Reply::Failing(OpenAIStandIn::ErrorFor(Failure::MissingParameter, "input")),
       reduceMsg},
      {"400 invalid JSON", Reply::Failing(OpenAIStandIn::ErrorFor(Failure::InvalidJSON)), reduceMsg},
      {"400 text mentions the model",
       api(400, "This model does not support 'instructions'.", "invalid_request_error", std::nullopt, std::nullopt),
       modelMsg},
      {"400 text about the input", api(400, "Input is too large.", "invalid_request_error", std::nullopt, std::nullopt),
       reduceMsg},
      {"401", Reply::Failing(OpenAIStandIn::ErrorFor(Failure::InvalidAPIKey, kKey)),
       "OpenAI rejected the session key; remove it in Settings and add a current API key"},
      {"403", Reply::Failing(OpenAIStandIn::ErrorFor(Failure::UnsupportedRegion)),
       "OpenAI denied this key or project's access; check the API project's permissions, then review a new request"},
      {"404",
       api(404, "The model `gpt-4.1-mini` does not exist or you do not have access to it.", "invalid_request_error",
           std::nullopt, "model_not_found"),
       "OpenAI model \"gpt-4.1-mini\" is unavailable to this API project; choose another model in Settings"},
      {"408", api(408, "timeout", "server_error", std::nullopt, std::nullopt), timedOut},
      {"504", api(504, "", "", std::nullopt, std::nullopt), timedOut},
      {"429 rate limit", Reply::Failing(OpenAIStandIn::ErrorFor(Failure::RateLimit)),
       "OpenAI rate limit reached; wait briefly, then review a new request to retry"},
      {"429 insufficient quota", Reply::Failing(OpenAIStandIn::ErrorFor(Failure::InsufficientQuota)), credits},
      {"429 credits exhausted", Reply::Failing(OpenAIStandIn::ErrorFor(Failure::CreditsExhausted)), credits},
      {"429 billing words only", api(429, "Check your Billing settings.", "requests", std::nullopt, std::nullopt),
       credits},
      {"500", Reply::Failing(OpenAIStandIn::ErrorFor(Failure::ServerError)), unavailable},
      {"502", api(502, "Bad gateway.", "server_error", std::nullopt, std::nullopt), unavailable},
      {"503", Reply::Failing(OpenAIStandIn::ErrorFor(Failure::Overloaded)), unavailable},
      {"418", api(418, "short and stout", "invalid_request_error", std::nullopt, std::nullopt),
       "OpenAI request failed (418 I'm a teapot); nothing was saved"},
  };
  // One writer serves all the cases, so a failure must leave nothing behind in it that changes the
  // next call.
  auto w = NewOpenAIAt(kKey, kModel, endpoint);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queues just the reply this case uses up, which keeps replies and cases in step.
    oa->QueueResponses({c.reply});
    int calls = 0;
    expectFailure(run(*w, [&](std::string_view) { ++calls; }), c.want);
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(OpenAITest, FailuresTheStandInProducesOnItsOwn) {
  // A wrong key, an unknown model, a wrong path, too much input.
  expectFailure(run(*NewOpenAIAt("sk-wrong-key-0123456789abcdef", kModel, endpoint)),
                "OpenAI rejected the session key; remove it in Settings and add a current API key");
  // The message names the model that was asked for, which here differs from kModel.
  expectFailure(run(*NewOpenAIAt(kKey, "gpt-4.1-typo", endpoint)),
                "OpenAI could not use model \"gpt-4.1-typo\"; choose an available model in Settings, then review a new "
                "request");
  // The path is misspelt, not the model. A 404 is always reported as an unavailable model,
  // whatever caused it.
  expectFailure(run(*NewOpenAIAt(kKey, kModel, oa->URL() + "/v1/respnses")),
                "OpenAI model \"gpt-4.1-mini\" is unavailable to this API project; choose another model in Settings");
  OpenAIStandIn::Options small;
  small.ContextWindow = 4;
  // This changes endpoint, so the writer below is built after it.
  start(small);
  expectFailure(run(*NewOpenAIAt(kKey, kModel, endpoint)),
                "OpenAI rejected this request; reduce the selected material or choose another model, then review a "
                "new request");
}

TEST_F(OpenAITest, KeyGoesOnlyOverHTTPSOrToALoopbackAddress) {
  // These would reach the stand-in if they were sent.
  const std::vector<std::string> refused = {
      "http://localhost:" + std::to_string(oa->Port()) + "/v1/responses",
      "ftp://127.0.0.1:" + std::to_string(oa->Port()) + "/v1/responses",
      "127.0.0.1:" + std::to_string(oa->Port()) + "/v1/responses",
      "",
  };
  // localhost is refused although it normally leads to this machine: it is a name that has to be
  // resolved, and plain http is accepted only for a literal loopback address. The other entries
  // have a wrong scheme, no scheme or no address at all.
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    expectFailure(run(*NewOpenAIAt(kKey, kModel, url)),
                  "OpenAI endpoint must be an https address; nothing was sent, so correct the endpoint in Settings, "
                  "then review a new request");
  }
  EXPECT_TRUE(oa->Requests().empty());

  // IPv6 loopback is allowed (nothing listens there, so it cannot be reached).
  expectFailure(run(*NewOpenAIAt(kKey, kModel, "http://[::1]:1/v1/responses")),
                "OpenAI could not be reached; check the internet connection and try a newly reviewed request");
  // Without an explicit address the writer uses the public https endpoint.
  EXPECT_EQ(NewOpenAI(kKey, kModel)->BaseURL, "https://api.openai.com/v1/responses");
}

TEST_F(OpenAITest, RedirectsAreNotFollowed) {
  auto srv = demo::ScriptedServer::Start();
  ASSERT_OK(srv);
  demo::Reply moved;
  // A client that follows a 307 repeats the same method and body, so the whole question would go
  // to the new address.
  moved.Status = 307;
  moved.Headers.Set("Location", endpoint);
  ASSERT_OK((*srv)->Route("POST /v1/responses", moved));
  expectFailure(run(*NewOpenAIAt(kKey, kModel, (*srv)->URL() + "/v1/responses")),
                "OpenAI request failed (307 Temporary Redirect); nothing was saved");
  EXPECT_TRUE(oa->Requests().empty());
}

TEST_F(OpenAITest, AKeyThatCannotBeAHeaderIsNotSent) {
  // The line break is inside the key, so trimming the ends does not remove it, and sent as it is
  // it would start a second header line. The failure is reported as an unreachable server, without
  // showing the key.
  expectFailure(run(*NewOpenAIAt("sk-abc\r\nX-Leak: 0123456789abcdef", kModel, endpoint)),
                "OpenAI could not be reached; check the internet connection and try a newly reviewed request");
  EXPECT_TRUE(oa->Requests().empty());
}

TEST_F(OpenAITest, CancellationAndDeadline) {
  demo::Fault stall;
  stall.Stall = true;
  oa->SetFault(OpenAIStandIn::kResponses, stall);
  auto w = NewOpenAIAt(kKey, kModel, endpoint);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // GenerateStream blocks this thread, so the cancel must come from another. The jthread joins by
  // itself when the test ends.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  Generation c = w->GenerateStream(ctx, "s", "p", nullptr);
  // Compared with == and not through ErrorIs: a cancelled call returns the bare error without any
  // added text, so that the caller can tell it from a real failure.
  EXPECT_TRUE(c.Err == core::ErrCanceled) << c.Err.message();  // the plain cancellation error itself
  EXPECT_EQ(c.Text, "");

  auto [dctx, dcancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(100));
  core::CancelScope scope(dcancel);
  Generation d = w->GenerateStream(dctx, "s", "p", nullptr);
  // Unlike the 408 and 504 replies, which give the same sentence alone, a local deadline adds its
  // cause at the end.
  expectFailure(d,
                "OpenAI request timed out; nothing was saved and you can review a new request to retry: context "
                "deadline exceeded");
  EXPECT_ERR_IS(d.Err, core::ErrDeadlineExceeded);
}

TEST_F(OpenAITest, CancellationWhileTheBodyArrives) {
  demo::Fault slow;
  // The body comes 16 bytes every 20 ms, so after 150 ms only about seven chunks, some 112 bytes,
  // have arrived and the context ends while the body is still being read.
  slow.SlowBodyInterval = std::chrono::milliseconds(20);
  slow.SlowBodyChunk = 16;
  oa->SetFault(OpenAIStandIn::kResponses, slow);
  auto w = NewOpenAIAt(kKey, kModel, endpoint);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel();
  });
  Generation c = w->GenerateStream(ctx, "s", "p", nullptr);
  // Cancelling during the body gives the same bare error as cancelling before the reply.
  EXPECT_TRUE(c.Err == core::ErrCanceled) << c.Err.message();

  auto [dctx, dcancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(150));
  core::CancelScope scope(dcancel);
  // expectFailure also requires an empty text here, so a body that arrived in part must not show
  // up as an answer.
  expectFailure(w->GenerateStream(dctx, "s", "p", nullptr),
                "OpenAI request timed out; nothing was saved and you can review a new request to retry: context "
                "deadline exceeded");
}

TEST_F(OpenAITest, RepliesAreReadUpToFiveMebibytes) {
  auto w = NewOpenAIAt(kKey, kModel, endpoint);
  // The first text is 4 MiB and fits together with its JSON. The second fills the limit by itself,
  // so the JSON around it pushes the reply over.
  oa->QueueResponses({OpenAIStandIn::ResponsesReply::WithText(std::string(4 << 20, 'a')),
                      OpenAIStandIn::ResponsesReply::WithText(std::string(kOpenAIMaxReply, 'b'))});
  Generation fits = run(*w);
  ASSERT_OK(fits.Err);
  EXPECT_EQ(fits.Text.size(), 4u << 20);
  Generation cut = run(*w);
  EXPECT_THAT(cut.Err.message(), StartsWith("OpenAI response: "));
  // The reply is cut at the limit and not refused for its size, so the decoder meets the end of
  // input in the middle of a string.
  EXPECT_EQ(cut.Err.message(), "OpenAI response: unexpected end of JSON input");
  EXPECT_EQ(cut.Text, "");
}

TEST(OpenAIUnreachableTest, ConnectionRefused) {
  std::string url;
  {
    auto s = demo::ScriptedServer::Start();
    ASSERT_OK(s);
    // The server is gone once this block ends, so the address is well formed but refuses
    // connections.
    url = (*s)->URL() + "/v1/responses";
  }
  expectFailure(NewOpenAIAt(kKey, kModel, url)->GenerateStream(core::Context::Background(), "s", "p", nullptr),
                "OpenAI could not be reached; check the internet connection and try a newly reviewed request");
}

TEST_F(OpenAITest, OneWriterServesConcurrentCalls) {
  auto w = NewOpenAIAt(kKey, kModel, endpoint);
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<Generation> results(4);
  {
    // The block ends the jthreads' lifetime, which joins them, so the results are complete before
    // they are read below.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      // i is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        results[i] = w->GenerateStream(core::Context::Background(), "s", "question " + std::to_string(i), nullptr);
      });
    }
  }
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_OK(results[i].Err);
    // Each answer repeats its question, so a reply delivered to the wrong call would be noticed.
    EXPECT_EQ(results[i].Text, "Stand-in answer from gpt-4.1-mini: question " + std::to_string(i));
  }
}

}  // namespace
}  // namespace vemo::llm
