// Working-note and connection drafts over the real answer engine, learning
// store and Connected AI session with the OpenAI stand-in: the single-use
// approval bound to the exact preview, the size bound before any token,
// the import review, the local path, refusals and remote failures. Nothing
// reaches the OpenAI stand-in before its approval.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/agent/working_knowledge_json.h"
#include "internal/server/connected_routes.h"
#include "internal/server/jobs.h"
#include "tests/server/knowledge_fixture.h"
#include "tests/support/rawclient.h"
#include "tests/support/wait.h"

namespace vemo::server::testing {
namespace {

using demo::OpenAIStandIn;

// Drives the draft routes over HTTP and decodes their answers into small reply types, so a test
// can carry the approval token out of a preview and into the request that approves it. A connected
// draft takes two sends: the plain body gets a preview, then the same body with the approval
// fields appended gets the note. The tests share one harness type, whose running totals of remote
// calls and stored notes show what a request left behind. The JSON descriptions of the reply types
// stand before the first decoding, which is why the test namespace is closed and opened again.
struct previewReply {
  bool NeedsConnectedApproval = false;
  connectedDraftPreviewResponse Preview;
};
// The answer of a draft that was made, with the stored note under the key "note".
struct noteReply {
  learning::Pattern Note;
};

}  // namespace
}  // namespace vemo::server::testing

namespace vemo::core::json {
// A specialization has to be declared in the namespace of its primary template and be seen before
// the first Unmarshal of the type. The reply types sit in an unnamed namespace, but can still be
// named through server::testing within this source.
template <>
struct Record<server::testing::previewReply> {
  static constexpr std::string_view Name = "previewReply";
  static auto Fields() {
    using T = server::testing::previewReply;
    // The wire keys are given here by hand, so renaming a member leaves the JSON format alone,
    // while changing a key here breaks the decoding.
    return std::tuple{Field("needs_connected_approval", &T::NeedsConnectedApproval), Field("preview", &T::Preview)};
  }
};
template <>
struct Record<server::testing::noteReply> {
  static constexpr std::string_view Name = "noteReply";
  static auto Fields() { return std::tuple{Field("note", &server::testing::noteReply::Note)}; }
};
}  // namespace vemo::core::json

namespace vemo::server::testing {
namespace {

// Three documents on one theme, Connected AI set up.
struct DraftHarness {
  KnowledgeHarness k;
  StoredDoc a, b, c;
  // Uses EXPECT_OK because the ASSERT macros return from the function, which a constructor does
  // not allow. A failed setup is therefore reported, but the test goes on.
  DraftHarness() {
    a = k.addDoc("a.txt", "Tides", {"The tide turns at noon near the harbour.", "Spring tides are higher."},
                 "How tides work.");
    b = k.addDoc("b.txt", "Moons", {"The moon pulls the sea towards it.", "Tides follow the moon."},
                 "The moon and the sea.");
    c = k.addDoc("c.txt", "Harbours", {"The harbour empties at low tide."}, "Harbour life.");
    EXPECT_OK(k.h.srv->Connected->Configure(kOpenAIKey, defaultConnectedModel));
  }
  // The text of extra goes in raw just before the closing brace, so it has to begin with a comma,
  // as in ,"evidence_basis":"sources_general". The documents are listed as a, then b, and the
  // tests rely on that order when they index the sources of a preview.
  std::string body(std::string_view mode, std::string_view extra = "") const {
    return std::string(R"({"topic":"how tides move","category":"insight","mode":")") + std::string(mode) +
           R"(","doc_ids":[")" + a.ID + R"(",")" + b.ID + R"("])" + std::string(extra) + "}";
  }
  // Cuts off the last character, which has to be the closing brace, and adds the approval fields:
  // {"x":1} with token T becomes {"x":1,"allow_connected":true,"approval_token":"T"}. A body with
  // trailing space or without any field would give broken JSON.
  static std::string approved(const std::string& body, const std::string& token) {
    return body.substr(0, body.size() - 1) + R"(,"allow_connected":true,"approval_token":")" + token + "\"}";
  }
  // A running total that nothing in the harness resets, so after one approved draft the expected
  // value stays 1 rather than going back to 0.
  size_t remoteCalls() const { return k.openai->ResponsesCalls().size(); }
  size_t notes() const { return k.agent->Learning->ListPatterns().size(); }
};

// Failures here do not stop the caller: it gets a default reply with an empty token, and its later
// checks fail as well.
previewReply draftRoutesPreviewOf(const testsupport::RawResponse& r) {
  previewReply p;
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_OK(core::json::Unmarshal(r.Body, p)) << r.Body;
  EXPECT_TRUE(p.NeedsConnectedApproval) << r.Body;
  return p;
}
// A preview also answers 200, so the status alone does not prove that a note was made. Callers go
// on to check a field of the note itself.
learning::Pattern noteOf(const testsupport::RawResponse& r) {
  noteReply n;
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_OK(core::json::Unmarshal(r.Body, n)) << r.Body;
  return n.Note;
}

// The same text answers a token that was used, one that expired and one whose request changed. The
// tests compare whole bodies, so the closing newline counts.
const std::string kSpent =
    "Review the exact Connected AI request first. The preview expires after ten minutes and can be used once.\n";

TEST(DraftRoutes, ConnectedWorkingNoteIsSentOnlyAfterItsSingleApproval) {
  DraftHarness d;
  // The padded, upper-case mode shows that the route trims and folds it before choosing the
  // connected path.
  const std::string body = d.body("  CONNECTED ");
  auto r = d.k.send("POST", "/api/working-notes/draft", body);
  ASSERT_OK(r);
  previewReply p = draftRoutesPreviewOf(*r);
  EXPECT_EQ(d.remoteCalls(), 0u);
  EXPECT_EQ(d.notes(), 0u);
  EXPECT_EQ(p.Preview.Provider, "OpenAI");
  EXPECT_EQ(p.Preview.Model, defaultConnectedModel);
  EXPECT_EQ(p.Preview.Topic, "how tides move");
  EXPECT_EQ(p.Preview.Category, "insight");
  EXPECT_EQ(p.Preview.Operation, "working_knowledge");
  EXPECT_EQ(p.Preview.ConnectionScope, "");
  EXPECT_EQ(p.Preview.EvidenceBasis, "sources");
  ASSERT_EQ(p.Preview.Sources.size(), 2u);
  EXPECT_EQ(p.Preview.Sources[0].DocID, d.a.ID);
  EXPECT_EQ(p.Preview.Sources[1].ContentHash, d.b.Hash);
  EXPECT_EQ(p.Preview.RequestCount, 1);
  // The expected size is worked out again from the topic and sources the preview shows, so the
  // reported bytes have to agree with what the person is shown.
  EXPECT_EQ(p.Preview.PayloadBytes, draftPreviewBytes(p.Preview.Topic, p.Preview.Sources));
  EXPECT_EQ(p.Preview.ImportJobID, 0);
  EXPECT_EQ(p.Preview.ApprovalToken.size(), 48u);
  // The decoded 0 above could also come from a key that was sent as 0. Searching the raw body
  // shows that the key is left out when no import job is involved.
  EXPECT_EQ(r->Body.find("import_job_id"), std::string::npos);

  d.k.openai->SetResponseText("The tide follows the moon [1][2].");
  r = d.k.send("POST", "/api/working-notes/draft", DraftHarness::approved(body, p.Preview.ApprovalToken));
  ASSERT_OK(r);
  learning::Pattern note = noteOf(*r);
  EXPECT_EQ(note.Status, "candidate");
  EXPECT_EQ(note.Origin, "connected_model");
  EXPECT_EQ(note.Provider, "OpenAI");
  EXPECT_EQ(note.Model, defaultConnectedModel);
  EXPECT_EQ(note.OwnerConfidence, 20);
  EXPECT_EQ(d.remoteCalls(), 1u);
  EXPECT_EQ(d.notes(), 1u);

  // The identical request a second time: the token is gone, so the totals stay at one call and one
  // note.
  r = d.k.send("POST", "/api/working-notes/draft", DraftHarness::approved(body, p.Preview.ApprovalToken));
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 409);
  EXPECT_EQ(r->Body, kSpent);
  EXPECT_EQ(d.remoteCalls(), 1u);
  EXPECT_EQ(d.notes(), 1u);
}

TEST(DraftRoutes, AChangeBetweenPreviewAndApprovalSpendsTheToken) {
  DraftHarness d;
  const std::string body = d.body("connected");
  // A case changes either the request, through approvedBody, or the state of the server, through
  // change, but not both. That way a refusal can be traced to a single difference.
  struct Case {
    std::string name;
    std::string approvedBody;  // before the token is added
    std::function<void()> change;
  };
  // The first four bodies differ from the previewed one in one respect each; "sources", for
  // instance, swaps b for c. The last two resend the previewed body after the model was switched
  // or the clock was moved ten minutes and one second, just past the lifetime of a preview.
  std::vector<Case> cases = {
      {"topic", R"({"topic":"how tides turn","category":"insight","mode":"connected","doc_ids":[")" + d.a.ID +
                    R"(",")" + d.b.ID + R"("]})",
       nullptr},
      {"category", R"({"topic":"how tides move","category":"agreement","mode":"connected","doc_ids":[")" + d.a.ID +
                       R"(",")" + d.b.ID + R"("]})",
       nullptr},
      {"sources", R"({"topic":"how tides move","category":"insight","mode":"connected","doc_ids":[")" + d.a.ID +
                      R"(",")" + d.c.ID + R"("]})",
       nullptr},
      {"evidence basis", d.body("connected", R"(,"evidence_basis":"sources_general")"), nullptr},
      {"model", body, [&] { ASSERT_OK(d.k.h.srv->Connected->SetModel("gpt-4.1-mini")); }},
      {"expired", body, [&] { d.k.advanceClock(10 * core::Minute + core::Second); }},
  };
  for (const auto& c : cases) {
    // The "model" case leaves another model selected, so each round starts by putting the default
    // back before it asks for a preview.
    ASSERT_OK(d.k.h.srv->Connected->SetModel(defaultConnectedModel));
    auto r = d.k.send("POST", "/api/working-notes/draft", body);
    ASSERT_OK(r);
    previewReply p = draftRoutesPreviewOf(*r);
    // Has to run between the preview and the approval; any earlier, and the preview would already
    // include the change.
    if (c.change) c.change();
    r = d.k.send("POST", "/api/working-notes/draft", DraftHarness::approved(c.approvedBody, p.Preview.ApprovalToken));
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 409) << c.name << ": " << r->Body;
    EXPECT_EQ(r->Body, kSpent) << c.name;
    // The refused attempt used the token up, also for the reviewed request.
    ASSERT_OK(d.k.h.srv->Connected->SetModel(defaultConnectedModel));
    // Body and model are again those of the preview, so the 409 points to the spent token. In the
    // "expired" case the clock stays moved, so there the token would be refused for its age too.
    r = d.k.send("POST", "/api/working-notes/draft", DraftHarness::approved(body, p.Preview.ApprovalToken));
    EXPECT_EQ(r->Status, 409) << c.name;
  }
  EXPECT_EQ(d.remoteCalls(), 0u);
  EXPECT_EQ(d.notes(), 0u);
}

TEST(DraftRoutes, PreviewSizeIsBoundedBeforeAnyToken) {
  DraftHarness d;
  const std::string body = R"({"topic":"harbours","mode":"connected","doc_ids":[")" + d.c.ID + R"("]})";
  auto r = d.k.send("POST", "/api/working-notes/draft", body);
  ASSERT_OK(r);
  previewReply p = draftRoutesPreviewOf(*r);
  // The size of all but the title. "Harbours" is 8 bytes, so a preview of P bytes gives P - 8, and
  // a title of 65536 - (P - 8) letters brings the total to exactly 65,536.
  const int64_t others = p.Preview.PayloadBytes - static_cast<int64_t>(d.c.Title.size());
  ASSERT_EQ(d.k.h.srv->Connected->approvalCount(), 1u);
  // The title makes the preview exactly 65,536 and then 65,537 bytes.
  for (int64_t total : {int64_t{65536}, int64_t{65537}}) {
    // Reads the stored record and writes it back with only the title replaced, so the title alone
    // accounts for the change in size.
    auto rec = d.k.h.manifest->Get(d.c.ID);
    ASSERT_TRUE(rec.has_value());
    rec->Title = std::string(static_cast<size_t>(total - others), 'T');
    ASSERT_OK(d.k.h.manifest->Record(*rec));
    // Taken anew in each round, because the preview that fits adds a token of its own before the
    // round that is too large.
    const size_t tokens = d.k.h.srv->Connected->approvalCount();
    r = d.k.send("POST", "/api/working-notes/draft", body);
    ASSERT_OK(r);
    // The limit is inclusive: 65,536 bytes still get a preview and a token, while one byte more
    // gets 413 and no token.
    if (total == 65536) {
      EXPECT_EQ(draftRoutesPreviewOf(*r).Preview.PayloadBytes, 65536);
      EXPECT_EQ(d.k.h.srv->Connected->approvalCount(), tokens + 1);
    } else {
      EXPECT_EQ(r->Status, 413);
      EXPECT_EQ(r->Body, "Connected AI preview is too large; select fewer sources or shorter excerpts\n");
      EXPECT_EQ(d.k.h.srv->Connected->approvalCount(), tokens);
    }
  }
  EXPECT_EQ(d.remoteCalls(), 0u);
}

TEST(DraftRoutes, LocalDraftsIgnoreTheApprovalAndGeneralContext) {
  DraftHarness d;
  // An empty mode and "offline" both count as local here, whereas the connection route refuses
  // "offline" with 400.
  for (std::string_view mode : {"", "local", "offline"}) {
    // The topic carries the mode, so the three requests ask for different notes. The spaces and
    // capital in the category have to be accepted as well.
    const std::string body =
        R"({"topic":"tides )" + std::string(mode) + R"(","category":" Insight ","mode":")" + std::string(mode) +
        R"(","doc_ids":[")" + d.a.ID +
        R"("],"allow_connected":true,"approval_token":"bogus","evidence_basis":"sources_general","tags":["sea"]})";
    auto r = d.k.send("POST", "/api/working-notes/draft", body);
    ASSERT_OK(r);
    learning::Pattern note = noteOf(*r);
    EXPECT_EQ(note.Origin, "local_model") << mode;
    EXPECT_EQ(note.Provider, "Private on this computer") << mode;
    EXPECT_EQ(note.Model, d.k.h.cfg.GenModel) << mode;
    // The request asked for "sources_general", but a local draft is recorded as resting on the
    // sources alone.
    EXPECT_EQ(note.EvidenceBasis, "sources") << mode;
    EXPECT_EQ(note.Status, "candidate") << mode;
  }
  EXPECT_EQ(d.notes(), 3u);
  EXPECT_EQ(d.remoteCalls(), 0u);
  // The made-up token was not refused, and no preview was issued along the way.
  EXPECT_EQ(d.k.h.srv->Connected->approvalCount(), 0u);
}

TEST(DraftRoutes, RefusalsStoreNothing) {
  DraftHarness d;
  // Begins by closing the string of the mode, so the text before it has to end inside that string:
  // {"topic":"t","mode":"local followed by this makes a complete body.
  const std::string one = R"(","doc_ids":[")" + d.a.ID + R"("]})";
  struct Case {
    std::string name, path, body;
    int status;
    std::string text;
    bool clearKey = false;
  };
  const std::string planPath = "/api/docs/" + d.a.ID + "/connections/plan";
  const std::string draftPath = "/api/docs/" + d.a.ID + "/connections/draft";
  std::vector<Case> cases = {
      {"not json", "/api/working-notes/draft", "{", 400, "working knowledge details required\n"},
      {"no topic", "/api/working-notes/draft", R"({"topic":"  ","mode":"local)" + one, 400, "enter a topic\n"},
      {"contradiction with one source", "/api/working-notes/draft",
       R"({"topic":"t","category":"  Contradiction ","mode":"local)" + one, 400,
       "choose at least two supporting sources for this kind of candidate\n"},
      {"connected without key", "/api/working-notes/draft", R"({"topic":"t","mode":"connected)" + one, 409,
       "Set up Connected AI in Settings before using it for a draft.\n", true},
      {"gone import job", "/api/working-notes/draft",
       R"({"topic":"t","mode":"local","import_job_id":99,"doc_ids":[")" + d.a.ID + R"("]})", 409,
       "this import review is no longer available; open the sources and start a new review\n"},
      {"plan of unknown document", "/api/docs/nope/connections/plan", "", 400,
       "selected source no longer exists — refresh your library, choose the sources again, and prepare the draft "
       "once more\n"},
      {"connection draft not json", draftPath, "[", 400, "connection draft details required\n"},
      {"connection draft other mode", draftPath, R"({"mode":"offline","related_doc_ids":[")" + d.b.ID + R"("]})",
       400, "choose Private on this computer or Connected AI\n"},
      {"connection draft without key", draftPath,
       R"({"mode":"Connected","related_doc_ids":[")" + d.b.ID + R"("]})", 409,
       "Set up Connected AI in Settings before using it for a connection draft.\n", true},
      {"connection draft not suggested", draftPath, R"({"mode":"local","related_doc_ids":["elsewhere"]})", 400,
       "choose only sources suggested by VE MO\n"},
      {"connection draft nothing kept", draftPath, R"({"mode":"local","related_doc_ids":[]})", 400,
       "choose at least one suggested source\n"},
  };
  for (const auto& c : cases) {
    // The key is taken away for this case only and set again after the checks, since later cases
    // expect Connected AI to be set up.
    if (c.clearKey) d.k.h.srv->Connected->Clear();
    auto r = d.k.send("POST", c.path, c.body);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.status) << c.name << ": " << r->Body;
    EXPECT_EQ(r->Body, c.text) << c.name;
    if (c.clearKey) {
      ASSERT_OK(d.k.h.srv->Connected->Configure(kOpenAIKey, defaultConnectedModel));
    }
  }
  // These totals are checked before the last request of the test, because that one succeeds and
  // does store a note.
  EXPECT_EQ(d.notes(), 0u);
  EXPECT_EQ(d.remoteCalls(), 0u);
  EXPECT_EQ(d.k.h.srv->Connected->approvalCount(), 0u);

  // One insight source is enough.
  auto r = d.k.send("POST", "/api/working-notes/draft", R"({"topic":"t","category":"insight","mode":"local)" + one);
  // With the same single source a contradiction was refused above, so the minimum of two depends
  // on the category.
  EXPECT_EQ(noteOf(*r).Status, "candidate");
}

TEST(DraftRoutes, RemoteFailuresAnswerTheirStatusWithTheRouteAction) {
  DraftHarness d;
  // Builds an error reply in which only status, message and code vary, for failures given by hand
  // instead of through ErrorFor.
  auto api = [](int status, std::string message, std::string code) {
    return OpenAIStandIn::ResponsesReply::Failing(
        OpenAIStandIn::APIError{status, std::move(message), "invalid_request_error", std::nullopt, std::move(code)});
  };
  using F = OpenAIStandIn::Failure;
  struct Case {
    std::string name;
    OpenAIStandIn::ResponsesReply reply;
    int status;
  };
  // The status here is what the route answers, which is not always what the remote side sent: the
  // 404 for a missing model becomes 422 and the unusual 418 becomes 502, while 504 stays 504.
  std::vector<Case> cases = {
      {"rate limit", OpenAIStandIn::ResponsesReply::Failing(OpenAIStandIn::ErrorFor(F::RateLimit)), 429},
      {"credits", OpenAIStandIn::ResponsesReply::Failing(OpenAIStandIn::ErrorFor(F::CreditsExhausted)), 429},
      {"rejected key", OpenAIStandIn::ResponsesReply::Failing(OpenAIStandIn::ErrorFor(F::InvalidAPIKey, "sk-x")), 401},
      {"denied key", OpenAIStandIn::ResponsesReply::Failing(OpenAIStandIn::ErrorFor(F::UnsupportedRegion)), 403},
      {"model unavailable",
       api(404, "The model `gpt-5.6-terra` does not exist or you do not have access to it.", "model_not_found"), 422},
      {"timed out", api(504, "", ""), 504},
      {"overloaded", OpenAIStandIn::ResponsesReply::Failing(OpenAIStandIn::ErrorFor(F::Overloaded)), 503},
      {"other", api(418, "short and stout", ""), 502},
  };
  // Both draft routes go through the same failures and have to give the same statuses; only the
  // action at the start of the message differs.
  for (bool connection : {false, true}) {
    const std::string path =
        connection ? "/api/docs/" + d.a.ID + "/connections/draft" : std::string("/api/working-notes/draft");
    const std::string body =
        connection ? R"({"mode":"connected","related_doc_ids":[")" + d.b.ID + R"("]})" : d.body("connected");
    const std::string action = connection ? "draft source connection: " : "draft working knowledge: ";
    for (const auto& c : cases) {
      // Every case needs a preview of its own, because an approval can be used only once.
      auto r = d.k.send("POST", path, body);
      ASSERT_OK(r);
      previewReply p = draftRoutesPreviewOf(*r);
      // A preview makes no remote call, so the queued reply is the one the approved request below
      // receives.
      d.k.openai->QueueResponses({c.reply});
      r = d.k.send("POST", path, DraftHarness::approved(body, p.Preview.ApprovalToken));
      ASSERT_OK(r);
      EXPECT_EQ(r->Status, c.status) << c.name << ": " << r->Body;
      EXPECT_TRUE(r->Body.starts_with(action)) << c.name << ": " << r->Body;
      EXPECT_EQ(r->Body.find(kOpenAIKey), std::string::npos);
    }
  }
  EXPECT_EQ(d.notes(), 0u);
}

TEST(DraftRoutes, ConnectionPlanAndConnectedConnectionDraft) {
  DraftHarness d;
  auto plan = d.k.send("POST", "/api/docs/" + d.a.ID + "/connections/plan");
  ASSERT_OK(plan);
  ASSERT_EQ(plan->Status, 200) << plan->Body;
  agent::ConnectionPlan cp;
  ASSERT_OK(core::json::Unmarshal(plan->Body, cp));
  EXPECT_EQ(cp.Topic, "Connections around: Tides");
  EXPECT_EQ(cp.Source.DocID, d.a.ID);
  // Checked with ASSERT because the first suggestion is read through the optional below, which
  // would be undefined if it were absent or empty.
  ASSERT_TRUE(cp.Suggestions.has_value());
  ASSERT_FALSE(cp.Suggestions->empty());

  // Taken from the plan because the draft route refuses documents that were not suggested for this
  // source.
  const std::string kept = (*cp.Suggestions)[0].DocID;
  // The category "insight" is sent on purpose: the preview has to answer "connection" all the
  // same. The mixed case of the evidence basis has to come back in lower case.
  const std::string body = R"({"mode":"connected","category":"insight","evidence_basis":"Sources_General",)"
                           R"("related_doc_ids":[")" + kept + R"("]})";
  const std::string path = "/api/docs/" + d.a.ID + "/connections/draft";
  auto r = d.k.send("POST", path, body);
  ASSERT_OK(r);
  previewReply p = draftRoutesPreviewOf(*r);
  EXPECT_EQ(p.Preview.Topic, "Connections around: Tides");
  EXPECT_EQ(p.Preview.Category, "connection");
  EXPECT_EQ(p.Preview.Operation, "connections");
  EXPECT_EQ(p.Preview.ConnectionScope, "selected_sources");
  EXPECT_EQ(p.Preview.ConnectionCategory, "connection");
  EXPECT_EQ(p.Preview.EvidenceBasis, "sources_general");
  ASSERT_EQ(p.Preview.Sources.size(), 2u);
  // The document the connection starts from comes first, although the request names it only in the
  // path; the kept suggestion follows.
  EXPECT_EQ(p.Preview.Sources[0].DocID, d.a.ID);
  EXPECT_EQ(p.Preview.Sources[1].DocID, kept);
  EXPECT_EQ(d.remoteCalls(), 0u);

  // A working-note token does not approve a connection draft.
  auto wn = d.k.send("POST", "/api/working-notes/draft", d.body("connected"));
  r = d.k.send("POST", path, DraftHarness::approved(body, draftRoutesPreviewOf(*wn).Preview.ApprovalToken));
  EXPECT_EQ(r->Status, 409);

  // The refused attempt above carried a different token, so the one from this preview is still
  // good and is accepted now.
  r = d.k.send("POST", path, DraftHarness::approved(body, p.Preview.ApprovalToken));
  ASSERT_OK(r);
  learning::Pattern note = noteOf(*r);
  ASSERT_FALSE(note.Tags.empty());
  EXPECT_EQ(note.Tags[0], "connection");
  EXPECT_EQ(note.Origin, "connected_model");
  EXPECT_EQ(note.EvidenceBasis, "sources_general");
  EXPECT_EQ(d.remoteCalls(), 1u);

  // Locally the same request drafts at once.
  r = d.k.send("POST", path, R"({"related_doc_ids":[")" + kept + R"("]})");
  // The request has no mode at all, which means local: a note comes back without a preview, and
  // the remote total stays at 1.
  EXPECT_EQ(noteOf(*r).Origin, "local_model");
  EXPECT_EQ(d.remoteCalls(), 1u);
}

// A finished connected import whose review covers the given documents.
int64_t reviewJob(KnowledgeHarness& k, const std::vector<StoredDoc>& docs) {
  JobResult res;
  res.NextAction = "review_connected";
  res.Sources.emplace();
  // The hash records which version of each document was imported. A draft made from this review is
  // refused once a document no longer matches it.
  for (const auto& doc : docs) res.Sources->push_back({doc.ID, doc.Title, "", doc.Hash});
  ImportEnrichmentPlan plan;
  plan.Operation = "import_connections";
  plan.Mode = "connected";
  plan.EvidenceBasis = "sources";
  plan.ConnectionScope = "collection";
  plan.ConnectionCategory = "agreement";
  for (const auto& doc : docs) plan.DocIDs.push_back(doc.ID);
  res.Enrichment = plan;
  res.Completion = "complete";
  // The job does no work and only hands back the prepared result. The lambda holds its own copy of
  // res, so it does not depend on the locals of this function.
  auto job = k.h.srv->startJobWithResult("review fixture", [res](const core::Context&, const jobLog&) {
    return JobOutcome{res, {}};
  });
  // Waits until the job has left "running", so that callers start from a finished import. A
  // timeout is reported, but the ID is returned all the same.
  EXPECT_TRUE(vemo::testing::WaitUntil([&] {
    for (const auto& j : k.h.srv->jobsSnapshot())
      if (j.ID == job->ID && j.Status != "running") return true;
    return false;
  }));
  return job->ID;
}

TEST(DraftRoutes, ImportReviewBindsItsJobIntoThePreview) {
  DraftHarness d;
  // Three documents plus three extras make six, one more than a review batch may hold.
  std::vector<StoredDoc> docs = {d.a, d.b, d.c};
  for (int i = 0; i < 3; ++i)
    docs.push_back(d.k.addDoc("x" + std::to_string(i) + ".txt", "Extra " + std::to_string(i),
                              {"Extra passage " + std::to_string(i)}, std::nullopt));
  const int64_t id = reviewJob(d.k, docs);
  // Puts a comma before every ID but the first, so two documents give "a","b" and the list stays
  // valid JSON.
  auto body = [&](const std::vector<StoredDoc>& chosen) {
    std::string ids;
    for (const auto& doc : chosen) ids += (ids.empty() ? "\"" : ",\"") + doc.ID + "\"";
    return R"({"topic":"tides","category":"agreement","mode":"connected","import_job_id":)" + std::to_string(id) +
           R"(,"doc_ids":[)" + ids + "]}";
  };
  auto r = d.k.send("POST", "/api/working-notes/draft", body({d.a, d.b}));
  ASSERT_OK(r);
  previewReply p = draftRoutesPreviewOf(*r);
  // Operation, scope and category come from the plan kept in the job. A plain working note shows
  // "working_knowledge" and an empty scope instead.
  EXPECT_EQ(p.Preview.Operation, "import_connections");
  EXPECT_EQ(p.Preview.ConnectionScope, "collection");
  EXPECT_EQ(p.Preview.ConnectionCategory, "agreement");
  EXPECT_EQ(p.Preview.ImportJobID, id);

  r = d.k.send("POST", "/api/working-notes/draft", body(docs));
  EXPECT_EQ(r->Status, 409);
  EXPECT_EQ(r->Body, "review imported sources in batches of up to 5\n");

  // Changes b after its preview was issued. The approval is then refused with the message about
  // the changed source rather than the one for a spent token.
  d.k.changeDoc(d.b);
  r = d.k.send("POST", "/api/working-notes/draft", DraftHarness::approved(body({d.a, d.b}), p.Preview.ApprovalToken));
  EXPECT_EQ(r->Status, 409);
  EXPECT_EQ(r->Body, "an imported source changed; review the current source and prepare a new Connected preview\n");
  EXPECT_EQ(d.remoteCalls(), 0u);
  EXPECT_EQ(d.notes(), 0u);
}

TEST(DraftRoutes, ADraftWhosePageWentAwayStoresNothing) {
  DraftHarness d;
  // Atomic because the model callback sets them on a thread of the server while the test polls
  // them.
  std::atomic<bool> started{false}, abandoned{false}, returned{false};
  // The model call is held until the server gives it up, which it does once
  // it sees that the page hung up; only then does the model answer.
  d.k.h.ollama->SetGenerate([&](const demo::OllamaStandIn::GenerateCall& call) {
    started = true;
    // Becomes false if the request is not cancelled within 30 seconds, so a server that misses the
    // hang-up fails the check below instead of blocking the test for good.
    abandoned = vemo::testing::WaitUntil([&] { return static_cast<bool>(call.Ctx.Err()); }, 30s);
    // Set after abandoned, so once the test sees returned, the value of abandoned is final.
    returned = true;
    return demo::OllamaStandIn::GenerateReply::WithText("A late draft.");
  });
  const std::string body = d.body("local");
  auto conn = testsupport::RawConn::Dial(d.k.h.port, 10s);
  ASSERT_OK(conn);
  // Written by hand because the test has to hang up in the middle of a request. The exact
  // Content-Length lets the server take the request as complete and start the draft.
  ASSERT_OK(conn->Send("POST /api/working-notes/draft HTTP/1.1\r\nHost: " + d.k.h.host() +
                       "\r\nOrigin: http://" + d.k.h.host() +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body));
  // Closing any earlier could end the request before it reached the model, and the late answer
  // would not be tested.
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return started.load(); }, 30s));
  conn->Close();
  // Longer than the 30 seconds inside the callback, so a missed hang-up shows as a false abandoned
  // and not as a timeout here.
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return returned.load(); }, 40s));
  EXPECT_TRUE(abandoned.load());
  // Shutdown lets the request in progress finish first.
  d.k.h.Stop();
  EXPECT_EQ(d.notes(), 0u);
}

}  // namespace
}  // namespace vemo::server::testing
