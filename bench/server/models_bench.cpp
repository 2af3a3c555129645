// Local model management: GET /api/models with 300 installed models, 20 in
// memory and a full shelf of 100, against instant canned Ollama replies; and
// the install stream of 100,000 progress lines answered at once.
//
// BM_ModelsRoute reports the route's own work beyond the two Ollama replies
// (own_p50_ms, own_p99_ms: the route's time minus the time of the same two
// Ollama requests made directly, per iteration; target < 5 ms).
// BM_InstallStream reports the CPU time of the installing thread (cpu_s,
// target < 0.5 s) and the number of progress lines logged (log_progress,
// at most 21).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/core/time.h"
#include "internal/httpclient/httpclient.h"
#include "internal/server/catalog.h"
#include "internal/server/models.h"
#include "internal/server/server.h"
#include "tests/support/temp_dir.h"
#include "internal/demo/scripted_server.h"

namespace {

using namespace vemo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::json::Value;

// Elapsed wall time since t in milliseconds, with the fraction kept, because the differences taken
// below can be under a millisecond.
double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string encode(const Value& v) {
  auto s = core::json::Marshal(v);
  if (!s) std::abort();
  return *s;
}

// Ollama's two lists: 300 installed models (every tenth an embedding model),
// the first 20 of them in memory for another hour.
std::pair<std::string, std::string> ollamaLists() {
  Value tags = Value::NewArray(), ps = Value::NewArray();
  // Computed once, when the canned replies are built, so each request of a run sees the same
  // expiry.
  std::string expires = core::Now().Add(60 * core::Minute).UTC().FormatRFC3339Nano();
  for (int i = 0; i < 300; ++i) {
    // The size cycles through 1 to 14: i = 15 gives "model-15:2b", and parameter_size below uses
    // the same expression, so the two agree ("2B").
    std::string name = "model-" + std::to_string(i) + ":" + std::to_string(1 + i % 14) + "b";
    bool embed = i % 10 == 0;
    Value details = Value::NewMap({{"family", embed ? "bert" : "qwen2"},
                                   {"parameter_size", std::to_string(1 + i % 14) + "B"},
                                   {"quantization_level", "Q4_K_M"}});
    Value caps = Value::NewArray({Value(embed ? "embedding" : "completion")});
    tags.Append(Value::NewMap({{"name", name},
                               {"model", name},
                               {"size", int64_t{1'000'000'000} + i},
                               {"digest", std::string(64, 'a')},
                               {"details", details},
                               {"capabilities", caps}}));
    // Reuses name and details from the installed list, so each loaded model matches an installed
    // one; i = 0 and i = 10 are embedding models.
    if (i < 20) {
      ps.Append(Value::NewMap(
          {{"name", name}, {"size", int64_t{2'000'000'000}}, {"expires_at", expires}, {"details", details}}));
    }
  }
  return {encode(Value::NewMap({{"models", tags}})), encode(Value::NewMap({{"models", ps}}))};
}

// Takes a copy, so the caller's samples keep their order. The index is size * p / 100, held to the
// last element: with 10 samples, p = 50 reads index 5 and p = 100 would read index 10, so it is
// clamped to 9, the maximum. Up to 100 samples, p = 99 also gives the maximum. No samples gives 0.
double percentile(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

// Each iteration times the route and then the same two Ollama requests made directly, through one
// client. The benchmark's own time covers all three requests, so read the route's figures from the
// counters.
void BM_ModelsRoute(benchmark::State& state) {
  auto ollama = demo::ScriptedServer::Start();
  if (!ollama) std::abort();
  auto [tags, ps] = ollamaLists();
  if ((*ollama)->Route("GET /api/tags", demo::Reply::JSON(tags)) ||
      (*ollama)->Route("GET /api/ps", demo::Reply::JSON(ps)))
    std::abort();

  vemo::testing::TempDir dir;
  // A cached catalog that fills the shelf to 100 entries.
  std::vector<server::CatalogModel> extra;
  // These 82 entries must bring currentCatalog to exactly 100, which leaves 18 from elsewhere; if
  // that number changes, the size check below aborts until the 82 is adjusted.
  for (int i = 0; i < 82; ++i) {
    extra.push_back(
        {"extra-" + std::to_string(i) + ":3b", "Purpose", "Good at things.", 4, 2, "English", "3B", "writer"});
  }
  auto cached = core::json::MarshalIndent(extra, "", "  ");
  if (!cached) std::abort();
  dir.Write("model-catalog.json", *cached);

  config::Config cfg = config::Default();
  cfg.OllamaURL = (*ollama)->URL();
  cfg.QdrantURL = "http://127.0.0.1:1";
  cfg.DataDir = dir.path();
  cfg.PolicyPath = dir / "policy.json";
  // This is the entry for i = 1 in ollamaLists: installed, in memory and not an embedding model.
  // Changing the name formula there breaks the match.
  cfg.GenModel = "model-1:2b";
  auto srv = server::Server::New(nullptr, nullptr, cfg);
  srv->DiskCfg = cfg;
  srv->announce = [](std::string_view) {};
  if (srv->currentCatalog().size() != 100) std::abort();
  // Port 0 lets the system choose a free port, so the address is known only once boundAddr is
  // filled; the loop below waits for that before the URLs are built.
  std::thread serving([&] { (void)srv->listenAndServeAt("127.0.0.1:0"); });
  while (srv->boundAddr().empty()) std::this_thread::sleep_for(1ms);
  const std::string base = "http://" + srv->boundAddr();

  httpclient::Options o;
  o.Timeout = 2s;
  o.MaxResponseBytes = 1 << 20;
  o.ResponseLimit = httpclient::LimitMode::Truncate;
  // The requests go straight to loopback, whatever proxy the environment sets.
  o.Proxy = httpclient::ProxyMode::None;
  httpclient::Client client(o);
  httpclient::Request page, tagsReq, psReq;
  page.URL = base + "/api/models";
  tagsReq.URL = (*ollama)->URL() + "/api/tags";
  psReq.URL = (*ollama)->URL() + "/api/ps";
  const auto ctx = core::Context::Background();

  std::vector<double> route, replies, own;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = client.Do(ctx, page);
    double routeMS = since(t0);
    if (!r || r->StatusCode != 200) std::abort();
    bytes = r->Body.size();
    // The clock is restarted only after the route's reply has been checked, so the checks count in
    // neither figure.
    t0 = Clock::now();
    auto a = client.Do(ctx, tagsReq);
    auto b = client.Do(ctx, psReq);
    double repliesMS = since(t0);
    if (!a || !b) std::abort();
    route.push_back(routeMS);
    replies.push_back(repliesMS);
    // Subtracted per iteration, so slow phases of the machine affect both sides alike. A single
    // value can be negative when the direct pair happened to be slower.
    own.push_back(routeMS - repliesMS);
  }
  state.counters["route_p50_ms"] = percentile(route, 50);
  state.counters["replies_p50_ms"] = percentile(replies, 50);
  state.counters["own_p50_ms"] = percentile(own, 50);
  state.counters["own_p99_ms"] = percentile(own, 99);
  state.counters["answer_kb"] = static_cast<double>(bytes) / 1024;

  // Shutdown has to come before join, since it ends the serving call the thread is blocked in. The
  // join must happen before srv goes out of scope, because the thread uses it by reference.
  auto [sctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  (void)srv->Shutdown(sctx);
  cancel();
  serving.join();
}
BENCHMARK(BM_ModelsRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts only the calling thread, and not the time it spends blocked on the socket. Both readings
// of a difference must therefore be taken on the same thread.
double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_InstallStream(benchmark::State& state) {
  auto ollama = demo::ScriptedServer::Start();
  if (!ollama) std::abort();
  constexpr int64_t kLines = 100'000;
  // Larger than 32 bits can hold, so byte counts in the stream need 64-bit handling.
  constexpr int64_t kTotal = 4'700'000'000;
  std::string body = "{\"status\":\"pulling manifest\"}\n";
  // Multiplying before dividing keeps the steps even: i = 0 gives 0, i = 1 gives 47,000 and the
  // last line gives exactly kTotal. About 1,000 successive lines fall within one percent.
  for (int64_t i = 0; i < kLines; ++i) {
    body +=
        "{\"status\":\"pulling 2bada8a74506\",\"digest\":\"sha256:2bada8a74506\",\"total\":" + std::to_string(kTotal) +
        ",\"completed\":" + std::to_string(kTotal * i / (kLines - 1)) + "}\n";
  }
  body += "{\"status\":\"success\"}\n";
  if ((*ollama)->Route("POST /api/pull", demo::Reply::Text(body))) std::abort();
  httpclient::Options o;
  o.Proxy = httpclient::ProxyMode::None;
  httpclient::Client client(o);

  std::vector<double> cpu;
  int64_t progressLogged = 0, reports = 0;
  for (auto _ : state) {
    // Reset for each install, so the counters reported at the end describe the last one and not a
    // sum over iterations.
    progressLogged = 0;
    reports = 0;
    double c0 = threadCPUSeconds();
    core::Error err = server::pullModel(
        core::Context::Background(), client, (*ollama)->URL(), "qwen2.5:7b",
        [&](std::string_view line) { progressLogged += line.find("% of ") != std::string_view::npos ? 1 : 0; },
        [&](std::string_view, int64_t, int64_t) { ++reports; });
    cpu.push_back(threadCPUSeconds() - c0);
    if (err) std::abort();
  }
  state.counters["cpu_s"] = percentile(cpu, 50);
  // The 100th percentile is the slowest install, through the clamp in percentile.
  state.counters["cpu_max_s"] = percentile(cpu, 100);
  state.counters["log_progress"] = static_cast<double>(progressLogged);
  state.counters["progress_reports"] = static_cast<double>(reports);
  state.counters["stream_mb"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_InstallStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
