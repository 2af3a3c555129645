// Whether and how an install folder T may be used before and while payload
// files go in: the target path's checks, missing folders above it, the
// placement lock's leaf, the reservation an unfinished placement leaves in
// the parent folder P, what T already holds, and the payload's folders.
// Every step touches the file system through the placementHooks or the
// file-safety and private-mode functions; folder listings go through
// platform::Dir. Runs on the placement task (under the placement lock
// except validatePlacementTarget and ensureMissingTargetParents).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/placement_hooks.h"
#include "internal/installer/placement_record.h"
#include "internal/payloadformat/payloadformat.h"

namespace vemo::installer {

// P joined with this and the payload identity: the stage of a reservation
// being replaced.
inline constexpr std::string_view reservationStagePrefix = ".vemo-installer-b2-VE-MO-reservation-stage-";

// What preparePlacementTarget found and did.
struct preparedPlacement {
  bool complete = false;           // a finished placement of this payload is in T
  bool activationPending = false;  // marker and receipt both present
  bool resumed = false;            // T held this payload's placement (or a matching reservation with T empty)
  bool markerPresent = false;
  bool receiptPresent = false;
  bool reservationPresent = false;
  bool supersededReservation = false;  // another attempt's reservation was replaced
  std::unique_ptr<directoryIdentityGuard> targetGuard;  // the held T; the caller's on success
};

// The cleaned absolute target; no link and no non-folder above it.
core::Result<std::string> validatePlacementTarget(const std::string& target, const placementHooks& hooks);

// Creates the missing folders of parent and above it (0700, private), root
// first; on a failure removes what it created, innermost first.
core::Result<std::vector<std::string>> ensureMissingTargetParents(const std::string& parent,
                                                                  const placementHooks& hooks);
void cleanupCreatedTargetParents(const std::vector<std::string>& created, const placementHooks& hooks);

// The lock file is absent or a private regular file.
core::Error rejectPlacementLockLeaf(const std::string& path, const placementHooks& hooks);

core::Result<preparedPlacement> preparePlacementTarget(const std::string& target, const std::string& reservationPath,
                                                       const payloadformat::Manifest& manifest,
                                                       const std::string& markerBytes, const placementHooks& hooks);

core::Error supersedeUnfinishedReservation(const std::string& reservationPath, const placementRecord& reservation,
                                           const std::string& markerBytes, const std::string& payloadIdentity,
                                           const core::Error& mismatch, const placementHooks& hooks);
// Empty text: nothing blocks replacing the reservation.
core::Result<std::string> unfinishedReservationBlocker(const placementRecord& reservation, const placementHooks& hooks);
core::Error replaceUnfinishedReservation(const std::string& reservationPath, const std::string& markerBytes,
                                         const std::string& payloadIdentity, const placementHooks& hooks);
core::Error removeReservationStage(const std::string& stagePath, const placementHooks& hooks);

core::Error refuseDifferentBuildOverInstalledVEMO(const std::string& target, const core::Error& mismatch);

core::Error removeMatchingReservation(const std::string& reservationPath, const std::string& target,
                                      const payloadformat::Manifest& manifest, const placementHooks& hooks);

// The payload folders held so far, and the first failure; the caller closes
// the held folders either way.
struct heldPayloadDirectories {
  std::vector<std::unique_ptr<directoryIdentityGuard>> held;
  core::Error err;
};
heldPayloadDirectories ensurePayloadDirectories(const std::string& target, const payloadformat::Manifest& manifest,
                                                const placementHooks& hooks, const placementIdentityGuards& base);

}  // namespace vemo::installer
