// Habits read from the noticed lines: the seven-day window on the local
// calendar (across a daylight-saving change), the filing and question-mode
// habits with their ties, thresholds and dates, the reshaping of cards, and
// the server's reading of habits while noticing is on or off.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/server/guide/zu_learn.h"
#include "tests/server/guide/learn_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/scoped_env.h"

namespace vemo::server::testing {
namespace {

using testsupport::ZoneScope;

// Local wall-clock time in the pinned zone.
core::Time local(int year, int month, int day, int hour, int minute = 0) {
  // Reads the process's local zone at the time of the call, so a ZoneScope has to be in place
  // first; otherwise the expected days depend on the machine running the test.
  return core::Date(year, month, day, hour, minute, 0, 0, core::Location::Local());
}

// Fills the event by position, with the time ahead of the kind, and leaves its first field empty.
// For a filing line, what is the collection; for a question line, the mode is read from detail.
ZUEvent line(std::string kind, std::string what, core::Time at, std::string detail = "") {
  return ZUEvent{"", at, std::move(kind), std::move(what), std::move(detail)};
}

// Both ends of the window are worked out in local days, so the zone is pinned to one whose clock
// change falls inside the week under test.
TEST(ZUPatterns, TheWindowIsSevenLocalCalendarDays) {
  ZoneScope zone("Europe/Berlin");
  // Summer time began on 29 March 2026: seven calendar days before noon of
  // 31 March is noon of 24 March, 167 hours earlier, not 168.
  const core::Time now = local(2026, 3, 31, 12);
  // The 168-hour row separates the two ways of counting. From 31 March 12:00 summer time it lands
  // on 24 March 11:00 winter time, an hour before the cut-off, so a window of fixed hours would
  // wrongly keep it. The first two rows show that the cut-off minute itself still counts and the
  // minute before does not.
  struct Case {
    const char* name;
    core::Time at;
    bool kept;
  } cases[] = {
      {"at the cut-off", local(2026, 3, 24, 12), true},
      {"a minute before", local(2026, 3, 24, 11, 59), false},
      {"168 hours back", now.Add(core::Duration(-168 * 3'600'000'000'000LL)), false},
      {"eight days old", local(2026, 3, 23, 12), false},
      {"today", local(2026, 3, 31, 9), true},
  };
  // Each line is read on its own, so the result's size is either 1 or 0 and says directly whether
  // that line was kept.
  for (const Case& c : cases) {
    EXPECT_EQ(zuRecent({line("filing", "x", c.at)}, 7, now).size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST(ZUPatterns, FilingHabit) {
  ZoneScope zone("Europe/Berlin");
  const core::Time now = local(2026, 3, 7, 18);
  // With now at 7 March 18:00 the window opens on 28 February 18:00, so lines from 0 to 2 days
  // back are well inside it. The old row's 27 February 17:00 falls outside and leaves two lines,
  // one short of a habit.
  auto at = [&](int daysBack, int hour = 10) { return local(2026, 3, 7 - daysBack, hour); };
  // A habit needs at least three lines and a clear lead: 3 against 3 gives none, 4 against 3 gives
  // B. In the last row the four blank names outnumber the three for Research, so the row would
  // fail if blanks were counted as a collection. It also shows that " Research " and "Research"
  // add up as one name.
  struct Case {
    const char* name;
    std::vector<ZUEvent> lines;
    std::string collection;  // empty: no habit
    int64_t count;
  } cases[] = {
      {"three onto one", {line("filing", "Research", at(0)), line("filing", "Research", at(1)),
                          line("filing", "Research", at(2))}, "Research", 3},
      {"two are not enough", {line("filing", "Research", at(0)), line("filing", "Research", at(1))}, "", 0},
      {"three and three tie", {line("filing", "A", at(0)), line("filing", "A", at(0)), line("filing", "A", at(0)),
                               line("filing", "B", at(1)), line("filing", "B", at(1)), line("filing", "B", at(1))},
       "", 0},
      {"four beat three", {line("filing", "A", at(0)), line("filing", "A", at(0)), line("filing", "A", at(0)),
                           line("filing", "B", at(1)), line("filing", "B", at(1)), line("filing", "B", at(1)),
                           line("filing", "B", at(2))},
       "B", 4},
      {"one eight days old", {line("filing", "Research", at(0)), line("filing", "Research", at(1)),
                              line("filing", "Research", local(2026, 2, 27, 17))}, "", 0},
      {"names trimmed, blanks skipped", {line("filing", " Research ", at(0)), line("filing", "Research", at(1)),
                                         line("filing", "Research", at(1)), line("filing", "  ", at(1)),
                                         line("filing", "  ", at(1)), line("filing", "  ", at(1)),
                                         line("filing", "  ", at(1))},
       "Research", 3},
  };
  // Without a habit the pattern must come back empty, with no name and a count of 0, so a
  // runner-up never shows through.
  for (const Case& c : cases) {
    zuFilingPattern p = zuReadFilingPattern(c.lines, now);
    EXPECT_EQ(p.ok, !c.collection.empty()) << c.name;
    EXPECT_EQ(p.collection, c.collection) << c.name;
    EXPECT_EQ(p.count, c.count) << c.name;
  }
  // Reads the first row of the table again, so that row has to stay first. The sentence takes its
  // dates from the oldest and newest counted lines, here 5 and 7 March, and not from the edges of
  // the window.
  zuFilingPattern severalDays = zuReadFilingPattern(cases[0].lines, now);
  EXPECT_EQ(severalDays.sentence,
            "You put 3 sources onto \"Research\" between 5 March 2026 and 7 March 2026, more than onto any other "
            "collection, so I suggest it first — that is read from what you let me notice, and erasing it removes "
            "this.");
  // One reading fills both languages, so the sentence can be chosen later, when the reply's
  // language is known.
  EXPECT_EQ(severalDays.sentenceMk,
            "Ти стави 3 извори во „Research“ меѓу 5 март 2026 и 7 март 2026, повеќе отколку во која било друга "
            "збирка, па ја предлагам прва — тоа е прочитано од она што ми дозволи да забележам, а ако го избришеш, "
            "ова исчезнува.");
  // Three hours of one day give a single date instead of two, and the quotation marks inside the
  // collection's name come out escaped within the quoted name.
  zuFilingPattern sameDay = zuReadFilingPattern(
      {line("filing", "A \"x\"", at(0, 9)), line("filing", "A \"x\"", at(0, 10)), line("filing", "A \"x\"", at(0, 11))},
      now);
  EXPECT_EQ(sameDay.sentence,
            "You put 3 sources onto \"A \\\"x\\\"\" between 7 March 2026, more than onto any other collection, so I "
            "suggest it first — that is read from what you let me notice, and erasing it removes this.");
}

TEST(ZUPatterns, QuestionModeHabit) {
  ZoneScope zone("Europe/Berlin");
  const core::Time now = local(2026, 3, 7, 18);
  // The mode is what stands before the first comma of the detail, trimmed; the rest is not part of
  // it. For 8 days back the day number is -1, which relies on core::Date carrying it over to 27
  // February, before the window opens.
  auto q = [&](std::string detail, int daysBack) { return line("question", "q", local(2026, 3, 7 - daysBack, 10), detail); };
  // Stricter than filing: every question in the window must share one mode, so guided, open,
  // guided gives no habit although guided leads. An empty mode breaks the habit too, where a blank
  // collection is merely skipped. A detail without a comma is taken whole as the mode, and the
  // line from 8 days back leaves only two that count.
  struct Case {
    const char* name;
    std::vector<ZUEvent> lines;
    std::string mode;
  } cases[] = {
      {"three guided", {q("guided, answered on this computer", 0), q("guided, asked with Connected AI", 1),
                        q(" guided , answered on this computer", 2)}, "guided"},
      {"one in another mode", {q("guided, x", 0), q("open, x", 1), q("guided, x", 2)}, ""},
      {"a detail without a comma", {q(" strict ", 0), q("strict, x", 1), q("strict", 2)}, "strict"},
      {"two are not enough", {q("open, x", 0), q("open, x", 1)}, ""},
      {"an empty mode ends it", {q("open, x", 0), q(", x", 1), q("open, x", 2)}, ""},
      {"an old one does not count", {q("open, x", 0), q("open, x", 1), q("open, x", 8)}, ""},
  };
  for (const Case& c : cases) {
    zuModePattern p = zuReadModePattern(c.lines, now);
    EXPECT_EQ(p.ok, !c.mode.empty()) << c.name;
    EXPECT_EQ(p.mode, c.mode) << c.name;
  }
  // Uses the first row of the table, whose lines differ in spacing and in what follows the comma;
  // the three still count as one mode, shown trimmed.
  EXPECT_EQ(zuReadModePattern(cases[0].lines, now).sentence,
            "Each of the 3 questions you asked between 5 March 2026 and 7 March 2026 was asked in guided, so this one "
            "is written for that mode — the mode itself is yours to set on the Work screen and I do not change it. "
            "That is read from what you let me notice, and erasing it removes this.");
  // The mode's name and the screen's name stay in Latin letters within the Macedonian sentence.
  EXPECT_EQ(zuReadModePattern(cases[0].lines, now).sentenceMk,
            "Секое од 3 прашања што ги постави меѓу 5 март 2026 и 7 март 2026 беше поставено во режимот guided, па и "
            "ова е напишано за тој режим — самиот режим го поставуваш ти на екранот Work и јас не го менувам. Тоа е "
            "прочитано од она што ми дозволи да забележам, а ако го избришеш, ова исчезнува.");
}

TEST(ZUPatterns, CardsShapedByTheHabits) {
  // The habits are filled in by hand, in the order ok, name, count, sentence, so the shaping is
  // tested apart from the reading.
  zuPattern both;
  both.mode = {true, "guided", 3, "MODE."};
  // Written in capitals while the cards say "Reading" and "reading": the collection is matched
  // without regard to case.
  both.filing = {true, "READING", 3, "FILING."};
  // Two file cards match the habit, but only the first moves to the front and gets the sentence;
  // "File two" keeps its place and its reason. Both ask cards get the mode sentence where they
  // stand, and the open card is left alone.
  std::vector<ZUCandidate> cards = {
      {.Kind = "ask", .Label = "Ask 1", .Why = "  first reason "},
      {.Kind = "open", .Label = "Open"},
      {.Kind = "file", .Label = "File one", .Why = "why one", .Collection = "Reading"},
      {.Kind = "ask", .Label = "Ask 2"},
      {.Kind = "file", .Label = "File two", .Why = "why two", .Collection = "reading"},
  };
  zuShapeCards(cards, both);
  std::vector<std::string> got;
  // Joining label and reason lets one comparison check the new order and the wording together.
  for (const ZUCandidate& c : cards) got.push_back(c.Label + "|" + c.Why);
  // The sentence is put before the reason with one space, and the end of the result is trimmed.
  // That is why "  first reason " keeps its two leading spaces, three in all after "MODE.", and
  // why the empty reason of "Ask 2" leaves no space behind.
  EXPECT_EQ(got, (std::vector<std::string>{"File one|FILING. why one", "Ask 1|MODE.   first reason", "Open|",
                                           "Ask 2|MODE.", "File two|why two"}));

  // A Macedonian reply's cards lead with the habits' Macedonian sentences.
  both.mode.sentenceMk = "РЕЖИМ.";
  both.filing.sentenceMk = "ПОДРЕДУВАЊЕ.";
  std::vector<ZUCandidate> cardsMk = {{.Kind = "ask", .Label = "Ask", .Why = "зошто"},
                                      {.Kind = "file", .Label = "File", .Why = "затоа", .Collection = "reading"}};
  // The call above leaves the language out and gets the English sentences. The file card was
  // second in this list, so finding its reason at index 0 shows that it moves forward in
  // Macedonian too.
  zuShapeCards(cardsMk, both, "mk");
  EXPECT_EQ(cardsMk[0].Why, "ПОДРЕДУВАЊЕ. затоа");
  EXPECT_EQ(cardsMk[1].Why, "РЕЖИМ. зошто");

  zuPattern filingOnly;
  // No card files onto Garden, so nothing may move and the file card must not get a sentence about
  // another collection.
  filingOnly.filing = {true, "Garden", 3, "FILING."};
  std::vector<ZUCandidate> unmatched = {{.Kind = "open", .Label = "Open"},
                                        {.Kind = "file", .Label = "File", .Collection = "Reading"}};
  zuShapeCards(unmatched, filingOnly);
  EXPECT_EQ(unmatched[0].Label, "Open");
  EXPECT_EQ(unmatched[1].Why, "");
}

TEST(ZUPatterns, ServerReadsHabitsOnlyWhileNoticing) {
  ZoneScope zone("Europe/Berlin");
  LearnHarness l;
  // Set before anything is noticed, so the lines carry this time and the ageing check at the end
  // can be exact to the minute.
  l.clock->set(local(2026, 3, 7, 10));
  ZUReply reply;
  reply.Candidates = {{.Kind = "ask", .Label = "Ask", .Why = "because"}};

  // Off: the cards stay and the store is not read.
  const int scrolls = l.h.qdrant->Calls(demo::QdrantStandIn::kScroll);
  l.srv().zuShapeByPattern(&reply);
  EXPECT_EQ(reply.Candidates[0].Why, "because");
  l.recording(true);
  l.srv().zuShapeByPattern(&reply);  // on, nothing noticed yet
  EXPECT_EQ(reply.Candidates[0].Why, "because");
  // Compared only after both calls, so it covers noticing being off as well as noticing being on
  // with no lines yet: neither may scroll the store.
  EXPECT_EQ(l.h.qdrant->Calls(demo::QdrantStandIn::kScroll), scrolls);

  // Three is the least that makes a habit. The clock stands still, so all three fall on one day
  // and the sentence names a single date.
  for (int i = 0; i < 3; ++i) ASSERT_OK(l.notice("question", "Where?", "open, answered on this computer"));
  zuPattern p = l.srv().zuPatterns();
  EXPECT_TRUE(p.mode.ok);
  EXPECT_FALSE(p.filing.ok);
  // The same reply can be used again because the two earlier calls left its card unchanged.
  l.srv().zuShapeByPattern(&reply);
  EXPECT_TRUE(reply.Candidates[0].Why.starts_with("Each of the 3 questions you asked between 7 March 2026 was asked "
                                                   "in open"))
      << reply.Candidates[0].Why;
  // The card's own reason must survive behind the habit's sentence.
  EXPECT_TRUE(reply.Candidates[0].Why.ends_with(" because"));

  // Switched off again: the lines stay, the habits go.
  l.recording(false);
  EXPECT_FALSE(l.srv().zuPatterns().mode.ok);
  // A week later they have aged out.
  l.recording(true);
  // The cut-off is now 7 March 10:01, one minute after the lines were noticed. Noticing was
  // switched back on first, so age is the only thing left that can end the habit.
  l.clock->set(local(2026, 3, 14, 10, 1));
  EXPECT_FALSE(l.srv().zuPatterns().mode.ok);
}

}  // namespace
}  // namespace vemo::server::testing

namespace vemo::server::testing {
namespace {

// The guide's chat route shapes its reply last: an ask card carries the
// question-mode sentence while the habit holds, and loses it when noticing
// is switched off.
TEST(ZUPatterns, TheChatReplyIsShapedLast) {
  ZoneScope zone("Europe/Berlin");
  LearnHarness l;
  l.srv().zuCapabilities = nullptr;  // the embedded list offers the ask card
  l.srv().chatSingleReply = true;
  l.clock->set(local(2026, 3, 7, 10));
  // Sends the same message each time, so a change in the returned reason can come only from the
  // habit and the switch.
  auto askCardWhy = [&] {
    auto r = l.h.send("POST", "/api/zu/chat", R"({"message":"ask about rivers"})");
    EXPECT_OK(r);
    // EXPECT_OK lets the code run on, so the missing reply has to be handled here. A fatal ASSERT
    // is not possible in a lambda that returns a value.
    if (!r) return std::string("<no reply>");
    core::json::Value v;
    EXPECT_OK(core::json::Unmarshal(r->Body, v));
    for (const core::json::Value& c : v.Find("candidates")->Items()) {
      // An ask card without a reason gives an empty string, which stays distinct from the marker
      // for having no ask card.
      if (c.Find("kind")->String() == "ask") return c.Find("why") ? c.Find("why")->String() : std::string();
    }
    return std::string("<no ask card>");
  };
  // The reply before any habit, kept as the yardstick for the last check. If it were one of the
  // markers the next line would still pass, but the shaped reply further down would not.
  const std::string plain = askCardWhy();
  EXPECT_EQ(plain.find("Each of the"), std::string::npos) << plain;
  l.recording(true);
  for (int i = 0; i < 3; ++i) ASSERT_OK(l.notice("question", "Where?", "strict, answered on this computer"));
  const std::string shaped = askCardWhy();
  EXPECT_TRUE(shaped.starts_with("Each of the 3 questions you asked between 7 March 2026 was asked in strict")) << shaped;
  l.recording(false);
  // Full equality shows that the sentence was added to that one reply only: with noticing off, the
  // card reads exactly as it did at the start, though the three lines were noticed in between.
  EXPECT_EQ(askCardWhy(), plain);
}

}  // namespace
}  // namespace vemo::server::testing
