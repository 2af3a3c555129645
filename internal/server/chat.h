// The chat event stream: one frame "data: <compact JSON>\n\n" per value,
// flushed on its own under a 2-second write bound (writeChatSSEEvent), the
// engine event frame {"text","type"} and the final frame {"reply","type"}.
// POST /api/chat itself is Server::handleChat (chat.cpp); the guide's chat
// route writes the same frames.
//
// Thread-safety: a ResponseWriter belongs to its request's thread, so
// writeChatSSEEvent is called there only; the records are plain data.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/agent/answer.h"
#include "internal/agent/answer_json.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/httpserver/server.h"

namespace vemo::server {

// The write bound of one frame.
inline constexpr std::chrono::milliseconds chatEventWriteTimeout{2000};
// History turns passed to the engine (the last ones).
inline constexpr size_t maxChatHistoryTurns = 12;

// JSON: {"text","type"}.
struct chatEventFrame {
  std::string Text;
  std::string Type;
};
// JSON: {"reply","type":"final"}.
struct chatFinalFrame {
  agent::Reply Reply;
  std::string Type = "final";
};

// Writes one frame carrying v's compact JSON and flushes it within
// chatEventWriteTimeout. An encoding failure writes nothing; otherwise the
// write's or the flush's error.
template <class T>
core::Error writeChatSSEEvent(httpserver::ResponseWriter& w, const T& v) {
  auto js = core::json::Marshal(v);
  if (!js) return js.error();
  return httpserver::WriteEvent(w, *js, chatEventWriteTimeout);
}

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::chatEventFrame> {
  static constexpr std::string_view Name = "chatEventFrame";
  static auto Fields() {
    return std::tuple{Field("text", &server::chatEventFrame::Text), Field("type", &server::chatEventFrame::Type)};
  }
};
template <>
struct Record<server::chatFinalFrame> {
  static constexpr std::string_view Name = "chatFinalFrame";
  static auto Fields() {
    return std::tuple{Field("reply", &server::chatFinalFrame::Reply), Field("type", &server::chatFinalFrame::Type)};
  }
};
}  // namespace vemo::core::json
