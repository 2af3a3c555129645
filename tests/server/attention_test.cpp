// The library's attention state in GET /api/status and the repair request
// route POST /api/library/repair.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/core/json.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/library_repair.h"
#include "internal/learning/learning.h"
#include "internal/platform/file.h"
#include "internal/server/attention.h"
#include "tests/server/harness.h"
#include "internal/demo/scripted_server.h"
#include "tests/support/rawclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::HarnessOptions;

core::json::Value parse(const std::string& body) {
  core::json::Value v;
  EXPECT_OK(core::json::Unmarshal(body, v)) << body;
  return v;
}

std::string encoded(const core::json::Value* v) {
  if (v == nullptr) return "<absent>";
  auto s = core::json::Marshal(*v);
  return s ? *s : "";
}

std::string attentionOf(const Harness& h) {
  auto r = h.get("/api/status");
  EXPECT_OK(r);
  if (!r) return "";
  EXPECT_EQ(r->Status, 200);
  return encoded(parse(r->Body).Find("attention"));
}

LibraryAttention twoDocuments() {
  LibraryAttention a;
  a.reason = "A change to your library did not finish.";
  a.documents = {{"Tea notes", "/home/ana/notes/tea.md", "its file is gone; add it again"},
                 {"Rivers <b>&</b>", "upload://rivers.md", "some passages are missing"}};
  a.reportPath = "/state/logs/recovery-20261215-101500.txt";
  return a;
}

TEST(AttentionStatus, AbsentSetOrCaughtWhileServing) {
  Harness h;
  // A healthy start: no attention member at all.
  EXPECT_EQ(attentionOf(h), "<absent>");

  // Set at start: the reason, the documents in order, the report and the
  // command, with the page's own characters escaped as Go escapes them.
  h.srv->Attention = twoDocuments();
  EXPECT_EQ(
      attentionOf(h),
      R"({"command":"vemo --repair-library","documents":[)"
      R"({"origin":"/home/ana/notes/tea.md","title":"Tea notes","why":"its file is gone; add it again"},)"
      R"({"origin":"upload://rivers.md","title":"Rivers \u003cb\u003e\u0026\u003c/b\u003e","why":"some passages are missing"}],)"
      R"("reason":"A change to your library did not finish.","refuses_library_changes":false,"refuses_teaching":false,)"
      R"("repair_helps":true,"report":"/state/logs/recovery-20261215-101500.txt"})");

  // Not set, but a change failed while serving: the manifest's reason.
  h.srv->Attention.reset();
  h.manifest->MarkPersistenceUnhealthy(core::NewError("qdrant upsert: connection refused"));
  const core::json::Value caught = parse(attentionOf(h));
  EXPECT_EQ(caught.Find("reason")->String(), attentionManifestReason);
  EXPECT_EQ(encoded(caught.Find("documents")), "[]");
  EXPECT_EQ(caught.Find("command")->String(), "vemo --repair-library");
  EXPECT_EQ(caught.Find("report")->String(), "");
}

// The answer engine's learning store, unhealthy for the rest of the run
// (here: loaded over a marker), is caught too; its reason follows the
// manifest's when both are.
TEST(AttentionStatus, CaughtFromTheLearningStore) {
  Harness h;
  h.dir.Write("learning_unhealthy.json", R"({"reason":"interrupted","recorded_at":"2026-12-15T10:00:00Z"})");
  auto engine = std::make_shared<agent::Agent>();
  engine->Learning = learning::LoadLearning(h.dir.path(), nullptr, nullptr);
  ASSERT_TRUE(engine->Learning->Unhealthy());
  h.srv->Agent = engine;
  EXPECT_EQ(parse(attentionOf(h)).Find("reason")->String(), attentionLearningReason);
  h.manifest->MarkPersistenceUnhealthy(core::NewError("qdrant delete: connection refused"));
  EXPECT_EQ(parse(attentionOf(h)).Find("reason")->String(),
            std::string(attentionManifestReason) + " " + std::string(attentionLearningReason));
}

// The banner says what the stores refuse, read from the stores themselves,
// and, after a repair the person asked for could not finish, what happened,
// with the repair's own way out and nothing added to it.
TEST(AttentionStatus, SaysWhatIsRefusedAndWhyTheRepairFailed) {
  Harness h;
  h.srv->Attention = twoDocuments();
  core::json::Value a = parse(attentionOf(h));
  EXPECT_FALSE(a.Find("refuses_library_changes")->Bool());
  EXPECT_FALSE(a.Find("refuses_teaching")->Bool());
  EXPECT_EQ(a.Find("repair_failed"), nullptr);

  h.manifest->MarkPersistenceUnhealthy(core::NewError("qdrant upsert: connection refused"));
  h.srv->Attention->repairFailed =
      "The search index did not answer, so nothing was changed. Once it answers, press Repair the library";
  a = parse(attentionOf(h));
  EXPECT_TRUE(a.Find("refuses_library_changes")->Bool());
  EXPECT_FALSE(a.Find("refuses_teaching")->Bool());
  EXPECT_EQ(a.Find("repair_failed")->String(),
            "The repair could not finish: The search index did not answer, so nothing was changed. Once it answers, "
            "press Repair the library. Your documents are kept as they were.");

  h.dir.Write("learning_unhealthy.json", R"({"reason":"interrupted","recorded_at":"2026-12-15T10:00:00Z"})");
  auto engine = std::make_shared<agent::Agent>();
  engine->Learning = learning::LoadLearning(h.dir.path(), nullptr, nullptr);
  h.srv->Agent = engine;
  EXPECT_TRUE(parse(attentionOf(h)).Find("refuses_teaching")->Bool());
}

// The repair is offered (button and command) unless the last one stopped
// on a cause every repair stops on alike; a state caught while serving has
// had no repair yet, so one is offered.
TEST(AttentionStatus, SaysWhetherTheRepairCanHelp) {
  Harness h;
  const struct {
    const char* name;
    bool set;  // the start's state, else caught while serving
    bool repairHelps;
  } cases[] = {
      {"a repair that can go further", true, true},
      {"a cause every repair stops on", true, false},
      {"caught while serving", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.srv->Attention.reset();
    if (c.set) {
      h.srv->Attention = twoDocuments();
      h.srv->Attention->repairHelps = c.repairHelps;
    } else {
      h.manifest->MarkPersistenceUnhealthy(core::NewError("qdrant upsert: connection refused"));
    }
    const core::json::Value a = parse(attentionOf(h));
    const core::json::Value* helps = a.Find("repair_helps");
    ASSERT_NE(helps, nullptr) << encoded(&a);
    EXPECT_EQ(helps->Bool(), c.repairHelps);
    // The command stays in the answer: the page decides what to show by
    // the flag, never by the sentence.
    EXPECT_EQ(a.Find("command")->String(), "vemo --repair-library");
  }
}

// The documents the repair listed whose files still read are named while
// the library needs attention: counted, the first ten by title and where
// they are (the display origin where there is one); those that need the
// person are not among them, and without any there is no member.
TEST(AttentionStatus, NamesTheReadableDocumentsThatLostPassages) {
  Harness h;
  std::vector<indexer::RecoveryEntry> list;
  auto entry = [](std::string title, std::string origin, std::string display, bool readable) {
    indexer::RecoveryEntry e;
    e.DocID = indexer::DocIDFor(origin);
    e.Title = std::move(title);
    e.Origin = std::move(origin);
    e.DisplayOrigin = std::move(display);
    e.Readable = readable;
    e.Reason = readable ? "Part of it is missing." : "VE MO cannot read its file any more.";
    return e;
  };
  list.push_back(entry("Gone notes", "/home/ana/gone.md", "", false));
  list.push_back(entry("Orchard diary", "/home/ana/orchard.md", "", true));
  list.push_back(entry("Rivers", "upload://abc/rivers.md", "rivers.md", true));
  ASSERT_OK(indexer::WriteRecoveryList(h.dir.path(), list));

  // Without the attention state: nothing named (the Knowledge base lists them).
  EXPECT_EQ(attentionOf(h), "<absent>");

  h.srv->Attention = twoDocuments();
  core::json::Value a = parse(attentionOf(h));
  EXPECT_EQ(encoded(a.Find("lost_passages")),
            R"({"count":2,"documents":[{"origin":"/home/ana/orchard.md","title":"Orchard diary"},)"
            R"({"origin":"rivers.md","title":"Rivers"}]})");
  // The documents that need the person stay as the start named them.
  EXPECT_EQ(a.Find("documents")->Items().size(), 2u);

  // Many: counted, the first ten named.
  for (int i = 0; i < 11; ++i) list.push_back(entry(fmt::format("Note {:02}", i), fmt::format("/n/{}.md", i), "", true));
  ASSERT_OK(indexer::WriteRecoveryList(h.dir.path(), list));
  a = parse(attentionOf(h));
  const core::json::Value* lost = a.Find("lost_passages");
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->Find("count")->Int64(), 13);
  ASSERT_EQ(lost->Find("documents")->Items().size(), 10u);
  EXPECT_EQ(lost->Find("documents")->Items()[9].Find("title")->String(), "Note 07");

  // Only documents that need the person: no member.
  ASSERT_OK(indexer::WriteRecoveryList(h.dir.path(), {list[0]}));
  EXPECT_EQ(parse(attentionOf(h)).Find("lost_passages"), nullptr);
}

TEST(AttentionStatus, TheFailedRepairSentence) {
  const struct {
    std::string why, want;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"The search index did not answer.", "The repair could not finish: The search index did not answer. "},
      {"a file is gone", "The repair could not finish: a file is gone. "},
      {"Why?", "The repair could not finish: Why? "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(repairFailedSentence(c.why), c.want.empty() ? "" : c.want + "Your documents are kept as they were.");
  }
}

// A cause no repair can act on keeps its own way out as the last word of
// what to do: no step to repair again is added after it.
TEST(AttentionStatus, TheFailedRepairSentenceAddsNoRepairAgain) {
  const std::string why =
      "The library's safety marker has a form this version of VE MO does not know, so nothing was changed: start "
      "the version of VE MO that wrote it and let it repair the library.";
  const std::string said = repairFailedSentence(why);
  EXPECT_EQ(said, "The repair could not finish: " + why + " Your documents are kept as they were.");
  for (std::string_view generic : {"Repair the library again", "press Repair the library", "--repair-library"}) {
    EXPECT_EQ(said.find(generic), std::string::npos) << generic;
  }
}

// Restart hooks that record their calls and whether the request file was
// already on disk when the restart came.
struct RepairHooks {
  std::atomic<int> restarts{0}, shutdowns{0};
  std::atomic<bool> requestOnDiskAtRestart{false};
  void install(Server& s, const std::string& dataDir) {
    s.Restart = [this, dataDir] {
      requestOnDiskAtRestart = std::filesystem::exists(repairRequestPath(dataDir));
      ++restarts;
    };
    s.RequestShutdown = [this] { ++shutdowns; };
    s.ShutdownQdrant = [](const core::Context&) { return std::pair<std::string, core::Error>{"stopped", {}}; };
  }
};

// What a refused repair must not have left behind: a restart. A shutdown
// is accepted after it (a restart the refusal had claimed would refuse it),
// and the shutdown's hook runs after the same delay as a restart the
// refusal could have scheduled, from a later moment: once it has run, that
// restart would have come.
void expectNoRestartBehindTheRefusal(const Harness& h, const RepairHooks& hooks) {
  auto off = h.send("POST", "/api/shutdown");
  ASSERT_OK(off);
  ASSERT_EQ(off->Status, 200) << off->Body;
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return hooks.shutdowns.load() == 1; }));
  EXPECT_EQ(hooks.restarts.load(), 0);
}

TEST(RepairRoute, RecordsTheRequestThenRestarts) {
  Harness h;
  RepairHooks hooks;
  hooks.install(*h.srv, h.dir.path());
  h.srv->Attention = twoDocuments();
  auto r = h.send("POST", "/api/library/repair", "{}");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(r->Body, "{\"repair_requested\":true,\"restarting\":true}\n");
  // The restart follows the answer, once, as the restart route's does.
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return hooks.restarts.load() == 1; }));
  EXPECT_TRUE(hooks.requestOnDiskAtRestart.load());
  const std::string path = repairRequestPath(h.dir.path());
  EXPECT_EQ(path, h.dir / "repair-requested");
  auto raw = platform::ReadFile(path);
  ASSERT_OK(raw);
  const core::json::Value v = parse(*raw);
  EXPECT_EQ(v.Find("by")->String(), "page");
  auto at = core::ParseRFC3339(v.Find("requested_at")->String());
  ASSERT_OK(at);
  EXPECT_LT(core::Since(*at), 60 * core::Second);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Accepted as a restart: a shutdown now gives way to it.
  auto off = h.send("POST", "/api/shutdown");
  ASSERT_OK(off);
  EXPECT_EQ(off->Status, 409);
  EXPECT_EQ(off->Body, "VE MO is already restarting.\n");
  EXPECT_EQ(hooks.shutdowns.load(), 0);
}

TEST(RepairRoute, RefusalsWriteNothingAndDoNotRestart) {
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::string host;  // empty: the harness's own
    std::string headers;
    bool attention = true;
    bool restartHook = true;
    bool busy = false;
    int status;
    std::string body;  // expected prefix
    bool repairHelps = true;
  };
  const std::vector<Case> cases = {
      {"cross-site origin", "", "Origin: http://evil.example\r\n" + json, true, true, false, 403,
       "cross-site API mutations are not allowed"},
      {"same-site fetch", "", "Sec-Fetch-Site: same-site\r\n" + json, true, true, false, 403,
       "cross-site API mutations are not allowed"},
      {"foreign host", "evil.example", json, true, true, false, 403, "requests must use a loopback Host"},
      {"text body", "", "Content-Type: text/plain\r\n", true, true, false, 415, "unsupported mutation content type"},
      {"no content type", "", "", true, true, false, 415, "unsupported mutation content type"},
      {"library healthy", "", json, false, true, false, 409, "The library does not need a repair"},
      {"no restart from this launcher", "", json, true, false, false, 503, "Restart is unavailable"},
      {"an answer is running", "", json, true, true, true, 409, "Wait for the current answer or import to finish"},
      // The last repair stopped on a cause no repair gets past: the cause's
      // way out, as every refusal of the state says it, never a restart.
      {"no repair can help", "", json, true, true, false, 409,
       "The library takes no changes until the version that wrote its marker has repaired it. Nothing was changed.\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    RepairHooks hooks;
    hooks.install(*h.srv, h.dir.path());
    if (!c.restartHook) h.srv->Restart = nullptr;
    if (c.attention) h.srv->Attention = twoDocuments();
    if (!c.repairHelps) followRepairOutcome(*h.srv->Attention, false, "the version that wrote its marker has repaired it");
    if (c.busy) h.srv->activeChats = 1;
    auto r = h.raw("POST", "/api/library/repair", c.host.empty() ? h.host() : c.host, c.headers, "{}");
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.status) << r->Body;
    EXPECT_TRUE(r->Body.starts_with(c.body)) << r->Body;
    EXPECT_FALSE(std::filesystem::exists(repairRequestPath(h.dir.path())));
    h.srv->activeChats = 0;
    expectNoRestartBehindTheRefusal(h, hooks);
  }
}

// A repair asked from anywhere but this computer's own session is refused
// with a sentence of its own, not the Connected AI one.
TEST(RepairRoute, ARequestFromAnotherComputerHasItsOwnSentence) {
  Harness h;
  RepairHooks hooks;
  hooks.install(*h.srv, h.dir.path());
  h.srv->Attention = twoDocuments();
  httpserver::Handler routes = h.srv->Routes();
  auto ts = demo::ScriptedServer::Start();
  ASSERT_OK(ts);
  ASSERT_OK((*ts)->Handle("POST /api/library/repair", [&](httpserver::ResponseWriter& w, httpserver::Request& r) {
    r.RemoteAddr = "10.0.0.2:5000";
    r.ConnValue = PeerOwner{true};
    routes(w, r);
  }));
  auto r = testsupport::RawRequest((*ts)->Port(), "POST", "/api/library/repair", "Content-Type: application/json\r\n",
                                   "{}");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 403);
  EXPECT_EQ(r->Body, std::string(repairNotLocalRefusal) + "\n");
  EXPECT_FALSE(std::filesystem::exists(repairRequestPath(h.dir.path())));
  expectNoRestartBehindTheRefusal(h, hooks);
}

// The next start's side: the request is its file's presence, whatever it
// holds, and is cleared once acted on (clearing twice is no failure); a
// folder that cannot be read is an error, never a "no".
TEST(RepairRequestFile, PresentClearedOrUnreadable) {
  vemo::testing::TempDir dir;
  ASSERT_OK(repairRequested(dir.path()));
  EXPECT_FALSE(*repairRequested(dir.path()));
  ASSERT_OK(writeRepairRequest(dir.path(), RepairRequest{core::Now().UTC(), "page"}));
  EXPECT_TRUE(*repairRequested(dir.path()));
  dir.Write("repair-requested", "not json");
  EXPECT_TRUE(*repairRequested(dir.path()));
  ASSERT_OK(clearRepairRequest(dir.path()));
  EXPECT_FALSE(*repairRequested(dir.path()));
  EXPECT_OK(clearRepairRequest(dir.path()));
  persist::fileOps broken;
  broken.stat = [](const std::string& path) -> core::Result<platform::FileInfo> {
    return std::unexpected(core::Errorf("stat {}: permission denied", path));
  };
  EXPECT_ERR(repairRequested(dir.path(), broken));
  EXPECT_ERR(writeRepairRequest("", RepairRequest{}));
}

// A request that cannot be made durable is not followed by a restart, and
// the restart it had claimed is given back: a shutdown is accepted again.
TEST(RepairRoute, AFailedWriteRestartsNothing) {
  Harness h;
  RepairHooks hooks;
  hooks.install(*h.srv, h.dir.path());
  h.srv->Attention = twoDocuments();
  persist::fileOps ops = persist::osFileOps();
  ops.rename = [](const std::string&, const std::string&) { return core::NewError("rename: disk full"); };
  h.srv->repairRequestOps = ops;
  auto r = h.send("POST", "/api/library/repair", "{}");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 500);
  EXPECT_TRUE(r->Body.starts_with("VE MO could not record the repair request; nothing was changed: ")) << r->Body;
  EXPECT_NE(r->Body.find("disk full"), std::string::npos) << r->Body;
  EXPECT_FALSE(std::filesystem::exists(repairRequestPath(h.dir.path())));
  // The claim was given back: a shutdown is accepted again.
  expectNoRestartBehindTheRefusal(h, hooks);
}

}  // namespace
}  // namespace vemo::server
