// Recovery at start of a concept-layer swap that a crash interrupted: reads
// and strictly validates the marker concepts.json.unhealthy that a rebuild
// (concepts.h) leaves while it swaps, then completes the swap or, when that
// fails, rolls the store and the state files back to the previous layer,
// verifies the result against the marker and removes the marker.
//
// The marker is untrusted input: its file, payload and level names must be
// the fixed ones, so a tampered marker cannot reach other files or points;
// a marker that fails validation is never acted upon. Runs once on the
// start-up task before anything else uses the layer; takes no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/indexer/concepts.h"

namespace vemo::store {
class Client;
}

namespace vemo::indexer {

inline constexpr int64_t conceptMarkerMaxBytes = 33'554'432;  // 32 MiB
inline constexpr size_t conceptRecoveryLeafLimit = 20'000;
inline constexpr size_t conceptMaxLayerPoints = 24;

// No marker: success, nothing touched. Otherwise the swap is completed and
// the marker removed (success), or an error: an invalid marker (store and
// files untouched, marker kept), a failed completion with a rollback that
// was verified (marker removed, error still returned so that this start
// stops), or a failed rollback (marker kept, both errors joined).
// conceptStore may be null (then a marker is an error).
core::Error RecoverConceptSwap(const std::string& dataDir, const store::Client* conceptStore);
core::Error recoverConceptSwapWithOps(const std::string& dataDir, const store::Client* conceptStore,
                                      const persist::fileOps& ops);

// The marker at path, validated; nullopt when there is none.
core::Result<std::optional<ConceptSwapMarker>> readConceptSwapMarker(const std::string& path,
                                                                     const persist::fileOps& ops);
core::Error validateConceptSwapMarker(const ConceptSwapMarker& marker);
// The trimmed ids of points, all of the given level, none in disallow.
core::Result<std::set<std::string>> validateConceptPoints(const std::vector<store::Point>& points,
                                                          std::string_view level,
                                                          const std::set<std::string>& disallow);
// Member id → concept id of groups naming only the given concepts.
core::Result<std::map<std::string, std::string>> validateConceptTagGroups(const std::vector<ConceptTagGroup>& groups,
                                                                          const std::set<std::string>& concepts,
                                                                          bool requireEveryConcept);
// Whether the state file at path carries buildID (false when missing or not
// a JSON object with a text build_id); an error only for a failed read.
core::Result<bool> conceptStateMatchesBuild(const std::string& path, std::string_view buildID,
                                            const persist::fileOps& ops);
// The points' ids, sorted.
std::vector<std::string> conceptPointIDs(const std::vector<store::Point>& points);
// That the store holds exactly the given layer: these concept points at
// level "concept", every leaf tagged as groups say and no other leaf
// tagged, no staged tags left. requireEveryConcept asks a member group of
// every concept (a new layer has one; an old concept whose passages were
// all re-imported or removed has none).
core::Error verifyConceptLayer(const store::Client& store, const std::vector<store::Point>& concepts,
                               const std::vector<ConceptTagGroup>& groups, std::string_view stagedPayload,
                               bool requireEveryConcept);

}  // namespace vemo::indexer
