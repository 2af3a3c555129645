// A driver process runs the start-up steps (manifest, knowledge systems,
// recovery of deferred work) and imports a folder into stand-ins hosted by
// this test; it is killed while a stand-in stalls its Nth request of a
// route, just before its Nth durable file step, and at seeded random
// moments. After each kill the test starts again on the same state: either
// the manifest is healthy and manifest, points and queue agree, or loading
// is blocked by the transaction marker, a new import is refused before any
// store request and every document but those in flight (the batch the
// marker names: the driver imports in batches of two files) is whole; with
// the marker removed, importing again ends healthy.
//
// After every kill the library repair runs as the next start would: the
// library must then be consistent (every record has its whole passages or
// is listed as needing re-import; no document point without a record),
// nothing whole before the kill may be lost, and the listed documents are
// imported again.
//
// The test runs a seeded sample; with VEMO_INGEST_KILL_ALL=1 it runs every
// stalled request and every file step (scripts/ingest-kill-all). The driver
// is this program started again as a child (kill_child.h).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "internal/core/strings.h"
#include "internal/indexer/folder_import.h"
#include "internal/indexer/library_repair.h"
#include "internal/indexer/queue.h"
#include "internal/indexer/systems.h"
#include "internal/platform/file.h"
#include "tests/indexer/ingest_fixture.h"
#include "tests/support/kill_child.h"
#include "tests/support/kill_points.h"
#include "tests/support/service_standins.h"

namespace vemo::indexer {
namespace {

using testing::kCollection;
using testing::kDim;
using testing::sections;
using demo::OllamaStandIn;
using demo::QdrantStandIn;

constexpr const char* kStepsFile = "driver-steps";

// What the driver and the test's own start use: the start-up steps of the
// server and an Indexer for one import job.
struct Engine {
  Indexer ix;
  core::Error recoverErr;
};

std::unique_ptr<Engine> startEngine(const std::string& state, const std::string& qdrant, const std::string& ollama,
                                    persist::fileOps ops) {
  auto e = std::make_unique<Engine>();
  llm::ClientOptions lo;
  lo.Warmup = false;
  e->ix.LLM = std::make_shared<llm::Client>(ollama, "bge-m3:latest", testing::kGenModel, "", 0, 0, lo);
  e->ix.Store = std::make_shared<store::Client>(qdrant, kCollection);
  e->ix.Manifest = LoadManifestWithHooks(state, ops);
  e->ix.Systems = LoadSystems(state, e->ix.LLM);
  queueFileOps() = persist::withOSDefaults(ops);
  e->recoverErr = RecoverDeferredWork(state);
  e->ix.DataDir = state;
  e->ix.ChunkTokens = 100;
  e->ix.System = "General";   // no classification requests
  e->ix.ImportMode = "fast";  // extractive summaries, intake queued for idle time
  // Batches of two files: a kill in the second finds the first durable.
  e->ix.BatchLimits.Documents = 2;
  e->ix.BatchLimits.Time = std::chrono::minutes(5);
  return e;
}

IngestOutcome importFolder(Indexer& ix, const std::string& folder) {
  sources::SourceIdentity root;
  root.IdentityOrigin = folder;
  return ingestDirResultAtSources(ix, core::Context::Background(), folder, {}, &root);
}

// The driver, in the child: start-up, then the folder import, killing
// itself before file step N (0: never), then the number of file steps it
// made into the state folder. arg: "<state> <folder> <qdrant> <ollama> <N>".
const bool kDriver = testsupport::RegisterKillChild("ingest-import", [](std::string_view arg) {
  std::istringstream in{std::string(arg)};
  std::string state, folder, qdrant, ollama;
  int killAt = 0;
  in >> state >> folder >> qdrant >> ollama >> killAt;
  auto counter = std::make_shared<std::atomic<int>>(0);
  auto e = startEngine(state, qdrant, ollama, testsupport::KillAtFileStep({}, killAt, counter));
  (void)importFolder(e->ix, folder);
  std::ofstream(state + "/" + kStepsFile) << counter->load();
});

// What the repair after the kills did, over one test.
struct RepairFigures {
  int kills = 0;
  int repairs = 0;  // repairs that completed
  int listed = 0;   // documents listed as needing re-import
  int reimported = 0;
  int batchKills = 0;  // kills that left a batch's marker
  std::string line() const {
    return fmt::format("{} kills ({} inside a batch), {} repairs completed, {} documents listed, {} re-imported", kills,
                       batchKills, repairs, listed, reimported);
  }
};

// The wait status of a child, once it ended.
int waitStatus(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

struct World {
  vemo::testing::TempDir dir;
  std::string state, folder;
  std::unique_ptr<OllamaStandIn> ollama;
  std::unique_ptr<QdrantStandIn> qdrant;

  // Replace: the folder was imported whole before, and two of its files
  // changed since, so the driver replaces documents instead of adding them.
  void start(bool replace = false) {
    auto services = testsupport::StartServiceStandIns(kDim, kCollection);
    ASSERT_OK(services);
    ollama = std::move(services->ollama);
    qdrant = std::move(services->qdrant);
    state = dir.path() + "/state";
    folder = dir.path() + "/library";
    ASSERT_OK(platform::MkdirAll(state, 0700));
    ASSERT_OK(platform::MkdirAll(folder + "/sub", 0755));
    for (int i = 0; i < 4; ++i) {
      dir.Write(fmt::format("library/{}doc{}.md", i == 3 ? "sub/" : "", i), sections(20, fmt::format("k{}x", i)));
    }
    if (replace) {
      auto e = engine();
      IngestOutcome first = importFolder(e->ix, folder);
      ASSERT_EQ(first.Result.Succeeded, 4) << first.Err.message();
      for (const DocRecord& r : e->ix.Manifest->List()) initial.insert(r.DocID);
      for (int i : {1, 2}) dir.Write(fmt::format("library/doc{}.md", i), sections(24, fmt::format("m{}x", i)));
    }
    for (const char* route : {OllamaStandIn::kEmbed}) base[route] = ollama->Calls(route);
    for (const char* route : {QdrantStandIn::kUpsert, QdrantStandIn::kDeletePoints, QdrantStandIn::kSetPayload}) {
      base[route] = qdrant->Calls(route);
    }
  }
  // The documents imported whole before the driver ran, and the calls of
  // each route made before it.
  std::set<std::string> initial;
  std::map<std::string, int> base;

  pid_t spawn(int fileStep) {
    const pid_t pid = testsupport::StartKillChild(
        "ingest-import", fmt::format("{} {} {} {} {}", state, folder, qdrant->URL(), ollama->URL(), fileStep));
    EXPECT_GT(pid, 0);
    return pid;
  }

  std::unique_ptr<Engine> engine() { return startEngine(state, qdrant->URL(), ollama->URL(), {}); }

  std::string queued() const {
    std::string out;
    for (const char* f : {"enrich_queue.json", "enrich_inflight.json"}) {
      auto b = platform::ReadFile(state + "/" + f);
      if (b) out += *b;
    }
    return out;
  }

  // The documents of the import (or the batch) the marker guards; empty
  // without a marker and for one cut off while it was being made (no store
  // change had begun), {"?"} for a marker of another kind.
  std::set<std::string> inFlight(const Manifest& m) const {
    auto b = platform::ReadFile(m.SafetyPath());
    if (!b) return {};
    ManifestMarker marker = ParseManifestMarker(*b);
    if (marker.kind == ManifestMarker::Kind::Torn) return {};
    std::string_view op = marker.Operation;
    for (std::string_view prefix : {std::string_view("import or replace "), ImportBatchOperation}) {
      if (marker.kind != ManifestMarker::Kind::Transaction || !op.starts_with(prefix)) continue;
      std::set<std::string> ids;
      for (const auto& f : core::Fields(op.substr(prefix.size()))) ids.insert(std::string(f));
      return ids;
    }
    return {"?"};
  }

  // Every record but those in flight has all its leaves with its hash, a
  // summary point and a queued task; the store holds no other document.
  void expectWhole(Indexer& ix, const std::set<std::string>& flight) {
    std::map<std::string, std::pair<int64_t, int>> leaves;  // doc -> leaves, summaries
    std::map<std::string, std::set<std::string>> hashes;
    const auto points = qdrant->Points(kCollection).value_or(std::vector<QdrantStandIn::StoredPoint>{});
    for (const auto& p : points) {
      const std::string doc = p.Payload.Find("doc_id")->String();
      const std::string level = p.Payload.Find("level")->String();
      if (level == "leaf") {
        ++leaves[doc].first;
        hashes[doc].insert(p.Payload.Find("content_hash")->String());
      } else if (level == "doc_summary") {
        ++leaves[doc].second;
      }
    }
    const std::string tasks = queued();
    std::set<std::string> recorded;
    for (const DocRecord& r : ix.Manifest->List()) {
      recorded.insert(r.DocID);
      if (flight.contains(r.DocID)) continue;
      EXPECT_EQ(leaves[r.DocID].first, r.Chunks) << r.Title;
      EXPECT_EQ(hashes[r.DocID], std::set<std::string>{r.Hash}) << r.Title;
      EXPECT_EQ(leaves[r.DocID].second, 1) << r.Title;
      EXPECT_NE(tasks.find(r.DocID), std::string::npos) << "no deferred task for " << r.Title;
    }
    for (const auto& [doc, n] : leaves) {
      if (flight.contains(doc)) continue;
      EXPECT_TRUE(recorded.contains(doc)) << "points of " << doc << " without a record";
    }
  }

  // Every record has its whole passages with its hash or is listed as
  // needing re-import; no document point lacks a record.
  void expectConsistent(Indexer& ix) {
    std::map<std::string, int64_t> leaves;
    std::map<std::string, std::set<std::string>> hashes;
    std::set<std::string> docs;
    for (const auto& p : qdrant->Points(kCollection).value_or(std::vector<QdrantStandIn::StoredPoint>{})) {
      const std::string level = p.Payload.Find("level")->String();
      if (level != "leaf" && level != "doc_summary") continue;
      const std::string doc = p.Payload.Find("doc_id")->String();
      docs.insert(doc);
      if (level == "leaf") {
        ++leaves[doc];
        hashes[doc].insert(p.Payload.Find("content_hash")->String());
      }
    }
    auto list = ReadRecoveryList(state);
    ASSERT_OK(list);
    std::set<std::string> listed;
    for (const auto& e : *list) listed.insert(e.DocID);
    std::set<std::string> recorded;
    for (const DocRecord& r : ix.Manifest->List()) {
      recorded.insert(r.DocID);
      if (listed.contains(r.DocID)) continue;
      EXPECT_EQ(leaves[r.DocID], r.Chunks) << r.Title << " is neither whole nor listed";
      EXPECT_EQ(hashes[r.DocID], std::set<std::string>{r.Hash}) << r.Title;
    }
    for (const auto& d : docs) EXPECT_TRUE(recorded.contains(d)) << "points of " << d << " without a record";
  }

  // The next start's repair, the check of its outcome and the re-import of
  // what it listed. before: the records whole before the repair.
  void repairAndCheck(const std::set<std::string>& before, RepairFigures& figures) {
    LibraryRepairOptions o;
    o.DataDir = state;
    o.Store = std::make_shared<store::Client>(qdrant->URL(), kCollection);
    LibraryRepairOutcome r = RepairLibraryManifest(core::Context::Background(), o);
    EXPECT_TRUE(r.Repaired) << r.Attention;
    figures.repairs += r.Repaired ? 1 : 0;
    figures.listed += static_cast<int>(r.NeedsPerson.size());
    auto e = engine();
    EXPECT_OK(e->ix.Manifest->PersistenceError());
    EXPECT_FALSE(platform::Lstat(e->ix.Manifest->SafetyPath()).has_value());
    expectConsistent(e->ix);
    for (const std::string& id : initial) {
      EXPECT_TRUE(e->ix.Manifest->Get(id).has_value()) << "a document imported before the kill was lost: " << id;
    }
    for (const std::string& id : before) {
      auto rec = e->ix.Manifest->Get(id);
      EXPECT_TRUE(rec.has_value()) << "a document whole before the kill was lost: " << id;
    }
    ReimportOutcome again = ReimportRecoveryList(e->ix, core::Context::Background());
    EXPECT_EQ(again.Reimported, again.Tried) << core::JoinStrings(again.Failures, "\n");
    figures.reimported += again.Reimported;
    auto left = ReadRecoveryList(state);
    ASSERT_OK(left);
    EXPECT_TRUE(left->empty()) << left->size() << " documents still listed";
  }

  // The records of ix whole in the store, but those in flight.
  std::set<std::string> wholeRecords(Indexer& ix, const std::set<std::string>& flight) {
    std::map<std::string, int64_t> leaves;
    for (const auto& p : qdrant->Points(kCollection).value_or(std::vector<QdrantStandIn::StoredPoint>{})) {
      if (p.Payload.Find("level")->String() == "leaf") ++leaves[p.Payload.Find("doc_id")->String()];
    }
    std::set<std::string> out;
    for (const DocRecord& r : ix.Manifest->List()) {
      if (!flight.contains(r.DocID) && leaves[r.DocID] == r.Chunks) out.insert(r.DocID);
    }
    return out;
  }

  // Starts again after the driver ended; returns "healthy" or "blocked".
  std::string restartAndCheck(RepairFigures& figures) {
    ++figures.kills;
    testsupport::Settle({ollama.get(), qdrant.get()});
    auto e = engine();
    EXPECT_OK(e->recoverErr);
    std::string outcome = "healthy";
    std::set<std::string> flight;
    if (core::Error perr = e->ix.Manifest->PersistenceError()) {
      outcome = "blocked";
      EXPECT_TRUE(
          perr.message().starts_with("manifest reconciliation is blocked by " + e->ix.Manifest->SafetyPath() + ": "))
          << perr.message();
      flight = inFlight(*e->ix.Manifest);
      EXPECT_FALSE(flight.contains("?"));
      if (flight.size() > 1) ++figures.batchKills;
      expectWhole(e->ix, flight);
      const size_t before = qdrant->Requests().size();
      IngestOutcome refused = importFolder(e->ix, folder);
      EXPECT_EQ(refused.Result, (IngestResult{.Failed = 1}));
      EXPECT_TRUE(refused.Err.message().starts_with(
          "manifest persistence is unhealthy; import stopped before index mutation: "))
          << refused.Err.message();
      EXPECT_EQ(qdrant->Requests().size(), before) << "a refused import sent a store request";
      // The next start repairs the library.
      const std::set<std::string> whole = wholeRecords(e->ix, flight);
      e.reset();
      repairAndCheck(whole, figures);
      e = engine();
      EXPECT_OK(e->ix.Manifest->PersistenceError());
    } else {
      expectWhole(e->ix, {});
      const std::set<std::string> whole = wholeRecords(e->ix, {});
      e.reset();
      repairAndCheck(whole, figures);
      e = engine();
    }
    IngestOutcome again = importFolder(e->ix, folder);
    EXPECT_EQ(again.Result.Total(), 4) << again.Err.message();
    EXPECT_EQ(again.Result.Failed + again.Result.Cancelled, 0) << again.Err.message();
    EXPECT_OK(e->ix.Manifest->PersistenceError());
    EXPECT_EQ(e->ix.Manifest->List().size(), 4u);
    expectWhole(e->ix, {});
    return outcome;
  }
};

bool everyPoint() {
  const char* all = std::getenv("VEMO_INGEST_KILL_ALL");
  return all != nullptr && std::string_view(all) == "1";
}

// The number of calls of each route and of file steps of a run that is
// not killed.
struct IngestKillReference {
  std::map<std::string, int> calls;
  int fileSteps = 0;
  int wallMillis = 0;  // from the start of the driver to its end
};

IngestKillReference reference(bool replace) {
  World w;
  w.start(replace);
  const auto began = std::chrono::steady_clock::now();
  const int status = waitStatus(w.spawn(0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  IngestKillReference r;
  r.wallMillis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
  for (const char* route : {OllamaStandIn::kEmbed}) r.calls[route] = w.ollama->Calls(route) - w.base[route];
  for (const char* route : {QdrantStandIn::kUpsert, QdrantStandIn::kDeletePoints, QdrantStandIn::kSetPayload}) {
    r.calls[route] = w.qdrant->Calls(route) - w.base[route];
  }
  auto steps = platform::ReadFile(w.state + "/" + kStepsFile);
  EXPECT_OK(steps);
  if (steps) r.fileSteps = std::atoi(steps->c_str());
  return r;
}

// The two folders a driver imports: new documents, or changed versions of
// documents imported whole before.
constexpr bool kScenarios[] = {false, true};
const char* scenarioName(bool replace) { return replace ? "replacing" : "new"; }

TEST(IngestKill, StalledRequests) {
  for (bool replace : kScenarios) {
    SCOPED_TRACE(scenarioName(replace));
    IngestKillReference ref = reference(replace);
    std::vector<std::pair<std::string, int>> points;
    for (const auto& [route, n] : ref.calls) {
      ASSERT_GT(n, 0) << route;
      if (everyPoint()) {
        for (int i = 1; i <= n; ++i) points.emplace_back(route, i);
      } else {
        points.emplace_back(route, 1);
        points.emplace_back(route, (n + 1) / 2);
      }
    }
    std::map<std::string, int> outcomes;
    RepairFigures figures;
    for (const auto& [route, n] : points) {
      SCOPED_TRACE(fmt::format("{} call {}", route, n));
      World w;
      w.start(replace);
      demo::StandIn& s = route.starts_with("POST /api") ? static_cast<demo::StandIn&>(*w.ollama)
                                                               : static_cast<demo::StandIn&>(*w.qdrant);
      const int at = w.base[route] + n;
      s.FailCall(route, at, demo::Fault{.Stall = true});
      const pid_t pid = w.spawn(0);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (s.Calls(route) < at && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ::kill(pid, SIGKILL);
      ASSERT_TRUE(testsupport::EndedBySIGKILL(pid));
      ASSERT_EQ(s.Calls(route), at) << "the driver stopped at that request";
      s.ClearFaults(route);
      ++outcomes[w.restartAndCheck(figures)];
    }
    std::cout << "stalled requests (" << scenarioName(replace) << "): " << points.size() << " kills, "
              << outcomes["healthy"] << " healthy, " << outcomes["blocked"] << " blocked; " << figures.line() << "\n";
  }
}

TEST(IngestKill, FileSteps) {
  for (bool replace : kScenarios) {
    SCOPED_TRACE(scenarioName(replace));
    IngestKillReference ref = reference(replace);
    ASSERT_GT(ref.fileSteps, 0);
    std::vector<int> steps;
    if (everyPoint()) {
      for (int i = 1; i <= ref.fileSteps; ++i) steps.push_back(i);
    } else {
      std::mt19937 rng(20261214);
      steps = {1, ref.fileSteps};
      for (int i = 0; i < 4; ++i) steps.push_back(1 + static_cast<int>(rng() % static_cast<unsigned>(ref.fileSteps)));
    }
    std::map<std::string, int> outcomes;
    RepairFigures figures;
    for (int n : steps) {
      SCOPED_TRACE(fmt::format("file step {} of {}", n, ref.fileSteps));
      World w;
      w.start(replace);
      ASSERT_TRUE(testsupport::EndedBySIGKILL(w.spawn(n))) << "the driver ended by itself";
      ++outcomes[w.restartAndCheck(figures)];
    }
    std::cout << "file steps (" << scenarioName(replace) << "): " << steps.size() << " kills of " << ref.fileSteps
              << " steps, " << outcomes["healthy"] << " healthy, " << outcomes["blocked"] << " blocked; "
              << figures.line() << "\n";
  }
}

TEST(IngestKill, RandomMoments) {
  const char* seedEnv = std::getenv("VEMO_INGEST_KILL_SEED");
  const unsigned seed = seedEnv ? static_cast<unsigned>(std::atoi(seedEnv)) : 20261214u;
  for (bool replace : kScenarios) {
    SCOPED_TRACE(scenarioName(replace));
    std::mt19937 rng(seed);
    const IngestKillReference ref = reference(replace);
    const int rounds = everyPoint() ? 40 : 6;
    std::map<std::string, int> outcomes;
    RepairFigures figures;
    for (int round = 0; round < rounds; ++round) {
      // Moments spread over the driver's whole run, its start-up included.
      const int delay = static_cast<int>(rng() % static_cast<unsigned>(std::max(ref.wallMillis, 1)));
      SCOPED_TRACE(fmt::format("seed {} round {}: {} ms", seed, round, delay));
      World w;
      w.start(replace);
      const pid_t pid = w.spawn(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      ::kill(pid, SIGKILL);
      (void)waitStatus(pid);  // killed, or ended by itself before the moment
      ++outcomes[w.restartAndCheck(figures)];
    }
    std::cout << "random moments (" << scenarioName(replace) << "): " << rounds << " kills, " << outcomes["healthy"]
              << " healthy, " << outcomes["blocked"] << " blocked; " << figures.line() << "\n";
  }
}

}  // namespace
}  // namespace vemo::indexer
