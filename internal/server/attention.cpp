// The attention state's request file and POST /api/library/repair.
#include "internal/server/attention.h"

#include "internal/agent/agent.h"
#include "internal/core/filepath.h"
#include "internal/core/json_time.h"
#include "internal/core/strings.h"
#include "internal/indexer/indexer.h"
#include "internal/learning/learning.h"
#include "internal/persist/persist_json.h"
#include "internal/server/server.h"

namespace vemo::core::json {
template <>
struct Record<vemo::server::RepairRequest> {
  static constexpr std::string_view Name = "repairRequest";
  static auto Fields() {
    using R = vemo::server::RepairRequest;
    return std::tuple{Field("by", &R::By), Field("requested_at", &R::RequestedAt)};
  }
};
}  // namespace vemo::core::json

namespace vemo::server {

namespace {

struct RepairAnswer {
  bool Restarting = true;
  bool RepairRequested = true;
};

}  // namespace
}  // namespace vemo::server

template <>
struct vemo::core::json::Record<vemo::server::RepairAnswer> {
  static constexpr std::string_view Name = "repairAnswer";
  static auto Fields() {
    using A = vemo::server::RepairAnswer;
    return std::tuple{Field("repair_requested", &A::RepairRequested), Field("restarting", &A::Restarting)};
  }
};

namespace vemo::server {

std::string repairRequestPath(std::string_view dataDir) {
  return core::filepath::Join(std::string(dataDir), std::string(repairRequestName));
}

core::Error writeRepairRequest(std::string_view dataDir, const RepairRequest& request, const persist::fileOps& ops) {
  if (core::TrimSpace(dataDir).empty()) return core::NewError("record the repair request: no data folder");
  if (core::Error err = persist::WriteJSON(repairRequestPath(dataDir), request, 0600, ops)) {
    return core::Errorf("record the repair request: {}", err);
  }
  return {};
}

core::Result<bool> repairRequested(std::string_view dataDir, const persist::fileOps& ops) {
  auto info = persist::withOSDefaults(ops).stat(repairRequestPath(dataDir));
  if (info) return true;
  if (info.error().Is(core::ErrNotExist)) return false;
  return std::unexpected(core::Errorf("read the repair request: {}", info.error()));
}

core::Error clearRepairRequest(std::string_view dataDir, const persist::fileOps& ops) {
  core::Error err = persist::removeDurable(repairRequestPath(dataDir), persist::withOSDefaults(ops));
  if (!err || err.Is(core::ErrNotExist)) return {};
  return core::Errorf("remove the repair request: {}", err);
}

std::optional<LibraryAttention> Server::currentAttention() const {
  if (Attention) return Attention;
  // A change that failed while serving leaves its store unhealthy for the
  // rest of the run: the same state as a start that found its marker.
  std::string reason;
  if (Indexer && Indexer->Manifest && Indexer->Manifest->PersistenceError()) reason = attentionManifestReason;
  if (Agent && Agent->Learning && Agent->Learning->Unhealthy()) {
    if (!reason.empty()) reason += " ";
    reason += attentionLearningReason;
  }
  if (reason.empty()) return std::nullopt;
  LibraryAttention out;
  out.reason = std::move(reason);
  return out;
}

std::string repairFailedSentence(std::string_view why) {
  std::string text(core::TrimSpace(why));
  if (text.empty()) return "";
  if (!text.ends_with('.') && !text.ends_with('!') && !text.ends_with('?')) text += '.';
  return "The repair could not finish: " + text + " " + std::string(repairFailedNextStep);
}

bool teachingNeedsRepair(const Server& s) {
  return s.Agent && s.Agent->Learning && s.Agent->Learning->Unhealthy();
}

void Server::handleLibraryRepair(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!isLoopbackRequest(r)) {
    httpserver::Error(w, std::string(repairNotLocalRefusal), 403);
    return;
  }
  if (!currentAttention()) {
    httpserver::Error(w, "The library does not need a repair; nothing was changed.", 409);
    return;
  }
  if (!Restart) {
    httpserver::Error(w,
                      "Restart is unavailable from this launcher; close VE MO, then run " +
                          std::string(repairLibraryCommand) + " in a terminal.",
                      503);
    return;
  }
  if (busy()) {
    httpserver::Error(w, "Wait for the current answer or import to finish, then repair the library.", 409);
    return;
  }
  // Accepted as a restart first, so that a shutdown arriving meanwhile gives
  // way; given back when the request cannot be recorded.
  if (!claimRestart()) {
    httpserver::Error(w, "VE MO is already turning off.", 409);
    return;
  }
  if (core::Error err = writeRepairRequest(Cfg.DataDir, RepairRequest{core::Now().UTC(), "page"}, repairRequestOps)) {
    releaseRestartClaim();
    httpserver::Error(w, "VE MO could not record the repair request; nothing was changed: " + err.message(), 500);
    return;
  }
  writeJSON(w, RepairAnswer{});
  callLater(Restart);
}

}  // namespace vemo::server
