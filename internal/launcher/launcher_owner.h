// The launcher's single-owner record of a state folder
// (<state>/data/vemo-launcher.pid, profile "launcher-v1") and what a second
// start of the same folder does while another launcher owns it.
//
// Called from a launcher cycle's thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/launcher/browser.h"
#include "internal/launcher/io.h"
#include "internal/launcher/service_ownership.h"

namespace vemo::launcher {

inline constexpr std::string_view launcherRecordProfile = "launcher-v1";

struct launcherOwnership {
  // This cycle's record (path, values, bytes written) or the live owner's.
  ownedCommand owner;
  // True when another live launcher owns the folder.
  bool existing = false;
};

// Takes the record in <base>/data, or finds the live launcher that holds
// it. Staged failures: OWN-CURRENT-EXECUTABLE when this program's path is
// unknown, then those of loadVerifiedLauncherServiceRecord and of the
// record's publication (a lost race to another launcher answers existing).
core::Result<launcherOwnership> acquireLauncherOwnership(const std::string& base);

// A second start while another launcher owns the folder: in install-verify
// mode a refusal (1); otherwise opens appURL when its status route answers
// (0 with "VE MO is already running; its browser page is opening.", or the
// address to open by hand when the opener fails), or says the folder is
// still starting (0).
int existingLauncherOwnerExit(const core::Context& ctx, const std::string& appURL, bool installVerify, Writer& stdout,
                              Writer& stderr, const browserHooks& hooks = defaultBrowserHooks());

}  // namespace vemo::launcher
