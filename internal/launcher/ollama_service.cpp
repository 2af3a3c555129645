/*
 * Settles which Ollama serves the launcher: one already answering, or one it starts itself.
 * prepareOllama loops over the search for an executable and hands the path to ensureOllamaRunning,
 * which looks first at a saved record, then at the port, and only then starts a process. That
 * process is held until its record is on disk, then released, then polled until the model list
 * answers and the port proves to be its own. The ownedCommand travels outward through the results,
 * and an empty optional means that there is no process of the launcher's own.
 */
#include "internal/launcher/ollama_service.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/httpclient/no_answer.h"
#include "internal/launcher/browser.h"
#include "internal/launcher/config_checks.h"
#include "internal/launcher/executable_safety.h"
#include "internal/launcher/identity.h"
#include "internal/launcher/ownership.h"
#include "internal/launcher/port_probe.h"
#include "internal/launcher/service_command.h"
#include "internal/platform/arch.h"
#include "internal/platform/env.h"
#include "internal/platform/file.h"
#include "internal/platform/filepath.h"
#include "internal/platform/process.h"
#include "internal/server/first_run.h"

namespace vemo::launcher {

namespace {

// A failed stat counts as absent, so an unreadable pinned runtime leads to the general search and
// not to an error.
bool existsNotFolder(const setup::StatFunc& stat, const std::string& path) {
  auto info = stat(path);
  return info && !info->IsDir;
}

core::Error message(std::string_view text) { return core::NewError(std::string(text)); }

}  // namespace

std::string launcherGOARCH() { return std::string(platform::GOARCH()); }

std::string bundledOllamaPath(const std::string& base, std::string_view goos, std::string_view goarch) {
  if (goos != "linux" || (goarch != "amd64" && goarch != "arm64")) return "";
  // With base "/opt/vemo" and arm64 this gives
  // "/opt/vemo/runtime/ollama-v0.32.0-linux-arm64/bin/ollama".
  return core::filepath::Join(base, "runtime", fmt::format("ollama-{}-linux-{}", pinnedOllamaVersion, goarch), "bin",
                              "ollama");
}

core::Result<std::string> locateLauncherOllama(const std::string& base, std::string_view goos, std::string_view goarch,
                                               const setup::LookPathFunc& lookup, const setup::GetenvFunc& getenv,
                                               const setup::StatFunc& stat) {
  // Tested before the pinned runtime, so that a path the person chose is not shadowed by it. A
  // value of blanks alone counts as unset.
  if (!core::TrimSpace(getenv(setup::EnvOllamaPath)).empty()) return setup::LocateOllama(goos, lookup, getenv, stat);
  // The empty path is ruled out before the stat. A pinned path that is missing or is a folder
  // falls through to the general search.
  if (std::string pinned = bundledOllamaPath(base, goos, goarch); !pinned.empty() && existsNotFolder(stat, pinned)) {
    return pinned;
  }
  return setup::LocateOllama(goos, lookup, getenv, stat);
}

core::Result<std::string> locateLauncherOllama(const std::string& base) {
  // The system is fixed to "linux"; only the processor is looked up at run time.
  return locateLauncherOllama(
      base, "linux", launcherGOARCH(), [](const std::string& name) { return platform::LookPath(name); },
      [](std::string_view key) { return platform::Getenv(key); },
      [](const std::string& path) -> core::Result<setup::FileInfo> {
        auto info = platform::Stat(path);
        if (!info) return std::unexpected(info.error());
        return setup::FileInfo{info->IsDir()};
      });
}

core::Result<std::string> launcherFolderProfile(const std::string& base, std::string_view prefix) {
  // The record is loaded and written with this profile, so one folder must give the same hash on
  // each run. A relative spelling, a link or a "." part would otherwise change it.
  auto abs = platform::Abs(base);
  if (!abs) return std::unexpected(abs.error());
  std::string path = *abs;
  // A failure here is not an error: the absolute path is hashed as it is.
  if (auto resolved = platform::EvalSymlinks(path)) path = *resolved;
  path = core::filepath::Clean(path);
  return fmt::format("{}-{}", prefix, core::SHA256Hex(path));
}

core::Result<std::vector<std::string>> readOllamaModelsForPlatform(const core::Context& ctx, std::string_view ollamaURL,
                                                                   const ollamaOptions& options) {
  return setup::ReadOllamaModelsWithTimeout(ctx, ollamaURL, options.probeTimeout);
}

void announceOllamaHardwareWait(server::FirstRunSetup* progress, Writer& stdout) {
  server::FirstRunSetup::SetPhase(progress, ollamaHardwareWaitPhase, ollamaHardwareWaitNotice);
  Fprintln(stdout, ollamaHardwareWaitNotice);
}

core::Error waitForListeningOllama(const core::Context& ctx, std::string_view ollamaURL,
                                   server::FirstRunSetup* progress, Writer& stdout, const ollamaOptions& options) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + options.readiness.Chrono();
  bool announced = false;
  for (;;) {
    // The probe comes before the cancel and deadline checks, so at least one request is made and
    // an answer wins over a wait that has just run out.
    if (readOllamaModelsForPlatform(ctx, ollamaURL, options)) return {};
    if (ctx.Err()) return errLauncherCancelled;
    if (!announced) {
      announceOllamaHardwareWait(progress, stdout);
      announced = true;
    }
    // Checked only between probes, so the wait can overrun: with the defaults, a probe begun just
    // after 120 s may take its 12 s and end the wait at about 132 s.
    if (std::chrono::steady_clock::now() >= deadline) {
      return core::NewError(httpclient::DidNotAnswerWithin(
          "The model server (Ollama)", std::chrono::duration_cast<std::chrono::milliseconds>(options.readiness.Chrono())));
    }
    if (waitContext(ctx, options.listeningPoll)) return errLauncherCancelled;
  }
}

// Until step 7 no new process exists and a failure can simply return. After it, a failure goes
// through fail, except where the process has already ended and there is nothing to stop.
core::Result<std::optional<ownedCommand>> ensureOllamaRunning(const core::Context& ctx, const std::string& appRoot,
                                                              const std::string& stateRoot, const std::string& path,
                                                              server::FirstRunSetup* progress,
                                                              std::string_view ollamaURLView, Writer& stdout,
                                                              Writer& stderr, const ollamaOptions& options) {
  using R = core::Result<std::optional<ownedCommand>>;
  const std::string ollamaURL(ollamaURLView);
  const std::string cannotCheck = "VE MO could not safely check the configured Ollama port.";
  const std::string unverified = "VE MO could not verify its saved Ollama ownership; no process was changed.";

  // 1-2. This folder's profile and a saved service of it.
  auto profile = launcherFolderProfile(appRoot, ollamaProfilePrefix);
  if (!profile) return std::unexpected(message("VE MO could not identify its folder for safe Ollama ownership."));
  const std::string recordPath = core::filepath::Join(stateRoot, std::string(ollamaRecordName));
  // Three outcomes: an error ends the call before any process is touched, an empty value leads to
  // the port check, and a service leads to the restart.
  auto saved = loadLauncherOwnedService(recordPath, path, *profile);
  if (!saved) return std::unexpected(message(unverified));

  if (*saved) {
    // 3. A saved Ollama of this folder is always restarted, never adopted.
    Fprintln(stdout, "Restarting this folder's saved Ollama service...");
    {
      // Built on the background context, not on ctx, so that a cancelled cycle does not cut the
      // stop short; the 5 s budget bounds it instead.
      auto [stopCtx, cancel] = core::WithTimeout(core::Context::Background(), options.restartStopBudget.Chrono());
      // Its last thread is waited for below, saying so.
      core::Error err = stopOwnedCommand(stopCtx, &**saved, {.leaveExiting = true});
      cancel();
      if (err) return std::unexpected(message("VE MO could not safely restart its saved Ollama service."));
    }
    // Its last thread may still hold the port after its main thread ended;
    // a port still taken once it is gone is another program's.
    core::Error gone = waitForServiceGone(ctx, **saved, ollamaURL, options.goneWait, [&] {
      Fprintln(stdout, "Waiting for the earlier Ollama service to finish stopping...");
    });
    // Cancellation is sorted out first, or it would be reported as a failed port check.
    if (gone.Is(errLauncherCancelled)) return std::unexpected(errLauncherCancelled);
    if (gone && !gone.Is(errServiceStillStopping)) return std::unexpected(message(cannotCheck));
    // No error means that the process is gone and the port is free, so control falls through to
    // the start at step 5. The only error left here is errServiceStillStopping.
    if (gone) {
      // Tells apart the two reasons for a wait that ran out: the old process is still there, or it
      // is gone and the port is held by something else. The recorded start time goes along because
      // the system can reuse a PID.
      if (recordedProcessState((*saved)->record.PID, (*saved)->record.Started) != recordedProcess::gone) {
        return std::unexpected(message("VE MO could not safely restart its saved Ollama service."));
      }
      // The other listener gets the full readiness time and is adopted if it answers the model
      // list.
      if (core::Error err = waitForListeningOllama(ctx, ollamaURL, progress, stdout, options)) {
        if (err.Is(errLauncherCancelled)) return std::unexpected(err);
        return std::unexpected(
            message("Another program is already using the configured Ollama port; stop it, then try again."));
      }
      return std::optional<ownedCommand>();
    }
  } else {
    // 4. Something already listening is waited for and adopted.
    auto listening = qdrantPortListening(ctx, ollamaURL);
    // A probe that failed because ctx ended is reported as cancellation, not as trouble with the
    // port.
    if (!listening) {
      if (ctx.Err()) return std::unexpected(errLauncherCancelled);
      return std::unexpected(message(cannotCheck));
    }
    // A taken port is waited on even when no model list comes yet, since a second server could not
    // bind the same address.
    if (*listening) {
      if (core::Error err = waitForListeningOllama(ctx, ollamaURL, progress, stdout, options)) {
        if (err.Is(errLauncherCancelled)) return std::unexpected(err);
        return std::unexpected(core::Errorf("{}, though a program listens on its port.", err));
      }
      return std::optional<ownedCommand>();
    }
  }

  // 5. Start: no record may be in the way.
  if (auto info = platform::Lstat(recordPath); info) {
    // Lstat does not follow links, so even a dangling link at this name stops the start; a look-up
    // that follows links would report it as not existing.
    return std::unexpected(message(unverified));
  } else if (!info.error().Is(core::ErrNotExist)) {
    return std::unexpected(message("VE MO could not read its saved Ollama ownership."));
  }
  // Needed only where this executable is about to run; the adopting returns above do not come this
  // far.
  if (core::Error err = checkLaunchableExecutable(path)) {
    return std::unexpected(
        core::Errorf("VE MO will not start {}: other accounts on this computer can change it.", path));
  }
  Fprintln(stdout, "Starting Ollama for private local AI...");
  // Worked out before the start, so that an unusable address fails while there is no process to
  // stop.
  auto host = serviceHost(ollamaURL);
  if (!host) return std::unexpected(message("VE MO could not use the Ollama address in config.json."));

  // 7. The process, its output on the console only.
  Writer& console = consoleOnly(stderr);
  // Compares the addresses of the writer objects: Stderr gives descriptor 2, Stdout gives 1, and
  // another writer gives -1 for no console.
  const int consoleFd = &console == &Stderr() ? 2 : &console == &Stdout() ? 1 : -1;
  platform::ServiceCommand cmd;
  cmd.Path = path;
  cmd.Args = {path, "serve"};
  // OLLAMA_HOST is taken from the same address the probes below ask, so server and probes must
  // meet. The q8_0 cache type depends on flash attention, so those two settings belong together.
  cmd.Env = withEnvironment(platform::Environ(), {{"OLLAMA_KEEP_ALIVE", "30m"},
                                                  {"OLLAMA_MAX_LOADED_MODELS", "2"},
                                                  {"OLLAMA_NUM_PARALLEL", "1"},
                                                  {"OLLAMA_FLASH_ATTENTION", "1"},
                                                  {"OLLAMA_KV_CACHE_TYPE", "q8_0"},
                                                  {"OLLAMA_HOST", *host}});
  // The service's output goes straight to the console descriptor behind the
  // diagnostic writer (never through the launcher log); to nowhere when
  // that writer has no console.
  cmd.StdoutFd = consoleFd;
  cmd.StderrFd = consoleFd;
  // Held before its exec until its record exists (see step 8).
  cmd.Held = true;
  auto started = startOwnedCommand(std::move(cmd));
  if (!started) return std::unexpected(message("VE MO could not start Ollama; open Ollama, then try again."));
  ownedCommand owned = std::move(*started);

  // 8. From here every failure stops the started process.
  auto fail = [&owned](core::Error failure) -> R {
    // Works on owned by reference, so it must not be called after owned has been moved into the
    // successful result.
    return std::unexpected(stopOwnedCommandAfterFailure(&owned, failure));
  };
  // The record is written while the process waits before its exec, so a
  // launcher killed before it exists leaves no unrecorded Ollama behind
  // (one the next start would adopt and never stop).
  if (writeLauncherServiceRecord(recordPath, path, *profile, owned, options.recordOps)) {
    // The process is still held before its exec, so it is stopped without having run Ollama.
    return fail(message("VE MO could not establish safe ownership of Ollama; it was stopped."));
  }
  // Lets the held process go on to its exec; this must follow the record, or the hold would
  // protect nothing.
  if (core::Error err = releaseOwnedCommand(owned, options.recordOps, options.started)) {
    // An Ollama that ends at once cannot be matched to its record any more:
    // it stopped before it was ready, which says more than an ownership
    // failure.
    if (err.Is(errServiceEndedAtStart)) {
      // Returned without fail, because the process has ended by itself.
      return std::unexpected(message("Ollama stopped before it was ready; open Ollama, then try again."));
    }
    if (launcherOwnershipSupportCode(err).empty()) {
      return fail(message("VE MO could not start Ollama; open Ollama, then try again."));
    }
    return fail(message("VE MO could not establish safe ownership of Ollama; it was stopped."));
  }

  // 10. Readiness: the model list answers and the process owns the port.
  const auto deadline = std::chrono::steady_clock::now() + options.readiness.Chrono();
  bool announced = false;
  for (;;) {
    // Checked before the probe, so that an early exit is reported at once and not after the whole
    // readiness time. Len and Closed only look, which leaves the exit result in the channel.
    if (owned.done && (owned.done->Len() > 0 || owned.done->Closed())) {
      // The record now names a process that has ended, and a file left at that path can block a
      // later start at step 5.
      removeLauncherServiceRecordIfSame(owned.recordPath, owned.recordRaw);
      return std::unexpected(message("Ollama stopped before it was ready; open Ollama, then try again."));
    }
    // An answer alone proves little, as another program may have taken the port first; the
    // listener's owner is asked for as well.
    if (auto models = readOllamaModelsForPlatform(ctx, ollamaURL, options)) {
      auto owns = launcherOwnedServiceOwnsListener(owned, ollamaURL);
      if (!owns)
        return fail(message("VE MO could not prove that its new Ollama service owns the configured local port."));
      // Three outcomes: an error stops the process, true hands it to the caller, and false polls
      // again until the deadline, since the answer came from a different listener.
      if (*owns) return std::optional<ownedCommand>(std::move(owned));
    } else if (!announced && !connectionRefused(models.error())) {
      // A list refused at the connection came before the port opened, even
      // when the port is open by now: no sign of a hardware search. One
      // that failed otherwise while the port is open is.
      auto listening = qdrantPortListening(ctx, ollamaURL);
      // A failed port check is passed over here, because it decides only about the notice and not
      // about readiness.
      if (listening && *listening) {
        announceOllamaHardwareWait(progress, stdout);
        announced = true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(
          message("Ollama did not become ready after hardware discovery retries; open Ollama, then try again."));
    }
    // Cancellation also goes through fail, so a half-ready Ollama is stopped and not left running.
    if (waitContext(ctx, options.readyPoll)) return fail(errLauncherCancelled);
  }
}

// Each round repeats the whole search, so an Ollama installed during the wait is picked up. An
// executable takes precedence over a server that merely answers.
core::Result<preparedOllama> prepareOllama(const core::Context& ctx, const std::string& appRoot,
                                           const std::string& stateRoot, std::string_view ollamaURL,
                                           server::FirstRunSetup* progress, Writer& stdout, Writer& stderr,
                                           const ollamaOptions& options) {
  bool announced = false;
  for (;;) {
    auto path = options.locate ? options.locate() : locateLauncherOllama(appRoot);
    // An error of the search, whatever its kind, counts as not found and keeps the loop going.
    if (path) {
      auto running = ensureOllamaRunning(ctx, appRoot, stateRoot, *path, progress, ollamaURL, stdout, stderr, options);
      // A failed start ends the call; only the search is repeated.
      if (!running) return std::unexpected(running.error());
      return preparedOllama{*path, std::move(*running)};
    }
    // No executable, but an Ollama answering the model list is used as it is.
    if (readOllamaModelsForPlatform(ctx, ollamaURL, options)) return preparedOllama{};
    // Checked before the announcement, so that a cancelled cycle does not open a browser.
    if (ctx.Err()) return std::unexpected(errLauncherCancelled);
    if (!announced) {
      Fprintf(stdout,
              "VE MO needs Ollama for private local AI; install it from {}, and VE MO will continue automatically.\n",
              options.downloadPage);
      if (options.openURL) {
        options.openURL(options.downloadPage);
      } else {
        (void)openBrowserURL(options.downloadPage, defaultBrowserHooks());
      }
      // Set whether or not the browser opened, or a new page would be tried at every search, 2 s
      // apart by default.
      announced = true;
    }
    if (waitContext(ctx, options.searchPause)) return std::unexpected(errLauncherCancelled);
  }
}

}  // namespace vemo::launcher
