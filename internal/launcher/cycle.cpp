#include "internal/launcher/cycle.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/core/task_group.h"
#include "internal/launcher/browser.h"
#include "internal/launcher/install_stamp.h"
#include "internal/launcher/install_verify.h"
#include "internal/launcher/launcher_log.h"
#include "internal/launcher/launcher_owner.h"
#include "internal/launcher/library_recovery.h"
#include "internal/launcher/manifest_preload.h"
#include "internal/launcher/model_pull.h"
#include "internal/launcher/ollama_service.h"
#include "internal/launcher/ownership.h"
#include "internal/launcher/port_probe.h"
#include "internal/launcher/qdrant_service.h"
#include "internal/launcher/qdrant_watch.h"
#include "internal/launcher/server_run.h"
#include "internal/launcher/service_command.h"
#include "internal/launcher/service_record.h"
#include "internal/launcher/version.h"
#include "internal/platform/env.h"
#include "internal/platform/signals.h"
#include "internal/server/first_run.h"
#include "internal/server/local_ai.h"
#include "internal/server/search_index.h"
#include "internal/store/index_watch.h"

namespace vemo::launcher {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVerifyInterrupted =
    "VE MO installer verification was interrupted before the bounded proof completed — re-run the installer's "
    "verification";
constexpr std::string_view kStoppedNothingBroken =
    "Stopped. Nothing is broken — open VE MO again and it carries on from where it got to.";

// The clean-up of a cycle: the steps registered so far run in reverse
// order of registration on every way out.
class cleanupSteps {
 public:
  cleanupSteps() = default;
  cleanupSteps(const cleanupSteps&) = delete;
  cleanupSteps& operator=(const cleanupSteps&) = delete;
  void push(std::function<void()> f) { steps_.push_back(std::move(f)); }
  ~cleanupSteps() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

bool endedByCancel(const core::Context& ctx, const core::Error& err) {
  return ctx.Err() || err.Is(errLauncherCancelled);
}

// Install-verify mode never waits for a person: no executable found and
// nothing answering at ollama_url means there is no Ollama to prove.
bool ollamaAbsent(const core::Context& ctx, const std::string& appRoot, const std::string& ollamaURL) {
  if (locateLauncherOllama(appRoot)) return false;
  return !healthyURL(ctx, ollamaURL + "/api/version", 2 * core::Second);
}

}  // namespace

launcherCycleInputs processCycleInputs(const std::vector<std::string>& args) {
  launcherCycleInputs in;
  in.appRoot = baseDir();
  in.args = args;
  in.installed = runningInstalled(in.appRoot);
  in.getenv = [](std::string_view key) { return platform::Getenv(key); };
  in.stdout = &Stdout();
  in.stderr = &Stderr();
  return in;
}

std::string cleanLauncherDiagnostic(const core::Error& err) {
  if (!err) return "unknown";
  std::string s = err.message();
  for (char& c : s) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return std::string(core::TrimSpace(out));
}

std::string launcherStartupFailureText(const launcherStartupFailure& failure) {
  using enum launcherStartupStage;
  switch (failure.stage) {
    case launcherStartupConfig:
      return fmt::format("VE MO could not read a safe config.json: {}\n", failure.err.message());
    case launcherStartupServiceURL:
      return fmt::format("VE MO launcher requires {} to stay on this computer: {}\n", failure.service,
                         failure.err.message());
    case launcherStartupWritable:
      break;
  }
  return "VE MO cannot start from this read-only location. Copy the VE MO folder to your computer first, then open "
         "it from the copy.\n" +
         cleanLauncherDiagnostic(failure.err) + "\n";
}

int runLauncherCycle(const launcherCycleInputs& in) {
  Writer& plainOut = *in.stdout;
  Writer& plainErr = *in.stderr;
  // 1. The modes of this cycle: install-verify only for exactly "1";
  // repair, which wins, for exactly one argument "--repair".
  const bool repair = in.args.size() == 1 && in.args[0] == "--repair";
  // The library repair on demand, for exactly one argument "--repair-library".
  const bool repairLibrary = in.args.size() == 1 && in.args[0] == "--repair-library";
  const bool installVerify = !repair && !repairLibrary && in.getenv("VEMO_INSTALL_VERIFY") == "1";

  auto report = [](Writer& err, const launcherStartupFailure& failure) {
    err.Write(launcherStartupFailureText(failure));
    return 1;
  };

  // 2. The application folder's own config.json, strictly.
  launcherStartup appStartup = prepareLauncherStartup(in.appRoot, alwaysWritable);
  if (appStartup.failure) return report(plainErr, *appStartup.failure);

  // 3. The state folder.
  stateHooks hooks = defaultStateHooks(in.installed);
  hooks.getenv = in.getenv;
  auto layout = resolveApplicationLayout(in.appRoot, hooks);
  if (!layout) {
    return report(plainErr, {launcherStartupStage::launcherStartupWritable, "", layout.error()});
  }
  const std::string stateRoot = layout->StateRoot;

  // 4. The launcher log; closed last on every way out.
  launcherWriters writers = launcherDiagnosticWriters(stateRoot, plainOut, plainErr);
  struct closeLog {
    std::function<void()> f;
    ~closeLog() { f(); }
  } closeAtEnd{writers.close};
  Writer& out = *writers.out;
  Writer& err = *writers.err;

  // 5. Seeding of a separate state folder.
  if (core::Error e = initializeApplicationState(*layout)) {
    return report(err, {launcherStartupStage::launcherStartupWritable, "", e});
  }

  // 6. The state folder's config.json (seeded or the person's) and a probe.
  launcherStartup stateStartup = prepareLauncherStartup(stateRoot, verifyWritableLocation);
  if (stateStartup.failure) return report(err, *stateStartup.failure);
  const config::Config& cfg = stateStartup.cfg;
  const std::string appURL = "http://" + std::string(core::TrimSpace(cfg.ListenAddr));

  // 9. The install stamp.
  bool packagedSetup = false;
  if (!installVerify && !repair && !repairLibrary) {
    if (core::Error refusal = verifyLauncherInstallStamp(installStampRoot(*layout), appCommit(), "linux",
                                                         launcherGOARCH())) {
      if (locateInstaller(in.appRoot).Kind == installerPointerKind::installerBeside) {
        printSetupIncomplete(err, in.appRoot, refusal);
        return 1;
      }
      if (!packagedRunStampAccepted(*layout, appCommit(), "linux", launcherGOARCH())) {
        Fprintln(out,
                 "VE MO is setting up this folder for its first run; it checks its services once and records the "
                 "result.");
        packagedSetup = true;
      }
    }
  }

  // What the clean-up steps refer to outlives them: declared first.
  core::TaskGroup tasks;
  std::optional<ownedCommand> verifyOllama;
  cleanupSteps cleanup;
  // 10. The signal context; its end is the last clean-up step but the log.
  platform::NotifyContextResult signals = platform::NotifyContext(core::Context::Background());
  cleanup.push(signals.stop);

  // 11. Repair: only the models.
  if (repair) return runLauncherModelRepair(signals.ctx, in.appRoot, stateRoot, cfg, out, err);

  // 12. The folder's single owner.
  auto ownership = acquireLauncherOwnership(stateRoot);
  if (!ownership) {
    Fprintln(err, "VE MO could not verify whether this folder is already starting; no services were changed.");
    Fprintf(err, "Support code: {}\n", launcherOwnershipSupportCode(ownership.error()));
    return 1;
  }
  if (ownership->existing && repairLibrary) {
    Fprintln(err, "VE MO is running for this folder; close it first, then run vemo --repair-library again.");
    return 1;
  }
  if (ownership->existing) return existingLauncherOwnerExit(signals.ctx, appURL, installVerify, out, err);
  cleanup.push([path = ownership->owner.recordPath, raw = ownership->owner.recordRaw] {
    removeLauncherServiceRecordIfSame(path, raw);
  });

  // 13. The page's port must be free.
  auto taken = qdrantPortListening(signals.ctx, appURL);
  if (!taken && signals.ctx.Err() && !repairLibrary && !installVerify) {
    Fprintln(out, stoppedBeforeServingLine);
    return 0;
  }
  if (!taken) {
    Fprintln(err, "VE MO could not safely check its browser port; try again after closing other local apps.");
    return 1;
  }
  if (*taken && repairLibrary) {
    Fprintf(err, "{} is in use: VE MO may be running for this folder; close it first, then run vemo --repair-library "
            "again.\n", appURL);
    return 1;
  }
  if (*taken) {
    Fprintf(err, "Another app is already using {}. Stop it before starting this VE MO folder.\n", appURL);
    return 1;
  }

  // The library repair on demand: the folder's Qdrant, the repair, the stop.
  if (repairLibrary) return runLibraryRepairCommand(signals.ctx, in.appRoot, stateRoot, cfg, out, err);

  // 14. Normal mode: the first-run record (Ollama follows the page).
  // Install-verify mode: Ollama and the models now, before Qdrant.
  std::shared_ptr<server::FirstRunSetup> firstRun;
  // The server's jobs wait for this word before they use the local AI.
  auto localAI = std::make_shared<server::LocalAIReadiness>();
  if (!installVerify) {
    firstRun = std::make_shared<server::FirstRunSetup>();
    server::FirstRunSetup::SetPhase(firstRun.get(), "Opening VE MO", "Local setup continues after this page opens.");
  } else {
    if (ollamaAbsent(signals.ctx, in.appRoot, cfg.OllamaURL)) {
      Fprintln(err, "VE MO installer verification could not find Ollama.");
      return 1;
    }
    auto ollama = prepareOllama(signals.ctx, in.appRoot, stateRoot, cfg.OllamaURL, nullptr, out, err);
    if (!ollama) {
      Fprintln(err, endedByCancel(signals.ctx, ollama.error()) ? std::string(kVerifyInterrupted)
                                                                : ollama.error().message());
      return 1;
    }
    verifyOllama = std::move(ollama->process);
    // 15. An Ollama started here and not yet handed over is stopped on
    // every way out.
    cleanup.push([&verifyOllama] {
      if (!verifyOllama) return;
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 8s);
      core::CancelScope release(cancel);
      (void)stopOwnedCommand(ctx, &*verifyOllama);
    });
    auto missing = prepareConfiguredModels(signals.ctx, ollama->path, cfg, nullptr, out, err);
    if (!missing) {
      if (endedByCancel(signals.ctx, missing.error())) {
        Fprintln(out, "");
        Fprintln(out, kStoppedNothingBroken);
        Fprintln(err, kVerifyInterrupted);
      } else {
        Fprintln(err, missing.error().message());
      }
      return 1;
    }
    announceMissingModels(out, *missing);
    localAI->Ready();
  }

  // The manifest is read while the search index starts: neither waits for
  // the other, and on a large library the read is the longest step before
  // the page. Relative data folders are under the state folder, as the
  // server run resolves them.
  std::string dataDir = cfg.DataDir;
  if (!core::filepath::IsAbs(dataDir)) dataDir = core::filepath::Join(stateRoot, dataDir);
  std::unique_ptr<manifestPreload> preloaded = manifestPreload::Start(dataDir);

  // 16. The private Qdrant.
  auto qdrant = startNativeQdrant(signals.ctx, in.appRoot, stateRoot, cfg.QdrantURL, out);
  if (!qdrant) {
    if (signals.ctx.Err()) {
      if (!installVerify) {
        Fprintln(out, stoppedBeforeServingLine);
        return 0;
      }
      Fprintln(err, kVerifyInterrupted);
      return 1;
    }
    Fprintln(err, qdrant.error().message());
    return 1;
  }

  // 17. The services controller: Ollama first, then Qdrant, once. The
  // Qdrant is watched from here on: one that ends while VE MO serves is
  // started again.
  watchedQdrant watched = watchedFrom(**qdrant);
  auto searchIndex = std::make_shared<server::SearchIndexRestarts>();
  // Shared by the served clients and the watch, which stops an index that
  // holds their requests without answering, so that it starts again.
  std::shared_ptr<store::IndexWatch> indexWatch = store::IndexWatch::New();
  auto services = std::make_shared<launcherServicesController>(std::move(*qdrant), true, &plainErr);
  if (verifyOllama) {
    services->adoptOllama(std::move(verifyOllama));
    verifyOllama.reset();
  }
  cleanup.push([services] {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 25s);
    core::CancelScope release(cancel);
    (void)services->prepare(ctx);
  });

  // 18. The server's process record goes through the options, never
  // through this process's environment.
  serverRunOptions options;
  options.launcherMode = true;
  options.qdrantShutdown = services.get();
  options.launcherConfig = &cfg;
  options.runContext = &signals.ctx;
  options.appRoot = in.appRoot;
  options.stateRoot = stateRoot;
  options.firstRun = firstRun;
  options.localAI = localAI;
  options.searchIndex = searchIndex;
  options.indexWatch = indexWatch;
  options.pidFile = core::filepath::Join(stateRoot, "data", "vemo.pid");
  options.preloadedManifest = preloaded.get();
  options.demoServices = std::string(core::TrimSpace(in.getenv("VEMO_DEMO_SERVICES")));
  if (!options.demoServices.empty()) Fprintln(out, options.demoServices);

  // 19. The cycle context, cancelled first on every way out; the tasks
  // started on it are joined right after.
  auto [cycleCtx, cancelCycle] = core::WithCancel(signals.ctx);
  cleanup.push([cancelCycle = cancelCycle, &tasks] {
    cancelCycle();
    tasks.Wait();
  });

  // 20. The background tasks.
  tasks.Start([ctx = cycleCtx, services, watched, &in, stateRoot, qdrantURL = cfg.QdrantURL, searchIndex, indexWatch,
               &out, &err]() mutable {
    qdrantWatchOptions watchOptions;
    watchOptions.index = indexWatch;
    watchOwnedQdrant(ctx, *services, std::move(watched), in.appRoot, stateRoot, qdrantURL, searchIndex, out, err,
                     watchOptions);
  });
  core::Chan<core::Error> verdict(1);
  if (!installVerify) {
    core::Chan<std::monostate> windowOpened(1);
    tasks.Start([ctx = cycleCtx, appURL, &out, windowOpened] {
      openBrowserWhenReadyAndSignal(ctx, appURL, out, [windowOpened] { windowOpened.Close(); });
    });
    tasks.Start(
        [ctx = cycleCtx, windowOpened, &in, stateRoot, packagedSetup, services, cfg, firstRun, localAI, &out, &err] {
          runWindowsSetupAfterWindow(ctx, windowOpened, in.appRoot, stateRoot, packagedSetup, *services, cfg,
                                     firstRun.get(), localAI.get(), out, err);
        });
  } else {
    tasks.Start([ctx = cycleCtx, appURL, &out, verdict, stop = signals.stop] {
      core::Error result = verifyRunningAppForInstaller(ctx, appURL, out);
      (void)verdict.TrySend(result);
      if (result) stop();
    });
  }

  // 21. The server.
  const int code = runServer(options, {}, out, err);

  // 22. Install-verify mode: the probe's verdict. A server that ended well
  // ended on the probe's own shutdown request, whose reply may still be on
  // its way to the probe on a busy machine: the probe gets the bound of that
  // request to read it before the cycle's end cancels it. A server that
  // failed, or a signal, ends the probe at once.
  if (installVerify) {
    core::Result<core::Error> result = std::unexpected(core::ErrChanEmpty);
    if (code == 0 && !signals.ctx.Err()) result = verdict.RecvFor(installVerifyTiming{}.shutdown);
    signals.stop();
    if (!result) result = verdict.RecvFor(5s);
    if (!result) {
      Fprintln(err, "VE MO installer verification did not return a final result.");
      return 1;
    }
    if (*result) {
      Fprintf(err, "VE MO installer verification failed: {}\n", result->message());
      return 1;
    }
    if (code != 0) return code;
    Fprintln(out, "VE MO installer verification passed; no browser was opened.");
    return 0;
  }
  // 23.
  return code;
}

void runWindowsSetupAfterWindow(const core::Context& ctx, const core::Chan<std::monostate>& windowOpened,
                                const std::string& appRoot, const std::string& stateRoot, bool packagedSetup,
                                launcherServicesController& services, const config::Config& cfg,
                                server::FirstRunSetup* progress, server::LocalAIReadiness* localAI, Writer& stdout,
                                Writer& stderr) {
  // 1. Nothing until the page was opened.
  std::optional<std::monostate> opened;
  if (core::Select(ctx, {core::SelectRecv(windowOpened, opened)}) == core::kSelectNone) return;
  // 2-3. Ollama.
  server::FirstRunSetup::SetPhase(progress, "Starting local AI", "Waiting for Ollama to answer on this computer.");
  auto ollama = prepareOllama(ctx, appRoot, stateRoot, cfg.OllamaURL, progress, stdout, stderr);
  if (!ollama) {
    if (endedByCancel(ctx, ollama.error())) return;
    Fprintln(stderr, ollama.error().message());
    server::FirstRunSetup::Fail(progress, "Local AI setup stopped", cleanLauncherDiagnostic(ollama.error()));
    if (localAI != nullptr) localAI->GaveUp();
    return;
  }
  // 4. A started Ollama belongs to the services controller from here on;
  // from now on an answer on its address is this run's own local AI.
  services.adoptOllama(std::move(ollama->process));
  if (localAI != nullptr) localAI->Ready();
  // 5. The packaged first setup.
  if (packagedSetup) {
    server::FirstRunSetup::SetPhase(progress, "Verifying local setup",
                                    "Checking the local AI and private search index before recording setup.");
    packagedRunOptions packaged;
    if (auto key = readQdrantAPIKey(stateRoot); key && *key) packaged.qdrantAPIKey = **key;
    if (core::Error e = completePackagedRunSetup(ctx, stateRoot, appCommit(), "linux", launcherGOARCH(), cfg, packaged)) {
      if (endedByCancel(ctx, e)) {
        Fprintln(stdout, "");
        Fprintln(stdout, kStoppedNothingBroken);
        return;
      }
      const std::string clean = cleanLauncherDiagnostic(e);
      Fprintf(stderr, "VE MO could not complete its verified packaged setup: {}\n", clean);
      server::FirstRunSetup::Fail(progress, "Local setup needs attention", clean);
      return;
    }
    Fprintln(stdout, "VE MO checked its services and recorded this folder's setup.");
  }
  // 6-7. The models.
  auto missing = prepareConfiguredModels(ctx, ollama->path, cfg, progress, stdout, stderr);
  if (!missing) {
    if (endedByCancel(ctx, missing.error())) {
      Fprintln(stdout, "");
      Fprintln(stdout, kStoppedNothingBroken);
      return;
    }
    Fprintln(stderr, missing.error().message());
    server::FirstRunSetup::Fail(progress, "Model setup stopped", cleanLauncherDiagnostic(missing.error()));
    return;
  }
  announceMissingModels(stdout, *missing);
}

}  // namespace vemo::launcher
