/*
 * Brings the concept store and its state files back to one consistent layer after an interrupted
 * swap. The marker records both layers in full, and recoverConceptSwapWithOps looks for its build
 * identity in the staged and active state files to decide whether the new layer can be finished.
 * If it cannot, or if finishing fails, the recorded old layer is put back. Both paths write
 * recorded values, end in verifyConceptLayer and leave the marker in place until that check
 * passes, so a run that is cut short can be repeated from the start.
 */
#include "internal/indexer/concept_recovery.h"

#include <algorithm>
#include <utility>

#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/indexer/concepts_json.h"
#include "internal/persist/persist_json.h"
#include "internal/store/store.h"

namespace vemo::indexer {

namespace json = core::json;

namespace {

// The payload value as trimmed text; a missing or non-text value is "".
std::string payloadText(const store::PayloadMap& payload, std::string_view key) {
  auto it = payload.find(std::string(key));
  if (it == payload.end() || !it->second.IsString()) return "";
  return std::string(core::TrimSpace(it->second.String()));
}

// Writes each group's concept id under the given payload key on its member points. It stops at the
// first failure, leaving earlier groups tagged, and does not remove old tags, so callers clear the
// key first.
core::Error setConceptTagGroups(const store::Client& store, const std::string& payload,
                                const std::vector<ConceptTagGroup>& groups) {
  for (const auto& g : groups) {
    if (core::Error err = store.SetPayloadByIDs(g.PointIDs, {{payload, json::Value(g.ConceptID)}})) {
      return core::Errorf("set {} for concept {}: {}", payload, g.ConceptID, err);
    }
  }
  return {};
}

// A file that is already gone counts as success, so a repeated rollback gets past a removal done
// by an earlier run. Other stat failures are reported.
core::Error removeDurableIfPresent(const std::string& path, const persist::fileOps& ops) {
  if (auto st = ops.stat(path); !st) {
    if (st.error().Is(core::ErrNotExist)) return {};
    return st.error();
  }
  return persist::removeDurable(path, ops);
}

// Moves the store forward to the new layer, then installs the state file and checks the result. An
// error at one step returns at once with the earlier steps still applied; the caller then decides
// on a rollback.
core::Error completeConceptSwap(const store::Client& store, const ConceptSwapMarker& m, const std::string& statePath,
                                const std::string& nextStatePath, bool stagedStateReady, const persist::fileOps& ops) {
  // The recorded points carry the staging level, so this also resets points that an earlier
  // attempt had already activated; the next step raises them to the active level.
  if (core::Error err = store.Upsert(m.NewConcepts)) return core::Errorf("restore staged concept points: {}", err);
  if (core::Error err = store.SetPayloadByIDs(conceptPointIDs(m.NewConcepts), {{"level", json::Value(conceptLevel)}})) {
    return core::Errorf("activate staged concept points: {}", err);
  }
  // Old tags must go before the new ones are written: a leaf that belongs to no new concept would
  // otherwise keep its former concept and fail the final check.
  if (core::Error err = store.DeletePayloadKeys({m.ActivePayload}, conceptLeafFilter())) {
    return core::Errorf("clear interrupted active member tags: {}", err);
  }
  if (core::Error err = setConceptTagGroups(store, m.ActivePayload, m.NewTags)) {
    return core::Errorf("activate staged concept members: {}", err);
  }
  // The staged tags are not read to build the active ones, which come from the marker, so they can
  // be dropped now. The final check rejects a leaf that still has one.
  if (core::Error err = store.DeletePayloadKeys({m.StagedPayload}, conceptLeafFilter())) {
    return core::Errorf("clear staged concept member tags: {}", err);
  }
  // The list is empty when there was no earlier layer. Otherwise the old points must leave the
  // active level before the check, which counts every point found there; they are kept at the
  // retired level, not deleted.
  if (!m.OldConcepts.empty()) {
    if (core::Error err =
            store.SetPayloadByIDs(conceptPointIDs(m.OldConcepts), {{"level", json::Value(m.RetiredLevel)}})) {
      return core::Errorf("retire previous concept points: {}", err);
    }
  }
  // The rename comes after the store changes. Once it is done the build identity is found in the
  // active file instead, so a repeated run arrives with stagedStateReady false and skips this
  // step.
  if (stagedStateReady) {
    if (core::Error err = ops.rename(nextStatePath, statePath)) {
      return core::Errorf("install staged concept state: {}", err);
    }
  }
  if (core::Error err = verifyConceptLayer(store, m.NewConcepts, m.NewTags, m.StagedPayload, !m.NewConcepts.empty())) {
    return core::Errorf("verify completed concept layer: {}", err);
  }
  return {};
}

// Puts the old layer back from the marker alone, whatever point the completion reached. Store
// changes come first, then the state files, then the check; the marker itself is left to the
// caller.
core::Error rollbackConceptSwap(const store::Client& store, const ConceptSwapMarker& m, const std::string& statePath,
                                const std::string& nextStatePath, const persist::fileOps& ops) {
  // The old points are recorded at the active level, so storing them again also undoes a
  // retirement.
  if (core::Error err = store.Upsert(m.OldConcepts)) return core::Errorf("restore previous concept points: {}", err);
  // Hidden by storing them again as recorded (at level concept_staging)
  // rather than by setting their level by id: an interrupted rollback may
  // already have deleted them, and setting a payload on a missing point
  // fails, which would keep every later start from getting past this step.
  if (core::Error err = store.Upsert(m.NewConcepts)) {
    return core::Errorf("hide replacement concept points: {}", err);
  }
  // Deletes by level, not by id, so it depends on the previous step having put the replacement
  // points back at the staging level.
  if (core::Error err = store.DeleteLevels({m.StagingLevel})) {
    return core::Errorf("remove replacement concept points: {}", err);
  }
  // Clears tags of the new layer that the completion may have written, including those on leaves
  // that had no concept before.
  if (core::Error err = store.DeletePayloadKeys({m.ActivePayload}, conceptLeafFilter())) {
    return core::Errorf("clear partial replacement member tags: {}", err);
  }
  if (core::Error err = setConceptTagGroups(store, m.ActivePayload, m.OldTags)) {
    return core::Errorf("restore previous concept members: {}", err);
  }
  if (core::Error err = store.DeletePayloadKeys({m.StagedPayload}, conceptLeafFilter())) {
    return core::Errorf("clear staged member tags during rollback: {}", err);
  }
  if (core::Error err = removeDurableIfPresent(nextStatePath, ops)) {
    return core::Errorf("remove staged concept state during rollback: {}", err);
  }
  // Two cases: a state file existed and is written back from the marker, or there was none and the
  // one installed by the completion must go.
  if (m.OldStateExists) {
    auto bytes = persist::MarshalState(statePath, m.OldState);
    // Folds an encoding failure and a write failure into one error, so both are reported in the
    // same way.
    core::Error err = bytes ? persist::writeFile(statePath, *bytes, 0600, ops) : bytes.error();
    if (err) return core::Errorf("restore previous concept state: {}", err);
  } else if (core::Error err = removeDurableIfPresent(statePath, ops)) {
    return core::Errorf("remove replacement concept state during rollback: {}", err);
  }
  // An old concept whose passages were all re-imported or removed has no
  // member group; the marker allows that, so the check of the restored
  // layer must too.
  if (core::Error err = verifyConceptLayer(store, m.OldConcepts, m.OldTags, m.StagedPayload, false)) {
    return core::Errorf("verify restored concept layer: {}", err);
  }
  return {};
}

}  // namespace

std::vector<std::string> conceptPointIDs(const std::vector<store::Point>& points) {
  std::vector<std::string> ids;
  ids.reserve(points.size());
  for (const auto& p : points) ids.push_back(p.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Ids are compared after trimming, so "a" and " a " count as duplicates. The first bad point ends
// the check.
core::Result<std::set<std::string>> validateConceptPoints(const std::vector<store::Point>& points,
                                                          std::string_view level,
                                                          const std::set<std::string>& disallow) {
  std::set<std::string> ids;
  for (const auto& p : points) {
    const std::string id(core::TrimSpace(p.ID));
    // A payload decoded from null or left out is an empty map here.
    if (id.empty() || p.Payload.empty()) {
      return std::unexpected(core::NewError("point has an empty identity or payload"));
    }
    if (ids.count(id)) return std::unexpected(core::NewError(fmt::format("point identity {} is duplicated", id)));
    if (disallow.count(id)) {
      return std::unexpected(core::NewError(fmt::format("point identity {} appears in both layers", id)));
    }
    // A missing or non-text level stays "" and is reported as a mismatch below. The level is
    // compared exactly, without trimming.
    std::string found;
    if (auto it = p.Payload.find("level"); it != p.Payload.end() && it->second.IsString()) found = it->second.String();
    if (found != level) {
      return std::unexpected(
          core::NewError(fmt::format("point {} has level {}, want {}", id, core::Quote(found), core::Quote(level))));
    }
    ids.insert(id);
  }
  return ids;
}

// Builds the member-to-concept map while checking it, and stops at the first violation. Concept
// and member ids are trimmed before they are compared.
core::Result<std::map<std::string, std::string>> validateConceptTagGroups(const std::vector<ConceptTagGroup>& groups,
                                                                          const std::set<std::string>& concepts,
                                                                          bool requireEveryConcept) {
  std::map<std::string, std::string> assigned;
  std::set<std::string> seen;
  for (const auto& g : groups) {
    const std::string cid(core::TrimSpace(g.ConceptID));
    if (!concepts.count(cid)) {
      return std::unexpected(core::NewError(fmt::format("member group names unknown concept {}", core::Quote(cid))));
    }
    if (!seen.insert(cid).second) {
      return std::unexpected(core::NewError(fmt::format("member group for concept {} is duplicated", cid)));
    }
    if (g.PointIDs.empty()) {
      return std::unexpected(core::NewError(fmt::format("member group for concept {} is empty", cid)));
    }
    for (const auto& raw : g.PointIDs) {
      const std::string member(core::TrimSpace(raw));
      if (member.empty()) {
        return std::unexpected(core::NewError(fmt::format("concept {} contains an empty member identity", cid)));
      }
      // A member may appear once over all groups; a repeat within the same group fails too, and
      // the message then names that concept twice.
      auto [it, inserted] = assigned.emplace(member, cid);
      if (!inserted) {
        return std::unexpected(
            core::NewError(fmt::format("member {} is assigned to both {} and {}", member, it->second, cid)));
      }
      // Checked as the map grows, so it holds at most one entry over the limit: 20,000 members
      // pass and the next one fails.
      if (assigned.size() > conceptRecoveryLeafLimit) {
        return std::unexpected(
            core::NewError(fmt::format("member assignment count exceeds {}", conceptRecoveryLeafLimit)));
      }
    }
  }
  // Each entry in seen was found in concepts, so equal sizes mean that every concept has a group.
  if (requireEveryConcept && seen.size() != concepts.size()) {
    return std::unexpected(
        core::NewError(fmt::format("member groups cover {} of {} concepts", seen.size(), concepts.size())));
  }
  return assigned;
}

// Runs from cheap checks on fixed values to the full walk over points and groups. The recovery
// steps rely on what is established here, such as the levels recorded in the points and the file
// names that get joined to the data directory.
core::Error validateConceptSwapMarker(const ConceptSwapMarker& m) {
  if (m.SchemaVersion != conceptSwapSchemaVersion) {
    return core::NewError(fmt::format("concept swap marker schema version {} is unsupported", m.SchemaVersion));
  }
  if (m.State != "pending") {
    return core::NewError(fmt::format("concept swap marker state {} is invalid", core::Quote(m.State)));
  }
  // A blank identity would match a state file whose build_id is blank, since
  // conceptStateMatchesBuild compares trimmed text.
  if (core::TrimSpace(m.BuildID).empty()) return core::NewError("concept swap marker has no build identity");
  if (m.ActiveStateFile != conceptStateFile || m.StagedStateFile != conceptNextStateFile) {
    return core::NewError("concept swap marker has invalid state-file identity");
  }
  if (m.ActivePayload != conceptActivePayload || m.StagedPayload != conceptStagedPayload) {
    return core::NewError("concept swap marker has invalid member-payload identity");
  }
  if (m.StagingLevel != conceptStagingLevel || m.RetiredLevel != conceptRetiredLevel) {
    return core::NewError("concept swap marker has invalid point-level identity");
  }
  // A replacement layer needs 1 to 24 points, while the prior layer may be empty, as when no layer
  // existed before.
  if (m.NewConcepts.empty() || m.NewConcepts.size() > conceptMaxLayerPoints) {
    return core::NewError(
        fmt::format("concept swap marker has unsafe replacement point count {}", m.NewConcepts.size()));
  }
  if (m.OldConcepts.size() > conceptMaxLayerPoints) {
    return core::NewError(fmt::format("concept swap marker has unsafe prior point count {}", m.OldConcepts.size()));
  }
  if (m.OldStateExists && !json::Valid(m.OldState.Bytes)) {
    return core::NewError("concept swap marker contains invalid prior state");
  }
  if (!m.OldStateExists && !m.OldState.Bytes.empty()) {
    return core::NewError("concept swap marker has prior state bytes without a prior state file");
  }
  // Replacement points must still be recorded at the staging level, and each needs a member group.
  auto newIDs = validateConceptPoints(m.NewConcepts, m.StagingLevel, {});
  if (!newIDs) return core::Errorf("invalid replacement concepts in recovery marker: {}", newIDs.error());
  if (auto tags = validateConceptTagGroups(m.NewTags, *newIDs, true); !tags) {
    return core::Errorf("invalid replacement member tags in recovery marker: {}", tags.error());
  }
  // The two layers may not share an id. A rollback stores the old points, then the new ones, then
  // deletes the staging level, so a shared point would be overwritten and lost.
  auto oldIDs = validateConceptPoints(m.OldConcepts, conceptLevel, *newIDs);
  if (!oldIDs) return core::Errorf("invalid prior concepts in recovery marker: {}", oldIDs.error());
  if (auto tags = validateConceptTagGroups(m.OldTags, *oldIDs, false); !tags) {
    return core::Errorf("invalid prior member tags in recovery marker: {}", tags.error());
  }
  return {};
}

// Checks the size before reading, decodes strictly and validates before returning, so a caller
// that gets a marker can use its fields directly.
core::Result<std::optional<ConceptSwapMarker>> readConceptSwapMarker(const std::string& path,
                                                                     const persist::fileOps& ops) {
  auto info = ops.stat(path);
  if (!info) {
    if (info.error().Is(core::ErrNotExist)) return std::optional<ConceptSwapMarker>();
    return std::unexpected(core::Errorf("inspect concept swap recovery marker: {}", info.error()));
  }
  // An empty file is an error, not the same as no marker: it shows that a swap left something
  // behind. The upper bound keeps a huge file from being read into memory.
  if (info->Size <= 0 || info->Size > conceptMarkerMaxBytes) {
    return std::unexpected(core::NewError(fmt::format("concept swap recovery marker has unsafe size {}", info->Size)));
  }
  auto data = ops.readFile(path);
  if (!data) return std::unexpected(core::Errorf("read concept swap recovery marker: {}", data.error()));

  ConceptSwapMarker marker;
  json::Decoder dec(*data);
  dec.DisallowUnknownFields();
  if (core::Error err = dec.Decode(marker)) {
    return std::unexpected(core::Errorf("decode concept swap recovery marker: {}", err));
  }
  // A second decode must report the end of the input. If it succeeds, another JSON value follows
  // the marker; if it fails in another way, there is stray text. Both are refused.
  json::RawMessage extra;
  core::Error err = dec.Decode(extra);
  if (!err.Is(json::ErrEOF)) {
    if (!err) err = core::NewError("multiple JSON values");
    return std::unexpected(core::Errorf("decode concept swap recovery marker: {}", err));
  }
  if (core::Error verr = validateConceptSwapMarker(marker)) return std::unexpected(verr);
  return std::optional<ConceptSwapMarker>(std::move(marker));
}

core::Result<bool> conceptStateMatchesBuild(const std::string& path, std::string_view buildID,
                                            const persist::fileOps& ops) {
  auto data = ops.readFile(path);
  if (!data) {
    if (data.error().Is(core::ErrNotExist)) return false;
    return std::unexpected(data.error());
  }
  json::Value v;
  // Content that does not parse, such as a half-written file, counts as no match, not as an error,
  // so recovery can still go on to a rollback.
  if (json::Unmarshal(*data, v) || !v.IsObject()) return false;
  const json::Value* id = v.Find("build_id");
  if (id == nullptr || !id->IsString()) return false;
  return core::TrimSpace(id->String()) == core::TrimSpace(buildID);
}

// Reads the store back and compares it with the recorded layer in both directions: nothing
// expected may be missing and nothing else may be active. It changes nothing.
core::Error verifyConceptLayer(const store::Client& store, const std::vector<store::Point>& concepts,
                               const std::vector<ConceptTagGroup>& groups, std::string_view stagedPayload,
                               bool requireEveryConcept) {
  std::set<std::string> expected;
  for (const auto& p : concepts) expected.insert(p.ID);
  auto active = store.PointsByLevels({std::string(conceptLevel)});
  if (!active) return core::Errorf("read active concept points: {}", active.error());
  // With equal counts, finding each active point among the expected ids below is enough to show
  // that the two sets agree.
  if (active->size() != expected.size()) {
    return core::NewError(fmt::format("active concept count is {}, want {}", active->size(), expected.size()));
  }
  for (const auto& p : *active) {
    if (!expected.count(p.ID)) return core::NewError(fmt::format("unexpected active concept point {}", p.ID));
  }
  auto tags = validateConceptTagGroups(groups, expected, requireEveryConcept);
  if (!tags) return tags.error();

  // Asks for one leaf more than the limit, so that exactly 20,000 leaves can be told from a larger
  // store whose list was cut off.
  auto leaves = store.LeafVectors(static_cast<int64_t>(conceptRecoveryLeafLimit) + 1);
  if (!leaves) return core::Errorf("read concept member tags: {}", leaves.error());
  if (leaves->IDs.size() > conceptRecoveryLeafLimit) {
    return core::NewError(fmt::format("concept recovery verification exceeds {} leaves", conceptRecoveryLeafLimit));
  }
  size_t covered = 0;
  for (size_t i = 0; i < leaves->IDs.size() && i < leaves->Payloads.size(); ++i) {
    const std::string& id = leaves->IDs[i];
    const auto& payload = leaves->Payloads[i];
    if (std::string staged = payloadText(payload, stagedPayload); !staged.empty()) {
      return core::NewError(fmt::format("leaf {} retains staged concept tag {}", id, staged));
    }
    const std::string got = payloadText(payload, conceptActivePayload);
    // A recorded leaf must carry its own concept, and a leaf without a record must carry none; a
    // missing tag reads as "".
    if (auto it = tags->find(id); it != tags->end()) {
      if (got != it->second) {
        return core::NewError(
            fmt::format("leaf {} has concept {}, want {}", id, core::Quote(got), core::Quote(it->second)));
      }
      covered++;
    } else if (!got.empty()) {
      return core::NewError(fmt::format("leaf {} has unexpected concept {}", id, core::Quote(got)));
    }
  }
  // Catches recorded members that the store did not return as leaves: with 3 recorded and 2 found,
  // the loop above sees no conflict, but covered is 2.
  if (covered != tags->size()) {
    return core::NewError(fmt::format("active member tags cover {} of {} recorded leaves", covered, tags->size()));
  }
  return {};
}

// Tries completion first and falls back to rollback. Failures while reading the marker or the
// state files return before the store is touched.
core::Error recoverConceptSwapWithOps(const std::string& dataDir, const store::Client* conceptStore,
                                      const persist::fileOps& ops) {
  const std::string dir(core::TrimSpace(dataDir));
  if (dir.empty()) return core::NewError("concept recovery state directory is unavailable");
  const std::string markerPath = core::filepath::Join(dir, conceptSwapMarkerFile);
  auto read = readConceptSwapMarker(markerPath, ops);
  if (!read) return read.error();
  if (!*read) return {};
  // Refers into read, which therefore has to stay alive and unchanged until the function returns.
  const ConceptSwapMarker& m = **read;
  // Tested after the marker has been read, so a start without a store succeeds when there is
  // nothing to recover.
  if (conceptStore == nullptr) {
    return core::NewError(fmt::format("recover concept swap from {}: concept store is unavailable", markerPath));
  }
  const store::Client& store = *conceptStore;
  const std::string statePath = core::filepath::Join(dir, m.ActiveStateFile);
  const std::string nextStatePath = core::filepath::Join(dir, m.StagedStateFile);

  // The staged file carries the build when the swap stopped before the rename, the active file
  // when it stopped after. If neither does, there is no state to go with the new points and
  // completion is not attempted.
  auto stagedReady = conceptStateMatchesBuild(nextStatePath, m.BuildID, ops);
  if (!stagedReady) return core::Errorf("inspect staged concept state for recovery: {}", stagedReady.error());
  auto activeReady = conceptStateMatchesBuild(statePath, m.BuildID, ops);
  if (!activeReady) return core::Errorf("inspect active concept state for recovery: {}", activeReady.error());

  core::Error completeErr;
  if (*stagedReady || *activeReady) {
    completeErr = completeConceptSwap(store, m, statePath, nextStatePath, *stagedReady, ops);
  } else {
    completeErr = core::NewError(fmt::format("staged concept state for build {} is missing or invalid", m.BuildID));
  }
  // Removing the marker is the last step. If that fails the new layer is already in place, and the
  // next start finds the marker and goes through the completion again.
  if (!completeErr) {
    if (core::Error err = persist::removeDurable(markerPath, ops)) {
      return core::Errorf("completed concept swap but could not clear recovery marker: {}", err);
    }
    return {};
  }
  // Without old points or old member tags there is nothing usable to return to. The store stays as
  // the failed completion left it, and the marker is kept for another attempt.
  if (m.OldConcepts.empty() || m.OldTags.empty()) {
    return core::Errorf("complete interrupted concept swap: {}; no prior routable layer is available for rollback",
                        completeErr);
  }
  // The marker survives this failure, so the next start begins again from the recorded layers.
  if (core::Error err = rollbackConceptSwap(store, m, statePath, nextStatePath, ops)) {
    return core::Join(core::Errorf("complete interrupted concept swap: {}", completeErr),
                      core::Errorf("restore previous concept layer: {}", err));
  }
  // Done after the restored layer has been verified; removing the marker earlier would lose the
  // only record used here to rebuild it.
  if (core::Error err = persist::removeDurable(markerPath, ops)) {
    return core::Join(
        core::Errorf("complete interrupted concept swap: {}", completeErr),
        core::Errorf("previous concept layer was restored but the recovery marker could not be cleared: {}", err));
  }
  return core::Errorf(
      "interrupted concept rebuild could not be completed; the previous routable layer was restored: {}", completeErr);
}

// Supplies the operating system's file operations; the function above takes them as an argument,
// so a caller can substitute others.
core::Error RecoverConceptSwap(const std::string& dataDir, const store::Client* conceptStore) {
  return recoverConceptSwapWithOps(dataDir, conceptStore, persist::osFileOps());
}

}  // namespace vemo::indexer
