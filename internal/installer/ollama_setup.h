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
#include "internal/installer/ollama_setup_result.h"
#include "internal/installer/ollama_start.h"
#include "internal/installer/run_dependencies.h"

namespace vemo::installer {

inline constexpr std::string_view ollamaMinimumVersion = "0.32.0";
inline constexpr std::string_view ollamaSetupLockName = ".vemo-installer-b3.lock";
inline constexpr auto ollamaStartupDelay = std::chrono::milliseconds(250);
inline constexpr auto ollamaStartupLimit = std::chrono::seconds(120);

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

// The decisions, with hooks. Output (the provisioning lines) goes to stdout.
ollamaSetupOutcome configureOllamaWithHooks(const std::string& target, const textWriter& stdout,
                                            const textWriter& stderr, const ollamaSetupHooks& hooks);
// The production step, the ConfigureAI of an install: the setup lock, the
// recovery of an earlier run's record, then the production hooks.
ollamaSetupOutcome configureOllama(const std::string& target, const textWriter& stdout, const textWriter& stderr);

}  // namespace vemo::installer
