// The rules around the answer material search (Agent::
// searchAnswerMaterialContext): the store filter of a route, the collapse of
// passages stored twice, the per-document diversity cap, the merge of
// working notes by score, the acceptance of a rewritten search query, the
// route hint of a direct question, and the check of hits against the
// library's records (a passage is citable only while its document's record
// names its version).
//
// Pure functions over their arguments: safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/core/json_value.h"
#include "internal/store/point.h"
#include "internal/store/search_kept.h"
#include "internal/store/store.h"

namespace vemo::agent {

// {"must": [level condition, concept condition when ids are given, one
// equality per derived entry]}. The level is "doc_summary" only for the
// route "GLOBAL" with derived material allowed, else "leaf".
store::Filter buildFilter(std::string_view route, const std::map<std::string, std::string>& derived,
                          const std::vector<std::string>& conceptIDs, bool allowDerived);

// {"must": [level "pattern", status "validated"]}: the approved working notes.
store::Filter approvedPatternFilter();

// The content hash the library's record of a document names, or nullopt
// when the library has no record of it.
using recordedHashOf = std::function<std::optional<std::string>(std::string_view docID)>;

// The hits without the document points (levels "leaf" and "doc_summary", or
// no level) whose document has no record, or whose content_hash is not the
// record's (a point without one is judged by its document alone): what a
// search index holds beyond the records (a removed document's passages, an
// older version's) is never cited. Other levels (notes, concepts) stay.
// hashOf is asked once per document; order kept.
std::vector<store::Hit> keepRecordedHits(std::vector<store::Hit> hits, const recordedHashOf& hashOf);

// The same rule as a search's judge (store::SearchKept): each document it
// finds unrecorded is left out of the next search by its doc_id, each older
// version by its (doc_id, content_hash); hashOf is asked once per document.
// One search's: not for concurrent use.
class recordedHitJudge final : public store::HitJudge {
 public:
  explicit recordedHitJudge(recordedHashOf hashOf);
  bool keep(const store::Hit& hit) override;
  core::json::Value::Array exclusions() const override;

 private:
  recordedHashOf hashOf_;
  std::unordered_map<std::string, std::optional<std::string>> known_;
  std::set<std::string> unrecorded_;
  std::map<std::string, std::set<std::string>> otherVersions_;
};

// The identity of a stored passage across documents.
struct originalContentKey {
  std::string hash;
  std::string level;
  int64_t chunkIndex = 0;
  friend bool operator==(const originalContentKey&, const originalContentKey&) = default;
};

// A payload chunk index as a whole 64-bit integer: integers that fit and
// whole floating-point numbers; anything else (a fraction, text, a value
// out of range, NaN) is nullopt.
std::optional<int64_t> normalizedChunkIndex(const core::json::Value& value);

// The hits with every later hit of an equal (content_hash, level,
// chunk_index) dropped; a hit lacking part of the key always stays. Order
// kept.
std::vector<store::Hit> collapseEquivalentOriginalHits(std::vector<store::Hit> hits);

// At most 3 hits of one document (doc_id; hits without one never group) in
// the first pass, then the hits set aside in order until limit. limit ≤ 0 or
// ≥ the hit count returns the hits unchanged.
std::vector<store::Hit> diversifyOriginalHits(std::vector<store::Hit> hits, int limit);

// a then b, stably sorted by score, best first, cut to limit when limit > 0.
std::vector<store::Hit> mergeHits(const std::vector<store::Hit>& a, const std::vector<store::Hit>& b, int limit);

// The search normal forms tried in one question.
using searchQuerySet = std::unordered_set<std::string>;

// The trimmed candidate when it has 1 to 500 bytes and its search normal
// form is not empty, differs from the current query's and is not in seen
// (which then gains it); otherwise nullopt and seen unchanged.
std::optional<std::string> nextSearchRewrite(std::string_view current, std::string_view candidate,
                                             searchQuerySet& seen);

// True for a direct question: it starts with "@", contains "according to"
// or a double quotation mark (", “, ”), or starts with one of "who ",
// "what ", "when ", "where ", "which ", "does ", "did ", "is ", "are ",
// "was ", "were ", "how many ", "how much " (trimmed, lower-cased).
bool prefersLocalRoute(std::string_view question);

}  // namespace vemo::agent
