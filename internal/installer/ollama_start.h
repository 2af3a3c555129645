// Probing and starting Ollama for the local AI setup. probeOllama asks the
// configured loopback origin for its version and model list under strict
// bounds (3 s per request, no proxy, no redirects, 64 KiB and 2 MiB bodies).
// startOllama never runs `ollama serve` itself: it writes the ownership
// intent, starts the guardian (this program again, in a session of its
// own, stdio on /dev/null), waits for it to publish "awaiting-owner",
// authenticates it and returns once Ollama runs, with a completion queue
// and a run-once Stop. Each started Ollama has a guardian-waiter task and a
// completion-reader task, joined by its ollamaStartedProcess.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/chan.h"
#include "internal/core/error.h"
#include "internal/httpclient/httpclient.h"
#include "internal/installer/ollama_guardian.h"

namespace vemo::installer {

struct ollamaProbe {
  std::string Version;
  std::vector<std::string> Models;
};

// The whole version text is a semantic version ("0.32.0", "0.32.0-rc1").
bool isOllamaSemver(std::string_view value);

core::Result<ollamaProbe> probeOllama(const std::string& baseURL);
// GET endpoint: a 2xx status ("HTTP %d"), at most maximum bytes ("response
// exceeded the %d-byte safety bound"), one JSON value ("response contains a
// second JSON value"), decoded into destination.
template <class T>
core::Error getBoundedOllamaJSON(const httpclient::Client& client, const std::string& endpoint, size_t maximum,
                                 T& destination);

// The owner's handle on an installer-started Ollama. Done delivers one
// outcome (empty: the guardian confirmed the stop) and is then closed.
// Stop asks once; every call returns the first call's result.
class ollamaStartedProcess {
 public:
  virtual ~ollamaStartedProcess() = default;
  virtual core::Chan<core::Error> Done() const = 0;
  virtual core::Error Stop() = 0;
};

struct ollamaStartOptions {
  // The guardian program and its arguments; empty: this program, no
  // arguments (tests run their own binary as a guardian helper).
  std::string GuardianExecutable;
  std::vector<std::string> GuardianArgs;
  // Extra environment for the guardian (tests shorten its bounds).
  std::vector<std::string> GuardianEnv;
  std::chrono::milliseconds CommandTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds CleanupTimeout = std::chrono::seconds(180);
  std::chrono::milliseconds RecordRemovalWait = std::chrono::seconds(5);
};

core::Result<std::shared_ptr<ollamaStartedProcess>> startOllama(const std::string& target, const std::string& path,
                                                               const std::string& host,
                                                               const ollamaStartOptions& options = {});

}  // namespace vemo::installer
