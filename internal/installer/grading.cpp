/*
 * Turns the facts of one install run into a grade and two records that must agree, and words the
 * closing messages. gradeInstallation checks its input, folds the smoke test and the Ollama
 * outcome into one result and fills the stamp. It then derives the report steps and the working
 * and remaining lists from that stamp and the same service check. The stamp has to be filled
 * first, because the helpers read the Ollama path and version from it. Records are returned only
 * after validateArtifactConsistency accepts both.
 */
#include "internal/installer/grading.h"

#include <algorithm>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/installer/paths.h"
#include "internal/payloadformat/payloadformat.h"

namespace vemo::installer {

namespace {

// Both halves are needed: a path without a version counts as absent. validateArtifactConsistency
// applies the same test to the install_ollama step, so the two must change together.
bool ollamaPresent(const InstallStamp& stamp) { return !stamp.Ollama.Path.empty() && !stamp.Ollama.Version.empty(); }

}  // namespace

std::string setupReason(const core::Error& setupErr, std::string_view fallback) {
  if (setupErr) return cleanDiagnostic(setupErr.message());
  return std::string(fallback);
}

// An empty string means no cleanup is open: either the installer did not start the service, or it
// started it and the stop was confirmed. Callers treat a non-empty value as unfinished work. An
// error from the stop is reported ahead of the two flags because it names the actual cause.
std::string installerOllamaCleanupReason(const ollamaSetupResult& ai) {
  if (!ai.Started) return "";
  const installerOllamaStopState stop = installerOllamaStopStateOf(ai);
  if (stop.Err)
    return "the Ollama service the installer started could not be stopped: " + cleanDiagnostic(stop.Err.message());
  if (!stop.Attempted) return "the Ollama service the installer started was not stopped";
  if (!stop.Stopped) return "the Ollama service the installer started did not confirm it stopped";
  return "";
}

// A pass takes two things: the service answered, and a service the installer started was stopped
// again. With ServiceVerified true but the stop unconfirmed, the check fails, and the run can be
// DEGRADED at best.
verificationCheck ollamaServiceCheck(const installationGradeInput& input) {
  if (input.AI.ServiceVerified) {
    std::string cleanup = installerOllamaCleanupReason(input.AI);
    if (!cleanup.empty()) return {"fail", cleanDiagnostic(cleanup)};
    return {"pass", ""};
  }
  // A service left running is not mentioned on this path; installationWorkingAndRemaining asks for
  // the cleanup reason itself and lists it.
  return {"fail", setupReason(input.SetupError, "Ollama did not answer on its local API")};
}

InstallReportStep reportStepForVerification(std::string_view code, std::string_view description,
                                            const verificationCheck& check) {
  InstallReportStep step;
  step.Code = std::string(code);
  // A status other than fail or pass, even an empty one, becomes skipped.
  // reportStatusForVerification maps the stamp's status the same way, which lets the two be
  // compared later.
  step.Status = check.Status == "fail" ? "fail" : check.Status == "pass" ? "pass" : "skipped";
  step.Description = std::string(description);
  step.Reason = check.Reason;
  // ValidateInstallReport refuses a failed or skipped step with a blank reason, so without this
  // filler one missing reason would cost the whole report.
  if (step.Status != "pass" && core::TrimSpace(step.Reason).empty()) step.Reason = "verification did not pass";
  // The FAILED and DEGRADED rules look for a gap among required steps only; an optional step would
  // leave such a report without an accepted cause.
  step.Required = true;
  return step;
}

std::vector<InstallReportStep> installationReportSteps(const installationGradeInput& input, const InstallStamp& stamp,
                                                       const verificationCheck& ollamaService) {
  std::vector<InstallReportStep> steps;
  // These three passes are written without looking at the input, so this fits only a run that got
  // through the requirements, placement and integrity checks. Together with the steps below they
  // make up the six codes of gradedReportSteps, each of which the validator wants exactly once.
  steps.push_back({"check_requirements", "pass", "Checked computer meets requirements", "", true});
  steps.push_back({"place_app", "pass", "Placed VE MO in the app folder", "", true});
  steps.push_back({"verify_qdrant_integrity", "pass", "Verified bundled private search index (Qdrant 1.18.2)", "", true});
  steps.push_back(reportStepForVerification("verify_qdrant_smoke", "Verify: private search index started and answered",
                                            input.Verification.QdrantSmoke));
  // Decided from the stamp, not from input.AI, so the step cannot disagree with the Ollama details
  // that the stamp records.
  if (ollamaPresent(stamp)) steps.push_back({"install_ollama", "pass", "Installed or found Ollama", "", true});
  else
    steps.push_back({"install_ollama", "fail", "Installed or found Ollama",
                     setupReason(input.SetupError, "Ollama was not installed or found"), true});
  std::string description = "Start or verify Ollama on the local computer";
  // The wording "stopped it again" holds because ollamaServiceCheck passes a started service only
  // once its stop is confirmed.
  if (ollamaService.Status == "pass")
    description = input.AI.Started ? "Started Ollama, confirmed it answered, and stopped it again"
                                   : "Confirmed an already-running Ollama service answered on this computer";
  steps.push_back(reportStepForVerification("start_ollama", description, ollamaService));
  return steps;
}

// Appends to both lists without emptying them first, so the caller should pass empty ones.
void installationWorkingAndRemaining(const installationGradeInput& input, const InstallStamp& stamp,
                                     const verificationCheck& ollamaService, std::string_view result,
                                     std::vector<std::string>& working, std::vector<std::string>& remaining) {
  const bool smoke = input.Verification.QdrantSmoke.Status == "pass";
  const bool service = ollamaService.Status == "pass";
  working.push_back("the app files are placed and their bundled search-index bytes are verified");
  if (smoke) working.push_back("the private search index starts and answers");
  if (ollamaPresent(stamp)) working.push_back("Ollama is installed");
  if (service)
    working.push_back(input.AI.Started ? "Ollama was started, answered on this computer, and was stopped again"
                                       : "the already-running Ollama service answered on this computer");
  // A missing Ollama gives one task that covers both installing and verifying; the start task
  // appears only when Ollama is already there.
  if (!ollamaPresent(stamp)) remaining.push_back("install and verify Ollama");
  else if (!service) remaining.push_back("start and verify Ollama");
  if (!installerOllamaCleanupReason(input.AI).empty())
    remaining.push_back("stop the Ollama service that the installer started");
  if (!smoke) remaining.push_back("make the private search-index smoke test pass");
  // Sorting makes the order independent of the checks above. With the service, its cleanup and the
  // smoke test all failing, the tasks are pushed as start, stop, make and end up as make, start,
  // stop.
  std::sort(remaining.begin(), remaining.end());
  if (result == "READY") remaining.clear();
}

std::string installerComputerDescription(const SystemFacts& facts) {
  return detectedPlatform(facts) + ", " +
         (facts.TotalRAMBytes == 0 ? std::string("RAM unknown") : formatGiB(facts.TotalRAMBytes) + " GiB RAM") + ", " +
         (facts.FreeDiskBytes == 0 ? std::string("free disk unknown") : formatGiB(facts.FreeDiskBytes) + " GiB free");
}

core::Result<gradedInstallation> gradeInstallation(const installationGradeInput& input) {
  const placementResult& p = input.Placement;
  if (input.InstalledAt.IsZero()) return std::unexpected(core::NewError("installation grade time is required"));
  // The same four pairs stand in supportedStampPlatform. A pair added only here would pass this
  // check and then be refused by the final validation.
  const bool supported = (p.GOOS == "windows" && p.GOARCH == "amd64") || (p.GOOS == "darwin" && p.GOARCH == "arm64") ||
                         (p.GOOS == "darwin" && p.GOARCH == "amd64") || (p.GOOS == "linux" && p.GOARCH == "amd64");
  if (!supported)
    return std::unexpected(core::Errorf("installation grade has unsupported target {}/{}", p.GOOS, p.GOARCH));
  if (!payloadformat::IsLowerHex(p.AppCommit, 12))
    return std::unexpected(core::NewError("installation grade app commit is invalid"));
  if (core::TrimSpace(p.InstallerVersion).empty())
    return std::unexpected(core::NewError("installation grade installer version is missing"));

  const bool present = !core::TrimSpace(input.AI.Path).empty() && !core::TrimSpace(input.AI.Version).empty();
  const verificationCheck service = ollamaServiceCheck(input);
  // The smoke test outranks Ollama. Smoke failed with Ollama verified gives FAILED, smoke passed
  // with Ollama missing stays DEGRADED, and only smoke, presence and service together give READY.
  std::string result = "DEGRADED";
  if (input.Verification.QdrantSmoke.Status != "pass") result = "FAILED";
  else if (present && service.Status == "pass") result = "READY";

  auto qdrantPath = payloadformat::QdrantPath(p.GOOS);
  if (!qdrantPath) return std::unexpected(qdrantPath.error());

  gradedInstallation g;
  InstallStamp& s = g.Stamp;
  s.Schema = installStampSchema;
  s.InstallerVersion = p.InstallerVersion;
  s.AppCommit = p.AppCommit;
  s.InstalledUTC = canonicalUTC(input.InstalledAt);
  s.OS = p.GOOS;
  s.Arch = p.GOARCH;
  s.Ollama = {input.AI.Path, input.AI.Version};
  // ValidateInstallStamp accepts "verified" only with this exact version and a path relative to
  // the app folder. A new Qdrant version has to be changed there and in the message texts as well.
  s.Qdrant = {core::ReplaceAll(*qdrantPath, "\\", "/"), "1.18.2", "verified"};
  s.Verify = {service.Status, input.Verification.QdrantSmoke.Status};
  s.Result = result;

  InstallReport& r = g.Report;
  r.Result = result;
  r.InstalledAt = input.InstalledAt;
  r.Computer = installerComputerDescription(input.Facts);
  r.InstallerVersion = s.InstallerVersion;
  r.AppCommit = s.AppCommit;
  r.Steps = installationReportSteps(input, s, service);
  installationWorkingAndRemaining(input, s, service, result, r.Working, r.Remaining);
  // Contradictions end here. A skipped smoke test grades as FAILED, but a FAILED report needs a
  // blocking step that failed, so the run yields an error. A verified service without an Ollama
  // path does too, since start_ollama would pass while install_ollama fails.
  if (auto err = validateArtifactConsistency(r, s)) return std::unexpected(core::Errorf("grade installation: {}", err));
  return g;
}

// The text claims that everything passed and nothing here checks it, so it belongs to a READY
// result only.
std::string renderReadyMessage(std::string_view target, std::string_view goos) {
  std::string launcher = goos == "windows" ? "VE MO.exe" : goos == "darwin" ? "VE MO.command" : "VEMO";
  std::string t(target);
  return "✅ VE MO is installed.\n"
         "Everything this installer is responsible for is done and checked:\n"
         "  • The VE MO app files — placed and verified\n"
         "  • Private search index (Qdrant 1.18.2) — verified, started, and answered\n"
         "  • Ollama (private local AI) — installed and confirmed running on this computer only\n"
         "\n"
         "One thing happens the first time you open VE MO: it downloads its two AI models\n"
         "(about 4 GB). That needs the internet once, it shows you its progress, and\n"
         "you can close it and open it again to carry on where it stopped.\n"
         "\n"
         "Open VE MO any time: " + t + " (double-click \"" + launcher + "\").\n"
         "Full report: " + t + "/INFO/INSTALL-REPORT.txt";
}

std::string renderIncompleteMessage(std::string_view target, const InstallReport& report) {
  std::string out = "⚠ Setup did not fully complete. Here is exactly where things stand:\n";
  out += "  WORKING:\n";
  for (const auto& item : report.Working) out += "    • " + item + "\n";
  out += "  NOT WORKING:\n";
  for (const auto& item : report.Remaining) out += "    • " + item + "\n";
  out += "  WHAT THIS MEANS RIGHT NOW:\n";
  // Any result other than FAILED gets the placed-but-not-ready wording, so the caller must keep
  // READY reports away from here.
  if (report.Result == "FAILED")
    out += "    • VE MO is not usable yet because the private search-index runtime proof failed.\n";
  else
    out += "    • VE MO is placed, but it must not be treated as ready until every required verification passes.\n";
  out += "  TO FINISH: run this installer again — it resumes only the unfinished step.\n";
  out += "Full details: " + core::filepath::Join(std::string(target), "INFO", "INSTALL-REPORT.txt");
  return out;
}

}  // namespace vemo::installer
