// POST /api/chat over the wire with a scripted engine: the stream's frames,
// the Connected AI gate, the approval exchange end to end against the
// OpenAI stand-in, disconnects, and the single-reply mode.
#include "internal/server/chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/agent/agent.h"
#include "internal/agent/fixed_replies.h"
#include "internal/core/strings.h"
#include "internal/platform/file.h"
#include "internal/platform/secret.h"
#include "tests/server/harness.h"
#include "internal/demo/openai_standin.h"
#include "internal/demo/scripted_server.h"
#include "tests/support/wait.h"

namespace vemo::server::testing {
namespace {

using demo::OpenAIStandIn;
constexpr std::string_view kChatKey = "sk-standin-0123456789abcdef";

// What the scripted engine saw and does.
struct Script {
  std::mutex mu;
  std::vector<agent::OutboundPassage> passages = {{1, "Guide", "Intro", "The river is long.", "doc"}};
  std::string evidenceMode = "guided";
  std::vector<std::pair<std::string, std::string>> events = {{"status", "searching"}, {"progress", "2 sources"}};
  std::chrono::milliseconds eventGap{0};
  // The run waits before its event of this index until its context ends
  // (a minute at most: that bound only ends a test that hangs); -1: never.
  std::atomic<int> waitForEndBefore{-1};
  // While set, each run waits before its events (or until its context ends).
  std::atomic<bool> hold{false};
  std::vector<agent::Turn> lastHistory;
  std::string lastMessage;
  std::atomic<int> runs{0};
  std::atomic<int> writersStarted{0};
  std::atomic<int> eventsEmitted{0};
  std::atomic<bool> sawCancel{false};
  std::atomic<int> finished{0};
  // While set, the pipeline keeps working after its last event, deaf to its
  // context (a writer that already started), until the test clears it (a
  // minute at most: that bound only ends a test that hangs).
  std::atomic<bool> linger{false};
  // Runs on the answer task right before the approval is asked (after the
  // renewed search), with the run's context.
  std::function<void(const core::Context&)> beforeApproval;
};

agent::ConnectedPreview previewFor(Script& s, const std::string& q, const agent::AnswerOptions& o) {
  std::lock_guard lock(s.mu);
  agent::ConnectedPreview p;
  p.Provider = o.ConnectedProvider;
  p.Model = o.ConnectedModel;
  p.EvidenceMode = s.evidenceMode;
  p.Question = q;
  p.Passages = s.passages;
  p.PayloadBytes = static_cast<int64_t>(q.size());
  for (const auto& x : p.Passages) p.PayloadBytes += x.Title.size() + x.Section.size() + x.Text.size() + x.Basis.size();
  return p;
}

std::shared_ptr<agent::Agent> scriptedEngine(std::shared_ptr<Script> s) {
  auto a = std::make_shared<agent::Agent>();
  a->Pipeline = [s](const agent::Agent&, const core::Context& ctx, const std::string& message,
                    const std::vector<agent::Turn>& history, agent::AnswerOptions& o, const agent::Emit& emit) {
    s->runs++;
    struct Done {
      Script& s;
      ~Done() {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (s.linger.load() && std::chrono::steady_clock::now() < bound) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        s.finished++;
      }
    } done{*s};
    {
      std::lock_guard lock(s->mu);
      s->lastHistory = history;
      s->lastMessage = message;
    }
    while (s->hold.load() && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::pair<std::string, std::string>> events;
    std::chrono::milliseconds gap;
    {
      std::lock_guard lock(s->mu);
      events = s->events;
      gap = s->eventGap;
    }
    for (size_t i = 0; i < events.size(); ++i) {
      const auto& [k, t] = events[i];
      const bool waitForEnd = static_cast<int>(i) == s->waitForEndBefore.load();
      if ((waitForEnd || gap.count() > 0) && core::Sleep(ctx, waitForEnd ? std::chrono::minutes(1) : gap)) {
        s->sawCancel = true;
        return agent::Reply{};
      }
      emit(k, t);
      s->eventsEmitted++;
    }
    agent::Reply r;
    r.EvidenceMode = "guided";
    r.Trace = std::vector<std::string>{"scripted"};
    if (!o.ConnectedRequested) {
      r.Answer = "Local answer to: " + message;
      r.AnswerMode = "local";
      return r;
    }
    agent::ConnectedPreview p = previewFor(*s, message, o);
    if (!o.ConnectedApproval) {
      r.NeedsConnectedPermission = true;
      r.AnswerMode = "connected_ready";
      r.ConnectedPreview = p;
      return r;
    }
    std::function<void(const core::Context&)> hook;
    {
      std::lock_guard lock(s->mu);
      hook = s->beforeApproval;
    }
    if (hook) hook(ctx);
    if (!o.runState->approve(ctx, o.ConnectedApproval, p)) {
      r.Answer = "not approved";
      return r;
    }
    if (!agent::beginAnswerWriter(ctx, o, true)) return agent::Reply{};
    s->writersStarted++;
    std::string prompt;
    for (const auto& x : p.Passages) prompt += x.Title + "|" + x.Section + "|" + x.Text + "|" + x.Basis + "\n";
    prompt += message;
    auto g = o.Writer->GenerateStream(ctx, "system", prompt, [&](std::string_view piece) { emit("token", piece); });
    if (g.Err) return agent::connectedFailureReply(g.Err, std::nullopt, {"scripted"}, "guided");
    r.Answer = g.Text;
    r.AnswerMode = "connected";
    return r;
  };
  return a;
}

// The frames of a stream body; each must be "data: <json>\n\n".
std::vector<core::json::Value> framesOf(const std::string& body) {
  std::vector<core::json::Value> out;
  std::string_view rest = body;
  while (!rest.empty()) {
    size_t end = rest.find("\n\n");
    EXPECT_NE(end, std::string_view::npos) << "unterminated frame: " << rest;
    if (end == std::string_view::npos) break;
    std::string_view line = rest.substr(0, end);
    EXPECT_TRUE(line.starts_with("data: ")) << line;
    EXPECT_EQ(line.find('\n'), std::string_view::npos);
    core::json::Value v;
    EXPECT_OK(core::json::Unmarshal(line.substr(6), v));
    out.push_back(std::move(v));
    rest.remove_prefix(end + 2);
  }
  return out;
}

std::string chatStr(const core::json::Value& v, std::string_view key) {
  const auto* m = v.Find(key);
  return m && m->IsString() ? std::string(m->String()) : std::string("<none>");
}

struct ChatOptions {
  bool configure = true;
  // Remember the key in connected.json, sealed under a master key in the
  // test's own folder.
  bool remember = false;
  // The writer's endpoint; empty: the OpenAI stand-in's.
  std::string responsesURL = {};
};

struct ChatHarness {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<OpenAIStandIn> openai;
  vemo::testing::TempDir keys;
  Harness h{HarnessOptions{.standins = false, .serve = false}};
  std::vector<std::string> notices;
  std::mutex noticeMu;
  explicit ChatHarness(bool configure = true) : ChatHarness(ChatOptions{.configure = configure}) {}
  explicit ChatHarness(const ChatOptions& o) {
    auto oa = OpenAIStandIn::Start();
    EXPECT_OK(oa);
    openai = std::move(*oa);
    h.srv->Agent = scriptedEngine(script);
    h.srv->Connected->baseURL = o.responsesURL.empty() ? openai->URL() + "/v1/responses" : o.responsesURL;
    h.srv->Connected->protector = o.remember ? platform::NewFileSecretProtector(keys / "vemo") : nullptr;
    h.srv->zuNotice = [this](const core::Context&, std::string_view kind, std::string_view what,
                             std::string_view detail) {
      std::lock_guard lock(noticeMu);
      notices.push_back(std::string(kind) + "|" + std::string(what) + "|" + std::string(detail));
      return core::Error();
    };
    if (o.remember) {
      EXPECT_OK(h.srv->Connected->ConfigureRemember(kChatKey, "gpt-4o"));
    } else if (o.configure) {
      EXPECT_OK(h.srv->Connected->Configure(kChatKey, "gpt-4o"));
    }
    h.Serve();
  }
  core::Result<RawResponse> chat(const std::string& body) { return h.send("POST", "/api/chat", body); }
  std::string storeFile() const { return h.dir / "connected.json"; }
  // The first, reviewing pass: the approval token of its preview.
  std::string reviewedToken(const std::string& question) {
    auto r = chat(R"({"use_connected":true,"message":")" + question + "\"}");
    EXPECT_OK(r);
    if (!r) return "";
    auto frames = framesOf(r->Body);
    if (frames.empty() || !frames.back().Find("reply") || !frames.back().Find("reply")->Find("connected_preview")) {
      ADD_FAILURE() << "no preview: " << r->Body;
      return "";
    }
    return chatStr(*frames.back().Find("reply")->Find("connected_preview"), "approval_token");
  }
  static std::string approvedBody(const std::string& question, const std::string& token) {
    return R"({"use_connected":true,"allow_connected":true,"message":")" + question + R"(","approval_token":")" +
           token + "\"}";
  }
  // Sends body on a connection of its own and leaves it open.
  testsupport::RawConn open(const std::string& body) {
    auto conn = testsupport::RawConn::Dial(h.port, 30s);
    EXPECT_OK(conn);
    EXPECT_OK(conn->Send("POST /api/chat HTTP/1.1\r\nHost: " + h.host() + "\r\nOrigin: http://" + h.host() +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body));
    return std::move(*conn);
  }
};

TEST(ChatRoute, LocalStreamFramesHistoryAndNotice) {
  ChatHarness c;
  std::string history = "[";
  for (int i = 0; i < 15; i++) {
    if (i) history += ",";
    history += R"({"role":"user","text":"t)" + std::to_string(i) + "\"}";
  }
  history += "]";
  auto r = c.chat(R"({"message":" Where is it? ","history":)" + history + "}");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r->Headers.Get("Cache-Control"), "no-cache");
  auto frames = framesOf(r->Body);
  ASSERT_EQ(frames.size(), 3u) << r->Body;
  EXPECT_TRUE(r->Body.starts_with(R"(data: {"text":"searching","type":"status"})")) << r->Body;
  EXPECT_EQ(chatStr(frames[1], "type"), "progress");
  EXPECT_EQ(chatStr(frames[2], "type"), "final");
  EXPECT_EQ(frames[2].size(), 2u);
  EXPECT_TRUE(core::Contains(r->Body, R"("answer":"Local answer to:  Where is it? ")")) << "message passed untrimmed";
  {
    std::lock_guard lock(c.script->mu);
    ASSERT_EQ(c.script->lastHistory.size(), 12u);
    EXPECT_EQ(c.script->lastHistory.front().Text, "t3");
    EXPECT_EQ(c.script->lastHistory.back().Text, "t14");
  }
  std::lock_guard lock(c.noticeMu);
  ASSERT_EQ(c.notices.size(), 1u);
  EXPECT_EQ(c.notices[0], "question| Where is it? |guided, answered on this computer");
  EXPECT_EQ(c.h.srv->activeChats.load(), 0);
}

TEST(ChatRoute, BodiesAndGates) {
  ChatHarness c(false);
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string text;
  };
  std::string q8192(8192, 'q');
  std::string threeByte;
  for (int i = 0; i < 3000; i++) threeByte += "\xe2\x82\xac";
  std::vector<Case> cases = {
      {"empty", "", 400, "message required\n"},
      {"blank", R"({"message":"  \t "})", 400, "message required\n"},
      {"1 MiB of [", std::string((1 << 20) - 1, '['), 400, "message required\n"},
      {"wrong type", R"({"message":5})", 400, "message required\n"},
      {"connected 8193", R"({"use_connected":true,"message":")" + q8192 + "q\"}", 413,
       "Connected AI questions must be under 8192 characters\n"},
      {"connected 9000 bytes of 3000 characters", R"({"use_connected":true,"message":")" + threeByte + "\"}", 413,
       "Connected AI questions must be under 8192 characters\n"},
      {"connected 8192 without key", R"({"use_connected":true,"message":")" + q8192 + "\"}", 409,
       "Add your OpenAI API key in Settings before using Connected AI.\n"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = c.chat(cs.body);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, cs.status);
    EXPECT_EQ(r->Body, cs.text);
    EXPECT_EQ(c.h.srv->activeChats.load(), 0);
  }
  EXPECT_EQ(c.script->runs.load(), 0);
  {
    std::lock_guard lock(c.noticeMu);
    EXPECT_EQ(c.notices.size(), 3u) << "refused Connected questions were still noticed";
  }

  // Invalid UTF-8 is read as Go reads it (U+FFFD), and "Message" beside
  // "message": the later one wins, as Go's decoder does.
  auto r = c.chat(
      "{\"message\":\"a\xff"
      "b\"}");
  ASSERT_OK(r);
  EXPECT_TRUE(core::Contains(r->Body,
                             "Local answer to: a\xef\xbf\xbd"
                             "b"))
      << r->Body;
  r = c.chat(R"({"message":"first","Message":"second"})");
  EXPECT_TRUE(core::Contains(r->Body, "Local answer to: second")) << r->Body;
}

TEST(ChatRoute, ConnectedApprovalEndToEnd) {
  ChatHarness c;
  c.openai->SetResponseText("Remote answer.");
  auto first = c.chat(R"({"message":"How long is the river?","use_connected":true})");
  ASSERT_OK(first);
  ASSERT_EQ(first->Status, 200);
  auto frames = framesOf(first->Body);
  ASSERT_FALSE(frames.empty());
  const auto* reply = frames.back().Find("reply");
  ASSERT_NE(reply, nullptr);
  const auto* preview = reply->Find("connected_preview");
  ASSERT_NE(preview, nullptr) << first->Body;
  std::string token = chatStr(*preview, "approval_token");
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(c.openai->Calls(OpenAIStandIn::kResponses), 0) << "nothing leaves before approval";
  EXPECT_EQ(first->Body.find(kChatKey), std::string::npos);

  std::string approved =
      R"({"message":"How long is the river?","use_connected":true,"allow_connected":true,"approval_token":")" + token +
      "\"}";
  auto second = c.chat(approved);
  ASSERT_OK(second);
  ASSERT_EQ(second->Status, 200) << second->Body;
  frames = framesOf(second->Body);
  ASSERT_FALSE(frames.empty());
  // Events of the renewed search are dropped: every one handled before the
  // approval (the engine's hand-over is unbuffered, so only the event in
  // flight at the approval could still pass).
  EXPECT_FALSE(core::Contains(second->Body, "searching")) << second->Body;
  EXPECT_LE(frames.size(), 3u);
  EXPECT_EQ(chatStr(frames[frames.size() - 2], "type"), "token");
  EXPECT_TRUE(core::Contains(second->Body, R"("answer":"Remote answer.")")) << second->Body;
  auto calls = c.openai->ResponsesCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Model, "gpt-4o");
  EXPECT_TRUE(core::Contains(calls[0].Input, "Guide|Intro|The river is long.|doc")) << calls[0].Input;

  // The same approved request again: the token is used up.
  auto replay = c.chat(approved);
  ASSERT_OK(replay);
  EXPECT_EQ(replay->Status, 409);
  EXPECT_EQ(replay->Headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(replay->Body,
            "Review the exact Connected AI request first. The preview expires after ten minutes and can be used "
            "once.\n");

  // A renewed search with other passages, or another evidence mode: refused,
  // and the token is gone.
  for (int variant = 0; variant < 2; variant++) {
    auto again = c.chat(R"({"message":"How long is the river?","use_connected":true})");
    auto f = framesOf(again->Body);
    std::string t = chatStr(*f.back().Find("reply")->Find("connected_preview"), "approval_token");
    {
      std::lock_guard lock(c.script->mu);
      if (variant == 0) c.script->passages[0].Text = "The river is short.";
      if (variant == 1) c.script->evidenceMode = "strict";
    }
    auto refused =
        c.chat(R"({"message":"How long is the river?","use_connected":true,"allow_connected":true,"approval_token":")" +
               t + "\"}");
    EXPECT_EQ(refused->Status, 409);
    EXPECT_FALSE(c.h.srv->consumeChatApproval(std::nullopt, t));
  }
  EXPECT_EQ(c.openai->Calls(OpenAIStandIn::kResponses), 1);
  EXPECT_EQ(c.script->writersStarted.load(), 1);
  EXPECT_EQ(c.h.srv->activeChats.load(), 0);
}

TEST(ChatRoute, SingleReplyMode) {
  ChatHarness c;
  c.h.srv->chatSingleReply = true;
  auto r = c.chat(R"({"message":"q","use_connected":true})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(core::Contains(r->Body, R"("approval_token":")")) << r->Body;
  // Issuing fails (the preview is too large): 500 with the cause.
  {
    std::lock_guard lock(c.script->mu);
    c.script->passages[0].Text = std::string(70000, 'x');
  }
  r = c.chat(R"({"message":"q","use_connected":true})");
  EXPECT_EQ(r->Status, 500);
  EXPECT_EQ(r->Body,
            "prepare Connected AI preview: Connected AI preview is too large; shorten the question or selected "
            "material\n");
  c.h.srv->chatSingleReply = false;
  r = c.chat(R"({"message":"q","use_connected":true})");
  auto f = framesOf(r->Body);
  ASSERT_FALSE(f.empty());
  EXPECT_TRUE(
      core::Contains(r->Body, "Could not prepare this Connected AI preview. Nothing was sent; please try again."));
  EXPECT_FALSE(core::Contains(r->Body, "connected_preview"));
  EXPECT_TRUE(core::Contains(r->Body, R"("trace":["scripted"])"));
}

// A client that goes away mid-answer: the engine stops and no writer starts.
TEST(ChatRoute, DisconnectMidAnswerStopsTheEngine) {
  ChatHarness c;
  {
    std::lock_guard lock(c.script->mu);
    // After the first event the engine waits for its run to end: the client
    // leaves once that event is out, and a stopped engine emits no more.
    c.script->events = {{"status", "one"}, {"status", "two"}, {"status", "three"}};
  }
  c.script->waitForEndBefore = 1;
  auto conn = testsupport::RawConn::Dial(c.h.port, 10s);
  ASSERT_OK(conn);
  std::string body = R"({"message":"q"})";
  ASSERT_OK(conn->Send("POST /api/chat HTTP/1.1\r\nHost: " + c.h.host() +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body));
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return c.script->eventsEmitted.load() >= 1; }, 60s));
  conn = {};  // closes the socket
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return c.script->sawCancel.load(); }, 60s))
      << "the engine saw the request end";
  EXPECT_EQ(c.script->eventsEmitted.load(), 1);
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return c.h.srv->activeChats.load() == 0; }, 60s));
}

// A client that stops reading: the frame write gives up after its bound,
// the engine is let go and nothing more is written.
TEST(ChatRoute, ClientThatStopsReadingFreesTheEngine) {
  ChatHarness c;
  {
    std::lock_guard lock(c.script->mu);
    c.script->events.assign(400, {"token", std::string(64 << 10, 'x')});
  }
  auto conn = testsupport::RawConn::Dial(c.h.port, 30s);
  ASSERT_OK(conn);
  std::string body = R"({"message":"q"})";
  ASSERT_OK(conn->Send("POST /api/chat HTTP/1.1\r\nHost: " + c.h.host() +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body));
  // The waits below only have to end, so they are generous for a slow machine.
  for (int i = 0; i < 6000 && c.script->finished.load() == 0; i++) std::this_thread::sleep_for(10ms);
  // 25 MiB of frames to a client that reads none: without the frame bound
  // the engine would wait forever; with it, one frame's wait fails the
  // stream and every later event is dropped at once.
  EXPECT_EQ(c.script->finished.load(), 1) << "the engine was let go";
  EXPECT_EQ(c.script->eventsEmitted.load(), 400);
  for (int i = 0; i < 6000 && c.h.srv->activeChats.load() != 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c.h.srv->activeChats.load(), 0);
}

TEST(ChatRoute, TwoStreamsAtOnceWithStatusPolling) {
  ChatHarness c;
  {
    std::lock_guard lock(c.script->mu);
    c.script->eventGap = 50ms;
    c.script->events.assign(6, {"status", "working"});
  }
  // Both streams are held open until the status has been polled a few
  // times beside them, however slow the machine.
  c.script->hold = true;
  std::vector<core::Result<RawResponse>> results(2);
  std::vector<std::jthread> ts;
  for (int i = 0; i < 2; i++) {
    ts.emplace_back([&, i] { results[i] = c.chat(R"({"message":"q)" + std::to_string(i) + "\"}"); });
  }
  struct letGo {
    Script& s;
    ~letGo() { s.hold = false; }
  } release{*c.script};  // before the streams are joined, whatever fails
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return c.script->runs.load() == 2; }, 60s));
  int polls = 0;
  while (c.script->finished.load() < 2 && polls < 200) {
    if (polls == 3) c.script->hold = false;
    auto st = c.h.get("/api/connected-ai");
    ASSERT_OK(st);
    EXPECT_EQ(st->Status, 200);
    polls++;
    std::this_thread::sleep_for(10ms);
  }
  ts.clear();
  for (int i = 0; i < 2; i++) {
    ASSERT_OK(results[i]);
    auto frames = framesOf(results[i]->Body);
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_TRUE(core::Contains(results[i]->Body, "Local answer to: q" + std::to_string(i)));
  }
  EXPECT_GT(polls, 1);
}

// Shutdown waits for the engine's leftover answer task within its deadline.
TEST(ChatRoute, ShutdownWaitsForLeftoverAnswerTasks) {
  for (bool longEnough : {true, false}) {
    SCOPED_TRACE(longEnough);
    ChatHarness c;
    {
      std::lock_guard lock(c.script->mu);
      c.script->eventGap = 200ms;
      c.script->events = {{"status", "one"}, {"status", "two"}};
    }
    // The task lingers until the test lets it go: the short deadline below
    // finds it running however slow the machine.
    c.script->linger = true;
    struct letGo {
      Script& s;
      ~letGo() { s.linger = false; }
    } release{*c.script};  // before the harness goes, whatever fails
    auto conn = testsupport::RawConn::Dial(c.h.port, 10s);
    ASSERT_OK(conn);
    std::string body = R"({"message":"q"})";
    ASSERT_OK(conn->Send("POST /api/chat HTTP/1.1\r\nHost: " + c.h.host() +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body));
    // Hang up only once the answer task runs, so there is a task to wait for.
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return c.script->eventsEmitted.load() > 0; }));
    conn = {};
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return c.h.srv->activeChats.load() == 0; }));
    if (longEnough) {
      // The task is let go while Shutdown waits: a Shutdown that did not
      // wait returns before that, with the task still lingering.
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60s);
      core::CancelScope scope(cancel);
      std::atomic<bool> returned{false};
      core::Error err;
      int finishedAtReturn = -1;
      std::jthread shutdown([&] {
        err = c.h.srv->Shutdown(ctx);
        finishedAtReturn = c.script->finished.load();
        returned = true;
      });
      (void)vemo::testing::WaitUntil([&] { return returned.load(); }, 200ms);
      c.script->linger = false;
      shutdown.join();
      EXPECT_OK(err);
      EXPECT_EQ(finishedAtReturn, 1) << "Shutdown returned before the answer task ended";
    } else {
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 50ms);
      core::CancelScope scope(cancel);
      core::Error err = c.h.srv->Shutdown(ctx);
      ASSERT_ERR(err);
      EXPECT_TRUE(core::Contains(err.message(), "wait for answer tasks: context deadline exceeded")) << err.message();
      EXPECT_EQ(c.script->finished.load(), 0);
    }
  }
}

// A shutdown request racing a starting chat: never are both admitted at
// once. The shutdown's service hook runs only once admission is closed and
// tracked work has drained, so no chat may be running then; a chat that
// comes later is refused.
TEST(ChatRoute, ShutdownRacingAStartingChat) {
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE(round);
    ChatHarness c;
    {
      std::lock_guard lock(c.script->mu);
      c.script->eventGap = 20ms;
      c.script->events = {{"status", "one"}};
    }
    std::atomic<bool> overlap{false};
    std::atomic<bool> hookRan{false};
    c.h.srv->RequestShutdown = [] {};
    c.h.srv->ShutdownQdrant = [&](const core::Context&) {
      hookRan = true;
      if (c.h.srv->activeChats.load() > 0 || c.script->runs.load() != c.script->finished.load()) overlap = true;
      return std::pair<std::string, core::Error>{"stopped", {}};
    };
    c.h.srv->quiesceWait = 100ms;
    core::Result<RawResponse> chat;
    core::Result<RawResponse> shut;
    {
      std::jthread a([&] { chat = c.chat(R"({"message":"q"})"); });
      if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
      std::jthread b([&] { shut = c.h.send("POST", "/api/shutdown", "{}"); });
    }
    ASSERT_OK(chat);
    ASSERT_OK(shut);
    EXPECT_FALSE(overlap.load()) << "a chat ran while the shutdown was admitted";
    EXPECT_TRUE(chat->Status == 200 || chat->Status == 503) << chat->Status;
    EXPECT_TRUE(shut->Status == 200 || shut->Status == 409) << shut->Status;
    EXPECT_EQ(hookRan.load(), shut->Status == 200);
    if (chat->Status == 200) {
      EXPECT_TRUE(core::Contains(chat->Body, R"("type":"final")"));
    }
    if (shut->Status == 200) {
      auto after = c.chat(R"({"message":"later"})");
      ASSERT_OK(after);
      EXPECT_EQ(after->Status, 503) << "admission stays closed after an admitted shutdown";
    }
  }
}

// Waits (polling) until done() holds; false when it never did within a
// generous bound, which only a fault explains.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 6000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Whatever the server still wrote to a client that half-closed, up to the
// server's close: empty when nothing was written. A handler that wrote
// nothing leaves the server's own empty 200 reply, as Go's server finishes
// it.
std::string leftoverOf(testsupport::RawConn& conn) {
  EXPECT_TRUE(conn.WaitClosed(30s)) << "the server kept the connection of a client that left";
  auto rest = conn.ReadResponse();
  if (!rest) return "";
  return "HTTP " + std::to_string(rest->Status) + " " + rest->Headers.Get("Content-Type") + "\n" + rest->Body;
}

// The approved request meets every way the remote writer can fail: the
// person gets a complete stream whose one final frame carries the engine's
// failure reply (the scripted engine hands the writer's error to it, as the
// engine's writing step does) around the writer's own sentence; the key never shows; the
// approval is used up; the session and connected.json stay as they were.
TEST(ChatRoute, ConnectedWriterFailuresInTheApprovedMode) {
  using F = OpenAIStandIn::Failure;
  using Setup = std::function<void(OpenAIStandIn&)>;
  auto failing = [](F f, std::string detail = "") -> Setup {
    return [=](OpenAIStandIn& o) {
      o.QueueResponses({OpenAIStandIn::ResponsesReply::Failing(OpenAIStandIn::ErrorFor(f, detail))});
    };
  };
  auto bare = [](int status, std::string message) -> Setup {
    return [=](OpenAIStandIn& o) { o.FailWith(OpenAIStandIn::kResponses, 0, status, message); };
  };
  auto replying = [](OpenAIStandIn::ResponsesReply r) -> Setup {
    return [=](OpenAIStandIn& o) { o.QueueResponses({r}); };
  };
  const std::string rejected = "OpenAI rejected the session key; remove it in Settings and add a current API key";
  const std::string denied =
      "OpenAI denied this key or project's access; check the API project's permissions, then review a new request";
  const std::string timedOut = "OpenAI request timed out; nothing was saved and you can review a new request to retry";
  const std::string credits =
      "OpenAI API credits or project budget are exhausted; the session key is still available, and nothing was saved";
  const std::string rate = "OpenAI rate limit reached; wait briefly, then review a new request to retry";
  const std::string unavailable =
      "OpenAI is temporarily unavailable; nothing was saved and you can review a new request to retry";
  const std::string noText = "OpenAI response did not contain answer text";
  OpenAIStandIn::ResponsesReply refusal;
  refusal.Refusal = "I can't help with that.";

  struct Case {
    std::string name;
    Setup setup;  // null: the writer's endpoint answers 200 with an HTML page
    std::string want;
    bool prefixOnly = false;
  };
  std::vector<Case> cases = {
      {"401 invalid key", failing(F::InvalidAPIKey, "sk-other-0000000000000000"), rejected},
      {"401 missing key", failing(F::MissingAPIKey), rejected},
      {"403 region", failing(F::UnsupportedRegion), denied},
      {"403 bare", bare(403, "Forbidden"), denied},
      {"404", failing(F::InvalidURL, "POST /v1/responses"),
       "OpenAI model \"gpt-4o\" is unavailable to this API project; choose another model in Settings"},
      {"408", bare(408, "Request Timeout"), timedOut},
      {"429 quota", failing(F::InsufficientQuota), credits},
      {"429 credits", failing(F::CreditsExhausted), credits},
      {"429 rate", failing(F::RateLimit, "gpt-4o"), rate},
      {"429 requests", bare(429, "Too Many Requests"), rate},
      {"500", failing(F::ServerError), unavailable},
      {"502", bare(502, "Bad Gateway"), unavailable},
      {"503", failing(F::Overloaded), unavailable},
      {"503 plain text", [](OpenAIStandIn& o) { o.SetFault(OpenAIStandIn::kResponses, {.Status = 503}); }, unavailable},
      {"504", bare(504, "Gateway Timeout"), timedOut},
      {"empty output", replying(OpenAIStandIn::ResponsesReply{}), noText},
      {"blank text", replying(OpenAIStandIn::ResponsesReply::WithText(" \n\t ")), noText},
      {"refusal only", replying(refusal), noText},
      {"garbage", nullptr, "OpenAI response: ", true},
  };
  const std::string q = "How long is the river?";
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::unique_ptr<demo::ScriptedServer> garbage;
    if (!cs.setup) {
      auto g = demo::ScriptedServer::Start();
      ASSERT_OK(g);
      garbage = std::move(*g);
      ASSERT_OK(garbage->Route(OpenAIStandIn::kResponses,
                               demo::Reply::Text("<html><body>Service busy</body></html>", 200)));
    }
    ChatHarness c(ChatOptions{.remember = true, .responsesURL = garbage ? garbage->URL() + "/v1/responses" : ""});
    auto statusBefore = c.h.get("/api/connected-ai");
    ASSERT_OK(statusBefore);
    auto fileBefore = platform::ReadFile(c.storeFile());
    ASSERT_OK(fileBefore);

    std::string token = c.reviewedToken(q);
    ASSERT_FALSE(token.empty());
    if (cs.setup) cs.setup(*c.openai);
    auto r = c.chat(ChatHarness::approvedBody(q, token));
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 200) << "an engine failure is not a route failure: " << r->Body;
    EXPECT_EQ(r->Headers.Get("Content-Type"), "text/event-stream");
    auto frames = framesOf(r->Body);
    ASSERT_FALSE(frames.empty());
    EXPECT_LE(frames.size(), 2u) << r->Body;
    for (size_t i = 0; i + 1 < frames.size(); i++) EXPECT_NE(chatStr(frames[i], "type"), "token") << r->Body;
    ASSERT_EQ(chatStr(frames.back(), "type"), "final");
    const auto* reply = frames.back().Find("reply");
    ASSERT_NE(reply, nullptr);
    std::string answer = chatStr(*reply, "answer");
    std::string head = "OpenAI request did not complete: " + cs.want;
    if (cs.prefixOnly) {
      EXPECT_TRUE(answer.starts_with(head)) << answer;
      EXPECT_TRUE(answer.ends_with(". Nothing was saved; review a new request when you are ready to retry.")) << answer;
    } else {
      EXPECT_EQ(answer, head + ". Nothing was saved; review a new request when you are ready to retry.");
    }
    EXPECT_EQ(chatStr(*reply, "answer_mode"), "connected_error");
    EXPECT_EQ(reply->Find("connected_preview"), nullptr);
    EXPECT_EQ(r->Body.find(kChatKey), std::string::npos);

    int reached = garbage ? garbage->Calls(OpenAIStandIn::kResponses) : c.openai->Calls(OpenAIStandIn::kResponses);
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(c.script->writersStarted.load(), 1);
    EXPECT_EQ(c.h.srv->Connected->approvalCount(), 0u) << "the approval was used";
    auto statusAfter = c.h.get("/api/connected-ai");
    ASSERT_OK(statusAfter);
    EXPECT_EQ(statusAfter->Body, statusBefore->Body) << "the session is as it was";
    auto fileAfter = platform::ReadFile(c.storeFile());
    ASSERT_OK(fileAfter);
    EXPECT_EQ(*fileAfter, *fileBefore) << "connected.json is as it was";
    EXPECT_EQ(c.h.srv->activeChats.load(), 0);
  }
}

// The client goes away while the approved request's renewed search runs,
// before the approval is asked: the engine sees its context end, the
// approval is never consumed, no writer starts, nothing reaches OpenAI and
// nothing is written back.
TEST(ChatRoute, DisconnectBeforeApproval) {
  ChatHarness c;
  const std::string q = "How long is the river?";
  std::string token = c.reviewedToken(q);
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(c.h.srv->Connected->approvalCount(), 1u);

  struct Seen {
    std::atomic<bool> waiting{false};
    std::atomic<bool> ended{false};
  };
  auto seen = std::make_shared<Seen>();
  {
    std::lock_guard lock(c.script->mu);
    c.script->beforeApproval = [seen](const core::Context& ctx) {
      seen->waiting = true;
      // Held here until the run's context ends; a route that never ends
      // it lets the run go on to the approval after this bound.
      if (core::Sleep(ctx, 30s)) seen->ended = true;
    };
  }
  auto conn = c.open(ChatHarness::approvedBody(q, token));
  ASSERT_TRUE(eventually([&] { return seen->waiting.load(); }));
  conn.ShutdownWrite();
  ASSERT_TRUE(eventually([&] { return c.script->finished.load() == 2 && c.h.srv->activeChats.load() == 0; }));
  EXPECT_TRUE(seen->ended.load()) << "the engine saw the request end";
  EXPECT_EQ(c.script->writersStarted.load(), 0);
  EXPECT_EQ(c.openai->Calls(OpenAIStandIn::kResponses), 0);
  EXPECT_EQ(c.h.srv->Connected->approvalCount(), 1u) << "the approval was not consumed";
  std::string leftover = leftoverOf(conn);
  EXPECT_FALSE(core::Contains(leftover, "text/event-stream")) << leftover;
  EXPECT_FALSE(core::Contains(leftover, "data:")) << "no frame after the client left: " << leftover;

  // The token is still good for the person's next try.
  {
    std::lock_guard lock(c.script->mu);
    c.script->beforeApproval = nullptr;
  }
  c.openai->SetResponseText("Remote answer.");
  auto r = c.chat(ChatHarness::approvedBody(q, token));
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_TRUE(core::Contains(r->Body, R"("answer":"Remote answer.")")) << r->Body;
  EXPECT_EQ(c.openai->Calls(OpenAIStandIn::kResponses), 1);
}

// The client goes away while the approved writer waits on OpenAI: the
// writer's call is withdrawn, the engine ends, and no final frame is
// written.
TEST(ChatRoute, DisconnectInTheApprovedMode) {
  ChatHarness c;
  const std::string q = "How long is the river?";
  std::string token = c.reviewedToken(q);
  ASSERT_FALSE(token.empty());
  c.openai->SetFault(OpenAIStandIn::kResponses, {.Stall = true});
  auto conn = c.open(ChatHarness::approvedBody(q, token));
  ASSERT_TRUE(eventually([&] { return c.openai->Server().Active() == 1; }));
  EXPECT_EQ(c.h.srv->Connected->approvalCount(), 0u) << "the approval was consumed";
  conn.ShutdownWrite();
  ASSERT_TRUE(eventually([&] {
    return c.openai->Server().Active() == 0 && c.script->finished.load() == 2 && c.h.srv->activeChats.load() == 0;
  })) << "the stalled OpenAI call outlived the client";
  EXPECT_EQ(c.script->writersStarted.load(), 1);
  EXPECT_EQ(c.openai->Calls(OpenAIStandIn::kResponses), 1);
  std::string leftover = leftoverOf(conn);
  // Only the search event in flight when the approval was granted may have
  // passed (the engine's hand-over is unbuffered); never a final frame.
  EXPECT_FALSE(core::Contains(leftover, R"("type":"final")")) << leftover;
  EXPECT_FALSE(core::Contains(leftover, R"("type":"token")")) << leftover;
  EXPECT_LE(core::Count(leftover, "data: "), 1u) << leftover;
}

}  // namespace
}  // namespace vemo::server::testing
