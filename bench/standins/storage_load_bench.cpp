// The Qdrant stand-in program's start over its kept storage, as
// `./scripts/run` starts it after a Turn off, with range(0) one-passage
// documents of 1024-number vectors (the demo's embedding model):
//
//   BM_StandinStorageLoad/<points>   opening the folder and loading its
//        checkpoint (and an empty change log) into a stand-in in this
//        process. Repeated loads reuse the memory the one before freed.
//   BM_StandinProgramStart/<points>  the vemo-standins program started as
//        "qdrant" over the same folder, from its start to its "listening"
//        line, then killed (no checkpoint is written). A fresh process
//        touches every page of its memory for the first time, which on a
//        busy computer costs more than the loading; cpu_ms is the program's
//        own CPU time per start.
//
// Target: well under a second at 10,000 (the page is due within 3 s of the
// command), growing about linearly with the points.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/core/context.h"
#include "internal/core/filepath.h"
#include "internal/platform/env.h"
#include "internal/platform/process.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/temp_dir.h"
#include "internal/demo/qdrant_storage.h"

namespace {

using namespace vemo;

constexpr uint64_t kStorageLoadDim = 1024;

// A storage folder holding a checkpoint of points one-passage documents.
std::unique_ptr<vemo::testing::TempDir> keptStorageOf(int points, std::string& failure) {
  auto dir = std::make_unique<vemo::testing::TempDir>();
  auto q = demo::QdrantStandIn::Start();
  if (!q) {
    failure = q.error().message();
    return nullptr;
  }
  demo::QdrantStandIn::KeptCollection c;
  c.Size = kStorageLoadDim;
  c.Distance = "Cosine";
  for (int i = 0; i < points; ++i) {
    demo::QdrantStandIn::KeptPoint p;
    p.IsUUID = true;
    p.Num = 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(i + 1);
    p.Lo = static_cast<uint64_t>(i);
    p.Version = static_cast<uint64_t>(i);
    std::vector<float> v(kStorageLoadDim);
    double norm = 0;
    for (uint64_t d = 0; d < kStorageLoadDim; ++d) {
      v[d] = static_cast<float>(std::sin(static_cast<double>(i * 31 + static_cast<int>(d))));
      norm += static_cast<double>(v[d]) * v[d];
    }
    for (float f : v) c.Vectors.push_back(static_cast<float>(f / std::sqrt(norm)));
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
  auto storage = demo::QdrantStorage::Open(dir->path());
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
    auto storage = demo::QdrantStorage::Open(dir->path());
    auto q = demo::QdrantStandIn::Start();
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

double cpuSecondsOf(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

void BM_StandinProgramStart(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  std::string failure;
  auto dir = keptStorageOf(points, failure);
  if (!dir) {
    state.SkipWithError(failure.c_str());
    return;
  }
  // The program takes its part from its name.
  vemo::testing::TempDir bin;
  const std::string qdrant = core::filepath::Join(bin.path(), "qdrant");
  std::error_code linked;
  std::filesystem::create_symlink(VEMO_STANDINS_BIN, qdrant, linked);
  if (linked) {
    state.SkipWithError(linked.message().c_str());
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    std::mutex mu;
    std::condition_variable said;
    bool listening = false, ended = false;
    std::string out;
    platform::Command c;
    c.Path = qdrant;
    c.Env = platform::ChildEnv({{"QDRANT__STORAGE__STORAGE_PATH", dir->path()},
                                {"QDRANT__STORAGE__SNAPSHOTS_PATH", core::filepath::Join(dir->path(), "snapshots")},
                                {"QDRANT__SERVICE__HTTP_PORT", "0"},
                                {"VEMO_STANDIN_FAULTS", std::nullopt}});
    c.MaxStdout = 0;
    c.MaxStderr = 0;
    c.OnOutput = [&](int stream, std::string_view chunk) {
      if (stream != 1) return;
      std::lock_guard lock(mu);
      out += chunk;
      if (out.find(" listening on ") != std::string::npos) listening = true;
      said.notify_all();
    };
    auto p = platform::Process::Start(core::Context::Background(), c);
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    std::thread waiter([&] {
      (void)(*p)->Wait();
      std::lock_guard lock(mu);
      ended = true;
      said.notify_all();
    });
    {
      std::unique_lock lock(mu);
      said.wait(lock, [&] { return listening || ended; });
    }
    state.PauseTiming();
    (*p)->Kill();
    waiter.join();
    ::getrusage(RUSAGE_CHILDREN, &after);
    if (!listening) {
      state.SkipWithError(("the program ended before it listened: " + out).c_str());
      return;
    }
    cpu += cpuSecondsOf(after.ru_utime) + cpuSecondsOf(after.ru_stime) - cpuSecondsOf(before.ru_utime) -
           cpuSecondsOf(before.ru_stime);
    state.ResumeTiming();
  }
  state.counters["cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * points);
}
BENCHMARK(BM_StandinProgramStart)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
