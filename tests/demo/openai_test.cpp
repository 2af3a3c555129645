#include "internal/demo/openai_standin.h"

#include <gtest/gtest.h>

#include "tests/demo/http.h"
#include "tests/support/assertions.h"

namespace vemo::demo {
namespace {

using core::json::Value;
using Failure = OpenAIStandIn::Failure;

// Holds the whole header value, scheme included, because it is sent as is and later compared with
// the recorded Authorization header.
constexpr const char* kKey = "Bearer sk-standin-0123456789abcdef";

class OpenAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenAIStandIn::Options o;
    // Kept small so that the 5000-character input in ErrorBodies exceeds it; the other prompts are
    // a few words at most.
    o.ContextWindow = 1000;
    auto s = OpenAIStandIn::Start(o);
    // A fatal failure here makes GoogleTest skip the test body, so no test dereferences a null a_.
    ASSERT_OK(s);
    a_ = std::move(*s);
  }
  // Posts to this test's own server with the valid key unless told otherwise; ErrorBodies passes
  // an empty auth for the case without a key.
  httpclient::Response respond(const std::string& body, std::string_view auth = kKey) {
    return call("POST", a_->URL() + "/v1/responses", body, auth);
  }
  std::unique_ptr<OpenAIStandIn> a_;
};

TEST_F(OpenAITest, ResponseShape) {
  OpenAIStandIn::ResponsesReply reply;
  // The outer spaces and the split into two texts are deliberate: each must come back untrimmed
  // and as its own content part of a single message.
  reply.Texts = {"  The report ", "was filed in March. "};
  reply.InputTokens = 812;
  reply.OutputTokens = 57;
  // One reply is queued, so it serves the next request only; the o4-mini request further down gets
  // the built answer.
  a_->QueueResponses({reply});
  auto r = respond(
      R"({"model": "gpt-4.1-mini", "instructions": "Answer from sources.", "input": "When was it filed?", "store": false})");
  ASSERT_EQ(r.StatusCode, 200) << r.Body;
  EXPECT_EQ(r.Headers.Get("Content-Type"), "application/json");
  Value v = parse(r.Body);
  EXPECT_EQ(at(v, "object").String(), "response");
  EXPECT_EQ(at(v, "status").String(), "completed");
  // The request names the model without a date, and the answer reports the dated name it stands
  // for.
  EXPECT_EQ(at(v, "model").String(), "gpt-4.1-mini-2025-04-14");
  EXPECT_FALSE(at(v, "store").Bool());
  EXPECT_EQ(at(v, "output").size(), 1u);
  EXPECT_EQ(at(v, "output.0.type").String(), "message");
  EXPECT_EQ(at(v, "output.0.role").String(), "assistant");
  EXPECT_EQ(at(v, "output.0.content.0.type").String(), "output_text");
  EXPECT_EQ(at(v, "output.0.content.0.text").String(), "  The report ");
  EXPECT_EQ(at(v, "output.0.content.1.text").String(), "was filed in March. ");
  EXPECT_EQ(v.Find("output_text"), nullptr);  // an SDK helper, not part of the JSON
  EXPECT_EQ(at(v, "usage.input_tokens").Int64(), 812);
  EXPECT_EQ(at(v, "usage.output_tokens").Int64(), 57);
  // The total is not scripted but derived from the two counts: 812 + 57 = 869.
  EXPECT_EQ(at(v, "usage.total_tokens").Int64(), 869);

  // Reasoning models put a reasoning item without text parts first.
  r = respond(R"({"model": "o4-mini", "input": "hello there", "store": false})");
  v = parse(r.Body);
  // Fatal, because the checks below index the second item.
  ASSERT_EQ(at(v, "output").size(), 2u);
  EXPECT_EQ(at(v, "output.0.type").String(), "reasoning");
  EXPECT_EQ(at(v, "output.0").Find("content"), nullptr);
  EXPECT_EQ(at(v, "output.1.content.0.text").String(), "Stand-in answer from o4-mini: hello there");
  EXPECT_GT(at(v, "usage.output_tokens_details.reasoning_tokens").Int64(), 0);

  // A refusal part has no text; an incomplete answer is still 200.
  OpenAIStandIn::ResponsesReply refusal;
  refusal.Refusal = "I can't help with that.";
  OpenAIStandIn::ResponsesReply cut = OpenAIStandIn::ResponsesReply::WithText("partial");
  cut.Status = "incomplete";
  cut.IncompleteReason = "max_output_tokens";
  // Served in this order: the first request below gets the refusal, the second the incomplete
  // answer.
  a_->QueueResponses({refusal, cut});
  v = parse(respond(R"({"model": "gpt-4.1", "input": "x"})").Body);
  EXPECT_EQ(at(v, "output.0.content.0.type").String(), "refusal");
  EXPECT_EQ(at(v, "output.0.content.0").Find("text"), nullptr);
  r = respond(R"({"model": "gpt-4.1", "input": "x"})");
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(at(parse(r.Body), "incomplete_details.reason").String(), "max_output_tokens");

  auto calls = a_->ResponsesCalls();
  // Four requests were sent above: the scripted one, the o4-mini one, the refusal and the cut
  // answer. The check is fatal because calls[0] is read next.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Instructions, "Answer from sources.");
  EXPECT_EQ(calls[0].Input, "When was it filed?");
  EXPECT_FALSE(calls[0].Store);
  auto recorded = a_->Requests(OpenAIStandIn::kResponses);
  EXPECT_EQ(recorded[0].Headers.Get("Authorization"), kKey);
}

// Every listed text model and the program's default model are served; only
// the listed models of other kinds (embedding, speech, image, ...) are
// refused as unsupported, and unlisted names as unknown.
TEST_F(OpenAITest, ServesTheListedTextModelsAndTheDefault) {
  // Returns an empty string when the error or its code is absent or not a string, so a wrong body
  // fails the comparison instead of dereferencing null. The result is a string of its own, since v
  // ends with the lambda.
  auto codeOf = [](const httpclient::Response& r) {
    const Value v = parse(r.Body);
    const Value* c = v.Find("error");
    c = c ? c->Find("code") : nullptr;
    return c && c->IsString() ? c->String() : std::string();
  };
  int refused = 0;
  for (const auto& m : OpenAIStandIn::DefaultModels()) {
    SCOPED_TRACE(m.ID);
    auto r = respond(R"({"model": ")" + m.ID + R"(", "input": "q"})");
    if (OpenAIStandIn::textModel(m.ID)) {
      EXPECT_EQ(r.StatusCode, 200) << r.Body;
    } else {
      ++refused;
      EXPECT_EQ(r.StatusCode, 400);
      EXPECT_EQ(codeOf(r), "unsupported_model");
    }
  }
  // Keeps the loop from passing without testing refusals, as it would if textModel accepted every
  // name: at least six models must be refused.
  EXPECT_GT(refused, 5);

  // The default model, also when a test serves a list without it.
  for (bool ownList : {false, true}) {
    SCOPED_TRACE(ownList ? "own list" : "default list");
    OpenAIStandIn::Options o;
    // The list holds a single model, so gpt-5.6-terra requested below is not on it and must be
    // answered all the same.
    if (ownList) o.Models = {{"gpt-5.6-sol", 1760000000, "system"}};
    auto s = OpenAIStandIn::Start(o);
    ASSERT_OK(s);
    auto r = call("POST", (*s)->URL() + "/v1/responses", R"({"model": "gpt-5.6-terra", "input": "hello there"})", kKey);
    ASSERT_EQ(r.StatusCode, 200) << r.Body;
    // The text is in the second output item, as for o4-mini above.
    EXPECT_EQ(at(parse(r.Body), "output.1.content.0.text").String(), "Stand-in answer from gpt-5.6-terra: hello there");
    // Shares its prefix with served names, so matching by prefix alone would wrongly accept it.
    r = call("POST", (*s)->URL() + "/v1/responses", R"({"model": "gpt-5.6-typo", "input": "q"})", kKey);
    EXPECT_EQ(r.StatusCode, 400);
    EXPECT_EQ(codeOf(r), "model_not_found");
  }
}

TEST_F(OpenAITest, ErrorBodies) {
  // One request and the error expected for it. An empty code or param means the field must be
  // present and null, not left out; messagePart need only occur somewhere in the message.
  struct Case {
    const char* name;
    std::function<httpclient::Response()> send;
    int status;
    const char* type;
    std::optional<std::string> code;
    std::optional<std::string> param;
    const char* messagePart;
  };
  std::string ok = R"({"model": "gpt-4.1-mini", "input": "q", "store": false})";
  // The lambdas run only in the loop at the end, and capture ok by reference, so it must outlive
  // the list. The wrong key case also pins the masking: of the key's own part, only the last four
  // characters appear in the message.
  std::vector<Case> cases = {
      {"no key", [&] { return respond(ok, ""); }, 401, "invalid_request_error", std::nullopt, std::nullopt,
       "You didn't provide an API key"},
      {"wrong key", [&] { return respond(ok, "Bearer sk-proj-wrongkey9876abcd"); }, 401, "invalid_request_error",
       "invalid_api_key", std::nullopt, "Incorrect API key provided: sk-proj-****abcd."},
      {"unknown model", [&] { return respond(R"({"model": "gpt-4.1-typo", "input": "q"})"); }, 400,
       "invalid_request_error", "model_not_found", "model", "The requested model 'gpt-4.1-typo' does not exist."},
      {"missing model", [&] { return respond(R"({"input": "q"})"); }, 400, "invalid_request_error",
       "missing_required_parameter", "model", "Missing required parameter: 'model'."},
      {"invalid JSON", [&] { return respond("{nope"); }, 400, "invalid_request_error", std::nullopt, std::nullopt,
       "We could not parse the JSON body"},
      {"input too long",
       [&] { return respond(R"({"model": "gpt-4.1-mini", "input": ")" + std::string(5000, 'x') + "\"}"); }, 400,
       "invalid_request_error", "context_length_exceeded", "input", "context window of this model"},
      {"wrong path", [&] { return call("POST", a_->URL() + "/v1/respnses", ok, kKey); }, 404, "invalid_request_error",
       std::nullopt, std::nullopt, "Invalid URL (POST /v1/respnses)"},
      {"models without key", [&] { return call("GET", a_->URL() + "/v1/models"); }, 401, "invalid_request_error",
       std::nullopt, std::nullopt, "You didn't provide an API key"},
  };
  // Builds a sender that queues its failure just before its own request. Queued while the table is
  // built, the failures could be taken by earlier cases. The sender outlives this call, so it
  // copies f, detail and ok; detail is a pointer, which the string literals passed below keep
  // valid.
  auto scripted = [&](Failure f, const char* detail) {
    return [this, f, detail, ok] {
      a_->QueueResponses({OpenAIStandIn::ResponsesReply::Failing(OpenAIStandIn::ErrorFor(f, detail))});
      return respond(ok);
    };
  };
  cases.push_back({"rate limit", scripted(Failure::RateLimit, "gpt-4.1-mini"), 429, "tokens", "rate_limit_exceeded",
                   std::nullopt, "Rate limit reached for gpt-4.1-mini"});
  cases.push_back({"quota", scripted(Failure::InsufficientQuota, ""), 429, "insufficient_quota", "insufficient_quota",
                   std::nullopt, "You exceeded your current quota"});
  // Same status and type as the quota case; only the code and the message tell the two apart.
  cases.push_back({"credits", scripted(Failure::CreditsExhausted, ""), 429, "insufficient_quota",
                   "credit_balance_exhausted", std::nullopt, "no credits remaining"});
  cases.push_back({"region", scripted(Failure::UnsupportedRegion, ""), 403, "request_forbidden",
                   "unsupported_country_region_territory", std::nullopt,
                   "Country, region, or territory not supported"});
  cases.push_back({"server", scripted(Failure::ServerError, ""), 500, "server_error", std::nullopt, std::nullopt,
                   "The server had an error"});
  cases.push_back({"overloaded", scripted(Failure::Overloaded, ""), 503, "service_unavailable_error",
                   "server_is_overloaded", std::nullopt, "overloaded"});

  for (const auto& c : cases) {
    auto r = c.send();
    EXPECT_EQ(r.StatusCode, c.status) << c.name;
    Value v = parse(r.Body);
    Value e = at(v, "error");
    // Fatal, since the lookups below dereference fields of e; a failure here also ends the run for
    // the remaining cases.
    ASSERT_TRUE(e.IsObject()) << c.name << ": " << r.Body;
    EXPECT_EQ(e.size(), 4u) << c.name;  // message, type, param, code always present
    EXPECT_NE(e.Find("message")->String().find(c.messagePart), std::string::npos) << c.name << ": " << r.Body;
    EXPECT_EQ(e.Find("type")->String(), c.type) << c.name;
    // Turns the optional into the JSON value to compare with: a string when set, a default Value
    // when not.
    EXPECT_EQ(c.code ? Value(*c.code) : Value(), *e.Find("code")) << c.name;
    EXPECT_EQ(c.param ? Value(*c.param) : Value(), *e.Find("param")) << c.name;
  }
}

TEST_F(OpenAITest, ModelListAndInjectedFailures) {
  auto r = call("GET", a_->URL() + "/v1/models", "", kKey);
  ASSERT_EQ(r.StatusCode, 200);
  Value v = parse(r.Body);
  EXPECT_EQ(at(v, "object").String(), "list");
  bool sawFineTuned = false, sawEmbedding = false;
  Value data = at(v, "data");
  EXPECT_GT(data.size(), 20u);
  for (const Value& m : data.Items()) {
    EXPECT_EQ(m.Find("object")->String(), "model");
    EXPECT_TRUE(m.Find("created")->IsNumber());
    EXPECT_TRUE(m.Find("owned_by")->IsString());
    // The flags accumulate over the whole list, so one matching id anywhere is enough.
    sawFineTuned = sawFineTuned || m.Find("id")->String().starts_with("ft:");
    sawEmbedding = sawEmbedding || m.Find("id")->String().starts_with("text-embedding-");
  }
  EXPECT_TRUE(sawFineTuned);
  EXPECT_TRUE(sawEmbedding);

  // The count of 1 is used up by the next request; the one after it gets 200 again.
  a_->FailWith(OpenAIStandIn::kResponses, 1, 418, "I'm a teapot");
  r = respond(R"({"model": "gpt-4.1-mini", "input": "q"})");
  EXPECT_EQ(r.StatusCode, 418);
  EXPECT_EQ(at(parse(r.Body), "error.message").String(), "I'm a teapot");
  a_->SetFault(OpenAIStandIn::kResponses, Fault{.Delay = std::chrono::milliseconds(50)});
  // Taken after the fault is set and before sending, so the measured time covers the whole delay.
  // Only a lower bound is checked, because a busy machine may take longer.
  auto t0 = std::chrono::steady_clock::now();
  r = respond(R"({"model": "gpt-4.1-mini", "input": "q"})");
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace vemo::demo
