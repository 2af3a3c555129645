/*
 * Turns one question into a reading of it against the app's capability list, then builds the
 * replies for a matched theme and for a miss. zuUnderstand fills a zuUnderstanding once, and Kind
 * settles by precedence whether a theme, an entry, the base, a task, an action, a refusal or a
 * miss should answer. Theme replies start from the entry ids the theme carries and look them up in
 * the list again. The miss reply merges those same entries with the nearest ones its caller
 * supplies, so both paths share the lookup and the card builder.
 */
#include "internal/server/guide/zu_understand.h"

#include <algorithm>
#include <set>

#include "internal/core/strings.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_lang.h"

namespace vemo::server {

// Fails with the list's own error before anything is read, so a returned understanding rests on a
// list that loaded. The list is stored in the result, which lets later replies use the same one.
core::Result<zuUnderstanding> zuUnderstand(const appmanifest::Loaded& list, std::string_view question) {
  if (list.Err) return std::unexpected(list.Err);
  zuUnderstanding u;
  u.question = std::string(question);
  u.lang = zuDetectLanguage(question);
  u.translated = appmanifest::Translate(question);
  u.list = list;
  u.resolution = list.List.Resolve(question);
  // The words a reply may quote are the person's own, never the English a
  // Macedonian word was read as.
  u.resolution.Unknown = appmanifest::WrittenWords(question, u.resolution.Unknown);
  u.resolution.Uncovered = appmanifest::WrittenWords(question, u.resolution.Uncovered);
  if (std::optional<appmanifest::IntentMatch> m = list.List.MatchIntent(question)) {
    u.intent = std::move(*m);
    u.hasIntent = true;
  }
  return u;
}

// Strictly below the threshold: a score equal to zuWeakScore still counts as a firm hit.
bool zuUnderstanding::weakHit() const { return resolution.Match.Score < zuWeakScore; }

// Whether a theme that is not decisive may answer. It needs a clean match with at least one entry.
bool zuUnderstanding::intentAnswers() const {
  if (!hasIntent || !intent.Clean || intent.Intent.Entries.empty()) return false;
  // A question shaped for the base stays with the base unless it asks how or where; the translated
  // wording is tested because zuHowShaped knows just the English words.
  if (resolution.BaseShaped && !zuHowShaped(translated)) return false;
  // When the resolved entry is one of the theme's own, the entry is the closer answer and the
  // theme steps back.
  if (resolution.Kind == "app" && resolution.Entry) {
    const auto& ids = intent.Intent.Entries;
    if (std::find(ids.begin(), ids.end(), resolution.Entry->ID) != ids.end()) return false;
  }
  return true;
}

// Order matters here: a decisive theme is tested first and so outranks even a task, action or
// refusal. If the resolved entry belongs to that theme, control falls through to the app case,
// where intentAnswers is false for the same reason and the result is "entry".
std::string zuUnderstanding::Kind() const {
  const std::string& k = resolution.Kind;
  // A question naming its theme outright (a crash and the documents it may
  // have cut) gets the theme's answer, unless it names one of the theme's
  // own entries, which answers it more closely.
  if (hasIntent && intent.Decisive) {
    const auto& ids = intent.Intent.Entries;
    const bool ownEntry = k == "app" && resolution.Entry &&
                          std::find(ids.begin(), ids.end(), resolution.Entry->ID) != ids.end();
    if (!ownEntry) return "intent";
  }
  if (k == "base" || k == "task" || k == "action" || k == "refuse") return k;
  // A theme displaces a resolved entry on a weak hit alone; a firm hit keeps the entry however
  // clean the theme match is.
  if (k == "app") return weakHit() && intentAnswers() ? "intent" : "entry";
  return intentAnswers() ? "intent" : "miss";
}

bool zuHowShaped(std::string_view question) {
  // The words are views into this string, so it has to outlive them.
  std::string lower = core::ToLower(question);
  std::vector<std::string_view> words = core::Fields(lower);
  if (words.empty()) return false;
  auto trim = [](std::string_view w) { return core::Trim(w, ".,;:!?\"'"); };
  std::string_view first = trim(words[0]);
  if (first != "how" && first != "where") return false;
  if (words.size() == 1) return true;
  static constexpr std::string_view amount[] = {"big", "old", "long", "many", "much", "large", "often"};
  std::string_view second = trim(words[1]);
  return std::find(std::begin(amount), std::end(amount), second) == std::end(amount);
}

namespace {

// Keeps the order of the ids and drops those the list does not hold, so the result can be shorter
// than ids or empty.
std::vector<appmanifest::Entry> entriesOf(const appmanifest::Manifest& list, const std::vector<std::string>& ids) {
  std::vector<appmanifest::Entry> out;
  for (const std::string& id : ids) {
    if (std::optional<appmanifest::Entry> e = list.Find(id)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

ZUReply zuIntentReply(const appmanifest::Loaded& list, std::string_view lang, const appmanifest::IntentMatch& m) {
  if (list.Err) return zuListUnavailableIn(lang);
  std::vector<appmanifest::Entry> entries = entriesOf(list.List, m.Intent.Entries);
  // The code below reads entries[0], so a theme whose ids all fail to resolve has to leave here.
  if (entries.empty()) return zuListUnavailableIn(lang);
  ZUReply r;
  if (m.Intent.Plain) {
    r = zuPlainIntentReply(list, lang, entries, m);
  } else {
    r = zuEntryReplyIn(list, lang, entries[0], zuFacts{});
    r.Reading = zuT(lang, "intent." + m.Intent.ID);
    r.Nudge = zuT(lang, "intent.nudge");
    // The first entry is the answer itself; the next three at most become cards. With five
    // entries, indexes 1 to 3 are shown and the fifth is left out.
    for (size_t i = 1; i < entries.size() && i <= 3; ++i) r.DidYouMean.push_back(zuDidYouMeanCard(lang, entries[i]));
  }
  r.Language = std::string(lang);
  return r;
}

// Answers from the theme's own text, keyed by its id, rather than from its first entry; the
// entries supply the citation and, if needed, a card to open.
ZUReply zuPlainIntentReply(const appmanifest::Loaded& list, std::string_view lang,
                           const std::vector<appmanifest::Entry>& entries, const appmanifest::IntentMatch& m) {
  const std::string& id = m.Intent.ID;
  ZUReply r;
  r.Route = zuRouteIn(lang, zuListRoute);
  r.Stage = std::string(zuStage);
  r.Basis = "reading";
  r.Answer = zuT(lang, id + ".plain");
  r.Reading = zuT(lang, "intent." + id);
  r.Nudge = zuT(lang, id + ".nudge");
  r.Language = std::string(lang);
  r.Citation = zuSourceNameIn(lang, list.List) + " — ";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) r.Citation += "; ";
    r.Citation += entries[i].Name;
  }
  if (id == "language") {
    ZUCandidate ask = zuAskVerbatimIn(list, lang, "!learn reply in Macedonian", "reply in Macedonian");
    // An empty label means no card could be made, so it is tested before the wording is replaced;
    // afterwards the label would hide that.
    if (!ask.Label.empty()) {
      ask.Label = zuT(lang, "language.card");
      ask.Why = zuT(lang, "language.why");
      r.Propose(std::move(ask));
    }
    r.Propose(zuOpenIn(list, lang, "quick_action/add-instruction"));
  }
  // With nothing proposed yet, the first entry that yields a navigation card supplies the single
  // one offered.
  if (r.Candidates.empty()) {
    for (const appmanifest::Entry& e : entries) {
      ZUCandidate nav = zuNavigationIn(lang, e);
      if (!nav.Label.empty()) {
        r.Propose(std::move(nav));
        break;
      }
    }
  }
  return r;
}

ZUCandidate zuDidYouMeanCard(std::string_view lang, const appmanifest::Entry& e) {
  ZUCandidate c = zuNavigationIn(lang, e);
  std::string label = e.Name;
  if (std::string where = zuWhereOf(e); !where.empty()) label += " (" + where + ")";
  // An entry without a navigation card still gets named: a blank card with the standard confirm
  // text takes its place.
  if (c.Label.empty()) {
    c = ZUCandidate{};
    c.Confirm = zuT(lang, "nav.confirm");
  }
  c.Label = std::move(label);
  c.Why = zuT(lang, "didyoumean.why", e.Name);
  return c;
}

// Prefers the uncovered words and falls back to the unknown ones; empty when there are neither,
// which callers have to handle.
std::string zuSubjectPhrase(const zuUnderstanding& u) {
  if (!u.resolution.Uncovered.empty()) return core::JoinStrings(u.resolution.Uncovered, " ");
  return core::JoinStrings(u.resolution.Unknown, " ");
}

std::string zuWordListIn(std::string_view lang, const std::vector<std::string>& words) {
  if (words.empty()) return "";
  if (words.size() == 1) return zuT(lang, "miss.word", words[0]);
  return zuT(lang, "miss.words", zuQuoteList(lang, words));
}

ZUReply zuMissReplyIn(const zuUnderstanding& u, const std::vector<appmanifest::Entry>& nearest) {
  // Leaves before the list reply is built; any language other than "mk" is answered in English.
  if (u.resolution.BaseShaped) return zuBaseMissReply(u.list, u.lang == "mk" ? "mk" : "en");
  const std::string& lang = u.lang;
  const appmanifest::Manifest& list = u.list.List;
  ZUReply r;

  std::string searched = u.resolution.Unknown.empty() ? zuT(lang, "miss.searchedNone", list.SchemaVersion)
                                                      : zuT(lang, "miss.searchedWords", list.SchemaVersion,
                                                            zuWordListIn(lang, u.resolution.Unknown));
  std::vector<std::string> screens;
  if (list.Entries) {
    for (const appmanifest::Entry& e : *list.Entries) {
      if (e.Kind == "screen") screens.push_back(e.Name);
    }
  }
  r.Answer = zuT(lang, "miss.opening") + "\n\n" + searched + "\n\n" +
             zuT(lang, "miss.screens", static_cast<int64_t>(list.Count()), core::JoinStrings(screens, ", "));
  r.Route = zuRouteIn(lang, zuMissRoute);
  r.Stage = std::string(zuStage);
  r.Basis = "reading";
  r.Language = lang;
  r.Citation = zuSourceNameIn(lang, list) + zuT(lang, "cite.noEntry");

  std::vector<appmanifest::Entry> close;
  // Ids already taken, shared by both loops so that an entry found by theme and by nearness
  // appears once.
  std::set<std::string> ids;
  if (u.hasIntent) {
    for (appmanifest::Entry& e : entriesOf(list, u.intent.Intent.Entries)) {
      if (ids.insert(e.ID).second) close.push_back(std::move(e));
    }
  }
  if (!nearest.empty()) {
    r.Route = zuT(lang, "route.missMeaning");
    const size_t fromIntent = close.size();
    // Two nearest entries are let in when the theme gave none, otherwise one. Duplicates are
    // skipped without using up this allowance.
    const size_t allowed = fromIntent == 0 ? 2 : 1;
    size_t added = 0;
    for (const appmanifest::Entry& e : nearest) {
      if (added >= allowed) break;
      if (!ids.insert(e.ID).second) continue;
      close.push_back(e);
      ++added;
    }
  }

  std::vector<std::string> names;
  std::set<std::string> seenNames;
  // Theme entries come first, so a nearest one is shown only if the theme gave fewer than three.
  // The limit counts positions, not cards: if two of the first three share a name, two cards
  // result and the fourth entry does not move up.
  for (size_t i = 0; i < close.size() && i < 3; ++i) {
    if (!seenNames.insert(close[i].Name).second) continue;
    r.DidYouMean.push_back(zuDidYouMeanCard(lang, close[i]));
    names.push_back(close[i].Name);
  }

  const std::string subject = zuSubjectPhrase(u);
  if (!names.empty()) {
    r.Reading = zuT(lang, "miss.readingClose", zuQuoteList(lang, names));
  } else if (!subject.empty()) {
    r.Reading = zuT(lang, "miss.readingNone", subject);
  } else {
    r.Reading = zuT(lang, "miss.readingBlank");
  }
  // Taken from the question as typed, since the translated text would not show which Cyrillic
  // words went unread.
  if (lang == "mk") {
    std::vector<std::string> unread = appmanifest::UnknownCyrillicWords(u.question);
    if (!unread.empty()) r.Reading += " " + zuT(lang, "miss.unreadCyrillic", zuQuoteList(lang, unread));
  }
  // A blank question has nothing to ask again, so it gets no card.
  if (!core::TrimSpace(u.question).empty()) r.Propose(zuAskVerbatimIn(u.list, lang, u.question, subject));
  r.Nudge = zuT(lang, "miss.nudge");
  return r;
}

}  // namespace vemo::server
