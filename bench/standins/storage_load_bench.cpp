// The Qdrant stand-in program's start over its kept storage: opening the
// folder and loading its checkpoint (and an empty change log) into a
// stand-in, as `./scripts/run` does after a Turn off, with range(0)
// one-passage documents of 1024-number vectors (the demo's embedding model).
// Target: well under a second at 10,000 (the page is due within 3 s of the
// command), growing about linearly with the points.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "tests/support/qdrant_standin.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/standin_extras.h"

namespace {

using namespace vemo;

constexpr uint64_t kStorageLoadDim = 1024;

// A storage folder holding a checkpoint of points one-passage documents.
std::unique_ptr<vemo::testing::TempDir> keptStorageOf(int points, std::string& failure) {
  auto dir = std::make_unique<vemo::testing::TempDir>();
  auto q = testsupport::QdrantStandIn::Start();
  if (!q) {
    failure = q.error().message();
    return nullptr;
  }
  testsupport::QdrantStandIn::KeptCollection c;
  c.Size = kStorageLoadDim;
  c.Distance = "Cosine";
  for (int i = 0; i < points; ++i) {
    testsupport::QdrantStandIn::KeptPoint p;
    p.IsUUID = true;
    p.Num = 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(i + 1);
    p.Lo = static_cast<uint64_t>(i);
    p.Version = static_cast<uint64_t>(i);
    p.Vector.resize(kStorageLoadDim);
    double norm = 0;
    for (uint64_t d = 0; d < kStorageLoadDim; ++d) {
      p.Vector[d] = static_cast<float>(std::sin(static_cast<double>(i * 31 + static_cast<int>(d))));
      norm += static_cast<double>(p.Vector[d]) * p.Vector[d];
    }
    for (float& f : p.Vector) f = static_cast<float>(f / std::sqrt(norm));
    p.Payload = fmt::format(
        R"({{"doc_id":"doc-{0:05d}","chunk_index":0,"level":"leaf","title":"Note {0}","source":"/notes/note-{0:05d}.md",)"
        R"("content_hash":"{1:064x}","text":"# Note {0}\n\nThe heron number {0} stands in pond {2}, beside reed bed {3}."}})",
        i, static_cast<uint64_t>(i) * 2654435761u, i % 211, i % 97);
    c.Points.push_back(std::move(p));
  }
  if (core::Error err = (*q)->PutKeptCollection("vemo", std::move(c))) {
    failure = err.message();
    return nullptr;
  }
  auto storage = standins::QdrantStorage::Open(dir->path());
  if (!storage) {
    failure = storage.error().message();
    return nullptr;
  }
  if (core::Error err = (*storage)->Checkpoint(**q)) {
    failure = err.message();
    return nullptr;
  }
  return dir;
}

void BM_StandinStorageLoad(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  std::string failure;
  auto dir = keptStorageOf(points, failure);
  if (!dir) {
    state.SkipWithError(failure.c_str());
    return;
  }
  for (auto _ : state) {
    auto storage = standins::QdrantStorage::Open(dir->path());
    auto q = testsupport::QdrantStandIn::Start();
    if (!storage || !q) {
      state.SkipWithError("start");
      return;
    }
    if (core::Error err = (*storage)->Load(**q)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    if ((*q)->PointCount("vemo") != points) {
      state.SkipWithError("points lost");
      return;
    }
    state.PauseTiming();
    q->reset();
    storage->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * points);
}
BENCHMARK(BM_StandinStorageLoad)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
