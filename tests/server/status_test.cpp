// GET /api/status, the settings routes, the library summaries and the
// manifest health gate.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "internal/config/config_json.h"
#include "internal/core/json.h"
#include "internal/core/time.h"
#include "internal/indexer/queue.h"
#include "internal/platform/file.h"
#include "internal/store/point.h"
#include "internal/server/library/library.h"
#include "tests/server/harness.h"
#include "internal/demo/scripted_server.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::HarnessOptions;
using Clock = std::chrono::steady_clock;

// A body that does not parse is a non-fatal failure: it is printed and the test goes on with
// whatever value is left, so the checks after it may fail as well.
core::json::Value statusParse(const std::string& body) {
  core::json::Value v;
  EXPECT_OK(core::json::Unmarshal(body, v)) << body;
  return v;
}

// Turns a parsed member back into text, so a whole nested object can be compared in one line. The
// expected strings therefore list their keys in alphabetical order. A value that cannot be encoded
// gives "", which equals none of them.
std::string statusEncode(const core::json::Value& v) {
  auto s = core::json::Marshal(v);
  return s ? *s : "";
}

// The result points into v, or at the static value when the key is absent, so a missing key fails
// the test without dereferencing null. Where v is a temporary, as in member(statusParse(...),
// "qdrant"), the reference must be used up within the same full expression.
const core::json::Value& member(const core::json::Value& v, std::string_view key) {
  static const core::json::Value missing;
  const core::json::Value* m = v.Find(key);
  EXPECT_NE(m, nullptr) << key;
  return m ? *m : missing;
}

// Builds a record in which only the id, title, passage count and time vary. The callers also pass
// negative counts and a zero time on purpose, to see how the figures treat them. The hash is the
// same for every document.
indexer::DocRecord statusDoc(std::string id, std::string title, int64_t chunks, core::Time at) {
  indexer::DocRecord r;
  r.DocID = std::move(id);
  r.Title = std::move(title);
  r.SourceType = "book";
  r.Origin = "upload://" + r.DocID;
  r.Hash = std::string(64, 'a');
  r.Chunks = chunks;
  r.IndexedAt = at;
  return r;
}

TEST(Status, WithRunningStandInsAndALibrary) {
  Harness h;
  // Three points with four-number vectors, the size the harness configuration uses; they are what
  // "points":3 in the expected body counts. The id gets one digit at its end, so this pattern
  // holds for at most nine points.
  std::vector<store::Point> points(3);
  for (size_t i = 0; i < points.size(); ++i) {
    points[i].ID = "00000000-0000-0000-0000-00000000000" + std::to_string(i + 1);
    points[i].Vector = {1, 0, 0, 0};
  }
  ASSERT_OK(h.srv->Store->Upsert(points));
  auto t0 = core::Date(2026, 3, 1, 10, 0, 0, 0, core::Location::UTC());
  ASSERT_OK(h.manifest->Record(statusDoc("a", "Alpha", 3, t0)));
  // The count of -2 and the missing time are deliberate: the document still counts as a source,
  // but adds nothing to the passages. The body below thus says 2 sources and 3 passages, not 3 - 2
  // = 1.
  ASSERT_OK(h.manifest->Record(statusDoc("b", "Beta", -2, core::Time())));
  // One enrichment task and one curiosity question go into separate queues under the same
  // directory; "queued":2 below is their sum.
  indexer::Enrich task;
  task.DocID = "a";
  task.ContentHash = "h";
  task.Kind = "full_summary";
  ASSERT_OK(indexer::EnqueueEnrich(h.dir.path(), task));
  indexer::Curiosity question;
  question.Topic = "t";
  question.Created = t0;
  ASSERT_OK(indexer::EnqueueCuriosity(h.dir.path(), question));
  std::vector<std::string> seenTitles;
  h.srv->suggestedFirstQuestion = [&](const indexer::Manifest& m) {
    (void)m.Visit([&](const indexer::DocRecord& r) { seenTitles.push_back(r.Title); });
    return std::string("What is Alpha about?");
  };
  h.srv->Version = "0.13.0";

  auto r = h.get("/api/status");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Headers.Get("Content-Type"), "application/json");
  ASSERT_EQ(h.srv->Instance.size(), 32u);
  // The whole body is compared, with its key order and closing newline, so any member added to the
  // status has to be added here too. The instance is taken from the server, as the test knows only
  // its length.
  EXPECT_EQ(r->Body,
            "{\"instance\":\"" + h.srv->Instance +
                "\",\"jobs_running\":0,\"ollama\":{\"models\":[],\"up\":true},\"qdrant\":{\"points\":3,\"up\":true},"
            "\"queued\":2,\"setup\":null,\"source_passages\":3,\"sources\":2,"
            "\"suggested_question\":\"What is Alpha about?\",\"version\":\"0.13.0\"}\n");
  EXPECT_EQ(seenTitles.size(), 2u);

  // With a first-run record its snapshot is the setup member.
  h.srv->FirstRun = std::make_shared<FirstRunSetup>();
  // One model begun and started, none finished: total is 1, completed is 0 and current names the
  // model.
  FirstRunSetup::BeginModels(h.srv->FirstRun.get(), {"qwen2.5:3b"});
  FirstRunSetup::StartModel(h.srv->FirstRun.get(), "qwen2.5:3b");
  r = h.get("/api/status");
  ASSERT_OK(r);
  auto v = statusParse(r->Body);
  EXPECT_EQ(statusEncode(member(v, "setup")),
            "{\"completed\":0,\"current\":\"qwen2.5:3b\",\"detail\":\"The page stays open while the required models "
            "download.\",\"failed\":null,\"finished\":false,\"phase\":\"Getting local AI models\",\"preparing\":true,"
            "\"total\":1}");
}

// An empty library still sends its members, with 0 and "", since member() fails on an absent key.
// The version reads "dev" when the test sets none.
TEST(Status, EmptyLibraryAndNoSuggestionHook) {
  Harness h;
  auto r = h.get("/api/status");
  ASSERT_OK(r);
  auto v = statusParse(r->Body);
  EXPECT_EQ(member(v, "sources").Int64(), 0);
  EXPECT_EQ(member(v, "source_passages").Int64(), 0);
  EXPECT_EQ(member(v, "suggested_question").String(), "");
  EXPECT_EQ(member(v, "version").String(), "dev");
  EXPECT_TRUE(member(v, "setup").IsNull());
}

// The launcher's word on the search index it starts again rides in the
// "qdrant" object, only once there is something to say, also while the index
// does not answer; "own" says the index is one VE MO started (a server
// without the launcher's word says nothing of whose it is, above).
TEST(Status, TheSearchIndexRestartsTheLauncherSays) {
  Harness h;
  // Setting the object alone is enough for "own":true; "restart" stays out until one of its
  // methods has been called.
  h.srv->SearchIndex = std::make_shared<SearchIndexRestarts>();
  auto r = h.get("/api/status");
  ASSERT_OK(r);
  EXPECT_EQ(statusEncode(member(statusParse(r->Body), "qdrant")), "{\"own\":true,\"points\":0,\"up\":true}");
  // Said without a Restarting before it: the status reports the latest word as given, with its
  // count, limit and message.
  h.srv->SearchIndex->Restarted(1, 3, "The private search index answers again (restart 1 of 3).");
  r = h.get("/api/status");
  ASSERT_OK(r);
  EXPECT_EQ(statusEncode(member(statusParse(r->Body), "qdrant")),
            "{\"own\":true,\"points\":0,\"restart\":{\"limit\":3,\"message\":\"The private search index answers again (restart 1 "
            "of 3).\",\"restarts\":1,\"state\":\"restarted\"},\"up\":true}");

  Harness down({.standins = false, .serve = true});
  down.srv->SearchIndex = std::make_shared<SearchIndexRestarts>();
  down.srv->SearchIndex->GaveUp(3, 3, "gave up");
  r = down.get("/api/status");
  ASSERT_OK(r);
  EXPECT_EQ(statusEncode(member(statusParse(r->Body), "qdrant")),
            "{\"own\":true,\"restart\":{\"limit\":3,\"message\":\"gave up\",\"restarts\":3,\"state\":\"gave_up\"},\"up\":false}");
}

TEST(Status, CountsTheRunningJobs) {
  Harness h;
  std::atomic<bool> open{false};
  // The job body idles until the test opens the gate or its context ends. It holds open by
  // reference, so both jobs have to be over before this test returns.
  auto waiting = [&](const core::Context& ctx, const jobLog&) {
    while (!open.load() && !ctx.Done()) std::this_thread::sleep_for(1ms);
    return core::Error();
  };
  // A failed request gives -1, which no expected count equals. The check inside is an EXPECT
  // because an ASSERT returns without a value and would not compile in a lambda that returns a
  // number.
  auto jobsRunning = [&] {
    auto r = h.get("/api/status");
    EXPECT_OK(r);
    return r ? member(statusParse(r->Body), "jobs_running").Int64() : -1;
  };
  EXPECT_EQ(jobsRunning(), 0);
  auto first = h.srv->startJob("first", waiting);
  auto second = h.srv->startJob("second", waiting);
  // Read right after startJob returns, with no wait: a job has to count as running from that
  // moment, not from when its body gets going.
  EXPECT_EQ(jobsRunning(), 2);
  open = true;
  // Opening the gate does not end the jobs at once, as they sleep between looks at it. Each job is
  // polled for 10000 rounds of 1 ms, about ten seconds at the least, before the count is expected
  // to be back at 0.
  for (const auto& job : {first, second}) {
    for (int i = 0; i < 10000 && h.srv->jobSnapshot(*job).Status == "running"; ++i) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(jobsRunning(), 0);
}

// The library's figures follow every change of the manifest, and are not
// worked out again while it does not change.
TEST(Status, LibraryFiguresFollowImportsAndRemovals) {
  Harness h;
  int asked = 0;
  // Counts the calls and passes them on to the real function, so the test checks the true question
  // and also how often the library was walked for it.
  h.srv->suggestedFirstQuestion = [&](const indexer::Manifest& m) {
    ++asked;
    return library::suggestedFirstQuestionOf(m);
  };
  // The defaulted comparison lets one EXPECT_EQ check all three figures together. A failed request
  // yields -1 for both counts, which no expectation uses.
  struct Figures {
    int64_t sources, passages;
    std::string question;
    bool operator==(const Figures&) const = default;
  };
  auto figures = [&] {
    auto r = h.get("/api/status");
    EXPECT_OK(r);
    if (!r) return Figures{-1, -1, ""};
    auto v = statusParse(r->Body);
    return Figures{member(v, "sources").Int64(), member(v, "source_passages").Int64(),
                   member(v, "suggested_question").String()};
  };
  auto t0 = core::Date(2026, 3, 1, 10, 0, 0, 0, core::Location::UTC());
  ASSERT_OK(h.manifest->Record(statusDoc("a", "alpha_notes.md", 3, t0)));
  // The file name becomes readable words: the ending goes and the underscore turns into a space,
  // so alpha_notes.md is asked about as "the alpha notes". A title such as "The Beta Report" is
  // used as it stands.
  EXPECT_EQ(figures(), (Figures{1, 3, "What is in the alpha notes?"}));
  EXPECT_EQ(figures(), (Figures{1, 3, "What is in the alpha notes?"}));
  EXPECT_EQ(asked, 1) << "an unchanged library is not walked again";

  // An import of two more, one without passages.
  ASSERT_OK(h.manifest->RecordMany({statusDoc("b", "The Beta Report", 10, t0), statusDoc("c", "Gamma", -1, t0)}));
  // Passages are 3 + 10 + 0, as the -1 of Gamma counts as nothing, while sources still rise to 3.
  // The question moves to the document with the most passages, Beta with 10 against 3.
  EXPECT_EQ(figures(), (Figures{3, 13, "What is in The Beta Report?"}));
  EXPECT_EQ(asked, 2);
  // The same document imported again with fewer passages.
  ASSERT_OK(h.manifest->Record(statusDoc("b", "The Beta Report", 2, t0)));
  // The same id replaces the record instead of adding one: sources stay at 3 and passages become 3
  // + 2 + 0 = 5. Alpha's 3 now beats Beta's 2, so the question moves back.
  EXPECT_EQ(figures(), (Figures{3, 5, "What is in the alpha notes?"}));
  // Removals.
  ASSERT_OK(h.manifest->Remove("a"));
  EXPECT_EQ(figures(), (Figures{2, 2, "What is in The Beta Report?"}));
  ASSERT_OK(h.manifest->RemoveMany({"b", "c"}));
  EXPECT_EQ(figures(), (Figures{0, 0, ""}));
  // Five states of the manifest were looked at, one of them twice, and the question was worked out
  // once for each state.
  EXPECT_EQ(asked, 5);
}

// The services answer as scripted; each probe reads only what it needs.
TEST(Status, ServiceAnswersTable) {
  struct Case {
    std::string name;
    demo::Reply ollama;
    demo::Reply qdrant;
    std::string wantOllama, wantQdrant;
  };
  // Status and body vary while the content type stays JSON, even for the HTML body, so it is the
  // content that decides whether a service counts as up.
  auto json = [](std::string body, int status = 200) {
    demo::Reply r;
    r.Status = status;
    r.Body = std::move(body);
    r.Headers.Set("Content-Type", "application/json");
    return r;
  };
  // The padding alone is 1 MiB, so the closing brace lies past what a probe reads and the value
  // stays incomplete.
  const std::string big = "{\"models\":[],\"pad\":\"" + std::string(1 << 20, 'x') + "\"}";
  // The 13 bytes of the object come first, then more than 1 MiB of spaces, so the garbage lies
  // past the limit and the value before it is whole.
  const std::string bigTrailing = "{\"models\":[]}" + std::string((1 << 20) + 10, ' ') + "garbage";
  // The two probes differ in what they require. Ollama needs a models array, so {} or null means
  // down; Qdrant needs only a result object, and a missing points_count reads as 0. Keys match in
  // any case, and text after a whole value is ignored. Sizes are divided by 10^9: 1929912320 bytes
  // become 1.92991232.
  const Case cases[] = {
      {"models listed",
       json(R"({"models":[{"name":"qwen2.5:3b","size":1929912320,"digest":"x"},{"name":"b","size":0}]})"),
       json(R"({"result":{"points_count":7,"status":"green"},"status":"ok"})"),
       R"({"models":[{"name":"qwen2.5:3b","size_gb":1.92991232},{"name":"b","size_gb":0}],"up":true})",
       R"({"points":7,"up":true})"},
      {"empty object and result without count", json("{}"), json(R"({"result":{}})"), R"({"up":false})",
       R"({"points":0,"up":true})"},
      {"null members", json(R"({"models":null})"), json(R"({"result":null})"), R"({"up":false})", R"({"up":false})"},
      {"case-variant keys", json(R"({"MODELS":[]})"), json(R"({"Result":{"Points_Count":2}})"),
       R"({"models":[],"up":true})", R"({"points":2,"up":true})"},
      {"not objects", json("[]"), json("\"text\""), R"({"up":false})", R"({"up":false})"},
      {"wrong member types", json(R"({"models":{}})"), json(R"({"result":[]})"), R"({"up":false})", R"({"up":false})"},
      {"not JSON", json("<html>oops</html>"), json("{"), R"({"up":false})", R"({"up":false})"},
      {"error statuses", json(R"({"models":[]})", 500), json(R"({"result":{"points_count":1}})", 404),
       R"({"up":false})", R"({"up":false})"},
      {"ollama stopped, qdrant running", json("", 503), json(R"({"result":{"points_count":5}})"), R"({"up":false})",
       R"({"points":5,"up":true})"},
      {"over 1 MiB", json(big), json(big), R"({"up":false})", R"({"up":false})"},
      {"a whole value within 1 MiB then more", json(bigTrailing), json(R"({"result":{"points_count":1}} trailing)"),
       R"({"models":[],"up":true})", R"({"points":1,"up":true})"},
  };
  for (const Case& c : cases) {
    auto ollama = demo::ScriptedServer::Start();
    auto qdrant = demo::ScriptedServer::Start();
    ASSERT_OK(ollama);
    ASSERT_OK(qdrant);
    ASSERT_OK((*ollama)->Route("GET /api/ps", c.ollama));
    ASSERT_OK((*qdrant)->Route("GET /collections/vemo", c.qdrant));
    // The harness starts without serving, because the server has to be built from a configuration
    // that already holds the scripted addresses. The replacement gets null for its first two
    // arguments, and the status must answer 200 all the same.
    Harness h({.standins = false, .serve = false});
    auto cfg = h.cfg;
    cfg.OllamaURL = (*ollama)->URL();
    cfg.QdrantURL = (*qdrant)->URL();
    auto srv = Server::New(nullptr, nullptr, cfg);
    h.srv = std::move(srv);
    h.srv->announce = [](std::string_view) {};
    h.Serve();
    auto r = h.get("/api/status");
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->Status, 200) << c.name;
    auto v = statusParse(r->Body);
    EXPECT_EQ(statusEncode(member(v, "ollama")), c.wantOllama) << c.name;
    EXPECT_EQ(statusEncode(member(v, "qdrant")), c.wantQdrant) << c.name;
    h.Stop();
  }
}

TEST(Status, ServicesDownOrStalledStillAnswerInAboutFourSeconds) {
  // Ollama refuses connections (nothing listens), Qdrant never answers.
  auto qdrant = demo::ScriptedServer::Start();
  ASSERT_OK(qdrant);
  ASSERT_OK((*qdrant)->Route("GET /collections/vemo", demo::Reply{}));
  (*qdrant)->SetFault("GET /collections/vemo", {.Stall = true});
  Harness h({.standins = false, .serve = false});
  auto cfg = h.cfg;
  cfg.QdrantURL = (*qdrant)->URL();
  // Only the Qdrant address was changed, so this server has one stalled service and one that
  // refuses at once; the refusal costs next to no time.
  h.srv = Server::New(nullptr, nullptr, cfg);
  h.srv->announce = [](std::string_view) {};
  h.Serve();
  auto t = Clock::now();
  auto r = h.get("/api/status");
  auto took = Clock::now() - t;
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  auto v = statusParse(r->Body);
  EXPECT_EQ(statusEncode(member(v, "ollama")), R"({"up":false})");
  EXPECT_EQ(statusEncode(member(v, "qdrant")), R"({"up":false})");
  // One probe's 2 s, no less; the upper bound only tells a probe left to the
  // stalled service (which never answers) from a bounded one, with room for
  // a busy machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s);

  // Both stalled: two probes of 2 s each.
  auto ollama = demo::ScriptedServer::Start();
  ASSERT_OK(ollama);
  ASSERT_OK((*ollama)->Route("GET /api/ps", demo::Reply{}));
  (*ollama)->SetFault("GET /api/ps", {.Stall = true});
  // The first server is stopped before it is replaced. cfg still holds the stalled Qdrant address,
  // so adding the Ollama one makes both stall.
  h.Stop();
  cfg.OllamaURL = (*ollama)->URL();
  h.srv = Server::New(nullptr, nullptr, cfg);
  h.srv->announce = [](std::string_view) {};
  h.Serve();
  t = Clock::now();
  r = h.get("/api/status");
  took = Clock::now() - t;
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  v = statusParse(r->Body);
  EXPECT_EQ(statusEncode(member(v, "ollama")), R"({"up":false})");
  EXPECT_EQ(statusEncode(member(v, "qdrant")), R"({"up":false})");
  // The lower bound shows that the probes run one after the other: side by side they would be done
  // in about 2 s. The missing 100 ms is slack for the timers.
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 15s);
  h.Stop();
}

TEST(LibrarySummaries, ActivityAndIndexedAtText) {
  auto t1 = core::Date(2026, 1, 2, 3, 4, 5, 0, core::Location::UTC());
  auto t2 = core::Date(2026, 5, 6, 7, 8, 9, 0, core::Location::UTC());
  // Passages are 4 + 0 + 0 + 5 = 9, since the -3 counts as nothing; a plain sum would give 6. B
  // has no date and is skipped for First and Last, otherwise its zero time would become the
  // earliest.
  auto a = libraryActivity(
      {statusDoc("a", "A", 4, t2), statusDoc("b", "B", -3, core::Time()), statusDoc("c", "C", 0, t1), statusDoc("d", "D", 5, t1)});
  EXPECT_EQ(a.Sources, 4);
  EXPECT_EQ(a.Passages, 9);
  EXPECT_TRUE(a.First.Equal(t1));
  EXPECT_TRUE(a.Last.Equal(t2));
  auto none = libraryActivity({});
  EXPECT_EQ(none.Sources, 0);
  EXPECT_TRUE(none.First.IsZero());
  EXPECT_TRUE(none.Last.IsZero());
  // A library with documents but no dates reports the same zero times as an empty one, so a caller
  // has to test for zero even when Sources is not 0.
  auto undated = libraryActivity({statusDoc("x", "X", 1, core::Time())});
  EXPECT_TRUE(undated.First.IsZero());

  EXPECT_EQ(indexedAtText(core::Time()), "");
  // 23:30:15.999 at two hours east of UTC is written as 21:30:15Z: the time is moved to UTC and
  // the fraction is cut off, not rounded up to 16.
  auto local = core::Date(2026, 7, 1, 23, 30, 15, 999000000, core::Location::Fixed("", 2 * 3600));
  EXPECT_EQ(indexedAtText(local), "2026-07-01T21:30:15Z");
}

TEST(HealthGate, UnhealthyManifestRefusesWith503) {
  Harness h({.standins = false, .serve = false});
  // The gate is open to begin with, so the error further down comes from the mark and not from how
  // the harness was set up.
  EXPECT_OK(h.srv->manifestPersistenceError());
  h.manifest->MarkPersistenceUnhealthy(core::NewError("disk on fire"));
  core::Error err = h.srv->manifestPersistenceError();
  ASSERT_ERR(err);
  EXPECT_NE(err.message().find("disk on fire"), std::string::npos);
  // Through a route of a test's own behind the gate.
  auto ts = demo::ScriptedServer::Start();
  ASSERT_OK(ts);
  // requireHealthyManifest writes the refusal itself and returns false; the handler must then
  // return without writing, or a second answer would follow the 503.
  ASSERT_OK((*ts)->Handle("POST /mutate", [&](httpserver::ResponseWriter& w, httpserver::Request&) {
    if (!h.srv->requireHealthyManifest(w)) return;
    writeJSON(w, core::json::Value::NewMap({{"ok", true}}));
  }));
  auto r = testsupport::RawRequest((*ts)->Port(), "POST", "/mutate");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 503);
  // The person reads what is refused and what to do; the store's error
  // (its files and markers) stays in the log.
  EXPECT_EQ(r->Body, std::string(attentionLibraryRefusal) + "\n");
  EXPECT_EQ(r->Body.find("disk on fire"), std::string::npos);
}

// --- settings ---

std::string settingsBody(const config::Config& c) {
  // The JSON form of a configuration serves both as a PUT body and as the text a GET is compared
  // with. If encoding failed, the result would be an empty body, which the route refuses with 400.
  auto s = core::json::Marshal(c);
  return s ? *s : "";
}

TEST(Settings, GetShowsTheSavedConfiguration) {
  Harness h({.standins = false, .serve = false});
  // Both values are set on DiskCfg after the server was built, so the answer must come from the
  // saved record and not from the configuration the server was started with.
  h.srv->DiskCfg.DataDir = "data";
  h.srv->DiskCfg.PolicyPath = "policy.json";
  h.Serve();
  auto r = h.get("/api/settings");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  config::Config got;
  ASSERT_OK(core::json::Unmarshal(r->Body, got));
  EXPECT_EQ(got.DataDir, "data");
  EXPECT_EQ(got.PolicyPath, "policy.json");
  EXPECT_EQ(r->Body, settingsBody(h.srv->DiskCfg) + "\n");
}

TEST(Settings, BodiesReadByGoRulesNeverCrash) {
  Harness h;
  // The file's bytes before any request. Every refused body in the table must leave them
  // untouched, and DiskCfg is compared once after the loop.
  const std::string before = *platform::ReadFile(h.srv->CfgPath);
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string text;  // expected body prefix
  };
  std::string good = settingsBody(h.cfg);
  // Drops the closing brace, then adds one more member and a new brace, so the unknown key is the
  // only thing wrong with the body.
  std::string extra = good.substr(0, good.size() - 1) + ",\"theme\":\"dark\"}";
  std::string noListen = good;
  noListen.replace(noListen.find("\"listen_addr\""), std::string("\"listen_addr\":\"127.0.0.1:8080\",").size(), "");
  // Bodies are refused at different stages: syntax, then the shape and types of members, then the
  // values, as with the empty listen_addr. Only the start of the message is compared. The deeply
  // nested body closes all its brackets and is still refused.
  const Case cases[] = {
      {"1 MiB of [", std::string(1 << 20, '['), 400, "invalid settings: "},
      {"empty body", "", 400, "invalid settings: EOF"},
      {"not an object", "[1,2]", 400, "invalid settings: json: cannot unmarshal array"},
      {"bad syntax", "{\"gen_model\":", 400, "invalid settings: "},
      {"unknown key", extra, 400, "invalid settings: json: unknown field \"theme\""},
      {"missing listen_addr", noListen, 400, "invalid settings: listen_addr must not be empty"},
      {"wrong type", "{\"vector_dim\":\"4\"}", 400, "invalid settings: json: cannot unmarshal string"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), 400, "invalid settings: "},
  };
  for (const Case& c : cases) {
    auto r = h.send("PUT", "/api/settings", c.body);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name << ": " << r->Body.substr(0, 200);
    EXPECT_TRUE(r->Body.starts_with(c.text)) << c.name << ": " << r->Body.substr(0, 200);
    EXPECT_EQ(*platform::ReadFile(h.srv->CfgPath), before) << c.name;
  }
  EXPECT_EQ(h.srv->DiskCfg, h.cfg);

  // Invalid UTF-8 becomes U+FFFD; of case-variant duplicate keys the last wins.
  std::string body = good;
  // Two bytes that are not valid UTF-8 go in front of the model name. Each one becomes its own
  // U+FFFD, the bytes EF BF BD, so the saved name is two of these followed by the old name.
  body.replace(body.find("\"gen_model\":\""), std::string("\"gen_model\":\"").size(), "\"gen_model\":\"bad\xff\xfe");
  auto r = h.send("PUT", "/api/settings", body);
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(config::Load(h.srv->CfgPath).GenModel, "bad\xEF\xBF\xBD\xEF\xBF\xBD" + h.cfg.GenModel);
  // The body now holds the key three times: the original and two in other cases. They are not
  // refused as unknown, unlike "theme" above, and the last one decides both the file and the
  // memory.
  std::string dup = good.substr(0, good.size() - 1) + ",\"GEN_MODEL\":\"first\",\"Gen_Model\":\"second\"}";
  r = h.send("PUT", "/api/settings", dup);
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(config::Load(h.srv->CfgPath).GenModel, "second");
  EXPECT_EQ(h.srv->DiskCfg.GenModel, "second");
}

TEST(Settings, SavingAndTheEmbeddingContract) {
  Harness h;
  EXPECT_FALSE(h.srv->contractPending());
  // Another writer only: saved without asking the vector database.
  config::Config next = h.cfg;
  next.GenModel = "llama3.2:3b";
  // Forgets the requests made while the harness was set up, so the count of 0 below speaks of this
  // save alone.
  h.qdrant->ClearRecord();
  auto r = h.send("PUT", "/api/settings", settingsBody(next));
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "{\"restart_required\":true,\"saved\":true}\n");
  EXPECT_EQ(h.qdrant->Requests().size(), 0u);
  EXPECT_EQ(config::Load(h.srv->CfgPath), next);
  EXPECT_FALSE(h.srv->contractPending());

  // Another vector size on an empty collection: saved, and pending.
  next.VectorDim = 8;
  r = h.send("PUT", "/api/settings", settingsBody(next));
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200) << r->Body;
  EXPECT_TRUE(h.srv->contractPending());
  auto got = h.get("/api/settings");
  ASSERT_OK(got);
  EXPECT_NE(got->Body.find("\"vector_dim\":8"), std::string::npos);
  // Going back to the running size ends the pending state without a restart, so it is worked out
  // from the two configurations and is not a mark that stays set.
  next.VectorDim = 4;
  r = h.send("PUT", "/api/settings", settingsBody(next));
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_FALSE(h.srv->contractPending());

  // With points in the collection the contract cannot change.
  std::vector<store::Point> pts(1);
  pts[0].ID = "00000000-0000-0000-0000-000000000001";
  pts[0].Vector = {1, 0, 0, 0};
  ASSERT_OK(h.srv->Store->Upsert(pts));
  // The size is back at 4, so the embedding model is the only part of the contract that differs;
  // that and the one point just stored are enough for 409.
  next.EmbedModel = "nomic-embed-text:latest";
  r = h.send("PUT", "/api/settings", settingsBody(next));
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 409);
  EXPECT_EQ(r->Body,
            "Changing the embedding contract (embed model, vector size or collection) while the base holds data would "
            "break every stored vector. Clear all documents first, then change it.\n");
  // The vector database unreachable: 503.
  h.qdrant->SetFault(demo::QdrantStandIn::kGetCollection, {.Status = 502});
  r = h.send("PUT", "/api/settings", settingsBody(next));
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 503);
  EXPECT_EQ(r->Body,
            "Can't verify the base is empty (Qdrant unreachable) — start Qdrant first, then change the embedding "
            "contract.\n");
  // Neither refused save may have left a trace: the file keeps the first embedding model and
  // nothing is pending.
  EXPECT_EQ(config::Load(h.srv->CfgPath).EmbedModel, h.cfg.EmbedModel);
  EXPECT_FALSE(h.srv->contractPending());
}

TEST(Settings, PathUnknownOrUnwritable) {
  Harness h({.standins = false, .serve = false});
  // An empty path is refused before anything is written, even though the body is a valid
  // configuration.
  h.srv->CfgPath = "";
  h.Serve();
  auto r = h.send("PUT", "/api/settings", settingsBody(h.cfg));
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 500);
  EXPECT_EQ(r->Body, "config path unknown\n");
  h.Stop();

  Harness h2({.standins = false, .serve = false});
  // The parent folder does not exist and is not created by the save, so the write fails and the
  // system's own error text reaches the answer.
  h2.srv->CfgPath = h2.dir / "missing/config.json";
  h2.Serve();
  config::Config next = h2.cfg;
  next.GenModel = "other";
  r = h2.send("PUT", "/api/settings", settingsBody(next));
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 500);
  EXPECT_NE(r->Body.find("no such file or directory"), std::string::npos) << r->Body;
  // Memory has to keep the old record when the file could not be written; otherwise a GET would
  // show settings that are gone after a restart.
  EXPECT_EQ(h2.srv->DiskCfg, h2.cfg);
}

// Saves at the same moment: the file and DiskCfg end up the same record.
TEST(Settings, ParallelSavesLeaveFileAndMemoryAlike) {
  Harness h;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<core::Result<testsupport::RawResponse>>> all;
    for (int i = 0; i < 12; ++i) {
      // The name and the page limit both come from i, so a record made of two different saves can
      // be told apart: in round 1, i = 7 sends "model-1-7" with a limit of 8.
      config::Config next = h.cfg;
      next.GenModel = "model-" + std::to_string(round) + "-" + std::to_string(i);
      next.CrawlMaxPages = i + 1;
      all.push_back(std::async(std::launch::async,
                               [&h, body = settingsBody(next)] { return h.send("PUT", "/api/settings", body); }));
    }
    // All twelve answers are collected before anything is read. A save still under way could
    // otherwise land between the GET and the reading of the file, and the two would differ for no
    // fault of the server.
    for (auto& f : all) {
      auto r = f.get();
      ASSERT_OK(r);
      EXPECT_EQ(r->Status, 200) << r->Body;
    }
    auto got = h.get("/api/settings");
    ASSERT_OK(got);
    config::Config mem;
    ASSERT_OK(core::json::Unmarshal(got->Body, mem));
    EXPECT_EQ(config::Load(h.srv->CfgPath), mem);
    // Which save comes last is left open, so the expected name is worked out from the limit that
    // won: 8 - 1 = 7 gives "model-1-7" in round 1. The round number also shows that this round's
    // saves replaced those of the round before.
    EXPECT_EQ(mem.GenModel, "model-" + std::to_string(round) + "-" + std::to_string(mem.CrawlMaxPages - 1));
  }
}

}  // namespace
}  // namespace vemo::server
