/*
 * Builds, encodes, reads back and compares the record that ties an install folder to one payload.
 * For writing, a record is filled from the manifest and then marshalled; for reading, the file's
 * status is checked first, then its bytes are decoded. Both paths end in the same field
 * validation, so neither hands out a record that breaks its rules. Matching rebuilds the expected
 * record instead of comparing chosen fields. No state is kept between calls.
 */
#include "internal/installer/placement_record.h"

#include "internal/installer/placement_record_json.h"

#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/private_mode.h"
#include "internal/installer/strict_json.h"

namespace vemo::installer {

placementRecord newPlacementRecord(const std::string& target, std::string_view state,
                                   const payloadformat::Manifest& manifest) {
  placementRecord r;
  r.Schema = placementRecordSchema;
  r.Kind = std::string(placementRecordKind);
  r.State = std::string(state);
  // Cleaning gives "/opt/x/" and "/opt/x" the same record. A relative target stays relative here
  // and is refused only by validatePlacementRecord.
  r.InstallRoot = core::filepath::Clean(target);
  r.GOOS = manifest.GOOS;
  r.GOARCH = manifest.GOARCH;
  r.AppCommit = manifest.AppCommit;
  r.InstallerVersion = manifest.InstallerVersion;
  r.InstallerBuild = manifest.InstallerBuild;
  r.PayloadIdentity = manifest.PayloadIdentity;
  r.FileCount = manifest.FileCount;
  r.TotalSize = manifest.TotalSize;
  return r;
}

core::Error validatePlacementRecord(const placementRecord& r) {
  if (r.Schema != placementRecordSchema || r.Kind != placementRecordKind) {
    return core::NewError("placement record schema or kind is not recognized");
  }
  if (r.State != placementStateIncomplete && r.State != placementStatePayloadPlaced) {
    return core::Errorf("placement record state {} is not recognized", core::Quote(r.State));
  }
  // The comparison with Clean refuses a path such as "/a/../b", which cleans to "/b", so one
  // folder cannot be recorded under several spellings.
  if (core::TrimSpace(r.InstallRoot).empty() || !r.InstallRoot.starts_with('/') ||
      core::filepath::Clean(r.InstallRoot) != r.InstallRoot) {
    return core::NewError("placement record install_root must be a clean absolute path");
  }
  if (!payloadformat::SupportedTarget(r.GOOS, r.GOARCH)) {
    return core::Errorf("placement record has unsupported target {}/{}", r.GOOS, r.GOARCH);
  }
  if (!payloadformat::IsLowerHex(r.AppCommit, 12)) return core::NewError("placement record app_commit is invalid");
  // Length is counted in bytes: 1 to 64 pass, an empty value or 65 bytes fails. The content is not
  // examined.
  auto buildValue = [](const std::string& v) { return !v.empty() && v.size() <= 64; };
  if (!buildValue(r.InstallerVersion) || !buildValue(r.InstallerBuild)) {
    return core::NewError("placement record installer metadata is invalid");
  }
  if (!payloadformat::IsLowerHex(r.PayloadIdentity, 64)) {
    return core::NewError("placement record payload_identity is invalid");
  }
  if (r.FileCount < 1 || r.FileCount > payloadformat::MaxFiles) {
    return core::NewError("placement record file_count is invalid");
  }
  // Zero is accepted, unlike for file_count, because a payload may consist of empty files.
  if (r.TotalSize < 0 || r.TotalSize > payloadformat::MaxTotalBytes) {
    return core::NewError("placement record total_size is invalid");
  }
  return {};
}

core::Result<std::string> marshalPlacementRecord(const placementRecord& record) {
  if (auto err = validatePlacementRecord(record)) return std::unexpected(err);
  auto out = core::json::MarshalIndent(record, "", "  ");
  if (!out) return std::unexpected(core::Errorf("encode placement record: {}", out.error()));
  out->push_back('\n');
  return out;
}

core::Result<placementRecord> decodePlacementRecord(std::string_view contents) {
  // Checked before parsing, so oversized input costs no decoding; exactly maxPlacementRecord bytes
  // still pass.
  if (contents.size() > static_cast<size_t>(maxPlacementRecord)) {
    return std::unexpected(core::NewError("placement record is too large"));
  }
  placementRecord r;
  if (auto err = decodeStrictSingle(contents, r, "placement record")) return std::unexpected(err);
  if (auto err = validatePlacementRecord(r)) return std::unexpected(err);
  return r;
}

core::Error requireMatchingPlacementRecord(const placementRecord& record, const std::string& target,
                                           std::string_view state, const payloadformat::Manifest& manifest) {
  // The state takes part too: an "incomplete" record does not match when "payload_placed" is asked
  // for. A field added to the struct joins this comparison by itself, so newPlacementRecord must
  // fill it as well.
  if (record != newPlacementRecord(target, state, manifest)) {
    return core::NewError("existing installer record does not match this target, commit, build, or payload identity");
  }
  return {};
}

core::Result<std::optional<placementRecord>> readPlacementRecord(const std::string& path, const placementHooks& hooks) {
  auto info = hooks.Lstat(path);
  if (!info) {
    // Only a missing file counts as no record. Any other failure, such as denied access, stays an
    // error, so that an existing record is not taken for absent.
    if (info.error().Is(core::ErrNotExist)) return std::optional<placementRecord>();
    return std::unexpected(core::Errorf("inspect installer record {}: {}", path, info.error()));
  }
  // Lstat does not follow a final link, so a symbolic link already fails here, whatever it points
  // to.
  if (!info->IsRegular()) return std::unexpected(core::Errorf("installer record {} is not a regular file", path));
  if (auto err = hooks.RejectReparse(path)) return std::unexpected(err);
  if (auto err = verifyPlacedPathMode(path, *info, 0600)) return std::unexpected(err);
  // Bounded before the read, because this size is passed on to the reader. An empty file passes
  // here and is left to the decoder.
  if (info->Size < 0 || info->Size > maxPlacementRecord) {
    return std::unexpected(core::Errorf("installer record {} has an invalid size", path));
  }
  // Reads directly, not through hooks.ReadFile, so replacing that slot does not change what is
  // read here.
  auto bytes = readExactRegularNoFollow(path, info->Size);
  if (!bytes) return std::unexpected(core::Errorf("read installer record {}: {}", path, bytes.error()));
  auto record = decodePlacementRecord(*bytes);
  if (!record) return std::unexpected(core::Errorf("validate installer record {}: {}", path, record.error()));
  return std::optional<placementRecord>(std::move(*record));
}

}  // namespace vemo::installer
