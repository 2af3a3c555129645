// The library's attention state: what the page tells a person when the
// library's stores could not be proven consistent at start (a change that a
// crash, a kill or a service failure interrupted left its safety marker),
// and the person's request for the repair, which the next start carries
// out.
//
// While the state holds, the stores stay unhealthy and refuse every change
// themselves; the state only describes and offers the repair. The request is
// a small state file, data/repair-requested, written durably; the next start
// asks repairRequested and, once it has acted on it, clearRepairRequest.
//
// While serving, a start whose repair found the search index not answering
// tries the repair again once the index answers (RepairRetry, the job of
// Server::retryRepairWhenIndexAnswers): under the library lock, over the
// same RecoverLibrary as the start, a few times at most, with a growing
// wait between the index's checks. A repair that succeeds ends the state
// and restarts VE MO through the restart hand-off, so that the stores are
// read again as the repair left them.
//
// Thread-safety: plain values and functions; writeRepairRequest is safe from
// any thread (one atomic file replacement).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/learning/learning.h"
#include "internal/persist/persist.h"
#include "internal/server/recovery.h"

namespace vemo::server {

class Server;

struct LibraryAttention {
  // One plain sentence or two for a person: what happened and what it means.
  std::string reason;
  // A document that needs the person: its title, where it came from, and
  // why (in a person's words).
  struct Document {
    std::string title, origin, why;
  };
  std::vector<Document> documents;
  // The recovery report written at start, when there is one.
  std::string reportPath;
  // Set when this start followed the person's repair request and the
  // repair could not finish: the repair's own sentence (why, ending with
  // what helps), which the page shows through repairFailedSentence.
  std::string repairFailed;
  // The start's repair stopped because the search index did not answer
  // (a request or the check's bound ran out): the repair is tried again
  // while serving, once the index answers (RepairRetry).
  bool indexDidNotAnswer = false;
  // Whether the repair (the page's button, or the command) can get further
  // than the last one did; false when it stopped on a cause every repair
  // stops on alike (LibraryRecovery::retryHelps), whose sentence names its
  // own way out: the page then offers neither.
  bool repairHelps = true;
  // Where repairHelps is false, the cause's one way out, read after
  // "until" (LibraryRecovery::wayOut): what a refused change says.
  std::string wayOut;
};

// How the attention state's repair is tried again while serving.
struct RepairRetry {
  // One short request to the search index; success when it answers.
  std::function<core::Error(const core::Context& ctx)> probe;
  // The repair's inputs for one attempt, over a search-index client whose
  // requests end with ctx (the attempt's bound).
  std::function<RecoveryInputs(const core::Context& ctx)> inputs;
  // The wait before the first check of the index, doubled after each check
  // up to maxWait; checks stop after giveUpAfter, repairs after attempts.
  std::chrono::milliseconds firstWait{std::chrono::seconds(5)};
  std::chrono::milliseconds maxWait{std::chrono::minutes(2)};
  std::chrono::milliseconds giveUpAfter{std::chrono::hours(1)};
  // Each repair attempt's bound, as the start's.
  std::chrono::milliseconds attemptBound{std::chrono::seconds(60)};
  int attempts = 3;
  // How often the job looks whether an answer or a job still runs before
  // the restart that loads the repaired library.
  std::chrono::milliseconds idlePoll{std::chrono::milliseconds(500)};
};

// The name of that job.
inline constexpr std::string_view repairRetryJobName = "repair the library once the search index answers";

// The command a person can run in a terminal for the same repair.
inline constexpr std::string_view repairLibraryCommand = "vemo --repair-library";

// The request file's name in the data folder.
inline constexpr std::string_view repairRequestName = "repair-requested";

// <dataDir>/repair-requested.
std::string repairRequestPath(std::string_view dataDir);

// The request's contents: {"requested_at": RFC 3339 time, "by": "page"}.
struct RepairRequest {
  core::Time RequestedAt;
  std::string By;
};

// Writes the request (mode 0600) through persist's atomic replacement, so
// that it is on disk before the restart that follows; a second request
// replaces the first.
core::Error writeRepairRequest(std::string_view dataDir, const RepairRequest& request,
                               const persist::fileOps& ops = persist::osFileOps());

// Whether the person's request is on disk: true when the file exists,
// whatever it holds (the request is its presence; its contents only
// describe it); an error when the folder cannot be read.
core::Result<bool> repairRequested(std::string_view dataDir, const persist::fileOps& ops = persist::osFileOps());

// Removes the request once the start has acted on it; a missing file is
// success.
core::Error clearRepairRequest(std::string_view dataDir, const persist::fileOps& ops = persist::osFileOps());

// The reasons the start gives, one per unhealthy store, in a person's words:
// the cause and what still holds. What is refused meanwhile is said once,
// beside the reason, from the refusals the attention carries.
inline constexpr std::string_view attentionManifestReason =
    "A change to your library (an import or a removal) did not finish: VE MO was stopped or its search index "
    "stopped answering in the middle of it. Your documents are still listed.";
// The manifest's reason where no repair can help (LibraryAttention::
// repairHelps false): the repair's own sentence follows it and names the
// way out.
inline constexpr std::string_view attentionManifestReasonNoRepair =
    "A change to your library did not finish. Your documents are still listed.";
inline constexpr std::string_view attentionLearningReason =
    "A change to what you taught VE MO (a lesson or a note) did not finish: VE MO was stopped or its search index "
    "stopped answering in the middle of it.";

// The refusals of the attention state, one sentence each in a person's
// words: what is refused and what to do. The stores' own error goes to the
// log only.
inline constexpr std::string_view attentionLibraryRefusal =
    "The library needs repair first: press Repair the library at the top of the page (or close VE MO and run "
    "vemo --repair-library in a terminal), then try again. Nothing was changed.";
inline constexpr std::string_view attentionTeachingRefusal = learning::RepairFirstRefusal;
// The refusal of a library change in the state the attention describes:
// attentionLibraryRefusal where a repair helps (or no state is set), else
// the cause's own way out, never a repair nobody can run.
std::string attentionLibraryRefusalFor(const std::optional<LibraryAttention>& attention);
// The attention state after a repair that did not finish: whether a repair
// can help and, where it cannot, the cause's way out, with the manifest's
// reason saying no repair is waited for.
void followRepairOutcome(LibraryAttention& attention, bool retryHelps, std::string_view wayOut);
// POST /api/library/repair from anywhere but this computer's own session.
inline constexpr std::string_view repairNotLocalRefusal =
    "The library can be repaired only from VE MO's page on this computer; nothing was changed.";
// Said after a repair the person asked for could not finish: the repair
// stops before it changes a document it cannot prove.
inline constexpr std::string_view repairFailedKeptDocuments = "Your documents are kept as they were.";

// "The repair could not finish: <why> <repairFailedKeptDocuments>"; why gets
// a closing full stop when it has none. why is the repair's own sentence,
// which ends with the one thing that helps for its cause (a repair again
// only where that can go further), so nothing is added to it. Empty why
// gives an empty sentence.
std::string repairFailedSentence(std::string_view why);

// What the Repair button does for a list of lessons and notes waiting for a
// new embedding that was set aside (it did not decode, or was not a file):
// said on the terminal and on the page.
std::string reembedListSetAsideSentence(std::string_view setAside);

// Whether the teaching store (lessons, notes, proposals, the rulebook's
// proposals) is in the attention state; such changes are refused.
bool teachingNeedsRepair(const Server& s);

}  // namespace vemo::server
