// Working-knowledge notes: short statements drawn from the person's sources
// that wait for review before they may shape answers. Each note is a record
// in learning.json and one vector-store point of level "pattern" (point id =
// note id, doc id "pattern-" + id). Here are the pure helpers that the note,
// review and proposal operations of Learning (learning.h) share: the point's
// payload, confidence and category normalisation, tag cleaning, canonical
// topic keys, rejection tombstones and the source-currency check.
// Stateless; safe from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/learning/learning.h"
#include "internal/store/point.h"

namespace vemo::indexer {
class Manifest;
}

namespace vemo::learning {

// The stale-source message: a note's stale reason after a refused approval,
// the refusal's error text and the mark on stale proposals (96 bytes).
inline constexpr std::string_view kStaleSourceMessage =
    "a source of this note changed/was removed since it was drafted \u2014 re-draft from current sources";

// The reason of the CandidateNotStoredError for a candidate a tombstone
// covers.
inline constexpr std::string_view kTombstoneRefusal =
    "the owner rejected this topic from the same unchanged source versions";

// The outcome message of removing a candidate without recorded versions.
inline constexpr std::string_view kRejectionNotRemembered =
    "Removed. This rejection will not be remembered, because the note did not record which version of its "
    "sources it came from.";

// "pattern-" + id: the doc id of a note's point.
std::string patternDocID(std::string_view id);

// The note's point payload (twenty keys): level, text, title, system,
// status, doc_id, section_path, source_doc_ids, source_refs, origin,
// provider, model, evidence_basis, category, owner_confidence, tags,
// review_note, stale_reason, paused_from and date (the local day now).
store::PayloadMap patternPayload(const Pattern& note);

// The confidence snapped to a band: 20, 40, 60, 80 or 100. 0 or less is
// unset: 60 for a "validated" note, else 20; 81 to 99 give 80.
int64_t normalizeOwnerConfidence(int64_t confidence, std::string_view status);

// One of insight, agreement, procedure, connection, definition, difference,
// contradiction: the category trimmed and lower-cased when it is one of
// them, else "connection" when a trimmed tag folds to "connection", else
// "insight".
std::string normalizeWorkingCategory(std::string_view category, const std::vector<std::string>& tags);

// Tags trimmed, blanks and case-insensitive repeats dropped (the first
// spelling kept), at most 12.
std::vector<std::string> cleanTags(const std::vector<std::string>& tags);

// The topic in NFC with punctuation dropped, white space collapsed to single
// spaces and every other character lower-cased.
std::string canonicalTopicText(std::string_view topic);
// The canonical text, except that a topic of exactly two non-empty sides
// around "×" gives the two sides in byte order joined by " × ".
std::string canonicalRejectionTopic(std::string_view topic);

// The note's tombstone: its canonical rejection topic and one source per
// named document (refs win, later refs over earlier), sorted by doc id.
PatternRejection rejectionForPattern(const Pattern& note);
bool sameRejectionSourceIDs(const std::vector<RejectionSource>& a, const std::vector<RejectionSource>& b);
bool sameRejectionSources(const std::vector<RejectionSource>& a, const std::vector<RejectionSource>& b);

// The tombstone rule for a new source-derived candidate: refused when a
// stored tombstone has its topic and exactly its document versions; kept
// are the tombstones minus those with its topic and documents but other
// versions (the whole list, unchanged, when refused).
struct tombstoneVerdict {
  std::vector<PatternRejection> kept;
  bool refused = false;
};
tombstoneVerdict applyRejectionTombstones(const std::vector<PatternRejection>& tombstones, const Pattern& note);

// True only when there is a ref and a lookup, every ref names a known
// document at its current hash (compared trimmed), and every document id is
// covered by a ref.
bool sourceRefsCurrent(const std::optional<std::vector<std::string>>& docIDs, const std::vector<SourceRef>& refs,
                       const SourceVersionLookup& lookup);

// The JSON name of the first field of the note that is not valid UTF-8 (the
// JSON writer would not keep it byte for byte), or empty.
std::string patternNotUTF8Field(const Pattern& note);

// The first lookup, or none.
SourceVersionLookup firstSourceVersionLookup(std::span<const SourceVersionLookup> lookups);

// The lookup the server builds: a document's manifest hash; not known when
// the manifest has no record or there is no manifest.
SourceVersionLookup manifestSourceVersionLookup(std::shared_ptr<const indexer::Manifest> manifest);

}  // namespace vemo::learning
