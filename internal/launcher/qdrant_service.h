// The private Qdrant of a launcher cycle and the stop controllers.
//
// startNativeQdrant starts the Qdrant executable of the application folder
// (bin/qdrant, else "qdrant" on PATH) on the configured loopback port with
// its storage in the state folder and an API key of its own, records it as
// the launcher's own service, and proves that the started process owns the
// listening socket before it hands back a directQdrantController. The
// controllers implement qdrantShutdownController (server_run.h):
//   directQdrantController       the Qdrant this cycle started;
//   launcherServicesController   the cycle's pair: Ollama (when the launcher
//                                started it), then Qdrant;
//   shutdownQdrantCoordinator    a direct server run, which starts nothing
//                                and stops only a Docker container named in
//                                data/vemo-qdrant.container.
// prepare may be called from several threads at once: the first call stops,
// every other call waits for it and returns the same outcome.
// attemptedBeforeAppShutdown is true from the first call on.
//
// The launcher never starts a container: a container's port belongs to the
// container runtime's process, which would fail the ownership proof.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/launcher/io.h"
#include "internal/launcher/server_run.h"
#include "internal/launcher/service_command.h"
#include "internal/launcher/service_ownership.h"

namespace vemo::launcher {

inline constexpr std::string_view qdrantServiceProfile = "qdrant-loopback-telemetry-off-v1";
// Under the state folder.
inline constexpr std::string_view qdrantRecordName = "data/vemo-qdrant.pid";
inline constexpr std::string_view qdrantStorageName = "data/qdrant";
inline constexpr std::string_view qdrantLogName = "data/qdrant.log";
inline constexpr std::string_view qdrantContainerMarkerName = "data/vemo-qdrant.container";
// The key the launcher gives the Qdrant it starts: 32 random bytes as 64
// lower-case hex digits, 0600, made once, never printed.
inline constexpr std::string_view qdrantAPIKeyName = "data/qdrant-api-key";

// <appRoot>/bin/qdrant, where the installer places the executable.
std::string nativeQdrantPath(const std::string& appRoot);

// The executable to start: nativeQdrantPath when it exists and is no
// folder, else "qdrant" found by lookPath (platform::LookPath when empty);
// neither: "The bundled private search index is missing from bin/qdrant."
core::Result<std::string> locateNativeQdrant(
    const std::string& appRoot, const std::function<core::Result<std::string>(const std::string&)>& lookPath = nullptr);

// The state folder's Qdrant key, created (data/ with mode 0700 when
// missing) when there is none; a file that is not a regular file of 64
// hex digits fails with "the private search-index key <path> is damaged".
core::Result<std::string> ensureQdrantAPIKey(const std::string& stateRoot);
// The key when the file exists and is sound; nullopt when there is none.
core::Result<std::optional<std::string>> readQdrantAPIKey(const std::string& stateRoot);

// The environment entries the started Qdrant receives (added to ours): host
// 127.0.0.1, telemetry off, storage and snapshot paths, the HTTP port of
// qdrantURL and that port + 1 for gRPC (port - 1 for 65535), the API key.
core::Result<std::map<std::string, std::string>> qdrantServiceSettings(const std::string& stateRoot,
                                                                       std::string_view qdrantURL,
                                                                       const std::string& apiKey);

// The times of the start and of its stops; tests shorten them.
struct qdrantStartTiming {
  core::Duration readiness = 60 * core::Second;  // from the record to the port proof
  // The pause between two readiness checks: short, so the page does not
  // wait for a check that comes long after the search index is ready.
  core::Duration poll = 10 * core::Millisecond;
  core::Duration probe = 2 * core::Second;        // one readiness GET
  // A search index that takes longer than loadingNotice to answer (a large
  // collection loading) is said to be loading, with the seconds waited,
  // and again every loadingNoticeRepeat.
  core::Duration loadingNotice = 2 * core::Second;
  core::Duration loadingNoticeRepeat = 5 * core::Second;
  core::Duration stopBudget = 5 * core::Second;   // a stop after a failure
  // After a restart's stop (or on finding its earlier Qdrant exiting): how
  // long the start waits for that process to be gone and the port free.
  core::Duration goneWait = serviceGoneWait;
  // The file steps of the service record (tests stop the start at one).
  persist::fileOps recordOps = persist::osFileOps();
  // Called with the process just let run, before its identity is checked
  // (tests use it to order the process's own end before that check).
  std::function<void(const ownedCommand&)> started = nullptr;
};

// The Qdrant this cycle started.
class directQdrantController final : public qdrantShutdownController {
 public:
  directQdrantController(ownedCommand process, std::string qdrantURL);
  bool attemptedBeforeAppShutdown() override { return attempted_.load(); }
  // Stops the process under ctx, then waits (within ctx) until the port is
  // seen closed; "stopped" only when both succeeded.
  prepareResult prepare(const core::Context& ctx) override;
  const ownedCommand& process() const { return process_; }

 private:
  std::once_flag once_;
  std::atomic<bool> attempted_{false};
  ownedCommand process_;
  std::string qdrantURL_;
  prepareResult result_;
};

// Starts the Qdrant as described above. Progress lines go to stdout; on
// every failure no Qdrant this call started is left running unless its stop
// failed too (the stop's error is then joined to the message). Messages:
// see the launcher's start failures; errLauncherCancelled when ctx ends.
core::Result<std::unique_ptr<directQdrantController>> startNativeQdrant(const core::Context& ctx,
                                                                        const std::string& appRoot,
                                                                        const std::string& stateRoot,
                                                                        std::string_view qdrantURL, Writer& stdout,
                                                                        const qdrantStartTiming& timing = {});

// The services of one launcher cycle.
class launcherServicesController final : public qdrantShutdownController {
 public:
  // qdrant may be null (no Qdrant to stop). stderr gets the line of a failed
  // Ollama stop (the process's standard error, never the launcher log).
  launcherServicesController(std::unique_ptr<qdrantShutdownController> qdrant, bool stopOllamaFirst = true,
                             Writer* stderr = nullptr);
  bool attemptedBeforeAppShutdown() override { return attempted_.load(); }
  prepareResult prepare(const core::Context& ctx) override;
  // Hands over the Ollama the launcher started; nothing for nullopt. After
  // prepare began, the process is stopped at once (adoptStopBudget) and
  // not kept.
  void adoptOllama(std::optional<ownedCommand> process);
  core::Duration adoptStopBudget = 8 * core::Second;
  // Puts the Qdrant started again after the owned one ended in its place
  // (the ended one is let go). After prepare began it is not kept: it is
  // stopped at once (adoptStopBudget) and false comes back.
  bool replaceQdrant(std::unique_ptr<qdrantShutdownController> next);
  // True once prepare began: an end of the owned services from then on is
  // their stop.
  bool closing();
  // Stops the Qdrant in place (a hung one: TERM, then KILL) without closing
  // the services, so that its watch starts it again; nothing once prepare
  // began. Called from the watch's own task, which alone replaces it.
  prepareResult endQdrant(const core::Context& ctx);

 private:
  core::Error stopOllama(const core::Context& ctx);
  std::once_flag once_;
  std::atomic<bool> attempted_{false};
  std::unique_ptr<qdrantShutdownController> qdrant_;
  bool stopOllamaFirst_;
  Writer* stderr_;
  std::mutex mu_;  // guards ollama_, closing_ and the swap of qdrant_; no stop runs under it
  std::optional<ownedCommand> ollama_;
  bool closing_ = false;
  prepareResult result_;
};

// The outcome of stopLauncherOwnedQdrant: whether a running container was
// told to stop, and the error of the proof or of that stop.
struct containerStop {
  bool stopped = false;
  core::Error err;
};

// What the coordinator of a direct server run calls.
struct shutdownQdrantOps {
  std::function<containerStop(const core::Context&, const std::string& base)> stopLauncherOwned;
  std::function<core::Result<bool>(const core::Context&, std::string_view address, bool waitForClose)> verifyPortClosed;
  std::string goos = "linux";
};
// stopLauncherOwnedQdrant and verifyQdrantPortClosed.
shutdownQdrantOps defaultShutdownQdrantOps();

// The stop contract of a direct server run: stops the recorded container
// (when one runs) and checks the port. "stopped" when the port is closed;
// "separate_running" when nothing was stopped and something else listens;
// "not_stopped" with the joined errors when a step failed.
class shutdownQdrantCoordinator final : public qdrantShutdownController {
 public:
  shutdownQdrantCoordinator(std::string base, std::string qdrantURL,
                            shutdownQdrantOps ops = defaultShutdownQdrantOps());
  bool attemptedBeforeAppShutdown() override { return attempted_.load(); }
  prepareResult prepare(const core::Context& ctx) override;

 private:
  std::string base_;
  std::string qdrantURL_;
  shutdownQdrantOps ops_;
  std::once_flag once_;
  std::atomic<bool> attempted_{false};
  prepareResult result_;
};

// The container data/vemo-qdrant.container names, proven through
// "docker inspect": its full id and whether it runs. No marker: an empty id,
// not running, no error.
struct qdrantContainer {
  std::string id;
  bool running = false;
};
core::Result<qdrantContainer> proveQdrantContainerOwnership(const core::Context& ctx, const std::string& base);

// Stops the running container the marker names ("docker stop --time 20");
// true when one ran and a stop was issued (with that stop's error).
containerStop stopLauncherOwnedQdrant(const core::Context& ctx, const std::string& base);

// inspected is 12-64 hex digits and equals recorded (any letter case), or
// begins with the shorter recorded id.
bool containerIDMatches(std::string_view recorded, std::string_view inspected);

}  // namespace vemo::launcher
