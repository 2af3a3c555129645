/*
 * Serves the Connected AI settings routes and guards the previews a user approves before anything
 * is sent. An approval spans two requests: issueChatApproval completes the preview, checks its
 * size and obtains a token for a packet made from it, and consumeChatApproval builds the packet
 * again from the engine's new preview and presents it with the token. Both sides use
 * chatApprovalPacket and the same byte count, and have to keep doing so for a token to match. The
 * routes turn session errors into HTTP statuses, and those that change the session or list models
 * demand a loopback caller.
 */
#include "internal/server/connected_routes.h"

#include "internal/agent/connected_bounds.h"
#include "internal/core/strings.h"
#include "internal/learning/policy.h"
#include "internal/server/server.h"

namespace vemo::server {
namespace {

constexpr std::string_view kNoSession = "Connected AI is not available in this build";

// Goes through learning::Policy so that previews follow the same normalising rule as the stored
// policy.
std::string normalizedEvidenceMode(std::string_view mode) {
  learning::Policy p;
  p.EvidenceMode = std::string(mode);
  return p.NormalizedEvidenceMode();
}

struct sessionSetup {
  std::string Key;
  std::string Model;
  bool Remember = false;
};
struct modelChoice {
  std::string Model;
};
// The default value is the whole answer: an untouched clearedAnswer encodes as {"cleared":true}.
struct clearedAnswer {
  bool Cleared = true;
};

}  // namespace
}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::sessionSetup> {
  static constexpr std::string_view Name = "sessionSetup";
  static auto Fields() {
    using T = server::sessionSetup;
    return std::tuple{Field("key", &T::Key), Field("model", &T::Model), Field("remember", &T::Remember)};
  }
};
template <>
struct Record<server::modelChoice> {
  static constexpr std::string_view Name = "modelChoice";
  static auto Fields() { return std::tuple{Field("model", &server::modelChoice::Model)}; }
};
template <>
struct Record<server::clearedAnswer> {
  static constexpr std::string_view Name = "clearedAnswer";
  static auto Fields() { return std::tuple{Field("cleared", &server::clearedAnswer::Cleared)}; }
};
}  // namespace vemo::core::json

namespace vemo::server {

// The status is picked from phrases in the error text, so rewording such a message can turn its
// status into the general 502. The phrases must be lower case, as the text is lowered first. Order
// matters too: a text with both "model" and "temporarily unavailable" gives 422, because that test
// comes before the one for 503.
int connectedErrorStatus(std::string_view errorText) {
  std::string l = core::ToLower(errorText);
  if (core::Contains(l, "credits or project budget") || core::Contains(l, "rate limit")) return 429;
  if (core::Contains(l, "rejected the session key")) return 401;
  if (core::Contains(l, "denied this key")) return 403;
  if (core::Contains(l, "model") && core::Contains(l, "unavailable")) return 422;
  if (core::Contains(l, "timed out")) return 504;
  if (core::Contains(l, "temporarily unavailable")) return 503;
  return 502;
}

// The status is taken from the error's own text, before action is put in front. An action such as
// "refresh OpenAI models" contains "model" and would turn a "temporarily unavailable" error from
// 503 into 422.
void writeConnectedError(httpserver::ResponseWriter& w, std::string_view action, const core::Error& err) {
  std::string text = err.message();
  httpserver::Error(w, std::string(action) + ": " + text, connectedErrorStatus(text));
}

int64_t chatPreviewBytes(const agent::ConnectedPreview& p) {
  return agent::ConnectedPreviewBytes(p.Question, p.Passages);
}

// Collects what the approval covers. The token is left out because it does not exist yet when the
// packet is first built. The evidence mode is normalised so that two spellings of one mode give
// the same packet.
connectedChatPreview chatApprovalPacket(const std::optional<agent::ConnectedPreview>& preview) {
  if (!preview) return {};
  const auto& p = *preview;
  return connectedChatPreview{p.Provider,    p.Model,    normalizedEvidenceMode(p.EvidenceMode),
                              p.Question,    p.Passages, p.RequestCount,
                              p.PayloadBytes};
}

// Counts bytes in the topic and in four text fields of each source. A topic of 10 bytes and one
// source with a title of 5, no section, a text of 100 and a hint of 5 make 120.
int64_t draftPreviewBytes(std::string_view topic, const std::vector<agent::WorkingSource>& sources) {
  auto n = static_cast<int64_t>(topic.size());
  for (const auto& s : sources) {
    n += static_cast<int64_t>(s.Title.size() + s.Section.size() + s.Text.size() + s.SummaryHint.size());
  }
  return n;
}

int64_t draftPreviewBytes(const connectedDraftPreview& p) { return draftPreviewBytes(p.Topic, p.Sources); }

// The narrow limits come before the total, so the message names the part to shorten where it can.
// A value exactly at a limit passes. The size is computed afresh from the topic and sources.
core::Error validateConnectedDraftPreview(const connectedDraftPreview& p) {
  if (static_cast<int64_t>(p.Topic.size()) > maxConnectedQuestionBytes) {
    return core::Errorf("Connected AI topic is too long; keep it under {} characters", maxConnectedQuestionBytes);
  }
  if (p.Sources.size() > maxConnectedDraftSources) {
    return core::Errorf("Connected AI can review at most {} selected sources in one request", maxConnectedDraftSources);
  }
  if (draftPreviewBytes(p) > maxConnectedPayloadBytes) {
    return core::NewError("Connected AI preview is too large; select fewer sources or shorter excerpts");
  }
  return {};
}

// Does nothing and reports success when the reply needs no permission, so callers can pass every
// reply through it. On an error the preview may already be partly changed, and the caller should
// not send it on.
core::Error Server::issueChatApproval(agent::Reply& reply) const {
  if (!Connected || !reply.NeedsConnectedPermission || !reply.ConnectedPreview) return {};
  auto& p = *reply.ConnectedPreview;
  p.EvidenceMode = normalizedEvidenceMode(p.EvidenceMode);
  p.RequestCount = 1;
  // Has to be set before the packet is built, since the packet includes it. The
  // connectedPayloadBytes hook, when set, replaces the plain count here and in consumeChatApproval
  // alike.
  p.PayloadBytes = connectedPayloadBytes ? connectedPayloadBytes(p) : chatPreviewBytes(p);
  if (static_cast<int64_t>(p.Question.size()) > maxConnectedQuestionBytes ||
      p.PayloadBytes > maxConnectedPayloadBytes) {
    return core::NewError("Connected AI preview is too large; shorten the question or selected material");
  }
  auto token = Connected->PreviewApproval("chat", chatApprovalPacket(p));
  if (!token) return token.error();
  p.ApprovalToken = *token;
  return {};
}

// The cheap comparisons come first, so a preview with another request count or a byte count that
// does not fit its content is turned down without presenting the token.
bool Server::consumeChatApproval(const std::optional<agent::ConnectedPreview>& preview, std::string_view token) const {
  if (!Connected || !preview || preview->RequestCount != 1) return false;
  int64_t size = connectedPayloadBytes ? connectedPayloadBytes(*preview) : chatPreviewBytes(*preview);
  if (preview->PayloadBytes != size) return false;
  return Connected->ConsumePreviewApproval("chat", token, chatApprovalPacket(preview));
}

// The handlers keep this, so the Server has to outlive the routes registered here.
void Server::addConnectedRoutes(const std::function<void(std::string_view, httpserver::Handler)>& add) {
  add("GET /api/connected-ai", [this](httpserver::ResponseWriter& w, httpserver::Request&) {
    // Open to callers that are not on loopback, and answers with a default status when there is no
    // session object.
    writeJSON(w, Connected ? Connected->Status() : ConnectedStatus{});
  });
  add("PUT /api/connected-ai/session", [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // Checked before the body is read, so a key from a refused caller is never parsed.
    if (!requireLoopback(w, r)) return;
    sessionSetup in;
    if (readJSON(r, in)) {
      httpserver::Error(w, "connected-AI setup requires a key", 400);
      return;
    }
    if (!Connected) {
      httpserver::Error(w, kNoSession, 503);
      return;
    }
    // Remember only selects which of the two setup calls receives the key and model; both report a
    // refusal through the same error.
    core::Error err =
        in.Remember ? Connected->ConfigureRemember(in.Key, in.Model) : Connected->Configure(in.Key, in.Model);
    if (err) {
      httpserver::Error(w, err.message(), 400);
      return;
    }
    writeJSON(w, Connected->Status());
  });
  add("GET /api/connected-ai/models", [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (!requireLoopback(w, r)) return;
    // The list spends the stored key, so a page of another site may not
    // ask for it even though it changes nothing.
    if (!requestOriginMatches(r) || !requestFetchSiteSafe(r)) {
      httpserver::Error(w, "cross-site API mutations are not allowed", 403);
      return;
    }
    if (!Connected) {
      httpserver::Error(w, kNoSession, 503);
      return;
    }
    // Answered here as 409, so a missing key does not become a failed upstream request with a
    // status guessed from its text.
    if (!Connected->Status().Configured) {
      httpserver::Error(w, "Set up your OpenAI API key before refreshing models", 409);
      return;
    }
    auto cat = Connected->AvailableModels(r.Context());
    if (!cat) {
      writeConnectedError(w, "refresh OpenAI models", cat.error());
      return;
    }
    writeJSON(w, *cat);
  });
  add("PUT /api/connected-ai/model", [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (!requireLoopback(w, r)) return;
    if (!Connected) {
      httpserver::Error(w, kNoSession, 503);
      return;
    }
    modelChoice in;
    if (readJSON(r, in)) {
      httpserver::Error(w, "choose one OpenAI model", 400);
      return;
    }
    if (!Connected->Status().Configured) {
      httpserver::Error(w, "Set up your OpenAI API key before choosing a model", 409);
      return;
    }
    // A refused model is the caller's mistake and gives 400; the status written below is read
    // after the change.
    if (auto err = Connected->SetModel(in.Model)) {
      httpserver::Error(w, err.message(), 400);
      return;
    }
    writeJSON(w, Connected->Status());
  });
  add("DELETE /api/connected-ai/session", [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (!requireLoopback(w, r)) return;
    // Having no session counts as already cleared, so repeating the request gives the same answer.
    if (Connected) Connected->Forget();
    writeJSON(w, clearedAnswer{});
  });
}

}  // namespace vemo::server
