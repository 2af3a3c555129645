/*
 * Gets one answer from OpenAI's Responses API and hands it over as a Generation. GenerateStream
 * checks key, model and endpoint before it sends anything, then posts the request through Exchange
 * and waits for the whole reply. Cancellation, timeouts and connection failures are told apart
 * from the error and the context, while HTTP failures go through classifyFailure, which turns
 * status and error body into a message for the user. Despite the method's name the text arrives in
 * one piece: onToken is called once, after the reply has been decoded.
 */
#include "internal/llm/openai.h"

#include <chrono>
#include <utility>
#include <vector>

#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/llm/exchange.h"
#include "internal/net/netip.h"
#include "internal/net/url.h"

namespace vemo::llm {
namespace {

struct responsesRequest {
  std::string Model;
  std::string Instructions;
  std::string Input;
  // Sent even when false, because the API stores responses unless the request says otherwise.
  bool Store = false;
};

struct contentPart {
  std::string Type;
  std::string Text;
};
struct outputItem {
  std::vector<contentPart> Content;
};
struct usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};
// The text lies two levels down: each output item has a list of content parts, and each part has
// its own type.
struct responsesReply {
  std::vector<outputItem> Output;
  usage Usage;
};

struct apiError {
  std::string Message;
  std::string Type;
  std::string Param;
  std::string Code;
};
struct errorReply {
  apiError Error;
};

}  // namespace
}  // namespace vemo::llm

namespace vemo::core::json {

// These specializations have to be declared in core::json, between the types above and the first
// Marshal or Unmarshal that uses them.
template <>
struct Record<llm::responsesRequest> {
  static constexpr std::string_view Name = "responsesRequest";
  static auto Fields() {
    using R = llm::responsesRequest;
    return std::tuple{Field("model", &R::Model), Field("instructions", &R::Instructions), Field("input", &R::Input),
                      Field("store", &R::Store)};
  }
};
template <>
struct Record<llm::contentPart> {
  static constexpr std::string_view Name = "contentPart";
  static auto Fields() {
    return std::tuple{Field("type", &llm::contentPart::Type), Field("text", &llm::contentPart::Text)};
  }
};
template <>
struct Record<llm::outputItem> {
  static constexpr std::string_view Name = "outputItem";
  static auto Fields() { return std::tuple{Field("content", &llm::outputItem::Content)}; }
};
template <>
struct Record<llm::usage> {
  static constexpr std::string_view Name = "usage";
  static auto Fields() {
    return std::tuple{Field("input_tokens", &llm::usage::InputTokens),
                      Field("output_tokens", &llm::usage::OutputTokens)};
  }
};
template <>
struct Record<llm::responsesReply> {
  static constexpr std::string_view Name = "responsesReply";
  static auto Fields() {
    return std::tuple{Field("output", &llm::responsesReply::Output), Field("usage", &llm::responsesReply::Usage)};
  }
};
template <>
struct Record<llm::apiError> {
  static constexpr std::string_view Name = "apiError";
  static auto Fields() {
    using R = llm::apiError;
    return std::tuple{Field("message", &R::Message), Field("type", &R::Type), Field("param", &R::Param),
                      Field("code", &R::Code)};
  }
};
template <>
struct Record<llm::errorReply> {
  static constexpr std::string_view Name = "errorReply";
  static auto Fields() { return std::tuple{Field("error", &llm::errorReply::Error)}; }
};

}  // namespace vemo::core::json

namespace vemo::llm {
namespace {

namespace json = core::json;

// Shared by the server's own timeout statuses and by a deadline that passes on this side.
constexpr std::string_view kTimedOut =
    "OpenAI request timed out; nothing was saved and you can review a new request to retry";

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The key goes only over TLS, except to this machine itself.
bool endpointAllowed(std::string_view address) {
  auto u = net::URL::Parse(address);
  if (!u || u->Host.empty()) return false;
  if (u->Scheme == "https") return true;
  if (u->Scheme != "http") return false;
  auto ip = net::ParseAddr(u->Hostname());
  return ip && ip->Unmap().IsLoopback();
}

// Error codes that mean the request carried too much material, whatever
// words the message uses ("…exceeds the context window of this model…").
bool isSizeCode(std::string_view code) {
  return core::Contains(code, "context_length") || core::Contains(code, "above_max_length") ||
         core::Contains(code, "too_long") || core::Contains(code, "too_large");
}

// Chooses the message from the status first, and for 400 and 429 from the error body too. Code and
// search are lower case, so the words compared with them must be lower case as well.
core::Error classifyFailure(const Reply& reply, const std::string& model) {
  errorReply e;
  (void)json::Unmarshal(reply.Body, e);  // a body that does not decode leaves the fields empty
  std::string code = core::ToLower(core::TrimSpace(e.Error.Code));
  // Type, code and message joined into one text, so a keyword is found in whichever field the
  // server put it.
  std::string search = core::ToLower(
      fmt::format("{} {} {}", core::TrimSpace(e.Error.Type), e.Error.Code, core::TrimSpace(e.Error.Message)));
  search = std::string(core::TrimSpace(search));

  auto modelUnusable = [&] {
    return core::NewError(
        fmt::format("OpenAI could not use model {}; choose an available model in Settings, then review a new request",
                    core::Quote(model)));
  };
  auto rejected = [] {
    return core::NewError(
        "OpenAI rejected this request; reduce the selected material or choose another model, then review a new "
        "request");
  };

  switch (reply.StatusCode) {
    case 400:
      // Size codes go first because their messages often mention the model. With code
      // "context_length_exceeded" and "this model" in the message, the search for "model" below
      // would wrongly tell the user to change an unusable model.
      if (isSizeCode(code)) return rejected();
      if (code == "model_not_found" || core::TrimSpace(e.Error.Param) == "model") return modelUnusable();
      // The last resort when neither code nor param names the model: the word anywhere in type,
      // code or message is enough.
      if (core::Contains(search, "model")) return modelUnusable();
      return rejected();
    case 401:
      return core::NewError("OpenAI rejected the session key; remove it in Settings and add a current API key");
    case 403:
      return core::NewError(
          "OpenAI denied this key or project's access; check the API project's permissions, then review a new request");
    case 404:
      return core::NewError(fmt::format(
          "OpenAI model {} is unavailable to this API project; choose another model in Settings", core::Quote(model)));
    case 408:
    case 504:
      return core::NewError(std::string(kTimedOut));
    case 429:
      // Status 429 has two meanings. A type of "insufficient_quota" means the budget is spent and
      // waiting will not help; without such a word it is a rate limit that passes.
      if (core::Contains(search, "insufficient_quota") || core::Contains(search, "quota") ||
          core::Contains(search, "billing")) {
        return core::NewError(
            "OpenAI API credits or project budget are exhausted; the session key is still available, and nothing was "
            "saved");
      }
      return core::NewError("OpenAI rate limit reached; wait briefly, then review a new request to retry");
    case 500:
    case 502:
    case 503:
      return core::NewError(
          "OpenAI is temporarily unavailable; nothing was saved and you can review a new request to retry");
    // Redirect statuses land here too, since redirects are not followed and count as failures.
    default:
      return core::NewError(fmt::format("OpenAI request failed ({}); nothing was saved", reply.Status));
  }
}

// Also compares the clock with the deadline, so a request that failed just as time ran out counts
// as timed out even if the context does not report it yet.
bool deadlinePassed(const core::Context& ctx) {
  if (ctx.Err() == core::ErrDeadlineExceeded) return true;
  auto d = ctx.Deadline();
  return d && core::Clock::now() >= *d;
}

}  // namespace

// Key and model are trimmed here, so a value of only spaces becomes empty and GenerateStream
// refuses it.
OpenAI::OpenAI(std::string_view apiKey, std::string_view model, std::string_view baseURL)
    : Model(core::TrimSpace(model)), BaseURL(trimTrailingSlashes(baseURL)), apiKey_(core::TrimSpace(apiKey)) {
  httpclient::Options o;
  o.Proxy = httpclient::ProxyMode::FromEnvironment;
  o.ConnectTimeout = std::chrono::seconds(10);
  o.KeepAlive = false;
  o.MaxResponseBytes = kOpenAIMaxReply;
  o.ResponseLimit = httpclient::LimitMode::Truncate;
  // A redirect could carry the bearer token to another scheme or host; the
  // endpoint never redirects, so a redirect reply is a failure to report.
  o.CheckRedirect = [](const httpclient::RedirectRequest&, std::span<const httpclient::RedirectRequest>) {
    return httpclient::ErrUseLastResponse;
  };
  http_ = std::make_unique<httpclient::Client>(std::move(o));
}

// Defined where httpclient::Client is a complete type, which the unique_ptr needs in order to
// delete it.
OpenAI::~OpenAI() = default;

std::unique_ptr<OpenAI> NewOpenAIAt(std::string_view apiKey, std::string_view model, std::string_view baseURL) {
  return std::make_unique<OpenAI>(apiKey, model, baseURL);
}

std::unique_ptr<OpenAI> NewOpenAI(std::string_view apiKey, std::string_view model) {
  return NewOpenAIAt(apiKey, model, kOpenAIResponsesURL);
}

Generation OpenAI::GenerateStream(const core::Context& ctx, std::string_view system, std::string_view prompt,
                                  const TokenFunc& onToken) const {
  // Failures carry no text and default statistics; no partial answer is returned.
  auto fail = [](core::Error err) { return Generation{{}, {}, std::move(err)}; };
  if (apiKey_.empty()) return fail(core::NewError("OpenAI key is not available for this session"));
  if (Model.empty()) return fail(core::NewError("OpenAI model is not selected"));
  if (!endpointAllowed(BaseURL)) {
    return fail(
        core::NewError("OpenAI endpoint must be an https address; nothing was sent, so correct the endpoint in "
                       "Settings, then review a new request"));
  }

  auto body = json::Marshal(responsesRequest{Model, std::string(system), std::string(prompt), false});
  if (!body) return fail(core::Errorf("OpenAI request: {}", body.error()));
  httpclient::Request req = JSONPost(BaseURL, std::move(*body));
  // The key is attached only after endpointAllowed has accepted the address.
  req.Headers.Set("Authorization", "Bearer " + apiKey_);

  auto started = std::chrono::steady_clock::now();
  auto reply = Exchange(*http_, ctx, req);
  if (!reply) {
    const core::Error& err = reply.error();
    // Cancellation is tested before the deadline, so a user's own cancel is not shown as a
    // timeout. It is returned as plain ErrCanceled, without added text, so a caller can compare it
    // directly.
    if (ctx.Err() == core::ErrCanceled || err.Is(core::ErrCanceled)) {
      return fail(core::ErrCanceled);
    }
    if (err.Is(core::ErrDeadlineExceeded) || deadlinePassed(ctx)) {
      return fail(core::Errorf("{}: {}", kTimedOut, core::ErrDeadlineExceeded));
    }
    return fail(
        core::NewError("OpenAI could not be reached; check the internet connection and try a newly reviewed request"));
  }
  // The head arrived but the body broke off. This comes before the status check because
  // classifyFailure needs the error body to choose its message.
  if (reply->ReadErr) {
    if (ctx.Err() == core::ErrCanceled) return fail(core::ErrCanceled);
    if (deadlinePassed(ctx)) return fail(core::Errorf("{}: {}", kTimedOut, core::ErrDeadlineExceeded));
    return fail(reply->ReadErr);
  }
  if (reply->StatusCode >= 300) return fail(classifyFailure(*reply, Model));

  responsesReply out;
  if (core::Error err = json::Unmarshal(reply->Body, out)) return fail(core::Errorf("OpenAI response: {}", err));
  std::string joined;
  for (const auto& item : out.Output) {
    for (const auto& part : item.Content) {
      // Parts of other types are skipped. Texts are joined without a separator: "Hel" and "lo"
      // give "Hello".
      if (part.Type == "output_text" || part.Type == "text") joined += part.Text;
    }
  }
  std::string text(core::TrimSpace(joined));
  // A reply can decode well and still hold no text, for example when its parts are all of other
  // types; that counts as a failure and onToken is not called.
  if (text.empty()) return fail(core::NewError("OpenAI response did not contain answer text"));
  if (onToken) onToken(text);
  GenStats stats;
  stats.PromptTokens = out.Usage.InputTokens;
  stats.OutputTokens = out.Usage.OutputTokens;
  // The reply record has no durations, so this is the wall time from just before sending until
  // now, with network and prompt processing included. PromptSeconds keeps its default.
  stats.OutputSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return Generation{std::move(text), stats, {}};
}

}  // namespace vemo::llm
