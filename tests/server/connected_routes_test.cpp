// The Connected AI routes over the wire, writeConnectedError's table, and
// the chat approval's packet and size rules.
#include "internal/server/connected_routes.h"

#include <gtest/gtest.h>

#include "internal/agent/connected_bounds.h"
#include "internal/core/strings.h"
#include "internal/platform/file.h"
#include "tests/server/harness.h"
#include "internal/demo/openai_standin.h"
#include "internal/demo/scripted_server.h"

namespace vemo::server::testing {
namespace {

using demo::OpenAIStandIn;
// The tests search stored files and response bodies for this exact text, so it must stay
// distinctive enough that a match can only mean the key itself got out.
constexpr std::string_view kConnectedRoutesKey = "sk-standin-0123456789abcdef";

// A served Harness whose session keeps its master key in the test folder
// and reaches the OpenAI stand-in.
struct ConnectedHarness {
  vemo::testing::TempDir keys;
  std::unique_ptr<OpenAIStandIn> openai;
  // Serving is held back because the constructor body still has to replace the protector and both
  // URLs. h.Serve() comes last, so no request can meet the default ones.
  Harness h{HarnessOptions{.serve = false}};
  ConnectedHarness() {
    auto oa = OpenAIStandIn::Start();
    EXPECT_OK(oa);
    openai = std::move(*oa);
    h.srv->Connected->protector = platform::NewFileSecretProtector(keys / "vemo");
    h.srv->Connected->modelsURL = openai->URL() + "/v1/models";
    h.srv->Connected->baseURL = openai->URL() + "/v1/responses";
    h.Serve();
  }
  std::string file() const { return h.dir / "connected.json"; }
};

// The steps build on each other in one session: no key, a remembered key, a chosen model, then
// nothing again. Moving a step changes the state that the later expectations rely on.
TEST(ConnectedRoutes, SetUpModelsChoiceAndForget) {
  ConnectedHarness c;
  auto& h = c.h;
  auto st = h.get("/api/connected-ai");
  ASSERT_OK(st);
  // The whole body is compared, including key order and the closing newline. With no key held,
  // session_only is true and remembered is false, and the model is empty instead of a default.
  EXPECT_EQ(
      st->Body,
      "{\"provider\":\"OpenAI\",\"model\":\"\",\"configured\":false,\"session_only\":true,\"remembered\":false}\n");

  // Both routes that need a key answer 409 while there is none. The model name sent next is well
  // formed, so the missing key is the only ground for refusing it.
  auto r = h.send("GET", "/api/connected-ai/models");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 409);
  EXPECT_EQ(r->Body, "Set up your OpenAI API key before refreshing models\n");
  r = h.send("PUT", "/api/connected-ai/model", R"({"model":"gpt-4o"})");
  EXPECT_EQ(r->Status, 409);
  EXPECT_EQ(r->Body, "Set up your OpenAI API key before choosing a model\n");
  // A key made only of blanks counts as no key and gets its own message, while a body that cannot
  // be read as the set-up JSON gets a different one. Both are 400, so only the text tells them
  // apart.
  r = h.send("PUT", "/api/connected-ai/session", R"({"key":"   ","remember":true})");
  EXPECT_EQ(r->Status, 400);
  EXPECT_EQ(r->Body, "OpenAI API key is required\n");
  r = h.send("PUT", "/api/connected-ai/session", "[[[");
  EXPECT_EQ(r->Status, 400);
  EXPECT_EQ(r->Body, "connected-AI setup requires a key\n");

  // The request names no model, so the reply shows the default one, and the blanks around the key
  // do not stop set-up. Asking to remember the key turns session_only off and remembered on.
  r = h.send("PUT", "/api/connected-ai/session",
             std::string(R"({"key":" )") + std::string(kConnectedRoutesKey) + R"( ","remember":true})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body,
            "{\"provider\":\"OpenAI\",\"model\":\"gpt-5.6-terra\",\"configured\":true,\"session_only\":false,"
            "\"remembered\":true}\n");
  // The file content is kept for two checks: the key must not be readable in it, and a later
  // refused request must leave it byte for byte the same.
  auto stored = platform::ReadFile(c.file());
  ASSERT_OK(stored);
  EXPECT_EQ(stored->find(kConnectedRoutesKey), std::string::npos);

  r = h.send("GET", "/api/connected-ai/models");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200) << r->Body;
  EXPECT_TRUE(r->Body.starts_with(R"({"provider":"OpenAI","current":"gpt-5.6-terra","models":[")")) << r->Body;
  EXPECT_EQ(r->Body.find(kConnectedRoutesKey), std::string::npos);
  // One request so far proves that the refresh refused with 409 above was never sent on. It is
  // also the starting count for the check after the cross-site requests.
  auto sent = c.openai->Requests(OpenAIStandIn::kModels);
  ASSERT_EQ(sent.size(), 1u);

  // Cross-site pages may not spend the key on a model list.
  r = h.raw("GET", "/api/connected-ai/models", h.host(), "Origin: http://evil.example\r\n");
  // The refusal speaks of mutations although this is a GET, because the route is guarded like one
  // that changes state. Either header alone, a foreign Origin or a cross-site Sec-Fetch-Site, is
  // enough.
  EXPECT_EQ(r->Status, 403);
  EXPECT_EQ(r->Body, "cross-site API mutations are not allowed\n");
  r = h.raw("GET", "/api/connected-ai/models", h.host(), "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(r->Status, 403);
  // The content-type rule does not apply to it.
  r = h.raw("GET", "/api/connected-ai/models", h.host(), "Content-Type: text/plain\r\n");
  EXPECT_EQ(r->Status, 200);
  // The second request is the text/plain one that got 200. The two 403 answers added nothing to
  // the count.
  EXPECT_EQ(c.openai->Requests(OpenAIStandIn::kModels).size(), 2u) << "refused requests never reach OpenAI";

  r = h.send("PUT", "/api/connected-ai/model", R"({"model":"gpt 4o"})");
  EXPECT_EQ(r->Status, 400);
  EXPECT_EQ(r->Body, "model name contains unsupported characters\n");
  EXPECT_EQ(*platform::ReadFile(c.file()), *stored) << "a refused request leaves connected.json as it was";
  // A name is checked for its characters and not against the model list, so a well-formed but
  // unknown model is accepted.
  r = h.send("PUT", "/api/connected-ai/model", R"({"model":"not-in-any-list"})");
  EXPECT_EQ(r->Status, 200);
  EXPECT_TRUE(core::Contains(r->Body, "\"model\":\"not-in-any-list\""));

  // The second round deletes when nothing is left and must get the same answer, so a client can
  // repeat the call without harm.
  for (int i = 0; i < 2; i++) {
    r = h.send("DELETE", "/api/connected-ai/session");
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, "{\"cleared\":true}\n");
  }
  // Forgetting has to reach both places: the file on disk and the state held in memory.
  EXPECT_FALSE(platform::Stat(c.file()).has_value());
  EXPECT_FALSE(h.srv->Connected->Status().Configured);
}

TEST(ConnectedRoutes, ModelListFailuresGetTheirStatus) {
  ConnectedHarness c;
  auto& h = c.h;
  // The key is set directly on the session and not through the route, so it is held in memory and
  // the test is only about refreshing.
  ASSERT_OK(h.srv->Connected->Configure(kConnectedRoutesKey, ""));
  struct Case {
    int status;
    std::string message;
    int want;
  };
  // A 503, for example, becomes "OpenAI is temporarily unavailable; the current model is
  // unchanged", and that text maps to 422. The two 429 rows take different wordings, exhausted
  // quota and rate limit, and both stay 429. A 404 or 408 is no fault of the browser's request and
  // becomes 502.
  std::vector<Case> cases = {
      {401, "Incorrect API key provided", 401},
      {403, "denied", 403},
      {404, "nothing", 502},
      {408, "slow", 502},
      {429, "You exceeded your current quota", 429},
      {429, "Rate limit reached", 429},
      {503, "overloaded", 422},
      {500, "oops", 422},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.status);
    // The previous case's fault has to go first, or it could answer in place of the one under
    // test.
    c.openai->ClearFaults(OpenAIStandIn::kModels);
    c.openai->FailWith(OpenAIStandIn::kModels, 0, cs.status, cs.message);
    auto r = h.send("GET", "/api/connected-ai/models");
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, cs.want) << r->Body;
    EXPECT_TRUE(r->Body.starts_with("refresh OpenAI models: OpenAI ")) << r->Body;
    EXPECT_EQ(r->Body.find(kConnectedRoutesKey), std::string::npos);
  }
  c.openai->ClearFaults(OpenAIStandIn::kModels);
  c.openai->FailWith(OpenAIStandIn::kModels, 0, 401, "bad key");
  auto r = h.send("GET", "/api/connected-ai/models");
  EXPECT_EQ(
      r->Body,
      "refresh OpenAI models: OpenAI rejected the session key; remove it in Settings and add a current API key\n");
  EXPECT_TRUE(h.srv->Connected->Status().Configured) << "a failed refresh leaves the session";
}

// Requests from another address (rewritten before the routes see them).
TEST(ConnectedRoutes, OnlyThisComputerReachesTheKeyRoutes) {
  // This harness is never served. Its route handler is taken out and called from another server,
  // which can alter the request on the way.
  Harness h{HarnessOptions{.standins = false, .serve = false}};
  ASSERT_OK(h.srv->Connected->Configure(kConnectedRoutesKey, ""));
  auto routes = h.srv->Routes();
  auto ts = demo::ScriptedServer::Start();
  ASSERT_OK(ts);
  // The remote address is the part made foreign, while the host still names loopback and the peer
  // owner is set to true. A refusal therefore has to come from the address. The handler is
  // captured by copy and so does not depend on the local variable.
  ASSERT_OK((*ts)->Handle("/", [routes](httpserver::ResponseWriter& w, httpserver::Request& r) {
    r.RemoteAddr = "10.0.0.2:4000";
    r.ConnValue = PeerOwner{true};
    r.Host = "127.0.0.1:8080";
    routes(w, r);
  }));
  const std::string deny =
      "Connected AI is available only from this computer's local VE MO session. Keep the API key private.\n";
  struct Case {
    std::string method, path, body;
  };
  // Each request would be well formed if it came from this computer, and it carries the JSON
  // content type, so neither the body nor the content-type rule can explain the 403.
  for (const Case& cs : std::vector<Case>{{"PUT", "/api/connected-ai/session", R"({"key":"sk-x"})"},
                                          {"GET", "/api/connected-ai/models", ""},
                                          {"PUT", "/api/connected-ai/model", R"({"model":"o3"})"},
                                          {"DELETE", "/api/connected-ai/session", ""}}) {
    SCOPED_TRACE(cs.method + " " + cs.path);
    auto r = testsupport::RawRequest((*ts)->Port(), cs.method, cs.path, "Content-Type: application/json\r\n", cs.body);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 403);
    EXPECT_EQ(r->Body, deny);
  }
  // The plain status route stays open to the other address; its JSON says whether a key is
  // configured but does not carry the key.
  auto r = testsupport::RawRequest((*ts)->Port(), "GET", "/api/connected-ai");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  // The refused calls included a change to o3 and a delete. The session still being configured
  // with the default model shows that the refusal comes before any effect.
  auto st = h.srv->Connected->Status();
  EXPECT_TRUE(st.Configured);
  EXPECT_EQ(st.Model, "gpt-5.6-terra");
}

// The status is chosen from the wording of the message alone, so rewording an error in the session
// or the writer can change the HTTP status without any other sign.
TEST(ConnectedErrors, StatusTable) {
  struct Case {
    std::string text;
    int status;
  };
  // Several rows are near twins that must not be merged. "Temporarily unavailable" is 422 when the
  // current model is unchanged but 503 when nothing was saved, and a rejected session key is 401
  // while a rejected request is 502. The last row, in capitals, shows that letter case does not
  // matter.
  const Case cases[] = {
      {"OpenAI rejected the session key; remove it in Settings and add a current API key", 401},
      {"OpenAI denied this key or project's access; check the API project's permissions", 403},
      {"OpenAI denied this key or project's access; check the API project's permissions, then review a new request",
       403},
      {"OpenAI API credits or project budget are exhausted; the current model is unchanged", 429},
      {"OpenAI API credits or project budget are exhausted; the session key is still available, and nothing was saved",
       429},
      {"OpenAI rate limit reached; wait briefly before refreshing models again", 429},
      {"OpenAI rate limit reached; wait briefly, then review a new request to retry", 429},
      {"OpenAI model \"x\" is unavailable to this API project; choose another model in Settings", 422},
      {"OpenAI model refresh is unavailable in this session", 422},
      {"OpenAI is temporarily unavailable; the current model is unchanged", 422},
      {"OpenAI is temporarily unavailable; nothing was saved and you can review a new request to retry", 503},
      {"OpenAI request timed out; nothing was saved and you can review a new request to retry", 504},
      {"OpenAI could not be reached to refresh models; the current model is unchanged", 502},
      {"OpenAI model refresh was cancelled", 502},
      {"OpenAI returned an unexpectedly large model list; the current model is unchanged", 502},
      {"OpenAI returned an unreadable model list; the current model is unchanged", 502},
      {"OpenAI returned no recognizable text-writing models; the current model is unchanged", 502},
      {"OpenAI could not be reached; check the internet connection and try a newly reviewed request", 502},
      {"OpenAI could not use model \"x\"; choose an available model in Settings, then review a new request", 502},
      {"OpenAI rejected this request; reduce the selected material or choose another model, then review a new request",
       502},
      {"OpenAI response did not contain answer text", 502},
      {"OPENAI RATE LIMIT", 429},
  };
  for (const auto& c : cases) EXPECT_EQ(connectedErrorStatus(c.text), c.status) << c.text;
}

// The evidence mode has blanks and a capital on purpose, so a test can see it normalised. Request
// count, size and token are left unset, since issuing the approval fills them in.
agent::ConnectedPreview previewOf(std::string question, std::vector<agent::OutboundPassage> passages) {
  agent::ConnectedPreview p;
  p.Provider = "OpenAI";
  p.Model = "gpt-4o";
  p.EvidenceMode = " Strict ";
  p.Question = std::move(question);
  p.Passages = std::move(passages);
  return p;
}

// These fields mark a reply as waiting for permission. A reply without them passes through
// issueChatApproval unchanged, with no preview and no error.
agent::Reply needsPermission(agent::ConnectedPreview p) {
  agent::Reply r;
  r.NeedsConnectedPermission = true;
  r.AnswerMode = "connected_ready";
  r.ConnectedPreview = std::move(p);
  return r;
}

TEST(ChatApproval, IssueFixesThePreviewAndConsumeChecksIt) {
  Harness h{HarnessOptions{.standins = false, .serve = false}};
  auto& s = *h.srv;
  agent::Reply none = needsPermission(previewOf("q", {}));
  EXPECT_EQ(s.issueChatApproval(none).message(),
            "set up your OpenAI API key in Settings before reviewing a Connected AI request");
  ASSERT_OK(s.Connected->Configure(kConnectedRoutesKey, "gpt-4o"));
  agent::Reply plain;
  ASSERT_OK(s.issueChatApproval(plain));
  EXPECT_FALSE(plain.ConnectedPreview.has_value());

  agent::Reply r = needsPermission(previewOf("why?", {{1, "T", "S", "text", "doc"}, {2, "T2", "", "more", "b"}}));
  // A count set beforehand is not trusted: issuing overwrites the 5 with 1.
  r.ConnectedPreview->RequestCount = 5;
  ASSERT_OK(s.issueChatApproval(r));
  const auto& p = *r.ConnectedPreview;
  EXPECT_EQ(p.EvidenceMode, "strict");
  EXPECT_EQ(p.RequestCount, 1);
  // The question gives 4 bytes, the first passage 1 + 1 + 4 + 3 = 9 and the second 2 + 0 + 4 + 1 =
  // 7. Provider, model, mode and passage numbers are not counted.
  EXPECT_EQ(p.PayloadBytes, 4 + (1 + 1 + 4 + 3) + (2 + 0 + 4 + 1));  // 20
  EXPECT_EQ(p.ApprovalToken.size(), 48u);
  // The approval is bound to this packet, so its field names, order and content are fixed here.
  // The token is not in it, which is why a preview may be presented with or without its token
  // filled in.
  auto packet = core::json::Marshal(chatApprovalPacket(p));
  ASSERT_OK(packet);
  EXPECT_EQ(
      *packet,
      R"({"provider":"OpenAI","model":"gpt-4o","evidence_mode":"strict","question":"why?","passages":[{"n":1,"title":"T","section":"S","text":"text","basis":"doc"},{"n":2,"title":"T2","section":"","text":"more","basis":"b"}],"request_count":1,"payload_bytes":20})");

  // Each packet field changed, a tampered size, a second request: refused.
  struct Case {
    // tokenUsed says whether the attempt gets as far as the approval store. Presenting a token
    // there uses it up even when the packet is wrong.
    std::string name;
    std::function<void(agent::ConnectedPreview&)> change;
    bool tokenUsed;
  };
  // Several changes keep the size at 20: "why!" is as long as "why?", "mord" as long as "more",
  // and a swap moves no bytes in or out. Only the packet comparison can catch those. A request
  // count of 2 or a size of 21 fails the earlier checks, so the token survives.
  std::vector<Case> cases = {
      {"provider", [](auto& q) { q.Provider = "Other"; }, true},
      {"model", [](auto& q) { q.Model = "o3"; }, true},
      {"evidence mode", [](auto& q) { q.EvidenceMode = "open"; }, true},
      {"question", [](auto& q) { q.Question = "why!"; }, true},
      {"passage text", [](auto& q) { q.Passages[1].Text = "mord"; }, true},
      {"passage order", [](auto& q) { std::swap(q.Passages[0], q.Passages[1]); }, true},
      {"passage number", [](auto& q) { q.Passages[0].N = 3; }, true},
      {"request count 2", [](auto& q) { q.RequestCount = 2; }, false},
      {"payload bytes tampered", [](auto& q) { q.PayloadBytes = 21; }, false},
      {"unchanged", [](auto&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs its own approval, because most attempts use up the token.
    agent::Reply fresh = needsPermission(previewOf("why?", {{1, "T", "S", "text", "doc"}, {2, "T2", "", "more", "b"}}));
    ASSERT_OK(s.issueChatApproval(fresh));
    agent::ConnectedPreview q = *fresh.ConnectedPreview;
    std::string token = q.ApprovalToken;
    q.ApprovalToken.clear();
    c.change(q);
    bool unchanged = c.name == "unchanged";
    // Only the unchanged preview passes. The same token is then tried with the right preview,
    // which also shows that a successful use cannot be repeated.
    EXPECT_EQ(s.consumeChatApproval(q, token), unchanged);
    // A refusal before the store leaves the token for the right preview.
    EXPECT_EQ(s.consumeChatApproval(*fresh.ConnectedPreview, token), !c.tokenUsed);
  }
  // This token was never presented before, so the missing preview is the reason for the refusal.
  EXPECT_FALSE(s.consumeChatApproval(std::nullopt, p.ApprovalToken));
}

// The size bound to the approval is the engine's own count: a preview the
// engine built and sized is issued unchanged and consumed on the second
// pass, and both sides read the size through the one seam.
TEST(ChatApproval, PayloadSizeIsTheEnginesCount) {
  Harness h{HarnessOptions{.standins = false, .serve = false}};
  auto& s = *h.srv;
  ASSERT_OK(s.Connected->Configure(kConnectedRoutesKey, "gpt-4o"));
  agent::AnswerOptions opts;
  opts.ConnectedProvider = "OpenAI";
  opts.ConnectedModel = "gpt-4o";
  // The umlaut makes bytes and characters differ: this question has 23 characters but 24 bytes in
  // UTF-8. A count by characters would not match the engine's.
  const std::string question = "Wie lang ist die Förde?";
  std::vector<agent::Source> sources(2);
  sources[0].N = 1;
  sources[0].Title = "Küste";
  sources[0].Section = "Flüsse › Förde";
  sources[0].Text = "Die Förde ist 17 km lang. ✓";
  sources[0].Basis = "doc";
  sources[1].N = 2;
  sources[1].Title = "Notiz";
  sources[1].Text = "längs der Küste";
  sources[1].Basis = "note";
  // Each call builds the reply again from the same inputs, as the second pass does when the
  // approved request comes back.
  auto engineReply = [&] { return agent::connectedPermissionReply({"t"}, "Guided", question, sources, opts); };

  agent::Reply first = engineReply();
  ASSERT_TRUE(first.ConnectedPreview.has_value());
  const int64_t engineBytes = first.ConnectedPreview->PayloadBytes;
  ASSERT_TRUE(static_cast<bool>(s.connectedPayloadBytes));
  EXPECT_EQ(s.connectedPayloadBytes(*first.ConnectedPreview), engineBytes);
  EXPECT_EQ(engineBytes, agent::ConnectedPreviewBytes(question, first.ConnectedPreview->Passages));
  ASSERT_OK(s.issueChatApproval(first));
  EXPECT_EQ(first.ConnectedPreview->PayloadBytes, engineBytes) << "the person reviews the engine's size";
  EXPECT_TRUE(s.consumeChatApproval(engineReply().ConnectedPreview, first.ConnectedPreview->ApprovalToken))
      << "the renewed, identical preview is accepted";

  // Both the issue and the consumption ask the seam.
  s.connectedPayloadBytes = [](const agent::ConnectedPreview& p) {
    // One extra byte makes it visible which count was used, since the engine's own would otherwise
    // be identical.
    return agent::ConnectedPreviewBytes(p.Question, p.Passages) + 1;
  };
  agent::Reply second = engineReply();
  ASSERT_OK(s.issueChatApproval(second));
  EXPECT_EQ(second.ConnectedPreview->PayloadBytes, engineBytes + 1);
  std::string token = second.ConnectedPreview->ApprovalToken;
  // The renewed preview carries the engine's size while the seam now gives one more. That mismatch
  // is refused before the store is asked, so the token can still be used below.
  EXPECT_FALSE(s.consumeChatApproval(engineReply().ConnectedPreview, token)) << "sized apart from the seam";
  agent::ConnectedPreview issued = *second.ConnectedPreview;
  issued.ApprovalToken.clear();
  EXPECT_TRUE(s.consumeChatApproval(issued, token)) << "the refusal above left the token";
}

TEST(ChatApproval, SizeBounds) {
  Harness h{HarnessOptions{.standins = false, .serve = false}};
  ASSERT_OK(h.srv->Connected->Configure(kConnectedRoutesKey, ""));
  const std::string tooLarge = "Connected AI preview is too large; shorten the question or selected material";
  // Two limits apply: 8192 bytes for the question and 65536 for everything. The first row gives
  // 8192 + 57342 + 2 = 65536 and passes, and the third has one byte more. The second totals only
  // 8205 but its question is one byte too long.
  struct Case {
    size_t question;
    size_t text;
    bool ok;
  };
  // The passage carries title "t" and basis "b" (2 bytes) besides its text.
  const Case cases[] = {
      {8192, 65536 - 8192 - 2, true}, {8193, 10, false}, {8192, 65536 - 8192 - 1, false}, {1, 65536 - 3, true}};
  for (const auto& c : cases) {
    agent::Reply r =
        needsPermission(previewOf(std::string(c.question, 'q'), {{1, "t", "", std::string(c.text, 'x'), "b"}}));
    auto err = h.srv->issueChatApproval(r);
    if (c.ok) {
      EXPECT_OK(err);
      EXPECT_FALSE(r.ConnectedPreview->ApprovalToken.empty());
    } else {
      EXPECT_EQ(err.message(), tooLarge);
      // A refused preview must come back without a token, so that nothing can be approved with it.
      EXPECT_TRUE(r.ConnectedPreview->ApprovalToken.empty());
    }
  }
  // Only the two accepted rows left an approval behind; a refusal stores nothing.
  EXPECT_EQ(h.srv->Connected->approvalCount(), 2u);
}

TEST(DraftPreview, Rules) {
  // The sources are equal copies with nothing but text, so the total is simply the topic length
  // plus n times the text length.
  auto preview = [](std::string topic, size_t n, size_t text) {
    connectedDraftPreview p;
    p.Topic = std::move(topic);
    agent::WorkingSource s;
    s.Text = std::string(text, 'x');
    p.Sources.assign(n, s);
    return p;
  };
  struct Case {
    connectedDraftPreview p;
    std::string want;
  };
  // The third row breaks both the topic limit and the source limit, and the topic is reported
  // first. In the last two rows 8192 + 57344 = 65536 still fits, while 57345 makes the total one
  // byte too large.
  std::vector<Case> cases = {
      {preview("topic", 12, 10), ""},
      {preview("topic", 13, 10), "Connected AI can review at most 12 selected sources in one request"},
      {preview(std::string(8193, 't'), 13, 10), "Connected AI topic is too long; keep it under 8192 characters"},
      {preview(std::string(8192, 't'), 1, 65536 - 8192), ""},
      {preview(std::string(8192, 't'), 1, 65536 - 8191),
       "Connected AI preview is too large; select fewer sources or shorter excerpts"},
  };
  for (const auto& c : cases) {
    core::Error err = validateConnectedDraftPreview(c.p);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
  // Every counted field adds up; the doc id, excerpt and basis do not.
  agent::WorkingSource s;
  s.DocID = "d";
  s.Title = "ab";
  s.Section = "cde";
  s.Text = "f";
  s.SummaryHint = "gh";
  s.Excerpt = "not counted";
  s.Basis = "Original source";
  // Title 2, section 3, text 1 and summary hint 2 make 8 for each source. With a topic of 5 bytes
  // the two sources give 21.
  EXPECT_EQ(draftPreviewBytes("topic", {s, s}), 5 + 2 * 8);

  // The JSON form: empty optional keys and a zero import job left out.
  connectedDraftPreviewResponse r;
  r.Provider = "OpenAI";
  r.Model = "m";
  r.Topic = "t";
  r.Sources = {s};
  r.RequestCount = 1;
  r.PayloadBytes = 9;
  r.ApprovalToken = "tok";
  auto js = core::json::Marshal(r);
  ASSERT_OK(js);
  EXPECT_EQ(*js,
            R"({"provider":"OpenAI","model":"m","topic":"t","sources":[{"doc_id":"d","title":"ab","section":"cde",)"
            R"("excerpt":"not counted","basis":"Original source","text":"f","summary_hint":"gh"}],)"
            R"("request_count":1,"payload_bytes":9,"approval_token":"tok"})");
  r.Category = "insight";
  r.ImportJobID = 4;
  js = core::json::Marshal(r);
  ASSERT_OK(js);
  // Once set, the optional keys have fixed places: category between topic and sources, and the
  // import job between the size and the token.
  EXPECT_NE(js->find(R"("topic":"t","category":"insight","sources")"), std::string::npos) << *js;
  EXPECT_NE(js->find(R"("payload_bytes":9,"import_job_id":4,"approval_token":"tok"})"), std::string::npos) << *js;
}

}  // namespace
}  // namespace vemo::server::testing
