// A folder import by the whole program, beside a LangChain.js pipeline
// doing the same work. One command runs both, side by side:
//
//   taskset -c 0-5 build/bench/launcher/bench_import
//
// (--benchmark_filter=BM_FolderImport/ for ours alone; --benchmark_repetitions=3
// for spread). The first run of the peer installs its pinned packages with
// `npm ci` into bench/peer/node_modules (the npm registry must be reachable
// then); a peer that cannot run fails its benchmark, ours still runs.
//
// Each side gets its own pair of vemo-standins processes, started as
// "qdrant" and "ollama" on loopback ports, and a folder of <docs> small
// Markdown notes (one passage each) in the benchmarks' scratch folder
// ($TMPDIR or /tmp: the state folder is there too, so TMPDIR=/dev/shm
// measures with the state folder in RAM).
//
//   BM_FolderImport/<docs>   the built vemo served (-serve) on a new
//        application folder over the stand-ins; the folder is imported
//        through POST /api/ingest with what the page sends for "Fast"
//        (profile quick, no summaries, no checks) and the job is read by
//        GET /api/jobs/<id> every 20 ms until it ends. Wall time is from the
//        request to the ended job.
//   BM_FolderImportByPreparation/<docs>/<p>   the same with each preparation
//        the page offers (p: 0 Fast, 1 Balanced, 2 Deeper review).
//   BM_FolderImportBesidePeer/<docs>   the same, then the peer: node
//        bench/peer/import.mjs (DirectoryLoader of TextLoaders,
//        RecursiveCharacterTextSplitter, OllamaEmbeddings, QdrantVectorStore
//        into a new collection) from its start to its exit.
//
//   BM_FolderImportPace/<docs>   a Balanced import whose pace is read
//        over its first and its last 500 files (see below).
//
// Counters, ours with own_ and the peer's with peer_: docs_per_s;
// cpu_ms_per_doc, the importing program's CPU time (user and system) over
// the import (vemo's from /proc/<pid>/stat, node's from its rusage);
// standins_cpu_ms_per_doc, the two stand-ins' beside it. ratio = the peer's
// wall time / ours (above 1 ours is faster); load1, the one-minute load
// average when the run ended.
// Targets: ratio >= 1 at every load measured, own_cpu_ms_per_doc <= 3.
//
// VEMO_BENCH_PROGRAM names another vemo to measure instead (a build of an
// earlier commit, for figures before and after), VEMO_BENCH_STANDINS
// another vemo-standins. VEMO_BENCH_PERF=<file>
// records vemo during the import with `perf record -g` into <file>
// (kernel call chains; the program keeps no frame pointers, so its own
// functions show flat).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/support/bench_util.h"
#include "internal/core/context.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/process.h"
#include "tests/launcher/app_folder.h"
#include "tests/launcher/child.h"

namespace vemo::launcher {
namespace {

using launchertest::Child;
using nlohmann::json;

// The vemo under test: VEMO_BENCH_PROGRAM when set, else the one built with
// this benchmark.
std::string program() {
  const char* other = std::getenv("VEMO_BENCH_PROGRAM");
  return other != nullptr && *other != '\0' ? other : VEMO_PROGRAM;
}

// The stand-in programs: VEMO_BENCH_STANDINS when set (a build of an
// earlier commit, beside VEMO_BENCH_PROGRAM), else the one built with this
// benchmark.
std::string standinsProgram() {
  const char* other = std::getenv("VEMO_BENCH_STANDINS");
  return other != nullptr && *other != '\0' ? other : VEMO_STANDINS_BIN;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double loadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// A started child whose output and error are read to their end on threads
// of their own, so that a child that writes much never blocks on a full
// pipe. stop() ends it with SIGTERM and waits for it.
class Running {
 public:
  Running() = default;
  explicit Running(Child c) : c_(c) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { stop(); }

  pid_t pid() const { return c_.pid; }
  // Reads output lines until one starts with prefix (a readiness line),
  // before drain(); false when the output ended or 20 s passed first.
  bool readUntil(std::string_view prefix) const { return launchertest::readUntil(c_.out, prefix).has_value(); }
  void drain() {
    for (int fd : {c_.out, c_.err}) {
      readers_.emplace_back([fd] {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
      });
    }
  }
  void stop(int sig = SIGTERM) {
    if (c_.pid <= 0) return;
    ::kill(c_.pid, sig);
    ::waitpid(c_.pid, nullptr, 0);
    for (auto& t : readers_) t.join();
    readers_.clear();
    for (int fd : {c_.in, c_.out, c_.err}) {
      if (fd >= 0) ::close(fd);
    }
    c_ = Child{};
  }

 private:
  Child c_;
  std::vector<std::thread> readers_;
};

// vemo-standins as "qdrant" (points in memory) and "ollama" in a folder of
// their own, each on a free loopback port.
class StandIns {
 public:
  explicit StandIns(const std::string& dir) {
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::copy_file(standinsProgram(), dir + "/bin/qdrant");
    std::filesystem::copy_file(standinsProgram(), dir + "/bin/ollama");
    qdrantPort = launchertest::freeLoopbackPort();
    ollamaPort = launchertest::freeLoopbackPort();
    qdrant_ = std::make_unique<Running>(launchertest::startChild({dir + "/bin/qdrant"},
                                       std::vector<std::string>{
                                           "QDRANT__SERVICE__HTTP_PORT=" + std::to_string(qdrantPort),
                                           "QDRANT__STORAGE__STORAGE_PATH=" + dir + "/storage",
                                           "QDRANT__STORAGE__SNAPSHOTS_PATH=" + dir + "/snapshots"},
                                       dir));
    ollama_ = std::make_unique<Running>(launchertest::startChild(
        {dir + "/bin/ollama", "serve"},
        std::vector<std::string>{"OLLAMA_HOST=127.0.0.1:" + std::to_string(ollamaPort)}, dir));
    // Each prints one line once it listens.
    ready = qdrant_->readUntil("") && ollama_->readUntil("");
    qdrant_->drain();
    ollama_->drain();
  }
  double cpuSeconds() const { return bench::ProcessCPUSeconds(qdrant_->pid()) + bench::ProcessCPUSeconds(ollama_->pid()); }
  std::string qdrantURL() const { return fmt::format("http://127.0.0.1:{}", qdrantPort); }
  std::string ollamaURL() const { return fmt::format("http://127.0.0.1:{}", ollamaPort); }

  bool ready = false;
  uint16_t qdrantPort = 0, ollamaPort = 0;

 private:
  std::unique_ptr<Running> qdrant_, ollama_;
};

// A folder of docs small Markdown notes, one passage each, made once per
// size.
std::string notesFolder(int docs) {
  const std::string dir = bench::ScratchDir() / fmt::format("notes-{}", docs);
  if (std::filesystem::exists(dir)) return dir;
  std::filesystem::create_directories(dir);
  for (int i = 0; i < docs; ++i) {
    std::ofstream(fmt::format("{}/note{:04}.md", dir, i))
        << fmt::format("# Note {}\n\nThe heron number {} stands in pond {} beside reed {}.\n", i, i, i % 97, i * 7 % 89);
  }
  return dir;
}

struct Figures {
  double wallS = 0, cpuS = 0, standinsCPUS = 0;
  // (seconds since the request, files done) at each read of the job that
  // saw the count move, then (wallS, docs) when it ended.
  std::vector<std::pair<double, int64_t>> done = {};
  // (seconds since the request, the job's seconds_left) at each read that
  // carried one.
  std::vector<std::pair<double, double>> left = {};
  std::string err;  // empty when the import ended with every document in
};

// `perf record -g` of pid into VEMO_BENCH_PERF's file while it lives; nothing
// when the variable is unset.
class PerfRecord {
 public:
  explicit PerfRecord(pid_t pid) {
    const char* out = std::getenv("VEMO_BENCH_PERF");
    if (out == nullptr || *out == '\0') return;
    auto perf = platform::LookPath("perf");
    if (!perf) return;
    perf_ = std::make_unique<Running>(
        launchertest::startChild({*perf, "record", "-g", "-o", out, "-p", std::to_string(pid)}));
    perf_->drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // perf attaches
  }
  ~PerfRecord() {
    if (perf_) perf_->stop(SIGINT);  // perf writes its file on SIGINT
  }

 private:
  std::unique_ptr<Running> perf_;
};

// What the page sends for a folder by preparation: 0 Fast, 1 Balanced (the
// default), 2 Deeper review; the other choices at their defaults.
json pagePreparation(int preparation) {
  json body = {{"enrichment_mode", "local"},
               {"connection_scope", "none"},
               {"connection_category", "connection"},
               {"evidence_basis", "sources"}};
  if (preparation == 0) {
    body["profile"] = "quick";
    body["summarize"] = false;
    body["analyze"] = false;
  } else {
    body["profile"] = preparation == 1 ? "balanced" : "thorough";
  }
  return body;
}

// The whole program's import of folder (docs notes) on a new application
// folder over new stand-ins.
Figures importByVemo(const std::string& folder, int docs, int preparation = 0) {
  Figures f;
  static int run = 0;
  StandIns services(bench::ScratchDir() / fmt::format("ours-services-{}", ++run));
  if (!services.ready) return {.err = "the stand-ins did not start"};
  const uint16_t port = launchertest::freeLoopbackPort();
  launchertest::AppFolder app(program(),
                              launchertest::vemoConfig(port, services.ollamaURL(), services.qdrantURL()));
  Running vemo(app.start({"-serve"}));
  if (!vemo.readUntil(fmt::format("VE MO listening on http://127.0.0.1:{}", port))) return {.err = "vemo did not serve"};
  vemo.drain();

  // What the page sends for a folder with "Fast" chosen and the other
  // choices at their defaults.
  json body = pagePreparation(preparation);
  body["path"] = folder;
  body["dir"] = true;
  PerfRecord perf(vemo.pid());
  const double cpu0 = bench::ProcessCPUSeconds(vemo.pid()), services0 = services.cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto started = launchertest::pageRequest(port, "POST", "/api/ingest", body.dump());
  if (!started || started->StatusCode != 200) return {.err = "the import was refused"};
  const json id = json::parse(started->Body, nullptr, false)["id"];
  // One kept-alive connection reads the job, as the page's does: a new
  // connection per read would add the server's check of who owns each
  // connection (a scan of the kernel's socket table) to vemo's figures.
  httpclient::Options o;
  o.Proxy = httpclient::ProxyMode::None;
  o.Timeout = std::chrono::seconds(60);
  httpclient::Client client(o);
  httpclient::Request read;
  read.URL = fmt::format("http://127.0.0.1:{}/api/jobs/{}", port, id.dump());
  json job;
  for (;;) {
    auto r = client.Do(core::Context::Background(), read);
    if (!r) return {.err = "the job could not be read: " + r.error().message()};
    if (r->StatusCode != 200) return {.err = fmt::format("the job could not be read: {} {}", r->StatusCode, r->Body)};
    job = json::parse(r->Body, nullptr, false);
    if (job.value("status", "") != "running") break;
    // The file being read is not done yet, as the page counts.
    const int64_t at = std::max<int64_t>(0, job.value("current_file", int64_t{0}) - 1);
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (f.done.empty() || at > f.done.back().second) f.done.emplace_back(since, at);
    if (job.contains("seconds_left") && job["seconds_left"].is_number()) {
      f.left.emplace_back(since, job["seconds_left"].get<double>());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  f.wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.done.emplace_back(f.wallS, docs);
  f.cpuS = bench::ProcessCPUSeconds(vemo.pid()) - cpu0;
  f.standinsCPUS = services.cpuSeconds() - services0;
  const int64_t succeeded = job["result"]["counts"].value("succeeded", int64_t{0});
  if (job.value("status", "") != "done" || succeeded != docs) {
    f.err = fmt::format("the job ended {} with {} of {} documents", job.value("status", "?"), succeeded, docs);
  }
  return f;
}

// Installs the peer's pinned packages once; the error, or empty.
std::string peerReady() {
  static const std::string err = [] () -> std::string {
    const std::string dir = VEMO_PEER_DIR;
    if (std::filesystem::exists(dir + "/node_modules/.package-lock.json")) return "";
    auto npm = platform::LookPath("npm");
    if (!npm) return "npm is not installed";
    Child c = launchertest::startChild({*npm, "ci", "--ignore-scripts", "--no-audit", "--no-fund"}, std::nullopt, dir);
    launchertest::ChildRun r = launchertest::finish(c);
    return r.exitCode == 0 ? "" : "npm ci failed: " + r.err;
  }();
  return err;
}

// The peer's import of folder into new stand-ins, from node's start to its
// exit.
Figures importByPeer(const std::string& folder, int docs) {
  if (std::string err = peerReady(); !err.empty()) return {.err = err};
  auto node = platform::LookPath("node");
  if (!node) return {.err = "node is not installed"};
  Figures f;
  static int run = 0;
  StandIns services(bench::ScratchDir() / fmt::format("peer-services-{}", ++run));
  if (!services.ready) return {.err = "the stand-ins did not start"};
  rusage before{}, after{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const double services0 = services.cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  Child c = launchertest::startChild({*node, std::string(VEMO_PEER_DIR) + "/import.mjs", folder, services.ollamaURL(),
                                      services.qdrantURL(), "peer", "bge-m3"});
  launchertest::ChildRun r = launchertest::finish(c);
  f.wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::getrusage(RUSAGE_CHILDREN, &after);
  f.standinsCPUS = services.cpuSeconds() - services0;
  f.cpuS = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);
  const json out = json::parse(r.out, nullptr, false);
  if (r.exitCode != 0 || !out.is_object() || out.value("documents", 0) != docs) {
    f.err = fmt::format("the peer ended {}: {}{}", r.exitCode, r.out, r.err);
  }
  return f;
}

void report(benchmark::State& state, const std::string& prefix, const Figures& f, int docs) {
  state.counters[prefix + "docs_per_s"] = docs / f.wallS;
  state.counters[prefix + "cpu_ms_per_doc"] = f.cpuS * 1000 / docs;
  state.counters[prefix + "standins_cpu_ms_per_doc"] = f.standinsCPUS * 1000 / docs;
}

void BM_FolderImport(benchmark::State& state) {
  const int docs = static_cast<int>(state.range(0));
  const std::string folder = notesFolder(docs);
  for (auto _ : state) {
    Figures ours = importByVemo(folder, docs);
    state.SetIterationTime(ours.wallS);
    if (!ours.err.empty()) {
      state.SkipWithError(ours.err.c_str());
      return;
    }
    report(state, "own_", ours, docs);
  }
  state.counters["load1"] = loadAverage();
}
BENCHMARK(BM_FolderImport)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same import with each preparation the page offers (second argument:
// 0 Fast, 1 Balanced, 2 Deeper review): the per-file rates the page's
// estimate of a large import starts from (own_docs_per_s).
void BM_FolderImportByPreparation(benchmark::State& state) {
  const int docs = static_cast<int>(state.range(0));
  const std::string folder = notesFolder(docs);
  for (auto _ : state) {
    Figures ours = importByVemo(folder, docs, static_cast<int>(state.range(1)));
    state.SetIterationTime(ours.wallS);
    if (!ours.err.empty()) {
      state.SkipWithError(ours.err.c_str());
      return;
    }
    report(state, "own_", ours, docs);
  }
  state.counters["load1"] = loadAverage();
}
BENCHMARK(BM_FolderImportByPreparation)
    ->ArgsProduct({{200, 1000, 2000, 10000}, {0, 1, 2}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The files a second between the moments the import had done from and to
// files (the first read of the job that saw at least that many); 0 when
// the reads never saw from.
double paceBetween(const Figures& f, int64_t from, int64_t to) {
  auto at = [&f](int64_t files) -> std::optional<double> {
    if (files <= 0) return 0.0;
    for (const auto& [s, n] : f.done) {
      if (n >= files) return s;
    }
    return std::nullopt;
  };
  auto a = at(from), b = at(to);
  return a && b && *b > *a ? static_cast<double>(to - from) / (*b - *a) : 0;
}

// A Balanced import of <docs> notes, as BM_FolderImportByPreparation, with
// its pace as the library grows: first_500_per_s over its first 500 files
// (an empty library), last_500_per_s over its last 500 (N - 500 already
// in), and last_over_first, their ratio (1 when the pace does not fall as
// the library grows). The counts are the job's current file as the page
// reads it every 20 ms. left_said_over_took_at_<p>pct: the time left the
// job said once p % of the files were done, over the time the rest took
// (the page's estimate; 1 is exact).
void BM_FolderImportPace(benchmark::State& state) {
  const int docs = static_cast<int>(state.range(0));
  const std::string folder = notesFolder(docs);
  for (auto _ : state) {
    Figures ours = importByVemo(folder, docs, 1);
    state.SetIterationTime(ours.wallS);
    if (!ours.err.empty()) {
      state.SkipWithError(ours.err.c_str());
      return;
    }
    report(state, "own_", ours, docs);
    const double first = paceBetween(ours, 0, 500), last = paceBetween(ours, docs - 500, docs);
    state.counters["first_500_per_s"] = first;
    state.counters["last_500_per_s"] = last;
    state.counters["last_over_first"] = first > 0 ? last / first : 0;
    // What the job said it had left when a quarter, a half and three
    // quarters of the files were done, over what it then took (1: exact).
    for (int quarter : {1, 2, 3}) {
      double at = -1;
      for (const auto& [s, n] : ours.done) {
        if (n >= static_cast<int64_t>(docs) * quarter / 4) {
          at = s;
          break;
        }
      }
      for (const auto& [s, said] : ours.left) {
        if (at < 0 || s < at) continue;
        // None said by then (too little seen yet): no figure.
        if (s > at + 1) break;
        state.counters[fmt::format("left_said_over_took_at_{}pct", quarter * 25)] = said / (ours.wallS - s);
        break;
      }
    }
  }
  state.counters["load1"] = loadAverage();
}
BENCHMARK(BM_FolderImportPace)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(20000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_FolderImportBesidePeer(benchmark::State& state) {
  const int docs = static_cast<int>(state.range(0));
  const std::string folder = notesFolder(docs);
  for (auto _ : state) {
    Figures ours = importByVemo(folder, docs);
    if (!ours.err.empty()) {
      state.SkipWithError(ours.err.c_str());
      return;
    }
    Figures peer = importByPeer(folder, docs);
    if (!peer.err.empty()) {
      state.SkipWithError(peer.err.c_str());
      return;
    }
    state.SetIterationTime(ours.wallS);
    report(state, "own_", ours, docs);
    report(state, "peer_", peer, docs);
    state.counters["ratio"] = peer.wallS / ours.wallS;
  }
  state.counters["load1"] = loadAverage();
}
BENCHMARK(BM_FolderImportBesidePeer)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vemo::launcher

BENCHMARK_MAIN();
