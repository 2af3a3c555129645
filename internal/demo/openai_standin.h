// A stand-in for the two OpenAI API calls the system makes: POST /v1/responses
// (one non-streamed answer with output items and usage) and GET /v1/models,
// with bearer-key checking and OpenAI's error envelope for each failure kind.
// Replies are scripted per test: fixed text, a function of the request, or a
// queue, any of which may be an API error.
//
// Thread-safe: requests run concurrently and every method may be called from
// any thread. Routes (for Requests, faults and FailWith) are listed below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/demo/standin.h"

namespace vemo::demo {

class OpenAIStandIn : public StandIn {
 public:
  static constexpr const char* kResponses = "POST /v1/responses";
  static constexpr const char* kModels = "GET /v1/models";
  // Every other method and path: 404 "Invalid URL (METHOD /path)".
  static constexpr const char* kOther = "/";

  struct ModelEntry {
    std::string ID;
    int64_t Created = 0;
    std::string OwnedBy = "system";
  };
  // A realistic mix: chat and reasoning models, embeddings, audio, images,
  // moderation, search, legacy, a dated snapshot and a fine-tuned model.
  static std::vector<ModelEntry> DefaultModels();
  // Whether /v1/responses serves the model (a listed one, an alias in
  // Options::Snapshots or Options::DefaultModel): listed models that embed,
  // transcribe, speak, draw, moderate, talk in real time or only complete
  // (babbage, davinci) are refused with UnsupportedModel, as the real
  // service refuses them.
  static bool textModel(std::string_view id);

  struct Options {
    // The key requests must carry as "Authorization: Bearer <key>"; empty
    // accepts any key (a header is still required).
    std::string APIKey = "sk-standin-0123456789abcdef";
    std::vector<ModelEntry> Models = DefaultModels();
    // The program's default Connected AI model: served for /v1/responses
    // whatever Models lists, so that tests can run on default settings.
    std::string DefaultModel = "gpt-5.6-terra";
    // Requested alias -> the dated name the answer reports.
    std::map<std::string, std::string> Snapshots = {{"gpt-4.1-mini", "gpt-4.1-mini-2025-04-14"},
                                                    {"gpt-4.1", "gpt-4.1-2025-04-14"},
                                                    {"gpt-4o", "gpt-4o-2024-08-06"}};
    // Input tokens (characters / 4) above this fail with context_length_exceeded.
    int64_t ContextWindow = 1047576;
    std::string Addr = "127.0.0.1:0";
  };

  // The error envelope {"error":{"message","type","param","code"}}.
  struct APIError {
    int Status = 400;
    std::string Message;
    std::string Type;
    std::optional<std::string> Param;
    std::optional<std::string> Code;
  };
  enum class Failure {
    ModelNotFound,          // 400 model_not_found (detail: the model)
    UnsupportedModel,       // 400 unsupported_model: not a text model (detail: the model)
    ContextLengthExceeded,  // 400 context_length_exceeded
    MissingParameter,       // 400 missing_required_parameter (detail: the parameter)
    InvalidJSON,            // 400, param and code null
    InvalidAPIKey,          // 401 invalid_api_key (detail: the key, shown masked)
    MissingAPIKey,          // 401, code null
    UnsupportedRegion,      // 403 unsupported_country_region_territory
    InvalidURL,             // 404 (detail: "POST /v1/x")
    RateLimit,              // 429 rate_limit_exceeded, type "tokens"
    InsufficientQuota,      // 429 insufficient_quota
    CreditsExhausted,       // 429 insufficient_quota / credit_balance_exhausted
    ServerError,            // 500 server_error
    Overloaded,             // 503 service_unavailable_error / server_is_overloaded
  };
  static APIError ErrorFor(Failure f, std::string_view detail = "");

  // One /v1/responses request as the script sees it.
  struct ResponsesCall {
    std::string Model;
    std::string Instructions;
    std::string Input;  // the text, or the JSON of a list input
    bool Store = true;
  };

  // What one /v1/responses call answers.
  struct ResponsesReply {
    // output_text parts of the assistant message, in order.
    std::vector<std::string> Texts;
    // A reasoning item (no content parts) before the message; nullopt:
    // only for reasoning models (o-series, gpt-5).
    std::optional<bool> Reasoning;
    // A refusal part instead of text.
    std::string Refusal;
    std::string Status = "completed";  // or "incomplete"
    std::string IncompleteReason;      // "max_output_tokens", "content_filter"
    int64_t InputTokens = -1;          // -1: characters / 4
    int64_t OutputTokens = -1;
    std::optional<APIError> Error;

    static ResponsesReply WithText(std::string text) {
      ResponsesReply r;
      r.Texts = {std::move(text)};
      return r;
    }
    static ResponsesReply Failing(APIError e) {
      ResponsesReply r;
      r.Error = std::move(e);
      return r;
    }
  };
  using ResponsesScript = std::function<ResponsesReply(const ResponsesCall&)>;

  static core::Result<std::unique_ptr<OpenAIStandIn>> Start(Options options);
  static core::Result<std::unique_ptr<OpenAIStandIn>> Start() { return Start(Options{}); }
  ~OpenAIStandIn() override;

  // Queued replies first, one per call; then the script; else DefaultAnswer.
  void SetResponseText(std::string text);
  void SetResponses(ResponsesScript script);
  void QueueResponses(std::vector<ResponsesReply> replies);
  void ResetResponses();
  // "Stand-in answer from <model>: <up to 12 words of the input>".
  static std::string DefaultAnswer(const ResponsesCall& call);

  std::vector<ResponsesCall> ResponsesCalls() const;

 protected:
  // FailWith's body: the envelope with the type usual for the status.
  Reply ErrorReply(int status, const std::string& message) const override;

 private:
  struct State;
  OpenAIStandIn();
  core::Error routes();

  std::unique_ptr<State> s_;
};

// The envelope as a reply.
Reply OpenAIErrorReply(const OpenAIStandIn::APIError& e);

}  // namespace vemo::demo
