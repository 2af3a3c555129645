// The writer hand-off: the one road by which the facts of a guide reply
// reach a writer model, always after a press. ZUModelRequest is the whole of
// what a writer is given (shown in full before a Connected AI send); the
// material is read afresh from the base on every call; a writer runs once
// under the guide's deadline. POST /api/zu/connected previews a Connected AI
// request under a single-use approval bound to exactly what was shown,
// sends it once, or records a decline. Also the facts about the local
// writer (in memory or not, parameter count, measured speed) and the advice
// and cards a broad question gets.
//
// Records are plain values owned by one request; the writers hold no
// mutable state and may run several calls at once. Functions that take a
// Server read it through its own locked accessors and hold no lock of
// their own, never while a writer runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/time.h"
#include "internal/httpserver/server.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_actions.h"

namespace vemo::llm {
class Client;
class Writer;
}  // namespace vemo::llm

namespace vemo::server {

class Server;

// The system text of every hand-off, shown in every preview.
inline constexpr std::string_view zuWriterInstruction =
    "Use only the lines given below. They are titles, counts and states read from a private library on this "
    "computer; you have not been shown the documents themselves. Write at most one short paragraph about what those "
    "lines show. Add no fact that is not in them, and say plainly when they do not answer the question.";
// The provider the local callers name.
inline constexpr std::string_view zuLocalProvider = "Private on this computer";
inline constexpr int zuMaterialLines = 12;  // facts a writer is given at most
inline constexpr int zuWriteMinLines = 2;   // facts a hand-off needs at least
inline constexpr std::chrono::seconds zuWriteTimeout{120};

// The whole of what a writer is given, in its JSON order.
struct ZUModelRequest {
  std::string Provider;
  std::string Model;
  std::string Question;
  std::vector<std::string> Material;
  std::string Instruction;
  int64_t RequestCount = 1;
  int64_t PayloadBytes = 0;
  std::string ApprovalToken;  // omitted when empty
  friend bool operator==(const ZUModelRequest&, const ZUModelRequest&) = default;
};

// One writer: the text for a system text and a prompt, or the writer's error.
class zuWriter {
 public:
  virtual ~zuWriter() = default;
  virtual core::Result<std::string> Write(const core::Context& ctx, std::string_view system,
                                          std::string_view prompt) const = 0;
};

// One non-streamed generation on the local model-server client, with the
// client's own writer model and fixed options.
class zuLocalWriter : public zuWriter {
 public:
  explicit zuLocalWriter(std::shared_ptr<const llm::Client> client) : client_(std::move(client)) {}
  core::Result<std::string> Write(const core::Context& ctx, std::string_view system,
                                  std::string_view prompt) const override;

 private:
  std::shared_ptr<const llm::Client> client_;
};

// The remote writer's GenerateStream without a per-piece callback; the
// statistics are dropped.
class zuConnectedWriter : public zuWriter {
 public:
  explicit zuConnectedWriter(std::shared_ptr<const llm::Writer> writer) : writer_(std::move(writer)) {}
  core::Result<std::string> Write(const core::Context& ctx, std::string_view system,
                                  std::string_view prompt) const override;

 private:
  std::shared_ptr<const llm::Writer> writer_;
};

// "<fact text> — <fact source>".
std::string zuMaterialLine(const ZUFact& fact);
// The request for provider, model and material: the material lines, the
// instruction, request count 1 and the payload bytes (UTF-8 bytes of the
// question, the instruction and every line); no token.
ZUModelRequest zuRequestFor(std::string_view provider, std::string_view model, const zuMaterial& material);
// The request with its token cleared: what an approval is bound to.
ZUModelRequest zuApprovalPacket(ZUModelRequest request);
// "Question: …\n\nLines read from the library on this computer:\n" and one
// "- <line>\n" per material line.
std::string zuOutboundPrompt(const ZUModelRequest& request);
// Runs writer (null: the 503 refusal) once under timeout taken from ctx,
// with the instruction as system text. Refusals: the writer's error text
// (503) or the empty-text refusal; otherwise the trimmed text.
core::Result<std::string> zuRun(const core::Context& ctx, const zuWriter* writer, const ZUModelRequest& request,
                                std::chrono::nanoseconds timeout = zuWriteTimeout);

// The trimmed question with the first 12 facts; 409 with fewer than 2.
core::Result<zuMaterial> zuMaterialOf(std::string question, std::vector<ZUFact> facts);
// The material for question, read now with the guide's own answering.
// Refusals: 400 empty, 413 over 8192 bytes, 409 fewer than 2 facts.
core::Result<zuMaterial> zuMaterialFor(Server& s, std::string_view question);
// The local writer when the agent has a model-server client and gen_model
// is not blank; else null.
std::shared_ptr<const zuWriter> zuLocal(const Server& s);
// The Connected AI writer when a key is held; else null.
std::shared_ptr<const zuWriter> zuConnectedWriterFor(const Server& s);

// The body of POST /api/zu/connected.
struct zuConnectedRequest {
  std::string Question{};
  std::string Decision{};
  bool AllowConnected = false;
  std::string ApprovalToken{};
};

// Its reply.
struct zuConnectedResponse {
  bool NeedsConnectedApproval = false;
  std::optional<ZUModelRequest> Preview;
  std::optional<ZUActOutcome> Outcome;
  std::string Route;
};

// A Connected AI request: decline (one complete ledger line), preview (an
// approval of kind "zu" issued, nothing recorded) or send (approval
// consumed against the request rebuilt now, ledger line opened first,
// writer run once, line closed). Refusals are zuActError records.
core::Result<zuConnectedResponse> zuConnected(Server& s, const core::Context& ctx, const zuConnectedRequest& in,
                                              const zuWriter* writer);
// POST /api/zu/connected.
void registerZUModelRoutes(Server& s, const std::function<void(std::string_view, httpserver::Handler)>& add);

// The "write" and "connected" cards, in lang; the empty card for a blank
// question, model or provider.
ZUCandidate zuWriteCandidate(std::string_view question, std::string_view model, int64_t lines,
                             std::string_view lang = "en");
ZUCandidate zuConnectedCandidate(std::string_view question, std::string_view provider, std::string_view model,
                                 int64_t lines, std::string_view lang = "en");

// --- What is known about the local writer, and the advice. ---

inline constexpr int zuBroadLines = 4;                  // lines before advice is due
inline constexpr double zuFastTokensPerSecond = 25;     // slower is slow
inline constexpr double zuSmallWriterParameters = 7;    // billions; fewer is small

struct zuModelFacts {
  std::string writer;
  bool residentRead = false;
  bool resident = false;
  std::string parameters;
  double billions = 0;
  bool measured = false;
  double tokS = 0;
  core::Time measuredAt;
  bool connected = false;
  std::string connectedProvider;
  std::string connectedModel;
  // The writer is a stand-in that simulates a model (demo services): its
  // size and speed say nothing about a real writer.
  bool simulated = false;
};

// Read now: gen_model, /api/ps on the guide's status client (1 second), the
// speed benchmark of the data folder and the Connected AI status.
zuModelFacts zuModelFactsNow(Server& s);
// The parameter count in billions that text names ("7.6B", "llama3.2:3b");
// 0 when it names none.
double zuBillions(std::string_view text);
// One decimal without trailing zeros, then "B": 7B, 3.8B.
std::string zuBillionsText(double billions);
// The advice paragraph for lines (already capped), in lang; empty when none
// is due or the writer is simulated.
std::string zuAdvice(const zuModelFacts& facts, int64_t lines, std::string_view lang = "en");
// Adds the write card and, when advice is due, the advice, the connected
// card and the Models card to reply (cards after those it has).
void zuOfferModel(Server& s, ZUReply& reply, std::string_view question);

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::ZUModelRequest> {
  static constexpr std::string_view Name = "ZUModelRequest";
  static auto Fields() {
    using T = server::ZUModelRequest;
    return std::tuple{Field("provider", &T::Provider),
                      Field("model", &T::Model),
                      Field("question", &T::Question),
                      Field("material", &T::Material),
                      Field("instruction", &T::Instruction),
                      Field("request_count", &T::RequestCount),
                      Field("payload_bytes", &T::PayloadBytes),
                      Field("approval_token", &T::ApprovalToken, OmitEmpty)};
  }
};
template <>
struct Record<server::zuConnectedRequest> {
  static constexpr std::string_view Name = "zuConnectedRequest";
  static auto Fields() {
    using T = server::zuConnectedRequest;
    return std::tuple{Field("question", &T::Question), Field("decision", &T::Decision),
                      Field("allow_connected", &T::AllowConnected), Field("approval_token", &T::ApprovalToken)};
  }
};
template <>
struct Record<server::zuConnectedResponse> {
  static constexpr std::string_view Name = "zuConnectedResponse";
  static auto Fields() {
    using T = server::zuConnectedResponse;
    return std::tuple{Field("needs_connected_approval", &T::NeedsConnectedApproval, OmitEmpty),
                      Field("preview", &T::Preview, OmitEmpty), Field("outcome", &T::Outcome, OmitEmpty),
                      Field("route", &T::Route)};
  }
};
}  // namespace vemo::core::json
