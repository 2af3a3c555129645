// The Teach screen's read routes over loopback, answered by a served Server
// with a real learning store, rulebook store and manifest on the stand-ins:
// - BM_DocLinks: GET /api/docs/{id}/links of a document whose summary point
//   holds 50 related and 50 contradiction edges, with 2,000 working notes
//   in the learning store (target: at most 20 ms a request);
// - BM_PatternList/N: GET /api/patterns with N notes (target: at most 50 ms
//   at 2,000, linear from 500);
// - BM_PolicyVersions/N: GET /api/policy/versions with N saved versions
//   (target: at most 50 ms at 1,000, linear from 250).
//
//   build/bench/server/bench_knowledge
//
// Stores are written straight to their files before the server starts, so
// the set-up does not dominate. Requests go through the program's own HTTP
// client over loopback.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/core/filepath.h"
#include "internal/httpclient/httpclient.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/learning/learning_json.h"
#include "internal/learning/policy_store.h"
#include "internal/llm/llm.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/file.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "tests/support/service_standins.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vemo;
using namespace std::chrono_literals;
using core::json::Value;

constexpr size_t kDim = 64;

// A served Server whose answer engine has the given stores.
struct ServedKnowledge {
  testsupport::ServiceStandIns services;
  vemo::testing::TempDir dir;
  std::shared_ptr<indexer::Manifest> manifest;
  std::unique_ptr<server::Server> srv;
  // Not joinable until serve() has run; the destructor uses that to tell whether there is a server
  // to stop.
  std::thread serving;
  uint16_t port = 0;
  std::string host;

  ServedKnowledge() {
    auto s = testsupport::StartServiceStandIns(kDim, "vemo");
    if (!s) std::abort();
    services = std::move(*s);
    manifest = indexer::LoadManifest(dir.path());
  }

  // Call it once, after the store files are written: the policy and learning stores are loaded
  // from dir here, and assigning a second thread over a running one would terminate the program.
  // It returns only when the server has an address, so get() can follow at once.
  void serve() {
    llm::ClientOptions lo;
    lo.Warmup = false;
    auto agent = std::make_shared<agent::Agent>();
    agent->LLM = std::make_shared<llm::Client>(services.ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
    agent->Store = std::make_shared<store::Client>(services.qdrant->URL(), "vemo");
    agent->Manifest = manifest;
    agent->Policies = learning::LoadPolicyStore(dir / "policy.json", dir.path());
    agent->Learning = learning::LoadLearning(dir.path(), agent->LLM, agent->Store);
    // A store that reports a persistence error ends the run, so that no figure comes from a
    // library that failed to load.
    if (agent->Learning->PersistenceError() || agent->Policies->PersistenceError()) std::abort();
    auto ix = std::make_shared<indexer::Indexer>();
    // The agent and the indexer share one manifest and one store client, so records made by
    // addRecord are there for both.
    ix->Manifest = manifest;
    ix->DataDir = dir.path();
    ix->Store = agent->Store;
    config::Config cfg = config::Default();
    cfg.DataDir = dir.path();
    cfg.PolicyPath = dir / "policy.json";
    cfg.VectorDim = kDim;
    srv = server::Server::New(agent->Store, ix, cfg);
    srv->DiskCfg = cfg;
    srv->Agent = agent;
    srv->announce = [](std::string_view) {};
    // Port 0 lets the system pick a free port, so the real address is known only after binding;
    // hence the wait below.
    serving = std::thread([this] { (void)srv->listenAndServeAt("127.0.0.1:0"); });
    while (srv->boundAddr().empty()) std::this_thread::sleep_for(1ms);
    host = srv->boundAddr();
    port = static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
  }

  ~ServedKnowledge() {
    // Without serve() there is no server to shut down and no thread to join.
    if (!serving.joinable()) return;
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    core::CancelScope scope(cancel);
    (void)srv->Shutdown(ctx);
    // The thread uses srv through this, so it has to end before the members are destroyed.
    serving.join();
  }

  // One request through the program's own HTTP client, as a page's
  // request arrives (kept-alive connection).
  httpclient::Response get(const std::string& path) const {
    httpclient::Request req;
    req.URL = "http://" + host + path;
    auto r = client.Do(core::Context::Background(), req);
    // Any reply but a 200 aborts, since a quick error reply would otherwise be timed as a good
    // result.
    if (!r || r->StatusCode != 200) std::abort();
    return std::move(*r);
  }
  httpclient::Client client{httpclient::Options{}};

  // Registers a document in the manifest without importing anything. The id is derived from the
  // origin, so each call needs its own name.
  indexer::DocRecord addRecord(const std::string& name) {
    indexer::DocRecord r;
    r.Origin = "/library/" + name + ".md";
    r.DocID = indexer::DocIDFor(r.Origin);
    r.Title = "Document " + name;
    r.SourceType = "text";
    // The hash is taken from the path, as there is no content; edgeList relies on this to compute
    // the source's hash again.
    r.Hash = indexer::HashContent(r.Origin);
    r.Chunks = 1;
    r.IndexedAt = core::Now();
    if (manifest->Record(r)) std::abort();
    return r;
  }

  // learning.json with n notes; every tenth cites citedDoc.
  void writeNotes(int n, const std::string& citedDoc, const std::vector<std::string>& others) {
    learning::learningDisk disk;
    disk.SchemaVersion = 2;
    // Creates the list before the loop pushes into it, so n = 0 still writes an empty list.
    disk.Patterns.emplace();
    for (int i = 0; i < n; ++i) {
      learning::Pattern p;
      p.ID = "note-" + std::to_string(i);
      p.Topic = "Topic number " + std::to_string(i) + " about tides and harbours";
      p.Text = std::string(400, 'x');
      // The notes take turns over others, which must not be empty because of the modulo. With
      // 2,000 notes and 50 ids, each id is cited by 40 notes.
      std::vector<std::string> docs = {others[static_cast<size_t>(i) % others.size()]};
      // For n = 2,000 this adds the document to notes 0, 10, ... 1990, which is 200 notes; an
      // empty citedDoc adds nothing.
      if (i % 10 == 0 && !citedDoc.empty()) docs.push_back(citedDoc);
      for (const auto& d : docs) p.SourceRefs.push_back({d, "Title", "", "hash", "excerpt", "Original source"});
      p.DocIDs = docs;
      p.Origin = "local_model";
      p.Category = "insight";
      p.OwnerConfidence = 20;
      p.Status = "candidate";
      p.Created = core::Now();
      disk.Patterns->push_back(std::move(p));
    }
    if (persist::WriteJSON(dir / "learning.json", disk, 0600)) std::abort();
  }
};

// Builds one edge per record in others. Contradiction edges carry a question, related ones a
// system and a score; the remaining fields are the same for both.
Value edgeList(const std::string& source, const std::vector<indexer::DocRecord>& others, bool contradiction) {
  Value::Array edges;
  for (const auto& o : others) {
    Value e = Value::NewMap();
    e.Set("doc_id", Value(o.DocID));
    e.Set("title", Value(o.Title));
    if (contradiction) {
      e.Set("question", Value("Which of the two is right?"));
    } else {
      e.Set("system", Value("tides"));
      e.Set("score", Value(0.81));
    }
    e.Set("machine_generated", Value(true));
    e.Set("created_at", Value("2026-01-02T03:04:05Z"));
    Value::Array ev;
    // Each edge cites both its ends with their content hashes. The source's hash is rebuilt from a
    // fixed path, so it matches the manifest only when the source was added as
    // addRecord("source").
    for (const auto& [id, hash] : {std::pair{source, indexer::HashContent("/library/source.md")},
                                   std::pair{o.DocID, o.Hash}}) {
      Value ref = Value::NewMap();
      ref.Set("doc_id", Value(id));
      ref.Set("content_hash", Value(hash));
      ev.push_back(std::move(ref));
    }
    e.Set("evidence", Value::NewArray(std::move(ev)));
    edges.push_back(std::move(e));
  }
  return Value::NewArray(std::move(edges));
}

void BM_DocLinks(benchmark::State& state) {
  ServedKnowledge k;
  indexer::DocRecord source = k.addRecord("source");
  std::vector<indexer::DocRecord> related, contradicting;
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) related.push_back(k.addRecord("related-" + std::to_string(i)));
  // The two name prefixes keep the origins apart, giving 100 distinct documents beside the source.
  for (int i = 0; i < 50; ++i) contradicting.push_back(k.addRecord("contra-" + std::to_string(i)));
  // Only the related documents are passed to the notes, so no note cites a contradicting one.
  for (const auto& r : related) ids.push_back(r.DocID);
  store::Point summary;
  summary.ID = indexer::pointID(source.DocID, 0);
  summary.Vector = demo::HashEmbed("source summary", kDim);
  summary.Payload = {{"doc_id", Value(source.DocID)},
                     {"level", Value("doc_summary")},
                     {"text", Value("The source's overview.")},
                     {"related_docs", edgeList(source.DocID, related, false)},
                     {"contradicts", edgeList(source.DocID, contradicting, true)}};
  store::Client st(k.services.qdrant->URL(), "vemo");
  if (st.Upsert(std::span(&summary, 1))) std::abort();
  k.writeNotes(2000, source.DocID, ids);
  k.serve();
  size_t bytes = 0;
  // Keeps the size of the last reply, reported below in units of 1,024 bytes.
  for (auto _ : state) bytes = k.get("/api/docs/" + source.DocID + "/links").Body.size();
  state.counters["reply_KB"] = static_cast<double>(bytes) / 1024.0;
}
// Real time is used because the server works on other threads, whose time the benchmark thread's
// CPU clock would miss.
BENCHMARK(BM_DocLinks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PatternList(benchmark::State& state) {
  ServedKnowledge k;
  // Even notes cite doc-a and odd ones doc-b; neither is in the manifest.
  k.writeNotes(static_cast<int>(state.range(0)), "", {"doc-a", "doc-b"});
  k.serve();
  for (auto _ : state) benchmark::DoNotOptimize(k.get("/api/patterns").Body.size());
  state.SetComplexityN(state.range(0));
}
// Complexity() fits the growth over these sizes, using the N set in each run.
BENCHMARK(BM_PatternList)->Arg(500)->Arg(1000)->Arg(1500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Complexity();

void BM_PolicyVersions(benchmark::State& state) {
  ServedKnowledge k;
  learning::Policy p = learning::DefaultPolicy();
  const std::string versions = k.dir / "policy_versions";
  if (platform::MkdirAll(versions, 0700)) std::abort();
  for (int64_t v = 1; v <= state.range(0); ++v) {
    // The versions differ only in this number. After the loop p holds the highest one, so
    // policy.json below equals the newest saved version.
    p.Version = v;
    if (persist::WriteJSON(core::filepath::Join(versions, "v" + std::to_string(v) + ".json"), p, 0600)) std::abort();
  }
  if (persist::WriteJSON(k.dir / "policy.json", p, 0600)) std::abort();
  k.serve();
  for (auto _ : state) benchmark::DoNotOptimize(k.get("/api/policy/versions").Body.size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PolicyVersions)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Complexity();

// The same list without the connection: the store's copy and the JSON
// encoding alone, to tell the route's cost from the transport's.
void BM_PatternListEncode(benchmark::State& state) {
  // No request is made here; serve() is still needed because it loads the learning store and sets
  // the Agent that the loop reads.
  ServedKnowledge k;
  k.writeNotes(static_cast<int>(state.range(0)), "", {"doc-a", "doc-b"});
  k.serve();
  for (auto _ : state) {
    // A new string each round, so the cost of growing the buffer is part of the figure.
    std::string out;
    (void)core::json::AppendMarshal(out, k.srv->Agent->Learning->ListPatterns());
    benchmark::DoNotOptimize(out.size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PatternListEncode)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Complexity();

}  // namespace
