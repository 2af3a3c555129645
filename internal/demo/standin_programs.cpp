#include "internal/demo/standin_programs.h"

#include <fcntl.h>

#include <atomic>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/core/context.h"
#include "internal/core/crypto.h"
#include "internal/core/error.h"
#include "internal/core/filepath.h"
#include "internal/core/json_value.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/time.h"
#include "internal/demo/model_answers.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/openai_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "internal/demo/qdrant_storage.h"
#include "internal/demo/standin.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/lines.h"
#include "internal/platform/env.h"
#include "internal/platform/file.h"
#include "internal/platform/own_process.h"
#include "internal/platform/proc.h"
#include "internal/platform/signals.h"
#include "internal/platform/stdio.h"
#include "internal/platform/walk.h"

namespace vemo::demo {
namespace {

void out(const std::string& s) { (void)platform::WriteStd(platform::StdStream::Out, s); }
void errOut(const std::string& s) { (void)platform::WriteStd(platform::StdStream::Err, s); }

// Blocks the stop signals in every thread started afterwards, so that the
// main thread can wait for them (platform::WaitStopSignal).
void blockStopSignals() { (void)platform::BlockStopSignals(); }

// Waits for a stop signal, or at most ms milliseconds when ms > 0. False
// when the time passed first.
bool waitForStopWithin(int ms) {
  if (ms <= 0) {
    (void)platform::WaitStopSignal();
    return true;
  }
  return platform::WaitStopSignal(std::chrono::milliseconds(ms)) != 0;
}

bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || core::HasPrefix(host, "127.") || host == "::1" || host == "[::1]";
}

// The address to listen on: always loopback; another host is refused with a
// warning, as these stand-ins must not be reachable from the network.
std::string listenAddr(std::string_view host, int port, std::string_view who) {
  if (!host.empty() && !isLoopbackHost(host)) {
    errOut(fmt::format("{}: stand-in listens on 127.0.0.1 only; ignoring host {}\n", who, host));
  }
  return fmt::format("127.0.0.1:{}", port);
}

core::Result<int> parsePort(std::string_view s, std::string_view what) {
  int port = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || p != s.data() + s.size() || port < 0 || port > 65535) {
    return std::unexpected(core::Errorf("invalid {}: {}", what, core::Quote(s)));
  }
  return port;
}

// record=PATH: appends one line to the record file.
void recordLine(const StandInFaults& f, const std::string& line) {
  if (f.record.empty()) return;
  auto file = platform::OpenFile(f.record, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (file) (void)file->Write(line + "\n");
}

// ignore-term: SIGTERM does not stop this process; SIGINT still does.
void applyIgnoreTerm(const StandInFaults& f) {
  if (f.ignoreTerm) (void)platform::IgnoreTerminationSignal();
}

// The process-level faults, applied before serving. Returns an exit code
// when this process must end at once (exit, or the parent of a child that
// serves, once it was told to stop).
std::optional<int> applyProcessFaults(const StandInFaults& f) {
  if (f.exitAtOnce) return f.exitStatus;
  if (!f.exitIfFile.empty() && platform::Lstat(f.exitIfFile)) return f.exitStatus;
  if (f.grandchild) {
    if (auto pid = platform::StartIdleChild()) recordLine(f, fmt::format("grandchild {}", *pid));
  }
  if (f.child) {
    if (auto pid = platform::ForkProcess(); pid && *pid > 0) {
      // The parent serves nothing; it ends as the service would.
      recordLine(f, fmt::format("server-child {}", *pid));
      blockStopSignals();
      applyIgnoreTerm(f);
      (void)platform::WaitStopSignal();
      return 0;
    }
  }
  applyIgnoreTerm(f);
  return std::nullopt;
}

// outlive-stop=S: a descendant in a session of its own shares this
// process's listening sockets from the moment it listens, waits for this
// process to end, and then holds them for S seconds, accepting and closing
// every connection. The port then stays open after the service's own
// process (and the process group it led) is gone: a service that did not
// stop. The descendant exists before any stop signal, as a real one would,
// so how quickly this process reacts to the signal does not decide whether
// the fault happens. Its pid goes to the record file as "survivor N";
// SIGTERM or SIGKILL ends it.
void startOutliveStop(const StandInFaults& f) {
  if (f.outliveStopSeconds <= 0) return;
  if (auto pid = platform::StartListenerSurvivor(std::chrono::seconds(f.outliveStopSeconds))) {
    recordLine(f, fmt::format("survivor {}", *pid));
  }
}

// slow-exit=PATH, once a stop arrived: the main thread ends by itself (it
// stays a zombie) while the other threads keep serving, until PATH exists;
// then the whole process ends. A service holding much memory ends like this:
// its main thread is gone while its last threads still release the memory and
// hold the listening socket. The process never outlives two minutes this way.
// stopServing ends the server and destroys it, joining its serving and
// connection threads, so that no thread of it is left unjoined when the
// process ends (the main thread's frame, which holds the server, stays
// mapped: only that thread ended, not the process). Under
// slow-exit-closed it runs at once: the port is free while the process
// still lives on.
void endMainThreadFirst(const StandInFaults& f, std::function<void()> stopServing) {
  if (f.slowExitFile.empty()) return;
  recordLine(f, fmt::format("slow-exit {}", platform::Getpid()));
  if (f.slowExitClosed) {
    stopServing();
    stopServing = [] {};
  }
  // The thread ends the process; nothing waits for it.
  std::thread([path = f.slowExitFile, stopServing = std::move(stopServing)] {
    for (int i = 0; i < 12000 && !platform::Stat(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopServing();
    platform::ExitAtOnce(0);
  }).detach();
  // Only this thread ends: no destructor runs and the server keeps its socket.
  platform::EndCallingThread();
}

// The host a stand-in binds: 0.0.0.0 under bind-any.
std::string faultListenAddr(const StandInFaults& f, std::string addr) {
  if (!f.bindAny) return addr;
  return "0.0.0.0" + addr.substr(addr.rfind(':'));
}

// The request faults on the route a launcher polls for readiness: the
// numbered calls first, then the answer to every other call, which replaces
// in one step whatever the route answered before (503 while a kept storage
// loads), so no request finds the route without its faults.
void applyRouteFaults(const StandInFaults& f, StandIn& s, const char* route) {
  for (size_t i = 0; i < f.statusSequence.size(); ++i) {
    s.FailCall(route, static_cast<int>(i) + 1, {.Status = f.statusSequence[i]});
  }
  Fault standing;
  if (f.lateSeconds > 0 || !f.lateUntilFile.empty()) {
    standing.Stall = true;
  } else if (f.status != 0) {
    standing.Status = f.status;
  } else if (f.silent) {
    standing.Stall = true;
  }
  s.SetFault(route, standing);
}

// late=N: the route's stall ends N seconds after serving began.
// late-until=PATH: it ends once PATH exists (at the latest after two
// minutes), so that a test meets the service before it is ready however
// slowly a loaded machine runs either side.
void endLateStall(const StandInFaults& f, StandIn& s, const char* route,
                  std::vector<std::jthread>& helpers) {
  if (f.lateSeconds <= 0 && f.lateUntilFile.empty()) return;
  helpers.emplace_back([&s, route, seconds = f.lateSeconds, file = f.lateUntilFile](std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() +
                       (file.empty() ? std::chrono::duration<double>(seconds) : std::chrono::duration<double>(120));
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      if (!file.empty() && platform::Stat(file)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s.ClearFaults(route);
  });
}

// The faults of ollama serve's version and model-list answers, in place of
// the routes' own replies.
void applyOllamaAnswerFaults(const StandInFaults& f, OllamaStandIn& o) {
  if (f.versionRedirect) {
    Reply moved;
    moved.Status = 302;
    moved.Headers.Set("Location", "/");
    o.AnswerWith(OllamaStandIn::kVersionRoute, 0, std::move(moved));
  } else if (!f.apiVersion.empty() || f.versionSize > 0 || f.versionTwice) {
    core::json::Value v = core::json::Value::NewRecord();
    v.Set("version", f.apiVersion.empty() ? std::string(OllamaStandIn::kVersion) : f.apiVersion);
    std::string body = EncodeJSON(v);
    if (f.versionTwice) body += body;
    if (body.size() < f.versionSize) body.append(f.versionSize - body.size(), ' ');
    Reply version;
    version.Headers.Set("Content-Type", "application/json; charset=utf-8");
    version.Body = std::move(body);
    o.AnswerWith(OllamaStandIn::kVersionRoute, 0, std::move(version));
  }
  if (f.modelsNull) {
    Reply tags;
    tags.Headers.Set("Content-Type", "application/json; charset=utf-8");
    tags.Body = R"({"models":null})";
    o.AnswerWith(OllamaStandIn::kTags, 0, std::move(tags));
  }
}

// pull-fail: counts this attempt for name in the state file and answers
// whether it must fail. pull-lines / pull-pace: progress lines first.
bool pullFaultFails(const StandInFaults& f, const std::string& name) {
  for (int i = 0; i < f.pullLines; ++i) {
    // The monotonic clock is shared by every process of the machine, so a
    // reader can tell how long the line took to reach it.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    out(fmt::format("pulling {}: progress line {} of {} at {}\n", name, i + 1, f.pullLines,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    if (f.pullPaceMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.pullPaceMs));
  }
  if (f.pullFailures <= 0 || f.pullState.empty()) return false;
  int seen = 0;
  if (auto text = platform::ReadFile(f.pullState)) {
    for (std::string_view line : core::Split(*text, "\n")) seen += line == name ? 1 : 0;
  }
  auto file = platform::OpenFile(f.pullState, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (file) (void)file->Write(name + "\n");
  return seen < f.pullFailures;
}

// hold-load=PATH: the stored collections are loaded only once PATH exists
// (at the latest after two minutes), so that a test meets the program while
// it loads; "holding-load" goes to the record file first.
void holdLoad(const StandInFaults& f) {
  if (f.holdLoadFile.empty()) return;
  recordLine(f, "holding-load");
  for (int i = 0; i < 12000 && !platform::Stat(f.holdLoadFile); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// stop-if=PATH: a request to a collection that comes while PATH exists
// stops the whole process (SIGSTOP) before anything answers it, as a search
// index paused by the system would: it still holds its port and the
// connections it accepted, and answers once continued (SIGCONT).
// "stopped-at <method> <path>" goes to the record file first.
void stopAtCollectionRequests(const StandInFaults& f, QdrantStandIn& s) {
  if (f.stopIfFile.empty()) return;
  s.BeforeEachRequest([&f](const RecordedRequest& rec) {
    if (!rec.Path.starts_with("/collections") || !platform::Stat(f.stopIfFile)) return;
    recordLine(f, fmt::format("stopped-at {} {}", rec.Method, rec.Path));
    (void)platform::SuspendProcess();
  });
}

// hold=ROUTE: the first request of that route pattern (one of
// QdrantStandIn's, e.g. "POST /collections/{name}/snapshots/upload") other
// than the stored collections' own load is neither done nor answered:
// "held-request <method> <path>" goes to the record file and the request
// waits until its caller hangs up (or the service stops). A test kills the
// caller once the line is there: the caller is then exactly at that
// request, and what the request would have changed is unchanged. Later
// requests of the route are served as usual.
void holdFirstRequest(const StandInFaults& f, QdrantStandIn& s) {
  if (f.holdRoute.empty()) return;
  auto taken = std::make_shared<std::atomic<bool>>(false);
  s.HoldWhen([&f, taken](const RecordedRequest& rec) {
    if (rec.Route != f.holdRoute || !rec.Headers.Get(QdrantStandIn::kLoadKeyHeader).empty()) return false;
    if (taken->exchange(true)) return false;
    recordLine(f, fmt::format("held-request {} {}", rec.Method, rec.Path));
    return true;
  });
}

// Removes what a killed run left in the snapshot folder: upload folders
// (".upload-*") and snapshot files cut short while written
// ("<collection>/<collection>-….snapshot.tmp", the temporary name a snapshot
// is written under before its rename). Only those names are touched; a
// finished snapshot never is.
void removePartialSnapshotFiles(const std::string& snapshots) {
  platform::DirEntries entries = platform::ReadDir(snapshots);
  for (const platform::DirEntry& e : entries.entries) {
    const std::string path = core::filepath::Join(snapshots, e.Name());
    if (e.IsDir() && e.Name().starts_with(".upload-")) {
      (void)platform::RemoveAll(path);
      continue;
    }
    if (!e.IsDir() || e.Name().starts_with(".")) continue;
    platform::DirEntries files = platform::ReadDir(path);
    for (const platform::DirEntry& f : files.entries) {
      const std::string& name = f.Name();
      if (!f.IsDir() && name.starts_with(e.Name() + "-") &&
          name.ends_with(".snapshot.tmp"))
        (void)platform::Remove(core::filepath::Join(path, name));
    }
  }
}

struct HostPort {
  std::string host;
  int port = 11434;
};

// OLLAMA_HOST as Ollama reads it: [scheme://]host[:port][/path], host
// 127.0.0.1 and port 11434 when absent.
core::Result<HostPort> ollamaHost() {
  std::string raw(core::TrimSpace(platform::Getenv("OLLAMA_HOST")));
  HostPort hp{"127.0.0.1", 11434};
  if (raw.empty()) return hp;
  std::string_view s = raw;
  if (auto pos = s.find("://"); pos != std::string_view::npos) s.remove_prefix(pos + 3);
  if (auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  std::string_view host = s, port;
  if (core::HasPrefix(s, "[")) {
    auto close = s.find(']');
    host = s.substr(0, close + 1);
    if (close + 1 < s.size() && s[close + 1] == ':') port = s.substr(close + 2);
  } else if (auto colon = s.rfind(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  if (!host.empty()) hp.host = std::string(host);
  if (!port.empty()) {
    auto p = parsePort(port, "OLLAMA_HOST port");
    if (!p) return std::unexpected(p.error());
    hp.port = *p;
  }
  return hp;
}

}  // namespace

void RecordStandInInvocation(const StandInFaults& f, const std::vector<std::string>& argv) {
  if (f.record.empty()) return;
  std::string block = fmt::format("--- pid {}\n", platform::Getpid());
  for (const std::string& a : argv) block += "arg " + a + "\n";
  for (const std::string& e : platform::Environ()) block += "env " + e + "\n";
  auto file = platform::OpenFile(f.record, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (file) (void)file->Write(block);
}

int PrintQdrantVersion(const StandInFaults& faults) {
  if (faults.versionFile.empty()) {
    out(fmt::format("qdrant {}\n", QdrantStandIn::kVersion));
  } else if (auto text = platform::ReadFile(faults.versionFile)) {
    out(*text);
  }
  return faults.versionExit;
}

int ServeQdrantProgram(const StandInFaults& faults) {
  if (auto code = applyProcessFaults(faults)) return *code;
  int port = 6333;
  if (auto v = platform::LookupEnv("QDRANT__SERVICE__HTTP_PORT")) {
    auto p = parsePort(*v, "QDRANT__SERVICE__HTTP_PORT");
    if (!p) {
      errOut("qdrant: " + p.error().message() + "\n");
      return 1;
    }
    port = *p;
  }
  std::string storage = platform::Getenv("QDRANT__STORAGE__STORAGE_PATH");
  std::string snapshots = platform::Getenv("QDRANT__STORAGE__SNAPSHOTS_PATH");
  if (snapshots.empty()) snapshots = "./snapshots";
  // The storage outlives the stand-in, whose changes it logs.
  std::unique_ptr<QdrantStorage> kept;
  if (!storage.empty()) {
    auto opened = QdrantStorage::Open(storage);
    if (!opened) {
      errOut("qdrant: open storage: " + opened.error().message() + "\n");
      return 1;
    }
    kept = std::move(*opened);
    // Uploads and snapshots cut short leave their files in the snapshot
    // folder; inside the storage this program has locked, they are
    // provably its own.
    if (auto rel = core::filepath::Rel(storage, snapshots); rel && *rel != ".." && !rel->starts_with("../"))
      removePartialSnapshotFiles(snapshots);
  }

  blockStopSignals();
  applyIgnoreTerm(faults);
  QdrantStandIn::Options opts;
  if (kept) {
    opts.OnChange = kept->ChangeHook();
    // Until the stored collections are in, other clients' requests wait
    // and /readyz answers 503; the load's own requests carry this key.
    auto key = core::NewID();
    if (!key) {
      errOut("qdrant: " + key.error().message() + "\n");
      return 1;
    }
    opts.LoadKey = *key;
    opts.OnHeldWhileLoading = [&faults](const RecordedRequest& rec) {
      recordLine(faults, fmt::format("held-while-loading {} {}", rec.Method, rec.Path));
    };
  }
  opts.SnapshotDir = snapshots;
  opts.Addr = faultListenAddr(faults, listenAddr(platform::Getenv("QDRANT__SERVICE__HOST"), port, "qdrant"));
  opts.APIKey = platform::Getenv("QDRANT__SERVICE__API_KEY");
  // The readiness route answers as the faults say from the first request
  // on. With kept collections it answers 503 until they are loaded through
  // the server's own routes, as a real Qdrant is not ready before its
  // storage is; under outlive-stop, until the descendant is in a session of
  // its own, so that no stop sent once the service is ready can reach it.
  const bool readyAtOnce = storage.empty() && faults.outliveStopSeconds <= 0;
  opts.Configure = [&](QdrantStandIn& s) {
    stopAtCollectionRequests(faults, s);
    holdFirstRequest(faults, s);
    if (readyAtOnce) {
      applyRouteFaults(faults, s, QdrantStandIn::kRoot);
    } else {
      s.SetFault(QdrantStandIn::kRoot, {.Status = 503});
    }
  };
  auto q = QdrantStandIn::Start(opts);
  if (!q) {
    errOut("qdrant: " + q.error().message() + "\n");
    return 1;
  }
  if (!storage.empty()) {
    holdLoad(faults);
    if (core::Error err = kept->Load(**q, opts.APIKey)) {
      errOut("qdrant: load storage: " + err.message() + "\n");
      return 1;
    }
    for (const std::string& note : kept->LoadNotes()) errOut("qdrant: " + note + "\n");
  }
  startOutliveStop(faults);
  if (!readyAtOnce) applyRouteFaults(faults, **q, QdrantStandIn::kRoot);
  (*q)->Loaded();
  std::vector<std::jthread> faultHelpers;
  endLateStall(faults, **q, QdrantStandIn::kRoot, faultHelpers);
  // The log is folded into a checkpoint while serving, once it is long or
  // idle (and at once when it came long or damaged), so that a start after a
  // kill replays a short log.
  if (kept) {
    kept->KeepLogShort(**q, {}, [](const core::Error& err) { errOut("qdrant: checkpoint: " + err.message() + "\n"); });
  }
  out(fmt::format("Qdrant HTTP listening on {} (vemo stand-in {}; points in memory, snapshots in {})\n", (*q)->Port(),
                  QdrantStandIn::kVersion, (*q)->SnapshotDir()));
  const bool stopped = waitForStopWithin(faults.exitAfterMs);
  if (kept) kept->StopCheckpoints();
  if (!stopped) {
    // A crash, not a stop: no checkpoint (the log keeps what was answered).
    errOut(fmt::format("qdrant: stand-in fault: exiting after {} ms of serving\n", faults.exitAfterMs));
    (void)(*q)->Shutdown(std::chrono::milliseconds(0));
    return faults.exitStatus;
  }
  endMainThreadFirst(faults, [&q] {
    (void)(*q)->Shutdown(std::chrono::seconds(2));
    q->reset();
  });
  // Every answered change is in the log already; the checkpoint makes the
  // next start quick and the log short. Cut short by a kill, it leaves the
  // previous checkpoint and its log whole.
  int code = 0;
  if (kept) {
    if (core::Error err = kept->Checkpoint(**q)) {
      errOut("qdrant: save storage: " + err.message() + "\n");
      code = 1;
    }
  }
  (void)(*q)->Shutdown(std::chrono::seconds(2));
  return code;
}

int PullOllamaModel(const StandInFaults& faults, const std::string& name) {
  if (pullFaultFails(faults, name)) {
    errOut("Error: pull model manifest: stand-in fault\n");
    return 1;
  }
  auto hp = ollamaHost();
  if (!hp) {
    errOut("Error: " + hp.error().message() + "\n");
    return 1;
  }
  std::string host = isLoopbackHost(hp->host) ? hp->host : "127.0.0.1";
  if (host == "::1") host = "[::1]";
  httpclient::Options copts;
  copts.Proxy = httpclient::ProxyMode::None;
  httpclient::Client client(copts);
  httpclient::Request req;
  req.Method = "POST";
  req.URL = fmt::format("http://{}:{}/api/pull", host, hp->port);
  req.Headers.Set("Content-Type", "application/json");
  core::json::Value body = core::json::Value::NewRecord();
  body.Set("model", name);
  body.Set("stream", true);
  req.Body = EncodeJSON(body);
  std::string failure;
  std::string lastStatus;
  auto res = httpclient::StreamLines(client, core::Context::Background(), req, nullptr,
                                     [&](std::string_view line) -> core::Error {
                                       auto v = ParseJSONExact(line);
                                       if (!v) return {};
                                       if (const auto* e = v->Find("error"); e && e->IsString()) {
                                         failure = e->String();
                                         return {};
                                       }
                                       const auto* st = v->Find("status");
                                       if (!st || !st->IsString()) return {};
                                       const auto* total = v->Find("total");
                                       const auto* done = v->Find("completed");
                                       if (total && total->Uint64() > 0) {
                                         uint64_t pct = done ? done->Uint64() * 100 / total->Uint64() : 0;
                                         out(fmt::format("{} {:3}%\n", st->String(), pct));
                                       } else if (st->String() != lastStatus) {
                                         out(st->String() + "\n");
                                       }
                                       lastStatus = st->String();
                                       return {};
                                     });
  if (!res) {
    errOut("Error: could not connect to ollama app, is it running?\n");
    return 1;
  }
  if (res->StatusCode >= 300 && failure.empty()) {
    auto v = ParseJSONExact(res->Body);
    failure = v && v->Find("error") ? v->Find("error")->String() : res->Status;
  }
  if (!failure.empty()) {
    errOut("Error: " + failure + "\n");
    return 1;
  }
  return 0;
}

int ServeOllamaProgram(const StandInFaults& faults, int64_t embedDim) {
  auto hp = ollamaHost();
  if (!hp) {
    errOut("Error: " + hp.error().message() + "\n");
    return 1;
  }
  if (auto code = applyProcessFaults(faults)) return *code;
  blockStopSignals();
  applyIgnoreTerm(faults);
  OllamaStandIn::Options opts;
  opts.Installed = OllamaStandIn::DefaultModels(embedDim);
  opts.Pullable = OllamaStandIn::DefaultPullable(embedDim);
  if (auto ka = platform::LookupEnv("OLLAMA_KEEP_ALIVE")) {
    if (auto d = core::ParseDuration(*ka)) opts.DefaultKeepAlive = *d;
  }
  opts.Addr = faultListenAddr(faults, listenAddr(hp->host, hp->port, "ollama"));
  if (!faults.holdEmbedWord.empty()) {
    opts.BeforeEmbed = [&faults](std::string_view body, const core::Context& request) {
      if (body.find(faults.holdEmbedWord) == std::string_view::npos) return;
      recordLine(faults, "held-embed");
      (void)request.Wait();
    };
  }
  // Answers and faults are in place before the first request can come.
  opts.Configure = [&faults](OllamaStandIn& s) {
    s.SetGenerate(modelAnswer);
    applyOllamaAnswerFaults(faults, s);
    applyRouteFaults(faults, s, OllamaStandIn::kTags);
  };
  auto o = OllamaStandIn::Start(opts);
  if (!o) {
    errOut("Error: " + o.error().message() + "\n");
    return 1;
  }
  std::vector<std::jthread> faultHelpers;
  endLateStall(faults, **o, OllamaStandIn::kTags, faultHelpers);
  startOutliveStop(faults);
  out(fmt::format("Listening on 127.0.0.1:{} (version {}, vemo stand-in)\n", (*o)->Port(),
                  faults.apiVersion.empty() ? std::string(OllamaStandIn::kVersion) : faults.apiVersion));
  if (!waitForStopWithin(faults.exitAfterMs)) {
    errOut(fmt::format("ollama: stand-in fault: exiting after {} ms of serving\n", faults.exitAfterMs));
    (void)(*o)->Shutdown(std::chrono::milliseconds(0));
    return faults.exitStatus;
  }
  endMainThreadFirst(faults, [&o] {
    (void)(*o)->Shutdown(std::chrono::seconds(2));
    o->reset();
  });
  (void)(*o)->Shutdown(std::chrono::seconds(2));
  return 0;
}

int ServeStandInsProgram(const StandInsProgramOptions& options) {
  blockStopSignals();
  std::unique_ptr<QdrantStandIn> q;
  std::unique_ptr<OllamaStandIn> o;
  std::unique_ptr<OpenAIStandIn> a;
  if (options.QdrantPort >= 0) {
    QdrantStandIn::Options opts;
    opts.SnapshotDir = options.Snapshots;
    opts.Addr = listenAddr("", options.QdrantPort, "qdrant");
    auto r = QdrantStandIn::Start(opts);
    if (!r) {
      errOut("vemo-standins: qdrant: " + r.error().message() + "\n");
      return 1;
    }
    q = std::move(*r);
    out(fmt::format("qdrant stand-in: {} (points in memory, snapshots in {})\n", q->URL(), q->SnapshotDir()));
  }
  if (options.OllamaPort >= 0) {
    OllamaStandIn::Options opts;
    opts.Installed = OllamaStandIn::DefaultModels(options.EmbedDim);
    opts.Pullable = OllamaStandIn::DefaultPullable(options.EmbedDim);
    opts.Addr = listenAddr("", options.OllamaPort, "ollama");
    auto r = OllamaStandIn::Start(opts);
    if (!r) {
      errOut("vemo-standins: ollama: " + r.error().message() + "\n");
      return 1;
    }
    o = std::move(*r);
    if (options.Reply.empty()) {
      o->SetGenerate(modelAnswer);
    } else {
      o->SetGenerateText(options.Reply);
    }
    out(fmt::format("ollama stand-in: {}\n", o->URL()));
  }
  if (options.OpenAIPort >= 0) {
    OpenAIStandIn::Options opts;
    opts.APIKey = options.OpenAIKey;
    opts.Addr = listenAddr("", options.OpenAIPort, "openai");
    auto r = OpenAIStandIn::Start(opts);
    if (!r) {
      errOut("vemo-standins: openai: " + r.error().message() + "\n");
      return 1;
    }
    a = std::move(*r);
    if (!options.Reply.empty()) a->SetResponseText(options.Reply);
    out(fmt::format("openai stand-in: {}/v1/responses\n", a->URL()));
  }
  if (!q && !o && !a) {
    errOut("vemo-standins: every stand-in is turned off\n");
    return 2;
  }
  (void)platform::WaitStopSignal();
  for (StandIn* s : {static_cast<StandIn*>(q.get()), static_cast<StandIn*>(o.get()), static_cast<StandIn*>(a.get())}) {
    if (s) (void)s->Shutdown(std::chrono::seconds(2));
  }
  return 0;
}

}  // namespace vemo::demo
