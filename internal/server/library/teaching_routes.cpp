// The Teach screen's routes: the rulebook (read, save as a new version,
// switch the evidence mode in place, list, read and roll back versions),
// pending proposals (approve or decline), lessons (list, remove) and the
// review of working-knowledge notes (list, edit, validate, pause, resume,
// remove). The stores do the work; the routes decode, order the calls,
// pick the status and tell the guide about instructions.
#include <algorithm>
#include <mutex>
#include <optional>
#include <span>

#include "internal/agent/agent.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/strconv.h"
#include "internal/httpserver/server.h"
#include "internal/learning/learning.h"
#include "internal/learning/learning_json.h"
#include "internal/learning/policy_store.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"

namespace vemo::server::library {

namespace {

// Body of the evidence-mode PATCH. The route passes the string on as it came, so SetEvidenceMode
// alone decides which modes are valid.
struct evidenceModeRequest {
  std::string EvidenceMode;
};
struct rollbackRequest {
  int64_t Version = 0;
};
// Answers both decisions on a proposal: true after an approval, false after a decline. False is
// therefore not a failure; failures go out as an error status with text.
struct approvedReply {
  bool Approved = false;
};
// Shared by three routes: lesson removal, note validation and note removal. Despite the name,
// Status can also be "validated".
struct removedStatusReply {
  std::string Status;
  // Filled only when a note is removed, from the outcome the store reports. The other two routes
  // leave it empty.
  std::string Message;
};
// The edit of a note. Its six fields go to UpdatePatternReview in one call, next to the id from
// the path.
struct patternEditRequest {
  std::string Topic;
  std::string Text;
  std::string ReviewNote;
  std::string Category;
  int64_t OwnerConfidence = 0;
  std::vector<std::string> Tags;
};
// The default value has a use of its own: the validate route falls back to it when the body does
// not decode.
struct patternValidateRequest {
  std::string ReviewNote;
  std::string Category;
  int64_t OwnerConfidence = 0;
};

}  // namespace
}  // namespace vemo::server::library

namespace vemo::core::json {
// The Record specializations have to stand in the namespace of the primary template and before the
// handlers that encode or decode these types. That is why the file closes its own namespace here
// and opens it again below.
template <>
struct Record<server::library::evidenceModeRequest> {
  static constexpr std::string_view Name = "evidenceModeRequest";
  static auto Fields() { return std::tuple{Field("evidence_mode", &server::library::evidenceModeRequest::EvidenceMode)}; }
};
template <>
struct Record<server::library::rollbackRequest> {
  static constexpr std::string_view Name = "rollbackRequest";
  static auto Fields() { return std::tuple{Field("version", &server::library::rollbackRequest::Version)}; }
};
template <>
struct Record<server::library::approvedReply> {
  static constexpr std::string_view Name = "approvedReply";
  static auto Fields() { return std::tuple{Field("approved", &server::library::approvedReply::Approved)}; }
};
template <>
struct Record<server::library::removedStatusReply> {
  static constexpr std::string_view Name = "removedStatusReply";
  static auto Fields() {
    using T = server::library::removedStatusReply;
    // With OmitEmpty an empty message drops the key, so a removed lesson answers
    // {"status":"removed"} alone.
    return std::tuple{Field("status", &T::Status), Field("message", &T::Message, OmitEmpty)};
  }
};
template <>
struct Record<server::library::patternEditRequest> {
  static constexpr std::string_view Name = "patternEditRequest";
  static auto Fields() {
    using T = server::library::patternEditRequest;
    return std::tuple{Field("topic", &T::Topic),
                      Field("text", &T::Text),
                      Field("review_note", &T::ReviewNote),
                      Field("category", &T::Category),
                      Field("owner_confidence", &T::OwnerConfidence),
                      Field("tags", &T::Tags)};
  }
};
template <>
struct Record<server::library::patternValidateRequest> {
  static constexpr std::string_view Name = "patternValidateRequest";
  static auto Fields() {
    using T = server::library::patternValidateRequest;
    return std::tuple{Field("review_note", &T::ReviewNote), Field("category", &T::Category),
                      Field("owner_confidence", &T::OwnerConfidence)};
  }
};
}  // namespace vemo::core::json

namespace vemo::server::library {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// Null when the server has no agent or the agent has no rulebook store. The pointer is borrowed:
// the agent keeps the ownership, so callers must not delete it.
learning::PolicyStore* policyStoreOf(const Server& s) { return s.Agent ? s.Agent->Policies.get() : nullptr; }
// Null in the same two cases. The list routes turn null into an empty list, while the routes that
// change something turn it into an error.
learning::Learning* learningOf(const Server& s) { return s.Agent ? s.Agent->Learning.get() : nullptr; }

// The rulebook routes answer 503 without a rulebook store (the launcher
// always gives one; a server built without it has nothing to serve).
learning::PolicyStore* requirePolicies(const Server& s, ResponseWriter& w) {
  learning::PolicyStore* p = policyStoreOf(s);
  // The 503 is written here, so a caller that gets null must return without writing a second
  // answer.
  if (!p) httpserver::Error(w, "policy service is unavailable", 503);
  return p;
}

// While what was taught needs repair, a teaching change could only fail in
// the store's words: refused up front in the person's (409).
bool refuseTeachingWhileUnhealthy(const Server& s, ResponseWriter& w) {
  // False means nothing was written and the caller goes on; true means the 409 is already out and
  // the caller must stop.
  if (!teachingNeedsRepair(s)) return false;
  // The log gets the technical cause, the person gets the prepared sentence. The dereference needs
  // an agent with a learning store, so teachingNeedsRepair may be true only when both exist.
  core::Logf("teaching change refused: learning persistence is unhealthy: {}",
             s.Agent->Learning->PersistenceError().message());
  httpserver::Error(w, std::string(attentionTeachingRefusal), 409);
  return true;
}

// The learning store for a change: 503 without one, refused while it needs
// repair.
learning::Learning* requireLearning(const Server& s, ResponseWriter& w) {
  learning::Learning* l = learningOf(s);
  // Tested before the health check, so a missing store answers 503 and not 409. Null from either
  // test means that the reply has been written.
  if (!l) {
    httpserver::Error(w, "learning service is unavailable", 503);
    return nullptr;
  }
  if (refuseTeachingWhileUnhealthy(s, w)) return nullptr;
  return l;
}

// The three lists as they come; an empty store answers [].
template <class T>
void writeList(ResponseWriter& w, const std::vector<T>& items) {
  writeJSON(w, items);
}

}  // namespace

learning::SourceVersionLookup currentSourceVersionLookup(const Server& s) {
  // The manifest is chosen once, when the lookup is built; a manifest the server gets later is not
  // seen. The lambda holds its own shared_ptr, so the manifest lives at least as long as the
  // lookup.
  std::shared_ptr<indexer::Manifest> manifest = s.Indexer ? s.Indexer->Manifest : nullptr;
  return [manifest](std::string_view docID) -> std::optional<std::string> {
    // No manifest and an unknown document both give nullopt, so the caller cannot tell the two
    // apart.
    if (!manifest) return std::nullopt;
    auto rec = manifest->Get(docID);
    if (!rec) return std::nullopt;
    // The recorded hash serves as the version: a document whose recorded hash changed has a
    // different version from then on.
    return rec->Hash;
  };
}

// Has three outcomes: an error when the store is missing or unhealthy, an empty optional when no
// pending proposal has this id, else the proposal itself. The approval route answers them with
// 500, with 404, and by going on.
core::Result<std::optional<learning::Proposal>> healthyPendingProposal(const learning::Learning* store,
                                                                       std::string_view id) {
  if (!store) return std::unexpected(core::NewError("learning service is unavailable"));
  // Comes before the search, so an unhealthy store is reported as such and not as a proposal that
  // was not found.
  if (core::Error err = store->PersistenceError()) return std::unexpected(core::Errorf("learning persistence is unhealthy: {}", err));
  for (auto& p : store->PendingProposals()) {
    if (p.ID == id) return std::optional<learning::Proposal>(std::move(p));
  }
  // Success with nothing in it. Returning an error here would turn the route's 404 into a 500.
  return std::optional<learning::Proposal>{};
}

learning::PatternResult addWorkingPattern(Server& s, const core::Context& ctx, learning::Pattern pattern) {
  learning::Learning* store = learningOf(s);
  if (!store) return {{}, core::NewError("learning service is unavailable")};
  // Held until AddPattern has returned, so additions made through this function run one after the
  // other, and also apart from other code that takes the same lock.
  std::lock_guard lock(s.workingNotesLock());
  return store->AddPattern(ctx, std::move(pattern));
}

void writeWorkingPatternError(ResponseWriter& w, const core::Error& err) { httpserver::Error(w, err.message(), 500); }

// The handlers keep a reference to the server, so it must outlive the routes registered here. The
// rulebook store is looked up again on each request, not once at registration.
void registerRulebookRoutes(Server& s, const routeAdder& add) {
  add("GET /api/policy", [&s](ResponseWriter& w, Request&) {
    if (auto* p = requirePolicies(s, w)) writeJSON(w, p->Get());
  });
  add("PUT /api/policy", [&s](ResponseWriter& w, Request& r) {
    learning::PolicyStore* store = requirePolicies(s, w);
    if (!store) return;
    learning::Policy next;
    // readJSON returns an error, so a true condition means failure. The body is decoded into a
    // local first: a body that does not decode never reaches the store.
    if (core::Error err = readJSON(r, next)) {
      httpserver::Error(w, "invalid policy json: " + err.message(), 400);
      return;
    }
    auto res = store->Update(std::move(next));
    if (res.err) {
      // A rulebook refused for its own content is the sender's fault; a
      // store that cannot change is the server's.
      httpserver::Error(w, res.err.message(), res.err.Is(learning::ErrPolicyRefused) ? 400 : 500);
      return;
    }
    writeJSON(w, res.policy);
  });
  add("PATCH /api/policy/evidence-mode", [&s](ResponseWriter& w, Request& r) {
    learning::PolicyStore* store = requirePolicies(s, w);
    if (!store) return;
    evidenceModeRequest req;
    if (readJSON(r, req)) {
      httpserver::Error(w, "evidence_mode required", 400);
      return;
    }
    auto res = store->SetEvidenceMode(req.EvidenceMode);
    if (res.err) {
      // The status depends on the wording of the error: a text with "invalid evidence_mode" in it
      // answers 400, any other 500. Changing that phrase in the store would turn a bad request
      // into a server error.
      const std::string text = res.err.message();
      httpserver::Error(w, text, text.find("invalid evidence_mode") != std::string::npos ? 400 : 500);
      return;
    }
    writeJSON(w, res.policy);
  });
  add("GET /api/policy/versions", [&s](ResponseWriter& w, Request&) {
    learning::PolicyStore* store = requirePolicies(s, w);
    if (!store) return;
    // No saved version answers null, not [].
    std::optional<std::vector<learning::VersionInfo>> versions;
    if (auto v = store->Versions(); !v.empty()) versions = std::move(v);
    writeJSON(w, versions);
  });
  add("GET /api/policy/versions/{version}", [&s](ResponseWriter& w, Request& r) {
    learning::PolicyStore* store = requirePolicies(s, w);
    if (!store) return;
    // Two different refusals follow: "abc" is no number and answers 400, while a number such as 7
    // that the store cannot return answers 404.
    auto n = core::Atoi(r.PathValue("version"));
    if (!n) {
      httpserver::Error(w, "version required", 400);
      return;
    }
    auto p = store->Version(*n);
    if (!p) {
      httpserver::Error(w, p.error().message(), 404);
      return;
    }
    writeJSON(w, *p);
  });
  add("POST /api/policy/rollback", [&s](ResponseWriter& w, Request& r) {
    learning::PolicyStore* store = requirePolicies(s, w);
    if (!store) return;
    rollbackRequest req;
    if (readJSON(r, req)) {
      httpserver::Error(w, "version required", 400);
      return;
    }
    auto res = store->Rollback(req.Version);
    if (res.err) {
      httpserver::Error(w, res.err.message(), 404);
      return;
    }
    writeJSON(w, res.policy);
  });
}

// The lookup comes in by reference, but the handlers below capture a copy. They need one, because
// the caller's lookup is a local that is gone when the first request arrives.
void registerTeachingRoutes(Server& s, const routeAdder& add,
                            const learning::SourceVersionLookup& currentSourceVersion) {
  add("GET /api/proposals", [&s](ResponseWriter& w, Request&) {
    learning::Learning* store = learningOf(s);
    // A missing store and a store without proposals look the same to the page. Reading is not
    // refused while the store needs repair; only changes are.
    writeList(w, store ? store->PendingProposals() : std::vector<learning::Proposal>{});
  });
  add("POST /api/proposals/{id}/{action}", [&s, currentSourceVersion](ResponseWriter& w, Request& r) {
    // Stands before the lock, so a request that is refused anyway does not wait for another
    // decision to finish.
    if (refuseTeachingWhileUnhealthy(s, w)) return;
    // One decision at a time, the reply included.
    std::lock_guard decision(s.proposalMu);
    const core::Context& ctx = r.Context();
    const std::string id = r.PathValue("id");
    // Only the exact word "approve" approves; another word in the path takes the decline branch.
    const bool approve = r.PathValue("action") == "approve";
    learning::Learning* store = learningOf(s);
    // Copied out before Resolve runs, because the guide is told about the lesson only afterwards.
    std::string kind, summary;
    if (approve) {
      auto pending = healthyPendingProposal(store, id);
      if (!pending) {
        httpserver::Error(w, pending.error().message(), 500);
        return;
      }
      if (!*pending) {
        httpserver::Error(w, "proposal not found", 404);
        return;
      }
      // Refers into the local result and not into the store, so it stays valid while Resolve
      // changes the store's list.
      const learning::Proposal& p = **pending;
      // A policy proposal is finished inside this block: it changes the rulebook, resolves the
      // proposal and returns, so it reaches neither the common Resolve nor the notice to the
      // guide.
      if (p.Kind == "policy") {
        if (!p.Policy) {
          httpserver::Error(w, "policy proposal has no policy", 400);
          return;
        }
        learning::PolicyStore* policies = policyStoreOf(s);
        if (!policies) {
          httpserver::Error(w, "policy service is unavailable", 503);
          return;
        }
        // The rulebook is changed first. If that fails, the proposal has not been resolved and can
        // be approved again.
        if (auto change = policies->UpdateIfChanged(*p.Policy); change.err) {
          httpserver::Error(w, change.err.message(), 500);
          return;
        }
        // The rulebook change stays when removing the proposal fails.
        if (auto res = store->Resolve(ctx, p.ID, true); res.err) {
          httpserver::Error(w, res.err.message(), 500);
          return;
        }
        writeJSON(w, approvedReply{true});
        return;
      }
      kind = p.Kind;
      summary = p.Summary;
    } else if (store) {
      // Resolve returns no proposal for a decline: note what it was first.
      for (const auto& p : store->PendingProposals()) {
        // When no proposal matches, kind stays empty, no notice follows, and Resolve below decides
        // what the unknown id means.
        if (p.ID == id) {
          kind = p.Kind;
          summary = p.Summary;
          break;
        }
      }
    }
    // Only a decline can get here without a store; an approval has already answered 500 through
    // healthyPendingProposal.
    if (!store) {
      httpserver::Error(w, "learning service is unavailable", 404);
      return;
    }
    // Resolve takes a span, which owns nothing, so the one-element array has to be a named local
    // that lives through the call.
    const learning::SourceVersionLookup lookups[] = {currentSourceVersion};
    if (auto res = store->Resolve(ctx, id, approve, std::span<const learning::SourceVersionLookup>(lookups));
        res.err) {
      httpserver::Error(w, res.err.message(), 404);
      return;
    }
    // Sent after Resolve succeeded, so the guide does not hear of a decision that failed. An
    // approved lesson is announced as "added", a refused one as "declined"; other kinds are not
    // announced.
    if (kind == "lesson") s.zuNoticeInstruction(ctx, summary, approve ? "added" : "declined");
    writeJSON(w, approvedReply{approve});
  });

  add("GET /api/lessons", [&s](ResponseWriter& w, Request&) {
    learning::Learning* store = learningOf(s);
    writeList(w, store ? store->List() : std::vector<learning::Lesson>{});
  });
  add("DELETE /api/lessons/{id}", [&s](ResponseWriter& w, Request& r) {
    learning::Learning* store = requireLearning(s, w);
    if (!store) return;
    const std::string id = r.PathValue("id");
    // The text is copied before the deletion because the notice needs it when the lesson is
    // already gone. Unset means that no lesson has this id.
    std::optional<std::string> text;
    for (const auto& l : store->List()) {
      if (l.ID == id) {
        text = l.Text;
        break;
      }
    }
    // Only a lesson the list holds is removed and said to be: the page
    // takes this answer to a second press as the lesson already gone.
    if (!text) {
      httpserver::Error(w, std::string(noSuchLesson), 404);
      return;
    }
    if (core::Error err = store->DeleteLesson(id)) {
      httpserver::Error(w, err.message(), 500);
      return;
    }
    s.zuNoticeInstruction(r.Context(), *text, "retired");
    writeJSON(w, removedStatusReply{"removed", ""});
  });

  add("GET /api/patterns", [&s](ResponseWriter& w, Request&) {
    learning::Learning* store = learningOf(s);
    writeList(w, store ? store->ListPatterns() : std::vector<learning::Pattern>{});
  });
  add("PUT /api/patterns/{id}", [&s](ResponseWriter& w, Request& r) {
    learning::Learning* store = requireLearning(s, w);
    if (!store) return;
    patternEditRequest req;
    if (readJSON(r, req)) {
      httpserver::Error(w, "working knowledge details required", 400);
      return;
    }
    // The six values are handed over together, so the page should send the whole note and not just
    // the field that changed. An error from the store answers 400.
    auto res = store->UpdatePatternReview(r.Context(), r.PathValue("id"), req.Topic, req.Text, req.ReviewNote,
                                          req.Category, req.OwnerConfidence, req.Tags);
    if (res.err) {
      httpserver::Error(w, res.err.message(), 400);
      return;
    }
    writeJSON(w, res.pattern);
  });
  add("POST /api/patterns/{id}/validate", [&s, currentSourceVersion](ResponseWriter& w, Request& r) {
    learning::Learning* store = requireLearning(s, w);
    if (!store) return;
    // A missing or unreadable body validates with the note's own values.
    patternValidateRequest req;
    // The reset matters: decoding may have filled some fields before it failed, and those must not
    // reach the store as a review.
    if (readJSON(r, req)) req = patternValidateRequest{};
    const learning::SourceVersionLookup lookups[] = {currentSourceVersion};
    if (core::Error err = store->ValidatePatternReview(r.PathValue("id"), req.ReviewNote, req.Category,
                                                       req.OwnerConfidence,
                                                       std::span<const learning::SourceVersionLookup>(lookups))) {
      httpserver::Error(w, err.message(), 404);
      return;
    }
    writeJSON(w, removedStatusReply{"validated", ""});
  });
  // The outer lambda fixes the direction and returns the handler. The flag is captured by value,
  // since the outer call is long over when a request comes in.
  auto pauseOrResume = [&s](bool pause) {
    return [&s, pause](ResponseWriter& w, Request& r) {
      learning::Learning* store = requireLearning(s, w);
      if (!store) return;
      const std::string id = r.PathValue("id");
      auto res = pause ? store->PausePattern(id) : store->ResumePattern(id);
      if (res.err) {
        httpserver::Error(w, res.err.message(), 400);
        return;
      }
      writeJSON(w, res.pattern);
    };
  };
  add("POST /api/patterns/{id}/pause", pauseOrResume(true));
  add("POST /api/patterns/{id}/resume", pauseOrResume(false));
  add("DELETE /api/patterns/{id}", [&s, currentSourceVersion](ResponseWriter& w, Request& r) {
    learning::Learning* store = requireLearning(s, w);
    if (!store) return;
    const std::string id = r.PathValue("id");
    // Looked up first so that an unknown id answers 404; an error from RejectPattern itself
    // answers 500.
    const std::vector<learning::Pattern> notes = store->ListPatterns();
    if (std::none_of(notes.begin(), notes.end(), [&id](const learning::Pattern& p) { return p.ID == id; })) {
      httpserver::Error(w, std::string(noSuchNote), 404);
      return;
    }
    // RejectPattern fills this in, and its message is passed to the page with the status.
    learning::PatternRemovalOutcome outcome;
    if (core::Error err = store->RejectPattern(id, currentSourceVersion, &outcome)) {
      httpserver::Error(w, err.message(), 500);
      return;
    }
    writeJSON(w, removedStatusReply{"removed", outcome.Message});
  });
}

void registerKnowledgeRoutes(Server& s, const routeAdder& add) {
  // One lookup is built for the teaching routes at registration. It is a local, and the handlers
  // that need it keep copies.
  const learning::SourceVersionLookup currentSourceVersion = currentSourceVersionLookup(s);
  registerRulebookRoutes(s, add);
  registerTeachingRoutes(s, add, currentSourceVersion);
  registerDraftRoutes(s, add);
  registerLinksRoutes(s, add);
}

}  // namespace vemo::server::library
