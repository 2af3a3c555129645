#include "internal/demo/ollama_standin.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/strings.h"
#include "tests/demo/http.h"
#include "tests/support/assertions.h"
#include "tests/support/rawclient.h"
#include "tests/support/wait.h"

namespace vemo::demo {
namespace {

using core::json::Value;

// Dot product divided by the product of the lengths, so the inputs needn't be unit vectors: (1,0)
// and (1,1) give 1/sqrt(2), about 0.707. Sums are kept in double to limit rounding. b must be at
// least as long as a, and neither may be all zeros, or the division has no meaningful result.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

// Narrows the JSON numbers back to float so that they can be compared directly with what HashEmbed
// returns.
std::vector<float> floats(const Value& v) {
  std::vector<float> out;
  for (const Value& x : v.Items()) out.push_back(static_cast<float>(x.Float64()));
  return out;
}

// Parses a newline-delimited JSON body, one value per line. The newline after the last object
// leaves an empty piece at the end of the split, which is skipped.
std::vector<Value> lines(const std::string& body) {
  std::vector<Value> out;
  for (std::string_view l : core::Split(body, "\n")) {
    if (!l.empty()) out.push_back(parse(std::string(l)));
  }
  return out;
}

// Gives each test its own server, so loaded models, queued replies, faults and call counts don't
// carry over from one test to the next.
class OllamaTest : public ::testing::Test {
 protected:
  // The 256 passed here is the embedding length that later tests expect. A fatal failure in SetUp
  // makes GoogleTest skip the test body, so o_ isn't used while it is null.
  void SetUp() override {
    OllamaStandIn::Options o;
    o.Installed = OllamaStandIn::DefaultModels(256);
    auto s = OllamaStandIn::Start(o);
    ASSERT_OK(s);
    o_ = std::move(*s);
  }
  // An empty body is sent with no content type at all; the "missing request body" cases rely on
  // that.
  httpclient::Response post(const std::string& path, const std::string& body) {
    return call("POST", o_->URL() + path, body);
  }

  std::unique_ptr<OllamaStandIn> o_;
};

TEST(HashEmbed, DeterministicUnitLengthAndSimilarityPreserving) {
  auto a = HashEmbed("cat sat on mat", 512);
  EXPECT_EQ(a, HashEmbed("cat sat on mat", 512));
  EXPECT_EQ(a, HashEmbed("Cat SAT, on mat!", 512));  // case and punctuation do not matter
  double norm = 0;
  for (float x : a) norm += double(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-5);
  // These two texts share cat, on and mat. The other pair shares no word, yet its cosine need not
  // be exactly zero, hence a bound on its absolute value.
  double close = cosine(a, HashEmbed("a cat on the mat", 512));
  double far = cosine(a, HashEmbed("quantum chromodynamics", 512));
  EXPECT_GT(close, 0.5);
  EXPECT_LT(std::fabs(far), 0.2);
  EXPECT_GT(close, far + 0.3);
  // Shared word pieces count a little: "mats" is nearer "mat" than "dog" is.
  EXPECT_GT(cosine(HashEmbed("mats", 512), HashEmbed("mat", 512)),
            cosine(HashEmbed("dog", 512), HashEmbed("mat", 512)));
  // Text without words still gets a vector of length 1, the same for a space and an empty string.
  // An all-zero vector would leave cosine similarity undefined.
  auto blank = HashEmbed(" ", 64);
  EXPECT_EQ(blank, HashEmbed("", 64));
  norm = 0;
  for (float x : blank) norm += double(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-6);
}

TEST_F(OllamaTest, EmbedAnswersOneUnitVectorPerInputInOrder) {
  auto r = post(
      "/api/embed",
      R"({"model": "bge-m3", "input": ["cat sat on mat", "quantum chromodynamics", "a cat on the mat"], "keep_alive": "30m", "options": {"num_thread": 4}})");
  ASSERT_EQ(r.StatusCode, 200) << r.Body;
  EXPECT_EQ(r.Headers.Get("Content-Type"), "application/json; charset=utf-8");
  Value v = parse(r.Body);
  EXPECT_EQ(at(v, "model").String(), "bge-m3");  // echoed as sent
  Value embeddings = at(v, "embeddings");
  // Fatal, because the next line indexes three entries.
  ASSERT_EQ(embeddings.size(), 3u);
  auto e0 = floats(embeddings.Items()[0]), e1 = floats(embeddings.Items()[1]), e2 = floats(embeddings.Items()[2]);
  EXPECT_EQ(e0.size(), 256u);
  // Exact equality means that the floats survive the trip through JSON text unchanged. Together
  // with the similarity check on the next line, it ties each vector to its input's position.
  EXPECT_EQ(e0, HashEmbed("cat sat on mat", 256));
  EXPECT_GT(cosine(e0, e2), cosine(e0, e1));
  EXPECT_GT(at(v, "prompt_eval_count").Int64(), 0);

  // A string is a batch of one; "dimensions" cuts and renormalises.
  r = post("/api/embed", R"({"model": "BGE-M3:latest", "input": "cat", "dimensions": 16})");
  // The model name matches whatever its case and with or without ":latest".
  Value one = at(parse(r.Body), "embeddings");
  ASSERT_EQ(one.size(), 1u);
  auto cut = floats(one.Items()[0]);
  ASSERT_EQ(cut.size(), 16u);
  double norm = 0;
  for (float x : cut) norm += double(x) * x;
  // The first 16 of 256 components of a unit vector usually have a length below 1, so the cut
  // vector has to be scaled up again.
  EXPECT_NEAR(norm, 1.0, 1e-5);

  // Empty input loads (or with keep_alive 0 unloads) and answers [].
  for (const char* body : {R"({"model": "bge-m3:latest", "input": "", "keep_alive": "10m"})",
                           R"({"model": "bge-m3:latest", "input": []})", R"({"model": "bge-m3:latest"})"}) {
    r = post("/api/embed", body);
    ASSERT_EQ(r.StatusCode, 200) << body;
    EXPECT_EQ(r.Body, R"({"model":"bge-m3:latest","embeddings":[]})") << body;
  }
  // Several loads under different spellings leave one entry, under the full name with its tag.
  EXPECT_EQ(o_->Loaded(), (std::vector<std::string>{"bge-m3:latest"}));
  // The string "0" is accepted without a unit, while "-1" is refused in the table below.
  post("/api/embed", R"({"model": "bge-m3:latest", "input": "", "keep_alive": "0"})");
  EXPECT_TRUE(o_->Loaded().empty());

  // Each row pairs a request with the exact status and error text. One wrong element makes the
  // whole list invalid: ["x", 1] gets an error, not a vector for "x".
  struct Bad {
    const char* body;
    int status;
    const char* error;
  } bad[] = {
      {R"({"model": "nomic-embed-text", "input": "x"})", 404,
       R"(model "nomic-embed-text" not found, try pulling it first)"},
      {R"({"model": "bge-m3", "input": ["x", 1]})", 400, "invalid input type"},
      {R"({"model": "bge-m3", "input": 5})", 400, "invalid input type"},
      {"", 400, "missing request body"},
      {R"({"model": "bge-m3", "input": "x", "keep_alive": "-1"})", 400, R"(time: missing unit in duration "-1")"},
      {R"({"model": 5})", 400, "json: cannot unmarshal number into Go struct field EmbedRequest.model of type string"},
  };
  for (const auto& b : bad) {
    r = post("/api/embed", b.body);
    EXPECT_EQ(r.StatusCode, b.status) << b.body;
    EXPECT_EQ(at(parse(r.Body), "error").String(), b.error) << b.body;
  }
  // Every second character becomes a space, which turns 18000 characters into 9000 one-letter
  // words.
  std::string longText(9000 * 2, 'a');
  for (size_t i = 1; i < longText.size(); i += 2) longText[i] = ' ';
  // With truncation switched off, input that is too long must be refused and not silently
  // shortened.
  r = post("/api/embed", R"({"model": "bge-m3", "truncate": false, "input": ")" + longText + "\"}");
  EXPECT_EQ(r.StatusCode, 400);
  EXPECT_EQ(at(parse(r.Body), "error").String(), "the input length exceeds the context length");
}

// The answer waits the base delay plus the per-text delay, and the time is
// counted in ModelTime; other routes add nothing to it.
TEST(OllamaModelTime, EmbedDelayPerText) {
  // Starts its own server because the delays have to be in the options before Start. The vectors
  // have just 16 components, since their content doesn't matter here.
  OllamaStandIn::Options o;
  o.Installed = OllamaStandIn::DefaultModels(16);
  o.EmbedDelay = std::chrono::milliseconds(20);
  o.EmbedDelayPerText = std::chrono::milliseconds(10);
  auto s = OllamaStandIn::Start(o);
  ASSERT_OK(s);
  auto& o_ = *s;
  EXPECT_EQ(call("GET", o_->URL() + "/api/tags", "").StatusCode, 200);
  // Read before the embed call, so that the total checked further down comes from that call alone.
  EXPECT_EQ(o_->ModelTime(), core::Duration(0));
  const auto began = std::chrono::steady_clock::now();
  auto r = call("POST", o_->URL() + "/api/embed", R"({"model": "bge-m3", "input": ["a", "b", "c"]})");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(r.StatusCode, 200) << r.Body;
  // Three texts cost 20 + 3 * 10 = 50 ms. This is a lower bound, since a busy machine can add time
  // but not take any away.
  EXPECT_GE(took, std::chrono::milliseconds(50));
  EXPECT_GE(o_->ModelTime(), core::Duration(std::chrono::milliseconds(50)));
  // The client's clock starts before the request and stops after the reply, so the time counted on
  // the server has to fit within it.
  EXPECT_LE(o_->ModelTime(), core::Duration(took));
}

// Uses a raw connection because an ordinary client joins the chunks, which would hide where the
// server flushed.
TEST_F(OllamaTest, StreamedGenerateFraming) {
  OllamaStandIn::GenerateReply reply = OllamaStandIn::GenerateReply::WithText("The sky is blue.");
  reply.PieceDelay = std::chrono::milliseconds(5);
  o_->QueueGenerate({reply});
  auto conn = testsupport::RawConn::Dial(o_->Port());
  ASSERT_OK(conn);
  std::string body =
      R"({"model": "qwen2.5:3b", "system": "Be terse.", "prompt": "Why is the sky blue?", "stream": true, "keep_alive": "30m", "options": {"temperature": 0, "seed": 42}})";
  // The request is written by hand, so Content-Length must equal the body's size in bytes;
  // otherwise the server would wait for more or cut the JSON short.
  ASSERT_OK(conn->Send(
      "POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body));
  auto head = conn->ReadHead();
  ASSERT_OK(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->Headers.Get("Content-Type"), "application/x-ndjson");
  EXPECT_TRUE(head->Chunked);
  // Each flushed chunk is one compact JSON object ending in a newline.
  std::vector<Value> got;
  for (;;) {
    auto chunk = conn->ReadChunk();
    ASSERT_OK(chunk);
    // In chunked encoding a chunk of length zero marks the end of the body.
    if (chunk->empty()) break;
    ASSERT_TRUE(chunk->ends_with("\n")) << *chunk;
    ASSERT_EQ(core::Count(*chunk, "\n"), 1) << *chunk;
    got.push_back(parse(*chunk));
  }
  // Four text lines and the closing done line.
  ASSERT_EQ(got.size(), 5u);
  std::string text;
  // Written as i + 1 < size so that the last entry is left out without subtracting from an
  // unsigned size.
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_FALSE(at(got[i], "done").Bool());
    EXPECT_EQ(got[i].Find("eval_count"), nullptr);  // no metrics before the end
    EXPECT_EQ(at(got[i], "model").String(), "qwen2.5:3b");
    EXPECT_TRUE(at(got[i], "created_at").String().ends_with("Z"));
    text += at(got[i], "response").String();
  }
  EXPECT_EQ(text, "The sky is blue.");
  const Value& done = got.back();
  EXPECT_TRUE(at(done, "done").Bool());
  EXPECT_EQ(at(done, "done_reason").String(), "stop");
  EXPECT_EQ(at(done, "response").String(), "");
  for (const char* metric : {"total_duration", "load_duration", "prompt_eval_count", "prompt_eval_duration",
                             "eval_count", "eval_duration"}) {
    ASSERT_NE(done.Find(metric), nullptr) << metric;
    EXPECT_GT(done.Find(metric)->Int64(), 0) << metric;
  }
  EXPECT_EQ(at(done, "eval_count").Int64(), 5);
  // 100 ms for five tokens is 20 ms each, so the reported duration doesn't follow the 5 ms
  // PieceDelay set above.
  EXPECT_EQ(at(done, "eval_duration").Int64(), 100000000);  // nanoseconds

  auto calls = o_->GenerateCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].System, "Be terse.");
  EXPECT_TRUE(calls[0].Stream);
  // Options are encoded with sorted keys, so seed comes before temperature although it was sent
  // second. The numbers stay integers.
  EXPECT_EQ(EncodeJSON(calls[0].Options), R"({"seed":42,"temperature":0})");
}

// A script that blocks (a stalled model) holds up its own call only: other
// generate and embed calls are answered meanwhile, and every call is
// recorded in arrival order before its script runs.
TEST_F(OllamaTest, BlockingScriptHoldsUpOnlyItsOwnCall) {
  // The promise lets the test decide when the held script goes on. Both flags are atomic because
  // they are shared between the test's thread and the thread that runs the script.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false}, othersAnswered{false};
  o_->SetGenerate([&](const OllamaStandIn::GenerateCall& c) {
    if (c.Prompt != "hold") return OllamaStandIn::GenerateReply::WithText("quick");
    holding = true;
    // Bounded, so that a stand-in that serialises its scripts fails the
    // test instead of hanging it.
    released.wait_for(std::chrono::seconds(5));
    // Reports which way the wait ended. If the other calls had to queue behind this one, the wait
    // runs out after five seconds with the flag still false and the answer is "others waited".
    return OllamaStandIn::GenerateReply::WithText(othersAnswered ? "released" : "others waited");
  });
  httpclient::Response held;
  // held is written on this thread and must not be read before the join below.
  std::thread holder(
      [&] { held = post("/api/generate", R"({"model": "qwen2.5:3b", "prompt": "hold", "stream": false})"); });
  // The second prompt may go out only once the first is inside its script; otherwise their arrival
  // order, checked below, would be left to chance.
  if (!vemo::testing::WaitUntil([&] { return holding.load(); })) {
    ADD_FAILURE() << "the held generate call never reached its script";
    // The early return has to release the script and join first: destroying a std::thread that is
    // still joinable ends the whole program.
    release.set_value();
    holder.join();
    return;
  }

  httpclient::Response quick = post("/api/generate", R"({"model": "qwen2.5:3b", "prompt": "go", "stream": false})");
  httpclient::Response embed = post("/api/embed", R"({"model": "bge-m3", "input": "cat"})");
  // Taken while the first call is still held, which shows that a call is recorded before its
  // answer exists.
  std::vector<OllamaStandIn::GenerateCall> calls = o_->GenerateCalls();
  // Set before the release, so that the script can't wake and read the old value.
  othersAnswered = true;
  release.set_value();
  holder.join();

  EXPECT_EQ(quick.StatusCode, 200);
  EXPECT_EQ(at(parse(quick.Body), "response").String(), "quick");
  EXPECT_EQ(embed.StatusCode, 200);
  // The embed call isn't in this list; it holds generate calls only.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Prompt, "hold");
  EXPECT_EQ(calls[1].Prompt, "go");
  ASSERT_EQ(held.StatusCode, 200);
  EXPECT_EQ(at(parse(held.Body), "response").String(), "released");
}

TEST_F(OllamaTest, ScriptedGenerateReplies) {
  o_->SetGenerate(
      [](const OllamaStandIn::GenerateCall& c) { return OllamaStandIn::GenerateReply::WithText("echo: " + c.Prompt); });
  // With LastPieceInFinal the text "a b" takes two lines instead of three: "a", then " b" inside
  // the done line.
  OllamaStandIn::GenerateReply last = OllamaStandIn::GenerateReply::WithText("a b");
  last.LastPieceInFinal = true;
  OllamaStandIn::GenerateReply broken = OllamaStandIn::GenerateReply::WithText("half an");
  broken.StreamError = "model runner crashed";
  // Queued replies are used up in order and go ahead of the script set above. The first three
  // requests take these, and the fourth reaches the script.
  o_->QueueGenerate({last, broken, OllamaStandIn::GenerateReply::Failure(500, "out of memory")});
  std::string streamed = R"({"model": "qwen2.5:3b", "prompt": "p", "stream": true})";

  auto l = lines(post("/api/generate", streamed).Body);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(at(l[1], "response").String(), " b");  // text inside the done line
  EXPECT_TRUE(at(l[1], "done").Bool());

  auto r = post("/api/generate", streamed);
  // The status is still 200, because a streamed reply sends its head before the failure occurs. A
  // client has to look for an error line in the body.
  EXPECT_EQ(r.StatusCode, 200);
  l = lines(r.Body);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(EncodeJSON(l[2]), R"({"error":"model runner crashed"})");  // and no done line

  r = post("/api/generate", streamed);
  // A Failure reply sets the status itself and sends no stream, even though streaming was
  // requested.
  EXPECT_EQ(r.StatusCode, 500);
  EXPECT_EQ(r.Body, R"({"error":"out of memory"})");

  // Queue used up: the script answers; one piece, untrimmed.
  r = post(
      "/api/generate",
      R"({"model": "qwen2.5:3b", "prompt": "  hi  ", "stream": false, "format": "json", "options": {"num_predict": 96}})");
  ASSERT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Headers.Get("Content-Type"), "application/json; charset=utf-8");
  Value v = parse(r.Body);
  // Three spaces follow the colon: one from the script's prefix and two from the prompt, which
  // isn't trimmed. Asking for the json format doesn't change scripted text either.
  EXPECT_EQ(at(v, "response").String(), "echo:   hi  ");
  EXPECT_EQ(at(v, "done_reason").String(), "stop");
  EXPECT_TRUE(at(v, "eval_count").IsNumber());

  // num_predict cuts the answer with done_reason "length".
  r = post("/api/generate",
           R"({"model": "qwen2.5:3b", "prompt": "one two three", "stream": false, "options": {"num_predict": 2}})");
  v = parse(r.Body);
  // The script's answer is "echo: one two three"; a limit of 2 keeps "echo:" and " one".
  EXPECT_EQ(at(v, "response").String(), "echo: one");
  EXPECT_EQ(at(v, "done_reason").String(), "length");

  // The default answer derives from the prompt and is stable.
  o_->ResetGenerate();
  // Describes the same request by hand, so that the expected answer can be computed here and
  // compared with what the server sends.
  OllamaStandIn::GenerateCall c{"qwen2.5:3b", "", "Name one colour.", "json", {}, false, {}};
  r = post("/api/generate",
           R"({"model": "qwen2.5:3b", "prompt": "Name one colour.", "stream": false, "format": "json"})");
  EXPECT_EQ(at(parse(r.Body), "response").String(), OllamaStandIn::DefaultAnswer(c));
  EXPECT_TRUE(parse(OllamaStandIn::DefaultAnswer(c)).IsObject());
}

TEST_F(OllamaTest, LoadUnloadAndModelErrors) {
  // No prompt: load (one object even without "stream": false), then unload.
  auto r = post("/api/generate", R"({"model": "qwen2.5:3b", "keep_alive": "30m"})");
  ASSERT_EQ(r.StatusCode, 200);
  Value v = parse(r.Body);
  EXPECT_EQ(at(v, "done_reason").String(), "load");
  EXPECT_EQ(at(v, "response").String(), "");
  // /api/ps lists loaded models, so the entry is there because of the load request just above.
  auto ps = parse(call("GET", o_->URL() + "/api/ps").Body);
  ASSERT_EQ(at(ps, "models").size(), 1u);
  EXPECT_EQ(at(ps, "models.0.name").String(), "qwen2.5:3b");
  EXPECT_EQ(at(ps, "models.0.details.family").String(), "qwen2");
  // Running models are listed without capabilities, which /api/tags does include.
  EXPECT_EQ(at(ps, "models.0").Find("capabilities"), nullptr);
  // Zero unloads as a number here and as the string "0s" below.
  r = post("/api/generate", R"({"model": "qwen2.5:3b", "keep_alive": 0, "stream": false})");
  EXPECT_EQ(at(parse(r.Body), "done_reason").String(), "unload");
  EXPECT_EQ(call("GET", o_->URL() + "/api/ps").Body, R"({"models":[]})");
  // Unloading what is not loaded is fine.
  EXPECT_EQ(post("/api/generate", R"({"model": "qwen2.5:3b", "keep_alive": "0s"})").StatusCode, 200);

  // The error for an unknown model is worded differently from the one on the embed route, with
  // single quotes and no advice to pull, so the two tables can't share their texts. A model that
  // is installed but only embeds gets 400, not 404.
  struct Bad {
    const char* body;
    int status;
    const char* error;
  } bad[] = {
      {R"({"model": "qwen9:1b", "prompt": "x"})", 404, "model 'qwen9:1b' not found"},
      {R"({"model": "bge-m3", "prompt": "x"})", 400, R"("bge-m3" does not support generate)"},
      {"", 400, "missing request body"},
      {R"({"model": "qwen2.5:3b", "prompt": 1})", 400,
       "json: cannot unmarshal number into Go struct field GenerateRequest.prompt of type string"},
      {R"({"model": "qwen2.5:3b", "prompt": "x", "keep_alive": "ten"})", 400, R"(time: invalid duration "ten")"},
  };
  for (const auto& b : bad) {
    r = post("/api/generate", b.body);
    EXPECT_EQ(r.StatusCode, b.status) << b.body;
    EXPECT_EQ(at(parse(r.Body), "error").String(), b.error) << b.body;
  }
}

TEST_F(OllamaTest, ModelListsPullAndDelete) {
  auto tags = parse(call("GET", o_->URL() + "/api/tags").Body);
  ASSERT_EQ(at(tags, "models").size(), 2u);
  EXPECT_EQ(at(tags, "models.0.name").String(), "bge-m3:latest");  // most recent first
  EXPECT_EQ(at(tags, "models.0.capabilities.0").String(), "embedding");
  EXPECT_EQ(at(tags, "models.0.details.family").String(), "bert");
  EXPECT_EQ(at(tags, "models.0.details.embedding_length").Int64(), 256);
  EXPECT_EQ(at(tags, "models.0.digest").String().size(), 64u);

  auto r = post("/api/pull", R"({"model": "qwen2.5:7b", "stream": true})");
  ASSERT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Headers.Get("Content-Type"), "application/x-ndjson");
  auto l = lines(r.Body);
  ASSERT_GE(l.size(), 5u);
  EXPECT_EQ(EncodeJSON(l.front()), R"({"status":"pulling manifest"})");
  EXPECT_EQ(EncodeJSON(l.back()), R"({"status":"success"})");
  std::string status = at(l[1], "status").String();
  std::string digest = at(l[1], "digest").String();
  // The status shows a short form of the digest: it skips the first seven characters and takes the
  // next twelve.
  EXPECT_EQ(status, "pulling " + digest.substr(7, 12));
  EXPECT_EQ(l[1].Find("completed"), nullptr);  // zero is omitted
  // By the fourth line the same kind of progress entry has reached its total, whereas in the
  // second line the count was still zero and therefore left out.
  EXPECT_EQ(at(l[3], "completed").Uint64(), at(l[3], "total").Uint64());
  // Installed() holds the new model last, while /api/tags lists it first.
  EXPECT_EQ(o_->Installed().back(), "qwen2.5:7b");
  EXPECT_EQ(at(parse(call("GET", o_->URL() + "/api/tags").Body), "models.0.name").String(), "qwen2.5:7b");

  // Without a "stream" field the pull streams, so an unknown model is reported under status 200 in
  // the last line. With streaming off, the same failure becomes a 500.
  r = post("/api/pull", R"({"model": "no-such-model"})");
  EXPECT_EQ(r.StatusCode, 200);
  l = lines(r.Body);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(EncodeJSON(l[1]), R"({"error":"pull model manifest: file does not exist"})");
  r = post("/api/pull", R"({"model": "no-such-model", "stream": false})");
  EXPECT_EQ(r.StatusCode, 500);
  // A name containing a space is refused before any streaming starts, so the status is 400 even
  // though this request would stream.
  r = post("/api/pull", R"({"model": "bad name"})");
  EXPECT_EQ(r.StatusCode, 400);
  EXPECT_EQ(r.Body, R"({"error":"invalid model name"})");

  r = call("DELETE", o_->URL() + "/api/delete", R"({"model": "qwen2.5:7b"})");
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Body, "");
  // Deleting isn't repeatable: the first call succeeds with an empty body, and the second finds
  // nothing left to delete.
  r = call("DELETE", o_->URL() + "/api/delete", R"({"model": "qwen2.5:7b"})");
  EXPECT_EQ(r.StatusCode, 404);
  EXPECT_EQ(r.Body, R"({"error":"model 'qwen2.5:7b' not found"})");

  EXPECT_EQ(call("GET", o_->URL() + "/api/version").Body, R"({"version":"0.32.0"})");
  r = call("GET", o_->URL() + "/");
  EXPECT_EQ(r.Body, "Ollama is running");
  r = call("GET", o_->URL() + "/api/nothing");
  EXPECT_EQ(r.StatusCode, 404);
  EXPECT_EQ(r.Body, "404 page not found\n");
  // The path exists but takes another method, hence 405 and not 404. Its text has no final
  // newline, unlike the 404 page.
  r = call("GET", o_->URL() + "/api/generate");
  EXPECT_EQ(r.StatusCode, 405);
  EXPECT_EQ(r.Body, "405 method not allowed");
}

TEST_F(OllamaTest, FaultsOnTheNthCall) {
  // Calls are counted per route from 1, so the first embed succeeds and the second fails. The
  // double space in the message must come through unchanged.
  o_->FailWith(OllamaStandIn::kEmbed, 2, 503, "server busy, please try again.  maximum pending requests exceeded");
  o_->FailCall(OllamaStandIn::kGenerate, 1, Fault{.Stall = true});
  std::string embed = R"({"model": "bge-m3", "input": ["x"]})";
  EXPECT_EQ(post("/api/embed", embed).StatusCode, 200);
  auto r = post("/api/embed", embed);
  EXPECT_EQ(r.StatusCode, 503);
  EXPECT_EQ(at(parse(r.Body), "error").String(), "server busy, please try again.  maximum pending requests exceeded");

  // A stalled call never answers; the client's deadline ends it.
  httpclient::Request req;
  req.Method = "POST";
  req.URL = o_->URL() + "/api/generate";
  req.Body = std::string(R"({"model": "qwen2.5:3b", "prompt": "x", "stream": false})");
  // The shared call() helper has no deadline of its own and expects success, so this request is
  // sent directly with a context limited to 200 ms.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  core::CancelScope scope(cancel);
  EXPECT_ERR(testClient().Do(ctx, req));
  // The stall was set for call 1 only, so the same body is answered the second time.
  EXPECT_EQ(post("/api/generate", std::get<std::string>(req.Body)).StatusCode, 200);
  // The stalled request was recorded as well, with its body, although it got no answer.
  EXPECT_EQ(o_->Requests(OllamaStandIn::kGenerate).size(), 2u);
  EXPECT_EQ(o_->Requests(OllamaStandIn::kGenerate)[0].Body, std::get<std::string>(req.Body));
}

// A scripted answer takes a route's call without its handler: every call, or
// one call that wins over it; FailWith shares those slots, and ClearFaults
// gives the route back to its handler.
TEST_F(OllamaTest, AnsweredCallsReplaceTheRoutesOwnReply) {
  Reply odd = Reply::JSON(R"({"models":null})");
  odd.Headers.Set("X-Stand-In", "scripted");
  // Call number 0 stands for every call on the route. The entries for calls 2 and 3 below take
  // precedence on their own turn.
  o_->AnswerWith(OllamaStandIn::kTags, 0, odd);
  Reply moved;
  moved.Status = 302;
  moved.Headers.Set("Location", "/");
  o_->AnswerWith(OllamaStandIn::kTags, 2, moved);
  o_->FailWith(OllamaStandIn::kTags, 3, 500, "boom");

  auto r = call("GET", o_->URL() + "/api/tags");
  EXPECT_EQ(r.StatusCode, 200);
  // The body ends in a newline that wasn't in the text given to Reply::JSON.
  EXPECT_EQ(r.Body, "{\"models\":null}\n");
  EXPECT_EQ(r.Headers.Get("X-Stand-In"), "scripted");
  // The redirect is followed to the root, which answers as usual.
  r = call("GET", o_->URL() + "/api/tags");
  EXPECT_EQ(r.Body, "Ollama is running");
  r = call("GET", o_->URL() + "/api/tags");
  EXPECT_EQ(r.StatusCode, 500);
  EXPECT_EQ(r.Body, R"({"error":"boom"})");
  // The fourth call has no entry of its own and falls back to the answer for every call.
  EXPECT_EQ(call("GET", o_->URL() + "/api/tags").Body, "{\"models\":null}\n");
  // Scripted and failed calls count too. The request that followed the redirect went to the root,
  // so it isn't a fifth call here.
  EXPECT_EQ(o_->Calls(OllamaStandIn::kTags), 4);

  o_->ClearFaults(OllamaStandIn::kTags);
  EXPECT_EQ(at(parse(call("GET", o_->URL() + "/api/tags").Body), "models.0.name").String(), "bge-m3:latest");
}

}  // namespace
}  // namespace vemo::demo
