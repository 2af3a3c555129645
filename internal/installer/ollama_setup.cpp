/*
 * Runs the local AI step in order: settle on an executable, check its version, probe the
 * configured endpoint, start a service only if that probe fails, then judge the version the
 * service itself reports. One ollamaSetupResult passes through all of it, and its Started flag
 * decides whether the guardian checks and the stop do anything. Guardian checks surround the
 * probes, so an answer counts only while the started process has reported no end. configureOllama
 * wraps the sequence in a lock and recovers an earlier run first, so configureOllamaWithHooks
 * itself takes no lock.
 */
#include "internal/installer/ollama_setup.h"

#include <thread>

#include "internal/core/quote.h"

#include "internal/core/filepath.h"
#include "internal/installer/artifact_lock.h"
#include "internal/installer/ollama_ownership.h"
#include "internal/installer/ollama_provision.h"
#include "internal/installer/paths.h"
#include "internal/platform/arch.h"
#include "internal/platform/env.h"
#include "internal/platform/folders.h"
#include "internal/platform/process.h"

namespace vemo::installer {

namespace {

// The result's look at its guardian: a failure clears ServiceVerified and
// comes back as a liveness failure.
core::Error observeOwnedGuardian(ollamaSetupResult& result) {
  // A service that was already running has no guardian here, so it passes. With Started set, a
  // missing lifecycle counts as a failure rather than as silence.
  if (!result.Started) return {};
  core::Error cause = result.ownedLifecycle ? result.ownedLifecycle->observeGuardian()
                                            : core::NewError("ownership guardian lifecycle is unavailable");
  if (!cause) return {};
  result.ServiceVerified = false;
  return newOllamaGuardianLivenessError(cause);
}

// Asks only whether the guardian can be polled, not whether it has ended. observeGuardian also
// succeeds when there is no poll function, so without this check an unmonitored process would look
// the same as a healthy one.
core::Error requireOwnedGuardianMonitoring(ollamaSetupResult& result) {
  core::Error cause = result.ownedLifecycle ? result.ownedLifecycle->requireGuardianMonitoring()
                                            : core::NewError("ownership guardian completion monitoring is unavailable");
  if (!cause) return {};
  result.ServiceVerified = false;
  return newOllamaGuardianLivenessError(cause);
}

// Safe to repeat: the lifecycle runs its stop once and later calls return the recorded outcome. A
// service this step did not start is left running.
core::Error stopInstallerStartedOllama(const ollamaSetupResult& result) {
  if (!result.Started) return {};
  if (!result.ownedLifecycle) return core::NewError("installer-started Ollama ownership is unavailable");
  return result.ownedLifecycle->stop();
}

// The lifecycle of a process startOllama returned.
std::shared_ptr<installerOllamaLifecycle> lifecycleOf(std::shared_ptr<ollamaStartedProcess> process) {
  // Three cases: an empty channel means still running (nullopt), a received value is passed on as
  // the guardian's outcome, and any other receive error becomes an empty error, which
  // observeGuardian turns into "guardian exited without reporting a failure". Both closures hold
  // the shared pointer, so the process object lives as long as the lifecycle.
  auto poll = [process]() -> std::optional<core::Error> {
    auto got = process->Done().TryRecv();
    if (!got && got.error().Is(core::ErrChanEmpty)) return std::nullopt;
    return got ? *got : core::Error();
  };
  return std::make_shared<installerOllamaLifecycle>(poll, [process] { return process->Stop(); });
}

}  // namespace

namespace {

// The guardian is looked at after the probe, so an answer is rejected if the started process has
// ended by then, even if something else replied at the endpoint. A guardian error also replaces a
// plain probe error, which lets the startup loop tell "ended" from "not answering yet".
core::Result<ollamaProbe> probeDuringSetup(const std::string& endpoint, ollamaSetupResult& result,
                                           const ollamaSetupHooks& hooks) {
  auto probe = hooks.Probe(endpoint);
  if (probe && result.Started) {
    if (auto err = requireOwnedGuardianMonitoring(result)) return std::unexpected(err);
  }
  if (auto err = observeOwnedGuardian(result)) return std::unexpected(err);
  return probe;
}

// Polls until the started Ollama answers, its guardian reports an outcome,
// or the startup bound passes (what was started is then stopped by the
// caller's clean-up).
core::Result<ollamaProbe> awaitOllamaStartup(const std::string& endpoint, ollamaSetupResult& result,
                                             const ollamaSetupHooks& hooks) {
  const auto deadline = std::chrono::steady_clock::now() + hooks.StartupLimit;
  for (;;) {
    if (auto err = observeOwnedGuardian(result)) return std::unexpected(core::Errorf("Ollama stopped during startup: {}", err));
    auto probe = probeDuringSetup(endpoint, result, hooks);
    if (probe) return probe;
    // Only a liveness error ends the wait early; other probe failures are expected while the
    // service comes up and are retried.
    if (probe.error().As<ollamaGuardianLivenessError>() != nullptr) {
      return std::unexpected(core::Errorf("Ollama stopped during startup: {}", probe.error()));
    }
    // Checked after the probe, so even a zero limit gives one attempt. With the defaults of 250 ms
    // and 120 s there are at most about 480 rounds, fewer when probes take time.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(core::Errorf("Ollama stopped during startup: {}",
                                          core::Errorf("Ollama did not answer within {}",
                                                       core::Duration(hooks.StartupLimit).String())));
    }
    hooks.Sleep(hooks.StartupDelay);
  }
}

}  // namespace

ollamaSetupOutcome configureOllamaWithHooks(const std::string& target, const textWriter& output, const textWriter&,
                                            const ollamaSetupHooks& given) {
  ollamaSetupOutcome out;
  ollamaSetupResult& result = out.Result;
  ollamaSetupHooks hooks = given;
  // Provision and Sleep are not required: Sleep gets a default below, and a missing Provision
  // matters only when no executable is found or the found one is too old.
  if (!hooks.LoadConfig || !hooks.Locate || !hooks.ReadVersion || !hooks.Probe || !hooks.Start) {
    out.Err = core::NewError("Ollama setup dependencies are incomplete");
    return out;
  }
  if (!hooks.Sleep) hooks.Sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (hooks.StartupDelay.count() < 0) {
    out.Err = core::NewError("Ollama startup delay must not be negative");
    return out;
  }
  // Step 14: an error way out stops what was started, once.
  auto finish = [&](core::Error err) -> ollamaSetupOutcome {
    // The Attempted test keeps a stop that already ran from being reported a second time. A stop
    // failure is joined to the first error, so neither hides the other.
    if (err && result.Started && !installerOllamaStopStateOf(result).Attempted) {
      if (auto stopErr = stopInstallerStartedOllama(result)) {
        err = core::Join(err, core::Errorf("stop installer-started Ollama after setup failure: {}", stopErr));
      }
    }
    out.Err = err;
    return out;
  };
  auto config = hooks.LoadConfig(target);
  if (!config) return finish(core::Errorf("read placed app configuration: {}", config.error()));
  std::string path;
  auto located = hooks.Locate();
  if (located) {
    path = *located;
  } else if (located.error().Is(core::ErrNotExist) || located.error().Is(platform::ErrNotFound)) {
    if (!hooks.Provision) return finish(errOllamaNotFound);
    auto provisioned = hooks.Provision(target, output);
    if (!provisioned) return finish(core::Errorf("install pinned Ollama runtime: {}", provisioned.error()));
    result.Provisioned = true;
    path = *provisioned;
  } else {
    return finish(core::Errorf("locate Ollama: {}", located.error()));
  }
  auto version = hooks.ReadVersion(path);
  if (!version) {
    result.Path = path;
    return finish(core::Errorf("verify Ollama executable: {}", version.error()));
  }
  std::string found = *version;
  // Provisioning happens at most once. A found 0.31.0 is below 0.32.0, so the runtime is
  // provisioned and its version read anew; if a provisioned runtime is itself too old, this branch
  // is skipped and the check further down rejects it.
  if (!ollamaVersionAtLeast(found, ollamaMinimumVersion) && !result.Provisioned) {
    if (!hooks.Provision) {
      result.Path = path;
      result.Version = found;
      return finish(core::Errorf("Ollama {} is older than the required {}", found, ollamaMinimumVersion));
    }
    auto provisioned = hooks.Provision(target, output);
    if (!provisioned) {
      result.Path = path;
      result.Version = found;
      return finish(core::Errorf("install pinned Ollama runtime beside an older existing version: {}", provisioned.error()));
    }
    result.Provisioned = true;
    path = *provisioned;
    auto pinned = hooks.ReadVersion(path);
    if (!pinned) {
      result.Path = path;
      return finish(core::Errorf("verify pinned Ollama executable: {}", pinned.error()));
    }
    found = *pinned;
  }
  result.Path = path;
  result.Version = found;
  if (!ollamaVersionAtLeast(found, ollamaMinimumVersion)) {
    return finish(core::Errorf("Ollama {} is older than the required {}", found, ollamaMinimumVersion));
  }
  // Started is still false here, so the guardian checks inside do nothing and any error simply
  // means a service has to be started.
  auto service = probeDuringSetup(config->URL, result, hooks);
  if (!service) {
    auto started = hooks.Start(path, config->Host);
    if (!started) return finish(core::Errorf("start Ollama: {}", started.error()));
    // Both fields are set before the wait, because finish can stop the new process only through
    // them.
    result.Started = true;
    result.ownedLifecycle = lifecycleOf(*started);
    service = awaitOllamaStartup(config->URL, result, hooks);
    if (!service) return finish(service.error());
  }
  // The version error is held back until the guardian has been checked, so an ended guardian is
  // reported in preference to a version complaint. The service can differ from the executable: a
  // 0.32.0 binary may sit beside a running 0.31.0 service, which is refused here.
  core::Error versionErr;
  if (isOllamaSemver(service->Version) && ollamaVersionAtLeast(service->Version, ollamaMinimumVersion)) {
  } else if (isOllamaSemver(service->Version)) {
    versionErr = core::Errorf(
        "the running Ollama service is {}, older than required {}; stop or update that separately installed "
        "service, then rerun",
        service->Version, ollamaMinimumVersion);
  } else {
    versionErr = core::Errorf("Ollama service returned invalid version {}", core::Quote(cleanDiagnostic(service->Version)));
  }
  if (auto err = observeOwnedGuardian(result)) return finish(err);
  if (versionErr) return finish(versionErr);
  result.ServiceVerified = true;
  result.Version = service->Version;
  // A last look after marking success: if the guardian has ended meanwhile, this clears
  // ServiceVerified again.
  if (auto err = observeOwnedGuardian(result)) return finish(err);
  if (result.Started) {
    if (auto err = stopInstallerStartedOllama(result)) {
      // Returns directly instead of through finish, since the stop has just been attempted.
      // ServiceVerified stays true because the service did answer.
      out.Err = core::Errorf("stop the Ollama service the installer started: {}", err);
      return out;
    }
  }
  return out;
}

ollamaSetupHooks defaultOllamaSetupHooks(const std::string& target) {
  ollamaSetupHooks h;
  h.LoadConfig = [](const std::string& t) { return loadPlacedOllamaConfig(t); };
  h.Locate = [] {
    return locateOllama(
        "linux", [](std::string_view k) { return platform::Getenv(k); }, [] { return platform::UserHomeDir(); },
        [](const std::string& name) { return platform::LookPath(name); });
  };
  h.Provision = [](const std::string& t, const ollamaOutput& output) {
    return provisionPinnedOllama(t, "linux", platform::GOARCH(), output);
  };
  h.ReadVersion = [](const std::string& p) { return readOllamaCLIVersion(p); };
  h.Probe = [](const std::string& endpoint) { return probeOllama(endpoint); };
  // target is captured by value because the hook is called after this function has returned.
  h.Start = [target](const std::string& path, const std::string& host) { return startOllama(target, path, host); };
  return h;
}

ollamaSetupOutcome configureOllama(const std::string& target, const textWriter& output, const textWriter& errors) {
  ollamaSetupOutcome out;
  auto lock = acquireArtifactLock(core::filepath::Join({target, std::string(ollamaSetupLockName)}),
                                  core::Duration(std::chrono::seconds(30)));
  if (!lock) {
    out.Err = core::Errorf("acquire local-AI setup lock: {}", lock.error());
    return out;
  }
  // Runs under the lock and before any probe, so that a service left by an earlier run is dealt
  // with before it could answer as a separately installed one. On failure the setup is skipped,
  // but the lock is still released below.
  if (auto err = recoverInstallerOwnedOllama(target)) {
    out.Err = core::Errorf("recover prior installer-owned Ollama before probing: {}", err);
  } else {
    out = configureOllamaWithHooks(target, output, errors, defaultOllamaSetupHooks(target));
  }
  // finishOllamaSetup: the lock goes, and an error way out stops what was
  // started when no stop was attempted yet.
  if (auto err = (*lock)->Release()) out.Err = core::Join(out.Err, core::Errorf("release local-AI setup lock: {}", err));
  if (out.Err && out.Result.Started && !installerOllamaStopStateOf(out.Result).Attempted) {
    if (auto err = stopInstallerStartedOllama(out.Result)) {
      out.Err = core::Join(out.Err, core::Errorf("stop installer-started Ollama after setup failure: {}", err));
    }
  }
  return out;
}

}  // namespace vemo::installer
