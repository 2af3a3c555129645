// Embedding round trips through the model-server client against the Ollama
// stand-in (in process, 1,024 dimensions): one text, and a batch of 16 as the
// ingest pipeline sends them. The bare-HTTP variants send the same bytes with
// the HTTP client alone, so the difference is the client's own overhead
// (building the request JSON, decoding the vectors, checking the reply).
//
//   build/bench/llm/bench_llm --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/core/json.h"
#include "internal/httpclient/httpclient.h"
#include "internal/llm/llm.h"
#include "internal/demo/ollama_standin.h"

namespace {

using namespace vemo;

demo::OllamaStandIn& standIn() {
  static auto s = [] {
    auto r = demo::OllamaStandIn::Start();
    if (!r) std::abort();
    return std::move(*r);
  }();
  return *s;
}

std::vector<std::string> passages(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string p = fmt::format("Passage {} of the benchmark document: ", i);
    for (int w = 0; w < 60; ++w) p += fmt::format("word{} ", (i * 61 + w) % 997);
    out.push_back(std::move(p));
  }
  return out;
}

void BM_Embed(benchmark::State& state) {
  llm::Client c(standIn().URL(), "bge-m3", "qwen2.5:3b", "", 0, 0, llm::ClientOptions{.Warmup = false});
  const int n = static_cast<int>(state.range(0));
  auto texts = passages(n);
  auto ctx = core::Context::Background();
  for (auto _ : state) {
    auto v = c.EmbedBatch(ctx, texts);
    if (!v || v->size() != texts.size()) {
      state.SkipWithError("embed failed");
      return;
    }
    benchmark::DoNotOptimize(v->data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Embed)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EmbedBareHTTP(benchmark::State& state) {
  httpclient::Options o;
  o.Proxy = httpclient::ProxyMode::None;
  httpclient::Client http(o);
  const int n = static_cast<int>(state.range(0));
  auto texts = passages(n);
  std::string body = R"({"model":"bge-m3","input":)" + core::json::Marshal(texts).value() + R"(,"keep_alive":"30m"})";
  auto ctx = core::Context::Background();
  for (auto _ : state) {
    httpclient::Request req;
    req.Method = "POST";
    req.URL = standIn().URL() + "/api/embed";
    req.Headers.Set("Content-Type", "application/json");
    req.Body = body;
    auto resp = http.Do(ctx, req);
    if (!resp || resp->StatusCode != 200) {
      state.SkipWithError("request failed");
      return;
    }
    benchmark::DoNotOptimize(resp->Body.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EmbedBareHTTP)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
