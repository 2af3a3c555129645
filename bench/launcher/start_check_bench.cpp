// The library's check at start (launcher::checkLibraryCountsAtStart) over a
// Qdrant stand-in in a child process holding range(0) passages (50 a
// document, a summary each) and 200 lesson points, the documents in step with
// the records,
// so the check reads everything and repairs nothing: its wall time (the
// start's budget is 60 s; target: a few seconds at 100,000), the peak memory
// growth of this process and the stand-in's CPU time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/child_qdrant.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"
#include "internal/launcher/library_recovery.h"
#include "internal/learning/lessons.h"
#include "internal/store/store.h"
#include "tests/launcher/recording_writer.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vemo;

constexpr int kStartCheckDim = 64;
constexpr int kPassagesPerDocument = 50;
constexpr int kLessons = 200;

// Forked before any thread of this process runs (the first benchmark's
// set-up).
bench::ChildQdrant& startCheckQdrant() {
  static bench::ChildQdrant q({}, [](demo::QdrantStandIn& s) {
    return !s.CreateCollection("vemo", kStartCheckDim);
  });
  return q;
}

void BM_StartCheck(benchmark::State& state) {
  const int passages = static_cast<int>(state.range(0));
  auto& q = startCheckQdrant();
  auto st = std::make_shared<store::Client>(q.URL(), "vemo");
  vemo::testing::TempDir dir;
  const std::string data = dir.path() + "/data";
  if (platform::MkdirAll(data, 0700)) state.SkipWithError("data folder");
  if (st->DeleteLevels({"leaf", "doc_summary", "lesson"})) state.SkipWithError("clear");

  // The library: records and their points, written in batches.
  auto manifest = indexer::LoadManifest(data);
  std::vector<indexer::DocRecord> records;
  const std::vector<float> vec(kStartCheckDim, 0.1f);
  std::vector<store::Point> batch;
  auto flush = [&] {
    if (!batch.empty() && st->Upsert(batch)) state.SkipWithError("upsert failed");
    batch.clear();
  };
  for (int d = 0; d * kPassagesPerDocument < passages; ++d) {
    indexer::DocRecord r;
    r.Origin = "/library/notes/" + std::to_string(d) + ".md";
    r.DocID = indexer::DocIDFor(r.Origin);
    r.Title = r.Origin;
    r.SourceType = "book";
    r.Hash = indexer::HashContent(r.Origin);
    r.Chunks = std::min(kPassagesPerDocument, passages - d * kPassagesPerDocument);
    r.IndexedAt = core::Now();
    for (int p = -1; p < r.Chunks; ++p) {
      store::Point pt;
      pt.ID = indexer::pointID(r.DocID, p);
      pt.Vector = vec;
      pt.Payload = {{"doc_id", core::json::Value(r.DocID)},
                    {"level", core::json::Value(p < 0 ? "doc_summary" : "leaf")},
                    {"content_hash", core::json::Value(r.Hash)},
                    {"chunk_index", core::json::Value(static_cast<double>(std::max(p, 0)))},
                    {"title", core::json::Value(r.Title)},
                    {"origin", core::json::Value(r.Origin)},
                    {"text", core::json::Value(std::string(600, 'x'))}};
      batch.push_back(std::move(pt));
      if (batch.size() >= 2000) flush();
    }
    records.push_back(std::move(r));
  }
  flush();
  if (manifest->RecordMany(records)) state.SkipWithError("manifest write failed");
  {
    // Lesson points (the check reads them whatever learning.json holds).
    for (int i = 0; i < kLessons; ++i) {
      learning::Lesson l{fmt::format("00000000-0000-4000-8000-{:012}", i), fmt::format("lesson {}", i), "global",
                         core::Now()};
      store::Point p = learning::lessonPoint(l, vec);
      if (st->Upsert(std::span(&p, 1))) state.SkipWithError("lesson upsert failed");
    }
  }

  launcher::libraryStartCheck check;
  check.stateRoot = dir.path();
  check.dataDir = data;
  check.vectorDim = kStartCheckDim;
  check.qdrantURL = q.URL();
  check.collection = "vemo";
  const auto current = manifest->Records();
  double peakGrowth = 0, standinCPU = 0;
  for (auto _ : state) {
    launchertest::RecordingWriter out;
    bench::ResetPeakRSS();
    const double base = bench::PeakRSSMB();
    const double standinBefore = q.CPUSeconds();
    auto r = launcher::checkLibraryCountsAtStart(check, *current, out);
    standinCPU = q.CPUSeconds() - standinBefore;
    peakGrowth = std::max(peakGrowth, bench::PeakRSSMB() - base);
    if (r.has_value()) state.SkipWithError("the check found a difference in a library in step");
  }
  state.counters["passages"] = passages;
  state.counters["peak_growth_MB"] = peakGrowth;
  state.counters["standin_cpu_s"] = standinCPU;
}
BENCHMARK(BM_StartCheck)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
