// A stand-in for the Ollama model server's HTTP API (release 0.32): model
// lists, loading and unloading with keep-alive, embeddings from hashed word
// features (deterministic and similarity-preserving), generation whose replies
// each test scripts (fixed text, a function of the request, or a queue),
// streamed as NDJSON or in one piece, pulls with progress lines, deletes.
//
// Thread-safe: requests run concurrently and every method may be called from
// any thread. Routes (for Requests, faults and FailWith) are listed below.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json_value.h"
#include "internal/core/time.h"
#include "internal/demo/standin.h"

namespace vemo::demo {

// The embedding of text: lower-cased words and the character trigrams of each
// word are hashed (FNV-1a) into dim signed buckets, then the vector is scaled
// to unit length. Texts sharing words score high under cosine similarity;
// unrelated texts score near 0. A text without words gets a fixed vector.
std::vector<float> HashEmbed(std::string_view text, size_t dim);
// The same features before scaling (the legacy /api/embeddings answer).
std::vector<float> HashFeatures(std::string_view text, size_t dim);

// Splits text into streaming pieces: each piece is a word with the white
// space before it ("The sky" -> "The", " sky").
std::vector<std::string> SplitPieces(std::string_view text);

class OllamaStandIn : public StandIn {
 public:
  static constexpr const char* kRoot = "GET /{$}";
  static constexpr const char* kVersionRoute = "GET /api/version";
  static constexpr const char* kTags = "GET /api/tags";
  static constexpr const char* kPs = "GET /api/ps";
  static constexpr const char* kEmbed = "POST /api/embed";
  static constexpr const char* kEmbeddings = "POST /api/embeddings";
  static constexpr const char* kGenerate = "POST /api/generate";
  static constexpr const char* kPull = "POST /api/pull";
  static constexpr const char* kDelete = "DELETE /api/delete";

  static constexpr const char* kVersion = "0.32.0";

  struct Model {
    std::string Name;  // with tag: "bge-m3:latest", "qwen2.5:3b"
    bool Embedding = false;
    uint64_t Size = 0;   // bytes on disk
    std::string Digest;  // 64 hex digits; derived from the name when empty
    std::string Family;  // "bert", "qwen2"
    std::string ParameterSize;
    std::string Quantization;
    int64_t ContextLength = 0;    // tokens (words here)
    int64_t EmbeddingLength = 0;  // vector size of an embedding model
    std::vector<std::string> Capabilities;
    core::Time ModifiedAt;  // zero: set when the stand-in starts
  };
  static Model EmbeddingModel(std::string name, int64_t dim);
  static Model CompletionModel(std::string name);
  // bge-m3:latest (embedding, dim) and qwen2.5:3b.
  static std::vector<Model> DefaultModels(int64_t embedDim = 1024);
  // What pull can fetch by default: the defaults plus qwen2.5:7b,
  // qwen2.5:1.5b, llama3.2:3b and nomic-embed-text:latest (768).
  static std::vector<Model> DefaultPullable(int64_t embedDim = 1024);

  struct Options {
    std::vector<Model> Installed = DefaultModels();
    // Models that pull can fetch; others fail with Ollama's manifest error.
    std::vector<Model> Pullable = DefaultPullable();
    // keep_alive when a request sends none (Ollama's default 5m).
    core::Duration DefaultKeepAlive = 5 * core::Minute;
    // Pause between pull progress lines.
    std::chrono::milliseconds PullStepDelay{0};
    // Time an embedding request takes before it is answered: EmbedDelay plus
    // EmbedDelayPerText for each text; a generate request: GenerateDelay
    // (before its first piece). Cut short when the client leaves.
    std::chrono::microseconds EmbedDelay{0};
    std::chrono::microseconds EmbedDelayPerText{0};
    std::chrono::microseconds GenerateDelay{0};
    // Called with each embedding request's body and its request context
    // before it is answered (after the request was recorded); it may block
    // (an embedding held until the caller hangs up).
    std::function<void(std::string_view body, const core::Context& request)> BeforeEmbed = nullptr;
    std::string Addr = "127.0.0.1:0";
    // Called once the server listens and before any route is registered;
    // requests wait until the routes are in, so faults and answers set here
    // are what the very first request meets (a stand-in program's faults
    // must never miss a poll that came early).
    std::function<void(OllamaStandIn&)> Configure = nullptr;
  };

  // One generate request as the script sees it.
  struct GenerateCall {
    std::string Model;  // as sent
    std::string System;
    std::string Prompt;
    std::string Format;  // "json", a schema's JSON text, or ""
    core::json::Value Options;
    bool Stream = true;
    // The call's own request context: it ends when the caller hangs up.
    core::Context Ctx;
  };

  // What one generate call answers.
  struct GenerateReply {
    std::string Text;
    // Streamed pieces; empty: SplitPieces(Text).
    std::vector<std::string> Pieces;
    std::string DoneReason = "stop";
    // Streamed: send the last piece inside the done line.
    bool LastPieceInFinal = false;
    // Streamed: after the pieces, one {"error": StreamError} line and no done
    // line. One piece: the error with status 500.
    std::string StreamError;
    // Fail before any output with this status and {"error": Error}.
    int Status = 0;
    std::string Error;
    // Pause before each streamed piece.
    std::chrono::milliseconds PieceDelay{0};
    // Metrics; -1: derived from the texts (a word a token, 1 ms per prompt
    // token, 20 ms per output token). An eval duration of 0 is left out of
    // the reply, as Ollama leaves out empty metrics.
    int64_t PromptEvalCount = -1;
    int64_t EvalCount = -1;
    int64_t EvalDurationNanos = -1;

    static GenerateReply WithText(std::string text) {
      GenerateReply r;
      r.Text = std::move(text);
      return r;
    }
    static GenerateReply Failure(int status, std::string error) {
      GenerateReply r;
      r.Status = status;
      r.Error = std::move(error);
      return r;
    }
  };
  using GenerateScript = std::function<GenerateReply(const GenerateCall&)>;

  static core::Result<std::unique_ptr<OllamaStandIn>> Start(Options options);
  static core::Result<std::unique_ptr<OllamaStandIn>> Start() { return Start(Options{}); }
  ~OllamaStandIn() override;

  // Scripting generate. Queued replies are used first, one per call; then
  // the script; without one, DefaultAnswer. Scripts run outside the
  // stand-in's lock and may block (a stalled model): other calls go on
  // meanwhile. Each call is in GenerateCalls before its script runs.
  void SetGenerateText(std::string text);
  void SetGenerate(GenerateScript script);
  void QueueGenerate(std::vector<GenerateReply> replies);
  void ResetGenerate();
  // "Stand-in answer: <up to 12 words of the prompt>" (for format "json":
  // {"answer":"<the same>"}); the same request always gives the same text.
  static std::string DefaultAnswer(const GenerateCall& call);

  // Generate requests received (load and unload requests included).
  std::vector<GenerateCall> GenerateCalls() const;

  // The time spent answering embedding and generate requests since the
  // start, delays included (the requests' handlers, not the transport).
  core::Duration ModelTime() const;
  // Model state, full names with tag.
  std::vector<std::string> Installed() const;
  std::vector<std::string> Loaded() const;
  void Install(Model m);

 protected:
  Reply ErrorReply(int status, const std::string& message) const override;

 private:
  struct State;
  struct RouteTable;
  OllamaStandIn();
  core::Error routes();
  // The routes by what they serve, each adding its handlers to table.
  void serviceRoutes(RouteTable& table);
  void modelListRoutes(RouteTable& table);
  void embeddingRoutes(RouteTable& table);
  void generateRoutes(RouteTable& table);
  void modelStoreRoutes(RouteTable& table);

  std::unique_ptr<State> s_;
};

// {"error": message} with the status, as Ollama answers failures.
Reply OllamaError(int status, const std::string& message);

}  // namespace vemo::demo
