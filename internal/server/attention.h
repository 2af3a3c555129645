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
// Thread-safety: plain values and functions; writeRepairRequest is safe from
// any thread (one atomic file replacement).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/persist/persist.h"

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
  // repair could not finish: the repair's own sentence (why), which the page
  // shows as "The repair could not finish: <why> <what to do>".
  std::string repairFailed;
};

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

// The reasons the start gives, one per unhealthy store, in a person's words.
inline constexpr std::string_view attentionManifestReason =
    "A change to your library (an import or a removal) did not finish: VE MO was stopped or its search index "
    "stopped answering in the middle of it. Your documents are still listed and you can still ask questions, but "
    "nothing can be added, removed or filed until the library is repaired.";
inline constexpr std::string_view attentionLearningReason =
    "A change to what you taught VE MO (a lesson or a note) did not finish: VE MO was stopped or its search index "
    "stopped answering in the middle of it. Nothing can be taught or removed until the library is repaired.";

// The refusals of the attention state, one sentence each in a person's
// words: what is refused and what to do. The stores' own error goes to the
// log only.
inline constexpr std::string_view attentionLibraryRefusal =
    "The library needs repair first: press Repair the library at the top of the page (or close VE MO and run "
    "vemo --repair-library in a terminal), then try again. Nothing was changed.";
inline constexpr std::string_view attentionTeachingRefusal =
    "What you taught VE MO needs repair first: press Repair the library at the top of the page (or close VE MO "
    "and run vemo --repair-library in a terminal), then try again. Nothing was changed.";
// POST /api/library/repair from anywhere but this computer's own session.
inline constexpr std::string_view repairNotLocalRefusal =
    "The library can be repaired only from VE MO's page on this computer; nothing was changed.";
// What the person can do after a repair they asked for could not finish.
inline constexpr std::string_view repairFailedNextStep =
    "Your documents are kept as they were. Read the report, fix what it names (for example start the search "
    "index, or bring back a missing file), then press Repair the library again; if it still cannot finish, close "
    "VE MO and run vemo --repair-library in a terminal.";

// "The repair could not finish: <why> <repairFailedNextStep>"; why gets a
// closing full stop when it has none. Empty why gives an empty sentence.
std::string repairFailedSentence(std::string_view why);

// Whether the teaching store (lessons, notes, proposals, the rulebook's
// proposals) is in the attention state; such changes are refused.
bool teachingNeedsRepair(const Server& s);

}  // namespace vemo::server
