/*
 * Serves HTTP answers shaped like OpenAI's Responses and model-list endpoints, built from scripted
 * replies or a fixed default text, with no model behind them. Start stores the options, brings up
 * the server and then registers the handlers, which read those options through the shared State. A
 * Responses request is checked for key, JSON and fields, recorded, checked for model and size, and
 * then matched with a scripted or default reply that is rendered to JSON. One mutex in State
 * covers the recorded calls and the ID counter, so a request is recorded and takes its reply in
 * one step. Refusals go through OpenAIErrorReply, so they share one JSON shape.
 */
#include "internal/demo/openai_standin.h"

#include <mutex>

#include <fmt/format.h>

#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/core/time.h"
#include "internal/demo/scripted.h"

namespace vemo::demo {

using core::json::Value;

namespace {

// An empty requestID leaves the X-Request-Id header out altogether; error replies and the model
// list are sent that way.
Reply jsonReply(int status, std::string body, const std::string& requestID) {
  Reply r;
  r.Status = status;
  r.Headers.Set("Content-Type", "application/json");
  if (!requestID.empty()) r.Headers.Set("X-Request-Id", requestID);
  r.Body = std::move(body);
  return r;
}

// An absent text becomes a default Value, so param and code are set in the error object whether or
// not the failure has them.
Value optText(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// Keeps the prefix up to the last dash within the first 12 characters, plus the last four
// characters: "sk-proj-abcdef1234" gives "sk-proj-****1234". Without a dash there, the first three
// characters stay. Keys of up to 8 characters are hidden whole, since prefix and tail would show
// nearly all of them.
std::string maskKey(std::string_view key) {
  if (key.size() <= 8) return "****";
  size_t prefix = 3;
  size_t dash = key.substr(0, 12).rfind('-');
  if (dash != std::string_view::npos) prefix = dash + 1;
  return std::string(key.substr(0, prefix)) + "****" + std::string(key.substr(key.size() - 4));
}

// Estimates a token as four bytes, rounded up: 0 bytes give 0 tokens, 4 give 1 and 5 give 2. It
// counts bytes, not characters, so non-ASCII UTF-8 text scores higher.
int64_t tokensOf(std::string_view s) { return static_cast<int64_t>((s.size() + 3) / 4); }

// The digit after the "o" matters: "o3" and "o4-mini" match, while "omni-moderation-latest" does
// not. "gpt-4o" fails too, because the test looks at the start of the name.
bool isReasoningModel(std::string_view m) {
  return (m.size() >= 2 && m[0] == 'o' && m[1] >= '1' && m[1] <= '9') || core::HasPrefix(m, "gpt-5");
}

// Each half is padded to 16 digits, so the result is 32 characters long even for small numbers,
// and the second half starts at offset 16.
std::string hex32(uint64_t a, uint64_t b) { return fmt::format("{:016x}{:016x}", a, b); }

}  // namespace

Reply OpenAIErrorReply(const OpenAIStandIn::APIError& e) {
  Value inner = Value::NewRecord();
  inner.Set("message", e.Message);
  inner.Set("type", e.Type);
  inner.Set("param", optText(e.Param));
  inner.Set("code", optText(e.Code));
  Value out = Value::NewRecord();
  out.Set("error", std::move(inner));
  return jsonReply(e.Status, EncodeJSON(out), "");
}

// Decides by substring, so "gpt-4o-transcribe" and "gpt-image-1" are refused while
// "gpt-4o-search-preview" passes. Names starting with "ft:gpt-" are exempt, because the rest of a
// fine-tuned name may hold one of these words by chance: "ft:gpt-4.1-mini:audio" passes, but
// "ft:davinci-002" does not. A name that is on no list passes as well, so knownModel has to be
// asked separately.
bool OpenAIStandIn::textModel(std::string_view id) {
  for (std::string_view no : {"embedding", "whisper", "tts", "dall-e", "image", "moderation", "transcribe", "audio",
                              "realtime", "babbage", "davinci"}) {
    if (id.find(no) != std::string_view::npos && !id.starts_with("ft:gpt-")) return false;
  }
  return true;
}

// Mixes models that textModel accepts with ones it refuses. With this list as Models, "whisper-1"
// is known but unsupported and gets unsupported_model, whereas an invented name gets
// model_not_found.
std::vector<OpenAIStandIn::ModelEntry> OpenAIStandIn::DefaultModels() {
  return {
      {"gpt-4.1", 1744316542, "system"},
      {"gpt-4.1-mini", 1744318173, "system"},
      {"gpt-4.1-nano", 1744321707, "system"},
      {"gpt-4.1-2025-04-14", 1744315746, "system"},
      {"gpt-4.1-mini-2025-04-14", 1744317547, "system"},
      {"gpt-4o", 1715367049, "system"},
      {"gpt-4o-mini", 1721172741, "system"},
      {"gpt-4o-2024-08-06", 1722814719, "system"},
      {"gpt-5", 1754425777, "system"},
      {"gpt-5-mini", 1754425928, "system"},
      {"o1", 1734375816, "system"},
      {"o3", 1744225308, "system"},
      {"o4-mini", 1744225351, "system"},
      {"text-embedding-3-small", 1705948997, "system"},
      {"text-embedding-3-large", 1705953180, "system"},
      {"whisper-1", 1677532384, "openai-internal"},
      {"tts-1", 1681940951, "openai-internal"},
      {"gpt-4o-transcribe", 1742068463, "system"},
      {"gpt-4o-audio-preview", 1727460443, "system"},
      {"gpt-4o-realtime-preview", 1727659998, "system"},
      {"dall-e-3", 1698785189, "system"},
      {"gpt-image-1", 1745517030, "system"},
      {"omni-moderation-latest", 1731689265, "system"},
      {"gpt-4o-search-preview", 1741388720, "system"},
      {"computer-use-preview", 1734655677, "system"},
      {"codex-mini-latest", 1746673257, "system"},
      {"babbage-002", 1692634615, "system"},
      {"davinci-002", 1692634301, "system"},
      {"ft:gpt-4.1-mini-2025-04-14:acme::AbCdEf12", 1747000000, "org-acme1234"},
  };
}

// What detail means depends on the failure: a model name, a parameter name, the raw API key, or
// method and path. Several failures ignore it. The raw key may be passed in, because it is masked
// before it enters the message.
OpenAIStandIn::APIError OpenAIStandIn::ErrorFor(Failure f, std::string_view detail) {
  std::string d(detail);
  switch (f) {
    case Failure::UnsupportedModel:
      return {400, fmt::format("The model '{}' is not supported with the Responses API.", d), "invalid_request_error",
              "model", "unsupported_model"};
    case Failure::ModelNotFound:
      return {400, fmt::format("The requested model '{}' does not exist.", d), "invalid_request_error", "model",
              "model_not_found"};
    case Failure::ContextLengthExceeded:
      return {400, "Your input exceeds the context window of this model. Please adjust your input and try again.",
              "invalid_request_error", "input", "context_length_exceeded"};
    // The parameter name is used twice, in the message and as the error's param field.
    case Failure::MissingParameter:
      return {400, fmt::format("Missing required parameter: '{}'.", d), "invalid_request_error", d,
              "missing_required_parameter"};
    case Failure::InvalidJSON:
      return {400,
              "We could not parse the JSON body of your request. (HINT: This likely means you aren't using your HTTP "
              "library correctly. The OpenAI API expects a JSON payload, but what was sent was not valid JSON. If you "
              "have trouble figuring out how to fix this, please contact us through our help center at "
              "help.openai.com.)",
              "invalid_request_error", std::nullopt, std::nullopt};
    case Failure::InvalidAPIKey:
      return {401,
              fmt::format("Incorrect API key provided: {}. You can find your API key at "
                          "https://platform.openai.com/account/api-keys.",
                          maskKey(d)),
              "invalid_request_error", std::nullopt, "invalid_api_key"};
    case Failure::MissingAPIKey:
      return {401,
              "You didn't provide an API key. You need to provide your API key in an Authorization header using Bearer "
              "auth (i.e. Authorization: Bearer YOUR_KEY), or as the password field (i.e. Authorization: Basic "
              "base64(:YOUR_KEY)) if you're accessing the API from your browser and are prompted for a username and "
              "password. You can obtain an API key from https://platform.openai.com/account/api-keys.",
              "invalid_request_error", std::nullopt, std::nullopt};
    case Failure::UnsupportedRegion:
      return {403, "Country, region, or territory not supported", "request_forbidden", std::nullopt,
              "unsupported_country_region_territory"};
    case Failure::InvalidURL:
      return {404, fmt::format("Invalid URL ({})", d), "invalid_request_error", std::nullopt, std::nullopt};
    // An empty detail falls back to a model name, so the message still reads as a full sentence.
    // The type here is "tokens", unlike the "requests" that ErrorReply gives for a plain 429.
    case Failure::RateLimit:
      return {429,
              fmt::format("Rate limit reached for {} in organization org-standin on tokens per min (TPM): Limit "
                          "200000, Used 199000, Requested 2000. Please try again in 300ms. Visit "
                          "https://platform.openai.com/account/rate-limits to learn more.",
                          d.empty() ? "gpt-4.1-mini" : d),
              "tokens", std::nullopt, "rate_limit_exceeded"};
    case Failure::InsufficientQuota:
      return {429,
              "You exceeded your current quota, please check your plan and billing details. For more information on "
              "this error, read the docs: https://platform.openai.com/docs/guides/error-codes/api-errors.",
              "insufficient_quota", std::nullopt, "insufficient_quota"};
    case Failure::CreditsExhausted:
      return {429, "You have no credits remaining.", "insufficient_quota", std::nullopt, "credit_balance_exhausted"};
    case Failure::ServerError:
      return {500, "The server had an error while processing your request. Sorry about that!", "server_error",
              std::nullopt, std::nullopt};
    case Failure::Overloaded:
      return {503, "The engine is currently overloaded, please try again later.", "service_unavailable_error",
              std::nullopt, "server_is_overloaded"};
  }
  // Reached for a value outside the cases above. The switch has no default label, so compilers can
  // warn when a new Failure lacks a case.
  return {500, "unknown failure", "server_error", std::nullopt, std::nullopt};
}

struct OpenAIStandIn::State {
  // Filled in by Start before the server runs and not changed by the code here afterwards, which
  // is why the handlers read it without holding mu.
  Options opts;
  // Guards calls and counter. It is not recursive, so code that runs with it held must not call
  // ResponsesCalls.
  mutable std::mutex mu;
  Scripted<ResponsesCall, ResponsesReply> responses;
  std::vector<ResponsesCall> calls;
  uint64_t counter = 0;

  std::string nextID() {
    ++counter;
    return hex32(0x0a1b2c3d4e5f6071ULL, counter);
  }

  // nullopt when the bearer key is accepted.
  std::optional<APIError> checkAuth(const RecordedRequest& rec) const {
    // Owns the text that key views below, so it has to live until the checks are done.
    std::string auth = rec.Headers.Get("Authorization");
    if (auth.empty()) return ErrorFor(Failure::MissingAPIKey);
    std::string_view key = core::TrimSpace(auth);
    // The scheme is matched with exact case and one space, so "bearer x" or a Basic header counts
    // as no key at all, not as a wrong one.
    if (!core::HasPrefix(key, "Bearer ")) return ErrorFor(Failure::MissingAPIKey);
    key = core::TrimSpace(key.substr(7));
    if (key.empty()) return ErrorFor(Failure::MissingAPIKey);
    // With no APIKey configured, any non-empty bearer key is accepted.
    if (!opts.APIKey.empty() && key != opts.APIKey) return ErrorFor(Failure::InvalidAPIKey, key);
    return std::nullopt;
  }

  // A name is known if it is the default model, is listed in Models, or is a key of Snapshots. The
  // names that Snapshots maps to do not count by themselves. Whether the model can produce text is
  // left to textModel.
  bool knownModel(const std::string& m) const {
    if (!opts.DefaultModel.empty() && m == opts.DefaultModel) return true;
    for (const auto& e : opts.Models) {
      if (e.ID == m) return true;
    }
    return opts.Snapshots.count(m) > 0;
  }
};

OpenAIStandIn::OpenAIStandIn() : s_(std::make_unique<State>()) {}
// The handlers hold a reference to State, so the server is stopped here, before s_ is destroyed as
// a member.
OpenAIStandIn::~OpenAIStandIn() { stop(); }

// Builds errors from just a status and a message, without a Failure. Statuses that have no case of
// their own are split at 500: 404 becomes invalid_request_error and 502 becomes server_error.
// Param stays unset, and code is set for 401 and 429 alone.
Reply OpenAIStandIn::ErrorReply(int status, const std::string& message) const {
  APIError e;
  e.Status = status;
  e.Message = message;
  switch (status) {
    case 401:
      e.Type = "invalid_request_error";
      e.Code = "invalid_api_key";
      break;
    case 403:
      e.Type = "request_forbidden";
      break;
    case 429:
      e.Type = "requests";
      e.Code = "rate_limit_exceeded";
      break;
    case 503:
      e.Type = "service_unavailable_error";
      break;
    default:
      e.Type = status >= 500 ? "server_error" : "invalid_request_error";
  }
  return OpenAIErrorReply(e);
}

core::Result<std::unique_ptr<OpenAIStandIn>> OpenAIStandIn::Start(Options options) {
  std::unique_ptr<OpenAIStandIn> o(new OpenAIStandIn());
  // Must come before start and routes: the address is read back from here, as options has been
  // moved from, and the handlers rely on these values.
  o->s_->opts = std::move(options);
  ScriptedServer::Options so;
  so.Addr = o->s_->opts.Addr;
  if (auto err = o->start(so)) return std::unexpected(err);
  // If this or start fails, o goes out of scope and its destructor stops the server, so the caller
  // receives just the error.
  if (auto err = o->routes()) return std::unexpected(err);
  return o;
}

void OpenAIStandIn::SetResponseText(std::string text) {
  s_->responses.SetAnswer(ResponsesReply::WithText(std::move(text)));
}

void OpenAIStandIn::SetResponses(ResponsesScript script) { s_->responses.SetScript(std::move(script)); }

void OpenAIStandIn::QueueResponses(std::vector<ResponsesReply> replies) { s_->responses.Queue(std::move(replies)); }

void OpenAIStandIn::ResetResponses() { s_->responses.Reset(); }

std::string OpenAIStandIn::DefaultAnswer(const ResponsesCall& call) {
  auto ws = core::Fields(call.Input);
  if (ws.size() > 12) ws.resize(12);
  return fmt::format("Stand-in answer from {}: {}", call.Model, core::JoinStrings(ws, " "));
}

// Returns a copy made under the lock, so requests that arrive later do not alter what the caller
// holds. Calls refused for their model or length are included; those refused earlier, for the key,
// the JSON, the model field's type or streaming, are not.
std::vector<OpenAIStandIn::ResponsesCall> OpenAIStandIn::ResponsesCalls() const {
  std::lock_guard lock(s_->mu);
  return s_->calls;
}

// Registers the handlers one by one and returns the first error. They capture State by reference,
// so they must not outlive this object.
core::Error OpenAIStandIn::routes() {
  State& s = *s_;
  using httpserver::Request;
  using httpserver::ResponseWriter;

  auto err = handle(kResponses, [&s](const RecordedRequest& rec, ResponseWriter&, Request&) -> std::optional<Reply> {
    // The key is checked before the body is parsed, so a request with both a bad key and broken
    // JSON gets the 401.
    if (auto denied = s.checkAuth(rec)) return OpenAIErrorReply(*denied);
    auto body = ParseJSONExact(rec.Body);
    // Valid JSON that is not an object, such as an array, gets the same error as text that does
    // not parse.
    if (!body || !body->IsObject()) return OpenAIErrorReply(ErrorFor(Failure::InvalidJSON));
    ResponsesCall call;
    const Value* model = body->Find("model");
    // An explicit null counts as missing; other non-string values get the invalid_type error
    // below.
    if (!model || model->IsNull()) return OpenAIErrorReply(ErrorFor(Failure::MissingParameter, "model"));
    if (!model->IsString()) {
      return OpenAIErrorReply({400,
                               "Invalid type for 'model': expected a string, but got " +
                                   std::string(model->IsNumber() ? "a number" : "another type") + " instead.",
                               "invalid_request_error", "model", "invalid_type"});
    }
    call.Model = model->String();
    // A value of the wrong type is ignored here and for store, leaving the call's default in
    // place.
    if (const Value* i = body->Find("instructions"); i && i->IsString()) call.Instructions = i->String();
    // Input that is not a string, such as a list of messages, is kept as its JSON text. Scripts,
    // the token estimate and DefaultAnswer then work on that text. A request without input is not
    // refused.
    if (const Value* in = body->Find("input")) call.Input = in->IsString() ? in->String() : EncodeJSON(*in);
    if (const Value* st = body->Find("store"); st && st->IsBool()) call.Store = st->Bool();
    // Refused before the call is recorded. "stream": false, or a value that is not a boolean,
    // passes.
    if (const Value* stream = body->Find("stream"); stream && stream->IsBool() && stream->Bool()) {
      return OpenAIErrorReply({400, "Streaming is not supported by this stand-in.", "invalid_request_error", "stream",
                               "unsupported_value"});
    }
    ResponsesReply reply;
    std::string id, msgID;
    {
      // Recording the call and taking its reply share one lock, so concurrent requests receive
      // queued replies in the order in which they appear in calls.
      std::lock_guard lock(s.mu);
      s.calls.push_back(call);
      // The known check comes first, so an unlisted name such as "my-whisper" is reported as not
      // found rather than unsupported. These refusals return before Next is called and so use up
      // no scripted reply.
      if (!s.knownModel(call.Model)) return OpenAIErrorReply(ErrorFor(Failure::ModelNotFound, call.Model));
      if (!textModel(call.Model)) return OpenAIErrorReply(ErrorFor(Failure::UnsupportedModel, call.Model));
      // The extra 1 keeps the count above zero for empty texts. Instructions of 10 bytes and input
      // of 40 give 3 + 10 + 1 = 14. A count equal to ContextWindow still passes.
      int64_t inputTokens = tokensOf(call.Instructions) + tokensOf(call.Input) + 1;
      if (inputTokens > s.opts.ContextWindow) return OpenAIErrorReply(ErrorFor(Failure::ContextLengthExceeded));
      if (auto scripted = s.responses.Next(call)) {
        reply = std::move(*scripted);
      } else {
        reply = ResponsesReply::WithText(DefaultAnswer(call));
      }
      // A negative count asks for the estimate; a scripted 0 is kept as it is.
      if (reply.InputTokens < 0) reply.InputTokens = inputTokens;
      id = s.nextID();
      msgID = id.substr(0, 16);
    }
    // Tested after the ID was drawn, so a scripted error also advances the counter, and the next
    // successful reply's ID skips a number.
    if (reply.Error) return OpenAIErrorReply(*reply.Error);
    // A scripted Reasoning value overrides the guess from the model's name, in either direction.
    bool reasoning = reply.Reasoning.value_or(isReasoningModel(call.Model));
    int64_t reasoningTokens = reasoning ? 64 : 0;
    // Derived counts include the reasoning tokens: a 10-byte text gives 3, or 67 with reasoning. A
    // scripted count is taken as the full total, with nothing added.
    if (reply.OutputTokens < 0) {
      reply.OutputTokens = reasoningTokens + tokensOf(reply.Refusal);
      for (const auto& t : reply.Texts) reply.OutputTokens += tokensOf(t);
    }
    int64_t now = core::Now().Unix();
    auto snap = s.opts.Snapshots.find(call.Model);

    Value output = Value::NewArray();
    // The reasoning item goes in ahead of the message, so a client must look for the message by
    // type and not expect it at index 0.
    if (reasoning) {
      Value item = Value::NewRecord();
      item.Set("id", "rs_" + id);
      item.Set("type", "reasoning");
      item.Set("summary", Value::NewArray());
      output.Append(std::move(item));
    }
    // With neither text nor refusal there is no message item, and output may be an empty array.
    if (!reply.Texts.empty() || !reply.Refusal.empty()) {
      Value content = Value::NewArray();
      for (const auto& t : reply.Texts) {
        Value part = Value::NewRecord();
        part.Set("type", "output_text");
        part.Set("text", t);
        part.Set("annotations", Value::NewArray());
        part.Set("logprobs", Value::NewArray());
        content.Append(std::move(part));
      }
      if (!reply.Refusal.empty()) {
        Value part = Value::NewRecord();
        part.Set("type", "refusal");
        part.Set("refusal", reply.Refusal);
        content.Append(std::move(part));
      }
      Value msg = Value::NewRecord();
      msg.Set("type", "message");
      msg.Set("id", "msg_" + msgID);
      // The message knows two states: any reply status other than "completed" makes it
      // "incomplete", while the response itself carries the scripted status unchanged.
      msg.Set("status", reply.Status == "completed" ? "completed" : "incomplete");
      msg.Set("role", "assistant");
      msg.Set("content", std::move(content));
      output.Append(std::move(msg));
    }
    Value r = Value::NewRecord();
    r.Set("id", "resp_" + id);
    r.Set("object", "response");
    r.Set("created_at", now);
    r.Set("status", reply.Status);
    // Creation and completion share one clock reading, so a completed reply shows the same second
    // for both.
    r.Set("completed_at", reply.Status == "completed" ? Value(now) : Value());
    r.Set("error", Value());
    if (reply.IncompleteReason.empty()) {
      r.Set("incomplete_details", Value());
    } else {
      Value det = Value::NewRecord();
      det.Set("reason", reply.IncompleteReason);
      r.Set("incomplete_details", std::move(det));
    }
    r.Set("instructions", call.Instructions.empty() ? Value() : Value(call.Instructions));
    r.Set("max_output_tokens", Value());
    // A model with a snapshot entry is answered under the snapshot's name, so the reply's model
    // can differ from the requested one. Without an entry the requested name is echoed.
    r.Set("model", snap != s.opts.Snapshots.end() ? snap->second : call.Model);
    r.Set("output", std::move(output));
    r.Set("parallel_tool_calls", true);
    r.Set("previous_response_id", Value());
    Value reasoningCfg = Value::NewRecord();
    reasoningCfg.Set("effort", reasoning ? Value("medium") : Value());
    reasoningCfg.Set("summary", Value());
    r.Set("reasoning", std::move(reasoningCfg));
    r.Set("store", call.Store);
    r.Set("temperature", 1.0);
    Value text = Value::NewRecord();
    Value format = Value::NewRecord();
    format.Set("type", "text");
    text.Set("format", std::move(format));
    r.Set("text", std::move(text));
    r.Set("tool_choice", "auto");
    r.Set("tools", Value::NewArray());
    r.Set("top_p", 1.0);
    r.Set("truncation", "disabled");
    Value usage = Value::NewRecord();
    usage.Set("input_tokens", reply.InputTokens);
    Value inDet = Value::NewRecord();
    inDet.Set("cached_tokens", 0);
    inDet.Set("cache_write_tokens", 0);
    usage.Set("input_tokens_details", std::move(inDet));
    usage.Set("output_tokens", reply.OutputTokens);
    Value outDet = Value::NewRecord();
    outDet.Set("reasoning_tokens", reasoningTokens);
    usage.Set("output_tokens_details", std::move(outDet));
    // The sum of the two counts reported above: 14 input tokens and 67 output tokens give 81.
    usage.Set("total_tokens", reply.InputTokens + reply.OutputTokens);
    r.Set("usage", std::move(usage));
    r.Set("user", Value());
    r.Set("metadata", Value::NewMap());
    // The header carries the same ID as the body's "resp_" field, so a logged request can be
    // matched to its response.
    return jsonReply(200, EncodeJSON(r), "req_" + id);
  });
  if (err) return err;

  err = handle(kModels, [&s](const RecordedRequest& rec, ResponseWriter&, Request&) -> std::optional<Reply> {
    if (auto denied = s.checkAuth(rec)) return OpenAIErrorReply(*denied);
    Value data = Value::NewArray();
    // Lists Models in the configured order. A default model or a Snapshots key that is missing
    // from Models is accepted by the Responses handler yet does not appear here.
    for (const auto& m : s.opts.Models) {
      Value e = Value::NewRecord();
      e.Set("id", m.ID);
      e.Set("object", "model");
      e.Set("created", m.Created);
      e.Set("owned_by", m.OwnedBy);
      data.Append(std::move(e));
    }
    Value out = Value::NewRecord();
    out.Set("object", "list");
    out.Set("data", std::move(data));
    return jsonReply(200, EncodeJSON(out), "");
  });
  if (err) return err;

  // Asks for no key, so a wrong path gets 404 even without one. A GET to /v1/foo that lands here
  // yields "Invalid URL (GET /v1/foo)".
  return handle(kOther, [](const RecordedRequest& rec, ResponseWriter&, Request&) -> std::optional<Reply> {
    return OpenAIErrorReply(ErrorFor(Failure::InvalidURL, rec.Method + " " + rec.Path));
  });
}

}  // namespace vemo::demo
