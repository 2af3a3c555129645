// A backup of a large collection snapshot plus 50 MB of state files, and the
// restore of that archive (unpack and upload), against the Qdrant stand-in
// in a child process that serves a prepared snapshot file, so that the
// memory reported is the backup's and the restore's alone.
//
//   build/bench/server/bench_backup --benchmark_filter='/2048/'     # the 2 GiB snapshot
//   build/bench/server/bench_backup --benchmark_filter='/256/'      # a quick run
//
// The argument is the snapshot's size in MiB. Counters:
//   rss_growth_MB     peak resident memory (VmHWM) during the run less the
//                     resident memory before it (target: below 64)
//   MB_per_s          MiB of input (snapshot and state) per second
//   gzip6_MB_per_s    `gzip -6` over the same bytes on this machine
//   vs_gzip6          MB_per_s / gzip6_MB_per_s (target for the backup: 0.8 or more)
// Every file lives in the program's scratch folder, removed at its end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "bench/support/child_qdrant.h"
#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/platform/file.h"
#include "internal/server/backup.h"
#include "internal/demo/qdrant_standin.h"

namespace {

using namespace vemo;
namespace fs = std::filesystem;

constexpr uint64_t kStateBytes = 50ull << 20;

// The process's resident memory now (VmRSS) in MiB.
double currentRSSMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// A state folder with config.json, a rulebook and 50 MB of data files, and
// the Qdrant stand-in in a child process serving a snapshot of sizeMB MiB.
struct Fixture {
  std::optional<bench::ChildQdrant> qdrant;
  config::Config cfg;
  std::string base;
  std::string prepared;
  uint64_t inputBytes = 0;  // snapshot plus state files

  explicit Fixture(int64_t sizeMB) {
    const std::string root = bench::ScratchDir() / fmt::format("size-{}", sizeMB);
    base = root + "/state";
    prepared = root + "/prepared.snapshot";
    fs::create_directories(base + "/data/policy_versions");
    ::setenv("TMPDIR", bench::ScratchDir().path().c_str(), 1);
    makeState();

    const std::string preparedPath = prepared;
    qdrant.emplace(demo::QdrantStandIn::Options{.SnapshotDir = root + "/qdrant"},
                   [&](demo::QdrantStandIn& q) {
                     if (q.CreateCollection("vemo", 4)) return false;
                     if (q.SaveSnapshot("vemo", preparedPath, static_cast<uint64_t>(sizeMB) << 20)) return false;
                     q.ServeSnapshotFile(preparedPath);
                     return true;
                   });

    cfg = config::Default();
    cfg.QdrantURL = qdrant->URL();
    cfg.Collection = "vemo";
    cfg.DataDir = base + "/data";
    cfg.PolicyPath = base + "/policy.json";
    cfg.ListenAddr = "127.0.0.1:1";
    if (config::Save(base + "/config.json", cfg)) std::abort();
    inputBytes = fs::file_size(prepared);
    for (const auto& e : fs::recursive_directory_iterator(base))
      if (e.is_regular_file()) inputBytes += e.file_size();
  }

  // 50 MB of JSON state: a large manifest-like file and a few smaller ones.
  void makeState() const {
    std::ofstream(base + "/policy.json") << R"({"rules":["cite sources"]})";
    std::ofstream(base + "/data/policy_versions/v1.json") << R"({"rules":[]})";
    std::ofstream manifest(base + "/data/manifest.json");
    manifest << "{\n  \"schema_version\": 1,\n  \"docs\": {\n";
    uint64_t written = 0;
    for (int i = 0; written < kStateBytes; ++i) {
      std::string rec = fmt::format(
          "    \"{:032x}\": {{\"doc_id\": \"{:032x}\", \"title\": \"Document {} on knowledge and notes\", "
          "\"origin\": \"file:///home/person/library/chapter-{}.pdf\", \"hash\": \"{:064x}\", \"chunks\": {}, "
          "\"indexed_at\": \"2026-03-01T10:{:02}:{:02}Z\"}},\n",
          i * 2654435761u, i * 2654435761u, i, i, static_cast<uint64_t>(i) * 11400714819323198485ull, i % 97, i % 60,
          (i * 7) % 60);
      manifest << rec;
      written += rec.size();
    }
    manifest << "    \"end\": {}\n  }\n}\n";
  }

  // Seconds `gzip -6` takes over the snapshot and the state files.
  double gzipSeconds() const {
    const std::string cmd = fmt::format("cat '{}' $(find '{}' -type f) | gzip -6 > /dev/null", prepared, base);
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

Fixture& fixture(int64_t sizeMB) {
  static std::map<int64_t, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[sizeMB];
  if (!f) f = std::make_unique<Fixture>(sizeMB);
  return *f;
}

// The last archive written for each size, for the restore.
std::map<int64_t, std::string>& archives() {
  static std::map<int64_t, std::string> a;
  return a;
}

void report(benchmark::State& state, double seconds, double rssBefore, uint64_t bytes) {
  state.SetIterationTime(seconds);
  state.counters["rss_growth_MB"] = bench::PeakRSSMB() - rssBefore;
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1048576.0 / seconds;
}

void BM_Backup(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    if (auto old = archives().find(state.range(0)); old != archives().end()) fs::remove(old->second);
    bench::ResetPeakRSS();
    const double rssBefore = currentRSSMB();
    auto t0 = std::chrono::steady_clock::now();
    auto written = server::RunBackup(core::Context::Background(), f.base, f.cfg, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!written) {
      state.SkipWithError(written.error().message().c_str());
      return;
    }
    archives()[state.range(0)] = *written;
    report(state, seconds, rssBefore, f.inputBytes);
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(*written)) / 1048576.0;
  }
  const double gzip = f.gzipSeconds();
  if (gzip > 0) {
    state.counters["gzip6_MB_per_s"] = static_cast<double>(f.inputBytes) / 1048576.0 / gzip;
    state.counters["vs_gzip6"] = state.counters["MB_per_s"] / state.counters["gzip6_MB_per_s"];
  }
}

void BM_Restore(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  if (!archives().count(state.range(0))) {
    auto written = server::RunBackup(core::Context::Background(), f.base, f.cfg, nullptr);
    if (!written) {
      state.SkipWithError(written.error().message().c_str());
      return;
    }
    archives()[state.range(0)] = *written;
  }
  const std::string archive = archives()[state.range(0)];
  for (auto _ : state) {
    bench::ResetPeakRSS();
    const double rssBefore = currentRSSMB();
    auto t0 = std::chrono::steady_clock::now();
    core::Error err = server::RestoreBackup(core::Context::Background(), f.base, f.cfg, archive, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    report(state, seconds, rssBefore, f.inputBytes);
  }
}

BENCHMARK(BM_Backup)->Arg(256)->Arg(2048)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Restore)->Arg(256)->Arg(2048)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
