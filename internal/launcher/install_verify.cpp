/*
 * Proves that a running app works by sending it the HTTP requests its own page would send: a
 * status poll, one question and a shutdown request. verifyRunningAppForInstaller makes them in
 * that order and returns at the first failure, so no question is sent before the search index is
 * up. Each step builds its own client with a time and a size bound, then decodes the reply into
 * one of the small structs through the Record tables. The steps share no state and hand on only an
 * error, empty on success.
 */
#include "internal/launcher/install_verify.h"

#include <optional>

#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/time.h"
#include "internal/httpclient/lines.h"
#include "internal/net/url.h"

namespace vemo::launcher {
namespace {

struct qdrantState {
  // Starts false, so a reply that leaves the field out cannot count as ready.
  bool Up = false;
};
struct statusReply {
  qdrantState Qdrant;
};
struct answerReply {
  std::string Answer;
};
struct answerEvent {
  std::string Type;
  answerReply Reply;
};
struct shutdownReply {
  bool ShuttingDown = false;
  std::string Qdrant;
};

}  // namespace
}  // namespace vemo::launcher

namespace vemo::core::json {
using namespace vemo::launcher;
// These tables tie JSON keys to struct members. A specialization has to stand in the template's
// own namespace, hence the using directive that makes the launcher's types visible here.
template <>
struct Record<qdrantState> {
  static constexpr std::string_view Name = "qdrantState";
  static auto Fields() { return std::tuple{Field("up", &qdrantState::Up)}; }
};
template <>
struct Record<statusReply> {
  static constexpr std::string_view Name = "statusReply";
  static auto Fields() { return std::tuple{Field("qdrant", &statusReply::Qdrant)}; }
};
template <>
struct Record<answerReply> {
  static constexpr std::string_view Name = "answerReply";
  static auto Fields() { return std::tuple{Field("answer", &answerReply::Answer)}; }
};
template <>
struct Record<answerEvent> {
  static constexpr std::string_view Name = "answerEvent";
  static auto Fields() { return std::tuple{Field("type", &answerEvent::Type), Field("reply", &answerEvent::Reply)}; }
};
template <>
struct Record<shutdownReply> {
  static constexpr std::string_view Name = "shutdownReply";
  static auto Fields() {
    return std::tuple{Field("shutting_down", &shutdownReply::ShuttingDown), Field("qdrant", &shutdownReply::Qdrant)};
  }
};
}  // namespace vemo::core::json

namespace vemo::launcher {
namespace {

// Decodes the first JSON value of body (already cut at its limit).
template <class T>
core::Error decodeFirst(std::string_view body, T& out) {
  core::json::Decoder dec(body);
  return dec.Decode(out);
}

// A client bounded by timeout that keeps no connection between requests and
// reads at most limit bytes of a whole reply (the rest is cut off, not an
// error).
httpclient::Client boundedClient(std::chrono::milliseconds timeout, int64_t limit) {
  httpclient::Options o;
  o.Timeout = timeout;
  // The app is asked directly, so a proxy set up on the machine cannot answer in its place or make
  // the check fail.
  o.Proxy = httpclient::ProxyMode::None;
  o.KeepAlive = false;
  o.MaxResponseBytes = static_cast<uint64_t>(limit);
  // With truncation a reply over the limit still reaches decodeFirst, which succeeds if the first
  // JSON value ended before the cut.
  o.ResponseLimit = httpclient::LimitMode::Truncate;
  return httpclient::Client(o);
}

}  // namespace

void setInstallerLocalMutationHeaders(httpclient::Request& request) {
  request.Headers.Set("Content-Type", "application/json");
  auto u = net::URL::Parse(request.URL);
  // The address must be set before this call. One that does not parse leaves Origin out without an
  // error here.
  if (u) request.Headers.Set("Origin", u->Scheme + "://" + u->Host);
  request.Headers.Set("Sec-Fetch-Site", "same-origin");
}

core::Error verifyRunningAppForInstaller(const core::Context& ctx, std::string_view appURL, Writer& output,
                                         const installVerifyTiming& timing) {
  std::string base(appURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return core::NewError("app URL is empty");
  // A failure here or in the question returns before the shutdown request, so the app is then not
  // asked to stop.
  if (core::Error err = waitForInstallerAppStatus(ctx, base + "/api/status", timing)) return err;
  Fprintln(output, "  • VE MO started without opening a browser; testing one bounded answer …");
  if (core::Error err = requestInstallerAppAnswer(ctx, base + "/api/chat", timing)) return err;
  return requestInstallerAppShutdown(ctx, base + "/api/shutdown", timing);
}

core::Error waitForInstallerAppStatus(const core::Context& ctx, const std::string& endpoint,
                                      const installVerifyTiming& timing) {
  const auto deadline = core::Clock::now() + timing.ready;
  const httpclient::Client client = boundedClient(timing.statusRequest, installVerifyBodyLimit);
  core::Error last;
  for (;;) {
    {
      // Ends with ctx or after statusRequest, whichever comes first; the inner block releases it
      // before the pause begins.
      auto [reqCtx, cancel] = core::WithTimeout(ctx, timing.statusRequest);
      core::CancelScope release(cancel);
      httpclient::Request req;
      req.URL = endpoint;
      auto resp = client.Do(reqCtx, req);
      if (!resp) {
        last = resp.error();
      } else {
        statusReply status;
        const bool ok2xx = resp->StatusCode >= 200 && resp->StatusCode <= 299;
        if (ok2xx && !decodeFirst(resp->Body, status) && status.Qdrant.Up) return {};
        // Stands for a bad status, an undecodable body and an index that is down alike, so HTTP
        // 200 can appear in it.
        last = core::Errorf("status HTTP {} or search index not ready", resp->StatusCode);
      }
    }
    // Checked only after an attempt, so at least one request is made even when ready is zero. With
    // the defaults, a failure at 59.9 s still gets a 200 ms pause and one more request of up to 1
    // s.
    if (core::Clock::now() >= deadline) {
      const core::Duration waited(std::chrono::duration_cast<std::chrono::nanoseconds>(timing.ready).count());
      return core::Errorf("VE MO did not become ready within {}: {}", waited.String(), last);
    }
    if (core::Error err = core::Sleep(ctx, timing.statusPause)) return err;
  }
}

core::Error verifyInstallerAnswerSSE(std::string_view body, const core::Error& readErr) {
  bool final = false;
  // Keeps an event's own failure apart from the scanner's errors, so that it is returned without
  // the "read app answer stream" prefix.
  core::Error eventErr;
  httpclient::LineScanner lines(
      [&](std::string_view line) -> core::Error {
        // Other lines of the stream, such as blank separators, are skipped. From `data:
        // {"type":"final","reply":{"answer":"OK"}}` the six characters of the prefix are dropped
        // and the rest is decoded.
        if (!line.starts_with("data: ")) return {};
        answerEvent event;
        if (core::Error err = core::json::Unmarshal(line.substr(6), event)) {
          return eventErr = core::Errorf("decode app answer event: {}", err);
        }
        if (event.Type != "final") return {};
        if (core::TrimSpace(event.Reply.Answer).empty()) {
          return eventErr = core::NewError("app final answer was empty");
        }
        // Reading goes on after a final event, so a later data line that does not decode still
        // fails the check.
        final = true;
        return {};
      },
      installVerifyLineLimit);
  core::Error err = lines.Write(body);
  // A line cut off by a failed read is not an event.
  if (!err && !readErr) err = lines.Finish();
  if (eventErr) return eventErr;
  if (!err) err = readErr;
  if (err) return core::Errorf("read app answer stream: {}", err);
  if (!final) return core::NewError("app answer stream ended without a final reply");
  return {};
}

core::Error requestInstallerAppAnswer(const core::Context& ctx, const std::string& endpoint,
                                      const installVerifyTiming& timing) {
  auto [reqCtx, cancel] = core::WithTimeout(ctx, timing.chat);
  core::CancelScope release(cancel);
  const httpclient::Client client = boundedClient(timing.chat, installVerifyBodyLimit);
  httpclient::Request req;
  req.Method = "POST";
  req.URL = endpoint;
  req.Body = std::string(installVerifyQuestion);
  setInstallerLocalMutationHeaders(req);
  // The head decides how the body is read; a body that fails mid-way
  // belongs to the stream's reading, not to the request.
  std::optional<httpclient::Response> head;
  std::string body;
  httpclient::StreamHandler handler;
  handler.OnResponse = [&head](const httpclient::Response& r) -> core::Error {
    head = r;
    return {};
  };
  // At most installVerifyBodyLimit bytes are read; the stream ends there.
  static const core::Error errLimit = core::NewError("answer body limit reached");
  handler.OnChunk = [&body](std::string_view chunk) -> core::Error {
    // Cannot wrap below zero, because body never grows past the limit. With 4,194,300 bytes held,
    // room is 4: a 10-byte chunk adds 4 bytes and ends the stream with errLimit.
    const size_t room = static_cast<size_t>(installVerifyBodyLimit) - body.size();
    body.append(chunk.substr(0, room));
    return chunk.size() >= room ? errLimit : core::Error{};
  };
  auto resp = client.Stream(reqCtx, req, handler);
  // Reaching the limit is a normal end of the body, not a failure. head is set by then, since
  // OnResponse runs before the first chunk.
  if (!resp && resp.error().Is(errLimit)) resp = *head;
  // Without a head the request itself failed; with one, a read error is left to the branches
  // below.
  if (!head) return core::Errorf("app answer request: {}", resp ? core::NewError("no reply") : resp.error());
  if (head->StatusCode < 200 || head->StatusCode > 299) {
    std::string_view text(body);
    if (text.size() > installVerifyErrorBodyLimit) text = text.substr(0, installVerifyErrorBodyLimit);
    return core::Errorf("app answer returned HTTP {}: {}", head->StatusCode, core::TrimSpace(text));
  }
  // Compared as a lowercase prefix, so a parameter such as "; charset=utf-8" does not matter.
  if (core::ToLower(head->Headers.Get("Content-Type")).starts_with("text/event-stream")) {
    return verifyInstallerAnswerSSE(body, resp ? core::Error{} : resp.error());
  }
  // A JSON reply counts only when read to its end or to the limit, unlike a stream, whose complete
  // lines are examined first.
  if (!resp) return core::Errorf("decode app answer: {}", resp.error());
  answerReply answer;
  if (core::Error err = decodeFirst(body, answer)) return core::Errorf("decode app answer: {}", err);
  if (core::TrimSpace(answer.Answer).empty()) return core::NewError("app answer was empty");
  return {};
}

core::Error requestInstallerAppShutdown(const core::Context& ctx, const std::string& endpoint,
                                        const installVerifyTiming& timing) {
  const httpclient::Client client = boundedClient(timing.shutdown, installVerifyShutdownBodyLimit);
  httpclient::Request req;
  req.Method = "POST";
  req.URL = endpoint;
  req.Body = std::string("{}");
  setInstallerLocalMutationHeaders(req);
  auto resp = client.Do(ctx, req);
  if (!resp) return core::Errorf("request verified app shutdown: {}", resp.error());
  shutdownReply reply;
  // Decoded before the status is looked at, so an error page that is not JSON is reported as a
  // decoding failure without its HTTP status.
  if (core::Error err = decodeFirst(resp->Body, reply)) return core::Errorf("decode verified app shutdown: {}", err);
  if (resp->StatusCode < 200 || resp->StatusCode > 299 || !reply.ShuttingDown || reply.Qdrant != "stopped") {
    return core::Errorf("verified app shutdown returned HTTP {} with shutting_down={} and qdrant={}", resp->StatusCode,
                        reply.ShuttingDown, core::Quote(reply.Qdrant));
  }
  return {};
}

}  // namespace vemo::launcher
