// Client of the local model server (Ollama's HTTP API): embeddings, whole
// texts from the writer or the helper model, and the writer's streamed text.
// Every request keeps its model loaded for 30 minutes; generations ask for
// temperature 0 and seed 42.
//
// A Client has no mutable state once EmbedThreads is set (right after
// construction, before it is shared) and may be used from any number of
// threads at once. It owns one warm-up task, started at construction and
// bounded by 5 minutes; the destructor cancels it and waits for it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/call_time.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/llm/writer.h"

namespace vemo::httpclient {
class Client;
}

namespace vemo::llm {

inline constexpr std::string_view kKeepAlive = "30m";
inline constexpr std::chrono::milliseconds kWarmupBudget{5 * 60 * 1000};
// A streamed line longer than this ends the reading with an error.
inline constexpr size_t kMaxStreamLine = 1 << 20;

struct ClientOptions {
  // Time to connect (TCP and, for https, the TLS handshake together). There
  // is no overall time-out: the caller's context governs each request.
  std::chrono::milliseconds ConnectTimeout{10'000};
  // Start the warm-up task at construction.
  bool Warmup = true;
  // Given the time spent inside each call of Embed, EmbedBatch, the
  // Generate family and GenerateStream (its onToken calls left out); the
  // warm-up is not timed. Unset: nothing is measured.
  core::CallTimeHook OnCallTime = nullptr;
};

class Client final : public Writer {
 public:
  // Builds the client (no proxy) and starts the warm-up in the background.
  Client(std::string baseURL, std::string embedModel, std::string genModel, std::string plumbingModel, int numCtx,
         int numThreads, ClientOptions options = {});
  // Cancels the warm-up and waits for it.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  static std::unique_ptr<Client> New(std::string baseURL, std::string embedModel, std::string genModel,
                                     std::string plumbingModel, int numCtx, int numThreads) {
    return std::make_unique<Client>(std::move(baseURL), std::move(embedModel), std::move(genModel),
                                    std::move(plumbingModel), numCtx, numThreads);
  }

  const std::string BaseURL;
  const std::string EmbedModel;
  const std::string GenModel;
  const std::string Plumbing;  // helper model; empty: the writer
  const int NumCtx;            // sent only when > 0
  const int NumThreads;        // sent only when > 0
  int EmbedThreads = 0;        // sent only when > 0; set before sharing

  // Loads the embedding, writer and helper models (trimmed names; empty and
  // repeated names skipped). Failures are ignored.
  void Warm(const core::Context& ctx) const;

  // One vector per text, in order. Errors: "ollama embed: %w" (transport),
  // "ollama embed: <server error>", the vector-count message, or the JSON
  // reader's error.
  core::Result<std::vector<std::vector<float>>> EmbedBatch(const core::Context& ctx,
                                                           const std::vector<std::string>& texts) const;
  core::Result<std::vector<float>> Embed(const core::Context& ctx, std::string_view text) const;

  // Whole texts, unchanged. Errors: "ollama generate: %w" (transport),
  // "ollama generate: <server error>", or the JSON reader's error.
  core::Result<std::string> Generate(const core::Context& ctx, std::string_view system, std::string_view prompt) const;
  core::Result<std::string> GenerateJSON(const core::Context& ctx, std::string_view system,
                                         std::string_view prompt) const;
  core::Result<std::string> GenerateJSONBounded(const core::Context& ctx, std::string_view system,
                                                std::string_view prompt, int maxTokens) const;
  // The helper model, or the writer when none is configured.
  core::Result<std::string> PlumbingGenerate(const core::Context& ctx, std::string_view system, std::string_view prompt,
                                             bool wantJSON) const;

  // The writer, streamed: onToken gets each piece. On failure the text
  // gathered so far comes back with the error and zero statistics.
  Generation GenerateStream(const core::Context& ctx, std::string_view system, std::string_view prompt,
                            const TokenFunc& onToken) const override;

 private:
  core::Result<std::string> generate(const core::Context& ctx, std::string_view model, std::string_view system,
                                     std::string_view prompt, std::string_view format, int maxTokens) const;

  std::unique_ptr<httpclient::Client> http_;
  core::CallTimeHook onCallTime_;
  core::CancelFunc stopWarmup_;
  std::jthread warmup_;  // last: it uses the members above
};

}  // namespace vemo::llm
