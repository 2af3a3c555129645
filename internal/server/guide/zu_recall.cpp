/*
 * Turns the lines the guide notices into points of a vector store and reads them back. A line is
 * embedded and written with a text payload by Add. List and Newest take the payloads back page by
 * page through the same check, readLine, so they agree on which payloads count as lines. List
 * sorts everything it has read, while Newest keeps a bounded heap for each known kind. The kind
 * table at the top decides labels and which kinds are bounded.
 */
#include "internal/server/guide/zu_recall.h"

#include <algorithm>
#include <map>
#include <optional>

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

// Keys and pointers refer into the static vector of zuNoticeKinds, which is never changed after it
// is built, so they stay valid for the whole run. Both are function-local statics, so the index
// can be asked for during static initialisation without depending on its order.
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

// The time enters in UTC, so one instant given in two zones yields one id. The five cuts start at
// 0, 8, 12, 16 and 20 and use up the 32 hex digits: 8 + 4 + 4 + 4 + 12.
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
  // An unknown kind is no error here: its own name serves as the label, so the line can still be
  // embedded.
  std::string label(row ? row->Label : std::string_view(e.Kind));
  std::string out = label + ": " + e.What;
  if (!e.Detail.empty()) out += " (" + e.Detail + ")";
  return out;
}

// Must stay in step with readLine and eventOf, which look for these same key names. The doc_id
// carries the prefix that eventOf strips and Remove puts back.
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

// Returns a pointer into the payload, not a copy, so it is good only while the payload is left
// unchanged. A missing key and a value that is not text both give null.
const std::string* textOf(const store::PayloadMap& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->second.IsString()) return nullptr;
  return &it->second.String();
}

}  // namespace

namespace {

// The line a payload holds, or nullopt when it has no kind, no text or no
// readable time; kind (when not empty) must match.
struct payloadLine {
  // Both pointers borrow from the payload that was read; a payloadLine must not outlive it.
  const std::string* kind;
  const std::string* what;
  core::Time at;
};

// The time is parsed last, so payloads of another kind are dropped before that work is done.
std::optional<payloadLine> readLine(const store::PayloadMap& p, std::string_view kind) {
  const std::string* k = textOf(p, "zu_kind");
  if (!k || k->empty() || (!kind.empty() && *k != kind)) return std::nullopt;
  const std::string* what = textOf(p, "text");
  if (!what || what->empty()) return std::nullopt;
  const std::string* at = textOf(p, "zu_at");
  if (!at) return std::nullopt;
  core::Result<core::Time> t = core::ParseRFC3339(*at);
  if (!t) return std::nullopt;
  return payloadLine{k, what, *t};
}

// Expects a payload that readLine accepted. An absent doc_id or zu_detail leaves that field empty
// instead of dropping the line, and an id without the prefix is taken whole.
ZUEvent eventOf(const store::PayloadMap& p, const payloadLine& l) {
  ZUEvent e;
  if (const std::string* doc = textOf(p, "doc_id")) {
    std::string_view id = *doc;
    if (id.starts_with(zuEventDocPrefix)) id.remove_prefix(zuEventDocPrefix.size());
    e.ID = std::string(id);
  }
  e.At = l.at;
  e.Kind = *l.kind;
  e.What = *l.what;
  if (const std::string* d = textOf(p, "zu_detail")) e.Detail = *d;
  return e;
}

void appendLines(const std::vector<store::PayloadMap>& payloads, std::string_view kind, std::vector<ZUEvent>& out) {
  for (const store::PayloadMap& p : payloads) {
    if (std::optional<payloadLine> l = readLine(p, kind)) out.push_back(eventOf(p, *l));
  }
}

// Newest first, equal instants in the given order. Sorted through an index
// by instant, so that each line is moved once.
std::vector<ZUEvent> newestFirst(std::vector<ZUEvent> out) {
  struct key {
    int64_t sec;
    int nsec;
    size_t i;
  };
  std::vector<key> order;
  order.reserve(out.size());
  // Seconds and nanoseconds are compared apart, so two lines within one second still get their
  // right order.
  for (size_t i = 0; i < out.size(); ++i) order.push_back({out[i].At.Unix(), out[i].At.Nanosecond(), i});
  std::stable_sort(order.begin(), order.end(), [](const key& a, const key& b) {
    return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
  });
  std::vector<ZUEvent> sorted;
  sorted.reserve(out.size());
  // Each index occurs once in order, so no line is read after it has been moved away.
  for (const key& k : order) sorted.push_back(std::move(out[k.i]));
  return sorted;
}

}  // namespace

std::vector<ZUEvent> zuEventsFromPayloads(const std::vector<store::PayloadMap>& payloads, std::string_view kind) {
  std::vector<ZUEvent> out;
  out.reserve(payloads.size());
  appendLines(payloads, kind, out);
  return newestFirst(std::move(out));
}

// Every key that readLine and eventOf look up has to be listed. Leaving out zu_at, for instance,
// would make readLine reject each line.
const std::vector<std::string>& zuEventPayloadKeys() {
  static const std::vector<std::string> keys = {"doc_id", "zu_kind", "text", "zu_detail", "zu_at"};
  return keys;
}

void zuNewestByKind::Offer(const store::PayloadMap& p) {
  std::optional<payloadLine> l = readLine(p, "");
  if (!l) return;
  auto it = kinds_.find(*l->kind);
  if (it == kinds_.end()) {
    it = kinds_.emplace(*l->kind, kindLines{}).first;
    // Settled at the first line of a kind: kinds in the notice table are capped at keep_, others
    // keep all their lines.
    it->second.bounded = zuNoticeKindByName(*l->kind) != nullptr;
  }
  kindLines& k = it->second;
  // Counted before any line is turned away, so the count covers lines that are not kept.
  ++k.count;
  const uint64_t seq = seq_++;
  // Newer first; of equal instants the one read first.
  auto newer = [](const held& a, const held& b) { return a.e.At.After(b.e.At) || (a.e.At == b.e.At && a.seq < b.seq); };
  if (!k.bounded) {
    k.lines.push_back({eventOf(p, *l), seq});
    return;
  }
  // Also guards the front() below, which needs at least one kept line.
  if (keep_ == 0) return;
  if (k.lines.size() < keep_) {
    k.lines.push_back({eventOf(p, *l), seq});
    std::push_heap(k.lines.begin(), k.lines.end(), newer);
    return;
  }
  // Read later than every kept line, so it only displaces the oldest kept
  // line when it is strictly newer.
  if (!l->at.After(k.lines.front().e.At)) return;
  // With newer as the heap's order the oldest kept line sits at the front. For keep_ 2 and times
  // 5, 3, 4, the 4 replaces the 3, leaving 5 and 4 with a count of 3.
  std::pop_heap(k.lines.begin(), k.lines.end(), newer);
  k.lines.back() = {eventOf(p, *l), seq};
  std::push_heap(k.lines.begin(), k.lines.end(), newer);
}

// Empties the collector by moving its lines out, hence callable only on an rvalue. The sequence
// numbers are unique, so a plain sort gives one fixed order even for equal times.
zuLinesByKind zuNewestByKind::Done() && {
  zuLinesByKind out;
  auto newer = [](const held& a, const held& b) { return a.e.At.After(b.e.At) || (a.e.At == b.e.At && a.seq < b.seq); };
  for (auto& [kind, k] : kinds_) {
    std::sort(k.lines.begin(), k.lines.end(), newer);
    std::vector<ZUEvent> lines;
    lines.reserve(k.lines.size());
    for (held& h : k.lines) lines.push_back(std::move(h.e));
    out.Count.emplace(kind, k.count);
    out.Lines.emplace(kind, std::move(lines));
  }
  return out;
}

// Embedding comes first, so a failure there leaves the store untouched.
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

// Sorting waits until the last page, since order within a page says nothing about later ones. An
// error part way discards the lines already read.
core::Result<std::vector<ZUEvent>> zuStoreRecall::List(std::string_view kind) const {
  std::vector<ZUEvent> lines;
  core::Error err =
      store_->EachPayloadPage(zuEventLevel, zuEventPayloadKeys(), [&](std::vector<store::PayloadMap>& page) {
        appendLines(page, kind, lines);
        return core::Error{};
      });
  if (err) return std::unexpected(err);
  return newestFirst(std::move(lines));
}

core::Result<zuLinesByKind> zuStoreRecall::Newest(size_t keep) const {
  zuNewestByKind newest(keep);
  core::Error err =
      store_->EachPayloadPage(zuEventLevel, zuEventPayloadKeys(), [&](std::vector<store::PayloadMap>& page) {
        for (const store::PayloadMap& p : page) newest.Offer(p);
        return core::Error{};
      });
  if (err) return std::unexpected(err);
  return std::move(newest).Done();
}

core::Result<std::vector<ZUEvent>> zuStoreRecall::Nearest(const core::Context&, std::string_view, int) const {
  return std::unexpected(core::NewError(std::string(zuNoNearest)));
}

// Takes the bare id, as eventOf returns it, without the prefix.
core::Error zuStoreRecall::Remove(std::string_view id) const {
  return store_->DeleteByDoc(std::string(zuEventDocPrefix) + std::string(id));
}

}  // namespace vemo::server
