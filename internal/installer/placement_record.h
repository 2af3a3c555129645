// The placement record: which payload of which installer build is being (or
// has been) placed into which install folder. Three files carry it: the
// reservation beside the install folder, the incomplete marker and the
// activation receipt inside it. The same target, state and manifest always
// give the same bytes (two-space indent, keys in order, final line feed).
// Pure functions, except readPlacementRecord, which only reads; safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/installer/placement_hooks.h"
#include "internal/payloadformat/payloadformat.h"

namespace vemo::installer {

inline constexpr int placementRecordSchema = 1;
inline constexpr std::string_view placementRecordKind = "vemo-b2-placement";
inline constexpr std::string_view placementStateIncomplete = "incomplete";
inline constexpr std::string_view placementStatePayloadPlaced = "payload_placed";

inline constexpr std::string_view reservationFileName = ".vemo-installer-b2-VE-MO-reservation.json";
inline constexpr std::string_view incompleteMarkerName = ".vemo-installer-b2-incomplete.json";
inline constexpr std::string_view activationReceiptName = ".vemo-installer-b2-receipt.json";

struct placementRecord {
  int Schema = 0;
  std::string Kind;
  std::string State;
  std::string InstallRoot;
  std::string GOOS;
  std::string GOARCH;
  std::string AppCommit;
  std::string InstallerVersion;
  std::string InstallerBuild;
  std::string PayloadIdentity;
  int FileCount = 0;
  int64_t TotalSize = 0;

  friend bool operator==(const placementRecord&, const placementRecord&) = default;
};

// The record this run would write: install_root is target made clean
// (core::filepath::Clean; absolute, no trailing "/" but for "/" itself).
placementRecord newPlacementRecord(const std::string& target, std::string_view state,
                                   const payloadformat::Manifest& manifest);

// Validated first (its error unchanged), then "encode placement record: %w".
core::Result<std::string> marshalPlacementRecord(const placementRecord& record);

// Size bound, strict decoding, then validation.
core::Result<placementRecord> decodePlacementRecord(std::string_view contents);

core::Error validatePlacementRecord(const placementRecord& record);

// "existing installer record does not match this target, commit, build, or
// payload identity" unless record equals newPlacementRecord(target, state,
// manifest) in every field.
core::Error requireMatchingPlacementRecord(const placementRecord& record, const std::string& target,
                                           std::string_view state, const payloadformat::Manifest& manifest);

// One record file, read through hooks.Lstat and hooks.RejectReparse: a
// missing file gives nullopt; anything else must be a private regular file
// of at most maxPlacementRecord bytes holding a valid record.
core::Result<std::optional<placementRecord>> readPlacementRecord(const std::string& path, const placementHooks& hooks);

}  // namespace vemo::installer
