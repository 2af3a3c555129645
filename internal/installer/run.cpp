/*
 * Takes the installer from its command line to an exit code. run settles on one mode and either
 * prints something, looks at an existing install or calls runInstall, which checks the computer,
 * places the files, proves the search engine, sets up Ollama, grades the outcome and writes the
 * report and stamp, in that order. The stages are reached through function slots in
 * runDependencies, which are tested before use and filled by defaultRunDependencies. A failed
 * requirement or placement ends the run at once, while a failed engine or Ollama stage is normally
 * carried into the grade, so that the written report can tell of it.
 */
#include "internal/installer/run.h"

#include "internal/core/filepath.h"
#include "internal/core/flags.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/installer/anchor_check.h"
#include "internal/installer/artifact_writer.h"
#include "internal/installer/failure_report.h"
#include "internal/installer/grading.h"
#include "internal/installer/ollama_setup.h"
#include "internal/installer/paths.h"
#include "internal/installer/payload_source.h"
#include "internal/platform/file.h"
#include "internal/platform/folders.h"
#include "internal/platform/system.h"

namespace vemo::installer {

namespace {

// These three promises hold only until d.Install is called; a message for a later stage must
// describe what is on the disk by then.
constexpr std::string_view nothingChanged = "No files were changed.\n";
constexpr std::string_view dryRunNothingChanged = "Dry run: no files were changed.\n";
constexpr std::string_view nothingInstalled = "Nothing was installed and no file on this computer was changed.";

bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// For failures that come before the probe has run: version, disk and memory fields keep their zero
// values, which stand for unknown.
SystemFacts platformOnlyFacts(const runDependencies& d) {
  SystemFacts facts;
  facts.OS = d.GOOS;
  facts.Arch = d.GOARCH;
  return facts;
}

// A failure report of the entry: no target, facts of the platform only.
void reportEntryFailure(const textWriter& stdout, const textWriter& stderr, const runDependencies& d,
                        std::string attempt, core::Error cause) {
  installFailure f;
  f.Facts = platformOnlyFacts(d);
  f.Step = "Checking your computer";
  f.Attempt = std::move(attempt);
  f.Cause = std::move(cause);
  f.State = std::string(nothingInstalled);
  reportInstallFailure(stdout, stderr, f, d);
}

// The elevation check of --install; true when the run may go on.
bool elevationAllowsInstall(const textWriter& stdout, const textWriter& stderr, const runDependencies& d) {
  // Doubt counts as refusal: a missing detector and a detector that fails both end the
  // installation, just as a confirmed elevated session does.
  if (!d.IsElevated) {
    stderr("installer internal error: elevation detector is unavailable\n");
    stderr(nothingChanged);
    reportEntryFailure(stdout, stderr, d, "checking how this installer was started",
                       core::NewError("the elevation detector is unavailable in this build"));
    return false;
  }
  auto elevated = d.IsElevated();
  if (!elevated) {
    stderr("VE MO could not verify that this is a non-elevated user session: " +
           cleanDiagnostic(elevated.error().message()) + "\n");
    stderr("App placement did not start. No files were changed.\n");
    reportEntryFailure(stdout, stderr, d, "checking that this installer is running as the signed-in user",
                       elevated.error());
    return false;
  }
  if (*elevated) {
    stderr("VE MO Installer refuses elevated/root installation.\n");
    stderr("Run it as the signed-in user at the exact per-user default location. No files were changed.\n");
    reportEntryFailure(stdout, stderr, d, "checking that this installer is running as the signed-in user",
                       core::NewError("this installer was started with administrator or root powers; VE MO installs "
                                      "only for the signed-in user"));
    return false;
  }
  return true;
}

}  // namespace

// For --install, a given target can only confirm the default, not choose another place. A match
// returns the default's own spelling, so later stages work with one form of the path;
// "/home/a/./app/" is cleaned to "/home/a/app" before it is compared.
core::Result<std::string> resolveInstallTarget(const std::string& value, const runDependencies& d) {
  if (!d.ResolveRoot) return std::unexpected(core::NewError("default install target resolver is unavailable"));
  auto resolved = d.ResolveRoot();
  // A resolver failure ends this even when a target was given, because there is then nothing to
  // compare it with.
  if (!resolved) return std::unexpected(core::Errorf("resolve per-user default install target: {}", resolved.error()));
  if (!core::filepath::IsAbs(*resolved))
    return std::unexpected(core::NewError("resolved per-user default install target is not absolute"));
  const std::string def = core::filepath::Clean(*resolved);
  std::string given(core::TrimSpace(value));
  if (given.empty()) return def;
  if (!core::filepath::IsAbs(given))
    return std::unexpected(core::Errorf("target must be an absolute path: {}", core::Quote(given)));
  if (sameInstallTarget(core::filepath::Clean(given), def, d.GOOS)) return def;
  return std::unexpected(core::Errorf(
      "installation is restricted to the exact per-user default target {}; arbitrary targets are inspection-only",
      core::Quote(def)));
}

// Looser than resolveInstallTarget: any absolute path will do, because the result is used for
// inspection only. The default resolver is needed only when no target was given, so a named folder
// can be inspected without it.
core::Result<std::string> resolveSelectedTarget(const std::string& value, const runDependencies& d) {
  std::string given(core::TrimSpace(value));
  if (given.empty()) {
    if (!d.ResolveRoot) return std::unexpected(core::NewError("default install target resolver is unavailable"));
    auto resolved = d.ResolveRoot();
    if (!resolved) return std::unexpected(core::Errorf("resolve default install target: {}", resolved.error()));
    given = *resolved;
  }
  if (!core::filepath::IsAbs(given))
    return std::unexpected(core::Errorf("target must be an absolute path: {}", core::Quote(given)));
  return core::filepath::Clean(given);
}

// Goes on when the default location cannot be resolved, so that the operating system and memory
// checks are still shown; the disk check then blocks.
int runDryRun(const textWriter& stdout, const textWriter& stderr, const runDependencies& d) {
  if (!d.ResolveRoot || !d.Probe) {
    stderr("installer internal error: requirements dependencies are unavailable\n");
    stderr(dryRunNothingChanged);
    return exitFailure;
  }
  auto resolved = d.ResolveRoot();
  const std::string root = resolved ? *resolved : std::string();
  SystemFacts facts = d.Probe(root);
  if (facts.OS.empty()) facts.OS = d.GOOS;
  facts.InstallRoot = root;
  if (!resolved) {
    // Replaces whatever the probe said about the empty root, since the failed resolver is the real
    // cause. evaluateDisk looks at this text first and so reports "unknown" instead of a full
    // disk.
    facts.DiskProbeError = "resolve future install location: " + resolved.error().message();
    facts.FreeDiskBytes = 0;
  }
  stdout("VE MO Installer — setting up everything VE MO needs. This runs once.\n\n");
  stdout("[1/4] Checking your computer …\n");
  if (resolved) stdout("Future default location: " + root + "\n");
  else stdout("Future default location: unavailable — " + cleanDiagnostic(resolved.error().message()) + "\n");
  bool blocks = false;
  for (const auto& check : EvaluateRequirements(facts, d.Settings).Checks) {
    stdout(formatRequirementCheck(check));
    // The loop does not stop at a blocking check, so one run shows everything that has to be put
    // right. Warnings alone leave the exit code at exitOK.
    blocks = blocks || check.Blocks;
  }
  stdout("\n");
  stdout(dryRunNothingChanged);
  return blocks ? exitFailure : exitOK;
}

// Any doubt gives false: a stamp that is missing, unreadable or of another build. runInstall then
// takes the ordinary way through grading, so false is the answer that protects nothing on the disk
// from being rewritten.
bool targetHasReadyStampOfThisBuild(const std::string& target) {
  const std::string path = core::filepath::Join(target, "data", installStampFileName);
  auto info = platform::Lstat(path);
  // Lstat does not follow a link, so a link in the stamp's place is not regular and is refused.
  // The size limits bound what is read into memory afterwards.
  if (!info || !info->IsRegular() || info->Size <= 0 || info->Size > maxPlacementRecord) return false;
  auto contents = readExactRegularNoFollow(path, info->Size);
  if (!contents) return false;
  auto stamp = decodeInstallStamp(*contents);
  if (!stamp) return false;
  const compiledPayloadMetadata build = CompiledPayloadMetadata();
  // READY alone is not enough: a stamp left by another build says nothing about the files this one
  // has just placed, so commit, version and platform must match too.
  return stamp->Result == "READY" && stamp->AppCommit == build.AppCommit &&
         stamp->InstallerVersion == build.InstallerVersion && stamp->OS == build.GOOS && stamp->Arch == build.GOARCH;
}

// target must already have come through resolveInstallTarget; it is not checked again here. exitOK
// means either a READY grade or a run whose Verify or ConfigureAI slot is empty, which stops early
// and says that setup is not finished.
int runInstall(const std::string& target, const textWriter& stdout, const textWriter& stderr,
               const runDependencies& d) {
  // Tested before anything is touched, so the report may still say that nothing was installed. Its
  // facts are the platform's only, because the probe may be the very thing that is missing.
  if (!d.Probe || !d.Install) {
    stderr("installer internal error: app placement dependencies are unavailable\n");
    stderr(nothingChanged);
    installFailure f;
    f.Facts = platformOnlyFacts(d);
    f.Step = "Placing and verifying the app files";
    f.Attempt = "preparing to copy the VE MO app files";
    f.Cause = core::NewError("the app placement dependencies are unavailable in this build");
    f.State = std::string(nothingInstalled);
    reportInstallFailure(stdout, stderr, f, d);
    return exitFailure;
  }
  SystemFacts facts = d.Probe(target);
  if (facts.OS.empty()) facts.OS = d.GOOS;
  facts.InstallRoot = target;
  // Reports a stage that ends the run and hands back the exit code, so callers can write "return
  // fail(...)". The state argument must tell what is on the disk at that moment: nothing, a
  // stopped placement, or placed files without a stamp.
  auto fail = [&](std::string step, std::string attempt, core::Error cause, std::string state) {
    installFailure f{target, facts, std::move(step), std::move(attempt), std::move(cause), std::move(state)};
    reportInstallFailure(stdout, stderr, f, d);
    return exitFailure;
  };

  stdout("VE MO Installer — setting up everything VE MO needs. This runs once.\n\n");
  stdout("[1/4] Checking your computer …\n");
  stdout("Selected install location: " + target + "\n");
  const RequirementCheck* blocking = nullptr;
  // Kept in a local because blocking points into its Checks and is still read after the loop; the
  // pointer would dangle if the evaluation were a temporary of the loop.
  const RequirementEvaluation evaluation = EvaluateRequirements(facts, d.Settings);
  for (const auto& check : evaluation.Checks) {
    stdout(formatRequirementCheck(check));
    // The first blocking check becomes the reported cause, while the loop goes on so that the
    // others are printed too.
    if (check.Blocks && blocking == nullptr) blocking = &check;
  }
  if (blocking != nullptr) {
    stderr("App placement did not start because a hard requirement failed. No target files were changed.\n");
    return fail("Checking your computer", "checking that this computer meets VE MO's requirements",
                core::NewError(blocking->Name + ": " + blocking->Detail), std::string(nothingInstalled));
  }

  stdout("\n[2/4] Placing and verifying the app files …\n");
  // From this call on files may have been placed, so a failure takes its state from
  // installStopState and no longer from nothingInstalled.
  auto placed = d.Install(target);
  if (!placed) {
    const core::Error& err = placed.error();
    stderr("✘ App placement stopped: " + cleanDiagnostic(err.message()) + "\n");
    stderr("Setup is not finished. No final install report or install stamp was written.\n");
    // Only an error that carries an anchorDiagnosticError has these extra lines; they come before
    // the general guidance.
    if (const auto* diag = err.As<anchorDiagnosticError>(); diag != nullptr)
      for (const auto& line : diag->Lines) stderr(line + "\n");
    for (const auto& line : installStopGuidance(err, d.Settings)) stderr(line + "\n");
    return fail("Placing and verifying the app files",
                "copying the VE MO app files into " + target + " and checking every one of them", err,
                installStopState(err, target, d.Settings));
  }
  // A copy, because empty build and platform fields are filled in further down before grading.
  placementResult placement = *placed;
  if (placement.ClearedStaleReservation)
    stdout("  ✔ A leftover record from an install that never finished was cleared; nothing of yours was removed.\n");
  // The order of the cases counts: the repaired case is also AlreadyComplete, so it must be tested
  // before the plain one or its message would not appear.
  if (placement.AlreadyComplete && placement.RepairedActivationMetadata)
    stdout("  ✔ Existing app files were re-verified; launch and security settings were safely repaired.\n");
  else if (placement.AlreadyComplete)
    stdout("  ✔ The existing installation and every app file were re-verified; no app file was rewritten.\n");
  else if (placement.Resumed)
    stdout("  ✔ A matching interrupted setup was resumed; only missing files were added.\n");
  else
    stdout("  ✔ App files placed at " + placement.Target + "\n");
  if (placement.POSIXModes)
    stdout("  ✔ Private folders, data files, and app launch permissions were verified.\n");
  else
    stdout("  ✔ Windows access protection, file safety, and link safety were verified.\n");
  if (d.GOOS == "darwin") stdout("  ✔ macOS launch checks for the installed app were completed.\n");
  // This line and the next have no test of their own; they rest on d.Install returning success
  // only after it has checked the engine. The version is written out and must change together with
  // qdrantExpectedVersion.
  stdout("  ✔ Bundled local search engine files were verified.\n");
  stdout("  ✔ The bundled local search engine reported its expected version (Qdrant 1.18.2).\n");

  // An empty slot ends the run after placement with exitOK and without a stamp.
  // defaultRunDependencies fills it, so the ordinary run goes on.
  if (!d.Verify) {
    stdout("\nSetup is NOT finished: the search-index proof and Ollama remain.\n");
    stdout("No final install report or install stamp was written.\n");
    return exitOK;
  }
  // A failed smoke test does not return here: the result is kept and becomes part of the grading
  // input.
  const completedStackVerification verification = d.Verify(target, stdout, stderr);
  if (verification.QdrantSmoke.Status == "pass") {
    stdout("  ✔ The bundled private search index started and answered.\n");
  } else {
    stderr("✘ The bundled private search index did not start and answer: " +
           cleanDiagnostic(verification.QdrantSmoke.Reason) + "\n");
    // VE MO itself may hold the smoke test's port: a READY installation of
    // this build then stays as it is instead of being graded FAILED.
    const auto* busy = verification.Cause ? verification.Cause.As<qdrantSmokePortInUse>() : nullptr;
    // Both conditions are needed. With a busy port but no matching stamp, as on a first
    // installation, the run goes on and the failure is graded like any other. With the stamp,
    // returning here comes before d.Write, and that is what leaves the earlier report and stamp in
    // place.
    if (busy != nullptr && targetHasReadyStampOfThisBuild(target)) {
      stderr("✘ The private search index could not be checked because " + busy->Address +
             " is in use. Close VE MO and run this installer again.\n");
      return exitFailure;
    }
  }
  // This speaks of the files only, so it is also printed after a smoke test that did not pass.
  stdout("\nApp files are complete and match this installer.\n");

  if (!d.ConfigureAI) {
    stdout("Setup is NOT finished: Ollama remains.\n");
    stdout("No final install report or install stamp was written.\n");
    return exitOK;
  }
  stdout("\n[3/4] Installing and confirming Ollama …\n");
  const ollamaSetupOutcome ai = d.ConfigureAI(target, stdout, stderr);
  // The error is told here but does not end the run; ai.Err goes into the grade as SetupError. A
  // missing Ollama is told apart because the user can fix it by installing it, whereas other
  // errors show their own text.
  if (ai.Err) {
    if (ai.Err.Is(errOllamaNotFound)) {
      stderr("✘ Ollama is not installed in a verified location.\n");
      stderr("Install Ollama from " + d.Settings.OllamaDownloadPage + " then run this installer again.\n");
    } else {
      stderr("✘ Setting up Ollama stopped: " + cleanDiagnostic(ai.Err.message()) + "\n");
    }
    stderr("The verified app files remain in place.\n");
  } else {
    stdout("  ✔ Ollama " + ai.Result.Version + " verified at " + ai.Result.Path + ".\n");
    if (ai.Result.Provisioned)
      stdout("  ✔ The pinned Ollama runtime was hash-verified and installed privately for this VE MO copy.\n");
    // Started tells who ran the service: one started by this run is stopped again, one that was
    // already running is only asked.
    if (ai.Result.Started) stdout("  ✔ Ollama was started, answered on this computer, and was stopped again.\n");
    else stdout("  ✔ An already-running local Ollama service answered on this computer.\n");
    stdout("\nOllama is set up. VE MO downloads its two AI models the first time you open it.\n");
  }

  // The state for the failures below, which share it: the files stay in place, and the missing
  // stamp is why the app will ask for the installer again.
  const std::string noStampState = "The app files are in place at " + target +
                                   ", but no install stamp was written, so VE MO will ask for the installer again.";
  if (!d.Write || !d.Now) {
    stderr("installer internal error: finalization dependencies are unavailable\n");
    stderr("No final install report or install stamp was written.\n");
    return fail("Writing your install report", "preparing to write the install report and install stamp",
                core::NewError("the finalization dependencies are unavailable in this build"), noStampState);
  }
  // Only empty fields are filled, so whatever the placement reported about itself wins over this
  // build's values.
  const compiledPayloadMetadata build = CompiledPayloadMetadata();
  if (placement.AppCommit.empty()) placement.AppCommit = build.AppCommit;
  if (placement.InstallerVersion.empty()) placement.InstallerVersion = build.InstallerVersion;
  if (placement.GOOS.empty()) placement.GOOS = d.GOOS;
  if (placement.GOARCH.empty()) placement.GOARCH = d.GOARCH;
  // The grade gets the outcome of each stage, good or bad, together with the facts from before
  // placement, so the free space in them is the amount measured before the files were copied.
  installationGradeInput input;
  input.Facts = facts;
  input.Placement = placement;
  input.AI = ai.Result;
  input.SetupError = ai.Err;
  input.Verification = verification;
  input.InstalledAt = d.Now();
  auto graded = gradeInstallation(input);
  // An error here means that no grade could be reached, so nothing is written. That differs from a
  // grade other than READY, which goes on to the report and stamp below.
  if (!graded) {
    stderr("✘ Readiness grading failed closed: " + cleanDiagnostic(graded.error().message()) + "\n");
    stderr("No final install report or install stamp was written.\n");
    return fail("Writing your install report",
                "grading everything this installer did before writing the install stamp", graded.error(),
                noStampState);
  }

  stdout("\n[4/4] Writing your install report …\n");
  // The stamp is handed over whatever the grade, so the presence of a stamp does not mean a
  // finished setup; that is why targetHasReadyStampOfThisBuild also looks at its Result.
  if (auto err = d.Write(target, graded->Report, graded->Stamp)) {
    stderr("✘ Final install report/stamp publication failed: " + cleanDiagnostic(err.message()) + "\n");
    stderr("No valid final install stamp was published.\n");
    return fail("Writing your install report", "writing the install report and install stamp into " + target, err,
                noStampState);
  }
  const std::string reportPath = core::filepath::Join(target, "INFO", installReportFileName);
  stdout("  ✔ " + reportPath + "\n\n");
  // Only READY ends with exitOK. An incomplete setup returns exitFailure although its files and
  // report were written, so a calling script can tell the two apart.
  if (graded->Report.Result == "READY") {
    stdout(renderReadyMessage(target, placement.GOOS) + "\n");
    return exitOK;
  }
  stdout(renderIncompleteMessage(target, graded->Report) + "\n");
  stdout("\nA plain report of this run is saved at " + reportPath + "\n");
  // A build without a support contact names none.
  if (!d.Settings.SupportEmail.empty()) stdout("Send this file to " + d.Settings.SupportEmail + ".\n");
  return exitFailure;
}

// args holds the arguments without the program's name, since an empty list is taken as a launch
// without arguments. The command line is judged in full before a mode starts: exitUsage stands for
// a wrong command line, exitFailure for a run that was refused or did not succeed.
int run(const std::vector<std::string>& args, const textWriter& stdout, const textWriter& stderr,
        const runDependencies& d) {
  core::FlagSet flags("vemo-installer");
  flags.SetOutput([&](std::string_view text) { stderr(text); });
  bool dryRun = false, install = false, inspect = false, notices = false, anchor = false;
  std::string target;
  flags.BoolVar(&dryRun, "dry-run", false, "check requirements without changing the computer");
  flags.BoolVar(&install, "install", false, "place the app payload, then resume the reviewed local-AI setup steps");
  flags.BoolVar(&inspect, "inspect-existing", false,
                "inspect an existing/default install and print read-only cleanup guidance");
  flags.BoolVar(&notices, "third-party-notices", false, "print licenses for code linked into this installer");
  flags.BoolVar(&anchor, "diagnose-anchor", false,
                "print who owns the folders VE MO installs underneath, and change nothing");
  flags.StringVar(&target, "target", "", "absolute VE MO target (only with --install or --inspect-existing)");
  if (flags.Parse(args)) {
    stderr(dryRunNothingChanged);
    return exitUsage;
  }
  if (flags.NArg() > 0) {
    stderr("unexpected argument: " + flags.Arg(0) + "\n");
    stderr(dryRunNothingChanged);
    return exitUsage;
  }
  // Each flag counts as 0 or 1, so the sum is the number of modes asked for: --install with
  // --dry-run gives 2 and is refused, instead of one silently winning.
  const int modes = int(dryRun) + int(install) + int(inspect) + int(notices) + int(anchor);
  if (modes == 0) {
    // Only a launch with no arguments at all can turn into an installation. "--target /x" alone
    // also counts zero modes, but its list is not empty, so it gets the usage message. An empty
    // InteractiveLaunch slot counts as no.
    if (args.empty() && d.InteractiveLaunch && d.InteractiveLaunch()) {
      install = true;
    } else {
      stderr("VE MO Installer is a technical preview; no-argument installation is not enabled.\n");
      stderr("Use --dry-run, --inspect-existing, --third-party-notices, or the explicit --install path. No files were "
             "changed.\n");
      return exitUsage;
    }
  } else if (modes > 1) {
    stderr("--dry-run, --install, --inspect-existing, --third-party-notices, and --diagnose-anchor are mutually "
           "exclusive\n");
    stderr(nothingChanged);
    return exitUsage;
  }
  // A target of blanks only counts as none, in line with the resolvers, which trim it and fall
  // back to the default.
  const bool hasTarget = !blank(target);
  if (anchor) {
    if (hasTarget) {
      stderr("--target is not accepted with --diagnose-anchor\n");
      stderr(nothingChanged);
      return exitUsage;
    }
    if (d.DescribeAnchor)
      for (const auto& line : d.DescribeAnchor()) stdout(line + "\n");
    stdout("This check read only. No file on this computer was created, changed or removed.\n");
    return exitOK;
  }
  if (notices) {
    if (hasTarget) {
      stderr("--target is not accepted with --third-party-notices\n");
      stderr(nothingChanged);
      return exitUsage;
    }
    stdout(d.ThirdPartyNotices);
    return exitOK;
  }
  // A target is refused because runDryRun looks at the default location only; accepting one would
  // suggest that the named folder had been checked.
  if (dryRun) {
    if (hasTarget) {
      stderr("--target is not accepted with requirements-only --dry-run\n");
      stderr(dryRunNothingChanged);
      return exitUsage;
    }
    return runDryRun(stdout, stderr, d);
  }
  if (install) {
    // The session is tested before the target is resolved, because the default location is a
    // per-user one and matters only for a user who may install.
    if (!elevationAllowsInstall(stdout, stderr, d)) return exitFailure;
    auto resolved = resolveInstallTarget(target, d);
    if (!resolved) {
      stderr(cleanDiagnostic(resolved.error().message()) + "\n");
      stderr(nothingChanged);
      // The full failure report is made only when no target was given; otherwise the two lines
      // above stand alone.
      if (!hasTarget)
        reportEntryFailure(stdout, stderr, d,
                           "working out where on this computer VE MO should be installed", resolved.error());
      return exitFailure;
    }
    return runInstall(*resolved, stdout, stderr, d);
  }
  // Only --inspect-existing gets this far; each other mode has returned above.
  auto resolved = resolveSelectedTarget(target, d);
  if (!resolved) {
    stderr(cleanDiagnostic(resolved.error().message()) + "\n");
    stderr(nothingChanged);
    return exitFailure;
  }
  if (!d.Inspect) {
    stderr("installer internal error: inspection dependency is unavailable\n");
    stderr("Inspection made no changes.\n");
    return exitFailure;
  }
  auto inspection = d.Inspect(*resolved);
  if (!inspection) {
    stderr("Existing-install inspection failed: " + cleanDiagnostic(inspection.error().message()) + "\n");
    stderr("Inspection made no changes.\n");
    return exitFailure;
  }
  stdout(renderExistingInspection(*inspection));
  return exitOK;
}

// The slots filled with the real functions, for Linux on amd64. InteractiveLaunch is not set here,
// so a caller that wants a launch without arguments to install must set it.
runDependencies defaultRunDependencies() {
  runDependencies d;
  d.GOOS = "linux";
  d.GOARCH = "amd64";
  d.Settings = CompiledBuildSettings();
  d.ResolveRoot = [] { return DefaultInstallRoot("linux"); };
  d.Probe = [](const std::string& root) { return probeSystem(root); };
  // The payload is loaded when placement starts and not when the slots are filled, so the other
  // modes work without one. It is a local of this lambda and lives until placePayload returns.
  d.Install = [](const std::string& target) -> core::Result<placementResult> {
    auto payload = loadInstallPayload();
    if (!payload) return std::unexpected(payload.error());
    return placePayload(target, *payload, defaultPlacementHooks());
  };
  d.ConfigureAI = [](const std::string& target, const textWriter& stdout, const textWriter& stderr) {
    return configureOllama(target, stdout, stderr);
  };
  // Standard error is not passed on: runInstall itself prints the reason when the result is not a
  // pass.
  d.Verify = [](const std::string& target, const textWriter& stdout, const textWriter&) {
    return verifyCompletedStack(target, stdout);
  };
  // Copied so that the lambda owns its text; a reference into d could dangle once this function
  // has returned.
  const std::string support = d.Settings.SupportEmail;
  d.Write = [support](const std::string& target, const InstallReport& report, const InstallStamp& stamp) {
    return WriteInstallArtifacts(target, report, stamp, support);
  };
  d.Now = [] { return core::Now(); };
  d.Inspect = [](const std::string& target) { return inspectExisting(target, defaultInspectionDependencies("linux")); };
  d.IsElevated = []() -> core::Result<bool> { return platform::IsEffectiveRoot(); };
  d.UserHomeDir = platform::UserHomeDir;
  d.DescribeAnchor = [] { return describeInstallAnchor(); };
  d.ThirdPartyNotices = std::string(installerThirdPartyNotices());
  return d;
}

}  // namespace vemo::installer
