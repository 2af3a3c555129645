/*
 * Carries out the person's edits, approvals, pauses and resumes of working-knowledge notes, and
 * marks notes and note proposals stale when their documents change. Each operation holds
 * mutationMu from its health check to its end, so the index found for a note stays right until the
 * note is replaced. It changes a copy and hands runNoteChangeLocked the callbacks that write the
 * vector store, put the copy in place and take it out again. Only an edit embeds anew; the status
 * changes keep the stored vector.
 */
#include "internal/learning/review.h"

#include <algorithm>

#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/learning/patterns.h"
#include "internal/learning/proposals.h"
#include "internal/learning/transaction.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"

namespace vemo::learning {

namespace {

const core::Error errNoModelClient = core::NewError("no model client is configured");

core::Error notFound(std::string_view id) { return core::Errorf("working knowledge {} not found", id); }

// The text is the constant that markPatternStaleForApprovalLocked stores as StaleReason, so
// refusal and stored reason agree.
core::Error staleSourceError() { return core::NewError(std::string(kStaleSourceMessage)); }

// A clear refusal for text that the JSON writer would not keep byte for
// byte.
core::Error requireUTF8(std::string_view field, std::string_view value) {
  if (core::ValidUTF8(value)) return {};
  return core::Errorf("working knowledge {} is not valid UTF-8; nothing was changed", field);
}

}  // namespace

// Returns a copy of the note with its index in Patterns. mu is released on return, so the index
// holds only while the caller keeps mutationMu and no other change can reorder the list.
std::optional<std::pair<Pattern, size_t>> Learning::patternSnapshot(std::string_view id) const {
  std::lock_guard lock(mu);
  std::ptrdiff_t i = findPatternLocked(id);
  if (i < 0) return std::nullopt;
  return std::pair{(*Patterns)[static_cast<size_t>(i)], static_cast<size_t>(i)};
}

bool patternUsesAny(const Pattern& note, const std::set<std::string, std::less<>>& docIDs) {
  if (note.DocIDs) {
    for (const std::string& id : *note.DocIDs) {
      if (docIDs.count(id)) return true;
    }
  }
  for (const SourceRef& r : note.SourceRefs) {
    if (docIDs.count(r.DocID)) return true;
  }
  return false;
}

// Replaces one note whose topic and text stay the same, so the stored vector still fits and only
// the payload is written. The caller holds mutationMu, and position must be the index of the note
// with next's id.
Learning::noteChangeResult Learning::replaceNotePayloadLocked(size_t position, const Pattern& next,
                                                              const std::string& operation,
                                                              const std::string& snapshotError,
                                                              const std::string& fileError) {
  // The callbacks share this by reference: apply fills it before overwriting the note, so undo is
  // of use only after apply.
  Pattern previous;
  noteChange c;
  c.docIDs = {patternDocID(next.ID)};
  c.operation = operation;
  c.snapshotError = snapshotError;
  c.writeStore = [&] { return Store->SetPayloadByDoc(c.docIDs.front(), patternPayload(next)); };
  c.apply = [&] {
    previous = (*Patterns)[position];
    (*Patterns)[position] = next;
  };
  c.undo = [&] { (*Patterns)[position] = previous; };
  c.fileError = fileError;
  return runNoteChangeLocked(c);
}

// Edits a note's content and keeps its status. Input is checked before the change starts, so
// refused text alters nothing. Topic and text feed the vector, so the whole point is written
// again.
PatternResult Learning::UpdatePatternReview(const core::Context& ctx, std::string_view id, std::string_view topic,
                                            std::string_view text, std::string_view reviewNote,
                                            std::string_view category, int64_t confidence,
                                            const std::vector<std::string>& tags) {
  std::lock_guard write(mutationMu);
  if (core::Error err = requireHealthy()) return {{}, err};
  const std::string newTopic(core::TrimSpace(topic));
  const std::string newText(core::TrimSpace(text));
  if (newTopic.empty() || newText.empty()) return {{}, core::NewError("topic and working knowledge are required")};
  for (auto [field, value] : {std::pair{"topic", newTopic}, std::pair{"text", newText}}) {
    if (core::Error err = requireUTF8(field, value)) return {{}, err};
  }
  if (core::Error err = requireUTF8("review note", reviewNote)) return {{}, err};
  if (core::Error err = requireUTF8("category", category)) return {{}, err};
  for (const std::string& tag : tags) {
    if (core::Error err = requireUTF8("tag", tag)) return {{}, err};
  }

  auto found = patternSnapshot(id);
  if (!found) return {{}, notFound(id)};
  auto [current, position] = std::move(*found);
  if (current.Status == "stale") {
    return {{}, core::NewError("this working knowledge is stale; review its supporting sources first")};
  }

  Pattern next = current;
  next.Topic = newTopic;
  next.Text = newText;
  next.ReviewNote = std::string(core::TrimSpace(reviewNote));
  next.Tags = cleanTags(tags);
  std::string_view givenCategory = core::TrimSpace(category);
  next.Category = normalizeWorkingCategory(givenCategory.empty() ? current.Category : category, next.Tags);
  // Zero means that no confidence was given: with 4 stored, passing 0 hands 4 to the normaliser
  // and passing 2 hands it 2.
  next.OwnerConfidence = normalizeOwnerConfidence(confidence != 0 ? confidence : current.OwnerConfidence, next.Status);

  store::Point point;
  Pattern previous;
  noteChange c;
  c.docIDs = {patternDocID(next.ID)};
  c.operation = "update working knowledge " + next.ID;
  c.snapshotError = "snapshot working knowledge before update";
  // Fills point, which writeStore sends, so it has to run first. A missing client or a failed
  // embedding is reported from here.
  c.prepare = [&]() -> core::Error {
    if (!LLM) return core::Errorf("embedding working knowledge: {}", errNoModelClient);
    auto vec = LLM->Embed(ctx, next.Topic + "\n" + next.Text);
    if (!vec) return core::Errorf("embedding working knowledge: {}", vec.error());
    point.ID = next.ID;
    point.Vector = std::move(*vec);
    point.Payload = patternPayload(next);
    return {};
  };
  c.writeStore = [&] { return Store->Upsert(std::span(&point, 1)); };
  c.apply = [&] {
    previous = (*Patterns)[position];
    (*Patterns)[position] = next;
  };
  c.undo = [&] { (*Patterns)[position] = previous; };
  c.fileError = "save working knowledge";
  noteChangeResult r = runNoteChangeLocked(c);
  // An unsaved change gives an empty note with the error; a saved one gives the new note even if
  // err is set, so callers have to look at both.
  if (!r.saved) return {{}, r.err};
  return {std::move(next), r.err};
}

// Approves a note that is not stale, once its sources prove current. If they are not, the approval
// is refused and the note is itself marked stale, so this call can change both stores and still
// return an error.
core::Error Learning::ValidatePatternReview(std::string_view id, std::string_view reviewNote, std::string_view category,
                                            int64_t confidence, std::span<const SourceVersionLookup> lookups) {
  std::lock_guard write(mutationMu);
  if (core::Error err = requireHealthy()) return err;
  if (core::Error err = requireUTF8("review note", reviewNote)) return err;
  if (core::Error err = requireUTF8("category", category)) return err;
  auto found = patternSnapshot(id);
  if (!found) return core::Errorf("pattern {} not found", id);
  auto [current, position] = std::move(*found);
  if (current.Status == "stale") return staleSourceError();
  if (!sourceRefsCurrent(current.DocIDs, current.SourceRefs, firstSourceVersionLookup(lookups))) {
    if (core::Error err = markPatternStaleForApprovalLocked(position, current)) {
      return core::Join(staleSourceError(), err);
    }
    return staleSourceError();
  }
  Pattern next = current;
  next.Status = "validated";
  next.ReviewedAt = core::Now();
  // Neither field applies to a validated note. A paused note can be approved without a resume, and
  // its PausedFrom goes here.
  next.StaleReason.clear();
  next.PausedFrom.clear();
  // A blank review note keeps the earlier one, whereas UpdatePatternReview stores the blank and so
  // clears it.
  if (std::string_view note = core::TrimSpace(reviewNote); !note.empty()) next.ReviewNote = std::string(note);
  std::string_view givenCategory = core::TrimSpace(category);
  next.Category = normalizeWorkingCategory(givenCategory.empty() ? current.Category : category, next.Tags);
  next.OwnerConfidence = normalizeOwnerConfidence(confidence != 0 ? confidence : current.OwnerConfidence, "validated");
  return replaceNotePayloadLocked(position, next, "validate working knowledge " + next.ID,
                                  "snapshot working knowledge before validation", "save working knowledge")
      .err;
}

// Records why the approval was refused on the note itself. The caller holds mutationMu and passes
// the copy and index it has just taken.
core::Error Learning::markPatternStaleForApprovalLocked(size_t position, const Pattern& current) {
  Pattern next = current;
  next.Status = "stale";
  next.StaleReason = std::string(kStaleSourceMessage);
  return replaceNotePayloadLocked(position, next, "refuse stale-evidence approval " + next.ID,
                                  "snapshot working knowledge before stale-evidence update",
                                  "save stale working knowledge")
      .err;
}

PatternResult Learning::PausePattern(std::string_view id) {
  std::lock_guard write(mutationMu);
  if (core::Error err = requireHealthy()) return {{}, err};
  auto found = patternSnapshot(id);
  if (!found) return {{}, notFound(id)};
  auto [current, position] = std::move(*found);
  if (current.Status == "stale") {
    return {{}, core::NewError("this working knowledge needs source review and cannot be paused normally")};
  }
  // Pausing twice succeeds without a write. Going on would set PausedFrom to "paused", and a
  // validated note would then resume as a candidate.
  if (current.Status == "paused") return {std::move(current), {}};
  Pattern next = current;
  next.PausedFrom = current.Status;
  next.Status = "paused";
  noteChangeResult r = replaceNotePayloadLocked(position, next, "pause working knowledge " + next.ID,
                                                "snapshot working knowledge before pause", "pause working knowledge");
  if (!r.saved) return {{}, r.err};
  return {std::move(next), r.err};
}

PatternResult Learning::ResumePattern(std::string_view id) {
  std::lock_guard write(mutationMu);
  if (core::Error err = requireHealthy()) return {{}, err};
  auto found = patternSnapshot(id);
  if (!found) return {{}, notFound(id)};
  auto [current, position] = std::move(*found);
  if (current.Status != "paused") return {{}, core::NewError("this working knowledge is not paused")};
  Pattern next = current;
  // Only "candidate" and "validated" are taken back from PausedFrom. An empty or unknown value
  // gives "candidate", so a note does not become approved for want of a record.
  next.Status = (current.PausedFrom == "candidate" || current.PausedFrom == "validated") ? current.PausedFrom
                                                                                         : std::string("candidate");
  next.PausedFrom.clear();
  noteChangeResult r = replaceNotePayloadLocked(position, next, "resume working knowledge " + next.ID,
                                                "snapshot working knowledge before resume", "resume working knowledge");
  if (!r.saved) return {{}, r.err};
  return {std::move(next), r.err};
}

// Collects the notes and note proposals that rest on docIDs, then goes one of two ways. Proposals
// alone are saved straight to the learning file; notes go through one note change that carries the
// proposals along, so both are kept or undone together.
core::Error Learning::MarkPatternsStaleForDocs(const std::vector<std::string>& docIDs, std::string_view reason) {
  if (docIDs.empty()) return {};
  if (!core::ValidUTF8(reason)) {
    return core::NewError("the stale reason is not valid UTF-8; nothing was changed");
  }
  std::lock_guard write(mutationMu);
  if (core::Error err = requireHealthy()) return err;
  const std::set<std::string, std::less<>> ids(docIDs.begin(), docIDs.end());

  std::vector<std::string> affected;  // note ids, in list order
  std::vector<Proposal> changed;
  {
    std::lock_guard lock(mu);
    if (Patterns) {
      for (const Pattern& p : *Patterns) {
        // A note already stale is passed over and so keeps its first reason.
        if (p.Status != "stale" && patternUsesAny(p, ids)) affected.push_back(p.ID);
      }
    }
    for (const auto& [key, p] : Proposals) {
      if (p.Kind != "pattern" || !p.Pattern || !patternUsesAny(*p.Pattern, ids)) continue;
      Proposal copy = staleProposalCopy(p);
      // A proposal that already equals its stale copy is left out, so it causes no write.
      if (!proposalsEqual(copy, p)) changed.push_back(std::move(copy));
    }
  }
  if (affected.empty() && changed.empty()) return {};
  auto putIn = [&](std::map<std::string, Proposal>& into) {
    for (const Proposal& p : changed) into[p.ID] = p;
  };
  if (affected.empty()) {
    std::lock_guard lock(mu);
    std::map<std::string, Proposal> previous = Proposals;
    std::map<std::string, Proposal> next = cloneProposals(Proposals);
    putIn(next);
    Proposals = std::move(next);
    core::Error err = persistLocked();
    // A committed error means the file did take the new content, so memory keeps it too; only
    // another failure brings the old map back.
    if (err && !persistenceCommitted(err)) Proposals = std::move(previous);
    return err;
  }

  const std::string staleReason(reason);
  std::optional<std::vector<Pattern>> previousPatterns;
  std::map<std::string, Proposal> previousProposals;
  noteChange c;
  for (const std::string& id : affected) c.docIDs.push_back(patternDocID(id));
  c.severalDocs = true;
  c.operation = "mark source-derived working knowledge stale";
  c.snapshotError = "snapshot working knowledge before source-stale update";
  c.writeStore = [&]() -> core::Error {
    const store::PayloadMap kv = {{"status", core::json::Value("stale")},
                                  {"stale_reason", core::json::Value(staleReason)}};
    // Stops at the first failure: with three notes and the second failing, the first is already
    // marked in the vector store, so an error does not mean that nothing changed.
    for (const std::string& docID : c.docIDs) {
      if (core::Error err = Store->SetPayloadByDoc(docID, kv)) return err;
    }
    return {};
  };
  c.apply = [&] {
    previousPatterns = Patterns;
    previousProposals = Proposals;
    for (Pattern& p : *Patterns) {
      // The same test that filled affected; as mutationMu is still held, it picks the same notes
      // that c.docIDs names.
      if (p.Status != "stale" && patternUsesAny(p, ids)) {
        p.Status = "stale";
        p.StaleReason = staleReason;
      }
    }
    if (!changed.empty()) {
      std::map<std::string, Proposal> next = cloneProposals(Proposals);
      putIn(next);
      Proposals = std::move(next);
    }
  };
  c.undo = [&] {
    // The saved lists are moved out, so undo can run only once after an apply.
    Patterns = std::move(previousPatterns);
    Proposals = std::move(previousProposals);
  };
  return runNoteChangeLocked(c).err;
}

}  // namespace vemo::learning
