/*
 * Turns a failed install run into a plain text report, saves it and tells the user where it is.
 * reportInstallFailure drives this: it renders the text once, then hands it to
 * writeInstallFailureReport. That function prefers the INFO folder of the target, but just when
 * the placement records there show that the folder belongs to this very build; otherwise, or when
 * saving there fails, the report goes to the home folder.
 */
#include "internal/installer/failure_report.h"

#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/installer/anchor_check.h"
#include "internal/installer/artifact_writer.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/grading.h"
#include "internal/installer/paths.h"
#include "internal/installer/payload_source.h"
#include "internal/installer/placement.h"
#include "internal/installer/placement_record.h"
#include "internal/platform/file.h"
#include "internal/platform/folders.h"

namespace vemo::installer {

namespace {

constexpr std::string_view quotedName = "\"VE MO Installer\"";
// Sixteen spaces: the 13 characters of "WHAT IS LEFT:" and the three blanks after it, so that
// further lines start below the first line's text.
const std::string indent(16, ' ');

}  // namespace

// No cause and a message that is empty after cleaning both give "unknown". The limit counts bytes
// of the cleaned text, and the ellipsis comes on top of it, so a shortened result is longer than
// the limit.
std::string failureCause(const core::Error& cause) {
  if (!cause) return "unknown";
  std::string line = cleanDiagnostic(cause.message());
  if (line.empty()) return "unknown";
  if (line.size() > maxFailureCauseBytes) return line.substr(0, maxFailureCauseBytes) + "…";
  return line;
}

// A value that is zero or blank gets no line, so a probe that found nothing is not printed as 0
// GiB. System is the exception: it falls back to the run's own platform, so a blank OS with GOOS
// linux and Arch amd64 prints "linux amd64".
std::vector<std::string> installFailureMachineLines(const SystemFacts& facts, const runDependencies& d) {
  std::vector<std::string> lines;
  std::string os(core::TrimSpace(facts.OS));
  if (os.empty()) os = d.GOOS;
  std::string arch(core::TrimSpace(facts.Arch));
  if (arch.empty()) arch = d.GOARCH;
  lines.push_back("System:   " + plainOrUnknown(os) + " " + plainOrUnknown(arch));
  if (!core::TrimSpace(facts.Description).empty()) lines.push_back("Version:  " + cleanDiagnostic(facts.Description));
  else if (!core::TrimSpace(facts.Version).empty()) lines.push_back("Version:  " + cleanDiagnostic(facts.Version));
  if (!facts.OSProbeError.empty()) lines.push_back("System check: " + cleanDiagnostic(facts.OSProbeError));
  if (!facts.RAMProbeError.empty()) lines.push_back("Memory check: " + cleanDiagnostic(facts.RAMProbeError));
  if (facts.TotalRAMBytes != 0) lines.push_back("Memory:   " + formatGiB(facts.TotalRAMBytes) + " GiB");
  if (facts.FreeDiskBytes != 0) lines.push_back("Free disk: " + formatGiB(facts.FreeDiskBytes) + " GiB");
  if (!facts.DiskProbeError.empty()) lines.push_back("Disk check: " + cleanDiagnostic(facts.DiskProbeError));
  return lines;
}

// Picks the advice by the kind of error. Without an access error a rerun is enough. The ban on
// permission changes is tested before Command, so an error that carries both never prints a
// command that would contradict the ban. Without a command, the folder has to be made private by
// other means first.
std::vector<std::string> whatIsLeftLines(const core::Error& cause, const BuildSettings& settings) {
  const installPathAccessError* access = cause ? cause.As<installPathAccessError>() : nullptr;
  if (access == nullptr)
    return {"WHAT IS LEFT:   run " + std::string(quotedName) + " again — it resumes only the unfinished step."};
  if (access->DoNotChangePermissions)
    return {"WHAT IS LEFT:   do not change permissions on your profile, AppData or LocalAppData folders.",
            indent + "Run " + std::string(quotedName) + " --diagnose-anchor and send its report to " +
                settings.SupportEmail + "."};
  if (!core::TrimSpace(access->Command).empty())
    return {"WHAT IS LEFT:   run this one line in a terminal, then run " + std::string(quotedName) + " again:",
            indent + access->Command, indent + "Running it again before that stops in exactly the same place."};
  return {"WHAT IS LEFT:   the folder named above has to be made private to your account first.",
          indent + "Running " + std::string(quotedName) + " again before that stops in the same place."};
}

std::string renderInstallFailureReport(const installFailure& f, const core::Time& at, const runDependencies& d) {
  const compiledPayloadMetadata build = CompiledPayloadMetadata();
  std::string out;
  out += "VE MO — Install Report\n";
  out += "Result: DID NOT FINISH\n";
  out += "When:   " + at.Local().Format("2006-01-02 15:04 MST") + " (local)  /  " + canonicalUTC(at) + "\n";
  // A copy, filled in for the computer line alone. The machine lines further down get the original
  // facts and apply the same fallback themselves.
  SystemFacts facts = f.Facts;
  if (core::TrimSpace(facts.OS).empty()) facts.OS = d.GOOS;
  if (core::TrimSpace(facts.Arch).empty()) facts.Arch = d.GOARCH;
  out += "Computer: " + installerComputerDescription(facts) + "\n";
  out += "Installer version: " + build.InstallerVersion + "   App build: " + build.AppCommit + "\n";
  if (!core::TrimSpace(f.Target).empty()) out += "Install location: " + f.Target + "\n";
  out += "\nWHAT STOPPED\n";
  out += "  Step:     " + plainOrUnknown(f.Step) + "\n";
  out += "  Doing:    " + plainOrUnknown(f.Attempt) + "\n";
  out += "  Error:    " + failureCause(f.Cause) + "\n";
  if (!core::TrimSpace(f.State).empty()) out += "  State:    " + cleanDiagnostic(f.State) + "\n";
  out += "\n";
  if (const anchorDiagnosticError* diag = f.Cause ? f.Cause.As<anchorDiagnosticError>() : nullptr;
      diag != nullptr && !diag->Lines.empty()) {
    out += "THE INSTALL LOCATION\n";
    for (const auto& line : diag->Lines) out += core::TrimSpace(line).empty() ? "\n" : "  " + line + "\n";
    out += "\n";
  }
  out += "THIS COMPUTER\n";
  for (const auto& line : installFailureMachineLines(f.Facts, d)) out += "  " + line + "\n";
  out += "\n";
  for (const auto& line : whatIsLeftLines(f.Cause, d.Settings)) out += line + "\n";
  if (!d.Settings.SupportEmail.empty()) out += "Support: " + d.Settings.SupportEmail + "   (attach this file)\n";
  return out;
}

// Either record is enough: the receipt of a placed install, or the marker of one that stopped
// halfway. Each file has to carry its own state, and the root, platform, commit, version and build
// have to match as well, so another build's folder gets no report from this one. A record that
// cannot be read counts as no match.
bool targetIsThisBuildsInstallation(const std::string& target) {
  const compiledPayloadMetadata build = CompiledPayloadMetadata();
  const placementHooks hooks = defaultPlacementHooks();
  auto belongs = [&](std::string_view name, std::string_view state) {
    auto record = readPlacementRecord(core::filepath::Join(target, name), hooks);
    if (!record || !record->has_value()) return false;
    const placementRecord& r = **record;
    return r.State == state && r.InstallRoot == target && r.GOOS == build.GOOS && r.GOARCH == build.GOARCH &&
           r.AppCommit == build.AppCommit && r.InstallerVersion == build.InstallerVersion &&
           r.InstallerBuild == build.InstallerBuild;
  };
  return belongs(activationReceiptName, placementStatePayloadPlaced) ||
         belongs(incompleteMarkerName, placementStateIncomplete);
}

// The text is staged under a temporary name in the destination's own folder and then put in place
// in one step, so an earlier report stays whole until the new one is complete. If that step fails,
// the staged file is removed and the error of the replacement, not of the removal, is returned.
core::Error writeInstallFailureFile(const std::string& path, const std::string& contents) {
  if (auto err = rejectArtifactSymlink(path)) return err;
  const std::string folder = core::filepath::Dir(path);
  auto staged = stageArtifact(folder, "." + core::filepath::Base(path) + ".tmp-*", contents);
  if (!staged) return staged.error();
  if (auto err = atomicReplace(*staged, path)) {
    (void)platform::Remove(*staged);
    return err;
  }
  return {};
}

core::Result<std::string> writeInstallFailureReport(const std::string& target, const std::string& contents,
                                                    const runDependencies& d) {
  std::string trimmed(core::TrimSpace(target));
  if (!trimmed.empty() && core::filepath::IsAbs(trimmed)) {
    const std::string cleaned = core::filepath::Clean(trimmed);
    auto info = platform::Lstat(cleaned);
    if (info && info->IsDir() && targetIsThisBuildsInstallation(cleaned)) {
      const std::string infoFolder = core::filepath::Join(cleaned, "INFO");
      const std::string path = core::filepath::Join(infoFolder, installReportFileName);
      // Both calls return an error that is empty on success, so the path is returned when both
      // succeed. A failure here is not reported; it leads on to the home folder.
      if (!ensurePrivateDirectory(infoFolder) && !writeInstallFailureFile(path, contents)) return path;
    }
  }
  auto home = d.UserHomeDir ? d.UserHomeDir() : platform::UserHomeDir();
  if (!home) return std::unexpected(core::Errorf("find a folder to save the report in: {}", home.error()));
  std::string h(core::TrimSpace(*home));
  // The test uses the trimmed text, but the message quotes the value as it was reported, so that
  // stray blanks can be seen.
  if (h.empty() || !core::filepath::IsAbs(h))
    return std::unexpected(core::Errorf("this computer reported an unusable home folder {}", core::Quote(*home)));
  const std::string path = core::filepath::Join(core::filepath::Clean(h), failureReportFallbackName);
  if (auto err = writeInstallFailureFile(path, contents)) return std::unexpected(err);
  return path;
}

void reportInstallFailure(const textWriter& stdout, const textWriter& stderr, const installFailure& failure,
                          const runDependencies& d) {
  const core::Time now = d.Now ? d.Now() : core::Now();
  const std::string contents = renderInstallFailureReport(failure, now, d);
  auto path = writeInstallFailureReport(failure.Target, contents, d);
  stdout("\n");
  // A report that cannot be saved ends in a message, not in an error for the caller. The user is
  // then asked to copy the terminal lines, as there is no file to send.
  if (!path) {
    stderr("VE MO could not save a report of this run: " + cleanDiagnostic(path.error().message()) + "\n");
    if (!d.Settings.SupportEmail.empty())
      stderr("Copy the lines above and send them to " + d.Settings.SupportEmail + ".\n");
    return;
  }
  stdout("A plain report of this run is saved at " + *path + "\n");
  // A build without a support contact names none.
  if (!d.Settings.SupportEmail.empty()) stdout("Send this file to " + d.Settings.SupportEmail + ".\n");
}

}  // namespace vemo::installer
