// The JSON forms of the learning records: learning.json, its safety marker,
// and the records inside them (also the API replies). Kept apart from
// learning.h so that only the code that encodes or decodes pays for the
// JSON templates. Stateless.
#pragma once

#include <tuple>

#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/learning/learning.h"

namespace vemo::core::json {

// Maps the learning records to JSON by pairing each key string with a pointer to the member that
// holds its value. The specializations hold no data of their own: a Fields() call builds a tuple
// of these pairs from member pointers alone, so it needs no record instance. The key strings are
// the stored form. A member can be renamed freely, but a changed key no longer matches files
// already written under the old one. Keys flagged OmitEmpty are the ones a record can do without
// when it has no value for them.
template <>
struct Record<learning::Lesson> {
  static constexpr std::string_view Name = "Lesson";
  static auto Fields() {
    using T = learning::Lesson;
    return std::tuple{Field("id", &T::ID), Field("text", &T::Text), Field("scope", &T::Scope),
                      Field("created", &T::Created)};
  }
};

template <>
struct Record<learning::SourceRef> {
  static constexpr std::string_view Name = "SourceRef";
  static auto Fields() {
    using T = learning::SourceRef;
    // Only doc_id is unflagged, so a reference that knows nothing but its document is still a
    // complete record.
    return std::tuple{Field("doc_id", &T::DocID),
                      Field("title", &T::Title, OmitEmpty),
                      Field("section", &T::Section, OmitEmpty),
                      Field("content_hash", &T::ContentHash, OmitEmpty),
                      Field("excerpt", &T::Excerpt, OmitEmpty),
                      Field("basis", &T::Basis, OmitEmpty)};
  }
};

template <>
struct Record<learning::Pattern> {
  static constexpr std::string_view Name = "Pattern";
  static auto Fields() {
    using T = learning::Pattern;
    // The repair uses id both to derive the note's document id and as the id of the point it
    // writes back, so a note that loses its id through this mapping no longer matches its point in
    // the vector store.
    return std::tuple{Field("id", &T::ID),
                      Field("topic", &T::Topic),
                      Field("text", &T::Text),
                      Field("systems", &T::Systems),
                      Field("doc_ids", &T::DocIDs),
                      Field("source_refs", &T::SourceRefs, OmitEmpty),
                      Field("origin", &T::Origin, OmitEmpty),
                      Field("provider", &T::Provider, OmitEmpty),
                      Field("model", &T::Model, OmitEmpty),
                      Field("evidence_basis", &T::EvidenceBasis, OmitEmpty),
                      Field("category", &T::Category, OmitEmpty),
                      Field("owner_confidence", &T::OwnerConfidence, OmitEmpty),
                      Field("tags", &T::Tags, OmitEmpty),
                      Field("review_note", &T::ReviewNote, OmitEmpty),
                      Field("reviewed_at", &T::ReviewedAt, OmitEmpty),
                      Field("stale_reason", &T::StaleReason, OmitEmpty),
                      Field("paused_from", &T::PausedFrom, OmitEmpty),
                      Field("status", &T::Status),
                      Field("created", &T::Created)};
  }
};

template <>
struct Record<learning::RejectionSource> {
  static constexpr std::string_view Name = "RejectionSource";
  static auto Fields() {
    using T = learning::RejectionSource;
    // Unlike in SourceRef, content_hash carries no OmitEmpty here, so the key belongs to the form
    // even when the hash is empty.
    return std::tuple{Field("doc_id", &T::DocID), Field("content_hash", &T::ContentHash)};
  }
};

template <>
struct Record<learning::PatternRejection> {
  static constexpr std::string_view Name = "PatternRejection";
  static auto Fields() {
    using T = learning::PatternRejection;
    // A rejection carries no note id: topic and sources are all that remains to recognize it by.
    return std::tuple{Field("topic", &T::Topic), Field("sources", &T::Sources)};
  }
};

template <>
struct Record<learning::Proposal> {
  static constexpr std::string_view Name = "Proposal";
  static auto Fields() {
    using T = learning::Proposal;
    // The lesson, policy and pattern keys are flagged one by one, so a proposal carries just the
    // content it has, while kind and summary stay in the form.
    return std::tuple{Field("id", &T::ID),
                      Field("kind", &T::Kind),
                      Field("summary", &T::Summary),
                      Field("lesson", &T::Lesson, OmitEmpty),
                      Field("policy", &T::Policy, OmitEmpty),
                      Field("pattern", &T::Pattern, OmitEmpty),
                      Field("created", &T::Created)};
  }
};

template <>
struct Record<learning::learningDisk> {
  static constexpr std::string_view Name = "learningDisk";
  static auto Fields() {
    using T = learning::learningDisk;
    // The root object of learning.json. Of its lists, only rejections is flagged OmitEmpty;
    // lessons, patterns and proposals keep their keys when empty.
    return std::tuple{Field("schema_version", &T::SchemaVersion), Field("lessons", &T::Lessons),
                      Field("patterns", &T::Patterns), Field("proposals", &T::Proposals),
                      Field("rejections", &T::Rejections, OmitEmpty)};
  }
};

template <>
struct Record<learning::learningUnsafeMarker> {
  static constexpr std::string_view Name = "learningUnsafeMarker";
  static auto Fields() {
    using T = learning::learningUnsafeMarker;
    // The repair reads operation to learn which change was cut short: for a removal it is a fixed
    // prefix followed by the entry's id, and the rest after the prefix is taken as that id. When
    // operation is empty, the repair reports the trimmed reason instead and completes no removal.
    return std::tuple{Field("schema_version", &T::SchemaVersion),
                      Field("kind", &T::Kind, OmitEmpty),
                      Field("token", &T::Token, OmitEmpty),
                      Field("operation", &T::Operation, OmitEmpty),
                      Field("reason", &T::Reason),
                      Field("recorded_at", &T::RecordedAt)};
  }
};

}  // namespace vemo::core::json
