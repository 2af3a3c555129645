// The Connected AI session: set-up, the remembered key sealed at rest, the
// model list against the OpenAI stand-in, and the single-use approvals.
#include "internal/server/connected_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/core/encoding.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "internal/demo/openai_standin.h"
#include "tests/support/temp_dir.h"
#include "internal/demo/scripted_server.h"

namespace vemo::server {
namespace {

using demo::OpenAIStandIn;
// Errors and stored files are searched for this text, so each check needs the very key that the
// session was given.
constexpr std::string_view kConnectedSessionKey = "sk-standin-0123456789abcdef";

// The data folder and the master key's folder are kept apart, and one protector serves every
// session. Calling open() again therefore behaves like a restart on the same computer, with the
// same store and the same master key.
struct Fixture {
  vemo::testing::TempDir dir;
  vemo::testing::TempDir keys;
  std::shared_ptr<platform::SecretProtector> protector = platform::NewFileSecretProtector(keys / "vemo");
  std::unique_ptr<connectedSession> open() {
    auto s = std::make_unique<connectedSession>();
    // The protector has to be in place before UseStore, because UseStore loads connected.json and
    // needs it to open the sealed key.
    s->protector = protector;
    s->UseStore(dir.path());
    return s;
  }
  std::string file() const { return dir / "connected.json"; }
};

// A missing file gives 0xffff, which matches none of the modes the tests expect, so absence fails
// the check and is not mistaken for a mode.
uint32_t modeOf(const std::string& p) {
  auto st = platform::Stat(p);
  return st ? st->Perm() : 0xffff;
}

TEST(ConnectedSession, RememberSealsTheKeyAndReloads) {
  Fixture f;
  auto s = f.open();
  // The blanks around the key are accepted and the empty model name selects the default.
  ASSERT_OK(s->ConfigureRemember(std::string("  ") + std::string(kConnectedSessionKey) + " \t", ""));
  auto st = s->Status();
  EXPECT_EQ(st.Model, "gpt-5.6-terra");
  EXPECT_TRUE(st.Configured);
  EXPECT_FALSE(st.SessionOnly);
  EXPECT_TRUE(st.Remembered);
  auto js = core::json::Marshal(st);
  ASSERT_OK(js);
  EXPECT_EQ(
      *js, R"({"provider":"OpenAI","model":"gpt-5.6-terra","configured":true,"session_only":false,"remembered":true})");

  auto raw = platform::ReadFile(f.file());
  ASSERT_OK(raw);
  EXPECT_EQ(raw->find(kConnectedSessionKey), std::string::npos) << "the key is stored sealed, never in plain";
  // File modes allow only the owner to read the sealed store and the master key, and only the
  // owner to enter the key's folder.
  EXPECT_EQ(modeOf(f.file()), 0600u);
  EXPECT_EQ(modeOf(f.keys / "vemo"), 0700u);
  EXPECT_EQ(modeOf(f.keys / "vemo/secret.key"), 0600u);
  // Provider and model stay readable in the file; only the key's value is sealed.
  EXPECT_TRUE(raw->starts_with(R"({"provider":"OpenAI","model":"gpt-5.6-terra","key":")")) << *raw;

  // The second session got nothing from the first one directly, so a writer that has a key proves
  // the sealed key was read back from disk and opened.
  auto again = f.open();
  EXPECT_TRUE(again->Status().Remembered);
  auto [w, ws] = again->Writer();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->HasKey());

  // This-run-only set-up withdraws the remembered key.
  ASSERT_OK(again->Configure(kConnectedSessionKey, "gpt-4o"));
  // The file is gone and a new session finds nothing. Otherwise a key meant for this run only
  // would leave the older one to return at the next start.
  EXPECT_FALSE(platform::Stat(f.file()).has_value());
  EXPECT_FALSE(f.open()->Status().Configured);
}

TEST(ConnectedSession, UnreadableStoresLeaveSessionUnconfiguredAndFileUntouched) {
  Fixture f;
  {
    auto s = f.open();
    ASSERT_OK(s->ConfigureRemember(kConnectedSessionKey, "gpt-4o"));
  }
  // The good content is kept as the base for the tampered case and is used as it stands for the
  // case with the missing master key.
  auto sealed = platform::ReadFile(f.file());
  ASSERT_OK(sealed);
  // Tamper with the ciphertext (past the 18-byte form tag and the 12-byte
  // nonce, so base64 characters 40 on).
  std::string tampered = *sealed;
  // The search lands on the opening of the key field, 7 characters long, and 48 more go into its
  // value. The 30 bytes of tag and nonce fill 40 base64 characters, so the change falls 8
  // characters into the ciphertext. Swapping A and B keeps the base64 valid, which leaves the
  // sealing itself to notice.
  size_t at = tampered.find("\"key\":\"") + 7 + 48;
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string content;
    // When set, the session gets a protector over a new, empty folder, so a perfectly good file
    // meets the wrong computer's keys.
    bool dropMasterKey = false;
  };
  std::vector<Case> cases = {
      {"not json", "{not json", false},
      {"blank key", R"({"provider":"OpenAI","model":"gpt-4o","key":"   "})", false},
      {"tampered ciphertext", tampered, false},
      {"master key missing", *sealed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.dir.Write("connected.json", c.content);
    vemo::testing::TempDir otherKeys;
    auto s = std::make_unique<connectedSession>();
    s->protector = c.dropMasterKey ? platform::NewFileSecretProtector(otherKeys / "vemo") : f.protector;
    s->UseStore(f.dir.path());
    EXPECT_FALSE(s->Status().Configured);
    // An unreadable file may still be good, as in the last case, where only the master key is
    // absent. Overwriting or deleting it on load would lose a key that could be opened later.
    EXPECT_EQ(*platform::ReadFile(f.file()), c.content);
    EXPECT_FALSE(platform::Stat(otherKeys / "vemo").has_value()) << "opening never creates a master key";
  }
}

TEST(ConnectedSession, PlainKeyIsSealedAtOnceOnLoad) {
  Fixture f;
  // The stored model contains a space and so breaks the naming rule. Loading replaces it with the
  // default and still keeps the key.
  f.dir.Write("connected.json",
              std::string(R"({"provider":"OpenAI","model":"bad model","key":")") + std::string(kConnectedSessionKey) + "\"}");
  auto s = f.open();
  auto st = s->Status();
  EXPECT_TRUE(st.Remembered);
  EXPECT_EQ(st.Model, "gpt-5.6-terra");
  // No set-up call was made, so opening the store must itself have rewritten the file with the key
  // sealed and the mode narrowed to the owner.
  auto raw = platform::ReadFile(f.file());
  ASSERT_OK(raw);
  EXPECT_EQ(raw->find(kConnectedSessionKey), std::string::npos);
  EXPECT_EQ(modeOf(f.file()), 0600u);
  // One more start shows that the rewritten file can be opened again, and not merely that the
  // plain key has gone.
  EXPECT_TRUE(f.open()->Status().Configured);
}

TEST(ConnectedSession, SetUpRefusalsLeaveSessionAsItWas) {
  Fixture f;
  auto s = f.open();
  ASSERT_OK(s->ConfigureRemember(kConnectedSessionKey, "gpt-4o"));
  auto before = platform::ReadFile(f.file());
  // Eighty characters is the longest name allowed; one more is refused.
  std::string m80(80, 'a');
  EXPECT_OK(s->SetModel(m80));
  EXPECT_OK(s->SetModel("ft:gpt-4o-mini:org:custom:9aB"));
  EXPECT_ERR(s->SetModel(m80 + "a"));
  // The refused names cover a space, a slash, a letter outside ASCII and the empty name. An empty
  // name means the default during set-up but is an error when choosing a model.
  for (std::string_view bad : {"gpt 4o", "gpt/4o", "gpt-4ö", ""}) {
    auto err = s->SetModel(bad);
    ASSERT_ERR(err);
    EXPECT_EQ(err.message(), "model name contains unsupported characters");
  }
  // The last accepted name is still in force, so neither the name that was too long nor the bad
  // ones changed anything.
  EXPECT_EQ(s->Status().Model, "ft:gpt-4o-mini:org:custom:9aB");
  EXPECT_EQ(s->Configure("  ", "gpt-4o").message(), "OpenAI API key is required");
  EXPECT_EQ(s->ConfigureRemember(kConnectedSessionKey, "a b").message(), "model name contains unsupported characters");
  EXPECT_TRUE(s->Status().Remembered);

  // UseStore was never called on this session, so it has nowhere to keep a file. It must say so
  // and stay unconfigured, and not quietly hold the key in memory when the caller asked for it to
  // be remembered.
  connectedSession noFolder;
  noFolder.protector = f.protector;
  EXPECT_EQ(noFolder.ConfigureRemember(kConnectedSessionKey, "").message(),
            "this VE MO session has no data folder, so the key can only be held in memory");
  EXPECT_EQ(noFolder.SetModel("gpt-4o").message(), "set up your OpenAI API key before choosing a model");
  EXPECT_FALSE(noFolder.Status().Configured);

  // No protector at all: remembering fails with the cause, nothing changes.
  auto none = f.open();
  // The protector is removed only after opening, so this session already holds the remembered key
  // and has something to lose when the new set-up fails.
  none->protector = nullptr;
  auto err = none->ConfigureRemember("sk-other", "gpt-4o");
  ASSERT_ERR(err);
  EXPECT_TRUE(err.message().starts_with("the key could not be kept on this computer: ")) << err.message();
  // The message carries the cause of the failure, and the cause must not repeat the key that was
  // just submitted.
  EXPECT_EQ(err.message().find("sk-other"), std::string::npos);
  EXPECT_TRUE(none->Status().Remembered);
}

TEST(ConnectedSession, ClearKeepsFileForgetDeletesIt) {
  Fixture f;
  auto s = f.open();
  ASSERT_OK(s->ConfigureRemember(kConnectedSessionKey, ""));
  // Clear empties the memory of this session alone. The file remains, so the next session opened
  // on the folder is configured again; Forget removes both.
  s->Clear();
  EXPECT_EQ(s->Status().Model, "");
  EXPECT_FALSE(s->Status().Configured);
  EXPECT_TRUE(platform::Stat(f.file()).has_value());
  auto t = f.open();
  EXPECT_TRUE(t->Status().Configured);
  t->Forget();
  EXPECT_FALSE(t->Status().Configured);
  EXPECT_FALSE(platform::Stat(f.file()).has_value());
  // Forgetting once more, with no file left, must do no harm.
  t->Forget();
}

TEST(ConnectedModels, PriorityFilterAndBounds) {
  // The list mixes models that write text with ones for audio, images, embeddings and moderation.
  // It also has gpt-4o twice and one name with blanks around it, to show that names are trimmed
  // and duplicates dropped.
  std::vector<std::string> ids = {"o3",
                                  "gpt-4o",
                                  "gpt-5.6-luna",
                                  "gpt-5.6-terra",
                                  "gpt-5.6",
                                  "gpt-5.6-sol",
                                  "gpt-5.6-mini",
                                  "gpt-4o-audio-preview",
                                  "text-embedding-3-large",
                                  "gpt-image-1",
                                  "codex-mini",
                                  "omni-moderation-latest",
                                  "chatgpt-4o-latest",
                                  "babbage-002",
                                  "ft:davinci-002:org::x",
                                  "o4-mini",
                                  "ft:gpt-4o-mini:org::abc",
                                  "gpt-4o",
                                  " gpt-5.1 "};
  OpenAIStandIn::Options o;
  o.Models.clear();
  for (const auto& id : ids) o.Models.push_back({id});
  auto oa = OpenAIStandIn::Start(o);
  ASSERT_OK(oa);
  connectedSession s;
  s.modelsURL = (*oa)->URL() + "/v1/models";
  ASSERT_OK(s.Configure(kConnectedSessionKey, "gpt-4o"));
  auto cat = s.AvailableModels(core::Context::Background());
  ASSERT_OK(cat);
  EXPECT_EQ(cat->Current, "gpt-4o");
  // Ten of the 19 names remain: eight are filtered out and one is a duplicate. The order is not
  // the server's: gpt-5.6-terra leads although it came fourth, o4-mini goes before o3, and the
  // fine-tuned model comes last.
  EXPECT_EQ(cat->Models,
            (std::vector<std::string>{"gpt-5.6-terra", "gpt-5.6", "gpt-5.6-sol", "gpt-5.6-luna", "gpt-5.6-mini",
                                      "gpt-5.1", "gpt-4o", "o4-mini", "o3", "ft:gpt-4o-mini:org::abc"}));
  // Refreshing only reads; the chosen model stays although others rank above it.
  EXPECT_EQ(s.Status().Model, "gpt-4o");
  auto reqs = (*oa)->Requests(OpenAIStandIn::kModels);
  ASSERT_EQ(reqs.size(), 1u);
}

// The filter against the service's own refusal: every model kept from the
// stand-in's realistic list writes text; every one /v1/responses refuses
// was left out.
TEST(ConnectedModels, KeptModelsWriteAndRefusedOnesAreLeftOut) {
  auto oa = OpenAIStandIn::Start();
  ASSERT_OK(oa);
  connectedSession s;
  s.modelsURL = (*oa)->URL() + "/v1/models";
  s.baseURL = (*oa)->URL() + "/v1/responses";
  ASSERT_OK(s.Configure(kConnectedSessionKey, ""));
  auto cat = s.AvailableModels(core::Context::Background());
  ASSERT_OK(cat);
  ASSERT_FALSE(cat->Models.empty());
  for (const auto& id : cat->Models) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(OpenAIStandIn::textModel(id));
    ASSERT_OK(s.SetModel(id));
    // The writer is fetched after SetModel in each round, so that it is built for the model just
    // chosen.
    auto [w, st] = s.Writer();
    ASSERT_NE(w, nullptr);
    auto g = w->GenerateStream(core::Context::Background(), "system", "hello", nullptr);
    EXPECT_OK(g.Err);
    EXPECT_FALSE(g.Text.empty());
  }
  int refused = 0;
  for (const auto& m : OpenAIStandIn::DefaultModels()) {
    if (OpenAIStandIn::textModel(m.ID)) continue;
    refused++;
    EXPECT_EQ(std::ranges::find(cat->Models, m.ID), cat->Models.end()) << m.ID;
    // This writer is built directly and not through the session, because the test must ask for
    // models that the filtered list does not offer.
    auto w = llm::NewOpenAIAt(kConnectedSessionKey, m.ID, (*oa)->URL() + "/v1/responses");
    auto g = w->GenerateStream(core::Context::Background(), "system", "hello", nullptr);
    EXPECT_ERR(g.Err) << m.ID;
    EXPECT_EQ(g.Err.message().find(kConnectedSessionKey), std::string::npos);
  }
  EXPECT_GT(refused, 5);
}

// A model-list server answering whatever body the test sets.
struct RawModels {
  std::unique_ptr<demo::ScriptedServer> srv;
  std::string body;
  int status = 200;
  RawModels() {
    auto s = demo::ScriptedServer::Start();
    EXPECT_OK(s);
    srv = std::move(*s);
    // The handler captures this object and reads status and body when a request arrives, so a test
    // can change them between two refreshes without a new server. Changing them while a request is
    // running would be a race.
    EXPECT_OK(srv->HandleRecorded("GET /v1/models", [this](const auto&, auto&, auto&) {
      demo::Reply r;
      r.Status = status;
      r.Body = body;
      return std::optional<demo::Reply>(r);
    }));
  }
};

// The ids start at 100000 so that all have six digits and sort alike as text and as numbers. A
// padTo of 0 adds nothing. Otherwise spaces are put before the final brace, where JSON allows
// them, until the body has exactly padTo bytes.
std::string listOf(size_t n, size_t padTo = 0) {
  std::string b = R"({"data":[)";
  for (size_t i = 0; i < n; i++) {
    if (i) b += ",";
    b += R"({"id":"gpt-4o-)" + std::to_string(100000 + i) + "\"}";
  }
  b += "]";
  if (padTo > b.size() + 1) b += std::string(padTo - b.size() - 1, ' ');
  return b + "}";
}

TEST(ConnectedModels, BodyBoundAndCap) {
  RawModels m;
  connectedSession s;
  s.modelsURL = m.srv->URL() + "/v1/models";
  ASSERT_OK(s.Configure(kConnectedSessionKey, ""));
  m.body = listOf(600);
  auto cat = s.AvailableModels(core::Context::Background());
  ASSERT_OK(cat);
  // Of 600 models the first 500 are kept, so the last one is number 100499. The rest are dropped
  // without an error.
  ASSERT_EQ(cat->Models.size(), 500u);
  EXPECT_EQ(cat->Models.front(), "gpt-4o-100000");
  EXPECT_EQ(cat->Models.back(), "gpt-4o-100499");

  m.body = listOf(3, 2097152);
  // The exact size is checked first, because the limit is tested to the byte: 2097152 is accepted
  // and one more is refused. With only three models in the body, the cap on their number plays no
  // part.
  ASSERT_EQ(m.body.size(), 2097152u);
  EXPECT_OK(s.AvailableModels(core::Context::Background()));
  m.body = listOf(3, 2097153);
  EXPECT_EQ(s.AvailableModels(core::Context::Background()).error().message(),
            "OpenAI returned an unexpectedly large model list; the current model is unchanged");
}

TEST(ConnectedModels, Failures) {
  RawModels m;
  connectedSession s;
  s.modelsURL = m.srv->URL() + "/v1/models";
  EXPECT_EQ(s.AvailableModels(core::Context::Background()).error().message(),
            "set up your OpenAI API key before refreshing models");
  ASSERT_OK(s.Configure(kConnectedSessionKey, ""));
  // Builds an error body in OpenAI's form. The type and code matter because the two 429 rows have
  // the same status and must still give different advice.
  auto env = [](std::string type, std::string code) {
    return R"({"error":{"message":"m","type":")" + type + R"(","code":")" + code + R"("}})";
  };
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // Statuses without a message of their own show the standard reason phrase, as 404 does with Not
  // Found, and 599 has none, so its number is shown. The rows with 200 cover bodies that arrive
  // well but cannot be used: unreadable, empty, or holding no model that writes text.
  std::vector<Case> cases = {
      {401, env("invalid_request_error", "invalid_api_key"),
       "OpenAI rejected the session key; remove it in Settings and add a current API key"},
      {403, "", "OpenAI denied this key or project's access; check the API project's permissions"},
      {404, "", "OpenAI model refresh failed (Not Found); the current model is unchanged"},
      {408, "", "OpenAI model refresh failed (Request Timeout); the current model is unchanged"},
      {429, env("insufficient_quota", "insufficient_quota"),
       "OpenAI API credits or project budget are exhausted; the current model is unchanged"},
      {429, env("tokens", "rate_limit_exceeded"),
       "OpenAI rate limit reached; wait briefly before refreshing models again"},
      {503, "", "OpenAI is temporarily unavailable; the current model is unchanged"},
      {599, "", "OpenAI model refresh failed (HTTP 599); the current model is unchanged"},
      {200, "garbage", "OpenAI returned an unreadable model list; the current model is unchanged"},
      {200, R"({"data":[]})", "OpenAI returned no recognizable text-writing models; the current model is unchanged"},
      {200, R"({"data":[{"id":"whisper-1"},{"id":"dall-e-3"}]})",
       "OpenAI returned no recognizable text-writing models; the current model is unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    m.status = c.status;
    m.body = c.body;
    auto r = s.AvailableModels(core::Context::Background());
    ASSERT_ERR(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().message().find(kConnectedSessionKey), std::string::npos);
    // The messages promise that the current model is unchanged, and this holds them to it after
    // every failure.
    EXPECT_EQ(s.Status().Model, "gpt-5.6-terra");
  }
  // Nothing is expected to listen on port 1, so the connection itself fails and there is no status
  // to report.
  s.modelsURL = "http://127.0.0.1:1/v1/models";
  EXPECT_EQ(s.AvailableModels(core::Context::Background()).error().message(),
            "OpenAI could not be reached to refresh models; the current model is unchanged");
  // A session without an HTTP client must report that refreshing is unavailable and not use the
  // null pointer.
  s.http = nullptr;
  EXPECT_EQ(s.AvailableModels(core::Context::Background()).error().message(),
            "OpenAI model refresh is unavailable in this session");
}

// A small packet of the tests' own, with one text and one number, so the approval rules can be
// tried apart from the real chat and draft packets.
struct Packet {
  std::string A;
  int64_t B = 0;
};

}  // namespace
}  // namespace vemo::server

namespace vemo::core::json {
// A template can only be specialised in a namespace that encloses it, so the server namespace is
// closed above and opened again below. The specialisation must stand before the first approval
// test that makes JSON from a Packet.
template <>
struct Record<server::Packet> {
  static constexpr std::string_view Name = "Packet";
  static auto Fields() { return std::tuple{Field("a", &server::Packet::A), Field("b", &server::Packet::B)}; }
};
}  // namespace vemo::core::json

namespace vemo::server {
namespace {

TEST(ConnectedApprovals, SingleUseBoundToKindPacketAndTime) {
  connectedSession s;
  core::Time clock = core::Now();
  // The session reads this local clock, so a test can let an approval expire without waiting.
  s.now = [&] { return clock; };
  Packet p{"x", 1};
  // An ordinary approval needs a configured key, while the local kind is issued without one. The
  // same refusal must not reach local previews.
  EXPECT_EQ(s.PreviewApproval("chat", p).error().message(),
            "set up your OpenAI API key in Settings before reviewing a Connected AI request");
  auto local = s.LocalPreviewApproval("zu-fetch", p);
  ASSERT_OK(local);
  EXPECT_EQ(local->size(), 48u);
  EXPECT_TRUE(s.ConsumePreviewApproval("zu-fetch", *local, p));
  EXPECT_FALSE(s.ConsumePreviewApproval("zu-fetch", *local, p)) << "replay";

  ASSERT_OK(s.Configure(kConnectedSessionKey, "gpt-4o"));
  auto d = approvalDigest(p);
  ASSERT_OK(d);
  // The digest is the SHA-256 of the packet's JSON. Renaming a field or changing the field order
  // would therefore make approvals for the same data stop matching.
  EXPECT_EQ(*d, core::SHA256Hex(R"({"a":"x","b":1})"));

  struct Case {
    std::string name;
    std::function<bool(const std::string&)> present;
    bool want;
    // Decides the second attempt in the loop, which presents the right kind, token and packet. It
    // succeeds only if the first attempt did not find the approval.
    bool usedUp = true;  // a token never found stays for its owner
  };
  // The order matters because the cases share one session. The expired case moves the clock for
  // good, the model case leaves o3 behind, and the key case then passes o3 again so that only the
  // key differs. At exactly one lifetime the approval is already too old. A token with a leading
  // blank is not trimmed, so it is simply not found.
  std::vector<Case> cases = {
      {"right", [&](const std::string& t) { return s.ConsumePreviewApproval("chat", t, p); }, true},
      {"kind", [&](const std::string& t) { return s.ConsumePreviewApproval("connection", t, p); }, false},
      {"field a",
       [&](const std::string& t) {
         return s.ConsumePreviewApproval("chat", t, Packet{"y", 1});
       },
       false},
      {"field b",
       [&](const std::string& t) {
         return s.ConsumePreviewApproval("chat", t, Packet{"x", 2});
       },
       false},
      {"trimmed token", [&](const std::string& t) { return s.ConsumePreviewApproval("chat", " " + t, p); }, false,
       false},
      {"expired",
       [&](const std::string& t) {
         clock = clock.Add(connectedApprovalLifetime);
         return s.ConsumePreviewApproval("chat", t, p);
       },
       false},
      {"model changed",
       [&](const std::string& t) {
         EXPECT_OK(s.SetModel("gpt-4o"));  // same model keeps approvals
         EXPECT_OK(s.SetModel("o3"));
         return s.ConsumePreviewApproval("chat", t, p);
       },
       false},
      {"key changed",
       [&](const std::string& t) {
         EXPECT_OK(s.Configure("sk-new", "o3"));
         return s.ConsumePreviewApproval("chat", t, p);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = s.PreviewApproval("chat", p);
    ASSERT_OK(t);
    EXPECT_EQ(c.present(*t), c.want);
    EXPECT_EQ(s.ConsumePreviewApproval("chat", *t, p), !c.usedUp) << "any presentation uses the token up";
  }
  EXPECT_FALSE(s.ConsumePreviewApproval("chat", "", p));
  EXPECT_FALSE(s.ConsumePreviewApproval("chat", "   ", p));
  // Two approvals for the same packet are separate. They are used in reverse order to show that
  // neither the second issue nor the first use cancels the other one.
  auto t1 = s.PreviewApproval("chat", p);
  auto t2 = s.PreviewApproval("chat", p);
  ASSERT_OK(t1);
  ASSERT_OK(t2);
  EXPECT_NE(*t1, *t2);
  EXPECT_TRUE(s.ConsumePreviewApproval("chat", *t2, p));
  EXPECT_TRUE(s.ConsumePreviewApproval("chat", *t1, p));
}

TEST(ConnectedApprovals, SixteenThreadsOneWinner) {
  connectedSession s;
  ASSERT_OK(s.Configure(kConnectedSessionKey, ""));
  Packet p{"race", 7};
  // A race may not show itself in a single try, so it is run 20 times, each with a new token.
  // Finding the approval and removing it must be one step, or two threads could both see it.
  for (int round = 0; round < 20; round++) {
    auto t = s.PreviewApproval("chat", p);
    ASSERT_OK(t);
    std::atomic<int> wins{0};
    std::vector<std::jthread> ts;
    for (int i = 0; i < 16; i++) {
      ts.emplace_back([&] {
        if (s.ConsumePreviewApproval("chat", *t, p)) wins++;
      });
    }
    // Destroying a jthread joins it, so after this line every attempt has finished and the count
    // is final. It also keeps the threads from outliving the token and counter they hold by
    // reference.
    ts.clear();
    EXPECT_EQ(wins.load(), 1);
  }
}

TEST(ConnectedApprovals, CapDropsOldestAfterPurgingExpired) {
  connectedSession s;
  core::Time clock = core::Now();
  s.now = [&] { return clock; };
  ASSERT_OK(s.Configure(kConnectedSessionKey, ""));
  Packet p{"cap", 0};
  auto first = s.PreviewApproval("chat", p);
  auto second = s.PreviewApproval("chat", p);
  ASSERT_OK(first);
  ASSERT_OK(second);
  // Two approvals exist already, so starting at 2 fills the store exactly to its limit.
  for (size_t i = 2; i < maxConnectedApprovals; i++) ASSERT_OK(s.PreviewApproval("chat", p));
  EXPECT_EQ(s.approvalCount(), maxConnectedApprovals);
  ASSERT_OK(s.PreviewApproval("chat", p));
  EXPECT_EQ(s.approvalCount(), maxConnectedApprovals);
  // The clock has not moved, so all approvals have the same age and the one to drop has to be
  // found by order of issue. The second one still working shows that only a single approval was
  // dropped.
  EXPECT_FALSE(s.ConsumePreviewApproval("chat", *first, p)) << "the oldest was dropped";
  EXPECT_TRUE(s.ConsumePreviewApproval("chat", *second, p));
  // Everything left in the store is now past its lifetime. The next issue removes all of it and
  // adds its own, which leaves 1.
  clock = clock.Add(connectedApprovalLifetime + core::Second);
  ASSERT_OK(s.PreviewApproval("chat", p));
  EXPECT_EQ(s.approvalCount(), 1u) << "expired approvals are purged at the next issue";
}

}  // namespace
}  // namespace vemo::server
