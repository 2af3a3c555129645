// Document links: the lists related_docs and contradicts on a document's
// summary point. Each entry is an object naming one linked document (doc_id,
// title, system and score or question, machine_generated, created_at) with
// the evidence it was made from: both documents' ids and the content hashes
// their manifest records had. A document has at most one entry per linked
// document in each list; an absent list is empty; a value that is not an
// array, or an entry that is not an object, is a damaged list and is refused,
// never repaired.
//
// The lists have no lock of their own: each change reads a summary payload
// and writes one key, which the library transaction lock (held by every job
// that changes the library) keeps from interleaving. The functions run on
// the calling job's task.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_value.h"
#include "internal/indexer/ids.h"
#include "internal/store/point.h"

namespace vemo::indexer {

struct Indexer;

// The most entries one link list keeps. A document similar to much of a
// library would otherwise gain an entry for every later import that finds
// it among its closest documents, and each append (a read and a write of
// the whole list) would cost more the larger the library grew. When an
// append makes a list longer, its weakest entry goes: the lowest score, an
// entry without a score (every contradiction) lower than any with one,
// and among equals the oldest (first in the list). The document the
// dropped entry names keeps its own entry: the lists of the two sides of a
// link are capped apart.
inline constexpr size_t maxDocumentEdges = 50;

// The link lists of a summary point, in this order.
inline constexpr std::array<std::string_view, 2> documentEdgeKeys = {payload::RelatedDocs, payload::Contradicts};

// One stored list value: absent (null pointer) or JSON null gives an empty
// list, an array a copy of its entries (not examined), anything else
// "<key> payload is not an edge list".
core::Result<core::json::Value::Array> documentEdges(const core::json::Value* raw, std::string_view key);

// When a link pair was made and from which document versions.
struct EdgeEvidence {
  std::string CreatedAt;       // now, UTC, RFC 3339 with up to nine fraction digits
  core::json::Value Evidence;  // [{doc_id, content_hash}, ...] in the order of docIDs
};

// The evidence for a link between docIDs: each needs a manifest record with
// a non-blank content hash (the hash is kept as stored). Errors: "manifest is
// unavailable for link evidence", "cannot bind machine-generated link to
// current source <id>".
core::Result<EdgeEvidence> machineEdgeEvidence(const Indexer& ix, const std::vector<std::string>& docIDs);

// Puts edge into list key of the document's summary point: in place of the
// first entry with an equal doc_id (same JSON type and value), else at the
// end, and drops the weakest entry when the list then holds more than
// maxDocumentEdges (nothing is written when that is edge itself). Only that
// key is written. Errors: "read <key> links for <id>: %w",
// "store <key> link for <id>: document summary is unavailable", the list's
// own error, "<key> links for <id> contain an invalid edge", "store <key>
// link for <id>: %w".
core::Error appendEdge(const Indexer& ix, std::string_view docID, std::string_view key, core::json::Value edge);

// Removes, from the summary points of every document not in docIDs, the link
// entries that point at one of docIDs (trimmed, blanks ignored; nothing at
// all when none is left). Returns the changed points as they were before the
// change, for the caller to put back when its own later step fails.
//
// A damaged list or a failed write stops the clean-up, and the points
// changed so far (and the one whose write failed) are written back. When that
// restore fails too, the manifest is marked unhealthy and the error joins the
// failure and "compensation failed (restore reverse document links): %w".
// Errors: "scan document summaries for reverse links: %w", "clean reverse
// links on <owner>: %w", "clean reverse links on <owner>: <key> contains an
// invalid edge".
core::Result<std::vector<store::Point>> RemoveReverseEdgesToDocuments(const Indexer& ix,
                                                                      const std::vector<std::string>& docIDs);

// The clean-up of RemoveReverseEdgesToDocuments over summary points already
// read (same results and compensation), apart from the scan.
core::Result<std::vector<store::Point>> removeReverseEdgesFrom(const Indexer& ix,
                                                               const std::vector<store::Point>& summaries,
                                                               const std::set<std::string, std::less<>>& removed);

}  // namespace vemo::indexer
