// The Ollama ownership guardian and its control channel. The installer
// never runs `ollama serve` itself: it starts a second copy of its own
// program (VEMO_INTERNAL_OLLAMA_GUARDIAN=1) in a session of its own, which
// publishes each step in the ownership record, accepts one authenticated
// loopback connection from its owner, starts `ollama serve` in a process
// group of its own that dies with the guardian, and stops it when the owner
// asks or the owner's connection ends for any reason. The owner's side
// (connecting, proving, reading the completion) is here too. Every wait is
// bounded; the bounds are fields tests shorten.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/chan.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/installer/ollama_ownership.h"
#include "internal/platform/tcp.h"

namespace vemo::installer {

struct ollamaGuardianBounds {
  std::chrono::milliseconds AdoptionLimit = std::chrono::seconds(300);
  std::chrono::milliseconds CommandTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds CleanupTimeout = std::chrono::seconds(180);
};

struct ollamaGuardianRequest {
  std::string Command;
  std::string ClientNonce;
  std::string ServerNonce;
  std::string Proof;
};
struct ollamaGuardianResponse {
  std::string Status;
  std::string Error;
  std::string ServerNonce;
  std::string Proof;
};

// "installer-started Ollama ownership guardian stopped during setup: %v";
// the cause stays reachable.
struct ollamaGuardianLivenessError {
  core::Error Err;
};
core::Error newOllamaGuardianLivenessError(const core::Error& cause);

// True when VEMO_INTERNAL_OLLAMA_GUARDIAN is exactly "1".
bool ollamaGuardianModeRequested();
// The guardian's whole process from its environment; the exit code.
int runOllamaOwnershipGuardianFromEnvironment(const ollamaGuardianBounds& bounds = {});
// The starter's process id, set by startOllama beside the guardian's
// environment; the guardian's parent at start stands in when it is absent.
inline constexpr std::string_view ollamaGuardianStarterEnv = "VEMO_INTERNAL_OLLAMA_GUARDIAN_STARTER";

// starter: the process that started the guardian (its parent), or 0.
// Only the starter holds the capability, so while no owner has connected
// the guardian stops waiting as soon as the starter has ended ("accept
// Ollama owner: the installer that started this guardian has ended"), and a
// killed installer leaves no record behind for the next run to wait on.
core::Error runOllamaOwnershipGuardian(ollamaOwnershipRecord record, const ollamaGuardianBounds& bounds = {},
                                       pid_t starter = 0);

// A JSON reader over a connection that reads at most budget bytes in all;
// past it the stream ends.
class ollamaChannelReader {
 public:
  ollamaChannelReader(platform::TCPConn& conn, size_t budget);
  core::Error Read(ollamaGuardianRequest& into);
  core::Error Read(ollamaGuardianResponse& into);

 private:
  platform::TCPConn* conn_;
  size_t left_;
  core::json::Decoder decoder_;
};

core::Error writeOllamaGuardianResponse(platform::TCPConn& conn, const ollamaGuardianResponse& response,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
core::Error writeOllamaGuardianRequest(platform::TCPConn& conn, const ollamaGuardianRequest& request);
core::Error authenticateOllamaGuardianOwner(platform::TCPConn& conn, const std::string& token,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The owner's connection after "started": the open connection and the
// reader that has read from it.
struct ollamaOwnerConnection {
  std::unique_ptr<platform::TCPConn> conn;
  std::unique_ptr<ollamaChannelReader> reader;
};
core::Result<ollamaOwnerConnection> connectOllamaGuardianOwner(const ollamaOwnershipRecord& record,
                                                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The guardian's final response, then its exit (guardianDone delivers the
// exit outcome once). The connection stays open: the caller closes it, in
// step with any writer that may still be sending on it.
core::Error readOllamaGuardianCompletion(ollamaOwnerConnection& owner, core::Chan<core::Error>& guardianDone,
                                         std::chrono::milliseconds cleanup = std::chrono::seconds(180));

// Ends the guardian's child: signalTree sends SIGKILL to its process group
// and to the child (a child already gone counts as signalled), childDone
// delivers the child's wait result, and the record is then persisted as
// "stopped" through transition, all within one total bound. When no wait
// result comes within the bound (a child that outlives SIGKILL, as one in
// uninterruptible sleep can) or the waiter ends without one, the record is
// put into its terminal "cleanup-failed" phase, naming why, and the child
// counts as not durably stopped.
struct ollamaChildStopOutcome {
  bool durablyStopped = false;
  core::Error err;
};
ollamaChildStopOutcome stopOwnedOllamaChild(const std::function<core::Error()>& signalTree,
                                            core::Chan<core::Error>& childDone, const ollamaOwnershipRecord& record,
                                            const ollamaTransition& transition,
                                            std::chrono::milliseconds bound = std::chrono::seconds(180));

std::vector<std::string> ollamaGuardianProcessEnvironment(const std::vector<std::string>& environment,
                                                          const ollamaOwnershipRecord& record);
std::vector<std::string> controlledOllamaEnvironment(const std::vector<std::string>& environment,
                                                     const std::string& host);

}  // namespace vemo::installer
