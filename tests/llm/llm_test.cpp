// The model-server client against the Ollama stand-in over real HTTP; the
// few replies the stand-in never gives come from the harness's scripted
// routes.
#include "internal/llm/llm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/standin.h"
#include "internal/demo/scripted_server.h"

namespace vemo::llm {
namespace {

using core::json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using demo::OllamaStandIn;
using demo::RecordedRequest;

constexpr const char* kEmbed = "bge-m3";
constexpr const char* kWriter = "qwen2.5:3b";
constexpr const char* kHelper = "qwen2.5:7b";

// A body that does not parse is recorded as a failure with its text, and a default Value is
// returned because a helper with a return value cannot use ASSERT.
Value parse(const std::string& body) {
  auto v = demo::ParseJSONExact(body);
  EXPECT_OK(v) << body;
  return v ? *v : Value();
}

// A missing member turns into "<absent>", so a comparison with the expected JSON fails readably
// instead of dereferencing null.
std::string compact(const Value* v) { return v ? core::json::Marshal(*v).value() : "<absent>"; }

// Appends to the default options, so the models installed by default stay and the helper model
// joins them.
OllamaStandIn::Options withHelper() {
  OllamaStandIn::Options o;
  o.Installed.push_back(OllamaStandIn::CompletionModel(kHelper));
  return o;
}

class LLMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OllamaStandIn::Start(withHelper());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use ol without
    // checking it.
    ASSERT_OK(s);
    ol = std::move(*s);
  }

  // The warm-up is off so that the recorded requests are just those the test itself makes. An
  // empty plumbing name means no helper model, and zero for numCtx or numThreads leaves that
  // option out of the request.
  std::unique_ptr<Client> client(std::string plumbing = "", int numCtx = 0, int numThreads = 0) {
    return std::make_unique<Client>(ol->URL(), kEmbed, kWriter, std::move(plumbing), numCtx, numThreads,
                                    ClientOptions{.Warmup = false});
  }

  std::vector<RecordedRequest> generates() const { return ol->Requests(OllamaStandIn::kGenerate); }

  std::unique_ptr<OllamaStandIn> ol;
};

TEST_F(LLMTest, WarmLoadsEachDistinctTrimmedModelOnce) {
  struct Case {
    const char* name;
    std::string embed, gen, helper;
    std::vector<std::string> wantGenerateModels;
  };
  // The expected list covers generate requests only; the embedding model is checked apart. In the
  // trimming case " qwen2.5:3b " and "qwen2.5:3b" are one model, so one request is expected.
  const std::vector<Case> cases = {
      {"three models", kEmbed, kWriter, kHelper, {kWriter, kHelper}},
      {"helper same as writer", kEmbed, kWriter, kWriter, {kWriter}},
      {"no helper", kEmbed, kWriter, "", {kWriter}},
      {"names trimmed before comparing", " bge-m3\t", " qwen2.5:3b ", "qwen2.5:3b", {kWriter}},
      {"blank names skipped", "  ", kWriter, " ", {kWriter}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ol->ClearRecord();
    Client cl(ol->URL(), c.embed, c.gen, c.helper, 8192, 4, ClientOptions{.Warmup = false});
    cl.EmbedThreads = 2;
    // Called directly, with the constructor's own warm-up off, so that each model's load is
    // counted once. The requests are read right after it returns, so Warm must have finished its
    // loads by then.
    cl.Warm(core::Context::Background());
    auto embeds = ol->Requests(OllamaStandIn::kEmbed);
    if (core::TrimSpace(c.embed).empty()) {
      EXPECT_TRUE(embeds.empty());
    } else {
      ASSERT_EQ(embeds.size(), 1u);
      // The whole body is compared, which also shows that no options are sent although the client
      // has a context size and thread counts set.
      EXPECT_EQ(embeds[0].Body, R"({"model":"bge-m3","input":[" "],"keep_alive":"30m"})");
    }
    std::vector<std::string> models;
    for (const auto& r : generates()) {
      Value body = parse(r.Body);
      EXPECT_EQ(body.size(), 2u) << r.Body;  // model and keep_alive only: the server just loads
      EXPECT_EQ(*body.Find("keep_alive"), Value("30m"));
      models.push_back(body.Find("model")->String());
    }
    // Vector equality checks the order as well: the writer is loaded before the helper.
    EXPECT_EQ(models, c.wantGenerateModels);
  }
}

TEST_F(LLMTest, ConstructionStartsTheWarmUpInTheBackground) {
  // No ClientOptions are passed: the default is what starts the warm-up.
  auto cl = std::make_unique<Client>(ol->URL(), kEmbed, kWriter, kHelper, 0, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls because the loading runs on its own. The ten-second limit turns a warm-up that never
  // finishes into a failed expectation below instead of a hang.
  while (ol->Loaded().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(ol->Loaded(), ::testing::UnorderedElementsAre("bge-m3:latest", "qwen2.5:3b", "qwen2.5:7b"));
  // The client is destroyed before the count, so a stray fourth request from its warm-up would not
  // slip in after the check.
  cl.reset();
  EXPECT_EQ(ol->Requests().size(), 3u);
}

TEST_F(LLMTest, DestroyingTheClientStopsAStalledWarmUp) {
  demo::Fault stall;
  stall.Stall = true;
  // Only the embed route stalls. The warm-up loads the embedding model first, so it is held there
  // before it reaches the writer.
  ol->SetFault(OllamaStandIn::kEmbed, stall);
  auto cl = std::make_unique<Client>(ol->URL(), kEmbed, kWriter, "", 0, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the server holds the request. Destroying the client sooner might end the warm-up
  // before it had sent anything, and the stall would go untested.
  while (ol->Server().Active() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ol->Server().Active(), 1);
  auto start = std::chrono::steady_clock::now();
  cl.reset();
  // The bound is generous for a loaded machine; it only has to tell an aborted request from one
  // that waits for good.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // the stall itself never ends
  // The warm-up ended without going on to the writer model.
  EXPECT_EQ(ol->Calls(OllamaStandIn::kGenerate), 0);
}

TEST_F(LLMTest, OptionRecords) {
  auto ctx = core::Context::Background();
  {
    // The plain client calls before the tuned one, so index 0 of each recorded list belongs to
    // plain and index 1 to tuned.
    auto plain = client();
    ASSERT_OK(plain->Generate(ctx, "sys", "prompt"));
    ASSERT_OK(plain->Embed(ctx, "a text"));
  }
  {
    auto tuned = client("", 8192, 4);
    tuned->EmbedThreads = 3;
    ASSERT_OK(tuned->GenerateJSONBounded(ctx, "sys", "prompt", 96));
    ASSERT_OK(tuned->Embed(ctx, "a text"));
  }
  auto gens = generates();
  ASSERT_EQ(gens.size(), 2u);
  Value plainGen = parse(gens[0].Body);
  // With numCtx and numThreads at 0 neither option appears; the seed and temperature are sent
  // regardless.
  EXPECT_EQ(compact(plainGen.Find("options")), R"({"seed":42,"temperature":0})");
  EXPECT_EQ(plainGen.Find("format"), nullptr);
  EXPECT_EQ(*plainGen.Find("stream"), Value(false));
  EXPECT_EQ(*plainGen.Find("keep_alive"), Value("30m"));
  EXPECT_EQ(*plainGen.Find("system"), Value("sys"));
  EXPECT_EQ(*plainGen.Find("prompt"), Value("prompt"));
  Value tunedGen = parse(gens[1].Body);
  // The 96 given to GenerateJSONBounded becomes num_predict, and the 4 threads here are the
  // client's general count, not EmbedThreads.
  EXPECT_EQ(compact(tunedGen.Find("options")),
            R"({"num_ctx":8192,"num_predict":96,"num_thread":4,"seed":42,"temperature":0})");
  EXPECT_EQ(*tunedGen.Find("format"), Value("json"));

  auto embeds = ol->Requests(OllamaStandIn::kEmbed);
  ASSERT_EQ(embeds.size(), 2u);
  // With no thread count set, the embed request has no options member at all, not an empty one.
  EXPECT_EQ(embeds[0].Body, R"({"model":"bge-m3","input":["a text"],"keep_alive":"30m"})");
  // Embedding takes its thread count from EmbedThreads, 3 and not 4, and carries neither the
  // context size nor the seed and temperature.
  EXPECT_EQ(compact(parse(embeds[1].Body).Find("options")), R"({"num_thread":3})");
  for (const auto& r : ol->Requests()) EXPECT_EQ(r.Headers.Get("Content-Type"), "application/json");
}

TEST_F(LLMTest, EmbedBatchKeepsTheOrderOfTheTexts) {
  auto cl = client();
  std::vector<std::string> texts = {"tax law in march", "the sky is blue", "tax law in april"};
  auto vectors = cl->EmbedBatch(core::Context::Background(), texts);
  ASSERT_OK(vectors);
  ASSERT_EQ(vectors->size(), 3u);
  // The expected vector is computed here from the text itself. The texts differ, so swapped
  // vectors would fail, and the exact comparison means the floats must survive the trip through
  // JSON unchanged.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*vectors)[i], demo::HashEmbed(texts[i], 1024)) << i;
  auto one = cl->Embed(core::Context::Background(), texts[1]);
  ASSERT_OK(one);
  // The single call must give the same vector as the batch did for that text.
  EXPECT_EQ(*one, (*vectors)[1]);
}

TEST_F(LLMTest, ServerErrorsAndUndecodableReplies) {
  auto ctx = core::Context::Background();
  Client missing(ol->URL(), "nomodel", "qwen9:1b", "", 0, 0, ClientOptions{.Warmup = false});
  auto e = missing.Embed(ctx, "x");
  ASSERT_ERR(e);
  // The text after the prefix is the server's own, passed on unchanged.
  EXPECT_EQ(e.error().message(), "ollama embed: model \"nomodel\" not found, try pulling it first");
  // A 404 whose JSON holds "error" is judged by the JSON.
  auto g = missing.Generate(ctx, "", "hi");
  ASSERT_ERR(g);
  EXPECT_EQ(g.error().message(), "ollama generate: model 'qwen9:1b' not found");

  // A status with no JSON error behind it: the body starts with 'B', so decoding fails at its
  // first character.
  demo::Fault bare;
  bare.Status = 502;
  ol->SetFault(OllamaStandIn::kGenerate, bare);
  ol->SetFault(OllamaStandIn::kEmbed, bare);
  auto cl = client();
  auto g2 = cl->Generate(ctx, "", "hi");
  ASSERT_ERR(g2);
  // The decoding error comes through without an "ollama generate:" prefix, unlike an error the
  // server reports in JSON.
  EXPECT_EQ(g2.error().message(), "invalid character 'B' looking for beginning of value");
  auto e2 = cl->EmbedBatch(ctx, {"x"});
  ASSERT_ERR(e2);
  EXPECT_EQ(e2.error().message(), "invalid character 'B' looking for beginning of value");
}

TEST_F(LLMTest, WholeTextOperationsChooseModelAndFormat) {
  auto ctx = core::Context::Background();
  OllamaStandIn::GenerateReply padded;
  padded.Pieces = {"  padded", " answer \n"};
  ol->QueueGenerate({padded});
  auto noHelper = client();
  // This client has no helper, so PlumbingGenerate falls back to the writer. The last argument
  // chooses JSON output; false leaves the format out.
  auto text = noHelper->PlumbingGenerate(ctx, "sys", "route this", false);
  ASSERT_OK(text);
  EXPECT_EQ(*text, "  padded answer \n");  // unchanged, not trimmed
  ASSERT_OK(noHelper->GenerateJSON(ctx, "sys", "p"));

  // This client has a helper, and only PlumbingGenerate uses it; the Generate that follows still
  // goes to the writer.
  Client helper(ol->URL(), kEmbed, kWriter, kHelper, 0, 0, ClientOptions{.Warmup = false});
  ASSERT_OK(helper.PlumbingGenerate(ctx, "sys", "p", true));
  ASSERT_OK(helper.Generate(ctx, "sys", "p"));

  // The record spans both clients in call order: 0 and 1 come from noHelper, 2 and 3 from helper.
  auto calls = ol->GenerateCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Model, kWriter);
  EXPECT_EQ(calls[0].Format, "");
  // calls[0].Format is an empty string, which could also stand for an empty member, so the raw
  // body is checked for its absence.
  EXPECT_EQ(parse(generates()[0].Body).Find("format"), nullptr);
  EXPECT_EQ(calls[1].Model, kWriter);
  EXPECT_EQ(calls[1].Format, "json");
  EXPECT_EQ(calls[2].Model, kHelper);
  EXPECT_EQ(calls[2].Format, "json");
  EXPECT_EQ(calls[3].Model, kWriter);
  EXPECT_FALSE(calls[3].Stream);
}

TEST_F(LLMTest, StreamReportsEachPieceAndTheFinalCounts) {
  OllamaStandIn::GenerateReply reply;
  reply.Pieces = {"The", " sky", " is blue."};
  reply.LastPieceInFinal = true;  // the done line carries the last piece
  reply.PromptEvalCount = 12;
  reply.EvalCount = 34;
  ol->QueueGenerate({reply});
  auto cl = client("", 2048, 0);
  std::vector<std::string> pieces;
  // The callback copies each view into a string, so the later check does not depend on how long
  // the client's buffer lives.
  Generation g = cl->GenerateStream(core::Context::Background(), "sys", "why?",
                                    [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_OK(g.Err);
  EXPECT_EQ(g.Text, "The sky is blue.");
  // The last piece arrives on the done line and must still reach the callback, not only the
  // collected text.
  EXPECT_THAT(pieces, ElementsAre("The", " sky", " is blue."));
  EXPECT_EQ(g.Stats.PromptTokens, 12);
  EXPECT_EQ(g.Stats.OutputTokens, 34);
  // The stand-in spends 1 ms per prompt token and 20 ms per output token.
  EXPECT_DOUBLE_EQ(g.Stats.PromptSeconds, 0.012);
  // 34 output tokens at 20 ms each are 680 ms.
  EXPECT_DOUBLE_EQ(g.Stats.OutputSeconds, 0.68);

  Value body = parse(generates().at(0).Body);
  EXPECT_EQ(*body.Find("stream"), Value(true));
  EXPECT_EQ(body.Find("format"), nullptr);
  // Only the context size joins the fixed options, since the thread count is 0.
  EXPECT_EQ(compact(body.Find("options")), R"({"num_ctx":2048,"seed":42,"temperature":0})");

  // Without a callback the whole text still comes back.
  Generation quiet = cl->GenerateStream(core::Context::Background(), "", "hello there", nullptr);
  ASSERT_OK(quiet.Err);
  EXPECT_EQ(quiet.Text, "Stand-in answer: hello there");
}

// The time-measuring hook sees each call once, a call built on another
// included, and leaves out the caller's callbacks; a call made from a
// callback is measured on its own.
TEST_F(LLMTest, CallTimeHookSeesEachCallOnceWithoutTheCallbacks) {
  using Stretch = std::pair<core::CallClock::time_point, core::CallClock::time_point>;
  // Declared before the client, and so destroyed after it, because the hook holds a reference to
  // it.
  std::vector<Stretch> stretches;
  ClientOptions o{.Warmup = false};
  o.OnCallTime = [&](core::CallClock::time_point b, core::CallClock::time_point e) { stretches.emplace_back(b, e); };
  Client cl(ol->URL(), kEmbed, kWriter, kHelper, 0, 0, o);
  const core::Context bg = core::Context::Background();

  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  // Each call is reduced to whether it succeeded, so methods with different results fit one table.
  const std::vector<Case> cases = {
      {"Embed", [&] { return cl.Embed(bg, "one").has_value(); }},
      {"EmbedBatch",
       [&] {
         return cl.EmbedBatch(bg, {"one", "two"}).has_value();
       }},
      {"Generate", [&] { return cl.Generate(bg, "sys", "p").has_value(); }},
      {"GenerateJSON", [&] { return cl.GenerateJSON(bg, "sys", "p").has_value(); }},
      {"GenerateJSONBounded", [&] { return cl.GenerateJSONBounded(bg, "sys", "p", 8).has_value(); }},
      {"PlumbingGenerate", [&] { return cl.PlumbingGenerate(bg, "sys", "p", false).has_value(); }},
  };
  for (const Case& c : cases) {
    // Emptied before each call, so the count below belongs to that call alone.
    stretches.clear();
    EXPECT_TRUE(c.call()) << c.name;
    EXPECT_EQ(stretches.size(), 1u) << c.name;
  }

  OllamaStandIn::GenerateReply reply;
  reply.Pieces = {"The", " sky", " is blue."};
  ol->QueueGenerate({reply});
  stretches.clear();
  std::vector<core::CallClock::time_point> inCallback;
  Generation g = cl.GenerateStream(bg, "sys", "why?", [&](std::string_view piece) {
    inCallback.push_back(core::CallClock::now());
    // The nested call is made from the first callback only, so its stretch has one known place
    // among the stream's own.
    if (piece == "The") {
      EXPECT_OK(cl.Embed(bg, "from the callback"));
    }
  });
  ASSERT_OK(g.Err);
  // The stream's four stretches around three callbacks, the Embed of the
  // first callback between the first two.
  ASSERT_EQ(stretches.size(), 5u);
  // Each stretch must end before the next begins. If the stream's measuring went on during a
  // callback, the nested Embed's stretch would overlap it.
  for (size_t i = 1; i < stretches.size(); ++i) EXPECT_LE(stretches[i - 1].second, stretches[i].first) << i;
  for (const auto at : inCallback) {
    // Stretch 0 runs up to "The", 1 is the nested Embed, 2 and 3 lie between the callbacks, and 4
    // follows the last one. Index 1 is left out because it is a call of its own, made inside a
    // callback.
    for (size_t i : {0u, 2u, 3u, 4u}) {
      // The comparison is strict at both ends, so a callback that starts on the same clock tick as
      // a stretch's end does not count as inside it.
      EXPECT_FALSE(stretches[i].first < at && at < stretches[i].second) << "a callback counted in stretch " << i;
    }
  }
}

TEST_F(LLMTest, StreamErrorLineKeepsThePiecesSoFar) {
  OllamaStandIn::GenerateReply reply;
  reply.Pieces = {"Half", " an"};
  // The stream breaks off with an error line after both pieces, so no done line arrives with
  // counts.
  reply.StreamError = "model runner crashed";
  ol->QueueGenerate({reply});
  int tokens = 0;
  Generation g = client()->GenerateStream(core::Context::Background(), "", "p", [&](std::string_view) { ++tokens; });
  EXPECT_EQ(g.Err.message(), "ollama generate: model runner crashed");
  EXPECT_EQ(g.Text, "Half an");
  EXPECT_EQ(tokens, 2);
  // The counts stay zero although two pieces arrived: they are not estimated from the callbacks.
  EXPECT_EQ(g.Stats.OutputTokens, 0);
}

TEST_F(LLMTest, StreamCancelledOrTimedOutMidWay) {
  OllamaStandIn::GenerateReply slow;
  slow.Pieces = {"one", " two", " three", " four", " five", " six", " seven", " eight", " nine", " ten"};
  // Ten pieces 100 ms apart take about a second, leaving ample time to cancel at the second one.
  slow.PieceDelay = std::chrono::milliseconds(100);
  // Timed out: a piece every half second, five seconds in all, and a
  // deadline that leaves a loaded machine time for the first piece.
  OllamaStandIn::GenerateReply slower = slow;
  slower.PieceDelay = std::chrono::milliseconds(500);
  // Queued in the order of use: the cancelled stream takes the first reply and the timed-out one
  // the second.
  ol->QueueGenerate({slow, slower});
  auto cl = client();

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  int seen = 0;
  Generation g = cl->GenerateStream(ctx, "", "p", [&, cancel = cancel](std::string_view) {
    // Cancels from inside the callback. The second piece is already part of the text by then, and
    // the third must not follow.
    if (++seen == 2) cancel();
  });
  ASSERT_ERR(g.Err);
  EXPECT_EQ(g.Err.message(), "ollama stream: context canceled");
  EXPECT_ERR_IS(g.Err, core::ErrCanceled);
  EXPECT_EQ(g.Text, "one two");
  // A stream that was cut short has no statistics, even though part of its text is kept.
  EXPECT_EQ(g.Stats.OutputTokens, 0);

  // At 500 ms a piece the ten pieces need about five seconds, so two seconds let some through but
  // never all.
  auto [tctx, tcancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(2000));
  core::CancelScope scope(tcancel);
  Generation t = cl->GenerateStream(tctx, "", "p", nullptr);
  ASSERT_ERR(t.Err);
  EXPECT_EQ(t.Err.message(), "ollama stream: context deadline exceeded");
  EXPECT_ERR_IS(t.Err, core::ErrDeadlineExceeded);
  // How many pieces arrive depends on the machine's load, so only the beginning is fixed, and the
  // next check rules out the full text.
  EXPECT_THAT(t.Text, StartsWith("one"));
  EXPECT_NE(t.Text, "one two three four five six seven eight nine ten");
}

TEST(LLMTransportTest, FailuresBeforeAReplyNameTheOperation) {
  std::string url;
  {
    auto s = demo::ScriptedServer::Start();
    ASSERT_OK(s);
    // The server is destroyed at the end of this block, so the URL names a port on which nothing
    // listens any more and connections are refused.
    url = (*s)->URL();
  }
  Client cl(url, kEmbed, kWriter, "", 0, 0, ClientOptions{.Warmup = false});
  auto ctx = core::Context::Background();
  auto e = cl.Embed(ctx, "x");
  ASSERT_ERR(e);
  // The message names the operation, the method and the full URL before the cause.
  EXPECT_THAT(e.error().message(), StartsWith("ollama embed: Post \"" + url + "/api/embed\": "));
  EXPECT_THAT(e.error().message(), HasSubstr("connection refused"));
  auto g = cl.Generate(ctx, "", "x");
  ASSERT_ERR(g);
  EXPECT_THAT(g.error().message(), StartsWith("ollama generate: Post \"" + url + "/api/generate\": "));
  Generation s = cl.GenerateStream(ctx, "", "x", nullptr);
  // A stream that fails before its reply begins is reported as "ollama generate"; "ollama stream"
  // is used for failures once the reply is being read.
  EXPECT_THAT(s.Err.message(), StartsWith("ollama generate: Post "));
  EXPECT_EQ(s.Text, "");

  // A malformed address fails before anything is sent.
  Client bad("127.0.0.1:11434", kEmbed, kWriter, "", 0, 0, ClientOptions{.Warmup = false});
  auto b = bad.Generate(ctx, "", "x");
  ASSERT_ERR(b);
  // The address has no scheme, so what precedes the first colon cannot be taken as one. This error
  // carries no operation prefix.
  EXPECT_EQ(b.error().message(),
            "parse \"127.0.0.1:11434/api/generate\": first path segment in URL cannot contain colon");
  Generation bs = bad.GenerateStream(ctx, "", "x", nullptr);
  EXPECT_EQ(bs.Err.message(), b.error().message());

  // The caller's context bounds a request that gets no answer.
  auto srv = demo::ScriptedServer::Start();
  ASSERT_OK(srv);
  demo::Reply never = demo::Reply::JSON("{}");
  // The route accepts the request and never answers it, so only the 100 ms deadline below can end
  // the call.
  never.Injected.Stall = true;
  ASSERT_OK((*srv)->Route("POST /api/embed", never));
  Client stalled((*srv)->URL(), kEmbed, kWriter, "", 0, 0, ClientOptions{.Warmup = false});
  auto [tctx, cancel] = core::WithTimeout(ctx, std::chrono::milliseconds(100));
  core::CancelScope scope(cancel);
  auto late = stalled.Embed(tctx, "x");
  ASSERT_ERR(late);
  EXPECT_THAT(late.error().message(), StartsWith("ollama embed: Post "));
  // The cause stays recognisable through the prefixes, so callers can test for a timeout without
  // reading the message.
  EXPECT_ERR_IS(late, core::ErrDeadlineExceeded);
}

// Stream and embedding replies the stand-in never sends, from scripted routes.
class ScriptedTest : public ::testing::Test {
 protected:
  // Starts a bare server without routes, so each test must set the replies it needs before it
  // calls the client.
  void SetUp() override {
    auto s = demo::ScriptedServer::Start();
    ASSERT_OK(s);
    srv = std::move(*s);
    cl = std::make_unique<Client>(srv->URL(), kEmbed, kWriter, "", 0, 0, ClientOptions{.Warmup = false});
  }
  // Builds a newline-delimited JSON reply, one object per line. The body is sent as given, so a
  // test can leave out the last newline or put in a broken line.
  static demo::Reply ndjson(std::string body) {
    demo::Reply r;
    r.Headers.Set("Content-Type", "application/x-ndjson");
    r.Body = std::move(body);
    return r;
  }
  // The replies of the next generate calls, in order.
  void stream(std::vector<std::string> bodies) {
    std::vector<demo::Reply> replies;
    for (auto& b : bodies) replies.push_back(ndjson(std::move(b)));
    ASSERT_OK(srv->RouteQueue("POST /api/generate", std::move(replies)));
  }
  std::unique_ptr<demo::ScriptedServer> srv;
  std::unique_ptr<Client> cl;
};

TEST_F(ScriptedTest, StreamSkipsUndecodableLinesAndStopsAtDone) {
  // One reply with several oddities: a line that is not JSON, a blank line, a CRLF ending, and a
  // line after the done line that must not be read.
  stream(
      {"{\"response\":\"Hello\",\"done\":false}\n"
       "this is not json\n"
       "\r\n"
       "{\"response\":\", world\",\"done\":false}\r\n"
       "{\"response\":\"\",\"done\":true,\"prompt_eval_count\":12,\"eval_count\":34,"
       "\"prompt_eval_duration\":500000000,\"eval_duration\":2000000000}\n"
       "{\"response\":\" never read\",\"done\":false}\n"});
  std::vector<std::string> pieces;
  Generation g =
      cl->GenerateStream(core::Context::Background(), "", "p", [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_OK(g.Err);
  EXPECT_EQ(g.Text, "Hello, world");
  // The done line's empty response causes no callback, so there are two pieces and not three.
  EXPECT_THAT(pieces, ElementsAre("Hello", ", world"));
  EXPECT_EQ(g.Stats.PromptTokens, 12);
  EXPECT_EQ(g.Stats.OutputTokens, 34);
  // The server gives durations in nanoseconds: 500000000 is 0.5 s and 2000000000 is 2 s.
  EXPECT_DOUBLE_EQ(g.Stats.PromptSeconds, 0.5);
  EXPECT_DOUBLE_EQ(g.Stats.OutputSeconds, 2.0);
}

TEST_F(ScriptedTest, StreamThatEndsWithoutDone) {
  const std::string body = "{\"response\":\"cut\",\"done\":false}\n{\"response\":\" off\"}";
  // The same body is queued twice, once for the plain call and once for the cancelled one.
  stream({body, body});
  Generation g = cl->GenerateStream(core::Context::Background(), "", "p", nullptr);
  EXPECT_EQ(g.Err.message(), "ollama stream ended before completion");
  EXPECT_EQ(g.Text, "cut off");  // a last line without newline still counts
  EXPECT_EQ(g.Stats.OutputTokens, 0);

  // When the caller gave up meanwhile, the context's error says why.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Generation c = cl->GenerateStream(ctx, "", "p", [cancel = cancel](std::string_view piece) {
    // Cancels on the last piece, so the text is complete as before and only the reported reason
    // changes.
    if (piece == " off") cancel();
  });
  EXPECT_EQ(c.Err.message(), "ollama stream: context canceled");
  EXPECT_ERR_IS(c.Err, core::ErrCanceled);
  EXPECT_EQ(c.Text, "cut off");
}

TEST_F(ScriptedTest, StreamLinesMayGrowToOneMebibyte) {
  // 200 KiB is well past the 64 KiB at which Go's bufio.Scanner stops by default, so the raised
  // limit is really used.
  std::string big(200 * 1024, 'a');
  // The text alone fills the limit, and the JSON around it adds 15 bytes, so the line is certain
  // to be too long.
  std::string huge(kMaxStreamLine, 'b');
  stream({"{\"response\":\"" + big + "\"}\n{\"done\":true}\n",
          "{\"response\":\"x\"}\n{\"response\":\"" + huge + "\"}\n{\"done\":true}\n"});
  Generation ok = cl->GenerateStream(core::Context::Background(), "", "p", nullptr);
  ASSERT_OK(ok.Err);
  EXPECT_EQ(ok.Text.size(), big.size());

  Generation tooLong = cl->GenerateStream(core::Context::Background(), "", "p", nullptr);
  EXPECT_EQ(tooLong.Err.message(), "ollama stream: bufio.Scanner: token too long");
  // The piece before the overlong line is kept, and nothing of the overlong line itself.
  EXPECT_EQ(tooLong.Text, "x");
}

TEST_F(ScriptedTest, EmbedBatchCountsTheVectors) {
  // Two vectors for three inputs. Callers match vectors to texts by position, so a short reply
  // must be an error and not a shorter result.
  ASSERT_OK(srv->Route("POST /api/embed", demo::Reply::JSON(R"({"embeddings":[[0.5,0.5],[1,0]]})")));
  auto v = cl->EmbedBatch(core::Context::Background(), {"a", "b", "c"});
  ASSERT_ERR(v);
  EXPECT_EQ(v.error().message(), "ollama embed: got 2 vectors for 3 inputs (is model \"bge-m3\" pulled?)");
}

}  // namespace
}  // namespace vemo::llm
