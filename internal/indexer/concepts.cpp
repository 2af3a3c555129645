/*
 * Recomputes the library's themes and puts them in service as one guarded change.
 * conceptRebuild::run snapshots the leaves and the present concept points, clusters the leaves,
 * and has the model name the large clusters while results stay in memory. stage() then writes the
 * new points, tags and state file under staging names, and swap() arms the recovery marker before
 * it touches what readers use. Once staging has begun, a failure before the marker exists goes to
 * cleanFailedBuild, and one between the marker and the installed state file goes to rollbackSwap.
 * Both undo the work from the snapshots and flags held in the object, so the order in which these
 * are set matters.
 */
#include "internal/indexer/concepts.h"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/core/crypto.h"
#include "internal/core/encoding.h"
#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/indexer/concepts_json.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/kmeans.h"
#include "internal/indexer/systems.h"
#include "internal/llm/llm.h"
#include "internal/persist/persist_json.h"
#include "internal/store/store.h"

namespace vemo::indexer {

namespace json = core::json;

namespace {

struct conceptNameReply {
  std::string Title;
  std::string Summary;
};

}  // namespace
}  // namespace vemo::indexer

namespace vemo::core::json {
template <>
struct Record<indexer::conceptNameReply> {
  using T = indexer::conceptNameReply;
  static constexpr std::string_view Name = "conceptNameReply";
  static auto Fields() { return std::tuple{Field("title", &T::Title), Field("summary", &T::Summary)}; }
};
}  // namespace vemo::core::json

namespace vemo::indexer {

core::Result<ConceptName> decodeConceptNameReply(std::string_view out) {
  conceptNameReply reply;
  // Unmarshal returns an error, so a true result means failure. The parser's own message is
  // dropped for a fixed text, which nameClusters quotes when the second reply is also unusable.
  if (json::Unmarshal(core::TrimSpace(out), reply)) return std::unexpected(core::NewError("invalid JSON"));
  ConceptName name{std::string(core::TrimSpace(reply.Title)), std::string(core::TrimSpace(reply.Summary))};
  if (name.Title.empty() || name.Summary.empty()) {
    return std::unexpected(core::NewError("an empty title or summary"));
  }
  return name;
}

std::string conceptID(std::string_view title, int64_t i) {
  // The clock reading is part of the hashed text, so the same title and number give a different id
  // in a later rebuild, and new points do not overwrite the old layer's.
  const core::Digest256 sum = core::SHA256(fmt::format("concept-{}-{}-{}", title, i, core::Now().UnixNano()));
  // 16 bytes make 32 hex digits, cut below as 8+4+4+4, with the last 12 from substr(20).
  const std::string hex = core::HexEncode(std::span<const uint8_t>(sum.data(), 16));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::vector<ConceptTagGroup> sortedConceptTagGroups(const std::map<std::string, std::vector<std::string>>& groups) {
  std::vector<ConceptTagGroup> out;
  out.reserve(groups.size());
  for (const auto& [id, members] : groups) {  // std::map iterates in byte order
    // Copies the members, so sorting them leaves the caller's map as it was.
    ConceptTagGroup g{id, members};
    std::sort(g.PointIDs.begin(), g.PointIDs.end());
    out.push_back(std::move(g));
  }
  return out;
}

// Payload key deletions below use this filter to touch passages alone, leaving the concept points
// out of reach.
json::Value conceptLeafFilter() { return store::EqualsFilter({{"level", json::Value("leaf")}}); }

namespace {

const std::string kNamingSystem =
    "You name and summarize a cluster of related passages. Reply JSON: "
    "{\"title\":\"<3-6 words>\",\"summary\":\"<4-6 sentences>\"}";
// Used for the second and last request for a cluster, after a reply that decodeConceptNameReply
// refused.
const std::string kCorrectiveSystem =
    "Incomplete reply. Return a complete concise JSON object: "
    "{\"title\":\"<3-6 words>\",\"summary\":\"<4-6 short sentences>\"}";

// A named cluster waiting to be stored. The point keeps level concept_staging in memory even after
// the swap changes the stored level, and memberIDs run from the passage nearest the cluster centre
// to the farthest.
struct stagedConcept {
  store::Point point;
  std::vector<std::string> memberIDs;
};

// One rebuild: the state its clean-up procedures need and the steps in
// order. Lives for one call.
class conceptRebuild {
 public:
  // Dereferences ix.Store, so the caller must have checked it for null. The Indexer, context and
  // file operations are held by reference and must outlive the object.
  conceptRebuild(const Indexer& ix, const core::Context& ctx, const persist::fileOps& ops)
      : ix_(ix), ctx_(ctx), ops_(ops), store_(*ix.Store) {}

  core::Error run();

 private:
  core::Error nameClusters(const std::vector<int>& assign, int k);
  core::Error stage();
  core::Error swap();

  core::Error removePendingState();
  core::Error clearSwapMarker();
  core::Error restoreOldTags();
  core::Error cleanFailedBuild(core::Error primary);
  core::Error rollbackSwap(core::Error primary);

  const Indexer& ix_;
  const core::Context& ctx_;
  const persist::fileOps& ops_;
  const store::Client& store_;

  std::string statePath_, nextStatePath_, swapMarkerPath_;
  store::VectorSet leaves_;
  // Snapshot taken before the first change. It goes into the marker and is what rollbackSwap
  // writes back.
  std::vector<store::Point> oldConcepts_;
  std::string buildID_;
  core::Time now_;
  std::vector<stagedConcept> staged_;
  // Filled by stage() just before the points are stored, so that a rollback can address them by id
  // whatever level they have reached.
  std::vector<std::string> newIDs_;
  // The leaves' concept_id values as first read, grouped by value. Filled at the start of swap()
  // and needed by restoreOldTags.
  std::vector<ConceptTagGroup> oldTags_;
  bool oldStateExists_ = false;
  std::string oldState_;

  // True while this run's concepts.json.next is waiting to be installed or removed.
  bool statePending_ = false;
  // True once the marker counts as written. It stays true if removal fails.
  bool markerArmed_ = false;
  // Tells rollbackSwap whether the old member tags need rewriting.
  bool tagsTouched_ = false;
};

core::Error conceptRebuild::run() {
  if (core::Error err = ctx_.Err()) return err;
  const std::string dataDir(core::TrimSpace(ix_.DataDir));
  if (dataDir.empty()) return core::NewError("concept state directory is unavailable");
  statePath_ = core::filepath::Join(dataDir, conceptStateFile);
  nextStatePath_ = statePath_ + ".next";
  swapMarkerPath_ = core::filepath::Join(dataDir, conceptSwapMarkerFile);

  // A marker on disk means an earlier swap did not end, and starting here could lose the old layer
  // it records. Only a definite "does not exist" lets the rebuild go on; any other stat error
  // stops it.
  if (auto st = ops_.stat(swapMarkerPath_); st) {
    return core::NewError(
        fmt::format("unfinished concept swap requires startup recovery before another rebuild: {}", swapMarkerPath_));
  } else if (!st.error().Is(core::ErrNotExist)) {
    return core::Errorf("check concept swap recovery marker: {}", st.error());
  }

  // Asks for one leaf more than the limit, so that too large a library shows itself: 20,000 leaves
  // pass, while 20,001 are refused below instead of being cut short unnoticed.
  auto leaves = store_.LeafVectors(static_cast<int64_t>(conceptMaxVecs) + 1);
  if (!leaves) return core::Errorf("read leaf vectors for concept rebuild: {}", leaves.error());
  leaves_ = std::move(*leaves);
  const size_t n = leaves_.Vectors.size();
  if (n > conceptMaxVecs) {
    return core::NewError(fmt::format(
        "concept rebuild needs a rollback snapshot of every leaf; {} exceeds the safe limit of {}", n, conceptMaxVecs));
  }
  // Later code uses one index for all three lists, so they must match in length before any of them
  // is read by position.
  if (leaves_.IDs.size() != n || leaves_.Payloads.size() != n) {
    return core::NewError("concept rebuild received inconsistent leaf vectors, ids, and payloads");
  }
  auto old = store_.PointsByLevels({std::string(conceptLevel)});
  if (!old) return core::Errorf("snapshot current concept layer: {}", old.error());
  oldConcepts_ = std::move(*old);
  if (n < conceptMinChunks) {
    return core::NewError(fmt::format("only {} chunks — a concept layer needs ≥ {}", n, conceptMinChunks));
  }
  // k-means compares vectors of one size; a collection holds no other.
  for (const auto& v : leaves_.Vectors) {
    if (v.size() != leaves_.Vectors[0].size()) {
      return core::NewError("concept rebuild received leaf vectors of different sizes");
    }
  }

  // One concept per 150 leaves by integer division, held between 4 and 24: 200 leaves give 1 and
  // so 4, 1,500 give 10, and 20,000 give 133 and so 24.
  const int k = static_cast<int>(std::clamp<size_t>(n / 150, 4, 24));
  ix_.report("clustering {} chunks into {} concepts…", n, k);
  const std::vector<int> assign = kmeans(leaves_.Vectors, k, conceptIterations);
  // kmeans is not given the context, so a cancellation during clustering is noticed here.
  if (core::Error err = ctx_.Err()) return err;
  buildID_ = conceptID("build", k);
  now_ = core::Now().UTC();

  if (core::Error err = nameClusters(assign, k)) return err;
  // Up to this point nothing in the store or on disk has been changed, so the returns above need
  // no clean-up.
  if (staged_.empty()) return core::NewError("concept rebuild produced no clusters large enough to serve");
  if (core::Error err = ctx_.Err()) return err;

  // Leftovers of earlier rebuilds.
  if (core::Error err = store_.DeleteLevels({std::string(conceptStagingLevel), std::string(conceptRetiredLevel)})) {
    return core::Errorf("clean inactive concept points: {}", err);
  }
  // Staged tags sit on the leaves and do not go away with the staged points. Leaves outside the
  // new clusters get no fresh tag, so an old one would stay on them through staging.
  if (core::Error err = store_.DeletePayloadKeys({std::string(conceptStagedPayload)}, conceptLeafFilter())) {
    return core::Errorf("clean inactive concept member tags: {}", err);
  }
  if (core::Error err = ctx_.Err()) return err;

  if (core::Error err = stage()) return err;
  return swap();
}

// Turns cluster numbers into stagedConcept entries. For each cluster that is large enough it picks
// the most central passages, has the model name them, and embeds the name as the concept's vector.
// It works in memory, so an error simply ends the rebuild.
core::Error conceptRebuild::nameClusters(const std::vector<int>& assign, int k) {
  const auto& vecs = leaves_.Vectors;
  const std::string date = now_.Format("2006-01-02");
  for (int c = 0; c < k; ++c) {
    if (core::Error err = ctx_.Err()) return err;
    std::vector<size_t> member;
    for (size_t i = 0; i < assign.size(); ++i) {
      if (assign[i] == c) member.push_back(i);
    }
    // Smaller clusters get no concept and their passages end up untagged. staged_ can therefore
    // hold fewer than k entries, and c is not an index into it.
    if (member.size() < conceptMinMembers) continue;

    // The mean of the members, recomputed here because kmeans hands back only the assignment. The
    // size check above means there are at least 10 members to divide by.
    std::vector<float> centre(vecs[member[0]].size(), 0.0f);
    for (size_t i : member) {
      for (size_t j = 0; j < centre.size() && j < vecs[i].size(); ++j) centre[j] += vecs[i][j];
    }
    for (float& x : centre) x /= static_cast<float>(member.size());
    // Sized for all leaves so that the sort can look up a similarity by leaf index. Only the
    // members' entries are filled.
    std::vector<double> sim(vecs.size());
    for (size_t i : member) sim[i] = cosine(vecs[i], centre);
    // Nearest to the centre first; equal similarities keep leaf order. This order also carries
    // over to the stored member ids.
    std::stable_sort(member.begin(), member.end(), [&](size_t a, size_t b) { return sim[a] > sim[b]; });

    std::string buffer;
    // At most 6 passages of up to 500 bytes each, which keeps the prompt near 3,000 bytes however
    // large the cluster is.
    for (size_t r = 0; r < member.size() && r < conceptRepresentatives; ++r) {
      const auto& payload = leaves_.Payloads[member[r]];
      // Stays empty when the payload has no string "text", which leaves a bare bullet in the
      // prompt rather than failing the build.
      std::string_view text;
      if (auto it = payload.find("text"); it != payload.end() && it->second.IsString()) text = it->second.String();
      buffer += "- ";
      buffer += core::TruncateAtRuneBoundary(text, conceptRepresentativeBytes);
      buffer += "\n\n";
    }
    const std::string prompt = "Representative passages of one cluster:\n\n" + buffer;

    auto out = ix_.LLM->GenerateJSON(ctx_, kNamingSystem, prompt);
    if (!out) {
      // A cancelled context usually shows up as a failed model call, so the context's own error is
      // returned in preference. The same check follows the other model calls.
      if (core::Error err = ctx_.Err()) return err;
      return core::Errorf("generate concept {}: {}", c, out.error());
    }
    auto name = decodeConceptNameReply(*out);
    // Only an unusable reply earns a second request. A call that itself fails ends the rebuild at
    // once.
    if (!name) {
      if (core::Error err = ctx_.Err()) return err;
      ix_.report("one theme reply was incomplete; asking the local model once more with a shorter instruction");
      if (core::Error err = ctx_.Err()) return err;
      out = ix_.LLM->GenerateJSON(ctx_, kCorrectiveSystem, prompt);
      if (!out) {
        if (core::Error err = ctx_.Err()) return err;
        return core::Errorf("generate corrective concept {}: {}", c, out.error());
      }
      if (core::Error err = ctx_.Err()) return err;
      name = decodeConceptNameReply(*out);
      if (!name) {
        return core::NewError(fmt::format("name theme {}: local model returned {} after one shorter retry", c + 1,
                                          name.error().message()));
      }
    }

    // Title and summary are embedded together, so the concept is found by the wording of either.
    auto vector = ix_.LLM->Embed(ctx_, name->Title + "\n" + name->Summary);
    if (!vector) {
      if (core::Error err = ctx_.Err()) return err;
      return core::Errorf("embed concept {}: {}", c, vector.error());
    }
    if (core::Error err = ctx_.Err()) return err;

    stagedConcept sc;
    sc.point.ID = conceptID(name->Title, c);
    sc.point.Vector = std::move(*vector);
    for (size_t i : member) sc.memberIDs.push_back(leaves_.IDs[i]);
    json::Value::Array members;
    for (const auto& id : sc.memberIDs) members.emplace_back(id);
    // Stored under the staging level, which keeps the point apart from the layer in service.
    // Activation later rewrites "level" alone, so the other values must already be final here.
    sc.point.Payload = store::PayloadMap{
        {"level", json::Value(conceptStagingLevel)},
        {"cid", json::Value(sc.point.ID)},
        {"title", json::Value("concept: " + name->Title)},
        {"text", json::Value(name->Summary)},
        {"doc_id", json::Value("concept-" + sc.point.ID)},
        {"section_path", json::Value("(concept)")},
        {"chunk_count", json::Value(static_cast<int64_t>(member.size()))},
        {"member_point_ids", json::Value(std::move(members))},
        {"concept_build_id", json::Value(buildID_)},
        {"date", json::Value(date)},
    };
    staged_.push_back(std::move(sc));
  }
  return {};
}

// Writes the new layer beside the old one: first the next state file, then the points, then the
// concept_id_next tags. The active level, the concept_id tags and concepts.json are left alone, so
// undoing this is plain deletion by cleanFailedBuild.
core::Error conceptRebuild::stage() {
  if (auto raw = ops_.readFile(statePath_); raw) {
    // The old state is embedded in the marker as raw JSON, so invalid text would spoil the marker.
    // A missing file is accepted and recorded as such.
    if (!json::Valid(*raw)) return core::NewError("current concept state is invalid JSON; no concept swap was started");
    oldStateExists_ = true;
    oldState_ = std::move(*raw);
  } else if (!raw.error().Is(core::ErrNotExist)) {
    return core::Errorf("read current concept state before rebuild: {}", raw.error());
  }

  // The last count covers all leaves read, including those in clusters too small to get a concept.
  ConceptState next{now_, buildID_, static_cast<int64_t>(staged_.size()), static_cast<int64_t>(leaves_.IDs.size())};
  auto bytes = persist::MarshalState(nextStatePath_, next);
  core::Error err = bytes ? persist::writeFile(nextStatePath_, *bytes, 0600, ops_) : bytes.error();
  if (err) return core::Errorf("stage concept state: {}", err);
  // From here on cleanFailedBuild and rollbackSwap also remove the staged file.
  statePending_ = true;

  std::vector<store::Point> newPoints;
  for (const auto& sc : staged_) {
    newPoints.push_back(sc.point);
    newIDs_.push_back(sc.point.ID);
  }
  if (core::Error err = store_.Upsert(newPoints)) {
    return cleanFailedBuild(core::Errorf("stage new concept points: {}", err));
  }
  for (const auto& sc : staged_) {
    if (core::Error err =
            store_.SetPayloadByIDs(sc.memberIDs, {{std::string(conceptStagedPayload), json::Value(sc.point.ID)}})) {
      return cleanFailedBuild(core::Errorf("stage members for concept {}: {}", sc.point.ID, err));
    }
    if (core::Error err = ctx_.Err()) return cleanFailedBuild(err);
  }
  ix_.report("prepared {} new concepts; current concept layer remains active", staged_.size());
  return {};
}

// Makes the staged layer the active one. The marker comes first and the state file's rename last,
// so that every change to the layer in service happens while both layers are recorded on disk.
core::Error conceptRebuild::swap() {
  std::map<std::string, std::vector<std::string>> oldGroups;
  for (size_t i = 0; i < leaves_.IDs.size(); ++i) {
    auto it = leaves_.Payloads[i].find(std::string(conceptActivePayload));
    if (it == leaves_.Payloads[i].end() || !it->second.IsString()) continue;
    // A blank tag counts as none. The map key is the untrimmed value, so a rollback writes back
    // exactly what was read.
    if (core::TrimSpace(it->second.String()).empty()) continue;
    oldGroups[it->second.String()].push_back(leaves_.IDs[i]);
  }
  oldTags_ = sortedConceptTagGroups(oldGroups);
  std::map<std::string, std::vector<std::string>> newGroups;
  for (const auto& sc : staged_) newGroups[sc.point.ID] = sc.memberIDs;

  ConceptSwapMarker marker;
  marker.SchemaVersion = conceptSwapSchemaVersion;
  marker.State = "pending";
  marker.BuildID = buildID_;
  marker.RecordedAt = core::Now().UTC();
  marker.ActiveStateFile = std::string(conceptStateFile);
  marker.StagedStateFile = std::string(conceptNextStateFile);
  marker.ActivePayload = std::string(conceptActivePayload);
  marker.StagedPayload = std::string(conceptStagedPayload);
  marker.StagingLevel = std::string(conceptStagingLevel);
  marker.RetiredLevel = std::string(conceptRetiredLevel);
  // These copies still say concept_staging, as the stored points do at this moment.
  for (const auto& sc : staged_) marker.NewConcepts.push_back(sc.point);
  marker.NewTags = sortedConceptTagGroups(newGroups);
  marker.OldConcepts = oldConcepts_;
  marker.OldTags = oldTags_;
  marker.OldStateExists = oldStateExists_;
  if (oldStateExists_) marker.OldState.Bytes = oldState_;

  if (core::Error err = ctx_.Err()) return cleanFailedBuild(err);
  auto bytes = persist::MarshalState(swapMarkerPath_, marker);
  core::Error armErr = bytes ? persist::createExclusive(swapMarkerPath_, *bytes, 0600, ops_) : bytes.error();
  if (armErr) {
    core::Error primary = core::Errorf("prearm concept swap recovery marker: {}", armErr);
    // A committed error means the marker is in place although the write reported a failure. It is
    // then treated as armed, so that rollbackSwap removes it; otherwise cleaning up the staged
    // data is enough.
    if (persist::IsCommitted(armErr)) {
      markerArmed_ = true;
      return rollbackSwap(primary);
    }
    return cleanFailedBuild(primary);
  }
  markerArmed_ = true;
  if (core::Error err = ctx_.Err()) return rollbackSwap(err);

  // From here until the old points are retired, points of both layers carry level "concept".
  if (core::Error err = store_.SetPayloadByIDs(newIDs_, {{"level", json::Value(conceptLevel)}})) {
    return rollbackSwap(core::Errorf("activate new concept points: {}", err));
  }
  if (core::Error err = ctx_.Err()) return rollbackSwap(err);
  // Set before the call, because a deletion that fails may already have removed some tags.
  tagsTouched_ = true;
  // Clears the tag from every leaf instead of overwriting it, since passages in no new concept
  // would otherwise keep pointing at a retired one.
  if (core::Error err = store_.DeletePayloadKeys({std::string(conceptActivePayload)}, conceptLeafFilter())) {
    return rollbackSwap(core::Errorf("clear previous concept member tags: {}", err));
  }
  for (const auto& sc : staged_) {
    if (core::Error err =
            store_.SetPayloadByIDs(sc.memberIDs, {{std::string(conceptActivePayload), json::Value(sc.point.ID)}})) {
      return rollbackSwap(core::Errorf("activate members for concept {}: {}", sc.point.ID, err));
    }
    if (core::Error err = ctx_.Err()) return rollbackSwap(err);
  }
  if (core::Error err = store_.DeletePayloadKeys({std::string(conceptStagedPayload)}, conceptLeafFilter())) {
    return rollbackSwap(core::Errorf("finish new concept member tags: {}", err));
  }
  if (core::Error err = ctx_.Err()) return rollbackSwap(err);
  // There is nothing to retire when no earlier layer exists, as on a first rebuild.
  if (!oldConcepts_.empty()) {
    std::vector<std::string> oldIDs;
    for (const auto& p : oldConcepts_) oldIDs.push_back(p.ID);
    // Old points are only relabelled here. They stay stored until the next rebuild clears the
    // retired level before staging.
    if (core::Error err = store_.SetPayloadByIDs(oldIDs, {{"level", json::Value(conceptRetiredLevel)}})) {
      return rollbackSwap(core::Errorf("retire previous concept layer: {}", err));
    }
  }
  if (core::Error err = ctx_.Err()) return rollbackSwap(err);
  // The last step that can still be rolled back. Once it succeeds, concepts.json describes the new
  // layer and the .next file is gone.
  if (core::Error err = ops_.rename(nextStatePath_, statePath_)) {
    return rollbackSwap(core::Errorf("install concept state: {}", err));
  }
  statePending_ = false;
  // A failure here is reported but not rolled back, because the new layer is complete. While the
  // marker remains, run() refuses to start another rebuild.
  if (core::Error err = clearSwapMarker()) {
    return core::Errorf("concept layer installed but clearing its recovery marker failed: {}", err);
  }
  for (const auto& sc : staged_) {
    ix_.report("{} ({} chunks)", sc.point.Payload.at("title").String(), sc.memberIDs.size());
  }
  ix_.report("concept layer rebuilt: {} concepts", staged_.size());
  return {};
}

core::Error conceptRebuild::removePendingState() {
  if (!statePending_) return {};
  // A file that is already missing counts as removed. After any other error the flag stays set, as
  // the file may still be there.
  if (core::Error err = persist::removeDurable(nextStatePath_, ops_); err && !err.Is(core::ErrNotExist)) {
    return core::Errorf("remove staged concept state: {}", err);
  }
  statePending_ = false;
  return {};
}

core::Error conceptRebuild::clearSwapMarker() {
  if (!markerArmed_) return {};
  if (core::Error err = persist::removeDurable(swapMarkerPath_, ops_)) return err;
  markerArmed_ = false;
  return {};
}

// Clears all active tags before writing the old ones, because a leaf that had no tag before the
// swap may have received a new one. It carries on past a failed group so that as many tags as
// possible return, and joins the errors.
core::Error conceptRebuild::restoreOldTags() {
  std::vector<core::Error> failures;
  if (core::Error err = store_.DeletePayloadKeys({std::string(conceptActivePayload)}, conceptLeafFilter())) {
    failures.push_back(core::Errorf("clear partial concept tags: {}", err));
  }
  for (const auto& g : oldTags_) {
    if (core::Error err =
            store_.SetPayloadByIDs(g.PointIDs, {{std::string(conceptActivePayload), json::Value(g.ConceptID)}})) {
      failures.push_back(core::Errorf("restore old concept tag {}: {}", g.ConceptID, err));
    }
  }
  return core::Join(std::move(failures));
}

// For failures before the marker is armed. All three steps run whatever the others return, and the
// context is not consulted, so clean-up also happens after a cancellation. The caller gets the
// primary error, joined with any clean-up errors.
core::Error conceptRebuild::cleanFailedBuild(core::Error primary) {
  std::vector<core::Error> failures;
  failures.push_back(store_.DeleteLevels({std::string(conceptStagingLevel)}));
  failures.push_back(store_.DeletePayloadKeys({std::string(conceptStagedPayload)}, conceptLeafFilter()));
  failures.push_back(removePendingState());
  core::Error joined = core::Join(std::move(failures));
  if (!joined) {
    ix_.report("concept rebuild stopped; previous concept layer remains in service");
    return primary;
  }
  return core::Join(primary, core::Errorf("clean failed concept build: {}", joined));
}

// Undoes a swap from any point after the marker was armed, and so repeats steps that may not have
// been needed. Like cleanFailedBuild, it goes on after failures and ignores cancellation.
core::Error conceptRebuild::rollbackSwap(core::Error primary) {
  std::vector<core::Error> failures;
  // New points may be at either level by now. Moving them all to staging lets the next step delete
  // them by level without hitting old points that are still at level "concept".
  if (core::Error err = store_.SetPayloadByIDs(newIDs_, {{"level", json::Value(conceptStagingLevel)}})) {
    failures.push_back(core::Errorf("hide new concept points: {}", err));
  }
  if (core::Error err = store_.DeleteLevels({std::string(conceptStagingLevel)})) {
    failures.push_back(core::Errorf("remove new concept points: {}", err));
  }
  // The snapshot carries the original level, so this also reverses a retirement.
  if (core::Error err = restoreStorePoints(store_, oldConcepts_)) {
    failures.push_back(core::Errorf("restore previous concept points: {}", err));
  }
  if (tagsTouched_) failures.push_back(restoreOldTags());
  if (core::Error err = store_.DeletePayloadKeys({std::string(conceptStagedPayload)}, conceptLeafFilter())) {
    failures.push_back(core::Errorf("clear staged member tags: {}", err));
  }
  failures.push_back(removePendingState());
  core::Error collected = core::Join(failures);
  // The marker goes last and only after every step succeeded. If anything failed it stays on disk,
  // with both layers recorded for recovery.
  if (!collected) {
    if (core::Error err = clearSwapMarker()) collected = core::Errorf("clear concept swap recovery marker: {}", err);
  }
  if (collected) return core::Join(primary, core::Errorf("concept rebuild rollback failed: {}", collected));
  ix_.report("concept rebuild stopped; previous concept layer remains in service");
  return primary;
}

}  // namespace

core::Error rebuildConceptsWithOps(const Indexer& ix, const core::Context& ctx, const persist::fileOps& ops) {
  // Must come before the constructor, which dereferences Store.
  if (!ix.Store || !ix.LLM) return core::NewError("concept rebuild needs the vector store and the model server");
  conceptRebuild rebuild(ix, ctx, ops);
  return rebuild.run();
}

core::Error Indexer::RebuildConcepts(const core::Context& ctx) const {
  return rebuildConceptsWithOps(*this, ctx, persist::osFileOps());
}

}  // namespace vemo::indexer
