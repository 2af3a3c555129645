// Identifiers and the point payload schema of the one vector-store
// collection: document ids from identity origins, content hashes, the point
// ids of a document's passages and summary, the point levels and the payload
// keys every writer uses. Pure functions and constants, safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vemo::indexer {

// The first 16 bytes of the SHA-256 digest of origin's bytes, as 32
// lower-case hex digits. No trimming or case folding: normalising an origin
// is the job of whoever builds it.
std::string DocIDFor(std::string_view origin);

// The SHA-256 digest of text's bytes as 64 lower-case hex digits. A
// document's content hash is taken over its text trimmed of surrounding
// white space; callers decide what they hash.
std::string HashContent(std::string_view text);

// The point id of passage n of a document (n = -1: its summary point):
// "%s-%s-%s-%s-%08x%04x" of the document id's characters 0-7, 8-11, 12-15,
// 16-19, the 32-bit value n+1 and 0. docID must have at least 20 characters.
std::string pointID(std::string_view docID, int n);

// Point levels (payload key "level").
inline constexpr std::string_view LevelLeaf = "leaf";
inline constexpr std::string_view LevelDocSummary = "doc_summary";
inline constexpr std::string_view LevelConceptStaging = "concept_staging";
inline constexpr std::string_view LevelConcept = "concept";
inline constexpr std::string_view LevelConceptRetired = "concept_retired";
inline constexpr std::string_view LevelLesson = "lesson";
inline constexpr std::string_view LevelPattern = "pattern";
inline constexpr std::string_view LevelZUEvent = "zu_event";

// The levels that are not documents (lesson, pattern, concept, zu_event)
// are listed once, in store::DerivedLevels.

// "doc_id" prefixes of the levels that are not documents.
inline constexpr std::string_view ConceptDocIDPrefix = "concept-";
inline constexpr std::string_view LessonDocIDPrefix = "lesson-";
inline constexpr std::string_view PatternDocIDPrefix = "pattern-";
inline constexpr std::string_view ZUEventDocIDPrefix = "zu-event-";

// Source types of documents.
inline constexpr std::string_view SourceTypeBook = "book";
inline constexpr std::string_view SourceTypeWeb = "web";

// Fixed "section_path" values.
inline constexpr std::string_view SummarySectionPath = "(document summary)";
inline constexpr std::string_view ConceptSectionPath = "(concept)";
inline constexpr std::string_view PatternSectionPath = "(working knowledge)";

// Payload keys. Leaf points carry exactly the 14 in LeafPayloadKeys;
// summary points the first 12 of them when written, then "perspective",
// "collection" and the link lists.
namespace payload {
inline constexpr std::string_view DocID = "doc_id";
inline constexpr std::string_view SourceType = "source_type";
inline constexpr std::string_view Title = "title";
inline constexpr std::string_view URL = "url";
inline constexpr std::string_view Origin = "origin";
inline constexpr std::string_view SectionPath = "section_path";
inline constexpr std::string_view ChunkIndex = "chunk_index";
inline constexpr std::string_view Level = "level";
inline constexpr std::string_view Text = "text";
inline constexpr std::string_view ContentHash = "content_hash";
inline constexpr std::string_view Date = "date";
inline constexpr std::string_view System = "system";
inline constexpr std::string_view Perspective = "perspective";
inline constexpr std::string_view Collection = "collection";
// Summary points: links made by intake analysis.
inline constexpr std::string_view RelatedDocs = "related_docs";
inline constexpr std::string_view Contradicts = "contradicts";
// Concept layer.
inline constexpr std::string_view ConceptID = "concept_id";
inline constexpr std::string_view ConceptIDNext = "concept_id_next";
inline constexpr std::string_view CID = "cid";
inline constexpr std::string_view ChunkCount = "chunk_count";
inline constexpr std::string_view MemberPointIDs = "member_point_ids";
inline constexpr std::string_view ConceptBuildID = "concept_build_id";
// Lessons.
inline constexpr std::string_view Scope = "scope";
inline constexpr std::string_view LessonID = "lesson_id";
// Working-knowledge notes.
inline constexpr std::string_view Status = "status";
inline constexpr std::string_view SourceDocIDs = "source_doc_ids";
inline constexpr std::string_view SourceRefs = "source_refs";
inline constexpr std::string_view Provider = "provider";
inline constexpr std::string_view Model = "model";
inline constexpr std::string_view EvidenceBasis = "evidence_basis";
inline constexpr std::string_view Category = "category";
inline constexpr std::string_view OwnerConfidence = "owner_confidence";
inline constexpr std::string_view Tags = "tags";
inline constexpr std::string_view ReviewNote = "review_note";
inline constexpr std::string_view StaleReason = "stale_reason";
inline constexpr std::string_view PausedFrom = "paused_from";
// Guide events.
inline constexpr std::string_view ZUKind = "zu_kind";
inline constexpr std::string_view ZUDetail = "zu_detail";
inline constexpr std::string_view ZUAt = "zu_at";
}  // namespace payload

// The keys of a freshly written leaf point, in table order.
inline constexpr std::array<std::string_view, 14> LeafPayloadKeys = {
    payload::DocID,       payload::SourceType, payload::Title,       payload::URL,       payload::Origin,
    payload::SectionPath, payload::ChunkIndex, payload::Level,       payload::Text,      payload::ContentHash,
    payload::Date,        payload::System,     payload::Perspective, payload::Collection};

// The keys a summary point carries when first written.
inline constexpr std::array<std::string_view, 12> SummaryPayloadKeys = {
    payload::DocID,  payload::SourceType,  payload::Title,      payload::URL,
    payload::Origin, payload::SectionPath, payload::ChunkIndex, payload::Level,
    payload::Text,   payload::ContentHash, payload::Date,       payload::System};

}  // namespace vemo::indexer
