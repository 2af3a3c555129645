// The privacy checks of the install folder. The app is only installed into
// the user's own default folder, and only when nobody but the user, root
// and the user's own group can change anything on the way to it:
// validateDefaultPrivateAnchor proves that the target is exactly the default
// install folder, collects and decides the facts of the folders above it
// (anchor_facts.h), and proves that the account can create a folder there
// that comes out private (a probe folder, removed again). A refusal carries
// a condition code, a plain reason, the folder concerned and a ready-made
// report. describeInstallAnchor is the same facts and decision as a
// read-only report with the full permission texts. installStopGuidance and
// installStopState are the texts printed or recorded after any stop of the
// app placement.
//
// No state survives a call; safe from any thread (the probe folder of two
// concurrent checks has distinct random names).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/installer/anchor_facts.h"
#include "internal/installer/build_settings.h"

namespace vemo::installer {

// An error about a folder on the way to the install folder, whose message is
// Plain. Found among wrapped causes with As<installPathAccessError>().
struct installPathAccessError {
  std::string Path;
  std::string Plain;
  std::string Command;  // a command line that puts the folder right, or empty
  bool DoNotChangePermissions = false;
};
core::Error newInstallPathAccessError(installPathAccessError e);

// A coded refusal of the anchor check, whose message is Plain and which
// wraps Access (an installPathAccessError).
struct anchorDiagnosticError {
  std::string Plain;
  std::vector<std::string> Lines;  // the report lines
  core::Error Access;
};

// The permission text of one folder for the report.
struct anchorPermissionText {
  std::string Path;
  std::string Text;   // owner, group, mode and ACLs on one line
  std::string Error;  // why the folder could not be read, or empty
};

// Replaceable parts of the check: where the facts come from, how the probe
// folder is removed (platform::Remove when empty) and the pause between two
// removal attempts.
struct anchorCheckHooks {
  anchorEnvironment env;
  std::function<core::Error(const std::string& path)> removeProbe;
  core::Duration probeRetryDelay = 40 * core::Millisecond;
};

inline constexpr int anchorProbeRemoveAttempts = 5;
inline constexpr std::string_view anchorProbePrefix = ".vemo-anchor-check-";

// Proves that target is the exact per-user default install folder and that
// it may be installed privately. Errors: DefaultInstallRoot's, "target %q is
// not the exact per-user default %q", or an anchorDiagnosticError.
core::Error validateDefaultPrivateAnchor(const std::string& target, const anchorCheckHooks& hooks = {});

// The read-only report of the anchor check; it creates, changes and removes
// nothing and never fails.
std::vector<std::string> describeInstallAnchor(const anchorEnvironment& env = {});

// The guidance lines after a stop of the app placement with err.
std::vector<std::string> installStopGuidance(const core::Error& err, const BuildSettings& settings);

// The state sentence of the failure report after a stop with err.
std::string installStopState(const core::Error& err, const std::string& target, const BuildSettings& settings);

// Inner steps, exposed for tests.
struct anchorProbe {
  std::string Path;
  bool IsTarget = false;
};
core::Result<anchorProbe> createAnchorProbe(const std::string& target, const anchorFacts& facts);
core::Error verifyProbePrivacy(const std::string& probe);
core::Error removeAnchorProbe(const std::string& probe, const anchorCheckHooks& hooks);
anchorDecision proveTargetCreatable(const std::string& target, const anchorFacts& facts, const anchorCheckHooks& hooks);
core::Error anchorRefusal(const anchorFacts& facts, const anchorDecision& decision);
std::vector<std::string> anchorDiagnosticLines(const anchorFacts& facts, const anchorDecision& decision,
                                               const std::vector<anchorPermissionText>& permissions);
anchorPermissionText readAnchorPermissionText(const std::string& path);
// "chmod go-w -- '<folder>'" with the folder quoted for a POSIX shell.
std::string removeGroupOtherWriteCommand(const std::string& folder);

}  // namespace vemo::installer
