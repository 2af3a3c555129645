// Grading of an install run that placed the app files: the smoke test and
// the local-AI setup's outcome become READY, DEGRADED or FAILED, and the
// install report and install stamp are built from the same facts. Grading
// fails closed: an incomplete or contradictory input gives an error and no
// records. Also the two closing console messages. Pure functions; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/installer/install_artifacts.h"
#include "internal/installer/ollama_setup_result.h"
#include "internal/installer/placement.h"
#include "internal/installer/qdrant_verify.h"
#include "internal/installer/requirements.h"

namespace vemo::installer {

struct installationGradeInput {
  SystemFacts Facts;
  placementResult Placement;  // app commit, version, GOOS and GOARCH completed
  ollamaSetupResult AI;
  core::Error SetupError;
  completedStackVerification Verification;
  core::Time InstalledAt;  // local time of the clock
};

struct gradedInstallation {
  InstallReport Report;
  InstallStamp Stamp;
};

core::Result<gradedInstallation> gradeInstallation(const installationGradeInput& input);
verificationCheck ollamaServiceCheck(const installationGradeInput& input);
std::string installerOllamaCleanupReason(const ollamaSetupResult& ai);
std::string setupReason(const core::Error& setupErr, std::string_view fallback);
InstallReportStep reportStepForVerification(std::string_view code, std::string_view description,
                                            const verificationCheck& check);
std::vector<InstallReportStep> installationReportSteps(const installationGradeInput& input, const InstallStamp& stamp,
                                                       const verificationCheck& ollamaService);
void installationWorkingAndRemaining(const installationGradeInput& input, const InstallStamp& stamp,
                                     const verificationCheck& ollamaService, std::string_view result,
                                     std::vector<std::string>& working, std::vector<std::string>& remaining);
// "Ubuntu 24.04 LTS [linux/amd64], 15.8 GiB RAM, 120.3 GiB free".
std::string installerComputerDescription(const SystemFacts& facts);

// The closing messages, without a final line end.
std::string renderReadyMessage(std::string_view target, std::string_view goos);
std::string renderIncompleteMessage(std::string_view target, const InstallReport& report);

}  // namespace vemo::installer
