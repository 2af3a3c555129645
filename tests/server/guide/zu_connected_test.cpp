// POST /api/zu/connected against the OpenAI stand-in: nothing leaves before
// an approved send and what leaves is the preview byte for byte; the
// writer's failures come back with its sentence and close the ledger line;
// declines are recorded; and the single-use approvals of "zu" and
// "zu-fetch" as one table (replay, mismatch, expiry, another kind, a
// changed base or model, blanks around an address, sixteen presenters, the
// size limit).
#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/strings.h"
#include "tests/server/guide/act_fixture.h"
#include "tests/support/wait.h"

namespace vemo::server::testing {
namespace {

using demo::OpenAIStandIn;

zuConnectedRequest decline(std::string question) {
  zuConnectedRequest r;
  r.Question = std::move(question);
  r.Decision = " Declined ";
  return r;
}

TEST(ZUConnected, NothingLeavesBeforeTheApprovedSendAndThenExactlyThePreview) {
  ActHarness a;
  a.configureConnected();
  a.addRentDoc("a", "Rent law A");
  a.addRentDoc("b", "Rent law B");
  a.addRentDoc("c", "Rent law C");
  a.k.openai->SetResponseText("  The three laws all cap rent.  ");

  // The question is padded here but sent without padding below, so both forms must reduce to the
  // same text for the token to match.
  ZUModelRequest p = a.preview(std::string("  ") + std::string(kRentQuestion) + " ");
  EXPECT_EQ(p.Provider, "OpenAI");
  EXPECT_EQ(p.Model, "gpt-5.6-terra");
  EXPECT_EQ(p.Question, kRentQuestion);
  // One line of material for each matching document.
  EXPECT_EQ(p.Material.size(), 3u);
  EXPECT_EQ(p.Instruction, zuWriterInstruction);
  EXPECT_EQ(p.RequestCount, 1);
  EXPECT_EQ(p.ApprovalToken.size(), 48u);
  // The size is that of the same request with no material plus the bytes of each line. Three lines
  // of 20 bytes would add exactly 60, with nothing counted for separators.
  EXPECT_EQ(p.PayloadBytes, zuRequestFor(p.Provider, p.Model, zuMaterial{p.Question, {}}).PayloadBytes +
                                [&] {
                                  int64_t n = 0;
                                  for (const std::string& l : p.Material) n += static_cast<int64_t>(l.size());
                                  return n;
                                }());
  // These two checks have to come before the send, which adds both a call and a ledger line.
  EXPECT_TRUE(a.k.openai->ResponsesCalls().empty()) << "a preview sends nothing";
  EXPECT_TRUE(a.ledger().empty()) << "a preview records nothing";

  auto sent = a.send(kRentQuestion, p.ApprovalToken);
  ASSERT_OK(sent);
  ASSERT_EQ(sent->Status, 200) << sent->Body;
  auto out = ActHarness::decode<zuConnectedResponse>(*sent);
  ASSERT_TRUE(out.Outcome.has_value());
  EXPECT_TRUE(out.Outcome->Applied);
  EXPECT_EQ(out.Outcome->Summary, "The three laws all cap rent.");
  EXPECT_EQ(out.Outcome->Outcome,
            "The request you approved went once to OpenAI gpt-5.6-terra: your question, 3 lines of titles and counts, "
            "and the fixed instruction. Nothing else left this computer, and nothing was saved.");
  EXPECT_EQ(out.Route, out.Outcome->Route);
  EXPECT_TRUE(out.Route.starts_with("written by OpenAI gpt-5.6-terra, after you approved the exact request"));

  auto calls = a.k.openai->ResponsesCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Instructions, p.Instruction);
  // The expected prompt is built from the preview the user saw, not from server state, so any
  // difference between the two shows up here.
  EXPECT_EQ(calls[0].Input, zuOutboundPrompt(p));

  auto lines = a.ledger();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Action, "connected");
  EXPECT_EQ(lines[0].What, "Ask OpenAI gpt-5.6-terra to write this");
  EXPECT_EQ(lines[0].Request, kRentQuestion);
  EXPECT_EQ(lines[0].Decision, "confirmed");
  EXPECT_EQ(lines[0].Facts.size(), 3u);
  EXPECT_EQ(lines[0].Outcome, out.Outcome->Outcome);
  // The ID in the response must lead to the ledger line written for this send.
  EXPECT_EQ(out.Outcome->RecordID, lines[0].ID);
}

TEST(ZUConnected, WriterFailuresComeBackWithTheirSentence) {
  ActHarness a;
  a.configureConnected();
  a.addRentDoc("a", "Rent law A");
  a.addRentDoc("b", "Rent law B");
  struct Case {
    const char* name;
    std::function<void(OpenAIStandIn&)> arrange;
    // Selects the short deadline and allows the attempt to be repeated. The other cases keep
    // false.
    bool stalls = false;
  } cases[] = {
      {"401", [](OpenAIStandIn& o) {
         o.QueueResponses({OpenAIStandIn::ResponsesReply::Failing(OpenAIStandIn::ErrorFor(OpenAIStandIn::Failure::InvalidAPIKey, "sk-x"))});
       }},
      {"429 quota", [](OpenAIStandIn& o) {
         o.QueueResponses({OpenAIStandIn::ResponsesReply::Failing(OpenAIStandIn::ErrorFor(OpenAIStandIn::Failure::InsufficientQuota))});
       }},
      {"429 rate", [](OpenAIStandIn& o) {
         o.QueueResponses({OpenAIStandIn::ResponsesReply::Failing(OpenAIStandIn::ErrorFor(OpenAIStandIn::Failure::RateLimit))});
       }},
      {"500", [](OpenAIStandIn& o) {
         o.QueueResponses({OpenAIStandIn::ResponsesReply::Failing(OpenAIStandIn::ErrorFor(OpenAIStandIn::Failure::ServerError))});
       }},
      {"a refusal instead of text", [](OpenAIStandIn& o) {
         // A reply that carries a refusal and no text must count as a failure, not as an empty
         // answer.
         OpenAIStandIn::ResponsesReply r;
         r.Refusal = "I cannot help with that.";
         o.QueueResponses({r});
       }},
      {"blank text", [](OpenAIStandIn& o) { o.QueueResponses({OpenAIStandIn::ResponsesReply::WithText(" \n\t ")}); }},
      {"stall past the deadline",
       [](OpenAIStandIn& o) {
         demo::Fault f;
         f.Stall = true;
         // A fault set on the route stays until it is cleared, unlike a queued reply, so every
         // attempt starts with ClearFaults.
         o.SetFault(OpenAIStandIn::kResponses, f);
       },
       true},
  };
  // Gathered over all cases, to show at the end that different failures do not collapse into one
  // general message.
  std::set<std::string> sentences;
  for (const Case& c : cases) {
    // Only the stall is ended by the write deadline. The other failures
    // answer at once, and a deadline ending before their answer would send
    // the next case's request while this one is still on its way. The
    // stall's deadline is doubled while the request never reached the
    // stand-in before it ended (a busy machine): then the case did not
    // happen.
    for (std::chrono::milliseconds deadline = c.stalls ? 300ms : 120s;; deadline *= 2) {
      SCOPED_TRACE(::testing::Message() << c.name << ", deadline " << deadline.count() << " ms");
      a.srv().zuWriteDeadline = deadline;
      // Drops whatever the previous case or attempt left, such as a queued reply that was never
      // collected. This must run before arrange, or it would wipe the new setup.
      a.k.openai->ClearFaults(OpenAIStandIn::kResponses);
      a.k.openai->ResetResponses();
      // The harness is shared by all cases, so calls are judged by the difference from this count.
      const int callsBefore = a.k.openai->Calls(OpenAIStandIn::kResponses);
      c.arrange(*a.k.openai);
      // Each attempt needs its own preview because one send spends the token. The preview makes no
      // call, so it does not use up the arranged reply.
      ZUModelRequest p = a.preview(kRentQuestion);
      auto r = a.send(kRentQuestion, p.ApprovalToken);
      ASSERT_OK(r);
      // A request cut by the deadline on its way may still arrive.
      const bool arrived = vemo::testing::WaitUntil(
          [&] { return a.k.openai->Calls(OpenAIStandIn::kResponses) > callsBefore; }, 5s);
      // Continuing runs the doubling: 300 ms, 600 ms, and so on up to 9.6 s, then 19.2 s. That
      // last value is past 10 s, so the checks below run even if nothing arrived, and the loop
      // cannot go on for ever.
      if (!arrived && c.stalls && deadline < 10s) continue;
      EXPECT_EQ(r->Status, 503) << r->Body;
      // The HTTP body ends with a newline that the ledger's copy of the sentence does not have.
      std::string sentence(core::TrimSuffix(r->Body, "\n"));
      EXPECT_FALSE(sentence.empty());
      sentences.insert(sentence);
      auto lines = a.ledger();
      ASSERT_FALSE(lines.empty());
      // Earlier cases leave their lines in the same ledger; the last one belongs to this send. It
      // stays "confirmed" because the user did approve, and the failure goes into the outcome.
      EXPECT_EQ(lines.back().Decision, "confirmed");
      EXPECT_EQ(lines.back().Outcome, "The approved request was sent and nothing usable came back: " + sentence);
      EXPECT_EQ(a.k.openai->Calls(OpenAIStandIn::kResponses), callsBefore + 1) << "sent once, never retried";
      break;
    }
  }
  EXPECT_TRUE(sentences.contains("OpenAI rejected the session key; remove it in Settings and add a current API key"));
  // Seven cases must give at least five sentences, so some may share one, such as two kinds of
  // unusable text.
  EXPECT_GE(sentences.size(), 5u) << "the failures keep their own sentences";
}

TEST(ZUConnected, DeclinesAndRefusalsBeforeAnythingIsSent) {
  ActHarness a;
  // A single document, so that a valid question yields one line of material, which is too little
  // for a request. The table below relies on this.
  a.addRentDoc("a", "Rent law A");
  // No key: even a decline is refused.
  auto noKey = a.post("/api/zu/connected", decline("x"));
  ASSERT_OK(noKey);
  EXPECT_EQ(noKey->Status, 409);
  EXPECT_EQ(noKey->Body,
            "Set up Connected AI in Settings before asking it anything. ZU cannot set it up and never reads the key.\n");

  a.configureConnected();
  // Longer than the 8192 characters a question may have. A decline still records it in full
  // because nothing goes to a model; asked as a question in the table below, the same text gets
  // 413.
  std::string long_(9000, 'q');
  auto declined = a.post("/api/zu/connected", decline("  " + long_ + " "));
  ASSERT_OK(declined);
  ASSERT_EQ(declined->Status, 200) << declined->Body;
  auto out = ActHarness::decode<zuConnectedResponse>(*declined);
  ASSERT_TRUE(out.Outcome.has_value());
  EXPECT_FALSE(out.Outcome->Applied);
  EXPECT_EQ(out.Outcome->Decision, "declined");
  EXPECT_EQ(out.Route, "recorded on this computer that you declined; nothing left this computer and no model was used");
  auto lines = a.ledger();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Request, long_) << "the question is recorded as sent, trimmed";
  EXPECT_EQ(lines[0].Outcome, "You declined. Nothing left this computer, and no model was used.");
  EXPECT_EQ(out.Outcome->RecordID, lines[0].ID);

  struct Case {
    const char* name;
    // Kept as raw text so that malformed JSON and bad bytes can be posted, which a marshalled
    // request could not express.
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"not JSON", "question=x", 400, "a question is required"},
      {"wrong type", R"({"question":7})", 400, "a question is required"},
      {"blank question", R"({"question":"  "})", 400, "there is no question here to put to a model"},
      {"too long", core::json::Marshal(zuConnectedRequest{.Question = long_}).value(), 413,
       "that question is too long to put to a model; keep it under 8192 characters"},
      {"one fact", R"({"question":"which documents cover rent caps"})", 409,
       "there is not enough here for a model to work from: what I read for that now runs to 1 line. Ask me again "
       "and I will read your base fresh."},
      {"NUL and bad UTF-8", "{\"question\":\"a\\u0000b\xff\"}", 409, ""},
      {"send without a token", R"({"question":"which documents cover rent caps","allow_connected":true})", 409, ""},
  };
  for (const Case& c : cases) {
    auto r = a.k.send("POST", "/api/zu/connected", c.body);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name << ": " << r->Body;
    // An empty text means that only the status is checked for that row.
    if (!c.text.empty()) {
      EXPECT_EQ(r->Body, c.text + "\n") << c.name;
    }
  }
  // The one line is the decline from above.
  EXPECT_EQ(a.ledger().size(), 1u) << "no refusal is recorded";
  EXPECT_TRUE(a.k.openai->ResponsesCalls().empty());
  EXPECT_EQ(a.srv().Connected->approvalCount(), 0u) << "no refusal issues an approval";
}

TEST(ZUApprovals, OneTokenOneAttempt) {
  ActHarness a;
  a.configureConnected();
  a.addRentDoc("a", "Rent law A");
  a.addRentDoc("b", "Rent law B");
  a.web->SetPage("site.test", "/", testsupport::WebsiteStandIn::Page::HTML(
                                       "<html><head><title>Site</title></head><body><p>Hello</p></body></html>"));
  const std::string site = a.web->URL("site.test", "/");
  const std::string other = a.web->URL("site.test", "/other");

  struct Case {
    const char* name;
    // Issues a token and changes the world; then the send is attempted.
    std::function<std::string()> issue;
    // Kept apart from issuing so that the same token can be presented twice in the same way.
    std::function<core::Result<testsupport::RawResponse>(const std::string&)> present;
    int want;
  };
  auto sendRent = [&](const std::string& t) { return a.send(kRentQuestion, t); };
  auto readSite = [&](const std::string& t) { return a.fetchRead(site, t); };
  std::vector<Case> cases = {
      {"zu: a fresh token", [&] { return a.preview(kRentQuestion).ApprovalToken; }, sendRent, 200},
      {"zu: another question", [&] { return a.preview("which documents cover rent law").ApprovalToken; }, sendRent,
       409},
      {"zu: ten minutes and one second",
       [&] {
         std::string t = a.preview(kRentQuestion).ApprovalToken;
         // Tokens last ten minutes; one second more puts this one just past the end.
         a.k.advanceClock(10 * core::Minute + core::Second);
         return t;
       },
       sendRent, 409},
      {"zu: a fetch token", [&] { return a.fetchPreview(site).ApprovalToken; }, sendRent, 409},
      {"zu: a document added",
       [&] {
         std::string t = a.preview(kRentQuestion).ApprovalToken;
         // The new document also matches the question, so the rebuilt material has a line the
         // approved request did not. It stays in the base for the later cases, which preview after
         // it and so are unaffected.
         a.addRentDoc("added", "Rent law Added");
         return t;
       },
       sendRent, 409},
      {"zu: the model changed in Settings",
       [&] {
         std::string t = a.preview(kRentQuestion).ApprovalToken;
         // The model is part of what was approved, so the same question under another model needs
         // a new approval.
         EXPECT_OK(a.srv().Connected->SetModel("gpt-4.1"));
         return t;
       },
       sendRent, 409},
      {"zu-fetch: a fresh token", [&] { return a.fetchPreview(site).ApprovalToken; }, readSite, 200},
      {"zu-fetch: blanks around the address", [&] { return a.fetchPreview("  " + site + "\t").ApprovalToken; },
       [&](const std::string& t) { return a.fetchRead(" " + site + "  ", t); }, 200},
      {"zu-fetch: another address", [&] { return a.fetchPreview(other).ApprovalToken; }, readSite, 409},
      {"zu-fetch: a connected token", [&] { return a.preview(kRentQuestion).ApprovalToken; }, readSite, 409},
      {"zu-fetch: ten minutes and one second",
       [&] {
         std::string t = a.fetchPreview(site).ApprovalToken;
         a.k.advanceClock(10 * core::Minute + core::Second);
         return t;
       },
       readSite, 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case that changes the model leaves the new one in Settings; this puts every case back to
    // the same start.
    ASSERT_OK(a.srv().Connected->SetModel("gpt-5.6-terra"));
    std::string token = c.issue();
    ASSERT_FALSE(token.empty());
    auto first = c.present(token);
    ASSERT_OK(first);
    EXPECT_EQ(first->Status, c.want) << first->Body;
    // Whatever the first attempt gave, the token is spent.
    auto again = c.present(token);
    ASSERT_OK(again);
    EXPECT_EQ(again->Status, 409) << again->Body;
  }
  // The mismatching presentation spent the token: the right request with it
  // is refused too.
  ASSERT_OK(a.srv().Connected->SetModel("gpt-5.6-terra"));
  std::string t = a.preview(kRentQuestion).ApprovalToken;
  auto wrong = a.send("which documents cover rent law", t);
  ASSERT_OK(wrong);
  EXPECT_EQ(wrong->Status, 409);
  // In the table a mismatched token is presented the same wrong way twice, so the second 409 could
  // come from the mismatch alone. Here the question is right, and only a spent token explains the
  // refusal.
  auto right = a.send(kRentQuestion, t);
  ASSERT_OK(right);
  EXPECT_EQ(right->Status, 409);
  EXPECT_EQ(right->Body,
            "Review the exact request first. An approval covers one request, expires after ten minutes, and stops "
            "matching if what I read for your question has changed since you saw it.\n");

  // The ledger holds exactly the three accepted presses.
  int confirmed = 0;
  // Each comparison adds 0 or 1. The three are the fresh "zu" token, the fresh "zu-fetch" token
  // and the address with blanks; refused presentations add no confirmed line.
  for (const ZURecord& l : a.ledger()) confirmed += l.Decision == "confirmed";
  EXPECT_EQ(confirmed, 3);
}

TEST(ZUApprovals, SixteenPresentersOneWinner) {
  ActHarness a;
  a.configureConnected();
  a.addRentDoc("a", "Rent law A");
  a.addRentDoc("b", "Rent law B");
  a.k.openai->SetResponseText("Both cap rent.");
  const std::string site = a.web->URL("site.test", "/");
  a.web->SetPage("site.test", "/", testsupport::WebsiteStandIn::Page::HTML("<title>S</title><p>x</p>"));
  for (bool fetch : {false, true}) {
    SCOPED_TRACE(fetch ? "zu-fetch" : "zu");
    // One token for all sixteen threads, issued before any of them starts.
    std::string token = fetch ? a.fetchPreview(site).ApprovalToken : a.preview(kRentQuestion).ApprovalToken;
    std::atomic<int> ok{0}, refused{0};
    // Holds the threads until all sixteen are ready, so the presentations overlap. Without it the
    // first could finish before the last had started, and the race would go untested.
    std::barrier start(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto r = fetch ? a.fetchRead(site, token) : a.send(kRentQuestion, token);
        // A request that fails in transport raises neither counter, so 1 and 15 together also show
        // that all sixteen got an answer.
        if (r && r->Status == 200) ++ok;
        if (r && r->Status == 409) ++refused;
      });
    }
    // The threads use the token, the barrier and the counters by reference, so they must end
    // before the counts are read and this pass's locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), 15);
  }
  // Counted over both passes: the fifteen refused sends never reached the model, and the fetch
  // pass does not use it.
  EXPECT_EQ(a.k.openai->ResponsesCalls().size(), 1u);
  EXPECT_EQ(a.web->Requests("site.test").size(), 2u) << "robots.txt and the page, once";
}

TEST(ZUApprovals, SizeLimitBeforeAnyApproval) {
  ActHarness a;
  a.configureConnected();
  // The stored document is kept for its ID, which is needed to change its title below.
  StoredDoc d = a.addRentDoc("a", "Rent law A");
  a.addRentDoc("b", "Rent law B");
  ZUModelRequest small = a.preview(kRentQuestion);
  // Lengthen one title so that the request is exactly 65,536 bytes, then one more.
  const int64_t grow = maxConnectedPayloadBytes - small.PayloadBytes;
  auto rec = a.k.h.manifest->Get(d.ID);
  ASSERT_TRUE(rec.has_value());
  // One ASCII letter is one byte of payload, so starting from the same title the request grows by
  // exactly this many bytes.
  rec->Title = "Rent law A" + std::string(static_cast<size_t>(grow), 'x');
  // The preview reads titles from the manifest, so the change has to be stored before asking
  // again.
  ASSERT_OK(a.k.h.manifest->Record(*rec));
  ZUModelRequest exact = a.preview(kRentQuestion);
  EXPECT_EQ(exact.PayloadBytes, maxConnectedPayloadBytes);
  EXPECT_FALSE(exact.ApprovalToken.empty());

  // One byte more makes 65,537, the smallest size that must be refused. Together with the exact
  // case this fixes the limit as inclusive.
  rec->Title += "y";
  ASSERT_OK(a.k.h.manifest->Record(*rec));
  // Compared with a count rather than with zero, because the two earlier previews issued approvals
  // of their own.
  const size_t before = a.srv().Connected->approvalCount();
  auto over = a.post("/api/zu/connected", zuConnectedRequest{.Question = std::string(kRentQuestion)});
  ASSERT_OK(over);
  EXPECT_EQ(over->Status, 413);
  EXPECT_EQ(over->Body, "this request is too large to send; ask something narrower\n");
  EXPECT_EQ(a.srv().Connected->approvalCount(), before) << "no approval for a request that cannot be sent";
  // The exact one may still be sent only while it matches: it no longer does.
  auto stale = a.send(kRentQuestion, exact.ApprovalToken);
  ASSERT_OK(stale);
  EXPECT_EQ(stale->Status, 413) << "the rebuilt request is too large before the approval is looked at";
}

}  // namespace
}  // namespace vemo::server::testing
