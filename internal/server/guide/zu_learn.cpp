// Noticing: the one entry of every noticed line, the noticing functions the
// other routes call, the learned view, forgetting, the learning routes, and
// the habits read back out of the lines.
#include "internal/server/guide/zu_learn.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "internal/agent/agent.h"
#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_lang.h"
#include "internal/server/guide/zu_readings.h"
#include "internal/server/guide/zu_record.h"
#include "internal/server/server.h"

namespace vemo::server {

namespace {

// The first n code points of s.
std::string_view firstRunes(std::string_view s, size_t n) {
  size_t bytes = 0;
  // Adds up whole decoded sizes, so the cut cannot fall inside a multi-byte character.
  for (size_t i = 0; i < n && bytes < s.size(); ++i) bytes += core::DecodeRune(s, bytes).size;
  return s.substr(0, bytes);
}

// The last n code points of s.
std::string_view lastRunes(std::string_view s, size_t n) {
  size_t count = core::RuneCount(s);
  if (count <= n) return s;
  size_t skip = 0;
  // Walks forward over the code points to drop: with 5 in the text and n = 2 it skips 3.
  for (size_t i = 0; i < count - n; ++i) skip += core::DecodeRune(s, skip).size;
  return s.substr(skip);
}

// The placeholder takes the limit in code points. The text is passed through fmt::runtime, so a
// second placeholder would not fail at compile time but throw when a refusal is built.
constexpr std::string_view kTooLong =
    "ZU keeps what you did, not what your documents say: a line it notices is at most {} characters";

}  // namespace

// Checks run in a fixed order and the first failure is the one reported: kind, blank line, length
// of what, length of detail. Lengths are counted in code points after trimming, and a text exactly
// at the limit passes. A blank detail is accepted.
core::Error zuNoticeRefusal(std::string_view kind, std::string_view what, std::string_view detail) {
  if (!zuNoticeKindByName(core::TrimSpace(kind))) {
    return core::Errorf("ZU does not notice anything called {}", core::Quote(kind));
  }
  if (core::TrimSpace(what).empty()) return core::NewError("ZU has nothing to notice: the line is empty");
  size_t w = core::RuneCount(core::TrimSpace(what));
  if (w > zuNoticeMaxWhat) {
    // The inner format fills in the limit and the outer one appends the actual length, so the
    // message names both numbers.
    return core::Errorf("{}, and this one is {}", fmt::format(fmt::runtime(kTooLong), zuNoticeMaxWhat), w);
  }
  size_t d = core::RuneCount(core::TrimSpace(detail));
  if (d > zuNoticeMaxDetail) {
    return core::Errorf("{}, and this one is {}", fmt::format(fmt::runtime(kTooLong), zuNoticeMaxDetail), d);
  }
  return {};
}

std::string zuInstructionLine(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  if (t.empty()) return "an instruction";
  if (core::RuneCount(t) <= zuNoticeMaxDetail) return std::string(t);
  // The ellipsis comes on top of the cut, so the result can be one code point longer than
  // zuNoticeMaxDetail. It fits as the what of a line, but zuNoticeRefusal would turn it down as a
  // detail.
  return std::string(core::TrimSpace(firstRunes(t, zuNoticeMaxDetail))) + "…";
}

std::string zuImportLine(std::string_view name) {
  std::string_view t = core::TrimSpace(name);
  if (core::RuneCount(t) <= zuNoticeMaxWhat) return std::string(t);
  // Keeps the end of a long name and gives up one code point for the ellipsis: 299 + 1 = 300,
  // which zuNoticeRefusal still accepts.
  return "…" + std::string(lastRunes(t, zuNoticeMaxWhat - 1));
}

core::Error Server::zuNoticeLine(const core::Context& ctx, std::string_view kind, std::string_view what,
                                 std::string_view detail) {
  // Validation comes before the recording check, so a malformed line is an error even while
  // noticing is switched off.
  if (core::Error err = zuNoticeRefusal(kind, what, detail)) return err;
  std::shared_ptr<zuLedger> ledger = zuRecords();
  // Switched off is not an error: the caller gets success and nothing is stored. A caller that
  // must tell the two apart has to ask Recording itself, as the event route does.
  if (!ledger->Recording()) return {};
  ZUEvent e;
  e.At = zuNow();
  e.Kind = std::string(core::TrimSpace(kind));
  e.What = std::string(core::TrimSpace(what));
  e.Detail = std::string(core::TrimSpace(detail));
  // The ID is derived from the event, so the other fields must be set first. The same ID is what
  // takes the point out again if counting fails.
  e.ID = zuEventPointID(e);
  std::shared_ptr<const zuRecall> recall = zuRecalls();
  // The line is stored before it is counted. A failed Add returns here with the count untouched,
  // so the ledger does not claim a line that was not kept.
  if (core::Error err = recall->Add(ctx, e)) return err;
  if (core::Error err = ledger->Noticed(e.Kind, e.At)) {
    // A point without a count would never be shown; take it out again. When
    // that fails too the line stays unseen in the store.
    (void)recall->Remove(e.ID);
    return err;
  }
  return {};
}

void Server::zuNoticeProposal(const core::Context& ctx, const ZUCandidate& card, std::string_view decision) const {
  // With no zuNotice callback set this does nothing. Results of the calls below are dropped, so a
  // failure to notice does not disturb the decision on the card.
  if (!zuNotice) return;
  // Any decision other than exactly "confirmed" is recorded as declined.
  const bool confirmed = decision == "confirmed";
  (void)zuNotice(ctx, "proposal", card.Label, confirmed ? "accepted" : "declined");
  // A confirmed filing card leaves a second line, of kind "filing", with the collection as its
  // what. That is the field zuReadFilingPattern groups by, so accepted proposals feed the filing
  // habit.
  if (confirmed && card.Kind == "file" && !card.Collection.empty()) {
    (void)zuNotice(ctx, "filing", card.Collection,
                   zuCount(static_cast<int64_t>(card.DocIDs.size()), "source", "sources") +
                       ", from a proposal ZU made");
  }
}

// Picks the store on first use, under zuMu, and keeps the choice. A model or store attached to
// Agent later is not noticed here while zuRecallStore is set. The pointer is returned by value, so
// a caller can go on using the object after the lock is released.
std::shared_ptr<const zuRecall> Server::zuRecalls() {
  std::lock_guard lock(zuMu);
  if (!zuRecallStore) {
    // A missing store is tested before a missing model, so when both are absent the reason given
    // is the store.
    if (!Agent || !Agent->Store) {
      zuRecallStore = std::make_shared<zuNoRecall>(std::string(zuNoStoreReason));
    } else if (!Agent->LLM) {
      zuRecallStore = std::make_shared<zuNoRecall>(std::string(zuNoModelReason));
    } else {
      zuRecallStore = std::make_shared<zuStoreRecall>(Agent->LLM, Agent->Store);
    }
  }
  return zuRecallStore;
}

core::Result<std::string> Server::zuDocumentFolder() const {
  std::string_view base = core::TrimSpace(BaseDir);
  // A blank BaseDir gives an error instead of a path. zuLearned then leaves Folder and Portable
  // empty, and those fields are omitted from the JSON.
  if (base.empty()) {
    return std::unexpected(core::NewError(
        "this app could not work out where it keeps the files it makes for you, so I will not write one anywhere"));
  }
  return core::filepath::Join(base, "documents");
}

// Lets zuForget accept a kind that has left the table of noticed kinds but still has an entry in
// the ledger. The count is not looked at.
bool Server::zuLedgerKnows(std::string_view kind) {
  zuLearning st = zuRecords()->Learning();
  return std::any_of(st.Kinds.begin(), st.Kinds.end(), [&](const zuLearnedCount& c) { return c.Kind == kind; });
}

// Joins two sources: the ledger supplies the counts and dates, the recall store the lines. Trouble
// in either is reported inside the view (Ledger, Unusable) instead of failing the call, so the
// counts can still be shown when the lines cannot be read.
ZULearnedView Server::zuLearned() {
  std::shared_ptr<zuLedger> ledger = zuRecords();
  zuLearning st = ledger->Learning();
  ZULearnedView view;
  view.Recording = st.Recording;
  view.Since = st.Since;
  view.Where = std::string(zuLearnedWhere);
  if (core::Result<std::string> folder = zuDocumentFolder()) {
    view.Folder = *folder;
    view.Portable =
        "Export writes all of this — what ZU did and every line it noticed — into one dated file in " + *folder +
        ". The file holds no embeddings: they are rebuilt by the model on whichever computer imports it. It is "
        "written on this computer and goes nowhere unless you move it yourself, and Import reads such a file back "
        "after showing you what is in it.";
  }
  if (core::Error err = ledger->Err()) view.Ledger = err.message();
  // The total covers kinds outside the table too.
  for (const zuLearnedCount& c : st.Kinds) view.Total += c.Count;
  // With nothing counted the recall store is not read at all, and Kinds stays empty.
  if (view.Total <= 0) return view;

  // Only the lines shown are kept while reading: the 50 newest of each kind
  // of the table (with the number of the others), every line of any other
  // kind.
  zuLinesByKind lines;
  if (core::Result<zuLinesByKind> read = zuRecalls()->Newest(zuLearnedShown)) {
    lines = std::move(*read);
  } else {
    // The lines stay empty in this case, so the kinds below appear with their counts and dates but
    // without events.
    view.Unusable = read.error().message();
  }
  // Holds pointers into st.Kinds, which must not be changed or resized while they are in use.
  std::vector<const zuLearnedCount*> left;
  for (const zuLearnedCount& c : st.Kinds) left.push_back(&c);
  // Moves the events out of lines, so calling it twice for the same kind would give an empty list
  // the second time.
  auto entryOf = [&](const zuLearnedCount& c, std::string label, std::string means) {
    ZULearnedKind k;
    k.Kind = c.Kind;
    k.Label = std::move(label);
    k.Means = std::move(means);
    k.Count = c.Count;
    k.First = c.First;
    k.Last = c.Last;
    if (auto it = lines.Lines.find(c.Kind); it != lines.Lines.end()) k.Events = std::move(it->second);
    if (auto it = lines.Count.find(c.Kind); it != lines.Count.end()) {
      // Runs after the events are moved in, because it subtracts their number: 73 stored with 50
      // shown gives 23. The lower bound of 0 guards against a stored count smaller than the list.
      k.More = std::max<int64_t>(0, it->second - static_cast<int64_t>(k.Events.size()));
    }
    return k;
  };
  // Known kinds appear in the order of the table, not of the ledger. Those taken are removed from
  // left, which leaves the rest for the second pass.
  for (const zuNoticeKind& row : zuNoticeKinds()) {
    auto it = std::find_if(left.begin(), left.end(),
                           [&](const zuLearnedCount* c) { return c->Kind == row.Kind && c->Count != 0; });
    if (it == left.end()) continue;
    view.Kinds.push_back(entryOf(**it, std::string(row.Label), std::string(row.Means)));
    left.erase(it);
  }
  // Kinds outside the table have no order of their own, so they are sorted by name to keep the
  // view steady between calls.
  std::stable_sort(left.begin(), left.end(),
                   [](const zuLearnedCount* a, const zuLearnedCount* b) { return a->Kind < b->Kind; });
  for (const zuLearnedCount* c : left) {
    // A known kind can still be here, for example with a count of 0, and must not be listed as an
    // unknown one.
    if (zuNoticeKindByName(c->Kind) || c->Count == 0) continue;
    view.Kinds.push_back(entryOf(*c, c->Kind, std::string(zuUnknownKindMeans)));
  }
  return view;
}

// An empty kind means all kinds. A name is refused when neither the table nor the ledger has it.
core::Error Server::zuForget(std::string_view kind) {
  if (!kind.empty() && !zuNoticeKindByName(kind) && !zuLedgerKnows(kind)) {
    return core::Errorf("ZU has nothing of the kind {}", core::Quote(kind));
  }
  // Lines go before counts. If the store fails, the counts survive, the kind stays visible in
  // zuLearned and forgetting can be tried again; the other order could leave lines behind with no
  // count to show them.
  if (core::Error err = zuRecalls()->Forget(kind)) return err;
  return zuRecords()->Forget(kind);
}

core::Error Server::zuForgetEverything() {
  std::shared_ptr<zuLedger> ledger = zuRecords();
  if (core::Error err = zuRecalls()->Forget("")) {
    // A store failure matters only if something was counted. With no counts there are no lines the
    // ledger knows of, so an unavailable store does not block erasing the ledger.
    zuLearning st = ledger->Learning();
    bool counted =
        std::any_of(st.Kinds.begin(), st.Kinds.end(), [](const zuLearnedCount& c) { return c.Count > 0; });
    if (counted) return err;
  }
  return ledger->Erase();
}

// --- The learning routes. ---

namespace {

struct zuEventReply {
  bool Recording = false;
  bool Noticed = false;
};
// Sent after zuForget has succeeded, which is why Erased starts as true and is not set anywhere
// else here.
struct zuErasedReply {
  bool Erased = true;
  std::string Message;
  ZULearnedView View;
};

}  // namespace
}  // namespace vemo::server

namespace vemo::core::json {
// A specialisation of Record has to be declared in its own namespace and before writeJSON first
// needs it, so the server namespace is closed above and reopened below.
template <>
struct Record<server::zuEventReply> {
  static constexpr std::string_view Name = "zuEventReply";
  static auto Fields() {
    return std::tuple{Field("recording", &server::zuEventReply::Recording),
                      Field("noticed", &server::zuEventReply::Noticed)};
  }
};
template <>
struct Record<server::zuErasedReply> {
  static constexpr std::string_view Name = "zuErasedReply";
  static auto Fields() {
    using T = server::zuErasedReply;
    return std::tuple{Field("erased", &T::Erased), Field("message", &T::Message), Field("view", &T::View)};
  }
};
}  // namespace vemo::core::json

namespace vemo::server {

// The handlers capture this, so the Server must outlive whatever add registers them with.
void Server::registerZULearningRoutes(const std::function<void(std::string_view, httpserver::Handler)>& add) {
  add("GET /api/zu/learning", [this](auto& w, auto&) { writeJSON(w, zuLearned()); });

  add("PUT /api/zu/learning", [this](auto& w, auto& r) {
    zuLearningRequest in;
    // readJSON gives a true value on failure, so this branch is the bad-body case.
    if (readJSON(r, in)) {
      httpserver::Error(w, "say whether ZU may notice how you work", 400);
      return;
    }
    if (core::Result<zuLearning> st = zuRecords()->SetRecording(in.Recording); !st) {
      httpserver::Error(w, st.error().message(), 503);
      return;
    }
    // Answers with the whole view, the same body as the GET route, so a client needs no second
    // request.
    writeJSON(w, zuLearned());
  });

  add("POST /api/zu/learning/event", [this](auto& w, auto& r) {
    zuNoticeRequest in;
    if (readJSON(r, in)) {
      httpserver::Error(w, "a kind and a line are required", 400);
      return;
    }
    // The kind and the two lengths are checked here as well as in zuNoticeRefusal so that they get
    // the statuses 400 and 413. An error that comes out of zuNoticeLine is sent as 503.
    if (!zuNoticeKindByName(core::TrimSpace(in.Kind))) {
      httpserver::Error(w, "ZU does not notice anything called " + core::Quote(in.Kind), 400);
      return;
    }
    if (core::RuneCount(core::TrimSpace(in.What)) > zuNoticeMaxWhat) {
      httpserver::Error(w, fmt::format(fmt::runtime(kTooLong), zuNoticeMaxWhat), 413);
      return;
    }
    if (core::RuneCount(core::TrimSpace(in.Detail)) > zuNoticeMaxDetail) {
      httpserver::Error(w, fmt::format(fmt::runtime(kTooLong), zuNoticeMaxDetail), 413);
      return;
    }
    // Asked separately because zuNoticeLine also reports success when recording is off. The reply
    // then says that nothing was noticed.
    if (!zuRecords()->Recording()) {
      writeJSON(w, zuEventReply{false, false});
      return;
    }
    if (core::Error err = zuNoticeLine(r.Context(), in.Kind, in.What, in.Detail)) {
      httpserver::Error(w, err.message(), 503);
      return;
    }
    writeJSON(w, zuEventReply{true, true});
  });

  add("DELETE /api/zu/learning", [this](auto& w, auto& r) {
    // A blank kind reaches zuForget as the empty string and deletes everything that was noticed.
    std::string kind(core::TrimSpace(r.Query().Get("kind")));
    if (core::Error err = zuForget(kind)) {
      httpserver::Error(w, err.message(), 503);
      return;
    }
    zuErasedReply out;
    if (kind.empty()) {
      out.Message =
          "Everything ZU had noticed about how you work is gone — the lines and the counts. Your sources, your "
          "notes, your instructions and your settings were not touched.";
    } else {
      const zuNoticeKind* row = zuNoticeKindByName(kind);
      // A kind without a table row got past zuForget because the ledger knew it; its raw name then
      // stands in for the label.
      std::string name = row ? core::ToLower(row->Label) : kind;
      out.Message = "Gone: " + name +
                    ". Everything else ZU noticed is still there, and your sources, notes, instructions and "
                    "settings were not touched.";
    }
    // Built after the deletion, so it shows what is left.
    out.View = zuLearned();
    writeJSON(w, out);
  });
}

// --- Habits. ---

std::vector<ZUEvent> zuRecent(const std::vector<ZUEvent>& events, int days, const core::Time& now) {
  const core::Time cutoff = now.Local().AddDate(0, 0, -days);
  std::vector<ZUEvent> out;
  for (const ZUEvent& e : events) {
    // An event exactly at the cut-off is kept. There is no upper bound, so one dated after now is
    // kept as well.
    if (!e.At.Before(cutoff)) out.push_back(e);
  }
  return out;
}

namespace {

std::string datesBetween(const core::Time& first, const core::Time& last) {
  std::string a = zuDate(first);
  std::string b = zuDate(last);
  // Compares the formatted dates, not the times, so two moments on the same day give one date.
  return a == b ? a : a + " and " + b;
}

std::string datesBetweenMk(const core::Time& first, const core::Time& last) {
  std::string a = zuDateMk(zuDate(first));
  std::string b = zuDateMk(zuDate(last));
  return a == b ? a : a + " и " + b;
}

}  // namespace

// Finds the collection with the most filing lines in the window. It needs at least zuPatternLeast
// lines and a clear winner; otherwise the result has ok set to false.
zuFilingPattern zuReadFilingPattern(const std::vector<ZUEvent>& events, const core::Time& now) {
  struct seen {
    int64_t count = 0;
    core::Time first;
    core::Time last;
  };
  std::map<std::string, seen> names;
  for (const ZUEvent& e : zuRecent(events, zuPatternDays, now)) {
    // Names are grouped by their trimmed, case-sensitive spelling, so "Law" and "law" are counted
    // apart.
    std::string name(core::TrimSpace(e.What));
    if (name.empty()) continue;
    seen& s = names[name];
    // A count of 0 marks a fresh entry whose times are not yet set. The smallest and largest times
    // are tracked, so the result does not depend on the order of the events.
    if (s.count == 0 || e.At.Before(s.first)) s.first = e.At;
    if (s.count == 0 || e.At.After(s.last)) s.last = e.At;
    ++s.count;
  }
  const std::string* best = nullptr;
  int64_t bestCount = 0;
  bool tie = false;
  for (const auto& [name, s] : names) {
    if (s.count > bestCount) {
      best = &name;
      bestCount = s.count;
      // A new highest count clears an earlier tie. Counts of 3, 3 and 4 set it at the second name
      // and clear it at the third, so the third wins; 3 and 3 alone give no habit.
      tie = false;
    } else if (s.count == bestCount) {
      tie = true;
    }
  }
  if (!best || bestCount < zuPatternLeast || tie) return {};
  const seen& s = names[*best];
  zuFilingPattern p;
  p.ok = true;
  p.collection = *best;
  p.count = bestCount;
  p.sentence = zuT("en", "pattern.filing", zuCount(bestCount, "source", "sources"), *best,
                   datesBetween(s.first, s.last));
  p.sentenceMk = zuT("mk", "pattern.filing", zuCount(bestCount, "извор", "извори"), *best,
                     datesBetweenMk(s.first, s.last));
  return p;
}

// Stricter than the filing habit: all recent questions must share one mode, and a single different
// or blank one means no habit.
zuModePattern zuReadModePattern(const std::vector<ZUEvent>& events, const core::Time& now) {
  std::vector<ZUEvent> recent = zuRecent(events, zuPatternDays, now);
  if (static_cast<int64_t>(recent.size()) < zuPatternLeast) return {};
  std::string mode;
  core::Time first;
  core::Time last;
  for (size_t i = 0; i < recent.size(); ++i) {
    const ZUEvent& e = recent[i];
    std::string_view detail = e.Detail;
    // The mode is the part of the detail before the first comma, or the whole detail when there is
    // none, since std::min then replaces npos with the length.
    std::string m(core::TrimSpace(detail.substr(0, std::min(detail.find(','), detail.size()))));
    if (m.empty()) return {};
    if (i == 0) {
      mode = m;
      first = last = e.At;
    } else if (m != mode) {
      return {};
    }
    if (e.At.Before(first)) first = e.At;
    if (e.At.After(last)) last = e.At;
  }
  zuModePattern p;
  p.ok = true;
  p.mode = mode;
  p.count = static_cast<int64_t>(recent.size());
  p.sentence = zuT("en", "pattern.mode", zuCount(p.count, "question", "questions"), datesBetween(first, last), mode);
  p.sentenceMk =
      zuT("mk", "pattern.mode", zuCount(p.count, "прашање", "прашања"), datesBetweenMk(first, last), mode);
  return p;
}

// Changes the cards in place and puts the sentence in front of the existing reason, so a second
// call on the same cards would repeat it.
void zuShapeCards(std::vector<ZUCandidate>& cards, const zuPattern& p, std::string_view lang) {
  auto lead = [](const std::string& sentence, const std::string& why) {
    // Trimming removes the joining space when a card has no reason of its own.
    return std::string(core::TrimSpace(sentence + " " + why));
  };
  const bool mk = lang == "mk";
  if (p.mode.ok) {
    // Falls back to the English sentence when the Macedonian one is empty.
    const std::string& sentence = mk && !p.mode.sentenceMk.empty() ? p.mode.sentenceMk : p.mode.sentence;
    for (ZUCandidate& c : cards) {
      if (c.Kind == "ask") c.Why = lead(sentence, c.Why);
    }
  }
  if (p.filing.ok) {
    auto it = std::find_if(cards.begin(), cards.end(), [&](const ZUCandidate& c) {
      return c.Kind == "file" && core::EqualFold(c.Collection, p.filing.collection);
    });
    if (it != cards.end()) {
      // The reason is set before the rotation, because afterwards the iterator points at a
      // different card.
      it->Why = lead(mk && !p.filing.sentenceMk.empty() ? p.filing.sentenceMk : p.filing.sentence, it->Why);
      // Moves the one card and keeps the order of the others: a, b, c with c matched becomes c, a,
      // b.
      std::rotate(cards.begin(), it, it + 1);
    }
  }
}

zuPattern Server::zuPatterns() {
  if (!zuRecords()->Recording()) return {};
  // The habits are read from the view, which holds at most zuLearnedShown lines of a known kind. A
  // habit's count therefore cannot go above 50, however many lines are stored.
  ZULearnedView view = zuLearned();
  if (!view.Recording || view.Total == 0) return {};
  std::vector<ZUEvent> filing;
  std::vector<ZUEvent> questions;
  for (const ZULearnedKind& k : view.Kinds) {
    if (!zuNoticeKindByName(k.Kind)) continue;
    if (k.Kind == "filing") filing = k.Events;
    if (k.Kind == "question") questions = k.Events;
  }
  // One reading of the clock serves both habits, so they share the same seven-day window.
  const core::Time now = zuNow();
  return zuPattern{zuReadFilingPattern(filing, now), zuReadModePattern(questions, now)};
}

void Server::zuShapeByPattern(ZUReply* reply) {
  // Returns before zuPatterns, so a reply without cards does not cost a read of the store.
  if (!reply || reply->Candidates.empty()) return;
  zuPattern p = zuPatterns();
  if (!p.filing.ok && !p.mode.ok) return;
  zuShapeCards(reply->Candidates, p, zuCardLanguage(*reply));
}

}  // namespace vemo::server
