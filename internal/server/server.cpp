// The Server's lifecycle, tracked work, the route table with its protective
// layers, and the shutdown and restart routes.
#include "internal/server/server.h"
#include "internal/server/backup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <optional>

#include "internal/agent/agent.h"
#include "internal/core/crypto.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpserver/router.h"
#include "internal/indexer/indexer.h"
#include "internal/platform/socket_owner.h"
#include "internal/server/library/library.h"

namespace vemo::server {

namespace {

constexpr std::string_view alreadyTurningOff = "VE MO is already turning off.";
constexpr std::string_view alreadyRestarting = "VE MO is already restarting.";

// Waits until a or b ends; true when a ended (looked at first).
bool waitFirst(const core::Context& a, const core::Context& b) {
  std::mutex m;
  std::condition_variable cv;
  bool woke = false;
  auto wake = [&] {
    std::lock_guard lock(m);
    woke = true;
    cv.notify_all();
  };
  auto ra = a.OnDone(wake);
  auto rb = b.OnDone(wake);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return woke; });
  }
  ra.Stop();
  rb.Stop();
  return a.Done();
}

}  // namespace

std::string newInstanceID() {
  if (core::Result<std::string> id = core::NewID()) return *id;
  static std::atomic<uint64_t> made{0};
  return fmt::format("{}-{}", std::chrono::system_clock::now().time_since_epoch().count(), ++made);
}

Server::Server(std::shared_ptr<store::Client> store, std::shared_ptr<indexer::Indexer> indexer, config::Config cfg)
    : Cfg(std::move(cfg)), Store(std::move(store)), Indexer(std::move(indexer)) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  stopCtx = ctx;
  stopCancel = cancel;
  announce = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  jobDetail = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  peerOwner = [](std::string_view local, std::string_view remote) { return platform::LoopbackPeerUID(local, remote); };
  ownUID = platform::Getuid();
  httpLimits.ReadHeaderTimeout = std::chrono::seconds(10);
  httpLimits.ReadTimeout = std::chrono::seconds(900);
  httpLimits.IdleTimeout = std::chrono::seconds(120);
  httpLimits.MaxHeaderBytes = 1 << 20;
}

std::unique_ptr<Server> Server::New(std::shared_ptr<store::Client> store, std::shared_ptr<indexer::Indexer> indexer,
                                    config::Config cfg) {
  std::unique_ptr<Server> s(new Server(std::move(store), std::move(indexer), std::move(cfg)));
  s->Connected->UseStore(s->Cfg.DataDir);
  s->suggestedFirstQuestion = library::suggestedFirstQuestionOf;
  // The guide notices what the routes report; tests may put a recorder here.
  s->zuNotice = [self = s.get()](const core::Context& ctx, std::string_view kind, std::string_view what,
                                 std::string_view detail) { return self->zuNoticeLine(ctx, kind, what, detail); };
  return s;
}

bool Server::ModelSimulated() const { return core::TrimSpace(DemoServices) == simulatedModelBanner; }

Server::~Server() {
  // Runs read this server; they end (stopped) before anything is torn down.
  (void)zuStopRuns(core::Context::Background());
  stopJobsAndGardener();
  (void)zuStopMeaningBuild(core::Context::Background());
  std::vector<std::jthread> pending;
  {
    std::lock_guard lock(tasksMu);
    pending.swap(tasks);
  }
  for (auto& t : pending) t.request_stop();
  pending.clear();  // joins
}

void Server::callLater(std::function<void()> f) {
  auto delay = hookDelay;
  std::lock_guard lock(tasksMu);
  tasks.emplace_back([f = std::move(f), delay](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, delay, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    f();
  });
}

// --- lifecycle ---

httpserver::Options Server::httpOptions() const {
  httpserver::Options o = httpLimits;
  o.FixedHeaders = securityHeaders();
  auto lookup = peerOwner;
  uint32_t own = ownUID;
  o.OnConnection = [lookup, own](std::string_view local, std::string_view remote) -> std::any {
    PeerOwner p;
    if (lookup) {
      auto uid = lookup(local, remote);
      p.sameUser = uid && *uid == own;
    }
    return p;
  };
  return o;
}

core::Error Server::ListenAndServe() {
  if (core::Error err = config::Validate(Cfg)) return core::Errorf("invalid configuration: {}", err);
  return listenAndServeAt(Cfg.ListenAddr);
}

core::Error Server::listenAndServeAt(std::string_view addr) {
  auto http = std::make_shared<httpserver::Server>(Routes(), httpOptions());
  core::Error err;
  {
    // Bound under the lock Shutdown marks its start with: a Shutdown that
    // came first leaves nothing to bind or serve (a stop asked while the
    // start was still on its way must never be followed by serving), and
    // one that comes later finds this server live and closes it.
    std::lock_guard lock(httpMu);
    if (shutDown) return {};
    if (liveHTTP) return core::NewError("VE MO server is already running");
    liveHTTP = http;
    // Bound before anything is announced: a taken port prints nothing.
    err = http->Listen(addr);
  }
  if (!err) {
    // No job outlives its server: staging folders of uploads that a killed
    // run left behind are removed before the first request is served, and
    // before the bound address is told to those who wait for it.
    if (core::Error stale = library::removeStaleUploadFolders(Cfg.DataDir))
      std::fprintf(stderr, "VE MO could not remove leftover upload staging folders: %s\n", stale.message().c_str());
    {
      std::lock_guard lock(httpMu);
      bound = http->Addr();
    }
    announce("VE MO listening on http://" + std::string(addr) + "\n");
    std::call_once(gardenerStarted, [this] { gardenerThread = std::jthread([this] { gardener(); }); });
    err = http->Serve();
  }
  stopCancel();
  {
    std::lock_guard lock(httpMu);
    if (liveHTTP == http) liveHTTP.reset();
  }
  // However serving ended (a shutdown, an address in use, a serving error),
  // the key and every outstanding approval leave memory with it.
  Connected->Clear();
  if (err.Is(httpserver::ErrServerClosed)) return {};
  return err;
}

std::string Server::boundAddr() const {
  std::lock_guard lock(httpMu);
  return bound;
}

core::Error Server::Shutdown(const core::Context& ctx) {
  // From here on this server never starts serving (listenAndServeAt).
  {
    std::lock_guard lock(httpMu);
    shutDown = true;
  }
  // Requests the search index holds past HeldAfter end at once, now and
  // while the stop runs: the work waiting on them ends as work the index
  // cut short, never after their bounds.
  auto [stopping, stopped] = core::WithCancel(core::Context::Background());
  core::CancelScope stoppedScope(stopped);
  // Once half of the time has passed, every request of the served client
  // is ended (those the index holds before HeldAfter passes, and those of a
  // server without a watch): the work waiting on them ends in what is
  // left. An orderly stop unregisters the cut before it fires.
  const auto deadline = ctx.Deadline();
  const auto now = core::Clock::now();
  core::WithCancelResult cutAt =
      deadline ? core::WithDeadline(ctx, now + (*deadline - now) / 2) : core::WithCancel(ctx);
  core::CancelScope cutScope(cutAt.cancel);
  core::DoneRegistration cut;
  if (EndIndexRequests) cut = cutAt.ctx.OnDone(EndIndexRequests);
  stopCancel();
  zuCloseRuns();
  std::vector<std::shared_ptr<Job>> cancelled = cancelJobsForShutdown();
  // Only now, with every job already stopped: a job whose held request
  // ends finds itself stopped, never failed by the index.
  if (IndexWatch) IndexWatch->EndHeldUntil(stopping);
  std::shared_ptr<httpserver::Server> http;
  {
    std::lock_guard lock(httpMu);
    http = liveHTTP;
  }
  struct Result {
    std::mutex m;
    std::optional<core::Error> err;
  };
  auto result = std::make_shared<Result>();
  auto [done, finish] = core::WithCancel(core::Context::Background());
  if (http) {
    std::lock_guard lock(tasksMu);
    tasks.emplace_back([http, ctx, result, finish = finish] {
      core::Error err = http->Shutdown(ctx);
      {
        std::lock_guard l(result->m);
        result->err = err;
      }
      finish();
    });
  } else {
    result->err = core::Error();
    finish();
  }

  std::vector<core::Error> recorded;
  bool markedManifest = false;
  (void)waitForCancelledJobs(ctx, cancelled, recorded, markedManifest);
  // The guide's task runs end "stopped", their lines closed, within ctx.
  if (!zuStopRuns(ctx)) recorded.push_back(core::Errorf("wait for the guide's task runs: {}", ctx.Err()));
  // The guide's meaning build is cancelled and joined within ctx (else by
  // the destructor); a cancelled build publishes and writes nothing.
  (void)zuStopMeaningBuild(ctx);
  core::Error httpErr;
  if (waitFirst(done, ctx)) {
    std::lock_guard l(result->m);
    httpErr = *result->err;
  } else {
    httpErr = core::Errorf("wait for HTTP shutdown: {}", ctx.Err());
  }
  if (httpErr) {
    recorded.push_back(httpErr);
    if (!markedManifest && ctx.Err().Is(core::ErrDeadlineExceeded) && activeLibrary.load() > 0 && Indexer &&
        Indexer->Manifest) {
      Indexer->Manifest->MarkPersistenceUnhealthy(core::Errorf(
          "shutdown timed out while a synchronous library transaction remained active; inspect and recover before "
          "any reconciliation: {}",
          httpErr));
      recorded.push_back(
          core::NewError("library persistence was marked unhealthy because an HTTP transaction did not finish"));
    }
  }
  // Answer tasks the engine left running after their requests returned
  // (a writer that had already started) end before the server is gone.
  if (Agent) {
    auto [tasksDone, tasksFinish] = core::WithCancel(core::Context::Background());
    {
      std::lock_guard lock(tasksMu);
      tasks.emplace_back([engine = Agent, finish = tasksFinish] {
        engine->WaitAnswerTasks();
        finish();
      });
    }
    if (!waitFirst(tasksDone, ctx)) recorded.push_back(core::Errorf("wait for answer tasks: {}", ctx.Err()));
  }
  // An orderly stop leaves manifest.json whole, its journal empty. An
  // unhealthy manifest writes nothing; its journal is replayed at the next
  // start.
  if (Indexer && Indexer->Manifest && !Indexer->Manifest->PersistenceError()) {
    if (core::Error err = Indexer->Manifest->Fold()) recorded.push_back(err);
  }
  // The key and every outstanding approval leave memory when serving ends.
  Connected->Clear();
  core::Error joined;
  for (auto& e : recorded) joined = core::Join(joined, e);
  return joined;
}

bool Server::contractPending() const {
  std::lock_guard lock(mu);
  return DiskCfg.EmbedModel != Cfg.EmbedModel || DiskCfg.VectorDim != Cfg.VectorDim ||
         DiskCfg.Collection != Cfg.Collection;
}

// --- tracked work ---

bool Server::indexTroubled() const { return IndexWatch && IndexWatch->Now().Troubled(); }

bool Server::busy() const {
  if (indexTroubled()) return false;
  if (activeChats.load() > 0 || activeLibrary.load() > waitingLibrary.load()) return true;
  return anyJobRunning();
}

void Server::settleIdleWorkLocked() {
  const bool working = activeWork > waitingWork;
  if (working && !idleWork) {
    idleWork = std::make_shared<core::WithCancelResult>(core::WithCancel(core::Context::Background()));
  } else if (!working && idleWork) {
    idleWork->cancel();
    idleWork.reset();
  }
}

bool Server::beginTrackedWork() {
  std::lock_guard lock(admissionMu);
  if (quiescing) return false;
  ++activeWork;
  settleIdleWorkLocked();
  return true;
}

core::Error Server::endTrackedWork() {
  std::lock_guard lock(admissionMu);
  if (activeWork <= waitingWork) return core::NewError("server tracked-work count underflow");
  --activeWork;
  settleIdleWorkLocked();
  return {};
}

void Server::endJobWork(Job& job) {
  {
    std::lock_guard lock(admissionMu);
    std::lock_guard jl(mu);
    if (job.waiting) {
      job.waiting = false;
      --waitingWork;
    }
    if (job.waitingHoldsLibrary) {
      job.waitingHoldsLibrary = false;
      waitingLibrary.fetch_sub(1);
    }
  }
  (void)endTrackedWork();
}

void Server::markJobWaiting(Job& job, const core::Context& jobCtx, bool waiting, bool holdsLibrary) {
  for (;;) {
    std::shared_ptr<core::WithCancelResult> over;
    {
      std::lock_guard lock(admissionMu);
      std::lock_guard jl(mu);
      if (job.waiting == waiting || job.Status != "running") return;
      // While a quiesce is in force a waiting job does not begin to work:
      // a turn-off that drained without it stops it instead.
      if (!waiting && quiescing && quiesceOver) {
        over = quiesceOver;
      } else {
        job.waiting = waiting;
        waitingWork += waiting ? 1 : -1;
        // The time it waits says nothing of its pace.
        job.timeLeft.Restart();
        if (waiting && holdsLibrary) {
          job.waitingHoldsLibrary = true;
          waitingLibrary.fetch_add(1);
        } else if (!waiting && job.waitingHoldsLibrary) {
          job.waitingHoldsLibrary = false;
          waitingLibrary.fetch_sub(1);
        }
        settleIdleWorkLocked();
        return;
      }
    }
    if (!waitFirst(over->ctx, jobCtx)) return;  // stopped: it stays waiting until it ends
  }
}

void Server::cancelWaitingJobsForStop() {
  std::lock_guard lock(mu);
  for (const auto& j : jobs) {
    if (j->Status != "running" || !j->waiting) continue;
    j->Cancelling = true;
    j->Stage = "Cancelling";
    j->UpdatedAt = core::Now();
    j->cancel(errServerStopping);
  }
}

bool Server::beginShutdownQuiesce(const core::Context& ctx) {
  std::shared_ptr<core::WithCancelResult> idle;
  {
    std::lock_guard lock(admissionMu);
    if (quiescing) return false;
    quiescing = true;
    quiesceOver = std::make_shared<core::WithCancelResult>(core::WithCancel(core::Context::Background()));
    if (activeWork == waitingWork) return true;
    idle = idleWork;
  }
  // Work waiting on a search index that holds its request or does not
  // answer is not waited for: the stop ends it. The watch may turn so while
  // the quiesce waits.
  auto [troubled, sayTroubled] = core::WithCancel(ctx);
  core::CancelScope troubledScope(sayTroubled);
  store::IndexWatch::Subscription watching;
  if (IndexWatch) {
    watching = IndexWatch->Subscribe([say = sayTroubled](const store::IndexWatch::State& s) {
      if (s.Troubled()) say();
    });
    if (indexTroubled()) return true;
  }
  if (waitFirst(idle->ctx, troubled) || indexTroubled()) return true;
  cancelShutdownQuiesce();
  return false;
}

void Server::cancelShutdownQuiesce() {
  std::lock_guard lock(admissionMu);
  quiescing = false;
  if (quiesceOver) {
    quiesceOver->cancel();
    quiesceOver.reset();
  }
}

// --- routes ---

httpserver::Handler Server::Routes() {
  auto router = std::make_shared<httpserver::Router>();
  auto add = [&](std::string_view pattern, httpserver::Handler h) {
    core::Error err = router->Handle(pattern, std::move(h));
    // The table is fixed; a refused pattern is a programming error.
    if (err)
      std::fprintf(stderr, "VE MO route %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(),
                   err.message().c_str());
  };
  auto status = makeStatusHandler();

  // The vault routes come before every other registration.
  library::registerObsidianRoutes(*this, add);
  registerZURoutes(add);
  add("GET /", [](httpserver::ResponseWriter& w, httpserver::Request&) {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(indexPage());
  });
  add("POST /api/restart", [this](auto& w, auto& r) { handleRestart(w, r); });
  add("POST /api/library/repair", [this](auto& w, auto& r) { handleLibraryRepair(w, r); });
  add("POST /api/shutdown", [this](auto& w, auto& r) { handleShutdown(w, r); });
  add("GET /api/settings", [this](auto& w, auto& r) { handleGetSettings(w, r); });
  add("PUT /api/settings", [this](auto& w, auto& r) { handlePutSettings(w, r); });
  add("GET /api/status", status);
  add("GET /api/status/events", [this](auto& w, auto& r) { handleStatusEvents(w, r); });
  add("POST /api/restore-notice/dismiss", [this](httpserver::ResponseWriter& w, httpserver::Request&) {
    {
      std::lock_guard lock(mu);
      RestoreNotice.clear();
    }
    // The notice is kept on disk until now: dismissed, it is gone for good.
    if (core::Error err = Cfg.DataDir.empty() ? core::Error{} : DismissRestoreNotice(Cfg.DataDir)) {
      httpserver::Error(w, "the restore notice could not be removed: " + err.message(), 500);
      return;
    }
    w.Headers().Set("Content-Type", "application/json");
    (void)w.Write("{\"status\":\"dismissed\"}\n");
  });
  addConnectedRoutes(add);
  add("POST /api/chat", [this](auto& w, auto& r) { handleChat(w, r); });
  registerJobRoutes(add);
  library::registerLibraryRoutes(*this, add);
  library::registerKnowledgeRoutes(*this, add);
  add("POST /api/backup", [this](auto& w, auto& r) { handleBackup(w, r); });
  add("GET /api/backup/status", [this](auto& w, auto& r) { handleBackupStatus(w, r); });

  // Local models: Ollama's model list, then the model routes, sharing one
  // 2-second client for Ollama's list reads.
  httpclient::Options statusOptions;
  statusOptions.Timeout = std::chrono::seconds(2);
  statusOptions.MaxResponseBytes = 1 << 20;
  statusOptions.ResponseLimit = httpclient::LimitMode::Truncate;
  auto statusHTTP = std::make_shared<httpclient::Client>(statusOptions);
  add("GET /api/ollama/models", [this, statusHTTP](auto& w, auto& r) { handleOllamaModels(w, r, *statusHTTP); });
  registerModelRoutes(*router, statusHTTP);

  httpserver::Handler table = [router](httpserver::ResponseWriter& w, httpserver::Request& r) {
    router->ServeHTTP(w, r);
  };

  httpserver::Middleware protectLoopbackHost = [](httpserver::Handler next) -> httpserver::Handler {
    return [next](httpserver::ResponseWriter& w, httpserver::Request& r) {
      setSecurityHeaders(w);
      // A loopback connection from another account of this computer is as
      // foreign as a remote one: the Host check alone cannot tell them apart.
      if (!isLoopbackAuthority(r.Host) || !peerIsSameUser(r)) {
        httpserver::Error(w, "requests must use a loopback Host", 403);
        return;
      }
      next(w, r);
    };
  };
  httpserver::Middleware protectLocalMutations = [](httpserver::Handler next) -> httpserver::Handler {
    return [next](httpserver::ResponseWriter& w, httpserver::Request& r) {
      if (isAPIMutation(r)) {
        if (!isLoopbackAuthority(r.Host) || !requestOriginMatches(r) || !requestFetchSiteSafe(r)) {
          httpserver::Error(w, "cross-site API mutations are not allowed", 403);
          return;
        }
        if (!validMutationMediaType(r)) {
          httpserver::Error(w, "unsupported mutation content type", 415);
          return;
        }
      }
      next(w, r);
    };
  };
  httpserver::Middleware protectShutdownAdmission = [this](httpserver::Handler next) -> httpserver::Handler {
    return [this, next](httpserver::ResponseWriter& w, httpserver::Request& r) {
      // The status event stream stays open as long as the page: it is no
      // work a stop waits for, and it ends when the server stops.
      if (!r.Path.starts_with("/api/") || r.Path == "/api/shutdown" || r.Path == "/api/status/events") {
        next(w, r);
        return;
      }
      if (!beginTrackedWork()) {
        // A restart cannot follow a shutdown that is under way.
        if (r.Path == "/api/restart") {
          httpserver::Error(w, alreadyTurningOff, 409);
          return;
        }
        httpserver::Error(w, "VE MO is turning off; start it again before beginning new work.", 503);
        return;
      }
      struct End {
        Server* s;
        ~End() { (void)s->endTrackedWork(); }
      } end{this};
      next(w, r);
    };
  };
  httpserver::Middleware limitRequestBodies = [](httpserver::Handler next) -> httpserver::Handler {
    return [next](httpserver::ResponseWriter& w, httpserver::Request& r) {
      if (r.Path.starts_with("/api/")) {
        const bool upload = r.Method == "POST" && r.Path == "/api/upload";
        int64_t limit = upload ? maxUploadRequestBytes : maxJSONRequestBytes;
        if (r.ContentLength > limit) {
          httpserver::Error(w, "request is too large", 413);
          return;
        }
        r.SetBodyLimit(limit);
        // A JSON body of unknown length (chunked) is read before the route
        // runs, so one that outgrows the limit is answered as a declared
        // one is, whatever the route makes of a failed read. Uploads are
        // streamed and answer 413 themselves.
        if (!upload && r.ContentLength < 0 && r.BufferBody().Is(httpserver::ErrBodyTooLarge)) {
          httpserver::Error(w, "request is too large", 413);
          return;
        }
      }
      next(w, r);
    };
  };
  return httpserver::Chain(table,
                           {protectLoopbackHost, protectLocalMutations, protectShutdownAdmission, limitRequestBodies});
}

// --- shutdown and restart ---

namespace {

struct ShutdownAnswer {
  std::string Qdrant;
  bool ShuttingDown = true;
};
struct RestartAnswer {
  bool Restarting = true;
};

}  // namespace
}  // namespace vemo::server

template <>
struct vemo::core::json::Record<vemo::server::ShutdownAnswer> {
  static constexpr std::string_view Name = "shutdownAnswer";
  static auto Fields() {
    using A = vemo::server::ShutdownAnswer;
    return std::tuple{Field("qdrant", &A::Qdrant), Field("shutting_down", &A::ShuttingDown)};
  }
};
template <>
struct vemo::core::json::Record<vemo::server::RestartAnswer> {
  static constexpr std::string_view Name = "restartAnswer";
  static auto Fields() { return std::tuple{Field("restarting", &vemo::server::RestartAnswer::Restarting)}; }
};

namespace vemo::server {

void Server::handleShutdown(httpserver::ResponseWriter& w, httpserver::Request& r) {
  static constexpr std::string_view busyText = "Wait for the current answer or import to finish, then turn VE MO off.";
  if (!requireLoopback(w, r)) return;
  if (!RequestShutdown) {
    httpserver::Error(w, "Shutdown is unavailable from this launcher; close VE MO from its launcher.", 503);
    return;
  }
  if (!ShutdownQdrant) {
    httpserver::Error(w, "Shutdown cannot verify the search index from this launcher; close VE MO from its launcher.",
                      503);
    return;
  }
  auto restartWasAccepted = [this] {
    std::lock_guard lock(admissionMu);
    return restartAccepted;
  };
  if (restartWasAccepted()) {
    httpserver::Error(w, alreadyRestarting, 409);
    return;
  }
  if (busy()) {
    httpserver::Error(w, busyText, 409);
    return;
  }
  {
    auto [qctx, cancel] = core::WithTimeout(r.Context(), quiesceWait);
    core::CancelScope scope(cancel);
    if (!beginShutdownQuiesce(qctx)) {
      httpserver::Error(w, busyText, 409);
      return;
    }
  }
  if (busy()) {
    cancelShutdownQuiesce();
    httpserver::Error(w, busyText, 409);
    return;
  }
  // A restart admitted before the quiesce took hold has finished by now (it
  // was tracked work); when it was accepted, the shutdown gives way. From
  // here on no restart can be admitted.
  if (restartWasAccepted()) {
    cancelShutdownQuiesce();
    httpserver::Error(w, alreadyRestarting, 409);
    return;
  }
  // A job that only waits for a service is stopped, as a restart stops it:
  // it has changed nothing, and it cannot begin now that the quiesce holds.
  cancelWaitingJobsForStop();
  auto [sctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
  core::CancelScope scope(cancel);
  auto [state, err] = ShutdownQdrant(sctx);
  if (err || (state != "stopped" && state != "not_stopped" && state != "separate_running")) state = "not_stopped";
  writeJSON(w, ShutdownAnswer{state, true});
  callLater(RequestShutdown);
}

void Server::handleRestart(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!requireLoopback(w, r)) return;
  if (!Restart) {
    httpserver::Error(w, "Restart is unavailable from this launcher; close VE MO and open it again.", 503);
    return;
  }
  if (busy()) {
    httpserver::Error(w, "Wait for the current answer or import to finish, then restart VE MO.", 409);
    return;
  }
  // This request is tracked work, so a shutdown that began its quiesce
  // after admitting it waits for this answer: it finds the restart
  // accepted, or this request finds the quiesce and gives way.
  if (!claimRestart()) {
    httpserver::Error(w, alreadyTurningOff, 409);
    return;
  }
  writeJSON(w, RestartAnswer{true});
  callLater(Restart);
}

bool Server::claimRestart() {
  std::lock_guard lock(admissionMu);
  if (quiescing) return false;
  restartAccepted = true;
  return true;
}

void Server::releaseRestartClaim() {
  std::lock_guard lock(admissionMu);
  restartAccepted = false;
}

}  // namespace vemo::server
