// The start's check of the search index against the library's record: the
// document points read per document and version and compared with the
// manifest's records, so that damage no safety marker shows (a search index
// that lost or kept passages behind the record's back) leads to the repair.
//
// Thread-safety: CheckLibraryAgainstIndex only reads; it may be called from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/indexer/library_repair.h"
#include "internal/indexer/manifest.h"
#include "internal/store/store.h"

namespace vemo::indexer {

// What the start's check found: the search index's document points read
// per document and version against the library's records, documents
// already listed for re-import (whose passages are known to be incomplete)
// left out of both sides. Each list holds document ids, in id order.
struct LibraryIndexCheck {
  int64_t stored = 0;    // leaf points read
  int64_t recorded = 0;  // passages the records name
  // Documents whose points (passages or summary) have no record.
  std::vector<std::string> unrecorded;
  // Records that name passages of which the search index holds none.
  std::vector<std::string> missing;
  // Records with passages of another version than the record's (by the
  // points' content_hash against the record's Hash).
  std::vector<std::string> otherVersion;
  // Records whose passages are of their version but more or fewer than
  // the record names.
  std::vector<std::string> miscounted;
  bool agree() const { return unrecorded.empty() && missing.empty() && otherVersion.empty() && miscounted.empty(); }
  // One sentence for the report and the terminal: what disagrees, counted.
  std::string Describe() const;
};
// Points read per page by the check: 100,000 passages are a dozen requests.
inline constexpr int kIndexCheckPage = 10'000;
// Reads the leaf points' doc_id and content_hash and the summary points'
// doc_id (no vectors, kIndexCheckPage points a request) and compares them
// with the records: every disagreement of documents and versions is found,
// also when the totals happen to agree. A collection that does not exist
// holds no points. Errors: the store's.
core::Result<LibraryIndexCheck> CheckLibraryAgainstIndex(const store::Client& st,
                                                         const std::vector<DocRecord>& records,
                                                         const std::vector<RecoveryEntry>& listed);

}  // namespace vemo::indexer
