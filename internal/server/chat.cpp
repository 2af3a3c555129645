/*
 * Answers one chat question, either as a stream of events or as a single JSON reply. handleChat
 * turns the request into engine options, passes the Connected AI checks if they apply, and then
 * takes one of three paths: a request that carries an approval, a single reply, or an ordinary
 * stream. The paths differ mainly in when the response starts, because an HTTP status can no
 * longer change after that. A preview approved in one request is issued by issueChatApproval and
 * spent by consumeChatApproval in a later one.
 */
#include "internal/server/chat.h"

#include <atomic>

#include "internal/agent/agent.h"
#include "internal/core/strings.h"
#include "internal/learning/policy_store.h"
#include "internal/server/connected_routes.h"
#include "internal/server/server.h"

namespace vemo::server {
namespace {

struct chatTurn {
  std::string Role;
  std::string Text;
};
// UseConnected alone can bring back a preview that needs approval. The follow-up request sets
// AllowConnected as well and carries the preview's token in ApprovalToken.
struct chatRequest {
  std::string Message;
  std::vector<chatTurn> History;
  bool AllowGeneral = false;
  bool UseConnected = false;
  bool AllowConnected = false;
  std::string ApprovalToken;
  bool KeepWaiting = false;
};

constexpr std::string_view kApprovalRefused =
    "Review the exact Connected AI request first. The preview expires after ten minutes and can be used once.";
// Sent as the answer text of a final frame, because the stream is already open when this failure
// shows up.
constexpr std::string_view kPreviewFailed =
    "Could not prepare this Connected AI preview. Nothing was sent; please try again.";

}  // namespace
}  // namespace vemo::server

namespace vemo::core::json {
// These specialisations have to be declared before handleChat makes readJSON use them, which is
// why the server namespace is closed and opened again around them.
template <>
struct Record<server::chatTurn> {
  static constexpr std::string_view Name = "Turn";
  static auto Fields() {
    return std::tuple{Field("role", &server::chatTurn::Role), Field("text", &server::chatTurn::Text)};
  }
};
template <>
struct Record<server::chatRequest> {
  static constexpr std::string_view Name = "chatRequest";
  static auto Fields() {
    using T = server::chatRequest;
    return std::tuple{Field("message", &T::Message),
                      Field("history", &T::History),
                      Field("allow_general", &T::AllowGeneral),
                      Field("use_connected", &T::UseConnected),
                      Field("allow_connected", &T::AllowConnected),
                      Field("approval_token", &T::ApprovalToken),
                      Field("keep_waiting", &T::KeepWaiting)};
  }
};
}  // namespace vemo::core::json

namespace vemo::server {

// Without an engine or its policies the mode is "guided", giving for instance "guided, answered on
// this computer".
std::string Server::zuQuestionMode(bool connected) const {
  std::string mode = "guided";
  if (Agent && Agent->Policies) mode = Agent->Policies->Get().NormalizedEvidenceMode();
  return mode + (connected ? ", asked with Connected AI" : ", answered on this computer");
}

void Server::handleChat(httpserver::ResponseWriter& w, httpserver::Request& r) {
  chatRequest in;
  // readJSON returns an error, so true means the body could not be read.
  if (readJSON(r, in) || core::TrimSpace(in.Message).empty()) {
    httpserver::Error(w, "message required", 400);
    return;
  }
  std::vector<agent::Turn> history;
  // Keeps the newest turns: with 15 sent and a limit of 12, from is 3 and turns 3 to 14 are
  // copied. The comparison comes first because the unsigned subtraction would wrap for a short
  // history.
  size_t from = in.History.size() > maxChatHistoryTurns ? in.History.size() - maxChatHistoryTurns : 0;
  for (size_t i = from; i < in.History.size(); i++) history.push_back({in.History[i].Role, in.History[i].Text});

  // Runs before the Connected AI checks, so a question refused below has already been noted. The
  // result is dropped on purpose: a failed notice does not stop the chat.
  if (zuNotice) (void)zuNotice(r.Context(), "question", in.Message, zuQuestionMode(in.UseConnected));

  agent::AnswerOptions opts;
  opts.AllowGeneral = in.AllowGeneral;
  opts.KeepWaiting = in.KeepWaiting;
  opts.LocalAnswerBudget = chatLocalAnswerBudget;
  opts.ConnectedAnswerBudget = chatConnectedAnswerBudget;
  opts.HeartbeatInterval = chatHeartbeatInterval;

  // Counted up here and down in the destructor of running, so every return below leaves
  // activeChats balanced.
  activeChats.fetch_add(1);
  struct Running {
    std::atomic<int32_t>& n;
    ~Running() { n.fetch_sub(1); }
  } running{activeChats};

  // These checks all run before any output, so each refusal can still carry its own status.
  if (in.UseConnected) {
    if (static_cast<int64_t>(in.Message.size()) > maxConnectedQuestionBytes) {
      httpserver::Error(
          w, core::Errorf("Connected AI questions must be under {} characters", maxConnectedQuestionBytes).message(),
          413);
      return;
    }
    if (!requireLoopback(w, r)) return;
    if (!Connected) {
      httpserver::Error(w, "Connected AI is not available in this build", 503);
      return;
    }
    auto [writer, status] = Connected->Writer();
    if (!writer) {
      httpserver::Error(w, "Add your OpenAI API key in Settings before using Connected AI.", 409);
      return;
    }
    opts.Writer = std::move(writer);
    opts.ConnectedRequested = true;
    opts.ConnectedProvider = status.Provider;
    opts.ConnectedModel = status.Model;
  }

  // No engine: every question gets the engine's empty reply.
  agent::Agent fallback;
  // fallback has to live as long as this reference, so it is declared in the same scope.
  const agent::Agent& engine = Agent ? *Agent : fallback;
  const bool canFlush = !chatSingleReply;
  const core::Context& ctx = r.Context();

  // The stream flags change only on this request's thread.
  bool started = false;
  bool failed = false;
  // The first frame opens the stream if nothing has yet. After one failed write the later frames
  // are skipped, while the engine call itself runs on.
  auto frame = [&](const auto& v) {
    if (failed) return;
    if (!started) {
      httpserver::StartEventStream(w);
      started = true;
    }
    if (writeChatSSEEvent(w, v)) failed = true;
  };

  if (in.UseConnected && in.AllowConnected) {
    // The engine asks for the approval on its own task.
    auto asked = std::make_shared<std::atomic<bool>>(false);
    // Atomic because the engine's task writes them and this thread reads them. The callback holds
    // its own shared references, so it does not depend on these local variables.
    auto accepted = std::make_shared<std::atomic<bool>>(false);
    opts.ConnectedApproval = [this, asked, accepted, token = in.ApprovalToken](const agent::ConnectedPreview& p) {
      asked->store(true);
      bool ok = consumeChatApproval(p, token);
      accepted->store(ok);
      return ok;
    };
    // Events are held back until the approval is accepted, since the first frame would fix the
    // status and a refusal could no longer be sent as 409. Events dropped before that are not sent
    // later.
    agent::Emit emit = [&](std::string_view kind, std::string_view text) {
      if (!canFlush || !accepted->load()) return;
      frame(chatEventFrame{std::string(text), std::string(kind)});
    };
    agent::Reply reply = engine.AnswerWithOptions(ctx, in.Message, std::move(history), std::move(opts), emit);
    // Refused only if the engine really asked. If it answered without asking, the reply goes out
    // in the normal way.
    if (asked->load() && !accepted->load()) {
      httpserver::Error(w, kApprovalRefused, 409);
      return;
    }
    if (ctx.Err()) return;
    if (canFlush) {
      frame(chatFinalFrame{std::move(reply)});
    } else {
      writeJSON(w, reply);
    }
    return;
  }

  if (!canFlush) {
    agent::Reply reply = engine.AnswerWithOptions(ctx, in.Message, std::move(history), std::move(opts), nullptr);
    // Nothing has been written yet on this path, so the failure can be a plain 500.
    if (auto err = issueChatApproval(reply)) {
      httpserver::Error(w, "prepare Connected AI preview: " + err.message(), 500);
      return;
    }
    writeJSON(w, reply);
    return;
  }

  httpserver::StartEventStream(w);
  started = true;
  agent::Emit emit = [&](std::string_view kind, std::string_view text) {
    frame(chatEventFrame{std::string(text), std::string(kind)});
  };
  agent::Reply reply = engine.AnswerWithOptions(ctx, in.Message, std::move(history), std::move(opts), emit);
  if (ctx.Err()) return;
  // The replacement starts from an empty reply, so the preview and the request for permission are
  // gone and the page has nothing to approve. Only the trace, evidence mode and resource summary
  // are carried over.
  if (issueChatApproval(reply)) {
    agent::Reply substitute;
    substitute.Answer = std::string(kPreviewFailed);
    substitute.Trace = std::move(reply.Trace);
    substitute.EvidenceMode = std::move(reply.EvidenceMode);
    substitute.ResourceSummary = std::move(reply.ResourceSummary);
    reply = std::move(substitute);
  }
  frame(chatFinalFrame{std::move(reply)});
}

}  // namespace vemo::server
