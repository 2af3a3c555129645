// The concept layer's rebuild and its recovery at start over 20,000 passages
// of 1,024 floats (24 Gaussian clusters), against the Qdrant and Ollama
// stand-ins running in a child process, so that the peak memory reported is
// this process's alone. The model answers at once.
//
//   build/bench/indexer/bench_concept_swap
//
// BM_RebuildConcepts: total time per rebuild, split into store_ms (the same
// store requests replayed alone), model_ms (the same generations and
// embeddings replayed alone), kmeans_ms (k-means on the same vectors) and
// rest_ms (what remains: the rebuild's own work); peak_MB is the rise of
// this process's resident memory during one rebuild. The store replies'
// share: leaf_scroll_ms is the client's read of the 20,000 leaves with their
// vectors (requests, transfer and decoding), and the same reply bodies,
// fetched once, decoded in memory by the client's on-demand reader
// (leaf_reply_ondemand_ms) and by the Go-compatible decoder alone
// (leaf_reply_decoder_ms, the reading before the on-demand reader).
// BM_RecoverConceptSwap: completion of an interrupted swap of a 24-theme
// layer over 20,000 tagged passages, split into store_ms (its store
// requests replayed alone) and rest_ms.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "internal/core/filepath.h"
#include "internal/indexer/concept_recovery.h"
#include "internal/indexer/concepts.h"
#include "internal/indexer/concepts_json.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/kmeans.h"
#include "internal/llm/llm.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/file.h"
#include "internal/httpclient/httpclient.h"
#include "internal/store/reply.h"
#include "internal/store/store.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"

namespace {

using namespace vemo;
using Clock = std::chrono::steady_clock;

constexpr size_t kLeaves = 20'000;
constexpr size_t kDim = 1'024;
constexpr int kClusters = 24;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

[[noreturn]] void fail(const core::Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  std::abort();
}

struct Fixture {
  pid_t child = -1;
  std::shared_ptr<store::Client> store;
  std::shared_ptr<llm::Client> llm;
  std::vector<std::vector<float>> vecs;  // the leaves as the store returns them
  std::vector<std::string> leafPages;    // the reply bodies of a leaf scroll

  Fixture() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const std::string snapshots = bench::ScratchDir() / "snapshots";
    child = fork();  // before this process starts any thread
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      auto q = demo::QdrantStandIn::Start({.SnapshotDir = snapshots});
      auto o = demo::OllamaStandIn::Start();
      if (!q || !o) _exit(1);
      (*o)->SetGenerate([n = 0](const demo::OllamaStandIn::GenerateCall&) mutable {
        ++n;
        return demo::OllamaStandIn::GenerateReply::WithText(fmt::format(
            R"({{"title":"Theme {}","summary":"Passages about topic {}. They agree. They differ. They end."}})", n, n));
      });
      uint16_t ports[2] = {(*q)->Port(), (*o)->Port()};
      if (write(fds[1], ports, sizeof ports) != sizeof ports) _exit(1);
      close(fds[1]);
      for (;;) pause();
    }
    close(fds[1]);
    uint16_t ports[2] = {0, 0};
    if (read(fds[0], ports, sizeof ports) != sizeof ports) std::abort();
    close(fds[0]);
    store = std::make_shared<store::Client>(fmt::format("http://127.0.0.1:{}", ports[0]), "vemo");
    llm = std::make_shared<llm::Client>(fmt::format("http://127.0.0.1:{}", ports[1]), "bge-m3:latest", "qwen2.5:3b", "",
                                        0, 0, llm::ClientOptions{.Warmup = false});
    fill();
    auto leaves = store->LeafVectors(kLeaves + 1);
    if (!leaves) fail(leaves.error());
    vecs = std::move(leaves->Vectors);
    captureLeafPages(fmt::format("http://127.0.0.1:{}", ports[0]));
  }

  // The scroll replies the client reads for LeafVectors, page by page.
  void captureLeafPages(const std::string& url) {
    httpclient::Client http;
    std::string offset;
    for (;;) {
      httpclient::Request req;
      req.Method = "POST";
      req.URL = url + "/collections/vemo/points/scroll";
      req.Headers.Set("Content-Type", "application/json");
      req.Body = fmt::format(
          R"({{"limit":{},"with_payload":true,"with_vector":true,"filter":{{"must":[{{"key":"level","match":{{"value":"leaf"}}}}]}}{}}})",
          store::kScrollPageSize, offset.empty() ? "" : ",\"offset\":" + offset);
      auto resp = http.Do(core::Context::Background(), req);
      if (!resp) fail(resp.error());
      if (resp->StatusCode != 200) std::abort();
      store::ScrollPage page;
      if (core::Error err = store::DecodeScrollReplyReference(resp->Body, page)) fail(err);
      leafPages.push_back(std::move(resp->Body));
      if (page.NextPageOffset.Bytes.empty() || page.NextPageOffset.Bytes == "null") break;
      offset = page.NextPageOffset.Bytes;
    }
  }

  ~Fixture() {
    if (child > 0) {
      kill(child, SIGTERM);
      waitpid(child, nullptr, 0);
    }
  }

  void fill() {
    if (core::Error err = store->EnsureCollection(kDim)) fail(err);
    std::mt19937 rng(2024);
    std::normal_distribution<float> g(0, 1);
    std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDim));
    for (auto& c : centres) {
      for (auto& x : c) x = g(rng);
    }
    std::uniform_int_distribution<int> pick(0, kClusters - 1);
    std::vector<store::Point> batch;
    for (size_t i = 0; i < kLeaves; ++i) {
      store::Point p;
      p.ID = fmt::format("01234567-89ab-cdef-{:04x}-{:08x}0000", i / 1000, i + 1);
      const auto& c = centres[pick(rng)];
      p.Vector.resize(kDim);
      for (size_t j = 0; j < kDim; ++j) p.Vector[j] = c[j] + 0.8f * g(rng);
      p.Vector = indexer::normalize(p.Vector);
      p.Payload = {
          {"doc_id", core::json::Value(fmt::format("doc{}", i / 20))},
          {"level", core::json::Value("leaf")},
          {"text", core::json::Value(bench::FillTo(fmt::format("Passage {}: ", i), "the tax law of notes ", "", 700))}};
      batch.push_back(std::move(p));
      if (batch.size() == 500) {
        if (core::Error err = store->Upsert(batch)) fail(err);
        batch.clear();
      }
    }
  }

  // The layer in service: its points and each theme's members.
  std::pair<std::vector<store::Point>, std::vector<indexer::ConceptTagGroup>> layer() const {
    auto pts = store->PointsByLevels({"concept"});
    if (!pts) fail(pts.error());
    std::vector<indexer::ConceptTagGroup> tags;
    for (const auto& p : *pts) {
      indexer::ConceptTagGroup g{p.ID, {}};
      for (const auto& m : p.Payload.at("member_point_ids").Items()) g.PointIDs.push_back(m.String());
      std::sort(g.PointIDs.begin(), g.PointIDs.end());
      tags.push_back(std::move(g));
    }
    return {std::move(*pts), std::move(tags)};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The store requests of one rebuild over the layer in service, alone.
double replayRebuildStore(const Fixture& f) {
  auto [points, tags] = f.layer();
  const store::Filter leaf = indexer::conceptLeafFilter();
  std::vector<std::string> ids;
  for (const auto& p : points) ids.push_back(p.ID);
  const auto t = Clock::now();
  auto leaves = f.store->LeafVectors(kLeaves + 1);
  auto old = f.store->PointsByLevels({"concept"});
  if (!leaves || !old) std::abort();
  core::Error err = f.store->DeleteLevels({"concept_staging", "concept_retired"});
  err = core::Join(err, f.store->DeletePayloadKeys({"concept_id_next"}, leaf), f.store->Upsert(points));
  for (const auto& g : tags)
    err = core::Join(err, f.store->SetPayloadByIDs(g.PointIDs, {{"concept_id_next", g.ConceptID}}));
  err = core::Join(err, f.store->SetPayloadByIDs(ids, {{"level", "concept"}}),
                   f.store->DeletePayloadKeys({"concept_id"}, leaf));
  for (const auto& g : tags) err = core::Join(err, f.store->SetPayloadByIDs(g.PointIDs, {{"concept_id", g.ConceptID}}));
  err = core::Join(err, f.store->DeletePayloadKeys({"concept_id_next"}, leaf),
                   f.store->SetPayloadByIDs(ids, {{"level", "concept"}}));
  if (err) fail(err);
  return msSince(t);
}

// The leaf scroll's reply bodies decoded in memory, on demand or by the
// Go-compatible decoder alone; checks both read every leaf.
double decodeLeafPages(const Fixture& f, bool onDemand) {
  size_t points = 0;
  const auto t = Clock::now();
  for (const auto& body : f.leafPages) {
    std::string held;
    held.reserve(body.size() + 64);
    held = body;
    store::ScrollPage page;
    core::Error err =
        onDemand ? store::DecodeScrollReply(held, page) : store::DecodeScrollReplyReference(held, page);
    if (err) fail(err);
    points += page.Points.size();
    benchmark::DoNotOptimize(page.Points.data());
  }
  const double ms = msSince(t);
  if (points != kLeaves) std::abort();
  return ms;
}

// One generation and one embedding per theme, alone.
double replayModel(const Fixture& f, size_t themes) {
  const std::string prompt = "Representative passages of one cluster:\n\n" +
                             bench::FillTo("", "- " + std::string(500, 'x') + "\n\n", "", 6 * 504);
  const auto t = Clock::now();
  for (size_t c = 0; c < themes; ++c) {
    auto out = f.llm->GenerateJSON(core::Context::Background(), "You name and summarize a cluster.", prompt);
    if (!out) fail(out.error());
    auto v = f.llm->Embed(core::Context::Background(), "Theme\nPassages about topic.");
    if (!v) fail(v.error());
  }
  return msSince(t);
}

void BM_RebuildConcepts(benchmark::State& state) {
  Fixture& f = fixture();
  double total = 0, storeMs = 0, modelMs = 0, kmeansMs = 0, peak = 0, scrollMs = 0, onDemandMs = 0, decoderMs = 0;
  int rounds = 0;
  size_t themes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vemo::testing::TempDir dir;
    indexer::Indexer ix;
    ix.Store = f.store;
    ix.LLM = f.llm;
    ix.DataDir = dir.path();
    bench::ResetPeakRSS();
    const double before = bench::PeakRSSMB();
    state.ResumeTiming();
    const auto t = Clock::now();
    if (core::Error err = ix.RebuildConcepts(core::Context::Background())) fail(err);
    total += msSince(t);
    state.PauseTiming();
    peak = std::max(peak, bench::PeakRSSMB() - before);
    themes = f.layer().first.size();
    auto tk = Clock::now();
    benchmark::DoNotOptimize(indexer::kmeans(f.vecs, kClusters, 12).data());
    kmeansMs += msSince(tk);
    modelMs += replayModel(f, themes);
    storeMs += replayRebuildStore(f);
    auto ts = Clock::now();
    if (auto leaves = f.store->LeafVectors(kLeaves + 1); !leaves) fail(leaves.error());
    scrollMs += msSince(ts);
    onDemandMs += decodeLeafPages(f, true);
    decoderMs += decodeLeafPages(f, false);
    ++rounds;
    state.ResumeTiming();
  }
  state.counters["total_ms"] = total / rounds;
  state.counters["store_ms"] = storeMs / rounds;
  state.counters["model_ms"] = modelMs / rounds;
  state.counters["kmeans_ms"] = kmeansMs / rounds;
  state.counters["rest_ms"] = (total - storeMs - modelMs - kmeansMs) / rounds;
  state.counters["themes"] = static_cast<double>(themes);
  state.counters["peak_MB"] = peak;
  state.counters["leaf_scroll_ms"] = scrollMs / rounds;
  state.counters["leaf_reply_ondemand_ms"] = onDemandMs / rounds;
  state.counters["leaf_reply_decoder_ms"] = decoderMs / rounds;
}
BENCHMARK(BM_RebuildConcepts)->Unit(benchmark::kMillisecond)->Iterations(3);

// An interrupted swap whose new layer is the one in service and whose
// concepts.json already carries the build id: recovery completes it
// (restores, activates and re-tags every theme, verifies 20,000 leaves).
void BM_RecoverConceptSwap(benchmark::State& state) {
  Fixture& f = fixture();
  vemo::testing::TempDir dir;
  {
    indexer::Indexer ix;
    ix.Store = f.store;
    ix.LLM = f.llm;
    ix.DataDir = dir.path();
    if (core::Error err = ix.RebuildConcepts(core::Context::Background())) fail(err);
  }
  auto [points, tags] = f.layer();
  indexer::ConceptSwapMarker m;
  m.SchemaVersion = 1;
  m.State = "pending";
  m.BuildID = points[0].Payload.at("concept_build_id").String();
  m.ActiveStateFile = "concepts.json";
  m.StagedStateFile = "concepts.json.next";
  m.ActivePayload = "concept_id";
  m.StagedPayload = "concept_id_next";
  m.StagingLevel = "concept_staging";
  m.RetiredLevel = "concept_retired";
  m.NewConcepts = points;
  for (auto& p : m.NewConcepts) p.Payload["level"] = core::json::Value("concept_staging");
  m.NewTags = tags;
  const std::string marker = core::filepath::Join(dir.path(), "concepts.json.unhealthy");
  double total = 0, storeMs = 0;
  int rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (core::Error err = persist::CreateJSONExclusive(marker, m, 0600)) fail(err);
    state.ResumeTiming();
    const auto t = Clock::now();
    if (core::Error err = indexer::RecoverConceptSwap(dir.path(), f.store.get())) fail(err);
    total += msSince(t);
    state.PauseTiming();
    // The same store requests alone.
    const auto ts = Clock::now();
    core::Error err = f.store->Upsert(m.NewConcepts);
    err = core::Join(err, f.store->SetPayloadByIDs(indexer::conceptPointIDs(m.NewConcepts), {{"level", "concept"}}),
                     f.store->DeletePayloadKeys({"concept_id"}, indexer::conceptLeafFilter()));
    for (const auto& g : tags)
      err = core::Join(err, f.store->SetPayloadByIDs(g.PointIDs, {{"concept_id", g.ConceptID}}));
    err = core::Join(err, f.store->DeletePayloadKeys({"concept_id_next"}, indexer::conceptLeafFilter()));
    auto active = f.store->PointsByLevels({"concept"});
    auto leaves = f.store->LeafVectors(kLeaves + 1);
    if (err || !active || !leaves) std::abort();
    storeMs += msSince(ts);
    ++rounds;
    state.ResumeTiming();
  }
  state.counters["total_ms"] = total / rounds;
  state.counters["store_ms"] = storeMs / rounds;
  state.counters["rest_ms"] = (total - storeMs) / rounds;
}
BENCHMARK(BM_RecoverConceptSwap)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
