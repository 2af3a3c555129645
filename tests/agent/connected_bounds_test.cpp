/*
 * Checks the limits on what may leave the computer for a connected model, and the consent step
 * before it. Sources are first cut to a count, to field and text sizes and to a total in bytes,
 * then renumbered; the bounded list goes into a preview that shows the user the payload. The
 * authorization step passes that preview to the approval callback and either lets the run go on or
 * returns a permission reply. The byte counts in the tests are worked out by hand, so a changed
 * limit shows up as a changed number.
 */
#include "internal/agent/connected_bounds.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/agent/answer_json.h"
#include "internal/core/json.h"
#include "internal/core/utf8.h"
#include "tests/support/assertions.h"

namespace vemo::agent {
namespace {

// The number 99 is one the bounding step has to overwrite, while URL and score are set so that
// tests can see them carried along, and the URL kept out of the preview.
Source connectedBoundsSource(std::string title, std::string text, std::string section = "S", std::string basis = "original source") {
  Source s;
  s.N = 99;
  s.Title = std::move(title);
  s.Section = std::move(section);
  s.Text = std::move(text);
  s.Basis = std::move(basis);
  s.URL = "https://example.invalid/secret-path";
  s.Score = 0.5;
  return s;
}

// The limit counts bytes and includes the three dots. For "ab   cdefgh" with limit 8, five bytes
// are kept, the trailing spaces are trimmed and "ab..." results. Three euros with limit 7 leave
// room for four bytes, so the cut steps back to the end of the first euro. Limits of 1 to 3 give
// just that many dots when the text is too long.
TEST(TruncateConnectedText, Table) {
  struct tc {
    std::string text;
    int64_t max;
    std::string want;
  };
  const std::string euro = "€";  // three bytes
  const std::vector<tc> cases = {
      {"long text here", 0, ""},
      {"long text here", -4, ""},
      {"long text here", 1, "."},
      {"long text here", 2, ".."},
      {"long text here", 3, "..."},
      {"fits", 4, "fits"},
      {"exactly", 7, "exactly"},
      {"ab   cdefgh", 8, "ab..."},
      {"a" + euro + euro, 6, "a..."},  // 3 bytes kept would split the first euro
      {euro + euro + euro, 7, euro + "..."},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
    const std::string got = truncateConnectedText(c.text, c.max);
    EXPECT_EQ(got, c.want);
    // A negative limit counts as zero here, since a size can't be below it; the cast keeps the
    // comparison signed.
    EXPECT_LE(static_cast<int64_t>(got.size()), std::max<int64_t>(c.max, 0));
    EXPECT_TRUE(core::ValidUTF8(got));
  }
}

TEST(BoundConnectedSources, CountAndNumbering) {
  std::vector<Source> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(connectedBoundsSource("T" + std::to_string(i), "text"));
  // Two sources over the limit of eight are dropped from the end, and the rest are numbered 1 to 8
  // in place of 99.
  auto got = boundConnectedSources(ten);
  ASSERT_EQ(got.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(got[i].N, i + 1);
    EXPECT_EQ(got[i].Title, "T" + std::to_string(i));
    EXPECT_EQ(got[i].URL, "https://example.invalid/secret-path");  // copied, never sent
    EXPECT_EQ(got[i].Score, 0.5);
  }
}

TEST(BoundConnectedSources, FieldAndTextBounds) {
  const std::string title600(600, 't');
  std::string multibyteTitle;
  while (multibyteTitle.size() < 600) multibyteTitle += "ж";  // two bytes each
  // Lengths sit on both sides of the limits: 513 bytes of section are cut to 512, while a 512-byte
  // basis and a 6,144-byte text come through whole.
  auto got = boundConnectedSources({connectedBoundsSource(title600, std::string(10000, 'x')), connectedBoundsSource("ok", std::string(6144, 'y')),
                                    connectedBoundsSource(multibyteTitle, "z", std::string(513, 's'), std::string(512, 'b'))});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Title.size(), 512u);
  EXPECT_TRUE(got[0].Title.ends_with("..."));
  EXPECT_EQ(got[0].Text.size(), 6144u);
  EXPECT_TRUE(got[0].Text.ends_with("..."));
  EXPECT_EQ(got[1].Text, std::string(6144, 'y'));
  // Three of the 512 bytes go to the dots, which leaves 509. That is odd, so the last two-byte
  // letter would be split; the cut falls back to 508 and the title ends up at 511 bytes.
  EXPECT_LE(got[2].Title.size(), 512u);
  EXPECT_TRUE(core::ValidUTF8(got[2].Title));
  EXPECT_TRUE(got[2].Title.ends_with("ж..."));
  EXPECT_EQ(got[2].Section.size(), 512u);
  EXPECT_EQ(got[2].Basis, std::string(512, 'b'));
}

TEST(BoundConnectedSources, TotalBound) {
  // Titles "T", section "S", basis 15 bytes: 17 bytes of fields each.
  const std::string basis = "original source";
  std::vector<Source> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(connectedBoundsSource("T", std::string(6144, 'a' + i)));
  auto got = boundConnectedSources(eight);
  ASSERT_EQ(got.size(), 8u);
  int64_t total = 0;
  // Title, section, text and basis count towards the total; number, URL and score do not.
  for (const Source& s : got) total += s.Title.size() + s.Section.size() + s.Text.size() + s.Basis.size();
  EXPECT_EQ(total, maxConnectedPassageTotal);
  // 49,152 − 7 × (17 + 6,144) − 17 = 6,008 bytes remain for the eighth.
  EXPECT_EQ(got[7].Text.size(), 6008u);
  EXPECT_TRUE(got[7].Text.ends_with("..."));

  // Longer fields use up the total before the eighth source.
  std::vector<Source> heavy;
  for (int i = 0; i < 8; ++i) {
    heavy.push_back(
        connectedBoundsSource(std::string(512, 't'), std::string(6144, 'x'), std::string(512, 's'), std::string(512, 'b')));
  }
  auto cut = boundConnectedSources(heavy);
  // Each takes 1,536 + 6,144 = 7,680; six take 46,080, the seventh's fields
  // leave 1,536 for its text, nothing remains for the eighth.
  ASSERT_EQ(cut.size(), 7u);
  EXPECT_EQ(cut[6].Text.size(), 1536u);
}

TEST(ConnectedPreview, PermissionReplyCarriesExactlyTheBoundedPassages) {
  AnswerOptions opts;
  opts.ConnectedProvider = "  OpenAI \n";
  opts.ConnectedModel = "gpt-4.1-mini";
  auto sources = boundConnectedSources({connectedBoundsSource("Memo", "Costs rose."), connectedBoundsSource("Notes", "Bern.", "")});
  Reply r = connectedPermissionReply({"t"}, " GUIDED ", "Question?", sources, opts);
  EXPECT_EQ(r.Answer,
            "Searched your library on this computer. Before Connected AI writes an answer, review what would leave "
            "this computer and approve this one request.");
  EXPECT_EQ(r.ResourceSummary,
            "Searched your library on this computer. No question or document content has left this computer.");
  EXPECT_EQ(r.AnswerMode, "connected_ready");
  EXPECT_TRUE(r.NeedsConnectedPermission);
  // The reply keeps the evidence mode as it was passed in; the preview carries it trimmed and in
  // lower case.
  EXPECT_EQ(r.EvidenceMode, " GUIDED ");
  EXPECT_EQ(r.Sources, sources);
  EXPECT_FALSE(r.answerComplete);
  ASSERT_TRUE(r.ConnectedPreview.has_value());
  const ConnectedPreview& p = *r.ConnectedPreview;
  EXPECT_EQ(p.Provider, "OpenAI");
  EXPECT_EQ(p.EvidenceMode, "guided");
  // Question bytes come first, then title, section, text and basis of each passage: 9 + 31 + 25 =
  // 65. Provider and model names are not counted.
  EXPECT_EQ(p.PayloadBytes, 9 + (4 + 1 + 11 + 15) + (5 + 0 + 5 + 15));
  auto json = core::json::Marshal(p);
  ASSERT_OK(json);
  EXPECT_EQ(json->find("example.invalid"), std::string::npos);
  // Comparing the whole string fixes key names and key order, and would also catch a new field
  // that slips into what the user is shown.
  EXPECT_EQ(
      *json,
      R"({"provider":"OpenAI","model":"gpt-4.1-mini","evidence_mode":"guided","question":"Question?","passages":[)"
      R"({"n":1,"title":"Memo","section":"S","text":"Costs rose.","basis":"original source"},)"
      R"({"n":2,"title":"Notes","section":"","text":"Bern.","basis":"original source"}],)"
      R"("request_count":1,"payload_bytes":65})");

  // Without a provider name the preview falls back to a general one. The size is in bytes, not
  // characters: "Why é?" has six characters, but é takes two bytes, which makes 7.
  Reply general = connectedPermissionReply({}, "open", "Why é?", {}, AnswerOptions{});
  EXPECT_EQ(general.ConnectedPreview->Provider, "Connected AI");
  EXPECT_EQ(general.ConnectedPreview->PayloadBytes, 7);
  EXPECT_TRUE(general.ConnectedPreview->Passages.empty());
}

// An empty result means the caller may go on; a reply means that permission is still missing and
// is to be returned instead. Approval is also recorded in the options, which is why they are
// checked after each call.
TEST(AuthorizeConnected, AbsentRefusedApprovedAndAfterStop) {
  const std::vector<Source> sources = boundConnectedSources({connectedBoundsSource("Memo", "Costs rose.")});
  {
    AnswerOptions opts;
    auto r = authorizeConnected({}, opts, {}, "guided", "Q", sources);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->NeedsConnectedPermission);
    EXPECT_EQ(r->AnswerMode, "connected_ready");
    EXPECT_FALSE(opts.ConnectedApproved);
  }
  for (bool answer : {false, true}) {
    SCOPED_TRACE(answer ? "approved" : "refused");
    AnswerOptions opts;
    opts.runState = std::make_shared<answerRunState>();
    // Holds a copy of the preview, so it can be checked after the callback has returned; an empty
    // value would show that the callback was not run.
    std::optional<ConnectedPreview> seen;
    opts.ConnectedApproval = [&](const ConnectedPreview& p) {
      seen = p;
      return answer;
    };
    auto r = authorizeConnected({}, opts, {}, "guided", "Q", sources);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->Passages.size(), 1u);
    EXPECT_EQ(seen->Question, "Q");
    EXPECT_EQ(r.has_value(), !answer);
    EXPECT_EQ(opts.ConnectedApproved, answer);
  }
  // Stopped run, or without a run state an ended context: the callback is
  // never called.
  for (bool withRunState : {true, false}) {
    SCOPED_TRACE(withRunState ? "stopped run" : "ended context");
    AnswerOptions opts;
    // Context and cancel function are declared outside the branch so that the ended context is
    // still there for the call below.
    core::Context ctx = core::Context::Background();
    core::CancelFunc cancel;
    if (withRunState) {
      opts.runState = std::make_shared<answerRunState>();
      opts.runState->stop();
    } else {
      auto [c, f] = core::WithCancel(ctx);
      ctx = c;
      cancel = f;
      cancel();
    }
    std::atomic<int> called{0};
    opts.ConnectedApproval = [&](const ConnectedPreview&) {
      ++called;
      // Saying yes here makes the test strict: if the callback did run, the request would be
      // approved and the checks below would fail.
      return true;
    };
    auto r = authorizeConnected(ctx, opts, {}, "guided", "Q", sources);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->NeedsConnectedPermission);
    EXPECT_EQ(called.load(), 0);
    EXPECT_FALSE(opts.ConnectedApproved);
  }
}

}  // namespace
}  // namespace vemo::agent
