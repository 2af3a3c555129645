// What sits between the Connected AI session and the outside: the
// statuses of Connected AI failures (writeConnectedError, shared with the
// draft routes of the library API), the chat approval packet and its size
// rules, and the Connected AI draft preview with its size rules. The five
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
#include "internal/agent/working_knowledge.h"
#include "internal/agent/working_knowledge_json.h"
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

// A Connected AI draft preview: exactly what a working-note or connection
// draft would send, shown to the person and bound into the approval.
// JSON: {"provider","model","topic","category","operation",
// "connection_scope","connection_category","evidence_basis","sources",
// "request_count","payload_bytes","import_job_id"}; category through
// evidence_basis are left out when empty, import_job_id when 0; sources
// are WorkingSource records.
struct connectedDraftPreview {
  std::string Provider;
  std::string Model;
  std::string Topic;
  std::string Category;
  std::string Operation;
  std::string ConnectionScope;
  std::string ConnectionCategory;
  std::string EvidenceBasis;
  std::vector<agent::WorkingSource> Sources;
  int64_t RequestCount = 0;
  int64_t PayloadBytes = 0;
  int64_t ImportJobID = 0;
};
// The preview as answered before approval: its keys, then "approval_token".
struct connectedDraftPreviewResponse : connectedDraftPreview {
  std::string ApprovalToken;
};
// The byte length of the topic plus, for every source, those of its title,
// section, text and summary hint.
int64_t draftPreviewBytes(std::string_view topic, const std::vector<agent::WorkingSource>& sources);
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
namespace detail {
// connectedDraftPreview's keys for a record T that is or derives from it.
template <class T>
auto connectedDraftPreviewFields() {
  using P = server::connectedDraftPreview;
  using S = std::string T::*;
  using I = int64_t T::*;
  return std::tuple{Field("provider", static_cast<S>(&P::Provider)),
                    Field("model", static_cast<S>(&P::Model)),
                    Field("topic", static_cast<S>(&P::Topic)),
                    Field("category", static_cast<S>(&P::Category), OmitEmpty),
                    Field("operation", static_cast<S>(&P::Operation), OmitEmpty),
                    Field("connection_scope", static_cast<S>(&P::ConnectionScope), OmitEmpty),
                    Field("connection_category", static_cast<S>(&P::ConnectionCategory), OmitEmpty),
                    Field("evidence_basis", static_cast<S>(&P::EvidenceBasis), OmitEmpty),
                    Field("sources", static_cast<std::vector<agent::WorkingSource> T::*>(&P::Sources)),
                    Field("request_count", static_cast<I>(&P::RequestCount)),
                    Field("payload_bytes", static_cast<I>(&P::PayloadBytes)),
                    Field("import_job_id", static_cast<I>(&P::ImportJobID), OmitEmpty)};
}
}  // namespace detail

template <>
struct Record<server::connectedDraftPreview> {
  static constexpr std::string_view Name = "connectedDraftPreview";
  static auto Fields() { return detail::connectedDraftPreviewFields<server::connectedDraftPreview>(); }
};
template <>
struct Record<server::connectedDraftPreviewResponse> {
  static constexpr std::string_view Name = "connectedDraftPreviewResponse";
  static auto Fields() {
    using T = server::connectedDraftPreviewResponse;
    return std::tuple_cat(detail::connectedDraftPreviewFields<T>(),
                          std::tuple{Field("approval_token", &T::ApprovalToken)});
  }
};
}  // namespace vemo::core::json
