// The placement transaction: puts a validated payload into the install
// folder T as one resumable transaction, steered by three record files (the
// reservation in T's parent P, the activation-pending marker and the
// activation receipt in T). Executables are placed without an execute bit and
// get it only at activation, after every other file is verified and the
// receipt is durable, so an unfinished folder never holds a startable program.
// A run that stops anywhere is finished by running it again with the same
// payload; a payload of another build never touches a folder holding one.
//
// Every step runs on the caller's thread under the placement lock in P (the
// lock's heartbeat is its own task). Folders are held open and checked after
// almost every step, so that a folder swapped for a link or another folder
// stops the transaction.
#pragma once

#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/payload_source.h"
#include "internal/installer/placement_hooks.h"
#include "internal/payloadformat/payloadformat.h"

namespace vemo::installer {

inline constexpr std::string_view placementLockName = ".vemo-installer-b2-VE-MO.lock";
inline constexpr std::string_view receiptStagePrefix = ".vemo-installer-b2-receipt-stage-";

// What placePayload did; every field empty on failure.
struct placementResult {
  std::string Target;
  std::string PayloadIdentity;
  std::string AppCommit;
  std::string InstallerVersion;
  std::string GOOS;
  std::string GOARCH;
  bool AlreadyComplete = false;  // T already held this placement, finished
  bool Resumed = false;          // an unfinished placement of this payload was continued
  bool POSIXModes = false;       // modes are POSIX permission bits (always, on Linux)
  bool RepairedActivationMetadata = false;  // a complete placement's modes were repaired
  bool ClearedStaleReservation = false;     // another attempt's reservation was taken over
};

// The production operations of the hook record: the platform's file
// operations, the Qdrant checks, the anchor check; interception points empty.
placementHooks defaultPlacementHooks();

core::Result<placementResult> placePayload(const std::string& target, const validatedPayload& payload,
                                           const placementHooks& hooks);

// Every payload file (none is left out on Linux: executables are placed
// without an execute bit), files without Executable first, then by path.
std::vector<payloadformat::File> preActivationPayloadFiles(const payloadformat::Manifest& manifest);

// "payload manifest is missing required path %s".
core::Result<payloadformat::File> payloadFileByPath(const payloadformat::Manifest& manifest, std::string_view path);

// Each executable of the manifest, in manifest order, that exists in T is
// proven byte-exact and loses its execute bit (0600, flushed): "inspect
// partial entrypoint %s: %w", "partial entrypoint %s cannot be safely
// withheld: %w" (the file stays), "withhold partial entrypoint %s: %w".
core::Error deactivatePayloadEntrypoints(const std::string& target, const payloadformat::Manifest& manifest,
                                         const placementHooks& hooks);

// bin/qdrant made executable, verified and run for its version, then every
// other executable made executable, with the crash labels between.
core::Error activatePayload(const std::string& target, const std::string& qdrantPath, const validatedPayload& payload,
                            const placementHooks& hooks);

core::Error publishActivationReceipt(const std::string& target, const payloadformat::Manifest& manifest,
                                     const std::string& receiptBytes, const placementHooks& hooks);
core::Error ensureReceiptStage(const std::string& target, const std::string& stagePath,
                               const std::string& receiptBytes, const placementHooks& hooks);
core::Error removeMatchingReceiptStage(const std::string& target, const payloadformat::Manifest& manifest,
                                       const std::string& receiptBytes, const placementHooks& hooks);

// A complete placement: every file byte-exact, modes repaired when needed
// (the repaired flag), Qdrant verified and run.
core::Result<bool> repairAndVerifyCompletedPlacement(const std::string& target, const std::string& reservationPath,
                                                     const std::string& lockPath, const validatedPayload& payload,
                                                     const placementHooks& hooks);
core::Error cleanupCompletedTransactionFiles(const std::string& target, const std::string& reservationPath,
                                             const payloadformat::Manifest& manifest, const std::string& receiptBytes,
                                             const placementHooks& hooks);

quarantinePathSet placementQuarantinePaths(const std::string& target, const std::string& reservationPath,
                                           const std::string& lockPath, const payloadformat::Manifest& manifest);
core::Error clearAndVerifyPlacementQuarantine(const std::string& target, const quarantinePathSet& paths,
                                              const placementHooks& hooks);

}  // namespace vemo::installer
