/*
 * Stores, lists and removes working-knowledge notes, and remembers rejected candidates as
 * tombstones so that the same note from the same document versions is not taken in again.
 * AddPatterns and deletePattern describe their change as a noteChange, and runNoteChangeLocked
 * carries it out: snapshot, marker, vector store, then memory and file, with compensation on
 * failure. Both hold mutationMu for the whole operation and take mu only for short stretches over
 * Patterns and Rejections. The free functions above them bring topics, tags, confidence and source
 * versions to comparable forms, on which the tombstone checks rest.
 */
#include "internal/learning/patterns.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/core/json.h"
#include "internal/core/nfc.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning_json.h"
#include "internal/learning/lessons.h"
#include "internal/learning/transaction.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"

namespace vemo::learning {

namespace {

// Written in lower case because normalizeWorkingCategory lowers its input before comparing; a
// category outside this list is replaced, not refused.
constexpr std::string_view kCategories[] = {"insight",    "agreement",  "procedure",    "connection",
                                            "definition", "difference", "contradiction"};
// Unlike a category, a status outside this list makes AddPatterns refuse the note.
constexpr std::string_view kStatuses[] = {"candidate", "validated", "paused", "stale"};
constexpr size_t kMaxTags = 12;
// The multiplication sign that parts the two sides of a topic in canonicalRejectionTopic.
constexpr std::string_view kTimes = "\u00d7";

const core::Error errNoModelClient = core::NewError("no model client is configured");
const core::Error errNoVectorStore = core::NewError("no vector store is configured");

bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

core::json::Value stringList(const std::vector<std::string>& items) {
  core::json::Value::Array out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return core::json::Value::NewArray(std::move(out));
}

// No references give a default JSON value instead of an empty array. Within a reference, empty
// optional fields are left out, while doc_id is written even when empty.
core::json::Value sourceRefsValue(const std::vector<SourceRef>& refs) {
  if (refs.empty()) return {};
  core::json::Value::Array out;
  out.reserve(refs.size());
  for (const SourceRef& r : refs) {
    core::json::Value::Members m;
    m.emplace_back("doc_id", core::json::Value(r.DocID));
    if (!r.Title.empty()) m.emplace_back("title", core::json::Value(r.Title));
    if (!r.Section.empty()) m.emplace_back("section", core::json::Value(r.Section));
    if (!r.ContentHash.empty()) m.emplace_back("content_hash", core::json::Value(r.ContentHash));
    if (!r.Excerpt.empty()) m.emplace_back("excerpt", core::json::Value(r.Excerpt));
    if (!r.Basis.empty()) m.emplace_back("basis", core::json::Value(r.Basis));
    out.push_back(core::json::Value::NewMap(std::move(m)));
  }
  return core::json::Value::NewArray(std::move(out));
}

}  // namespace

// Returns the name of the first field holding invalid bytes, or an empty string when all pass;
// AddPatterns puts that name into its error. A string field added to Pattern needs a check here as
// well, or its bytes reach the file unchecked.
std::string patternNotUTF8Field(const Pattern& n) {
  auto bad = [](std::string_view s) { return !core::ValidUTF8(s); };
  auto badList = [&](const std::vector<std::string>& l) { return std::any_of(l.begin(), l.end(), bad); };
  if (bad(n.ID)) return "id";
  if (bad(n.Topic)) return "topic";
  if (bad(n.Text)) return "text";
  if (n.Systems && badList(*n.Systems)) return "systems";
  if (n.DocIDs && badList(*n.DocIDs)) return "doc_ids";
  for (const SourceRef& r : n.SourceRefs) {
    if (bad(r.DocID) || bad(r.Title) || bad(r.Section) || bad(r.ContentHash) || bad(r.Excerpt) || bad(r.Basis)) {
      return "source_refs";
    }
  }
  if (bad(n.Origin)) return "origin";
  if (bad(n.Provider)) return "provider";
  if (bad(n.Model)) return "model";
  if (bad(n.EvidenceBasis)) return "evidence_basis";
  if (bad(n.Category)) return "category";
  if (badList(n.Tags)) return "tags";
  if (bad(n.ReviewNote)) return "review_note";
  if (bad(n.StaleReason)) return "stale_reason";
  if (bad(n.PausedFrom)) return "paused_from";
  if (bad(n.Status)) return "status";
  return {};
}

std::string patternDocID(std::string_view id) { return "pattern-" + std::string(id); }

// Copies the note into the searchable payload. AddPatterns calls it after filling defaults and
// normalizing, so the payload carries the same status, category and confidence as the saved note.
store::PayloadMap patternPayload(const Pattern& note) {
  store::PayloadMap p;
  p["level"] = core::json::Value("pattern");
  p["text"] = core::json::Value(note.Text);
  p["title"] = core::json::Value("working knowledge: " + note.Topic);
  p["system"] = core::json::Value(note.Systems ? core::JoinStrings(*note.Systems, " + ") : std::string());
  p["status"] = core::json::Value(note.Status);
  p["doc_id"] = core::json::Value(patternDocID(note.ID));
  p["section_path"] = core::json::Value("(working knowledge)");
  // Absent document ids become a default JSON value, while a present but empty list becomes an
  // empty array.
  p["source_doc_ids"] = note.DocIDs ? stringList(*note.DocIDs) : core::json::Value();
  p["source_refs"] = sourceRefsValue(note.SourceRefs);
  p["origin"] = core::json::Value(note.Origin);
  p["provider"] = core::json::Value(note.Provider);
  p["model"] = core::json::Value(note.Model);
  p["evidence_basis"] = core::json::Value(note.EvidenceBasis);
  p["category"] = core::json::Value(note.Category);
  p["owner_confidence"] = core::json::Value(note.OwnerConfidence);
  p["tags"] = note.Tags.empty() ? core::json::Value() : stringList(note.Tags);
  p["review_note"] = core::json::Value(note.ReviewNote);
  p["stale_reason"] = core::json::Value(note.StaleReason);
  p["paused_from"] = core::json::Value(note.PausedFrom);
  // This is the local day on which the payload is built, not the note's Created time.
  p["date"] = core::json::Value(core::Now().Local().Format("2006-01-02"));
  return p;
}

// Rounds up to the steps 20, 40, 60, 80 and 100: 21 gives 40, 61 and 99 give 80, 250 gives 100.
// Zero or less means unset and depends on the status. Each step maps to itself, so normalizing a
// stored value again changes nothing.
int64_t normalizeOwnerConfidence(int64_t confidence, std::string_view status) {
  if (confidence <= 0) return status == "validated" ? 60 : 20;
  if (confidence <= 20) return 20;
  if (confidence <= 40) return 40;
  if (confidence <= 60) return 60;
  if (confidence < 100) return 80;
  return 100;
}

// A known category wins over the tags. Otherwise a "connection" tag in any letter case decides:
// category "Idea" with tag "Connection" gives "connection", and without that tag "insight".
std::string normalizeWorkingCategory(std::string_view category, const std::vector<std::string>& tags) {
  std::string c = core::ToLower(core::TrimSpace(category));
  if (std::find(std::begin(kCategories), std::end(kCategories), c) != std::end(kCategories)) return c;
  for (const std::string& tag : tags) {
    if (core::EqualFold(core::TrimSpace(tag), "connection")) return "connection";
  }
  return "insight";
}

// Keeps the first spelling of each tag in input order: " API ", "api" and "" give just "API". The
// limit counts kept tags, so blanks and duplicates do not use it up.
std::vector<std::string> cleanTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& tag : tags) {
    if (out.size() >= kMaxTags) break;
    std::string_view t = core::TrimSpace(tag);
    if (t.empty()) continue;
    if (!seen.insert(core::ToLower(t)).second) continue;
    out.emplace_back(t);
  }
  return out;
}

// Gives topics that differ only in case, punctuation, spacing or Unicode composition the same
// text. "Billing,  API!" becomes "billing api".
std::string canonicalTopicText(std::string_view topic) {
  const std::string nfc = core::canonicalNFCString(topic);
  std::string mapped;
  mapped.reserve(nfc.size());
  for (size_t i = 0; i < nfc.size();) {
    core::DecodedRune d = core::DecodeRune(nfc, i);
    i += d.size;
    // Punctuation is dropped without leaving a space, so "re-index" becomes "reindex", one word
    // and not two.
    if (core::IsPunct(d.rune)) continue;
    if (core::IsSpace(d.rune)) {
      mapped += ' ';
    } else {
      core::AppendRune(mapped, core::ToLower(d.rune));
    }
  }
  std::string out;
  // Splitting on single spaces yields empty words for runs and for the ends; skipping them
  // collapses and trims the spacing.
  for (std::string_view word : core::Split(mapped, " ")) {
    if (word.empty()) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Makes a two-sided topic independent of the order of its sides: "Billing × API" and "API ×
// Billing" both give "api × billing". With another number of sides, or a side left empty by the
// cleaning, the topic is treated as plain text.
std::string canonicalRejectionTopic(std::string_view topic) {
  const std::string nfc = core::canonicalNFCString(topic);
  std::vector<std::string_view> sides = core::Split(nfc, kTimes);
  if (sides.size() == 2) {
    std::string a = canonicalTopicText(sides[0]);
    std::string b = canonicalTopicText(sides[1]);
    if (!a.empty() && !b.empty()) {
      if (b < a) std::swap(a, b);
      return a + " " + std::string(kTimes) + " " + b;
    }
  }
  return canonicalTopicText(nfc);
}

// Builds the comparable form of a note: canonical topic plus one entry per document, sorted by id.
// When a document is referenced twice, the later hash stands.
PatternRejection rejectionForPattern(const Pattern& note) {
  std::map<std::string, std::string> versions;
  for (const SourceRef& r : note.SourceRefs) {
    std::string_view id = core::TrimSpace(r.DocID);
    if (id.empty()) continue;
    versions[std::string(id)] = std::string(core::TrimSpace(r.ContentHash));
  }
  if (note.DocIDs) {
    for (const std::string& raw : *note.DocIDs) {
      std::string_view id = core::TrimSpace(raw);
      if (id.empty()) continue;
      // Adds an empty hash only for documents no reference named. With a reference to A at h1 and
      // document ids B and A, the result is A with h1 and B with no hash.
      versions.try_emplace(std::string(id));
    }
  }
  PatternRejection out;
  out.Topic = canonicalRejectionTopic(note.Topic);
  for (auto& [id, hash] : versions) out.Sources.push_back({id, hash});  // std::map: byte order
  return out;
}

// Compares position by position, so both lists must be in the same order; rejectionForPattern
// sorts by id for this reason.
bool sameRejectionSourceIDs(const std::vector<RejectionSource>& a, const std::vector<RejectionSource>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].DocID != b[i].DocID) return false;
  }
  return true;
}

// Two empty hashes count as equal here.
bool sameRejectionSources(const std::vector<RejectionSource>& a, const std::vector<RejectionSource>& b) {
  if (!sameRejectionSourceIDs(a, b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ContentHash != b[i].ContentHash) return false;
  }
  return true;
}

// Sorts the tombstones against one candidate. If a tombstone names the same topic and document A
// at h1, a candidate citing A at h1 is refused; one citing A at h2 is let in and that tombstone is
// missing from the kept list. Unrelated tombstones are kept in order.
tombstoneVerdict applyRejectionTombstones(const std::vector<PatternRejection>& tombstones, const Pattern& note) {
  const PatternRejection candidate = rejectionForPattern(note);
  tombstoneVerdict out;
  out.kept.reserve(tombstones.size());
  for (const PatternRejection& t : tombstones) {
    if (!sameRejectionSourceIDs(t.Sources, candidate.Sources) || canonicalRejectionTopic(t.Topic) != candidate.Topic) {
      out.kept.push_back(t);
      continue;
    }
    // A refusal returns the full input list, not the partly built one, so tombstones passed over
    // earlier in the loop are not lost.
    if (sameRejectionSources(t.Sources, candidate.Sources)) return {tombstones, true};
    // Same topic and documents at other versions: the rejection no longer holds.
  }
  return out;
}

// True only if each reference has an id and a hash equal to the one the lookup reports, and each
// listed document is covered by a reference. No references, no lookup or an unknown document count
// as not current.
bool sourceRefsCurrent(const std::optional<std::vector<std::string>>& docIDs, const std::vector<SourceRef>& refs,
                       const SourceVersionLookup& lookup) {
  if (refs.empty() || !lookup) return false;
  std::set<std::string_view> covered;
  for (const SourceRef& r : refs) {
    std::string_view id = core::TrimSpace(r.DocID);
    std::string_view hash = core::TrimSpace(r.ContentHash);
    if (id.empty() || hash.empty()) return false;
    std::optional<std::string> current = lookup(id);
    if (!current || core::TrimSpace(*current) != hash) return false;
    covered.insert(id);
  }
  if (docIDs) {
    for (const std::string& raw : *docIDs) {
      std::string_view id = core::TrimSpace(raw);
      if (id.empty() || !covered.count(id)) return false;
    }
  }
  return true;
}

// With no lookup given, the result is an empty function, which sourceRefsCurrent tests for and
// treats as not current.
SourceVersionLookup firstSourceVersionLookup(std::span<const SourceVersionLookup> lookups) {
  if (lookups.empty()) return {};
  return lookups.front();
}

SourceVersionLookup manifestSourceVersionLookup(std::shared_ptr<const indexer::Manifest> manifest) {
  // The closure shares ownership of the manifest, so the manifest lives at least as long as the
  // lookup. A null manifest or an unknown document gives no version.
  return [manifest = std::move(manifest)](std::string_view docID) -> std::optional<std::string> {
    if (!manifest) return std::nullopt;
    std::optional<indexer::DocRecord> rec = manifest->Get(docID);
    if (!rec) return std::nullopt;
    return rec->Hash;
  };
}

// ---------------------------------------------------------------------------
// The note change sequence and the note operations of Learning.

std::ptrdiff_t Learning::findPatternLocked(std::string_view id) const {
  // The caller holds mu, and the index is valid only until Patterns changes. An absent list gives
  // -1, the same as an id not found.
  if (!Patterns) return -1;
  for (size_t i = 0; i < Patterns->size(); ++i) {
    if ((*Patterns)[i].ID == id) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// Runs one change across the vector store and the learning file. The caller holds mutationMu but
// not mu, which is locked here. The order matters: the snapshot must precede the store write it
// may have to undo, and the marker must be armed before either side changes.
Learning::noteChangeResult Learning::runNoteChangeLocked(const noteChange& c) {
  // The writeStore callbacks use Store without testing it themselves and rely on this check.
  if (!Store) return {core::Errorf("{}: {}", c.snapshotError, errNoVectorStore)};
  std::vector<learningPointSnapshot> snapshots;
  if (c.severalDocs) {
    auto s = snapshotLearningPoints(*Store, c.docIDs);
    if (!s) return {core::Errorf("{}: {}", c.snapshotError, s.error())};
    snapshots = std::move(*s);
  } else {
    // Only the first document is snapshotted on this path, so docIDs must not be empty, and
    // severalDocs must be set when there are more.
    auto points = Store->DocPoints(c.docIDs.front());
    if (!points) return {core::Errorf("{}: {}", c.snapshotError, points.error())};
    snapshots.push_back({c.docIDs.front(), std::move(*points)});
  }
  // Runs before the marker is armed, so its failure returns at once with nothing to compensate.
  if (c.prepare) {
    if (core::Error err = c.prepare()) return {err};
  }
  auto tx = armCrossStore(c.operation);
  if (!tx) return {tx.error()};
  auto restore = [&] { return restoreLearningSnapshots(*Store, snapshots); };
  if (core::Error err = c.writeStore()) return {compensateCrossStore(*tx, err, restore())};

  beforeStateStep(c.operation);
  core::Error saveErr;
  {
    // apply, save and undo share one hold of mu, so no reader that takes mu sees a change that is
    // then taken back.
    std::lock_guard lock(mu);
    c.apply();
    // A positive addsPatterns promises that apply only appended that many notes; other changes go
    // through the full save.
    saveErr = c.addsPatterns > 0 ? persistAddedPatternsLocked(c.addsPatterns) : persistLocked();
    if (saveErr && !persistenceCommitted(saveErr)) c.undo();
  }
  // saved is set only when the save gave no error at all. A committed save with an error finishes
  // the transaction too, but reports that error without the flag.
  if (!saveErr) return {finishCrossStore(*tx, {}), true};
  core::Error fileErr = c.fileError.empty() ? saveErr : core::Errorf("{}: {}", c.fileError, saveErr);
  if (persistenceCommitted(saveErr)) return {finishCrossStore(*tx, fileErr)};
  return {compensateCrossStore(*tx, fileErr, restore())};
}

PatternResult Learning::AddPattern(const core::Context& ctx, Pattern note) {
  std::vector<Pattern> one;
  one.push_back(std::move(note));
  // AddPatterns returns one result per input note, so a batch of one has a front element.
  return std::move(AddPatterns(ctx, std::move(one)).front());
}

// Result i belongs to input note i. Notes pass through checks, then embedding, and those left are
// stored in one transaction whose error they share. A result carries its pattern only when the
// save went through without error.
std::vector<PatternResult> Learning::AddPatterns(const core::Context& ctx, std::vector<Pattern> notes) {
  std::vector<PatternResult> out(notes.size());
  if (notes.empty()) return out;
  std::lock_guard write(mutationMu);
  if (core::Error err = requireHealthy()) {
    for (PatternResult& r : out) r.err = err;
    return out;
  }

  // Each note is checked on its own; a refused note leaves the others to be
  // stored. The tombstones a note consumes are gone for the next one.
  std::vector<size_t> admitted;
  // Stays absent until a candidate gets past the tombstones, then holds the tombstones still in
  // force. Rejections itself is not touched until apply runs.
  std::optional<std::vector<PatternRejection>> kept;
  {
    std::lock_guard lock(mu);
    // Catches duplicates inside the batch, which findPatternLocked cannot see because nothing has
    // been appended yet. Refused notes are not entered.
    std::set<std::string, std::less<>> ids;
    for (size_t i = 0; i < notes.size(); ++i) {
      Pattern& note = notes[i];
      // Defaults are filled before normalizing because confidence depends on status: an unset
      // confidence becomes 20 for a note defaulted to "candidate" and 60 for a validated one.
      if (note.ID.empty()) note.ID = lessonID(note.Topic);
      if (note.Created.IsZero()) note.Created = core::Now();
      if (note.Status.empty()) note.Status = "candidate";
      if (note.Origin.empty()) note.Origin = "source_derived";
      note.Category = normalizeWorkingCategory(note.Category, note.Tags);
      note.OwnerConfidence = normalizeOwnerConfidence(note.OwnerConfidence, note.Status);
      // A note that learning.json's own check refuses would stop the next
      // start; such a note is an ordinary error, so that the intake reports
      // it and goes on. Bytes that are not UTF-8 would not be stored as given.
      core::Error& err = out[i].err;
      if (std::string field = patternNotUTF8Field(note); !field.empty()) {
        err = core::Errorf("working knowledge {} is not valid UTF-8; nothing was stored", field);
      } else if (blank(note.ID) || core::TrimSpace(note.ID) != note.ID) {
        err = core::Errorf("working knowledge id {} is not a clean identifier; nothing was stored",
                           core::Quote(note.ID));
      } else if (blank(note.Topic) || blank(note.Text)) {
        err = core::Errorf("working knowledge {} requires a topic and text; nothing was stored", core::Quote(note.ID));
      } else if (std::find(std::begin(kStatuses), std::end(kStatuses), note.Status) == std::end(kStatuses)) {
        err = core::Errorf("working knowledge {} has invalid status {}; nothing was stored", core::Quote(note.ID),
                           core::Quote(note.Status));
      } else if (findPatternLocked(note.ID) >= 0 || ids.contains(note.ID)) {
        err = core::Errorf("working knowledge {} already exists; nothing was stored", core::Quote(note.ID));
      } else if (note.Status == "candidate" && note.Origin == "source_derived") {
        // Only source-derived candidates are held against tombstones; notes with another status or
        // origin are admitted without this check.
        tombstoneVerdict verdict = applyRejectionTombstones(kept ? *kept : Rejections, note);
        if (verdict.refused) {
          err = indexer::NewCandidateNotStoredError(std::string(kTombstoneRefusal));
        } else {
          kept = std::move(verdict.kept);
        }
      }
      if (err) continue;
      ids.insert(note.ID);
      admitted.push_back(i);
    }
  }

  std::vector<store::Point> points;
  std::vector<size_t> embedded;
  // Embedding runs without mu, and a failure costs only the note concerned.
  for (size_t i : admitted) {
    if (!LLM) {
      out[i].err = core::Errorf("embedding pattern: {}", errNoModelClient);
      continue;
    }
    auto vec = LLM->Embed(ctx, notes[i].Topic + "\n" + notes[i].Text);
    if (!vec) {
      out[i].err = core::Errorf("embedding pattern: {}", vec.error());
      continue;
    }
    store::Point point;
    point.ID = notes[i].ID;
    point.Vector = std::move(*vec);
    point.Payload = patternPayload(notes[i]);
    points.push_back(std::move(point));
    embedded.push_back(i);
  }
  // Returning here also guarantees the non-empty docIDs that runNoteChangeLocked needs.
  if (embedded.empty()) return out;

  // One transaction for every note: one marker, one write of the points and
  // one rewrite of learning.json, however many notes the batch holds.
  std::vector<PatternRejection> previousRejections;
  bool wasAbsent = false;
  noteChange c;
  c.operation = "add working knowledge";
  for (size_t i : embedded) {
    c.docIDs.push_back(patternDocID(notes[i].ID));
    c.operation += ' ';
    c.operation += notes[i].ID;
  }
  c.severalDocs = embedded.size() > 1;
  c.snapshotError = "snapshot working knowledge before add";
  c.writeStore = [&] { return Store->Upsert(std::span(points)); };
  // Runs under mu inside runNoteChangeLocked, and records the earlier state there so that undo can
  // return to it.
  c.apply = [&] {
    previousRejections = Rejections;
    if (kept) Rejections = *kept;
    wasAbsent = !Patterns.has_value();
    if (wasAbsent) Patterns.emplace();
    for (size_t i : embedded) Patterns->push_back(notes[i]);
  };
  c.undo = [&] {
    // The new notes are the tail of the list, so cutting it off is enough: 3 notes added to 10
    // make 13, and undo goes back to 10.
    Patterns->resize(Patterns->size() - embedded.size());
    if (wasAbsent) Patterns.reset();
    Rejections = std::move(previousRejections);
  };
  c.fileError = "save working knowledge";
  // Tombstones a note consumed (the kept ones are fewer) change the
  // rejections too: written whole.
  {
    std::lock_guard lock(mu);
    // Checking can only drop tombstones, so equal sizes mean none was consumed and the append save
    // suffices. With 5 rejections and 4 kept, addsPatterns is not set.
    if (!kept || kept->size() == Rejections.size()) c.addsPatterns = embedded.size();
  }
  noteChangeResult r = runNoteChangeLocked(c);
  for (size_t i : embedded) {
    out[i].err = r.err;
    // Patterns received its own copies in apply, so the local notes can be moved out.
    if (r.saved) out[i].pattern = std::move(notes[i]);
  }
  return out;
}

std::vector<Pattern> Learning::ListPatterns() const {
  std::vector<Pattern> out;
  {
    std::lock_guard lock(mu);
    if (Patterns) out = *Patterns;
  }
  // Normalizes the copies only; older values in the stored notes are shown in today's form but not
  // rewritten.
  for (Pattern& p : out) {
    p.Category = normalizeWorkingCategory(p.Category, p.Tags);
    p.OwnerConfidence = normalizeOwnerConfidence(p.OwnerConfidence, p.Status);
  }
  return out;
}

core::Error Learning::RejectPattern(std::string_view id, const SourceVersionLookup& lookup,
                                    PatternRemovalOutcome* outcome) {
  // Cleared first, so a failed call does not leave an earlier result in the caller's object.
  if (outcome != nullptr) *outcome = {};
  auto removed = deletePattern(id, true, lookup);
  if (!removed) return removed.error();
  if (outcome != nullptr) *outcome = std::move(*removed);
  return {};
}

core::Result<PatternRemovalOutcome> Learning::deletePattern(std::string_view id, bool recordCandidateRejection,
                                                            const SourceVersionLookup& /*lookup*/) {
  // The id goes into the safety marker and is read back; bytes that are not
  // UTF-8 come back changed, the read-back would fail and leave a marker
  // that stops the next start.
  if (!core::ValidUTF8(id)) {
    return std::unexpected(
        core::Errorf("delete working knowledge {}: the id is not valid UTF-8; nothing was changed", core::Quote(id)));
  }
  std::lock_guard write(mutationMu);
  if (core::Error err = requireHealthy()) return std::unexpected(err);

  PatternRemovalOutcome outcome;
  std::optional<PatternRejection> tombstone;
  // The tombstone is built before the removal, while the note's topic and sources can still be
  // read. Only a note that is still a candidate yields one.
  if (recordCandidateRejection) {
    std::optional<Pattern> candidate;
    {
      std::lock_guard lock(mu);
      if (Patterns) {
        for (const Pattern& p : *Patterns) {
          if (p.ID == id && p.Status == "candidate") {
            candidate = p;
            break;
          }
        }
      }
    }
    if (candidate) tombstone = candidateRejection(*candidate, outcome);
  }

  std::optional<std::vector<Pattern>> previousPatterns;
  std::vector<PatternRejection> previousRejections;
  noteChange c;
  c.docIDs = {patternDocID(id)};
  c.operation = std::string(kOpDeleteNote) + std::string(id);
  c.snapshotError = "snapshot working knowledge before removal";
  c.writeStore = [&] { return Store->DeleteByDoc(c.docIDs.front()); };
  c.apply = [&] {
    // Both lists are saved because removal may shorten Patterns and lengthen Rejections; undo must
    // put back the pair together.
    previousPatterns = Patterns;
    previousRejections = Rejections;
    removePatternLocked(id, tombstone);
  };
  c.undo = [&] {
    Patterns = std::move(previousPatterns);
    Rejections = std::move(previousRejections);
  };
  if (core::Error err = runNoteChangeLocked(c).err) return std::unexpected(err);
  return outcome;
}

// Gives a tombstone only when each source has a content hash, since a later change of the document
// is recognized by its hash. With A at h1 and B without a hash, the outcome gets a message instead
// and the note is removed without being remembered.
std::optional<PatternRejection> Learning::candidateRejection(const Pattern& candidate, PatternRemovalOutcome& outcome) {
  if (candidate.Status != "candidate") return std::nullopt;
  PatternRejection t = rejectionForPattern(candidate);
  const bool versioned =
      std::all_of(t.Sources.begin(), t.Sources.end(), [](const RejectionSource& s) { return !s.ContentHash.empty(); });
  if (!versioned) {
    outcome.Message = std::string(kRejectionNotRemembered);
    return std::nullopt;
  }
  // A topic of punctuation alone has no canonical text; a tombstone without
  // a topic would fail learning.json's check at the next start.
  if (t.Topic.empty()) return std::nullopt;
  outcome.RejectionRemembered = true;
  return t;
}

// The caller holds mu. Without a tombstone only the note goes, and an unknown id leaves the notes
// unchanged.
void Learning::removePatternLocked(std::string_view id, const std::optional<PatternRejection>& tombstone) {
  if (Patterns) {
    std::vector<Pattern> kept;
    kept.reserve(Patterns->size());
    for (const Pattern& p : *Patterns) {
      if (p.ID != id) kept.push_back(p);
    }
    Patterns = std::move(kept);
  }
  if (tombstone) {
    // Skips a tombstone that is already there, so repeated rejections do not pile up. The new
    // topic is canonical already; the stored one is brought to that form for the comparison.
    const bool stored = std::any_of(Rejections.begin(), Rejections.end(), [&](const PatternRejection& r) {
      return canonicalRejectionTopic(r.Topic) == tombstone->Topic &&
             sameRejectionSources(r.Sources, tombstone->Sources);
    });
    if (!stored) Rejections.push_back(*tombstone);
  }
}

}  // namespace vemo::learning
