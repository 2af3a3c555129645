// Reading 25,000 points of 1,024 floats back through the vector-store client
// (scroll pages of 512, JSON decoding, float32 parsing) from the Qdrant
// stand-in, which runs in a child process so that the peak memory reported
// is the client's alone.
//
//   build/bench/store/bench_store --benchmark_repetitions=3
//
// Counters: bytes_per_second is reply JSON read; items_per_second points;
// peak_rss_MB is this process's high-water mark (VmHWM) after the run;
// page_faults the minor page faults of one full read.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "bench/support/child_qdrant.h"
#include "internal/core/json.h"
#include "internal/httpclient/httpclient.h"
#include "internal/store/store.h"
#include "internal/demo/qdrant_standin.h"

namespace {

using namespace vemo;

constexpr int kPoints = 25'000;
constexpr int kDim = 1024;

long minorFaults() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt;
}

// One scroll page of 512 points with payloads and vectors, from offset (a
// JSON id) or from the start.
httpclient::Request scrollRequest(const std::string& url, const std::string& offset) {
  httpclient::Request req;
  req.Method = "POST";
  req.URL = url + "/collections/vemo/points/scroll";
  req.Headers.Set("Content-Type", "application/json");
  std::string body = R"({"limit":512,"with_payload":true,"with_vector":true)";
  if (!offset.empty()) body += ",\"offset\":" + offset;
  req.Body = body + "}";
  return req;
}

// The stand-in in a child process, filled once through the client.
struct Fixture {
  // The child is killed, never ends by itself: its snapshots go below this
  // process's scratch folder, which is removed when the program ends.
  bench::ChildQdrant qdrant{demo::QdrantStandIn::Options{.SnapshotDir = bench::ScratchDir() / "snapshots"}};
  std::string url;
  uint64_t replyBytes = 0;  // the scroll replies of one full read
  double rssBeforeMB = 0;

  Fixture() {
    url = qdrant.URL();
    fill();
    measureReplies();
    rssBeforeMB = bench::PeakRSSMB();
  }

  void fill() {
    store::Client c(url, "vemo");
    if (c.EnsureCollection(kDim)) std::abort();
    std::mt19937 rng(7);
    std::normal_distribution<float> nd;
    std::vector<store::Point> batch;
    for (int i = 0; i < kPoints; ++i) {
      store::Point p;
      p.ID = fmt::format("01234567-89ab-cdef-0123-{:08x}0000", i + 1);
      p.Vector.resize(kDim);
      float norm = 0;
      for (float& x : p.Vector) {
        x = nd(rng);
        norm += x * x;
      }
      for (float& x : p.Vector) x /= std::sqrt(norm);
      p.Payload = {{"doc_id", core::json::Value("0123456789abcdef0123456789abcdef")},
                   {"level", core::json::Value("leaf")},
                   {"chunk_index", core::json::Value(i)},
                   {"text", core::json::Value(fmt::format("Passage {} of the benchmark document.", i))}};
      batch.push_back(std::move(p));
      if (batch.size() == 500) {
        if (core::Error err = c.Upsert(batch)) {
          std::fprintf(stderr, "%s\n", err.message().c_str());
          std::abort();
        }
        batch.clear();
      }
    }
  }

  // The bytes one full read transfers, measured with the bare HTTP client.
  void measureReplies() {
    httpclient::Client http;
    std::string offset;
    for (;;) {
      auto resp = http.Do(core::Context::Background(), scrollRequest(url, offset));
      if (!resp) std::abort();
      replyBytes += resp->Body.size();
      core::json::Value v;
      if (core::json::Unmarshal(resp->Body, v)) std::abort();
      const core::json::Value* next = v.Find("result")->Find("next_page_offset");
      if (!next || next->IsNull()) break;
      offset = core::json::Marshal(*next).value();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ScrollAndDecode25kPoints(benchmark::State& state) {
  Fixture& f = fixture();
  store::Client c(f.url, "vemo");
  long faults = minorFaults();
  for (auto _ : state) {
    auto set = c.LeafVectors(kPoints + 1);
    if (!set || set->IDs.size() != static_cast<size_t>(kPoints)) {
      state.SkipWithError("scroll failed");
      return;
    }
    benchmark::DoNotOptimize(set->Vectors.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(f.replyBytes) * state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(kPoints) * state.iterations());
  state.counters["reply_MB"] = static_cast<double>(f.replyBytes) / 1e6;
  state.counters["rss_before_MB"] = f.rssBeforeMB;
  state.counters["peak_rss_MB"] = bench::PeakRSSMB();
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(minorFaults() - faults), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ScrollAndDecode25kPoints)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pages fetched without decoding: the transfer's share of the time.
void BM_ScrollTransferOnly(benchmark::State& state) {
  Fixture& f = fixture();
  httpclient::Client http;
  // The offsets of the pages, found once.
  std::vector<std::string> offsets{""};
  for (int i = 512; i < kPoints; i += 512)
    offsets.push_back(fmt::format("\"01234567-89ab-cdef-0123-{:08x}0000\"", i + 1));
  for (auto _ : state) {
    for (const auto& offset : offsets) {
      auto resp = http.Do(core::Context::Background(), scrollRequest(f.url, offset));
      if (!resp) {
        state.SkipWithError("request failed");
        return;
      }
      benchmark::DoNotOptimize(resp->Body.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(f.replyBytes) * state.iterations());
}
BENCHMARK(BM_ScrollTransferOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
