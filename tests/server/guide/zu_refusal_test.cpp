// Refusals in English and Macedonian: a setting with and without a named
// entry, approval with and without readable notes, and sending something
// out; nothing is recorded.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/strings.h"
#include "internal/server/guide/zu_lang.h"
#include "internal/server/guide/zu_refusal.h"
#include "tests/server/guide/base_fixture.h"

namespace vemo::server::testing {
namespace {

using Strings = std::vector<std::string>;

// Builds the refusal input by hand, so these tests cover the reply alone and not how a question is
// matched to it. With no entry given, Entry still holds a default-constructed one instead of being
// nullopt: "nothing named" reaches the reply as a blank entry.
appmanifest::Resolution refusalResolution(std::string id, std::optional<Entry> named = std::nullopt) {
  appmanifest::Resolution r;
  r.Kind = "refuse";
  r.Refusal.emplace();
  r.Refusal->ID = std::move(id);
  r.Entry = named ? named : std::optional<Entry>(Entry{});
  return r;
}

// Returns a copy, so a test can edit the entry without touching the list it came from. The result
// of Find is dereferenced unchecked, so the id must exist in the list.
Entry findEntry(const appmanifest::Loaded& list, std::string_view id) { return *list.List.Find(id); }

TEST(ZURefusal, ChangingASetting) {
  const appmanifest::Loaded list = baseList();
  const Entry pace = findEntry(list, "setting/import-pace");
  // Clearing the section makes the place just the screen: the citation goes from "Teach VE MO"
  // straight to "Evidence mode", and the answer has no "under" part. The note is set so that the
  // later Note comparison has text to carry over.
  Entry evidence = findEntry(list, "policy_setting/evidence-mode");
  evidence.Section = "";
  evidence.Note = "Applies to new answers.";
  // The quotes in this name show how each language quotes it: English escapes them as \"writer\"
  // inside its own straight quotes, while Macedonian leaves them as they are between „ and “.
  Entry unplaced = findEntry(list, "setting/gen-model");
  unplaced.Name = "Answer \"writer\"";

  struct Case {
    const char* name;
    std::string lang;
    std::optional<Entry> entry;
    std::string answer;
    std::string basis;
    // Only a prefix of the citation is compared. For the entry without a screen it ends right
    // after the dash, so what follows is left open, except that the entry's id must not appear.
    std::string citationStart;
    // The expected card targets. {""} is one card with an empty target, while {} is no card at
    // all, so the two must not be swapped.
    Strings cards;
  } cases[] = {
      {"named, with screen and section", "en", pace,
       "I don't change settings — you do.\n\nHere is where you can: \"Import pace\", on the Settings screen under "
       "\"Advanced\".",
       "cited", "from the app's own capability list, version 1 — Settings → Advanced → Import pace", {""}},
      {"named, screen without section", "en", evidence,
       "I don't change settings — you do.\n\nHere is where you can: \"Evidence mode\", on the Teach VE MO screen.",
       "cited", "from the app's own capability list, version 1 — Teach VE MO → Evidence mode", {""}},
      {"named, without a screen", "en", unplaced,
       "I don't change settings — you do.\n\nHere is where you can: \"Answer \\\"writer\\\"\".", "cited",
       "from the app's own capability list, version 1 — ", {}},
      {"nothing named", "en", std::nullopt,
       "I don't change settings — you do.\n\n" + zuT("en", "refuse.setting.none", 1), "reading",
       "from the app's own capability list, version 1 — no entry matched", {"#nav-settings"}},
      {"named, Macedonian", "mk", pace,
       "Јас не менувам поставки — ти го правиш тоа.\n\nЕве каде можеш ти: „Import pace“, на екранот Settings под "
       "„Advanced“.",
       "cited", "прочитано од листата на можности на апликацијата, верзија 1 — Settings → Advanced → Import pace", {""}},
      {"named, Macedonian, with a quote in the name", "mk", unplaced,
       "Јас не менувам поставки — ти го правиш тоа.\n\nЕве каде можеш ти: „Answer \"writer\"“.", "cited",
       "прочитано од листата на можности на апликацијата, верзија 1 — ", {}},
      {"nothing named, Macedonian", "mk", std::nullopt,
       "Јас не менувам поставки — ти го правиш тоа.\n\n" + zuT("mk", "refuse.setting.none", 1), "reading",
       "прочитано од листата на можности на апликацијата, верзија 1 — ниеден запис не одговара", {"#nav-settings"}},
  };
  for (const Case& c : cases) {
    // The base passed here has been read, yet Facts must come back empty: a settings refusal
    // reports nothing from the library.
    ZUReply r = zuRefusalReplyIn(list, c.lang, refusalResolution("setting", c.entry), readBase(1, 1));
    EXPECT_EQ(r.Answer, c.answer) << c.name;
    EXPECT_EQ(r.Basis, c.basis) << c.name;
    EXPECT_TRUE(r.Citation.starts_with(c.citationStart)) << c.name << ": " << r.Citation;
    // This needs a named entry, as c.entry is dereferenced. A blank id would also fail the check,
    // because every string contains the empty string.
    if (c.entry) {
      EXPECT_FALSE(core::Contains(r.Citation, c.entry->ID)) << c.name << ": the list's ids stay out: " << r.Citation;
    }
    EXPECT_EQ(r.Reading, zuT(c.lang, "refuse.setting.reading")) << c.name;
    EXPECT_EQ(r.Nudge, zuT(c.lang, "refuse.nudge")) << c.name;
    EXPECT_EQ(r.Language, c.lang) << c.name;
    EXPECT_EQ(r.Route, zuRouteIn(c.lang, zuRefusalRoute)) << c.name;
    EXPECT_EQ(r.Stage, zuStage) << c.name;
    EXPECT_TRUE(r.Facts.empty()) << c.name;
    // The expected values come from the entry that was passed in, edits included, so the evidence
    // case must return "Applies to new answers."
    if (c.entry) {
      EXPECT_EQ(r.Detail, c.entry->Does) << c.name;
      EXPECT_EQ(r.Note, c.entry->Note) << c.name;
      EXPECT_EQ(r.Values, c.entry->Values) << c.name;
      EXPECT_EQ(r.Default, c.entry->Default) << c.name;
    }
    // Navigation cards open the named entry's own screen; none for an entry without one.
    EXPECT_EQ(cardTargets(r), c.cards) << c.name;
    // The wording is checked on whatever cards there are; the comparison of targets above is what
    // fixes their number.
    for (const ZUCandidate& card : r.Candidates) {
      EXPECT_EQ(card.Kind, "open") << c.name;
      EXPECT_TRUE(card.Label.starts_with(zuT(c.lang, "nav.open"))) << c.name << ": " << card.Label;
    }
  }
  ZUReply withValues = zuRefusalReplyIn(list, "en", refusalResolution("setting", findEntry(list, "policy_setting/evidence-mode")),
                                        ZUBase{});
  // Literal values are used here because the loop compares the reply with the entry itself, which
  // would also pass if both sides were empty.
  EXPECT_EQ(withValues.Values, (Strings{"guided", "open"}));
  EXPECT_EQ(withValues.Default, "guided");
}

TEST(ZURefusal, ApprovingAndSendingOut) {
  const appmanifest::Loaded list = baseList();
  // Two notes and one approval bring out both the plural ("2 notes are") and the singular ("1
  // answer rule or instruction is") in each language.
  ZUBase waiting = readBase(1, 1);
  waiting.Waiting = 2;
  waiting.Approvals = 1;
  ZUBase none = readBase(1, 1);

  struct LangCase {
    std::string lang;
    Strings facts;
    std::string citation;
    // At zero the notes line is still given, but the line about other approvals is dropped, so one
    // fact is expected and not two.
    Strings zeroFacts;
    std::string unmatched;
  } langs[] = {
      {"en",
       {"2 notes are waiting for your review.", "1 answer rule or instruction is also waiting under Other approvals."},
       "read from your own base on this computer — from the Review inbox, 2 notes; from Other approvals, 1 waiting",
       {"0 notes are waiting for your review."},
       "from the app's own capability list, version 1 — no entry matched"},
      {"mk",
       {"2 белешки чекаат на твој преглед.",
        "1 правило за одговарање или инструкција исто така чека под „Other approvals“."},
       "прочитано од твојата база на овој компјутер — од „Review inbox“, 2 белешки; од „Other approvals“, 1 чека",
       {"0 белешки чекаат на твој преглед."},
       "прочитано од листата на можности на апликацијата, верзија 1 — ниеден запис не одговара"},
  };
  for (const LangCase& lc : langs) {
    const std::string& lang = lc.lang;
    ZUReply r = zuRefusalReplyIn(list, lang, refusalResolution("approval"), waiting);
    EXPECT_EQ(r.Answer, zuT(lang, "refuse.approval.opening") + "\n\n" + zuT(lang, "refuse.approval.body")) << lang;
    EXPECT_EQ(factTexts(r), lc.facts) << lang;
    EXPECT_EQ(r.Citation, lc.citation) << lang;
    EXPECT_EQ(r.Basis, "cited") << lang;
    EXPECT_EQ(cardTargets(r), Strings{"#reviewPatterns"}) << lang;
    EXPECT_EQ(r.Candidates[0].Confirm, zuT(lang, "nav.confirm")) << lang;
    EXPECT_EQ(r.Reading, zuT(lang, "refuse.approval.reading")) << lang;

    // A base that was read and has nothing waiting still counts as knowledge: the reply states the
    // zero.
    ZUReply zero = zuRefusalReplyIn(list, lang, refusalResolution("approval"), none);
    EXPECT_EQ(factTexts(zero), lc.zeroFacts) << lang;

    // A default ZUBase stands for a base that was not read. No zero may be claimed then, so the
    // facts are empty, the citation falls back to the capability list and the basis drops from
    // "cited" to "reading".
    ZUReply unread = zuRefusalReplyIn(list, lang, refusalResolution("approval"), ZUBase{});
    EXPECT_TRUE(unread.Facts.empty()) << lang;
    EXPECT_EQ(unread.Citation, lc.unmatched) << lang;
    EXPECT_EQ(unread.Basis, "reading") << lang;

    // The same base with waiting items is passed on purpose: its counts belong to approval
    // refusals and must not leak into this one.
    ZUReply out = zuRefusalReplyIn(list, lang, refusalResolution("outbound"), waiting);
    EXPECT_EQ(out.Answer, zuT(lang, "refuse.outbound.opening") + "\n\n" + zuT(lang, "refuse.outbound.body")) << lang;
    EXPECT_TRUE(out.Facts.empty()) << lang;
    EXPECT_EQ(out.Citation, lc.unmatched) << lang;
    EXPECT_EQ(out.Basis, "reading") << lang;
    EXPECT_EQ(cardTargets(out), Strings{"#answer-connected"}) << lang;
    EXPECT_EQ(out.Nudge, zuT(lang, "refuse.nudge")) << lang;
  }
  // A list without the cards' entries leaves the cards out, nothing else.
  ZUReply bare = zuRefusalReplyIn(guideList({}), "en", refusalResolution("outbound"), ZUBase{});
  EXPECT_TRUE(bare.Candidates.empty());
  // The answer to an outbound refusal is put together from the language texts, so it does not
  // depend on what the list holds.
  EXPECT_FALSE(bare.Answer.empty());
}

}  // namespace
}  // namespace vemo::server::testing
