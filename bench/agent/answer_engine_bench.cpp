// The answer engine end to end over the Qdrant and Ollama stand-ins, which
// answer at once: a local answer over 8 passages of 1.5 KB with a 300-word
// draft.
// - EngineOverhead: wall time of one question minus the time inside the
//   store and model client calls, measured where the engine calls them
//   (overhead_ms: the clients' time-measuring hook; a streamed draft's
//   callbacks into the engine count as the engine's), with and without
//   telemetry. client_ms is that time inside the clients (the union of the
//   calls' stretches, so calls that overlap count once). standin_overhead_ms
//   is wall time minus the time the stand-ins spent answering, an upper
//   bound that also counts the loopback transport and the clients' JSON
//   work; TransportFloor measures that transport alone by sending the
//   question's requests again.
//   one_piece:1 streams the draft in one piece instead of 300: the
//   difference is the cost of handing the pieces on.
//   process_cpu_ms is the CPU time of the whole process per question.
// - Concurrent: questions at once from 1, 2, 4, 8 and 20 threads; the
//   aggregate rate is items_per_second.
// - OthersWhileOneStalls: 19 questions at once while a 20th question's
//   writer, first embedding or first search never answers (stall:none for
//   the same 19 without it); others_max_ms is the slowest of the 19.
//
//   build/bench/agent/bench_answer_engine
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "internal/agent/agent.h"
#include "internal/agent/telemetry.h"
#include "internal/core/call_time.h"
#include "internal/core/json_value.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/learning/policy_store.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"
#include "tests/support/cosine.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/service_standins.h"

namespace {

using namespace vemo;
using Clock = std::chrono::steady_clock;
using demo::OllamaStandIn;
using demo::QdrantStandIn;

constexpr size_t kDim = 256;
constexpr int kPassages = 8;
constexpr std::string_view kStallWord = "Quarnby";
const std::string kQuestion = "What does the Vell river report say about the flood barriers at Harl?";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the whole process (engine, clients and stand-ins), in ms.
double processCPUms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A passage of about 1.5 KB on the question's subject.
std::string passage(int k) {
  const std::string unit = fmt::format(
      "Section {} of the Vell river report says the flood barriers at Harl were raised {} times last winter, "
      "and the barrier crews logged each closure with its water level. ",
      k + 1, 3 + k);
  return bench::FillTo("", unit, "", 1536);
}

// The writer's 300-word draft: thirty cited sentences of ten words.
std::string draft() {
  std::string out;
  for (int i = 0; i < 30; ++i) {
    out += fmt::format("The Vell river report records flood barrier closure number {} [{}]. ", i + 1, i % 3 + 1);
  }
  return out;
}

// The stretches of time spent inside client calls, from the clients'
// time-measuring hook; calls from several threads at once are welcome.
class ClientTime {
 public:
  core::CallTimeHook Hook() {
    return [this](core::CallClock::time_point b, core::CallClock::time_point e) {
      std::lock_guard lock(mu_);
      stretches_.emplace_back(b, e);
    };
  }
  void Clear() {
    std::lock_guard lock(mu_);
    stretches_.clear();
  }
  // The time covered by at least one stretch.
  Clock::duration Covered() {
    std::lock_guard lock(mu_);
    std::sort(stretches_.begin(), stretches_.end());
    Clock::duration total{};
    Clock::time_point reached{};
    for (const auto& [b, e] : stretches_) {
      const Clock::time_point from = std::max(b, reached);
      if (e > from) total += e - from;
      reached = std::max(reached, e);
    }
    return total;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> stretches_;
};

struct Engine {
  std::unique_ptr<QdrantStandIn> qdrant;
  std::unique_ptr<OllamaStandIn> ollama;
  // Over clients without the time-measuring hook.
  agent::Agent withTelemetry;
  agent::Agent withoutTelemetry;
  // Over clients that report their time to clientTime.
  ClientTime clientTime;
  agent::Agent timedWithTelemetry;
  agent::Agent timedWithoutTelemetry;
  std::string folder;
  // The writer streams its draft in one piece instead of a word a piece.
  std::atomic<bool> onePiece{false};

  Engine() {
    auto services = testsupport::StartServiceStandIns(kDim);
    if (!services) {
      fmt::print(stderr, "stand-ins: {}\n", services.error().message());
      std::abort();
    }
    ollama = std::move(services->ollama);
    qdrant = std::move(services->qdrant);
    const std::string text = draft();
    ollama->SetGenerate([this, text](const OllamaStandIn::GenerateCall& c) {
      using Reply = OllamaStandIn::GenerateReply;
      if (c.System.starts_with("You are VE MO, a careful assistant")) {
        Reply r = Reply::WithText(text);
        if (onePiece.load()) r.Pieces = {text};
        // A stalled writer sends its first piece after a minute, unless its
        // caller leaves first.
        if (vemo::core::Contains(c.Prompt, kStallWord)) r.PieceDelay = std::chrono::minutes(1);
        return r;
      }
      if (c.System.starts_with("You judge retrieval quality.")) return Reply::WithText(R"({"sufficient": true})");
      if (c.System.starts_with("You classify questions")) return Reply::WithText("LOCAL");
      return Reply::WithText(c.Format.empty() ? "" : "{}");
    });

    llm::ClientOptions lo;
    lo.Warmup = false;
    auto llmClient = std::make_shared<llm::Client>(ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
    auto storeClient = std::make_shared<store::Client>(qdrant->URL(), "vemo");
    const std::vector<float> q = demo::HashEmbed(kQuestion, kDim);
    std::vector<store::Point> points;
    for (int k = 0; k < kPassages; ++k) {
      store::Point p;
      p.ID = fmt::format("00000000-0000-0000-0000-{:012d}", k + 1);
      p.Vector = testsupport::VectorAtCosine(q, 0.90 - 0.01 * k, static_cast<uint64_t>(k) + 1);
      p.Payload = {{"level", core::json::Value("leaf")},
                   {"doc_id", core::json::Value(fmt::format("report{}", k))},
                   {"title", core::json::Value("Vell river report")},
                   {"system", core::json::Value("Rivers")},
                   {"section_path", core::json::Value(fmt::format("Section {}", k + 1))},
                   {"text", core::json::Value(passage(k))}};
      points.push_back(std::move(p));
    }
    (void)storeClient->Upsert(points);

    folder = bench::ScratchDir().path();
    auto policies = learning::LoadPolicyStore(folder + "/policy.json", folder);
    learning::Policy pol = policies->Get();
    pol.TopK = kPassages;
    (void)policies->Update(pol);

    withTelemetry.LLM = llmClient;
    withTelemetry.Store = storeClient;
    withTelemetry.Policies = policies;
    withTelemetry.Telemetry = agent::LoadTelemetry(folder);
    withoutTelemetry = withTelemetry;
    withoutTelemetry.Telemetry = nullptr;

    lo.OnCallTime = clientTime.Hook();
    store::ClientOptions so;
    so.OnCallTime = clientTime.Hook();
    timedWithTelemetry = withTelemetry;
    timedWithTelemetry.LLM =
        std::make_shared<llm::Client>(ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, std::move(lo));
    timedWithTelemetry.Store = std::make_shared<store::Client>(qdrant->URL(), "vemo", std::move(so));
    timedWithoutTelemetry = timedWithTelemetry;
    timedWithoutTelemetry.Telemetry = nullptr;
  }

  std::chrono::nanoseconds serviceTime() const { return qdrant->HandlerTime() + ollama->HandlerTime(); }
};

Engine& engine() {
  static Engine e;
  return e;
}

agent::Reply answer(const agent::Agent& a, const std::string& question, const core::Context& ctx) {
  return a.AnswerWithOptions(ctx, question, {}, {}, nullptr);
}

void BM_EngineOverhead(benchmark::State& state) {
  Engine& e = engine();
  const agent::Agent& a = state.range(0) ? e.timedWithTelemetry : e.timedWithoutTelemetry;
  e.onePiece = state.range(1) != 0;
  std::vector<double> overhead, standinOverhead, wall, client;
  const size_t requestsBefore = e.qdrant->Requests().size() + e.ollama->Requests().size();
  const double cpu0 = processCPUms();
  for (auto _ : state) {
    e.clientTime.Clear();
    const auto service0 = e.serviceTime();
    const auto t0 = Clock::now();
    agent::Reply r = answer(a, kQuestion, core::Context::Background());
    const auto t1 = Clock::now();
    const auto service = e.serviceTime() - service0;
    const auto inClients = e.clientTime.Covered();
    if (r.AnswerMode != "local" || !r.Sources || r.Sources->size() != kPassages) {
      state.SkipWithError("the question was not answered from the 8 passages");
      break;
    }
    wall.push_back(ms(t1 - t0));
    client.push_back(ms(inClients));
    overhead.push_back(ms(t1 - t0 - inClients));
    standinOverhead.push_back(ms(t1 - t0 - service));
  }
  if (overhead.empty()) return;
  state.counters["process_cpu_ms"] = (processCPUms() - cpu0) / static_cast<double>(overhead.size());
  const size_t requests = e.qdrant->Requests().size() + e.ollama->Requests().size() - requestsBefore;
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  std::sort(overhead.begin(), overhead.end());
  std::sort(standinOverhead.begin(), standinOverhead.end());
  state.counters["overhead_ms"] = mean(overhead);
  state.counters["overhead_p50_ms"] = overhead[overhead.size() / 2];
  state.counters["overhead_p90_ms"] = overhead[overhead.size() * 9 / 10];
  state.counters["client_ms"] = mean(client);
  state.counters["standin_overhead_ms"] = mean(standinOverhead);
  state.counters["standin_overhead_p50_ms"] = standinOverhead[standinOverhead.size() / 2];
  state.counters["wall_ms"] = mean(wall);
  state.counters["requests"] = static_cast<double>(requests) / static_cast<double>(overhead.size());
  e.onePiece = false;
  e.qdrant->ClearRecord();
  e.ollama->ClearRecord();
}
BENCHMARK(BM_EngineOverhead)
    ->ArgNames({"telemetry", "one_piece"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

// The transport floor of one question: its requests, recorded once, sent
// again in order over keep-alive connections, minus the time the stand-ins
// spent answering them. EngineOverhead's standin_overhead_ms minus floor_ms
// is the engine's own time, the clients' JSON work included.
void BM_TransportFloor(benchmark::State& state) {
  Engine& e = engine();
  e.qdrant->ClearRecord();
  e.ollama->ClearRecord();
  (void)answer(e.withoutTelemetry, kQuestion, core::Context::Background());
  struct Sent {
    const httpclient::Client* client;
    httpclient::Request req;
  };
  httpclient::Options o;
  o.Proxy = httpclient::ProxyMode::None;
  httpclient::Client toQdrant(o), toOllama(o);
  std::vector<Sent> requests;
  for (auto [standIn, client] : {std::pair<demo::StandIn*, const httpclient::Client*>{e.qdrant.get(), &toQdrant},
                                 {e.ollama.get(), &toOllama}}) {
    for (const auto& r : standIn->Requests()) {
      httpclient::Request req;
      req.Method = r.Method;
      req.URL = standIn->URL() + r.Path + (r.RawQuery.empty() ? "" : "?" + r.RawQuery);
      req.Headers.Set("Content-Type", "application/json");
      if (!r.Body.empty()) req.Body = r.Body;
      requests.push_back({client, std::move(req)});
    }
  }
  std::vector<double> floor;
  for (auto _ : state) {
    const auto service0 = e.serviceTime();
    const auto t0 = Clock::now();
    for (const Sent& s : requests) {
      auto got = s.client->Do(core::Context::Background(), s.req);
      if (!got || got->StatusCode != 200) state.SkipWithError("a replayed request failed");
    }
    const auto t1 = Clock::now();
    floor.push_back(ms(t1 - t0 - (e.serviceTime() - service0)));
  }
  std::sort(floor.begin(), floor.end());
  double sum = 0;
  for (double x : floor) sum += x;
  state.counters["floor_ms"] = sum / static_cast<double>(floor.size());
  state.counters["floor_p50_ms"] = floor[floor.size() / 2];
  state.counters["requests"] = static_cast<double>(requests.size());
  e.qdrant->ClearRecord();
  e.ollama->ClearRecord();
}
BENCHMARK(BM_TransportFloor)->Unit(benchmark::kMillisecond);

void BM_Concurrent(benchmark::State& state) {
  Engine& e = engine();
  for (auto _ : state) {
    agent::Reply r = answer(e.withTelemetry, kQuestion, core::Context::Background());
    if (r.AnswerMode != "local") {
      state.SkipWithError("the question was not answered locally");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    e.qdrant->ClearRecord();
    e.ollama->ClearRecord();
  }
}
BENCHMARK(BM_Concurrent)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Threads(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 0: nothing stalls; 1: the 20th question's writer; 2: its first embedding;
// 3: its first search.
void BM_OthersWhileOneStalls(benchmark::State& state) {
  Engine& e = engine();
  const int stall = static_cast<int>(state.range(0));
  constexpr int kOthers = 19;
  auto [stallCtx, cancel] = core::WithCancel(core::Context::Background());
  std::thread stalled;
  // Whether the stalled question has reached the call that never answers
  // (its request is then held by the stand-in until the question ends).
  std::function<bool()> reached = [] { return true; };
  if (stall == 1) {
    reached = [&e] {
      for (const auto& c : e.ollama->GenerateCalls()) {
        if (c.System.starts_with("You are VE MO, a careful assistant") && core::Contains(c.Prompt, kStallWord)) {
          return true;
        }
      }
      return false;
    };
  } else if (stall == 2) {
    const int n = e.ollama->Calls(OllamaStandIn::kEmbed) + 1;
    e.ollama->FailCall(OllamaStandIn::kEmbed, n, {.Stall = true});
    reached = [&e, n] { return e.ollama->Calls(OllamaStandIn::kEmbed) >= n; };
  } else if (stall == 3) {
    const int n = e.qdrant->Calls(QdrantStandIn::kSearch) + 1;
    e.qdrant->FailCall(QdrantStandIn::kSearch, n, {.Stall = true});
    reached = [&e, n] { return e.qdrant->Calls(QdrantStandIn::kSearch) >= n; };
  }
  auto held = [&e] { return e.ollama->Server().Active() + e.qdrant->Server().Active() > 0; };
  if (stall != 0) {
    stalled = std::thread([&e, ctx = stallCtx] {
      (void)answer(e.withTelemetry, fmt::format("What does the {} report say about the flood barriers?", kStallWord),
                   ctx);
    });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!(reached() && held()) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (Clock::now() >= deadline) state.SkipWithError("the stalled question never reached its stalled call");
  }
  std::vector<double> slowest;
  for (auto _ : state) {
    std::vector<double> took(kOthers);
    std::vector<std::thread> askers;
    for (int i = 0; i < kOthers; ++i) {
      askers.emplace_back([&, i] {
        const auto t0 = Clock::now();
        (void)answer(e.withTelemetry, kQuestion, core::Context::Background());
        took[i] = ms(Clock::now() - t0);
      });
    }
    for (auto& t : askers) t.join();
    slowest.push_back(*std::max_element(took.begin(), took.end()));
  }
  if (stall != 0 && !held()) state.SkipWithError("the stalled call ended before the others were measured");
  cancel();
  if (stalled.joinable()) stalled.join();
  e.ollama->ClearFaults(OllamaStandIn::kEmbed);
  e.qdrant->ClearFaults(QdrantStandIn::kSearch);
  std::sort(slowest.begin(), slowest.end());
  state.counters["others_max_ms"] = slowest.back();
  state.counters["others_p50_max_ms"] = slowest[slowest.size() / 2];
  state.SetItemsProcessed(state.iterations() * kOthers);
  e.qdrant->ClearRecord();
  e.ollama->ClearRecord();
}
BENCHMARK(BM_OthersWhileOneStalls)
    ->ArgName("stall")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
