// Whole launcher cycles of the built vemo over vemo-standins as bin/qdrant
// and Ollama (VEMO_OLLAMA_PATH), in an application folder under the
// benchmarks' scratch folder, with an xdg-open that does nothing.
// VEMO_BENCH_PROGRAM names another vemo to measure instead (a build of an
// earlier commit, for figures before and after in one run).
//
//   BM_StartToPage/0, /11000, /20000
//                              exec of vemo (launcher mode) until GET /
//                              answers, with an empty library and with
//                              11,000 and 20,000 manifest records; then
//                              SIGTERM (not timed). Target: at most 300 ms
//                              at every size. vemo_cpu_ms: vemo's CPU time
//                              (all threads) until the page answered.
//   BM_SecondStartExits        a second start of a serving folder, exec to
//                              exit
//   BM_RestartToPage           POST /api/restart until GET / answers again
//   BM_ShutdownToExit          POST /api/shutdown until the process ended
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "internal/core/context.h"
#include "internal/httpclient/httpclient.h"
#include "internal/indexer/manifest.h"
#include "internal/platform/process.h"

extern char** environ;

namespace vemo::launcher {
namespace {

uint16_t nextPort() {
  static uint16_t port = static_cast<uint16_t>(41000 + (::getpid() % 2000) * 3);
  return port += 3;
}

// The vemo under test: VEMO_BENCH_PROGRAM when set (another build of it,
// measured side by side with this one in one run), else the one built with
// this benchmark.
std::string program() {
  const char* other = std::getenv("VEMO_BENCH_PROGRAM");
  return other != nullptr && *other != '\0' ? other : VEMO_PROGRAM;
}

struct CycleApp {
  std::string root;
  uint16_t port = 0;
  pid_t pid = -1;

  explicit CycleApp(const std::string& name, size_t records = 0) {
    root = bench::ScratchDir() / name;
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/app/bin");
    std::filesystem::create_directories(root + "/fakebin");
    std::filesystem::copy_file(program(), root + "/app/bin/vemo");
    std::filesystem::copy_file(VEMO_STANDINS_BIN, root + "/app/bin/qdrant");
    std::filesystem::copy_file(VEMO_STANDINS_BIN, root + "/app/bin/ollama");
    ::chmod((root + "/app").c_str(), 0700);
    std::ofstream(root + "/fakebin/xdg-open") << "#!/bin/sh\nexit 0\n";
    ::chmod((root + "/fakebin/xdg-open").c_str(), 0700);
    port = nextPort();
    std::ofstream(root + "/app/config.json") << fmt::format(
        R"({{"listen_addr":"127.0.0.1:{}","ollama_url":"http://127.0.0.1:{}","qdrant_url":"http://127.0.0.1:{}",)"
        R"("embed_model":"bge-m3","gen_model":"qwen2.5:3b","data_dir":"data","policy_path":"policy.json","vector_dim":1024}})",
        port, port + 1, port + 2);
    if (records > 0) {
      auto manifest = indexer::LoadManifest(root + "/app/data");
      std::vector<indexer::DocRecord> docs(records);
      for (size_t i = 0; i < records; ++i) {
        docs[i].DocID = fmt::format("doc-{:08}", i);
        docs[i].Title = fmt::format("Document {}", i);
        docs[i].SourceType = "book";
        docs[i].Origin = fmt::format("/library/doc-{}.md", i);
        docs[i].Hash = fmt::format("{:064x}", i);
        docs[i].Chunks = 12;
        docs[i].IndexedAt = core::Now();
      }
      (void)manifest->RecordMany(std::move(docs));
      (void)manifest->Fold();
    }
  }
  std::vector<std::string> env() const {
    return {"PATH=" + root + "/fakebin:/usr/bin:/bin", "DISPLAY=:0", "HOME=" + root,
            "XDG_DATA_HOME=" + root + "/xdg", "VEMO_OLLAMA_PATH=" + root + "/app/bin/ollama"};
  }
  // Starts vemo with its output on /dev/null; its pid.
  pid_t spawn() const {
    const pid_t child = ::fork();
    if (child == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<std::string> e = env();
      std::vector<char*> ev;
      for (auto& s : e) ev.push_back(s.data());
      ev.push_back(nullptr);
      std::string prog = root + "/app/bin/vemo";
      char* argv[] = {prog.data(), nullptr};
      ::execve(argv[0], argv, ev.data());
      ::_exit(127);
    }
    return child;
  }
  bool pageAnswers() const {
    httpclient::Options o;
    o.Proxy = httpclient::ProxyMode::None;
    o.Timeout = std::chrono::milliseconds(500);
    o.KeepAlive = false;
    httpclient::Client client(o);
    httpclient::Request req;
    req.URL = fmt::format("http://127.0.0.1:{}/", port);
    auto r = client.Do(core::Context::Background(), req);
    return r && r->StatusCode == 200;
  }
  bool waitPage(std::chrono::seconds within = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (pageAnswers()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool post(const std::string& path) const {
    httpclient::Options o;
    o.Proxy = httpclient::ProxyMode::None;
    o.Timeout = std::chrono::seconds(10);
    httpclient::Client client(o);
    httpclient::Request req;
    req.Method = "POST";
    req.URL = fmt::format("http://127.0.0.1:{}{}", port, path);
    req.Headers.Set("Content-Type", "application/json");
    req.Headers.Set("Origin", fmt::format("http://127.0.0.1:{}", port));
    req.Headers.Set("Sec-Fetch-Site", "same-origin");
    req.Body = std::string("{}");
    auto r = client.Do(core::Context::Background(), req);
    return r && r->StatusCode == 200;
  }
  // The CPU time vemo has used so far (every thread, user and system), in
  // ms, from /proc/<pid>/stat; clock-tick resolution. -1 when unreadable.
  double cpuMs() const {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    // After the name: state (3) … minflt … cmajflt (13), then utime, stime.
    for (int i = 3; i <= 13; ++i) fields >> skip;
    unsigned long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return -1;
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  static int reap(pid_t p) {
    int status = 0;
    ::waitpid(p, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void stop() {
    if (pid < 0) return;
    ::kill(pid, SIGTERM);
    reap(pid);
    pid = -1;
  }
  ~CycleApp() { stop(); }
};

void BM_StartToPage(benchmark::State& state) {
  CycleApp app("cycle-start", static_cast<size_t>(state.range(0)));
  double cpu = 0;
  for (auto _ : state) {
    app.pid = app.spawn();
    if (!app.waitPage()) {
      state.SkipWithError("the page never answered");
      break;
    }
    state.PauseTiming();
    cpu += app.cpuMs();
    app.stop();
    state.ResumeTiming();
  }
  // vemo's own CPU from exec to the page answering (the Qdrant stand-in it
  // starts is not counted); the CPU column is this benchmark's.
  state.counters["vemo_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StartToPage)->Arg(0)->Arg(11000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SecondStartExits(benchmark::State& state) {
  CycleApp app("cycle-second");
  app.pid = app.spawn();
  if (!app.waitPage()) state.SkipWithError("the page never answered");
  for (auto _ : state) {
    const pid_t second = app.spawn();
    if (CycleApp::reap(second) != 0) state.SkipWithError("the second start failed");
  }
}
BENCHMARK(BM_SecondStartExits)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RestartToPage(benchmark::State& state) {
  CycleApp app("cycle-restart");
  app.pid = app.spawn();
  if (!app.waitPage()) state.SkipWithError("the page never answered");
  for (auto _ : state) {
    if (!app.post("/api/restart")) state.SkipWithError("the restart was refused");
    // The old server stops answering first, then the new cycle answers.
    while (app.pageAnswers()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!app.waitPage()) state.SkipWithError("the page never answered again");
  }
}
BENCHMARK(BM_RestartToPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ShutdownToExit(benchmark::State& state) {
  CycleApp app("cycle-shutdown");
  for (auto _ : state) {
    state.PauseTiming();
    app.pid = app.spawn();
    if (!app.waitPage()) state.SkipWithError("the page never answered");
    state.ResumeTiming();
    if (!app.post("/api/shutdown")) state.SkipWithError("the shutdown was refused");
    if (CycleApp::reap(app.pid) != 0) state.SkipWithError("vemo ended with an error");
    app.pid = -1;
  }
}
BENCHMARK(BM_ShutdownToExit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace vemo::launcher
