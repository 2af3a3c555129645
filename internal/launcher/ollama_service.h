// Finding Ollama and making sure one answers on the configured address:
// an Ollama already answering is adopted (used, never recorded, never
// stopped); otherwise the launcher starts the executable it found under a
// service ownership record and proves that the started process owns the
// configured port. With no executable anywhere and nothing answering, the
// person is told once where to get Ollama and the search repeats every
// searchPause until one of the two appears or the cycle ends.
//
// prepareOllama runs on one background task of the cycle; it shares only
// the first-run record (locked by its own methods). Stateless otherwise;
// safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/launcher/io.h"
#include "internal/launcher/service_command.h"
#include "internal/launcher/service_ownership.h"
#include "internal/setup/setup.h"

namespace vemo::server {
class FirstRunSetup;
}

namespace vemo::launcher {

// The pinned runtime the installer places in the application folder.
inline constexpr std::string_view pinnedOllamaVersion = "v0.32.0";
// Under the state folder.
inline constexpr std::string_view ollamaRecordName = "data/vemo-ollama.pid";
inline constexpr std::string_view ollamaProfilePrefix = "ollama-v1";
// Where the person is sent when no Ollama can be found.
inline constexpr std::string_view ollamaDownloadPage = "https://ollama.com/download";
// The first-run phase of the hardware-wait notice and its sentence.
inline constexpr std::string_view ollamaHardwareWaitPhase = "Starting local AI";
inline constexpr std::string_view ollamaHardwareWaitNotice =
    "The local AI port is open. Ollama may still be discovering this computer's hardware; VE MO will keep checking "
    "for up to two minutes.";

// <base>/runtime/ollama-v0.32.0-linux-<arch>/bin/ollama for linux on amd64
// or arm64; "" for any other system or processor.
std::string bundledOllamaPath(const std::string& base, std::string_view goos, std::string_view goarch);

// The Go name of this machine's processor ("amd64", "arm64", ...).
std::string launcherGOARCH();

// The executable to use: VEMO_OLLAMA_PATH alone when set; else the pinned
// runtime; else setup::LocateOllama's PATH and standard places. Not found:
// core::ErrNotExist.
core::Result<std::string> locateLauncherOllama(const std::string& base, std::string_view goos, std::string_view goarch,
                                               const setup::LookPathFunc& lookup, const setup::GetenvFunc& getenv,
                                               const setup::StatFunc& stat);
// The same with this system's look-ups.
core::Result<std::string> locateLauncherOllama(const std::string& base);

// "<prefix>-" + the SHA-256 (lower-case hex) of base made absolute, with
// links resolved when that succeeds, and cleaned.
core::Result<std::string> launcherFolderProfile(const std::string& base, std::string_view prefix);

// Times and outside calls of the Ollama setup; tests shorten and replace.
struct ollamaOptions {
  core::Duration probeTimeout = 12 * core::Second;  // one model-list request
  core::Duration readiness = 120 * core::Second;    // a started or listening Ollama
  core::Duration searchPause = 2 * core::Second;    // between searches for a missing Ollama
  core::Duration readyPoll = 250 * core::Millisecond;
  core::Duration listeningPoll = 500 * core::Millisecond;
  core::Duration restartStopBudget = 5 * core::Second;
  // After a restart's stop (or on finding its earlier Ollama exiting): how
  // long the start waits for that process to be gone and the port free.
  core::Duration goneWait = serviceGoneWait;
  std::string downloadPage = std::string(ollamaDownloadPage);
  // Finds the executable (locateLauncherOllama of the application folder
  // when empty).
  std::function<core::Result<std::string>()> locate = nullptr;
  // Opens an address in the browser (openBrowserURL when empty); its
  // failure is ignored.
  std::function<void(const std::string&)> openURL = nullptr;
  // The file steps of the service record (tests stop the start at one).
  persist::fileOps recordOps = persist::osFileOps();
  // Called with the process just let run, before it is checked against its
  // ownership record (tests use it to order the process's own end before
  // that check).
  std::function<void(const ownedCommand&)> started = nullptr;
};

// setup::ReadOllamaModelsWithTimeout with the options' probe time-out.
core::Result<std::vector<std::string>> readOllamaModelsForPlatform(const core::Context& ctx, std::string_view ollamaURL,
                                                                   const ollamaOptions& options = {});

// Sets the first-run phase of the hardware-wait notice (nothing without a
// record) and prints its sentence as a line on stdout.
void announceOllamaHardwareWait(server::FirstRunSetup* progress, Writer& stdout);

// Waits until the model list answers; "The model server (Ollama) did not
// answer within <readiness>" (httpclient::DidNotAnswerWithin) after the
// deadline, errLauncherCancelled when ctx ends. The
// hardware notice is given once, at the first failed check.
core::Error waitForListeningOllama(const core::Context& ctx, std::string_view ollamaURL,
                                   server::FirstRunSetup* progress, Writer& stdout, const ollamaOptions& options = {});

// Makes sure an Ollama answers on ollamaURL: nullopt when one the launcher
// did not start answers (used unchanged), the started command when the
// launcher started it and proved its port (its record stays). Failures are
// one error with the launcher's message, joined with a stop's error when a
// started process had to be stopped.
core::Result<std::optional<ownedCommand>> ensureOllamaRunning(const core::Context& ctx, const std::string& appRoot,
                                                              const std::string& stateRoot, const std::string& path,
                                                              server::FirstRunSetup* progress,
                                                              std::string_view ollamaURL, Writer& stdout,
                                                              Writer& stderr, const ollamaOptions& options = {});

struct preparedOllama {
  // The executable found; "" when an Ollama answering the model list was
  // adopted without one (its models are then pulled over HTTP).
  std::string path;
  // Present only when this call started Ollama.
  std::optional<ownedCommand> process;
};
// Locates Ollama (waiting, announcing once, for it to be installed or to
// answer), then ensureOllamaRunning. errLauncherCancelled when ctx ends.
core::Result<preparedOllama> prepareOllama(const core::Context& ctx, const std::string& appRoot,
                                           const std::string& stateRoot, std::string_view ollamaURL,
                                           server::FirstRunSetup* progress, Writer& stdout, Writer& stderr,
                                           const ollamaOptions& options = {});

}  // namespace vemo::launcher
