// The ingest pipeline: one source's extracted text becomes a document of the
// library. It decides whether the source is new, changed, unchanged or an
// exact copy of another document, cuts the text into passages, embeds them
// in batches of 16 (stored vectors of unchanged passages are reused) with a
// rest between batches, replaces the document's points inside the
// manifest's cross-store transaction, writes the manifest record, puts the
// previous state back when a step after the first change fails, and then
// summarises and analyses the document or queues that work for idle time.
//
// Runs on the task of one import job with the job's own Indexer copy (its
// `seen` set holds the passage keys stored by the job); not safe for
// concurrent use of one Indexer. The manifest, clients and knowledge systems
// it reaches through the copy guard themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/sources/extract.h"
#include "internal/sources/source_identity.h"

namespace vemo::indexer {

// The key of a passage: HashContent of its words (split at white space)
// joined by single spaces and lower-cased. Passages that differ only in
// white space or letter case share a key.
std::string chunkKey(std::string_view text);

// The text unchanged when it holds no '#'; otherwise each line loses its
// leading '#' run and the spaces and tabs after it (repeatedly while the
// line still starts with '#'), and the joined lines are trimmed.
std::string textWithoutHeadingMarkers(std::string_view text);

// The relative path of an "upload://<namespace>/<path>" origin, or nullopt
// when origin is not of that form.
std::optional<std::string> uploadOriginRelativePath(std::string_view origin);

// Reports that a stored document was replaced; for an upload also how to
// keep both versions (the previous record's id and hash).
void reportReplacement(const Indexer& ix, std::string_view title, std::string_view origin, const DocRecord& previous);

// Imports one source. sourceType is "book" or "web"; identity gives the
// identity origin (the document id) and the display origin; url goes into
// every point; snapshot, when given, proves before each change that the file
// read is still the file on disk. Success also for a skipped source
// (unchanged, exact duplicate, nothing to store): callers tell imports from
// skips by the manifest record before and after.
//
// Nothing changes before the first batch of vectors is computed and the
// transaction begun. A failure after the first change puts the previous
// points and links back; when that fails too, the manifest is marked
// unhealthy and the error wraps ErrReplacementRollback. The transaction's
// marker stays on disk while the manifest is unhealthy, and the error then
// carries "import transaction marker retained for recovery: ...". A
// returned error can accompany a document that was stored completely (a
// failed intake analysis, a cancelled summary, an unfinished transaction).
//
// A passage's key joins ix.seen only once its document's record is written
// and kept; repeats are dropped against ix.seen and the document's own keys.
core::Error ingest(Indexer& ix, const core::Context& ctx, std::string_view title, std::string_view sourceType,
                   const sources::SourceIdentity& identity, std::string_view url, std::string_view text,
                   std::shared_ptr<const sources::sourceSnapshot> snapshot);

}  // namespace vemo::indexer
