// Understanding a question: the kind of reply it gets, how-shaped
// questions, the intent replies and the miss reply with its did-you-mean
// cards, in English and Macedonian.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/strings.h"
#include "internal/server/guide/zu_lang.h"
#include "internal/server/guide/zu_understand.h"
#include "tests/server/guide/fixture.h"
#include "tests/support/assertions.h"

namespace vemo::server {
namespace {

using testing::guideList;

// Pins the way from question to reply in separate stages. Kind() is tested on hand-filled
// zuUnderstanding values, zuUnderstand runs for its error and its language result, and the reply
// builders are called directly with a chosen intent match or miss. Entries come from the
// guideList() fixture, so the names, places and list version spelled out in the expected texts
// have to change together with it. Expectations built with zuT follow the text table, while the
// sentences written out in full fix the wording itself.
appmanifest::Entry understandEntry(std::string_view id) { return guideList().List.Find(id).value(); }

// The first word has to be a whole "how" or "where", whatever its case and whatever spaces or
// quotes surround it, so "howdy do" fails. A following word of quantity or degree turns the answer
// to false, because "how many sources" asks for a figure and not for a way to do something. "how,
// many?" shows that punctuation between or after the words does not hide that second word.
TEST(ZUHowShaped, Cases) {
  struct Case {
    const char* q;
    bool want;
  } cases[] = {
      {"how do I add a source", true},
      {"Where is the theme?", true},
      {"how", true},
      {"  How? ", true},
      {"\"where\" is it", true},
      {"how many sources", false},
      {"how much", false},
      {"How long does it take", false},
      {"how often", false},
      {"how big is it", false},
      {"how old", false},
      {"how large", false},
      {"where many", false},
      {"what is this", false},
      {"", false},
      {"   ", false},
      {"howdy do", false},
      {"how, many?", false},
  };
  for (const Case& c : cases) EXPECT_EQ(zuHowShaped(c.q), c.want) << c.q;
}

// The kind is decided from the resolution and the intent match alone.
TEST(ZUUnderstanding, Kind) {
  // Fills in the fields that the cases vary and skips zuUnderstand, so a score such as 5.9 can be
  // set exactly instead of searching for a question that happens to produce it.
  auto make = [](std::string kind, double score, std::string entryID, bool intent, bool clean,
                 std::vector<std::string> intentEntries, bool baseShaped = false, std::string translated = "") {
    zuUnderstanding u;
    u.resolution.Kind = std::move(kind);
    u.resolution.Match.Score = score;
    // An empty id leaves the resolution without an assigned entry, which is the state the miss,
    // base, task and action rows need.
    if (!entryID.empty()) u.resolution.Entry = appmanifest::Entry{.ID = entryID};
    u.resolution.BaseShaped = baseShaped;
    u.hasIntent = intent;
    u.intent.Clean = clean;
    u.intent.Intent.Entries = std::move(intentEntries);
    // The question field stays empty in these cases, so the how-shape in the two base-shaped rows
    // can come only from the translated text.
    u.translated = std::move(translated);
    return u;
  };
  // An intent takes over from an entry when the score is below 6, the match is clean, and the
  // intent has entries that do not include the resolved one. So 5.9 with control/a against
  // control/b gives "intent", while 6 gives "entry". A miss is taken over too, unless it is
  // base-shaped and not how-shaped: "how many source" stays a miss, "how do i add" becomes an
  // intent. The base, task and refuse rows keep their kind in spite of a clean intent, and an
  // empty kind counts as a miss.
  struct Case {
    const char* name;
    zuUnderstanding u;
    const char* want;
  } cases[] = {
      {"weak entry, clean intent elsewhere", make("app", 5.9, "control/a", true, true, {"control/b"}), "intent"},
      {"score 6 is strong", make("app", 6, "control/a", true, true, {"control/b"}), "entry"},
      {"entry among the intent's", make("app", 1, "control/b", true, true, {"control/b"}), "entry"},
      {"unclean intent", make("app", 1, "control/a", true, false, {"control/b"}), "entry"},
      {"intent without entries", make("app", 1, "control/a", true, true, {}), "entry"},
      {"no intent", make("app", 1, "control/a", false, false, {}), "entry"},
      {"miss answered by intent", make("miss", 0, "", true, true, {"control/b"}), "intent"},
      {"plain miss", make("miss", 0, "", false, false, {}), "miss"},
      {"unknown kind", make("", 0, "", false, false, {}), "miss"},
      {"base-shaped, not how", make("miss", 0, "", true, true, {"control/b"}, true, "how many source"), "miss"},
      {"base-shaped but how", make("miss", 0, "", true, true, {"control/b"}, true, "how do i add"), "intent"},
      {"base", make("base", 0, "", true, true, {"control/b"}), "base"},
      {"task", make("task", 0, "", true, true, {"control/b"}), "task"},
      {"action", make("action", 0, "", false, false, {}), "action"},
      {"refuse", make("refuse", 9, "control/a", true, true, {"control/b"}), "refuse"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.u.Kind(), c.want) << c.name;
}

// A list that could not be loaded is an error, not a miss. With a list, the Macedonian wording is
// kept in question and its translation is stored separately, so later steps can match on one and
// quote the other.
TEST(ZUUnderstanding, FailsOnlyWithoutTheList) {
  EXPECT_ERR(zuUnderstand(testing::failedList(), "where is the theme"));
  auto u = zuUnderstand(guideList(), "каде е темата");
  ASSERT_OK(u);
  EXPECT_EQ(u->lang, "mk");
  EXPECT_EQ(u->question, "каде е темата");
  EXPECT_FALSE(u->translated.empty());
}

TEST(ZUIntentReply, LanguageIsPlainWithItsCards) {
  auto l = guideList();
  auto intent = appmanifest::FindIntent("language");
  ASSERT_TRUE(intent.has_value());
  // The match is built by hand from the real intent, so the test depends on the intent's entries
  // but not on the phrases that lead to it.
  appmanifest::IntentMatch m;
  m.Intent = *intent;
  m.Clean = true;
  for (const char* lang : {"en", "mk"}) {
    ZUReply r = zuIntentReply(l, lang, m);
    EXPECT_EQ(r.Answer, zuT(lang, "language.plain"));
    EXPECT_EQ(r.Reading, zuT(lang, "intent.language"));
    EXPECT_EQ(r.Nudge, zuT(lang, "language.nudge"));
    EXPECT_EQ(r.Basis, "reading");
    EXPECT_EQ(r.Language, lang);
    EXPECT_EQ(r.Citation, zuT(lang, "cite.list", 1) + " — Show ready instructions; Add instruction")
        << "entries the list lacks are skipped";
    ASSERT_EQ(r.Candidates.size(), 2u);
    EXPECT_EQ(r.Candidates[0].Kind, "ask");
    // The text to be written into the box is the same English command in both languages; the label
    // and the reason around it are what get translated.
    EXPECT_EQ(r.Candidates[0].Question, "!learn reply in Macedonian");
    EXPECT_EQ(r.Candidates[0].Topic, "reply in Macedonian");
    EXPECT_EQ(r.Candidates[0].Label, zuT(lang, "language.card"));
    EXPECT_EQ(r.Candidates[0].Why, zuT(lang, "language.why"));
    EXPECT_EQ(r.Candidates[1].Kind, "open");
    EXPECT_EQ(r.Candidates[1].Screen, "chat");
  }
  // The loop compares the label with zuT, which would still agree if the text table changed, so
  // the English wording is fixed here once.
  EXPECT_EQ(zuIntentReply(l, "en", m).Candidates[0].Label,
            "Write “reply in Macedonian” into the question box on Work (unsent)");

  // Without the question box the first entry with a screen gives the one card.
  std::vector<appmanifest::Entry> noBox = testing::guideEntries();
  // Both entries have to go: the question box carries the ask card, and Add instruction would
  // otherwise remain as another entry of this intent.
  std::erase_if(noBox, [](const appmanifest::Entry& e) {
    return e.ID == "control/vemo-question" || e.ID == "quick_action/add-instruction";
  });
  ZUReply bare = zuIntentReply(guideList(noBox), "en", m);
  ASSERT_EQ(bare.Candidates.size(), 1u);
  EXPECT_EQ(bare.Candidates[0].Label, "Open Work → Ready instructions");
}

// Unlike the language intent, this one has no plain text of its own: one entry is described as the
// answer and the remaining two become did-you-mean cards.
TEST(ZUIntentReply, EntryIntentAndUnavailable) {
  auto l = guideList();
  auto intent = appmanifest::FindIntent("add-knowledge");
  ASSERT_TRUE(intent.has_value());
  appmanifest::IntentMatch m;
  m.Intent = *intent;
  m.Clean = true;
  ZUReply r = zuIntentReply(l, "en", m);
  EXPECT_TRUE(r.Answer.starts_with("\"Working Knowledge builder\" is a control"));
  EXPECT_EQ(r.Reading, zuT("en", "intent.add-knowledge"));
  EXPECT_EQ(r.Nudge, zuT("en", "intent.nudge"));
  EXPECT_TRUE(r.Current.empty());
  EXPECT_TRUE(r.Live.empty());
  ASSERT_EQ(r.DidYouMean.size(), 2u);
  EXPECT_EQ(r.DidYouMean[0].Label, "Add sources (Add sources → Main navigation)");
  EXPECT_EQ(r.DidYouMean[1].Label, "Add instruction (Work → Quick actions)");
  EXPECT_EQ(r.DidYouMean[1].Why, "\"Add instruction\" is close to what you wrote; choose it if that is what you meant");

  EXPECT_EQ(zuIntentReply(testing::failedList(), "en", m).Answer, zuListUnavailable().Answer);
  // A list that loaded but holds no entries gets the same answer as one that failed to load, so
  // the reply does not describe a control it cannot find.
  EXPECT_EQ(zuIntentReply(guideList({}), "en", m).Answer, zuListUnavailable().Answer);
}

// An entry without a screen cannot be opened, so its card has an empty kind, screen and target and
// still carries the confirm text. The sentence around the name is Macedonian, but the entry's name
// and place stay as the list has them.
TEST(ZUDidYouMean, NameCardWithoutScreen) {
  ZUCandidate c = zuDidYouMeanCard("mk", understandEntry("setting/gen-model"));
  EXPECT_EQ(c.Kind, "");
  EXPECT_EQ(c.Label, "Answer-writing model (settings file (config.json))");
  EXPECT_EQ(c.Confirm, zuT("mk", "nav.confirm"));
  EXPECT_EQ(c.Why, "„Answer-writing model“ е блиску до тоа што го напиша; избери го ако тоа го мислеше");
  EXPECT_TRUE(c.Screen.empty());
  EXPECT_TRUE(c.Target.empty());
  ZUCandidate open = zuDidYouMeanCard("en", understandEntry("control/appearance-1"));
  EXPECT_EQ(open.Kind, "open");
  EXPECT_EQ(open.Label, "Theme (Settings → Appearance)");
}

// Builds a miss with the unknown and uncovered words given directly, so a test need not find a
// question that resolves to them. No intent is set; a test that wants one adds it afterwards.
zuUnderstanding missOf(std::string question, std::string lang, std::vector<std::string> unknown,
                       std::vector<std::string> uncovered = {}) {
  zuUnderstanding u;
  u.question = std::move(question);
  u.lang = std::move(lang);
  u.list = guideList();
  u.resolution.Kind = "miss";
  u.resolution.Unknown = std::move(unknown);
  u.resolution.Uncovered = std::move(uncovered);
  return u;
}

// The answer is three paragraphs: the opening, what was searched, and the screens to try. The
// middle one has a form for no unknown words, one for a single word and one for several, with each
// word quoted in the style of the language.
TEST(ZUMissReply, SearchedWords) {
  struct Case {
    std::vector<std::string> unknown;
    const char* lang;
    const char* second;
  } cases[] = {
      {{},
       "en",
       "I searched the app's own capability list, version 1, and no single entry in it covers what you asked. So I "
       "would be inventing a control if I answered, and I would rather point you at what is real."},
      {{"frobnicate"},
       "en",
       "I searched the app's own capability list, version 1, and the word \"frobnicate\" is not one this app uses "
       "anywhere. So I would be inventing a control if I answered, and I would rather point you at what is real."},
      {{"frob", "nitz"},
       "en",
       "I searched the app's own capability list, version 1, and the words \"frob\", \"nitz\" are not ones this app "
       "uses anywhere. So I would be inventing a control if I answered, and I would rather point you at what is "
       "real."},
      {{"фроб", "ниц"},
       "mk",
       "Ја пребарав листата на можности на апликацијата, верзија 1, и зборовите „фроб“, „ниц“ не се зборови што оваа "
       "апликација ги користи некаде. Значи би измислила контрола ако одговорам, па подобро да те упатам кон она што "
       "е вистинско."},
  };
  for (const Case& c : cases) {
    ZUReply r = zuMissReplyIn(missOf("q", c.lang, c.unknown), {});
    // The parts are views into r.Answer, so r has to outlive their use.
    std::vector<std::string_view> parts = core::Split(r.Answer, "\n\n");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], zuT(c.lang, "miss.opening"));
    EXPECT_EQ(parts[1], c.second);
    // The count is read from the fixture, but the screen names and their order are fixed here.
    EXPECT_EQ(parts[2], zuT(c.lang, "miss.screens", guideList().List.Count(),
                            "Settings, Knowledge base, Teach VE MO, Add sources"));
    EXPECT_EQ(r.Citation, zuT(c.lang, "cite.list", 1) + zuT(c.lang, "cite.noEntry"));
    EXPECT_EQ(r.Basis, "reading");
    EXPECT_EQ(r.Route, zuT(c.lang, "route.miss"));
    EXPECT_EQ(r.Nudge, zuT(c.lang, "miss.nudge"));
  }
}

TEST(ZUMissReply, CloseEntriesAndReadings) {
  zuUnderstanding u = missOf("where do I frob the theme", "en", {"frob"});
  // The intent gave two entries the list holds; three nearest ones follow.
  u.hasIntent = true;
  // "no/such" is dropped because the list lacks it, and Add instruction, which also leads the
  // nearest entries, gets one card. That leaves two cards from the intent, followed by Theme.
  u.intent.Intent.Entries = {"control/thoughtglyph", "no/such", "quick_action/add-instruction"};
  std::vector<appmanifest::Entry> nearest = {understandEntry("quick_action/add-instruction"), understandEntry("control/appearance-1"),
                                             understandEntry("control/appearance-2")};
  ZUReply r = zuMissReplyIn(u, nearest);
  ASSERT_EQ(r.DidYouMean.size(), 3u);
  EXPECT_EQ(r.DidYouMean[0].Label, "Show ready instructions (Work → Ready instructions)");
  EXPECT_EQ(r.DidYouMean[1].Label, "Add instruction (Work → Quick actions)");
  EXPECT_EQ(r.DidYouMean[2].Label, "Theme (Settings → Appearance)");
  EXPECT_TRUE(r.Route.find("library search model") != std::string::npos);
  EXPECT_EQ(r.Reading,
            "this is closest to \"Show ready instructions\", \"Add instruction\", \"Theme\". If that is what you "
            "meant, choose it below.");
  ASSERT_EQ(r.Candidates.size(), 1u);
  // The ask card repeats the whole question, while its topic is just the unknown word.
  EXPECT_EQ(r.Candidates[0].Question, "where do I frob the theme");
  EXPECT_EQ(r.Candidates[0].Topic, "frob");

  // Without an intent at most two nearest entries; equal names give one card.
  zuUnderstanding plain = missOf("x", "en", {});
  appmanifest::Entry twin = understandEntry("control/appearance-1");
  // A new id under the same name shows that cards are merged by name and not by id.
  twin.ID = "control/theme-twin";
  ZUReply twins = zuMissReplyIn(plain, {understandEntry("control/appearance-1"), twin, understandEntry("control/appearance-2")});
  ASSERT_EQ(twins.DidYouMean.size(), 1u);
  EXPECT_EQ(twins.Reading, "this is closest to \"Theme\". If that is what you meant, choose it below.");

  // No close entries: the subject, or nothing.
  EXPECT_EQ(zuMissReplyIn(missOf("x", "en", {"frob"}, {"tides", "moon"}), {}).Reading,
            "you are asking about tides moon, and nothing in the app's own list is close to it.");
  // Uncovered words come before unknown ones as the subject: above, "tides moon" is named although
  // "frob" is unknown. Here nothing is uncovered, so "frob" is used, and with neither the blank
  // reading follows.
  EXPECT_EQ(zuMissReplyIn(missOf("x", "en", {"frob"}), {}).Reading,
            "you are asking about frob, and nothing in the app's own list is close to it.");
  EXPECT_EQ(zuMissReplyIn(missOf("x", "en", {}), {}).Reading, zuT("en", "miss.readingBlank"));
  EXPECT_EQ(zuMissReplyIn(missOf("x", "en", {}), {}).Route, zuMissRoute);
  EXPECT_TRUE(zuMissReplyIn(missOf("   ", "en", {}), {}).Candidates.empty()) << "no ask card for a blank question";
}

// The unread word is taken from the question itself, since the unknown list passed in is empty. Of
// the three words only "шмрцкало" is reported, and the same question answered in English adds no
// such sentence.
TEST(ZUMissReply, UnreadCyrillicOnlyInMacedonian) {
  const std::string q = "каде е шмрцкало";
  ZUReply mk = zuMissReplyIn(missOf(q, "mk", {}), {});
  EXPECT_EQ(mk.Reading, zuT("mk", "miss.readingBlank") + " Не ги разбрав овие зборови: „шмрцкало“.");
  ZUReply en = zuMissReplyIn(missOf(q, "en", {}), {});
  EXPECT_EQ(en.Reading, zuT("en", "miss.readingBlank"));
}

TEST(ZUMissReply, BaseShapedGetsTheBaseMiss) {
  zuUnderstanding u = missOf("when did I last read x", "mk", {});
  u.resolution.BaseShaped = true;
  ZUReply r = zuMissReplyIn(u, {});
  EXPECT_TRUE(r.Answer.starts_with("Тоа сè уште не можам да го видам."));
  EXPECT_TRUE(r.Language.empty()) << "the finishing step sets it";
  // The question stays the same, so the change of opening shows that the reply follows lang and
  // not the language the question is written in.
  u.lang = "en";
  EXPECT_TRUE(zuMissReplyIn(u, {}).Answer.starts_with("I can't see that yet."));
}

// English escapes a quote inside the word with a backslash, while Macedonian leaves it as it is,
// since its own marks „ and “ differ from it. No words give an empty string, not a sentence with a
// gap.
TEST(ZUWordList, OneAndMany) {
  EXPECT_EQ(zuWordListIn("en", {"a\"b"}), "the word \"a\\\"b\" is not one this app uses anywhere");
  EXPECT_EQ(zuWordListIn("mk", {"a\"b"}), "зборот „a\"b“ не е збор што оваа апликација го користи некаде");
  EXPECT_EQ(zuWordListIn("en", {"x", "y"}), "the words \"x\", \"y\" are not ones this app uses anywhere");
  EXPECT_EQ(zuWordListIn("en", {}), "");
}

}  // namespace
}  // namespace vemo::server
