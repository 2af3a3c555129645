/*
 * Works out the state of an install folder from what lies on disk, and renders the finding as
 * text. inspectExisting drives the work: it validates the target, then picks a classifier by what
 * it finds there. The classifiers weigh up to three placement records against each other: the
 * reservation beside the target, and the marker and the receipt inside it. A receipt that fits the
 * embedded payload leads on to a check of the payload files themselves. The Ollama search does not
 * depend on the state found.
 */
#include "internal/installer/existing_install.h"

#include <algorithm>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/installer/paths.h"
#include "internal/installer/payload_files.h"
#include "internal/installer/placement.h"
#include "internal/installer/placement_record.h"
#include "internal/installer/placement_target.h"
#include "internal/installer/qdrant_verify.h"
#include "internal/platform/dir.h"
#include "internal/platform/env.h"
#include "internal/platform/folders.h"

namespace vemo::installer {

namespace {

// These texts are printed as they stand after "Target state:", so a change here changes the
// report. stateLegacy takes what the records do not explain; stateUnsafe is set without running a
// classifier.
constexpr std::string_view stateAbsent = "absent";
constexpr std::string_view stateReservedNoMarker = "managed-reserved-no-marker";
constexpr std::string_view stateMarkerOnly = "managed-marker-only";
constexpr std::string_view stateActivationPending = "managed-activation-pending";
constexpr std::string_view stateReceiptUnverified = "managed-receipt-unverified";
constexpr std::string_view stateCompleteVerified = "managed-complete-verified";
constexpr std::string_view stateLegacy = "legacy/unrecognized";
constexpr std::string_view stateUnsafe = "unsafe link/reparse";

inspectionState legacy(std::string_view detail) { return {std::string(stateLegacy), std::string(detail)}; }

// The record is a reservation or marker (incomplete) or a receipt
// (payload_placed) for exactly this target.
bool recordFor(const placementRecord& r, std::string_view state, const std::string& target) {
  return r.State == state && r.InstallRoot == target;
}

// A marker or reservation carries the incomplete state and a receipt the placed one, so a plain
// comparison would fail even for the same install. The arguments are taken by value, so clearing
// State changes just these copies.
bool matchExceptState(placementRecord a, placementRecord b) {
  a.State.clear();
  b.State.clear();
  return a == b;
}

placementHooks readOnlyHooks(const inspectionDependencies& d) {
  placementHooks h;
  h.Lstat = d.Lstat;
  h.ReadFile = d.ReadFile;
  h.RejectReparse = d.RejectReparse;
  return h;
}

}  // namespace

inspectionDependencies defaultInspectionDependencies(const std::string& goos) {
  inspectionDependencies d;
  d.GOOS = goos;
  d.Lstat = [](const std::string& p) { return platform::Lstat(p); };
  d.ReadFile = [](const std::string& p) { return platform::ReadFile(p); };
  d.RejectReparse = rejectPlatformReparsePoint;
  d.Getenv = [](std::string_view name) { return platform::Getenv(name); };
  d.UserHomeDir = platform::UserHomeDir;
  // A payload that fails to load does not stop the inspection. The reason is kept in PayloadError,
  // and a target whose receipt is sound then ends as unverified with that reason in its detail.
  auto payload = loadEmbeddedPayload();
  if (payload) d.Payload = std::make_shared<const validatedPayload>(std::move(*payload));
  else d.PayloadError = payload.error();
  d.VerifyQuarantine = verifyTargetQuarantineAbsent;
  d.VerifyQdrantIntegrity = [](const std::string& path, const std::string& os, const std::string& arch) {
    return verifyPlacedQdrantIntegrity(path, os, arch);
  };
  return d;
}

// Looks once at each distinct, non-empty candidate. Duplicates are found by exact text, so two
// spellings of one folder give two rows. Candidates /b, "", /a, /b give the rows /a and /b. A
// failure other than not-found proves nothing either way and becomes "unknown".
std::vector<locationPresence> locationPresences(
    const std::vector<std::string>& candidates,
    const std::function<core::Result<platform::FileInfo>(const std::string&)>& lstat) {
  std::vector<locationPresence> out;
  std::vector<std::string> seen;
  for (const auto& c : candidates) {
    if (c.empty() || std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    seen.push_back(c);
    auto info = lstat(c);
    if (info) out.push_back({c, "present", ""});
    else if (info.error().Is(core::ErrNotExist)) out.push_back({c, "not detected", ""});
    else out.push_back({c, "unknown", cleanDiagnostic(info.error().message())});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

// Gathers fixed places, per-user places and OLLAMA_MODELS as candidates. On Linux with a usable
// home and OLLAMA_MODELS set to /usr/share/ollama/.ollama/models, three store candidates yield two
// rows, since the variable repeats the fixed one. A GOOS other than linux and darwin leaves both
// lists empty.
void inspectOllamaLocations(const inspectionDependencies& d, std::vector<locationPresence>& programs,
                            std::vector<locationPresence>& stores) {
  std::vector<std::string> programCandidates, storeCandidates;
  std::string home;
  // A failed lookup leaves home empty, which is not absolute, so the per-user places are skipped
  // and the fixed ones are still looked at.
  if (auto h = d.UserHomeDir(); h) home = std::string(core::TrimSpace(*h));
  const bool homeUsable = core::filepath::IsAbs(home);
  std::string models(core::TrimSpace(d.Getenv("OLLAMA_MODELS")));
  if (d.GOOS == "linux") {
    programCandidates = {"/usr/local/bin/ollama", "/usr/bin/ollama"};
    if (homeUsable) programCandidates.push_back(core::filepath::Join(home, ".local", "bin", "ollama"));
    storeCandidates = {"/usr/share/ollama/.ollama/models"};
    if (homeUsable) storeCandidates.push_back(core::filepath::Join(home, ".ollama", "models"));
    if (core::filepath::IsAbs(models)) storeCandidates.push_back(models);
  } else if (d.GOOS == "darwin") {
    programCandidates = {"/Applications/Ollama.app", "/usr/local/bin/ollama", "/opt/homebrew/bin/ollama"};
    if (homeUsable) programCandidates.push_back(core::filepath::Join(home, "Applications", "Ollama.app"));
    if (homeUsable) storeCandidates.push_back(core::filepath::Join(home, ".ollama", "models"));
    if (core::filepath::IsAbs(models)) storeCandidates.push_back(models);
  }
  programs = locationPresences(programCandidates, d.Lstat);
  stores = locationPresences(storeCandidates, d.Lstat);
}

// Here present means "not proven absent": a look that fails for a reason other than not-found sets
// both flags. A plain file at this path also ends as present and unsafe, while a real directory
// gives present alone.
void inspectDataPresence(const std::string& dataPath, const inspectionDependencies& d, bool& present, bool& unsafe) {
  present = false;
  unsafe = false;
  auto info = d.Lstat(dataPath);
  if (!info && info.error().Is(core::ErrNotExist)) return;
  present = true;
  if (!info || info->IsSymlink() || d.RejectReparse(dataPath)) {
    unsafe = true;
    return;
  }
  unsafe = !info->IsDir();
}

// With no folder to look into, the sibling reservation is the one record consulted; for target
// /opt/vemo it is looked for in /opt. An error means the record could not be accepted, an empty
// optional that there is none, and just the latter counts as absent.
inspectionState classifyReservationWithoutTarget(const std::string& target, const placementHooks& hooks) {
  auto reservation =
      readPlacementRecord(core::filepath::Join(core::filepath::Dir(target), reservationFileName), hooks);
  if (!reservation) return legacy("sibling placement reservation is invalid or unsafe");
  if (!reservation->has_value()) return {std::string(stateAbsent), ""};
  if (recordFor(**reservation, placementStateIncomplete, target))
    return {std::string(stateReservedNoMarker),
            "durable reservation exists but the target/marker is absent; rerun the exact matching installer"};
  return legacy("sibling placement reservation belongs to a different target");
}

// Checks the file set, the modes, the quarantine state and the Qdrant executable in that order,
// and stops at the first failure. The folder guards are opened beforehand and verified again
// around each check, so a result does not count if a folder is no longer the one that was opened.
core::Error verifyInspectionPayload(const std::string& target, const validatedPayload& payload,
                                    const inspectionDependencies& d) {
  const payloadformat::Manifest& manifest = payload.Manifest;
  auto targetGuard = openDirectoryIdentityGuard(target);
  if (!targetGuard) return targetGuard.error();
  auto children = openPayloadDirectoryGuards(target, manifest);
  if (!children) return children.error();
  placementIdentityGuards guards;
  guards.target = std::move(*targetGuard);
  guards.children = std::move(*children);
  auto run = [&]() -> core::Error {
    if (auto err = guards.Verify()) return err;
    placementHooks hooks = defaultPlacementHooks();
    hooks.Lstat = d.Lstat;
    hooks.ReadFile = d.ReadFile;
    hooks.RejectReparse = d.RejectReparse;
    if (auto err = verifyPayloadFileSet(target, manifest.Files, hooks)) return err;
    if (auto err = guards.Verify()) return err;
    if (auto err = verifyPayloadModes(target, manifest, hooks)) return err;
    if (auto err = guards.Verify()) return err;
    // Besides the payload, the check covers the installer's own files: the receipt inside the
    // target, and the lock and the reservation beside it, which are passed as absolute paths
    // because they lie outside the target.
    quarantinePathSet paths;
    paths.Relative = payloadRelativePaths(manifest);
    paths.Relative.push_back(std::string(activationReceiptName));
    const std::string parent = core::filepath::Dir(target);
    paths.Absolute = {core::filepath::Join(parent, placementLockName), core::filepath::Join(parent, reservationFileName)};
    if (auto err = d.VerifyQuarantine(target, paths)) return core::Errorf("quarantine verification: {}", err);
    if (auto err = guards.Verify()) return err;
    auto qdrant = payloadformat::QdrantPath(manifest.GOOS);
    if (!qdrant) return qdrant.error();
    if (auto err = d.VerifyQdrantIntegrity(core::filepath::Join(target, *qdrant), manifest.GOOS, manifest.GOARCH))
      return core::Errorf("Qdrant integrity: {}", err);
    return guards.Verify();
  };
  // The result is kept while the guards are let go in a fixed order: children from last to first,
  // then the target above them. The lambda lets its early returns pass through this release too.
  core::Error err = run();
  while (!guards.children.empty()) guards.children.pop_back();
  guards.target.reset();
  return err;
}

// Decides by which records exist and whether they agree; a receipt is judged first, then a marker,
// then a lone reservation. Example: reservation, marker and receipt that match apart from State
// give activation pending. Without the marker, the payload gets checked. Without the receipt, the
// state is marker only. The reservation alone, with an empty folder, is reserved without a marker.
inspectionState classifyExistingManagedTarget(const std::string& target, const placementHooks& hooks,
                                              const inspectionDependencies& d) {
  auto reservation =
      readPlacementRecord(core::filepath::Join(core::filepath::Dir(target), reservationFileName), hooks);
  auto receipt = readPlacementRecord(core::filepath::Join(target, activationReceiptName), hooks);
  auto marker = readPlacementRecord(core::filepath::Join(target, incompleteMarkerName), hooks);
  if (!reservation || !receipt || !marker) return legacy("installer reservation/marker/receipt is invalid or unsafe");
  const std::optional<placementRecord>& res = *reservation;
  const std::optional<placementRecord>& rec = *receipt;
  const std::optional<placementRecord>& mark = *marker;
  if (res && !recordFor(*res, placementStateIncomplete, target))
    return legacy("sibling placement reservation belongs to a different target");
  if (rec) {
    if (!recordFor(*rec, placementStatePayloadPlaced, target))
      return legacy("placement receipt does not belong to this exact target");
    if (mark) {
      // Pending needs agreement of three records: marker with receipt, then reservation with
      // marker. Both comparisons leave State out, so recordFor is what ensures that the marker is
      // an incomplete one.
      if (recordFor(*mark, placementStateIncomplete, target) && matchExceptState(*mark, *rec)) {
        if (res && matchExceptState(*res, *mark))
          return {std::string(stateActivationPending),
                  "matching receipt and marker show activation is pending; rerun this exact installer to resume"};
        return legacy("activation-pending records have no matching durable reservation");
      }
      return legacy("incomplete marker conflicts with the completed receipt");
    }
    // A missing reservation is accepted once the receipt stands, but one that is still there has
    // to describe the same install.
    if (res && !matchExceptState(*res, *rec)) return legacy("completed receipt conflicts with the sibling reservation");
    // From here on the receipt is sound in itself, so a missing payload, a mismatch or a failed
    // check gives unverified instead of legacy and keeps the reason in the detail.
    if (!d.Payload) {
      std::string detail = "receipt is structurally valid, but this inspector has no matching embedded payload for byte "
                           "verification";
      if (d.PayloadError) detail += ": " + cleanDiagnostic(d.PayloadError.message());
      return {std::string(stateReceiptUnverified), detail};
    }
    if (requireMatchingPlacementRecord(*rec, target, placementStatePayloadPlaced, d.Payload->Manifest))
      return {std::string(stateReceiptUnverified),
              "receipt is valid but does not match this inspector's embedded payload identity"};
    if (auto err = verifyInspectionPayload(target, *d.Payload, d))
      return {std::string(stateReceiptUnverified),
              "receipt matches, but read-only payload verification failed: " + cleanDiagnostic(err.message())};
    return {std::string(stateCompleteVerified),
            "receipt, payload bytes/types/modes, quarantine state, and Qdrant integrity were verified read-only"};
  }
  if (mark) {
    if (!recordFor(*mark, placementStateIncomplete, target))
      return legacy("incomplete marker does not belong to this exact target");
    // Full equality, State included, fits here because both records have to be incomplete ones,
    // unlike the comparisons with a receipt.
    if (!res || !(*res == *mark)) return legacy("marker-only target has no matching durable sibling reservation");
    return {std::string(stateMarkerOnly), "durable reservation and marker are present without a receipt; entrypoints "
                                          "are not authorized and the exact installer can resume"};
  }
  if (!res) return legacy("no recognized app-placement marker or receipt is present");
  // A reservation alone says nothing about the folder's contents, so this state holds just for an
  // empty folder. A single entry, or a folder that cannot be listed, makes it legacy.
  auto dir = platform::Dir::Open(target);
  if (!dir) return legacy("reserved target contents could not be inspected");
  auto names = dir->Names();
  if (!names) return legacy("reserved target contents could not be inspected");
  if (!names->empty()) return legacy("reserved target has contents but no recognized marker or receipt");
  return {std::string(stateReservedNoMarker),
          "durable reservation exists and the target is empty; marker publication did not finish"};
}

core::Result<existingInspection> inspectExisting(const std::string& target, const inspectionDependencies& d) {
  if (!d.Lstat || !d.ReadFile || !d.RejectReparse || !d.Getenv || !d.UserHomeDir || !d.VerifyQuarantine ||
      !d.VerifyQdrantIntegrity)
    return std::unexpected(core::NewError("inspection dependencies are incomplete"));
  std::string trimmed(core::TrimSpace(target));
  if (trimmed.empty() || !core::filepath::IsAbs(trimmed))
    return std::unexpected(core::NewError("inspection target must be an absolute path"));
  existingInspection out;
  // Records are matched with the target as exact text, so the cleaned form is what the classifiers
  // get.
  out.Target = core::filepath::Clean(trimmed);
  const placementHooks hooks = readOnlyHooks(d);
  if (auto valid = validatePlacementTarget(out.Target, hooks); !valid) {
    out.State = std::string(stateUnsafe);
    out.StateDetail = cleanDiagnostic(valid.error().message());
  } else {
    auto info = d.Lstat(out.Target);
    inspectionState st;
    // The order of these tests matters: info holds a value only after both failure cases are
    // passed, and links and reparse points are ruled out before IsDir so that no record is read
    // through a redirected folder.
    if (!info && info.error().Is(core::ErrNotExist)) {
      st = classifyReservationWithoutTarget(out.Target, hooks);
    } else if (!info) {
      return std::unexpected(core::Errorf("inspect selected target: {}", info.error()));
    } else if (info->IsSymlink()) {
      st = {std::string(stateUnsafe), "selected target is a symbolic link"};
    } else if (auto err = d.RejectReparse(out.Target)) {
      st = {std::string(stateUnsafe), cleanDiagnostic(err.message())};
    } else if (info->IsDir()) {
      st = classifyExistingManagedTarget(out.Target, hooks, d);
      inspectDataPresence(core::filepath::Join(out.Target, "data"), d, out.AppDataPresent, out.AppDataUnsafe);
    } else {
      st = legacy("selected target is not a directory");
    }
    out.State = st.State;
    out.StateDetail = st.Detail;
  }
  inspectOllamaLocations(d, out.OllamaPrograms, out.ModelStores);
  return out;
}

std::string renderLocationPresence(std::string_view heading, const std::vector<locationPresence>& locations) {
  std::string out = std::string(heading) + ":\n";
  for (const auto& l : locations) {
    std::string state = l.State.empty() ? "unknown" : l.State;
    if (!l.Detail.empty()) state += " (" + l.Detail + ")";
    out += "  " + state + ": " + l.Path + "\n";
  }
  out += locations.empty() ? "  unavailable on this platform\n"
                           : "  (presence/path only; no directory or model contents were listed)\n";
  return out;
}

// The guidance is printed for every state, so its wording has to hold for an absent folder too.
// Just the runtime path varies: target /opt/vemo names /opt/vemo/runtime, whether or not it
// exists.
std::string renderExistingInspection(const existingInspection& in) {
  std::string out = "VE MO existing-install inspection — read-only\n";
  out += "Selected target: " + in.Target + "\n";
  out += "Target state: " + in.State + "\n";
  if (!in.StateDetail.empty()) out += "State detail: " + in.StateDetail + "\n";
  // Unsafe is tested first because inspectDataPresence sets present along with it; the other order
  // would hide the warning.
  if (in.AppDataUnsafe)
    out += "App data: present, but its path is unsafe or not a real directory (contents were not inspected)\n";
  else if (in.AppDataPresent) out += "App data: present (contents were not inspected)\n";
  else out += "App data: not detected (contents were not inspected)\n";
  out += renderLocationPresence("Likely Ollama program locations", in.OllamaPrograms);
  out += renderLocationPresence("Likely Ollama model-store locations", in.ModelStores);
  out += "\n";
  out += "Cleanup guidance only — this inspection deletes, stops, or uninstalls nothing:\n";
  out += "  • Stop only owned VE MO and bundled Qdrant processes before manual cleanup.\n";
  out += "  • Back up VE MO data before removing the VE MO app folder.\n";
  out += "  • A VE MO-pinned Ollama runtime, when present, is inside " + core::filepath::Join(in.Target, "runtime") +
         " and is removed with that exact VE MO folder; it needs no separate uninstall.\n";
  out += "  • Keep Ollama by default because it may be shared with other apps.\n";
  out += "  • Uninstall an external/shared Ollama only if you installed it separately and confirmed no other app uses "
         "it.\n";
  out += "  • Remove only VE MO models through Ollama, and only after confirming they are unused elsewhere.\n";
  out += "  • Never delete ~/.ollama automatically.\n";
  out += "Inspection complete: zero files, services, programs, models, or processes were changed.\n";
  return out;
}

}  // namespace vemo::installer
