// The guide's proposals and hand-offs: the draft ask-back over 10, 100 and
// 500 collections, one library search per collection against stand-ins that
// answer at once (an empty collection, so that every collection is
// searched), reported as the guide's own time per collection searched; and
// the preview of a Connected AI request over a 50,000-document library
// (the question read through the embedded capability list, the base and a
// coverage search of 60 passages). The time inside the service clients'
// calls (their OnCallTime hooks) is reported apart as "calls_ms".
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/core/crypto.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/llm/llm.h"
#include "internal/server/guide/zu_actions.h"
#include "internal/server/guide/zu_gap.h"
#include "internal/server/guide/zu_model.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "tests/support/cosine.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"

namespace {

using namespace vemo;
using Clock = std::chrono::steady_clock;
constexpr size_t kDim = 64;

// The process id keeps two runs at the same time apart. Google Benchmark may call a benchmark
// function several times to settle the iteration count, so a folder left under the same name is
// emptied first. The caller removes the folder at the end.
std::string scratch(const std::string& name) {
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string dir = base + "/vemo-guide-act-bench-" + std::to_string(::getpid()) + "-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Members are destroyed in reverse order, so the engine's hold on its two clients goes before the
// servers they talk to.
struct standins {
  std::unique_ptr<demo::OllamaStandIn> ollama;
  std::unique_ptr<demo::QdrantStandIn> qdrant;
  std::shared_ptr<agent::Agent> engine;
  // Shared, because the hook keeps its own pointer to the counter and goes on adding to it after
  // startStandins has returned the struct.
  std::shared_ptr<std::atomic<int64_t>> callNanos = std::make_shared<std::atomic<int64_t>>(0);
  bool ok = false;
};

// On any failure the struct comes back with ok still false and no engine, so callers test ok
// before they touch anything else.
standins startStandins() {
  standins s;
  demo::OllamaStandIn::Options oo;
  oo.Installed = demo::OllamaStandIn::DefaultModels(kDim);
  auto ollama = demo::OllamaStandIn::Start(oo);
  auto qdrant = demo::QdrantStandIn::Start();
  // The order of the tests matters: qdrant is dereferenced only once both starts are known to have
  // worked. CreateCollection gives back an error, so a true value means failure.
  if (!ollama || !qdrant || (*qdrant)->CreateCollection("vemo", kDim)) return s;
  s.ollama = std::move(*ollama);
  s.qdrant = std::move(*qdrant);
  auto nanos = s.callNanos;
  core::CallTimeHook hook = [nanos](core::CallClock::time_point b, core::CallClock::time_point e) {
    *nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(e - b).count();
  };
  s.engine = std::make_shared<agent::Agent>();
  s.engine->LLM = std::make_shared<llm::Client>(s.ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0,
                                                llm::ClientOptions{.Warmup = false, .OnCallTime = hook});
  s.engine->Store =
      std::make_shared<store::Client>(s.qdrant->URL(), "vemo", store::ClientOptions{.OnCallTime = hook});
  s.ok = true;
  return s;
}

void BM_ZUDraftAskBack(benchmark::State& state) {
  standins s = startStandins();
  if (!s.ok) {
    state.SkipWithError("stand-ins did not start");
    return;
  }
  const int64_t n = state.range(0);
  appmanifest::Loaded list = appmanifest::Load();
  server::zuAgentSearch search(s.engine);
  server::zuProposalReaders readers{.search = &search, .engine = nullptr, .network = nullptr};
  // The base is filled by hand with the names "Collection 0" to "Collection n-1", so no library is
  // read and the number of collections is exactly the benchmark's argument.
  server::ZUBase base;
  base.LibraryRead = true;
  base.Sources = 10;
  base.Collections.emplace();
  for (int64_t i = 0; i < n; ++i) base.Collections->push_back("Collection " + std::to_string(i));
  appmanifest::Action draft{.ID = "draft", .Verbs = {}, .Needs = "", .Entries = {}};
  int64_t iterations = 0;
  *s.callNanos = 0;
  // The clock starts right after the counter is set to zero, so both cover the same stretch and
  // one can be taken from the other.
  auto start = Clock::now();
  for (auto _ : state) {
    server::ZUReply r = server::zuActionReply(list, "", readers, draft, base);
    benchmark::DoNotOptimize(r);
    ++iterations;
  }
  const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double calls = static_cast<double>(s.callNanos->load()) / 1e6;
  const double per = static_cast<double>(std::max<int64_t>(iterations, 1));
  state.counters["collections"] = static_cast<double>(n);
  // Wall time less client time, shared out over replies and collections. With 600 ms in all, 500
  // ms in calls, 10 replies and 100 collections it gives 100 / 10 / 100 = 0.1 ms. The subtraction
  // presumes calls that follow one another, since overlapping calls would each be counted in full.
  state.counters["own_ms_per_collection"] = (total - calls) / per / static_cast<double>(n);
  state.counters["calls_ms_per_reply"] = calls / per;
  state.counters["searches_per_reply"] =
      static_cast<double>(s.qdrant->Calls(demo::QdrantStandIn::kSearch)) / per;
}
BENCHMARK(BM_ZUDraftAskBack)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_ZUConnectedPreview(benchmark::State& state) {
  standins s = startStandins();
  if (!s.ok) {
    state.SkipWithError("stand-ins did not start");
    return;
  }
  const int64_t docs = state.range(0);
  const std::string dir = scratch("preview-" + std::to_string(docs));
  auto ix = std::make_shared<indexer::Indexer>();
  ix->Manifest = indexer::LoadManifest(dir);
  ix->DataDir = dir;
  std::vector<indexer::DocRecord> records;
  records.reserve(static_cast<size_t>(docs));
  for (int64_t i = 0; i < docs; ++i) {
    indexer::DocRecord r;
    // The passages further down build their doc_id with the same formula, the first 32 hex digits
    // of the hash of "d" and the number. Change one and the hits no longer point at documents in
    // the manifest.
    r.DocID = core::SHA256Hex("d" + std::to_string(i)).substr(0, 32);
    r.Title = "Document " + std::to_string(i);
    r.Origin = "/docs/" + std::to_string(i);
    r.Hash = "h" + std::to_string(i);
    // Every third document has no collection and the others spread over 40 names: document 3 has
    // none, document 41 is in "Collection 1".
    r.Collection = i % 3 == 0 ? "" : "Collection " + std::to_string(i % 40);
    r.Chunks = 1 + i % 9;
    // Multiplying by 37 scatters the times within 100,000 seconds, so they don't rise with the
    // document number: document 2703 gets 100,011 % 100,000 = 11 seconds after the start.
    r.IndexedAt = core::Unix(1'700'000'000 + i * 37 % 100'000, 0);
    records.push_back(std::move(r));
  }
  (void)ix->Manifest->RecordMany(std::move(records));
  // 60 passages of 12 documents about the subject.
  const std::string subject = "rent caps";
  std::vector<float> q = demo::HashEmbed(subject, kDim);
  std::vector<store::Point> points;
  for (int i = 0; i < 60; ++i) {
    const std::string doc = core::SHA256Hex("d" + std::to_string(i % 12)).substr(0, 32);
    store::Point p;
    p.ID = indexer::pointID(doc, i + 1);
    // The cosines fall in steps of 0.005 from 0.9 to 0.605 for the last passage, which gives the
    // search a known order. The seed differs from point to point.
    p.Vector = testsupport::VectorAtCosine(q, 0.9 - i * 0.005, static_cast<uint64_t>(i + 1));
    p.Payload["doc_id"] = core::json::Value(doc);
    p.Payload["title"] = core::json::Value("Document " + std::to_string(i % 12));
    p.Payload["level"] = core::json::Value("leaf");
    points.push_back(std::move(p));
  }
  (void)s.engine->Store->Upsert(points);
  config::Config cfg = config::Default();
  cfg.DataDir = dir;
  cfg.OllamaURL = s.ollama->URL();
  auto srv = server::Server::New(nullptr, ix, cfg);
  srv->Agent = s.engine;
  srv->Connected->baseURL = "http://127.0.0.1:1/v1/responses";  // a preview sends nothing
  if (srv->Connected->Configure("sk-bench-0123456789abcdef", "")) {
    state.SkipWithError("Connected AI did not take the key");
    return;
  }
  server::zuConnectedRequest in;
  in.Question = "which documents cover " + subject;
  // One preview first, so that the capability list is loaded.
  auto first = server::zuConnected(*srv, core::Context::Background(), in, nullptr);
  // Stops the run unless the preview carries at least two pieces of material, so that a refused or
  // empty preview is not timed as if it were a full one.
  if (!first || !first->Preview || first->Preview->Material.size() < 2) {
    state.SkipWithError("the preview did not come back with material");
    return;
  }
  // Counting starts after the first preview, which keeps its calls and the upsert's out of the
  // figures.
  int64_t iterations = 0;
  *s.callNanos = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    auto out = server::zuConnected(*srv, core::Context::Background(), in, nullptr);
    benchmark::DoNotOptimize(out);
    ++iterations;
  }
  const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double calls = static_cast<double>(s.callNanos->load()) / 1e6;
  const double per = static_cast<double>(std::max<int64_t>(iterations, 1));
  state.counters["docs"] = static_cast<double>(docs);
  state.counters["own_ms_per_preview"] = (total - calls) / per;
  state.counters["calls_ms_per_preview"] = calls / per;
  // The server is let go before the folder it uses as its data folder is deleted.
  srv.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ZUConnectedPreview)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

