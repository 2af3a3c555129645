// The start's finishing of a restore cut short (server::FinishCutRestore),
// for an archive of a library of 10,000 documents (5 passages each, the
// snapshot padded to what their 1,024-dimension vectors take), against the
// Qdrant stand-in in a child process, beside the bound the start gives it
// (server::CutRestoreBound of the archive's size).
//
//   build/bench/server/bench_cut_restore
//
// Counters:
//   archive_MB    the archive's size
//   bound_s       the start's bound for that archive
//   bound_ratio   seconds taken / bound_s (target: below 0.5, room for a
//                 slower disk than this machine's)
// Every file lives in the program's scratch folder, removed at its end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "bench/support/child_qdrant.h"
#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/filepath.h"
#include "internal/httpclient/httpclient.h"
#include "internal/net/header.h"
#include "internal/platform/file.h"
#include "internal/server/backup.h"
#include "internal/demo/qdrant_standin.h"

namespace {

using namespace vemo;
namespace fs = std::filesystem;

constexpr int kDocuments = 10000;
constexpr int kPassages = 5;
// What 1,024 float32 values of each passage (and a summary point per
// document) take in a snapshot.
constexpr uint64_t kVectorBytes = static_cast<uint64_t>(kDocuments) * (kPassages + 1) * 1024 * 4;

// A state folder holding a library of kDocuments records, its collection
// of their passages on the Qdrant stand-in, and a backup of it.
struct CutRestoreFixture {
  std::optional<bench::ChildQdrant> qdrant;
  config::Config cfg;
  std::string base;
  std::string archive;

  CutRestoreFixture() {
    const std::string root = bench::ScratchDir() / "cut-restore";
    base = root + "/state";
    fs::create_directories(base + "/data/policy_versions");
    ::setenv("TMPDIR", bench::ScratchDir().path().c_str(), 1);
    qdrant.emplace(demo::QdrantStandIn::Options{.SnapshotDir = root + "/qdrant"},
                   [](demo::QdrantStandIn& q) {
                     if (q.CreateCollection("vemo", 4)) return false;
                     q.SetSnapshotPadding(kVectorBytes);
                     return true;
                   });
    cfg = config::Default();
    cfg.QdrantURL = qdrant->URL();
    cfg.Collection = "vemo";
    cfg.VectorDim = 4;
    cfg.DataDir = base + "/data";
    cfg.PolicyPath = base + "/policy.json";
    cfg.ListenAddr = "127.0.0.1:1";
    if (config::Save(base + "/config.json", cfg)) std::abort();
    std::ofstream(base + "/policy.json") << R"({"rules":["cite sources"]})";
    writeLibrary();
    auto written = server::RunBackup(core::Context::Background(), base, cfg, nullptr);
    if (!written) std::abort();
    archive = *written;
  }

  static std::string docID(int i) { return fmt::format("{:032x}", static_cast<uint64_t>(i) * 2654435761u + 1); }

  // The records and their passages, put in through the search index's API.
  void writeLibrary() const {
    std::ofstream manifest(base + "/data/manifest.json");
    manifest << "{\n  \"schema_version\": 1,\n  \"docs\": {\n";
    for (int i = 0; i < kDocuments; ++i) {
      manifest << fmt::format(
          "    \"{0}\": {{\"doc_id\": \"{0}\", \"title\": \"Document {1}\", \"origin\": "
          "\"file:///home/person/library/chapter-{1}.md\", \"hash\": \"{2:064x}\", \"chunks\": {3}, "
          "\"indexed_at\": \"2026-03-01T10:00:00Z\"}}{4}\n",
          docID(i), i, static_cast<uint64_t>(i) + 7, kPassages, i + 1 < kDocuments ? "," : "");
    }
    manifest << "  }\n}\n";
    manifest.close();
    httpclient::Client client(httpclient::Options{});
    constexpr int batch = 2000;
    for (int first = 0; first < kDocuments * kPassages; first += batch) {
      std::string body = R"({"points":[)";
      for (int p = first; p < first + batch && p < kDocuments * kPassages; ++p) {
        if (p > first) body += ",";
        body += fmt::format(
            R"({{"id":{},"vector":[0.5,0.5,0.5,0.5],"payload":{{"doc_id":"{}","level":"leaf","content_hash":"{:064x}"}}}})",
            p + 1, docID(p / kPassages), static_cast<uint64_t>(p / kPassages) + 7);
      }
      body += "]}";
      net::Header headers;
      headers.Set("Content-Type", "application/json");
      auto put = client.Do(core::Context::Background(),
                           httpclient::Request{.Method = "PUT",
                                               .URL = cfg.QdrantURL + "/collections/vemo/points?wait=true",
                                               .Headers = headers,
                                               .Body = body});
      if (!put || put->StatusCode != 200) std::abort();
    }
  }
};

CutRestoreFixture& cutRestoreFixture() {
  static std::unique_ptr<CutRestoreFixture> f = std::make_unique<CutRestoreFixture>();
  return *f;
}

void BM_FinishCutRestore(benchmark::State& state) {
  CutRestoreFixture& f = cutRestoreFixture();
  const int64_t size = static_cast<int64_t>(fs::file_size(f.archive));
  double seconds = 0;
  for (auto _ : state) {
    // A restore whose marker could not be removed: it stays cut short,
    // with its saved library, as a kill before its last step leaves it.
    server::RestoreOptions o;
    const std::string marker = core::filepath::Join(f.cfg.DataDir, "manifest.json.unhealthy");
    o.files.remove = [marker](const std::string& path) -> core::Error {
      if (path == marker) return core::NewError("held for the benchmark");
      return platform::Remove(path);
    };
    if (server::RestoreBackup(core::Context::Background(), f.base, f.cfg, f.archive, nullptr, o)) std::abort();
    if (!fs::exists(marker)) std::abort();
    auto t0 = std::chrono::steady_clock::now();
    const server::CutRestore cut = server::FinishCutRestore(core::Context::Background(), f.base, f.cfg, nullptr);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!cut.completed) {
      state.SkipWithError(cut.line.c_str());
      return;
    }
    state.SetIterationTime(seconds);
    for (const auto& e : fs::directory_iterator(f.base + "/backups"))
      if (e.path().filename().string().starts_with("pre-restore-")) fs::remove_all(e.path());
  }
  const double bound = std::chrono::duration<double>(server::CutRestoreBound(size)).count();
  state.counters["archive_MB"] = static_cast<double>(size) / 1048576.0;
  state.counters["bound_s"] = bound;
  state.counters["bound_ratio"] = seconds / bound;
  state.counters["documents"] = kDocuments;
}
BENCHMARK(BM_FinishCutRestore)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
