// The launcher's services against the vemo-standins programs.
//
//   BM_OwnedQdrantStart        startNativeQdrant with the default timing, from
//                              the spawn to the port proof (a stand-in that
//                              answers at once); the stop is not timed
//   BM_StopOnSIGTERM           stopOwnedCommand of a service that ends on SIGTERM
//   BM_StopIgnoringSIGTERM     the same for one that ignores SIGTERM (SIGKILL
//                              after the first pass)
//   BM_PullProgressLatency     one "ollama pull" printing 20 progress lines 20 ms
//                              apart; counters: the slowest and the mean time
//                              from a line's printing to its arrival at the
//                              launcher's writer
//   BM_FailingPulls/0          3 missing models x 3 failing attempts with a
//                              puller that fails at once: the launcher's own time
//   BM_FailingPulls/1          the same with the stand-in's "ollama pull"
//                              failing (process start and exit included)
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/launcher/model_pull.h"
#include "internal/launcher/port_probe.h"
#include "internal/launcher/qdrant_service.h"
#include "internal/launcher/service_command.h"
#include "internal/platform/env.h"
#include "internal/platform/file.h"
#include "internal/demo/ollama_standin.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vemo;
using Clock = std::chrono::steady_clock;

class discard : public launcher::Writer {
 public:
  launcher::WriteResult Write(std::string_view p) override { return {p.size(), {}}; }
};

std::string link(const std::string& dir, const std::string& name) {
  ::mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  ::symlink(VEMO_STANDINS_BIN, path.c_str());
  return path;
}

// A loopback port free right now: the Ollama stand-in's, once it closed.
uint16_t freePort() {
  auto s = demo::OllamaStandIn::Start();
  uint16_t port = (*s)->Port();
  return port;
}

void BM_OwnedQdrantStart(benchmark::State& state) {
  testing::TempDir app, st;
  ::chmod(app.path().c_str(), 0755);
  link(app / "bin", "qdrant");
  discard out;
  for (auto _ : state) {
    const std::string url = "http://127.0.0.1:" + std::to_string(freePort());
    const auto start = Clock::now();
    auto c = launcher::startNativeQdrant(core::Context::Background(), app.path(), st.path(), url, out);
    const auto took = Clock::now() - start;
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    (void)(*c)->prepare(core::Context::Background());
  }
}
BENCHMARK(BM_OwnedQdrantStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void stopBench(benchmark::State& state, const char* faults) {
  testing::TempDir dir;
  const std::string exe = link(dir / "bin", "qdrant");
  for (auto _ : state) {
    platform::ServiceCommand cmd;
    cmd.Path = exe;
    cmd.Args = {exe};
    const uint16_t port = freePort();
    cmd.Env = launcher::withEnvironment(platform::Environ(), {{"QDRANT__SERVICE__HTTP_PORT", std::to_string(port)},
                                                              {"VEMO_STANDIN_FAULTS", faults},
                                                              {"QDRANT__STORAGE__SNAPSHOTS_PATH", dir / "snapshots"}});
    auto owned = launcher::startOwnedCommand(cmd);
    if (!owned) {
      state.SkipWithError(owned.error().message().c_str());
      break;
    }
    // A running service: it listens (its signal handling is set up by then).
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    while (!launcher::qdrantPortListening(core::Context::Background(), url).value_or(false)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto start = Clock::now();
    core::Error err = launcher::stopOwnedCommand(core::Context::Background(), &*owned);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (err) state.SkipWithError(err.message().c_str());
  }
}
void BM_StopOnSIGTERM(benchmark::State& state) { stopBench(state, ""); }
void BM_StopIgnoringSIGTERM(benchmark::State& state) { stopBench(state, "ignore-term"); }
BENCHMARK(BM_StopOnSIGTERM)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StopIgnoringSIGTERM)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Notes when each progress line arrives, against the time it carries.
class latencyWriter : public launcher::Writer {
 public:
  launcher::WriteResult Write(std::string_view p) override {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    std::lock_guard lock(mu_);
    pending_ += p;
    for (size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (auto at = line.rfind(" at "); at != std::string::npos && line.find("progress line") != std::string::npos) {
        const int64_t printed = std::stoll(line.substr(at + 4));
        latencies.push_back(static_cast<double>(now - printed) / 1e6);
      }
    }
    return {p.size(), {}};
  }
  std::vector<double> latencies;

 private:
  std::mutex mu_;
  std::string pending_;
};

void BM_PullProgressLatency(benchmark::State& state) {
  testing::TempDir dir;
  const std::string exe = link(dir / "bin", "ollama");
  auto ollama = demo::OllamaStandIn::Start();
  ::setenv("VEMO_STANDIN_FAULTS", "pull-lines=20,pull-pace=20", 1);
  auto pull = launcher::commandModelPuller(exe, (*ollama)->URL());
  double worst = 0, sum = 0;
  size_t n = 0;
  for (auto _ : state) {
    latencyWriter out;
    discard err;
    core::Error e = pull(core::Context::Background(), "qwen2.5:7b", out, err);
    if (e) state.SkipWithError(e.message().c_str());
    for (double l : out.latencies) {
      worst = std::max(worst, l);
      sum += l;
      ++n;
    }
  }
  ::unsetenv("VEMO_STANDIN_FAULTS");
  state.counters["worst_ms"] = worst;
  state.counters["mean_ms"] = n ? sum / static_cast<double>(n) : 0;
  state.counters["lines"] = static_cast<double>(n);
}
BENCHMARK(BM_PullProgressLatency)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FailingPulls(benchmark::State& state) {
  testing::TempDir dir;
  const std::string exe = link(dir / "bin", "ollama");
  auto ollama = demo::OllamaStandIn::Start();
  config::Config cfg;
  cfg.OllamaURL = (*ollama)->URL();
  cfg.EmbedModel = "qwen2.5:7b";
  cfg.GenModel = "qwen2.5:1.5b";
  cfg.PlumbingModel = "llama3.2:3b";
  launcher::modelPullOptions o;
  if (state.range(0) == 0) {
    o.pull = [](const core::Context&, const std::string&, launcher::Writer&, launcher::Writer&) {
      return core::NewError("pull failed");
    };
  } else {
    ::setenv("VEMO_STANDIN_FAULTS", ("pull-fail=1000000,pull-state=" + (dir / "pulls")).c_str(), 1);
  }
  discard out, err;
  for (auto _ : state) {
    auto missing = launcher::prepareConfiguredModels(core::Context::Background(), exe, cfg, nullptr, out, err, o);
    if (!missing || missing->size() != 3) state.SkipWithError("expected three missing models");
  }
  ::unsetenv("VEMO_STANDIN_FAULTS");
}
BENCHMARK(BM_FailingPulls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
