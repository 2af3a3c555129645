// Latency of the web server core on loopback: GET /api/status with instant
// services and 50 kept-alive connections; the page and the settings while
// 50 status requests wait on stalled services (with the first frame of POST
// /api/chat, over an engine that emits at once); status over a library of
// 10,000 documents. Each reports p50 and p99 in milliseconds as counters.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/indexer/queue.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/temp_dir.h"
#include "internal/demo/scripted_server.h"

namespace {

using namespace vemo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A kept-alive client: writes a request, reads one Content-Length reply.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and returns the reply's status.
  int roundTrip(std::string_view req) {
    while (!req.empty()) {
      ssize_t n = ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      req.remove_prefix(static_cast<size_t>(n));
    }
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    size_t at = head.find("Content-Length: ");
    size_t len = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
    while (buf_.size() < len) fill();
    buf_.erase(0, len);
    return std::atoi(head.c_str() + 9);
  }

 private:
  void fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) std::abort();
    buf_.append(tmp, static_cast<size_t>(n));
  }
  int fd_;
  std::string buf_;
};

// A served Server over the given service addresses and a manifest of n
// documents.
struct Served {
  testing::TempDir dir;
  std::shared_ptr<indexer::Manifest> manifest;
  std::unique_ptr<server::Server> srv;
  std::thread thread;
  uint16_t port = 0;

  Served(const std::string& ollama, const std::string& qdrant, int docs) {
    config::Config cfg = config::Default();
    cfg.OllamaURL = ollama;
    cfg.QdrantURL = qdrant;
    cfg.Collection = "vemo";
    cfg.DataDir = dir.path();
    manifest = indexer::LoadManifest(dir.path());
    std::vector<indexer::DocRecord> records;
    for (int i = 0; i < docs; ++i) {
      indexer::DocRecord r;
      r.DocID = std::to_string(1000000 + i);
      r.Title = "Document " + std::to_string(i);
      r.SourceType = "book";
      r.Origin = "upload://" + r.DocID;
      r.Hash = std::string(64, 'a');
      r.Chunks = 1 + i % 40;
      r.IndexedAt = core::Date(2026, 1, 1 + i % 300, 0, 0, i % 60, 0, core::Location::UTC());
      records.push_back(std::move(r));
    }
    if (!records.empty() && manifest->RecordMany(std::move(records))) std::abort();
    auto ix = std::make_shared<indexer::Indexer>();
    ix->Manifest = manifest;
    ix->DataDir = dir.path();
    srv = server::Server::New(std::make_shared<store::Client>(qdrant, "vemo"), ix, cfg);
    srv->DiskCfg = cfg;
    srv->announce = [](std::string_view) {};
    thread = std::thread([this] { (void)srv->listenAndServeAt("127.0.0.1:0"); });
    while (srv->boundAddr().empty()) std::this_thread::sleep_for(1ms);
    std::string addr = srv->boundAddr();
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  ~Served() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
    (void)srv->Shutdown(ctx);
    cancel();
    thread.join();
  }
  std::string get(std::string_view path) const {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
};

void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters["requests"] = static_cast<double>(ms.size());
}

double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// GET /api/status from 50 kept-alive connections at once, services instant.
// Argument 1: GET /api/settings instead, the same load without the probes
// (the baseline of the machine).
void BM_StatusFiftyConnections(benchmark::State& state) {
  auto qdrant = demo::QdrantStandIn::Start();
  auto ollama = demo::OllamaStandIn::Start();
  if (!qdrant || !ollama || (*qdrant)->CreateCollection("vemo", 4)) std::abort();
  Served s((*ollama)->URL(), (*qdrant)->URL(), 0);
  const std::string req = s.get(state.range(0) == 0 ? "/api/status" : "/api/settings");
  std::vector<double> all;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(50);
    std::vector<std::thread> threads;
    for (int c = 0; c < 50; ++c) {
      threads.emplace_back([&, c] {
        Client client(s.port);
        for (int i = 0; i < 40; ++i) {
          auto t = Clock::now();
          if (client.roundTrip(req) != 200) std::abort();
          per[c].push_back(since(t));
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
  }
  report(state, all);
}
BENCHMARK(BM_StatusFiftyConnections)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Milliseconds from sending a chat request on a new connection to reading
// its first event frame.
double chatFirstFrame(uint16_t port, const std::string& req) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto t = Clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) std::abort();
  std::string buf;
  char tmp[4096];
  while (buf.find("data: ") == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) std::abort();
    buf.append(tmp, static_cast<size_t>(n));
  }
  double ms = since(t);
  ::close(fd);
  return ms;
}

// The page, the settings, the job list and the first frame of a chat while
// 50 status requests wait on services that never answer (each probe gives up
// after 2 s). Counters chat_p50_ms and chat_p99_ms: the chat's first frame;
// jobs_p50_ms and jobs_p99_ms: GET /api/jobs.
void BM_PageAndSettingsWhileStatusWaits(benchmark::State& state) {
  auto ollama = demo::ScriptedServer::Start();
  auto qdrant = demo::ScriptedServer::Start();
  if (!ollama || !qdrant) std::abort();
  (void)(*ollama)->Route("GET /api/ps", demo::Reply{});
  (void)(*qdrant)->Route("GET /collections/vemo", demo::Reply{});
  (*ollama)->SetFault("GET /api/ps", {.Stall = true});
  (*qdrant)->SetFault("GET /collections/vemo", {.Stall = true});
  Served s((*ollama)->URL(), (*qdrant)->URL(), 0);
  const std::string status = s.get("/api/status");
  const std::string page = s.get("/");
  const std::string settings = s.get("/api/settings");
  auto engine = std::make_shared<agent::Agent>();
  engine->Pipeline = [](const agent::Agent&, const core::Context&, const std::string&, const std::vector<agent::Turn>&,
                        agent::AnswerOptions&, const agent::Emit& emit) {
    emit("status", "searching");
    return agent::Reply{};
  };
  s.srv->Agent = engine;
  const std::string chatBody = R"({"message":"bench"})";
  const std::string chat =
      "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(chatBody.size()) +
      "\r\n\r\n" + chatBody;
  std::vector<double> all;
  std::vector<double> chats;
  const std::string jobs = s.get("/api/jobs");
  std::vector<double> jobsMs;
  for (auto _ : state) {
    std::vector<std::thread> waiting;
    for (int c = 0; c < 50; ++c) {
      waiting.emplace_back([&] {
        Client client(s.port);
        (void)client.roundTrip(status);
      });
    }
    std::this_thread::sleep_for(200ms);
    Client client(s.port);
    auto start = Clock::now();
    // Measured while the status requests still wait (they take about 4 s).
    while (since(start) < 3000) {
      for (const std::string* req : {&page, &settings}) {
        auto t = Clock::now();
        if (client.roundTrip(*req) != 200) std::abort();
        all.push_back(since(t));
      }
      chats.push_back(chatFirstFrame(s.port, chat));
      auto t = Clock::now();
      if (client.roundTrip(jobs) != 200) std::abort();
      jobsMs.push_back(since(t));
    }
    for (auto& t : waiting) t.join();
  }
  report(state, all);
  std::sort(chats.begin(), chats.end());
  if (!chats.empty()) {
    state.counters["chat_p50_ms"] = chats[chats.size() / 2];
    state.counters["chat_p99_ms"] = chats[std::min(chats.size() - 1, chats.size() * 99 / 100)];
  }
  if (!jobsMs.empty()) {
    std::sort(jobsMs.begin(), jobsMs.end());
    state.counters["jobs_p50_ms"] = jobsMs[jobsMs.size() / 2];
    state.counters["jobs_p99_ms"] = jobsMs[std::min(jobsMs.size() - 1, jobsMs.size() * 99 / 100)];
  }
}
BENCHMARK(BM_PageAndSettingsWhileStatusWaits)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// GET /api/status over a library of 10,000 documents, services instant,
// one connection: the whole request bounds the route's own work.
void BM_StatusTenThousandDocuments(benchmark::State& state) {
  auto qdrant = demo::QdrantStandIn::Start();
  auto ollama = demo::OllamaStandIn::Start();
  if (!qdrant || !ollama || (*qdrant)->CreateCollection("vemo", 4)) std::abort();
  Served s((*ollama)->URL(), (*qdrant)->URL(), 10000);
  const std::string req = s.get("/api/status");
  Client client(s.port);
  std::vector<double> all;
  for (auto _ : state) {
    auto t = Clock::now();
    if (client.roundTrip(req) != 200) std::abort();
    all.push_back(since(t));
  }
  report(state, all);
}
BENCHMARK(BM_StatusTenThousandDocuments)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part of the status route that is not waiting on the services, over
// 10,000 documents: the manifest listing, the library summary and the two
// queue counts.
void BM_StatusLocalPartTenThousandDocuments(benchmark::State& state) {
  Served s("http://127.0.0.1:1", "http://127.0.0.1:1", 10000);
  std::vector<double> all;
  for (auto _ : state) {
    auto t = Clock::now();
    auto records = s.manifest->List();
    auto activity = server::libraryActivity(records);
    int queued = indexer::CountEnrich(s.dir.path()) + indexer::CountCuriosity(s.dir.path());
    benchmark::DoNotOptimize(activity);
    benchmark::DoNotOptimize(queued);
    all.push_back(since(t));
  }
  report(state, all);
}
BENCHMARK(BM_StatusLocalPartTenThousandDocuments)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
