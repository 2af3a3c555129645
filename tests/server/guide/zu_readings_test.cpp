// The base readings over readings of a base made by hand (library, recent,
// attention, citations, status and the dispatch's route and citation), and
// the runtime reading against the model-server stand-in: down, slow, empty
// and holding models.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/llm/llm.h"
#include "internal/server/guide/zu_gap.h"
#include "internal/server/guide/zu_readings.h"
#include "internal/server/server.h"
#include "tests/server/guide/base_fixture.h"
#include "tests/server/harness.h"
#include "tests/support/assertions.h"

namespace vemo::server::testing {
namespace {

using Strings = std::vector<std::string>;

// Runs the library reading over five bases. The focus words choose the opening sentence and can
// bring in an extra fact; the other facts follow from the base's own numbers.
TEST(ZUReadings, Library) {
  const appmanifest::Loaded list = baseList();
  // One source with one unfiled gives the singular forms. The collections were read and are empty,
  // so the reply says 0 instead of leaving the line out.
  ZUBase one = readBase(1, 4);
  one.Unfiled = 1;

  // Nothing is unfiled here, and the reply says so because the focus names it. The base of twenty
  // sources, whose focus is collections, gets no such line.
  ZUBase filed = readBase(3, 9);
  filed.Collections = Strings{"Law", "Tax"};
  filed.Perspectives = Strings{"Client"};
  filed.Notes = 2;

  // Thirteen collections are one past what the sentence lists: C1 to C12 are named and the last
  // becomes "and one more".
  ZUBase thirteen = readBase(20, 40);
  for (int i = 1; i <= 13; ++i) thirteen.Collections->push_back("C" + std::to_string(i));
  // Running jobs affect the note and not the facts, because they mean the counts above may still
  // change.
  thirteen.JobsRunning = 2;

  // Never filled in, so it stands for a library that could not be read: the answer says so, with
  // no facts, note or card. The empty library above it does get a fact and a card for adding
  // sources.
  ZUBase unread;

  struct Case {
    const char* name;
    ZUBase base;
    Strings focus;
    std::string answer;
    Strings facts;
    std::string source;
    std::string note;
    Strings cards;
  } cases[] = {
      {"one source, nothing filed",
       one,
       {},
       "Here is what your base holds.",
       {"Your library holds 1 source and 4 indexed passages.", "They are filed on 0 collections and 0 perspectives.",
        "1 source is not on a collection yet."},
       "from your library, 1 source",
       "",
       {"#kb"}},
      {"unfiled named when every source is filed",
       filed,
       {"unfiled"},
       "Here is what is not filed yet.",
       {"Your library holds 3 sources and 9 indexed passages.", "They are filed on 2 collections and 1 perspective.",
        "Your collections are: Law, Tax.", "Your perspectives are: Client.",
        "Every source is on a collection; none is unfiled.",
        "VE MO has also drafted 2 Working Knowledge notes from your sources; you have approved none of them yet."},
       "from your library, 3 sources",
       "",
       {"#kb"}},
      {"collections named, thirteen of them, jobs running",
       thirteen,
       {"collection"},
       "These are the collections your sources are filed on.",
       {"Your library holds 20 sources and 40 indexed passages.",
        "They are filed on 13 collections and 0 perspectives.",
        "Your collections are: C1, C2, C3, C4, C5, C6, C7, C8, C9, C10, C11, C12, and one more."},
       "from your library, 20 sources",
       "2 jobs are running, so these numbers may still be growing.",
       {"#kb"}},
      {"empty library",
       readBase(0, 0),
       {},
       "Your library holds no sources yet, so there is nothing for me to count.",
       {"Nothing has been added to this library."},
       "from your library, 0 sources",
       "",
       {"#nav-add"}},
      {"library not read", unread, {}, zuCannotRead("your library"), {}, "", "", {}},
  };
  for (const Case& c : cases) {
    ZUReply r;
    zuAnswerLibrary(list, r, c.base, readingOf("library", c.focus));
    EXPECT_EQ(r.Answer, c.answer) << c.name;
    EXPECT_EQ(factTexts(r), c.facts) << c.name;
    for (const ZUFact& f : r.Facts) {
      // The line about drafted notes rests on the notes and not on the library, so its source
      // differs from the other facts. The fixed "2 notes" holds because just one case in the table
      // has any notes.
      if (f.Text.starts_with("VE MO has also drafted")) {
        EXPECT_EQ(f.Source, "from your Working Knowledge notes, 2 notes") << c.name;
      } else {
        EXPECT_EQ(f.Source, c.source) << c.name << ": " << f.Text;
      }
    }
    EXPECT_EQ(r.Note, c.note) << c.name;
    EXPECT_EQ(cardTargets(r), c.cards) << c.name;
  }
}

// Notes are drafted by VE MO (or Connected AI), never written by the
// person: the library reading says who drafted them and how many were
// approved, in both languages.
TEST(ZUReadings, NotesSayWhoDraftedThem) {
  // The rows cover the wording's branches. With 736, 0, 0 there is no Connected AI clause and
  // nothing approved. With 5, 2, 3 both parts are counted. With 1, 1, 1 the counts give way to
  // "through Connected AI" and "you approved it". Each row holds the English and the Macedonian
  // sentence, so a change of wording has to be made in both.
  struct Case {
    int64_t notes, connected, approved;
    std::string en, mk;
  } cases[] = {
      {736, 0, 0, "VE MO has also drafted 736 Working Knowledge notes from your sources; you have approved none of them yet.",
       "„VE MO“ подготви и 736 белешки „Working Knowledge“ од твоите извори; сè уште ниедна не си одобрил."},
      {5, 2, 3,
       "VE MO has also drafted 5 Working Knowledge notes from your sources, 2 of them through Connected AI; you "
       "approved 3 of them.",
       "„VE MO“ подготви и 5 белешки „Working Knowledge“ од твоите извори, од нив 2 преку „Connected AI“; ти одобри 3 "
       "од нив."},
      {1, 1, 1, "VE MO has also drafted 1 Working Knowledge note from your sources, through Connected AI; you approved it.",
       "„VE MO“ подготви и 1 белешка „Working Knowledge“ од твоите извори, преку „Connected AI“; ти ја одобри."},
  };
  const appmanifest::Loaded list = baseList();
  for (const Case& c : cases) {
    ZUBase base = readBase(2, 6);
    base.Notes = c.notes;
    base.NotesByConnectedAI = c.connected;
    base.Approved = c.approved;
    // The sentence is checked first on its own and then inside the full reading, so a failure
    // shows whether the wording or its place in the reply went wrong.
    EXPECT_EQ(zuNotesDrafted(base), c.en);
    EXPECT_EQ(zuNotesDraftedMk(base), c.mk);
    ZUReply en, mk;
    zuAnswerLibrary(list, en, base, readingOf("library", {}));
    zuAnswerLibraryMk(list, mk, base, readingOf("library", {}));
    // The drafted-notes sentence must be the last fact, in both languages. A fact added after it
    // would break these two checks.
    EXPECT_EQ(factTexts(en).back(), c.en);
    EXPECT_EQ(factTexts(mk).back(), c.mk);
  }
}

TEST(ZUReadings, Recent) {
  const appmanifest::Loaded list = baseList();
  // Eight sources but only five listed as newest. That gap is what brings out the note giving the
  // full count.
  ZUBase eight = readBase(8, 30);
  // The five share one date, so the order checked below is the order of the list itself and can't
  // come from comparing dates.
  for (int i = 1; i <= 5; ++i) eight.Newest->push_back({"d" + std::to_string(i), "Doc " + std::to_string(i), "7 March 2026"});
  ZUBase zeroTime = readBase(1, 1);
  // An empty date drops the whole "added" part, dash included, and leaves the bare title.
  zeroTime.Newest->push_back({"d1", "Undated", ""});

  ZUReply r;
  zuAnswerRecent(list, r, eight);
  EXPECT_EQ(r.Answer, "These are the 5 sources most recently added to your library, newest first.");
  EXPECT_EQ(factTexts(r), (Strings{"Doc 1 — added 7 March 2026", "Doc 2 — added 7 March 2026",
                                   "Doc 3 — added 7 March 2026", "Doc 4 — added 7 March 2026",
                                   "Doc 5 — added 7 March 2026"}));
  EXPECT_EQ(r.Facts[0].Source, "from your library, 8 sources");
  EXPECT_EQ(r.Note, "Your library holds 8 sources in all; the Knowledge base screen lists them.");
  EXPECT_EQ(cardTargets(r), Strings{"#kb"});

  // One source in the library and one listed: nothing is held back, so the note stays empty.
  ZUReply one;
  zuAnswerRecent(list, one, zeroTime);
  EXPECT_EQ(one.Answer, "These are the 1 source most recently added to your library, newest first.");
  EXPECT_EQ(factTexts(one), Strings{"Undated"});
  EXPECT_EQ(one.Note, "");

  ZUReply empty;
  // A library that was read and holds nothing gets a fact, a source and a card for adding sources,
  // unlike the unread base at the end of this test.
  zuAnswerRecent(list, empty, readBase(0, 0));
  EXPECT_EQ(empty.Answer, "Nothing has been added to your library yet.");
  EXPECT_EQ(factTexts(empty), Strings{"Your library holds no sources."});
  EXPECT_EQ(empty.Facts[0].Source, "from your library, 0 sources");
  EXPECT_EQ(cardTargets(empty), Strings{"#nav-add"});

  // Sources of one title carry their titles and where each is, so that
  // the page names them apart; the text stays the sentence.
  ZUBase readmes = readBase(2, 2);
  // The fourth value is the source's origin. Title and date are the same in both entries, so the
  // origin is all that tells them apart.
  readmes.Newest->push_back({"r1", "README", "16 December 2026", "/src/mawk/README"});
  readmes.Newest->push_back({"r2", "README", "16 December 2026", "/src/gawk/README"});
  ZUReply same;
  zuAnswerRecent(list, same, readmes);
  // Fatal because both facts are read by index below.
  ASSERT_EQ(same.Facts.size(), 2u);
  // Compares the whole fact, so the text must stay the plain sentence while title and origin
  // travel in fields of their own.
  EXPECT_EQ(same.Facts[0], (ZUFact{"README — added 16 December 2026", "from your library, 2 sources", "README", "/src/mawk/README"}));
  EXPECT_EQ(same.Facts[1].Origin, "/src/gawk/README");
  std::string out;
  ASSERT_OK(core::json::AppendMarshal(out, same.Facts[1]));
  // The exact string fixes the key names and their order as well as the values.
  EXPECT_EQ(out, R"({"text":"README — added 16 December 2026","source":"from your library, 2 sources","title":"README","origin":"/src/gawk/README"})");
  // A fact about no one source has neither.
  ASSERT_OK(core::json::AppendMarshal(out = "", empty.Facts[0]));
  // Title and origin are left out when blank, not written as empty strings. The buffer was cleared
  // just before, since AppendMarshal adds to what is already there.
  EXPECT_EQ(out, R"({"text":"Your library holds no sources.","source":"from your library, 0 sources"})");

  ZUReply unread;
  // Unread is not the same as empty: there must be no count, no fact and no card.
  zuAnswerRecent(list, unread, ZUBase{});
  EXPECT_EQ(unread.Answer, zuCannotRead("your library"));
  EXPECT_TRUE(unread.Facts.empty());
  EXPECT_TRUE(unread.Candidates.empty());
}

TEST(ZUReadings, Attention) {
  const appmanifest::Loaded list = baseList();
  // The counts differ so that each one can be traced in the reply: 5 notes, 2 waiting, 3 paused, 2
  // stale and 1 other approval.
  ZUBase stale = readBase(1, 1);
  stale.Notes = 5;
  stale.Waiting = 2;
  stale.Paused = 3;
  // The second entry has no reason, so its fact is the bare title, without a dash.
  stale.Stale = std::vector<ZUBaseStale>{{"Tax rules", "a source changed"}, {"Leases", ""}};
  stale.Approvals = 1;
  // A single approved note and nothing pending, which gives the "nothing waiting" answer and still
  // a fact with the zero count.
  ZUBase quiet = readBase(1, 1);
  quiet.Notes = 1;
  quiet.Approved = 1;

  // On the stale base the focus changes the opening sentence and leaves the six facts alone. On
  // the quiet base, naming "paused" also adds a fact saying that none is paused, which is not
  // volunteered otherwise. The paused line explains its overlap: 3 paused includes the 2 waiting
  // on a source review.
  struct Case {
    const char* name;
    ZUBase base;
    Strings focus;
    std::string answer;
    Strings facts;
  } cases[] = {
      {"stale and paused",
       stale,
       {},
       "Here is what is waiting on you.",
       {"2 notes are waiting for your review.",
        "2 notes need a source review, because a source changed after the note was drafted.",
        "Tax rules — a source changed", "Leases",
        "3 notes are paused and cannot influence an answer. That count includes the 2 notes waiting on a source "
        "review.",
        "1 answer rule or instruction is also waiting under Other approvals."}},
      {"stale named",
       stale,
       {"stale"},
       "Here is what needs a source review.",
       {"2 notes are waiting for your review.",
        "2 notes need a source review, because a source changed after the note was drafted.",
        "Tax rules — a source changed", "Leases",
        "3 notes are paused and cannot influence an answer. That count includes the 2 notes waiting on a source "
        "review.",
        "1 answer rule or instruction is also waiting under Other approvals."}},
      {"nothing waiting", quiet, {}, "Nothing is waiting for your review.", {"0 notes are waiting for your review."}},
      {"paused named, none paused",
       quiet,
       {"paused"},
       "Here is what is paused in your notes.",
       {"0 notes are waiting for your review.",
        "No note is paused; every note you have kept can still influence an answer."}},
  };
  for (const Case& c : cases) {
    ZUReply r;
    zuAnswerAttention(list, r, c.base, readingOf("attention", c.focus));
    EXPECT_EQ(r.Answer, c.answer) << c.name;
    EXPECT_EQ(factTexts(r), c.facts) << c.name;
    // The card to the review list is there in each case, even when nothing is waiting.
    EXPECT_EQ(cardTargets(r), Strings{"#reviewPatterns"}) << c.name;
  }
  ZUReply r;
  zuAnswerAttention(list, r, stale, readingOf("attention"));
  // Three kinds of fact, three sources with their own numbers: the inbox gives the 2 waiting, the
  // notes give all 5, and the other approvals give 1.
  EXPECT_EQ(r.Facts[0].Source, "from the Review inbox, 2 notes");
  EXPECT_EQ(r.Facts[1].Source, "from your Working Knowledge notes, 5 notes");
  EXPECT_EQ(r.Facts.back().Source, "from Other approvals, 1 waiting");

  ZUReply unread;
  // Here the notes are what could not be read, so the reply names them and not the library.
  zuAnswerAttention(list, unread, ZUBase{}, readingOf("attention"));
  EXPECT_EQ(unread.Answer, zuCannotRead("your Working Knowledge notes"));
  EXPECT_TRUE(unread.Facts.empty());
}

TEST(ZUReadings, Citations) {
  const appmanifest::Loaded list = baseList();
  ZUBase cited = readBase(2, 2);
  cited.Notes = 3;
  // The counts 2 and 1 exercise both verb forms, "2 notes rest" and "1 note rests". The facts keep
  // the order of this list.
  cited.MostCited = std::vector<ZUBaseCite>{{"d1", "Lease law", 2}, {"d2", "Tax guide", 1}};
  ZUReply r;
  zuAnswerCitations(list, r, cited);
  EXPECT_EQ(r.Answer, "These sources are the ones your Working Knowledge notes rest on most, out of 3 notes.");
  EXPECT_EQ(factTexts(r), (Strings{"Lease law — 2 notes rest on it", "Tax guide — 1 note rests on it"}));
  EXPECT_EQ(r.Facts[0].Source, "from your Working Knowledge notes, 3 notes");
  // The reading counts what notes rest on, which is not the same as what past answers cited, and
  // the note says so.
  EXPECT_TRUE(r.Note.starts_with("I cannot tell you what a past answer cited"));
  EXPECT_EQ(cardTargets(r), Strings{"#reviewPatterns"});

  // Has a note but no cited sources. The reply gives the number of notes as its one fact and
  // offers no card.
  ZUBase none = readBase(2, 2);
  none.Notes = 1;
  ZUReply n;
  zuAnswerCitations(list, n, none);
  EXPECT_EQ(n.Answer, "None of your Working Knowledge notes rest on a source yet, so I have nothing to count.");
  EXPECT_EQ(factTexts(n), Strings{"You have 1 Working Knowledge note."});
  EXPECT_TRUE(n.Candidates.empty());

  ZUReply unread;
  zuAnswerCitations(list, unread, ZUBase{});
  EXPECT_EQ(unread.Answer, zuCannotRead("your Working Knowledge notes"));
  // The note is there even when nothing could be read, since the limit it describes doesn't depend
  // on the base.
  EXPECT_FALSE(unread.Note.empty());
}

TEST(ZUReadings, Status) {
  const appmanifest::Loaded list = baseList();
  // The full reading, which the next two copy and change. Note that the reader is named without a
  // tag while the loaded list has it with one; each is printed as given.
  zuRuntime up{.localAIRead = true,
               .localAIUp = true,
               .loaded = {"qwen2.5:3b", "bge-m3:latest"},
               .writer = "qwen2.5:3b",
               .reader = "bge-m3",
               .address = "http://127.0.0.1:11434",
               .version = "0.13.0",
               .jobsRunning = 0};
  // Still up, but with no model in memory and two jobs running. It serves again below for the
  // complete list of facts.
  zuRuntime empty = up;
  empty.loaded.clear();
  empty.jobsRunning = 2;
  // Copied from the first reading, so it keeps the address that the reply has to name, and has no
  // jobs running.
  zuRuntime down = up;
  down.localAIUp = false;
  down.loaded.clear();
  // Nothing set at all: this is the case of no address, which the reply words differently from a
  // server that does not answer.
  zuRuntime unset;
  // The focus picks the opening sentence, and the state of the server decides the first fact and
  // the cards. A server that is down puts the address setting first among the cards. With no
  // address set there was nothing to ask, so the first fact is credited to the build instead of
  // the local AI.
  struct Case {
    const char* name;
    zuRuntime rt;
    Strings focus;
    std::string answer;
    std::string first;
    std::string firstSource;
    Strings cards;
  } cases[] = {
      {"holding models", up, {}, "Here is what is true on this computer right now.",
       "The local AI is running, holding 2 models in memory: qwen2.5:3b, bge-m3:latest.",
       "from the local AI on this computer, asked just now", {"#settings-models"}},
      {"empty, jobs running", empty, {"job"}, "Here is what VE MO is working on right now.",
       "The local AI is running, and it is holding no model in memory at the moment.",
       "from the local AI on this computer, asked just now", {"#settings-models", "#jobs-toggle"}},
      {"down", down, {"memory"}, "Here is what the local AI is holding in memory right now.",
       "The local AI is not answering at http://127.0.0.1:11434, so VE MO cannot read or write anything right now.",
       "from the local AI on this computer, asked just now", {"#ollama-url", "#settings-models"}},
      {"no address", unset, {"version"}, "Here is which VE MO this is, and what it is running with.",
       "No local AI address is set, so there is nothing for me to ask.", "from this build of VE MO, on this computer",
       {"#settings-models"}},
  };
  for (const Case& c : cases) {
    ZUReply r;
    zuAnswerStatusWith(list, r, readBase(1, 4), readingOf("status", c.focus), c.rt);
    EXPECT_EQ(r.Answer, c.answer) << c.name;
    // Fatal, since the first fact is read straight after.
    ASSERT_FALSE(r.Facts.empty()) << c.name;
    EXPECT_EQ(r.Facts[0].Text, c.first) << c.name;
    EXPECT_EQ(r.Facts[0].Source, c.firstSource) << c.name;
    EXPECT_EQ(cardTargets(r), c.cards) << c.name;
  }
  ZUReply full;
  // With no focus the six facts come in a fixed order: server state, writing model, reading model,
  // jobs, library, version.
  zuAnswerStatusWith(list, full, readBase(1, 4), readingOf("status"), empty);
  EXPECT_EQ(factTexts(full),
            (Strings{"The local AI is running, and it is holding no model in memory at the moment.",
                     "The model that writes your answers is qwen2.5:3b.", "The model that reads your library is bge-m3.",
                     "2 jobs are running: the Jobs list on the Add sources screen shows what.",
                     "Your library holds 1 source and 4 indexed passages.", "This is VE MO 0.13.0."}));
  EXPECT_EQ(full.Facts[3].Source, "from this app's own job list, 2 jobs running");
  ZUReply bare;
  // With no base and no runtime details, the facts about models, library and version are left out.
  // The job line stays, because zero jobs is still an answer.
  zuAnswerStatusWith(list, bare, ZUBase{}, readingOf("status"), unset);
  EXPECT_EQ(factTexts(bare), (Strings{"No local AI address is set, so there is nothing for me to ask.",
                                      "No job is running."}));
  EXPECT_EQ(bare.Facts[1].Source, "from this app's own job list, 0 jobs running");
}

// The model server as the status reading meets it: holding models, empty,
// down (a closed port), answering without a list, and slower than the
// status client's whole-request second.
TEST(ZUReadings, RuntimeReadingAgainstTheModelServer) {
  // The settings are changed before the server is built. The model name gets spaces here and the
  // version a line break further down, to show that the reading trims both.
  HarnessOptions o{.serve = false};
  o.configure = [](config::Config& c) {
    c.GenModel = " qwen2.5:3b ";
    c.EmbedModel = "bge-m3";
  };
  Harness h(o);
  h.srv->Version = " 0.13.0\n";
  h.srv->zuCapabilities = [] { return baseList(); };

  zuRuntime idle = h.srv->zuReadRuntime();
  EXPECT_TRUE(idle.localAIRead);
  EXPECT_TRUE(idle.localAIUp);
  EXPECT_TRUE(idle.loaded.empty());
  EXPECT_EQ(idle.writer, "qwen2.5:3b");
  EXPECT_EQ(idle.version, "0.13.0");

  // Loading a model through the stand-in's own API puts it in /api/ps.
  llm::Client warm(h.cfg.OllamaURL, "bge-m3:latest", "qwen2.5:3b", "", 0, 0, llm::ClientOptions{.Warmup = false});
  (void)warm.Embed(core::Context::Background(), "hello");
  // The same call now shows the model, so the reading follows the server's present state and does
  // not repeat its first result.
  zuRuntime holding = h.srv->zuReadRuntime();
  EXPECT_TRUE(holding.localAIUp);
  EXPECT_EQ(holding.loaded, Strings{"bge-m3:latest"});

  // The server can be reached but answers the list request with an error. Without a list the
  // reading counts it as not up.
  h.ollama->FailWith(demo::OllamaStandIn::kPs, 0, 500, "boom");
  EXPECT_FALSE(h.srv->zuReadRuntime().localAIUp);
  // The fault has to be cleared before the next one is set, so that the slow case is tested by its
  // delay alone.
  h.ollama->ClearFaults(demo::OllamaStandIn::kPs);

  // A model server that answers after 20 s: the reading gives up after its
  // own second, so the reply comes long before the answer would.
  h.ollama->SetFault(demo::OllamaStandIn::kPs, demo::Fault{.Delay = std::chrono::seconds(20)});
  // A steady clock, so that a change of the system time during the test can't distort the measured
  // wait.
  auto start = std::chrono::steady_clock::now();
  // Goes through the dispatch and not the bare reading, so the time measured is what a person
  // would wait for the whole reply.
  ZUReply slow = h.srv->zuBaseReply(baseList(), readingOf("status"), ZUBase{}, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  // The bound lies between the reading's limit of one second and the delay of 20 seconds. It
  // leaves room for a slow machine and still fails if the reply waited for the server.
  EXPECT_LT(took, std::chrono::seconds(10)) << "the status reply waited for the slow model server";
  ASSERT_FALSE(slow.Facts.empty());
  EXPECT_TRUE(slow.Facts[0].Text.starts_with("The local AI is not answering at ")) << slow.Facts[0].Text;
  EXPECT_EQ(cardTargets(slow), (Strings{"#ollama-url", "#settings-models"}));
  h.ollama->ClearFaults(demo::OllamaStandIn::kPs);
  h.ollama.reset();  // the port closes: down
  zuRuntime down = h.srv->zuReadRuntime();
  // An attempt was made, because an address is set, and it failed. The two flags together keep
  // "not answering" apart from "no address".
  EXPECT_TRUE(down.localAIRead);
  EXPECT_FALSE(down.localAIUp);
}

TEST(ZUReadings, DispatchSetsTheRouteAndTheCitationLine) {
  HarnessOptions o{.standins = false, .serve = false};
  Harness h(o);
  ZUBase b = readBase(2, 3);
  ZUReply r = h.srv->zuBaseReply(baseList(), readingOf("library"), b, nullptr);
  EXPECT_EQ(r.Route, zuBaseRoute);
  EXPECT_EQ(r.Stage, zuStage);
  // The line joins a fixed opening with the source that the library facts carry.
  EXPECT_EQ(r.Citation, "read from your own base on this computer — from your library, 2 sources");
  ZUReply unread = h.srv->zuBaseReply(baseList(), readingOf("library"), ZUBase{}, nullptr);
  // With an unread base there are no facts to take a source from, so the same opening ends by
  // saying that nothing could be read.
  EXPECT_EQ(unread.Citation, "read from your own base on this computer — nothing was available to read");
}

}  // namespace
}  // namespace vemo::server::testing
