// The chat event path on loopback: a scripted engine emits 1,000 events as
// fast as the route takes them and a client reads the stream; each event's
// latency runs from the engine's emit to the client's read of its frame.
// Reports p50 and p99 in milliseconds as counters.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/server/server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vemo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The engine and the client both count to this number, and it is the size of the table of emit
// times they share.
constexpr int kEvents = 1000;

// Emit times of the current run, by event number.
std::vector<Clock::time_point> emitted(kEvents);

// Runs a real server on its own thread for as long as the object lives. The engine is scripted, so
// no model or search index takes part in the times.
struct Served {
  testing::TempDir dir;
  std::unique_ptr<server::Server> srv;
  std::thread thread;
  uint16_t port = 0;

  Served() {
    config::Config cfg = config::Default();
    cfg.OllamaURL = "http://127.0.0.1:1";
    cfg.QdrantURL = "http://127.0.0.1:1";
    cfg.DataDir = dir.path();
    srv = server::Server::New(nullptr, nullptr, cfg);
    srv->announce = [](std::string_view) {};
    auto engine = std::make_shared<agent::Agent>();
    engine->Pipeline = [](const agent::Agent&, const core::Context&, const std::string&,
                          const std::vector<agent::Turn>&, agent::AnswerOptions&, const agent::Emit& emit) {
      for (int i = 0; i < kEvents; ++i) {
        // The time is taken before the emit, so the latency includes any wait inside the emit
        // call, and entry i is filled before frame i can reach the client.
        emitted[static_cast<size_t>(i)] = Clock::now();
        emit("token", std::to_string(i) + " ");
      }
      agent::Reply r;
      r.Answer = "done";
      return r;
    };
    srv->Agent = engine;
    // Port 0 lets the system pick a free port. The constructor therefore polls until the bound
    // address is known, and the engine has to be set before this thread starts serving.
    thread = std::thread([this] { (void)srv->listenAndServeAt("127.0.0.1:0"); });
    while (srv->boundAddr().empty()) std::this_thread::sleep_for(1ms);
    std::string addr = srv->boundAddr();
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  // The shutdown has to come before the join, since the thread is still inside the serving call
  // and the join would otherwise wait for it without end.
  ~Served() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
    (void)srv->Shutdown(ctx);
    cancel();
    thread.join();
  }
};

// The caller owns the returned descriptor and closes it. A failed connection ends the program, as
// there is nothing to measure without one.
int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  // Sends small writes at once. The option acts on this end only, that is on the request and not
  // on the server's frames.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void BM_ChatEventPath(benchmark::State& state) {
  Served s;
  const std::string body = R"({"message":"bench"})";
  const std::string req =
      "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::vector<double> all;
  for (auto _ : state) {
    int fd = dial(s.port);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) std::abort();
    std::string buf;
    // Marks the end of the last complete frame. A frame cut off by a read leaves it in place, so
    // the next read looks for that frame again from its start.
    size_t scanned = 0;
    int next = 0;
    bool final = false;
    char tmp[65536];
    while (!final) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) std::abort();
      // Taken before the parsing, so the client's own search through the buffer is not counted as
      // latency.
      auto now = Clock::now();
      buf.append(tmp, static_cast<size_t>(n));
      // Every token frame completed by this read arrived now.
      for (;;) {
        size_t at = buf.find("data: ", scanned);
        if (at == std::string::npos) break;
        size_t end = buf.find("\n\n", at);
        if (end == std::string::npos) break;
        std::string_view frame(buf.data() + at, end - at);
        if (frame.find("\"type\":\"final\"") != std::string_view::npos) {
          final = true;
        } else if (frame.find("\"type\":\"token\"") != std::string_view::npos && next < kEvents) {
          // Frames are paired with emits by their order and not by their text, which holds as long
          // as each emit yields one token frame.
          all.push_back(std::chrono::duration<double, std::milli>(now - emitted[static_cast<size_t>(next)]).count());
          ++next;
        }
        scanned = end + 2;
      }
    }
    ::close(fd);
    // A lost token frame would shift every later pairing and falsify the percentiles, so a short
    // count ends the program.
    if (next != kEvents) std::abort();
  }
  std::sort(all.begin(), all.end());
  state.counters["p50_ms"] = all[all.size() / 2];
  // Twenty runs of 1,000 events give 20,000 sorted values, so p99 is the one at index 19,800 and
  // p50 the one at 10,000.
  state.counters["p99_ms"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  state.counters["max_ms"] = all.back();
  state.counters["events"] = static_cast<double>(all.size());
}
// Wall time is used because the server works on other threads, whose work the CPU time of this one
// would leave out.
BENCHMARK(BM_ChatEventPath)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
