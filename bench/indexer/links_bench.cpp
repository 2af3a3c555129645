// The reverse-link clean-up at library scale: 20,000 summary points of 1,024
// floats, each carrying 10 related_docs links, in the Qdrant stand-in (a
// child process, so that the memory reported is the clean-up's alone).
//
//   build/bench/indexer/bench_links
//
// BM_ReadSummaries is the scan (PointsByLevels) the clean-up starts with.
// BM_CleanAfterRead is the time beyond reading: every point examined, the
// changed ones written back one request each (about 10 per removed
// document) and their snapshots kept; target at most 100 ms for one removed
// document (argument 1; 0 is the examination alone, 20 a bulk removal).
// BM_RemoveReverseEdges is the whole call. Memory: peak_growth_MB is how far
// this process's high-water mark rose above its resident size before the
// call (the points read, as decoded, plus the snapshots); points_json_MB and
// snapshot_json_MB are the JSON sizes of what was read and kept.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "bench/support/child_qdrant.h"
#include "internal/core/time.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/links.h"
#include "internal/store/store.h"
#include "internal/demo/qdrant_standin.h"

namespace {

using namespace vemo;
using core::json::Value;

constexpr int kDocs = 20'000;
constexpr int kDim = 1024;
constexpr int kLinks = 10;

std::string docID(int i) { return indexer::DocIDFor(fmt::format("upload://upload-stable/library/doc {}.md", i)); }

// Document i links to the 10 documents i+1, i+8, i+15, ... (mod kDocs), so
// removing one document changes the 10 summary points that link to it.
int linked(int i, int k) { return (i + 1 + 7 * k) % kDocs; }

Value edge(int other, const std::string& createdAt, const std::string& self) {
  return Value::NewRecord(
      {{"doc_id", Value(docID(other))},
       {"title", Value(fmt::format("Document {} of the library", other))},
       {"system", Value("Research")},
       {"score", Value(0.5 + (other % 100) / 250.0)},
       {"machine_generated", Value(true)},
       {"created_at", Value(createdAt)},
       {"evidence",
        Value::NewArray(
            {Value::NewRecord({{"doc_id", Value(self)}, {"content_hash", Value(indexer::HashContent(self))}}),
             Value::NewRecord(
                 {{"doc_id", Value(docID(other))}, {"content_hash", Value(indexer::HashContent(docID(other)))}})})}});
}

struct Fixture {
  bench::ChildQdrant qdrant{demo::QdrantStandIn::Options{.SnapshotDir = bench::ScratchDir() / "snapshots"}};
  std::string url;
  std::unique_ptr<store::Client> client;
  indexer::Indexer ix;
  std::vector<store::Point> points;  // read once, for the clean-up alone
  double pointsMB = 0;

  Fixture() {
    url = qdrant.URL();
    client = std::make_unique<store::Client>(url, "vemo");
    ix.Store = std::shared_ptr<store::Client>(client.get(), [](store::Client*) {});
    fill();
    auto read = client->PointsByLevels({"doc_summary"});
    if (!read || read->size() != static_cast<size_t>(kDocs)) std::abort();
    points = std::move(*read);
    for (const auto& p : points) pointsMB += sizeOf(p);
  }

  // Bytes a point holds in memory, roughly: its vector and the text of its
  // payload.
  static double sizeOf(const store::Point& p) {
    double bytes = static_cast<double>(p.Vector.capacity() * sizeof(float));
    for (const auto& [k, v] : p.Payload) bytes += static_cast<double>(k.size() + demo::EncodeJSON(v).size());
    return bytes / 1e6;
  }

  void fill() {
    if (client->EnsureCollection(kDim)) std::abort();
    std::mt19937 rng(5);
    std::normal_distribution<float> nd;
    const std::string createdAt = core::Now().UTC().FormatRFC3339Nano();
    std::vector<store::Point> batch;
    for (int i = 0; i < kDocs; ++i) {
      store::Point p;
      const std::string id = docID(i);
      p.ID = indexer::pointID(id, -1);
      p.Vector.resize(kDim);
      float norm = 0;
      for (float& x : p.Vector) {
        x = nd(rng);
        norm += x * x;
      }
      for (float& x : p.Vector) x /= std::sqrt(norm);
      Value::Array links;
      for (int k = 0; k < kLinks; ++k) links.push_back(edge(linked(i, k), createdAt, id));
      p.Payload = {{"doc_id", Value(id)},
                   {"level", Value("doc_summary")},
                   {"title", Value(fmt::format("Document {} of the library", i))},
                   {"text", Value("A short overview of the document.")},
                   {"related_docs", Value::NewArray(std::move(links))}};
      batch.push_back(std::move(p));
      if (batch.size() == 500) {
        if (core::Error err = client->Upsert(batch)) {
          std::fprintf(stderr, "%s\n", err.message().c_str());
          std::abort();
        }
        batch.clear();
      }
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// n documents spread over the library; 0: one id no summary links to (the
// scan alone, nothing written).
std::set<std::string, std::less<>> removedSet(int n) {
  std::set<std::string, std::less<>> out;
  if (n == 0) out.insert(docID(kDocs + 1));
  for (int i = 0; i < n; ++i) out.insert(docID(i * 997 % kDocs));
  return out;
}

void BM_ReadSummaries(benchmark::State& state) {
  Fixture& f = fixture();
  double growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::ResetPeakRSS();
    const double before = bench::PeakRSSMB();
    state.ResumeTiming();
    auto read = f.client->PointsByLevels({"doc_summary"});
    if (!read) {
      state.SkipWithError("scan failed");
      return;
    }
    growth = bench::PeakRSSMB() - before;
    benchmark::DoNotOptimize(read->data());
  }
  state.counters["points_json_MB"] = f.pointsMB;
  state.counters["peak_growth_MB"] = growth;
}
BENCHMARK(BM_ReadSummaries)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CleanAfterRead(benchmark::State& state) {
  Fixture& f = fixture();
  const auto removed = removedSet(static_cast<int>(state.range(0)));
  size_t changed = 0;
  for (auto _ : state) {
    auto snapshots = indexer::removeReverseEdgesFrom(f.ix, f.points, removed);
    if (!snapshots) {
      state.SkipWithError(snapshots.error().message().c_str());
      return;
    }
    changed = snapshots->size();
  }
  state.counters["removed_docs"] = static_cast<double>(removed.size());
  state.counters["changed_points"] = static_cast<double>(changed);
}
BENCHMARK(BM_CleanAfterRead)->Arg(0)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RemoveReverseEdges(benchmark::State& state) {
  Fixture& f = fixture();
  // A document the other benchmarks do not remove, so that its links are
  // still stored; they are put back after each run.
  const std::vector<std::string> ids = {docID(kDocs / 2 + 3)};
  double snapshotMB = 0;
  double growth = 0;
  size_t changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::ResetPeakRSS();
    const double before = bench::PeakRSSMB();
    state.ResumeTiming();
    auto snapshots = indexer::RemoveReverseEdgesToDocuments(f.ix, ids);
    state.PauseTiming();
    if (!snapshots) {
      state.SkipWithError(snapshots.error().message().c_str());
      return;
    }
    growth = bench::PeakRSSMB() - before;
    changed = snapshots->size();
    snapshotMB = 0;
    for (const auto& p : *snapshots) snapshotMB += Fixture::sizeOf(p);
    if (indexer::restoreStorePoints(*f.client, *snapshots)) std::abort();
    state.ResumeTiming();
  }
  state.counters["changed_points"] = static_cast<double>(changed);
  state.counters["points_json_MB"] = f.pointsMB;
  state.counters["snapshot_json_MB"] = snapshotMB;
  state.counters["peak_growth_MB"] = growth;
}
BENCHMARK(BM_RemoveReverseEdges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
