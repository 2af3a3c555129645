/*
 * Gathers the passages an answer may draw on and decides which search hits survive. The route and
 * scope become a store filter, a judge compares document hits with the manifest's recorded hashes,
 * and the survivors are collapsed, spread over documents and cut to the limit. Approved patterns
 * from the learning store may then be merged in by score. Judging has to come before collapsing,
 * because collapsing keeps the first of several equal copies. Pure helpers for search rewrites and
 * route choice complete the set.
 */
#include "internal/agent/answer_material.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <unordered_map>

#include "internal/agent/agent.h"
#include "internal/agent/search_query.h"
#include "internal/core/strings.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/store/search_kept.h"
#include "internal/store/store.h"

namespace vemo::agent {

namespace json = core::json;

namespace {

// Hits of one document kept in the first pass of the diversity step.
constexpr int kMaxHitsPerDocument = 3;

// Builds one condition that holds when the payload field equals at least one of the values. The
// callers here pass at least one value and skip the condition when they have none.
json::Value matchAny(std::string key, const std::vector<std::string>& values) {
  json::Value::Array any;
  any.reserve(values.size());
  for (const auto& v : values) any.emplace_back(v);
  return json::Value::NewMap(
      {{"key", json::Value(std::move(key))}, {"match", json::Value::NewMap({{"any", json::Value(std::move(any))}})}});
}

json::Value matchValue(std::string key, json::Value value) {
  return json::Value::NewMap(
      {{"key", json::Value(std::move(key))}, {"match", json::Value::NewMap({{"value", std::move(value)}})}});
}

// The pointer refers into the hit's payload, so it must not be used once the hit has been moved or
// changed. A missing field and a non-text field both give null.
const std::string* payloadText(const store::Hit& hit, std::string_view key) {
  auto it = hit.Payload.find(std::string(key));
  if (it == hit.Payload.end() || !it->second.IsString()) return nullptr;
  return &it->second.String();
}

// Multiplying by 31 between fields makes their order count. A collision costs only an extra
// comparison, since the set still tests keys for equality.
struct contentKeyHash {
  size_t operator()(const originalContentKey& k) const noexcept {
    size_t h = std::hash<std::string>{}(k.hash);
    h = h * 31 + std::hash<std::string>{}(k.level);
    return h * 31 + std::hash<int64_t>{}(k.chunkIndex);
  }
};

}  // namespace

store::Filter buildFilter(std::string_view route, const std::map<std::string, std::string>& derived,
                          const std::vector<std::string>& conceptIDs, bool allowDerived) {
  json::Value::Array must;
  must.reserve(2 + derived.size());
  // Summaries are searched only for GLOBAL with derived material allowed; GLOBAL without it falls
  // back to leaf passages. All conditions go under "must", so each added one narrows the search.
  must.push_back(matchAny("level", {route == "GLOBAL" && allowDerived ? "doc_summary" : "leaf"}));
  if (!conceptIDs.empty()) must.push_back(matchAny("concept_id", conceptIDs));
  for (const auto& [key, value] : derived) must.push_back(matchValue(key, json::Value(value)));
  return json::Value::NewMap({{"must", json::Value(std::move(must))}});
}

store::Filter approvedPatternFilter() {
  return store::EqualsFilter({{"level", json::Value("pattern")}, {"status", json::Value("validated")}});
}

// Brings the number forms to one type so that equal indexes compare equal: signed 3, unsigned 3
// and 3.0 all give 3. A value such as 3.5 or 2^63 gives none instead of being rounded, which could
// make different chunks look alike.
std::optional<int64_t> normalizedChunkIndex(const json::Value& value) {
  if (!value.IsNumber()) return std::nullopt;
  switch (value.numberForm()) {
    case json::Value::NumberForm::Int:
      return value.rawInt();
    case json::Value::NumberForm::Uint:
      if (value.rawUint() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(value.rawUint());
    case json::Value::NumberForm::Float: {
      const double f = value.Float64();
      // -2^63 ≤ f < 2^63, whole; NaN fails both comparisons.
      if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return std::nullopt;
      if (std::trunc(f) != f) return std::nullopt;
      return static_cast<int64_t>(f);
    }
  }
  return std::nullopt;
}

// Keeps the first hit for each content hash, level and chunk index, so input sorted best first
// keeps the best copy. Two files with identical content thus yield each chunk once. A hit lacking
// one of the three values is kept, as its equality can't be established.
std::vector<store::Hit> collapseEquivalentOriginalHits(std::vector<store::Hit> hits) {
  if (hits.size() < 2) return hits;
  std::unordered_set<originalContentKey, contentKeyHash> seen;
  seen.reserve(hits.size());
  std::vector<store::Hit> out;
  out.reserve(hits.size());
  for (store::Hit& hit : hits) {
    const std::string* hash = payloadText(hit, "content_hash");
    const std::string* level = payloadText(hit, "level");
    auto chunk = hit.Payload.find("chunk_index");
    std::optional<int64_t> index;
    if (chunk != hit.Payload.end()) index = normalizedChunkIndex(chunk->second);
    if (hash && !hash->empty() && level && !level->empty() && index) {
      // The key copies both strings before the hit is moved below, so the set never refers into a
      // moved payload.
      if (!seen.insert(originalContentKey{*hash, *level, *index}).second) continue;
    }
    out.push_back(std::move(hit));
  }
  return out;
}

recordedHitJudge::recordedHitJudge(recordedHashOf hashOf) : hashOf_(std::move(hashOf)) {}

// Judges one hit and also remembers the reason for a refusal, which exclusions later turns into
// filter conditions. A missing level counts as a document, while other levels such as "pattern"
// pass without a manifest lookup.
bool recordedHitJudge::keep(const store::Hit& hit) {
  const std::string* level = payloadText(hit, "level");
  const bool document = !level || level->empty() || *level == "leaf" || *level == "doc_summary";
  if (!document) return true;
  const std::string* doc = payloadText(hit, "doc_id");
  // A document point without its document names nothing to leave out: the
  // search's growing page outgrows it.
  if (!doc || doc->empty()) return false;
  // Absent records are cached too, so each document is looked up once per judge and gets the same
  // verdict basis throughout, even if the manifest changes meanwhile.
  auto it = known_.find(*doc);
  if (it == known_.end()) it = known_.emplace(*doc, hashOf_(*doc)).first;
  if (!it->second) {
    unrecorded_.insert(*doc);
    return false;
  }
  // Every passage written carries its version; one without it has nothing
  // to disagree with.
  const std::string* hash = payloadText(hit, "content_hash");
  if (!hash || *hash == *it->second) return true;
  otherVersions_[*doc].insert(*hash);
  return false;
}

// Describes the points refused so far, so that a further search can leave them out.
json::Value::Array recordedHitJudge::exclusions() const {
  json::Value::Array out;
  if (!unrecorded_.empty()) out.push_back(matchAny("doc_id", {unrecorded_.begin(), unrecorded_.end()}));
  for (const auto& [doc, hashes] : otherVersions_) {
    // Document and version must match together: excluding the hash alone would also hide another
    // document that has the same content.
    json::Value::Array both{matchValue("doc_id", json::Value(doc)),
                            matchAny("content_hash", {hashes.begin(), hashes.end()})};
    out.push_back(json::Value::NewMap({{"must", json::Value(std::move(both))}}));
  }
  return out;
}

std::vector<store::Hit> keepRecordedHits(std::vector<store::Hit> hits, const recordedHashOf& hashOf) {
  recordedHitJudge judge(hashOf);
  std::vector<store::Hit> out;
  out.reserve(hits.size());
  for (store::Hit& hit : hits) {
    if (judge.keep(hit)) out.push_back(std::move(hit));
  }
  return out;
}

// Takes hits in their given order, at most three per document, then fills remaining places from
// those set aside. With limit 5 and hits A A A A A B, the first pass gives A A A B and the second
// adds one more A, so the result need not be in score order. A limit of zero or less, or one not
// below the number of hits, returns the list unchanged.
std::vector<store::Hit> diversifyOriginalHits(std::vector<store::Hit> hits, int limit) {
  if (limit <= 0 || static_cast<size_t>(limit) >= hits.size()) return hits;
  const size_t want = static_cast<size_t>(limit);
  std::unordered_map<std::string, int> perGroup;
  std::vector<store::Hit> selected;
  std::vector<size_t> setAside;
  selected.reserve(want);
  for (size_t i = 0; i < hits.size(); ++i) {
    const std::string* doc = payloadText(hits[i], "doc_id");
    // The index gives each hit without a document its own group, so such hits are never capped
    // against one another.
    std::string group = doc && !doc->empty() ? *doc : "__unscoped_" + std::to_string(i);
    int& count = perGroup[group];
    if (count >= kMaxHitsPerDocument) {
      setAside.push_back(i);
      continue;
    }
    ++count;
    selected.push_back(std::move(hits[i]));
    if (selected.size() == want) return selected;
  }
  for (size_t i : setAside) {
    if (selected.size() == want) break;
    selected.push_back(std::move(hits[i]));
  }
  return selected;
}

std::vector<store::Hit> mergeHits(const std::vector<store::Hit>& a, const std::vector<store::Hit>& b, int limit) {
  std::vector<store::Hit> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  std::stable_sort(out.begin(), out.end(), [](const store::Hit& x, const store::Hit& y) { return x.Score > y.Score; });
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

// Accepts a rewrite only if its normalised form differs from the current query and from those in
// seen, which stops a loop of equivalent searches. Only an accepted rewrite is added to seen; the
// caller gets the trimmed original wording, not the normalised form.
std::optional<std::string> nextSearchRewrite(std::string_view current, std::string_view candidate,
                                             searchQuerySet& seen) {
  constexpr size_t kMaxRewriteBytes = 500;
  const std::string_view c = core::TrimSpace(candidate);
  if (c.empty() || c.size() > kMaxRewriteBytes) return std::nullopt;
  std::string normal = normalizeSearchQuery(c);
  if (normal.empty() || normal == normalizeSearchQuery(current) || seen.contains(normal)) return std::nullopt;
  seen.insert(std::move(normal));
  return std::string(c);
}

// The space ending each prefix demands a whole word, so "who wrote it" matches but "whose idea"
// does not. Quotation marks count anywhere in the question, "@" only at its start.
bool prefersLocalRoute(std::string_view question) {
  static constexpr std::string_view kPrefixes[] = {"who ", "what ", "when ", "where ", "which ",    "does ",    "did ",
                                                   "is ",  "are ",  "was ",  "were ",  "how many ", "how much "};
  const std::string q = core::ToLower(core::TrimSpace(question));
  if (q.starts_with('@')) return true;
  if (core::Contains(q, "according to")) return true;
  if (core::Contains(q, "\"") || core::Contains(q, "\u201c") || core::Contains(q, "\u201d")) return true;
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes), [&](std::string_view p) { return q.starts_with(p); });
}

materialSearch Agent::searchAnswerMaterialContext(const core::Context& ctx, std::span<const float> vector,
                                                  std::string_view route,
                                                  const std::map<std::string, std::string>& derived,
                                                  const std::vector<std::string>& conceptIDs, bool allowDerived,
                                                  int limit) const {
  const store::Filter filter = buildFilter(route, derived, conceptIDs, allowDerived);
  // Fetches three times the limit, 30 for 10, to leave spares for the duplicates and capped hits
  // dropped below. The clamp keeps the multiplication from overflowing.
  const int fetch = limit > 0 ? (limit > INT_MAX / 3 ? INT_MAX : 3 * limit) : limit;
  // Only passages the records name are collapsed and diversified, so a
  // removed document's copy of a recorded passage never hides it and the
  // limit is filled from what may be cited.
  auto found = searchRecordedPassages(vector, filter, fetch);
  if (!found) return {{}, found.error()};
  std::vector<store::Hit> hits = diversifyOriginalHits(collapseEquivalentOriginalHits(std::move(*found)), limit);
  // The pattern filter carries no derived conditions, so a search narrowed by them returns
  // passages only.
  if (!allowDerived || !derived.empty() || !Learning) return {std::move(hits), {}};

  learning::influenceRead read = Learning->beginInfluenceReadContext(ctx);
  // A refused read still returns the passages, whereas a failed note search below returns its
  // error without them.
  if (!read.granted()) return {std::move(hits), {}};
  // Only notes learning.json holds now, approved, with the words the
  // points carry.
  std::unique_ptr<store::HitJudge> current = Learning->CurrentLearnedJudge();
  auto notes = store::SearchKept(*Store, vector, approvedPatternFilter(), limit, *current);
  // Held until the search has finished using the judge, then released before the error check so
  // both outcomes give it up early.
  read.release();
  if (!notes) return {{}, notes.error()};
  return {mergeHits(hits, *notes, limit), {}};
}

core::Result<std::vector<store::Hit>> Agent::searchRecordedPassages(std::span<const float> vector,
                                                                    const core::json::Value& filter, int limit,
                                                                    store::KeptSearchStats* stats) const {
  // Without a manifest there is nothing to judge against: hits come back as found and stats is
  // left untouched.
  if (!Manifest) return Store->Search(vector, filter, limit);
  recordedHitJudge judge(recordedHashLookup());
  return store::SearchKept(*Store, vector, filter, limit, judge, stats);
}

// The lookup holds its own copy of the Manifest handle and uses it without a null test, so the
// callers here check Manifest first.
std::function<std::optional<std::string>(std::string_view docID)> Agent::recordedHashLookup() const {
  return [manifest = Manifest](std::string_view docID) -> std::optional<std::string> {
    std::optional<indexer::DocRecord> record = manifest->Get(docID);
    if (!record) return std::nullopt;
    return std::move(record->Hash);
  };
}

// Filters hits already fetched, so the result may be shorter than the input; nothing is searched
// to replace those dropped.
std::vector<store::Hit> Agent::keepRecordedPassages(std::vector<store::Hit> hits) const {
  if (!Manifest) return hits;
  return keepRecordedHits(std::move(hits), recordedHashLookup());
}

}  // namespace vemo::agent
