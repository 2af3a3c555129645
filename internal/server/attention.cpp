// The attention state's request file and POST /api/library/repair.
#include "internal/server/attention.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/agent/agent.h"
#include "internal/core/filepath.h"
#include "internal/core/json_time.h"
#include "internal/core/scope_exit.h"
#include "internal/core/strings.h"
#include "internal/indexer/indexer.h"
#include "internal/learning/learning.h"
#include "internal/persist/persist_json.h"
#include "internal/server/jobs.h"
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
  {
    std::lock_guard lock(attentionMu);
    if (Attention) return Attention;
  }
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

void Server::addAttention(std::string_view reason) {
  std::lock_guard lock(attentionMu);
  if (!Attention) Attention.emplace();
  if (core::Contains(Attention->reason, reason)) return;
  if (!Attention->reason.empty()) Attention->reason += " ";
  Attention->reason += reason;
}

void Server::setAttention(std::optional<LibraryAttention> state) {
  std::lock_guard lock(attentionMu);
  Attention = std::move(state);
}

std::string reembedListSetAsideSentence(std::string_view setAside) {
  return fmt::format(
      "The list of lessons and notes waiting to be embedded again was damaged, so VE MO set it aside ({}). The "
      "lessons and notes it named are not embedded again by themselves, so answers may miss them: press Repair the "
      "library (or close VE MO and run {} in a terminal) to find them and embed them again.",
      setAside, repairLibraryCommand);
}

std::string repairFailedSentence(std::string_view why) {
  std::string text(core::TrimSpace(why));
  if (text.empty()) return "";
  if (!text.ends_with('.') && !text.ends_with('!') && !text.ends_with('?')) text += '.';
  return "The repair could not finish: " + text + " " + std::string(repairFailedKeptDocuments);
}

std::string attentionLibraryRefusalFor(const std::optional<LibraryAttention>& attention) {
  if (!attention || attention->repairHelps || attention->wayOut.empty()) return std::string(attentionLibraryRefusal);
  return fmt::format("The library takes no changes until {}. Nothing was changed.", attention->wayOut);
}

void followRepairOutcome(LibraryAttention& attention, bool retryHelps, std::string_view wayOut) {
  attention.repairHelps = retryHelps;
  attention.wayOut = retryHelps ? "" : std::string(wayOut);
  if (!retryHelps && attention.reason.starts_with(attentionManifestReason)) {
    attention.reason.replace(0, attentionManifestReason.size(), attentionManifestReasonNoRepair);
  }
}

bool teachingNeedsRepair(const Server& s) {
  return s.Agent && s.Agent->Learning && s.Agent->Learning->Unhealthy();
}

void Server::handleLibraryRepair(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!isLoopbackRequest(r)) {
    httpserver::Error(w, std::string(repairNotLocalRefusal), 403);
    return;
  }
  const std::optional<LibraryAttention> attention = currentAttention();
  if (!attention) {
    httpserver::Error(w, "The library does not need a repair; nothing was changed.", 409);
    return;
  }
  // The last repair stopped on a cause every repair stops on alike: another
  // one would change nothing, so the page offers none and the route refuses
  // it with the cause's own way out. The terminal's repair is its own path.
  if (!attention->repairHelps) {
    httpserver::Error(w, attentionLibraryRefusalFor(attention), 409);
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

std::shared_ptr<Job> Server::retryRepairWhenIndexAnswers(RepairRetry retry) {
  {
    std::lock_guard lock(attentionMu);
    if (!Attention || !Attention->indexDidNotAnswer) return nullptr;
  }
  if (!retry.probe || !retry.inputs) return nullptr;
  jobReject reject = [] { return JobOutcome{}; };
  jobBodyWithProgress body = [this, retry = std::move(retry)](const core::Context& ctx, const jobLog& log,
                                                               const jobProgress& progress) -> JobOutcome {
    JobOutcome out;
    // Said on the terminal and in the job's log alike.
    auto say = [&](const std::string& line) {
      log(line);
      if (announce) announce(line + "\n");
    };
    auto waitForIndex = [&] {
      // Nothing is touched while waiting: a restart, a repair or a turn-off
      // ends the job instead of waiting for it.
      setJobWaiting(ctx, true);
      progress("waiting for the search index to answer", 0, 0);
    };
    waitForIndex();
    log("the library is repaired again once its search index answers");
    const auto giveUpAt = std::chrono::steady_clock::now() + retry.giveUpAfter;
    std::chrono::milliseconds wait = retry.firstWait;
    int attempts = 0;
    for (;;) {
      if (core::Error err = core::Sleep(ctx, wait)) {
        out.err = err;
        return out;
      }
      wait = std::min(wait * 2, retry.maxWait);
      if (core::Error err = retry.probe(ctx)) {
        if (ctx.Done()) {
          out.err = ctx.Err();
          return out;
        }
        if (std::chrono::steady_clock::now() < giveUpAt) continue;
        out.err = core::NewError(
            "The search index still does not answer, so the library was not repaired again; press Repair the "
            "library once it answers, or start VE MO again.");
        say(out.err.message());
        return out;
      }

      // The index answers: the start's repair, under the library lock so
      // that nothing changes beside it.
      setJobWaiting(ctx, false);
      progress("Waiting for library", 0, 0);
      LibraryRecovery r;
      {
        auto unlock = lockLibraryTransaction();
        core::ScopeExit release(unlock);
        progress("repairing the library", 0, 0);
        auto [bounded, cancel] = core::WithTimeout(ctx, retry.attemptBound);
        core::CancelScope end(cancel);
        r = RecoverLibrary(bounded, retry.inputs(bounded));
      }
      ++attempts;
      if (ctx.Done()) {
        out.err = ctx.Err();
        return out;
      }
      if (r.repaired) {
        say("The search index answers again and the library was repaired: " + RecoveryOutcomeLine(r) +
            (r.reportPath.empty() ? "" : " Report: " + r.reportPath));
        // A request the person made is fulfilled too.
        if (core::Error err = clearRepairRequest(Cfg.DataDir)) say(err.message());
        setAttention(std::nullopt);
        break;
      }
      // Stopped again by the index (its bound, or it stopped answering):
      // tried again after the next wait, a few times at most.
      const bool indexAgain = r.outOfTime || static_cast<bool>(retry.probe(ctx));
      if (!indexAgain || attempts >= retry.attempts) {
        LibraryAttention now;
        {
          std::lock_guard lock(attentionMu);
          if (Attention) now = *Attention;
        }
        now.indexDidNotAnswer = false;
        now.reason = r.attention;
        followRepairOutcome(now, r.retryHelps, r.wayOut);
        now.reportPath = r.reportPath;
        now.documents.clear();
        for (const RecoveryDocument& d : r.documents) now.documents.push_back({d.title, d.origin, d.why});
        setAttention(std::move(now));
        out.err = core::Errorf("The repair was tried again once the search index answered and still needs "
                               "attention: {}",
                               r.attention);
        say(out.err.message());
        return out;
      }
      log("the repair stopped again because the search index did not answer; it is tried again");
      waitForIndex();
    }

    // The stores were read before the repair: VE MO starts again, through
    // the restart hand-off, once no answer or other job runs, so that they
    // are read as the repair left them.
    if (!Restart) {
      say("Start VE MO again to use the repaired library.");
      return out;
    }
    setJobWaiting(ctx, true);
    progress("waiting for the current work to finish before VE MO restarts", 0, 0);
    while (busy()) {
      if (core::Error err = core::Sleep(ctx, retry.idlePoll)) {
        out.err = err;
        return out;
      }
    }
    if (!claimRestart()) return out;
    say("VE MO restarts to load the repaired library.");
    callLater(Restart);
    return out;
  };
  return startJobWithResultModeOnRejectProgress(std::string(repairRetryJobName), false, std::move(reject),
                                                std::move(body));
}

}  // namespace vemo::server
