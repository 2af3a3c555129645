/*
 * Starts, proves and stops the private search index of one state folder. The start clears away an
 * earlier run by its saved record, checks that the port is free, prepares key, storage and log,
 * then starts the process held, records it, releases it and polls until that process owns the
 * listener. Stopping goes through controllers whose prepare does its work once and hands the
 * stored result to later callers. The services controller adds an adopted Ollama process and a
 * closing_ flag under a mutex, after which newcomers are stopped instead of kept. A Qdrant
 * container recorded by id has its own proof and stop.
 */
#include "internal/launcher/qdrant_service.h"

#include <fcntl.h>

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "internal/core/crypto.h"
#include "internal/core/encoding.h"
#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/launcher/browser.h"
#include "internal/launcher/executable_safety.h"
#include "internal/launcher/ownership.h"
#include "internal/launcher/port_probe.h"
#include "internal/launcher/service_command.h"
#include "internal/net/url.h"
#include "internal/platform/env.h"
#include "internal/platform/file.h"
#include "internal/platform/process.h"

namespace vemo::launcher {

namespace {

std::string statePath(const std::string& stateRoot, std::string_view name) {
  return core::filepath::Join(stateRoot, std::string(name));
}

// An empty text passes and both letter cases count, so the callers check the length as well.
bool isHexText(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Stops owned under a fresh budget; the stop's error.
core::Error stopWithin(const ownedCommand& owned, core::Duration budget, const stopTiming& timing = {}) {
  // The budget hangs on a background context and not on the cycle's, so a start that fails because
  // its cycle was cancelled still has time to stop its process.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), budget.Chrono());
  core::Error err = stopOwnedCommand(ctx, &owned, timing);
  cancel();
  return err;
}

}  // namespace

std::string nativeQdrantPath(const std::string& appRoot) { return core::filepath::Join(appRoot, "bin", "qdrant"); }

core::Result<std::string> locateNativeQdrant(
    const std::string& appRoot, const std::function<core::Result<std::string>(const std::string&)>& lookPath) {
  std::string bundled = nativeQdrantPath(appRoot);
  // A directory of that name does not count: it falls through to the search by name, as a failed
  // Stat does.
  if (auto info = platform::Stat(bundled); info && !info->IsDir()) return bundled;
  auto found = lookPath ? lookPath("qdrant") : platform::LookPath("qdrant");
  if (found) return *found;
  return std::unexpected(core::NewError("The bundled private search index is missing from bin/qdrant."));
}

// Tells three outcomes apart. A missing file is an empty optional, which lets ensureQdrantAPIKey
// create one; a file that is there but unusable is an error, so a damaged key is reported and not
// replaced; a good key comes back trimmed.
core::Result<std::optional<std::string>> readQdrantAPIKey(const std::string& stateRoot) {
  const std::string path = statePath(stateRoot, qdrantAPIKeyName);
  auto damaged = [&] { return core::Errorf("the private search-index key {} is damaged", path); };
  auto f = platform::OpenRegularNoFollow(path);
  if (!f) {
    if (f.error().Is(core::ErrNotExist)) return std::optional<std::string>();
    if (f.error().Is(platform::ErrNotRegular)) return std::unexpected(damaged());
    return std::unexpected(f.error());
  }
  // A key file written below has 65 bytes, 64 digits and a line feed. The limit of 256 leaves room
  // for stray white space, and a larger file is reported as damaged.
  auto text = f->file.ReadAll(256);
  if (!text) return std::unexpected(text.error().Is(platform::ErrTooLarge) ? damaged() : text.error());
  std::string key(core::TrimSpace(*text));
  if (key.size() != 64 || !isHexText(key)) return std::unexpected(damaged());
  return std::optional<std::string>(key);
}

core::Result<std::string> ensureQdrantAPIKey(const std::string& stateRoot) {
  auto existing = readQdrantAPIKey(stateRoot);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return **existing;
  const std::string dir = core::filepath::Dir(statePath(stateRoot, qdrantAPIKeyName));
  if (core::Error err = platform::MkdirAll(dir, 0700)) return std::unexpected(err);
  auto raw = core::RandomBytes(32);
  if (!raw) return std::unexpected(raw.error());
  const std::string key = core::HexEncode(*raw);
  // Written whole under a temporary name, then linked: a reader never sees a
  // partial key, and of two launchers creating it at once the first wins.
  auto tmp = platform::CreateTemp(dir, ".qdrant-api-key-*");
  if (!tmp) return std::unexpected(tmp.error());
  const std::string tmpName = tmp->Name();
  core::Error err = tmp->Chmod(0600);
  if (!err) err = tmp->Write(key + "\n");
  // Flushed before the link, so that after a crash the final name does not stand for contents that
  // were still on their way to the disk.
  if (!err) err = tmp->Sync();
  // The close sits in the initializer, so it runs after an earlier failure too; its own error
  // counts when nothing failed before it.
  if (core::Error closeErr = tmp->Close(); !err) err = closeErr;
  // A hard link fails on an existing name, where a rename would replace it. That failure is what
  // lets the first launcher's key stand.
  if (!err) err = platform::Link(tmpName, statePath(stateRoot, qdrantAPIKeyName));
  (void)platform::Remove(tmpName);
  // ErrExist means that another launcher created the key meanwhile, which is as good as success
  // here.
  if (err && !err.Is(core::ErrExist)) return std::unexpected(err);
  if (!err) (void)platform::SyncDir(dir);
  // Read back instead of returning key: after a lost race the file holds the other launcher's key,
  // and both have to use that one.
  auto now = readQdrantAPIKey(stateRoot);
  if (!now) return std::unexpected(now.error());
  if (!*now) return std::unexpected(core::Errorf("the private search-index key {} vanished", dir));
  return **now;
}

core::Result<std::map<std::string, std::string>> qdrantServiceSettings(const std::string& stateRoot,
                                                                       std::string_view qdrantURL,
                                                                       const std::string& apiKey) {
  auto u = net::URL::Parse(qdrantURL);
  if (!u) return std::unexpected(u.error());
  std::string portText = u->Port();
  if (portText.empty()) portText = u->Scheme == "https" ? "443" : "80";
  int port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character it cannot use, so the end pointer is checked as well:
  // 80a would otherwise pass as 80. The range check then rejects 0 and 65536.
  if (ec != std::errc() || p != portText.data() + portText.size() || port < 1 || port > 65535) {
    return std::unexpected(core::Errorf("invalid local service port {}", core::Quote(portText)));
  }
  // The gRPC port is the next one up, so 6333 gives 6334; 65535 has no port above it and takes
  // 65534.
  const int grpc = port < 65535 ? port + 1 : port - 1;
  const std::string storage = statePath(stateRoot, qdrantStorageName);
  return std::map<std::string, std::string>{
      {"QDRANT__SERVICE__HOST", "127.0.0.1"},
      {"QDRANT__TELEMETRY_DISABLED", "true"},
      {"QDRANT__STORAGE__STORAGE_PATH", storage},
      {"QDRANT__STORAGE__SNAPSHOTS_PATH", core::filepath::Join(storage, "snapshots")},
      {"QDRANT__SERVICE__HTTP_PORT", std::to_string(port)},
      {"QDRANT__SERVICE__GRPC_PORT", std::to_string(grpc)},
      {"QDRANT__SERVICE__API_KEY", apiKey},
  };
}

// ---------------------------------------------------------------------------
// directQdrantController

directQdrantController::directQdrantController(ownedCommand process, std::string qdrantURL)
    : process_(std::move(process)), qdrantURL_(std::move(qdrantURL)) {}

// The first caller's ctx bounds the stop and the port proof. Callers that arrive meanwhile block
// in call_once until both are done, and later ones get the stored result, a failed one included,
// so a second call with a fresh context does not try again.
qdrantShutdownController::prepareResult directQdrantController::prepare(const core::Context& ctx) {
  attempted_.store(true);
  std::call_once(once_, [&] {
    core::Error stopErr = stopOwnedCommand(ctx, &process_);
    // Run even when the stop failed, so that both errors reach the caller. With waitForClose set
    // the result is true or an error: a listener that stays open is polled until ctx ends.
    auto closed = verifyQdrantPortClosed(ctx, qdrantURL_, true);
    core::Error verifyErr = closed ? core::Error() : closed.error();
    result_.err = core::Join(stopErr, verifyErr);
    result_.state = !result_.err && closed && *closed ? "stopped" : "not_stopped";
  });
  return result_;
}

// ---------------------------------------------------------------------------
// startNativeQdrant

core::Result<std::unique_ptr<directQdrantController>> startNativeQdrant(const core::Context& ctx,
                                                                        const std::string& appRoot,
                                                                        const std::string& stateRoot,
                                                                        std::string_view qdrantURLView, Writer& stdout,
                                                                        const qdrantStartTiming& timing) {
  using R = core::Result<std::unique_ptr<directQdrantController>>;
  auto fail = [](std::string_view msg, core::Error cause = {}) -> R {
    return std::unexpected(core::Join(core::NewError(std::string(msg)), cause));
  };
  const std::string qdrantURL(qdrantURLView);
  const std::string portInUse =
      "Another search index is already using the configured local port; stop it before starting this VE MO folder.";
  const std::string cannotCheck = "VE MO could not safely check the private search-index port.";
  // Said with the way out and the log's whole path: the terminal's working
  // folder is not the state folder.
  const std::string logPath = statePath(stateRoot, qdrantLogName);
  const std::string stoppedEarly =
      "The private search index stopped before it was ready. Start VE MO again; if it stops again, its own log, " +
      logPath + ", says why.";
  const std::string notReady =
      "The private search index did not become ready in time. Start VE MO again; if it is not ready again, its own "
      "log, " + logPath + ", says what it was doing.";

  // 1. The executable, and whether it is safe to start under this account.
  auto exe = locateNativeQdrant(appRoot);
  if (!exe) return std::unexpected(exe.error());
  if (core::Error err = checkLaunchableExecutable(*exe)) {
    return std::unexpected(
        core::NewError(fmt::format("VE MO will not start {}: other accounts on this computer can change it.", *exe)));
  }
  const std::string recordPath = statePath(stateRoot, qdrantRecordName);

  // 2-3. A Qdrant of this folder left running by an earlier cycle (or
  // still exiting): stopped, and waited for until its last thread ended and
  // the port is free. A large index takes a while to release its memory,
  // and its listener stays open until then.
  auto saved = loadLauncherOwnedService(recordPath, *exe, qdrantServiceProfile);
  if (!saved) {
    return fail("VE MO could not verify its saved private search-index ownership; no process was changed.");
  }
  if (*saved) {
    Fprintln(stdout, "Restarting this folder's saved private search index...");
    // Its last thread is waited for below, saying so.
    if (stopWithin(**saved, timing.stopBudget, {.leaveExiting = true}))
      return fail("VE MO could not safely restart its saved private search index.");
    // The stop above may return while the process is still exiting, so the port check of step 4
    // has to come after this wait; otherwise this folder's own old listener could be taken for a
    // foreign one.
    core::Error gone = waitForServiceGone(ctx, **saved, qdrantURL, timing.goneWait, [&] {
      Fprintln(stdout, "Waiting for the earlier private search index to finish stopping...");
    });
    if (gone.Is(errLauncherCancelled)) return std::unexpected(errLauncherCancelled);
    // An earlier process that outlasts goneWait gets the same message as a foreign listener, and
    // no second process is started beside it.
    if (gone.Is(errServiceStillStopping)) return fail(portInUse);
    if (gone) return fail(cannotCheck);
  }

  // 4. Nothing else may listen on the port.
  auto listening = qdrantPortListening(ctx, qdrantURL);
  if (!listening) {
    // The probe's error may simply be the ended context. It leaves as errLauncherCancelled, the
    // value callers test for to end quietly.
    if (ctx.Err()) return std::unexpected(errLauncherCancelled);
    return fail(cannotCheck);
  }
  if (*listening) return fail(portInUse);

  // 5-6. Key, storage and log. The key comes first, so that a data folder
  // it has to create is private.
  auto key = ensureQdrantAPIKey(stateRoot);
  if (!key) return fail("VE MO could not create its private search-index key.");
  const std::string storage = statePath(stateRoot, qdrantStorageName);
  if (platform::MkdirAll(storage, 0700)) return fail("VE MO could not create its private search-index folder.");
  auto settings = qdrantServiceSettings(stateRoot, qdrantURL, *key);
  if (!settings) return fail(cannotCheck);
  // O_APPEND adds to the lines of earlier runs instead of truncating them, and O_NOFOLLOW refuses
  // a symbolic link under the log's name.
  auto log = platform::OpenFile(logPath, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  if (!log) return fail("VE MO could not open its private search-index log.");

  // 7. Start; our handle of the log is closed whatever happened.
  Fprintln(stdout, "Starting the private search index...");
  platform::ServiceCommand cmd;
  cmd.Path = *exe;
  cmd.Args = {*exe};
  // The key reaches the process through its environment and not through its arguments, which show
  // up in process listings.
  cmd.Env = withEnvironment(platform::Environ(), *settings);
  cmd.Dir = stateRoot;
  cmd.StdoutFd = log->fd();
  cmd.StderrFd = log->fd();
  cmd.Held = true;
  auto started = startOwnedCommand(std::move(cmd));
  (void)log->Close();
  if (!started) return fail("VE MO could not start its private search index.");
  ownedCommand owned = std::move(*started);

  // 8. Its ownership record, written while the process waits before its
  // exec: a launcher killed before the record exists takes the process
  // with it, so the next start never finds an unrecorded search index of
  // its own on the port.
  if (core::Error err = writeLauncherServiceRecord(recordPath, *exe, qdrantServiceProfile, owned, timing.recordOps)) {
    return fail("VE MO could not establish safe ownership of its private search index; it was stopped.",
                stopWithin(owned, timing.stopBudget));
  }
  if (core::Error err = releaseOwnedCommand(owned, timing.recordOps, timing.started)) {
    // A Qdrant that ends as soon as it runs (a damaged storage, a port
    // taken meanwhile) cannot be matched to its record any more: it stopped
    // before it was ready, and its log says why.
    if (err.Is(errServiceEndedAtStart)) return fail(stoppedEarly);
    // An empty support code means that the failure was not one of ownership, so the message speaks
    // of the start alone. Both branches stop the process and join the stop's error.
    if (launcherOwnershipSupportCode(err).empty()) {
      return fail("VE MO could not start its private search index.", stopWithin(owned, timing.stopBudget));
    }
    return fail("VE MO could not establish safe ownership of its private search index; it was stopped.",
                stopWithin(owned, timing.stopBudget));
  }

  // 9. Readiness: the started process must own the port's listener.
  auto controller = std::make_unique<directQdrantController>(std::move(owned), qdrantURL);
  const ownedCommand& proc = controller->process();
  // Ends the wait through the controller's single prepare, on a background context so that it also
  // works once ctx has ended. An empty msg stands for a cancelled cycle: the result is then
  // errLauncherCancelled and the stop's own error is dropped. Otherwise that error is joined to
  // the message.
  auto stopController = [&](std::string_view msg) -> R {
    auto [stopCtx, cancel] = core::WithTimeout(core::Context::Background(), timing.stopBudget.Chrono());
    auto res = controller->prepare(stopCtx);
    cancel();
    if (msg.empty()) return std::unexpected(errLauncherCancelled);
    return fail(msg, res.err);
  };
  const auto waitStart = std::chrono::steady_clock::now();
  const auto deadline = waitStart + timing.readiness.Chrono();
  auto nextNotice = waitStart + timing.loadingNotice.Chrono();
  for (;;) {
    // Looked at first in each round, because a process that has ended would otherwise seem to be
    // still loading until the deadline. A waiting exit result and a closed channel both count. The
    // record goes too, as it names a process that no longer runs; its raw bytes are passed along
    // so that a different record is left in place.
    if (proc.done && (proc.done->Len() > 0 || proc.done->Closed())) {
      removeLauncherServiceRecordIfSame(proc.recordPath, proc.recordRaw);
      return fail(stoppedEarly);
    }
    // A port that still refuses connections is not ready: the connect
    // probe costs a few microseconds, so the wait can look every few
    // milliseconds; the GET and the listener proof run once the port
    // accepts (or when the connect probe itself cannot tell).
    auto accepting = qdrantPortListening(ctx, qdrantURL);
    if ((!accepting || *accepting) && healthyURL(ctx, qdrantURL, timing.probe)) {
      // A healthy answer could come from another program that took the port after step 4, so the
      // listener has to be traced to proc. A failed proof stops the process at once, while a plain
      // false keeps polling until the deadline.
      auto owns = launcherOwnedServiceOwnsListener(proc, qdrantURL);
      if (!owns) {
        return fail("VE MO could not prove that its new private search index owns the configured local port.",
                    stopWithin(proc, timing.stopBudget));
      }
      if (*owns) {
        Fprintln(stdout, "Private search index ready.");
        return controller;
      }
    }
    // The clock is read after the probes, so readiness is looked for at least once however short
    // the limit is.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return stopController(notReady);
    }
    if (now >= nextNotice) {
      Fprintf(stdout, "Waiting for the private search index to load ({} s)...\n",
              std::chrono::duration_cast<std::chrono::seconds>(now - waitStart).count());
      // Counted from the notice just printed and not from the start, so a slow round delays the
      // next notice instead of causing several in quick succession.
      nextNotice = now + timing.loadingNoticeRepeat.Chrono();
    }
    // A cancelled cycle is noticed here: the probes above merely fail when ctx ends, and the loop
    // runs on to this pause.
    if (waitContext(ctx, timing.poll)) return stopController("");
  }
}

// ---------------------------------------------------------------------------
// launcherServicesController

launcherServicesController::launcherServicesController(std::unique_ptr<qdrantShutdownController> qdrant,
                                                       bool stopOllamaFirst, Writer* stderr)
    : qdrant_(std::move(qdrant)), stopOllamaFirst_(stopOllamaFirst), stderr_(stderr != nullptr ? stderr : &Stderr()) {}

// Keeps the process for the later stop. Once a stop has begun it is stopped here instead, because
// stopOllama may already have taken its copy and would miss it. That stop runs outside mu_, so a
// slow one does not hold up the other methods.
void launcherServicesController::adoptOllama(std::optional<ownedCommand> process) {
  if (!process) return;
  {
    std::lock_guard lock(mu_);
    if (!closing_) {
      ollama_ = std::move(process);
      return;
    }
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), adoptStopBudget.Chrono());
  (void)stopOwnedCommand(ctx, &*process);
  cancel();
}

// Setting closing_ and copying the command in one locked step leaves no gap: a process adopted
// before it is in the copy, and one that comes after it is stopped by adoptOllama. The stop itself
// runs outside the lock, and having no process counts as success.
core::Error launcherServicesController::stopOllama(const core::Context& ctx) {
  std::optional<ownedCommand> current;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    current = ollama_;
  }
  if (!current) return {};
  return stopOwnedCommand(ctx, &*current);
}

// True means that next is in place. False means that a stop had begun, so next was stopped here
// and destroyed on return; a null next needs no stop. The assignment destroys the previous
// controller without calling its prepare.
bool launcherServicesController::replaceQdrant(std::unique_ptr<qdrantShutdownController> next) {
  {
    std::lock_guard lock(mu_);
    if (!closing_) {
      qdrant_ = std::move(next);
      return true;
    }
  }
  if (next) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), adoptStopBudget.Chrono());
    (void)next->prepare(ctx);
    cancel();
  }
  return false;
}

qdrantShutdownController::prepareResult launcherServicesController::endQdrant(const core::Context& ctx) {
  qdrantShutdownController* current = nullptr;
  {
    std::lock_guard lock(mu_);
    // An empty error beside not_stopped says that nothing was tried here: either a full stop is
    // under way and takes care of the Qdrant, or there is none.
    if (closing_ || !qdrant_) return {"not_stopped", {}};
    current = qdrant_.get();
  }
  // The controller stays in place until the watch replaces it, after this
  // returns; a stop that begins meanwhile shares the same single stop.
  return current->prepare(ctx);
}

// The answer may be out of date once the lock is released, so replaceQdrant tests the flag again
// under its own lock before it keeps anything.
bool launcherServicesController::closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

// Both stops share ctx, so whichever runs first leaves the other what remains of the time;
// stopOllamaFirst_ decides which that is. A failure of the first does not keep the second from
// running.
qdrantShutdownController::prepareResult launcherServicesController::prepare(const core::Context& ctx) {
  attempted_.store(true);
  std::call_once(once_, [&] {
    // From here on the Qdrant in place stays: a restart of one that ended
    // is stopped instead of kept.
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    core::Error ollamaErr;
    if (stopOllamaFirst_) ollamaErr = stopOllama(ctx);
    // Without a Qdrant in place the answer starts as stopped, since there is nothing to end.
    prepareResult q{"stopped", {}};
    // Read without the lock: closing_ is set by now, and replaceQdrant leaves qdrant_ alone from
    // then on.
    if (qdrant_) q = qdrant_->prepare(ctx);
    if (!stopOllamaFirst_) ollamaErr = stopOllama(ctx);
    result_ = q;
    if (ollamaErr) {
      Fprintln(*stderr_, "stop launcher-owned Ollama: " + ollamaErr.message());
      // A failed Ollama stop outweighs a stopped Qdrant: the state becomes not_stopped, and both
      // errors are kept.
      result_.err = core::Join(q.err, ollamaErr);
      result_.state = "not_stopped";
    }
  });
  return result_;
}

// ---------------------------------------------------------------------------
// The direct run's coordinator and the recorded container

shutdownQdrantOps defaultShutdownQdrantOps() {
  shutdownQdrantOps ops;
  ops.stopLauncherOwned = [](const core::Context& ctx, const std::string& base) {
    return stopLauncherOwnedQdrant(ctx, base);
  };
  ops.verifyPortClosed = [](const core::Context& ctx, std::string_view address, bool waitForClose) {
    return verifyQdrantPortClosed(ctx, address, waitForClose);
  };
  return ops;
}

shutdownQdrantCoordinator::shutdownQdrantCoordinator(std::string base, std::string qdrantURL, shutdownQdrantOps ops)
    : base_(std::move(base)), qdrantURL_(std::move(qdrantURL)), ops_(std::move(ops)) {}

qdrantShutdownController::prepareResult shutdownQdrantCoordinator::prepare(const core::Context& ctx) {
  attempted_.store(true);
  std::call_once(once_, [&] {
    containerStop stopped = ops_.stopLauncherOwned(ctx, base_);
    // A port is waited for when a container was just stopped without error, as its listener may
    // take a moment to go. In the other cases nothing was ended that could free the port, so one
    // accepted connection settles it.
    auto closed = ops_.verifyPortClosed(ctx, qdrantURL_, stopped.stopped && !stopped.err);
    core::Error verifyErr = closed ? core::Error() : closed.error();
    if (stopped.err || verifyErr) {
      result_ = {"not_stopped", core::Join(stopped.err, verifyErr)};
    } else if (*closed) {
      result_ = {"stopped", {}};
    } else if (!stopped.stopped && (ops_.goos == "windows" || ops_.goos == "darwin" || ops_.goos == "linux")) {
      // No container was stopped and the port still answers, so what listens there is not the
      // launcher's; it is reported and left running.
      result_ = {"separate_running", {}};
    } else {
      // With the default operations this is reached on the other systems alone, because after a
      // clean container stop the port wait ends in true or an error.
      result_ = {"not_stopped", {}};
    }
  });
  return result_;
}

// The marker may hold a shortened id: 12 recorded digits match a 64-digit id that begins with
// them, in either letter case, while a recorded id longer than the inspected one does not match.
// Only inspected has its form checked here; the caller must have checked recorded, since an empty
// one is a prefix of any id.
bool containerIDMatches(std::string_view recorded, std::string_view inspected) {
  if (inspected.size() < 12 || inspected.size() > 64 || !isHexText(inspected)) return false;
  const std::string r = core::ToLower(recorded);
  const std::string i = core::ToLower(inspected);
  if (r == i) return true;
  return r.size() < i.size() && i.starts_with(r);
}

// Changes nothing. A missing marker is no error and gives a container that is not running, the
// same answer to stopLauncherOwnedQdrant as a recorded container that has ended. A marker that
// cannot be confirmed is an error, so no stop follows from it.
core::Result<qdrantContainer> proveQdrantContainerOwnership(const core::Context& ctx, const std::string& base) {
  const std::string path = statePath(base, qdrantContainerMarkerName);
  auto f = platform::OpenRegularNoFollow(path);
  if (!f && f.error().Is(core::ErrNotExist)) return qdrantContainer{};
  core::Result<std::string> raw = f ? f->file.ReadAll(4096) : std::unexpected(f.error());
  if (!raw) return std::unexpected(core::Errorf("read Qdrant ownership marker: {}", raw.error()));
  const std::string recorded(core::TrimSpace(*raw));
  // Checked before the text becomes a docker argument: hexadecimal digits alone cannot be read as
  // an option.
  if (recorded.size() < 12 || recorded.size() > 64 || !isHexText(recorded)) {
    return std::unexpected(core::NewError("verify Qdrant ownership: malformed container marker"));
  }
  auto docker = platform::LookPath("docker");
  if (!docker) return std::unexpected(core::Errorf("verify Qdrant ownership: locate Docker: {}", docker.error()));
  platform::Command cmd;
  cmd.Path = *docker;
  cmd.Args = {"docker", "inspect", "--format", "{{.Id}} {{.State.Running}}", recorded};
  cmd.MaxStdout = 64 << 10;
  platform::RunResult res = platform::Run(ctx, cmd);
  if (res.Err) {
    // The command also fails when ctx ends, and a cancellation should not be reported as a failed
    // inspection.
    if (core::Error ended = ctx.Err()) return std::unexpected(ended);
    return std::unexpected(core::Errorf("verify Qdrant ownership: inspect container: {}", res.Err));
  }
  const std::vector<std::string_view> fields = core::Fields(res.Stdout);
  if (fields.size() != 2)
    return std::unexpected(core::NewError("verify Qdrant ownership: unexpected inspect response"));
  // docker inspect accepts names as well as ids, so a container that merely bears the recorded
  // text as its name could answer; comparing the returned id rules it out.
  if (!containerIDMatches(recorded, fields[0])) {
    return std::unexpected(core::NewError("verify Qdrant ownership: container identity changed"));
  }
  const std::string running = core::ToLower(fields[1]);
  if (running == "true") return qdrantContainer{std::string(fields[0]), true};
  if (running == "false") return qdrantContainer{std::string(fields[0]), false};
  return std::unexpected(core::Errorf("verify Qdrant ownership: invalid running state {}", core::Quote(fields[1])));
}

namespace {

// Proves ownership again just before the stop, because the container may have ended or the marker
// changed since the caller looked. Not running is an error at this point, whereas the caller takes
// it as nothing to do.
core::Error stopOwnedQdrantContainer(const core::Context& ctx, const std::string& base) {
  auto proof = proveQdrantContainerOwnership(ctx, base);
  if (!proof) return proof.error();
  if (!proof->running) return core::NewError("Qdrant ownership changed before stop; no container was stopped");
  auto docker = platform::LookPath("docker");
  if (!docker) return core::Errorf("locate Docker for verified Qdrant: {}", docker.error());
  platform::Command cmd;
  cmd.Path = *docker;
  // The id that docker inspect returned is used, not the possibly shortened text of the marker.
  // Docker gives the container 20 seconds to end before it kills it.
  cmd.Args = {"docker", "stop", "--time", "20", proof->id};
  platform::RunResult res = platform::Run(ctx, cmd);
  if (!res.Err) return {};
  if (core::Error ended = ctx.Err()) return ended;
  std::string output(core::TrimSpace(res.Stdout + res.Stderr));
  if (output.empty()) return core::Errorf("stop verified Qdrant: {}", res.Err);
  return core::Errorf("stop verified Qdrant: {}: {}", res.Err, output);
}

}  // namespace

// The first member says that a stop was attempted, not that it worked: a failed one gives true
// with its error, and the coordinator then does not wait for the port. A failed proof gives false
// with an error, and no running container gives an empty result.
containerStop stopLauncherOwnedQdrant(const core::Context& ctx, const std::string& base) {
  auto proof = proveQdrantContainerOwnership(ctx, base);
  if (!proof) return {false, proof.error()};
  if (!proof->running) return {};
  return {true, stopOwnedQdrantContainer(ctx, base)};
}

}  // namespace vemo::launcher
