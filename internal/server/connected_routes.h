// What sits between the Connected AI session and the outside: the
// statuses of Connected AI failures (writeConnectedError, shared with the
// draft routes of the library API), the chat approval packet and its size
// rules, and the size rules of a Connected AI draft preview. The five
// routes themselves are registered by Server::Routes.
//
// Thread-safety: plain functions over their arguments; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/agent/answer_json.h"
#include "internal/agent/connected_preview.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/httpserver/server.h"

namespace vemo::server {

inline constexpr int64_t maxConnectedQuestionBytes = 8192;
inline constexpr int64_t maxConnectedPayloadBytes = 65536;
inline constexpr size_t maxConnectedDraftSources = 12;

// The status of a Connected AI failure, from its text: 429 for credits or
// rate limits, 401 rejected key, 403 denied key, 422 an unavailable model,
// 504 timed out, 503 temporarily unavailable, else 502.
int connectedErrorStatus(std::string_view errorText);
// Answers "<action>: <error text>" as plain text with connectedErrorStatus.
void writeConnectedError(httpserver::ResponseWriter& w, std::string_view action, const core::Error& err);

// The packet a chat approval is bound to: the preview without its token,
// with the evidence mode normalised. JSON: {"provider","model",
// "evidence_mode","question","passages","request_count","payload_bytes"}.
struct connectedChatPreview {
  std::string Provider;
  std::string Model;
  std::string EvidenceMode;
  std::string Question;
  std::vector<agent::OutboundPassage> Passages;
  int64_t RequestCount = 0;
  int64_t PayloadBytes = 0;
};
// The packet of preview; an empty packet without one.
connectedChatPreview chatApprovalPacket(const std::optional<agent::ConnectedPreview>& preview);
// The chat payload in bytes as the engine counts it
// (agent::ConnectedPreviewBytes): the question plus every passage's title,
// section, text and basis.
int64_t chatPreviewBytes(const agent::ConnectedPreview& preview);

// A Connected AI draft preview as far as its size rules read it.
struct connectedDraftSource {
  std::string Title;
  std::string Section;
  std::string Text;
  std::string SummaryHint;
};
struct connectedDraftPreview {
  std::string Topic;
  std::vector<connectedDraftSource> Sources;
};
int64_t draftPreviewBytes(const connectedDraftPreview& preview);
// The topic bound, then the source count, then the payload bound.
core::Error validateConnectedDraftPreview(const connectedDraftPreview& preview);

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::connectedChatPreview> {
  static constexpr std::string_view Name = "connectedChatPreview";
  static auto Fields() {
    using T = server::connectedChatPreview;
    return std::tuple{Field("provider", &T::Provider),          Field("model", &T::Model),
                      Field("evidence_mode", &T::EvidenceMode), Field("question", &T::Question),
                      Field("passages", &T::Passages),          Field("request_count", &T::RequestCount),
                      Field("payload_bytes", &T::PayloadBytes)};
  }
};
}  // namespace vemo::core::json
