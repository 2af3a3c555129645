// The learning side of the library repair: brings learning.json and the
// vector store's lesson and note points back in line after a cross-store
// change was cut short (a crash, a kill, a power cut, a store that died),
// and removes the safety marker that such a change leaves behind.
//
// learning.json is the record: a point with no entry is deleted; an entry
// whose point holds its text but other payload values gets its point back
// from the stored vector; an entry with no point, or whose point holds
// another text, is listed in data/learning-reembed.json (reembed_list.h) for
// a job to embed once the local AI answers. The repair runs before the local
// AI is started and never asks it. The one exception is a removal in
// flight: when the marker names the removal of exactly that entry and its
// point is gone, the removal is completed (the entry leaves learning.json
// through the store's own save). Nothing is changed on a guess: a marker
// this version cannot read, a damaged learning.json or a vector store that
// does not answer leave every file and point as they are, and the outcome
// says why. The list is written (durably) before any other change, and the
// markers go only after every step succeeded, durably.
//
// Runs before the learning store is loaded for serving, with nothing else
// using learning.json or the learned points; not for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/learning/reembed_list.h"
#include "internal/persist/persist.h"

namespace vemo::store {
class Client;
}

namespace vemo::learning {

// What the learning repair found and did. Each line is a sentence for the
// recovery report.
struct LearningRepair {
  // The safety marker, or a ".clearing-" file of an unfinished marker
  // removal, was present.
  bool markerFound = false;
  // The change the marker says was in flight ("add lesson <id>", …); empty
  // for the older form, which does not say, and when there is no marker.
  std::string operation;
  std::vector<std::string> found;
  std::vector<std::string> repaired;
  std::vector<std::string> needsPerson;
  // Entries listed in data/learning-reembed.json by this repair (an entry
  // already listed counts too): they are embedded after start.
  size_t reembedListed = 0;
  // The marker and every ".clearing-" file were removed and the removal
  // flushed.
  bool markersRemoved = false;
  // Empty when learning.json and the points are in line, apart from the
  // entries listed for a new embedding, and no marker is left; otherwise
  // plain sentences saying why the repair stopped and the one thing that
  // helps: what to check and then to repair again where a second run can go
  // further, a way out of its own where it cannot (what it left unchanged
  // is in needsPerson).
  std::string attention;

  bool inLine() const { return attention.empty(); }
};

// Compares learning.json in dataDir with the store's lesson and note points
// and repairs what can be proved (see above). Without a marker the
// differences are repaired only when personAsked (the person asked for the
// repair, or the start's check found points of deleted lessons or notes,
// which must not steer answers); otherwise they are reported and left.
// The report names a lesson or note by its words, never by its id. Every
// outcome is a LearningRepair; the error is only for an empty dataDir.
core::Result<LearningRepair> RepairLearningAgainstStore(const core::Context& ctx, const std::string& dataDir,
                                                        store::Client& store, bool personAsked);
// The same over the given file operations (tests fail or count steps).
core::Result<LearningRepair> RepairLearningAgainstStoreWithOps(const core::Context& ctx, const std::string& dataDir,
                                                               store::Client& store, bool personAsked,
                                                               persist::fileOps ops);

// What the start's check of the learned points found and did.
struct LearnedPointsCheck {
  // A learning safety marker (or an unfinished removal of one) is on disk:
  // the repair after the interrupted change compares everything, so this
  // check compared nothing.
  bool markerFound = false;
  size_t entries = 0;  // lessons and notes in learning.json
  // The entries whose point the store lost, now on the re-embed list.
  std::vector<ReembedEntry> listed;
  // A damaged re-embed list was set aside here before the entries were
  // listed; empty otherwise.
  std::string setAside;
  // Learned points with no lesson or note in learning.json (deleted ones
  // the index kept): a disagreement, which the start's repair deletes.
  size_t unrecorded = 0;
};

// Points read per page by the check: a few requests for any learning file.
inline constexpr int kLearnedCheckPage = 10'000;

// At start, when no learning marker is on disk: reads learning.json and the
// doc ids of the lesson and note points (that key alone, no vectors, large
// pages) and lists every lesson or note without a point on the re-embed
// list (durably, beside those already listed; a damaged list is set aside
// first), so the job "embed lessons and notes again" embeds it once the
// local AI answers. Nothing else is changed. Errors: learning.json that
// cannot be read or decoded, the store's, the list's write.
core::Result<LearnedPointsCheck> ListLearningLostFromStore(const std::string& dataDir, const store::Client& store,
                                                           const persist::fileOps& ops = persist::osFileOps());

}  // namespace vemo::learning
