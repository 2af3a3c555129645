// A similarity search for the hits a caller may use: its judge drops hits
// (a passage of a document the library no longer records, a lesson that was
// removed) and names, for each, a filter condition that leaves it and the
// points like it out of the next search. When the judge drops hits from a
// full page, the store is asked again with every condition gathered so far
// under "must_not" and a page twice as wide, until the page holds limit kept
// hits or the index has no more: however many dropped points rank above
// them, the hits that may be used are never crowded out, and each further
// search returns only points not yet seen dropped (a dropped point the judge
// cannot name a condition for is outgrown by the doubling page). A search
// the judge leaves whole is one request of limit with the filter unchanged.
//
// Stateless; safe from any thread (each call uses its own judge).
#pragma once

#include <span>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_value.h"
#include "internal/store/point.h"
#include "internal/store/store.h"

namespace vemo::store {

// Tells which hits a search may use, and what leaves the others out.
class HitJudge {
 public:
  virtual ~HitJudge() = default;
  // Whether the hit may be used. When it may not, the judge remembers a
  // condition that matches the hit (and the points dropped for the same
  // reason), unless it has one already.
  virtual bool keep(const Hit& hit) = 0;
  // The conditions remembered so far (filter conditions, each matching
  // points to leave out), or an empty list.
  virtual core::json::Value::Array exclusions() const = 0;
};

// What a kept search did (for tests and benchmarks).
struct KeptSearchStats {
  int searches = 0;
  int64_t hitsRead = 0;  // hits the store returned over every search
  int64_t dropped = 0;   // of them, those the judge dropped
};

// The filter with the conditions under "must_not": added to the filter's own
// "must_not" when it is an object, else the filter (null: none) nested under
// "must". No conditions: the filter unchanged.
Filter WithExclusions(const Filter& filter, const core::json::Value::Array& exclusions);

// At most limit hits the judge keeps, best first (see above). limit <= 0:
// one search of limit, its kept hits. A failed search fails the call with
// the store's error.
core::Result<std::vector<Hit>> SearchKept(const Client& store, std::span<const float> vector, const Filter& filter,
                                          int limit, HitJudge& judge, KeptSearchStats* stats = nullptr);

}  // namespace vemo::store
