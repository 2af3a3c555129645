// The links view of one source: its manifest record as the person sees it,
// the text of its summary point, the related-document and contradiction
// suggestions stored on that point, each checked against the current
// library, and the working-knowledge notes that cite it. The view only
// reads; a stored list that cannot be read fails the whole view.
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/machine_connection.h"
#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/core/strings.h"
#include "internal/httpserver/server.h"
#include "internal/indexer/manifest_json.h"
#include "internal/learning/learning.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace vemo::server::library {

namespace {

// One note citing the document.
struct patRef {
  std::string ID;
  std::string Topic;
  std::string Status;
};

// The whole answer of the route. Overview, Related and Contradicts stay empty when the source has
// no summary point, and that is still a successful answer, not an error.
struct docLinksReply {
  indexer::DocRecord Doc;
  std::string Overview;
  std::vector<core::json::Value> Related;
  std::vector<core::json::Value> Contradicts;
  std::optional<std::vector<patRef>> Patterns;  // null when no note cites the document
};

}  // namespace
}  // namespace vemo::server::library

namespace vemo::core::json {
// The specialisations have to stand in core::json, where Record is declared, so the reply types
// come first and the library namespace is closed and reopened around them.
template <>
struct Record<server::library::patRef> {
  static constexpr std::string_view Name = "patRef";
  static auto Fields() {
    using T = server::library::patRef;
    return std::tuple{Field("id", &T::ID), Field("topic", &T::Topic), Field("status", &T::Status)};
  }
};
template <>
struct Record<server::library::docLinksReply> {
  static constexpr std::string_view Name = "docLinksReply";
  static auto Fields() {
    using T = server::library::docLinksReply;
    return std::tuple{Field("doc", &T::Doc), Field("overview", &T::Overview), Field("related", &T::Related),
                      Field("contradicts", &T::Contradicts), Field("patterns", &T::Patterns)};
  }
};
}  // namespace vemo::core::json

namespace vemo::server::library {

// Borrows the entries instead of copying them: the pointers lead into raw, so the payload must
// outlive the result. A missing or null list means no suggestions. Any other shape is an error,
// and one bad entry spoils the list: an object followed by the number 3 gives an error, not one
// edge.
core::Result<std::vector<const core::json::Value*>> edgeMaps(const core::json::Value* raw) {
  std::vector<const core::json::Value*> edges;
  if (!raw || raw->IsNull()) return edges;
  if (!raw->IsArray()) return std::unexpected(core::NewError("stored edge payload is not a list"));
  const auto& items = raw->Items();
  edges.reserve(items.size());
  for (const auto& item : items) {
    if (!item.IsObject()) return std::unexpected(core::NewError("stored edge payload contains an invalid entry"));
    edges.push_back(&item);
  }
  return edges;
}

// Gives one shown value for each stored edge, in the stored order. Without an Indexer the manifest
// is null; the edges are still presented, but no origin is looked up for them.
core::Result<std::vector<core::json::Value>> presentDocumentEdges(const Server& s, std::string_view sourceID,
                                                                  const core::json::Value* raw) {
  auto edges = edgeMaps(raw);
  if (!edges) return std::unexpected(edges.error());
  const indexer::Manifest* manifest = s.Indexer ? s.Indexer->Manifest.get() : nullptr;
  std::vector<core::json::Value> presented;
  presented.reserve(edges->size());
  for (const core::json::Value* edge : *edges) {
    core::json::Value shown = agent::PresentMachineConnection(manifest, sourceID, *edge);
    // Where the other source is, as its owner sees it, so that sources of one
    // title can be told apart; none for a source no longer in the library.
    const core::json::Value* other = edge->Find("doc_id");
    // The id is taken from the stored edge, not from the presented copy, so the lookup does not
    // depend on what the presentation keeps.
    if (manifest && other && other->IsString()) {
      if (auto doc = manifest->Get(other->String())) {
        // The display origin wins and the plain origin is the fallback; when both are empty,
        // nothing is set here.
        const std::string& origin = doc->DisplayOrigin.empty() ? doc->Origin : doc->DisplayOrigin;
        if (!origin.empty()) shown.Set("origin", core::json::Value(origin));
      }
    }
    presented.push_back(std::move(shown));
  }
  return presented;
}

// The handler keeps s by reference, so the Server must outlive the registered route.
void registerLinksRoutes(Server& s, const routeAdder& add) {
  add("GET /api/docs/{id}/links", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    const std::string id = r.PathValue("id");
    std::optional<indexer::DocRecord> record;
    // The manifest decides whether the document exists, so an unknown id gets a 404 before the
    // store is asked anything.
    if (s.Indexer && s.Indexer->Manifest) record = s.Indexer->Manifest->Get(id);
    if (!record) {
      httpserver::Error(w, "unknown document", 404);
      return;
    }
    docLinksReply reply;
    if (!s.Store) {
      httpserver::Error(w, "read source links: vector store is unavailable", 500);
      return;
    }
    auto summary = s.Store->DocSummaryPayload(id);
    // Has to come before the general failure check below, which would also match and turn this 503
    // into a 500.
    if (!summary && summary.error().Is(store::ErrNoAnswer)) {
      httpserver::Error(w, linksIndexNoAnswer, 503);
      return;
    }
    if (!summary) {
      httpserver::Error(w, "read source links: " + summary.error().message(), 500);
      return;
    }
    // There are two layers here: the outer result says whether the read worked, the inner one
    // whether a summary point was found. Without a point, the reply goes on with empty lists.
    if (*summary) {
      const store::PayloadMap& payload = **summary;
      auto find = [&payload](const std::string& key) -> const core::json::Value* {
        auto it = payload.find(key);
        return it == payload.end() ? nullptr : &it->second;
      };
      // Text that is missing or not a string leaves the overview empty, while a malformed
      // suggestion list ends the request.
      if (const auto* text = find("text"); text && text->IsString())
        reply.Overview = std::string(core::TrimSpace(text->String()));
      auto related = presentDocumentEdges(s, id, find("related_docs"));
      if (!related) {
        // Nothing has been written to w yet, so the error stands alone and no half-filled reply
        // goes out.
        httpserver::Error(w, "read related suggestions: " + related.error().message(), 500);
        return;
      }
      reply.Related = std::move(*related);
      auto contradicts = presentDocumentEdges(s, id, find("contradicts"));
      if (!contradicts) {
        httpserver::Error(w, "read contradiction suggestions: " + contradicts.error().message(), 500);
        return;
      }
      reply.Contradicts = std::move(*contradicts);
    }
    if (s.Agent && s.Agent->Learning) {
      for (const auto& note : s.Agent->Learning->ListPatterns()) {
        if (!note.DocIDs) continue;
        for (const auto& doc : *note.DocIDs) {
          if (doc != id) continue;
          // Created on the first match only, which keeps the field null, not an empty list, when
          // no note cites the document.
          if (!reply.Patterns) reply.Patterns.emplace();
          reply.Patterns->push_back({note.ID, note.Topic, note.Status});
          // A note that names the document twice is still listed once.
          break;
        }
      }
    }
    reply.Doc = ownerVisibleDocument(std::move(*record));
    writeJSON(w, reply);
  });
}

}  // namespace vemo::server::library
