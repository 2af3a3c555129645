// The check of lesson and note hits against learning.json before use.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/learning/learning.h"
#include "internal/learning/lessons.h"
#include "internal/learning/patterns.h"
#include "internal/store/search_kept.h"

namespace vemo::learning {

namespace {

namespace json = core::json;

std::string_view hitText(const store::PayloadMap& payload, std::string_view key) {
  auto it = payload.find(std::string(key));
  if (it == payload.end() || !it->second.IsString()) return {};
  return it->second.String();
}

// What the point of each lesson and note must hold, by doc id.
class currentLearnedJudge final : public store::HitJudge {
 public:
  void expect(const store::PayloadMap& payload, std::initializer_list<std::string_view> keys) {
    store::PayloadMap& want = want_[std::string(hitText(payload, "doc_id"))];
    for (std::string_view k : keys) {
      auto it = payload.find(std::string(k));
      if (it != payload.end()) want[it->first] = it->second;
    }
  }

  bool keep(const store::Hit& hit) override {
    const std::string_view level = hitText(hit.Payload, "level");
    if (level != "lesson" && level != "pattern") return true;
    const std::string_view doc = hitText(hit.Payload, "doc_id");
    auto it = want_.find(doc);
    bool current = it != want_.end();
    if (current) {
      for (const auto& [key, value] : it->second) {
        auto have = hit.Payload.find(key);
        if (have == hit.Payload.end() || !(have->second == value)) {
          current = false;
          break;
        }
      }
    }
    if (!current && !doc.empty()) dropped_.insert(std::string(doc));
    return current;
  }

  json::Value::Array exclusions() const override {
    if (dropped_.empty()) return {};
    json::Value::Array ids(dropped_.begin(), dropped_.end());
    return {json::Value::NewMap({{"key", json::Value("doc_id")},
                                 {"match", json::Value::NewMap({{"any", json::Value(std::move(ids))}})}})};
  }

 private:
  std::map<std::string, store::PayloadMap, std::less<>> want_;
  std::set<std::string> dropped_;
};

}  // namespace

std::unique_ptr<store::HitJudge> Learning::CurrentLearnedJudge() const {
  std::vector<Lesson> lessons;
  std::vector<Pattern> notes;
  {
    std::lock_guard lock(mu);
    if (Lessons) lessons = *Lessons;
    if (Patterns) notes = *Patterns;
  }
  auto judge = std::make_unique<currentLearnedJudge>();
  // The keys the point builders write that say what the entry is now: a
  // lesson's words and where it applies, a note's words, topic and review
  // state (a paused note's point may still say "validated").
  for (const Lesson& l : lessons) judge->expect(lessonPoint(l, {}).Payload, {"level", "text", "scope"});
  for (const Pattern& n : notes) judge->expect(patternPayload(n), {"level", "text", "title", "status"});
  return judge;
}

}  // namespace vemo::learning
