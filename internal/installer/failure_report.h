// The plain-text report an install leaves when it stops before the install
// stamp could be written: what stopped, what the installer was doing, the
// error, the state the computer was left in, the computer and what is left to
// do. It goes into <target>/INFO/INSTALL-REPORT.txt only when the target is
// an installation of this very build (a valid marker or receipt for it),
// else into VE-MO-install-report.txt in the home folder; either file is
// replaced whole through a private staged file. Best effort: its own failure
// is printed, never returned. One task.
#pragma once

#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/installer/requirements.h"
#include "internal/installer/run_dependencies.h"

namespace vemo::installer {

inline constexpr std::string_view failureReportFallbackName = "VE-MO-install-report.txt";
inline constexpr size_t maxFailureCauseBytes = 900;

struct installFailure {
  std::string Target;
  SystemFacts Facts;
  std::string Step;
  std::string Attempt;
  core::Error Cause;
  std::string State;
};

// Renders, writes and announces the report.
void reportInstallFailure(const textWriter& stdout, const textWriter& stderr, const installFailure& failure,
                          const runDependencies& dependencies);
std::string renderInstallFailureReport(const installFailure& failure, const core::Time& at,
                                       const runDependencies& dependencies);
core::Result<std::string> writeInstallFailureReport(const std::string& target, const std::string& contents,
                                                    const runDependencies& dependencies);
// Refuses a link or folder at path, then replaces path through a private
// staged file beside it.
core::Error writeInstallFailureFile(const std::string& path, const std::string& contents);
// True when target holds a valid incomplete marker or activation receipt for
// exactly target written by this installer build.
bool targetIsThisBuildsInstallation(const std::string& target);

std::string failureCause(const core::Error& cause);
std::vector<std::string> installFailureMachineLines(const SystemFacts& facts, const runDependencies& dependencies);
std::vector<std::string> whatIsLeftLines(const core::Error& cause, const BuildSettings& settings);

}  // namespace vemo::installer
