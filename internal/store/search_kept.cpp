#include "internal/store/search_kept.h"

#include <climits>

namespace vemo::store {

namespace json = core::json;

Filter WithExclusions(const Filter& filter, const json::Value::Array& exclusions) {
  if (exclusions.empty()) return filter;
  if (filter.IsObject()) {
    Filter out = filter;
    json::Value::Array mustNot;
    if (const json::Value* own = filter.Find("must_not")) {
      // A single condition or a list of them.
      if (own->IsArray()) {
        mustNot = own->Items();
      } else if (!own->IsNull()) {
        mustNot.push_back(*own);
      }
    }
    mustNot.insert(mustNot.end(), exclusions.begin(), exclusions.end());
    out.Set("must_not", json::Value(std::move(mustNot)));
    return out;
  }
  json::Value::Members members;
  if (!filter.IsNull()) members.emplace_back("must", json::Value(json::Value::Array{filter}));
  members.emplace_back("must_not", json::Value(exclusions));
  return json::Value::NewMap(std::move(members));
}

core::Result<std::vector<Hit>> SearchKept(const Client& store, std::span<const float> vector, const Filter& filter,
                                          int limit, HitJudge& judge, KeptSearchStats* stats) {
  int fetch = limit;
  for (;;) {
    auto found = store.Search(vector, WithExclusions(filter, judge.exclusions()), fetch);
    if (!found) return found;
    const size_t got = found->size();
    std::vector<Hit> kept;
    kept.reserve(got);
    for (Hit& hit : *found) {
      if (judge.keep(hit)) kept.push_back(std::move(hit));
    }
    if (stats) {
      ++stats->searches;
      stats->hitsRead += static_cast<int64_t>(got);
      stats->dropped += static_cast<int64_t>(got - kept.size());
    }
    // Enough kept, or a page short of what was asked: the index has no more.
    const bool enough = limit <= 0 || kept.size() >= static_cast<size_t>(limit);
    if (enough || got < static_cast<size_t>(fetch) || fetch == INT_MAX) {
      if (limit > 0 && kept.size() > static_cast<size_t>(limit)) kept.resize(static_cast<size_t>(limit));
      return kept;
    }
    // The kept hits come back in the next page; the dropped ones the judge
    // named do not, and the page doubles past those it could not name.
    fetch = fetch > INT_MAX / 2 ? INT_MAX : 2 * fetch;
  }
}

}  // namespace vemo::store
