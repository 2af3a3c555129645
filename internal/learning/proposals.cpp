/*
 * Keeps proposed lessons, policies and patterns in a map and turns a decision on one into a change
 * of that map and, for approved lessons and patterns, of the vector store. A proposal enters
 * through AddProposal; Resolve copies it out and passes the copy to the removal or approval step
 * that fits. The lock mu guards the map but is released while the model and the store are called,
 * so a step compares the live entry with its copy again before changing it. Resolve holds
 * mutationMu throughout and takes mu inside it, and that order must be kept.
 */
#include "internal/learning/proposals.h"

#include <algorithm>

#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/learning/learning_json.h"
#include "internal/learning/lessons.h"
#include "internal/learning/patterns.h"
#include "internal/learning/transaction.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"

namespace vemo::learning {

namespace {

// Resolve branches on the same three strings, so a new kind needs a branch there too; otherwise it
// could be stored but not approved.
constexpr std::string_view kProposalKinds[] = {"lesson", "policy", "pattern"};

const core::Error errRuntimeUnavailable = core::NewError("learning runtime is unavailable");

constexpr std::string_view kConsolidateSystem = "You review a notepad of learned rules for an assistant.";
constexpr std::string_view kConsolidatePrompt =
    "Review these lessons. List any duplicates, contradictions, or stale/overly-specific entries, and suggest "
    "merges. Be brief and concrete.\n\n";

bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

std::string encoded(const Proposal& p) {
  auto raw = core::json::Marshal(p);
  return raw ? *raw : std::string();
}

// Adds item to list and drops the approved proposal it came from, then saves
// once through persist. When the save did not reach the disk (committed says
// so), both changes are undone in memory. Returns the save's error.
template <class T, class Persist>
core::Error addAndRetireProposal(std::optional<std::vector<T>>& list, T item,
                                 std::map<std::string, Proposal>& proposals,
                                 std::map<std::string, Proposal>::iterator it, const Proposal& p, Persist persist) {
  // Kept as an optional, so that after an undo a list that had no value has none again, rather
  // than an empty one.
  std::optional<std::vector<T>> previous = list;
  std::vector<T> next = list.value_or(std::vector<T>{});
  next.push_back(std::move(item));
  list = std::move(next);
  // The reference p must not point into the map, because this erase would destroy it before the
  // undo below needs it. The callers pass Resolve's own copy.
  proposals.erase(it);
  core::Error err = persist();
  // An error can also come with a save that did reach the disk. The change then stays in memory so
  // that both agree, and the error is still returned.
  if (err && !Learning::persistenceCommitted(err)) {
    list = std::move(previous);
    proposals[p.ID] = p;
  }
  return err;
}

}  // namespace

// The entry found under an ID may no longer be the one a step started from, since AddProposal
// replaces entries with the same ID. The resolving steps therefore compare contents under mu, not
// just IDs.
bool proposalsEqual(const Proposal& a, const Proposal& b) {
  // The JSON form holds every field and every carried field; a lesson, rulebook
  // or note present on one side only also differs there.
  if (a.Lesson.has_value() != b.Lesson.has_value() || a.Policy.has_value() != b.Policy.has_value() ||
      a.Pattern.has_value() != b.Pattern.has_value()) {
    return false;
  }
  return encoded(a) == encoded(b);
}

// Leaves p untouched, because the caller still needs it to recognise the live entry and to put it
// back if the save fails.
Proposal staleProposalCopy(const Proposal& p) {
  Proposal out = p;
  out.Pattern = *p.Pattern;
  out.Pattern->Status = "stale";
  out.Pattern->StaleReason = std::string(kStaleSourceMessage);
  // Keeps the message from being added a second time; in that case the summary also keeps its
  // outer spaces.
  if (!core::Contains(p.Summary, kStaleSourceMessage)) {
    std::string summary(core::TrimSpace(p.Summary));
    if (!summary.empty()) summary += " \u2014 ";
    summary += kStaleSourceMessage;
    out.Summary = std::move(summary);
  }
  return out;
}

std::map<std::string, Proposal> cloneProposals(const std::map<std::string, Proposal>& proposals) {
  return std::map<std::string, Proposal>(proposals);
}

// The checks come before any change, so a refused proposal leaves the map alone. Once a save has
// been tried, the proposal is returned together with the save's error, so a caller has to look at
// the error to know whether it was kept.
ProposalResult Learning::AddProposal(Proposal p) {
  if (core::Error err = requireHealthy()) return {{}, err};
  // learning.json's check refuses any other kind at the next start.
  if (std::find(std::begin(kProposalKinds), std::end(kProposalKinds), p.Kind) == std::end(kProposalKinds)) {
    return {{},
            core::Errorf("proposal kind {} is not one of lesson, policy, pattern; nothing was stored",
                         core::Quote(p.Kind))};
  }
  if (!core::ValidUTF8(p.Summary))
    return {{}, core::NewError("proposal summary is not valid UTF-8; nothing was stored")};
  if (p.Lesson &&
      !(core::ValidUTF8(p.Lesson->ID) && core::ValidUTF8(p.Lesson->Text) && core::ValidUTF8(p.Lesson->Scope))) {
    return {{}, core::NewError("proposal lesson is not valid UTF-8; nothing was stored")};
  }
  if (p.Pattern) {
    if (std::string field = patternNotUTF8Field(*p.Pattern); !field.empty()) {
      return {{}, core::Errorf("proposal working knowledge {} is not valid UTF-8; nothing was stored", field)};
    }
  }
  // Built afresh from chosen fields: an ID or creation time set by the caller is ignored.
  Proposal stored;
  // Has to come before the summary is moved out of p below.
  stored.ID = lessonID(p.Summary);
  stored.Kind = std::move(p.Kind);
  stored.Summary = std::move(p.Summary);
  stored.Lesson = std::move(p.Lesson);
  stored.Policy = std::move(p.Policy);
  stored.Pattern = std::move(p.Pattern);
  stored.Created = core::Now();

  std::lock_guard lock(mu);
  std::optional<Proposal> previous;
  // A proposal with the same ID is replaced, not refused. The old one is kept here so that a save
  // that did not commit can bring it back instead of leaving a gap.
  if (auto it = Proposals.find(stored.ID); it != Proposals.end()) previous = it->second;
  Proposals[stored.ID] = stored;
  core::Error err = persistLocked();
  if (err && !persistenceCommitted(err)) {
    if (previous) {
      Proposals[stored.ID] = *previous;
    } else {
      Proposals.erase(stored.ID);
    }
  }
  return {std::move(stored), err};
}

// Returns copies that stay valid after the lock is released, in the map's order, which is by ID
// and not by creation time.
std::vector<Proposal> Learning::PendingProposals() const {
  std::lock_guard lock(mu);
  std::vector<Proposal> out;
  out.reserve(Proposals.size());
  for (const auto& [id, p] : Proposals) out.push_back(p);
  return out;
}

// Holding mutationMu to the end keeps two resolutions from interleaving. The proposal handed back
// is the copy read at the start, also when a step failed, so a pattern that was just marked stale
// comes back without that mark.
ResolveResult Learning::Resolve(const core::Context& ctx, std::string_view id, bool approve,
                                std::span<const SourceVersionLookup> lookups) {
  std::lock_guard write(mutationMu);
  if (core::Error err = requireHealthy()) return {std::nullopt, err};
  Proposal p;
  {
    // Held only for the copy: the steps below lock mu themselves, and a slow embedding must not
    // block readers of the map.
    std::lock_guard lock(mu);
    auto it = Proposals.find(std::string(id));
    if (it == Proposals.end()) return {std::nullopt, core::Errorf("proposal {} not found", id)};
    p = it->second;
  }
  // Refusing does not look at the kind or its contents, so a proposal that could not be approved
  // can still be removed.
  if (!approve) {
    core::Error err = removeProposalTransaction(p);
    return {std::move(p), err};
  }
  core::Error err;
  if (p.Kind == "lesson") {
    err = p.Lesson ? approveLessonProposal(ctx, p) : core::Errorf("lesson proposal {} has no lesson", p.ID);
  } else if (p.Kind == "policy") {
    // Approving a policy only retires the proposal here; the caller finds the policy itself in the
    // returned copy.
    err = p.Policy ? removeProposalTransaction(p) : core::Errorf("policy proposal {} has no policy", p.ID);
  } else if (p.Kind == "pattern") {
    err = p.Pattern ? approvePatternProposal(ctx, p, firstSourceVersionLookup(lookups))
                    : core::Errorf("pattern proposal {} has no working knowledge", p.ID);
  } else {
    err = core::Errorf("proposal {} has unsupported kind {}", p.ID, core::Quote(p.Kind));
  }
  return {std::move(p), err};
}

// Serves refusals and policy approvals. The entry goes only if it still equals p, and it is put
// back when the save did not commit, so a failed removal can be tried again.
core::Error Learning::removeProposalTransaction(const Proposal& p) {
  beforeStateStep("remove proposal " + p.ID);
  std::lock_guard lock(mu);
  auto it = Proposals.find(p.ID);
  if (it == Proposals.end() || !proposalsEqual(it->second, p)) {
    return core::Errorf("proposal {} changed while it was being resolved", p.ID);
  }
  Proposals.erase(it);
  core::Error err = persistLocked();
  if (err && !persistenceCommitted(err)) Proposals[p.ID] = p;
  return err;
}

// Does what can fail without side effects first: checks, embedding, snapshot. Then it writes the
// point, and last swaps the proposal for the lesson and saves. If that last part fails, the point
// is put back from the snapshot. Resolve calls this with mutationMu held and mu free.
core::Error Learning::approveLessonProposal(const core::Context& ctx, const Proposal& p) {
  Lesson lesson = *p.Lesson;
  // A lesson without an ID takes the proposal's; one that has an ID must match. Proposal "a1"
  // carrying lesson "b2" is refused, so that point, lesson and proposal share one ID.
  if (!lesson.ID.empty() && lesson.ID != p.ID) {
    return core::Errorf("lesson proposal {} has conflicting artifact id {}", p.ID, lesson.ID);
  }
  lesson.ID = p.ID;
  lesson.Text = std::string(core::TrimSpace(lesson.Text));
  if (lesson.Text.empty()) return core::Errorf("lesson proposal {} has no lesson text", p.ID);
  if (blank(lesson.Scope)) lesson.Scope = "global";
  if (lesson.Created.IsZero()) lesson.Created = core::Now();
  if (!LLM || !Store) return errRuntimeUnavailable;
  auto vec = LLM->Embed(ctx, lesson.Text);
  if (!vec) return core::Errorf("embedding lesson: {}", vec.error());
  const std::string docID = lessonDocID(lesson.ID);
  // Must be read before the Upsert, as it is what restore puts back.
  auto snapshot = Store->DocPoints(docID);
  if (!snapshot) return core::Errorf("snapshot lesson before approval: {}", snapshot.error());

  const std::string operation = "approve lesson proposal " + p.ID;
  // Armed before the first store write. From here on, each way out has to go through
  // finishCrossStore or compensateCrossStore, or the transaction would stay open.
  auto tx = armCrossStore(operation);
  if (!tx) return tx.error();
  auto restore = [&] { return restoreLearningPoints(*Store, docID, *snapshot); };
  store::Point point = lessonPoint(lesson, *vec);
  if (core::Error err = Store->Upsert(std::span(&point, 1))) return compensateCrossStore(*tx, err, restore());

  beforeStateStep(operation);
  core::Error stateErr;
  bool saveFailed = false;
  {
    std::lock_guard lock(mu);
    // Looked up again because mu was free during the embedding and the store write, so the
    // proposal may have been replaced or removed.
    auto it = Proposals.find(p.ID);
    if (it == Proposals.end() || !proposalsEqual(it->second, p)) {
      stateErr = core::Errorf("proposal {} changed while it was being approved", p.ID);
    } else if (Lessons &&
               std::any_of(Lessons->begin(), Lessons->end(), [&](const Lesson& l) { return l.ID == lesson.ID; })) {
      stateErr = core::Errorf("lesson {} already exists", lesson.ID);
    } else {
      stateErr = addAndRetireProposal(Lessons, lesson, Proposals, it, p, [this] { return persistLocked(); });
      // Tells an error of the save from the two conflicts above, which arise before anything is
      // saved.
      saveFailed = static_cast<bool>(stateErr);
    }
  }
  if (!stateErr) return finishCrossStore(*tx, {});
  // The lesson is on disk despite the error, so the point must stay; rolling it back would leave a
  // lesson without its vector.
  if (saveFailed && persistenceCommitted(stateErr)) return finishCrossStore(*tx, stateErr);
  // The restore runs first, with mu already released, and its result is passed on together with
  // the cause.
  return compensateCrossStore(*tx, stateErr, restore());
}

// Follows the same order as approveLessonProposal, with a check in front that the sources the note
// rests on are still current.
core::Error Learning::approvePatternProposal(const core::Context& ctx, const Proposal& p,
                                             const SourceVersionLookup& lookup) {
  Pattern note = *p.Pattern;
  if (note.Status == "stale") return core::NewError(std::string(kStaleSourceMessage));
  // Outdated sources do not remove the proposal: it is saved as stale and stays pending, and a
  // later approval stops at the status check above.
  if (!sourceRefsCurrent(note.DocIDs, note.SourceRefs, lookup)) {
    core::Error reason = core::NewError(std::string(kStaleSourceMessage));
    // When the marking fails too, both errors are returned, so the reason for the refusal is not
    // lost.
    if (core::Error err = markPatternProposalStaleLocked(p)) return core::Join(reason, err);
    return reason;
  }
  if (!note.ID.empty() && note.ID != p.ID) {
    return core::Errorf("pattern proposal {} has conflicting artifact id {}", p.ID, note.ID);
  }
  note.ID = p.ID;
  note.Topic = std::string(core::TrimSpace(note.Topic));
  note.Text = std::string(core::TrimSpace(note.Text));
  if (note.Topic.empty() || note.Text.empty()) {
    return core::Errorf("pattern proposal {} requires a topic and working knowledge", p.ID);
  }
  if (note.Created.IsZero()) note.Created = core::Now();
  // Set before the confidence is normalized, since that call takes the new status as input.
  note.Status = "validated";
  if (note.Origin.empty()) note.Origin = "source_derived";
  note.Category = normalizeWorkingCategory(note.Category, note.Tags);
  note.OwnerConfidence = normalizeOwnerConfidence(note.OwnerConfidence, note.Status);
  if (!LLM || !Store) return errRuntimeUnavailable;
  // ReembedListed joins topic and text in the same way, for example "Tabs\nUse tabs."; the two
  // must stay alike, or embedding a note again would give a vector for different text.
  auto vec = LLM->Embed(ctx, note.Topic + "\n" + note.Text);
  if (!vec) return core::Errorf("embedding pattern: {}", vec.error());
  const std::string docID = patternDocID(note.ID);
  auto snapshot = Store->DocPoints(docID);
  if (!snapshot) return core::Errorf("snapshot working knowledge before approval: {}", snapshot.error());

  const std::string operation = "approve working knowledge proposal " + p.ID;
  auto tx = armCrossStore(operation);
  if (!tx) return tx.error();
  auto restore = [&] { return restoreLearningPoints(*Store, docID, *snapshot); };
  store::Point point;
  point.ID = note.ID;
  point.Vector = std::move(*vec);
  point.Payload = patternPayload(note);
  if (core::Error err = Store->Upsert(std::span(&point, 1))) return compensateCrossStore(*tx, err, restore());

  beforeStateStep(operation);
  core::Error stateErr;
  bool saveFailed = false;
  {
    std::lock_guard lock(mu);
    auto it = Proposals.find(p.ID);
    if (it == Proposals.end() || !proposalsEqual(it->second, p)) {
      stateErr = core::Errorf("proposal {} changed while it was being approved", p.ID);
    } else if (findPatternLocked(note.ID) >= 0) {
      stateErr = core::Errorf("working knowledge {} already exists", note.ID);
    } else {
      stateErr = addAndRetireProposal(Patterns, note, Proposals, it, p, [this] { return persistLocked(); });
      saveFailed = static_cast<bool>(stateErr);
    }
  }
  if (!stateErr) return finishCrossStore(*tx, {});
  if (saveFailed && persistenceCommitted(stateErr)) return finishCrossStore(*tx, stateErr);
  return compensateCrossStore(*tx, stateErr, restore());
}

// Takes mu itself, whatever the ending of its name suggests, so it must be called with mu free;
// Resolve's mutationMu is what is held.
core::Error Learning::markPatternProposalStaleLocked(const Proposal& p) {
  Proposal updated = staleProposalCopy(p);
  beforeStateStep("mark proposal stale " + p.ID);
  std::lock_guard lock(mu);
  auto it = Proposals.find(p.ID);
  if (it == Proposals.end() || !proposalsEqual(it->second, p)) {
    return core::Errorf("proposal {} changed while its evidence was being checked", p.ID);
  }
  it->second = std::move(updated);
  core::Error err = persistLocked();
  if (err && !persistenceCommitted(err)) Proposals[p.ID] = p;
  return err;
}

// Only asks the model for advice and changes no lesson. With fewer than two lessons there is
// nothing to compare, so the fixed answer comes back even when no model is configured.
core::Result<std::string> Learning::Consolidate(const core::Context& ctx) const {
  std::vector<Lesson> lessons = List();
  if (lessons.size() < 2) return std::string("Nothing to consolidate yet.");
  std::string prompt(kConsolidatePrompt);
  for (size_t i = 0; i < lessons.size(); ++i) {
    // Numbered from 1, so the first line reads like "1. [global] Use tabs."
    prompt += fmt::format("{}. [{}] {}\n", i + 1, lessons[i].Scope, lessons[i].Text);
  }
  if (!LLM) return std::unexpected(errRuntimeUnavailable);
  return LLM->Generate(ctx, kConsolidateSystem, prompt);
}

}  // namespace vemo::learning
