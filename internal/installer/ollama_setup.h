// The local AI step of an install: make sure an Ollama of at least 0.32.0
// is available (provisioning the pinned runtime when none is found or the
// found one is older), that a service of an acceptable version answers at
// the placed config.json's ollama_url (starting one through the ownership
// guardian when nothing answers, waiting at most 120 s for it), and stop
// again what this step started. Every outside step is a slot of
// ollamaSetupHooks; configureOllama takes the setup lock, recovers an
// earlier run's record and runs the production hooks. The sequence runs on
// the caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/core/error.h"
#include "internal/installer/ollama_config.h"
#include "internal/installer/ollama_download.h"
#include "internal/installer/ollama_start.h"

namespace vemo::installer {

inline constexpr std::string_view ollamaMinimumVersion = "0.32.0";
inline constexpr std::string_view ollamaSetupLockName = ".vemo-installer-b3.lock";
inline constexpr auto ollamaStartupDelay = std::chrono::milliseconds(250);
inline constexpr auto ollamaStartupLimit = std::chrono::seconds(120);

// "Ollama is not installed": nothing found and no Provision slot.
inline const core::Error errOllamaNotFound = core::NewError("Ollama is not installed");

// The owner's handle on an Ollama this step started.
class installerOllamaLifecycle {
 public:
  explicit installerOllamaLifecycle(std::shared_ptr<ollamaStartedProcess> process) : process_(std::move(process)) {}
  core::Error observeGuardian() const;
  core::Error requireGuardianMonitoring() const;
  core::Error stop();
  bool stopAttempted() const;
  bool stopped() const;
  core::Error stopErr() const;

 private:
  std::shared_ptr<ollamaStartedProcess> process_;
  std::once_flag stopOnce_;
  mutable std::mutex mu_;
  bool stopAttempted_ = false;
  bool stopped_ = false;
  core::Error stopErr_;
};

struct ollamaSetupResult {
  std::string Path;
  std::string Version;
  bool Started = false;
  bool ServiceVerified = false;
  bool Provisioned = false;
  std::shared_ptr<installerOllamaLifecycle> ownedLifecycle;

  core::Error observeOwnedGuardian();
  core::Error requireOwnedGuardianMonitoring();
  core::Error stopInstallerStartedOllama() const;
  struct stopState {
    bool attempted = false;
    bool stopped = false;
    core::Error err;
  };
  stopState installerOllamaStopState() const;
};

struct ollamaSetupHooks {
  std::function<core::Result<ollamaSetupConfig>(const std::string& target)> LoadConfig;
  std::function<core::Result<std::string>()> Locate;
  std::function<core::Result<std::string>(const std::string& target, const ollamaOutput& output)> Provision;
  std::function<core::Result<std::string>(const std::string& path)> ReadVersion;
  std::function<core::Result<ollamaProbe>(const std::string& endpoint)> Probe;
  std::function<core::Result<std::shared_ptr<ollamaStartedProcess>>(const std::string& path, const std::string& host)> Start;
  std::chrono::milliseconds StartupDelay = ollamaStartupDelay;
  std::function<void(std::chrono::milliseconds)> Sleep;
  // The bound of the wait for a started Ollama to answer.
  std::chrono::milliseconds StartupLimit = ollamaStartupLimit;
};

// The production slots for target on this system ("linux", the build's
// processor).
ollamaSetupHooks defaultOllamaSetupHooks(const std::string& target);

// The decisions, with hooks.
struct ollamaSetupOutcome {
  ollamaSetupResult result;
  core::Error err;
};
ollamaSetupOutcome configureOllamaWithHooks(const std::string& target, const ollamaOutput& output,
                                            const ollamaSetupHooks& hooks);
// The production step, the ConfigureAI of an install: the setup lock, the
// recovery of an earlier run's record, then the production hooks.
ollamaSetupOutcome configureOllama(const std::string& target, const ollamaOutput& output);

}  // namespace vemo::installer
