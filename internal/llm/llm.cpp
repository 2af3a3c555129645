/*
 * Talks to the model server over HTTP for embeddings, whole generated texts and streamed text.
 * Each call fills a request record, which jsonPost marshals after checking the address. Embeddings
 * and whole texts then go through Exchange and a decoder, while GenerateStream handles the reply
 * line by line and sorts out at the end why reading stopped. A server can report failure in an
 * "error" field, so that field is checked before the result is used. The constructor may start a
 * background thread that runs Warm on the same HTTP client, and the destructor cancels and joins
 * it.
 */
#include "internal/llm/llm.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/lines.h"
#include "internal/llm/embed_reply.h"
#include "internal/llm/exchange.h"
#include "internal/net/url.h"

namespace vemo::llm {
namespace {

using OptionMap = std::map<std::string, int64_t>;

struct embedRequest {
  std::string Model;
  std::vector<std::string> Input;
  std::string KeepAlive;
  std::optional<OptionMap> Options;
};

// Has no prompt: a generate request without one makes the server load the model and produce no
// text.
struct loadRequest {
  std::string Model;
  std::string KeepAlive;
};

struct generateRequest {
  std::string Model;
  std::string System;
  std::string Prompt;
  bool Stream = false;
  std::string KeepAlive;
  OptionMap Options;
  std::string Format;
};
struct generateReply {
  std::string Response;
  std::string Error;
};
// One line of a streamed reply. The counts and durations are used only from the line that has Done
// set.
struct streamLine {
  std::string Response;
  std::string Error;
  bool Done = false;
  int64_t PromptEvalCount = 0;
  int64_t EvalCount = 0;
  int64_t PromptEvalDuration = 0;  // nanoseconds
  int64_t EvalDuration = 0;        // nanoseconds
};

}  // namespace
}  // namespace vemo::llm

namespace vemo::core::json {

// The specializations sit between two halves of the llm namespace because they must be declared in
// core::json, after the types they describe and before the first Marshal or decode that uses them.
template <>
struct Record<llm::embedRequest> {
  static constexpr std::string_view Name = "embedRequest";
  static auto Fields() {
    return std::tuple{Field("model", &llm::embedRequest::Model), Field("input", &llm::embedRequest::Input),
                      Field("keep_alive", &llm::embedRequest::KeepAlive),
                      Field("options", &llm::embedRequest::Options, OmitEmpty)};
  }
};
template <>
struct Record<llm::loadRequest> {
  static constexpr std::string_view Name = "loadRequest";
  static auto Fields() {
    return std::tuple{Field("model", &llm::loadRequest::Model), Field("keep_alive", &llm::loadRequest::KeepAlive)};
  }
};
template <>
struct Record<llm::generateRequest> {
  static constexpr std::string_view Name = "generateRequest";
  static auto Fields() {
    using R = llm::generateRequest;
    // Options needs no OmitEmpty, since genOptions puts in at least temperature and seed. An empty
    // Format is left out, which asks for plain text.
    return std::tuple{Field("model", &R::Model),
                      Field("system", &R::System),
                      Field("prompt", &R::Prompt),
                      Field("stream", &R::Stream),
                      Field("keep_alive", &R::KeepAlive),
                      Field("options", &R::Options),
                      Field("format", &R::Format, OmitEmpty)};
  }
};
template <>
struct Record<llm::generateReply> {
  static constexpr std::string_view Name = "generateReply";
  static auto Fields() {
    return std::tuple{Field("response", &llm::generateReply::Response), Field("error", &llm::generateReply::Error)};
  }
};
template <>
struct Record<llm::streamLine> {
  static constexpr std::string_view Name = "streamLine";
  static auto Fields() {
    using R = llm::streamLine;
    return std::tuple{Field("response", &R::Response),
                      Field("error", &R::Error),
                      Field("done", &R::Done),
                      Field("prompt_eval_count", &R::PromptEvalCount),
                      Field("eval_count", &R::EvalCount),
                      Field("prompt_eval_duration", &R::PromptEvalDuration),
                      Field("eval_duration", &R::EvalDuration)};
  }
};

}  // namespace vemo::core::json

namespace vemo::llm {
namespace {

namespace json = core::json;

// Ends the reading of a stream on purpose (at "done" or an "error" line).
const core::Error errStreamEnd = core::NewError("ollama: stream end");

// With NumCtx 8192 and NumThreads 0 the map holds temperature 0, seed 42 and num_ctx 8192;
// num_thread is absent, so the server picks its own value.
OptionMap genOptions(const Client& c) {
  OptionMap o{{"temperature", 0}, {"seed", 42}};
  if (c.NumCtx > 0) o["num_ctx"] = c.NumCtx;
  if (c.NumThreads > 0) o["num_thread"] = c.NumThreads;
  return o;
}

// Returns nullopt, not an empty map, when there is nothing to set, so that OmitEmpty drops
// "options" from the request.
std::optional<OptionMap> embedOptions(const Client& c) {
  if (c.EmbedThreads > 0) return OptionMap{{"num_thread", c.EmbedThreads}};
  return std::nullopt;
}

// A request that cannot be built (a malformed address) fails here, before
// anything is sent, with the URL parser's error.
template <class T>
core::Result<httpclient::Request> jsonPost(const std::string& url, const T& body) {
  // The parsed URL serves only as a check; the request gets the original string.
  if (auto u = net::URL::Parse(url); !u) return std::unexpected(u.error());
  auto b = json::Marshal(body);
  if (!b) return std::unexpected(b.error());
  return JSONPost(url, std::move(*b));
}

template <class T>
core::Error decodeReply(const Reply& r, T& out) {
  // The read error comes first: a body cut short would otherwise be reported as bad JSON, hiding
  // the real cause.
  if (r.ReadErr) return r.ReadErr;
  json::Decoder dec(r.Body);
  return dec.Decode(out);
}

}  // namespace

Client::Client(std::string baseURL, std::string embedModel, std::string genModel, std::string plumbingModel, int numCtx,
               int numThreads, ClientOptions options)
    : BaseURL(std::move(baseURL)),
      EmbedModel(std::move(embedModel)),
      GenModel(std::move(genModel)),
      Plumbing(std::move(plumbingModel)),
      NumCtx(numCtx),
      NumThreads(numThreads) {
  httpclient::Options o;
  o.Proxy = httpclient::ProxyMode::None;
  o.ConnectTimeout = options.ConnectTimeout;
  http_ = std::make_unique<httpclient::Client>(std::move(o));
  onCallTime_ = std::move(options.OnCallTime);
  if (options.Warmup) {
    // The context descends from Background, not from a caller, so the warm-up ends only by
    // finishing, by its time budget or by the destructor.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kWarmupBudget);
    // Stored before the lambda below moves cancel away.
    stopWarmup_ = cancel;
    // The thread uses this object through its pointer, so it starts only after http_ has been set.
    warmup_ = std::jthread([this, ctx = std::move(ctx), cancel = std::move(cancel)] {
      Warm(ctx);
      cancel();
    });
  }
}

Client::~Client() {
  stopWarmup_();
  // Joining comes after the cancel, or destruction could wait for the rest of the warm-up budget.
  // It comes before the members go, since the thread still uses http_ and the model names.
  if (warmup_.joinable()) warmup_.join();
}

// Loads one model after another, in the order of the calls at the end.
void Client::Warm(const core::Context& ctx) const {
  std::set<std::string, std::less<>> warmed;
  auto load = [&](std::string_view name, bool embed) {
    std::string model(core::TrimSpace(name));
    if (model.empty() || warmed.contains(model)) return;
    // A name is recorded before its request is sent, so a failed load is not tried again under the
    // same name. If GenModel is "a" and Plumbing is " a ", both trim to "a" and one request goes
    // out.
    warmed.insert(model);
    // The embedding request carries a single space as its input. It passes nullopt for the options
    // and does not read EmbedThreads: the warm-up thread may already be running while the owner
    // sets that field, and reading it here would be a data race.
    core::Result<httpclient::Request> req =
        embed ? jsonPost(BaseURL + "/api/embed", embedRequest{model, {" "}, std::string(kKeepAlive), std::nullopt})
              : jsonPost(BaseURL + "/api/generate", loadRequest{model, std::string(kKeepAlive)});
    // A request that cannot be built skips this model only; the next ones are still tried.
    if (!req) return;
    (void)Exchange(*http_, ctx, *req, BodyRead::None);
  };
  load(EmbedModel, true);
  load(GenModel, false);
  load(Plumbing, false);
}

core::Result<std::vector<std::vector<float>>> Client::EmbedBatch(const core::Context& ctx,
                                                                 const std::vector<std::string>& texts) const {
  core::CallTimer timer(onCallTime_);
  auto req =
      jsonPost(BaseURL + "/api/embed", embedRequest{EmbedModel, texts, std::string(kKeepAlive), embedOptions(*this)});
  if (!req) return std::unexpected(req.error());
  auto reply = Exchange(*http_, ctx, *req);
  if (!reply) return std::unexpected(core::Errorf("ollama embed: {}", reply.error()));
  if (reply->ReadErr) return std::unexpected(reply->ReadErr);
  EmbedReply out;
  if (core::Error err = DecodeEmbedReply(reply->Body, out)) return std::unexpected(err);
  // Checked before the count, since an error reply without vectors would otherwise be blamed on a
  // missing model.
  if (!out.Error.empty()) return std::unexpected(core::NewError("ollama embed: " + out.Error));
  // Callers pair vector i with text i, so 2 vectors for 3 texts is a failure and not a partial
  // result.
  if (out.Embeddings.size() != texts.size()) {
    return std::unexpected(
        core::NewError(fmt::format("ollama embed: got {} vectors for {} inputs (is model {} pulled?)",
                                   out.Embeddings.size(), texts.size(), core::Quote(EmbedModel))));
  }
  return std::move(out.Embeddings);
}

// Sends a batch of one. A successful EmbedBatch returns as many vectors as texts, so front() has
// an element to refer to.
core::Result<std::vector<float>> Client::Embed(const core::Context& ctx, std::string_view text) const {
  core::CallTimer timer(onCallTime_);
  auto vectors = EmbedBatch(ctx, {std::string(text)});
  if (!vectors) return std::unexpected(vectors.error());
  return std::move(vectors->front());
}

// The shared path of the four whole-text methods, which differ only in model, format and token
// limit. An empty format and a maxTokens of 0 mean "not set".
core::Result<std::string> Client::generate(const core::Context& ctx, std::string_view model, std::string_view system,
                                           std::string_view prompt, std::string_view format, int maxTokens) const {
  core::CallTimer timer(onCallTime_);
  generateRequest body{std::string(model),      std::string(system), std::string(prompt), false,
                       std::string(kKeepAlive), genOptions(*this),   std::string(format)};
  // genOptions sets no num_predict, so without a positive limit the server's own default applies;
  // 200 adds num_predict 200.
  if (maxTokens > 0) body.Options["num_predict"] = maxTokens;
  auto req = jsonPost(BaseURL + "/api/generate", body);
  if (!req) return std::unexpected(req.error());
  auto reply = Exchange(*http_, ctx, *req);
  if (!reply) return std::unexpected(core::Errorf("ollama generate: {}", reply.error()));
  generateReply out;
  if (core::Error err = decodeReply(*reply, out)) return std::unexpected(err);
  if (!out.Error.empty()) return std::unexpected(core::NewError("ollama generate: " + out.Error));
  return std::move(out.Response);
}

core::Result<std::string> Client::Generate(const core::Context& ctx, std::string_view system,
                                           std::string_view prompt) const {
  return generate(ctx, GenModel, system, prompt, "", 0);
}

core::Result<std::string> Client::GenerateJSON(const core::Context& ctx, std::string_view system,
                                               std::string_view prompt) const {
  return generate(ctx, GenModel, system, prompt, "json", 0);
}

core::Result<std::string> Client::GenerateJSONBounded(const core::Context& ctx, std::string_view system,
                                                      std::string_view prompt, int maxTokens) const {
  return generate(ctx, GenModel, system, prompt, "json", maxTokens);
}

core::Result<std::string> Client::PlumbingGenerate(const core::Context& ctx, std::string_view system,
                                                   std::string_view prompt, bool wantJSON) const {
  return generate(ctx, Plumbing.empty() ? GenModel : Plumbing, system, prompt, wantJSON ? "json" : "", 0);
}

// The onLine callback collects text and marks the end, and the code after StreamLines turns the
// flags into one outcome. The order of those checks decides which error is reported when several
// apply.
Generation Client::GenerateStream(const core::Context& ctx, std::string_view system, std::string_view prompt,
                                  const TokenFunc& onToken) const {
  core::CallTimer timer(onCallTime_);
  Generation g;
  generateRequest body{
      GenModel, std::string(system), std::string(prompt), true, std::string(kKeepAlive), genOptions(*this), ""};
  auto req = jsonPost(BaseURL + "/api/generate", body);
  if (!req) {
    g.Err = req.error();
    return g;
  }

  bool head = false;
  bool done = false;
  GenStats stats;
  core::Error serverErr;
  auto onLine = [&](std::string_view line) -> core::Error {
    // A line read after the caller ended the call (a cancel from its own
    // token callback, a deadline) is not taken: the text is what was
    // delivered before the end, however many lines were already buffered.
    if (ctx.Err()) return {};
    // A new record for each line, so a field missing from this line cannot keep the value of the
    // one before.
    streamLine chunk;
    if (json::Unmarshal(line, chunk)) return {};  // an undecodable line is skipped
    if (!chunk.Error.empty()) {
      // Kept aside because the returned sentinel only stops the reading and says nothing of the
      // cause.
      serverErr = core::NewError("ollama generate: " + chunk.Error);
      return errStreamEnd;
    }
    if (!chunk.Response.empty()) {
      // The piece is added before onToken runs, so a callback that cancels the context still finds
      // its piece in the returned text.
      g.Text += chunk.Response;
      if (onToken) {
        timer.Pause();
        onToken(chunk.Response);
        timer.Resume();
      }
    }
    // Comes after the text is taken, because one line may carry both a last piece and "done".
    if (chunk.Done) {
      done = true;
      stats.PromptTokens = chunk.PromptEvalCount;
      stats.OutputTokens = chunk.EvalCount;
      // Nanoseconds to seconds: 2500000000 becomes 2.5.
      stats.PromptSeconds = static_cast<double>(chunk.PromptEvalDuration) / 1e9;
      stats.OutputSeconds = static_cast<double>(chunk.EvalDuration) / 1e9;
      return errStreamEnd;  // the rest of the body is not read
    }
    return {};
  };
  auto onResponse = [&](const httpclient::Response&) -> core::Error {
    head = true;
    return {};
  };
  auto resp = httpclient::StreamLines(*http_, ctx, *req, onResponse, onLine, kMaxStreamLine);

  // No reply head arrived, so this is a transport failure.
  if (!resp && !head) {
    g.Text.clear();
    g.Err = core::Errorf("ollama generate: {}", resp.error());
    return g;
  }
  // Must precede the check of resp, where the sentinel that an error line returns is passed over.
  if (serverErr) {
    g.Err = serverErr;
    return g;
  }
  if (!resp && resp.error() != errStreamEnd) {
    g.Err = core::Errorf("ollama stream: {}", resp.error());
    return g;
  }
  // A finished text wins over a context that ended after the "done" line. Statistics are handed
  // out here only, so the failure paths leave them at their defaults.
  if (done) {
    g.Stats = stats;
    return g;
  }
  // onLine drops lines without an error once the context has ended, so the stream can run out
  // normally and the cancel shows up only here.
  if (core::Error err = ctx.Err()) {
    g.Err = core::Errorf("ollama stream: {}", err);
    return g;
  }
  // The body ended normally but had no "done" line. The text so far is returned with the error, so
  // that a cut answer is not taken for a whole one.
  g.Err = core::NewError("ollama stream ended before completion");
  return g;
}

}  // namespace vemo::llm
