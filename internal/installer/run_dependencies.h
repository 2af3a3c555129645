// The record of replaceable operations of one installer run: every step of
// the entry and the install sequence that touches the computer goes through
// one of its slots, so each can be replaced by a test without touching the
// sequence. defaultRunDependencies builds the production record once; it is
// then passed by value and never changed. A slot may be empty; each user
// says what an empty slot does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/installer/build_settings.h"
#include "internal/installer/existing_install.h"
#include "internal/installer/install_artifacts.h"
#include "internal/installer/ollama_setup_result.h"
#include "internal/installer/placement.h"
#include "internal/installer/qdrant_verify.h"
#include "internal/installer/requirements.h"

namespace vemo::installer {

// Text written as given (lines carry their own line ends).
using textWriter = std::function<void(std::string_view)>;

// What the local-AI setup step returns: its result and its error.
struct ollamaSetupOutcome {
  ollamaSetupResult Result;
  core::Error Err;
};

struct runDependencies {
  std::string GOOS;
  std::string GOARCH;
  BuildSettings Settings;  // support contact, download pages
  std::function<core::Result<std::string>()> ResolveRoot;
  std::function<SystemFacts(const std::string& installRoot)> Probe;
  std::function<core::Result<placementResult>(const std::string& target)> Install;
  // The local-AI setup step (Ollama); empty until that step is built.
  std::function<ollamaSetupOutcome(const std::string& target, const textWriter& stdout, const textWriter& stderr)>
      ConfigureAI;
  std::function<completedStackVerification(const std::string& target, const textWriter& stdout,
                                           const textWriter& stderr)>
      Verify;
  std::function<core::Error(const std::string& target, const InstallReport& report, const InstallStamp& stamp)> Write;
  std::function<core::Time()> Now;
  std::function<core::Result<existingInspection>(const std::string& target)> Inspect;
  std::function<core::Result<bool>()> IsElevated;
  std::function<core::Result<std::string>()> UserHomeDir;
  // True when the program owns its console (a start by double-click). Linux
  // has no such start: the production slot stays empty.
  std::function<bool()> InteractiveLaunch;
  // The read-only report of --diagnose-anchor.
  std::function<std::vector<std::string>()> DescribeAnchor;
  // The licence notice of --third-party-notices.
  std::string ThirdPartyNotices;
};

// The production record of this program.
runDependencies defaultRunDependencies();

// The notice text generated at build time for the libraries linked into the
// program (defined by the generated notice source the program links).
std::string_view installerThirdPartyNotices();

}  // namespace vemo::installer
