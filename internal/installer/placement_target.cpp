/*
 * Decides whether an install folder can take the payload, and leaves enough on disk for a
 * broken-off run to be picked up again. The target path is checked and its missing parents are
 * made first. preparePlacementTarget then reads the reservation beside the target, creates or
 * inspects the target, and puts an incomplete marker inside it. ensurePayloadDirectories makes the
 * subfolders under held identity guards, and removeMatchingReservation takes the finished
 * reservation away. Reservation, marker and receipt together tell how far an earlier run got, so
 * the order of writes and folder syncs carries meaning.
 */
#include "internal/installer/placement_target.h"

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/installer/payload_files.h"
#include "internal/installer/private_mode.h"
#include "internal/platform/dir.h"

namespace vemo::installer {

namespace {

// Both modes are compared for equality when verified, so a target at 0750 is refused although its
// owner could use it.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// path and every folder above it, root first: "/a/b" gives "/", "/a", "/a/b".
std::vector<std::string> chainFromRoot(const std::string& path) {
  std::vector<std::string> out;
  for (std::string p = path;; p = core::filepath::Dir(p)) {
    out.push_back(p);
    // Dir of the root is the root itself, which ends the walk; testing after the push keeps the
    // root in the list.
    if (core::filepath::Dir(p) == p) break;
  }
  return {out.rbegin(), out.rend()};
}

// Names in folder (links not followed), through platform::Dir.
core::Result<size_t> entryCount(const std::string& folder) {
  auto dir = platform::Dir::Open(folder);
  if (!dir) return std::unexpected(dir.error());
  auto names = dir->Names();
  if (!names) return std::unexpected(names.error());
  return names->size();
}

}  // namespace

// Inspects each level with Lstat, since a link higher up would move the whole install elsewhere.
// For "/opt/app" it looks at "/", "/opt" and "/opt/app". It makes no folders itself.
core::Result<std::string> validatePlacementTarget(const std::string& target, const placementHooks& hooks) {
  std::string trimmed(core::TrimSpace(target));
  if (trimmed.empty() || !trimmed.starts_with('/')) {
    return std::unexpected(core::NewError("install target must be an explicit absolute path"));
  }
  std::string cleaned = core::filepath::Clean(trimmed);
  if (core::filepath::Dir(cleaned) == cleaned) {
    return std::unexpected(core::NewError("install target must not be a filesystem root"));
  }
  for (const std::string& p : chainFromRoot(cleaned)) {
    auto info = hooks.Lstat(p);
    if (!info) {
      // A missing level is accepted, because missing parents and the target are created in later
      // steps.
      if (info.error().Is(core::ErrNotExist)) continue;
      return std::unexpected(core::Errorf("inspect target ancestor {}: {}", p, info.error()));
    }
    if (info->IsSymlink()) {
      return std::unexpected(core::Errorf("install target or ancestor {} must not be a symbolic link", p));
    }
    if (auto err = hooks.RejectReparse(p)) return std::unexpected(err);
    // The last level passes here even when it is a file; prepareInto refuses that when it inspects
    // the target.
    if (!info->IsDir() && p != cleaned) {
      return std::unexpected(core::Errorf("install target ancestor {} is not a directory", p));
    }
  }
  return cleaned;
}

// Expects the list root first, as ensureMissingTargetParents returns it, and walks it backwards,
// because a folder can be removed only once its child is gone. With {"/a/b", "/a/b/c"}, "/a/b/c"
// goes first. Results are dropped, so one failed removal does not stop the others from being
// tried.
void cleanupCreatedTargetParents(const std::vector<std::string>& created, const placementHooks& hooks) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    (void)hooks.Remove(*it);
    (void)hooks.SyncDir(core::filepath::Dir(*it));
  }
}

// Returns just the folders this call made, so a caller can undo them without touching those that
// were there before. If "/a" exists and parent is "/a/b/c", the result is {"/a/b", "/a/b/c"}; if
// the whole chain exists, it is empty.
core::Result<std::vector<std::string>> ensureMissingTargetParents(const std::string& parent,
                                                                  const placementHooks& hooks) {
  std::vector<std::string> created;
  auto fail = [&](core::Error err) {
    cleanupCreatedTargetParents(created, hooks);
    return std::unexpected(std::move(err));
  };
  for (const std::string& p : chainFromRoot(parent)) {
    auto info = hooks.Lstat(p);
    if (info) {
      // Folders found here are checked for type and redirection only; 0700 is applied just to the
      // ones this call creates.
      if (!info->IsDir()) return fail(core::Errorf("target parent {} is not a real directory", p));
      if (auto err = hooks.RejectReparse(p)) return fail(err);
      continue;
    }
    if (!info.error().Is(core::ErrNotExist)) return fail(core::Errorf("inspect target parent {}: {}", p, info.error()));
    if (auto err = hooks.Mkdir(p, kFolderMode)) {
      // Another installer for the same target made it between the look and
      // the make: a folder that is there now is used like one found there.
      if (err.Is(core::ErrExist)) {
        if (auto now = hooks.Lstat(p); now && now->IsDir()) {
          if (auto refused = hooks.RejectReparse(p)) return fail(refused);
          // Not added to created, so a later failure does not remove a folder that the other
          // installer made.
          continue;
        }
      }
      return fail(core::Errorf("create private target parent {}: {}", p, err));
    }
    // Recorded before the mode is set, so a failure in the steps below also removes this folder.
    created.push_back(p);
    // The mode given to a mkdir is subject to the umask, and a default ACL on the parent can be
    // inherited, so the exact private mode is set and verified afterwards.
    if (auto err = setPlacedPathMode(p, kFolderMode)) return fail(err);
    auto again = hooks.Lstat(p);
    if (!again) return fail(core::Errorf("verify created target parent {}: {}", p, again.error()));
    if (!again->IsDir()) return fail(core::Errorf("created target parent {} changed type", p));
    if (auto err = hooks.RejectReparse(p)) return fail(err);
    // A new name is durable only once the folder that holds it is synced, hence Dir(p) and not p.
    if (auto err = hooks.SyncDir(core::filepath::Dir(p))) {
      return fail(core::Errorf("sync created target parent {}: {}", p, err));
    }
  }
  return created;
}

// An existing lock must belong to the current user at exactly 0600. The Lstat result goes along to
// verifyPlacedPathMode, which refuses if the file it opens is a different one.
core::Error rejectPlacementLockLeaf(const std::string& path, const placementHooks& hooks) {
  auto info = hooks.Lstat(path);
  if (!info) {
    if (info.error().Is(core::ErrNotExist)) return {};
    return core::Errorf("inspect app-placement lock: {}", info.error());
  }
  if (!info->IsRegular()) return core::NewError("app-placement lock must be a regular file");
  if (auto err = hooks.RejectReparse(path)) return err;
  return verifyPlacedPathMode(path, *info, kFileMode);
}

// Only builds the message. Its text says that nothing in the folder was changed, so it has to be
// returned before the first write into the target, as prepareInto does in both receipt cases.
core::Error refuseDifferentBuildOverInstalledVEMO(const std::string& target, const core::Error& mismatch) {
  return core::Errorf(
      "VE MO is already installed in {} and this installer carries a different version of the app. Nothing in that "
      "folder was changed. VE MO keeps the documents you have imported inside that same folder, so do not delete it: "
      "move the whole folder somewhere else and run this installer again, or leave it where it is and install to a "
      "different place with --target. Record detail: {}",
      target, mismatch);
}

// Has three outcomes: an error when the folder cannot be inspected, a reason when it must not be
// taken over, and empty text when it is missing or is a real folder with no entries. The reason is
// a clause that supersedeUnfinishedReservation sets into its own sentence, so it starts in lower
// case and has no full stop.
core::Result<std::string> unfinishedReservationBlocker(const placementRecord& reservation, const placementHooks& hooks) {
  const std::string& folder = reservation.InstallRoot;
  auto info = hooks.Lstat(folder);
  if (!info) {
    if (info.error().Is(core::ErrNotExist)) return std::string();
    return std::unexpected(core::Errorf("inspect the folder an unfinished install reserved: {}", info.error()));
  }
  if (!info->IsDir()) return std::string("it is not a real folder");
  if (auto err = hooks.RejectReparse(folder)) {
    return "it is a redirected path, not a real folder (" + err.message() + ")";
  }
  auto count = entryCount(folder);
  if (!count) {
    return std::unexpected(core::Errorf("inspect what is inside the folder an unfinished install reserved: {}", count.error()));
  }
  if (*count > 0) return std::string("an earlier install left files in it");
  return std::string();
}

// Having no stage counts as success. A leftover is deleted only after it proves to be a private
// regular file of the current user, so another kind of object under that name is reported and
// kept.
core::Error removeReservationStage(const std::string& stagePath, const placementHooks& hooks) {
  auto info = hooks.Lstat(stagePath);
  if (!info) {
    if (info.error().Is(core::ErrNotExist)) return {};
    return core::Errorf("inspect placement reservation stage: {}", info.error());
  }
  if (!info->IsRegular()) return core::Errorf("placement reservation stage {} is not a regular file", stagePath);
  if (auto err = hooks.RejectReparse(stagePath)) return err;
  if (auto err = verifyPlacedPathMode(stagePath, *info, kFileMode)) return err;
  if (auto err = hooks.Remove(stagePath)) return core::Errorf("remove leftover placement reservation stage: {}", err);
  return hooks.SyncDir(core::filepath::Dir(stagePath));
}

// Swaps the new record in through a stage in the same folder, so the old reservation stays in
// place until the new one is written and synced. A stage left by a broken-off run is cleared by
// the next replacement with the same payload identity, because that builds the same stage name.
core::Error replaceUnfinishedReservation(const std::string& reservationPath, const std::string& markerBytes,
                                         const std::string& payloadIdentity, const placementHooks& hooks) {
  const std::string parent = core::filepath::Dir(reservationPath);
  const std::string stage = core::filepath::Join(parent, std::string(reservationStagePrefix) + payloadIdentity);
  if (auto err = removeReservationStage(stage, hooks)) return err;
  if (auto err = writeExclusiveSynced(stage, markerBytes, kFileMode)) {
    return core::Errorf("stage this install's placement reservation: {}", err);
  }
  if (auto err = hooks.SyncDir(parent)) return core::Errorf("sync staged placement reservation: {}", err);
  if (auto err = atomicReplace(stage, reservationPath)) {
    return core::Errorf("take over the reservation an unfinished install left: {}", err);
  }
  // Until this sync, a power loss could bring the old reservation back.
  if (auto err = hooks.SyncDir(parent)) return core::Errorf("sync the taken-over placement reservation: {}", err);
  return {};
}

// Called when the reservation does not match this install. It is replaced only if the folder it
// names is missing or empty; mismatch plays no part in that choice and is just detail for the
// messages.
core::Error supersedeUnfinishedReservation(const std::string& reservationPath, const placementRecord& reservation,
                                           const std::string& markerBytes, const std::string& payloadIdentity,
                                           const core::Error& mismatch, const placementHooks& hooks) {
  // The folder to inspect is named by the record itself, so it must be a neighbour of the record:
  // "/opt/app" fits a record in "/opt", while "/srv/app" does not.
  if (core::filepath::Dir(reservation.InstallRoot) != core::filepath::Dir(reservationPath)) {
    return core::Errorf(
        "the leftover install record {} names an app folder somewhere else ({}); delete that record file and run this "
        "installer again. Record detail: {}",
        reservationPath, reservation.InstallRoot, mismatch);
  }
  auto blocker = unfinishedReservationBlocker(reservation, hooks);
  if (!blocker) return blocker.error();
  if (blocker->empty()) return replaceUnfinishedReservation(reservationPath, markerBytes, payloadIdentity, hooks);
  return core::Errorf(
      "VE MO will not write into {}: {}, and this installer carries different app files. Move or delete that folder "
      "and run this installer again, or keep it and install somewhere else with --target. The leftover record {} "
      "clears itself once that folder is gone. Record detail: {}",
      reservation.InstallRoot, *blocker, reservationPath, mismatch);
}

namespace {

// Fills out instead of returning it, so that a guard opened before a failure is still there for
// preparePlacementTarget to close. The reservation is settled first, then the target: a missing
// one is made, a matching marker means resume, a matching receipt alone means complete, and a
// folder with neither needs a reservation and no contents.
core::Error prepareInto(preparedPlacement& out, const std::string& target, const std::string& reservationPath,
                        const payloadformat::Manifest& manifest, const std::string& markerBytes,
                        const placementHooks& hooks) {
  const std::string parent = core::filepath::Dir(target);
  const std::string markerPath = core::filepath::Join(target, std::string(incompleteMarkerName));
  const std::string receiptPath = core::filepath::Join(target, std::string(activationReceiptName));

  auto reservation = readPlacementRecord(reservationPath, hooks);
  if (!reservation) return reservation.error();
  out.reservationPresent = reservation->has_value();
  if (out.reservationPresent) {
    if (auto mismatch = requireMatchingPlacementRecord(**reservation, target, placementStateIncomplete, manifest)) {
      // After a successful takeover the reservation file holds markerBytes, so reservationPresent
      // stays true and the steps below treat the reservation as this install's own.
      if (auto err = supersedeUnfinishedReservation(reservationPath, **reservation, markerBytes,
                                                    manifest.PayloadIdentity, mismatch, hooks)) {
        return err;
      }
      out.supersededReservation = true;
    }
  }

  // Dereferences targetGuard, so it may be called only after a guard has been stored in out.
  auto verifyT = [&out] { return out.targetGuard->Verify(); };
  auto info = hooks.Lstat(target);
  if (!info) {
    if (!info.error().Is(core::ErrNotExist)) return core::Errorf("inspect install target: {}", info.error());
    if (!out.reservationPresent) {
      // The reservation must be durable before the target exists. If a run stops right after
      // Mkdir, the next one finds an empty folder with a matching reservation and recovers it;
      // without the reservation, the same folder would be refused as unrecognized.
      if (auto err = writeExclusiveSynced(reservationPath, markerBytes, kFileMode)) {
        return core::Errorf("establish durable placement reservation: {}", err);
      }
      if (auto err = hooks.SyncDir(parent)) return core::Errorf("sync durable placement reservation: {}", err);
    }
    if (auto err = hooks.Mkdir(target, kFolderMode)) return core::Errorf("create private install target: {}", err);
    if (auto err = setPlacedPathMode(target, kFolderMode)) return err;
    if (auto err = hooks.SyncDir(parent)) return core::Errorf("sync reserved target creation: {}", err);
    auto guard = openDirectoryIdentityGuard(target);
    if (!guard) return core::Errorf("hold newly reserved install target: {}", guard.error());
    out.targetGuard = std::move(*guard);
    hooks.CrashBoundary("target-created-before-marker");
    // Verified on both sides of the hook, so a folder swapped while the hook runs is noticed
    // before the marker is written.
    if (auto err = verifyT()) return err;
    if (auto err = hooks.BeforeMarker(target)) return core::Errorf("before incomplete marker: {}", err);
    if (auto err = verifyT()) return err;
    if (auto err = writeExclusiveSynced(markerPath, markerBytes, kFileMode)) {
      return core::Errorf("establish incomplete placement marker: {}", err);
    }
    if (auto err = hooks.SyncDir(target)) return core::Errorf("sync incomplete placement marker: {}", err);
    if (auto err = verifyT()) return err;
    // resumed stays false on this path even if a reservation was found, because the target itself
    // was missing.
    out.markerPresent = true;
    out.reservationPresent = true;
    return {};
  }

  if (!info->IsDir()) return core::NewError("existing install target is not a real directory");
  if (auto err = hooks.RejectReparse(target)) return err;
  // The mode of an existing target is verified but not corrected; anything other than 0700 ends
  // the run.
  if (auto err = verifyPlacedPathMode(target, *info, kFolderMode)) return err;
  auto guard = openDirectoryIdentityGuard(target);
  if (!guard) return core::Errorf("hold existing install target: {}", guard.error());
  out.targetGuard = std::move(*guard);
  auto marker = readPlacementRecord(markerPath, hooks);
  if (!marker) return marker.error();
  auto receipt = readPlacementRecord(receiptPath, hooks);
  if (!receipt) return receipt.error();
  // The guard was opened before both reads, so this check notices a target that was replaced while
  // its records were being read.
  if (auto err = verifyT()) return err;
  out.markerPresent = marker->has_value();
  out.receiptPresent = receipt->has_value();

  // Dereferences receipt, so it may be called only when receiptPresent is true.
  auto receiptMatches = [&]() -> core::Error {
    if (auto mismatch = requireMatchingPlacementRecord(**receipt, target, placementStatePayloadPlaced, manifest)) {
      return refuseDifferentBuildOverInstalledVEMO(target, mismatch);
    }
    return {};
  };
  if (!out.markerPresent && !out.receiptPresent) {
    if (!out.reservationPresent) {
      return core::NewError(
          "existing target is unrecognized; refusing to merge, overwrite, rename over, delete, or back it up");
    }
    // This is the state of a run that stopped between creating the target and writing its marker,
    // so the folder must still be empty. A single entry is enough to refuse.
    auto count = entryCount(target);
    if (!count) return core::Errorf("inspect reserved target contents: {}", count.error());
    if (*count > 0) return core::NewError("reserved target contains unrecognized entries; refusing to merge or delete");
    if (auto err = hooks.BeforeMarker(target)) return core::Errorf("before recovered incomplete marker: {}", err);
    if (auto err = verifyT()) return err;
    if (auto err = writeExclusiveSynced(markerPath, markerBytes, kFileMode)) {
      return core::Errorf("recover incomplete placement marker: {}", err);
    }
    if (auto err = hooks.SyncDir(target)) return core::Errorf("sync recovered incomplete marker: {}", err);
    if (auto err = verifyT()) return err;
    out.resumed = true;
    out.markerPresent = true;
    return {};
  }
  if (out.markerPresent) {
    if (!out.reservationPresent) {
      return core::NewError("incomplete target has no durable parent reservation; refusing unsafe legacy resume");
    }
    if (auto err = requireMatchingPlacementRecord(**marker, target, placementStateIncomplete, manifest)) return err;
    // The receipt says the payload was placed while the marker still says incomplete, so the
    // result is activationPending and not complete.
    if (out.receiptPresent) {
      if (auto err = receiptMatches()) return err;
      out.activationPending = true;
    }
    out.resumed = true;
    return {};
  }
  // Receipt only: a finished placement.
  if (auto err = receiptMatches()) return err;
  // No reservation is required here, though reservationPresent can still be true if one was found
  // above.
  out.complete = true;
  out.resumed = true;
  return {};
}

}  // namespace

// On success the caller receives the open guard. On failure the guard is closed and a close error
// is joined to the first one, while folders and records already written stay on disk for the next
// run to recognize.
core::Result<preparedPlacement> preparePlacementTarget(const std::string& target, const std::string& reservationPath,
                                                       const payloadformat::Manifest& manifest,
                                                       const std::string& markerBytes, const placementHooks& hooks) {
  preparedPlacement out;
  core::Error err = prepareInto(out, target, reservationPath, manifest, markerBytes, hooks);
  if (!err) return out;
  if (out.targetGuard) {
    if (auto closeErr = out.targetGuard->Close()) err = core::Join(err, closeErr);
  }
  return std::unexpected(err);
}

// A reservation that is already gone counts as success, so the call can be repeated after an
// interruption. One for another target or payload is an error and stays. The expected state is
// incomplete even at the end, because the reservation is written with the same bytes as the
// incomplete marker.
core::Error removeMatchingReservation(const std::string& reservationPath, const std::string& target,
                                      const payloadformat::Manifest& manifest, const placementHooks& hooks) {
  auto record = readPlacementRecord(reservationPath, hooks);
  if (!record) return record.error();
  if (!record->has_value()) return {};
  if (auto err = requireMatchingPlacementRecord(**record, target, placementStateIncomplete, manifest)) return err;
  if (auto err = hooks.Remove(reservationPath)) return core::Errorf("remove completed placement reservation: {}", err);
  if (auto err = hooks.SyncDir(core::filepath::Dir(reservationPath))) {
    return core::Errorf("sync completed placement reservation removal: {}", err);
  }
  return {};
}

// Returns a struct and not a Result, because guards opened before a failure must reach the caller
// together with the error.
heldPayloadDirectories ensurePayloadDirectories(const std::string& target, const payloadformat::Manifest& manifest,
                                                const placementHooks& hooks, const placementIdentityGuards& base) {
  heldPayloadDirectories out;
  // Covers base and the folders held so far: before the third folder is touched that is base and
  // two guards, and after it is held, three.
  auto verify = [&]() -> core::Error {
    if (auto err = base.Verify()) return err;
    for (const auto& g : out.held) {
      if (auto err = g->Verify()) return core::Errorf("payload-directory identity: {}", err);
    }
    return {};
  };
  // A parent must come before its children in this list, since each pass makes one folder and
  // syncs only the one directly above it.
  for (const std::string& rel : payloadDirectories(manifest)) {
    if ((out.err = verify())) return out;
    const std::string path = core::filepath::Join(target, rel);
    auto info = hooks.Lstat(path);
    if (!info) {
      if (!info.error().Is(core::ErrNotExist)) {
        out.err = core::Errorf("inspect payload directory {}: {}", rel, info.error());
        return out;
      }
      if (auto err = hooks.Mkdir(path, kFolderMode)) {
        out.err = core::Errorf("create payload directory {}: {}", rel, err);
        return out;
      }
      if ((out.err = setPlacedPathMode(path, kFolderMode))) return out;
      if (auto err = hooks.SyncDir(core::filepath::Dir(path))) {
        out.err = core::Errorf("sync new payload directory {}: {}", rel, err);
        return out;
      }
    } else {
      if (!info->IsDir()) {
        out.err = core::Errorf("payload directory {} is not a real directory", rel);
        return out;
      }
      if ((out.err = hooks.RejectReparse(path))) return out;
      // An existing payload folder is put back to 0700 instead of being refused for its mode,
      // unlike the target itself.
      if ((out.err = setPlacedPathMode(path, kFolderMode))) return out;
    }
    if ((out.err = verify())) return out;
    auto guard = openDirectoryIdentityGuard(path);
    if (!guard) {
      out.err = guard.error();
      return out;
    }
    out.held.push_back(std::move(*guard));
    // The new guard is already in held, so it reaches the caller even if the hook fails, and the
    // next verify covers it too.
    if (auto err = hooks.AfterPayloadDirectory(path, rel)) {
      out.err = core::Errorf("after guarding payload directory {}: {}", rel, err);
      return out;
    }
    if ((out.err = verify())) return out;
  }
  return out;
}

}  // namespace vemo::installer
