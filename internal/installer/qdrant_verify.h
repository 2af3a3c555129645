// Trust in the payload's Qdrant executable (bin/qdrant), the only payload
// program the installer runs: its manifest digest must be the approved one
// before anything is placed (preflight), the placed file's own digest must be
// too (integrity), and the file, held open so that the file hashed is the
// file that runs, must answer --version with exactly 1.18.2. After placement
// the completed-stack verification repeats both and starts Qdrant once with
// throw-away storage on the placed config.json's port, waits until it
// answers, kills it and removes the storage. The smoke server dies with the
// installer, and a rerun ends and removes what a killed run left.
//
// Everything runs on the caller's thread, except one waiter thread per smoke
// server, which waits on the process (pidfd) and hands its end over through
// a one-result slot. Nothing keeps state between calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/installer/build_settings.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/ollama_config.h"
#include "internal/installer/payload_source.h"
#include "internal/platform/file.h"
#include "internal/platform/service_process.h"

namespace vemo::installer {

inline constexpr std::string_view qdrantExpectedVersion = "1.18.2";
inline constexpr std::string_view qdrantJemallocNotice = "<jemalloc>: option background_thread currently supports pthread only";
inline constexpr std::string_view qdrantSmokePrefix = ".vemo-installer-qdrant-smoke-";
// The smoke folder's record of its run, written before the server starts:
// the run's mark (32 hex digits), which the server's environment carries
// as qdrantSmokeRunEnv=<mark>.
inline constexpr std::string_view qdrantSmokeRecordName = "smoke-run";
inline constexpr std::string_view qdrantSmokeRunEnv = "VEMO_INSTALLER_QDRANT_SMOKE_RUN";

// "pass", "fail" or "skipped".
using VerificationStatus = std::string;
struct verificationCheck {
  VerificationStatus Status;
  std::string Reason;  // empty on pass
};
struct completedStackVerification {
  verificationCheck QdrantSmoke;
  // The error behind a smoke test that did not pass (its typed causes, such
  // as qdrantSmokePortInUse, stay reachable); empty on pass.
  core::Error Cause;
};

// The approved digest for goos/goarch among settings' "goos/goarch=digest"
// entries: "no approved Qdrant hash for %s/%s" when there is none.
core::Result<std::string> approvedQdrantHash(const BuildSettings& settings, std::string_view goos,
                                             std::string_view goarch);
// With this program's settings (CompiledBuildSettings()).
core::Result<std::string> approvedQdrantHash(std::string_view goos, std::string_view goarch);

// The manifest's Qdrant record carries the approved digest. No payload (no
// file tree): errPayloadUnavailable.
core::Error verifyPayloadQdrantPreflight(const validatedPayload& payload, const BuildSettings& settings);
core::Error verifyPayloadQdrantPreflight(const validatedPayload& payload);

// An executable held open (O_RDONLY | O_NOFOLLOW) with its folder's guard.
struct heldExecutable {
  std::unique_ptr<directoryIdentityGuard> parent;
  platform::File file;
  platform::FileInfo info;  // fstat at opening
};

// The regular file at path, held without following a link, proven to be the
// file the path names: "hold executable %s: %w", "%s is not a stable guarded
// executable".
core::Result<openedNoFollow> openExecutableGuardNoFollow(const std::string& path);
// The parent held, then the file, then both revalidated: "hold Qdrant parent
// before --version: %w", "hold Qdrant leaf before --version: %w".
core::Result<heldExecutable> holdExecutablePathForVersion(const std::string& path);
// "Qdrant parent changed before --version: %w", "reinspect Qdrant
// immediately before --version: %w", "Qdrant leaf changed identity
// immediately before --version".
core::Error revalidateExecutablePathForVersion(const std::string& path, const heldExecutable& held);
// The held file's SHA-256, read from its start through the descriptor, at
// most maximum + 1 bytes, with size and identity unchanged throughout.
core::Result<std::string> hashHeldRegularFile(const platform::File& file, const platform::FileInfo& initial,
                                              int64_t maximum);

// The placed file at path hashed while held: "inspect placed Qdrant: %w",
// "placed Qdrant must be a regular file", "placed Qdrant changed across
// integrity hashing: %w", "placed Qdrant hash %s does not match approved hash
// %s".
core::Error verifyPlacedQdrantIntegrity(const std::string& path, std::string_view goos, std::string_view goarch,
                                        const BuildSettings& settings);
core::Error verifyPlacedQdrantIntegrity(const std::string& path, std::string_view goos, std::string_view goarch);

// How long a --version run may take before it is killed.
inline constexpr std::chrono::seconds qdrantVersionTimeout{30};

// The held file hashed and compared, then run from the held descriptor with
// --version (output of both streams in one bounded pipe, killed after the
// timeout), its output parsed, then everything revalidated; both failures
// joined when two.
core::Error verifyPlacedQdrantVersion(const std::string& path, const BuildSettings& settings,
                                      std::chrono::milliseconds timeout = qdrantVersionTimeout);
core::Error verifyPlacedQdrantVersion(const std::string& path);

// The one version of the output: "Qdrant version output contains
// unrecognized text: %s", "Qdrant version output must contain exactly one
// full version line, found %d: %s".
core::Result<std::string> parseExactQdrantVersionOutput(std::string_view output);
// CR, LF and TAB as spaces, trimmed, at most 512 bytes then "…"; empty reads
// "<no output>".
std::string boundedCommandOutput(std::string_view output);

// The inherited environment without any name that begins "QDRANT__" in any
// letter case, then the six smoke-test settings.
std::vector<std::string> controlledQdrantSmokeEnvironment(const std::vector<std::string>& environment,
                                                          const std::string& storage, int httpPort, int grpcPort);

// qdrant_url checked with the loopback rules (texts naming qdrant_url): the
// origin without trailing slashes and its port.
struct qdrantOrigin {
  std::string Origin;
  int Port = 0;
};
core::Result<qdrantOrigin> verifiedQdrantOrigin(std::string_view value);

// The cause the "already in use" refusal of a smoke-test port carries.
struct qdrantSmokePortInUse {
  std::string Address;
};

struct qdrantSmokeOptions {
  BuildSettings Settings = CompiledBuildSettings();
  std::chrono::milliseconds VersionTimeout = qdrantVersionTimeout;
  std::chrono::milliseconds RequestTimeout{2000};
  std::chrono::milliseconds PollInterval{200};
  // The whole readiness wait and the port-release wait.
  std::chrono::milliseconds ReadyBound{60000};
  std::chrono::milliseconds ReleaseBound{10000};
  // Told "started" once the server runs and "released" once its port is
  // free again (benchmarks time the span between them); may be empty.
  std::function<void(std::string_view)> OnPhase;
};

// A listener on 127.0.0.1:port opened and closed again, with SO_REUSEADDR:
// a live listener refuses it ("required Qdrant smoke-test listener %s is
// already in use", cause qdrantSmokePortInUse), while sockets left in
// TIME-WAIT by a server that just stopped do not.
core::Error probeFreeLoopbackPort(int port);

// A process found carrying a smoke run's mark: its id and its start time in
// clock ticks since boot, as /proc/<pid>/stat gave them when it was found.
struct qdrantSmokeProcess {
  pid_t Pid = 0;
  uint64_t StartTicks = 0;
};
// The processes whose environment (or, for one whose main thread has ended,
// one of its threads' environments) holds exactly the entry marker
// ("NAME=value"); never this process.
std::vector<qdrantSmokeProcess> qdrantSmokeProcessesWithMark(const std::string& marker);
// A handle (pidfd) on the process found, which signals reach and nothing
// else: nullptr when that process is gone, or its id now names a process
// that started at another time. Errors: "pidfd_open: …" other than ESRCH.
core::Result<std::unique_ptr<platform::ServiceProcess>> holdQdrantSmokeProcess(const qdrantSmokeProcess& found);

// Ends every process whose environment carries the mark recorded in a smoke
// folder left in target by an earlier run (one killed during its smoke
// test), waits up to bound for them to go, and removes those folders. A
// folder without a readable record is removed. Only a process still the one
// found (holdQdrantSmokeProcess) is signalled, through its handle. Errors: "an earlier Qdrant
// smoke test of %s is still running" (its folder kept), "remove earlier
// Qdrant smoke storage: %w", "look for earlier Qdrant smoke tests: %w".
core::Error endEarlierQdrantSmokes(const std::string& target, std::chrono::milliseconds bound);

// The smoke test in target with config's qdrant_url: earlier runs' smoke
// servers and folders ended first (endEarlierQdrantSmokes); the server is
// started with the parent-death signal and the run's mark, after the
// record.
core::Error verifyQdrantSmoke(const std::string& target, const ollamaSetupConfig& config,
                              const qdrantSmokeOptions& options = {});

// Lines written to standard output; null discards them.
using lineWriter = std::function<void(std::string_view)>;

struct completedStackVerificationHooks {
  std::function<core::Result<ollamaSetupConfig>(const std::string& target)> LoadConfig;
  std::function<core::Error(const std::string& target, const ollamaSetupConfig& config)> VerifyQdrant;
};
completedStackVerificationHooks defaultCompletedStackVerificationHooks();

verificationCheck resultOfVerification(const core::Error& err);
completedStackVerification verifyCompletedStackWithHooks(const std::string& target, const lineWriter& stdout,
                                                         const completedStackVerificationHooks& hooks);
completedStackVerification verifyCompletedStack(const std::string& target, const lineWriter& stdout);

}  // namespace vemo::installer
