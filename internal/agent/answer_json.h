// The JSON forms of the records that cross the answer engine's boundary:
// Reply, AnswerTimeout, ConnectedPreview and OutboundPassage (Source's is in
// source_json.h). Include this only where replies are written or read as
// JSON (it pulls in core/json.h). The bindings are constant tables, safe
// from any thread.
#pragma once

#include <string_view>
#include <tuple>

#include "internal/agent/answer.h"
#include "internal/agent/connected_preview.h"
#include "internal/agent/source_json.h"
#include "internal/core/json.h"
#include "internal/learning/learning_json.h"

namespace vemo::core::json {

// The strings are the JSON keys and the member pointers say where each value lives, so a C++
// member can be renamed without changing the JSON, but a changed string breaks its readers. No
// field here is optional in the output.
template <>
struct Record<agent::OutboundPassage> {
  static constexpr std::string_view Name = "OutboundPassage";
  static auto Fields() {
    using T = agent::OutboundPassage;
    return std::tuple{Field("n", &T::N), Field("title", &T::Title), Field("section", &T::Section),
                      Field("text", &T::Text), Field("basis", &T::Basis)};
  }
};

// Only the approval token is left out when empty. An empty passage list or a zero count still
// appears under its key.
template <>
struct Record<agent::ConnectedPreview> {
  static constexpr std::string_view Name = "ConnectedPreview";
  static auto Fields() {
    using T = agent::ConnectedPreview;
    return std::tuple{Field("provider", &T::Provider),          Field("model", &T::Model),
                      Field("evidence_mode", &T::EvidenceMode), Field("question", &T::Question),
                      Field("passages", &T::Passages),          Field("request_count", &T::RequestCount),
                      Field("payload_bytes", &T::PayloadBytes), Field("approval_token", &T::ApprovalToken, OmitEmpty)};
  }
};

// Has no omitted fields of its own: Reply leaves out the whole record when no time-out occurred.
template <>
struct Record<agent::AnswerTimeout> {
  static constexpr std::string_view Name = "AnswerTimeout";
  static auto Fields() {
    using T = agent::AnswerTimeout;
    return std::tuple{Field("mode", &T::Mode), Field("budget_seconds", &T::BudgetSeconds),
                      Field("options", &T::Options)};
  }
};

// A member reaches the JSON only through an entry here, which is how answerComplete stays
// internal.
template <>
struct Record<agent::Reply> {
  static constexpr std::string_view Name = "Reply";
  static auto Fields() {
    using T = agent::Reply;
    // The order of this tuple is the documented key order. A local time-out with no sources or
    // trace gives null for both and false for "command", then "answer_mode" and "answer_timeout",
    // with no "proposal" key.
    return std::tuple{Field("answer", &T::Answer),
                      Field("sources", &T::Sources),
                      Field("trace", &T::Trace),
                      Field("proposal", &T::Proposal, OmitEmpty),
                      Field("command", &T::Command),
                      Field("evidence_mode", &T::EvidenceMode, OmitEmpty),
                      Field("needs_general_permission", &T::NeedsGeneralPermission, OmitEmpty),
                      Field("needs_connected_permission", &T::NeedsConnectedPermission, OmitEmpty),
                      Field("connected_preview", &T::ConnectedPreview, OmitEmpty),
                      Field("answer_mode", &T::AnswerMode, OmitEmpty),
                      Field("resource_summary", &T::ResourceSummary, OmitEmpty),
                      Field("answer_timeout", &T::AnswerTimeout, OmitEmpty)};
  }
};

}  // namespace vemo::core::json
