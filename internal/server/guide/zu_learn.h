// Noticing how the person works, and what the guide reads out of it: the
// learned view (everything kept, kind by kind), the bodies of the learning
// routes, and the two habits of the last seven days (a filing habit and a
// question-mode habit) that reorder and explain the cards of a reply.
//
// The entry of every line (Server::zuNoticeLine), the noticing functions,
// forgetting and the routes are operations of Server (guide/zu_learn.cpp);
// the records here are plain values and the functions are pure, safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/core/time.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_recall.h"

namespace vemo::server {

// Lines of one kind the learned view shows.
inline constexpr size_t zuLearnedShown = 50;

// One counted kind of the learned view.
struct ZULearnedKind {
  std::string Kind;
  std::string Label;
  std::string Means;
  int64_t Count = 0;
  core::Time First;
  core::Time Last;
  std::vector<ZUEvent> Events;
  int64_t More = 0;
};

// The learned view: GET /api/zu/learning.
struct ZULearnedView {
  bool Recording = false;
  std::optional<core::Time> Since;
  std::vector<ZULearnedKind> Kinds;
  int64_t Total = 0;
  std::string Where;
  std::string Portable;
  std::string Folder;
  std::string Unusable;
  std::string Ledger;
};

inline constexpr std::string_view zuLearnedWhere =
    "Kept on this computer: the count of each kind in your data folder, in zu.json, and the lines themselves in your "
    "own base beside your instructions. A backup includes both. Nothing about it is sent anywhere.";
inline constexpr std::string_view zuUnknownKindMeans = "Recorded by an earlier version of ZU.";

// The bodies of POST /api/zu/learning/event and PUT /api/zu/learning.
struct zuNoticeRequest {
  std::string Kind;
  std::string What;
  std::string Detail;
};
struct zuLearningRequest {
  bool Recording = false;
};

// The refusals of a line that is not one the guide keeps; text is as sent,
// what and detail as kept (trimmed). Empty when the line may be kept.
core::Error zuNoticeRefusal(std::string_view kind, std::string_view what, std::string_view detail);

// The text zuNoticeInstruction keeps: trimmed, "an instruction" when blank,
// the first 120 code points (trimmed again) and "…" when longer.
std::string zuInstructionLine(std::string_view text);
// The name zuNoticeImport keeps: trimmed; longer than 300 code points, "…"
// and the last 299. Empty for a blank name.
std::string zuImportLine(std::string_view name);

// --- Habits read from the noticed lines. ---

inline constexpr int zuPatternDays = 7;
inline constexpr int64_t zuPatternLeast = 3;

// sentence says the habit in English, sentenceMk in Macedonian.
struct zuFilingPattern {
  bool ok = false;
  std::string collection;
  int64_t count = 0;
  std::string sentence;
  std::string sentenceMk{};
};
struct zuModePattern {
  bool ok = false;
  std::string mode;
  int64_t count = 0;
  std::string sentence;
  std::string sentenceMk{};
};
struct zuPattern {
  zuFilingPattern filing;
  zuModePattern mode;
};

// The events not older than days calendar days back from now (the same
// clock time on the local calendar, so a daylight-saving change in between
// moves the cut-off by the change), in their order.
std::vector<ZUEvent> zuRecent(const std::vector<ZUEvent>& events, int days, const core::Time& now);
// The filing habit of the "filing" lines (newest first as listed).
zuFilingPattern zuReadFilingPattern(const std::vector<ZUEvent>& events, const core::Time& now);
// The question-mode habit of the "question" lines.
zuModePattern zuReadModePattern(const std::vector<ZUEvent>& events, const core::Time& now);
// Puts the habits' sentences on the cards of reply: the mode sentence in
// front of the reason of every "ask" card, the filing sentence in front of
// the reason of the first "file" card onto the habit's collection (simple
// case folding), which then moves to the front.
// The sentences are the habit's Macedonian ones when lang is "mk".
void zuShapeCards(std::vector<ZUCandidate>& cards, const zuPattern& p, std::string_view lang = "en");

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::ZULearnedKind> {
  static constexpr std::string_view Name = "ZULearnedKind";
  static auto Fields() {
    using T = server::ZULearnedKind;
    return std::tuple{Field("kind", &T::Kind),
                      Field("label", &T::Label),
                      Field("means", &T::Means),
                      Field("count", &T::Count),
                      Field("first", &T::First),
                      Field("last", &T::Last),
                      Field("events", &T::Events, OmitEmpty),
                      Field("more", &T::More, OmitEmpty)};
  }
};
template <>
struct Record<server::ZULearnedView> {
  static constexpr std::string_view Name = "ZULearnedView";
  static auto Fields() {
    using T = server::ZULearnedView;
    return std::tuple{Field("recording", &T::Recording), Field("since", &T::Since, OmitEmpty),
                      Field("kinds", &T::Kinds),         Field("total", &T::Total),
                      Field("where", &T::Where),         Field("portable", &T::Portable, OmitEmpty),
                      Field("folder", &T::Folder, OmitEmpty), Field("unusable", &T::Unusable, OmitEmpty),
                      Field("ledger", &T::Ledger, OmitEmpty)};
  }
};
template <>
struct Record<server::zuNoticeRequest> {
  static constexpr std::string_view Name = "zuNoticeRequest";
  static auto Fields() {
    using T = server::zuNoticeRequest;
    return std::tuple{Field("kind", &T::Kind), Field("what", &T::What), Field("detail", &T::Detail, OmitEmpty)};
  }
};
template <>
struct Record<server::zuLearningRequest> {
  static constexpr std::string_view Name = "zuLearningRequest";
  static auto Fields() { return std::tuple{Field("recording", &server::zuLearningRequest::Recording)}; }
};
}  // namespace vemo::core::json
