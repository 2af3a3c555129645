// Noticing: the refusals of a line (before the switch is read), keeping and
// counting over the stand-ins with every step failing in turn, the
// noticing functions' texts and cuts, the learned view, forgetting, and
// the four learning routes with their bad bodies.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/server/guide/zu_learn.h"
#include "internal/server/guide/zu_recall.h"
#include "tests/server/guide/learn_fixture.h"
#include "tests/support/assertions.h"

namespace vemo::server::testing {
namespace {

using core::json::Value;
using demo::OllamaStandIn;
using demo::QdrantStandIn;

// Repeats a whole unit, which may be several bytes long, so callers count characters and not
// bytes: 300 times "ж" is 300 letters but 600 bytes.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string field(const Value& v, const char* key) {
  const Value* f = v.Find(key);
  return f && f->IsString() ? f->String() : "<none>";
}

// Runs the whole table twice, with noticing off and then on. A bad line has to give the same error
// both times, while a good one succeeds both times but is embedded and stored only when noticing
// is on.
TEST(ZUNotice, RefusalsComeBeforeTheSwitch) {
  struct Case {
    const char* name;
    std::string kind, what, detail;
    std::string err;  // empty: kept while noticing is on
  } cases[] = {
      {"known kind", "question", "Where are my notes?", "guided, answered on this computer", ""},
      {"kind with blanks", "  screen ", " Settings ", "", ""},
      {"unknown kind", "weather", "sunny", "", "ZU does not notice anything called \"weather\""},
      {"kind in capitals", "Screen", "Settings", "", "ZU does not notice anything called \"Screen\""},
      {"empty line", "screen", " \t\n ", "", "ZU has nothing to notice: the line is empty"},
      {"300 Cyrillic letters", "question", " " + repeat("ж", 300) + " ", "", ""},
      {"301 Cyrillic letters", "question", repeat("ж", 301), "",
       "ZU keeps what you did, not what your documents say: a line it notices is at most 300 characters, and this "
       "one is 301"},
      {"301 astral characters", "question", repeat("𝄞", 301), "",
       "ZU keeps what you did, not what your documents say: a line it notices is at most 300 characters, and this "
       "one is 301"},
      {"120-character detail", "screen", "Settings", repeat("я", 120), ""},
      {"121-character detail", "screen", "Settings", repeat("𝄞", 121),
       "ZU keeps what you did, not what your documents say: a line it notices is at most 120 characters, and this "
       "one is 121"},
      {"line tested before the detail", "screen", repeat("a", 301), repeat("b", 121),
       "ZU keeps what you did, not what your documents say: a line it notices is at most 300 characters, and this "
       "one is 301"},
  };
  // One harness serves both passes, so the counts checked at the end are totals over the whole
  // table.
  LearnHarness l;
  for (bool on : {false, true}) {
    l.recording(on);
    for (const Case& c : cases) {
      // Earlier cases leave their lines behind, so each case is judged by how far these two
      // numbers move and not by their absolute values.
      const int embeds = l.embeds();
      const size_t points = l.points().size();
      core::Error err = l.notice(c.kind, c.what, c.detail);
      if (!c.err.empty()) {
        ASSERT_ERR(err) << c.name;
        EXPECT_EQ(err.message(), c.err) << c.name;
      } else {
        EXPECT_OK(err) << c.name;
      }
      // A kept line costs exactly one embedding and one point. A refused line, or any line while
      // noticing is off, must cost neither.
      const bool kept = on && c.err.empty();
      EXPECT_EQ(l.embeds(), embeds + (kept ? 1 : 0)) << c.name << (on ? " (on)" : " (off)");
      EXPECT_EQ(l.points().size(), points + (kept ? 1 : 0)) << c.name << (on ? " (on)" : " (off)");
    }
  }
  // Two good question lines and two good screen lines are counted once each, from the second pass
  // alone. The kind sent as "  screen " is counted under "screen", so blanks are trimmed before
  // counting.
  EXPECT_EQ(l.counted("question"), 2);
  EXPECT_EQ(l.counted("screen"), 2);
}

TEST(ZUNotice, KeepsOnePointAndOneCount) {
  LearnHarness l;
  l.recording(true);
  // The fraction of 123,450,000 nanoseconds ends in zeros, which shows below that the stored time
  // drops them: ".12345Z" and not ".123450000Z".
  l.clock->set(core::Unix(1'772'877'600, 123'450'000));
  ASSERT_OK(l.notice(" question ", "  Where are my notes? ", " guided, answered on this computer "));
  auto points = l.h.qdrant->Points("vemo");
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 1u);
  const auto& p = points->front();
  // The expected event holds the trimmed texts and the clock's time. Its id is computed from
  // these, so a notice that took the id from the untrimmed texts would not be expected to match.
  ZUEvent e{"", core::Unix(1'772'877'600, 123'450'000), "question", "Where are my notes?",
            "guided, answered on this computer"};
  const std::string id = zuEventPointID(e);
  EXPECT_EQ(p.ID.String(), id);
  // The seven fields are the ones read below; checking the number as well makes an extra field in
  // the payload fail the test.
  EXPECT_EQ(p.Payload.Fields().size(), 7u);
  EXPECT_EQ(field(p.Payload, "level"), "zu_event");
  EXPECT_EQ(field(p.Payload, "doc_id"), "zu-event-" + id);
  EXPECT_EQ(field(p.Payload, "title"), "what ZU noticed");
  EXPECT_EQ(field(p.Payload, "zu_kind"), "question");
  EXPECT_EQ(field(p.Payload, "text"), "Where are my notes?");
  EXPECT_EQ(field(p.Payload, "zu_detail"), "guided, answered on this computer");
  EXPECT_EQ(field(p.Payload, "zu_at"), "2026-03-07T10:00:00.12345Z");
  // The embedded text is the labelled line.
  auto embeds = l.h.ollama->Requests(OllamaStandIn::kEmbed);
  ASSERT_EQ(embeds.size(), 1u);
  // Kind label, line and detail are joined into one text for the embedding, while the payload
  // keeps them in separate fields.
  EXPECT_NE(embeds[0].Body.find("Questions you asked: Where are my notes? (guided, answered on this computer)"),
            std::string::npos)
      << embeds[0].Body;
  EXPECT_EQ(l.counted("question"), 1);
  // The ledger's first time for the kind is the same clock reading as the one in the stored point.
  EXPECT_EQ(l.ledger().Learning().Kinds[0].First, core::Unix(1'772'877'600, 123'450'000));
}

// A notice embeds, writes the point and then counts it. Each case breaks one of these steps, and
// the last one breaks the clean-up too; the count must stay at the one line kept before the fault.
TEST(ZUNotice, AFailingStepLeavesNothingCounted) {
  struct Case {
    const char* name;
    std::function<void(LearnHarness&)> fail;
    std::string errPrefix;
    // How many points the failed notice leaves behind, besides the one kept before the fault was
    // set.
    size_t pointsLeft;
  } cases[] = {
      {"embedding fails",
       [](LearnHarness& l) { l.h.ollama->FailWith(OllamaStandIn::kEmbed, 0, 500, "model not loaded"); },
       "ZU could not keep that: ", 0},
      {"the point write fails",
       [](LearnHarness& l) { l.h.qdrant->FailWith(QdrantStandIn::kUpsert, 0, 500, "disk full"); }, "qdrant upsert", 0},
      {"counting fails: the point is removed again", [](LearnHarness& l) { *l.failRename = true; },
       "write ZU's record: ", 0},
      {"counting and the removal fail: the line stays unseen",
       [](LearnHarness& l) {
         *l.failRename = true;
         // The point is already written when counting fails, and this fault stops it from being
         // taken out again. The store then holds two points against a count of one.
         l.h.qdrant->FailWith(QdrantStandIn::kDeletePoints, 0, 500, "busy");
       },
       "write ZU's record: ", 1},
  };
  for (const Case& c : cases) {
    LearnHarness l;
    l.recording(true);
    // A good line comes first, so a failure has to preserve an existing count and not merely avoid
    // creating one.
    ASSERT_OK(l.notice("screen", "Settings"));
    c.fail(l);
    core::Error err = l.notice("screen", "Teach VE MO", "opened from the menu");
    ASSERT_ERR(err) << c.name;
    EXPECT_TRUE(err.message().starts_with(c.errPrefix)) << c.name << ": " << err.message();
    EXPECT_EQ(l.counted("screen"), 1) << c.name;
    EXPECT_EQ(l.points().size(), 1 + c.pointsLeft) << c.name;
    *l.failRename = false;
    // The view takes its counts from the ledger, so a point left in the store without a count does
    // not raise the number shown.
    ZULearnedView v = l.srv().zuLearned();
    ASSERT_EQ(v.Kinds.size(), 1u) << c.name;
    EXPECT_EQ(v.Kinds[0].Count, 1) << c.name;
  }
}

// With the store or the model absent, noticing, listing, forgetting and removing all have to give
// the same reason, and so does the route.
TEST(ZUNotice, NoStoreOrNoModelRefusesWithItsReason) {
  struct Case {
    const char* name;
    LearnOptions o;
    std::string_view why;
  } cases[] = {
      {"no answer engine", {.agent = false}, zuNoStoreReason},
      {"no local model", {.llm = false}, zuNoModelReason},
  };
  for (const Case& c : cases) {
    LearnHarness l(c.o);
    ASSERT_OK(l.notice("screen", "Settings")) << c.name;  // off: nothing asked of the store
    l.recording(true);
    core::Error err = l.notice("screen", "Settings");
    ASSERT_ERR(err) << c.name;
    EXPECT_EQ(err.message(), c.why) << c.name;
    // The recall object exists even when it cannot work; each of its operations reports the
    // reason, so callers need no null check here.
    std::shared_ptr<const zuRecall> recall = l.srv().zuRecalls();
    EXPECT_EQ(recall->List("").error().message(), c.why) << c.name;
    EXPECT_EQ(recall->Forget("").message(), c.why) << c.name;
    EXPECT_EQ(recall->Remove("x").message(), c.why) << c.name;
    auto r = l.h.send("POST", "/api/zu/learning/event", R"({"kind":"screen","what":"Settings"})");
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 503) << c.name;
    // The route sends the reason as plain text and adds a newline, which the error itself does not
    // have.
    EXPECT_EQ(r->Body, std::string(c.why) + "\n") << c.name;
    // The choice stays for the run even when the model turns up.
    if (!c.o.llm) l.agent->LLM = std::make_shared<llm::Client>(l.h.ollama->URL(), "bge-m3:latest", "x", "", 0, 0);
    // For the case without a model, a working client has just been put on the agent. The old
    // reason must still come back, because the decision was made at the first use.
    EXPECT_EQ(l.notice("screen", "Settings").message(), c.why) << c.name;
    EXPECT_EQ(l.counted("screen"), 0) << c.name;
  }
}

TEST(ZUNoticeFunctions, TextsAndCutsAsKept) {
  LearnHarness l;
  l.recording(true);
  Server& s = l.srv();
  auto ctx = core::Context::Background();
  // Nine characters of folder plus 391 letters make a path of 400 characters, 100 over the limit
  // for a line.
  const std::string longPath = "/home/me/" + repeat("д", 391);
  // A path is cut at the front, so its end, which names the file, survives: "…" and the last 299
  // letters make 300. The blanks are trimmed first, or two of them would take up places in the
  // kept tail.
  s.zuNoticeImport(ctx, "  " + longPath + "  ", "a file or folder on this computer");
  // An import with a blank source is dropped and has no line in the expected list below.
  s.zuNoticeImport(ctx, "   ", "a website");
  s.zuNoticeInstruction(ctx, "  ", "declined");
  // The text has 130 characters: 119 w, a blank and 10 z. What is kept is 119 w and "…", 120
  // characters in all, with no blank before the ellipsis.
  s.zuNoticeInstruction(ctx, repeat("w", 119) + " " + repeat("z", 10), "added");
  // Names are trimmed, blank ones dropped and repeated ones merged, so these three give the single
  // name "Research".
  s.zuNoticeFiling(ctx, {std::string("Research"), std::string(" "), std::string(" Research ")}, 1, 0, {});
  // The name passed here does not reach the kept line, which says "no collection" instead; the
  // detail uses the singular "1 source".
  s.zuNoticeFiling(ctx, {std::string("Nothing")}, 0, 1, {});
  ZUCandidate file{.Kind = "file", .Label = "File 3 sources onto Reading", .Collection = "Reading",
                   .DocIDs = {"a", "b", "c"}};
  // Confirming a proposal that files sources keeps two lines, the accepted proposal and then the
  // filing with its three sources. Declining the same proposal keeps just the first kind of line.
  s.zuNoticeProposal(ctx, file, "confirmed");
  s.zuNoticeProposal(ctx, file, "declined");
  ZUCandidate open{.Kind = "open", .Label = "Open Settings"};
  // The decision is compared with its case: "Confirmed" is not "confirmed", so this line is kept
  // as declined.
  s.zuNoticeProposal(ctx, open, "Confirmed");

  auto lines = s.zuRecalls()->List("");
  ASSERT_OK(lines);
  std::vector<std::string> got;
  // The list comes newest first; walking it backwards puts the lines in the order of the calls
  // above.
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) got.push_back(it->Kind + "|" + it->What + "|" + it->Detail);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "import|…" + repeat("д", 299) + "|a file or folder on this computer",
                     "instruction|an instruction|declined",
                     "instruction|" + repeat("w", 119) + "…|added",
                     "filing|Research|2 sources, filed on the Knowledge base screen",
                     "filing|no collection|1 source, filed on the Knowledge base screen",
                     "proposal|File 3 sources onto Reading|accepted",
                     "filing|Reading|3 sources, from a proposal ZU made",
                     "proposal|File 3 sources onto Reading|declined",
                     "proposal|Open Settings|declined",
                 }));
  // Measured in characters, the cut path is exactly 300 long with its ellipsis. The pieces around
  // it are plain ASCII, so their byte sizes can be added to that.
  EXPECT_EQ(core::RuneCount(got[0]), std::string_view("import|").size() + 300 +
                                         std::string_view("|a file or folder on this computer").size());
}

// Writes count lines of kind straight into the store (the view's tests
// need many lines fast), and counts them in the ledger through Merge.
void seedLines(LearnHarness& l, const std::string& kind, int count, int64_t fromSec, bool counted = true) {
  // Writing through a store client of its own skips the server, so no line is embedded and neither
  // the switch nor the table of kinds is consulted.
  store::Client st(l.h.qdrant->URL(), "vemo");
  std::vector<store::Point> batch;
  for (int i = 0; i < count; ++i) {
    // Lines are one second apart and numbered from 1, so the highest number is the newest: "screen
    // 60" is the latest of 60.
    ZUEvent e{"", core::Unix(fromSec + i, 0), kind, kind + " " + std::to_string(i + 1), ""};
    // The id is taken while the ID field is still empty, as in the expected event of the first
    // keeping test, and set before the payload is built.
    e.ID = zuEventPointID(e);
    batch.push_back({e.ID, std::vector<float>(kLearnDim, 0.5f), zuEventPayload(e)});
    // Full batches go out at 400 points and the last index sends the rest: 1300 lines make three
    // batches of 400 and one of 100.
    if (batch.size() == 400 || i + 1 == count) {
      // A fatal assertion ends this helper only; the calling test carries on and fails at its own
      // checks.
      ASSERT_OK(st.Upsert(batch));
      batch.clear();
    }
  }
  if (counted) {
    // The count's first and last times are those of the first and last line written, so ledger and
    // store agree.
    ASSERT_OK(l.ledger().Merge({}, {zuLearnedCount{kind, count, core::Unix(fromSec, 0), core::Unix(fromSec + count - 1, 0)}},
                               {}));
  }
}

TEST(ZULearnedView, ShownNewestFirstWithMoreAndUnknownKindsLast) {
  LearnHarness l;
  l.recording(true);
  seedLines(l, "screen", 60, 1'772'000'000);
  seedLines(l, "tour", 55, 1'771'000'000);      // counted, not in the table
  seedLines(l, "answer", 3, 1'772'100'000, false);  // lines without a count
  seedLines(l, "question", 2, 1'772'200'000);
  ZULearnedView v = l.srv().zuLearned();
  EXPECT_TRUE(v.Recording);
  // 60 screens, 55 tours and 2 questions. The three answer lines have no count in the ledger, so
  // they add nothing to the total and get no kind of their own.
  EXPECT_EQ(v.Total, 117);
  EXPECT_EQ(v.Unusable, "");
  EXPECT_EQ(v.Folder, "");  // no state folder given to this server
  ASSERT_EQ(v.Kinds.size(), 3u);
  EXPECT_EQ(v.Kinds[0].Kind, "screen");
  EXPECT_EQ(v.Kinds[0].Label, "Screens you opened");
  EXPECT_EQ(v.Kinds[0].Count, 60);
  // A known kind shows at most its 50 newest lines: of 60, numbers 60 down to 11 are shown and the
  // other 10 are reported as more.
  ASSERT_EQ(v.Kinds[0].Events.size(), 50u);
  EXPECT_EQ(v.Kinds[0].Events.front().What, "screen 60");
  EXPECT_EQ(v.Kinds[0].Events.back().What, "screen 11");
  EXPECT_EQ(v.Kinds[0].More, 10);
  // The question lines are newer than the screen lines yet come second, so kinds are not ordered
  // by their latest line.
  EXPECT_EQ(v.Kinds[1].Kind, "question");
  EXPECT_EQ(v.Kinds[1].Events.size(), 2u);
  EXPECT_EQ(v.Kinds[1].More, 0);
  EXPECT_EQ(v.Kinds[2].Kind, "tour");
  EXPECT_EQ(v.Kinds[2].Label, "tour");
  EXPECT_EQ(v.Kinds[2].Means, "Recorded by an earlier version of ZU.");
  // The limit of 50 does not apply to a kind outside the table: all 55 lines are shown and nothing
  // is left over.
  EXPECT_EQ(v.Kinds[2].Events.size(), 55u);
  EXPECT_EQ(v.Kinds[2].More, 0);

  // The route writes the same view; a state folder gives folder and portable.
  l.srv().BaseDir = " " + l.h.dir.path() + " ";
  auto r = l.h.get("/api/zu/learning");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200);
  Value body;
  ASSERT_OK(core::json::Unmarshal(r->Body, body));
  // The blanks around the state folder are trimmed, and the folder shown is "documents" inside it.
  EXPECT_EQ(field(body, "folder"), l.h.dir / "documents");
  EXPECT_TRUE(field(body, "portable").starts_with("Export writes all of this — what ZU did and every line it noticed — "
                                                   "into one dated file in " + (l.h.dir / "documents") + "."));
  EXPECT_EQ(body.Find("kinds")->Items()[0].Find("more")->Int64(), 10);
  // A remainder of zero is left out of the JSON altogether, so a reader has to treat a missing
  // "more" as none.
  EXPECT_EQ(body.Find("kinds")->Items()[1].Find("more"), nullptr);
}

TEST(ZULearnedView, ThousandsOfLinesAcrossScrollPages) {
  LearnHarness l;
  l.recording(true);
  seedLines(l, "question", 1300, 1'772'000'000);
  const int scrolls = l.h.qdrant->Calls(QdrantStandIn::kScroll);
  ZULearnedView v = l.srv().zuLearned();
  // Reading 1300 lines takes three scroll calls, so the reader has to follow the pages to the end;
  // stopping after the first would make the remainder below too small.
  EXPECT_EQ(l.h.qdrant->Calls(QdrantStandIn::kScroll) - scrolls, 3);
  ASSERT_EQ(v.Kinds.size(), 1u);
  EXPECT_EQ(v.Kinds[0].Events.size(), 50u);
  EXPECT_EQ(v.Kinds[0].More, 1250);
  EXPECT_EQ(v.Kinds[0].Events[0].What, "question 1300");
  auto all = l.srv().zuRecalls()->List("question");
  // Listing through the recall has no limit of 50; the cut belongs to the view.
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 1300u);
}

TEST(ZULearnedView, StoreUnreachableOrLedgerUnhealthy) {
  {
    LearnHarness l;
    l.recording(true);
    ASSERT_OK(l.notice("screen", "Settings"));
    // The fault is set after the line was kept, so the ledger knows a count whose lines can no
    // longer be read. The view must still show that count, with no events and with the store's
    // reason.
    l.h.qdrant->FailWith(QdrantStandIn::kScroll, 0, 500, "storage offline");
    ZULearnedView v = l.srv().zuLearned();
    ASSERT_EQ(v.Kinds.size(), 1u);
    EXPECT_EQ(v.Kinds[0].Count, 1);
    EXPECT_TRUE(v.Kinds[0].Events.empty());
    EXPECT_NE(v.Unusable.find("storage offline"), std::string::npos) << v.Unusable;
  }
  {
    // The server is held back so that the broken ledger file is already on disk when it starts.
    LearnHarness l({.serve = false});
    std::ofstream(l.h.dir / "zu.json") << "{broken";
    l.h.Serve();
    auto r = l.h.get("/api/zu/learning");
    ASSERT_OK(r);
    // An unreadable ledger does not fail the route: the view comes back empty and switched off,
    // with the reason in its "ledger" field.
    ASSERT_EQ(r->Status, 200);
    Value body;
    ASSERT_OK(core::json::Unmarshal(r->Body, body));
    EXPECT_NE(field(body, "ledger"), "<none>");
    EXPECT_EQ(body.Find("kinds")->Items().size(), 0u);
    EXPECT_EQ(body.Find("recording")->Bool(), false);
    EXPECT_EQ(body.Find("total")->Int64(), 0);
    // Noticing cannot be switched on while the ledger is unreadable.
    auto put = l.h.send("PUT", "/api/zu/learning", R"({"recording":true})");
    ASSERT_OK(put);
    EXPECT_EQ(put->Status, 503);
  }
}

TEST(ZULearningRoutes, SwitchAndEventBodies) {
  LearnHarness l;
  struct Case {
    const char* name;
    std::string method, body;
    int status;
    std::string reply;
  } cases[] = {
      {"put: not JSON", "PUT", "recording", 400, "say whether ZU may notice how you work\n"},
      {"put: not a boolean", "PUT", R"({"recording":"yes"})", 400, "say whether ZU may notice how you work\n"},
      {"event: not JSON", "POST", "{kind", 400, "a kind and a line are required\n"},
      {"event: invalid UTF-8 outside a text", "POST", "{\"kind\":\"screen\",\xff}", 400,
       "a kind and a line are required\n"},
      {"event: a number for a line", "POST", R"({"kind":"screen","what":7})", 400, "a kind and a line are required\n"},
      {"event: unknown kind, quoted as sent", "POST", R"({"kind":" Weather ","what":"x"})", 400,
       "ZU does not notice anything called \" Weather \"\n"},
      {"event: 301 characters", "POST", R"({"kind":"question","what":")" + repeat("ж", 301) + "\"}", 413,
       "ZU keeps what you did, not what your documents say: a line it notices is at most 300 characters\n"},
      {"event: 121-character detail", "POST", R"({"kind":"screen","what":"x","detail":")" + repeat("d", 121) + "\"}",
       413, "ZU keeps what you did, not what your documents say: a line it notices is at most 120 characters\n"},
      {"event: a body over 1 MiB", "POST",
       R"({"kind":"screen","what":")" + repeat("a", maxJSONRequestBytes) + "\"}", 413, "request is too large\n"},
      {"event: off", "POST", R"({"kind":"screen","what":"Settings"})", 200,
       "{\"recording\":false,\"noticed\":false}\n"},
  };
  // Noticing is still off here, so even the valid last body is answered with "noticed" false. The
  // too-long replies stop at the limit and leave out the actual length that the direct call
  // reports.
  for (const Case& c : cases) {
    const std::string path = c.method == "PUT" ? "/api/zu/learning" : "/api/zu/learning/event";
    auto r = l.h.send(c.method, path, c.body);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name;
    EXPECT_EQ(r->Body, c.reply) << c.name;
  }
  EXPECT_EQ(l.embeds(), 0);
  EXPECT_TRUE(l.points().empty());

  auto on = l.h.send("PUT", "/api/zu/learning", R"({"recording":true})");
  ASSERT_OK(on);
  ASSERT_EQ(on->Status, 200) << on->Body;
  Value view;
  ASSERT_OK(core::json::Unmarshal(on->Body, view));
  EXPECT_TRUE(view.Find("recording")->Bool());
  EXPECT_NE(view.Find("since"), nullptr);
  EXPECT_EQ(view.Find("kinds")->Items().size(), 0u);

  auto kept = l.h.send("POST", "/api/zu/learning/event", R"({"kind":"screen","what":" Settings ","detail":"opened from the menu"})");
  ASSERT_OK(kept);
  EXPECT_EQ(kept->Body, "{\"recording\":true,\"noticed\":true}\n");
  auto empty = l.h.send("POST", "/api/zu/learning/event", R"({"kind":"screen","what":"  "})");
  ASSERT_OK(empty);
  // A blank line passes the body check, since both fields are there and are strings; it is refused
  // later, by the noticing itself, hence 503 and not 400.
  EXPECT_EQ(empty->Status, 503);
  EXPECT_EQ(empty->Body, "ZU has nothing to notice: the line is empty\n");
  // Invalid UTF-8 inside a text decodes as U+FFFD, as the JSON reader does
  // everywhere; the line is kept with it.
  auto mixed = l.h.send("POST", "/api/zu/learning/event", "{\"kind\":\"screen\",\"what\":\"Set\xfftings\"}");
  ASSERT_OK(mixed);
  EXPECT_EQ(mixed->Status, 200);
  // "Settings" and the line with the replaced byte are counted; the empty one is not.
  EXPECT_EQ(l.counted("screen"), 2);
  auto lines = l.srv().zuRecalls()->List("screen");
  ASSERT_OK(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].What, "Set\uFFFDtings");
  EXPECT_EQ((*lines)[1].What, "Settings");

  auto off = l.h.send("PUT", "/api/zu/learning", R"({"recording":false})");
  ASSERT_OK(off);
  ASSERT_OK(core::json::Unmarshal(off->Body, view));
  EXPECT_FALSE(view.Find("recording")->Bool());
  EXPECT_EQ(view.Find("total")->Int64(), 2);  // switching off keeps what was noticed
}

TEST(ZULearningRoutes, ForgetByKindAllAndUnknown) {
  LearnHarness l;
  l.recording(true);
  ASSERT_OK(l.notice("screen", "Settings"));
  ASSERT_OK(l.notice("screen", "Knowledge base"));
  ASSERT_OK(l.notice("question", "Where are my notes?", "guided, answered on this computer"));
  // A kind outside the table cannot be noticed, so its lines are seeded, with a count, to show
  // that they can still be forgotten.
  seedLines(l, "tour", 2, 1'771'000'000);
  ASSERT_OK(l.ledger().Dismiss("gap"));

  auto unknown = l.h.send("DELETE", "/api/zu/learning?kind=weather");
  ASSERT_OK(unknown);
  EXPECT_EQ(unknown->Status, 503);
  EXPECT_EQ(unknown->Body, "ZU has nothing of the kind \"weather\"\n");

  // The first "kind" is used, after trimming its encoded blanks, and the second is ignored: the
  // question line must still be there afterwards.
  auto screen = l.h.send("DELETE", "/api/zu/learning?kind=%20screen%20&kind=question");
  ASSERT_OK(screen);
  ASSERT_EQ(screen->Status, 200) << screen->Body;
  Value body;
  ASSERT_OK(core::json::Unmarshal(screen->Body, body));
  // The message takes the kind's label and lowers its first letter: "Screens you opened" becomes
  // "screens you opened".
  EXPECT_EQ(field(body, "message"),
            "Gone: screens you opened. Everything else ZU noticed is still there, and your sources, notes, "
            "instructions and settings were not touched.");
  // Forgetting has to clear both places, the count in the ledger and the lines in the store.
  EXPECT_EQ(l.counted("screen"), 0);
  EXPECT_EQ(l.counted("question"), 1);
  EXPECT_EQ(l.srv().zuRecalls()->List("screen")->size(), 0u);
  EXPECT_EQ(l.srv().zuRecalls()->List("question")->size(), 1u);

  // This kind is accepted, unlike "weather", because something is recorded under it; having no
  // label, it is named in the message by the kind itself.
  auto tour = l.h.send("DELETE", "/api/zu/learning?kind=tour");
  ASSERT_OK(tour);
  ASSERT_OK(core::json::Unmarshal(tour->Body, body));
  EXPECT_TRUE(field(body, "message").starts_with("Gone: tour. ")) << field(body, "message");

  // Another level of the same collection is never touched.
  store::Client st(l.h.qdrant->URL(), "vemo");
  std::vector<store::Point> lesson = {{"00000000-0000-0000-0000-000000000001", std::vector<float>(kLearnDim, 0.1f),
                                       store::PayloadMap{{"level", Value("lesson")}, {"text", Value("Be brief.")}}}};
  ASSERT_OK(st.Upsert(lesson));
  // Without a kind, all kinds go, and the dismissals with them.
  auto all = l.h.send("DELETE", "/api/zu/learning");
  ASSERT_OK(all);
  ASSERT_OK(core::json::Unmarshal(all->Body, body));
  EXPECT_TRUE(body.Find("erased")->Bool());
  EXPECT_TRUE(field(body, "message").starts_with("Everything ZU had noticed about how you work is gone"));
  EXPECT_EQ(body.Find("view")->Find("total")->Int64(), 0);
  EXPECT_TRUE(l.points().empty());
  // The one point left is the lesson, so the deletion is limited to the level of noticed lines and
  // does not empty the collection.
  EXPECT_EQ(l.h.qdrant->PointCount("vemo"), 1);
  EXPECT_TRUE(l.ledger().Dismissals().empty());
  EXPECT_TRUE(l.ledger().Recording());  // the switch stays as it was
}

// Erasing everything is all or nothing while lines are counted: if the store refuses, the ledger
// and its file must stay, or the counted lines would remain with no record of them.
TEST(ZUForgetEverything, StoreDownOnlyStopsItWhileLinesAreCounted) {
  LearnHarness l;
  l.recording(true);
  ASSERT_OK(l.notice("screen", "Settings"));
  // An action of ZU's own gives the ledger something besides counts, so the checks can tell an
  // untouched ledger from an erased one.
  ZURecord opened;
  opened.Action = "open";
  opened.What = "Settings";
  opened.Decision = "confirmed";
  ASSERT_OK(l.ledger().Open(opened));
  l.h.qdrant->FailWith(QdrantStandIn::kDeletePoints, 0, 500, "busy");
  ASSERT_ERR(l.srv().zuForgetEverything());
  EXPECT_EQ(l.ledger().List().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(l.h.dir / "zu.json"));

  ASSERT_OK(l.ledger().Forget(""));  // no counts left, lines still in the store
  // The store's fault is still set, but with no counts left it no longer blocks the erasing.
  EXPECT_OK(l.srv().zuForgetEverything());
  EXPECT_FALSE(std::filesystem::exists(l.h.dir / "zu.json"));
  EXPECT_TRUE(l.ledger().List().empty());
  // Here the switch goes back to off together with the file, whereas deleting through the learning
  // route leaves it on.
  EXPECT_FALSE(l.ledger().Recording());

  // Without any store the ledger is still erased when nothing is counted.
  LearnHarness bare({.agent = false});
  // Switching noticing on gives the ledger a state to erase, without any line being counted.
  ASSERT_OK(bare.ledger().SetRecording(true));
  EXPECT_OK(bare.srv().zuForgetEverything());
  EXPECT_FALSE(std::filesystem::exists(bare.h.dir / "zu.json"));
}

}  // namespace
}  // namespace vemo::server::testing
