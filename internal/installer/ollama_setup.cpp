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

core::Error installerOllamaLifecycle::observeGuardian() const {
  if (!process_) return {};
  auto got = process_->Done().TryRecv();
  if (!got && got.error().Is(core::ErrChanEmpty)) return {};
  core::Error outcome = got ? *got : core::Error();
  if (!outcome) outcome = core::NewError("guardian exited without reporting a failure");
  return outcome;
}

core::Error installerOllamaLifecycle::requireGuardianMonitoring() const {
  if (!process_) return core::NewError("ownership guardian completion monitoring is unavailable");
  return {};
}

core::Error installerOllamaLifecycle::stop() {
  std::call_once(stopOnce_, [this] {
    core::Error err = process_ ? process_->Stop() : core::NewError("installer-started Ollama has no stop control");
    std::lock_guard lock(mu_);
    stopAttempted_ = true;
    stopErr_ = err;
    stopped_ = !err;
  });
  std::lock_guard lock(mu_);
  return stopErr_;
}

bool installerOllamaLifecycle::stopAttempted() const {
  std::lock_guard lock(mu_);
  return stopAttempted_;
}
bool installerOllamaLifecycle::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}
core::Error installerOllamaLifecycle::stopErr() const {
  std::lock_guard lock(mu_);
  return stopErr_;
}

core::Error ollamaSetupResult::observeOwnedGuardian() {
  if (!Started) return {};
  core::Error cause;
  if (!ownedLifecycle) {
    cause = core::NewError("ownership guardian lifecycle is unavailable");
  } else {
    cause = ownedLifecycle->observeGuardian();
  }
  if (!cause) return {};
  ServiceVerified = false;
  return newOllamaGuardianLivenessError(cause);
}

core::Error ollamaSetupResult::requireOwnedGuardianMonitoring() {
  core::Error cause = ownedLifecycle ? ownedLifecycle->requireGuardianMonitoring()
                                     : core::NewError("ownership guardian completion monitoring is unavailable");
  if (!cause) return {};
  ServiceVerified = false;
  return newOllamaGuardianLivenessError(cause);
}

core::Error ollamaSetupResult::stopInstallerStartedOllama() const {
  if (!Started) return {};
  if (!ownedLifecycle) return core::NewError("installer-started Ollama ownership is unavailable");
  return ownedLifecycle->stop();
}

ollamaSetupResult::stopState ollamaSetupResult::installerOllamaStopState() const {
  if (!ownedLifecycle) return {};
  return {ownedLifecycle->stopAttempted(), ownedLifecycle->stopped(), ownedLifecycle->stopErr()};
}

namespace {

core::Result<ollamaProbe> probeDuringSetup(const std::string& endpoint, ollamaSetupResult& result,
                                           const ollamaSetupHooks& hooks) {
  auto probe = hooks.Probe(endpoint);
  if (probe && result.Started) {
    if (auto err = result.requireOwnedGuardianMonitoring()) return std::unexpected(err);
  }
  if (auto err = result.observeOwnedGuardian()) return std::unexpected(err);
  return probe;
}

// Polls until the started Ollama answers, its guardian reports an outcome,
// or the startup bound passes (what was started is then stopped by the
// caller's clean-up).
core::Result<ollamaProbe> awaitOllamaStartup(const std::string& endpoint, ollamaSetupResult& result,
                                             const ollamaSetupHooks& hooks) {
  const auto deadline = std::chrono::steady_clock::now() + hooks.StartupLimit;
  for (;;) {
    if (auto err = result.observeOwnedGuardian()) return std::unexpected(core::Errorf("Ollama stopped during startup: {}", err));
    auto probe = probeDuringSetup(endpoint, result, hooks);
    if (probe) return probe;
    if (probe.error().As<ollamaGuardianLivenessError>() != nullptr) {
      return std::unexpected(core::Errorf("Ollama stopped during startup: {}", probe.error()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(core::Errorf("Ollama stopped during startup: {}",
                                          core::Errorf("Ollama did not answer within {}",
                                                       core::Duration(hooks.StartupLimit).String())));
    }
    hooks.Sleep(hooks.StartupDelay);
  }
}

}  // namespace

ollamaSetupOutcome configureOllamaWithHooks(const std::string& target, const ollamaOutput& output,
                                            const ollamaSetupHooks& given) {
  ollamaSetupOutcome out;
  ollamaSetupResult& result = out.result;
  ollamaSetupHooks hooks = given;
  if (!hooks.LoadConfig || !hooks.Locate || !hooks.ReadVersion || !hooks.Probe || !hooks.Start) {
    out.err = core::NewError("Ollama setup dependencies are incomplete");
    return out;
  }
  if (!hooks.Sleep) hooks.Sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (hooks.StartupDelay.count() < 0) {
    out.err = core::NewError("Ollama startup delay must not be negative");
    return out;
  }
  // Step 14: an error way out stops what was started, once.
  auto finish = [&](core::Error err) -> ollamaSetupOutcome {
    if (err && result.Started && !result.installerOllamaStopState().attempted) {
      if (auto stopErr = result.stopInstallerStartedOllama()) {
        err = core::Join(err, core::Errorf("stop installer-started Ollama after setup failure: {}", stopErr));
      }
    }
    out.err = err;
    return out;
  };
  auto config = hooks.LoadConfig(target);
  if (!config) return finish(core::Errorf("read placed app configuration: {}", config.error()));
  std::string path;
  auto located = hooks.Locate();
  if (located) {
    path = *located;
  } else if (located.error().Is(core::ErrNotExist)) {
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
  auto service = probeDuringSetup(config->URL, result, hooks);
  if (!service) {
    auto started = hooks.Start(path, config->Host);
    if (!started) return finish(core::Errorf("start Ollama: {}", started.error()));
    result.Started = true;
    result.ownedLifecycle = std::make_shared<installerOllamaLifecycle>(*started);
    service = awaitOllamaStartup(config->URL, result, hooks);
    if (!service) return finish(service.error());
  }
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
  if (auto err = result.observeOwnedGuardian()) return finish(err);
  if (versionErr) return finish(versionErr);
  result.ServiceVerified = true;
  result.Version = service->Version;
  if (auto err = result.observeOwnedGuardian()) return finish(err);
  if (result.Started) {
    if (auto err = result.stopInstallerStartedOllama()) {
      out.err = core::Errorf("stop the Ollama service the installer started: {}", err);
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
  h.Start = [target](const std::string& path, const std::string& host) { return startOllama(target, path, host); };
  return h;
}

ollamaSetupOutcome configureOllama(const std::string& target, const ollamaOutput& output) {
  ollamaSetupOutcome out;
  auto lock = acquireArtifactLock(core::filepath::Join({target, std::string(ollamaSetupLockName)}),
                                  core::Duration(std::chrono::seconds(30)));
  if (!lock) {
    out.err = core::Errorf("acquire local-AI setup lock: {}", lock.error());
    return out;
  }
  if (auto err = recoverInstallerOwnedOllama(target)) {
    out.err = core::Errorf("recover prior installer-owned Ollama before probing: {}", err);
  } else {
    out = configureOllamaWithHooks(target, output, defaultOllamaSetupHooks(target));
  }
  // finishOllamaSetup: the lock goes, and an error way out stops what was
  // started when no stop was attempted yet.
  if (auto err = (*lock)->Release()) out.err = core::Join(out.err, core::Errorf("release local-AI setup lock: {}", err));
  if (out.err && out.result.Started && !out.result.installerOllamaStopState().attempted) {
    if (auto err = out.result.stopInstallerStartedOllama()) {
      out.err = core::Join(out.err, core::Errorf("stop installer-started Ollama after setup failure: {}", err));
    }
  }
  return out;
}

}  // namespace vemo::installer
