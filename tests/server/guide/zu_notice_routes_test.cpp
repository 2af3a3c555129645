// The routes that tell the guide what the person did, through the guide's
// own notice: the chat route, ingest, upload (one file, three files), crawl,
// filing, lesson proposals approved and rejected, a lesson deleted; each
// with noticing on and off, and a recall store that fails never failing
// the route.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/server/guide/zu_recall.h"
#include "internal/server/guide/zu_actions.h"
#include "internal/server/guide/zu_entry.h"
#include "tests/server/guide/act_fixture.h"
#include "tests/server/guide/learn_fixture.h"
#include "tests/server/knowledge_fixture.h"
#include "tests/server/library_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/website_standin.h"

namespace vemo::server::testing {
namespace {

using demo::OllamaStandIn;

// Every kept line as "kind|what|detail", oldest first.
std::vector<std::string> kept(Server& s) {
  // A failed read is reported by EXPECT_OK, which does not stop the test, so the early return is
  // needed before lines is dereferenced.
  std::vector<std::string> out;
  auto lines = s.zuRecalls()->List("");
  EXPECT_OK(lines);
  if (!lines) return out;
  // The list arrives newest first. Walking it backwards gives the order in which things happened,
  // which the exact comparisons in the tests rely on.
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) out.push_back(it->Kind + "|" + it->What + "|" + it->Detail);
  return out;
}

TEST(ZUNoticeRoutes, ChatQuestion) {
  // Serving is held back so that the pipeline and the single-reply setting are in place before the
  // first request; Serve is called once both are set.
  LearnHarness l({.serve = false});
  // A fixed answer stands in for the real pipeline, so the outcome of each question depends on the
  // route and its notice, not on what a model writes.
  l.agent->Pipeline = [](const agent::Agent&, const core::Context&, const std::string&,
                         const std::vector<agent::Turn>&, agent::AnswerOptions&, const agent::Emit&) {
    agent::Reply r;
    r.Answer = "An answer.";
    return r;
  };
  l.srv().chatSingleReply = true;
  l.h.Serve();
  auto ask = [&](const std::string& q) {
    // The question is pasted into the JSON unescaped, so it must not contain quotes or
    // backslashes.
    auto r = l.h.send("POST", "/api/chat", R"({"message":")" + q + "\"}");
    EXPECT_OK(r);
    if (r) {
      EXPECT_EQ(r->Status, 200) << r->Body;
    }
  };
  ask("Asked while off");
  EXPECT_TRUE(kept(l.srv()).empty());
  l.recording(true);
  ask(" Where are my notes? ");
  ask(std::string(301, 'q'));  // too long to keep, still answered
  // From here on embedding requests fail with a 500. The chat still answers 200, but the question
  // is not kept.
  l.h.ollama->FailWith(OllamaStandIn::kEmbed, 0, 500, "model not loaded");
  ask("Asked while the model fails");
  // One line out of four questions: the first came while noticing was off, the third was too long
  // and the fourth met the failing model. The one that stays is stored trimmed.
  EXPECT_EQ(kept(l.srv()), (std::vector<std::string>{"question|Where are my notes?|guided, answered on this computer"}));
  // The count follows what was kept, so the questions that were dropped do not raise it.
  EXPECT_EQ(l.counted("question"), 1);
}

// Runs the library routes with the guide's notice attached. The agent shares the indexer's model
// client and store, so both work on the same library, and everything is wired before serving
// starts.
class LibraryNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = std::make_shared<agent::Agent>();
    a->LLM = lib.h.srv->Indexer->LLM;
    a->Store = lib.h.srv->Indexer->Store;
    lib.h.srv->Agent = a;
    useGuideNotice(*lib.h.srv);
    lib.serve();
  }
  // Noticing is off until a test calls this, which lets a test check first that nothing is kept.
  void recording(bool on) { ASSERT_OK(lib.h.srv->zuRecords()->SetRecording(on)); }
  LibraryHarness lib;
};

TEST_F(LibraryNotices, IngestUploadAndFiling) {
  // Kept in a folder of its own, so the import made while noticing is off shares no file with the
  // one made after it is turned on.
  lib.h.dir.Write("early/e.md", "# Early\nImported while noticing is off.");
  lib.h.dir.Write("src/a.md", "# Rivers\nRivers carry water to the sea.");
  lib.h.dir.Write("src/b.md", "# Lakes\nLakes hold still water.");
  lib.h.dir.Write("src/c.md", "# Wells\nWells reach water under the ground.");
  const std::string src = lib.h.dir / "src";
  auto off = lib.run("/api/ingest", R"({"path":")" + (lib.h.dir / "early") + R"(","dir":true,"summarize":false})");
  EXPECT_EQ(off.Status, "done");
  EXPECT_TRUE(kept(*lib.h.srv).empty());

  recording(true);
  // A folder import is kept as one line with the folder's path, however many files it holds. The
  // job's log is printed if it does not end as done.
  auto again = lib.run("/api/ingest", R"({"path":")" + src + R"(","dir":true,"summarize":false})");
  EXPECT_EQ(again.Status, "done") << core::JoinStrings(again.Log.value_or(std::vector<std::string>{}), "\n");
  auto one = lib.upload({{"file", "notes.md", "# Notes\nA note on tides.", ""}});
  ASSERT_OK(one);
  EXPECT_EQ(one->Status, 200) << one->Body;
  // Each job is waited for before the next request, because the lines are compared in order at the
  // end.
  lib.wait(LibraryHarness::jobOf(*one).ID);
  // A single upload is kept under its file name, but several files sent together become one line
  // that gives only their number, "3 files".
  auto three = lib.upload({{"file", "x.md", "# X\nxx", ""}, {"file", "y.md", "# Y\nyy", ""}, {"file", "z.md", "# Z\nzz", ""}});
  ASSERT_OK(three);
  EXPECT_EQ(three->Status, 200) << three->Body;
  lib.wait(LibraryHarness::jobOf(*three).ID);

  // Both the result and its list of ids are optional, so they are checked before the dereference;
  // the filing below needs all three ids.
  ASSERT_TRUE(again.Result && again.Result->DocIDs);
  std::vector<std::string> ids = *again.Result->DocIDs;
  ASSERT_EQ(ids.size(), 3u);
  // Collection names are trimmed before they are grouped: " Research " and "Research" become one
  // line with 2 sources, and the blank name becomes "no collection" with 1 source. One request
  // therefore leaves two lines.
  auto filed = lib.post("/api/docs/filing", R"({"apply":[{"doc_id":")" + ids[0] + R"(","collection":" Research "},)"
                                            R"({"doc_id":")" + ids[1] + R"(","collection":"  "},)"
                                            R"({"doc_id":")" + ids[2] + R"(","collection":"Research"}]})");
  ASSERT_OK(filed);
  ASSERT_EQ(filed->Status, 200) << filed->Body;
  // Nothing changes the second time: no line.
  filed = lib.post("/api/docs/filing", R"({"apply":[{"doc_id":")" + ids[0] + R"(","collection":"Research"}]})");
  ASSERT_OK(filed);

  EXPECT_EQ(kept(*lib.h.srv), (std::vector<std::string>{
                                  "import|" + src + "|a file or folder on this computer",
                                  "import|notes.md|chosen in the browser",
                                  "import|3 files|chosen in the browser",
                                  "filing|Research|2 sources, filed on the Knowledge base screen",
                                  "filing|no collection|1 source, filed on the Knowledge base screen",
                              }));
}

TEST_F(LibraryNotices, CrawlAndAFailingStore) {
  auto web = testsupport::WebsiteStandIn::Start();
  ASSERT_OK(web);
  (*web)->SetPage("docs.test", "/",
                  testsupport::WebsiteStandIn::Page::HTML(
                      "<html><head><title>Docs</title></head><body><p>Rivers carry water.</p></body></html>"));
  lib.h.srv->crawlNet.resolve = (*web)->Resolver();
  lib.h.srv->crawlNet.allowForTest = (*web)->Address();
  recording(true);
  const std::string seed = (*web)->URL("docs.test", "/");
  auto job = lib.run("/api/crawl", R"({"seed":")" + seed + R"(","scope":"page","summarize":false})");
  EXPECT_EQ(job.Status, "done");
  EXPECT_EQ(kept(*lib.h.srv), (std::vector<std::string>{"import|" + seed + "|a website"}));

  // The store refusing every write never fails the import.
  lib.h.qdrant->FailWith(demo::QdrantStandIn::kUpsert, 0, 500, "disk full");
  // Sent with post instead of run, so that the route's own 200 can be checked apart from the job
  // it starts.
  auto r = lib.post("/api/crawl", R"({"seed":")" + seed + R"(","scope":"page","summarize":false})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200) << r->Body;
  // The job goes on after the response, so it must finish before the fault is cleared; a late
  // write could otherwise succeed and change the count.
  lib.wait(LibraryHarness::jobOf(*r).ID);
  lib.h.qdrant->ClearFaults(demo::QdrantStandIn::kUpsert);
  // Still 1, from the first crawl: a line that could not be stored is not counted either. Imports
  // are the only kind noticed here, so the first entry is theirs.
  EXPECT_EQ(lib.h.srv->zuRecords()->Learning().Kinds.at(0).Count, 1);
}

TEST(ZUNoticeRoutes, LessonsProposedAndDeleted) {
  KnowledgeHarness k;
  useGuideNotice(*k.h.srv);
  // Adds the proposal straight to the learning store, not through a route, so the kept lines come
  // from the decisions alone. Returns the new id for use in the approve and reject paths.
  auto propose = [&](std::string summary) {
    learning::Proposal p;
    p.Kind = "lesson";
    p.Summary = std::move(summary);
    // Every proposal carries the same lesson text under a different summary. That shows which of
    // the two a line uses: decisions keep the summary, a deletion keeps the lesson's text.
    p.Lesson = learning::Lesson{"", "Answer in short sentences.", "global", {}};
    auto res = k.agent->Learning->AddProposal(p);
    EXPECT_OK(res.err);
    return res.proposal.ID;
  };
  auto r = k.send("POST", "/api/proposals/" + propose("Approved while off") + "/approve");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200) << r->Body;
  EXPECT_TRUE(kept(*k.h.srv).empty());

  ASSERT_OK(k.h.srv->zuRecords()->SetRecording(true));
  r = k.send("POST", "/api/proposals/" + propose("Keep answers short") + "/approve");
  ASSERT_OK(r);
  r = k.send("POST", "/api/proposals/" + propose("Always cite twice") + "/reject");
  ASSERT_OK(r);
  // Guards the call to front below, which is undefined on an empty list.
  ASSERT_FALSE(k.agent->Learning->List().empty());
  // Two approved proposals have left lessons with the same text, so the expected line does not
  // depend on which of them comes first.
  r = k.send("DELETE", "/api/lessons/" + k.agent->Learning->List().front().ID);
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(kept(*k.h.srv), (std::vector<std::string>{"instruction|Keep answers short|added",
                                                      "instruction|Always cite twice|declined",
                                                      "instruction|Answer in short sentences.|retired"}));
}

// Cards decided through the act route, and erasing the whole record.
TEST(ZUNoticeRoutes, ActCardsAndErasingTheRecord) {
  ActHarness a;
  useGuideNotice(a.srv());
  StoredDoc x = a.addRentDoc("x", "X");
  StoredDoc y = a.addRentDoc("y", "Y");
  StoredDoc z = a.addRentDoc("z", "Z");
  StoredDoc other = a.addRentDoc("o", "O");
  // A fourth document already sits in "Rent Contracts", so the card further down files the other
  // three onto a collection that exists.
  a.setCollection(other.ID, "Rent Contracts");
  ZUCandidate open = zuOpen(a.srv().zuCapabilityList(), "screen/settings");
  ASSERT_TRUE(open.Offerable());
  // Posts one decision on a card to the act route and expects 200. The card is taken by value, so
  // the same one can be confirmed first and declined later.
  auto decide = [&](std::string decision, ZUCandidate card) {
    zuAct act;
    act.Decision = std::move(decision);
    act.Request = "typed";
    act.Candidate = std::move(card);
    auto r = a.post("/api/zu/act", act);
    EXPECT_OK(r);
    if (r) {
      EXPECT_EQ(r->Status, 200) << r->Body;
    }
  };
  decide("confirmed", open);  // noticing off: nothing kept
  EXPECT_TRUE(kept(a.srv()).empty());

  ASSERT_OK(a.srv().zuRecords()->SetRecording(true));
  ZUCandidate file;
  file.Kind = "file";
  // This label becomes the text of the proposal line, while the filing line is made from the
  // collection and the number of documents.
  file.Label = "File 3 sources onto \"Rent Contracts\"";
  file.Screen = "kb";
  file.ScreenLabel = "Knowledge base";
  file.Confirm = "ZU does not file anything on its own.";
  file.Collection = "Rent Contracts";
  file.DocIDs = {x.ID, y.ID, z.ID};
  // Accepting this card leaves two lines, first the proposal and then the filing it caused.
  // Declining the next one leaves only its proposal line.
  decide("confirmed", file);
  decide("declined", open);
  EXPECT_EQ(kept(a.srv()), (std::vector<std::string>{
                               "proposal|File 3 sources onto \"Rent Contracts\"|accepted",
                               "filing|Rent Contracts|3 sources, from a proposal ZU made",
                               "proposal|" + open.Label + "|declined",
                           }));
  // Three lines but two kinds, proposal and filing, as the accepted and the declined card count
  // under the same one.
  EXPECT_EQ(a.srv().zuRecords()->Learning().Kinds.size(), 2u);

  // Erasing the record forgets the lines with the ledger.
  auto erased = a.k.send("DELETE", "/api/zu/record");
  ASSERT_OK(erased);
  ASSERT_EQ(erased->Status, 200) << erased->Body;
  EXPECT_TRUE(kept(a.srv()).empty());
  EXPECT_TRUE(a.ledger().empty());
  // Erasing also turns noticing off, so nothing more is kept until it is switched on again.
  EXPECT_FALSE(a.srv().zuRecords()->Recording());
}

}  // namespace
}  // namespace vemo::server::testing
