// Crash tests. Document removal: a child process removes two of three
// documents and is killed with SIGKILL before each durable file step of the
// manifest, and while it waits on the Qdrant stand-in's second delete. The
// next start then either finds a healthy manifest that agrees with the
// stored points, or is blocked by the retained safety marker. Upload: a
// serving child is killed while a file streams into its staging folder;
// the next server removes the folder before it serves. Vault refresh: a
// serving child applies a reviewed refresh (one new, one changed and one
// deleted note) and is killed before each durable file step and while a
// stand-in stalls its Nth request of each route; the next start is healthy
// with manifest and points agreeing, or blocked by the marker, and a new
// refresh then brings the library in step with the vault. The vault test
// runs a sample of its kill points; VEMO_LIBRARY_KILL_ALL=1 runs them all.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "internal/indexer/ids.h"
#include "internal/indexer/queue.h"
#include "internal/llm/llm.h"
#include "internal/sources/obsidian_vault_json.h"
#include "internal/server/library/library.h"
#include "tests/server/library_fixture.h"
#include "tests/support/kill_child.h"
#include "tests/support/kill_points.h"
#include "tests/support/service_standins.h"
#include "tests/support/wait.h"

namespace vemo::server::testing {
namespace {

using core::json::Value;
using demo::QdrantStandIn;

constexpr const char* kLibraryKillStepsFile = "removal-steps";
const std::vector<std::string> kOrigins = {"/lib/site/a.md", "/lib/site/b.md", "/lib/other/c.md"};

// The child: a server over the state folder whose manifest kills the
// process before file step N (0: never), removing every record below
// /lib/site/; then the number of file steps it made.
// arg: "<state> <qdrant> <N>".
const bool kRemovalChild = testsupport::RegisterKillChild("library-removal", [](std::string_view arg) {
  std::istringstream in{std::string(arg)};
  std::string state, qdrant;
  int killAt = 0;
  in >> state >> qdrant >> killAt;
  auto counter = std::make_shared<std::atomic<int>>(0);
  auto ix = std::make_shared<indexer::Indexer>();
  ix->Manifest = indexer::LoadManifestWithHooks(state, testsupport::KillAtFileStep({}, killAt, counter));
  ix->Store = std::make_shared<store::Client>(qdrant, "vemo");
  ix->DataDir = state;
  config::Config cfg = config::Default();
  cfg.DataDir = state;
  auto srv = Server::New(ix->Store, ix, cfg);
  std::vector<indexer::DocRecord> site;
  for (auto& r : ix->Manifest->List())
    if (r.Origin.starts_with("/lib/site/")) site.push_back(r);
  (void)library::removeDocuments(*srv, site, false, library::staleReasonSite);
  std::ofstream(state + "/" + kLibraryKillStepsFile) << counter->load();
});

// The child: a server over the state folder, serving until it is killed;
// its port is written to <state>/port. arg: "<state>".
const bool kServingChild = testsupport::RegisterKillChild("library-serve", [](std::string_view arg) {
  std::string state(arg);
  auto ix = std::make_shared<indexer::Indexer>();
  ix->Manifest = indexer::LoadManifest(state);
  ix->DataDir = state;
  config::Config cfg = config::Default();
  cfg.DataDir = state;
  auto srv = Server::New(nullptr, ix, cfg);
  srv->DiskCfg = cfg;
  srv->announce = [](std::string_view) {};
  std::thread serving([&] { (void)srv->listenAndServeAt("127.0.0.1:0"); });
  while (srv->boundAddr().empty()) std::this_thread::sleep_for(1ms);
  std::string addr = srv->boundAddr();
  std::ofstream(state + "/port.tmp") << addr.substr(addr.rfind(':') + 1);
  std::filesystem::rename(state + "/port.tmp", state + "/port");
  serving.join();
});

TEST(UploadKill, TheNextServerRemovesTheStagingFolderBeforeServing) {
  vemo::testing::TempDir dir;
  const std::string state = dir.path();
  pid_t pid = testsupport::StartKillChild("library-serve", state);
  std::string port;
  for (int i = 0; i < 10000 && port.empty(); ++i) {
    std::ifstream(state + "/port") >> port;
    if (port.empty()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(port.empty());
  auto c = testsupport::RawConn::Dial(static_cast<uint16_t>(std::stoi(port)), 10s);
  ASSERT_OK(c);
  const std::string host = "127.0.0.1:" + port;
  ASSERT_OK(c->Send("POST /api/upload HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                    "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000000\r\n\r\n"
                    "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes/a.md\"\r\n\r\n"));
  ASSERT_OK(c->Send(std::string(1 << 20, 'x')));
  // Killed once the file's partial copy is on disk.
  bool staged = false;
  for (int i = 0; i < 10000 && !staged; ++i) {
    for (const auto& e : platform::ReadDir(state + "/imports").entries) {
      for (const auto& f : platform::ReadDir(state + "/imports/" + e.Name() + "/notes").entries)
        staged |= f.Name().starts_with(".part-");
    }
    if (!staged) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(staged);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(platform::ReadDir(state + "/imports").entries.size(), 1u);

  LibraryHarness next([&](config::Config& cfg) { cfg.DataDir = state; });
  EXPECT_EQ(next.h.srv->Cfg.DataDir, state);
  next.serve();
  EXPECT_TRUE(platform::ReadDir(state + "/imports").entries.empty());
}

class RemovalKill : public ::testing::Test {
 protected:
  void SetUp() override {
    auto services = testsupport::StartServiceStandIns(kLibraryDim, "vemo");
    ASSERT_OK(services);
    qdrant = std::move(services->qdrant);
    ollama = std::move(services->ollama);
  }

  // A fresh state folder and collection holding the three documents.
  std::string prepare(int run) {
    std::string state = dir / ("state" + std::to_string(run));
    store::Client st(qdrant->URL(), "vemo");
    EXPECT_OK(st.DeleteLevels({"leaf", "doc_summary"}));
    auto m = indexer::LoadManifest(state);
    for (const auto& origin : kOrigins) {
      indexer::DocRecord r;
      r.Origin = origin;
      r.DocID = indexer::DocIDFor(origin);
      r.Title = origin;
      r.SourceType = "book";
      r.Hash = indexer::HashContent(origin);
      r.Chunks = 2;
      r.IndexedAt = core::Now();
      EXPECT_OK(m->Record(r));
      std::vector<store::Point> points;
      for (int i = 0; i <= 2; ++i) {
        store::Point p;
        p.ID = indexer::pointID(r.DocID, i == 2 ? -1 : i);
        p.Vector = demo::HashEmbed(origin + std::to_string(i), kLibraryDim);
        p.Payload = {{"doc_id", Value(r.DocID)}, {"level", Value(i == 2 ? "doc_summary" : "leaf")}};
        points.push_back(std::move(p));
      }
      EXPECT_OK(st.Upsert(points));
    }
    return state;
  }

  pid_t start(const std::string& state, int killAt) {
    return testsupport::StartKillChild("library-removal", state + " " + qdrant->URL() + " " + std::to_string(killAt));
  }

  // The next start's view: blocked by the marker, or healthy and agreeing
  // with the points (a document is in the manifest exactly when all its
  // points are stored).
  void expectConsistent(const std::string& state) {
    testsupport::Settle({qdrant.get()});
    auto m = indexer::LoadManifest(state);
    if (core::Error err = m->PersistenceError()) {
      EXPECT_NE(err.message().find("manifest reconciliation is blocked by"), std::string::npos) << err.message();
      ++blocked;
      return;
    }
    ++healthy;
    store::Client st(qdrant->URL(), "vemo");
    for (const auto& origin : kOrigins) {
      std::string id = indexer::DocIDFor(origin);
      auto points = st.DocPoints(id);
      ASSERT_OK(points);
      EXPECT_EQ(points->size(), m->Get(id) ? 3u : 0u) << origin;
      if (!m->Get(id) && !points->empty()) ++cameBack;
      if (m->Get(id) && points->size() != 3u) ++withoutPassages;
    }
  }

  vemo::testing::TempDir dir;
  std::unique_ptr<QdrantStandIn> qdrant;
  std::unique_ptr<demo::OllamaStandIn> ollama;
  int blocked = 0;
  int healthy = 0;
  // Of the healthy starts: removed documents whose passages are still (or
  // again) in the index, and records without all of their passages.
  int cameBack = 0;
  int withoutPassages = 0;
};

int waitStatus(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

TEST_F(RemovalKill, EveryDurableFileStepAndAStalledDelete) {
  // A run without a kill counts the steps and removes both documents.
  std::string counted = prepare(0);
  int status = waitStatus(start(counted, 0));
  ASSERT_TRUE(WIFEXITED(status));
  std::ifstream in(counted + "/" + kLibraryKillStepsFile);
  int steps = 0;
  in >> steps;
  ASSERT_GT(steps, 2);
  expectConsistent(counted);
  EXPECT_EQ(indexer::LoadManifest(counted)->List().size(), 1u);

  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE(n);
    std::string state = prepare(n);
    int st = waitStatus(start(state, n));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    expectConsistent(state);
  }
  EXPECT_GT(blocked, 0);
  EXPECT_GT(healthy, 0);

  // Killed while the second point delete is in flight: the marker holds.
  std::string state = prepare(steps + 1);
  demo::Fault stall;
  stall.Stall = true;
  qdrant->Server().FailCall(QdrantStandIn::kDeletePoints, qdrant->Calls(QdrantStandIn::kDeletePoints) + 2, stall);
  const int before = qdrant->Calls(QdrantStandIn::kDeletePoints);
  pid_t pid = start(state, 0);
  for (int i = 0; i < 10000 && qdrant->Calls(QdrantStandIn::kDeletePoints) < before + 2; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  (void)waitStatus(pid);
  qdrant->ClearFaults(QdrantStandIn::kDeletePoints);
  const int blockedBefore = blocked;
  expectConsistent(state);
  EXPECT_EQ(blocked, blockedBefore + 1);
  std::cout << fmt::format(
      "removal kills: {} tried, {} starts healthy, {} blocked by the marker; {} removed documents whose passages came "
      "back, {} records without their passages\n",
      steps + 1, healthy - 1, blocked, cameBack, withoutPassages);
}

// ---------------------------------------------------------------------------
// Vault refresh.

constexpr const char* kVaultOutcome = "vault-outcome";

// One JSON request, as the page sends it, to a server on this machine.
core::Result<testsupport::RawResponse> postTo(uint16_t port, const std::string& path, const std::string& body) {
  auto c = testsupport::RawConn::Dial(port, 10s);
  if (!c) return std::unexpected(c.error());
  c->SetTimeout(60s);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  if (auto err = c->Send("POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nOrigin: http://" +
                         host + "\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body))
    return std::unexpected(err);
  return c->ReadResponse();
}

// The child: a server over the state folder with an importing indexer on
// the stand-ins, whose manifest and deferred-work queue kill the process
// before file step N (0: never). It previews the vault and applies the
// refresh through the routes, then writes the job's status (or
// "up-to-date", or why the routes refused) and its file steps to
// <state>/vault-outcome. A child that is not killed shuts its server down
// and joins every thread it started before it ends, as a process that ends
// by itself does. arg: "<state> <vault> <qdrant> <ollama> <N>".
const bool kVaultChild = testsupport::RegisterKillChild("library-vault-refresh", [](std::string_view arg) {
  std::istringstream in{std::string(arg)};
  std::string state, vault, qdrant, ollama;
  int killAt = 0;
  in >> state >> vault >> qdrant >> ollama >> killAt;
  auto counter = std::make_shared<std::atomic<int>>(0);
  const persist::fileOps ops = testsupport::KillAtFileStep({}, killAt, counter);
  indexer::queueFileOps() = persist::withOSDefaults(ops);
  auto ix = std::make_shared<indexer::Indexer>();
  llm::ClientOptions lo;
  lo.Warmup = false;
  ix->LLM = std::make_shared<llm::Client>(ollama, "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
  ix->Store = std::make_shared<store::Client>(qdrant, "vemo");
  ix->Manifest = indexer::LoadManifestWithHooks(state, ops);
  ix->DataDir = state;
  ix->ChunkTokens = 100;
  ix->ImportMode = "fast";
  config::Config cfg = config::Default();
  cfg.DataDir = state;
  cfg.PolicyPath = state + "/policy.json";
  cfg.VectorDim = static_cast<int64_t>(kLibraryDim);
  auto srv = Server::New(ix->Store, ix, cfg);
  srv->DiskCfg = cfg;
  srv->announce = [](std::string_view) {};
  std::thread serving([&] { (void)srv->listenAndServeAt("127.0.0.1:0"); });
  while (srv->boundAddr().empty()) std::this_thread::sleep_for(1ms);
  const std::string addr = srv->boundAddr();
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  const std::string outcome = [&]() -> std::string {
    auto preview = postTo(port, "/api/obsidian/preview", "{\"path\": \"" + vault + "\"}");
    sources::ObsidianVaultPreview p;
    if (!preview || preview->Status != 200 || core::json::Unmarshal(preview->Body, p)) return "preview-refused";
    if (p.New + p.Changed + p.Deleted == 0) return "up-to-date";
    auto started = postTo(port, "/api/obsidian/refresh",
                          "{\"path\": \"" + vault + "\", \"preview_token\": \"" + p.Token +
                              "\", \"summarize\": false, \"analyze\": false}");
    jobResponse job;
    if (!started || started->Status != 200 || core::json::Unmarshal(started->Body, job)) return "refresh-refused";
    for (;;) {
      for (const auto& j : srv->jobsSnapshot()) {
        if (j.ID == job.ID && j.Status != "running") return j.Status;
      }
      std::this_thread::sleep_for(1ms);
    }
  }();
  // The refresh's own file steps, before the shutdown's.
  const int steps = counter->load();
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
    core::CancelScope release(cancel);
    (void)srv->Shutdown(ctx);
  }
  serving.join();
  srv.reset();
  std::ofstream(state + "/" + kVaultOutcome) << outcome << " " << steps;
});

// A note of a few passages (100-token chunks) about topic.
std::string vaultNote(const std::string& title, const std::string& topic) {
  std::string text = "# " + title + "\n\n";
  for (int section = 0; section < 3; ++section) {
    text += "## " + topic + " " + std::to_string(section) + "\n\n";
    for (int i = 0; i < 40; ++i) text += topic + " word" + std::to_string(section * 40 + i) + " ";
    text += "\n\n";
  }
  return text;
}

const std::vector<std::string> kVaultRoutes = {demo::OllamaStandIn::kEmbed, QdrantStandIn::kUpsert,
                                               QdrantStandIn::kDeletePoints, QdrantStandIn::kScroll,
                                               QdrantStandIn::kSetPayload};

// A vault of three notes imported by a first refresh; the next refresh
// adds d.md, replaces a.md and removes b.md.
struct VaultWorld {
  vemo::testing::TempDir dir;
  std::unique_ptr<QdrantStandIn> qdrant;
  std::unique_ptr<demo::OllamaStandIn> ollama;
  std::string state, vault;
  std::string deletedDoc;            // b.md's document
  std::map<std::string, int> calls;  // each route's calls before the second refresh

  void start() {
    auto services = testsupport::StartServiceStandIns(kLibraryDim, "vemo");
    ASSERT_OK(services);
    qdrant = std::move(services->qdrant);
    ollama = std::move(services->ollama);
    state = dir / "state";
    vault = dir / "vault";
    ASSERT_OK(platform::MkdirAll(state, 0700));
    dir.Write("vault/.obsidian/app.json", "{}");
    dir.Write("vault/a.md", vaultNote("Alpha", "rivers"));
    dir.Write("vault/b.md", vaultNote("Beta", "hills"));
    dir.Write("vault/sub/c.md", vaultNote("Gamma", "lakes"));
    ASSERT_EQ(finished(), "done");
    auto m = indexer::LoadManifest(state);
    ASSERT_EQ(m->List().size(), 3u);
    for (const auto& r : m->List()) {
      if (r.Origin.ends_with("/b.md")) deletedDoc = r.DocID;
    }
    ASSERT_FALSE(deletedDoc.empty());
    dir.Write("vault/a.md", vaultNote("Alpha", "rivers and deltas"));
    ASSERT_OK(platform::Remove(vault + "/b.md"));
    dir.Write("vault/d.md", vaultNote("Delta", "forests"));
    for (const auto& route : kVaultRoutes) calls[route] = stand(route).Calls(route);
  }

  demo::StandIn& stand(const std::string& route) {
    return route.starts_with("POST /api") ? static_cast<demo::StandIn&>(*ollama)
                                          : static_cast<demo::StandIn&>(*qdrant);
  }

  pid_t spawn(int fileStep) {
    (void)platform::Remove(state + "/" + kVaultOutcome);
    return testsupport::StartKillChild("library-vault-refresh", fmt::format("{} {} {} {} {}", state, vault,
                                                                            qdrant->URL(), ollama->URL(), fileStep));
  }
  // The outcome of the child's run and its file steps.
  std::pair<std::string, int> outcome() const {
    std::ifstream in(state + "/" + kVaultOutcome);
    std::string what;
    int steps = -1;
    in >> what >> steps;
    return {what, steps};
  }
  // A run that is not killed: its outcome.
  std::string finished() {
    const int status = waitStatus(spawn(0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return outcome().first;
  }

  // Every record but those in flight has exactly its passages, all of its
  // content hash; no other document has points.
  void expectWhole(const indexer::Manifest& m, const std::set<std::string>& flight) {
    std::map<std::string, int64_t> leaves;
    std::map<std::string, std::set<std::string>> hashes;
    std::set<std::string> stored;
    for (const auto& p : qdrant->Points("vemo").value_or(std::vector<QdrantStandIn::StoredPoint>{})) {
      const Value* doc = p.Payload.Find("doc_id");
      const Value* level = p.Payload.Find("level");
      ASSERT_TRUE(doc && level);
      stored.insert(doc->String());
      if (level->String() != "leaf") continue;
      ++leaves[doc->String()];
      const Value* hash = p.Payload.Find("content_hash");
      hashes[doc->String()].insert(hash ? hash->String() : "");
    }
    std::set<std::string> recorded;
    for (const auto& r : m.List()) {
      recorded.insert(r.DocID);
      if (flight.contains(r.DocID)) continue;
      EXPECT_EQ(leaves[r.DocID], r.Chunks) << r.Origin;
      EXPECT_EQ(hashes[r.DocID], std::set<std::string>{r.Hash}) << r.Origin;
    }
    for (const auto& doc : stored) {
      if (!flight.contains(doc)) {
        EXPECT_TRUE(recorded.contains(doc)) << "points of " << doc << " without a record";
      }
    }
  }

  // The next start after a killed refresh: "healthy" (manifest and points
  // agree) or "blocked" (by the marker, and a refresh is refused without a
  // store request; the person then removes the marker). Either way a new
  // refresh then brings the library in step with the vault. The vault test
// runs a sample of its kill points; VEMO_LIBRARY_KILL_ALL=1 runs them all.
  std::string restartAndCheck() {
    testsupport::Settle({ollama.get(), qdrant.get()});
    std::string result = "healthy";
    {
      auto m = indexer::LoadManifest(state);
      if (core::Error perr = m->PersistenceError()) {
        result = "blocked";
        EXPECT_TRUE(perr.message().starts_with("manifest reconciliation is blocked by " + m->SafetyPath() + ": "))
            << perr.message();
        const std::string marker = platform::ReadFile(m->SafetyPath()).value_or("");
        std::set<std::string> flight;
        if (size_t at = marker.find("import or replace "); at != std::string::npos) {
          flight.insert(marker.substr(at + std::string_view("import or replace ").size(), 32));
        } else if (marker.find("remove documents") != std::string::npos) {
          flight.insert(deletedDoc);
        }
        // A marker killed before its record was written names nothing: no
        // store change had begun.
        expectWhole(*m, flight);
        const size_t requests = qdrant->Requests().size();
        const std::string refused = finished();
        EXPECT_TRUE(refused == "refresh-refused" || refused == "up-to-date") << refused;
        EXPECT_EQ(qdrant->Requests().size(), requests) << "a blocked server sent a store request";
        EXPECT_OK(platform::Remove(m->SafetyPath()));
      } else {
        expectWhole(*m, {});
      }
    }
    const std::string again = finished();
    EXPECT_TRUE(again == "done" || again == "up-to-date") << again;
    EXPECT_EQ(finished(), "up-to-date");
    auto m = indexer::LoadManifest(state);
    EXPECT_OK(m->PersistenceError());
    expectWhole(*m, {});
    std::set<std::string> notes;
    for (const auto& r : m->List()) notes.insert(r.DisplayOrigin);
    EXPECT_EQ(notes, (std::set<std::string>{"vault/a.md", "vault/d.md", "vault/sub/c.md"}));
    return result;
  }
};

bool everyKillPoint() {
  const char* all = std::getenv("VEMO_LIBRARY_KILL_ALL");
  return all != nullptr && std::string_view(all) == "1";
}

// The second refresh run to its end: its file steps and each route's calls.
struct VaultReference {
  int fileSteps = 0;
  std::map<std::string, int> calls;
};

VaultReference vaultReference() {
  VaultWorld w;
  w.start();
  VaultReference ref;
  if (::testing::Test::HasFatalFailure()) return ref;
  EXPECT_EQ(w.finished(), "done");
  ref.fileSteps = w.outcome().second;
  for (const auto& route : kVaultRoutes) ref.calls[route] = w.stand(route).Calls(route) - w.calls[route];
  EXPECT_EQ(w.restartAndCheck(), "healthy");
  return ref;
}

TEST(VaultKill, EveryDurableFileStep) {
  const VaultReference ref = vaultReference();
  ASSERT_GT(ref.fileSteps, 6);
  // Every step with VEMO_LIBRARY_KILL_ALL=1; else the first, the last four
  // (the removal of the deleted note, which ends the refresh) and a seeded
  // sample between them.
  std::vector<int> steps;
  if (everyKillPoint()) {
    for (int n = 1; n <= ref.fileSteps; ++n) steps.push_back(n);
  } else {
    std::mt19937 rng(20261215);
    steps = {1, ref.fileSteps - 3, ref.fileSteps - 2, ref.fileSteps - 1, ref.fileSteps};
    for (int i = 0; i < 2; ++i) steps.push_back(2 + static_cast<int>(rng() % static_cast<unsigned>(ref.fileSteps - 5)));
  }
  std::map<std::string, int> outcomes;
  for (int n : steps) {
    SCOPED_TRACE(fmt::format("file step {} of {}", n, ref.fileSteps));
    VaultWorld w;
    w.start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(testsupport::EndedBySIGKILL(w.spawn(n))) << "the refresh ended by itself";
    ++outcomes[w.restartAndCheck()];
  }
  EXPECT_GT(outcomes["blocked"], 0);
  std::cout << "vault refresh file steps: " << steps.size() << " kills, " << outcomes["healthy"] << " healthy, "
            << outcomes["blocked"] << " blocked\n";
}

TEST(VaultKill, StalledRequests) {
  const VaultReference ref = vaultReference();
  std::vector<std::pair<std::string, int>> points;
  for (const auto& [route, n] : ref.calls) {
    if (n == 0) continue;
    if (everyKillPoint()) {
      for (int i = 1; i <= n; ++i) points.emplace_back(route, i);
    } else {
      points.emplace_back(route, (n + 1) / 2);
    }
  }
  ASSERT_GE(points.size(), 3u);
  std::map<std::string, int> outcomes;
  for (const auto& [route, n] : points) {
    SCOPED_TRACE(fmt::format("{} call {}", route, n));
    VaultWorld w;
    w.start();
    ASSERT_FALSE(HasFatalFailure());
    demo::StandIn& s = w.stand(route);
    const int at = w.calls[route] + n;
    s.FailCall(route, at, demo::Fault{.Stall = true});
    const pid_t pid = w.spawn(0);
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return s.Calls(route) >= at; }, 60s)) << "the refresh never got there";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(testsupport::EndedBySIGKILL(pid));
    s.ClearFaults(route);
    ++outcomes[w.restartAndCheck()];
  }
  std::cout << "vault refresh stalled requests: " << points.size() << " kills, " << outcomes["healthy"]
            << " healthy, " << outcomes["blocked"] << " blocked\n";
}

}  // namespace
}  // namespace vemo::server::testing
