// Intake analysis: places a newly summarised document among those already in
// the library. From the document's summary it finds the nearest other
// summaries and links both ways (related_docs), writes a short intake note
// into the manifest record, compares the document with at most two related
// ones and offers each comparison as a candidate working-knowledge note
// (Indexer::OnPattern; in a folder import's batch the note and the
// candidates are held for the batch's end, import_batch.h), and asks the plumbing model, under its own short
// limit, whether a comparison shows a contradiction: that links both ways
// (contradicts) and queues an open question (curiosity).
//
// Everything runs on the calling job's task with the job's own Indexer copy;
// nothing here takes a lock (the link lists rely on the library transaction
// lock). Model replies and stored lists are untrusted: any shape gives an
// error or no change. optionalCuriosityTimeout is a package setting read by
// every intake; change it only while none runs (tests).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"

namespace vemo::indexer {

struct Indexer;

inline constexpr int intakeSearchLimit = 6;
inline constexpr double minRelatedScore = 0.5;
inline constexpr int maxIntakeComparisons = 2;
inline constexpr core::Duration defaultOptionalCuriosityTimeout = 12 * core::Second;

// The limit of one contradiction check.
inline std::atomic<core::Duration> optionalCuriosityTimeout{defaultOptionalCuriosityTimeout};

// "collection" when the trimmed text equals it ignoring case, else "all".
std::string normalizeConnectionScope(std::string_view scope);
// The trimmed, lower-cased text when it is "agreement", "difference" or
// "contradiction", else "connection".
std::string normalizeConnectionCategory(std::string_view category);
// The comparison's instruction line for a normalised category.
std::string_view connectionInstruction(std::string_view category);

// The cancellation rule: ctx's error when ctx is done; err when it is or
// wraps a cancellation; otherwise empty (the failure is not a cancellation
// of the job, and intake goes on).
core::Error intakeCancellation(const core::Context& ctx, const core::Error& err);

// Runs generate on a child of ctx that ends after timeout (12 s when zero or
// negative) and is released when the call returns. The child's deadline is
// not a cancellation of ctx.
core::Result<std::string> runOptionalCuriosity(
    const core::Context& ctx, core::Duration timeout,
    const std::function<core::Result<std::string>(const core::Context&)>& generate);

// Asks the plumbing model in JSON mode whether comparison reveals a genuine
// contradiction, under runOptionalCuriosity's limit.
core::Result<std::string> detectCuriosity(const Indexer& ix, const core::Context& ctx, std::string_view comparison,
                                          core::Duration timeout);

// The retry identity of one candidate note: SHA-256 (64 hex digits) of the
// trimmed topic, the normalised category and each document's id and trimmed
// manifest content hash, joined by zero bytes. Errors: "source manifest is
// unavailable", "source <id> has no current content version".
core::Result<std::string> intakeCandidateKey(const Indexer& ix, std::string_view topic, std::string_view category,
                                             const std::vector<std::string>& docIDs);

// Records that the deferred intake task being run stored the candidate key
// (in its in-flight task file and in ix.intakeStoredCandidates); nothing
// during an import. Errors: "deferred intake identity does not match the
// running source", MarkEnrichCandidateStored's errors.
core::Error recordStoredIntakeCandidate(Indexer& ix, std::string_view docID, std::string_view key);

// The intake analysis of a document (title and system as recorded; summary
// its stored summary text). Failures of the embedding, the search, the note
// or its saving, a comparison, a candidate's storing or the contradiction
// check are reported in the job log and end or skip that work without an
// error. Returned: cancellation; "prepare related-document evidence: %w",
// "prepare contradiction evidence: %w", "prepare candidate retry identity:
// %w", "record stored candidate before remaining intake work: %w" and
// appendEdge's errors.
core::Error intake(Indexer& ix, const core::Context& ctx, std::string_view docID, std::string_view title,
                   std::string_view system, std::string_view summary);

// Intake of a stored document. Errors: "document %s not in the manifest",
// "no summary stored for %q yet", the store's read error, intake's errors.
core::Error IntakeDoc(Indexer& ix, const core::Context& ctx, std::string_view docID);

}  // namespace vemo::indexer
