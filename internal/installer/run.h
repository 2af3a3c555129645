// The installer's entry and its install sequence. run reads the command line
// (flag set "vemo-installer"), selects exactly one of five modes, refuses to
// install as root, resolves the folder a mode works on, runs the mode and
// returns the exit code: 0 done, 1 refused or failed after the command line
// was accepted, 2 command line not accepted. runInstall is the four numbered
// steps of an install: check the computer, place and verify the app files
// (a stop here leaves a failure report), set up Ollama, grade and publish
// the install report and stamp (a smoke-test or Ollama failure only lowers
// the grade). Everything outside goes through the runDependencies record.
// Single-threaded.
#pragma once

#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/installer/run_dependencies.h"

namespace vemo::installer {

inline constexpr int exitOK = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;

// args: the command line without the program name.
int run(const std::vector<std::string>& args, const textWriter& stdout, const textWriter& stderr,
        const runDependencies& dependencies);
int runDryRun(const textWriter& stdout, const textWriter& stderr, const runDependencies& dependencies);
int runInstall(const std::string& target, const textWriter& stdout, const textWriter& stderr,
               const runDependencies& dependencies);

// The folder for --install: only the per-user default, spelled as the
// default.
core::Result<std::string> resolveInstallTarget(const std::string& value, const runDependencies& dependencies);
// The folder for --inspect-existing: any absolute folder, or the default.
core::Result<std::string> resolveSelectedTarget(const std::string& value, const runDependencies& dependencies);

// True when target/data/install-stamp.json is a valid READY stamp of this
// installer build.
bool targetHasReadyStampOfThisBuild(const std::string& target);

}  // namespace vemo::installer
