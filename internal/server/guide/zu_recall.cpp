#include "internal/server/guide/zu_recall.h"

#include <algorithm>
#include <map>

#include "internal/core/crypto.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"

namespace vemo::server {

const std::vector<zuNoticeKind>& zuNoticeKinds() {
  static const std::vector<zuNoticeKind> kinds = {
      {"screen", "Screens you opened", "The name of the screen and when you opened it."},
      {"question", "Questions you asked",
       "The question in your own words and the evidence mode it was asked in. Not the answer, and no line of any "
       "source. A question longer than a short line is not kept at all, in case it holds text pasted out of a "
       "document."},
      {"answer", "Answers you received",
       "That an answer came back, how many sources it carried, and the evidence mode. No answer text and no source "
       "text."},
      {"citation", "Passages you opened", "The title of the source whose passage you opened. Not the passage."},
      {"proposal", "Proposals you accepted or declined", "What ZU offered, and which way you decided."},
      {"filing", "Filing you chose", "Which collection you put sources on, and how many."},
      {"instruction", "Instructions you added or retired",
       "That an instruction was added or retired, and its first words."},
      {"import", "Imports you started",
       "The file, folder or address you submitted. Nothing that was read from it."},
  };
  return kinds;
}

namespace {

const std::map<std::string_view, const zuNoticeKind*>& kindIndex() {
  static const std::map<std::string_view, const zuNoticeKind*> index = [] {
    std::map<std::string_view, const zuNoticeKind*> m;
    for (const zuNoticeKind& k : zuNoticeKinds()) m.emplace(k.Kind, &k);
    return m;
  }();
  return index;
}

// Built while the program starts, before any request is served.
[[maybe_unused]] const bool kindIndexBuilt = !kindIndex().empty();

}  // namespace

const zuNoticeKind* zuNoticeKindByName(std::string_view kind) {
  const auto& index = kindIndex();
  auto it = index.find(kind);
  return it == index.end() ? nullptr : it->second;
}

std::string zuEventTime(const core::Time& t) { return t.UTC().Format(core::RFC3339Nano); }

std::string zuEventPointID(const ZUEvent& e) {
  std::string data = e.Kind;
  data += '\0';
  data += e.What;
  data += '\0';
  data += e.Detail;
  data += '\0';
  data += zuEventTime(e.At);
  std::string hex = core::SHA256Hex(data).substr(0, 32);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string zuEventText(const ZUEvent& e) {
  const zuNoticeKind* row = zuNoticeKindByName(e.Kind);
  std::string label(row ? row->Label : std::string_view(e.Kind));
  std::string out = label + ": " + e.What;
  if (!e.Detail.empty()) out += " (" + e.Detail + ")";
  return out;
}

store::PayloadMap zuEventPayload(const ZUEvent& e) {
  return store::PayloadMap{
      {"level", core::json::Value(zuEventLevel)},
      {"doc_id", core::json::Value(std::string(zuEventDocPrefix) + e.ID)},
      {"title", core::json::Value("what ZU noticed")},
      {"zu_kind", core::json::Value(e.Kind)},
      {"text", core::json::Value(e.What)},
      {"zu_detail", core::json::Value(e.Detail)},
      {"zu_at", core::json::Value(zuEventTime(e.At))},
  };
}

namespace {

const std::string* textOf(const store::PayloadMap& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->second.IsString()) return nullptr;
  return &it->second.String();
}

}  // namespace

std::vector<ZUEvent> zuEventsFromPayloads(const std::vector<store::PayloadMap>& payloads, std::string_view kind) {
  std::vector<ZUEvent> out;
  out.reserve(payloads.size());
  for (const store::PayloadMap& p : payloads) {
    const std::string* k = textOf(p, "zu_kind");
    if (!k || k->empty() || (!kind.empty() && *k != kind)) continue;
    const std::string* what = textOf(p, "text");
    if (!what || what->empty()) continue;
    const std::string* at = textOf(p, "zu_at");
    if (!at) continue;
    core::Result<core::Time> t = core::ParseRFC3339(*at);
    if (!t) continue;
    ZUEvent e;
    if (const std::string* doc = textOf(p, "doc_id")) {
      std::string_view id = *doc;
      if (id.starts_with(zuEventDocPrefix)) id.remove_prefix(zuEventDocPrefix.size());
      e.ID = std::string(id);
    }
    e.At = *t;
    e.Kind = *k;
    e.What = *what;
    if (const std::string* d = textOf(p, "zu_detail")) e.Detail = *d;
    out.push_back(std::move(e));
  }
  // Sorted through an index by instant, so that each line is moved once.
  struct key {
    int64_t sec;
    int nsec;
    size_t i;
  };
  std::vector<key> order;
  order.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) order.push_back({out[i].At.Unix(), out[i].At.Nanosecond(), i});
  std::stable_sort(order.begin(), order.end(), [](const key& a, const key& b) {
    return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
  });
  std::vector<ZUEvent> sorted;
  sorted.reserve(out.size());
  for (const key& k : order) sorted.push_back(std::move(out[k.i]));
  return sorted;
}

core::Error zuStoreRecall::Add(const core::Context& ctx, const ZUEvent& e) const {
  core::Result<std::vector<float>> vec = llm_->Embed(ctx, zuEventText(e));
  if (!vec) return core::Errorf("ZU could not keep that: {}", vec.error());
  store::Point p{e.ID, std::move(*vec), zuEventPayload(e)};
  return store_->Upsert(std::span<const store::Point>(&p, 1));
}

core::Error zuStoreRecall::Forget(std::string_view kind) const {
  if (kind.empty()) return store_->DeleteLevels({std::string(zuEventLevel)});
  return store_->DeleteLevelField(zuEventLevel, "zu_kind", kind);
}

core::Result<std::vector<ZUEvent>> zuStoreRecall::List(std::string_view kind) const {
  core::Result<std::vector<store::PayloadMap>> payloads = store_->PayloadsByLevel(zuEventLevel);
  if (!payloads) return std::unexpected(payloads.error());
  return zuEventsFromPayloads(*payloads, kind);
}

core::Result<std::vector<ZUEvent>> zuStoreRecall::Nearest(const core::Context&, std::string_view, int) const {
  return std::unexpected(core::NewError(std::string(zuNoNearest)));
}

core::Error zuStoreRecall::Remove(std::string_view id) const {
  return store_->DeleteByDoc(std::string(zuEventDocPrefix) + std::string(id));
}

}  // namespace vemo::server
