// POST /api/zu/act, GET and DELETE /api/zu/record over a real manifest,
// learning store and ledger: each kind confirmed and declined, the refusal
// table, stores that changed since the proposal, a ledger that cannot be
// written, a drafter or writer that fails.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/strings.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/store/store.h"
#include "tests/server/guide/act_fixture.h"

namespace vemo::server::testing {
namespace {

using demo::OllamaStandIn;

// Passes the decision and request on exactly as given, so a test can send odd spacing or letter
// case and see what the server makes of it. The default request is the text the ledger checks look
// for.
zuAct act(std::string decision, ZUCandidate card, std::string request = "the question I typed") {
  zuAct a;
  a.Decision = std::move(decision);
  a.Request = std::move(request);
  a.Candidate = std::move(card);
  return a;
}

// Neither the collection name nor the ids are tidied here. Tests use that to send extra spaces,
// blank ids, duplicates and ids that are not in the library.
ZUCandidate fileCard(const std::string& collection, std::vector<std::string> ids) {
  ZUCandidate c;
  c.Kind = "file";
  c.Label = "File onto " + collection;
  c.Screen = "kb";
  c.ScreenLabel = "Knowledge base";
  c.Confirm = "ZU does not file anything on its own.";
  c.Why = "they are unfiled";
  c.Collection = collection;
  c.DocIDs = std::move(ids);
  return c;
}

// The label has to be built before the topic is moved into the card; the other way round it would
// read a moved-from string.
ZUCandidate draftCard(std::string topic, std::vector<std::string> ids) {
  ZUCandidate c;
  c.Kind = "draft";
  c.Label = "Draft a note on " + topic;
  c.Screen = "learning";
  c.ScreenLabel = "Teach VE MO";
  c.Confirm = "ZU never writes into your notes on its own.";
  c.Topic = std::move(topic);
  c.DocIDs = std::move(ids);
  return c;
}

// Uses the server's own builder, so the card has the shape the app offers. The write test compares
// outcomes with the configured model, not with the name given here.
ZUCandidate writeCard(std::string question) {
  return zuWriteCandidate(question, "qwen2.5:3b", 2);
}

// Fails on each call without storing anything. It is passed straight to zuApply, because a request
// through the route uses the production drafter.
class failingDrafter : public zuNoteDrafter {
 public:
  core::Result<learning::Pattern> DraftCandidate(const core::Context&, std::string_view,
                                                 const std::vector<std::string>&) const override {
    return std::unexpected(core::NewError("selected source no longer exists — refresh your library"));
  }
};

// Posts three cards in turn: a confirmed open, a confirmed ask and a declined open. The ledger is
// then read by index, so the order of the posts matters.
TEST(ZUAct, OpenAndAskConfirmedAndDeclined) {
  ActHarness a;
  appmanifest::Loaded list = a.srv().zuCapabilityList();
  ZUCandidate open = zuOpen(list, "screen/settings");
  // Checked first, because a card that cannot be offered would make the later failures hard to
  // read.
  ASSERT_TRUE(open.Offerable());
  ZUCandidate ask = zuAsk(list, "rent caps");
  ASSERT_TRUE(ask.Offerable());

  // The decision arrives in capitals with spaces and a tab around it, and comes back as
  // "confirmed". The card's kind gets no such leniency: Refusals expects 400 for "OPEN".
  auto r = a.post("/api/zu/act", act(" CONFIRMED\t", open));
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  auto o = ActHarness::decode<ZUActOutcome>(*r);
  EXPECT_TRUE(o.Applied);
  EXPECT_EQ(o.Decision, "confirmed");
  EXPECT_EQ(o.Screen, open.Screen);
  EXPECT_EQ(o.Target, open.Target);
  EXPECT_EQ(o.Outcome, "VE MO opens " + open.ScreenLabel +
                           ". Nothing in your library, your notes or your settings was changed.");
  EXPECT_EQ(o.Route,
            "applied on this computer through the same control the screen uses, after you pressed it; no model was used");

  r = a.post("/api/zu/act", act("confirmed", ask));
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  o = ActHarness::decode<ZUActOutcome>(*r);
  EXPECT_EQ(o.Question, ask.Question);
  EXPECT_EQ(o.Outcome, "VE MO opens " + ask.ScreenLabel +
                           " with the question written in the box, unsent. Nothing was asked and nothing was changed.");

  // A declined card is not checked: a screen nobody has is recorded as is.
  ZUCandidate nowhere = open;
  // Confirming a card for an unknown screen is refused with 400, as Refusals shows. Declining it
  // must still work, since nothing will be opened.
  nowhere.Screen = "nowhere";
  // The spaces around the request are there to be trimmed; the ledger line below holds "open
  // nowhere".
  r = a.post("/api/zu/act", act("declined", nowhere, "  open nowhere "));
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  o = ActHarness::decode<ZUActOutcome>(*r);
  EXPECT_FALSE(o.Applied);
  EXPECT_TRUE(o.Screen.empty()) << "a declined card moves the page nowhere";
  EXPECT_EQ(o.Outcome, "You declined. Nothing was opened, drafted, filed or changed.");

  // Lines come back oldest first, one for each post, with the declined card recorded like the
  // others.
  auto lines = a.ledger();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Action, "open");
  EXPECT_EQ(lines[0].What, open.Label);
  EXPECT_EQ(lines[0].Request, "the question I typed");
  // A confirmed open records one fact, with the capability list as its source. The declined line
  // has none.
  ASSERT_EQ(lines[0].Facts.size(), 1u);
  EXPECT_EQ(lines[0].Facts[0].Text, "Opening " + open.ScreenLabel);
  EXPECT_EQ(lines[0].Facts[0].Source, zuSourceName(list.List));
  EXPECT_EQ(lines[0].Decision, "confirmed");
  EXPECT_EQ(lines[0].Outcome, "VE MO opens " + open.ScreenLabel +
                                  ". Nothing in your library, your notes or your settings was changed.");
  EXPECT_EQ(lines[2].Request, "open nowhere");
  EXPECT_TRUE(lines[2].Facts.empty());
  EXPECT_EQ(lines[2].Decision, "declined");
}

// Each row must be turned down before anything is recorded or changed. Filing the one document
// onto "Rent" is what makes that collection exist, so the "Tax" row can list it as the only
// choice.
TEST(ZUAct, Refusals) {
  ActHarness a;
  StoredDoc d = a.addRentDoc("a", "Rent law A");
  a.setCollection(d.ID, "Rent");
  appmanifest::Loaded list = a.srv().zuCapabilityList();
  ZUCandidate open = zuOpen(list, "screen/settings");
  ZUCandidate badScreen = open;
  // The screen's id is "settings"; the capital letter alone makes it unknown.
  badScreen.Screen = "Settings";
  // The question stays valid, so only the missing screen can cause the refusal.
  ZUCandidate askNowhere = zuAsk(list, "x");
  askNowhere.Screen = "";
  ZUCandidate fetch = open;
  fetch.Kind = "fetch";
  ZUCandidate connected = open;
  connected.Kind = "connected";
  ZUCandidate upper = open;
  upper.Kind = "OPEN";

  // An empty text means that only the status is compared. The two filing rows with 409 carry
  // well-formed cards that no longer match the library: one names a missing document, the other a
  // missing collection.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"not JSON", "decision=confirmed", 400, "a decision and the proposal it is about are required"},
      {"card not an object", R"({"decision":"confirmed","candidate":"open"})", 400,
       "a decision and the proposal it is about are required"},
      {"fetch", core::json::Marshal(act("confirmed", fetch)).value(), 400,
       "ZU has no action called \"fetch\". It can open a screen, write a question into the Work screen's box, draft "
       "a Working Knowledge candidate, file unfiled sources onto one of your collections, or put what it read into a "
       "paragraph with the writer on this computer — nothing else."},
      {"connected, declined", core::json::Marshal(act("declined", connected)).value(), 400, ""},
      {"kind in capitals", core::json::Marshal(act("confirmed", upper)).value(), 400, ""},
      {"kind before decision", core::json::Marshal(act("maybe", fetch)).value(), 400, ""},
      {"decision", core::json::Marshal(act("maybe", open)).value(), 400, "a proposal is either confirmed or declined"},
      {"screen letter case", core::json::Marshal(act("confirmed", badScreen)).value(), 400,
       "this app has no screen called \"Settings\""},
      {"ask without screen", core::json::Marshal(act("confirmed", askNowhere)).value(), 400,
       "this app has no screen called \"\""},
      {"file without documents", core::json::Marshal(act("confirmed", fileCard("Rent", {}))).value(), 400,
       "this proposal names no document, so there is nothing to act on"},
      {"file with blank ids", core::json::Marshal(act("confirmed", fileCard("Rent", {" ", ""}))).value(), 400,
       "this proposal names no document, so there is nothing to act on"},
      {"document gone", core::json::Marshal(act("confirmed", fileCard("Rent", {d.ID, "gone"}))).value(), 409,
       "one of the sources this proposal named is no longer in your library, so I stopped rather than do part of it"},
      {"collection removed", core::json::Marshal(act("confirmed", fileCard("Tax", {d.ID}))).value(), 409,
       "\"Tax\" is not one of your collections, and I will not make a new one. Your collections are: Rent."},
      {"draft without topic", core::json::Marshal(act("confirmed", draftCard("  ", {d.ID}))).value(), 400,
       "a note needs a subject, and this proposal carries none"},
      {"write without question", core::json::Marshal(act("confirmed", writeCard("x"))).value(),
       409, ""},
      {"bad UTF-8 and NUL", "{\"decision\":\"confirmed\",\"candidate\":{\"kind\":\"op\xffn\\u0000\"}}", 400, ""},
  };
  // Bodies are sent as raw strings, because some rows are not valid JSON and could not be made
  // from a zuAct. All rows share one harness, so an effect left by any of them shows in the checks
  // after the loop.
  for (const Case& c : cases) {
    auto r = a.k.send("POST", "/api/zu/act", c.body);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name << ": " << r->Body;
    if (!c.text.empty()) {
      // Compares the whole body, including the newline that ends an error reply.
      EXPECT_EQ(r->Body, c.text + "\n") << c.name;
    }
  }
  EXPECT_TRUE(a.ledger().empty()) << "nothing is recorded before the checks pass";
  // The "Tax" row named this document, so a filing that slipped through would show here.
  EXPECT_EQ(a.k.h.manifest->Get(d.ID)->Collection, "Rent");
}

// Files x, y, z and y again after y was filed elsewhere. The repeat is dropped, leaving three
// documents: x and z are filed now, y is left alone, which gives "2 sources" and "1 source had
// been filed already".
TEST(ZUAct, FilingOnlyWhatIsStillUnfiled) {
  ActHarness a;
  StoredDoc x = a.addRentDoc("x", "X");
  StoredDoc y = a.addRentDoc("y", "Y");
  StoredDoc z = a.addRentDoc("z", "Z");
  StoredDoc other = a.addRentDoc("o", "O");
  // Some document has to hold the collection already, because filing never makes a new one and
  // would answer 409.
  a.setCollection(other.ID, "Rent Contracts");
  // Spacing and letter case differ from the stored name on purpose. The match ignores both, and
  // the documents get the existing spelling, "Rent Contracts".
  ZUCandidate card = fileCard("  rent   CONTRACTS", {x.ID, y.ID, z.ID, y.ID});
  // Filed meanwhile on the Knowledge base screen.
  a.setCollection(y.ID, "Rent Contracts");

  auto r = a.post("/api/zu/act", act("confirmed", card));
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  auto o = ActHarness::decode<ZUActOutcome>(*r);
  EXPECT_EQ(o.Outcome, "2 sources are now on the \"Rent Contracts\" collection. No source was removed, re-read or "
                       "altered. 1 source had been filed already and was left alone.");
  for (const StoredDoc& d : {x, y, z}) EXPECT_EQ(a.k.h.manifest->Get(d.ID)->Collection, "Rent Contracts");
  // The points carry the new collection too.
  auto points = a.k.agent->Store->DocPoints(x.ID);
  ASSERT_OK(points);
  ASSERT_FALSE(points->empty());
  EXPECT_EQ((*points)[0].Payload.at("collection").String(), "Rent Contracts");

  auto lines = a.ledger();
  ASSERT_EQ(lines.size(), 1u);
  // Three facts for four ids, because the repeated y is recorded once.
  EXPECT_EQ(lines[0].Facts.size(), 3u);
  EXPECT_EQ(lines[0].Facts[0].Text, "X — on no collection");
  EXPECT_EQ(lines[0].Outcome, o.Outcome);

  // A one-source filing agrees in the singular.
  StoredDoc w = a.addRentDoc("w", "W");
  // With nothing filed beforehand, the sentence about sources left alone is missing altogether
  // instead of reporting zero.
  o = ActHarness::decode<ZUActOutcome>(*a.post("/api/zu/act", act("confirmed", fileCard("Rent Contracts", {w.ID}))));
  EXPECT_EQ(o.Outcome, "1 source is now on the \"Rent Contracts\" collection. No source was removed, re-read or "
                       "altered.");
}

// The ledger line comes before the effect, so a ledger that cannot be read must stop the filing.
// The collection "Rent" exists and x is unfiled, which leaves the ledger as the only reason to
// refuse.
TEST(ZUAct, AnUnreadableLedgerRefusesBeforeAnyEffect) {
  ActHarness a;
  StoredDoc x = a.addRentDoc("x", "X");
  StoredDoc o = a.addRentDoc("o", "O");
  a.setCollection(o.ID, "Rent");
  {
    // The inner block closes the file, so the broken text is on disk before the request is sent.
    std::ofstream out(a.k.h.dir / "zu.json", std::ios::binary | std::ios::trunc);
    out << "{not json";
  }
  // The collection is held both in the manifest and in the stored points. This copy lets the test
  // show that neither was touched.
  auto before = a.k.agent->Store->DocPoints(x.ID);
  ASSERT_OK(before);

  auto r = a.post("/api/zu/act", act("confirmed", fileCard("Rent", {x.ID})));
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 503);
  EXPECT_TRUE(r->Body.starts_with("I did not do it, because I could not write it into my own record first, and I "
                                  "will not do anything I cannot show you afterwards. "))
      << r->Body;
  EXPECT_EQ(a.k.h.manifest->Get(x.ID)->Collection, "");
  auto after = a.k.agent->Store->DocPoints(x.ID);
  ASSERT_OK(after);
  // The sizes must agree before the first elements are compared.
  ASSERT_EQ(after->size(), before->size());
  EXPECT_EQ((*after)[0].Payload, (*before)[0].Payload);

  // The record view says why, and lists nothing; erasing clears the way.
  auto view = a.k.get("/api/zu/record");
  ASSERT_OK(view);
  EXPECT_EQ(view->Status, 200);
  // An unreadable ledger is still a 200, with an empty list and a reason. Only the start is
  // compared, because the reason's wording follows it.
  EXPECT_TRUE(view->Body.starts_with("{\"records\":[],\"schema_version\":3,\"unavailable\":\"")) << view->Body;
  auto erased = a.k.send("DELETE", "/api/zu/record");
  ASSERT_OK(erased);
  EXPECT_EQ(erased->Status, 200) << erased->Body;
  EXPECT_EQ(erased->Body,
            "{\"message\":\"Everything ZU recorded is gone: what it did, and anything it had noticed about how you "
            "work. Noticing is switched back off. Your sources, your notes, your instructions and your settings were "
            "not touched.\",\"status\":\"erased\"}\n");
  // Sends the same card that was refused above. It passes now, because erasing got rid of the
  // unreadable file.
  r = a.post("/api/zu/act", act("confirmed", fileCard("Rent", {x.ID})));
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200) << r->Body;
  view = a.k.get("/api/zu/record");
  ASSERT_OK(view);
  EXPECT_EQ(view->Body.find("unavailable"), std::string::npos);
  // Only the filing made after the erasure is listed.
  EXPECT_EQ(a.ledger().size(), 1u);
}

// Tries a drafter that fails, then no drafter, then the production one, and counts the notes
// against the starting number.
TEST(ZUAct, DraftStoresOnlyWhatTheDrafterStored) {
  ActHarness a;
  StoredDoc x = a.addRentDoc("x", "X");
  StoredDoc y = a.addRentDoc("y", "Y");
  // Taken as a baseline, so the checks hold whatever notes the harness starts with.
  const size_t notesBefore = a.k.agent->Learning->ListPatterns().size();

  failingDrafter failing;
  core::Result<ZUActOutcome> refused =
      zuApply(a.srv(), core::Context::Background(), &failing, nullptr, act("confirmed", draftCard("rent caps", {x.ID})));
  ASSERT_ERR(refused);
  // The refusal has to carry a zuActError, since that is where the status is read from; the
  // drafter's message passes through unchanged.
  ASSERT_NE(refused.error().As<zuActError>(), nullptr);
  EXPECT_EQ(refused.error().As<zuActError>()->Status, 409);
  EXPECT_EQ(refused.error().message(), "selected source no longer exists — refresh your library");
  EXPECT_EQ(a.k.agent->Learning->ListPatterns().size(), notesBefore);
  auto lines = a.ledger();
  // Unlike a card that fails the checks, a confirmed draft that fails later keeps its ledger line,
  // closed with the reason.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Outcome, "The draft was not made: selected source no longer exists — refresh your library");

  // A null drafter stands for a session without a local writer and gives an error of its own.
  core::Result<ZUActOutcome> none =
      zuApply(a.srv(), core::Context::Background(), nullptr, nullptr, act("confirmed", draftCard("rent caps", {x.ID})));
  ASSERT_ERR(none);
  EXPECT_EQ(none.error().message(),
            "the writer on this computer is not available in this session, so I cannot draft anything");

  // The production drafter through the route: one candidate, unapproved.
  a.k.h.ollama->SetGenerateText("Rent caps limit yearly rises [1]. Both laws agree [2].");
  // The writer's text cites [1] and [2], one for each document on the card. The spaces around the
  // topic must be gone in the stored note.
  auto r = a.post("/api/zu/act", act("confirmed", draftCard(" rent caps ", {x.ID, y.ID})));
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  auto o = ActHarness::decode<ZUActOutcome>(*r);
  ASSERT_FALSE(o.NoteID.empty());
  auto note = a.k.note(o.NoteID);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->Status, "candidate");
  EXPECT_EQ(note->Topic, "rent caps");
  EXPECT_EQ(o.Outcome, "One candidate on \"rent caps\" is waiting in the Review inbox, drafted from 2 documents. It is "
                       "not approved and it does not affect an answer until you approve it.");
  EXPECT_EQ(o.Route, zuRouteAppliedFor("draft", a.k.h.cfg.GenModel));
  // Exactly one more than at the start, so neither of the two failed attempts left a note behind.
  EXPECT_EQ(a.k.agent->Learning->ListPatterns().size(), notesBefore + 1);
}

// Runs the same card against three writer replies: usable text, only blanks, and a failure. Each
// one leaves a ledger line, but only the first answers 200.
TEST(ZUAct, WriteRunsTheLocalWriterOnce) {
  ActHarness a;
  a.addRentDoc("a", "Rent law A");
  a.addRentDoc("b", "Rent law B");
  // This question's reply holds one fact per document about rent caps, so the two documents added
  // above give the two facts checked in each round.
  ZUCandidate card = writeCard(std::string(kRentQuestion));
  struct Case {
    const char* name;
    std::optional<OllamaStandIn::GenerateReply> reply;
    int status;
    std::string text;
  } cases[] = {
      {"written", OllamaStandIn::GenerateReply::WithText("  Two laws cap rent.\n"), 200, ""},
      {"blank", OllamaStandIn::GenerateReply::WithText(" \n "), 503,
       "the writer gave nothing back, so there is nothing to show you"},
      {"failed", OllamaStandIn::GenerateReply::Failure(500, "model crashed"), 503, "ollama generate: model crashed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued just before the post, so that this round's request is the one that takes it.
    a.k.h.ollama->QueueGenerate({*c.reply});
    auto r = a.post("/api/zu/act", act("confirmed", card));
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.status) << r->Body;
    // Read again in each round, because the harness is shared and lines pile up; the last one
    // belongs to the current post.
    auto lines = a.ledger();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().Action, "write");
    // The facts are recorded even when the writer fails, so the line shows what it was given.
    EXPECT_EQ(lines.back().Facts.size(), 2u);
    if (c.status == 200) {
      auto o = ActHarness::decode<ZUActOutcome>(*r);
      // The spaces and newline around the reply are trimmed. The same trimming leaves nothing of
      // the blank reply, which is why that row is a 503.
      EXPECT_EQ(o.Summary, "Two laws cap rent.");
      EXPECT_EQ(o.Outcome, "The writer on this computer, " + a.k.h.cfg.GenModel +
                               ", wrote one paragraph from the 2 lines above. It was not saved, nothing was sent "
                               "anywhere, and nothing in your library, your notes or your settings changed.");
      EXPECT_EQ(o.Route, zuRouteAppliedFor("write", a.k.h.cfg.GenModel));
      EXPECT_EQ(lines.back().Outcome, o.Outcome);
    } else {
      EXPECT_TRUE(r->Body.starts_with(c.text)) << r->Body;
      // The reply ends with a newline that the ledger does not keep, so it is cut before
      // comparing. The blank row gives "Nothing was written: the writer gave nothing back, so
      // there is nothing to show you".
      EXPECT_EQ(lines.back().Outcome, "Nothing was written: " + std::string(core::TrimSuffix(r->Body, "\n")));
    }
  }
  auto calls = a.k.h.ollama->GenerateCalls();
  // Guards the call to back() below, which is undefined on an empty list.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().System, zuWriterInstruction);
  // Covers all three rounds: a failing local writer must not fall back to the connected service.
  EXPECT_TRUE(a.k.openai->ResponsesCalls().empty()) << "nothing is sent anywhere";
}

}  // namespace
}  // namespace vemo::server::testing
