// The search for passages the library records, as an answer makes it.
//
//   build/bench/agent/bench_recorded_search
//
// BM_RecordedSearch/<dropped>: a search for 18 hits (an answer's three
// times its top 6) over a collection where `dropped` passages rank above the
// recorded ones: half of them of an older version of a recorded document
// (kept until it is imported again), half of documents the library no longer
// records, two passages each. 0 is the normal library: one request. The
// Qdrant stand-in runs in a child process. searches is the requests one
// search made, hits_read the hits they returned; kept must be 18 at every
// size (recorded passages are never crowded out). Target: 1,000 dropped
// within a few times the normal search, hits_read at most twice what was
// dropped and kept.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "bench/support/child_qdrant.h"
#include "internal/agent/agent.h"
#include "internal/core/time.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"
#include "internal/store/search_kept.h"
#include "internal/store/store.h"
#include "tests/support/cosine.h"
#include "internal/demo/ollama_standin.h"

namespace {

using namespace vemo;
using core::json::Value;

constexpr int kDim = 64;
constexpr int kRecorded = 40;
constexpr int kLimit = 18;

struct CrowdedLibrary {
  bench::ChildQdrant qdrant;
  agent::Agent agent;
  std::vector<float> question = demo::HashEmbed("when does the ferry leave", kDim);

  explicit CrowdedLibrary(int dropped) {
    agent.Store = std::make_shared<store::Client>(qdrant.URL(), "vemo");
    if (agent.Store->EnsureCollection(kDim)) std::abort();
    agent.Manifest = indexer::LoadManifest(bench::ScratchDir().path() + fmt::format("/crowded-{}", dropped));
    indexer::DocRecord r;
    r.Origin = "upload://bench/handbook.md";
    r.DocID = "handbook";
    r.Title = "Handbook";
    r.SourceType = "book";
    r.Hash = "hash-new";
    r.Chunks = kRecorded;
    r.IndexedAt = core::Now();
    if (agent.Manifest->Record(r)) std::abort();

    std::vector<store::Point> points;
    uint64_t seed = 0;
    auto add = [&](const std::string& doc, const std::string& hash, double score) {
      store::Point p;
      p.ID = indexer::pointID(indexer::DocIDFor(doc + hash), static_cast<int>(++seed));
      p.Vector = testsupport::VectorAtCosine(question, score, seed);
      p.Payload = {{"doc_id", Value(doc)},
                   {"level", Value("leaf")},
                   {"content_hash", Value(hash)},
                   {"chunk_index", Value(static_cast<int64_t>(seed))},
                   {"text", Value(fmt::format("Passage {} of {} about the ferry timetable.", seed, doc))}};
      points.push_back(std::move(p));
    };
    for (int i = 0; i < dropped; ++i) {
      const double score = 0.99 - 0.2 * i / (dropped + 1);
      if (i % 2 == 0) {
        add("handbook", "hash-old", score);
      } else {
        add(fmt::format("removed-{}", i / 4), "hash-removed", score);
      }
    }
    for (int i = 0; i < kRecorded; ++i) add("handbook", "hash-new", 0.7 - 0.001 * i);
    for (size_t at = 0; at < points.size(); at += 500) {
      std::vector<store::Point> batch(points.begin() + static_cast<std::ptrdiff_t>(at),
                                      points.begin() + static_cast<std::ptrdiff_t>(std::min(at + 500, points.size())));
      if (agent.Store->Upsert(batch)) std::abort();
    }
  }
};

void BM_RecordedSearch(benchmark::State& state) {
  CrowdedLibrary lib(static_cast<int>(state.range(0)));
  const store::Filter leaves = store::EqualsFilter({{"level", Value("leaf")}});
  store::KeptSearchStats stats;
  size_t kept = 0;
  for (auto _ : state) {
    stats = {};
    auto hits = lib.agent.searchRecordedPassages(lib.question, leaves, kLimit, &stats);
    if (!hits) state.SkipWithError(hits.error().message().c_str());
    kept = hits ? hits->size() : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.counters["searches"] = stats.searches;
  state.counters["hits_read"] = static_cast<double>(stats.hitsRead);
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_RecordedSearch)->Arg(0)->Arg(150)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
