// The guide's ledger on tmpfs (/dev/shm when present): Open + Close at
// 1,000, 10,000 and 100,000 lines, loading a 100,000-line zu.json, and
// merging 10,000 lines into 100,000; and an entry question through
// POST /api/zu/chat over loopback with no live facts (p50/p99 counters in
// milliseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/httpclient/httpclient.h"
#include "internal/server/guide/zu_record.h"
#include "internal/server/server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vemo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A scratch folder on tmpfs when the machine has one.
std::string scratch(const std::string& name) {
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string dir = base + "/vemo-guide-bench-" + std::to_string(::getpid()) + "-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::vector<server::ZURecord> lines(int64_t n, int64_t offset) {
  std::vector<server::ZURecord> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    server::ZURecord r;
    r.At = core::Unix(1'700'000'000 + offset + i, 0);
    r.Action = "open";
    r.What = "Settings → Appearance " + std::to_string(offset + i);
    r.Decision = "confirmed";
    r.Outcome = "Opened Settings.";
    r.Facts.push_back({"12 sources", "from your library, 12 sources"});
    out.push_back(std::move(r));
  }
  return out;
}

// Fills the ledger with a single Merge instead of n separate Open calls. The folder should hold no
// zu.json yet, since load would bring in its lines as well. With n at zero the ledger comes back
// just as loaded.
std::shared_ptr<server::zuLedger> filled(const std::string& dir, int64_t n) {
  auto l = server::zuLedger::load(dir, server::zuLedgerFileOpsOver(persist::osFileOps()), nullptr);
  if (n > 0) (void)l->Merge(lines(n, 0), {}, {});
  return l;
}

void BM_LedgerOpenClose(benchmark::State& state) {
  const std::string dir = scratch("open-" + std::to_string(state.range(0)));
  auto l = filled(dir, state.range(0));
  // The offset lies far beyond the filled lines, which end at 99,999 at the most, so the new line
  // shares neither its time nor its text with any of them.
  server::ZURecord r = lines(1, 10'000'000)[0];
  for (auto _ : state) {
    auto id = l->Open(r);
    if (!id) state.SkipWithError(id.error().message().c_str());
    (void)l->Close(*id, "Done.");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LedgerOpenClose)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The filled ledger is dropped at once; only what it wrote to the folder matters, and each pass
// loads that file from the start.
void BM_LedgerLoad(benchmark::State& state) {
  const std::string dir = scratch("load");
  (void)filled(dir, state.range(0));
  for (auto _ : state) {
    auto l = server::zuLedger::load(dir, server::zuLedgerFileOpsOver(persist::osFileOps()), nullptr);
    // A failed load shows in Err() on the ledger that comes back, so it has to be asked for.
    if (l->Err()) state.SkipWithError(l->Err().message().c_str());
    benchmark::DoNotOptimize(l);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LedgerLoad)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LedgerMerge(benchmark::State& state) {
  const std::string dir = scratch("merge");
  std::vector<server::ZURecord> incoming = lines(10000, 50'000);  // half already held
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, filled() would load the ledger merged in the pass before and the passes would
    // not start from the same lines. The rebuilding is kept out of the time by the pause.
    std::filesystem::remove_all(dir + "/zu.json");
    auto l = filled(dir, 100000);
    state.ResumeTiming();
    auto r = l->Merge(incoming, {}, {});
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  std::filesystem::remove_all(dir);
}
// The number of passes is fixed because each one first rebuilds a ledger of 100,000 lines, which
// costs real time even though it is not counted.
BENCHMARK(BM_LedgerMerge)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ZUChatEntry(benchmark::State& state) {
  testing::TempDir dir;
  config::Config cfg = config::Default();
  cfg.OllamaURL = "http://127.0.0.1:1";
  cfg.QdrantURL = "http://127.0.0.1:1";
  cfg.DataDir = dir.path();
  auto srv = server::Server::New(nullptr, nullptr, cfg);
  srv->announce = [](std::string_view) {};
  // Serving blocks until Shutdown, so it needs a thread of its own. Port 0 lets the system choose
  // a free port, and boundAddr() stays empty until that port is known, hence the wait that
  // follows.
  std::thread serving([&] { (void)srv->listenAndServeAt("127.0.0.1:0"); });
  while (srv->boundAddr().empty()) std::this_thread::sleep_for(1ms);
  const std::string host = srv->boundAddr();
  httpclient::Client client;
  httpclient::Request req;
  req.Method = "POST";
  req.URL = "http://" + host + "/api/zu/chat";
  req.Headers.Set("Content-Type", "application/json");
  // The origin is the server's own address, as a page served by it would send.
  req.Headers.Set("Origin", "http://" + host);
  // An entry without live facts: the theme control of Settings.
  req.Body = std::string(R"({"message":"where is the theme setting"})");
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Clock::now();
    auto resp = client.Do(core::Context::Background(), req);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!resp || resp->StatusCode != 200) state.SkipWithError("the chat route did not answer 200");
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    // With 2,000 sorted samples p50 is the one at index 1000 and p99 the one at index 1980. The
    // min keeps the index inside the vector.
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  (void)srv->Shutdown(ctx);
  cancel();
  // Must come after Shutdown, which makes the serving call return; joining earlier would wait for
  // ever. Leaving the function without joining would end the program.
  serving.join();
}
BENCHMARK(BM_ZUChatEntry)->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace
