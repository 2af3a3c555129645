/*
 * Installs a checked payload into a target folder in steps that a later run can take up again
 * after an interruption. placePayload holds identity guards and a lock, copies the files,
 * publishes a receipt by hard link, enables the executables and then removes the incomplete
 * marker. A target found complete goes to repairAndVerifyCompletedPlacement instead. Much of the
 * disk access runs through placementHooks, whose VerifyIdentity is called between steps so that a
 * folder swapped meanwhile stops the work. When a placement fails before the marker is gone, the
 * clean-up tries to take the execute bit from the executables already present.
 */
#include "internal/installer/placement.h"

#include <algorithm>
#include <chrono>

#include "internal/core/filepath.h"
#include "internal/installer/anchor_check.h"
#include "internal/installer/artifact_lock.h"
#include "internal/installer/payload_files.h"
#include "internal/installer/placement_record.h"
#include "internal/installer/placement_target.h"
#include "internal/installer/private_mode.h"
#include "internal/installer/qdrant_verify.h"
#include "internal/platform/file.h"
#include "internal/platform/nofollow.h"

namespace vemo::installer {
namespace {

constexpr std::chrono::seconds placementLockStaleTimeout{30};

std::string join(const std::string& dir, std::string_view rel) { return core::filepath::Join({dir, rel}); }

// The name depends on the payload identity, so a later run with the same payload finds its own
// stage again. It lies in the target because a hard link cannot cross file systems.
std::string receiptStagePath(const std::string& target, const payloadformat::Manifest& manifest) {
  return join(target, std::string(receiptStagePrefix) + manifest.PayloadIdentity);
}

// The file at path read exactly as long as want and compared with it.
core::Result<bool> sameBytes(const std::string& path, const std::string& want) {
  // An error means that the file could not be read as asked, false that it was read and differs;
  // the callers word the two cases differently.
  auto got = readExactRegularNoFollowWithHook(path, static_cast<int64_t>(want.size()), {});
  if (!got) return std::unexpected(got.error());
  return *got == want;
}

// Mode 0600 through an open descriptor, then the file flushed, so that the
// withdrawn execute bit is on disk before anything relies on it.
core::Error withholdExecutable(const std::string& path) {
  auto f = openPrivateHandle(path, false);
  if (!f) return f.error();
  if (auto err = applyCurrentUserPrivateMode(*f, path, false, 0600)) return err;
  // The mode is read back through the same descriptor, so the check concerns the file that was
  // changed even if the name now leads elsewhere.
  if (auto err = verifyCurrentUserPrivateMode(*f, path, false, 0600)) return err;
  if (auto err = f->Sync()) return err;
  return f->Close();
}

}  // namespace

// The table of real operations, which tests can replace one by one. The hooks without a job in a
// normal run get empty bodies, because calling an empty std::function would throw. VerifyIdentity
// is such a placeholder until placePayload puts the guards' check into its own copy.
placementHooks defaultPlacementHooks() {
  placementHooks h;
  h.Lstat = [](const std::string& p) { return platform::Lstat(p); };
  h.ReadFile = [](const std::string& p) { return platform::ReadFile(p); };
  h.Mkdir = [](const std::string& p, mode_t m) { return platform::Mkdir(p, m); };
  h.Remove = [](const std::string& p) { return platform::Remove(p); };
  h.Link = [](const std::string& a, const std::string& b) { return platform::Link(a, b); };
  h.SyncDir = [](const std::string& p) { return syncDirectory(p); };
  h.RejectReparse = [](const std::string& p) { return rejectPlatformReparsePoint(p); };
  h.PreflightQdrant = [](const validatedPayload& p) { return verifyPayloadQdrantPreflight(p); };
  h.ClearQuarantine = [](const std::string& t, const quarantinePathSet& p) { return clearTargetQuarantine(t, p); };
  h.VerifyQuarantine = [](const std::string& t, const quarantinePathSet& p) {
    return verifyTargetQuarantineAbsent(t, p);
  };
  h.VerifyQdrantIntegrity = [](const std::string& path, const std::string& goos, const std::string& goarch) {
    return verifyPlacedQdrantIntegrity(path, goos, goarch);
  };
  h.VerifyQdrantVersion = [](const std::string& path) { return verifyPlacedQdrantVersion(path); };
  h.ValidateAnchor = [](const std::string& t) { return validateDefaultPrivateAnchor(t); };
  h.VerifyIdentity = [] { return core::Error(); };
  h.CrashBoundary = [](std::string_view) {};
  h.BeforeMarker = [](const std::string&) { return core::Error(); };
  h.AfterPayloadDirectory = [](const std::string&, const std::string&) { return core::Error(); };
  h.BeforePayloadFile = [](const std::string&, const std::string&) { return core::Error(); };
  h.BeforeReceiptPublication = [](const std::string&) { return core::Error(); };
  return h;
}

// Sorts a copy: plain files first, executables last, each group in byte order of the path.
// Executable "bin/a" with plain "z" and "b" gives "b", "z", "bin/a", so the data is in place
// before the programs that may need it.
std::vector<payloadformat::File> preActivationPayloadFiles(const payloadformat::Manifest& manifest) {
  std::vector<payloadformat::File> files = manifest.Files;
  std::stable_sort(files.begin(), files.end(), [](const payloadformat::File& a, const payloadformat::File& b) {
    if (a.Executable != b.Executable) return !a.Executable;
    return a.Path < b.Path;
  });
  return files;
}

// Compares the exact text and returns a copy of the first match, which stays valid after the
// manifest is gone.
core::Result<payloadformat::File> payloadFileByPath(const payloadformat::Manifest& manifest, std::string_view path) {
  for (const payloadformat::File& f : manifest.Files) {
    if (f.Path == path) return f;
  }
  return std::unexpected(core::Errorf("payload manifest is missing required path {}", path));
}

// Serves twice in placePayload: before copying, for executables left by an interrupted run, and in
// the clean-up after a failure. It can be repeated, since a file whose bit is already withdrawn
// simply gets the same mode again.
core::Error deactivatePayloadEntrypoints(const std::string& target, const payloadformat::Manifest& manifest,
                                         const placementHooks& hooks) {
  if (manifest.GOOS != "linux") {
    return core::Errorf("entrypoint deactivation of {} payloads is unavailable on this platform", manifest.GOOS);
  }
  for (const payloadformat::File& record : manifest.Files) {
    if (!record.Executable) continue;
    const std::string path = join(target, record.Path);
    auto info = hooks.Lstat(path);
    if (!info) {
      // An executable that was not placed yet has nothing to withdraw; this is the normal case in
      // a new target.
      if (info.error().Is(core::ErrNotExist)) continue;
      return core::Errorf("inspect partial entrypoint {}: {}", record.Path, info.error());
    }
    // The bytes are proven before the mode is touched, so a foreign file under a payload name
    // keeps its mode and stops the work instead.
    if (auto err = verifyPlacedRegularFile(path, record, hooks)) {
      return core::Errorf("partial entrypoint {} cannot be safely withheld: {}", record.Path, err);
    }
    if (auto err = withholdExecutable(path)) {
      return core::Errorf("withhold partial entrypoint {}: {}", record.Path, err);
    }
  }
  return {};
}

// Qdrant comes first and has to pass its integrity and version checks before another executable
// gets 0700. A failure there therefore leaves the launchers as they were. The caller must have
// published the receipt already.
core::Error activatePayload(const std::string& target, const std::string& qdrantPath, const validatedPayload& payload,
                            const placementHooks& hooks) {
  const payloadformat::Manifest& m = payload.Manifest;
  if (m.GOOS != "linux") return core::Errorf("activation of {} payloads is unavailable on this platform", m.GOOS);
  auto qdrantRel = payloadformat::QdrantPath(m.GOOS);
  if (!qdrantRel) return qdrantRel.error();
  if (auto err = hooks.VerifyIdentity()) return err;
  // The version check below executes this program, so the bit must be set by then.
  if (auto err = setPlacedPathMode(qdrantPath, 0700)) return err;
  hooks.CrashBoundary("qdrant-enabled-before-execution");
  if (auto err = hooks.VerifyIdentity()) return err;
  if (auto err = hooks.VerifyQdrantIntegrity(qdrantPath, m.GOOS, m.GOARCH)) {
    return core::Errorf("verify activated Qdrant integrity: {}", err);
  }
  hooks.CrashBoundary("qdrant-execution-boundary");
  // Asked again directly before the program is run, so that what is executed still lies in the
  // folders under guard.
  if (auto err = hooks.VerifyIdentity()) return err;
  if (auto err = hooks.VerifyQdrantVersion(qdrantPath)) {
    return core::Errorf("execute activated Qdrant version check: {}", err);
  }
  for (const payloadformat::File& f : m.Files) {
    // Plain files get their modes later from applyAndVerifyPayloadModes, and Qdrant was enabled
    // above.
    if (!f.Executable || f.Path == *qdrantRel) continue;
    if (auto err = setPlacedPathMode(join(target, f.Path), 0700)) return err;
    hooks.CrashBoundary("launcher-enabled:" + f.Path);
    if (auto err = hooks.VerifyIdentity()) return err;
  }
  return {};
}

// Leaves a complete stage or an error. A missing stage is written; one left by an interrupted run
// is reused when type, mode and bytes all match, and is otherwise left untouched and refused.
core::Error ensureReceiptStage(const std::string& target, const std::string& stagePath,
                               const std::string& receiptBytes, const placementHooks& hooks) {
  auto info = hooks.Lstat(stagePath);
  if (!info) {
    if (!info.error().Is(core::ErrNotExist)) return core::Errorf("inspect final placement receipt stage: {}", info.error());
    if (auto err = writeExclusiveSynced(stagePath, receiptBytes, 0600)) {
      return core::Errorf("stage final placement receipt: {}", err);
    }
    // Flushing the file does not make its name durable; the folder holding the entry has to be
    // synced as well.
    return hooks.SyncDir(target);
  }
  if (info->IsSymlink() || !info->IsRegular()) return core::NewError("final placement receipt stage is not a regular file");
  if (auto err = hooks.RejectReparse(stagePath)) return err;
  if (auto err = verifyPlacedPathMode(stagePath, *info, 0600)) return err;
  auto same = sameBytes(stagePath, receiptBytes);
  if (!same) return core::Errorf("read final placement receipt stage: {}", same.error());
  if (!*same) return core::NewError("existing final placement receipt stage has different bytes; refusing to overwrite");
  return {};
}

// The receipt goes through a stage so that its final name appears with the full content at once.
// The order is stage, link, folder sync; activation may start only after success here, so an
// enabled program implies a durable receipt.
core::Error publishActivationReceipt(const std::string& target, const payloadformat::Manifest& manifest,
                                     const std::string& receiptBytes, const placementHooks& hooks) {
  const std::string receipt = join(target, activationReceiptName);
  auto existing = readPlacementRecord(receipt, hooks);
  if (!existing) return existing.error();
  // placePayload comes here only when preparation reported no receipt, so one that is present now
  // is refused and not adopted.
  if (*existing) return core::NewError("activation receipt already exists before authorization publication");
  const std::string stage = receiptStagePath(target, manifest);
  if (auto err = ensureReceiptStage(target, stage, receiptBytes, hooks)) return err;
  if (auto err = hooks.BeforeReceiptPublication(receipt)) return core::Errorf("before activation receipt publication: {}", err);
  if (auto err = hooks.VerifyIdentity()) return err;
  // A hard link fails when the name is taken, where a rename would silently replace the file.
  // Afterwards both names lead to the same inode.
  if (auto err = hooks.Link(stage, receipt)) {
    return core::Errorf("publish activation receipt without overwrite (hard-link publication is required): {}", err);
  }
  if (auto err = hooks.VerifyIdentity()) return err;
  hooks.CrashBoundary("receipt-linked-before-sync");
  if (auto err = hooks.VerifyIdentity()) return err;
  // Until this sync a power failure could still lose the new name, although the link call
  // succeeded.
  if (auto err = hooks.SyncDir(target)) return core::Errorf("sync durable activation receipt: {}", err);
  hooks.CrashBoundary("receipt-sync-durable");
  return hooks.VerifyIdentity();
}

// A missing stage counts as done, so the step can be repeated after a crash. Removing the stage
// leaves the receipt intact, because the receipt is a second link to the same inode.
core::Error removeMatchingReceiptStage(const std::string& target, const payloadformat::Manifest& manifest,
                                       const std::string& receiptBytes, const placementHooks& hooks) {
  const std::string stage = receiptStagePath(target, manifest);
  auto info = hooks.Lstat(stage);
  if (!info) {
    if (info.error().Is(core::ErrNotExist)) return {};
    return core::Errorf("inspect completed final receipt stage: {}", info.error());
  }
  if (info->IsSymlink() || !info->IsRegular()) return core::NewError("completed target has an unsafe final receipt stage");
  if (auto err = hooks.RejectReparse(stage)) return err;
  if (auto err = verifyPlacedPathMode(stage, *info, 0600)) return err;
  // A stage with other bytes is not this receipt's leftover, so it is reported and stays on disk.
  auto same = sameBytes(stage, receiptBytes);
  if (!same) return core::Errorf("read completed final receipt stage: {}", same.error());
  if (!*same) return core::NewError("completed target has a mismatched final receipt stage");
  if (auto err = hooks.Remove(stage)) return core::Errorf("remove completed final receipt stage: {}", err);
  if (auto err = hooks.SyncDir(target)) return core::Errorf("sync final receipt stage removal: {}", err);
  return {};
}

// Collects names without looking at the disk: the marker and the receipt stage stay in the set
// after they were removed, and equal arguments give an equal set.
quarantinePathSet placementQuarantinePaths(const std::string& target, const std::string& reservationPath,
                                           const std::string& lockPath, const payloadformat::Manifest& manifest) {
  quarantinePathSet set;
  set.Relative = payloadRelativePaths(manifest);
  set.Relative.emplace_back(incompleteMarkerName);
  set.Relative.emplace_back(activationReceiptName);
  set.Relative.push_back(std::string(receiptStagePrefix) + manifest.PayloadIdentity);
  (void)target;
  // These two lie beside the target in its parent folder, so they cannot be given relative to it.
  set.Absolute = {lockPath, reservationPath};
  return set;
}

// A clear that reports success is not taken as proof; absence is checked separately, with the
// folders' identity confirmed before, between and after.
core::Error clearAndVerifyPlacementQuarantine(const std::string& target, const quarantinePathSet& paths,
                                              const placementHooks& hooks) {
  if (auto err = hooks.VerifyIdentity()) return err;
  if (auto err = hooks.ClearQuarantine(target, paths)) {
    return core::Errorf("clear macOS quarantine from placement transaction: {}", err);
  }
  if (auto err = hooks.VerifyIdentity()) return err;
  if (auto err = hooks.VerifyQuarantine(target, paths)) {
    return core::Errorf("verify macOS placement transaction quarantine is absent: {}", err);
  }
  return hooks.VerifyIdentity();
}

// Wrong bytes end the run, since contents are not repaired here. Modes and quarantine state are
// repaired, and the result is true when at least one of them needed it.
core::Result<bool> repairAndVerifyCompletedPlacement(const std::string& target, const std::string& reservationPath,
                                                     const std::string& lockPath, const validatedPayload& payload,
                                                     const placementHooks& hooks) {
  const payloadformat::Manifest& m = payload.Manifest;
  if (auto err = verifyPayloadFileSet(target, m.Files, hooks)) return std::unexpected(err);
  bool repaired = false;
  // An error here means that a repair is needed, not that the call failed. Its text is dropped; if
  // the repair does not succeed, the call below reports why.
  if (verifyPayloadModes(target, m, hooks)) {
    if (auto err = applyAndVerifyPayloadModes(target, m, hooks)) {
      return std::unexpected(core::Errorf("repair exact-byte completed payload activation metadata: {}", err));
    }
    repaired = true;
  }
  const quarantinePathSet paths = placementQuarantinePaths(target, reservationPath, lockPath, m);
  if (hooks.VerifyQuarantine(target, paths)) {
    if (auto err = clearAndVerifyPlacementQuarantine(target, paths, hooks)) {
      return std::unexpected(core::Errorf("repair completed target quarantine state: {}", err));
    }
    repaired = true;
  }
  auto rel = payloadformat::QdrantPath(m.GOOS);
  if (!rel) return std::unexpected(rel.error());
  const std::string qdrantPath = join(target, *rel);
  // Comes after the mode repair because the version check runs the program, which fails while its
  // execute bit is missing.
  if (auto err = hooks.VerifyQdrantIntegrity(qdrantPath, m.GOOS, m.GOARCH)) {
    return std::unexpected(core::Errorf("verify completed target Qdrant integrity: {}", err));
  }
  if (auto err = hooks.VerifyQdrantVersion(qdrantPath)) {
    return std::unexpected(core::Errorf("execute completed target Qdrant version check: {}", err));
  }
  return repaired;
}

// Finishes what a run interrupted after removing its marker may have left. The reservation goes
// last, as in a full placement, so a failure on the stage leaves it for the next attempt.
core::Error cleanupCompletedTransactionFiles(const std::string& target, const std::string& reservationPath,
                                             const payloadformat::Manifest& manifest, const std::string& receiptBytes,
                                             const placementHooks& hooks) {
  if (auto err = removeMatchingReceiptStage(target, manifest, receiptBytes, hooks)) return err;
  return removeMatchingReservation(reservationPath, target, manifest, hooks);
}

// Runs in three parts: checks and parent folders without the lock, the transaction under guards
// and lock, then the clean-up. The result is returned only when the transaction and the closing of
// guards and lock succeeded; otherwise the caller gets the first error, with clean-up trouble
// joined to it.
core::Result<placementResult> placePayload(const std::string& targetIn, const validatedPayload& payload,
                                           const placementHooks& hooksIn) {
  if (!payload.Files) return std::unexpected(errPayloadUnavailable);
  if (auto err = validatePlacementHooks(hooksIn)) return std::unexpected(err);
  if (auto err = hooksIn.PreflightQdrant(payload)) return std::unexpected(core::Errorf("embedded Qdrant preflight: {}", err));
  auto validated = validatePlacementTarget(targetIn, hooksIn);
  if (!validated) return std::unexpected(validated.error());
  // The validated form is used from here on; record contents and paths derive from it and not from
  // the caller's spelling.
  const std::string T = *validated;
  const payloadformat::Manifest& m = payload.Manifest;
  if (auto err = hooksIn.ValidateAnchor(T)) {
    return std::unexpected(core::Errorf("validate private per-user install anchor: {}", err));
  }
  // Both records are encoded before the parents are created, so an encoding failure does not leave
  // new folders behind.
  auto markerBytes = marshalPlacementRecord(newPlacementRecord(T, placementStateIncomplete, m));
  if (!markerBytes) return std::unexpected(markerBytes.error());
  auto receiptBytes = marshalPlacementRecord(newPlacementRecord(T, placementStatePayloadPlaced, m));
  if (!receiptBytes) return std::unexpected(receiptBytes.error());
  const std::string P = core::filepath::Dir(T);
  // The folders made above T stay whatever happens later.
  if (auto created = ensureMissingTargetParents(P, hooksIn); !created) return std::unexpected(created.error());
  // Repeated because folders above the target may exist only now; it is repeated once more under
  // the lock.
  if (auto err = hooksIn.ValidateAnchor(T)) {
    return std::unexpected(core::Errorf("revalidate private per-user install anchor: {}", err));
  }

  // From here on the clean-up below runs on every way out.
  placementIdentityGuards identity;
  std::unique_ptr<artifactLock> lock;
  // A copy, so that the caller's hooks stay unchanged. The new VerifyIdentity refers to the local
  // guards, so this copy must not outlive the call.
  placementHooks hooks = hooksIn;
  hooks.VerifyIdentity = [&identity] { return identity.Verify(); };
  // Together these flags steer the clean-up: armed once a placement may leave executables behind,
  // forbidden when the payload folders could not be prepared, and pointless once activation is
  // finished.
  bool activationFinished = false;
  bool cleanupAllowed = true;
  bool partialCleanupArmed = false;
  placementResult result;

  // A lambda, so that its many early returns all lead to the clean-up below and not out of the
  // function.
  auto transaction = [&]() -> core::Error {
    // Taken before the lock because the lock file lies in this folder; the guard ties both to one
    // and the same parent.
    auto parent = openDirectoryIdentityGuard(P);
    if (!parent) return core::Errorf("hold exact private install parent: {}", parent.error());
    identity.parent = std::move(*parent);
    const std::string lockPath = join(P, placementLockName);
    if (auto err = rejectPlacementLockLeaf(lockPath, hooks)) return err;
    auto acquired = acquireArtifactLock(lockPath, core::Duration(placementLockStaleTimeout));
    if (!acquired) return core::Errorf("acquire app-placement lock: {}", acquired.error());
    lock = std::move(*acquired);
    // Looked at again because the name may have changed between the first check and the
    // acquisition.
    if (auto err = rejectPlacementLockLeaf(lockPath, hooks)) return err;
    if (auto err = identity.parent->Verify()) return err;
    if (auto err = hooks.ValidateAnchor(T)) return core::Errorf("revalidate locked private install anchor: {}", err);

    const std::string reservationPath = join(P, reservationFileName);
    auto prepared = preparePlacementTarget(T, reservationPath, m, *markerBytes, hooks);
    if (!prepared) return prepared.error();
    if (auto err = identity.parent->Verify()) return err;
    if (!prepared->targetGuard) return core::NewError("prepared install target has no persistent identity guard");
    // From here identity covers the target as well, so the Verify calls below have a target guard
    // to consult.
    identity.target = std::move(prepared->targetGuard);
    if (auto err = identity.Verify()) return err;

    result.Target = T;
    result.PayloadIdentity = m.PayloadIdentity;
    result.AppCommit = m.AppCommit;
    result.InstallerVersion = m.InstallerVersion;
    result.GOOS = m.GOOS;
    result.GOARCH = m.GOARCH;
    result.AlreadyComplete = prepared->complete;
    // The two outcomes exclude each other: a target that is both resumed and complete is reported
    // as AlreadyComplete only.
    result.Resumed = prepared->resumed && !prepared->complete;
    result.POSIXModes = true;
    result.ClearedStaleReservation = prepared->supersededReservation;
    // Set for a complete target so that a later error does not count as an unfinished activation.
    activationFinished = prepared->complete;

    if (prepared->complete) {
      auto held = openPayloadDirectoryGuards(T, m);
      if (!held) return held.error();
      for (auto& g : *held) identity.children.push_back(std::move(g));
      if (auto err = identity.Verify()) return err;
      auto repaired = repairAndVerifyCompletedPlacement(T, reservationPath, lockPath, payload, hooks);
      if (!repaired) return repaired.error();
      result.RepairedActivationMetadata = *repaired;
      if (auto err = identity.Verify()) return err;
      if (auto err = cleanupCompletedTransactionFiles(T, reservationPath, m, *receiptBytes, hooks)) return err;
      return identity.Verify();
    }

    // 17: a new or an unfinished placement.
    partialCleanupArmed = true;
    if (auto err = identity.Verify()) return err;
    heldPayloadDirectories dirs = ensurePayloadDirectories(T, m, hooks, identity);
    // Taken over before the error is looked at, so that guards opened ahead of a failure are
    // closed by the clean-up too.
    for (auto& g : dirs.held) identity.children.push_back(std::move(g));
    if (dirs.err) {
      // After a failed folder preparation the paths below the target are not relied on, so the
      // clean-up must not change modes through them.
      cleanupAllowed = false;
      return dirs.err;
    }
    if (auto err = identity.Verify()) return err;
    // Executables of an interrupted run lose their bit before copying resumes, so they cannot be
    // started while the payload is incomplete.
    if (auto err = deactivatePayloadEntrypoints(T, m, hooks)) return err;
    if (auto err = identity.Verify()) return err;
    const std::vector<payloadformat::File> before = preActivationPayloadFiles(m);
    for (const payloadformat::File& f : before) {
      if (auto err = identity.Verify()) return err;
      if (auto err = hooks.BeforePayloadFile(join(T, f.Path), f.Path)) {
        return core::Errorf("before placing payload file {}: {}", f.Path, err);
      }
      // The hook just above may run foreign code or take time, so the folders are confirmed again
      // before the file is written.
      if (auto err = identity.Verify()) return err;
      if (auto err = placeOnePayloadFile(T, *payload.Files, f, hooks)) return err;
      if (auto err = identity.Verify()) return err;
    }
    // Checks the set as a whole once copying is over, including files that were placed early in
    // the loop or by a previous run.
    if (auto err = verifyPayloadFileSet(T, before, hooks)) return err;
    if (auto err = identity.Verify()) return err;

    auto qdrantRel = payloadformat::QdrantPath(m.GOOS);
    if (!qdrantRel) return qdrantRel.error();
    const std::string qdrantPath = join(T, *qdrantRel);
    const quarantinePathSet quarantinePaths = placementQuarantinePaths(T, reservationPath, lockPath, m);
    // With a receipt from an earlier run this block is skipped; publishActivationReceipt would
    // refuse the existing one.
    if (!prepared->receiptPresent) {
      if (auto err = hooks.VerifyQdrantIntegrity(qdrantPath, m.GOOS, m.GOARCH)) {
        return core::Errorf("verify disabled placed Qdrant integrity: {}", err);
      }
      if (auto err = identity.Verify()) return err;
      if (auto err = clearAndVerifyPlacementQuarantine(T, quarantinePaths, hooks)) return err;
      if (auto err = identity.Verify()) return err;
      if (auto err = publishActivationReceipt(T, m, *receiptBytes, hooks)) return err;
      if (auto err = identity.Verify()) return err;
    }
    // Runs on both routes: after a fresh publication it covers the new receipt, and on a resumed
    // run it takes the place of the skipped pass.
    if (auto err = clearAndVerifyPlacementQuarantine(T, quarantinePaths, hooks)) return err;
    if (auto err = identity.Verify()) return err;
    hooks.CrashBoundary("activation-receipt-durable");
    if (auto err = identity.Verify()) return err;

    if (auto err = activatePayload(T, qdrantPath, payload, hooks)) return err;
    if (auto err = identity.Verify()) return err;
    // The bytes are compared again because programs were enabled and Qdrant was run since the last
    // comparison.
    if (auto err = verifyPayloadFileSet(T, m.Files, hooks)) return err;
    if (auto err = identity.Verify()) return err;
    if (auto err = applyAndVerifyPayloadModes(T, m, hooks)) return err;
    if (auto err = identity.Verify()) return err;
    if (auto err = clearAndVerifyPlacementQuarantine(T, quarantinePaths, hooks)) return err;
    if (auto err = identity.Verify()) return err;
    // The stage has to outlive the link, since it is the source of the receipt; from here the
    // receipt stands on its own.
    if (auto err = removeMatchingReceiptStage(T, m, *receiptBytes, hooks)) return err;
    if (auto err = identity.Verify()) return err;
    if (auto err = clearAndVerifyPlacementQuarantine(T, placementQuarantinePaths(T, reservationPath, lockPath, m), hooks)) {
      return err;
    }
    if (auto err = identity.Verify()) return err;

    // The turning point: an error before it leads to disabling the executables, an error after it
    // leaves them enabled. The flag is set right after the removal, so even a failed sync does not
    // undo a finished activation.
    if (auto err = hooks.Remove(join(T, incompleteMarkerName))) return core::Errorf("remove activation-pending marker: {}", err);
    activationFinished = true;
    hooks.CrashBoundary("marker-removed-before-sync");
    if (auto err = identity.Verify()) return err;
    if (auto err = hooks.SyncDir(T)) return core::Errorf("sync activation marker removal: {}", err);
    hooks.CrashBoundary("marker-removal-durable");
    if (auto err = identity.Verify()) return err;
    if (auto err = clearAndVerifyPlacementQuarantine(T, placementQuarantinePaths(T, reservationPath, lockPath, m), hooks)) {
      return err;
    }
    if (auto err = identity.Verify()) return err;
    // Removed only after the marker's removal was synced. A crash in between leaves a complete
    // target with a leftover reservation, which the branch for complete targets clears on the next
    // run.
    if (auto err = removeMatchingReservation(reservationPath, T, m, hooks)) return err;
    return identity.Verify();
  };

  core::Error err = transaction();

  // Clean-up, in order, each part only when its set-up step was reached.
  if (err && partialCleanupArmed && !activationFinished) {
    // Three outcomes, tried in order: clean-up forbidden, folders no longer the guarded ones, or
    // executables disabled. Join keeps the original error beside the new one, so the cause is not
    // lost.
    if (!cleanupAllowed) {
      err = core::Join(err, core::NewError("partial-entrypoint cleanup was withheld after unsafe payload-directory preparation"));
    } else if (core::Error changed = identity.Verify()) {
      err = core::Join(err, core::Errorf("refuse partial-entrypoint cleanup after path substitution: {}", changed));
    } else if (core::Error left = deactivatePayloadEntrypoints(T, m, hooks)) {
      err = core::Join(err, core::Errorf("leave partial entrypoints disabled or withheld: {}", left));
    }
  }
  // The first failure wins. A close error is reported only when there is no error yet, and it then
  // makes the call fail although the payload is in place.
  auto closing = [&err](core::Error closeErr, std::string_view what) {
    if (closeErr && !err) err = core::Errorf("{}: {}", what, closeErr);
  };
  {
    // Closing runs against the order of opening: payload folders, target, lock, parent. The parent
    // guard thus still holds the folder of the lock file while the lock is released.
    std::vector<directoryIdentityGuard*> children;
    for (auto& g : identity.children) children.push_back(g.get());
    closing(closeDirectoryIdentityGuards(children), "close payload-directory identity guards");
  }
  // Guards and lock may be null when the transaction stopped early, hence the test before each of
  // these calls.
  if (identity.target) closing(identity.target->Close(), "close install target guard");
  if (lock) closing(lock->Release(), "release app-placement lock");
  if (identity.parent) closing(identity.parent->Close(), "close private install parent guard");
  if (err) return std::unexpected(err);
  return result;
}

}  // namespace vemo::installer
