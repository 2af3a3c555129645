/*
 * Turns entries of the application manifest into what the guide shows: names and places,
 * citations, steps the person can confirm, and whole replies. zuEntryReplyIn joins the pieces for
 * one entry, drawing on zuWithin for the entries under it, zuCitationIn for the source line,
 * zuLiveSentence for live facts and zuNavigationIn for the step that opens its screen. Wording
 * comes from zuT by language and key, and the functions without a language argument pass "en".
 * Nothing here navigates or asks: a candidate only describes the step, and an empty one means
 * there is nothing to offer.
 */
#include "internal/server/guide/zu_entry.h"

#include "internal/config/config_json.h"
#include "internal/core/strconv.h"
#include "internal/core/strings.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/guide/zu_lang.h"

namespace vemo::server {

std::string zuSourceName(const appmanifest::Manifest& list) { return zuSourceNameIn("en", list); }

std::string zuSourceNameIn(std::string_view lang, const appmanifest::Manifest& list) {
  return zuT(lang, "cite.list", list.SchemaVersion);
}

// Gives "Screen → Section" when both are known, otherwise whichever one is set, and an empty
// string when neither is.
std::string zuWhereOf(const appmanifest::Entry& e) {
  if (!e.ScreenLabel.empty() && !e.Section.empty()) return e.ScreenLabel + " → " + e.Section;
  if (!e.ScreenLabel.empty()) return e.ScreenLabel;
  return e.Section;
}

// Needs both the screen's id and its label, since one is the destination and the other is what the
// person reads; without either the candidate comes back empty.
ZUCandidate zuNavigationIn(std::string_view lang, const appmanifest::Entry& e) {
  if (e.Screen.empty() || e.ScreenLabel.empty()) return {};
  ZUCandidate c;
  c.Kind = "open";
  c.Label = zuT(lang, "nav.open") + e.ScreenLabel;
  if (!e.Section.empty()) c.Label += " → " + e.Section;
  c.Screen = e.Screen;
  c.ScreenLabel = e.ScreenLabel;
  c.Section = e.Section;
  c.Target = e.Selector;
  c.Confirm = zuT(lang, "nav.confirm");
  c.Effect = zuT(lang, "nav.effect", e.ScreenLabel);
  return c;
}

// Looks the entry up by id and reuses zuNavigationIn, so the destination is the same. For anything
// but a screen the label then names the entry itself instead of its screen and section.
ZUCandidate zuOpenIn(const appmanifest::Loaded& list, std::string_view lang, std::string_view id) {
  if (list.Err) return {};
  std::optional<appmanifest::Entry> e = list.List.Find(id);
  if (!e || e->Screen.empty() || e->ScreenLabel.empty()) return {};
  ZUCandidate c = zuNavigationIn(lang, *e);
  if (e->Kind != "screen" && !e->Name.empty()) {
    std::string name = e->Name;
    // Lower-cases the first word because the name now follows other words: "Your review inbox"
    // becomes "your review inbox". The 5 is the length of "Your " with its space.
    if (lang != "mk" && name.starts_with("Your ")) name = "your " + name.substr(5);
    c.Label = zuT(lang, "nav.open") + name;
  }
  return c;
}

ZUCandidate zuOpen(const appmanifest::Loaded& list, std::string_view id) { return zuOpenIn(list, "en", id); }

// Offers to put the question, unchanged but for trimmed ends, into the question box. The box's
// place is read from the manifest, so a list that failed to load or lacks that entry yields an
// empty candidate.
ZUCandidate zuAskVerbatimIn(const appmanifest::Loaded& list, std::string_view lang, std::string_view question,
                            std::string_view topic) {
  std::string_view q = core::TrimSpace(question);
  if (q.empty() || list.Err) return {};
  std::optional<appmanifest::Entry> box = list.List.Find("control/vemo-question");
  if (!box || box->Screen.empty()) return {};
  ZUCandidate c;
  c.Kind = "ask";
  c.Label = zuT(lang, "ask.label", box->ScreenLabel);
  c.Screen = box->Screen;
  c.ScreenLabel = box->ScreenLabel;
  c.Target = box->Selector;
  c.Question = std::string(q);
  c.Confirm = zuT(lang, "ask.confirm", box->ScreenLabel);
  c.Effect = zuT(lang, "ask.effect", box->ScreenLabel);
  c.Topic = std::string(topic);
  return c;
}

ZUCandidate zuAskIn(const appmanifest::Loaded& list, std::string_view lang, std::string_view subject) {
  std::string_view s = core::TrimSpace(subject);
  if (s.empty()) return {};
  // The trimmed subject serves twice, inside the worded question and as the topic. The callee
  // copies both into the candidate, so these views need not outlive the call.
  return zuAskVerbatimIn(list, lang, zuT(lang, "ask.question", s), s);
}

ZUCandidate zuAsk(const appmanifest::Loaded& list, std::string_view subject) { return zuAskIn(list, "en", subject); }

// Reduces a reply's language to the two codes used here: "mk" and anything starting with it give
// "mk", everything else, an empty language included, gives "en".
std::string_view zuCardLanguage(const ZUReply& reply) { return reply.Language.starts_with("mk") ? "mk" : "en"; }

std::string zuCitation(const appmanifest::Manifest& list, const appmanifest::Entry& e) {
  return zuCitationIn("en", list, e);
}

std::string zuCitationIn(std::string_view lang, const appmanifest::Manifest& list, const appmanifest::Entry& e) {
  std::string where = zuWhereOf(e);
  if (!where.empty()) where += " → ";
  // The entry's id is the list's own key, not a name a person knows: the
  // line names the entry by where it is and what it is called.
  return zuSourceNameIn(lang, list) + " — " + where + e.Name;
}

// Finds the entries a control holds. The link is by name: another entry belongs when it is on the
// same screen and its Section equals this control's Name, so renaming one without the other breaks
// it. A control that itself sits in a section holds nothing.
std::vector<appmanifest::Entry> zuWithin(const appmanifest::Loaded& list, const appmanifest::Entry& e) {
  std::vector<appmanifest::Entry> out;
  if (e.Kind != "control" || e.Name.empty() || e.Screen.empty() || !e.Section.empty()) return out;
  if (list.Err || !list.List.Entries) return out;
  for (const appmanifest::Entry& other : *list.List.Entries) {
    // Checked before adding, so the result never exceeds zuWithinShown, and manifest order decides
    // which entries are kept.
    if (out.size() >= zuWithinShown) break;
    if (other.ID == e.ID || other.Kind == "route" || other.Kind == "tour_step") continue;
    if (other.Screen == e.Screen && other.Section == e.Name) out.push_back(other);
  }
  return out;
}

std::string zuCitationWithin(const std::vector<appmanifest::Entry>& entries, std::string_view lang) {
  if (entries.empty()) return "";
  std::string names;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) names += ", ";
    names += entries[i].Name;
  }
  return zuT(lang, "cite.holding", names);
}

namespace {

// A configuration value in its plain form: texts as they are, whole numbers
// in decimal, fractional numbers in their shortest exact decimal form.
std::string plainValue(const std::string& v) { return v; }
std::string plainValue(int64_t v) { return std::to_string(v); }
std::string plainValue(double v) { return core::FormatFloat(v, 'f', -1, 64); }

}  // namespace

// The flag is true only for a setting or model role whose key matches a Config field with a
// non-blank value. A numeric 0 still counts, as "0".
std::pair<std::string, bool> zuCurrentSetting(const config::Config& cfg, const appmanifest::Entry& e) {
  if (e.SettingKey.empty() || (e.Kind != "setting" && e.Kind != "model_role")) return {"", false};
  std::string value;
  bool found = false;
  std::apply(
      [&](const auto&... field) {
        auto visit = [&](const auto& f) {
          if (found || f.Name != e.SettingKey) return;
          found = true;
          // This is compiled for every Config field, not just the matching one, so each field's
          // type must fit one plainValue overload. A plain int or bool would be ambiguous between
          // int64_t and double.
          value = plainValue(cfg.*(f.Member));
        };
        (visit(field), ...);
      },
      core::json::Record<config::Config>::Fields());
  if (!found || core::TrimSpace(value).empty()) return {"", false};
  return {value, true};
}

// Sentences follow the order of the entry's Live items. An item whose fact was not read adds
// nothing, which keeps "not read" distinct from "read and found down".
std::string zuLiveSentence(const appmanifest::Entry& e, const zuFacts& facts, std::string_view lang) {
  std::vector<std::string> sentences;
  for (const std::string& item : e.Live) {
    if (item == "library" && facts.libraryRead) {
      // The English sentence has always said "sources" and "passages",
      // whatever the count; Macedonian agrees with it.
      const bool mk = lang == "mk";
      std::string sources = mk ? zuCount(facts.librarySources, "извор", "извори")
                               : std::to_string(facts.librarySources) + " sources";
      std::string passages = mk ? zuCount(facts.libraryPassages, "индексиран пасус", "индексирани пасуси")
                                : std::to_string(facts.libraryPassages) + " indexed passages";
      sentences.push_back(zuT(lang, "live.library", sources, passages));
    } else if (item == "local_ai" && facts.localAIRead) {
      if (facts.localAIUp && !facts.loadedModels.empty()) {
        sentences.push_back(zuT(lang, "live.aiHolding", core::JoinStrings(facts.loadedModels, ", ")));
      } else if (facts.localAIUp) {
        sentences.push_back(zuT(lang, "live.aiEmpty"));
      } else {
        sentences.push_back(zuT(lang, "live.aiDown"));
      }
    }
  }
  return core::JoinStrings(sentences, " ");
}

// Builds the full reply for one entry. The current value in facts is printed as given, without
// checking it against the entry, so the caller must have read it for this same entry.
ZUReply zuEntryReplyIn(const appmanifest::Loaded& list, std::string_view lang, const appmanifest::Entry& e,
                       const zuFacts& facts) {
  std::vector<appmanifest::Entry> within = zuWithin(list, e);
  ZUReply r;
  r.Answer = zuT(lang, "entry.is", e.Name, zuKindPhraseIn(lang, e.Kind));
  if (e.Kind == "screen") {
    r.Answer += ".";
  } else if (!e.ScreenLabel.empty()) {
    r.Answer += e.Section.empty() ? zuT(lang, "entry.onScreen", e.ScreenLabel)
                                  : zuT(lang, "entry.onScreenUnder", e.ScreenLabel, e.Section);
  } else if (!e.Section.empty()) {
    r.Answer += zuT(lang, "entry.notOnScreen", e.Section);
  } else {
    r.Answer += ".";
  }
  if (!e.SettingKey.empty()) r.Answer += zuT(lang, "entry.settingKey", e.SettingKey);
  if (!within.empty()) {
    std::vector<std::string> names;
    for (const appmanifest::Entry& c : within) names.push_back(c.Name);
    // Counts the entries listed in this sentence, which zuWithin has already capped.
    std::string count =
        zuCount(static_cast<int64_t>(within.size()), zuT(lang, "entry.control"), zuT(lang, "entry.controls"));
    r.Answer += zuT(lang, "entry.holds", count, zuQuoteList(lang, names));
  }
  r.Route = zuRouteIn(lang, zuListRoute);
  r.Stage = std::string(zuStage);
  r.Basis = "cited";
  r.Detail = e.Does;
  r.Note = e.Note;
  r.Citation = zuCitationIn(lang, list.List, e) + zuCitationWithin(within, lang);
  r.Reading = zuT(lang, "entry.reading", e.Name);
  r.Nudge = zuT(lang, "entry.nudge");
  r.Language = std::string(lang);
  r.Values = e.Values;
  r.Default = e.Default;
  // A value that was read wins; only without one does a policy setting fall back to naming the
  // screen where it is saved.
  if (facts.currentRead && !e.SettingKey.empty()) {
    r.Current = zuT(lang, "entry.current", facts.currentSetting);
  } else if (e.Kind == "policy_setting" && !e.ScreenLabel.empty()) {
    r.Current = zuT(lang, "entry.savedOn", e.ScreenLabel);
  }
  r.Live = zuLiveSentence(e, facts, lang);
  r.Propose(zuNavigationIn(lang, e));
  return r;
}

// The reply when there is no entry to cite: its basis is "reading", not "cited", and it proposes
// two places to go, each looked up by its manifest id.
ZUReply zuBaseMissReply(const appmanifest::Loaded& list, std::string_view lang) {
  ZUReply r;
  r.Answer = zuT(lang, "basemiss.answer");
  r.Citation = zuT(lang, "cite.noReading");
  r.Route = zuT(lang, "route.baseMiss");
  r.Stage = std::string(zuStage);
  r.Basis = "reading";
  r.Propose(zuOpenIn(list, lang, "screen/kb"));
  r.Propose(zuOpenIn(list, lang, "tour_step/learning/your-review-inbox"));
  return r;
}

}  // namespace vemo::server
