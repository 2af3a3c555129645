// The owner check of a new loopback connection (platform::LoopbackPeerUID),
// with none and with 20,000 sockets in TIME-WAIT on the machine. Target: flat
// (the second within twice the first) and under 1 ms a check.
//
//   build/bench/platform/bench_socket_owner
//
// The TIME-WAIT sockets are made on 127.0.0.1 before the second case (a
// client connects and closes first, so its end waits); they stay for the
// kernel's minute of TIME-WAIT after the program ends. The counter
// "time_wait" is the number of such sockets the kernel held while measuring.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "internal/platform/socket_owner.h"

namespace {

using namespace vemo;

// A listener on 127.0.0.1 with an ephemeral port; fd -1 when none.
struct loopbackListener {
  int fd = -1;
  uint16_t port = 0;
  loopbackListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 512) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~loopbackListener() {
    if (fd >= 0) ::close(fd);
  }
  loopbackListener(const loopbackListener&) = delete;
  loopbackListener& operator=(const loopbackListener&) = delete;
};

int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string endText(const sockaddr_in& a) {
  char host[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

// The server side's (local, remote) of a new connection; false on failure.
bool acceptedEnds(int listenFd, int* accepted, std::string* local, std::string* remote) {
  sockaddr_in peer{}, own{};
  socklen_t plen = sizeof peer, olen = sizeof own;
  *accepted = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
  if (*accepted < 0 || ::getsockname(*accepted, reinterpret_cast<sockaddr*>(&own), &olen) != 0) return false;
  *local = endText(own);
  *remote = endText(peer);
  return true;
}

// TCP sockets in TIME-WAIT on the machine, IPv4 and IPv6 (state 06 in the
// kernel's tables); read outside the measured loop.
int64_t timeWaitCount() {
  int64_t count = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      char state[3] = {0};
      if (std::sscanf(line.c_str(), "%*s %*s %*s %2s", state) == 1 && std::string(state) == "06") ++count;
    }
  }
  return count;
}

// Brings the machine's TIME-WAIT sockets up to `want`, made on loopback:
// each client connects and closes before the server's end does.
bool makeTimeWait(int64_t want) {
  int64_t have = timeWaitCount();
  if (have >= want) return true;
  // Several listeners, so no one address pair runs short of client ports.
  constexpr int kListeners = 4;
  loopbackListener listeners[kListeners];
  for (const loopbackListener& l : listeners) {
    if (l.fd < 0) return false;
  }
  for (int64_t i = 0; i < want - have; ++i) {
    const loopbackListener& l = listeners[i % kListeners];
    int client = dialLoopback(l.port);
    if (client < 0) return false;
    int server = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(client);
    if (server >= 0) {
      char c;
      (void)::read(server, &c, 1);  // the client's FIN
      ::close(server);
    }
  }
  return true;
}

// One check of a fresh connection per iteration; connecting and accepting
// are outside the measured time.
void BM_NewConnectionOwnerCheck(benchmark::State& state) {
  const int64_t wantTimeWait = state.range(0);
  if (wantTimeWait > 0 && !makeTimeWait(wantTimeWait)) {
    state.SkipWithError("could not make the TIME-WAIT sockets");
    return;
  }
  loopbackListener l;
  if (l.fd < 0) {
    state.SkipWithError("cannot listen on 127.0.0.1");
    return;
  }
  const uint32_t own = platform::Getuid();
  for (auto _ : state) {
    state.PauseTiming();
    int client = dialLoopback(l.port);
    int accepted = -1;
    std::string local, remote;
    const bool ok = client >= 0 && acceptedEnds(l.fd, &accepted, &local, &remote);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("cannot connect on 127.0.0.1");
      break;
    }
    auto uid = platform::LoopbackPeerUID(local, remote);
    state.PauseTiming();
    if (!uid || *uid != own) {
      state.SkipWithError(uid ? "another owner" : uid.error().message().c_str());
      break;
    }
    // Reset, not closed: the loop's own connections leave no TIME-WAIT
    // sockets behind to change the count being measured.
    linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client);
    ::close(accepted);
    state.ResumeTiming();
  }
  state.counters["time_wait"] = static_cast<double>(timeWaitCount());
}
BENCHMARK(BM_NewConnectionOwnerCheck)->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
