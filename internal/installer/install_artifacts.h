// The two records an install run leaves in the app folder: the install
// stamp data/install-stamp.json, which the desktop program reads at every
// start and accepts only when it says READY, and the install report
// INFO/INSTALL-REPORT.txt for people. This header holds the records, the
// rules that make each valid and the two agree, the stamp's exact bytes
// (indented JSON with Go's escaping and one final line feed) and the
// report's exact text. Every rule returns the first one broken, in a fixed
// order. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/time.h"

namespace vemo::installer {

inline constexpr int installStampSchema = 2;
inline constexpr size_t maxArtifactText = 4096;

// "READY", "DEGRADED" or "FAILED".
using InstallResult = std::string;
// "check_requirements", "place_app", "verify_qdrant_integrity",
// "verify_qdrant_smoke", "install_ollama", "start_ollama".
using ReportStepCode = std::string;
// "pass", "fail" or "skipped".
using ReportStepStatus = std::string;

inline constexpr std::string_view gradedReportSteps[] = {"check_requirements",      "place_app",
                                                         "verify_qdrant_integrity", "verify_qdrant_smoke",
                                                         "install_ollama",          "start_ollama"};

struct OllamaStamp {
  std::string Path;
  std::string Version;
};
struct QdrantStamp {
  std::string Path;
  std::string Version;
  std::string Integrity;  // "verified", "failed" or "skipped"
};
struct VerifyStamp {
  std::string OllamaService;
  std::string QdrantSmoke;
};

struct InstallStamp {
  int Schema = 0;
  std::string InstallerVersion;
  std::string AppCommit;
  std::string InstalledUTC;
  std::string OS;
  std::string Arch;
  OllamaStamp Ollama;
  QdrantStamp Qdrant;
  VerifyStamp Verify;
  InstallResult Result;
};

struct InstallReportStep {
  ReportStepCode Code;
  ReportStepStatus Status;
  std::string Description;
  std::string Reason;
  bool Required = false;
};

struct InstallReport {
  InstallResult Result;
  core::Time InstalledAt;  // with the zone it was read in
  std::string Computer;
  std::string InstallerVersion;
  std::string AppCommit;
  std::vector<InstallReportStep> Steps;
  std::vector<std::string> Working;
  std::vector<std::string> Remaining;
};

core::Error ValidateInstallStamp(const InstallStamp& stamp);
core::Error ValidateInstallReport(const InstallReport& report);
// Both valid ("validate install report: %w", "validate install stamp: %w")
// and in agreement.
core::Error validateArtifactConsistency(const InstallReport& report, const InstallStamp& stamp);

// The stamp file's exact bytes; an invalid stamp is refused with the
// validation message unchanged.
core::Result<std::string> MarshalInstallStamp(const InstallStamp& stamp);
// A stamp file's contents decoded strictly (unknown keys and a second value
// refused) and validated.
core::Result<InstallStamp> decodeInstallStamp(std::string_view contents);

// The report file's exact bytes; likewise.
core::Result<std::string> RenderInstallReport(const InstallReport& report, std::string_view supportContact);

// The shared rules, exposed for tests.
core::Error validateOptionalText(std::string_view name, std::string_view value);
core::Error validateRequiredText(std::string_view name, std::string_view value);
core::Error validateResult(std::string_view result);
core::Error validateInstalledUTC(std::string_view value);
core::Error validateRelativeArtifactPath(std::string_view name, std::string_view value);
bool isTwelveHex(std::string_view value);
// The instant in UTC as RFC 3339 with whole seconds and "Z".
std::string canonicalUTC(const core::Time& t);
std::string joinReportItems(const std::vector<std::string>& items);

}  // namespace vemo::installer
