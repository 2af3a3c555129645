// Working-note and connection drafts: a candidate note written from chosen
// sources, on this computer by the local generation model or by Connected AI
// after a single-use approval of the exact packet that would be sent. The
// first connected request answers the preview and a token and sends
// nothing; the approved request rebuilds the preview and spends the token
// against the digest of its JSON before the remote writer is called. The
// finished candidate is stored through addWorkingPattern.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/connections.h"
#include "internal/agent/working_knowledge.h"
#include "internal/agent/working_knowledge_json.h"
#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/httpserver/server.h"
#include "internal/learning/learning_json.h"
#include "internal/llm/llm.h"
#include "internal/server/connected_routes.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"

namespace vemo::server::library {

namespace {

// A connected draft sends this body twice: first with AllowConnected false to get the preview,
// then with it true and the ApprovalToken. The fields shown in the preview must be the same both
// times, because it is built again from them.
struct workingDraftRequest {
  std::string Topic;
  std::string Category;
  std::string Mode;
  std::vector<std::string> DocIDs;
  std::vector<std::string> Tags;
  bool AllowConnected = false;
  std::string ApprovalToken;
  std::string EvidenceBasis;
  int64_t ImportJobID = 0;
};
// The document the connection starts from is named in the route's path; the body carries only the
// related ones.
struct connectionDraftRequest {
  std::string Mode;
  std::vector<std::string> RelatedDocIDs;
  std::string Topic;
  std::string Category;
  bool AllowConnected = false;
  std::string ApprovalToken;
  std::string EvidenceBasis;
};
struct draftNoteReply {
  learning::Pattern Note;
};
// Nothing here clears NeedsConnectedApproval, so the caller can tell this reply, which asks for a
// decision, from a draftNoteReply with a finished note.
struct draftApprovalReply {
  bool NeedsConnectedApproval = true;
  connectedDraftPreviewResponse Preview;
};

}  // namespace
}  // namespace vemo::server::library

namespace vemo::core::json {
// These specialisations must be declared before readJSON or writeJSON is used with the types,
// which is why the server namespace is closed above and opened again below.
template <>
struct Record<server::library::workingDraftRequest> {
  static constexpr std::string_view Name = "workingDraftRequest";
  static auto Fields() {
    using T = server::library::workingDraftRequest;
    return std::tuple{Field("topic", &T::Topic),
                      Field("category", &T::Category),
                      Field("mode", &T::Mode),
                      Field("doc_ids", &T::DocIDs),
                      Field("tags", &T::Tags),
                      Field("allow_connected", &T::AllowConnected),
                      Field("approval_token", &T::ApprovalToken),
                      Field("evidence_basis", &T::EvidenceBasis),
                      Field("import_job_id", &T::ImportJobID)};
  }
};
template <>
struct Record<server::library::connectionDraftRequest> {
  static constexpr std::string_view Name = "connectionDraftRequest";
  static auto Fields() {
    using T = server::library::connectionDraftRequest;
    return std::tuple{Field("mode", &T::Mode),
                      Field("related_doc_ids", &T::RelatedDocIDs),
                      Field("topic", &T::Topic),
                      Field("category", &T::Category),
                      Field("allow_connected", &T::AllowConnected),
                      Field("approval_token", &T::ApprovalToken),
                      Field("evidence_basis", &T::EvidenceBasis)};
  }
};
template <>
struct Record<server::library::draftNoteReply> {
  static constexpr std::string_view Name = "draftNoteReply";
  static auto Fields() { return std::tuple{Field("note", &server::library::draftNoteReply::Note)}; }
};
template <>
struct Record<server::library::draftApprovalReply> {
  static constexpr std::string_view Name = "draftApprovalReply";
  static auto Fields() {
    using T = server::library::draftApprovalReply;
    return std::tuple{Field("needs_connected_approval", &T::NeedsConnectedApproval),
                      Field("preview", &T::Preview)};
  }
};
}  // namespace vemo::core::json

namespace vemo::server::library {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

constexpr std::string_view localProvider = "Private on this computer";

// An empty mode means local and " Connected " becomes "connected". An unknown word is returned as
// it is, and each handler decides what to do with it.
std::string draftMode(std::string_view mode) {
  std::string m = core::ToLower(core::TrimSpace(mode));
  return m.empty() ? "local" : m;
}

// The basis a draft rests on: general context is only for Connected AI.
std::string draftEvidenceBasis(bool connected, std::string_view basis) {
  // A local draft that asks for general context is not refused; it falls back to the sources
  // alone, as does any unrecognised basis.
  if (connected && core::EqualFold(core::TrimSpace(basis), agent::EvidenceSourcesGeneral))
    return std::string(agent::EvidenceSourcesGeneral);
  return std::string(agent::EvidenceSources);
}

// The approval steps of a connected draft. True when the route may go on
// to the writer; otherwise the reply (413, 500, the preview, 409) has been
// written.
bool approveConnectedDraft(Server& s, ResponseWriter& w, std::string_view kind, const connectedDraftPreview& preview,
                           bool allowConnected, std::string_view token) {
  // Checked on both requests before a token is issued or spent, so a preview refused here costs no
  // approval.
  if (core::Error err = validateConnectedDraftPreview(preview)) {
    httpserver::Error(w, err.message(), 413);
    return false;
  }
  if (!allowConnected) {
    auto issued = s.Connected->PreviewApproval(kind, preview);
    if (!issued) {
      httpserver::Error(w, "prepare connected preview: " + issued.error().message(), 500);
      return false;
    }
    draftApprovalReply reply;
    // Only the base part of the reply is assigned. The token goes into the reply and not into
    // preview, because the approved request must rebuild the same preview without knowing a token
    // inside it.
    static_cast<connectedDraftPreview&>(reply.Preview) = preview;
    reply.Preview.ApprovalToken = *issued;
    writeJSON(w, reply);
    // False is not a failure here: the preview is the answer, and the handler must stop before the
    // writer is called.
    return false;
  }
  // The preview passed in was built from the current request, so a topic or source changed after
  // the first step no longer matches the token and gets 409. The token is spent before drafting
  // starts, so a draft that fails afterwards needs a new preview.
  if (!s.Connected->ConsumePreviewApproval(kind, token, preview)) {
    httpserver::Error(w,
                      "Review the exact Connected AI request first. The preview expires after ten minutes and can "
                      "be used once.",
                      409);
    return false;
  }
  return true;
}

// Stores a drafted candidate and answers it; a failed draft of a request
// whose page has gone (or that was cancelled) writes nothing.
void finishDraft(Server& s, ResponseWriter& w, const Request& r, std::string_view action,
                 core::Result<learning::Pattern> candidate) {
  if (!candidate) {
    if (candidate.error().Is(core::ErrCanceled) || r.Context().Err()) return;
    writeConnectedError(w, action, candidate.error());
    return;
  }
  // Only a finished candidate reaches the store; an error from storing is answered by a different
  // writer than an error from drafting.
  auto stored = addWorkingPattern(s, r.Context(), std::move(*candidate));
  if (stored.err) {
    writeWorkingPatternError(w, stored.err);
    return;
  }
  writeJSON(w, draftNoteReply{std::move(stored.pattern)});
}

// Fills the fields both kinds of draft share. The caller must add category, operation and scope
// before asking for approval, since the token is tied to the whole preview. The values must come
// out the same on both requests, so anything that varies by itself, such as a time, would make
// every approval fail.
connectedDraftPreview previewOf(const draftWriter& writer, const agent::WorkingDraftPlan& plan) {
  connectedDraftPreview p;
  p.Provider = writer.Provider;
  p.Model = writer.Model;
  p.Topic = plan.Topic;
  p.EvidenceBasis = plan.EvidenceBasis;
  p.Sources = plan.Sources;
  p.RequestCount = 1;
  p.PayloadBytes = draftPreviewBytes(plan.Topic, plan.Sources);
  return p;
}

void handleWorkingDraft(Server& s, ResponseWriter& w, Request& r) {
  workingDraftRequest req;
  if (readJSON(r, req)) {
    httpserver::Error(w, "working knowledge details required", 400);
    return;
  }
  // Any mode other than "connected" drafts locally, so a mistyped one does not send the sources
  // out; handleConnectionDraft refuses such a mode instead.
  const bool connected = draftMode(req.Mode) == "connected";
  auto writer =
      chooseDraftWriter(s, w, r, connected, "Set up Connected AI in Settings before using it for a draft.");
  // chooseDraftWriter has already written the reply when it returns nothing.
  if (!writer) return;
  // There are two levels of result: an error stops the request with 409, while a success may still
  // be empty, which means an ordinary draft without an import behind it.
  auto importPlan = validateImportReview(s, req.ImportJobID, req.DocIDs);
  if (!importPlan) {
    httpserver::Error(w, importPlan.error().message(), 409);
    return;
  }
  // This must come before the writer is used: without an agent, chooseDraftWriter returns a local
  // writer whose Writer is null.
  if (!s.Agent) {
    httpserver::Error(w, "working knowledge drafts are unavailable", 503);
    return;
  }
  auto plan = agent::PrepareWorkingDraftWithBasis(*s.Agent, r.Context(), req.Topic, writer->Origin, writer->Provider,
                                                  writer->Model, draftEvidenceBasis(connected, req.EvidenceBasis),
                                                  req.DocIDs);
  if (!plan) {
    httpserver::Error(w, plan.error().message(), 400);
    return;
  }
  // The sources in the prepared plan are counted, not the ids sent. A "difference" resting on one
  // source is refused before any approval is asked for.
  if (comparisonCategory(req.Category) && plan->Sources.size() < 2) {
    httpserver::Error(w, "choose at least two supporting sources for this kind of candidate", 400);
    return;
  }
  plan->Category = req.Category;
  if (connected) {
    connectedDraftPreview preview = previewOf(*writer, *plan);
    preview.Category = req.Category;
    preview.ImportJobID = req.ImportJobID;
    std::string_view kind = "working_knowledge";
    // An import draft is approved under its own kind and takes its operation and scope from the
    // import plan. The kind depends on the request alone, so the token is issued and spent under
    // the same one.
    if (*importPlan) {
      kind = "import_enrichment";
      preview.Operation = (*importPlan)->Operation;
      preview.ConnectionScope = (*importPlan)->ConnectionScope;
      preview.ConnectionCategory = req.Category;
    } else {
      preview.Operation = "working_knowledge";
    }
    // Local drafts skip this step. For connected ones, nothing below runs until the token has been
    // accepted.
    if (!approveConnectedDraft(s, w, kind, preview, req.AllowConnected, req.ApprovalToken)) return;
  }
  // The draft is written while this argument is evaluated, so finishDraft receives either the
  // finished candidate or the error.
  finishDraft(s, w, r, "draft working knowledge",
              agent::DraftWorkingKnowledge(*s.Agent, r.Context(), *plan, writer->Writer.get(), req.Tags));
}

// Answers the suggestions for one document without choosing a writer or storing a note;
// handleConnectionDraft works them out again and does not take them from the caller.
void handleConnectionPlan(Server& s, ResponseWriter& w, Request& r) {
  if (!s.Agent) {
    httpserver::Error(w, "connection planning is unavailable", 503);
    return;
  }
  auto plan = agent::PrepareConnectionPlan(*s.Agent, r.Context(), r.PathValue("id"));
  if (!plan) {
    httpserver::Error(w, plan.error().message(), 400);
    return;
  }
  writeJSON(w, *plan);
}

// The steps follow handleWorkingDraft, but the sources come from the connection plan of the
// document in the path, narrowed by RelatedDocIDs, and there is no import to check.
void handleConnectionDraft(Server& s, ResponseWriter& w, Request& r) {
  connectionDraftRequest req;
  if (readJSON(r, req)) {
    httpserver::Error(w, "connection draft details required", 400);
    return;
  }
  if (!s.Agent || !s.Agent->Learning) {
    httpserver::Error(w, "connection drafts are unavailable", 503);
    return;
  }
  const std::string mode = draftMode(req.Mode);
  if (mode != "local" && mode != "connected") {
    httpserver::Error(w, "choose Private on this computer or Connected AI", 400);
    return;
  }
  const bool connected = mode == "connected";
  auto writer = chooseDraftWriter(s, w, r, connected,
                                  "Set up Connected AI in Settings before using it for a connection draft.");
  if (!writer) return;
  // The suggestions are worked out anew on every request.
  auto connections = agent::PrepareConnectionPlan(*s.Agent, r.Context(), r.PathValue("id"));
  if (!connections) {
    httpserver::Error(w, connections.error().message(), 400);
    return;
  }
  auto plan = agent::PrepareConnectionDraft(*connections, req.RelatedDocIDs, writer->Origin, writer->Provider,
                                            writer->Model, req.Topic, req.Category);
  if (!plan) {
    httpserver::Error(w, plan.error().message(), 400);
    return;
  }
  // Must be set before previewOf, which copies the basis into the preview the person approves.
  plan->EvidenceBasis = draftEvidenceBasis(connected, req.EvidenceBasis);
  if (connected) {
    connectedDraftPreview preview = previewOf(*writer, *plan);
    // Taken from the plan and not from the request, so the preview shows the category the writer
    // will be given.
    preview.Category = plan->Category;
    preview.Operation = "connections";
    preview.ConnectionScope = "selected_sources";
    preview.ConnectionCategory = plan->Category;
    if (!approveConnectedDraft(s, w, "connection", preview, req.AllowConnected, req.ApprovalToken)) return;
  }
  // The request has no tags field, so the candidate is drafted with an empty tag list.
  finishDraft(s, w, r, "draft source connection",
              agent::DraftConnectionKnowledge(*s.Agent, r.Context(), *plan, writer->Writer.get(), {}));
}

}  // namespace

// These categories relate sources to one another, so handleWorkingDraft asks for at least two. "
// Difference " counts as one; an empty category does not.
bool comparisonCategory(std::string_view category) {
  const std::string c = core::ToLower(core::TrimSpace(category));
  return c == "agreement" || c == "connection" || c == "difference" || c == "contradiction";
}

std::optional<draftWriter> chooseDraftWriter(Server& s, ResponseWriter& w, const Request& r, bool connected,
                                             std::string_view missingKey) {
  draftWriter d;
  if (!connected) {
    d.Provider = localProvider;
    d.Model = s.Cfg.GenModel;
    d.Origin = agent::OriginLocalModel;
    if (s.Agent) d.Writer = s.Agent->LLM;
    return d;
  }
  // Only the connected branch is limited to requests from this computer; a local draft passes
  // without this check.
  if (!requireLoopback(w, r)) return std::nullopt;
  if (!s.Connected) {
    httpserver::Error(w, "Connected AI is not available in this build", 503);
    return std::nullopt;
  }
  // The writer and its status come from one call, so the provider and model shown in the preview
  // describe the writer that will be used. A missing writer is answered with the caller's own
  // wording.
  auto [remote, status] = s.Connected->Writer();
  if (!remote) {
    httpserver::Error(w, missingKey, 409);
    return std::nullopt;
  }
  d.Provider = status.Provider;
  d.Model = status.Model;
  d.Origin = agent::OriginConnectedModel;
  d.Connected = true;
  // The handlers pass on only the raw pointer from Writer.get(), so the returned draftWriter must
  // live until the draft is finished.
  d.Writer = std::move(remote);
  return d;
}

// The handlers read the {id} part of the path through PathValue("id"), so the two names must stay
// the same.
void registerDraftRoutes(Server& s, const routeAdder& add) {
  add("POST /api/working-notes/draft", [&s](ResponseWriter& w, Request& r) { handleWorkingDraft(s, w, r); });
  add("POST /api/docs/{id}/connections/plan", [&s](ResponseWriter& w, Request& r) { handleConnectionPlan(s, w, r); });
  add("POST /api/docs/{id}/connections/draft",
      [&s](ResponseWriter& w, Request& r) { handleConnectionDraft(s, w, r); });
}

}  // namespace vemo::server::library
