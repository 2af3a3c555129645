#include "internal/agent/connections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/working_knowledge_json.h"
#include "internal/core/json.h"
#include "tests/agent/drafts_fixture.h"

namespace vemo::agent {
namespace {

using core::json::Value;
using testing::Doc;
using testing::DraftsTest;
using testing::Leaf;
using demo::OllamaStandIn;
using demo::QdrantStandIn;

// Adds a starting document to the shared drafts fixture, together with helpers that ask the store
// directly, so that expected suggestions are taken from its ranking instead of being written down.
class ConnectionsTest : public DraftsTest {
 protected:
  void SetUp() override {
    DraftsTest::SetUp();
    // A fatal assertion in the base setup leaves just that function, so the failure has to be
    // checked here before its members are used.
    if (HasFatalFailure()) return;
    start_ = addDoc("start.md", "Tax rules", {{Value("tax law deductions income rates"), "Rules"}},
                    "tax law deductions income rates");
    // Default reply for drafting; a test that needs another one sets it again before the call.
    ollama_->SetGenerateText("A connection note.");
  }

  // Summary points nearest the starting document's evidence, best first,
  // as the store ranks them.
  std::vector<store::Hit> nearestSummaries() {
    // The query has to be embedded from the same evidence text that the plan uses, or ranking and
    // scores would not be comparable with the suggestions.
    auto start = workingSource(agent_, start_.ID, {});
    EXPECT_OK(start);
    auto hits = agent_.Store->Search(embed(start ? start->evidenceForEmbedding() : ""),
                                     store::EqualsFilter({{"level", Value("doc_summary")}}), 8);
    EXPECT_OK(hits);
    return hits ? *hits : std::vector<store::Hit>{};
  }

  static std::string docOf(const store::Hit& h) { return h.Payload.at("doc_id").String(); }

  core::Result<ConnectionPlan> planFor(std::string_view id) {
    return PrepareConnectionPlan(agent_, core::Context::Background(), id);
  }

  Doc start_;
};

// Expects the three best-ranked documents that are not the starting one, are known to the manifest
// and can be read. Skipped hits must not use up places: the search has to reach past them until
// three suggestions are found.
TEST_F(ConnectionsTest, NearestOtherDocumentsInSearchOrder) {
  Doc a = addDoc("a.md", "Deductions", {{Value("tax deductions for income"), "D"}}, "tax law deductions income");
  Doc b = addDoc("b.md", "Audits", {{Value("income audits"), ""}, {Value("tax audits"), ""}}, "tax law income audits");
  Doc c = addDoc("c.md", "Credits", {}, "tax rates and credits");
  Doc d = addDoc("d.md", "Roses", {{Value("garden roses pruning"), "G"}}, "garden roses pruning watering");
  // A summary of a document the manifest does not know, and a known document
  // that cannot be read, both very near the starting document.
  storePoints(indexer::DocIDFor("upload://gone.md"), "Gone", {}, "tax law deductions income rates", "h");
  Doc unreadable = addDoc("u.md", "Unreadable", {}, std::nullopt);
  store::Point p;
  p.ID = indexer::pointID(unreadable.ID, 0);
  p.Vector = embed("tax law deductions income rates");
  // The text is stored as a number where a string belongs, which makes this summary unreadable.
  // Level and vector are kept proper so that the search still returns it near the top.
  p.Payload = {{"doc_id", Value(unreadable.ID)}, {"level", Value("doc_summary")}, {"text", Value(int64_t{1})}};
  ASSERT_OK(agent_.Store->Upsert(std::vector<store::Point>{p}));

  const std::vector<store::Hit> hits = nearestSummaries();
  ASSERT_GE(hits.size(), 6u);
  std::vector<std::pair<std::string, double>> want;
  for (const store::Hit& h : hits) {
    const std::string id = docOf(h);
    // Leaves out the three documents that the plan has to skip: the starting one, the unreadable
    // one and the one without a manifest entry.
    if (id == start_.ID || id == unreadable.ID || id == indexer::DocIDFor("upload://gone.md")) continue;
    if (want.size() < 3) want.emplace_back(id, h.Score);
  }
  // The fixture must put the skipped ones ahead of some suggestion.
  ASSERT_NE(docOf(hits[3]), want.back().first);

  // The spaces around the ID must be trimmed before the lookup.
  auto plan = planFor(" " + start_.ID + " ");
  ASSERT_OK(plan);
  EXPECT_EQ(plan->Topic, "Connections around: Tax rules");
  EXPECT_EQ(plan->Source.DocID, start_.ID);
  EXPECT_EQ(plan->Source.Section, "Rules");
  ASSERT_TRUE(plan->Suggestions.has_value());
  ASSERT_EQ(plan->Suggestions->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*plan->Suggestions)[i].DocID, want[i].first) << i;
    // Exact equality asks that the plan hand on the store's score unrounded, from a search with
    // the same query vector as above.
    EXPECT_EQ((*plan->Suggestions)[i].Score, want[i].second) << i;
  }
  // Suggestions are built around the starting document's evidence.
  for (const ConnectionSuggestion& s : *plan->Suggestions) {
    if (s.DocID == b.ID) {
      EXPECT_EQ(s.Section, "Passages on this topic (2)");
    } else if (s.DocID == c.ID) {
      EXPECT_EQ(s.Basis, "AI summary of your sources (derived)");
    } else if (s.DocID == a.ID) {
      EXPECT_EQ(s.Section, "D");
    }
  }
  (void)d;
  auto searches = qdrant_->Requests(QdrantStandIn::kSearch);
  ASSERT_FALSE(searches.empty());
  auto body = demo::ParseJSONExact(searches.front().Body);
  ASSERT_OK(body);
  EXPECT_EQ(demo::EncodeJSON(*body->Find("filter")),
            R"({"must":[{"key":"level","match":{"value":"doc_summary"}}]})");
  EXPECT_EQ(body->Find("limit")->Int64(), 8);
}

TEST_F(ConnectionsTest, FewOrNoOtherDocuments) {
  auto alone = planFor(start_.ID);
  ASSERT_OK(alone);
  // Finding no other document is not an error. The list is absent instead of empty, which is why
  // the JSON below has null and not [].
  EXPECT_FALSE(alone->Suggestions.has_value());
  auto json = core::json::Marshal(*alone);
  ASSERT_OK(json);
  EXPECT_TRUE(json->starts_with(R"({"topic":"Connections around: Tax rules","source":{"doc_id":")")) << *json;
  EXPECT_TRUE(json->ends_with(R"(,"suggestions":null})")) << *json;

  // Two others, one of them unrelated: both suggested, whatever the score.
  Doc a = addDoc("a.md", "Deductions", {{Value("tax deductions"), ""}}, "tax deductions");
  Doc far = addDoc("far.md", "Roses", {{Value("garden roses"), ""}}, "garden roses pruning");
  auto two = planFor(start_.ID);
  ASSERT_OK(two);
  ASSERT_TRUE(two->Suggestions.has_value());
  ASSERT_EQ(two->Suggestions->size(), 2u);
  EXPECT_EQ((*two->Suggestions)[0].DocID, a.ID);
  EXPECT_EQ((*two->Suggestions)[1].DocID, far.ID);
  // Shows that the second document is a poor match, so its place in the list proves that no
  // minimum score is applied.
  EXPECT_LT((*two->Suggestions)[1].Score, 0.3);
  json = core::json::Marshal(*two);
  ASSERT_OK(json);
  // The hint carries the text of the document's summary, not that of its passage, which is "garden
  // roses".
  EXPECT_NE(json->find(R"("summary_hint":"garden roses pruning","score":)"), std::string::npos) << *json;
}

// Each row breaks one thing and expects the message for it. A missing model client and a missing
// store share one message, while embedding and search errors keep the cause behind a common
// prefix.
TEST_F(ConnectionsTest, PlanFailures) {
  struct {
    const char* name;
    std::string id;
    std::function<void()> arrange;
    std::string want;  // the message, or its start when it ends with "*"
  } cases[] = {
      {"no model client", start_.ID, [&] { agent_.LLM.reset(); }, "local connection search is unavailable"},
      {"no store", start_.ID, [&] { agent_.Store.reset(); }, "local connection search is unavailable"},
      {"no manifest", start_.ID, [&] { agent_.Manifest.reset(); }, "source lookup is unavailable"},
      {"unknown document", "abc", [] {},
       "selected source no longer exists — refresh your library, choose the sources again, and prepare the draft "
       "once more"},
      {"embedding fails", start_.ID, [&] { ollama_->FailWith(OllamaStandIn::kEmbed, 0, 500, "embedder down"); },
       "find related sources: ollama embed: embedder down"},
      {"search fails", start_.ID, [&] { qdrant_->FailWith(QdrantStandIn::kSearch, 0, 500, "index busy"); },
       "find related sources: qdrant search: status 500: *"},
  };
  for (auto& c : cases) {
    // Holds what a row may drop from the agent, so that the assignment at the end of the loop
    // gives the next row a complete one.
    const Agent saved = agent_;
    c.arrange();
    auto r = planFor(c.id);
    ASSERT_ERR(r) << c.name;
    const std::string msg = r.error().message();
    // Only the start is compared for such a row, because the rest of the message is left open
    // after the status.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.name;
    }
    agent_ = saved;
    ollama_->ClearFaults(OllamaStandIn::kEmbed);
    qdrant_->ClearFaults(QdrantStandIn::kSearch);
  }
}

// A plan with three suggestions, built by hand.
ConnectionPlan handPlan(std::string title = "Tax rules") {
  ConnectionPlan plan;
  plan.Topic = "Connections around: " + title;
  plan.Source.DocID = "start";
  plan.Source.Title = title;
  plan.Source.Text = "Rules\nstart text";
  std::vector<ConnectionSuggestion> s(3);
  const char* ids[] = {"s1", "s2", "s3"};
  for (int i = 0; i < 3; ++i) {
    s[i].DocID = ids[i];
    s[i].Title = std::string("Title ") + ids[i];
    s[i].Text = "Sec\ntext";
    // Scores fall from 0.9 to 0.7, so the suggestions stand best first, as in a plan made by
    // search.
    s[i].Score = 0.9 - 0.1 * i;
  }
  plan.Suggestions = std::move(s);
  return plan;
}

// Picks are trimmed, blanks and repeats are dropped, and the rest must be among the suggestions.
// The starting document comes first in the draft without being picked; naming it as a pick is
// refused. One pick that was not suggested fails the whole draft, even next to a valid one.
TEST(ConnectionDraftPlan, Choices) {
  struct Case {
    const char* name;
    ConnectionPlan plan;
    std::vector<std::string> chosen;
    std::string topic;
    std::string category;
    // A filled message means that the row must fail, and the wanted values after it are not looked
    // at; their defaults let such rows end early.
    std::string wantErr;
    std::vector<std::string> wantIDs = {};
    std::string wantTopic = {};
    std::string wantCategory = {};
  };
  ConnectionPlan noSource = handPlan();
  noSource.Source.DocID.clear();
  // The default topic puts 20 characters before the title, so 490 makes 510, ten over the limit.
  // Giving a shorter topic gets round this, since the length is checked on the topic in use and
  // not on the title.
  const std::string longTitle(490, 't');
  std::vector<Case> cases = {
      {"plan order, not pick order",
       handPlan(),
       {"s3", " s1 "},
       "",
       "",
       "",
       {"start", "s1", "s3"},
       "Connections around: Tax rules",
       "connection"},
      {"a repeat is used once",
       handPlan(),
       {"s2", "s2", " "},
       "  Rent and tax  ",
       "Agreement",
       "",
       {"start", "s2"},
       "Rent and tax",
       "agreement"},
      {"insight becomes connection",
       handPlan(),
       {"s1"},
       "",
       "insight",
       "",
       {"start", "s1"},
       "Connections around: Tax rules",
       "connection"},
      {"unknown category",
       handPlan(),
       {"s1"},
       "",
       "whatever",
       "",
       {"start", "s1"},
       "Connections around: Tax rules",
       "connection"},
      {"procedure stays",
       handPlan(),
       {"s1"},
       "",
       "procedure",
       "",
       {"start", "s1"},
       "Connections around: Tax rules",
       "procedure"},
      {"the starting document", handPlan(), {"s1", "start"}, "", "", "choose only sources suggested by VE MO"},
      {"not suggested", handPlan(), {"elsewhere"}, "", "", "choose only sources suggested by VE MO"},
      {"nothing chosen", handPlan(), {" ", ""}, "", "", "choose at least one suggested source"},
      {"no starting document", noSource, {"s1"}, "", "", "connection source is required"},
      {"title too long",
       handPlan(longTitle),
       {"s1"},
       "",
       "",
       "this topic is 510 characters — keep it to 500 characters or fewer"},
      {"shorter topic given", handPlan(longTitle), {"s1"}, "Short", "", "", {"start", "s1"}, "Short", "connection"},
  };
  // A plan without a list must refuse a pick just like one that doesn't contain it, instead of
  // reading the absent list.
  ConnectionPlan none = handPlan();
  none.Suggestions.reset();
  cases.push_back({"plan without suggestions", none, {"s1"}, "", "", "choose only sources suggested by VE MO"});

  for (const Case& c : cases) {
    // Origin, provider and model are passed with spaces around them; the checks below expect them
    // trimmed.
    auto draft =
        PrepareConnectionDraft(c.plan, c.chosen, " connected_model ", " OpenAI ", " gpt-4.1 ", c.topic, c.category);
    if (!c.wantErr.empty()) {
      ASSERT_ERR(draft) << c.name;
      EXPECT_EQ(draft.error().message(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_OK(draft) << c.name;
    std::vector<std::string> ids;
    for (const WorkingSource& s : draft->Sources) ids.push_back(s.DocID);
    EXPECT_EQ(ids, c.wantIDs) << c.name;
    EXPECT_EQ(draft->Topic, c.wantTopic) << c.name;
    EXPECT_EQ(draft->Category, c.wantCategory) << c.name;
    EXPECT_EQ(draft->EvidenceBasis, "sources") << c.name;
    EXPECT_EQ(draft->Origin, "connected_model") << c.name;
    EXPECT_EQ(draft->Provider, "OpenAI") << c.name;
    EXPECT_EQ(draft->Model, "gpt-4.1") << c.name;
  }
  // An origin that is not recognized becomes "source_derived" and is not passed on as given.
  auto local = PrepareConnectionDraft(handPlan(), {"s1"}, "anything", "", "", "", "");
  ASSERT_OK(local);
  EXPECT_EQ(local->Origin, "source_derived");
}

TEST_F(ConnectionsTest, DraftEndToEnd) {
  Doc a = addDoc("a.md", "Deductions", {{Value("tax deductions for income"), "D"}}, "tax law deductions income");
  // Has a summary but no passages, so a draft that uses it rests partly on derived text and has to
  // say so.
  Doc s = addDoc("s.md", "Summary only", {}, "tax law income audits");
  auto plan = planFor(start_.ID);
  ASSERT_OK(plan);
  ASSERT_TRUE(plan->Suggestions.has_value());
  ASSERT_EQ(plan->Suggestions->size(), 2u);

  auto draft =
      PrepareConnectionDraft(*plan, {s.ID, a.ID}, "local_model", "Private on this computer", "qwen2.5:3b", "", "");
  ASSERT_OK(draft);
  auto note = DraftConnectionKnowledge(agent_, core::Context::Background(), *draft, nullptr, {"Connection", "law"});
  ASSERT_OK(note);
  // The category is itself a tag. "Connection" is put in lower case and matches it, so it appears
  // once; with no tags given, as in the insight draft below, the category alone remains.
  EXPECT_EQ(note->Tags, (std::vector<std::string>{"connection", "law"}));
  EXPECT_EQ(note->Category, "connection");
  EXPECT_EQ(note->Topic, "Connections around: Tax rules");
  ASSERT_TRUE(note->DocIDs.has_value());
  EXPECT_EQ(note->DocIDs->front(), start_.ID);
  // The warning is put before the model's text, which by itself is just the fixed reply from the
  // setup.
  EXPECT_TRUE(note->Text.starts_with("\u26a0\ufe0f No original passage supports this for: Summary only — "));
  const std::string prompt = lastGenerate().Prompt;
  EXPECT_TRUE(
      prompt.starts_with("Prepare a concise connection note using only the selected source excerpts below. "
                         "Identify meaningful links, important differences, and uncertainty. Similar "
                         "wording is not proof that two sources agree."))
      << prompt;
  // The starting document is source 1. Its heading joins title and section, and the excerpt under
  // it begins with the section name again.
  EXPECT_NE(prompt.find("[1] Tax rules — Rules\nRules\ntax law deductions income rates\n\n[2] Deductions — D\n"),
            std::string::npos)
      << prompt;

  // An insight plan drafts as a connection; other categories stay.
  WorkingDraftPlan insight = *draft;
  insight.Category = "insight";
  note = DraftConnectionKnowledge(agent_, core::Context::Background(), insight, nullptr, {});
  ASSERT_OK(note);
  EXPECT_EQ(note->Category, "connection");
  EXPECT_EQ(note->Tags, (std::vector<std::string>{"connection"}));
  // Category names are matched regardless of case, and this one also changes the instructions sent
  // to the model, not just the label on the note.
  insight.Category = "Contradiction";
  note = DraftConnectionKnowledge(agent_, core::Context::Background(), insight, nullptr, {});
  ASSERT_OK(note);
  EXPECT_EQ(note->Category, "contradiction");
  EXPECT_NE(lastGenerate().Prompt.find("Focus on direct contradictions"), std::string::npos);

  // A reply of spaces counts as empty. The draft must fail here although the summary document
  // would call for a warning line, so that a note with nothing but the warning cannot come out.
  ollama_->SetGenerateText("   ");
  note = DraftConnectionKnowledge(agent_, core::Context::Background(), *draft, nullptr, {});
  ASSERT_ERR(note);
  EXPECT_EQ(note.error().message(), "the model returned an empty draft");
}

}  // namespace
}  // namespace vemo::agent
