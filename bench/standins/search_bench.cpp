// The Qdrant stand-in's search of one level, as an import's related-document
// search asks it for each new document: the document summaries nearest to
// a vector (limit 6), in a collection of range(0) one-passage documents,
// each a passage, a summary and a working-knowledge note (1024-number
// vectors, the demo's embedding model). One request over loopback per
// iteration.
//
//   BM_StandinLevelSearch/<documents>
//
// Target: the time grows with the summaries only, not with every point.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/core/context.h"
#include "internal/demo/qdrant_standin.h"
#include "internal/httpclient/httpclient.h"

namespace {

using namespace vemo;

constexpr uint64_t kLevelSearchDim = 1024;

std::vector<float> unitVector(int seed) {
  std::vector<float> v(kLevelSearchDim);
  double norm = 0;
  for (uint64_t d = 0; d < kLevelSearchDim; ++d) {
    v[d] = static_cast<float>(std::sin(static_cast<double>(seed * 31 + static_cast<int>(d))));
    norm += static_cast<double>(v[d]) * v[d];
  }
  for (float& f : v) f = static_cast<float>(f / std::sqrt(norm));
  return v;
}

void BM_StandinLevelSearch(benchmark::State& state) {
  const int documents = static_cast<int>(state.range(0));
  auto q = demo::QdrantStandIn::Start();
  if (!q) {
    state.SkipWithError(q.error().message().c_str());
    return;
  }
  demo::QdrantStandIn::KeptCollection c;
  c.Size = kLevelSearchDim;
  c.Distance = "Cosine";
  const char* levels[] = {"leaf", "doc_summary", "pattern"};
  for (int i = 0; i < documents; ++i) {
    for (int l = 0; l < 3; ++l) {
      demo::QdrantStandIn::KeptPoint p;
      p.Num = static_cast<uint64_t>(i) * 3 + static_cast<uint64_t>(l) + 1;
      p.Version = p.Num;
      for (float f : unitVector(i * 3 + l)) c.Vectors.push_back(f);
      p.Payload = fmt::format(R"({{"doc_id":"doc-{0:05d}","level":"{1}","title":"Note {0}","text":"The heron {0}."}})",
                              i, levels[l]);
      c.Points.push_back(std::move(p));
    }
  }
  if (core::Error err = (*q)->PutKeptCollection("vemo", std::move(c))) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  std::string body = R"({"vector":[)";
  const std::vector<float> query = unitVector(7);
  for (size_t d = 0; d < query.size(); ++d) body += fmt::format("{}{}", d == 0 ? "" : ",", query[d]);
  body += R"(],"limit":6,"with_payload":true,"filter":{"must":[{"key":"level","match":{"value":"doc_summary"}}]}})";
  httpclient::Options o;
  o.Proxy = httpclient::ProxyMode::None;
  httpclient::Client client(o);
  httpclient::Request req;
  req.Method = "POST";
  req.URL = (*q)->URL() + "/collections/vemo/points/search";
  req.Headers.Set("Content-Type", "application/json");
  req.Body = body;
  for (auto _ : state) {
    auto r = client.Do(core::Context::Background(), req);
    if (!r || r->StatusCode != 200) {
      state.SkipWithError(r ? r->Body.c_str() : r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->Body);
  }
}
BENCHMARK(BM_StandinLevelSearch)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
